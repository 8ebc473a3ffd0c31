// X call wrappers, window utilities and the stacking cache against a
// private Xvfb.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "scan.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "unit_xvfb.h"
#include "win_utils.h"
#include "xinerama.h"
#include "xwrappers.h"

namespace {

// Overlapping matches count separately, because each search resumes one character after the last
// hit: "aa" occurs twice in "aaa".
int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The server is shared by the suite and the X connection belongs to one test. The functions under
// test work on globals, so SetUp points those at the new connection and TearDown clears them
// before the next test.
class ScreenX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_name = unit::start_xvfb(&xvfb_pid); }
    static void TearDownTestSuite() { unit::stop_xvfb(xvfb_pid); }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use dpy
        // without checking it.
        ASSERT_FALSE(display_name.empty()) << "Xvfb did not start";
        reset_options_for_tests();
        dpy = XOpenDisplay(display_name.c_str());
        ASSERT_NE(dpy, nullptr);
        scr = DefaultScreen(dpy);
        rootwin = RootWindow(dpy, scr);
        // Leftover blackouts would add entries to the stacking list and upset its counts.
        blackouts = 0;
    }
    void TearDown() override {
        for (Window w : made_) XDestroyWindow(dpy, w);
        XCloseDisplay(dpy);
        dpy = nullptr;
        subwin = 0;
        blackouts = 0;
        reset_options_for_tests();
    }
    // Maps the window unless told otherwise and waits for the server. Only children of the root
    // enter made_; a nested window goes away with its parent.
    Window make(Window parent, int x, int y, int w, int h, bool map = true) {
        Window win = XCreateSimpleWindow(dpy, parent, x, y, (unsigned)w, (unsigned)h, 0, 0, 0);
        if (map) XMapWindow(dpy, win);
        XSync(dpy, False);
        if (parent == rootwin) made_.push_back(win);
        return win;
    }
    // Window attributes give a position relative to the parent; translating the window's 0,0 gives
    // it relative to the root at any nesting depth.
    void root_position(Window w, int *x, int *y) {
        Window c;
        XTranslateCoordinates(dpy, w, rootwin, 0, 0, x, y, &c);
    }
    static pid_t xvfb_pid;
    static std::string display_name;
    std::vector<Window> made_;
};

pid_t ScreenX11::xvfb_pid = -1;
std::string ScreenX11::display_name;

TEST_F(ScreenX11, ValidWindowAndSize) {
    Window w = make(rootwin, 10, 20, 30, 40);
    int wd = 0, ht = 0;
    X_LOCK;
    EXPECT_EQ(valid_window(w, nullptr, 1), 1);
    EXPECT_EQ(get_window_size(w, &wd, &ht), 1);
    XDestroyWindow(dpy, w);
    // The destroy request has to reach the server before the id is tested again, or the test could
    // still see a live window.
    XSync(dpy, False);
    EXPECT_EQ(valid_window(w, nullptr, 1), 0) << "a destroyed window is trapped, not fatal";
    EXPECT_EQ(valid_window(None, nullptr, 1), 0);
    X_UNLOCK;
    // Without this, TearDown would destroy the same id twice, and Xlib's default error handler
    // ends the process on BadWindow.
    made_.clear();
    EXPECT_EQ(wd, 30);
    EXPECT_EQ(ht, 40);
}

