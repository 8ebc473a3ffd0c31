// tamrel-bench: tamrel against a peer VNC server (TigerVNC's X0tigervnc) on
// one 1920x1080x24 Xvfb, under the same loads and with the same viewer.
// For each load the servers take turns; each turn starts a fresh server,
// connects the measuring viewer, runs the load and stops the server.

#include <getopt.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "cache.h"
#include "drag.h"
#include "scroll.h"
#include "load.h"
#include "procs.h"
#include "reference.h"
#include "viewers.h"
#include "viewer.h"

namespace bench {
namespace {

// Command-line settings and their defaults. run() rejects seconds outside 2 to 60 and rounds
// outside 1 to 5 before using them, and Bench relies on that range when it sizes its table of draw
// times.
struct Options {
    std::string tamrel = "tamrel";
    std::string peer = "X0tigervnc";
    std::string fast;  // tamrel options for a fast local network
    std::string encodings = "tight zrle ultra copyrect hextile zlib corre rre raw";
    std::string only;  // comma separated pattern names, empty for all
    double seconds = 8.0;  // measured window under each load
    int rounds = 1;
    std::string logdir;
};

// One column of a table. peer selects which command line with_server builds and which column the
// ratios divide by; extra is appended to that command line.
struct Config {
    std::string name;
    bool peer = false;
    std::vector<std::string> extra;
};

// One figure of one config: the values of every turn, reduced at the end.
struct Result {
    std::vector<double> lat_ms;  // all latency samples
    // One value per turn that gets far enough. ups, kbps and stalls stay empty under the idle
    // pattern, and an empty vector reduces to NAN, printed as n/a.
    std::vector<double> cpu, ups, kbps, stalls, first_ms;
    std::vector<double> new_cpu_ms;   // server CPU over a new viewer's first second
    std::vector<double> full_ms;      // standalone full-screen changes
    std::vector<double> full_cpu_ms;  // server CPU per such change
    std::vector<double> wakeups;      // server context switches per second
    // The server's own pass figures (tamrel only, from its log), per frame
    // painted by the load.
    std::vector<double> xreq, xrt, passes, scan_ms, encode_ms, write_ms;
    int failures = 0;
};

constexpr int kFullChanges = 30;

// Standalone full-screen changes, each painted once the last was shown, at
// uneven gaps; returns the change-to-shown time of each, in milliseconds.
// paint(seq) makes the change and returns when it was made.
template <class Paint>
std::vector<double> full_changes(Viewer &v, const std::vector<Probe> &probes, unsigned &seq, Paint paint) {
    // seq is the caller's counter, so the numbers continue after those this viewer has already
    // seen, and the caller can tell from its advance how many changes were painted.
    v.set_probes(probes);
    // A fixed seed gives each server the same series of gaps.
    std::mt19937 rng(777);
    std::uniform_real_distribution<double> gap(0.1, 0.2);
    std::vector<double> lat;
    for (int i = 0; i < kFullChanges && !v.dead(); i++) {
        ++seq;
        const double t = paint(seq);
        // A change that is not shown within two seconds adds no sample, so the result can hold
        // fewer than kFullChanges entries.
        const double give_up = now_s() + 2.0;
        while (v.seen_at(seq) == 0 && !v.dead() && now_s() < give_up) sleep_s(0.0005);
        // The viewer can see the frame before paint() has returned from its own wait, which would
        // give a slightly negative time; that counts as zero.
        if (v.seen_at(seq) > 0) lat.push_back(std::max(0.0, v.seen_at(seq) - t) * 1000.0);
        sleep_s(gap(rng));
    }
    return lat;
}

// One "pass stats:" line of tamrel's log: running totals at monotonic time t.
struct PassStats {
    // Since these are totals, a single line says little; pass_figures subtracts one line from a
    // later one.
    double t = 0, scan_s = 0, send_s = 0, send_sys_s = 0;
    unsigned long passes = 0, sends = 0, xreq = 0, xrt = 0;
};

// Keeps the lines in log order, which pass_figures relies on to find the first and last of a
// period. A log that cannot be opened gives an empty vector.
std::vector<PassStats> read_pass_stats(const std::string &log) {
    std::vector<PassStats> v;
    std::ifstream f(log);
    std::string line;
    while (std::getline(f, line)) {
        const auto at = line.find("pass stats: t ");
        if (at == std::string::npos) continue;
        PassStats p;
        // Parsing starts at the match, so anything may stand before it on the line. A line counts
        // only if all eight fields could be read.
        if (sscanf(line.c_str() + at, "pass stats: t %lf passes %lu scan_s %lf sends %lu send_s %lf send_sys_s %lf xreq %lu xrt %lu",
                   &p.t, &p.passes, &p.scan_s, &p.sends, &p.send_s, &p.send_sys_s, &p.xreq, &p.xrt) == 8) {
            v.push_back(p);
        }
    }
    return v;
}

// Takes its vector by value because sorting reorders it. No samples give NAN, which the table
// prints as n/a.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // Picks an existing sample, without interpolation: of 10 samples, q 0.5 takes index 5 and q
    // 0.95 takes index 9. The cap keeps q 1.0 inside the vector.
    const size_t i = (size_t)std::min<double>((double)v.size() - 1, std::floor(q * (double)v.size()));
    return v[i];
}

// Per column, the median of fn over its samples.
template <class S, class F> std::vector<double> medians(const std::vector<std::vector<S>> &columns, F fn) {
    // The result has one entry per column in the same order, NAN for a column without samples, so
    // it can go straight into a Table row.
    std::vector<double> v;
    for (const auto &samples : columns) {
        std::vector<double> x;
        for (const S &s : samples) x.push_back(fn(s));
        v.push_back(quantile(x, 0.5));
    }
    return v;
}

double mean(const std::vector<double> &v) {
    if (v.empty()) return NAN;
    double s = 0;
    for (double x : v) s += x;
    return s / (double)v.size();
}

// Splits at white space only and knows no quoting, so an option value given through --fast cannot
// contain a space.
std::vector<std::string> split_words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> v;
    std::string w;
    while (in >> w) v.push_back(w);
    return v;
}

