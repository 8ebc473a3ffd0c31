// The 8-to-24-bit view: windows with colormaps of their own (on an 8-bit
// screen) and windows of another depth (on a 24-bit screen) as a viewer sees
// them.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// A test client holding windows with one private colormap whose cell 5 is
// `own`; the root colormap's cell 5 is read into root5.
struct PrivateColours {
    Display *d = nullptr;
    Colormap cmap = 0;
    unsigned own = 0, root5 = 0;
    std::vector<Window> wins;
    PrivateColours(const std::string &display, unsigned rgb) : own(rgb) {
        d = XOpenDisplay(display.c_str());
        if (!d) return;
        const int s = DefaultScreen(d);
        XColor c;
        c.pixel = 5;
        XQueryColor(d, DefaultColormap(d, s), &c);
        root5 = ((c.red >> 8) << 16) | ((c.green >> 8) << 8) | (c.blue >> 8);
        cmap = XCreateColormap(d, RootWindow(d, s), DefaultVisual(d, s), AllocAll);
        for (unsigned long i = 0; i < 256; i++) {
            XColor x;
            x.pixel = i;
            x.red = x.green = x.blue = (unsigned short)(i * 257);
            if (i == 5) {
                x.red = (unsigned short)(((rgb >> 16) & 0xff) * 257);
                x.green = (unsigned short)(((rgb >> 8) & 0xff) * 257);
                x.blue = (unsigned short)((rgb & 0xff) * 257);
            }
            x.flags = DoRed | DoGreen | DoBlue;
            XStoreColor(d, cmap, &x);
        }
        XSync(d, False);
    }
    ~PrivateColours() {
        if (d) XCloseDisplay(d);
    }
    Window add(int x, int y, int w, int h) {
        const int s = DefaultScreen(d);
        XSetWindowAttributes a;
        a.colormap = cmap;
        a.background_pixel = 5;
        a.border_pixel = 0;
        a.override_redirect = True;
        Window win = XCreateWindow(d, RootWindow(d, s), x, y, (unsigned)w, (unsigned)h, 0, DefaultDepth(d, s),
                                   InputOutput, DefaultVisual(d, s),
                                   CWColormap | CWBackPixel | CWBorderPixel | CWOverrideRedirect, &a);
        XMapWindow(d, win);
        XSync(d, False);
        wins.push_back(win);
        return win;
    }
    void destroy_all() {
        for (Window w : wins) XDestroyWindow(d, w);
        wins.clear();
        XSync(d, False);
    }
};

// An 8-bit screen with a 60x40 window at (20, 20) whose own colormap shows it magenta.
struct MagentaWindowScreen {
    Xvfb x{"320x240x8"};
    PrivateColours pc{x.ok() ? x.display() : ":31999", 0xff00ff};
    MagentaWindowScreen() {
        if (ok()) pc.add(20, 20, 60, 40);
    }
    bool ok() const { return x.ok() && pc.d; }
};

TEST(EightToTwentyFour, PrivateColormapWindowsInTheirOwnColours) {
    Xvfb x("320x240x8");
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(run_command({"xsetroot", "-display", x.display(), "-solid", "white"}).status, 0);
    PrivateColours pc(x.display(), 0x00ff00);
    ASSERT_TRUE(pc.d);
    ASSERT_NE(pc.root5, pc.own);
    pc.add(20, 20, 60, 40);

    {
        // Without the view the window shows through the root colormap.
        Server s;
        ASSERT_TRUE(s.start(x.display(), {"-nopw", "-nocursor"})) << s.log();
        Viewer v;
        ASSERT_TRUE(v.connect(s.port()));
        EXPECT_TRUE(v.wait_pixel(40, 30, pc.root5, 10000)) << std::hex << v.pixel(40, 30);
    }

    // The window walk runs only after a pause between scan passes; passes
    // every 100 ms leave it one.
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-nopw", "-nocursor", "-forever", "-wait", "100", "-8to24", "dbg=1"}));
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_TRUE(v.wait_pixel(40, 30, 0x00ff00, 10000)) << std::hex << v.pixel(40, 30);
    EXPECT_TRUE(v.wait_pixel(150, 150, 0xffffff, 5000)) << std::hex << v.pixel(150, 150);
    EXPECT_TRUE(log_has(s, "new/now_vis: 0x"));

    // One mapped while served is found and drawn in its own colour too.
    pc.add(200, 100, 50, 50);
    EXPECT_TRUE(v.wait_pixel(225, 125, 0x00ff00, 10000)) << std::hex << v.pixel(225, 125);

    // 65 windows vanish at once: the 65th was refused a record, the server
    // lives on and the root shows again where they were.
    pc.destroy_all();
    for (int i = 0; i < 65; i++) pc.add((i % 13) * 24, 2 + (i / 13) * 24, 20, 20);
    EXPECT_TRUE(log_has(s, "multivis: CANNOT STORE"));
    EXPECT_TRUE(v.wait_pixel(24 * 11 + 10, 24 * 4 + 12, 0x00ff00, 10000));  // the 64th
    EXPECT_TRUE(v.wait_pixel(24 * 12 + 10, 24 * 4 + 12, pc.root5, 10000));  // the 65th, untracked
    pc.destroy_all();
    for (int i = 0; i < 65; i++) {
        const int px = (i % 13) * 24 + 10, py = 2 + (i / 13) * 24 + 10;
        EXPECT_TRUE(v.wait_pixel(px, py, 0xffffff, 10000)) << i << " " << std::hex << v.pixel(px, py);
    }

    // Quick churn: windows made and destroyed between passes.
    for (int round = 0; round < 30; round++) {
        pc.add(100 + round, 100, 30, 30);
        if (round % 3 == 0) pc.destroy_all();
    }
    pc.destroy_all();
    pc.add(150, 60, 40, 40);
    EXPECT_TRUE(v.wait_pixel(170, 80, 0x00ff00, 10000)) << std::hex << v.pixel(170, 80);
    EXPECT_TRUE(v.wait_pixel(115, 115, 0xffffff, 10000)) << std::hex << v.pixel(115, 115);
    EXPECT_TRUE(s.proc().running());
    EXPECT_FALSE(v.dead());
}