TEST_F(ScreenX11, StackListAgesAndGrows) {
    snapshot_stack_list(1, 0.0);
    make(rootwin, 0, 0, 5, 5);
    snapshot_stack_list(0, 0.0);
    const int before = stack_list_num;
    EXPECT_GE(before, 1);
    make(rootwin, 0, 0, 5, 5);
    snapshot_stack_list(0, 60.0);
    EXPECT_EQ(stack_list_num, before) << "a young list is kept";
    // A maximum age of 0 forces a rebuild, which now finds exactly one window more.
    snapshot_stack_list(0, 0.0);
    EXPECT_EQ(stack_list_num, before + 1);
    EXPECT_EQ(stack_list[stack_list_num - 1].win, made_.back()) << "top-most last";

    for (int i = 0; i < 300; i++) make(rootwin, i, 0, 2, 2, false);
    blackouts = 2;
    blackr[0] = {0, 0, 10, 10};
    blackr[1] = {20, 20, 40, 50};
    snapshot_stack_list(0, 0.0);
    // The total is the earlier count, the second small window, 300 unmapped windows and 2
    // blackouts. It is an ASSERT because the indexes below rely on it.
    ASSERT_EQ(stack_list_num, before + 1 + 300 + 2);
    EXPECT_GE(stack_list_len, stack_list_num);
    // A reference into the list itself, so it must not be used after a later snapshot, which may
    // move the array.
    const winattr_t &last = stack_list[stack_list_num - 1];
    EXPECT_EQ(last.win, (Window)1);
    EXPECT_EQ(stack_list[stack_list_num - 2].win, (Window)1);
    EXPECT_EQ(last.x, 20);
    EXPECT_EQ(last.width, 20);
    EXPECT_EQ(last.height, 30);
    EXPECT_EQ(last.map_state, IsViewable);

    // A snapshot alone records the order; this call is what fills in the attributes checked below.
    update_stack_list();
    EXPECT_EQ(stack_list[0].fetched, 1);
    EXPECT_EQ(stack_list[stack_list_num - 3].valid, 1);
    EXPECT_EQ(stack_list[stack_list_num - 3].map_state, IsUnmapped);
}

TEST_F(ScreenX11, FindClientBelowFrame) {
    Window frame = make(rootwin, 50, 50, 100, 100);
    Window mid = make(frame, 0, 0, 90, 90);
    Window client = make(mid, 0, 0, 80, 80);
    Window lone = make(rootwin, 300, 300, 20, 20);
    Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
    long data[2] = {1, 0};
    // Only the innermost window carries WM_STATE, so neither the frame nor mid may be returned.
    XChangeProperty(dpy, client, wm_state, wm_state, 32, PropModeReplace, (unsigned char *)data, 2);
    XSync(dpy, False);
    X_LOCK;
    EXPECT_EQ(find_client(dpy, rootwin, frame), client);
    EXPECT_EQ(find_client(dpy, rootwin, lone), lone);
    X_UNLOCK;
}

TEST_F(ScreenX11, DescendPointerNames) {
    Window w = make(rootwin, 100, 100, 200, 200);
    XStoreName(dpy, w, "target");
    XClassHint hint;
    hint.res_name = (char *)"inst";
    hint.res_class = (char *)"Klass";
    XSetClassHint(dpy, w, &hint);
    // The point 150,150 lies inside the window, which covers 100 to 300 on both axes, so the
    // descent from the root has to end there.
    XWarpPointer(dpy, None, rootwin, 0, 0, 0, 0, 150, 150);
    XSync(dpy, False);
    char names[256];
    X_LOCK;
    Window found = descend_pointer(3, rootwin, names, sizeof names);
    X_UNLOCK;
    EXPECT_EQ(found, w);
    EXPECT_NE(strstr(names, "^^target"), nullptr) << names;
    EXPECT_NE(strstr(names, "##Klass++inst"), nullptr) << names;

    XStoreName(dpy, w, "renamed");
    XSync(dpy, False);
    char again[256];
    X_LOCK;
    descend_pointer(3, rootwin, again, sizeof again);
    X_UNLOCK;
    EXPECT_STREQ(again, names) << "the same start window reuses its names";
}

