// Serving the X screen: the first image, the main loop, the listening port
// and its announcements, -id, -clip, -localhost, -shared and -once.

// gtest first: the X headers define names (None, Bool) that gtest uses.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// An X connection of the test that keeps what it drew (and the colours it
// allocated) alive until the test ends.
class Painter {
public:
    explicit Painter(const std::string &display) : d_(XOpenDisplay(display.c_str())) {}
    ~Painter() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    Display *dpy() const { return d_; }

    unsigned long pixel(unsigned rgb) {
        XColor c{};
        c.red = (unsigned short)(((rgb >> 16) & 0xff) * 257);
        c.green = (unsigned short)(((rgb >> 8) & 0xff) * 257);
        c.blue = (unsigned short)((rgb & 0xff) * 257);
        c.flags = DoRed | DoGreen | DoBlue;
        XAllocColor(d_, DefaultColormap(d_, DefaultScreen(d_)), &c);
        return c.pixel;
    }
    void fill(Drawable w, int x, int y, int wd, int ht, unsigned rgb) {
        GC gc = XCreateGC(d_, w, 0, nullptr);
        XSetForeground(d_, gc, pixel(rgb));
        XFillRectangle(d_, w, gc, x, y, (unsigned)wd, (unsigned)ht);
        XFreeGC(d_, gc);
        XSync(d_, False);
    }
    void fill_root(int x, int y, int wd, int ht, unsigned rgb) { fill(DefaultRootWindow(d_), x, y, wd, ht, rgb); }
    Window window(int x, int y, int wd, int ht, unsigned rgb) {
        Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, (unsigned)wd, (unsigned)ht, 0, 0, pixel(rgb));
        XMapWindow(d_, w);
        XSync(d_, False);
        return w;
    }

private:
    Display *d_;
};

struct Patch {
    int x, y, w, h;
    unsigned rgb;
};

// Saturated colours survive every depth exactly (also 5-6-5 and colour maps).
const Patch kPattern[] = {
    {0, 0, 160, 120, 0xff0000},     {160, 0, 160, 120, 0x00ff00}, {320, 0, 160, 120, 0x0000ff},
    {480, 0, 160, 120, 0xffffff},   {0, 120, 320, 120, 0x000000}, {320, 120, 320, 120, 0xffff00},
    {0, 240, 640, 240, 0x00ffff},
};

// A non-loopback IPv4 address of this machine, or "" when it has none.
std::string outside_address() {
    struct ifaddrs *ifs = nullptr;
    std::string found;
    if (getifaddrs(&ifs) != 0) return found;
    for (struct ifaddrs *i = ifs; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        auto *sin = (struct sockaddr_in *)i->ifa_addr;
        if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
        found = buf;
    }
    freeifaddrs(ifs);
    return found;
}

}  // namespace

// A private display with a painter connection for each test.
class ScreenServe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok());
        ASSERT_TRUE(p.ok());
    }
    Xvfb x;
    Painter p{x.display()};
};

struct DepthCase {
    const char *screen;
    bool exact_midtones;  // 8 bits per channel reach the viewer unchanged
};

void PrintTo(const DepthCase &c, std::ostream *os) { *os << c.screen; }

class ScreenDepth : public ::testing::TestWithParam<DepthCase> {};

