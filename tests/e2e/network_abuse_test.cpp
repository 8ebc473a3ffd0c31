// Viewers that misbehave on the wire: they must never stall the others, and
// the server must serve a fresh viewer afterwards.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <signal.h>
#include <sstream>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "xpixels.h"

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
        bpp = (unsigned char)b[4];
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
    int fd() const { return fd_; }
    int width = 0, height = 0, bpp = 0;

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

long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

// A /proc file read without stream exceptions: the process can end while
// it is being read.
std::string proc_file(const std::filesystem::path &path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
    close(fd);
    return text;
}

int open_fds(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

// The server's resources once its viewers are gone: fds come back exactly
// (given time for the library to close them), memory within a margin.
struct Footprint {
    long rss;
    int fds;
};
Footprint footprint(Server &s) { return {rss_kb(s.proc().pid()), open_fds(s.proc().pid())}; }
void expect_back_near(Server &s, const Footprint &start, long rss_margin_kb) {
    EXPECT_TRUE(wait_until([&] { return open_fds(s.proc().pid()) <= start.fds; }, 10000))
        << open_fds(s.proc().pid()) << " fds, " << start.fds << " at the start";
    EXPECT_LT(rss_kb(s.proc().pid()), start.rss + rss_margin_kb) << start.rss << " kB at the start";
}

// A fresh viewer sees the test pattern exactly.
void expect_fresh_viewer_sees(Server &s, const std::vector<std::pair<std::pair<int, int>, unsigned>> &pixels) {
    ASSERT_TRUE(s.proc().running()) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    for (auto &[xy, rgb] : pixels)
        EXPECT_TRUE(v.wait_pixel(xy.first, xy.second, rgb, 5000))
            << xy.first << "," << xy.second << " is " << std::hex << v.pixel(xy.first, xy.second);
}

void abort_connection(int fd) {
    linger l{1, 0};  // reset, as a killed viewer's kernel would
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

}  // namespace

// A viewer that asks for raw updates and never reads again fills its
// socket; the library's write to it must not hold up the others, with or
// without a thread per viewer.  It is dropped after 2 s, or after an
// explicit -rfbwait.
TEST(AbuseE2E, ViewerThatStopsReadingIsDroppedAndStallsNobody) {
    Xvfb x("1280x800x24");
    ASSERT_TRUE(x.ok());
    struct Mode {
        std::vector<std::string> args;
        double min_held, max_held;  // seconds the stuck viewer keeps its connection
        bool by_watcher;            // dropped by the output watcher (else by the library's own wait)
    };
    for (const Mode &mode : {Mode{{"-nothreads"}, 1.5, 6.0, true}, Mode{{"-threads"}, 1.5, 6.0, true},
                             Mode{{"-nothreads", "-rfbwait", "4000"}, 3.5, 9.0, false}}) {
        SCOPED_TRACE(mode.args.back());
        std::vector<std::string> args = {"-shared", "-forever"};
        args.insert(args.end(), mode.args.begin(), mode.args.end());
        Server s;
        ASSERT_TRUE(s.start(x.display(), args)) << s.log();
        Painter paint(x.display(), 100, 100, 400, 300);

        RawViewer stuck;
        ASSERT_TRUE(stuck.connect_to(s.port(), 4096));
        ASSERT_TRUE(stuck.handshake()) << s.log();
        std::string reqs = set_encodings({0}) + update_request(false, 0, 0, stuck.width, stuck.height);
        for (int i = 0; i < 300; i++) reqs += update_request(true, 0, 0, stuck.width, stuck.height);
        ASSERT_TRUE(stuck.send_bytes(reqs));
        // Its first update is far larger than both socket buffers.
        ASSERT_TRUE(wait_until([&] { return stuck.queued() > 0; }, 10000)) << s.log();
        const auto stuck_at = Clock::now();

        Viewer v;
        auto t0 = Clock::now();
        ASSERT_TRUE(v.connect(s.port(), "127.0.0.1", "", 15000)) << s.log();
        ASSERT_TRUE(wait_until([&] { return v.updates() > 0; }, 8000)) << s.log();
        auto first_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_LT(first_ms, 8000);
        if (mode.by_watcher) {
            EXPECT_TRUE(log_has(s, "client_gone: dropped 127.0.0.1: its output waited", 10000)) << s.log();
        }
        EXPECT_TRUE(stuck.closed_by_peer(15000));
        const double held = std::chrono::duration<double>(Clock::now() - stuck_at).count();
        EXPECT_GE(held, mode.min_held) << s.log();
        EXPECT_LE(held, mode.max_held) << s.log();
        // The viewer left keeps seeing the screen change.
        EXPECT_TRUE(v.wait_pixel(200, 200, 0x3070b0, 5000)) << s.log();
        EXPECT_TRUE(v.wait_pixel(200, 200, 0xb07030, 5000)) << s.log();
    }
}

// A viewer that takes its first update and then asks for no more, as some
// do while minimised, never lets its link measurement finish: the
// measurement gives up soon, and the screen keeps reaching the others.
TEST(AbuseE2E, ViewerThatNeverAsksAgainHoldsUpNobody) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-shared", "-forever", "-nothreads"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(wait_until([&] { return v.updates() > 0; }, 10000)) << s.log();

    const LogMark mark = s.log_mark();  // the quiet viewer's measurement logs after this
    RawViewer quiet;
    ASSERT_TRUE(quiet.connect_to(s.port()));
    ASSERT_TRUE(quiet.handshake()) << s.log();
    ASSERT_TRUE(quiet.send_bytes(set_encodings({0}) + update_request(false, 0, 0, quiet.width, quiet.height)));
    std::string frame;
    ASSERT_TRUE(quiet.recv_exact(frame, (size_t)quiet.width * quiet.height * quiet.bpp / 8)) << s.log();
    // Its measurement now waits for a request that never comes.
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 64, 64, 0x2060a0));
    EXPECT_TRUE(v.wait_pixel(30, 30, 0x2060a0, 4000)) << s.log();
    EXPECT_TRUE(s.wait_log("dt2: 0.0000 dt3: 0.0000", mark, 5000)) << s.log();
    EXPECT_TRUE(s.proc().running());
}

