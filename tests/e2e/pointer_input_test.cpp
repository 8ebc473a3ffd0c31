// Viewer pointer input reaching an Xvfb display (read back with
// XQueryPointer and a window that records its button presses), cursor
// shapes and drawn cursors, and cursor-position updates.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

#include <X11/keysym.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <utility>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// A second X client of the display under test.
class XClient {
public:
    // XOpenDisplay returns null on failure. The other methods use the connection unchecked, so
    // tests assert that d() is not null before calling them.
    explicit XClient(const std::string &display) { d_ = XOpenDisplay(display.c_str()); }
    ~XClient() {
        if (d_) XCloseDisplay(d_);
    }
    Display *d() const { return d_; }

    // Reports root-window coordinates. The result is false when the pointer is on another screen
    // of the display.
    bool pointer(int *x, int *y) {
        Window r, c;
        int wx, wy;
        unsigned m;
        return XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, x, y, &wx, &wy, &m);
    }
    // Asks the X server afresh on each poll and returns false once the time is up, so a test can
    // also use it to show that the pointer did not arrive.
    bool wait_pointer(int x, int y, int timeout_ms) {
        return wait_until([&] {
            int px = -1, py = -1;
            return pointer(&px, &py) && px == x && py == y;
        }, timeout_ms);
    }
    // A mapped window that records button presses.
    Window recorder(int x, int y, int w, int h, unsigned cursor_shape = 0) {
        // The border width is 0, so a press at root position (x + 5, y + 5) is reported as (5, 5)
        // in the window.
        Window win = XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, 0, 0x808080);
        XSelectInput(d_, win, ButtonPressMask | ExposureMask);
        // Shape 0 means no cursor of its own, so the window shows its parent's. The font cursor
        // numbered 0, XC_X_cursor, therefore cannot be requested here.
        if (cursor_shape) XDefineCursor(d_, win, XCreateFontCursor(d_, cursor_shape));
        XMapRaised(d_, win);
        // The round trip makes sure the X server has handled the mapping before a test moves the
        // pointer or sets the focus.
        XSync(d_, False);
        return win;
    }
    // The next ButtonPress (button, x, y) within the time limit, or button 0.
    XButtonEvent next_press(int timeout_ms) {
        XButtonEvent out{};
        // XPending keeps XNextEvent from blocking past the time limit. Exposures and other events
        // are discarded on the way, while events behind the press stay queued for the next call.
        wait_until([&] {
            XEvent ev;
            while (XPending(d_)) {
                XNextEvent(d_, &ev);
                if (ev.type == ButtonPress) {
                    out = ev.xbutton;
                    return true;
                }
            }
            return false;
        }, timeout_ms);
        return out;
    }

private:
    Display *d_ = nullptr;
};

// One row of the table: the options for the server, what the viewer sends, and what must come out
// on the X side.
struct Case {
    const char *name;
    std::vector<std::string> args;
    int vx, vy;          // viewer position
    int sx, sy;          // expected X position
    // Bit n - 1 stands for button n, so 1 is button 1, 2 is button 2, 4 is button 3 and 8 is
    // button 4.
    int mask;            // viewer button mask
    unsigned button;     // expected X button
    int viewer_w;        // expected viewer width (0: screen width)
};

// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class PointerInput : public ::testing::TestWithParam<Case> {};

TEST_P(PointerInput, MovesAndClicksTheXPointer) {
    const Case &c = GetParam();
    Xvfb x;
    ASSERT_TRUE(x.ok());
    XClient xc(x.display());
    ASSERT_NE(xc.d(), nullptr);
    // Covers the whole 640x480 screen from the origin, so the coordinates in a button event equal
    // root coordinates and can be compared with sx and sy directly.
    xc.recorder(0, 0, 640, 480);
    Server s;
    ASSERT_TRUE(s.start(x.display(), c.args)) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    const int want_w = c.viewer_w ? c.viewer_w : 640;
    // A served width that is not the transform's is a broken -scale or -rotate.
    ASSERT_EQ(v.width(), want_w) << c.name << "\n" << s.log();

    // Moves with no button down first, so that motion is checked apart from the click. The press
    // and release then follow at the same spot.
    v.pointer(c.vx, c.vy, 0);
    EXPECT_TRUE(xc.wait_pointer(c.sx, c.sy, 5000)) << c.name << "\n" << s.log();
    v.pointer(c.vx, c.vy, c.mask);
    v.pointer(c.vx, c.vy, 0);
    XButtonEvent ev = xc.next_press(5000);
    EXPECT_EQ(ev.button, c.button) << c.name << "\n" << s.log();
    EXPECT_EQ(ev.x, c.sx) << c.name;
    EXPECT_EQ(ev.y, c.sy) << c.name;
}

