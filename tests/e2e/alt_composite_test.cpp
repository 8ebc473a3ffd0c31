// The tamrel-alt variant: an exported -id window read through its COMPOSITE
// pixmap (covered or off the screen), and the drawn per-viewer cursors.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// A test client with plain windows of one background colour each.
struct Client {
    // Stays null if the display cannot be opened, so each test asserts it before the first call.
    Display *d = nullptr;
    explicit Client(const std::string &display) { d = XOpenDisplay(display.c_str()); }
    ~Client() {
        if (d) XCloseDisplay(d);
    }
    Window add(int x, int y, int w, int h, unsigned long rgb) {
        XSetWindowAttributes a;
        a.background_pixel = rgb;
        // Keeps a window manager from moving or framing the window, so it sits exactly at x and y,
        // even at negative ones.
        a.override_redirect = True;
        Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, (unsigned)w, (unsigned)h, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
        XMapWindow(d, win);
        // The server must have handled the requests before the window's id is given to another
        // process.
        XSync(d, False);
        return win;
    }
    // What is drawn into a covered or off-screen part is kept only while the window is redirected
    // by COMPOSITE, and the tests below build on that.
    void fill(Window w, int x, int y, int width, int height, unsigned long rgb) {
        GC gc = XCreateGC(d, w, 0, nullptr);
        XSetForeground(d, gc, rgb);
        XFillRectangle(d, w, gc, x, y, (unsigned)width, (unsigned)height);
        XFreeGC(d, gc);
        XSync(d, False);
    }
    // Asks the X server for the present position, so a move made by another client shows.
    int root_x(Window w) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        return x;
    }
};

// The same form serves as the -id argument and for finding the window in the server's log.
std::string hex(Window w) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%lx", w);
    return buf;
}

// The window starts at x -100, so its first 100 columns lie off the screen. Either the server
// reads it whole through COMPOSITE and leaves it there, or it moves the window to x 1.
TEST(AltComposite, OffScreenWindowServedWholeWhereItIs) {
    struct Case {
        bool alt;
        std::vector<std::string> extra;
        std::vector<std::string> xvfb;
        // True only for tamrel-alt with -id and COMPOSITE both present and enabled; each false row
        // takes one of these away.
        bool whole;
    } cases[] = {
        {true, {}, {}, true},
        {true, {"-noxcomposite"}, {}, false},
        {false, {}, {}, false},
        {true, {}, {"-extension", "Composite"}, false},
        {true, {"-sid"}, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.alt ? "tamrel-alt" : "tamrel") + (c.extra.empty() ? "" : " " + c.extra[0]) +
                     (c.xvfb.empty() ? "" : " without COMPOSITE"));
        Xvfb x("640x480x24", c.xvfb);
        ASSERT_TRUE(x.ok());
        Client cl(x.display());
        ASSERT_TRUE(cl.d);
        const Window w = cl.add(-100, 50, 400, 300, 0x336699);
        // -sid replaces -id in front of the window id, so it must not be appended a second time
        // with the extra arguments.
        const bool sid = !c.extra.empty() && c.extra[0] == "-sid";
        std::vector<std::string> args = {sid ? "-sid" : "-id", hex(w), "-nopw", "-nocursor"};
        if (!sid) args.insert(args.end(), c.extra.begin(), c.extra.end());
        Server s;
        ASSERT_TRUE(s.start(x.display(), args, {}, c.alt)) << s.log();
        Viewer v;
        ASSERT_TRUE(v.connect(s.port()));
        EXPECT_EQ(v.width(), 400);
        EXPECT_EQ(v.height(), 300);
        if (c.whole) {
            // Column 10 of the window is at root x -90, off the screen; column 200 below is at
            // 100, on it.
            EXPECT_TRUE(v.wait_pixel(10, 10, 0x336699, 10000)) << std::hex << v.pixel(10, 10);
            EXPECT_TRUE(v.wait_pixel(200, 150, 0x336699, 10000)) << std::hex << v.pixel(200, 150);
            EXPECT_EQ(cl.root_x(w), -100);
            // Drawing into the part off the screen reaches the viewer.
            cl.fill(w, 0, 0, 50, 50, 0xcc0000);
            // Covers columns 60 to 79 and rows 10 to 29, so (70, 20) is inside it and still off
            // the screen, at root x -30.
            cl.fill(w, 60, 10, 20, 20, 0x00cc00);
            EXPECT_TRUE(v.wait_pixel(10, 10, 0xcc0000, 10000)) << std::hex << v.pixel(10, 10);
            EXPECT_TRUE(v.wait_pixel(70, 20, 0x00cc00, 10000)) << std::hex << v.pixel(70, 20);
        } else {
            EXPECT_TRUE(wait_until([&] { return cl.root_x(w) == 1; }, 10000)) << cl.root_x(w);
        }
    }
}

