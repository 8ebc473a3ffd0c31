// The 8-to-24-bit view over fake windows: the attribute, image and colour
// reads go through a fake layer, so mixed depths the test X server cannot
// show (8-bit windows on a 24-bit screen, 24- and 16-bit windows on an 8-bit
// one) are drawn from made-up pixels. An Xvfb gives the images their format.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <rfb/rfb.h>

// rfbregion.h carries no C++ linkage guard of its own.
extern "C" {
#include <rfb/rfbregion.h>
}

#include "8to24.h"
#include "options.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "unit_xvfb.h"
#include "win_utils.h"

namespace {

struct FakeWin {
    int depth, x, y, w, h;
    Colormap cmap;
    unsigned long value;  // every pixel the window holds
};
std::map<Window, FakeWin> *wins = nullptr;
std::map<Colormap, bool> *freed = nullptr;
Colormap root_colormap = 0x500;

int fake_attributes(Window w, XWindowAttributes *a) {
    memset(a, 0, sizeof *a);
    if (w == window) {
        a->depth = depth;
        a->colormap = root_colormap;
        a->visual = DefaultVisual(dpy, scr);
        a->map_state = IsViewable;
        a->width = dpy_x;
        a->height = dpy_y;
        return 1;
    }
    auto it = wins->find(w);
    if (it == wins->end()) return 0;
    a->depth = it->second.depth;
    a->colormap = it->second.cmap;
    a->visual = DefaultVisual(dpy, scr);
    a->map_state = IsViewable;
    a->width = it->second.w;
    a->height = it->second.h;
    return 1;
}
int fake_sub_image(Window w, int, int, int width, int height, XImage *dest) {
    auto it = wins->find(w);
    if (it == wins->end()) return 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) XPutPixel(dest, x, y, it->second.value);
    return 1;
}
// Cell i of every colormap is (i, 2i, 3i) mod 256; a freed one fails.
int fake_query_colors(Colormap c, XColor *colors, int n) {
    if ((*freed)[c]) return 0;
    for (int i = 0; i < n; i++) {
        const unsigned long p = colors[i].pixel;
        colors[i].red = (unsigned short)((p & 0xff) * 257);
        colors[i].green = (unsigned short)((2 * p & 0xff) * 257);
        colors[i].blue = (unsigned short)((3 * p & 0xff) * 257);
        if (c == root_colormap) colors[i].red = colors[i].green = colors[i].blue = 0;
    }
    return 1;
}
int fake_origin(Window w, int *x, int *y) {
    auto it = wins->find(w);
    if (it == wins->end()) return 0;
    *x = it->second.x;
    *y = it->second.y;
    return 1;
}

uint32_t rgb_of(unsigned i) { return ((i & 0xff) << 16) | ((2 * i & 0xff) << 8) | (3 * i & 0xff); }