// Runs one turn at a time for one config. The public methods hand with_server a function to call
// once the server is listening, and with_server starts and stops the server around it. log_
// carries the current log's name from with_server to pass_figures, so turns must not overlap.
class Bench {
public:
    Bench(const Options &o, const std::string &display, Load &load) : o_(o), display_(display), load_(load) {}

    // One turn: a fresh server, the viewer, the load; false when it failed.
    bool turn(const Config &c, Pattern p, Result &r, int index) {
        // Wipes the marker colours of the previous turn. Numbering starts at 1 again in each turn,
        // so a new viewer could otherwise take old pixels for frames of this one.
        load_.clear();
        // tamrel logs its pass figures under the rectangle load only, so the
        // other loads run it as it is.
        if (p == Pattern::rect) setenv("TAMREL_PASS_STATS", "1", 1);
        const bool ok = with_server(c, pattern_name(p), index, [&](pid_t pid, int port) { return measure(pid, port, p, r); });
        // Cleared once the turn is over, so servers started later do not get it from this
        // process's environment.
        unsetenv("TAMREL_PASS_STATS");
        if (!ok) r.failures++;
        return ok;
    }

    // One drag: the noise window, a fresh server, the viewer, one drag.
    bool drag_turn(const Config &c, std::vector<DragSample> &out, int index) {
        // With a null main, NoiseWindow runs its default client, the window that drag_once
        // expects.
        return window_turn(c, "drag", nullptr, out, index, drag_once);
    }

    // One scroll run: the scrolling window, a fresh server, the viewer, 8 keys.
    bool scroll_turn(const Config &c, std::vector<ScrollSample> &out, int index) {
        return window_turn(c, "scroll", scroll_window_main, out, index, scroll_once);
    }

    // One pixel-cache run: the noise window, a fresh server, the viewer,
    // a cover, then raise, unmap, map and drag.
    bool cache_turn(const Config &c, std::vector<CacheSample> &out, int index) {
        return window_turn(c, "cache", cache_window_main, out, index,
                           [this](Viewer &v) { return cache_once(v, display_); });
    }

private:
    // The common course of the drag, scroll and cache figures: window client first, then server
    // and viewer, then once(v) takes the sample. S needs an ok member; only samples with ok set
    // reach out, so the medians leave failed runs aside.
    template <class S, class Once> bool window_turn(const Config &c, const char *what, WindowMain main,
                                                    std::vector<S> &out, int index, Once once) {
        load_.clear();
        // Its destructor kills the window's client on each way out, after with_server has stopped
        // the server.
        NoiseWindow w;
        if (!w.open(display_, main)) {
            fprintf(stderr, "bench: the noise window did not appear\n");
            return false;
        }
        return with_server(c, what, index, [&](pid_t pid, int port) {
            Viewer v;
            if (!v.connect(port, o_.encodings, 10.0)) return false;
            const double end_first = now_s() + 10.0;
            while (v.first_frame_s() < 0 && !v.dead() && now_s() < end_first) sleep_s(0.002);
            // The pixel cache starts 4 s after a viewer arrives and saves
            // what lies under the window a few seconds later.
            const bool cache = std::find(c.extra.begin(), c.extra.end(), "-ncache") != c.extra.end();
            // Decided by the options and not by the figure, so the drag config that carries
            // -ncache waits nine seconds as well.
            sleep_s(cache ? 9.0 : 1.0);
            const S d = once(v);
            if (d.ok) out.push_back(d);
            // A turn also fails if the viewer or the server died during it, even when the sample
            // itself was complete.
            const bool ok = d.ok && !v.dead() && alive(pid);
            v.close();
            return ok;
        });
    }

    // Returns what fn returned, or false if the server never came up; fn is not called in that
    // case. A failure is reported together with the log's path, and the server is stopped on
    // either path.
    template <class F> bool with_server(const Config &c, const char *what, int index, F fn) {
        const int port = free_port();
        std::vector<std::string> argv;
        if (c.peer) {
            argv = {o_.peer, "-display", display_, "-rfbport", std::to_string(port), "-localhost", "-SecurityTypes",
                    "None", "-AlwaysShared"};
        } else {
            argv = {o_.tamrel, "-display", display_, "-rfbport", std::to_string(port), "-localhost", "-forever",
                    "-shared", "-norc"};
        }
        // The config's own options go last, after the fixed ones that both kinds of server need.
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        // index differs for each turn, so repeated turns of one config keep separate logs. Turn 2,
        // the peer under idle, writes 2-peer-idle.log.
        const std::string log = o_.logdir + "/" + std::to_string(index) + "-" + c.name + "-" + what + ".log";
        // pass_figures reads this log while the server is still running, from inside fn.
        log_ = log;
        const pid_t pid = spawn(argv, log);
        bool ok = pid > 0 && wait_listening(pid, port, 20.0);
        if (ok) {
            sleep_s(0.5);
            ok = fn(pid, port);
        }
        if (!ok) fprintf(stderr, "bench: %s under %s failed (log: %s)\n", c.name.c_str(), what, log.c_str());
        stop(pid);
        return ok;
    }