// Reads a spot hidden by another window, before and after drawing there, and then destroys the
// window to see how the server ends.
TEST(AltComposite, CoveredWindowShowsItsOwnPixels) {
    Xvfb x("640x480x24");
    ASSERT_TRUE(x.ok());
    Client cl(x.display());
    ASSERT_TRUE(cl.d);
    const Window w = cl.add(100, 100, 200, 150, 0x336699);
    // Spans root x 150 to 249 and y 150 to 209. Window point (100, 75) is root (200, 175), well
    // inside.
    const Window cover = cl.add(150, 150, 100, 60, 0xffff00);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-id", hex(w), "-nopw", "-nocursor", "-forever"}, {}, true));
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    // (100, 75) in the window lies under the cover.
    EXPECT_TRUE(v.wait_pixel(100, 75, 0x336699, 10000)) << std::hex << v.pixel(100, 75);
    cl.fill(w, 90, 65, 20, 20, 0xcc00cc);
    EXPECT_TRUE(v.wait_pixel(100, 75, 0xcc00cc, 10000)) << std::hex << v.pixel(100, 75);
    // The cover stays on top.
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    ASSERT_TRUE(XQueryTree(cl.d, DefaultRootWindow(cl.d), &root, &parent, &kids, &n));
    ASSERT_GT(n, 0u);
    // XQueryTree lists children from bottom to top, so the last one is the topmost.
    EXPECT_EQ(kids[n - 1], cover);
    XFree(kids);

    // The window goes: the server ends as it always has, with no X error.
    XDestroyWindow(cl.d, w);
    XSync(cl.d, False);
    EXPECT_EQ(s.proc().wait_exit(15000), 1);
    // Whichever check meets the loss first says so.
    EXPECT_TRUE(s.log().find("subwin " + hex(w) + " went away!") != std::string::npos ||
                s.log().find("could not get size of subwin " + hex(w)) != std::string::npos)
        << s.log();
    EXPECT_EQ(s.log().find("X Error"), std::string::npos) << s.log();
    EXPECT_EQ(s.log().find("BadDamage"), std::string::npos) << s.log();
}

// The cursor image of a master pointer, read by making it this client's.
bool device_cursor(Display *d, int dev, int *w, int *h, int *xhot, int *yhot) {
    // XFixes reports the cursor of the asking client's own pointer, so the device has to be made
    // that pointer first.
    XISetClientPointer(d, None, dev);
    XFixesCursorImage *ci = XFixesGetCursorImage(d);
    // The outputs keep their old values here, so callers must test the result before using them.
    if (!ci) return false;
    *w = ci->width;
    *h = ci->height;
    *xhot = ci->xhot;
    *yhot = ci->yhot;
    XFree(ci);
    return true;
}

// Leaves out the core pointer that the X server has from the start, so what remains are the
// pointers added later. Only the ids are kept, which outlive the freed list.
std::vector<int> master_pointers(Display *d) {
    std::vector<int> out;
    int n = 0;
    XIDeviceInfo *devs = XIQueryDevice(d, XIAllMasterDevices, &n);
    for (int i = 0; i < n; i++) {
        if (devs[i].use == XIMasterPointer && std::string(devs[i].name).find("Virtual core") == std::string::npos)
            out.push_back(devs[i].deviceid);
    }
    XIFreeDeviceInfo(devs);
    return out;
}