// Malformed and cut-off messages, before and after the handshake: each
// costs its sender the connection and nothing else.
TEST(AbuseE2E, MalformedMessagesCostOnlyTheirConnection) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x204060));
    ASSERT_TRUE(x_fill_rect(x.display(), 10, 10, 30, 30, 0xff8000));
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-shared", "-forever"})) << s.log();
    const std::vector<std::pair<std::pair<int, int>, unsigned>> pattern = {
        {{5, 5}, 0x204060}, {{20, 20}, 0xff8000}, {{639, 479}, 0x204060}};
    expect_fresh_viewer_sees(s, pattern);
    const Footprint start = footprint(s);

    std::string random_bytes;
    for (int i = 0; i < 4096; i++) random_bytes += (char)((i * 7919 + 13) % 251);
    std::string pixel_format = std::string("\x00\x00\x00\x00", 4) + std::string(16, '\0');
    auto set_pixel_format = [&](int bpp) {
        std::string m = pixel_format;
        m[4] = (char)bpp;
        m[5] = 24;
        m[7] = 1;
        return m;
    };
    const struct {
        const char *name;
        bool after_handshake;
        std::string bytes;
    } cases[] = {
        {"not RFB at all", false, "GET / HTTP/1.0\r\n\r\n"},
        {"random bytes for a version", false, random_bytes},
        {"cut-off version", false, "RFB 003"},
        {"unknown security type", false, "RFB 003.008\n\x63"},
        {"cut text of 4 GB", true, std::string("\x06\x00\x00\x00\xff\xff\xff\xff", 8) + "abc"},
        {"cut text of 100 MB, cut off", true, std::string("\x06\x00\x00\x00\x06\x00\x00\x00", 8) + random_bytes},
        {"65535 encodings, cut off", true, std::string("\x02\x00\xff\xff", 4) + std::string(64, '\0')},
        {"update outside the screen", true, update_request(false, 60000, 60000, 5000, 5000)},
        {"update overhanging the screen", true, update_request(false, 600, 400, 65535, 65535)},
        {"pixel format of 0 bits", true, set_pixel_format(0)},
        {"pixel format of 7 bits", true, set_pixel_format(7)},
        {"pixel format of 64 bits", true, set_pixel_format(64)},
        {"cut-off pointer event", true, std::string("\x05\x01\x00", 3)},
        {"random bytes after the handshake", true, random_bytes},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawViewer r;
        ASSERT_TRUE(r.connect_to(s.port()));
        if (c.after_handshake) {
            ASSERT_TRUE(r.handshake()) << s.log();
        }
        r.send_bytes(c.bytes);
        r.close_now();
        expect_fresh_viewer_sees(s, pattern);
    }
    expect_back_near(s, start, 30 * 1024);
}