    bool wait_listening(pid_t pid, int port, double timeout_s) {
        const double end = now_s() + timeout_s;
        while (now_s() < end) {
            // Tested before the port, so a server that exits at once fails the turn right away and
            // not after the full timeout.
            if (!alive(pid)) return false;
            if (port_listening(port)) return true;
            sleep_s(0.05);
        }
        return false;
    }

    static constexpr int kMinSamples = 30;

    // Counts the frames from..to, both included, that the viewer has shown. When no frame of the
    // window has been drawn yet, to is below from and the count is 0.
    static int shown(Viewer &v, unsigned from, unsigned to) {
        int n = 0;
        for (unsigned s = from; s <= to; s++) n += v.seen_at(s) > 0;
        return n;
    }

    // Connects a viewer and records its start-up cost, then runs either the idle part or the
    // steady 30 frames a second. Both note the paint time of each frame in drawn[seq]; the end
    // pairs those with the viewer's times to get latencies. An entry of 0 in drawn means the frame
    // does not count.
    bool measure(pid_t pid, int port, Pattern p, Result &r) {
        Viewer v;
        // Read before connecting, so the handshake and the first full frame are part of the new
        // viewer's cost.
        const double c_connect = cpu_seconds(pid), t_connect = now_s();
        if (!v.connect(port, o_.encodings, 10.0)) return false;
        const double end_first = now_s() + 10.0;
        while (v.first_frame_s() < 0 && !v.dead() && now_s() < end_first) sleep_s(0.002);
        if (v.first_frame_s() < 0) return false;
        r.first_ms.push_back(v.first_frame_s() * 1000.0);
        const double t_first = now_s();
        // Sleeps up to one second after the connect began, taking off what the first frame already
        // used, so that the CPU figure covers the same period for a fast and a slow server.
        sleep_s(t_connect + 1.0 - now_s());
        r.new_cpu_ms.push_back(1000.0 * (cpu_seconds(pid) - c_connect));
        // Gives the server a second from the first frame to settle before the load begins.
        sleep_s(t_first + 1.0 - now_s());
        // Set before the first draw, so the viewer already knows where to look when frame 1
        // arrives.
        v.set_probes(load_.probes(p));
        // Indexed by sequence number, with one entry per value a marker can hold. The longest
        // load, 60 s stretched three times plus the warm-up, draws about 5445 frames at 30 a
        // second.
        std::vector<double> drawn(65536, 0.0);
        unsigned seq = 0;

        if (p == Pattern::idle) {
            // CPU with one viewer and nothing changing.
            v.take_update_times();
            const double c0 = cpu_seconds(pid), t0 = now_s();
            const unsigned long long w0 = context_switches(pid);
            // The quiet period is cut to five seconds however long the other loads run.
            sleep_s(std::min(o_.seconds, 5.0));
            const double c1 = cpu_seconds(pid), t1 = now_s();
            // Percent of one core: 0.25 s of CPU time over 5 s gives 5. A server busy on several
            // cores can exceed 100.
            r.cpu.push_back(100.0 * (c1 - c0) / (t1 - t0));
            r.wakeups.push_back((double)(context_switches(pid) - w0) / (t1 - t0));
            // Latency of single small changes on an otherwise idle screen,
            // at uneven intervals so they do not lock onto a poll period.
            std::mt19937 rng(12345);
            std::uniform_real_distribution<double> gap(0.1, 0.2);
            for (int i = 0; i < 40 && !v.dead(); i++) {
                ++seq;
                drawn[seq] = load_.draw(p, seq);
                // Each change stands alone: the next comes after this one was shown.
                const double give_up = now_s() + 2.0;
                while (v.seen_at(seq) == 0 && !v.dead() && now_s() < give_up) sleep_s(0.001);
                sleep_s(gap(rng));
            }
            // Then whole-screen changes on the same idle screen.
            const double f0 = cpu_seconds(pid);
            const unsigned before = seq;
            // These paint times are not put into drawn, so the changes stay out of lat_ms and are
            // reported in rows of their own. The numbering carries on from the small changes.
            r.full_ms = full_changes(v, load_.probes(Pattern::solid), seq,
                                     [&](unsigned s) { return load_.draw(Pattern::solid, s); });
            // Divided by the changes actually painted, which are fewer than 30 if the viewer died.
            // The cost of the gaps between them is included.
            if (seq > before) r.full_cpu_ms.push_back(1000.0 * (cpu_seconds(pid) - f0) / (double)(seq - before));
        } else {
            const double period = 1.0 / 30.0;
            const double warm = 1.5;
            const double start = now_s();
            double t_begin = 0, c_begin = 0;
            unsigned long long b_begin = 0, w_begin = 0;
            unsigned first_seq = 0;
            for (int i = 0;; i++) {
                // Due times are counted from the start and not from the previous frame, so a slow
                // draw delays its own frame without shifting the whole schedule. Frame 45 is due
                // 1.5 s in, where the warm-up ends.
                const double due = start + i * period;
                sleep_s(due - now_s());
                const double t = now_s();
                // A t_begin of 0 means the window has not opened yet. All counters are read
                // together here, before the next draw, so that they cover the same frames.
                if (t_begin == 0 && t >= start + warm) {
                    t_begin = t;
                    c_begin = cpu_seconds(pid);
                    w_begin = context_switches(pid);
                    b_begin = v.bytes_received();
                    v.take_update_times();
                    // seq is still the last warm-up frame; the one drawn next is the first that
                    // counts.
                    first_seq = seq + 1;
                }
                // The window runs its set length, and longer (up to three
                // times) until at least kMinSamples of its frames were shown.
                if (t_begin != 0 && t >= t_begin + o_.seconds) {
                    // With the default 8 s this ends at 8 s if 30 frames were shown, and otherwise
                    // goes on until they were, to 24 s at the latest.
                    if (t >= t_begin + 3 * o_.seconds || shown(v, first_seq, seq) >= kMinSamples) break;
                }
                if (v.dead()) break;
                ++seq;
                drawn[seq] = load_.draw(p, seq);
            }
            const double t_end = now_s();
            const double c_end = cpu_seconds(pid);
            const unsigned long long w_end = context_switches(pid);
            const unsigned long long b_end = v.bytes_received();
            const std::vector<double> ups = v.take_update_times();
            const double span = t_end - t_begin;
            r.cpu.push_back(100.0 * (c_end - c_begin) / span);
            r.wakeups.push_back((double)(w_end - w_begin) / span);
            r.ups.push_back((double)ups.size() / span);
            r.kbps.push_back((double)(b_end - b_begin) / 1024.0 / span);
            int stalls = 0;
            // Looks at whole seconds only: a window of 8.03 s has eight slots and the rest is
            // ignored. The small tolerance keeps the last slot when rounding leaves the window a
            // hair short. A slot in which no update arrived is a stall.
            for (double s = t_begin; s + 1.0 <= t_end + 1e-6; s += 1.0) {
                const bool any = std::any_of(ups.begin(), ups.end(), [&](double u) { return u >= s && u < s + 1.0; });
                if (!any) stalls++;
            }
            r.stalls.push_back(stalls);
            // Only frames drawn inside the window count.
            for (unsigned s = 1; s < first_seq; s++) drawn[s] = 0;
            // Needs t_begin and t_end as well as the draw times, and has to run before the server
            // is stopped only in so far as log_ must still name this turn's log.
            if (p == Pattern::rect) pass_figures(t_begin, t_end, drawn, r);  // the peer logs none
        }
        sleep_s(0.5);  // let the last frames arrive
        for (unsigned s = 1; s <= seq; s++) {
            const double seen = v.seen_at(s);
            // Frames that were overtaken and never shown give no sample, so latency describes
            // shown frames only; the table's sample count tells how many there were.
            if (drawn[s] > 0 && seen > 0) r.lat_ms.push_back(std::max(0.0, seen - drawn[s]) * 1000.0);
        }
        const bool ok = !v.dead() && alive(pid);
        v.close();
        return ok;
    }