TEST_F(ScreenX11, IdCommands) {
    Window w = make(rootwin, 200, 100, 100, 80);
    // Commands without a win= prefix act on subwin.
    subwin = w;
    struct Case {
        const char *cmd;
        int x, y, wd, ht;
    } cases[] = {
        {"move:-10+5", 190, 105, 100, 80},
        {"resize:+20-10", 190, 105, 120, 70},
        {"move:+600+0", 640 - 120 - 1, 105, 120, 70},  // pushed past the right edge
        {"geom:100x100-0-0", 540, 380, 100, 100},
        {"move:bad", 540, 380, 100, 100},
        {"frobnicate", 540, 380, 100, 100},
    };
    for (const Case &c : cases) {
        id_cmd((char *)c.cmd);
        XSync(dpy, False);
        int x = 0, y = 0;
        root_position(w, &x, &y);
        XWindowAttributes a;
        XGetWindowAttributes(dpy, w, &a);
        EXPECT_EQ(x, c.x) << c.cmd;
        EXPECT_EQ(y, c.y) << c.cmd;
        EXPECT_EQ(a.width, c.wd) << c.cmd;
        EXPECT_EQ(a.height, c.ht) << c.cmd;
    }
    // The recorded offset has to follow the window, here to 640 - 100 and 480 - 100.
    EXPECT_EQ(off_x, 540);
    EXPECT_EQ(off_y, 380);

    // win= names another window even when none is served.
    subwin = 0;
    Window other = make(rootwin, 0, 0, 30, 30, false);
    char cmd[64];
    snprintf(cmd, sizeof cmd, "win=0x%lx:map", other);
    id_cmd(cmd);
    XSync(dpy, False);
    XWindowAttributes a;
    XGetWindowAttributes(dpy, other, &a);
    // IsViewable also needs every ancestor mapped, which holds for a child of the root.
    EXPECT_EQ(a.map_state, IsViewable);
}

TEST_F(ScreenX11, ReadsFollowSidAndClipShifts) {
    // A marker on the root at 110,70 and another at 100,50.
    GC gc = XCreateGC(dpy, rootwin, 0, nullptr);
    XSetForeground(dpy, gc, 0x00ff00);
    XFillRectangle(dpy, rootwin, gc, 100, 50, 1, 1);
    XSetForeground(dpy, gc, 0xff0000);
    XFillRectangle(dpy, rootwin, gc, 110, 70, 1, 1);
    XFreeGC(dpy, gc);
    // The shown window itself is elsewhere: -sid reads the root at off_x, off_y.
    Window w = make(rootwin, 400, 400, 10, 10);
    XSync(dpy, False);
    // The window lies at 400,400, away from both markers, so reading its own pixels could not give
    // either colour.
    window = w;
    subwin = w;
    rootshift = 1;
    off_x = 100;
    off_y = 50;
    using_shm = 0;
    bpp = 32;
    // Shifts add up: without a clip, 0,0 reads the root at 100,50 and finds green; with one, 10,20
    // is added and 110,70 gives red.
    struct Case {
        int clip;
        unsigned long want;
    } cases[] = {{0, 0x00ff00}, {1, 0xff0000}};
    for (const Case &c : cases) {
        clipshift = c.clip;
        coff_x = c.clip ? 10 : 0;
        coff_y = c.clip ? 20 : 0;
        X_LOCK;
        XImage *img = XGetImage_wr(dpy, w, 0, 0, 1, 1, AllPlanes, ZPixmap);
        X_UNLOCK;
        ASSERT_NE(img, nullptr);
        // The mask drops the top byte, which holds no colour at 24-bit depth and need not be zero.
        EXPECT_EQ(XGetPixel(img, 0, 0) & 0xffffff, c.want) << c.clip;
        XDestroyImage(img);
    }
    // TearDown does not reset these offsets itself, and they would shift later reads.
    clipshift = 0;
    coff_x = coff_y = off_x = off_y = 0;
    window = None;
}

