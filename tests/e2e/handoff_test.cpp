// Work a viewer's message asks for (rebuilds, remote commands, pixel-cache
// resets) is run by the main loop, outside the library's handling of that
// message: with -threads the viewer threads never rebuild beside a scan, and
// in either mode a command may close the viewer that sent it.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fixture.h"

using namespace e2e;

// libvncclient's DES answer to a VNC challenge (not in its headers).
extern "C" void rfbClientEncryptBytes(unsigned char *bytes, char *passwd);

namespace {

// A viewer speaking raw RFB, for the messages libvncclient cannot send
// (UltraVNC's single window and server input, pixel formats at will).
// It asks for no updates, so it is kept only while it is needed: a rebuild
// waits for every viewer to take the new frame.
class RawViewer {
public:
    ~RawViewer() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    // With a password the VNC challenge is answered, else "None" is chosen.
    bool connect(int port, const std::string &password = "") {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, (struct sockaddr *)&a, sizeof a) != 0) return false;
        std::string version;
        if (!read_n(12, version) || version.compare(0, 4, "RFB ") != 0) return false;
        if (!send_bytes("RFB 003.008\n")) return false;
        std::string n, types, result;
        if (!read_n(1, n) || !n[0] || !read_n((size_t)(unsigned char)n[0], types)) return false;
        const char type = password.empty() ? '\1' : '\2';
        if (types.find(type) == std::string::npos || !send_bytes(std::string(1, type))) return false;
        if (!password.empty()) {
            std::string challenge;
            if (!read_n(16, challenge)) return false;
            rfbClientEncryptBytes((unsigned char *)challenge.data(), (char *)password.c_str());
            if (!send_bytes(challenge)) return false;
        }
        if (!read_n(4, result) || result != std::string(4, '\0')) return false;
        if (!send_bytes(std::string(1, '\1'))) return false;  // shared
        std::string init, name;
        if (!read_n(24, init)) return false;
        const uint32_t len = ntohl(*(const uint32_t *)(init.data() + 20));
        if (!read_n(len, name)) return false;
        reader_ = std::thread([this] { read_loop(); });
        return true;
    }
    bool single_window(int x, int y) {
        return send_bytes(std::string{10, 0, (char)(x >> 8), (char)x, (char)(y >> 8), (char)y});
    }
    bool server_input(bool on) { return send_bytes(std::string{9, (char)(on ? 1 : 0), 0, 0}); }
    // SetPixelFormat: 32 bits (depth 24) or 16 bits (depth 16), true colour.
    bool pixel_format(int bits) {
        const bool wide = bits == 32;
        const uint16_t rmax = wide ? 255 : 31, gmax = wide ? 255 : 63, bmax = wide ? 255 : 31;
        std::string m = {0, 0, 0, 0, (char)bits, (char)(wide ? 24 : 16), 0, 1};
        for (uint16_t v : {rmax, gmax, bmax}) m += std::string{(char)(v >> 8), (char)v};
        m += std::string{(char)(wide ? 16 : 11), (char)(wide ? 8 : 5), 0, 0, 0, 0};
        return send_bytes(m);
    }
    // UltraVNC text chat: the open code.
    bool chat_open() { return send_bytes(std::string{11, 0, 0, 0, '\xff', '\xff', '\xff', '\xff'}); }
    bool pointer(int x, int y, int mask) {
        return send_bytes(std::string{5, (char)mask, (char)(x >> 8), (char)x, (char)(y >> 8), (char)y});
    }
private:
    // Reads and drops what comes; it asks for no updates.
    void read_loop() {
        char buf[65536];
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            if (read(fd_, buf, sizeof buf) <= 0) return;
        }
    }
    bool send_bytes(const std::string &s) {
        std::lock_guard<std::mutex> g(send_mu_);
        return write(fd_, s.data(), s.size()) == (ssize_t)s.size();
    }
    bool read_n(size_t n, std::string &out) {
        out.clear();
        while (out.size() < n) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            char buf[4096];
            const ssize_t k = read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (k <= 0) return false;
            out.append(buf, (size_t)k);
        }
        return true;
    }
    int fd_ = -1;
    std::thread reader_;
    std::mutex send_mu_;
    std::atomic<bool> stop_{false};
};