class View8to24 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_name = unit::start_xvfb(&xvfb_pid); }
    static void TearDownTestSuite() { unit::stop_xvfb(xvfb_pid); }
    static std::string display_name;
    static pid_t xvfb_pid;

    std::map<Window, FakeWin> w_;
    std::map<Colormap, bool> freed_;
    std::vector<unsigned char> main_, view_;

    void SetUp() override {
        ASSERT_FALSE(display_name.empty()) << "Xvfb did not start";
        dpy = XOpenDisplay(display_name.c_str());
        ASSERT_NE(dpy, nullptr);
        scr = DefaultScreen(dpy);
        rootwin = window = RootWindow(dpy, scr);
        default_visual = DefaultVisual(dpy, scr);
        wins = &w_;
        freed = &freed_;
        cmap8to24_io = {fake_attributes, fake_sub_image, fake_query_colors, fake_origin};
        cmap8to24 = 1;
        main_red_max = main_green_max = main_blue_max = 255;
        main_red_shift = 16;
        main_green_shift = 8;
        main_blue_shift = 0;
        dpy_x = dpy_y = 64;
        xgetimage_8to24 = 1;
        forget_windows();
    }
    void TearDown() override {
        forget_windows();
        cmap8to24_io = cmap8to24_io_system;
        cmap8to24 = 0;
        main_fb = cmap8to24_fb = nullptr;
        root_cmap = 0;
        XCloseDisplay(dpy);
        dpy = nullptr;
    }
    // A display of depth d whose screen copy holds `fill` at every pixel.
    void display(int d, uint32_t fill) {
        depth = d;
        const int ps = d <= 8 ? 1 : (d <= 16 ? 2 : 4);
        main_bytes_per_line = dpy_x * ps;
        main_.assign((size_t)main_bytes_per_line * dpy_y, 0);
        for (int i = 0; i < dpy_x * dpy_y; i++) memcpy(&main_[(size_t)i * ps], &fill, (size_t)ps);
        view_.assign((size_t)dpy_x * dpy_y * 4, 0xee);
        main_fb = (char *)main_.data();
        cmap8to24_fb = (char *)view_.data();
        root_cmap = 0;
        set_root_cmap();
    }
    void track(Window win, const FakeWin &f) {
        w_[win] = f;
        XWindowAttributes a;
        fake_attributes(win, &a);
        X_LOCK;  // held by the window walk that calls it
        check_depth_win(win, win, &a);
        X_UNLOCK;
    }
    void forget_windows() {
        for (window8bpp_t &r : windows_8bpp) {
            if (r.clip_region) sraRgnDestroy(r.clip_region);
            memset(&r, 0, sizeof r);
        }
        w_.clear();
        // The view recomputes its regions at most every few milliseconds.
        usleep(5000);
    }
    uint32_t view(int x, int y) const { return ((const uint32_t *)view_.data())[y * dpy_x + x]; }
};
std::string View8to24::display_name;
pid_t View8to24::xvfb_pid = -1;