// Many viewers at once: each gets its first frame and sees a change, and
// all of them leaving together, while the screen changes, ends nothing.
// Half take the cursor as shapes (their updates go out side by side, and
// their writes fail together as they leave), half have it drawn for them.
TEST(AbuseE2E, FiftyViewersComeSeeAChangeAndGoTogether) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x102030));
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-shared", "-forever"})) << s.log();
    expect_fresh_viewer_sees(s, {{{100, 100}, 0x102030}});
    const Footprint start = footprint(s);
    LogMark leave = 0;
    {
        std::unique_ptr<Painter> paint;  // outlives the viewers
        std::vector<std::unique_ptr<Viewer>> viewers(50);
        std::vector<std::thread> joins;
        std::atomic<int> connected{0};
        for (auto &v : viewers) {
            v = std::make_unique<Viewer>();
            v->set_remote_cursor(&v - &viewers[0] < 25);
            joins.emplace_back([&, p = v.get()] {
                if (p->connect(s.port(), "127.0.0.1", "", 30000)) connected++;
            });
        }
        for (auto &t : joins) t.join();
        ASSERT_EQ(connected.load(), 50) << s.log();
        for (auto &v : viewers) EXPECT_TRUE(v->wait_pixel(100, 100, 0x102030, 15000));
        ASSERT_TRUE(x_fill_rect(x.display(), 50, 50, 100, 100, 0xa0c0e0));
        for (auto &v : viewers) EXPECT_TRUE(v->wait_pixel(100, 100, 0xa0c0e0, 15000));
        // Those without a cursor in their pixels hold exactly the X screen.
        for (int i = 0; i < 25; i++) {
            EXPECT_TRUE(wait_until([&] { return shows_x_screen(*viewers[i], x.display(), 640, 480); }, 10000)) << i;
        }
        paint = std::make_unique<Painter>(x.display(), 300, 200, 300, 250);
        for (unsigned rgb : {0xb07030u, 0x3070b0u}) EXPECT_TRUE(viewers[0]->wait_pixel(400, 300, rgb, 5000));
        leave = s.log_mark();
    }  // all 50 disconnect here, then the painting stops
    EXPECT_TRUE(s.wait_log("client_count: 0", leave, 15000));
    expect_fresh_viewer_sees(s, {{{100, 100}, 0xa0c0e0}, {{10, 10}, 0x102030}});
    EXPECT_EQ(s.log().find("rfbCheckFds: select"), std::string::npos) << s.log();
    expect_back_near(s, start, 50 * 1024);
}

