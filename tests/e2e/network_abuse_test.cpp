// Viewers that misbehave on the wire: they must never stall the others, and
// the server must serve a fresh viewer afterwards.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// A hand-driven RFB 3.8 client: it sends exactly the bytes a test gives it.
class RawViewer {
public:
    ~RawViewer() { close_now(); }
    bool connect_to(int port, int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, (sockaddr *)&a, sizeof(a)) == 0;
    }
    bool send_bytes(const std::string &b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += (size_t)n;
        }
        return true;
    }
    bool recv_exact(std::string &out, size_t n, int timeout_ms = 10000) {
        out.clear();
        auto t0 = Clock::now();
        while (out.size() < n) {
            int left = timeout_ms - (int)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return false;
            char buf[4096];
            ssize_t k = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (k <= 0) return false;
            out.append(buf, (size_t)k);
        }
        return true;
    }
    // Version, security None, shared ClientInit, ServerInit; false on any deviation.
    bool handshake() {
        std::string b;
        if (!recv_exact(b, 12) || b.compare(0, 4, "RFB ") != 0) return false;
        if (!send_bytes("RFB 003.008\n") || !recv_exact(b, 1) || b[0] == 0) return false;
        std::string types;
        if (!recv_exact(types, (unsigned char)b[0]) || types.find('\x01') == std::string::npos) return false;
        if (!send_bytes(std::string(1, '\x01')) || !recv_exact(b, 4) || b != std::string(4, '\0')) return false;
        if (!send_bytes(std::string(1, '\x01')) || !recv_exact(b, 24)) return false;
        width = be16(b, 0);
        height = be16(b, 2);
        std::string name;
        return recv_exact(name, be32(b, 20));
    }
    // True once the peer has closed the connection (what it sent is read away).
    bool closed_by_peer(int timeout_ms) {
        return wait_until([&] {
            char buf[65536];
            for (;;) {
                ssize_t k = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
                if (k == 0) return true;
                if (k < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
            }
        }, timeout_ms);
    }
    int queued() const {
        int n = 0;
        ioctl(fd_, FIONREAD, &n);
        return n;
    }
    void close_now() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int width = 0, height = 0;

    static unsigned be16(const std::string &b, size_t at) {
        return ((unsigned char)b[at] << 8) | (unsigned char)b[at + 1];
    }
    static unsigned be32(const std::string &b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

private:
    int fd_ = -1;
};

std::string u16(unsigned v) { return {(char)(v >> 8), (char)v}; }
std::string u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xffff); }
std::string set_encodings(const std::vector<int32_t> &encs) {
    std::string m = std::string("\x02\x00", 2) + u16((unsigned)encs.size());
    for (int32_t e : encs) m += u32((uint32_t)e);
    return m;
}
std::string update_request(bool incremental, unsigned x, unsigned y, unsigned w, unsigned h) {
    return std::string(1, '\x03') + std::string(1, incremental ? '\x01' : '\x00') + u16(x) + u16(y) + u16(w) + u16(h);
}

// Repaints a rectangle in changing colours about 30 times a second.
class Painter {
public:
    Painter(const std::string &display, int x, int y, int w, int h)
        : t_([=, this] {
              unsigned n = 0;
              while (!stop_) {
                  x_fill_rect(display, x, y, w, h, (n++ & 1) ? 0x3070b0 : 0xb07030);
                  usleep(33 * 1000);
              }
          }) {}
    ~Painter() {
        stop_ = true;
        t_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread t_;
};

bool log_has(Server &s, const std::string &text, int timeout_ms) {
    return wait_until([&] { return s.log().find(text) != std::string::npos; }, timeout_ms);
}

}  // namespace

// A viewer that asks for raw updates and never reads again fills its
// socket; the library's write to it must not hold up the others, with or
// without a thread per viewer.
TEST(AbuseE2E, ViewerThatStopsReadingIsDroppedAndStallsNobody) {
    Xvfb x("1280x800x24");
    ASSERT_TRUE(x.ok());
    for (const char *mode : {"-nothreads", "-threads"}) {
        SCOPED_TRACE(mode);
        Server s;
        ASSERT_TRUE(s.start(x.display(), {"-shared", "-forever", mode})) << s.log();
        Painter paint(x.display(), 100, 100, 400, 300);

        RawViewer stuck;
        ASSERT_TRUE(stuck.connect_to(s.port(), 4096));
        ASSERT_TRUE(stuck.handshake()) << s.log();
        std::string reqs = set_encodings({0}) + update_request(false, 0, 0, stuck.width, stuck.height);
        for (int i = 0; i < 300; i++) reqs += update_request(true, 0, 0, stuck.width, stuck.height);
        ASSERT_TRUE(stuck.send_bytes(reqs));
        // Its first update is far larger than both socket buffers.
        ASSERT_TRUE(wait_until([&] { return stuck.queued() > 0; }, 10000)) << s.log();

        Viewer v;
        auto t0 = Clock::now();
        ASSERT_TRUE(v.connect(s.port(), "127.0.0.1", "", 15000)) << s.log();
        ASSERT_TRUE(wait_until([&] { return v.updates() > 0; }, 8000)) << s.log();
        auto first_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_LT(first_ms, 8000);
        EXPECT_TRUE(log_has(s, "client_gone: dropped 127.0.0.1: its output waited", 10000)) << s.log();
        EXPECT_TRUE(stuck.closed_by_peer(10000));
        // The viewer left keeps seeing the screen change.
        EXPECT_TRUE(v.wait_pixel(200, 200, 0x3070b0, 5000)) << s.log();
        EXPECT_TRUE(v.wait_pixel(200, 200, 0xb07030, 5000)) << s.log();
    }
}
