/*
 * Runs the server under test, helper commands and virtual X displays as child processes, connects
 * a VNC client to the server, and inspects or changes X displays directly. run_command and
 * Process::start both prepare an ExecPlan before forking and then hand it to child_exec; Process
 * keeps the child's stdout in a pipe and its stderr in a temporary file that can be searched again
 * and again. Server builds on Process, learns its port from a "PORT=" line on stdout and, on
 * destruction, turns an unexpected or unclean end into a test failure. Viewer handles server
 * messages on its own thread, which shares the library's client with the test's thread, so it must
 * be joined before the client is freed. Conditions that take time to come true are polled up to a
 * timeout.
 */
#include "fixture.h"

// Before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace e2e {

// A viewer writing to a server that just closed must fail with EPIPE, not
// kill the whole test binary.
static const bool sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

namespace {

// Fractions are cut off: 19.9 ms counts as 19.
int ms_since(Clock::time_point t0) {
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Folds both ways of ending into one number, as a shell does: exit(3) gives 3, death by SIGKILL
// gives 128 + 9 = 137. A status that is neither gives -1.
int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Everything a child needs to run a program, made before the fork: a child
// of this multi-threaded process must not allocate, since a viewer thread
// may hold the allocator's lock at the fork and the child would wait on it
// for ever.
struct ExecPlan {
    std::string path;
    // Owns the text that envp points into, while argv points into the caller's own strings, which
    // must therefore outlive the plan. Moving a plan keeps these pointers valid; a copy's envp
    // would still point into the original.
    std::vector<std::string> env_text;
    std::vector<char *> argv, envp;
};

ExecPlan exec_plan(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
    ExecPlan plan;
    // Inherited variables that env overrides are left out, so the child does not get two entries
    // for one name.
    for (char **e = environ; e && *e; e++) {
        const char *eq = strchr(*e, '=');
        const std::string key = eq ? std::string(*e, eq - *e) : std::string(*e);
        if (!env.count(key)) plan.env_text.emplace_back(*e);
    }
    for (auto &kv : env) plan.env_text.push_back(kv.first + "=" + kv.second);
    // Pointers are taken only once env_text has its final size: a later push_back could reallocate
    // it and leave them dangling.
    for (auto &t : plan.env_text) plan.envp.push_back(const_cast<char *>(t.c_str()));
    plan.envp.push_back(nullptr);
    for (auto &a : argv) plan.argv.push_back(const_cast<char *>(a.c_str()));
    plan.argv.push_back(nullptr);
    // The program is looked up on the child's PATH, as execvp would there.
    plan.path = argv.empty() ? std::string() : argv[0];
    // A name with a slash is used as it stands. If no PATH directory holds a bare name, it stays
    // bare and execve looks for it in the current directory.
    if (!plan.path.empty() && plan.path.find('/') == std::string::npos) {
        auto it = env.find("PATH");
        const char *p = it != env.end() ? it->second.c_str() : getenv("PATH");
        std::istringstream dirs(p ? p : "/usr/bin:/bin");
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            // An empty PATH entry means the current directory, as in "/usr/bin::/bin".
            const std::string full = (dir.empty() ? "." : dir) + "/" + plan.path;
            if (access(full.c_str(), X_OK) == 0) {
                plan.path = full;
                break;
            }
        }
    }
    return plan;
}

// In the child: only calls that allocate nothing.
[[noreturn]] void child_exec(const ExecPlan &plan) {
    // Own process group, so stopping the child also stops what it started.
    setpgid(0, 0);
    // execve returns only on failure. _exit then skips the exit handlers and stdio buffers
    // inherited from the parent, and 127 is the shell's status for a command that was not found.
    execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    _exit(127);
}

// Decides whose stderr is searched for sanitizer reports. The match is on the exact path, so
// another program that mentions the same marks in its output fails no test.
bool is_tamrel(const std::vector<std::string> &argv) {
    return !argv.empty() && (argv[0] == TAMREL_BINARY || argv[0] == TAMREL_ALT_BINARY);
}

// For failure messages only: arguments are not quoted, so one with a space in it looks like two.
std::string command_line(const std::vector<std::string> &argv) {
    std::string line;
    for (auto &a : argv) line += (line.empty() ? "" : " ") + a;
    return line;
}

}  // namespace

// Keeps the last 6000 bytes, where the cause of a failure usually stands; the leading "..." shows
// that something was cut.
std::string log_tail(const std::string &log) {
    const size_t keep = 6000;
    return log.size() <= keep ? log : "...\n" + log.substr(log.size() - keep);
}