// A plain coloured top-level window the test can take away at once.
class TestWindow {
public:
    TestWindow(const std::string &display, int x, int y, int w, int h, unsigned rgb) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) return;
        const int scr = DefaultScreen(d_);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = rgb;  // 24-bit TrueColor
        w_ = XCreateWindow(d_, RootWindow(d_, scr), x, y, (unsigned)w, (unsigned)h, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(d_, w_);
        XSync(d_, False);
    }
    ~TestWindow() {
        destroy();
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ && w_; }
    void destroy() {
        if (!d_ || !w_) return;
        XDestroyWindow(d_, w_);
        XSync(d_, False);
        w_ = 0;
    }

private:
    Display *d_ = nullptr;
    Window w_ = 0;
};

size_t count_of(const std::string &log, const std::string &what) {
    size_t n = 0;
    for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) n++;
    return n;
}

// Fills the whole screen with rgb and waits for a fresh viewer to show it.
bool fresh_viewer_sees(const std::string &display, int port, unsigned rgb) {
    if (!x_fill_rect(display, 0, 0, 640, 480, rgb)) return false;
    Viewer v;
    if (!v.connect(port)) return false;
    return v.wait_pixel(10, 10, rgb, 10000) && v.wait_pixel(630, 470, rgb, 2000);
}

}  // namespace

// A rebuild while viewers are connected, with the pixel cache on, and
// viewers changing their pixel format (each change resets the cache).
TEST(HandoffE2E, ThreadedRebuildWithPixelCacheKeepsServing) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x2040c0));
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-threads", "-ncache", "4", "-forever", "-shared"},
                        {{"TAMREL_THREADS_NEW_FB_SLEEP", "100"}}))
        << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    ASSERT_TRUE(v.wait_pixel(100, 100, 0x2040c0, 10000)) << s.log();
    {
        RawViewer raw;
        ASSERT_TRUE(raw.connect(s.port())) << s.log();
        for (int i = 0; i < 6; i++) ASSERT_TRUE(raw.pixel_format(i % 2 ? 32 : 16));
        ASSERT_TRUE(wait_until([&] { return count_of(s.log(), "clearing -ncache for new pixel format") >= 6; }, 10000))
            << s.log();
    }
    for (const auto &[scale, width] : std::vector<std::pair<std::string, int>>{{"0.5", 320}, {"1", 640}}) {
        auto r = tamrel_client(x.display(), {"-sync", "-R", "scale:" + scale}, {}, 30000);
        EXPECT_TRUE(wait_until([&] { return v.width() == width; }, 20000))
            << scale << " " << v.width() << "\n" << r.out << r.err << s.log();
    }
    EXPECT_TRUE(fresh_viewer_sees(x.display(), s.port(), 0xc08020)) << s.log();
    EXPECT_TRUE(s.proc().running());
}

// Viewers changing their pixel format while the screen is rebuilt: each
// change builds the viewer's translation, on its own thread, from the
// screen's format, which the rebuild rewrites on the main thread.
TEST(HandoffE2E, ThreadedPixelFormatChangesDuringRebuilds) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-threads", "-forever", "-shared"}, {{"TAMREL_THREADS_NEW_FB_SLEEP", "50"}}))
        << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> changers;
    for (int k = 0; k < 2; k++) {
        changers.emplace_back([&] {
            RawViewer raw;
            if (!raw.connect(s.port())) return;
            for (int i = 0; !stop && raw.pixel_format(i % 2 ? 32 : 16); i++) {
                sent++;
                usleep(1000);
            }
        });
    }
    ASSERT_TRUE(wait_until([&] { return sent > 20 || !s.proc().running(); }, 10000)) << s.log();
    for (int i = 0; i < 10 && s.proc().running(); i++) {
        const bool half = i % 2 == 0;
        auto r = tamrel_client(x.display(), {"-sync", "-R", half ? "scale:0.5" : "scale:1"}, {}, 30000);
        EXPECT_TRUE(wait_until([&] { return v.width() == (half ? 320 : 640) || !s.proc().running(); }, 20000))
            << i << " " << v.width() << "\n" << r.out << r.err << log_tail(s.log());
    }
    stop = true;
    for (auto &t : changers) t.join();
    ASSERT_TRUE(s.proc().running()) << log_tail(s.log());
    EXPECT_TRUE(fresh_viewer_sees(x.display(), s.port(), 0xc08020)) << log_tail(s.log());
}

