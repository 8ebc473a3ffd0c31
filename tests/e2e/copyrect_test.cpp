// Copy rectangles end to end: wireframe window drags by a viewer, the CR:
// remote command, screen repair and the pointer pacing modes, on Xvfb with a
// noise window that moves itself by its title strip (there is no window
// manager, so a window is its own frame).

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"
#include "xpixels.h"

using namespace e2e;

namespace {

const int W = 1024, H = 768;
const unsigned kRoot = 0x204060;
const int kStrip = 20;  // the noise window's title strip


struct Win {
    int x, y, w, h;
    bool noise;  // else plain grey
};

// The X client: maps the windows in order (later ones on top); the first
// one shows noise and moves itself while dragged by its title strip.
void client_main(const std::string &display, const std::vector<Win> &wins) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) _exit(1);
    const int s = DefaultScreen(d);
    std::vector<Window> ids;
    for (size_t i = 0; i < wins.size(); i++) {
        const Win &w = wins[i];
        XSetWindowAttributes a;
        a.background_pixel = w.noise ? 0 : 0x808080;
        a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | Button1MotionMask;
        Window id = XCreateWindow(d, RootWindow(d, s), w.x, w.y, (unsigned)w.w, (unsigned)w.h, 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
        if (i == 0) XStoreName(d, id, "noisewin");
        ids.push_back(id);
    }
    for (Window id : ids) XMapWindow(d, id);
    XFlush(d);
    const Win &n = wins[0];
    XImage *img = XCreateImage(d, DefaultVisual(d, s), (unsigned)DefaultDepth(d, s), ZPixmap, 0, nullptr,
                               (unsigned)n.w, (unsigned)n.h, 32, 0);
    img->data = (char *)malloc((size_t)img->bytes_per_line * n.h);
    for (int y = 0; y < n.h; y++)
        for (int x = 0; x < n.w; x++) XPutPixel(img, x, y, y < kStrip ? 0x3050d0 : noise(x, y));
    GC gc = XCreateGC(d, ids[0], 0, nullptr);
    bool dragging = false;
    int gx = 0, gy = 0, wx = n.x, wy = n.y;
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.xany.window != ids[0]) continue;
        if (e.type == Expose) {
            XPutImage(d, ids[0], gc, img, e.xexpose.x, e.xexpose.y, e.xexpose.x, e.xexpose.y,
                      (unsigned)e.xexpose.width, (unsigned)e.xexpose.height);
        } else if (e.type == ButtonPress && e.xbutton.button == Button1 && e.xbutton.y < kStrip) {
            dragging = true;
            gx = e.xbutton.x_root - wx;
            gy = e.xbutton.y_root - wy;
        } else if (e.type == MotionNotify && dragging) {
            while (XCheckTypedWindowEvent(d, ids[0], MotionNotify, &e)) {
            }
            wx = e.xmotion.x_root - gx;
            wy = e.xmotion.y_root - gy;
            XMoveWindow(d, ids[0], wx, wy);
        } else if (e.type == ButtonRelease) {
            dragging = false;
        }
        XFlush(d);
    }
}

class XClientProc {
public:
    XClientProc(const std::string &display, const std::vector<Win> &wins) {
        pid_ = fork();
        if (pid_ == 0) client_main(display, wins);
    }
    ~XClientProc() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};


// Pixels where the viewer differs from want (w x h); stops counting at 50.
int differences(Viewer &v, const std::vector<unsigned> &want, int w, int h) {
    int bad = 0;
    for (int y = 0; y < h && bad < 50; y++)
        for (int x = 0; x < w && bad < 50; x++) {
            const bool diff = v.pixel(x, y) != (long)want[(size_t)y * w + x];
            if (diff && bad == 0 && getenv("E2E_VERBOSE"))
                fprintf(stderr, "differs at %d,%d: %06lx want %06x\n", x, y, v.pixel(x, y), want[(size_t)y * w + x]);
            bad += diff;
        }
    return bad;
}

std::vector<unsigned> viewer_pixels(Viewer &v) {
    const int w = v.width(), h = v.height();
    std::vector<unsigned> out((size_t)w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) out[(size_t)y * w + x] = (unsigned)v.pixel(x, y);
    return out;
}