// Returns the log from the start of the line with the earliest mark, at most 60 lines of it, or an
// empty string if no mark occurs. The newline that ends the signal marks makes the whole number
// match: "caught signal: 6" alone would also be found in "caught signal: 64".
std::string sanitizer_report(const std::string &log) {
    // The server catches the crash signals itself, so a fault that no
    // sanitizer saw shows only as its "caught signal" line.
    static const char *const marks[] = {"runtime error:", "AddressSanitizer", "LeakSanitizer",
                                        "caught signal: 11\n", "caught signal: 7\n", "caught signal: 8\n",
                                        "caught signal: 6\n"};
    size_t at = std::string::npos;
    // npos is the largest size_t, so a mark that is absent never wins the minimum.
    for (const char *m : marks) at = std::min(at, log.find(m));
    if (at == std::string::npos) return "";
    at = log.rfind('\n', at);
    at = at == std::string::npos ? 0 : at + 1;
    size_t end = at;
    // Each pass moves end to the next newline. If the log runs out first, end becomes npos and
    // everything to the end is returned.
    for (int lines = 0; lines < 60 && end != std::string::npos && end < log.size(); lines++)
        end = log.find('\n', end + 1);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The predicate runs at least once, even with a timeout of 0, and once more after the last sleep.
// A slow predicate can overrun the timeout, as it is not interrupted.
bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    auto t0 = Clock::now();
    while (true) {
        if (pred()) return true;
        if (ms_since(t0) >= timeout_ms) return false;
        usleep(20000);
    }
}

// Feeds stdin_text, collects both outputs until they close, then reaps the child. One clock covers
// all of this, so time spent on output is not granted again for the exit. A child that outlives
// the timeout is killed and gets status -1.
CommandResult run_command(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                          int timeout_ms, const std::string &stdin_text) {
    CommandResult r;
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) return r;
    const ExecPlan plan = exec_plan(argv, env);
    pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must drop its copy of in[1] as well: while it held the write end of its own
        // stdin, it would never read end of file there.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        child_exec(plan);
    }
    // The parent gives up the child's ends, or its own open copies would keep out[0] and err[0]
    // from ever reaching end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!stdin_text.empty()) {
        ssize_t n = write(in[1], stdin_text.data(), stdin_text.size());
        (void)n;
    }
    // Closing gives the child end of file on stdin, also when there was no text to send.
    close(in[1]);
    auto t0 = Clock::now();
    bool out_open = true, err_open = true;
    // End of file comes only when the last holder of a write end closes it, so a background
    // process that inherited the output keeps this loop going until the timeout.
    while (out_open || err_open) {
        int left = timeout_ms - ms_since(t0);
        if (left <= 0) break;
        struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int n = poll(p, 2, left);
        if (n <= 0) break;
        char buf[4096];
        for (int i = 0; i < 2; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t k = read(p[i].fd, buf, sizeof buf);
            if (k <= 0) {
                (i == 0 ? out_open : err_open) = false;
                p[i].fd = -1;
            } else {
                (i == 0 ? r.out : r.err).append(buf, (size_t)k);
            }
        }
        if (!out_open) p[0].fd = -1;
        if (!err_open) p[1].fd = -1;
    }
    close(out[0]);
    close(err[0]);
    if (is_tamrel(argv)) {
        const std::string report = sanitizer_report(r.err);
        if (!report.empty()) ADD_FAILURE() << command_line(argv) << "\nwrote a sanitizer report:\n" << report;
    }
    int st = 0;
    while (true) {
        // Asked before the clock is checked, so a child that has already ended gets its real
        // status even if its output used up the time.
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) {
            r.status = decode_status(st);
            break;
        }
        if (ms_since(t0) >= timeout_ms) {
            // The group is created by the child itself, so it may not exist yet if the child has
            // barely run; the second kill reaches the child in that case.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            r.status = -1;
            break;
        }
        usleep(10000);
    }
    return r;
}

// The child is ended first because some reports, such as those on leaks, are written only at exit.
// The log is then checked before its file is removed.
Process::~Process() {
    if (pid_ > 0 && !reaped_) halt(SIGTERM, 3000);
    check_reports();
    if (out_fd_ >= 0) close(out_fd_);
    if (!err_path_.empty()) unlink(err_path_.c_str());
}

// Starts the program without waiting for it. False means that the log file, the pipe or the fork
// failed; a program that cannot be executed still returns true and shows later as exit status 127.
bool Process::start(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
    // A second start (a retry) leaves nothing of the first run behind, once
    // its log was checked.
    release();
    check_reports();
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
    if (!err_path_.empty()) unlink(err_path_.c_str());
    // Lines of an earlier run must go, or wait_line could return the old "PORT=" line as the new
    // one.
    out_buf_.clear();
    out_pos_ = 0;
    exited_ = false;
    exit_seen_ = false;
    check_reports_ = is_tamrel(argv);
    command_ = command_line(argv);
    char tmpl[] = "/tmp/tamrel-e2e-err-XXXXXX";
    int efd = mkstemp(tmpl);
    if (efd < 0) return false;
    err_path_ = tmpl;
    int out[2];
    if (pipe(out)) return false;
    const ExecPlan plan = exec_plan(argv, env);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // With /dev/null as stdin the child reads end of file at once instead of waiting on the
        // terminal of the test run.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(efd, 2);
        close(out[0]);
        close(out[1]);
        close(efd);
        close(devnull);
        child_exec(plan);
    }
    // Done here as well as in child_exec, so the group exists whichever process runs first, and
    // release() can signal it as soon as start() has returned.
    setpgid(pid, pid);
    // Leaves the child's side as the writer, so that read_available() can see end of file.
    close(out[1]);
    close(efd);
    out_fd_ = out[0];
    pid_ = pid;
    reaped_ = false;
    return true;
}