// Viewers killed in the middle of an update while the screen changes.
TEST(AbuseE2E, TwoHundredViewersKilledMidUpdate) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x000000));
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-shared", "-forever"})) << s.log();
    expect_fresh_viewer_sees(s, {{{600, 10}, 0x000000}});
    const Footprint start = footprint(s);
    {
        Painter paint(x.display(), 0, 0, 400, 300);
        std::vector<std::thread> batch;
        std::atomic<int> killed{0};
        for (int t = 0; t < 10; t++) {
            batch.emplace_back([&] {
                for (int i = 0; i < 20; i++) {
                    RawViewer r;
                    if (!r.connect_to(s.port(), 4096) || !r.handshake()) continue;
                    r.send_bytes(set_encodings({0}) + update_request(false, 0, 0, r.width, r.height));
                    // Gone once the update has begun to arrive.
                    wait_until([&] { return r.queued() > 0; }, 5000);
                    abort_connection(r.fd());
                    killed++;
                }
            });
        }
        for (auto &t : batch) t.join();
        EXPECT_EQ(killed.load(), 200) << s.log();
    }
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x406080));
    expect_fresh_viewer_sees(s, {{{100, 100}, 0x406080}, {{600, 400}, 0x406080}});
    expect_back_near(s, start, 50 * 1024);
}

// The X server goes away under five viewers: the server ends with 3 and
// leaves no child process and no shared-memory segment behind.
TEST(AbuseE2E, XServerKilledUnderFiveViewers) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-shared", "-forever"})) << s.log();
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < 5; i++) {
        viewers.push_back(std::make_unique<Viewer>());
        ASSERT_TRUE(viewers.back()->connect(s.port())) << s.log();
    }
    ASSERT_TRUE(wait_until([&] { return viewers.back()->updates() > 0; }, 10000));
    const pid_t pid = s.proc().pid();
    x.kill_server();
    EXPECT_EQ(s.proc().wait_exit(15000), 3) << s.log();
    // Children would be in the server's process group (the ended server
    // itself stays a zombie until the fixture reaps it).
    int left = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos || atoi(name.c_str()) == pid) continue;
        const std::string text = proc_file(it->path() / "stat");
        const size_t paren = text.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(text.substr(paren + 2));
        char state;
        int ppid, pgrp;
        if (rest >> state >> ppid >> pgrp && pgrp == pid) left++;
    }
    EXPECT_EQ(left, 0) << "processes of the server's group remain";
    std::ifstream shm("/proc/sysvipc/shm");
    std::string line;
    std::getline(shm, line);
    while (std::getline(shm, line)) {
        std::istringstream in(line);
        long key, id, perms, size, cpid;
        if (in >> key >> id >> perms >> size >> cpid) {
            EXPECT_NE(cpid, pid) << "segment " << id << " left";
        }
    }
}

// A viewer that sends the start of a message and then nothing: waiting for
// the rest must not hold up the others.
TEST(AbuseE2E, ViewerThatStopsMidMessageIsDroppedAndStallsNobody) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x204060));
    for (const char *mode : {"-nothreads", "-threads"}) {
        SCOPED_TRACE(mode);
        Server s;
        ASSERT_TRUE(s.start(x.display(), {"-shared", "-forever", mode})) << s.log();
        Viewer first;
        ASSERT_TRUE(first.connect(s.port())) << s.log();
        ASSERT_TRUE(first.wait_pixel(5, 5, 0x204060, 5000)) << s.log();
        RawViewer r;
        ASSERT_TRUE(r.connect_to(s.port()));
        ASSERT_TRUE(r.handshake()) << s.log();
        ASSERT_TRUE(r.send_bytes(std::string("\x05\x01\x00", 3)));  // 3 of a pointer event's 6 bytes
        // Without a bound the library waits its 20 s client time-out here.
        Viewer v;
        ASSERT_TRUE(v.connect(s.port(), "127.0.0.1", "", 10000)) << s.log();
        ASSERT_TRUE(v.wait_pixel(5, 5, 0x204060, 8000)) << s.log();
        if (std::string(mode) == "-nothreads") {
            EXPECT_TRUE(log_has(s, "client_gone: dropped 127.0.0.1: the rest of its message waited", 10000))
                << s.log();
        }
        ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 100, 100, 0x608040));
        EXPECT_TRUE(first.wait_pixel(5, 5, 0x608040, 8000)) << s.log();
        EXPECT_TRUE(v.wait_pixel(5, 5, 0x608040, 8000)) << s.log();
        ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 100, 100, 0x204060));
    }
}