// With -scale 1/2 the viewer's (100, 120) doubles to (200, 240) and the width halves from 640 to
// 320. With -rotate +90 the viewer's (100, 50) becomes x = 50 and y = 480 - 1 - 100 = 379, and the
// width is the screen's height. The names become part of the test names, so they must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PointerInput,
    ::testing::Values(Case{"plain", {}, 100, 120, 100, 120, 1, 1, 0},
                      Case{"middle", {}, 30, 40, 30, 40, 2, 2, 0},
                      Case{"buttonmap_1_to_3", {"-buttonmap", "13-31"}, 50, 60, 50, 60, 1, 3, 0},
                      Case{"buttonmap_3_to_1", {"-buttonmap", "13-31"}, 70, 80, 70, 80, 4, 1, 0},
                      Case{"scale_half", {"-scale", "1/2"}, 100, 120, 200, 240, 1, 1, 320},
                      // +90: the viewer's (x, y) is the screen's (y, height - 1 - x).
                      Case{"rotate_90", {"-rotate", "+90"}, 100, 50, 50, 379, 1, 1, 480}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(PointerButtonMap, WheelStepBecomesThreeKeyPresses) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    XClient xc(x.display());
    ASSERT_NE(xc.d(), nullptr);
    Window w = xc.recorder(0, 0, 640, 480);
    // A second XSelectInput from the same client replaces the earlier mask, so ButtonPressMask has
    // to be named again.
    XSelectInput(xc.d(), w, ButtonPressMask | KeyPressMask | KeyReleaseMask);
    // No window manager is started to hand out the keyboard focus, so the window takes it itself.
    // It has to be viewable by then, which the XSync in recorder() sees to.
    XSetInputFocus(xc.d(), w, RevertToParent, CurrentTime);
    XSync(xc.d(), False);
    const unsigned up = XKeysymToKeycode(xc.d(), XK_Up), barrier = XKeysymToKeycode(xc.d(), XK_a);
    Server s;
    // Buttons 1 to 3 map to themselves, button 4 to three Up keys and button 5 to three Down keys.
    ASSERT_TRUE(s.start(x.display(), {"-buttonmap", "12345-123:Up+Up+Up::Down+Down+Down:"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    v.pointer(10, 10, 8);  // wheel up
    v.pointer(10, 10, 0);
    v.type_key(XK_a);  // comes after all the wheel step brings
    int presses = 0, releases = 0, buttons = 0;
    bool barrier_seen = false;
    EXPECT_TRUE(wait_until([&] {
        XEvent ev;
        // Stops reading at the barrier key, so the counts cover just the events queued ahead of
        // it. They live outside the lambda because the events may arrive over several polls.
        while (!barrier_seen && XPending(xc.d())) {
            XNextEvent(xc.d(), &ev);
            if (ev.type == KeyPress && ev.xkey.keycode == up) presses++;
            if (ev.type == KeyRelease && ev.xkey.keycode == up) releases++;
            if (ev.type == ButtonPress) buttons++;
            if (ev.type == KeyPress && ev.xkey.keycode == barrier) barrier_seen = true;
        }
        return barrier_seen;
    }, 5000)) << s.log();
    EXPECT_EQ(presses, 3) << s.log();  // on the press only, not on the release
    EXPECT_EQ(releases, 3);
    // The key presses replace button 4 and do not come in addition to it.
    EXPECT_EQ(buttons, 0);
}

TEST(PointerEventPump, VncConnectPropertyOpensAReverseConnection) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-shared"})) << s.log();
    // The descriptor goes to accept_reverse() below, where the server's own connection is picked
    // up, and stays with the test, which closes it.
    int fd = -1;
    const int port = hold_port(&fd);
    ASSERT_GT(port, 0);
    // Remote control answers through root-window properties too: once it
    // does, the pump watches VNC_CONNECT.
    ASSERT_TRUE(wait_until([&] { return tamrel_client(x.display(), {"-Q", "ping"}).status == 0; }, 15000))
        << s.log();
    // The 8s format makes xprop store the value as an 8-bit string property on the root window.
    CommandResult r = run_command({"xprop", "-root", "-f", "VNC_CONNECT", "8s", "-set", "VNC_CONNECT",
                                   "127.0.0.1:" + std::to_string(port)},
                                  {{"DISPLAY", x.display()}});
    EXPECT_EQ(r.status, 0) << r.err;
    Viewer v;
    EXPECT_TRUE(v.accept_reverse(fd, "", 10000)) << s.log();
    close(fd);
}

TEST(PointerRights, ViewOnlyViewerInjectsNothing) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    XClient xc(x.display());
    ASSERT_NE(xc.d(), nullptr);
    // Parks the pointer away from (300, 200), so finding it there later could only come from the
    // viewer's events.
    XWarpPointer(xc.d(), None, DefaultRootWindow(xc.d()), 0, 0, 0, 0, 10, 10);
    XSync(xc.d(), False);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-viewonly"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    v.pointer(300, 200, 0);
    v.pointer(300, 200, 1);
    v.pointer(300, 200, 0);
    // A passing run takes the full 1.5 seconds, since the absence of a move shows only once the
    // time is up.
    EXPECT_FALSE(xc.wait_pointer(300, 200, 1500));
}

TEST(PointerCursorShape, ViewerReceivesTheXfixesCursorOfAWindow) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    XClient xc(x.display());
    ASSERT_NE(xc.d(), nullptr);
    // Away from the screen's centre, where the pointer starts.
    xc.recorder(20, 20, 200, 150, XC_hand2);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {}, {{"TAMREL_AVOID_WINDOWS", "never"}})) << s.log();
    Viewer v;
    v.set_remote_cursor(true);
    ASSERT_TRUE(v.connect(s.port()));
    ASSERT_TRUE(wait_until([&] { return s.log().find("called initialize_xfixes()") != std::string::npos; }, 8000))
        << s.log();
    EXPECT_NE(s.log().find("to: '-cursor most'."), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return v.cursor_shapes() > 0; }, 5000));
    // Counted only after the first shape has arrived, so the shape sent at the start is not taken
    // for the effect of entering the window.
    const int before = v.cursor_shapes();
    v.pointer(100, 80, 0);  // into the window with the hand cursor
    EXPECT_TRUE(wait_until([&] { return v.cursor_shapes() > before; }, 5000)) << s.log();
    const int inside = v.cursor_shapes();
    v.pointer(500, 400, 0);  // back over the root window
    EXPECT_TRUE(wait_until([&] { return v.cursor_shapes() > inside; }, 5000)) << s.log();
}