// A viewer's single-window requests: a window is served, then the whole
// display again; a window that goes away before its rebuild is refused and
// the display served on.
TEST(HandoffE2E, SingleWindowRequestIsServedOrRefused) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x204060));
    Server s;
    // The rebuild's pause before it reads the window gives the test its moment.
    ASSERT_TRUE(s.start(x.display(), {"-threads", "-forever", "-shared"}, {{"TAMREL_THREADS_NEW_FB_SLEEP", "300"}}))
        << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    ASSERT_TRUE(v.wait_pixel(10, 10, 0x204060, 10000)) << s.log();
    const std::string rebuild = "changing framebuffers in threaded mode";
    // Sends one request from a viewer of its own that stays until the
    // rebuild starts.
    auto request = [&](int px, int py) {
        const size_t before = count_of(s.log(), rebuild);
        RawViewer raw;
        if (!raw.connect(s.port()) || !raw.single_window(px, py)) return false;
        return wait_until([&] { return count_of(s.log(), rebuild) > before; }, 10000);
    };
    {
        TestWindow w(x.display(), 100, 100, 200, 160, 0xff0000);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(request(150, 150)) << s.log();
        EXPECT_TRUE(wait_until([&] { return v.width() == 200 && v.height() == 160; }, 20000)) << s.log();
        EXPECT_TRUE(v.wait_pixel(10, 10, 0xff0000, 10000)) << s.log();
        ASSERT_TRUE(request(1, 1)) << s.log();
        EXPECT_TRUE(wait_until([&] { return v.width() == 640; }, 20000)) << s.log();
    }
    TestWindow gone(x.display(), 100, 100, 200, 160, 0x00ff00);
    ASSERT_TRUE(gone.ok());
    const LogMark mark = s.log_mark();
    ASSERT_TRUE(request(150, 150)) << s.log();
    gone.destroy();
    EXPECT_TRUE(s.wait_log("request refused", mark)) << s.log();
    EXPECT_TRUE(s.proc().running()) << s.log();
    EXPECT_TRUE(fresh_viewer_sees(x.display(), s.port(), 0x808000)) << s.log();
    EXPECT_EQ(v.width(), 640);
}

// -threads -padgeom: a viewer that arrives while the padding is being taken
// away (the rebuild's settling pause) is greeted with padding of its own,
// which stays served until its own rebuild, and is freed only then.
TEST(HandoffE2E, ThreadedPaddingOfAViewerArrivingDuringItsRemoval) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x00a040));
    Server s;
    // The settling pause after the rebuild gives the test its moment.
    ASSERT_TRUE(s.start(x.display(), {"-threads", "-padgeom", "800x600", "-forever", "-shared"},
                        {{"TAMREL_THREADS_NEW_FB_SLEEP", "1500"}}))
        << s.log();
    const LogMark mark = s.log_mark();
    Viewer first;
    ASSERT_TRUE(first.connect(s.port()));
    EXPECT_EQ(first.width(), 800);
    ASSERT_TRUE(s.wait_log("removing fake fb", mark, 15000)) << s.log();
    // The rebuild lets the send locks go twice: around the library's switch
    // and at its end, before it settles.
    const size_t before = count_of(s.log(), "unlocked client:");
    ASSERT_TRUE(wait_until([&] { return count_of(s.log(), "unlocked client:") >= before + 2; }, 15000)) << s.log();
    Viewer late;
    ASSERT_TRUE(late.connect(s.port())) << s.log();
    EXPECT_EQ(late.width(), 800);
    for (Viewer *v : {&first, &late}) {
        EXPECT_TRUE(wait_until([&] { return v->width() == 640 && v->height() == 480; }, 40000)) << log_tail(s.log());
        EXPECT_TRUE(v->wait_pixel(100, 100, 0x00a040, 10000)) << log_tail(s.log());
    }
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 50, 50, 0xc00000));
    for (Viewer *v : {&first, &late}) EXPECT_TRUE(v->wait_pixel(20, 20, 0xc00000, 10000)) << log_tail(s.log());
    EXPECT_TRUE(s.proc().running()) << log_tail(s.log());
}