TEST_F(View8to24, WindowsOfOtherDepthsDrawnThroughTheirColours) {
    struct Case {
        const char *what;
        int display_depth;
        uint32_t fill;
        FakeWin win;
        bool nogetimage;
        uint32_t inside, outside;
    } cases[] = {
        {"8-bit window on a 24-bit screen", 24, 0x00102030, {8, 8, 8, 16, 16, 0x77, 7}, false, rgb_of(7), 0x102030},
        // The index rides in the top byte of each 24-bit pixel.
        {"nogetimage", 24, 0x09102030, {8, 8, 8, 16, 16, 0x77, 7}, true, 0x09000000 | rgb_of(9), 0x09102030},
        {"24-bit window on an 8-bit screen", 8, 3, {24, 8, 8, 16, 16, 0x78, 0x00abcdef}, false, 0xabcdef, 0},
        {"24-bit window on a 16-bit screen", 16, 3, {24, 8, 8, 16, 16, 0x78, 0x00123456}, false, 0x123456, 0},
        // Indices past the colour table draw black, never past the table.
        {"16-bit window on an 8-bit screen", 8, 3, {16, 8, 8, 16, 16, 0x79, 0x1234}, false, 0, 0},
        {"8-bit window on a 16-bit screen", 16, 3, {8, 8, 8, 16, 16, 0x7a, 200}, false, rgb_of(200), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        forget_windows();
        display(c.display_depth, c.fill);
        xgetimage_8to24 = c.nogetimage ? 0 : 1;
        track(0x1001, c.win);
        bpp8to24(0, 0, dpy_x, dpy_y);
        EXPECT_EQ(view(12, 12), c.inside) << std::hex << view(12, 12);
        EXPECT_EQ(view(23, 23), c.inside) << std::hex << view(23, 23);
        EXPECT_EQ(view(30, 30), c.outside) << std::hex << view(30, 30);
        EXPECT_EQ(view(7, 7), c.outside) << std::hex << view(7, 7);
    }
}

TEST_F(View8to24, VanishedWindowsAndFreedColormapsAreSkipped) {
    display(24, 0x00445566);
    track(0x1001, {8, 0, 0, 32, 32, 0x77, 7});
    track(0x1002, {8, 32, 32, 32, 32, 0x78, 9});
    freed_[0x78] = true;
    w_.erase(0x1001);  // destroyed before the redraw
    bpp8to24(0, 0, dpy_x, dpy_y);
    EXPECT_EQ(view(5, 5), 0x445566u);
    EXPECT_EQ(view(40, 40), 0x445566u);
    EXPECT_EQ(windows_8bpp[0].win, 0u);  // forgotten
    EXPECT_EQ(windows_8bpp[1].win, 0x1002u);
}

TEST_F(View8to24, SixtyFourWindowsAtMost) {
    display(24, 0);
    for (Window i = 0; i < 64; i++) track(0x2000 + i, {8, 0, 0, 4, 4, 0x77, 7});
    track(0x3000, {8, 0, 0, 4, 4, 0x77, 7});
    int stored = 0;
    for (const window8bpp_t &r : windows_8bpp) stored += r.win != 0;
    EXPECT_EQ(stored, 64);
    for (const window8bpp_t &r : windows_8bpp) EXPECT_NE(r.win, 0x3000u);
    // A record that is not viewable is reused for it.
    windows_8bpp[10].map_state = IsUnmapped;
    track(0x3000, {8, 0, 0, 4, 4, 0x77, 7});
    EXPECT_EQ(windows_8bpp[10].win, 0x3000u);
    // A depth-24 window on a 24-bit screen is an ordinary one.
    XWindowAttributes a;
    w_[0x4000] = {24, 0, 0, 4, 4, 0x77, 0};
    fake_attributes(0x4000, &a);
    EXPECT_EQ(check_depth_win(0x4000, 0x4000, &a), 0);
}

TEST_F(View8to24, ParkedWindowsShowNothingAndTheClipShiftsTheView) {
    display(24, 0x00102030);
    // Windows parked beyond the right and the lower edge have no visible
    // part; one on the screen keeps its own.
    track(0x1001, {8, 3000, 8, 16, 16, 0x77, 7});
    track(0x1002, {8, 8, 3000, 16, 16, 0x77, 7});
    track(0x1003, {8, 8, 8, 16, 16, 0x77, 7});
    EXPECT_EQ(get_8bpp_regions(0), 3);
    for (const window8bpp_t &r : windows_8bpp) {
        if (r.win == 0x1001 || r.win == 0x1002) {
            EXPECT_EQ(r.clip_region, nullptr) << std::hex << r.win;
        } else if (r.win == 0x1003) {
            EXPECT_NE(r.clip_region, nullptr);
        }
    }
    // Under -clip the view is the clip area: a window at root (18, 18)
    // shows at (8, 8).
    forget_windows();
    clipshift = 1;
    coff_x = coff_y = 10;
    display(24, 0x00102030);
    track(0x1004, {8, 18, 18, 16, 16, 0x77, 7});
    bpp8to24(0, 0, dpy_x, dpy_y);
    EXPECT_EQ(view(8, 8), rgb_of(7)) << std::hex << view(8, 8);
    EXPECT_EQ(view(23, 23), rgb_of(7)) << std::hex << view(23, 23);
    EXPECT_EQ(view(30, 30), 0x102030u) << std::hex << view(30, 30);
    clipshift = 0;
    coff_x = coff_y = 0;
}

TEST_F(View8to24, SettingsString) {
    char *saved = cmap8to24_str;
    struct Case {
        const char *str;
        int dbg;
        double poll, cachewin;
        int getimage, level2;
    } cases[] = {
        {"dbg=2,poll=0.2", 2, 0.2, 0.0, 1, 0},
        {"cachewin=3.5,level2", 0, 0.05, 3.5, 1, 1},
        {"nogetimage,junk,poll=0.5", 0, 0.0, 0.0, 0, 0},
        {"poll=0", 0, 0.0, 0.0, 1, 0},
    };
    for (const Case &c : cases) {
        cmap8to24_str = (char *)c.str;
        parse_8to24();
        EXPECT_EQ(db24, c.dbg) << c.str;
        EXPECT_DOUBLE_EQ(poll_8to24_delay, c.poll) << c.str;
        EXPECT_DOUBLE_EQ(cache_win, c.cachewin) << c.str;
        EXPECT_EQ(xgetimage_8to24, c.getimage) << c.str;
        EXPECT_EQ(level2_8to24, c.level2) << c.str;
    }
    cmap8to24_str = saved;
    db24 = 0;
    poll_8to24_delay = 0.05;
    cache_win = 0.0;
    xgetimage_8to24 = 1;
    level2_8to24 = 0;
}

}  // namespace