bool viewer_matches_x(Viewer &v, const std::string &display, int timeout_ms) {
    return wait_until([&] { return differences(v, x_screen(display, W, H), W, H) == 0; }, timeout_ms);
}

// A second viewer that connects now gets the served framebuffer whole; the
// first must show the same.
bool viewer_matches_fresh(Viewer &v, int port, int timeout_ms) {
    Viewer fresh;
    fresh.set_encodings("zrle hextile raw");
    fresh.set_remote_cursor(true);
    if (!fresh.connect(port)) return false;
    if (!wait_until([&] { return fresh.updates() > 0 && fresh.pixel(fresh.width() - 1, fresh.height() - 1) >= 0; },
                    10000))
        return false;
    const int w = v.width(), h = v.height();
    return wait_until([&] { return differences(v, viewer_pixels(fresh), w, h) == 0; }, timeout_ms);
}

CommandResult remote(const std::string &display, const std::string &cmd) {
    return run_command({tamrel_binary(), "-display", display, "-R", cmd, "-sync"}, {}, 15000);
}

struct Rig {
    Xvfb x{"1024x768x24"};
    Server s;
    Viewer v;
    std::unique_ptr<XClientProc> client;

    std::string why;  // what failed in start()

    bool start(const std::vector<std::string> &args, const std::vector<Win> &wins) {
        if (!x.ok()) return fail("no Xvfb");
        CommandResult r = run_command({"xsetroot", "-display", x.display(), "-solid", "#204060"});
        if (r.status != 0) return fail("xsetroot: " + r.err);
        if (!wins.empty()) {
            client = std::make_unique<XClientProc>(x.display(), wins);
            int wx, wy;
            if (!x_wait_viewable(x.display(), "noisewin", 10000, &wx, &wy)) return fail("no noise window");
        }
        std::vector<std::string> a = {"-shared", "-forever"};
        if (getenv("E2E_VERBOSE")) a.push_back("-dwf");
        a.insert(a.end(), args.begin(), args.end());
        if (!s.start(x.display(), a)) return fail("server (status " + std::to_string(s.stop()) + "): " + s.log());
        // Lossless encodings: noise must arrive exact.
        v.set_encodings("copyrect zrle hextile raw");
        v.set_remote_cursor(true);
        if (!v.connect(s.port())) return fail("viewer: " + s.log());
        if (!wait_until([&] { return v.updates() > 0; }, 10000)) return fail("no update: " + s.log());
        return true;
    }
    bool fail(const std::string &w) {
        why = w;
        return false;
    }
};

// Drags from (px, py) by (dx, dy) in steps, as a person would, then holds
// the button there (a hand is never quite still: the position is sent again
// every 50 ms) until mid returns true or a second passes.
void drag(Viewer &v, int px, int py, int dx, int dy, const std::function<bool()> &mid = nullptr) {
    v.pointer(px, py, 0);
    usleep(100 * 1000);
    v.pointer(px, py, 1);
    const int steps = 20;
    for (int i = 1; i <= steps; i++) {
        v.pointer(px + dx * i / steps, py + dy * i / steps, 1);
        usleep(30 * 1000);
    }
    for (int i = 0; i < 20; i++) {
        v.pointer(px + dx, py + dy, 1);
        usleep(50 * 1000);
        if (!mid || mid()) break;
    }
    v.pointer(px + dx, py + dy, 0);
}

Viewer::CopyRect covering(const std::vector<Viewer::CopyRect> &v) {
    Viewer::CopyRect u{0, 0, 0, 0, 0, 0};
    if (v.empty()) return u;
    int x1 = v[0].x, y1 = v[0].y, x2 = v[0].x + v[0].w, y2 = v[0].y + v[0].h;
    for (auto &c : v) {
        x1 = std::min(x1, c.x);
        y1 = std::min(y1, c.y);
        x2 = std::max(x2, c.x + c.w);
        y2 = std::max(y2, c.y + c.h);
    }
    return {x1, y1, x2 - x1, y2 - y1, v[0].src_x - (v[0].x - x1), v[0].src_y - (v[0].y - y1)};
}