// -threads without -forever: a viewer that fails its login leaves the server
// waiting for the next one; one that was served ends it when it leaves.
TEST(HandoffE2E, ThreadedServerEndsWhenItsViewerLeaves) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x508030));
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-threads", "-passwd", "secret"})) << s.log();
    const LogMark mark = s.log_mark();
    {
        Viewer wrong;
        EXPECT_FALSE(wrong.connect(s.port(), "127.0.0.1", "nottheone"));
    }
    EXPECT_TRUE(s.wait_log("connect_once: waiting for next connection.", mark)) << s.log();
    EXPECT_TRUE(s.proc().running());
    Viewer v;
    ASSERT_TRUE(v.connect(s.port(), "127.0.0.1", "secret")) << s.log();
    ASSERT_TRUE(v.wait_pixel(10, 10, 0x508030, 10000)) << s.log();
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x305080));
    ASSERT_TRUE(v.wait_pixel(10, 10, 0x305080, 10000)) << s.log();
    v.disconnect();
    EXPECT_EQ(s.proc().wait_exit(15000), 0) << log_tail(s.log());
    EXPECT_TRUE(s.wait_log("viewer exited.", mark, 1000)) << s.log();
}

// A remote command in viewer cut text that closes its own sender, or stops
// the server, in both modes.
TEST(HandoffE2E, RemotePrefixCommandMayCloseItsSender) {
    for (const bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "-threads" : "single-threaded");
        Xvfb x;
        ASSERT_TRUE(x.ok());
        ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x306090));
        std::vector<std::string> args = {"-remote_prefix", "RC:", "-forever", "-shared"};
        if (threads) args.push_back("-threads");
        Server s;
        // Freed memory is filled, so that a record used after it was freed shows.
        ASSERT_TRUE(s.start(x.display(), args,
                            {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:max_free_fill_size=1048576:free_fill_byte=255"}}))
            << s.log();
        Viewer sender, other;
        ASSERT_TRUE(sender.connect(s.port()));
        ASSERT_TRUE(other.connect(s.port()));
        ASSERT_TRUE(sender.wait_pixel(10, 10, 0x306090, 10000)) << s.log();
        sender.cut_text("RC:cmd=disconnect:all");
        EXPECT_TRUE(wait_until([&] { return sender.dead() && other.dead(); }, 10000)) << s.log();
        EXPECT_TRUE(s.proc().running()) << s.log();
        EXPECT_TRUE(fresh_viewer_sees(x.display(), s.port(), 0x90c030)) << s.log();
        Viewer stopper;
        ASSERT_TRUE(stopper.connect(s.port()));
        ASSERT_TRUE(stopper.wait_pixel(10, 10, 0x90c030, 10000)) << s.log();
        stopper.cut_text("RC:cmd=stop");
        EXPECT_EQ(s.proc().wait_exit(15000), 0) << s.log();
    }
}

// -threads -chatwindow with a password: the chat viewer on the display logs
// in with its one-time password, started from a viewer's thread.
TEST(HandoffE2E, ThreadedChatWindowLogsInWithAPassword) {
    if (run_command({"sh", "-c", "command -v vncsnapshot"}).status != 0) GTEST_SKIP() << "vncsnapshot is not installed";
    Xvfb x;
    ASSERT_TRUE(x.ok());
    char dir[] = "/tmp/tamrel-chat-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    // A stand-in for the chat program: it logs in with the password it is
    // given and takes one frame.
    {
        std::ofstream f(d + "/pomfer");
        f << "#!/bin/sh\n"
          << "port=${2##*:}\n"
          << tamrel_binary() << " -storepasswd \"$VNCVIEWER_PASSWORD\" " << d << "/pw >/dev/null 2>&1\n"
          << "exec vncsnapshot -quiet -passwd " << d << "/pw 127.0.0.1:$((port - 5900)) " << d << "/chat.jpg\n";
    }
    chmod((d + "/pomfer").c_str(), 0755);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-threads", "-chatwindow", "-passwd", "secret", "-forever", "-shared"},
                        {{"PATH", d + ":/usr/bin:/bin"}, {"ASAN_OPTIONS", "detect_leaks=0"}}))
        << s.log();
    RawViewer raw;
    ASSERT_TRUE(raw.connect(s.port(), "secret")) << s.log();
    ASSERT_TRUE(raw.chat_open());
    EXPECT_TRUE(wait_until([&] { return s.log().find("chat_helper login accepted") != std::string::npos; }, 20000))
        << s.log();
    EXPECT_TRUE(wait_until([&] { return s.log().find("finished chat helper") != std::string::npos; }, 20000))
        << s.log();
    // The viewers' own password is back in force.
    RawViewer without;
    EXPECT_FALSE(without.connect(s.port())) << s.log();
    Viewer v;
    EXPECT_TRUE(v.connect(s.port(), "127.0.0.1", "secret")) << s.log();
    EXPECT_TRUE(s.proc().running());
    run_command({"rm", "-rf", d});
}