    // The pass figures between t0 and t1 per frame drawn meanwhile.
    void pass_figures(double t0, double t1, const std::vector<double> &drawn, Result &r) {
        // Takes the first log line inside the period and the last one, and divides the growth of
        // each total by the frames drawn between them. With lines at 10, 15 and 20 s and a period
        // from 12 to 21, the lines at 15 and 20 are used; 300 more requests over 150 frames make 2
        // per frame. The log's times and now_s() must come from the same clock.
        const std::vector<PassStats> st = read_pass_stats(log_);
        const PassStats *a = nullptr, *b = nullptr;
        for (const PassStats &p : st) {
            if (!a && p.t >= t0) a = &p;
            if (p.t <= t1) b = &p;
        }
        // Needs two different lines within the period. Otherwise nothing is added and the rows
        // show n/a.
        if (!a || !b || b->t <= a->t) return;
        // Counts against the lines' own times and not t0 and t1, so frames and totals cover the
        // same stretch. Entries of 0 fall out by themselves.
        const double frames = (double)std::count_if(drawn.begin(), drawn.end(),
                                                    [&](double d) { return d >= a->t && d < b->t; });
        if (frames < 1) return;
        r.xreq.push_back((double)(b->xreq - a->xreq) / frames);
        r.xrt.push_back((double)(b->xrt - a->xrt) / frames);
        r.passes.push_back((double)(b->passes - a->passes) / frames);
        r.scan_ms.push_back(1000.0 * (b->scan_s - a->scan_s) / frames);
        // The send time is split in two: the part spent in system calls is reported as writing,
        // the remainder as encoding.
        const double sys = b->send_sys_s - a->send_sys_s;
        r.encode_ms.push_back(1000.0 * (b->send_s - a->send_s - sys) / frames);
        r.write_ms.push_back(1000.0 * sys / frames);
    }