// The flag is cleared before the search, so one run is reported at most once although both start()
// and the destructor call this.
void Process::check_reports() {
    if (!check_reports_ || err_path_.empty()) return;
    check_reports_ = false;
    const std::string report = sanitizer_report(stderr_text());
    if (!report.empty()) ADD_FAILURE() << command_ << "\nwrote a sanitizer report:\n" << report;
}

// Unlike alive(), this records that the caller has learned of the end. ~Server then no longer
// treats that end as one the test overlooked.
bool Process::running() {
    const bool r = alive();
    if (!r) exit_seen_ = true;
    return r;
}

bool Process::alive() {
    if (pid_ <= 0 || reaped_ || exited_) return false;
    // Not reaped here: while the ended leader is a zombie its number, and so
    // its process group's, cannot pass to a process of another test.
    siginfo_t si{};
    if (waitid(P_PID, (id_t)pid_, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_) {
        exited_ = true;
        // The same numbers as decode_status(): a segmentation fault, signal 11, gives 139.
        status_ = si.si_code == CLD_EXITED ? si.si_status : 128 + si.si_status;
        return false;
    }
    return true;
}

// Does nothing if there is no child or it was already reaped, so repeated calls are harmless. The
// wait status is dropped, since alive() or halt() sets status_.
void Process::release() {
    if (pid_ <= 0 || reaped_) return;
    // Anything the child left in its process group goes too.
    kill(-pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    reaped_ = true;
}

// Takes at most one chunk of 4096 bytes. End of file or an error closes the pipe, and out_fd_ of
// -1 tells the other methods that no more output will come.
void Process::read_available(int timeout_ms) {
    if (out_fd_ < 0) return;
    struct pollfd p = {out_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t k = read(out_fd_, buf, sizeof buf);
    if (k > 0) {
        out_buf_.append(buf, (size_t)k);
    } else {
        close(out_fd_);
        out_fd_ = -1;
    }
}

// Consumes stdout line by line: with prefix "PORT=", the line "PORT=5901" gives "5901" in rest.
// Lines before the match are passed over for good, so waits must be made in the order in which the
// lines are printed. An unfinished line stays buffered until its newline arrives.
bool Process::wait_line(const std::string &prefix, std::string &rest, int timeout_ms) {
    auto t0 = Clock::now();
    while (true) {
        size_t nl;
        while ((nl = out_buf_.find('\n', out_pos_)) != std::string::npos) {
            std::string line = out_buf_.substr(out_pos_, nl - out_pos_);
            out_pos_ = nl + 1;
            if (line.rfind(prefix, 0) == 0) {
                rest = line.substr(prefix.size());
                return true;
            }
        }
        int left = timeout_ms - ms_since(t0);
        // Checked after the buffered lines, so a line that came just before the pipe closed is
        // still found.
        if (left <= 0 || out_fd_ < 0) return false;
        read_available(std::min(left, 100));
    }
}

// Returns -2 while the process still runs; -1 is already taken by halt() for one that had to be
// killed.
int Process::wait_exit(int timeout_ms) {
    const int r = await_exit(timeout_ms);
    if (r != -2) exit_seen_ = true;
    return r;
}

int Process::await_exit(int timeout_ms) {
    auto t0 = Clock::now();
    while (alive()) {
        if (ms_since(t0) >= timeout_ms) return -2;
        // Stdout is drained while waiting, since a child blocked on a full pipe would never get to
        // its exit.
        read_available(10);
        usleep(10000);
    }
    return status_;
}

// The caller asked for this end, so it counts as seen whatever status comes back.
int Process::stop(int sig, int timeout_ms) {
    exit_seen_ = true;
    return halt(sig, timeout_ms);
}

// Signals only the leader and gives it timeout_ms to end; release() then kills whatever is left of
// the group. Returns the leader's own status, -1 if it did not end in time or was never started,
// or the recorded status if it had already ended.
int Process::halt(int sig, int timeout_ms) {
    if (pid_ <= 0) return -1;
    if (alive()) {
        kill(pid_, sig);
        if (await_exit(timeout_ms) == -2) status_ = -1;  // release() kills it
    }
    release();
    return status_;
}

// Reads without waiting until a pass adds nothing. The result holds all stdout since start(),
// including lines that wait_line() has consumed, because those only move out_pos_.
std::string Process::stdout_text() {
    while (out_fd_ >= 0) {
        size_t before = out_buf_.size();
        read_available(0);
        if (out_buf_.size() == before) break;
    }
    return out_buf_;
}

std::string Process::stderr_text() const {
    std::ifstream f(err_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The log's present size in bytes. Passed to wait_log(), it limits the search to text written
// after this point, so an older copy of the same message does not match.
LogMark Process::log_mark() const {
    struct stat st;
    return stat(err_path_.c_str(), &st) == 0 ? (LogMark)st.st_size : 0;
}

bool Process::wait_log(const std::string &text, LogMark mark, int timeout_ms) const {
    return wait_until([&] {
        // Opened afresh on each pass, so that text the child has appended since the last one is
        // seen.
        std::ifstream f(err_path_);
        f.seekg((std::streamoff)mark);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str().find(text) != std::string::npos;
    }, timeout_ms);
}

// Leaves display_ empty if the server does not report a display number within 15 seconds.
Xvfb::Xvfb(const std::string &screen, const std::vector<std::string> &extra) {
    int fds[2];
    if (pipe(fds)) return;
    // With -displayfd the X server picks a free display itself and writes its number to the
    // inherited descriptor, so parallel tests do not collide. -noreset keeps its state when the
    // last client leaves, which happens often here as the x_ helpers connect and disconnect for
    // each query.
    std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                     "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc_.start(argv)) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    // With the parent's copy closed, an X server that dies early gives end of file below instead
    // of using up the full wait.
    close(fds[1]);
    std::string num;
    auto t0 = Clock::now();
    while (ms_since(t0) < 15000) {
        struct pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[32];
            ssize_t k = read(fds[0], buf, sizeof buf);
            if (k <= 0) break;
            num.append(buf, (size_t)k);
            // The number may arrive in pieces, such as "10" and then "7\n"; only the newline shows
            // that it is complete.
            if (num.find('\n') != std::string::npos) break;
        }
        if (!proc_.running()) break;
    }
    close(fds[0]);
    while (!num.empty() && (num.back() == '\n' || num.back() == ' ')) num.pop_back();
    if (!num.empty()) display_ = ":" + num;
}

Xvfb::~Xvfb() { kill_server(); }

// May be called by a test and then again by the destructor: the second stop() finds the child
// reaped and sends no signal.
void Xvfb::kill_server() { proc_.stop(SIGTERM, 5000); }

bool log_has(const Server &s, const std::string &text, int timeout_ms) { return s.wait_log(text, 0, timeout_ms); }

// Mark 0 searches the log from its beginning, so text written before the call counts too.
bool log_has(const Process &p, const std::string &text, int timeout_ms) { return p.wait_log(text, 0, timeout_ms); }

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// path stays empty if no directory could be made, and the destructor then has nothing to remove.
TempDir::TempDir() {
    char t[] = "/tmp/tamrel-e2e-XXXXXX";
    if (mkdtemp(t)) path = t;
}

TempDir::~TempDir() {
    if (!path.empty()) run_command({"rm", "-rf", path});
}

namespace {

// Tries the wildcard address, which fails if a listener holds the port on any local address. The
// socket is closed again, so the answer holds only for that moment, and the callers that start
// servers retry for this reason.
bool bindable(int family, int port) {
    const int s = socket(family, SOCK_STREAM, 0);
    // A machine without IPv6 cannot let a test reach the port that way.
    if (s < 0) return family == AF_INET6;
    const int one = 1;
    struct sockaddr_storage ss {};
    socklen_t len;
    if (family == AF_INET6) {
        // Limits the probe to IPv6. Without it the wildcard socket would also claim the IPv4 side,
        // and the two checks would not be independent.
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto *a = (struct sockaddr_in6 *)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons((uint16_t)port);
        len = sizeof *a;
    } else {
        auto *a = (struct sockaddr_in *)&ss;
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons((uint16_t)port);
        len = sizeof *a;
    }
    const bool ok = bind(s, (struct sockaddr *)&ss, len) == 0;
    close(s);
    return ok;
}

// Picks from lo to lo + count - 1: free_port() gets 22100 to 31999, just under Linux's usual
// ephemeral start of 32768. Returns -1 after 200 occupied picks.
int random_free_port(int lo, int count) {
    // Seeded from pid and time so that test processes running side by side try different ports.
    // The mutex guards the generator, which all threads of this process share.
    static std::mt19937 rng((unsigned)getpid() * 2654435761u ^ (unsigned)time(nullptr));
    static std::mutex mu;
    std::lock_guard<std::mutex> g(mu);
    for (int tries = 0; tries < 200; tries++) {
        const int port = lo + (int)(rng() % (unsigned)count);
        if (bindable(AF_INET, port) && bindable(AF_INET6, port)) return port;
    }
    return -1;
}

}  // namespace

int free_port() {
    // Below the kernel's ephemeral range: a port handed out by bind(0) is
    // soon taken again by some outgoing connection on a busy machine; above
    // 22000: the SSL helpers' loopback ports start at 20000.
    return random_free_port(22100, 9900);
}

// Gives 5901 to 5999, the ports that VNC convention assigns to displays :1 to :99.
int free_display_port() { return random_free_port(5901, 99); }

// Tells a lost race for the port, which another port can cure, from a failure that would only
// repeat itself.
bool port_was_taken(const std::string &log) {
    // -ssl closes the port and opens it again for its own listener.
    return log.find("could not obtain listening port") != std::string::npos ||
           log.find("openssl_port: could not reopen port") != std::string::npos ||
           log.find("Address already in use") != std::string::npos;
}

// This text contains "Address already in use", so whenever this holds, port_was_taken() holds too
// and the callers go on to another port.
bool ipv4_side_was_taken(const std::string &log) {
    // The library could not bind an IPv4 listener.
    return log.find("ListenOnTCPPort: Address already in use") != std::string::npos;
}

// Makes up to five starts. After a failure that it will not retry it returns without stopping the
// server, so the log stays available to the test.
bool start_retrying(Server &s, const std::function<bool()> &start) {
    for (int tries = 1;; tries++) {
        // A server that lost the IPv4 side of its port still starts, on
        // IPv6 only, where the viewers do not connect: it failed too.
        if (start() && !ipv4_side_was_taken(s.log())) return true;
        if (tries == 5 || !port_was_taken(s.log())) return false;
        s.proc().stop(9);
    }
}

// argv_for is called again for each try with a newly chosen port, so it must build the whole
// command line from its argument. Returns the port the program announced, or 0 on failure.
int start_on_free_port(Process &p, const std::function<std::vector<std::string>(const std::string &)> &argv_for,
                       const std::map<std::string, std::string> &env, int timeout_ms) {
    for (int tries = 1;; tries++) {
        if (!p.start(argv_for(std::to_string(free_port())), env)) return 0;
        std::string rest;
        if (p.wait_line("PORT=", rest, timeout_ms) && !ipv4_side_was_taken(p.stderr_text())) return atoi(rest.c_str());
        if (tries == 5 || !port_was_taken(p.stderr_text())) return 0;
        p.stop(9);
    }
}

// Occupies a port so that a test can see what happens when it is taken. On success the caller owns
// *fd, and the port stays held until it is closed; on failure *fd is -1.
int hold_port(int *fd) {
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes the kernel choose a free one; getsockname() then tells which.
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (*fd < 0 || bind(*fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(*fd, 1) != 0 ||
        getsockname(*fd, (struct sockaddr *)&a, &len) != 0) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
        return -1;
    }
    return ntohs(a.sin_port);
}

std::string tamrel_binary(bool alt) { return alt ? TAMREL_ALT_BINARY : TAMREL_BINARY; }

// Runs the binary to its end against a display, unlike Server, which keeps it running. As it goes
// through run_command(), a sanitizer report on its stderr fails the test.
CommandResult tamrel_client(const std::string &display, const std::vector<std::string> &args,
                            const std::map<std::string, std::string> &env, int timeout_ms) {
    std::vector<std::string> argv = {tamrel_binary(), "-display", display};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, env, timeout_ms);
}

// Judges only an end that the test has not seen itself, through stop(), wait_exit() or running().
Server::~Server() {
    // A server that ended unseen, or that does not end cleanly now, is a
    // fault of the server the test would otherwise pass over.
    if (proc_.pid() > 0 && !proc_.exit_seen()) {
        if (!proc_.alive()) {
            // Status 0 is its own clean end (a last viewer left without
            // -forever, a -timeout passed); anything else is a fault.
            if (proc_.status_ != 0)
                ADD_FAILURE() << "tamrel on port " << port_ << " ended by itself (status " << proc_.status_
                              << ") while the test still used it; its log:\n" << log_tail(log());
        } else {
            kill(proc_.pid(), SIGTERM);
            std::string stacks;
            // await_exit() instead of halt(), which would kill a hanging server on timeout and
            // leave gdb no process to attach to.
            if (proc_.await_exit(10000) == -2) {
                // Where it hangs, for whoever mends it.
                stacks = run_command({"gdb", "-p", std::to_string(proc_.pid()), "-batch", "-ex",
                                      "thread apply all bt"},
                                     {}, 30000).out;
            }
            // If the server has ended, this only reaps it and returns its recorded status. If it
            // still hangs, it gets a second SIGTERM and one more second, and is then killed with
            // status -1, which is reported below.
            const int st = proc_.halt(SIGTERM, 1000);
            // 2: its own exit after a caught signal; 143: the signal came before its handlers.
            if (st != 0 && st != 2 && st != 128 + SIGTERM)
                ADD_FAILURE() << "tamrel on port " << port_ << " did not end cleanly on SIGTERM (status " << st
                              << "); its log:\n" << log_tail(log()) << "\n" << stacks;
        }
    }
    // Does the work when the branch above was skipped, for instance after a failed start whose
    // process still runs; after that branch it finds nothing left to end.
    proc_.halt(SIGTERM, 5000);
}

// Puts the port option before the test's own arguments. Without a port option from the test, it
// chooses a port itself and may start the server several times.
bool Server::start(const std::string &display, const std::vector<std::string> &args,
                   const std::map<std::string, std::string> &env, bool alt, int timeout_ms) {
    std::vector<std::string> argv = {tamrel_binary(alt)};
    if (!display.empty()) {
        argv.push_back("-display");
        argv.push_back(display);
    }
    // These options settle how the server gets its port, so such a start is made once and its
    // failure goes straight to the test.
    bool has_port = false;
    for (auto &a : args)
        if (a == "-rfbport" || a == "-autoport" || a == "-inetd") has_port = true;
    // A default HOME of /tmp keeps settings in the user's home directory from affecting the run;
    // an entry in env replaces it.
    std::map<std::string, std::string> e = {{"HOME", "/tmp"}};
    for (auto &kv : env) e[kv.first] = kv.second;
    auto with = [&](const std::vector<std::string> &more) {
        std::vector<std::string> v = argv;
        v.insert(v.end(), more.begin(), more.end());
        v.insert(v.end(), args.begin(), args.end());
        return v;
    };
    if (has_port) return start_once(with({}), e, timeout_ms);
    // Another test on the machine may take the chosen port first: try another.
    return start_retrying(*this, [&] { return start_once(with({"-rfbport", std::to_string(free_port())}), e, timeout_ms); });
}

// Counts as started only when the server has announced a port. On failure the process may still
// run; the retry loop or the destructor ends it.
bool Server::start_once(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                        int timeout_ms) {
    if (!proc_.start(argv, env)) return false;
    std::string rest;
    if (proc_.wait_line("PORT=", rest, timeout_ms)) {
        port_ = atoi(rest.c_str());
        // atoi() gives 0 for text that is not a number, so a garbled line counts as a failed
        // start.
        if (port_ > 0) return true;
    }
    // A server that would not start is the test's own finding.
    proc_.exit_seen_ = true;
    return false;
}

namespace {

// Its address is the key under which the library stores the Viewer pointer; the value plays no
// part.
const int kViewerTag = 0x7a31;

Viewer *viewer_of(rfbClient *c) { return static_cast<Viewer *>(rfbClientGetClientData(c, (void *)&kViewerTag)); }

// Messages are handled with mu_ held, so callbacks reached from there must not lock mu_ again: the
// same thread would deadlock on it.
void cb_update(rfbClient *c, int, int, int, int) { viewer_of(c)->on_update(); }
void cb_copy_rect(rfbClient *c, int sx, int sy, int w, int h, int dx, int dy) {
    Viewer *v = viewer_of(c);
    v->on_copy_rect(sx, sy, w, h, dx, dy);
    // The library's own routine, saved by make_client(), still has to move the pixels; without it
    // the framebuffer would keep its old content there.
    v->lib_copy_rect(c, sx, sy, w, h, dx, dy);
}
void cb_cut(rfbClient *c, const char *t, int n) { viewer_of(c)->on_cut(t, n); }
void cb_bell(rfbClient *c) { viewer_of(c)->on_bell(); }
void cb_shape(rfbClient *c, int, int, int, int, int) { viewer_of(c)->on_cursor_shape(); }
rfbBool cb_pos(rfbClient *c, int x, int y) {
    viewer_of(c)->on_cursor_pos(x, y);
    return TRUE;
}
// A heap copy, because the library frees the password it is given.
char *cb_password(rfbClient *c) { return strdup(viewer_of(c)->password().c_str()); }
void quiet_log(const char *, ...) {}

}  // namespace

Viewer::Viewer() {
    // Saved once, at the first Viewer, before the global is replaced. A later Viewer would
    // otherwise save quiet_log as the original and E2E_VERBOSE could not bring the output back.
    static rfbClientLogProc orig_log = rfbClientLog;
    rfbClientLog = getenv("E2E_VERBOSE") ? orig_log : quiet_log;
    rfbClientErr = rfbClientLog;
}

// The thread uses this object and must be joined first; destroying a joinable std::thread would
// also terminate the program.
Viewer::~Viewer() { disconnect(); }

rfbClient *Viewer::make_client(int timeout_ms) {
    // 8 bits per sample, 3 samples and 4 bytes per pixel. pixel() relies on the 4 bytes.
    rfbClient *c = rfbGetClient(8, 3, 4);
    rfbClientSetClientData(c, (void *)&kViewerTag, this);
    c->GotFrameBufferUpdate = cb_update;
    lib_copy_rect = c->GotCopyRect;
    c->GotCopyRect = cb_copy_rect;
    c->GotXCutText = cb_cut;
    c->Bell = cb_bell;
    c->GotCursorShape = cb_shape;
    c->HandleCursorPos = cb_pos;
    c->GetPassword = cb_password;
    c->canHandleNewFBSize = TRUE;
    // The library counts in whole seconds: 2500 ms becomes 2, and anything under a second becomes
    // 1 rather than 0.
    c->connectTimeout = (unsigned)(timeout_ms / 1000 > 0 ? timeout_ms / 1000 : 1);
    c->readTimeout = (unsigned)(timeout_ms / 1000 > 0 ? timeout_ms / 1000 : 1);
    if (!encodings_.empty()) c->appData.encodingsString = strdup(encodings_.c_str());
    if (remote_cursor_) c->appData.useRemoteCursor = TRUE;
    return c;
}

// The handshake runs on the caller's thread, and the viewer thread starts only once it has
// succeeded. After a failure client_ stays null, so disconnect() does not free the client a second
// time.
bool Viewer::start_client(rfbClient *c) {
    int argc = 0;
    // rfbInitClient frees the client itself when it fails.
    if (!rfbInitClient(c, &argc, nullptr)) return false;
    client_ = c;
    // disconnect() left this true; it must be reset before the thread starts, or loop() would
    // return at once.
    stop_ = false;
    dead_ = false;
    thread_ = std::thread([this] { loop(); });
    return true;
}

// Drops any earlier connection, so one Viewer can be used again. The password is stored first
// because cb_password reads it during the handshake.
bool Viewer::connect(int port, const std::string &host, const std::string &password, int timeout_ms) {
    disconnect();
    password_ = password;
    rfbClient *c = make_client(timeout_ms);
    c->serverHost = strdup(host.c_str());
    c->serverPort = port;
    return start_client(c);
}

// For a server that connects out to the viewer. The poll bounds the wait, since accept() on its
// own could block without limit. listen_fd stays open and remains the caller's.
bool Viewer::accept_reverse(int listen_fd, const std::string &password, int timeout_ms) {
    disconnect();
    password_ = password;
    struct pollfd pfd = {listen_fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return false;
    rfbClient *c = make_client(timeout_ms);
    // An accepted connection: the library skips its own connect.
    c->listenSpecified = TRUE;
    c->sock = fd;
    return start_client(c);
}

// Waits without mu_ and locks it only to handle a message, so pixel() and the like are not held up
// by an idle connection. The 50000 microseconds, 50 ms, bound how long disconnect() waits for a
// quiet viewer to notice stop_.
void Viewer::loop() {
    while (!stop_) {
        // What the library has read ahead sits in its buffer, where select()
        // cannot see it: a busy viewer may get several messages in one read.
        int n = client_->buffered > 0 ? 1 : WaitForMessage(client_, 50000);
        if (n < 0) {
            dead_ = true;
            break;
        }
        if (n == 0) continue;
        std::lock_guard<std::mutex> g(mu_);
        // A closed connection shows up here: the socket becomes readable and then the message
        // cannot be read. The client is kept, so its last framebuffer can still be examined until
        // disconnect().
        if (!HandleRFBServerMessage(client_)) {
            dead_ = true;
            break;
        }
    }
}

// The order matters: ask the thread to stop, wait for it, and only then free the client it was
// using. Without a connection nothing happens.
void Viewer::disconnect() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (client_) {
        rfbClientCleanup(client_);
        client_ = nullptr;
    }
}

int Viewer::width() {
    std::lock_guard<std::mutex> g(mu_);
    return client_ ? client_->width : 0;
}

int Viewer::height() {
    std::lock_guard<std::mutex> g(mu_);
    return client_ ? client_->height : 0;
}

// Returns the colour as 0xRRGGBB, or -1 without a client or framebuffer or outside the screen. The
// lock keeps the viewer thread from resizing or replacing the framebuffer between the check and
// the read.
long Viewer::pixel(int x, int y) {
    std::lock_guard<std::mutex> g(mu_);
    if (!client_ || !client_->frameBuffer || x < 0 || y < 0 || x >= client_->width || y >= client_->height)
        return -1;
    uint32_t v;
    // Rows lie end to end: on a screen 100 wide, x = 2 and y = 1 give byte (100 + 2) * 4 = 408.
    memcpy(&v, client_->frameBuffer + ((size_t)y * client_->width + x) * 4, 4);
    const rfbPixelFormat &f = client_->format;
    unsigned r = (v >> f.redShift) & f.redMax;
    unsigned gr = (v >> f.greenShift) & f.greenMax;
    unsigned b = (v >> f.blueShift) & f.blueMax;
    return (long)((r << 16) | (gr << 8) | b);
}

// The -1 of an unreadable pixel matches no 0xRRGGBB colour, so this also waits for a screen that
// is still to grow to include the point.
bool Viewer::wait_pixel(int x, int y, unsigned rgb, int timeout_ms) {
    return wait_until([&] { return pixel(x, y) == (long)rgb; }, timeout_ms);
}

void Viewer::request_full_update() {
    std::lock_guard<std::mutex> g(mu_);
    // FALSE asks for a non-incremental update: the server sends the whole screen, even parts that
    // have not changed.
    if (client_) SendFramebufferUpdateRequest(client_, 0, 0, client_->width, client_->height, FALSE);
}

void Viewer::key(unsigned keysym, bool down) {
    if (client_) SendKeyEvent(client_, keysym, down ? TRUE : FALSE);
}

void Viewer::type_key(unsigned keysym) {
    key(keysym, true);
    key(keysym, false);
}

void Viewer::pointer(int x, int y, int mask) {
    if (client_) SendPointerEvent(client_, x, y, mask);
}

void Viewer::cut_text(const std::string &text) {
    if (client_) SendClientCutText(client_, const_cast<char *>(text.c_str()), (int)text.size());
}

// Uses its own mutex because it runs while loop() holds mu_. The text is taken by its length, not
// up to a zero byte.
void Viewer::on_cut(const char *t, int n) {
    std::lock_guard<std::mutex> g(cut_mu_);
    cut_.assign(t, (size_t)n);
}

// Returns a copy made under the lock, so the test can walk through it while the viewer thread goes
// on.
std::vector<Viewer::CopyRect> Viewer::copy_rects() {
    std::lock_guard<std::mutex> g(cr_mu_);
    return copy_rects_;
}

std::string Viewer::server_cut_text() {
    std::lock_guard<std::mutex> g(cut_mu_);
    return cut_;
}

// Reads cut buffer 0. An empty result can mean an empty buffer or a display that could not be
// opened.
std::string x_cut_buffer(const std::string &display) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return "";
    int n = 0;
    char *bytes = XFetchBuffer(d, &n, 0);
    std::string text = bytes ? std::string(bytes, (size_t)n) : std::string();
    if (bytes) XFree(bytes);
    XCloseDisplay(d);
    return text;
}

// Also false if the pointer is on another screen of the display, as XQueryPointer reports.
bool x_pointer_at(const std::string &display, int *x, int *y) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    Window r, c;
    int wx, wy;
    unsigned int m;
    const bool ok = XQueryPointer(d, DefaultRootWindow(d), &r, &c, x, y, &wx, &wy, &m);
    XCloseDisplay(d);
    return ok;
}

bool x_wait_pointer(const std::string &display, int x, int y, int timeout_ms) {
    int px = -1, py = -1;
    return wait_until([&] { return x_pointer_at(display, &px, &py) && px == x && py == y; }, timeout_ms);
}

// The key map has one bit for each of 256 keycodes: keycode 38 is bit 6 of byte 4. A keysym that
// no key produces has keycode 0 and counts as not down.
bool x_key_is_down(const std::string &display, unsigned long keysym) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    char keys[32];
    XQueryKeymap(d, keys);
    KeyCode kc = XKeysymToKeycode(d, (KeySym)keysym);
    XCloseDisplay(d);
    return kc && ((keys[kc / 8] >> (kc % 8)) & 1);
}