// A thread of tamrel's other than the main one that takes SIGTERM (the
// threads of our own block it).
static pid_t thread_taking_sigterm(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return -1;
    pid_t found = -1;
    while (struct dirent *e = readdir(d)) {
        const pid_t tid = atoi(e->d_name);
        if (tid <= 0 || tid == pid) continue;
        std::ifstream st("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/status");
        for (std::string line; std::getline(st, line);) {
            if (line.rfind("SigBlk:", 0) == 0 && !(strtoull(line.c_str() + 7, nullptr, 16) & (1ull << (SIGTERM - 1))))
                found = tid;
        }
    }
    closedir(d);
    return found;
}

// Paints bands over the screen without pause, once a viewer shows it,
// until stopped: the main loop's scan stays busy copying.
class BusyScreen {
public:
    explicit BusyScreen(const std::string &display) : display_(display) {}
    ~BusyScreen() { stop(); }
    bool start(Viewer &v) {
        if (!x_fill_rect(display_, 0, 0, 640, 480, 0x204060) || !v.wait_pixel(10, 10, 0x204060, 10000)) return false;
        painter_ = std::thread([this] {
            for (unsigned i = 0; !stop_; i++) x_fill_rect(display_, 0, (i * 40) % 440, 640, 40, 0x010101 * (i % 200));
        });
        usleep(300000);  // the scan is busy with the painting
        return true;
    }
    void stop() {
        stop_ = true;
        if (painter_.joinable()) painter_.join();
    }

private:
    std::string display_;
    std::atomic<bool> stop_{false};
    std::thread painter_;
};

// One SIGTERM ends a threaded server with viewers while its screen changes,
// whichever thread takes it: the clean-up runs beside no scan.
TEST(HandoffE2E, ThreadedServerEndsOnOneSigterm) {
    for (int round = 0; round < 4; round++) {
        Xvfb x;
        ASSERT_TRUE(x.ok());
        Server s;
        ASSERT_TRUE(s.start(x.display(), {"-threads", "-forever", "-shared"})) << s.log();
        std::vector<std::unique_ptr<Viewer>> viewers;
        for (int i = 0; i < 3; i++) {
            viewers.push_back(std::make_unique<Viewer>());
            ASSERT_TRUE(viewers.back()->connect(s.port())) << s.log();
        }
        BusyScreen busy(x.display());
        ASSERT_TRUE(busy.start(*viewers[0])) << s.log();
        const pid_t tid = round % 2 ? thread_taking_sigterm(s.proc().pid()) : -1;
        if (tid > 0) syscall(SYS_tgkill, s.proc().pid(), tid, SIGTERM);
        else kill(s.proc().pid(), SIGTERM);
        const int status = s.proc().wait_exit(10000);
        busy.stop();
        EXPECT_EQ(status, 2) << "round " << round << " thread " << tid << "\n" << s.log();
        if (status != 2) break;
    }
}

// Lowers pid's descriptor limit so that only `spare` descriptor numbers
// stay free.
static bool leave_free_fds(pid_t pid, int spare) {
    std::vector<bool> used;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const size_t fd = (size_t)atoi(e->d_name);
        if (fd >= used.size()) used.resize(fd + 1);
        used[fd] = true;
    }
    closedir(d);
    rlim_t limit = 0;
    for (int left = spare; left > 0; limit++) {
        if (limit >= used.size() || !used[limit]) left--;
    }
    struct rlimit old {};
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0) return false;
    const struct rlimit lowered = {limit, old.rlim_max};
    return prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) == 0;
}

