/*
 * Starts one server process and measures it under growing numbers of viewers. For each row
 * measure_viewers() connects the viewers, waits for their first full frames, sets their probes and
 * lets run_rect_load() draw and collect latencies and CPU time. The same server and the same
 * running sequence number serve all rows, and then the optional batch of killed viewers. A failed
 * step clears ok and ends the run, and print_viewers() still prints the rows gathered.
 */
#include "viewers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <thread>

#include "procs.h"
#include "viewer.h"

namespace bench {
namespace {

// Takes the nearest rank: with 10 samples, q 0.95 gives 9 * 0.95 + 0.5 = 9.05, so index 9, the
// largest. The vector is a copy, so the caller's order survives the sort. No samples give NAN.
double quantile_of(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[(size_t)(q * (double)(v.size() - 1) + 0.5)];
}

// The kernel gives VmRSS in kB, hence the division. A process that has gone has no such line, and
// the result is NAN.
double rss_mb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return atof(line.c_str() + 6) / 1024.0;
    return NAN;
}

// Never takes more than n bytes, so what follows stays in the socket for the next read. The 5 s
// limit applies to each wait, not to the whole read.
bool read_n(int fd, std::string &out, size_t n) {
    out.clear();
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        char buf[512];
        ssize_t k = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (k <= 0) return false;
        out.append(buf, (size_t)k);
    }
    return true;
}

// A viewer that asks for a raw full update and is killed as it begins to
// arrive: its kernel resets the connection.
bool killed_viewer(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string b;
    // The RFB 3.8 handshake: version, list of security types, type 1 (None), its 4-byte result,
    // the shared flag, then the 24 fixed bytes of ServerInit. A count of zero types means that the
    // server refuses the connection.
    bool ok = connect(fd, (sockaddr *)&a, sizeof(a)) == 0 && read_n(fd, b, 12) &&
              send(fd, "RFB 003.008\n", 12, MSG_NOSIGNAL) == 12 && read_n(fd, b, 1) && b[0] != 0 &&
              read_n(fd, b, (unsigned char)b[0]) && send(fd, "\x01", 1, MSG_NOSIGNAL) == 1 && read_n(fd, b, 4) &&
              send(fd, "\x01", 1, MSG_NOSIGNAL) == 1 && read_n(fd, b, 24);
    if (ok) {
        const unsigned name_len = ((unsigned char)b[20] << 24) | ((unsigned char)b[21] << 16) |
                                  ((unsigned char)b[22] << 8) | (unsigned char)b[23];
        const std::string w = b.substr(0, 2), h = b.substr(2, 2);
        // SetEncodings with the single encoding 0 (raw), then a non-incremental update request
        // from 0,0. The width and height go back as they came, already in network order. The
        // lengths are given because the literals contain zero bytes.
        const std::string msgs = std::string("\x02\x00\x00\x01\x00\x00\x00\x00", 8) +
                                 std::string("\x03\x00\x00\x00\x00\x00", 6) + w + h;
        // The desktop name has to be read first; otherwise the poll() below could wake for it
        // instead of the update.
        ok = read_n(fd, b, name_len) && send(fd, msgs.data(), msgs.size(), MSG_NOSIGNAL) == (ssize_t)msgs.size();
        pollfd p{fd, POLLIN, 0};
        ok = ok && poll(&p, 1, 5000) > 0;
    }
    // Lingering for zero seconds makes close() drop unsent data and reset the connection rather
    // than end it normally.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
    return ok;
}

// Draws 30 frames a second, 1.5 s of them as warm-up, then measures for the given seconds. seq
// continues from the caller's value and indexes drawn, so the run fails once it reaches 65536; it
// also fails if a viewer has died.
bool run_rect_load(pid_t pid, Load &load, std::vector<std::unique_ptr<Viewer>> &viewers, double seconds,
                   unsigned &seq, ViewersRow &row) {
    std::vector<double> drawn(65536, 0.0);
    const double period = 1.0 / 30.0, warm = 1.5, start = now_s();
    double t_begin = 0, c_begin = 0;
    unsigned first_seq = 0;
    for (int i = 0;; i++) {
        // Each frame is timed from the start, not from the frame before, so delays do not add up.
        sleep_s(start + i * period - now_s());
        const double t = now_s();
        if (t_begin == 0 && t >= start + warm) {
            t_begin = t;
            c_begin = cpu_seconds(pid);
            first_seq = seq + 1;
        }
        if (t_begin != 0 && t >= t_begin + seconds) break;
        if (++seq >= drawn.size()) return false;
        drawn[seq] = load.draw(Pattern::rect, seq);
    }
    const double span = now_s() - t_begin;
    // The span ends before the pause below, which would otherwise dilute the figure: 1.2 CPU
    // seconds over 4 s are 30 percent.
    row.cpu_percent = 100.0 * (cpu_seconds(pid) - c_begin) / span;
    sleep_s(0.5);
    std::vector<double> lat;
    for (auto &v : viewers) {
        if (v->dead()) return false;
        for (unsigned s = first_seq; s <= seq; s++) {
            const double seen = v->seen_at(s);
            // A frame that a viewer never showed whole adds no sample, so the sample count also
            // tells how many frames got through.
            if (seen > 0) lat.push_back(std::max(0.0, seen - drawn[s]) * 1000.0);
        }
    }
    row.samples = lat.size();
    row.lat_median_ms = quantile_of(lat, 0.5);
    row.lat_p95_ms = quantile_of(lat, 0.95);
    return true;
}

}  // namespace

