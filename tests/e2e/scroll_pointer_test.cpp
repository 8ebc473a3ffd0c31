// Scroll detection started by the pointer and in harder scenes: a drag of a
// scroll-bar strip, a child scrolled by moving it, a window moving while it
// scrolls, a window above the scrolling one, a real xterm, and another client
// holding the server grabbed.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixture.h"
#include "xpixels.h"

using namespace e2e;

namespace {

const int W = 1024, H = 768;
const int kX = 100, kY = 100, kW = 600, kH = 424, kStrip = 24, kStep = 16, kBar = 16;

enum class Mode { Drag, Child, Moving, Covered };

// Scrolls noise up by kStep rows on Down and on each 8-pixel drag of the
// scroll-bar strip at the right edge (Drag). Child scrolls a tall child window
// by moving it; Moving also moves the window by 8 pixels on each step; Covered
// maps a second window over the middle of the scroller.
[[noreturn]] void scroller_main(const std::string &display, Mode mode) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) _exit(1);
    const int s = DefaultScreen(d);
    XSetWindowAttributes a;
    a.background_pixel = 0;
    a.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | Button1MotionMask;
    Window w = XCreateWindow(d, RootWindow(d, s), kX, kY, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWEventMask, &a);
    XStoreName(d, w, "scroller");
    Window child = None;
    if (mode == Mode::Child) {
        XSetWindowAttributes ca;
        ca.background_pixel = 0;
        ca.event_mask = ExposureMask;
        child = XCreateWindow(d, w, 0, kStrip, kW, kH - kStrip, 0, CopyFromParent, InputOutput, CopyFromParent,
                              CWBackPixel | CWEventMask, &ca);
        XMapWindow(d, child);
    }
    XMapWindow(d, w);
    Window above = None;
    if (mode == Mode::Covered) {
        XSetWindowAttributes aa;
        aa.background_pixel = 0xe0c020;
        aa.override_redirect = True;
        above = XCreateWindow(d, RootWindow(d, s), kX + 200, kY + 150, 200, 120, 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWBackPixel | CWOverrideRedirect, &aa);
        XStoreName(d, above, "above");
        XMapRaised(d, above);
    }
    GC gc = XCreateGC(d, w, 0, nullptr);
    XSetGraphicsExposures(d, gc, True);
    XImage *img = XCreateImage(d, DefaultVisual(d, s), (unsigned)DefaultDepth(d, s), ZPixmap, 0, nullptr, kW, kH, 32, 0);
    img->data = (char *)malloc((size_t)img->bytes_per_line * kH);
    int offset = 0, wx = kX, last_y = -1;
    // Paints rows y0..y1 of window `on` as they must look now.
    auto paint = [&](Window on, int y0, int y1) {
        if (y0 >= y1) return;
        for (int y = y0; y < y1; y++)
            for (int x = 0; x < kW; x++) {
                unsigned px;
                if (on == child) px = noise(x, y + offset);
                else if (y < kStrip) px = 0x3050d0;
                else if (mode == Mode::Drag && x >= kW - kBar) px = 0x808080;
                else px = noise(x, y + offset);
                XPutPixel(img, x, y, px);
            }
        XPutImage(d, on, gc, img, 0, y0, 0, y0, kW, (unsigned)(y1 - y0));
    };
    auto step = [&] {
        offset += kStep;
        if (mode == Mode::Child) {
            // Enlarge, move up, shrink back keeping the bottom: the toolkit way
            // of scrolling a child with three ConfigureWindow requests.
            XSetWindowAttributes g;
            g.bit_gravity = NorthWestGravity;
            XChangeWindowAttributes(d, child, CWBitGravity, &g);
            XResizeWindow(d, child, kW, kH - kStrip + kStep);
            XMoveWindow(d, child, 0, kStrip - kStep);
            g.bit_gravity = SouthWestGravity;
            XChangeWindowAttributes(d, child, CWBitGravity, &g);
            XMoveResizeWindow(d, child, 0, kStrip, kW, kH - kStrip);
            paint(child, kH - kStrip - kStep, kH - kStrip);
            return;
        }
        const int cw = mode == Mode::Drag ? kW - kBar : kW;
        XCopyArea(d, w, w, gc, 0, kStrip + kStep, (unsigned)cw, kH - kStrip - kStep, 0, kStrip);
        XClearArea(d, w, 0, kH - kStep, kW, kStep, False);
        paint(w, kH - kStep, kH);
        if (mode == Mode::Moving) {
            wx += 8;
            XMoveWindow(d, w, wx, kY);
        }
    };
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == Expose || e.type == GraphicsExpose) {
            const Window on = e.type == Expose ? e.xexpose.window : w;
            const int y = e.type == Expose ? e.xexpose.y : e.xgraphicsexpose.y;
            const int h = e.type == Expose ? e.xexpose.height : e.xgraphicsexpose.height;
            paint(on, y, std::min(y + h, on == child ? kH - kStrip : kH));
        } else if (e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XK_Down) {
            step();
        } else if (e.type == ButtonPress && e.xbutton.button == Button1) {
            last_y = e.xbutton.y;
        } else if (e.type == MotionNotify && mode == Mode::Drag && last_y >= 0 && e.xmotion.x >= kW - kBar) {
            while (e.xmotion.y >= last_y + 8) {
                last_y += 8;
                step();
            }
        }
        XFlush(d);
    }
}