// A threaded server that a viewer's arrival or departure must end (a
// password command that fails for the new viewer, an -allow file gone, a
// malformed accept action line, a failed login under -connect_or_exit, a
// gone or accept command that -nocmds or -allowedcmds refuses, a password
// command without a descriptor for its pipe) ends
// with status 1 through the main
// loop, while its screen changes under served viewers: the clean-up takes no
// image away from under a scan.
TEST(HandoffE2E, ThreadedServerEndedByAViewerEndsCleanly) {
    enum Kind { PasswordCommand, AllowFile, AcceptAction, ConnectOrExit, GoneRefused, AcceptRefused, NoPipe };
    struct Case {
        Kind kind;
        const char *name, *line;
    };
    const Case cases[] = {
        {PasswordCommand, "password command fails", "run_user_command command failed:"},
        {AllowFile, "-allow file gone", "check_access: failure stating file:"},
        {AcceptAction, "malformed accept action line", "invalid action line: yes:0,bad:1"},
        {ConnectOrExit, "failed login under -connect_or_exit", "connect_once: invalid password or early disconnect."},
        {GoneRefused, "-nocmds with a -gone command", "cannot run external commands in -nocmds mode:"},
        {AcceptRefused, "-allowedcmds without accept", "cannot run external commands in -nocmds mode:"},
        {NoPipe, "password command cannot start", "popen(cat >/dev/null) failed"}};
    for (const Case &c : cases) {
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            Xvfb x;
            ASSERT_TRUE(x.ok());
            TempDir dir;
            // Taken away before the last viewer comes.
            const std::string file = dir.file("allowed");
            std::ofstream(file) << "127.0.0.1\n";
            int listen_fd = -1;
            std::vector<std::string> args = {"-threads", "-shared"};
            if (c.kind == PasswordCommand) {
                args.insert(args.end(), {"-forever", "-passwdfile", "cmd:test -e " + file + " && echo secret"});
            } else if (c.kind == AllowFile) {
                args.insert(args.end(), {"-forever", "-passwd", "secret", "-allow", file});
            } else if (c.kind == AcceptAction) {
                args.insert(args.end(), {"-forever", "-passwd", "secret", "-unsafe"});
            } else if (c.kind == GoneRefused) {
                args.insert(args.end(), {"-forever", "-passwd", "secret", "-nocmds", "-gone", "true"});
            } else if (c.kind == AcceptRefused) {
                args.insert(args.end(), {"-forever", "-passwd", "secret", "-unsafe", "-allowedcmds", "gone"});
            } else if (c.kind == NoPipe) {
                args.insert(args.end(), {"-forever", "-passwdfile", "custom:cat >/dev/null"});
            } else {
                const int port = hold_port(&listen_fd);
                ASSERT_GT(port, 0);
                args.insert(args.end(), {"-passwd", "secret", "-connect_or_exit", "127.0.0.1:" + std::to_string(port)});
            }
            Server s;
            ASSERT_TRUE(s.start(x.display(), args)) << s.log();
            std::vector<std::unique_ptr<Viewer>> viewers;
            if (c.kind == ConnectOrExit) {
                viewers.push_back(std::make_unique<Viewer>());
                ASSERT_TRUE(viewers.back()->accept_reverse(listen_fd, "secret")) << s.log();
                close(listen_fd);
            }
            while (viewers.size() < 3) {
                viewers.push_back(std::make_unique<Viewer>());
                ASSERT_TRUE(viewers.back()->connect(s.port(), "127.0.0.1", "secret")) << s.log();
            }
            BusyScreen busy(x.display());
            ASSERT_TRUE(busy.start(*viewers[0])) << s.log();
            const LogMark mark = s.log_mark();
            if (c.kind == PasswordCommand || c.kind == AllowFile) unlink(file.c_str());
            if (c.kind == AcceptAction || c.kind == AcceptRefused) {
                const char *accept = c.kind == AcceptAction ? "accept:yes:0,bad:1 true" : "accept:true";
                ASSERT_EQ(tamrel_client(x.display(), {"-sync", "-R", accept}).status, 0) << s.log();
            }
            // The last viewer's socket and its thread's wake-up pipe fit.
            if (c.kind == NoPipe) {
                ASSERT_TRUE(leave_free_fds(s.proc().pid(), 3));
            }
            RawViewer last;
            if (c.kind == GoneRefused) viewers.back()->disconnect();
            else EXPECT_FALSE(last.connect(s.port(), c.kind == ConnectOrExit ? "wrong" : "secret"));
            const int status = s.proc().wait_exit(15000);
            busy.stop();
            EXPECT_EQ(status, 1) << s.log();
            EXPECT_TRUE(s.wait_log(c.line, mark, 1000)) << s.log();
            if (status != 1) break;
        }
    }
}