const Win kNoise{100, 100, 300, 200, true};

struct DragCase {
    const char *name;
    std::vector<std::string> args;
    Viewer::CopyRect want;  // the copy in served coordinates
    int px, py, dx, dy;     // the drag in the viewer's coordinates
};

std::ostream &operator<<(std::ostream &o, const DragCase &c) { return o << c.name; }

class WireframeDrag : public ::testing::TestWithParam<DragCase> {};

TEST_P(WireframeDrag, OutlineWhileDraggingThenOneCopyAndAnExactScreen) {
    const DragCase &c = GetParam();
    Rig t;
    ASSERT_TRUE(t.start(c.args, {kNoise})) << t.why;
    const bool plain = c.args.empty() || c.args[0] == "-threads";
    if (plain) {
        ASSERT_TRUE(viewer_matches_x(t.v, t.x.display(), 10000));
    }
    bool outline = false, inside_clear = false, no_copy_yet = false;
    drag(t.v, c.px, c.py, c.dx, c.dy, [&] {
        if (!plain) return true;
        // Mid-drag: the outline at the new place, nothing of the window inside it.
        outline = t.v.pixel(400 + 20, 300 + 1) == 0xffffff && t.v.pixel(400 + 20, 300) == 0;
        inside_clear = t.v.pixel(550, 400) == (long)kRoot;
        no_copy_yet = t.v.copy_rects().empty();
        return outline;
    });
    if (plain) {
        EXPECT_TRUE(outline);
        EXPECT_TRUE(inside_clear);
        EXPECT_TRUE(no_copy_yet);
    }
    ASSERT_TRUE(wait_until([&] { return !t.v.copy_rects().empty(); }, 8000)) << t.s.log();
    const auto u = covering(t.v.copy_rects());
    EXPECT_EQ(u.x, c.want.x);
    EXPECT_EQ(u.y, c.want.y);
    EXPECT_EQ(u.w, c.want.w);
    EXPECT_EQ(u.h, c.want.h);
    EXPECT_EQ(u.src_x, c.want.src_x);
    EXPECT_EQ(u.src_y, c.want.src_y);
    if (plain) {
        EXPECT_TRUE(viewer_matches_x(t.v, t.x.display(), 10000));
    } else {
        EXPECT_TRUE(viewer_matches_fresh(t.v, t.s.port(), 10000));
    }
    EXPECT_TRUE(t.s.proc().running());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WireframeDrag,
    ::testing::Values(DragCase{"plain", {}, {400, 300, 300, 200, 100, 100}, 250, 110, 300, 200},
                      DragCase{"threads", {"-threads"}, {400, 300, 300, 200, 100, 100}, 250, 110, 300, 200},
                      DragCase{"scaled", {"-scale", "1/2"}, {200, 150, 150, 100, 50, 50}, 125, 55, 150, 100},
                      // 90 degrees: x' = 767 - y, y' = x; the offset (300, 200) turns into (-200, 300).
                      DragCase{"rotated", {"-rotate", "+90"}, {268, 400, 200, 300, 468, 100}, 657, 250, -200, 300}),
    [](const auto &info) { return std::string(info.param.name); });

struct CoverCase {
    const char *mode;
    bool copies;
};

class WireframeCovered : public ::testing::TestWithParam<CoverCase> {};

