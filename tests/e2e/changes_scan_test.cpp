// Changes on the X display reach the viewer: the tile scan with and without
// XDAMAGE hints, scaling and rotation of the served framebuffer.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"
#include "xpixels.h"

using namespace e2e;

namespace {

struct Rect {
    int x, y, w, h;
};

// Every pixel of r (and a one-pixel frame around it, clipped to the screen)
// is what the display holds: rgb inside, black around.
::testing::AssertionResult exact(Viewer &v, Rect r, unsigned rgb) {
    for (int y = r.y - 1; y <= r.y + r.h; y++) {
        for (int x = r.x - 1; x <= r.x + r.w; x++) {
            if (x < 0 || y < 0 || x >= v.width() || y >= v.height()) continue;
            const bool inside = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
            const long want = inside ? rgb : 0;
            if (v.pixel(x, y) != want) {
                return ::testing::AssertionFailure()
                       << "pixel " << x << "," << y << " is " << std::hex << v.pixel(x, y) << " not " << want;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

struct ScanCase {
    const char *name;
    const char *screen;
    std::vector<std::string> args;
};

void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

class ChangesScan : public ::testing::TestWithParam<ScanCase> {
protected:
    // A black screen served with the case's options and a viewer showing it.
    void serve_black(Xvfb &x, Server &s, Viewer &v) {
        const ScanCase &c = GetParam();
        ASSERT_TRUE(x.ok());
        W = std::stoi(c.screen);
        H = std::stoi(std::string(c.screen).substr(4));
        ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, W, H, 0));
        std::vector<std::string> args = {"-forever"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(s.start(x.display(), args)) << s.log();
        ASSERT_TRUE(v.connect(s.port()));
        ASSERT_TRUE(v.wait_pixel(5, 5, 0, 10000));
    }
    int W = 0, H = 0;
};

TEST_P(ChangesScan, DrawnRectanglesArrivePixelExact) {
    Xvfb x(GetParam().screen);
    Server s;
    Viewer v;
    ASSERT_NO_FATAL_FAILURE(serve_black(x, s, v));

    // Crosses tile borders both ways; its edges sit at odd offsets in tiles.
    const Rect red = {37, 45, 50, 70};
    ASSERT_TRUE(x_fill_rect(x.display(), red.x, red.y, red.w, red.h, 0xff0000));
    ASSERT_TRUE(v.wait_pixel(red.x, red.y, 0xff0000, 10000)) << s.log();
    ASSERT_TRUE(v.wait_pixel(red.x + red.w - 1, red.y + red.h - 1, 0xff0000, 10000));
    EXPECT_TRUE(exact(v, red, 0xff0000));

    // One pixel in the last, partial tile, found by the rotating scanline.
    ASSERT_TRUE(x_fill_rect(x.display(), W - 1, H - 1, 1, 1, 0x00ff00));
    EXPECT_TRUE(v.wait_pixel(W - 1, H - 1, 0x00ff00, 15000)) << s.log();

    // Taking the rectangle away again is a change as well.
    ASSERT_TRUE(x_fill_rect(x.display(), red.x, red.y, red.w, red.h, 0));
    EXPECT_TRUE(v.wait_pixel(red.x + 20, red.y + 30, 0, 10000));
    EXPECT_TRUE(exact(v, {red.x, red.y, 0, 0}, 0));
}

// The ways a pass reads the screen.
const std::vector<ScanCase> kReadModes = {
    {"xdamage", "640x480x24", {}},
    {"noxdamage", "640x480x24", {"-noxdamage"}},
    {"onetile_odd_size", "650x490x24", {"-noxdamage", "-onetile"}},
    {"noshm", "640x480x24", {"-noshm"}},
    {"fullscreen_reads", "640x480x24", {"-fs", "0.01"}},
};

std::vector<ScanCase> with_snapshot() {
    std::vector<ScanCase> v = kReadModes;
    v.push_back({"snapfb", "640x480x24", {"-snapfb"}});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Modes, ChangesScan, ::testing::ValuesIn(with_snapshot()),
                         [](const auto &info) { return std::string(info.param.name); });

// Bursts of small changes spread over many tile rows, close runs and lone
// tiles, drawn faster than a pass: whichever way a pass gathers its reads,
// the viewer ends equal to the screen.
class ChangesBurst : public ChangesScan {};

TEST_P(ChangesBurst, SmallChangesLeaveTheViewerEqualToTheScreen) {
    Xvfb x(GetParam().screen);
    Server s;
    Viewer v;
    v.set_remote_cursor(true);  // the cursor stays out of the pixels compared
    ASSERT_NO_FATAL_FAILURE(serve_black(x, s, v));
    Display *d = XOpenDisplay(x.display().c_str());
    ASSERT_NE(d, nullptr);
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    unsigned seed = 12345;
    auto next = [&](unsigned m) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % m;
    };
    for (int burst = 0; burst < 4; burst++) {
        for (int i = 0; i < 150; i++) {
            // Clusters near a few centres, some lone specks anywhere.
            const bool lone = next(5) == 0;
            const int cx = lone ? (int)next(W) : 80 + 160 * (int)next(4) + (int)next(60);
            const int cy = lone ? (int)next(H) : 60 + 120 * (int)next(4) + (int)next(50);
            const int w = 1 + (int)next(lone ? 3 : 40), h = 1 + (int)next(lone ? 3 : 40);
            XSetForeground(d, gc, noise(i, burst) | 0x010101);
            XFillRectangle(d, root, gc, cx, cy, (unsigned)w, (unsigned)h);
            if (i % 25 == 0) XFlush(d);
        }
        XSync(d, False);
        EXPECT_TRUE(wait_until([&] { return shows_x_screen(v, x.display(), W, H); }, 20000))
            << "burst " << burst << "\n" << s.log();
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(Modes, ChangesBurst, ::testing::ValuesIn(kReadModes),
                         [](const auto &info) { return std::string(info.param.name); });

struct ScaleCase {
    const char *name;
    const char *arg;
    int w, h;
    // Served pixels and their expected colours, before and after a change.
    std::vector<std::pair<Rect, unsigned>> before, after;
};

void PrintTo(const ScaleCase &c, std::ostream *os) { *os << c.name; }

class ChangesScale : public ::testing::TestWithParam<ScaleCase> {};

// On 640x480, red at 101..140 and later white at 200..239 (both ways).
TEST_P(ChangesScale, ServedSizeAndPixelsFollowTheFactor) {
    const ScaleCase &c = GetParam();
    Xvfb x("640x480x24");
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0));
    ASSERT_TRUE(x_fill_rect(x.display(), 101, 101, 40, 40, 0xff0000));
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever", "-scale", c.arg})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_EQ(v.width(), c.w);
    EXPECT_EQ(v.height(), c.h);
    for (const auto &[r, rgb] : c.before)
        EXPECT_TRUE(v.wait_pixel(r.x, r.y, rgb, 10000)) << r.x << "," << r.y << ": " << std::hex << v.pixel(r.x, r.y);
    ASSERT_TRUE(x_fill_rect(x.display(), 200, 200, 40, 40, 0xffffff));
    for (const auto &[r, rgb] : c.after) EXPECT_TRUE(v.wait_pixel(r.x, r.y, rgb, 10000)) << r.x << "," << r.y;
}

INSTANTIATE_TEST_SUITE_P(
    Factors, ChangesScale,
    ::testing::Values(
        // 2x2 means, truncated: one red pixel of four gives 0x3f.
        ScaleCase{"half", "1/2", 320, 240,
                  {{{50, 50, 1, 1}, 0x3f0000}, {{60, 60, 1, 1}, 0xff0000}, {{49, 60, 1, 1}, 0}},
                  {{{110, 110, 1, 1}, 0xffffff}}},
        // Nearest pixel: served column i shows source column (int)(i * 4 / 3).
        ScaleCase{"three_quarters_nb", "3/4:nb", 480, 360,
                  {{{76, 76, 1, 1}, 0xff0000}, {{75, 80, 1, 1}, 0}, {{80, 75, 1, 1}, 0}},
                  {{{160, 160, 1, 1}, 0xffffff}}},
        ScaleCase{"width_to_multiple_of_4", "0.51", 328, 244, {}, {}},
        ScaleCase{"n4_keeps_width", "0.51:n4", 326, 244, {}, {}},
        ScaleCase{"size_form", "320x200", 320, 200, {}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

struct RotateCase {
    const char *name;
    const char *arg;
    int w, h;
    int mode;  // where source (x, y) of the 640x480 screen is served
};

void rotated(int mode, int x, int y, int &xo, int &yo) {
    const int Dx = 640, Dy = 480;
    switch (mode) {
    case 1: xo = Dx - x - 1; yo = y; break;
    case 2: xo = x; yo = Dy - y - 1; break;
    case 3: xo = Dx - x - 1; yo = Dy - y - 1; break;
    case 4: xo = Dy - y - 1; yo = x; break;
    default: xo = y; yo = Dx - x - 1; break;  // -90
    }
}

void PrintTo(const RotateCase &c, std::ostream *os) { *os << c.name; }

class ChangesRotate : public ::testing::TestWithParam<RotateCase> {};

TEST_P(ChangesRotate, DrawnCornerLandsInPlace) {
    const RotateCase &c = GetParam();
    Xvfb x("640x480x24");
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0));
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 20, 10, 0xff0000));
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever", "-rotate", c.arg})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_EQ(v.width(), c.w);
    EXPECT_EQ(v.height(), c.h);
    int xo, yo;
    rotated(c.mode, 0, 0, xo, yo);
    EXPECT_TRUE(v.wait_pixel(xo, yo, 0xff0000, 10000)) << "corner at " << xo << "," << yo;
    rotated(c.mode, 30, 2, xo, yo);
    EXPECT_EQ(v.pixel(xo, yo), 0);
    // A later change near the opposite corner follows the same map.
    ASSERT_TRUE(x_fill_rect(x.display(), 630, 470, 10, 10, 0x00ff00));
    rotated(c.mode, 639, 479, xo, yo);
    EXPECT_TRUE(v.wait_pixel(xo, yo, 0x00ff00, 10000)) << "corner at " << xo << "," << yo;
    rotated(c.mode, 629, 479, xo, yo);
    EXPECT_EQ(v.pixel(xo, yo), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ChangesRotate,
                         ::testing::Values(RotateCase{"x", "x", 640, 480, 1}, RotateCase{"y", "y", 640, 480, 2},
                                           RotateCase{"xy", "xy", 640, 480, 3},
                                           RotateCase{"plus90", "+90", 480, 640, 4},
                                           RotateCase{"minus90", "-90", 480, 640, 7}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// With XDAMAGE the pause between polls does not delay a change: the damage
// report wakes the loop, and the update goes out once its short deferral ends.
TEST(ChangesWake, ScreenDamageCutsALongPauseShort) {
    Xvfb x("640x480x24");
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0));
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever", "-wait", "5000", "-defer", "1"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    ASSERT_TRUE(v.wait_pixel(5, 5, 0, 10000));
    ASSERT_TRUE(wait_until([&] { return s.log().find("created   xdamage object") != std::string::npos; }, 12000))
        << s.log();
    for (unsigned rgb : {0xff0000u, 0x0000ffu}) {
        ASSERT_TRUE(x_fill_rect(x.display(), 100, 100, 40, 30, rgb));
        // Well inside one 5 s pause.
        EXPECT_TRUE(v.wait_pixel(110, 110, rgb, 2500)) << std::hex << rgb << "\n" << s.log();
    }
}