// A threaded server still waiting for its first viewer on a WAIT: display
// ends on one SIGTERM that a library thread takes: the wait runs the
// clean-up that thread leaves to the main one.
TEST(HandoffE2E, ThreadedWaitForAViewerEndsOnOneSigterm) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start("", {"-display", "WAIT:" + x.display().substr(x.display().find(':') + 1), "-threads"}))
        << s.log();
    ASSERT_TRUE(log_has(s, "possible aliases:", 15000)) << s.log();
    pid_t tid = -1;  // the library's loop starts with the wait
    ASSERT_TRUE(wait_until([&] { return (tid = thread_taking_sigterm(s.proc().pid())) > 0; }, 10000)) << s.log();
    syscall(SYS_tgkill, s.proc().pid(), tid, SIGTERM);
    EXPECT_EQ(s.proc().wait_exit(3000), 2) << s.log();
    EXPECT_EQ(s.log().find("the clean-up did not end in time"), std::string::npos) << s.log();
}

// A threaded server still waiting for its first viewer on a WAIT: display,
// which that viewer's arrival must end (its -allow file is gone, its
// password command fails), ends with status 1: the wait, not the main loop,
// runs the ending the listener thread leaves to the main one.
TEST(HandoffE2E, ThreadedWaitEndedByAViewerEndsWithStatusOne) {
    struct Case {
        const char *name, *option, *line;
    };
    const Case cases[] = {{"-allow file gone", "-allow", "check_access: failure stating file:"},
                          {"password command fails", "-passwdfile", "run_user_command command failed:"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Xvfb x;
        ASSERT_TRUE(x.ok());
        TempDir dir;
        const std::string file = dir.file("allowed");  // taken away before the viewer comes
        std::ofstream(file) << "127.0.0.1\n";
        const std::string value = c.option == std::string("-allow") ? file : "cmd:test -e " + file + " && echo secret";
        Server s;
        ASSERT_TRUE(s.start("", {"-display", "WAIT:" + x.display().substr(x.display().find(':') + 1), "-threads",
                                 c.option, value}))
            << s.log();
        ASSERT_TRUE(log_has(s, "possible aliases:", 15000)) << s.log();
        const LogMark mark = s.log_mark();
        unlink(file.c_str());
        RawViewer v;
        EXPECT_FALSE(v.connect(s.port()));
        EXPECT_EQ(s.proc().wait_exit(15000), 1) << s.log();
        EXPECT_TRUE(s.wait_log(c.line, mark, 1000)) << s.log();
    }
}

// Whether the viewer's picture of the top 640x480 is, pixel for pixel, a
// screen of bg with a rectangle of fg at (x, y, w, h).
bool viewer_shows_exactly(Viewer &v, unsigned bg, int x, int y, int w, int h, unsigned fg) {
    for (int py = 0; py < 480; py++) {
        for (int px = 0; px < 640; px++) {
            const bool in = px >= x && px < x + w && py >= y && py < y + h;
            if (v.pixel(px, py) != (long)(in ? fg : bg)) return false;
        }
    }
    return true;
}

// Everything at once under -threads: viewers typing, moving, pasting and
// sending remote commands as cut text, viewers coming and going, one asking
// for single windows, server input and pixel formats, remote control
// rebuilding and replacing tables.  The remote-control property holds one
// text, which requests, answers and the server-input and cut-text answers
// all overwrite: remote requests go one at a time and wait for their answer
// while nothing else writes there, and the other writers follow.  The
// server must end up serving a fresh viewer exactly.
TEST(HandoffE2E, ThreadedStressEndsServingExactly) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x102030));
    TestWindow w(x.display(), 200, 150, 240, 180, 0xa0a0a0);
    ASSERT_TRUE(w.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-threads", "-ncache", "4", "-forever", "-shared", "-remote_prefix", "RC:"},
                        {{"TAMREL_THREADS_NEW_FB_SLEEP", "50"}}))
        << s.log();
    const std::map<std::string, std::string> wait_answer = {{"TAMREL_SYNC_TIMEOUT", "30"}};
    // Remote control for 8 s; then 2 s of remote commands in cut text, and 2 s more.
    const auto remote_until = Clock::now() + std::chrono::seconds(8);
    std::atomic<bool> remote_done{false};
    std::atomic<Clock::time_point> rc_until{Clock::now() + std::chrono::hours(1)};
    auto running = [&] { return Clock::now() < rc_until.load() + std::chrono::seconds(2); };
    std::vector<std::thread> workers;
    for (int n = 0; n < 2; n++) {
        workers.emplace_back([&, n] {
            while (running()) {
                Viewer v;
                if (!v.connect(s.port())) continue;
                for (int i = 0; i < 40 && running(); i++) {
                    v.type_key(i % 2 ? 'a' : 'b');
                    v.pointer((i * 37 + n * 100) % 600, (i * 53) % 440, i % 3 == 0 ? 1 : 0);
                    if (i % 10 == 0) v.cut_text("pasted text");
                    if (i % 10 == 5 && remote_done && Clock::now() < rc_until.load())
                        v.cut_text(n ? "RC:qry=scale" : (i / 10) % 2 ? "RC:cmd=scale:1" : "RC:cmd=scale:0.5");
                    usleep(20000);
                }
                v.pointer(10, 10, 0);  // no button left held down
            }
        });
    }
    workers.emplace_back([&] {
        int i = 0;
        while (running()) {
            RawViewer raw;
            if (!raw.connect(s.port())) continue;
            for (int k = 0; k < 4 && running(); k++, i++) {
                raw.pixel_format(i % 2 ? 32 : 16);
                if (remote_done) raw.server_input(i % 3 == 0);
                raw.single_window(i % 4 ? 250 + i % 50 : 1, i % 4 ? 200 : 1);
                raw.pointer(300, 250, 0);
                usleep(300000);
            }
        }
    });
    workers.emplace_back([&] {
        const char *const cmds[] = {"scale:0.5", "remap:a-b", "cursor:most", "ncache_size:2", "grabkbd",
                                    "scale:1",   "remap:",    "cursor:arrow", "ncache_size:4", "nograbkbd"};
        for (int i = 0; Clock::now() < remote_until; i++) {
            auto r = tamrel_client(x.display(), {"-sync", "-R", cmds[i % 10]}, wait_answer, 40000);
            if (r.out.find("ack=1") != std::string::npos) continue;
            ADD_FAILURE() << "no answer to " << cmds[i % 10] << "\n" << r.out << r.err << s.log();
            break;  // a server that stopped answering answers nothing later
        }
        rc_until = Clock::now() + std::chrono::seconds(2);
        remote_done = true;
    });
    for (auto &t : workers) t.join();
    ASSERT_TRUE(s.proc().running()) << s.log();
    if (::testing::Test::HasFailure()) return;
    // Back to the whole display, with no grabs and unscaled.  The last
    // server-input answers may still overwrite a request: the command is sent
    // with a query of its keyword until the answer shows it taken.
    {
        RawViewer raw;
        ASSERT_TRUE(raw.connect(s.port())) << s.log();
        ASSERT_TRUE(raw.single_window(1, 1));
        ASSERT_TRUE(raw.server_input(false));
    }
    for (const auto &[cmd, key, taken] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"scale:1", "scale", "ans=scale:1"}, {"nograbkbd", "grabkbd", "ans=grabkbd:0"}}) {
        auto r = tamrel_client(x.display(), {"-sync", "-R", cmd, "-Q", key, "-query_retries", "20:0.5/" + taken},
                               wait_answer, 120000);
        EXPECT_NE(r.out.find(taken), std::string::npos) << cmd << "\n" << r.out << r.err << s.log();
    }
    w.destroy();
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x40c080));
    ASSERT_TRUE(x_fill_rect(x.display(), 100, 60, 50, 40, 0xc04080));
    // Cursor shapes go apart from the picture, which is then the screen's alone.
    Viewer fresh;
    fresh.set_remote_cursor(true);
    ASSERT_TRUE(fresh.connect(s.port())) << s.log();
    EXPECT_TRUE(wait_until([&] { return fresh.width() == 640; }, 30000)) << fresh.width() << "\n" << s.log();
    EXPECT_TRUE(wait_until([&] { return viewer_shows_exactly(fresh, 0x40c080, 100, 60, 50, 40, 0xc04080); }, 20000))
        << s.log();
    EXPECT_TRUE(s.proc().running());
}