// Mode "some" guesses from the window under the pointer: an I-beam over a
// terminal-class window, the arrow over another, a move cursor over a thin one.
TEST(PointerCursorShape, SomeModeFollowsTheWindowKind) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    XClient xc(x.display());
    ASSERT_NE(xc.d(), nullptr);
    // Windows with a cursor of their own (one that shows the root's cursor counts as the root).
    Window term = xc.recorder(100, 100, 200, 150, XC_left_ptr);
    // The casts are needed because the fields of XClassHint are pointers to non-const char.
    // XSetClassHint does not modify the strings.
    XClassHint hint{(char *)"xterm", (char *)"XTerm"};
    XSetClassHint(xc.d(), term, &hint);
    // Only 5 pixels wide, covering x 400 to 404, so the probe at x = 402 falls inside it. It
    // carries no class hint and is told apart by its size.
    xc.recorder(400, 100, 5, 200, XC_left_ptr);
    Window plain = xc.recorder(100, 300, 200, 100, XC_left_ptr);
    XClassHint plain_hint{(char *)"editor", (char *)"Editor"};
    XSetClassHint(xc.d(), plain, &plain_hint);
    XSync(xc.d(), False);
    Server s;
    // XFIXES would supply the real cursor, which is the same left arrow for all three windows.
    // Turning it off leaves the guess from the window.
    ASSERT_TRUE(s.start(x.display(), {"-cursor", "some", "-noxfixes"})) << s.log();
    Viewer v;
    v.set_remote_cursor(true);
    ASSERT_TRUE(v.connect(s.port()));
    // Below the plain window, which ends at y = 399, and left of the others, so the pointer is
    // over the root.
    v.pointer(20, 400, 0);
    ASSERT_TRUE(wait_until([&] { return v.cursor_shapes() > 0; }, 5000));
    int n = v.cursor_shapes();
    // root -> I-beam -> arrow -> fleur -> root: each step is a new shape.
    for (auto [px, py] : {std::pair{150, 150}, std::pair{150, 350}, std::pair{402, 200}, std::pair{20, 400}}) {
        v.pointer(px, py, 0);
        EXPECT_TRUE(wait_until([&] { return v.cursor_shapes() > n; }, 5000)) << px << "," << py << "\n" << s.log();
        n = v.cursor_shapes();
    }
    // Holding a button keeps the shape.
    v.pointer(20, 400, 1);
    // Goes from the root into the terminal window with the button still down, a move that brought
    // a new shape in the loop above.
    v.pointer(150, 150, 1);
    EXPECT_FALSE(wait_until([&] { return v.cursor_shapes() > n; }, 1000));
    v.pointer(150, 150, 0);
}

// viewer_takes_shapes says whether the viewer asks for cursor shapes, and drawn whether the arrow
// must then appear in the picture itself.
struct DrawnCase {
    const char *name;
    std::vector<std::string> args;
    bool viewer_takes_shapes;
    bool drawn;
};