    // Held by reference, like load_, so both objects in run() must outlive the Bench.
    const Options &o_;
    std::string display_;
    Load &load_;
    std::string log_;  // the log of the server of this turn
};

// The table: one row per figure, one column per config, and the ratio of
// each tamrel column to the peer's.
class Table {
public:
    explicit Table(const std::vector<Config> &configs) : configs_(configs) {}

    // vals needs one entry per config, in the order of configs_, because print() indexes it by
    // column. ratio is false for figures where a quotient would say nothing, such as counts and
    // bounds.
    void row(const std::string &name, const std::vector<double> &vals, bool ratio = true, int prec = 1) {
        rows_.push_back({name, vals, ratio, prec});
    }

    void print(FILE *out) const {
        // Stays -1 when no config is a peer, and the ratio columns are then left out. With several
        // peers the last one would be used.
        int peer = -1;
        for (size_t i = 0; i < configs_.size(); i++) {
            if (configs_[i].peer) peer = (int)i;
        }
        std::vector<std::string> head{"figure"};
        for (size_t i = 0; i < configs_.size(); i++) {
            head.push_back(configs_[i].name);
            if (!configs_[i].peer && peer >= 0) head.push_back("ratio");
        }
        std::vector<std::vector<std::string>> cells{head};
        for (const auto &r : rows_) {
            std::vector<std::string> line{r.name};
            for (size_t i = 0; i < configs_.size(); i++) {
                line.push_back(num(r.vals[i], r.prec));
                // The same condition as for the heading, so each line has as many cells as width
                // has entries.
                if (!configs_[i].peer && peer >= 0) {
                    const double a = r.vals[i], b = r.vals[(size_t)peer];
                    // Own value over the peer's: 12 ms against 8 ms prints 1.50. A dash stands
                    // where the row has no ratio, a value is missing or the peer's is zero.
                    line.push_back(r.ratio && std::isfinite(a) && std::isfinite(b) && b > 0 ? num(a / b, 2) : "-");
                }
            }
            cells.push_back(line);
        }
        // Widths come from the finished cells, so all text has to be formatted before the first
        // line is printed.
        std::vector<size_t> width(head.size(), 0);
        for (const auto &line : cells) {
            for (size_t i = 0; i < line.size(); i++) width[i] = std::max(width[i], line[i].size());
        }
        for (size_t k = 0; k < cells.size(); k++) {
            for (size_t i = 0; i < cells[k].size(); i++) {
                if (i == 0) fprintf(out, "%-*s", (int)width[i], cells[k][i].c_str());
                else fprintf(out, "  %*s", (int)width[i], cells[k][i].c_str());
            }
            fprintf(out, "\n");
            if (k == 0) {
                size_t total = 0;
                for (size_t w : width) total += w + 2;
                // Each column was counted with a gap of two, but the first has none before it.
                // Widths 6 and 5 give 8 + 7 - 2 = 13 dashes.
                fprintf(out, "%s\n", std::string(total - 2, '-').c_str());
            }
        }
    }

private:
    static std::string num(double v, int prec) {
        if (!std::isfinite(v)) return "n/a";
        char buf[64];
        snprintf(buf, sizeof buf, "%.*f", prec, v);
        return buf;
    }
    struct Row {
        std::string name;
        std::vector<double> vals;
        bool ratio;
        int prec;
    };
    std::vector<Config> configs_;
    std::vector<Row> rows_;
};

// The library's own cost of a full-screen update: the bare server in this
// process, the same viewer and encodings, the same full-screen changes.
void measure_reference(const Load &load, const std::string &encodings, double &ms, double &cpu_ms) {
    Reference ref;
    const int port = free_port();
    // On this and the next failure ms and cpu_ms keep what the caller put in. run() starts them as
    // NAN, and the library rows are then left out.
    if (port < 0 || !ref.start(load.width(), load.height(), port)) {
        fprintf(stderr, "bench: the library-alone server did not start\n");
        return;
    }
    Viewer v;
    if (!v.connect(port, encodings, 10.0)) {
        fprintf(stderr, "bench: the viewer could not reach the library-alone server\n");
        return;
    }
    const double end_first = now_s() + 10.0;
    while (v.first_frame_s() < 0 && !v.dead() && now_s() < end_first) sleep_s(0.002);
    sleep_s(0.5);
    unsigned seq = 0;
    const double c0 = ref.cpu_seconds();
    // Paints the same marker colours and probes the same points as the solid pattern, so its times
    // can be set beside those of the full servers.
    const std::vector<double> lat =
        full_changes(v, load.probes(Pattern::solid), seq, [&](unsigned s) { return ref.paint(marker_rgb(s)); });
    // seq began at 0, so it now equals the number of changes painted.
    if (seq > 0) cpu_ms = 1000.0 * (ref.cpu_seconds() - c0) / (double)seq;
    ms = quantile(lat, 0.5);
    v.close();
}

void usage() {
    fprintf(stderr,
            "usage: tamrel-bench [--tamrel PATH] [--peer PATH] [--fast \"OPTS\"] [--encodings \"LIST\"]\n"
            "                    [--only idle,rect,solid,noise,viewers,drag,scroll,cache] [--seconds N] [--rounds N]\n"
            "                    [--logdir DIR]\n");
}

