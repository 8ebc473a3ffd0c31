#include "outwait.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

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
};

// Never freed: the watcher may still run while the process exits.
struct State {
    std::mutex mu;
    std::vector<Watched> viewers;
    bool started = false;
};
State &state() {
    static State *s = new State;
    return *s;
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
    if (now - w.stuck_since >= outwait_limit) {
        w.dropped = now - w.stuck_since;
        shutdown(w.fd, SHUT_RDWR);
    }
}

void watcher() {
    State &s = state();
    for (;;) {
        usleep(100 * 1000);
        std::lock_guard<std::mutex> g(s.mu);
        const double now = mono_now();
        for (Watched &w : s.viewers) look(w, now);
    }
}

}  // namespace

void outwait_watch(rfbClientPtr client) {
    if (!client || client->sock < 0) return;
    struct stat st{};
    if (fstat(client->sock, &st) != 0) return;
    Watched w{client, client->sock, st.st_dev, st.st_ino, false, 0, 0.0, 0.0};
    w.have_acked = acked_bytes(w.fd, &w.acked);
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.viewers.push_back(w);
    if (!s.started) {
        s.started = true;
        std::thread(watcher).detach();
    }
}

double outwait_forget(rfbClientPtr client) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    for (size_t i = 0; i < s.viewers.size(); i++) {
        if (s.viewers[i].client != client) continue;
        const double waited = s.viewers[i].dropped;
        s.viewers.erase(s.viewers.begin() + (long)i);
        return waited;
    }
    return 0.0;
}