void PrintTo(const DrawnCase &c, std::ostream *os) { *os << c.name; }

class PointerDrawnCursor : public ::testing::TestWithParam<DrawnCase> {};

TEST_P(PointerDrawnCursor, CursorIsInThePixels) {
    const DrawnCase &c = GetParam();
    Xvfb x;
    ASSERT_TRUE(x.ok());
    // A blue ground differs from both the white outline and the black body of the arrow, so either
    // colour shows that a cursor was drawn.
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x0000ff));
    Server s;
    ASSERT_TRUE(s.start(x.display(), c.args)) << s.log();
    Viewer v;
    v.set_remote_cursor(c.viewer_takes_shapes);
    ASSERT_TRUE(v.connect(s.port()));
    // Waits for the blue ground to reach the viewer before the pointer moves, so the later pixel
    // checks do not read a picture that is still empty.
    ASSERT_TRUE(v.wait_pixel(300, 300, 0x0000ff, 5000)) << std::hex << v.pixel(300, 300) << "\n" << s.log();
    v.pointer(200, 200, 0);
    // The tip is watched for white for the whole time limit, and then a pixel of the arrow's body
    // must still be blue.
    if (!c.drawn) {
        EXPECT_FALSE(v.wait_pixel(200, 200, 0xffffff, 1500)) << s.log();
        EXPECT_EQ(v.pixel(201, 202), 0x0000ff);
        return;
    }
    // The arrow is black with a white outline: its tip pixel is outline.
    EXPECT_TRUE(v.wait_pixel(200, 200, 0xffffff, 5000)) << std::hex << v.pixel(200, 200) << "\n" << s.log();
    EXPECT_TRUE(v.wait_pixel(201, 202, 0x000000, 2000)) << std::hex << v.pixel(201, 202);
    // Moving away must also put the covered pixels back, or the arrow would leave a trail.
    v.pointer(400, 300, 0);
    EXPECT_TRUE(v.wait_pixel(200, 200, 0x0000ff, 5000)) << std::hex << v.pixel(200, 200);
}

// The second case has a viewer that accepts shapes while the server is told not to send them, so
// the cursor must be drawn all the same. In the other two the viewer does not ask for shapes, and
// -nocursor alone decides that nothing is drawn.
INSTANTIATE_TEST_SUITE_P(Cases, PointerDrawnCursor,
                         ::testing::Values(DrawnCase{"viewer_without_shapes", {"-cursor", "arrow"}, false, true},
                                           DrawnCase{"nocursorshape", {"-cursor", "arrow", "-nocursorshape"}, true,
                                                     true},
                                           DrawnCase{"nocursor", {"-nocursor"}, false, false}),
                         [](const ::testing::TestParamInfo<DrawnCase> &i) { return std::string(i.param.name); });

TEST(PointerCursorPos, MovingViewerGetsNoEchoOthersDo) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    XClient xc(x.display());
    ASSERT_NE(xc.d(), nullptr);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-shared"})) << s.log();
    Viewer mover, watcher;
    mover.set_remote_cursor(true);
    watcher.set_remote_cursor(true);
    ASSERT_TRUE(mover.connect(s.port()));
    ASSERT_TRUE(watcher.connect(s.port()));
    mover.pointer(210, 160, 0);
    // Confirms that the move reached the display first, so a failure below points at the position
    // updates and not at the injection.
    ASSERT_TRUE(xc.wait_pointer(210, 160, 5000));
    EXPECT_TRUE(wait_until([&] { return watcher.cursor_x() == 210 && watcher.cursor_y() == 160; }, 5000))
        << watcher.cursor_x() << "," << watcher.cursor_y();
    // The watcher's update has been waited for by now, so a further second without one for the
    // mover is a meaningful silence.
    EXPECT_FALSE(wait_until([&] { return mover.cursor_x() == 210 && mover.cursor_y() == 160; }, 1000));
}

TEST(PointerCursorPos, PointerMovedOnTheDisplayReachesTheViewer) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {})) << s.log();
    Viewer v;
    v.set_remote_cursor(true);
    ASSERT_TRUE(v.connect(s.port()));
    XClient xc(x.display());
    ASSERT_NE(xc.d(), nullptr);
    // With None as the source and the root as the destination, the coordinates are absolute. The
    // XSync after it is needed because Xlib would otherwise keep the request in its buffer.
    XWarpPointer(xc.d(), None, DefaultRootWindow(xc.d()), 0, 0, 0, 0, 123, 77);
    XSync(xc.d(), False);
    EXPECT_TRUE(wait_until([&] { return v.cursor_x() == 123 && v.cursor_y() == 77; }, 5000))
        << v.cursor_x() << "," << v.cursor_y() << "\n" << s.log();
}

}  // namespace