TEST(AltCursors, EachViewerGetsALabelledArrowInItsColour) {
    Xvfb x("640x480x24");
    ASSERT_TRUE(x.ok());
    // A plain white root gives the blended colour below a known background.
    ASSERT_EQ(run_command({"xsetroot", "-display", x.display(), "-solid", "white"}).status, 0);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-multiptr", "-nopw", "-shared", "-forever"}, {}, true));
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    // Waits for a pointer to be created and takes any "Setting cursor for client" line as a
    // failure; the same text is looked for again at the end.
    ASSERT_TRUE(wait_until([&] { return s.log().find("Setting cursor for client") == std::string::npos &&
                                        s.log().find("created") != std::string::npos; },
                           10000));
    Client cl(x.display());
    ASSERT_TRUE(cl.d);
    std::vector<int> masters;
    // The lambda also stores the list, so masters holds the one that ended the wait.
    ASSERT_TRUE(wait_until([&] { return !(masters = master_pointers(cl.d)).empty(); }, 10000));
    const int dev = masters.back();
    // The hot spot starts at -1, so a 0 below can only have come from the cursor image.
    int w = 0, h = 0, xh = -1, yh = -1;
    ASSERT_TRUE(device_cursor(cl.d, dev, &w, &h, &xh, &yh));
    EXPECT_EQ(xh, 0);
    EXPECT_EQ(yh, 0);
    EXPECT_GT(w, 11);
    EXPECT_GE(h, 25);

    // Drawn at the viewer's pointer: the arrow's inside in the device colour
    // over white, nothing above or left of the tip.
    v.pointer(200, 200, 0);
    // The colour follows from the device id. Id 14 gives 2 * 0.4 and 4 * 0.2, so about 204 for red
    // and green, and 0 for blue as the id is even.
    const unsigned r = (unsigned)((dev % 3) * 0.4 * 255), g = (unsigned)((dev % 5) * 0.2 * 255), b = (dev % 2) * 255;
    // Each channel may be off by up to 40, which leaves room for rounding in the blend.
    auto near = [](long px, unsigned want) {
        for (int sh : {16, 8, 0}) {
            const int a = (int)((px >> sh) & 0xff), e = (int)((want >> sh) & 0xff);
            if (a - e > 40 || e - a > 40) return false;
        }
        return true;
    };
    // Over white at alpha 0.9: the colour plus a tenth of white.
    const unsigned mixed = ((r * 9 / 10 + 25) << 16) | ((g * 9 / 10 + 25) << 8) | (b * 9 / 10 + 25);
    EXPECT_TRUE(wait_until([&] { return near(v.pixel(205, 206), mixed); }, 10000)) << std::hex << v.pixel(205, 206);
    // The hot spot is the cursor's top left corner, so a pointer at (200, 200) paints nothing at
    // smaller x or y.
    EXPECT_EQ(v.pixel(198, 198), 0xffffff);
    EXPECT_EQ(v.pixel(199, 205), 0xffffff);
    // It follows the pointer; the old spot is white again.
    v.pointer(400, 300, 0);
    EXPECT_TRUE(wait_until([&] { return near(v.pixel(405, 306), mixed); }, 10000)) << std::hex << v.pixel(405, 306);
    EXPECT_TRUE(v.wait_pixel(205, 206, 0xffffff, 10000)) << std::hex << v.pixel(205, 206);

    // The tenth viewer's label "10" makes its cursor wider than the first's.
    std::vector<std::unique_ptr<Viewer>> more;
    for (int i = 0; i < 9; i++) {
        more.push_back(std::make_unique<Viewer>());
        ASSERT_TRUE(more.back()->connect(s.port()));
    }
    // One viewer was connected already, so the nine new ones make ten pointers.
    ASSERT_TRUE(wait_until([&] { return (masters = master_pointers(cl.d)).size() >= 10; }, 15000)) << masters.size();
    int widest = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            widest = 0;
            // A new pointer may not have its drawn cursor yet, so a missing image or another hot
            // spot only means another try. widest starts from 0 in each round.
            for (int m : master_pointers(cl.d)) {
                int mw = 0, mh = 0, mx = -1, my = -1;
                if (!device_cursor(cl.d, m, &mw, &mh, &mx, &my) || mx != 0 || my != 0) return false;
                widest = std::max(widest, mw);
            }
            return widest > w;
        },
        15000))
        << widest << " " << w;
    EXPECT_EQ(s.log().find("Setting cursor for client"), std::string::npos);
}

}  // namespace