TEST_F(ScreenX11, KeyInjectionTracksStateAndXtrapDropsKeys) {
    xtest_present = 1;
    debug_keyboard = 1;
    const KeyCode kc = XKeysymToKeycode(dpy, XK_a);
    // Asks the X server and not the program's own keycode_state. The map holds one bit per keycode
    // in 32 bytes: keycode 38 is byte 38 / 8 = 4, bit 38 % 8 = 6.
    auto is_down = [&] {
        char keys[32];
        XQueryKeymap(dpy, keys);
        return (keys[kc / 8] >> (kc % 8)) & 1;
    };
    testing::internal::CaptureStderr();
    X_LOCK;
    XTestFakeKeyEvent_wr(dpy, -1, kc, True, 0);
    // The repeated press is deliberate: the first one marks the key as down, so only this one may
    // log the warning.
    XTestFakeKeyEvent_wr(dpy, -1, kc, True, 0);
    XSync(dpy, False);
    X_UNLOCK;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(is_down());
    EXPECT_EQ(keycode_state[kc], 1);
    // A press is recorded as the negated keycode, so the sign carries the direction.
    EXPECT_EQ(last_keyboard_keycode, -(int)kc);
    EXPECT_EQ(count(log, "is *already* down"), 1) << log;

    X_LOCK;
    // The key must be up again before the next part, where a key that stays up is the proof that a
    // press was dropped.
    XTestFakeKeyEvent_wr(dpy, -1, kc, False, 0);
    XSync(dpy, False);
    X_UNLOCK;
    EXPECT_FALSE(is_down());

    // Input is now routed to XTRAP instead of XTEST, and the expected log says that support is
    // absent, so the press must end there.
    xtrap_input = 1;
    testing::internal::CaptureStderr();
    X_LOCK;
    XTestFakeKeyEvent_wr(dpy, -1, kc, True, 0);
    XSync(dpy, False);
    X_UNLOCK;
    log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(is_down()) << "nothing reaches the X server";
    EXPECT_NE(log.find("skipped input: keyboard: no-XTRAP"), std::string::npos) << log;
    xtrap_input = 0;
    debug_keyboard = 0;
}

TEST_F(ScreenX11, GrabServerWarningWithoutXtest) {
    // Running unprotected is reported on every call, hence two warnings for two calls; the XTEST
    // message further down is expected once.
    xtest_present = 0;
    testing::internal::CaptureStderr();
    X_LOCK;
    disable_grabserver(dpy, 0);
    disable_grabserver(dpy, 0);
    X_UNLOCK;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "* No XTEST or DEC-XTRAP protection from XGrabServer !!! *"), 2) << log;

    xtest_present = 1;
    testing::internal::CaptureStderr();
    X_LOCK;
    disable_grabserver(dpy, 0);
    disable_grabserver(dpy, 0);
    X_UNLOCK;
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "GrabServer control via XTEST."), 1) << log;
    EXPECT_EQ(count(log, "No XTEST"), 0) << log;
}

TEST_F(ScreenX11, LocalPointerWatch) {
    XWarpPointer(dpy, None, rootwin, 0, 0, 0, 0, 10, 10);
    XSync(dpy, False);
    int rx, ry, wx, wy;
    unsigned int m;
    Window r, c;
    X_LOCK;
    XQueryPointer_wr(dpy, rootwin, &r, &c, &rx, &ry, &wx, &wy, &m);
    // Taken after the first query, which sets the remembered position and may itself count as a
    // change.
    const int before = got_local_pointer_input;
    XQueryPointer_wr(dpy, rootwin, &r, &c, &rx, &ry, &wx, &wy, &m);
    EXPECT_EQ(got_local_pointer_input, before) << "no change, no count";
    XWarpPointer(dpy, None, rootwin, 0, 0, 0, 0, 200, 100);
    XSync(dpy, False);
    // The warp moved the pointer without the program's injection code knowing, so the new position
    // is taken as local input and counted once.
    XQueryPointer_wr(dpy, rootwin, &r, &c, &rx, &ry, &wx, &wy, &m);
    X_UNLOCK;
    EXPECT_EQ(got_local_pointer_input, before + 1);
    EXPECT_EQ(last_local_x, 200);
    EXPECT_EQ(last_local_y, 100);
}