TEST(EightToTwentyFour, TurnedOnAndOffByRemoteControl) {
    MagentaWindowScreen m;
    ASSERT_TRUE(m.ok());
    Xvfb &x = m.x;
    PrivateColours &pc = m.pc;
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-nopw", "-nocursor", "-forever", "-wait", "100"}));
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_TRUE(v.wait_pixel(40, 30, pc.root5, 10000)) << std::hex << v.pixel(40, 30);
    auto remote = [&](const std::string &cmd) {
        return run_command({tamrel_binary(), "-display", x.display(), "-R", cmd}, {}, 15000).status;
    };
    ASSERT_TRUE(wait_until([&] { return remote("8to24") == 0 && s.log().find("turning on -8to24") != std::string::npos; },
                           15000));
    EXPECT_TRUE(v.wait_pixel(40, 30, 0xff00ff, 10000)) << std::hex << v.pixel(40, 30);
    EXPECT_EQ(remote("no8to24"), 0);
    EXPECT_TRUE(v.wait_pixel(40, 30, pc.root5, 10000)) << std::hex << v.pixel(40, 30);
}

TEST(EightToTwentyFour, RotatedViewOfAnEightBitScreen) {
    MagentaWindowScreen m;
    ASSERT_TRUE(m.ok());
    Server s;
    ASSERT_TRUE(s.start(m.x.display(), {"-nopw", "-nocursor", "-forever", "-8to24", "-rotate", "xy"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    // Turned half round: (40, 30) is seen at (279, 209).
    EXPECT_TRUE(v.wait_pixel(279, 209, 0xff00ff, 10000)) << std::hex << v.pixel(279, 209);
    EXPECT_TRUE(v.wait_pixel(240, 180, 0xff00ff, 5000)) << std::hex << v.pixel(240, 180);
}

TEST(EightToTwentyFour, DepthThirtyTwoWindowOnTwentyFourBitScreen) {
    Xvfb x("320x240x24");
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(run_command({"xsetroot", "-display", x.display(), "-solid", "#000080"}).status, 0);
    Display *d = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(d);
    XVisualInfo vi;
    ASSERT_TRUE(XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &vi));
    XSetWindowAttributes a;
    a.colormap = XCreateColormap(d, DefaultRootWindow(d), vi.visual, AllocNone);
    a.background_pixel = 0xff123456;
    a.border_pixel = 0;
    a.override_redirect = True;
    Window w = XCreateWindow(d, DefaultRootWindow(d), 30, 30, 80, 60, 0, 32, InputOutput, vi.visual,
                             CWColormap | CWBackPixel | CWBorderPixel | CWOverrideRedirect, &a);
    XMapWindow(d, w);
    XSync(d, False);

    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-nopw", "-nocursor", "-8to24", "dbg=1"}));
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_TRUE(v.wait_pixel(60, 50, 0x123456, 10000)) << std::hex << v.pixel(60, 50);
    EXPECT_TRUE(v.wait_pixel(200, 200, 0x000080, 5000)) << std::hex << v.pixel(200, 200);
    EXPECT_TRUE(log_has(s, "new/now_vis: 0x"));
    // A change inside it is followed.
    XSetWindowBackground(d, w, 0xff00ff00);
    XClearWindow(d, w);
    XSync(d, False);
    EXPECT_TRUE(v.wait_pixel(60, 50, 0x00ff00, 10000)) << std::hex << v.pixel(60, 50);
    XCloseDisplay(d);
    EXPECT_TRUE(v.wait_pixel(60, 50, 0x000080, 10000)) << std::hex << v.pixel(60, 50);
    EXPECT_TRUE(s.proc().running());
}

}  // namespace