// Reads the options, starts Xvfb, runs all turns and then prints the tables. Returns 2 for bad
// usage, 1 if the set-up or a turn failed, and 0 otherwise. A failed turn does not end the run;
// its figures are missing or rest on fewer samples.
int run(int argc, char **argv) {
    Options o;
    static const option longopts[] = {{"tamrel", required_argument, nullptr, 't'},
                                      {"peer", required_argument, nullptr, 'p'},
                                      {"fast", required_argument, nullptr, 'f'},
                                      {"encodings", required_argument, nullptr, 'e'},
                                      {"only", required_argument, nullptr, 'o'},
                                      {"seconds", required_argument, nullptr, 's'},
                                      {"rounds", required_argument, nullptr, 'r'},
                                      {"logdir", required_argument, nullptr, 'l'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    int ch;
    // The short option string is empty, so the letters serve only as codes for the long options.
    while ((ch = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (ch) {
        case 't': o.tamrel = optarg; break;
        case 'p': o.peer = optarg; break;
        case 'f': o.fast = optarg; break;
        case 'e': o.encodings = optarg; break;
        case 'o': o.only = optarg; break;
        case 's': o.seconds = atof(optarg); break;
        case 'r': o.rounds = atoi(optarg); break;
        case 'l': o.logdir = optarg; break;
        default: usage(); return ch == 'h' ? 0 : 2;
        }
    }
    // Also catches arguments left over after the options, and numbers that could not be read,
    // since atof and atoi turn those into 0.
    if (optind != argc || o.seconds < 2 || o.seconds > 60 || o.rounds < 1 || o.rounds > 5) {
        usage();
        return 2;
    }
    std::vector<Pattern> patterns;
    for (Pattern p : {Pattern::idle, Pattern::rect, Pattern::solid, Pattern::noise}) {
        // Commas around both the list and the name make only whole names match: "idle,rect"
        // becomes ",idle,rect,", which contains ",rect,". Spaces in the list are not removed.
        if (o.only.empty() || ("," + o.only + ",").find(std::string(",") + pattern_name(p) + ",") != std::string::npos) {
            patterns.push_back(p);
        }
    }
    const bool many = o.only.empty() || ("," + o.only + ",").find(",viewers,") != std::string::npos;
    const bool want_drag = o.only.empty() || ("," + o.only + ",").find(",drag,") != std::string::npos;
    const bool want_scroll = o.only.empty() || ("," + o.only + ",").find(",scroll,") != std::string::npos;
    const bool want_cache = o.only.empty() || ("," + o.only + ",").find(",cache,") != std::string::npos;
    if (patterns.empty() && !many && !want_drag && !want_scroll && !want_cache) {
        fprintf(stderr, "bench: --only names none of idle, rect, solid, noise, viewers, drag, scroll, cache\n");
        return 2;
    }
    if (o.logdir.empty()) {
        // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
        char tmpl[] = "/tmp/tamrel-bench.XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("bench: mkdtemp");
            return 1;
        }
        o.logdir = tmpl;
    }
    install_signal_cleanup();

    // The order matters twice: it sets the table's columns, and the position is the config half of
    // the key into results.
    std::vector<Config> configs{{"tamrel", false, {}}, {"peer", true, {"-Log", "*:stderr:30"}}};
    if (!o.fast.empty()) configs.push_back({"tamrel-fast", false, split_words(o.fast)});

    std::string display;
    const pid_t xvfb = start_xvfb("1920x1080x24", o.logdir + "/xvfb.log", display, 15.0);
    if (xvfb < 0) {
        fprintf(stderr, "bench: Xvfb did not start (log: %s/xvfb.log)\n", o.logdir.c_str());
        return 1;
    }
    int rc = 0;
    {
        // Lives in an inner block so that its X connection is closed before Xvfb is stopped below.
        Load load;
        if (!load.open(display)) {
            fprintf(stderr, "bench: cannot use display %s (needs depth 24 TrueColor and MIT-SHM)\n", display.c_str());
            stop(xvfb);
            return 1;
        }
        fprintf(stderr, "bench: display %s %dx%d, logs in %s\n", display.c_str(), load.width(), load.height(),
                o.logdir.c_str());
        // Both bounds are taken before the first VNC server starts, so nothing else competes for
        // the machine through this program.
        const double getimage_ms = load.time_getimage_ms(30);
        const double memcmp_ms = load.time_memcmp_ms(30);
        double ref_ms = NAN, ref_cpu_ms = NAN;
        // The library's figure is compared with the full-screen changes, which are measured in
        // idle turns only.
        if (std::find(patterns.begin(), patterns.end(), Pattern::idle) != patterns.end()) {
            measure_reference(load, o.encodings, ref_ms, ref_cpu_ms);
        }

        Bench bench(o, display, load);
        std::map<std::pair<int, int>, Result> results;  // (pattern, config)
        int index = 0;
        for (int round = 0; round < o.rounds; round++) {
            for (Pattern p : patterns) {
                // The configs form the inner loop, so the servers take turns under one load and a
                // slow change in the machine's state touches them alike.
                for (size_t c = 0; c < configs.size(); c++) {
                    fprintf(stderr, "bench: round %d, %s under %s\n", round + 1, configs[c].name.c_str(),
                            pattern_name(p));
                    // The key creates an empty Result at its first use, and later rounds add to
                    // it. index goes on counting through the drag, scroll and cache turns below.
                    if (!bench.turn(configs[c], p, results[{(int)p, (int)c}], ++index)) rc = 1;
                }
            }
        }

        // The window drag, with the copy heuristics on and off.
        const std::vector<Config> drag_configs{{"tamrel", false, {}},
                                               {"-nowirecopyrect", false, {"-nowirecopyrect"}},
                                               {"-nowf", false, {"-nowf"}},
                                               {"-ncache_cr", false, {"-ncache", "10", "-ncache_cr"}},
                                               {"peer", true, {"-Log", "*:stderr:30"}}};
        // One list of samples per config, in the order of drag_configs. It is filled only if the
        // figure was asked for.
        std::vector<std::vector<DragSample>> drags(drag_configs.size());
        if (want_drag) {
            for (int round = 0; round < o.rounds; round++) {
                for (size_t c = 0; c < drag_configs.size(); c++) {
                    fprintf(stderr, "bench: round %d, %s under drag\n", round + 1, drag_configs[c].name.c_str());
                    // Three runs per round, so that even a single round has a middle value for the
                    // median.
                    for (int k = 0; k < 3; k++) {
                        if (!bench.drag_turn(drag_configs[c], drags[c], ++index)) rc = 1;
                    }
                }
            }
        }

        // Scrolls by key, with scroll detection on and off.
        const std::vector<Config> scroll_configs{{"tamrel", false, {}},
                                                 {"-noscrollcopyrect", false, {"-noscrollcopyrect"}},
                                                 {"peer", true, {"-Log", "*:stderr:30"}}};
        std::vector<std::vector<ScrollSample>> scrolls(scroll_configs.size());
        if (want_scroll) {
            for (int round = 0; round < o.rounds; round++) {
                for (size_t c = 0; c < scroll_configs.size(); c++) {
                    fprintf(stderr, "bench: round %d, %s under scroll\n", round + 1, scroll_configs[c].name.c_str());
                    for (int k = 0; k < 3; k++) {
                        if (!bench.scroll_turn(scroll_configs[c], scrolls[c], ++index)) rc = 1;
                    }
                }
            }
        }

        // A covered window raised, unmapped, mapped and dragged, with the
        // pixel cache and without.
        const std::vector<Config> cache_configs{{"tamrel", false, {}},
                                                {"-ncache", false, {"-ncache", "10", "-ncache_cr"}},
                                                {"peer", true, {"-Log", "*:stderr:30"}}};
        std::vector<std::vector<CacheSample>> caches(cache_configs.size());
        if (want_cache) {
            for (int round = 0; round < o.rounds; round++) {
                for (size_t c = 0; c < cache_configs.size(); c++) {
                    fprintf(stderr, "bench: round %d, %s under cache\n", round + 1, cache_configs[c].name.c_str());
                    for (int k = 0; k < 3; k++) {
                        if (!bench.cache_turn(cache_configs[c], caches[c], ++index)) rc = 1;
                    }
                }
            }
        }

        Table t(configs);
        // Reduces the Result of each config with fn and returns the values in column order, ready
        // for row().
        auto per_config = [&](Pattern p, auto fn) {
            std::vector<double> v;
            for (size_t c = 0; c < configs.size(); c++) v.push_back(fn(results[{(int)p, (int)c}]));
            return v;
        };
        for (Pattern p : patterns) {
            const std::string n = pattern_name(p);
            t.row(n + ": latency median ms", per_config(p, [](const Result &r) { return quantile(r.lat_ms, 0.5); }));
            t.row(n + ": latency p95 ms", per_config(p, [](const Result &r) { return quantile(r.lat_ms, 0.95); }));
            t.row(n + ": latency samples", per_config(p, [](const Result &r) { return (double)r.lat_ms.size(); }),
                  false, 0);
            if (p != Pattern::idle) {
                t.row(n + ": updates/s", per_config(p, [](const Result &r) { return mean(r.ups); }));
                t.row(n + ": KB/s received", per_config(p, [](const Result &r) { return mean(r.kbps); }), true, 0);
                t.row(n + ": stalled seconds", per_config(p, [](const Result &r) { return mean(r.stalls); }), false,
                      0);
            }
            t.row(n + ": server CPU %", per_config(p, [](const Result &r) { return mean(r.cpu); }));
            t.row(n + ": server wake-ups/s", per_config(p, [](const Result &r) { return mean(r.wakeups); }), true, 0);
            if (p == Pattern::rect) {
                // Where a painted frame's cost goes, from tamrel's own log.
                const std::pair<const char *, std::vector<double> Result::*> pass_rows[] = {
                    {": X requests per frame", &Result::xreq},      {": X round trips per frame", &Result::xrt},
                    {": passes per frame", &Result::passes},        {": scan ms per frame", &Result::scan_ms},
                    {": encode ms per frame", &Result::encode_ms},  {": write ms per frame", &Result::write_ms}};
                // Each entry pairs a label with a pointer to the member it reads, so one loop
                // serves all six rows. The peer has no such samples and shows n/a.
                for (const auto &[label, field] : pass_rows) {
                    t.row(n + label, per_config(p, [field](const Result &r) { return quantile(r.*field, 0.5); }),
                          false, 2);
                }
            }
            if (p == Pattern::idle) {
                t.row("full-screen change: latency median ms",
                      per_config(p, [](const Result &r) { return quantile(r.full_ms, 0.5); }));
                t.row("full-screen change: latency p95 ms",
                      per_config(p, [](const Result &r) { return quantile(r.full_ms, 0.95); }));
                t.row("full-screen change: server CPU ms each",
                      per_config(p, [](const Result &r) { return mean(r.full_cpu_ms); }));
            }
        }
        // The median of one figure over every load's turns, per config.
        auto median_of = [&](std::vector<double> Result::*figure) {
            std::vector<double> out;
            for (size_t c = 0; c < configs.size(); c++) {
                std::vector<double> all;
                // The first frame and the connect cost are taken before a turn paints anything, so
                // values from all patterns can be pooled.
                for (Pattern p : patterns) {
                    const auto &f = results[{(int)p, (int)c}].*figure;
                    all.insert(all.end(), f.begin(), f.end());
                }
                out.push_back(quantile(all, 0.5));
            }
            return out;
        };
        t.row("first full frame ms (median)", median_of(&Result::first_ms));
        t.row("new viewer: server CPU ms, first second", median_of(&Result::new_cpu_ms));
        if (std::isfinite(ref_ms)) {
            // One value that belongs to no server, repeated in each column and therefore without
            // ratios.
            t.row("library alone: full-screen update ms", std::vector<double>(configs.size(), ref_ms), false);
            t.row("library alone: CPU ms per update", std::vector<double>(configs.size(), ref_cpu_ms), false);
            // With 2 ms for the image fetch, 1 ms for the compare and 10 ms for the library, the
            // target is 1.5 x 3 + 10 = 14.5 ms.
            t.row("target: 1.5 x bound + library ms",
                  std::vector<double>(configs.size(), 1.5 * (getimage_ms + memcmp_ms) + ref_ms), false);
        }
        t.row("bound: XShmGetImage full screen ms", std::vector<double>(configs.size(), getimage_ms), false, 2);
        t.row("bound: memcmp full screen ms", std::vector<double>(configs.size(), memcmp_ms), false, 2);

        printf("\ntamrel-bench: %s, encodings \"%s\", %.0f s per load, %d round(s)\n", display.c_str(),
               o.encodings.c_str(), o.seconds, o.rounds);
        printf("tamrel: %s\ntamrel-fast options: %s\npeer: %s\n\n", o.tamrel.c_str(),
               o.fast.empty() ? "(none)" : o.fast.c_str(), o.peer.c_str());
        t.print(stdout);
        if (want_drag) {
            Table d(drag_configs);
            // Reduces each config's runs to their median, in the order of drag_configs that table
            // d uses too.
            auto per_drag = [&](auto fn) { return medians(drags, fn); };
            d.row("window drag 600x400 by 300,200: KB received", per_drag([](const DragSample &s) { return s.kb; }));
            d.row("window drag: ms from press to shown", per_drag([](const DragSample &s) { return s.ms; }));
            printf("\n");
            d.print(stdout);
        }
        if (want_scroll) {
            Table sc(scroll_configs);
            auto per_scroll = [&](auto fn) { return medians(scrolls, fn); };
            sc.row("scroll 600x400, 8 keys of 16 rows: KB received",
                   per_scroll([](const ScrollSample &s) { return s.kb; }));
            sc.row("scroll: ms from key to shown (median)", per_scroll([](const ScrollSample &s) { return s.ms; }));
            printf("\n");
            sc.print(stdout);
        }
        if (want_cache) {
            Table ct(cache_configs);
            auto per_cache = [&](auto fn) { return medians(caches, fn); };
            for (int k = 0; k < kCacheSteps; k++) {
                const std::string n = std::string("covered 300x200 window, ") + cache_step_names[k];
                ct.row(n + ": KB received", per_cache([k](const CacheSample &s) { return s.kb[k]; }));
                ct.row(n + ": ms to shown", per_cache([k](const CacheSample &s) { return s.ms[k]; }));
            }
            // Adds up the four steps of each run first and takes the median of the sums, which
            // need not equal the sum of the four medians above.
            ct.row("covered window, all four steps: KB received", per_cache([](const CacheSample &s) {
                       double t = 0;
                       for (double kb : s.kb) t += kb;
                       return t;
                   }));
            ct.row("covered window, all four steps: ms to shown", per_cache([](const CacheSample &s) {
                       double t = 0;
                       for (double ms : s.ms) t += ms;
                       return t;
                   }));
            printf("\n");
            ct.print(stdout);
        }
        printf("\nCPU is %% of one core from /proc; ratio is tamrel/peer; logs in %s\n", o.logdir.c_str());
        if (many) {
            fprintf(stderr, "bench: 1, 10 and 50 viewers under rect, then 200 killed viewers\n");
            // Two separate measurements, each with a log of its own so that the second does not
            // replace the first.
            for (bool shapes : {true, false}) {
                const ViewersResult vr =
                    measure_viewers(o.tamrel, display, load, o.encodings, o.seconds,
                                    o.logdir + (shapes ? "/viewers.log" : "/viewers-drawn-cursor.log"), shapes, shapes);
                if (!vr.ok) rc = 1;
                print_viewers(stdout, vr);
            }
        }
        fflush(stdout);
    }
    stop(xvfb);
    stop_all();
    return rc;
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) { return bench::run(argc, argv); }