ViewersResult measure_viewers(const std::string &tamrel, const std::string &display, Load &load,
                              const std::string &encodings, double seconds, const std::string &log,
                              bool cursor_shapes, bool with_killed) {
    ViewersResult r;
    r.cursor_shapes = cursor_shapes;
    r.killed = with_killed;
    load.clear();
    const int port = free_port();
    const pid_t pid = spawn({tamrel, "-display", display, "-rfbport", std::to_string(port), "-localhost", "-forever",
                             "-shared", "-norc"},
                            log);
    const double until = now_s() + 20.0;
    while (pid > 0 && alive(pid) && !port_listening(port) && now_s() < until) sleep_s(0.05);
    if (pid <= 0 || !port_listening(port)) {
        if (pid > 0) stop(pid);
        return r;
    }
    unsigned seq = 0;
    r.ok = true;
    for (int n : {1, 10, 50}) {
        std::vector<std::unique_ptr<Viewer>> viewers;
        for (int i = 0; i < n && r.ok; i++) {
            viewers.push_back(std::make_unique<Viewer>());
            r.ok = viewers.back()->connect(port, encodings, 10.0, cursor_shapes);
        }
        // One deadline shared by all the viewers, not 20 s for each.
        const double first_by = now_s() + 20.0;
        for (auto &v : viewers)
            while (r.ok && v->first_frame_s() < 0 && !v->dead() && now_s() < first_by) sleep_s(0.005);
        for (auto &v : viewers) v->set_probes(load.probes(Pattern::rect));
        ViewersRow row;
        row.viewers = n;
        r.ok = r.ok && run_rect_load(pid, load, viewers, seconds, seq, row);
        r.rows.push_back(row);
        for (auto &v : viewers) v->close();
        // Gives the server time to drop these viewers before the next row or the memory reading.
        sleep_s(1.0);
        if (!r.ok) break;
    }
    if (r.ok && with_killed) {
        r.rss_before_mb = rss_mb(pid);
        std::atomic<bool> done{false};
        std::atomic<int> killed{0};
        std::vector<std::thread> batch;
        for (int t = 0; t < 10; t++)
            batch.emplace_back([&] {
                // Each success adds one, so the 10 threads with 20 viewers each must reach exactly
                // 200.
                for (int i = 0; i < 20; i++) killed += killed_viewer(port);
            });
        std::thread painter([&] {
            while (!done) {
                // Keeps the number within 1 to 60000: 59999 gives 60000, and 60000 gives 1.
                load.draw(Pattern::rect, ++seq % 60000 + 1);
                sleep_s(1.0 / 30.0);
            }
        });
        for (auto &t : batch) t.join();
        // Set only after the batch has ended, so that the screen keeps changing while viewers are
        // being killed.
        done = true;
        painter.join();
        sleep_s(2.0);
        r.rss_after_mb = rss_mb(pid);
        r.ok = alive(pid) && killed == 200;
    }
    stop(pid);
    return r;
}

void print_viewers(FILE *out, const ViewersResult &r) {
    fprintf(out, "\nviewers under rect (tamrel), %s%s\n",
            r.cursor_shapes ? "viewers taking cursor shapes" : "the server drawing the cursor into the pixels",
            r.ok ? "" : "  ** a step failed: see the log **");
    fprintf(out, "%-8s  %18s  %15s  %13s  %18s  %7s\n", "viewers", "latency median ms", "latency p95 ms",
            "server CPU %", "CPU % per viewer", "samples");
    const double one = r.rows.empty() ? NAN : r.rows[0].cpu_percent;
    for (const ViewersRow &row : r.rows) {
        // Spreads the cost beyond the first viewer over the added ones: 5 percent with one viewer
        // and 23 with ten give 18 / 9 = 2 for each.
        const double per = row.viewers > 1 ? (row.cpu_percent - one) / (row.viewers - 1) : row.cpu_percent;
        fprintf(out, "%-8d  %18.1f  %15.1f  %13.1f  %18.2f  %7zu\n", row.viewers, row.lat_median_ms, row.lat_p95_ms,
                row.cpu_percent, per, row.samples);
    }
    if (!r.rows.empty())
        fprintf(out, "target: CPU per added viewer grows less than linearly; no latency over %.1f ms (2 x one viewer's)\n",
                2 * r.rows[0].lat_p95_ms);
    if (r.killed) {
        fprintf(out, "server RSS before 200 killed viewers: %.1f MB, after: %.1f MB\n", r.rss_before_mb,
                r.rss_after_mb);
    }
}

}  // namespace bench