// The pattern on the root window reaches the viewer pixel for pixel, and a
// change made while the viewer watches follows.
TEST_P(ScreenDepth, PatternReachesViewerExactly) {
    const DepthCase &dc = GetParam();
    Xvfb x(dc.screen);
    ASSERT_TRUE(x.ok());
    Painter p(x.display());
    ASSERT_TRUE(p.ok());
    for (const Patch &q : kPattern) p.fill_root(q.x, q.y, q.w, q.h, q.rgb);

    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    EXPECT_EQ(v.width(), 640);
    EXPECT_EQ(v.height(), 480);
    // Samples keep clear of the top-left corner and the screen centre, where
    // the library may draw the cursor for this viewer.
    for (const Patch &q : kPattern) {
        for (auto [px, py] : {std::pair{q.x + q.w - 4, q.y + 4}, std::pair{q.x + q.w / 2, q.y + q.h / 2}}) {
            EXPECT_TRUE(v.wait_pixel(px, py, q.rgb, 5000))
                << dc.screen << " at " << px << "," << py << " got " << std::hex << v.pixel(px, py);
        }
    }

    p.fill_root(100, 300, 50, 40, 0xff00ff);
    EXPECT_TRUE(v.wait_pixel(120, 320, 0xff00ff, 5000)) << std::hex << v.pixel(120, 320);
    EXPECT_EQ(v.pixel(99, 320), 0x00ffffL);

    if (dc.exact_midtones) {
        // Through true colour and through the colour map alike.
        p.fill_root(400, 300, 50, 40, 0x336699);
        EXPECT_TRUE(v.wait_pixel(420, 320, 0x336699, 5000)) << dc.screen << " " << std::hex << v.pixel(420, 320);
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, ScreenDepth,
                         ::testing::Values(DepthCase{"640x480x24", true}, DepthCase{"640x480x16", false},
                                           DepthCase{"640x480x8", true}));

TEST_F(ScreenServe, IdServesOneWindow) {
    p.fill_root(0, 0, 640, 480, 0x0000ff);
    Window w = p.window(100, 50, 200, 150, 0x00ff00);
    p.fill(w, 40, 40, 20, 20, 0xff0000);

    char id[32];
    snprintf(id, sizeof id, "0x%lx", w);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-id", id, "-forever"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_EQ(v.width(), 200);
    EXPECT_EQ(v.height(), 150);
    EXPECT_TRUE(v.wait_pixel(50, 50, 0xff0000, 5000)) << std::hex << v.pixel(50, 50) << "\n" << s.log();
    EXPECT_TRUE(v.wait_pixel(100, 100, 0x00ff00, 5000)) << std::hex << v.pixel(100, 100);
}

TEST_F(ScreenServe, InvalidIdEndsWithError) {
    auto r = run_command({tamrel_binary(), "-display", x.display(), "-id", "0x7654321", "-rfbport", "0"}, {{"HOME", "/tmp"}},
                         20000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid sub-window: 0x7654321"), std::string::npos) << r.err;
}

TEST_F(ScreenServe, ClipServesOnlyTheRectangle) {
    p.fill_root(0, 0, 640, 480, 0x000000);
    p.fill_root(70, 60, 10, 10, 0xff0000);
    p.fill_root(140, 110, 10, 10, 0x00ff00);

    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-clip", "100x80+50+40", "-forever"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_EQ(v.width(), 100);
    EXPECT_EQ(v.height(), 80);
    EXPECT_TRUE(v.wait_pixel(25, 25, 0xff0000, 5000)) << std::hex << v.pixel(25, 25);
    EXPECT_TRUE(v.wait_pixel(95, 75, 0x00ff00, 5000)) << std::hex << v.pixel(95, 75);
    EXPECT_EQ(v.pixel(50, 60), 0x000000L);

    // Changes inside the clip follow; the position is the clipped one.
    p.fill_root(100, 80, 10, 10, 0xffffff);
    EXPECT_TRUE(v.wait_pixel(55, 45, 0xffffff, 5000)) << std::hex << v.pixel(55, 45);
}

TEST_F(ScreenServe, LocalhostRefusesOtherAddresses) {
    const std::string outside = outside_address();
    if (outside.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-localhost", "-forever"})) << s.log();
    Viewer far;
    EXPECT_FALSE(far.connect(s.port(), outside, "", 3000));
    Viewer near;
    EXPECT_TRUE(near.connect(s.port(), "127.0.0.1"));
}

TEST_F(ScreenServe, OnceEndsAfterFirstViewerLeaves) {
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-once"})) << s.log();
    {
        Viewer v;
        ASSERT_TRUE(v.connect(s.port()));
        EXPECT_TRUE(v.wait_pixel(100, 100, 0x000000, 5000));
        EXPECT_TRUE(s.proc().running());
    }
    EXPECT_EQ(s.proc().wait_exit(10000), 0) << s.log();
}

TEST_F(ScreenServe, SharedAdmitsTwoViewersOtherwiseOne) {
    p.fill_root(0, 0, 640, 480, 0xffff00);
    {
        Server s;
        ASSERT_TRUE(s.start(x.display(), {"-shared", "-forever"})) << s.log();
        Viewer a, b;
        ASSERT_TRUE(a.connect(s.port()));
        ASSERT_TRUE(b.connect(s.port()));
        EXPECT_TRUE(a.wait_pixel(100, 100, 0xffff00, 5000));
        EXPECT_TRUE(b.wait_pixel(100, 100, 0xffff00, 5000));
        p.fill_root(40, 40, 20, 20, 0xff0000);
        EXPECT_TRUE(a.wait_pixel(50, 50, 0xff0000, 5000));
        EXPECT_TRUE(b.wait_pixel(50, 50, 0xff0000, 5000));
        EXPECT_FALSE(a.dead());
        EXPECT_FALSE(b.dead());
    }
    {
        Server s;
        ASSERT_TRUE(s.start(x.display(), {"-forever"})) << s.log();
        Viewer a, b;
        ASSERT_TRUE(a.connect(s.port()));
        EXPECT_TRUE(a.wait_pixel(50, 50, 0xff0000, 5000));
        // The refused viewer may still write to its closed socket.
        signal(SIGPIPE, SIG_IGN);
        // The second viewer is refused and the first one keeps its session.
        bool second = b.connect(s.port(), "127.0.0.1", "", 3000);
        if (second) {
            EXPECT_TRUE(wait_until([&] { return b.dead(); }, 5000));
        }
        // The first one is still served: a change reaches it.
        p.fill_root(40, 40, 20, 20, 0x00ff00);
        EXPECT_TRUE(a.wait_pixel(50, 50, 0x00ff00, 5000)) << s.log();
        EXPECT_FALSE(a.dead());
    }
}

TEST_F(ScreenServe, PortLineAndFlagFiles) {
    char flag[] = "/tmp/tamrel-flag-XXXXXX";
    int fd = mkstemp(flag);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string rmflag = std::string(flag) + ".pid";
    unlink(rmflag.c_str());

    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-flag", flag, "-rmflag", rmflag, "-forever"})) << s.log();
    // The files are written just after the line on standard output.
    const std::string port_line = "PORT=" + std::to_string(s.port()) + "\n";
    const std::string pid_line = std::to_string(s.proc().pid()) + "\n";
    EXPECT_TRUE(wait_until([&] { return read_file(flag) == port_line; }, 3000)) << read_file(flag);
    EXPECT_TRUE(wait_until([&] { return read_file(rmflag) == pid_line; }, 3000)) << read_file(rmflag);
    EXPECT_NE(s.log().find("The VNC desktop is:"), std::string::npos);
    s.stop(SIGINT);
    EXPECT_NE(access(rmflag.c_str(), F_OK), 0) << "the -rmflag file is removed at exit";
    unlink(flag);
    unlink(rmflag.c_str());
}

TEST_F(ScreenServe, AutoportSkipsABusyPort) {
    // Hold a port so that -autoport has to move past it.
    int busy = -1;
    const int held = hold_port(&busy);
    ASSERT_GT(held, 0);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-autoport", std::to_string(held), "-forever"})) << s.log();
    EXPECT_GT(s.port(), held);
    EXPECT_LE(s.port(), held + 200);
    Viewer v;
    EXPECT_TRUE(v.connect(s.port()));
    close(busy);
}

// Another test's probe may hold the IPv4 side of a chosen port for a moment
// as the server binds it: the server then listens on IPv6 only, where the
// viewers do not connect, so the start is made again on another port.
TEST_F(ScreenServe, StartTakesAnotherPortWhenTheIPv4SideWasHeld) {
    int probe = -1, first = 0, tries = 0;
    Server s;
    ASSERT_TRUE(start_retrying(s, [&] {
        const int port = free_port();
        if (tries++ == 0) {
            // bound, not listening, as a probe of a free port is
            probe = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons((uint16_t)port);
            if (bind(probe, (struct sockaddr *)&a, sizeof a) == 0) first = port;
        }
        return s.start(x.display(), {"-rfbport", std::to_string(port), "-forever"});
    })) << s.log();
    close(probe);
    ASSERT_GT(first, 0);
    EXPECT_NE(s.port(), first);
    Viewer v;
    EXPECT_TRUE(v.connect(s.port())) << s.log();
}

TEST_F(ScreenServe, TimeoutWithoutViewerEndsCleanly) {
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-timeout", "2"})) << s.log();
    EXPECT_EQ(s.proc().wait_exit(10000), 0) << s.log();
    EXPECT_NE(s.log().find("No client after 2 secs."), std::string::npos) << s.log();
}

TEST_F(ScreenServe, UnknownOptionEndsAfterScreenSetup) {
    auto r = run_command({tamrel_binary(), "-display", x.display(), "-rfbport", std::to_string(free_port()),
                          "-no-such-option-here"},
                         {{"HOME", "/tmp"}}, 20000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("*** unrecognized option(s) ***"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-no-such-option-here"), std::string::npos);
    EXPECT_EQ(r.out.find("PORT="), std::string::npos);
}

// The padding framebuffer a new viewer gets first, then the rebuilt real
// one; also in threaded mode, where the rebuild holds every send lock.
class ScreenPadgeom : public ScreenServe, public ::testing::WithParamInterface<bool> {};

TEST_P(ScreenPadgeom, ThenRealScreen) {
    p.fill_root(0, 0, 640, 480, 0x00ff00);
    Server s;
    std::vector<std::string> args = {"-padgeom", "800x600", "-forever"};
    if (GetParam()) args.push_back("-threads");
    ASSERT_TRUE(s.start(x.display(), args, {{"TAMREL_THREADS_NEW_FB_SLEEP", "20"}})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_EQ(v.width(), 800);
    EXPECT_EQ(v.height(), 600);
    EXPECT_TRUE(wait_until([&] { return v.width() == 640 && v.height() == 480; }, 10000)) << s.log();
    EXPECT_TRUE(v.wait_pixel(100, 100, 0x00ff00, 5000)) << std::hex << v.pixel(100, 100);
    EXPECT_NE(s.log().find("removing fake fb"), std::string::npos);
    p.fill_root(0, 0, 50, 50, 0xff0000);
    EXPECT_TRUE(v.wait_pixel(20, 20, 0xff0000, 5000)) << std::hex << v.pixel(20, 20);
}

INSTANTIATE_TEST_SUITE_P(Modes, ScreenPadgeom, ::testing::Values(false, true));

// A window that exists but has no pixels (input only) gives no first image:
// the server ends with a message instead of serving a missing image.
TEST_F(ScreenServe, UnreadableWindowEndsWithError) {
    Window w = XCreateWindow(p.dpy(), DefaultRootWindow(p.dpy()), 10, 10, 50, 50, 0, 0, InputOnly, CopyFromParent, 0,
                             nullptr);
    XSync(p.dpy(), False);
    char id[32];
    snprintf(id, sizeof id, "0x%lx", w);
    auto r = run_command({tamrel_binary(), "-display", x.display(), "-id", id, "-rfbport", std::to_string(free_port())},
                         {{"HOME", "/tmp"}}, 30000);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("trapped GetImage at SUBWIN creation."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("could not read the first image"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("PORT="), std::string::npos);
}

// -sid reads the window's area of the root; a window larger than the screen
// is shrunk to the screen less 4 pixels and moved so that it fits.
TEST_F(ScreenServe, SidFitsAnOversizedWindow) {
    p.fill_root(0, 0, 640, 480, 0x0000ff);
    Window w = p.window(10, 10, 800, 600, 0xff0000);
    char id[32];
    snprintf(id, sizeof id, "0x%lx", w);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-sid", id, "-forever"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_EQ(v.width(), 636);
    EXPECT_EQ(v.height(), 476);
    XWindowAttributes a;
    XGetWindowAttributes(p.dpy(), w, &a);
    EXPECT_EQ(a.width, 636);
    EXPECT_EQ(a.height, 476);
    EXPECT_EQ(a.x, 1);
    EXPECT_EQ(a.y, 1);
    EXPECT_TRUE(v.wait_pixel(300, 300, 0xff0000, 5000)) << std::hex << v.pixel(300, 300);
}

// With -threads the library serves the viewer from its own threads while the
// main loop scans under the send locks.
TEST_F(ScreenServe, ThreadedModeFollowsChanges) {
    p.fill_root(0, 0, 640, 480, 0x0000ff);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-threads", "-forever"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_TRUE(v.wait_pixel(100, 100, 0x0000ff, 5000)) << std::hex << v.pixel(100, 100);
    for (unsigned rgb : {0xff0000u, 0x00ff00u, 0xffffffu}) {
        p.fill_root(80, 80, 60, 60, rgb);
        EXPECT_TRUE(v.wait_pixel(100, 100, rgb, 5000)) << std::hex << rgb << " got " << v.pixel(100, 100);
    }
}