TEST_P(WireframeCovered, CopiesOnlyWhatNoWindowCovered) {
    const CoverCase &c = GetParam();
    Rig t;
    // A plain window over the right third of the noise window's old place.
    const Win cover{300, 150, 150, 100, false};
    ASSERT_TRUE(t.start({"-wirecopyrect", c.mode}, {kNoise, cover})) << t.why;
    ASSERT_TRUE(viewer_matches_x(t.v, t.x.display(), 10000));
    drag(t.v, 150, 110, 300, 200);
    if (c.copies) {
        ASSERT_TRUE(wait_until([&] { return !t.v.copy_rects().empty(); }, 8000));
        for (auto &r : t.v.copy_rects()) {
            // No copied source pixel lies under the cover.
            const bool overlap = r.src_x < cover.x + cover.w && r.src_x + r.w > cover.x &&
                                 r.src_y < cover.y + cover.h && r.src_y + r.h > cover.y;
            EXPECT_FALSE(overlap) << r.src_x << "," << r.src_y << " " << r.w << "x" << r.h;
        }
    }
    EXPECT_TRUE(viewer_matches_x(t.v, t.x.display(), 10000));
    if (!c.copies) {
        EXPECT_TRUE(t.v.copy_rects().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, WireframeCovered, ::testing::Values(CoverCase{"always", true}, CoverCase{"top", false}),
                         [](const auto &info) { return std::string(info.param.mode); });

TEST(WireframeGrid, ThousandsOfCopyRectanglesArriveWhole) {
    Rig t;
    std::vector<Win> wins = {{100, 100, 400, 400, true}};
    // 48 x 48 small windows over the noise window's body cut its copy into
    // more rectangles than one update can carry.
    for (int i = 0; i < 48; i++)
        for (int j = 0; j < 48; j++) wins.push_back({110 + 8 * i, 110 + 8 * j, 2, 2, false});
    // The drag must be seen from its start: on a busy machine the viewer's
    // next motion or the client's first move can come later than the default
    // wait of 0.15-0.3 s that ends an episode, and a later episode copies only
    // from where the window had got to by then.
    ASSERT_TRUE(t.start({"-wireframe", "0xff,2,0,32+8+8+8,all,2+4+30+0.125"}, wins)) << t.why;
    ASSERT_TRUE(viewer_matches_x(t.v, t.x.display(), 15000));
    drag(t.v, 300, 105, 301, 201);
    ASSERT_TRUE(wait_until([&] { return t.v.copy_rects().size() > 2300; }, 15000))
        << t.v.copy_rects().size() << t.s.log();
    EXPECT_TRUE(viewer_matches_x(t.v, t.x.display(), 15000));
    EXPECT_TRUE(t.s.proc().running());
}

struct CrCase {
    const char *name;
    std::vector<std::string> args;
    Viewer::CopyRect want;
};

std::ostream &operator<<(std::ostream &o, const CrCase &c) { return o << c.name; }

class RemoteCopyRect : public ::testing::TestWithParam<CrCase> {};

TEST_P(RemoteCopyRect, ArrivesAsOneExactCopy) {
    const CrCase &c = GetParam();
    Rig t;
    ASSERT_TRUE(t.start(c.args, {})) << t.why;
    // Something to copy: a red block under the source.
    ASSERT_TRUE(x_fill_rect(t.x.display(), 150, 150, 200, 200, 0xff0000));
    ASSERT_TRUE(wait_until([&] { return t.v.copy_rects().empty() && t.v.updates() > 1; }, 5000));
    // The block has reached the viewer where the copy will land, so no
    // update of it is still pending to merge with the copy.
    ASSERT_TRUE(t.v.wait_pixel(c.want.x + c.want.w / 2, c.want.y + c.want.h / 2, 0xff0000, 5000)) << t.s.log();
    CommandResult r = remote(t.x.display(), "CR:100x100+200+200,10,10");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_until([&] { return !t.v.copy_rects().empty(); }, 5000)) << t.s.log();
    const auto v = t.v.copy_rects();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].x, c.want.x);
    EXPECT_EQ(v[0].y, c.want.y);
    EXPECT_EQ(v[0].w, c.want.w);
    EXPECT_EQ(v[0].h, c.want.h);
    EXPECT_EQ(v[0].src_x, c.want.src_x);
    EXPECT_EQ(v[0].src_y, c.want.src_y);
    EXPECT_TRUE(viewer_matches_fresh(t.v, t.s.port(), 10000));
}

INSTANTIATE_TEST_SUITE_P(Modes, RemoteCopyRect,
                         ::testing::Values(CrCase{"plain", {}, {200, 200, 100, 100, 190, 190}},
                                           CrCase{"scaled", {"-scale", "1/2"}, {100, 100, 50, 50, 95, 95}},
                                           CrCase{"rotated", {"-rotate", "+90"}, {468, 200, 100, 100, 478, 190}}),
                         [](const auto &info) { return std::string(info.param.name); });

