/*
 * Runs child processes for a benchmark and reads their ports, CPU time and context switches from
 * /proc. spawn enters each pid it starts in a fixed table, and alive and stop take it out once the
 * child is gone. The signal handler and stop_all both walk that table, one killing at once and the
 * other asking politely first. start_xvfb builds on spawn and stop, adding a pipe through which
 * the X server reports its display number.
 */
#include "procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

namespace {

constexpr int kMaxChildren = 32;
// Zero marks a free slot. The element type is one a signal handler may read while normal code
// writes it.
volatile sig_atomic_t g_children[kMaxChildren];

void add_child(pid_t pid) {
    for (auto &c : g_children) {
        if (c == 0) {
            c = pid;
            return;
        }
    }
}

void drop_child(pid_t pid) {
    for (auto &c : g_children) {
        if (c == pid) c = 0;
    }
}

void on_signal(int sig) {
    // Only async-signal-safe calls here.
    for (auto &c : g_children) {
        if (c > 0) kill((pid_t)c, SIGKILL);
    }
    // With the default action restored, raising the signal again ends the benchmark by that
    // signal, so its parent sees the true cause of death.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep_s(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &log_path, int keep_fd) {
    if (argv.empty()) return -1;
    std::vector<char *> args;
    // The pointers refer to the strings in argv, which outlive the fork; execvp needs the closing
    // null.
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own keeps a Ctrl-C at the terminal from reaching the child
        // directly.
        setpgid(0, 0);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(log, 1);
        dup2(log, 2);
        if (keep_fd >= 0) {
            // dup2 gives a copy without close-on-exec. A descriptor already numbered 3 needs no
            // copy, so its flag is cleared by hand instead.
            if (keep_fd != 3) dup2(keep_fd, 3);
            else fcntl(3, F_SETFD, 0);
        }
        execvp(args[0], args.data());
        fprintf(stderr, "bench: cannot run %s: %s\n", args[0], strerror(errno));
        // Reached only when execvp fails. _exit skips the stdio flush and exit handlers inherited
        // from the benchmark.
        _exit(127);
    }
    close(log);
    if (pid > 0) add_child(pid);
    return pid;
}

bool alive(pid_t pid) {
    if (pid <= 0) return false;
    int st = 0;
    // WNOHANG returns 0 while the child runs. The pid means it was reaped just now, and -1 that it
    // can't be waited for; both count as gone.
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == 0) return true;
    drop_child(pid);
    return false;
}

void stop(pid_t pid, double timeout_s) {
    if (pid <= 0) return;
    if (!alive(pid)) return;
    kill(pid, SIGTERM);
    const double end = now_s() + timeout_s;
    while (now_s() < end) {
        // alive has already reaped the child and freed its slot here, so no further waitpid is
        // needed.
        if (!alive(pid)) return;
        sleep_s(0.02);
    }
    kill(pid, SIGKILL);
    // SIGKILL can't be caught or ignored, so this wait has no timeout.
    waitpid(pid, nullptr, 0);
    drop_child(pid);
}

void stop_all() {
    for (auto &c : g_children) {
        if (c > 0) stop((pid_t)c, 3.0);
    }
}

void install_signal_cleanup() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads back its choice. The socket closes
    // before returning, so the port is not reserved.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

bool port_listening(int port) {
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(path);
        std::string line;
        std::getline(f, line);  // header
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state;
            in >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") continue;
            // The port is the hexadecimal part after the last colon: 0100007F:1F90 gives 0x1F90,
            // or 8080.
            if (strtol(local.c_str() + colon + 1, nullptr, 16) == port) return true;
        }
    }
    return false;
}

double cpu_seconds(pid_t pid) {
    // The scheduler's own run time of every thread, in nanoseconds: the
    // tick counts in /proc/PID/stat are too coarse for an idle server.
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d) {
        unsigned long long ns = 0;
        bool any = false;
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(dir + "/" + e->d_name + "/schedstat");
            unsigned long long run = 0;
            // The first number in schedstat is the run time. A thread that exits during the scan
            // fails to open or read and is skipped.
            if (f >> run) {
                ns += run;
                any = true;
            }
        }
        closedir(d);
        if (any) return (double)ns / 1e9;
    }
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: fields are counted after its ')'.
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return -1;
    // Skips the parenthesis and the space after it, so the first field read is number 3, the
    // state; 14 and 15 are user and system ticks. At 100 ticks a second, 150 + 50 gives 2.0
    // seconds.
    std::istringstream in(text.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = strtoull(field.c_str(), nullptr, 10);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

unsigned long long context_switches(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    unsigned long long n = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(f, line)) {
            // Both names are tested from the start of the line, since the first also occurs inside
            // the second.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                n += strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
    }
    closedir(d);
    return n;
}

pid_t start_xvfb(const std::string &screen, const std::string &log_path, std::string &display, double timeout_s) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                            log_path, fds[1]);
    // Once the parent's write end is closed, a child that exits early gives end of file on the
    // read end instead of a wait until the deadline.
    close(fds[1]);
    std::string num;
    const double end = now_s() + timeout_s;
    while (pid > 0 && now_s() < end) {
        pollfd p{fds[0], POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop recheck the deadline. The number may arrive in
        // pieces, so reading goes on until a newline.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        num.append(buf, (size_t)n);
        if (num.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!num.empty() && (num.back() == '\n' || num.back() == ' ')) num.pop_back();
    if (pid <= 0 || num.empty()) {
        // Also covers a failed spawn, as stop ignores a pid that isn't positive. display is left
        // untouched on failure.
        stop(pid);
        return -1;
    }
    display = ":" + num;
    return pid;
}

}  // namespace bench