// A child process, killed and reaped when the object goes.
class Child {
public:
    template <class F> explicit Child(F f) {
        pid_ = fork();
        if (pid_ == 0) {
            f();
            _exit(0);
        }
    }
    ~Child() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_;
};

bool matches_x(Viewer &v, const std::string &display) { return shows_x_screen(v, display, W, H); }

bool viewable(const std::string &display, const char *name) {
    int x, y;
    return x_wait_viewable(display, name, 10000, &x, &y);
}

struct Scene {
    Xvfb x{"1024x768x24"};
    Server s;
    Viewer v;
    bool start(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {"-forever", "-nowf"};
        if (getenv("E2E_VERBOSE")) args.push_back("-ds");
        args.insert(args.end(), extra.begin(), extra.end());
        if (!s.start(x.display(), args)) return false;
        v.set_encodings("copyrect zrle hextile raw");
        v.set_remote_cursor(true);
        return v.connect(s.port()) && wait_until([&] { return matches_x(v, x.display()); }, 10000);
    }
};

struct PointerCase {
    const char *name;
    Mode mode;
    std::vector<std::string> args;
    bool copies;
};

class ScrollScene : public ::testing::TestWithParam<PointerCase> {};

// Each scene ends with the viewer equal to the X screen: a copy that carried
// another window's pixels or a moved window's old place is repaired.
TEST_P(ScrollScene, ScrollsArriveAsCopiesAndTheScreenEndsExact) {
    const PointerCase &c = GetParam();
    Scene sc;
    ASSERT_TRUE(sc.x.ok());
    ASSERT_EQ(run_command({"xsetroot", "-display", sc.x.display(), "-solid", "#204060"}).status, 0);
    const Mode mode = c.mode;
    const std::string display = sc.x.display();
    Child app([&] { scroller_main(display, mode); });
    ASSERT_TRUE(viewable(display, "scroller"));
    ASSERT_TRUE(sc.start(c.args)) << sc.s.log();
    Viewer &v = sc.v;
    // Eight steps; where copies are expected, more while fewer than four
    // have come (a busy machine's detection may miss a step).
    auto more_steps = [&](int done) { return done < 8 || (c.copies && done < 24 && v.copy_rects().size() < 4); };
    if (mode == Mode::Drag) {
        const int bx = kX + kW - kBar / 2;
        int y = kY + 60;
        v.pointer(bx, y, 0);
        ASSERT_TRUE(x_wait_pointer(display, bx, y));
        v.pointer(bx, y, 1);
        for (int i = 0; more_steps(i); i++) {
            usleep(300 * 1000);
            y += 8;
            v.pointer(bx, y, 1);
        }
        usleep(300 * 1000);
        v.pointer(bx, y, 0);
    } else {
        v.pointer(kX + 100, kY + 60, 0);
        ASSERT_TRUE(x_wait_pointer(display, kX + 100, kY + 60));
        for (int i = 0; more_steps(i); i++) {
            v.type_key(XK_Down);
            usleep(300 * 1000);
        }
    }
    EXPECT_TRUE(wait_until([&] { return matches_x(v, display); }, 10000)) << sc.s.log();
    const auto cr = v.copy_rects();
    if (getenv("E2E_VERBOSE")) fprintf(stderr, "%zu copies\n", cr.size());
    if (!c.copies) {
        EXPECT_TRUE(cr.empty());
        return;
    }
    EXPECT_GE(cr.size(), 4u) << sc.s.log();
    for (const auto &r : cr) {
        EXPECT_EQ(r.src_y - r.y, kStep) << r.x << "," << r.y << " " << r.w << "x" << r.h;
        if (mode == Mode::Drag) {
            EXPECT_LE(r.x + r.w, kX + kW - kBar);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, ScrollScene,
                         ::testing::Values(PointerCase{"drag", Mode::Drag, {}, true},
                                           PointerCase{"drag_keys_only", Mode::Drag, {"-scrollcopyrect", "keys"}, false},
                                           PointerCase{"child", Mode::Child, {}, true},
                                           PointerCase{"moving", Mode::Moving, {}, true},
                                           PointerCase{"above", Mode::Covered, {}, true},
                                           PointerCase{"skip", Mode::Covered, {"-scr_skip", "scroller"}, false},
                                           PointerCase{"skip_key", Mode::Covered, {"-scr_skip", "KEY:scroller"}, false},
                                           PointerCase{"skip_mouse", Mode::Covered, {"-scr_skip", "MOUSE:scroller"}, true},
                                           PointerCase{"inc", Mode::Covered, {"-scr_skip", "*", "-scr_inc", "KEY:scroller"}, true},
                                           PointerCase{"inc_mouse", Mode::Covered, {"-scr_skip", "*", "-scr_inc", "MOUSE:scroller"}, false},
                                           PointerCase{"small_area", Mode::Covered, {"-scr_area", "300000"}, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A real xterm scrolling on Return sends its scrolls as copies too.
TEST(ScrollXterm, ReturnAtTheBottomScrollsByCopy) {
    Scene sc;
    ASSERT_TRUE(sc.x.ok());
    const std::string display = sc.x.display();
    // The shell says when its lines are out; the server starts after, and
    // its viewer then waits for the screen the terminal drew.
    char ready[] = "/tmp/tamrel-xterm-XXXXXX";
    ASSERT_TRUE(mkdtemp(ready));
    const std::string done = std::string(ready) + "/done";
    const std::string script = "seq 200; : > " + done + "; exec cat";
    Child term([&] {
        execlp("xterm", "xterm", "-display", display.c_str(), "-geometry", "80x30+50+50", "-title", "term", "-e", "sh",
               "-c", script.c_str(), (char *)nullptr);
    });
    ASSERT_TRUE(viewable(display, "term"));
    ASSERT_TRUE(wait_until([&] { return access(done.c_str(), F_OK) == 0; }, 10000));
    unlink(done.c_str());
    rmdir(ready);
    ASSERT_TRUE(sc.start()) << sc.s.log();
    Viewer &v = sc.v;
    // Keys go where the pointer is.
    v.pointer(200, 200, 0);
    ASSERT_TRUE(x_wait_pointer(display, 200, 200));
    for (int i = 0; i < 8; i++) {
        v.type_key(XK_Return);
        usleep(300 * 1000);
    }
    EXPECT_TRUE(wait_until([&] { return matches_x(v, display); }, 10000)) << sc.s.log();
    EXPECT_GE(v.copy_rects().size(), 4u) << sc.s.log();
}

// Another client holding the server grabbed never stalls the server, and
// detection works again once the grab ends.
TEST(ScrollGrab, AGrabElsewhereNeitherHangsNorEndsDetection) {
    Scene sc;
    ASSERT_TRUE(sc.x.ok());
    const std::string display = sc.x.display();
    Child app([&] { scroller_main(display, Mode::Covered); });
    ASSERT_TRUE(viewable(display, "scroller"));
    ASSERT_TRUE(sc.start()) << sc.s.log();
    Viewer &v = sc.v;
    // Whether the server answered a viewer while the X server was held.
    auto answered_while_grabbed = [&] {
        // A program of its own, started by exec: a child forked from this
        // process could wait for ever on a lock the viewer's thread held.
        Process grabber;
        std::string rest;
        EXPECT_TRUE(grabber.start({GRAB_SERVER_BIN, display}));
        EXPECT_TRUE(grabber.wait_line("grabbed", rest, 10000)) << grabber.stderr_text();
        v.pointer(kX + 100, kY + 60, 0);
        for (int i = 0; i < 3; i++) {
            v.type_key(XK_Down);
            usleep(300 * 1000);
        }
        const int before = v.updates();
        v.request_full_update();
        return wait_until([&] { return v.updates() > before; }, 5000);
    };
    // Xvfb holds back, until the grab ends, a request it had already read
    // from a grab-proof client when the grab began; so a grab that comes
    // just after one of the server's requests stops it anyway. A second
    // grab tells that apart from a server that waits out every grab.
    bool answered = answered_while_grabbed();
    if (!answered) answered = answered_while_grabbed();
    EXPECT_TRUE(answered) << sc.s.log();
    EXPECT_TRUE(wait_until([&] { return matches_x(v, display); }, 15000)) << sc.s.log();
    const size_t held = v.copy_rects().size();
    for (int i = 0; i < 8; i++) {
        v.type_key(XK_Down);
        usleep(300 * 1000);
    }
    EXPECT_TRUE(wait_until([&] { return matches_x(v, display); }, 10000)) << sc.s.log();
    EXPECT_GE(v.copy_rects().size(), held + 4) << sc.s.log();
}

}  // namespace
