#include "outwait.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "options.h"

const double outwait_limit = 2.0;

namespace {

struct Watched {
    rfbClientPtr client;
    int fd;
    dev_t dev;
    ino_t ino;
    bool have_acked;    // a TCP socket: progress is the peer's acknowledged bytes
    uint64_t acked;
    double stuck_since; // 0 while the output moves
    double dropped;     // seconds waited when its socket was shut, else 0
    bool input;         // dropped in the middle of a message it sent
};

// Never freed: the watcher may still run while the process exits.
struct State {
    std::mutex mu;
    std::vector<Watched> viewers;
    bool started = false;
    // The pumping thread and since when its outermost pump runs (0: none).
    std::atomic<pid_t> pump_tid{0};
    std::atomic<double> pump_since{0.0};
    int pump_depth = 0;  // touched by the pumping thread only
};
State &state() {
    static State *s = new State;
    return *s;
}

double limit_now() {
    const int ms = rfbMaxClientWait;
    return (got_rfbwait || got_readtimeout) && ms > 0 ? ms / 1000.0 : outwait_limit;
}

double mono_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

bool acked_bytes(int fd, uint64_t *out) {
    tcp_info ti{};
    socklen_t len = sizeof(ti);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return false;
    if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(ti.tcpi_bytes_acked)) return false;
    *out = ti.tcpi_bytes_acked;
    return true;
}

bool same_socket(const Watched &w) {
    struct stat st{};
    return fstat(w.fd, &st) == 0 && st.st_dev == w.dev && st.st_ino == w.ino;
}

// One look at a viewer: its output is stuck while its send queue is too full
// to take more and the peer has acknowledged nothing since the last look.
void look(Watched &w, double now) {
    if (w.fd < 0 || w.dropped > 0) return;
    // The library closes the socket before the gone hook: the number may
    // already belong to a newer connection.
    if (!same_socket(w)) {
        w.fd = -1;
        return;
    }
    pollfd p{w.fd, POLLOUT, 0};
    if (poll(&p, 1, 0) != 0) {
        w.stuck_since = 0;
        return;
    }
    uint64_t acked = 0;
    if (w.have_acked && acked_bytes(w.fd, &acked) && acked != w.acked) {
        w.acked = acked;
        w.stuck_since = now;
        return;
    }
    if (w.stuck_since == 0) {
        w.stuck_since = now;
        return;
    }
    if (now - w.stuck_since >= limit_now()) {
        w.dropped = now - w.stuck_since;
        shutdown(w.fd, SHUT_RDWR);
    }
}

// The socket a pump has waited on for outwait_limit seconds in the middle of
// a viewer's message, or -1. The library waits for the rest of a message in
// select(sock + 1, &fds, NULL, &fds, ...), its event loop without an
// exception set, so the thread's current system call tells them apart.
int stalled_read_fd(State &s, double now, double *waited) {
    // One wait is one select call: the same socket and the same fd set; the
    // limit counts from when it was first seen.
    static int wait_fd = -1;
    static unsigned long wait_set = 0;
    static double wait_since = 0;
    if (s.pump_since.load() == 0) {
        wait_fd = -1;
        return -1;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", (int)s.pump_tid.load());
    FILE *f = fopen(path, "r");
    if (!f) return -1;
    long nr = -1;
    unsigned long nfds = 0, readfds = 0, writefds = 0, exceptfds = 0;
    const int got = fscanf(f, "%ld %lx %lx %lx %lx", &nr, &nfds, &readfds, &writefds, &exceptfds);
    fclose(f);
    if (got != 5 || (nr != SYS_select && nr != SYS_pselect6) || !readfds || writefds || !exceptfds || nfds == 0) {
        wait_fd = -1;
        return -1;
    }
    if (wait_fd != (int)nfds - 1 || wait_set != readfds) {
        wait_fd = (int)nfds - 1;
        wait_set = readfds;
        wait_since = now;
    }
    *waited = now - wait_since;
    return *waited >= limit_now() ? wait_fd : -1;
}

void watcher() {
    State &s = state();
    for (;;) {
        usleep(100 * 1000);
        std::lock_guard<std::mutex> g(s.mu);
        const double now = mono_now();
        for (Watched &w : s.viewers) look(w, now);
        double waited = 0;
        const int fd = stalled_read_fd(s, now, &waited);
        for (Watched &w : s.viewers) {
            if (fd < 0 || w.fd != fd || w.dropped > 0 || !same_socket(w)) continue;
            int pending = 0;
            if (ioctl(fd, FIONREAD, &pending) != 0 || pending > 0) continue;
            w.dropped = waited;
            w.input = true;
            shutdown(fd, SHUT_RDWR);
        }
    }
}

}  // namespace

void outwait_watch(rfbClientPtr client) {
    if (!client || client->sock < 0) return;
    struct stat st{};
    if (fstat(client->sock, &st) != 0) return;
    Watched w{client, client->sock, st.st_dev, st.st_ino, false, 0, 0.0, 0.0, false};
    w.have_acked = acked_bytes(w.fd, &w.acked);
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.viewers.push_back(w);
    if (!s.started) {
        s.started = true;
        // Signals stay with the main thread, whose handlers expect them.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        std::thread(watcher).detach();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
}

void outwait_pump(bool enter) {
    State &s = state();
    if (enter) {
        if (s.pump_depth++ == 0) {
            s.pump_tid = (pid_t)syscall(SYS_gettid);
            s.pump_since = mono_now();
        }
    } else if (s.pump_depth > 0 && --s.pump_depth == 0) {
        s.pump_since = 0.0;
    }
}

double outwait_forget(rfbClientPtr client, bool *input) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    for (size_t i = 0; i < s.viewers.size(); i++) {
        if (s.viewers[i].client != client) continue;
        const double waited = s.viewers[i].dropped;
        if (input) *input = s.viewers[i].input;
        s.viewers.erase(s.viewers.begin() + (long)i);
        return waited;
    }
    return 0.0;
}