// Opening a display retries with XAUTHLOCALHOSTNAME as its settings say.
TEST(ScreenOpenDisplay, HostNameRetries) {
    // With the variable set, the first attempt fails, the retry without it fails too, and one
    // retry is announced: 2 and 1. Unset, a single failure is logged. With NO_XAUTHLOCALHOSTNAME
    // the wrapper logs neither message.
    struct Case {
        bool set, no_retry;
        int failures, unset_tries;
    } cases[] = {{true, false, 2, 1}, {false, false, 1, 0}, {false, true, 0, 0}};
    for (const Case &c : cases) {
        if (c.set) setenv("XAUTHLOCALHOSTNAME", "somehost", 1);
        else unsetenv("XAUTHLOCALHOSTNAME");
        if (c.no_retry) setenv("NO_XAUTHLOCALHOSTNAME", "1", 1);
        else unsetenv("NO_XAUTHLOCALHOSTNAME");
        testing::internal::CaptureStderr();
        // The test relies on nothing listening for display 987, which over TCP means port 6000 +
        // 987 = 6987.
        Display *d = XOpenDisplay_wr((char *)"127.0.0.1:987");
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(count(log, "XOpenDisplay(\"127.0.0.1:987\") failed."), c.failures) << log;
        EXPECT_EQ(count(log, "Trying again with unset XAUTHLOCALHOSTNAME"), c.unset_tries) << log;
    }
    // Both variables belong to the whole process and would change how later displays are opened.
    unsetenv("XAUTHLOCALHOSTNAME");
    unsetenv("NO_XAUTHLOCALHOSTNAME");
}

TEST(ScreenOpenDisplay, RawAuthorityIsRestored) {
    // Turns off the host name retries, so only the handling of the authority data is exercised.
    setenv("NO_XAUTHLOCALHOSTNAME", "1", 1);
    char data[] = "not really authority data";
    xauth_raw_data = data;
    xauth_raw_len = (int)strlen(data);
    // Covers both starting states: a value that was set must come back unchanged, and one that was
    // not set must end up unset, not as an empty string.
    for (const char *before : {"/tmp/some-xauthority", (const char *)nullptr}) {
        if (before) setenv("XAUTHORITY", before, 1);
        else unsetenv("XAUTHORITY");
        XOpenDisplay_wr((char *)"127.0.0.1:987");
        const char *after = getenv("XAUTHORITY");
        if (before) {
            ASSERT_NE(after, nullptr);
            EXPECT_STREQ(after, before);
        } else {
            EXPECT_EQ(after, nullptr);
        }
    }
    // The global points at an array on this function's stack, so it has to be cleared before the
    // function returns.
    xauth_raw_data = nullptr;
    xauth_raw_len = 0;
    unsetenv("NO_XAUTHLOCALHOSTNAME");
    unsetenv("XAUTHORITY");
}

// A colour map that reports more cells than the map holds is read and
// announced only up to the map's size.
TEST_F(ScreenX11, ColourMapNeverOutgrowsItsArray) {
    rfbScreenInfoPtr saved = screen;
    // One sample of one byte per pixel, the layout that goes with an 8-bit colour map.
    screen = rfbGetScreen(nullptr, nullptr, 64, 48, 8, 1, 1);
    ASSERT_NE(screen, nullptr);
    const int saved_depth = depth;
    depth = 8;
    Visual *vis = DefaultVisual(dpy, scr);
    // The visual belongs to Xlib's display data, not to a copy, so the real count is kept and put
    // back right after the two calls.
    const int saved_entries = vis->map_entries;
    // 4096 is far more than the 256 colours an 8-bit pixel can index, so using it as a loop bound
    // would run past the array.
    vis->map_entries = 4096;
    set_colormap(1);
    set_colormap(0);
    vis->map_entries = saved_entries;
    EXPECT_EQ(screen->colourMap.count, 256u);
    ASSERT_NE(screen->colourMap.data.shorts, nullptr);
    depth = saved_depth;
    // Runs while screen still points at the live structure, before the cleanup below releases it
    // and the earlier pointer returns.
    unset_colormap();
    rfbScreenCleanup(screen);
    screen = saved;
}

}  // namespace