// Paints on the root window. Child windows that cover the area are not painted over, as a default
// GC clips to them.
bool x_fill_rect(const std::string &display, int x, int y, int w, int h, unsigned rgb) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    int scr = DefaultScreen(d);
    XColor c{};
    // Multiplying by 257 spreads 8 bits over X's 16: 0xff becomes 0xffff and 0x80 becomes 0x8080.
    c.red = (unsigned short)(((rgb >> 16) & 0xff) * 257);
    c.green = (unsigned short)(((rgb >> 8) & 0xff) * 257);
    c.blue = (unsigned short)((rgb & 0xff) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(d, DefaultColormap(d, scr), &c);
    GC gc = XCreateGC(d, RootWindow(d, scr), 0, nullptr);
    XSetForeground(d, gc, c.pixel);
    XFillRectangle(d, RootWindow(d, scr), gc, x, y, (unsigned)w, (unsigned)h);
    XFreeGC(d, gc);
    // Waits until the X server has carried out the drawing, so it is on the screen when this
    // returns.
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

namespace {

// Depth first, a window before its children, and only an exact name matches. The first hit ends
// the search.
Window find_named(Display *d, Window w, const std::string &name) {
    char *n = nullptr;
    if (XFetchName(d, w, &n) && n) {
        bool hit = name == n;
        XFree(n);
        if (hit) return w;
    }
    Window root, parent, *kids = nullptr;
    unsigned int nk = 0;
    // Fails if the window has gone since its parent listed it; the search then goes on with its
    // siblings.
    if (!XQueryTree(d, w, &root, &parent, &kids, &nk)) return None;
    Window found = None;
    for (unsigned int i = 0; i < nk && found == None; i++) found = find_named(d, kids[i], name);
    if (kids) XFree(kids);
    return found;
}

// Xlib's default handler ends the whole process on an error; with this one the failing call just
// returns failure.
int ignore_x_error(Display *, XErrorEvent *) { return 0; }

}  // namespace

// x and y must point to valid storage, while w and h may be null. The position is that of the
// window's top left corner on the root window.
bool x_wait_viewable(const std::string &display, const std::string &name, int timeout_ms,
                     int *x, int *y, int *w, int *h) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    auto old = XSetErrorHandler(ignore_x_error);  // the window may go while we look
    bool ok = wait_until([&] {
        Window win = find_named(d, DefaultRootWindow(d), name);
        if (win == None) return false;
        XWindowAttributes a;
        // IsViewable requires that all ancestors are mapped too; a mapped window inside an
        // unmapped one does not count.
        if (!XGetWindowAttributes(d, win, &a) || a.map_state != IsViewable) return false;
        Window child;
        int rx = 0, ry = 0;
        // The attributes give a position relative to the parent, which may be a window manager's
        // frame, so it is translated to the root.
        if (!XTranslateCoordinates(d, win, DefaultRootWindow(d), 0, 0, &rx, &ry, &child)) return false;
        *x = rx;
        *y = ry;
        if (w) *w = a.width;
        if (h) *h = a.height;
        return true;
    }, timeout_ms);
    // Errors still on their way must arrive while they are ignored, before the old handler is
    // back.
    XSync(d, False);
    XSetErrorHandler(old);
    XCloseDisplay(d);
    return ok;
}

// Moves the pointer first, so that the click and the key go to what lies at x, y. Button 0 and
// keysym 0 leave out that step. False means that the display did not open or that no key produces
// the keysym.
bool x_xtest_at(const std::string &display, int x, int y, int button, unsigned long keysym) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    if (button > 0) {
        XTestFakeButtonEvent(d, (unsigned)button, True, CurrentTime);
        XTestFakeButtonEvent(d, (unsigned)button, False, CurrentTime);
    }
    bool ok = true;
    if (keysym) {
        KeyCode kc = XKeysymToKeycode(d, (KeySym)keysym);
        ok = kc != 0;
        if (ok) {
            // XTest sends keycodes and no modifier is pressed here, so the keysym for "A" presses
            // the same key as "a". The release follows at once, leaving no key held for later
            // tests.
            XTestFakeKeyEvent(d, kc, True, CurrentTime);
            XTestFakeKeyEvent(d, kc, False, CurrentTime);
        }
    }
    // Makes sure the X server has processed the events before the connection closes.
    XSync(d, False);
    XCloseDisplay(d);
    return ok;
}

}  // namespace e2e