struct FixCase {
    const char *name;
    const char *fixscreen;
    bool copy_first;
    bool resends;
};

class FixScreen : public ::testing::TestWithParam<FixCase> {};

TEST_P(FixScreen, ResendsAStillScreen) {
    const FixCase &c = GetParam();
    Rig t;
    ASSERT_TRUE(t.start({"-fixscreen", c.fixscreen}, {})) << t.why;
    usleep(500 * 1000);
    if (c.copy_first) {
        ASSERT_EQ(remote(t.x.display(), "CR:100x100+200+200,10,10").status, 0);
        ASSERT_TRUE(wait_until([&] { return !t.v.copy_rects().empty(); }, 5000));
        usleep(100 * 1000);
    }
    const int before = t.v.updates();
    // Nothing changes on the screen: only the repair sends anything.
    EXPECT_EQ(wait_until([&] { return t.v.updates() > before; }, 4000), c.resends) << t.s.log();
}

INSTANTIATE_TEST_SUITE_P(Items, FixScreen,
                         ::testing::Values(FixCase{"V", "V=2", false, true}, FixCase{"X", "X=2", false, true},
                                           FixCase{"C", "C=1", true, true}, FixCase{"off", "V=0", true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A drag by the person at the display (XTEST from a client of its own).
void local_drag(const std::string &display, int px, int py, int dx, int dy) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return;
    const int s = DefaultScreen(d);
    XTestFakeMotionEvent(d, s, px, py, CurrentTime);
    XSync(d, False);
    usleep(200 * 1000);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    usleep(100 * 1000);
    for (int i = 1; i <= 20; i++) {
        XTestFakeMotionEvent(d, s, px + dx * i / 20, py + dy * i / 20, CurrentTime);
        XSync(d, False);
        usleep(30 * 1000);
    }
    usleep(100 * 1000);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

class LocalDrag : public ::testing::TestWithParam<bool> {};

TEST_P(LocalDrag, IsFollowedUnlessLocalWatchingIsOff) {
    const bool watch = GetParam();
    Rig t;
    ASSERT_TRUE(t.start(watch ? std::vector<std::string>{} : std::vector<std::string>{"-nowireframelocal"}, {kNoise}))
        << t.why;
    ASSERT_TRUE(viewer_matches_x(t.v, t.x.display(), 10000));
    local_drag(t.x.display(), 250, 110, 300, 200);
    EXPECT_TRUE(viewer_matches_x(t.v, t.x.display(), 10000));
    const auto v = t.v.copy_rects();
    if (watch) {
        ASSERT_EQ(v.size(), 1u) << t.s.log();
        EXPECT_EQ(v[0].x, 400);
        EXPECT_EQ(v[0].y, 300);
        EXPECT_EQ(v[0].src_x, 100);
        EXPECT_EQ(v[0].src_y, 100);
    } else {
        EXPECT_TRUE(v.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Watch, LocalDrag, ::testing::Values(true, false),
                         [](const auto &info) { return std::string(info.param ? "on" : "off"); });

class PointerMode : public ::testing::TestWithParam<int> {};

TEST_P(PointerMode, OpaqueDragLeavesTheWindowAtThePointer) {
    Rig t;
    ASSERT_TRUE(t.start({"-nowf", "-pointer_mode", std::to_string(GetParam())}, {kNoise})) << t.why;
    drag(t.v, 250, 110, 200, 150);
    int wx = 0, wy = 0;
    EXPECT_TRUE(wait_until(
        [&] { return x_wait_viewable(t.x.display(), "noisewin", 1000, &wx, &wy) && wx == 300 && wy == 250; }, 5000))
        << wx << "," << wy;
    EXPECT_TRUE(viewer_matches_x(t.v, t.x.display(), 10000));
}

INSTANTIATE_TEST_SUITE_P(Modes, PointerMode, ::testing::Values(1, 2, 3, 4));

}  // namespace
