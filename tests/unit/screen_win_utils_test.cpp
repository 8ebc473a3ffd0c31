// Window utilities and the stacking cache against a private Xvfb.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "tamrel_defs.h"
#include "win_utils.h"
#include "xinerama.h"

namespace {

// One Xvfb serves the whole suite, while each test opens its own connection and publishes it
// through the globals dpy, scr and rootwin. Windows a test makes are recorded in made_ so the next
// test starts from a bare root.
class ScreenWinUtils : public ::testing::Test {
protected:
    // Forks the server and learns its display number through a pipe. On any failure display_name
    // stays empty, which SetUp turns into a test failure.
    static void SetUpTestSuite() {
        int fds[2];
        if (pipe(fds)) return;
        xvfb_pid = fork();
        if (xvfb_pid == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            // With -displayfd the server picks a free display itself and writes the number once it
            // is ready, so there is no fixed number to clash. -noreset keeps it from resetting
            // each time a test closes the last connection.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                   "-noreset", (char *)nullptr);
            // _exit skips the exit handlers and stdio flushing that the child inherited from the
            // test program.
            _exit(127);
        }
        // Once the parent's copy of the write end is closed, a server that dies early gives end of
        // file at once instead of a 15 second wait.
        close(fds[1]);
        std::string num;
        struct pollfd p = {fds[0], POLLIN, 0};
        // A read may deliver only part of the number, so bytes are gathered until the newline
        // arrives.
        while (num.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
            char buf[16];
            ssize_t k = read(fds[0], buf, sizeof buf);
            if (k <= 0) break;
            num.append(buf, (size_t)k);
        }
        close(fds[0]);
        while (!num.empty() && (num.back() == '\n' || num.back() == ' ')) num.pop_back();
        if (!num.empty()) display_name = ":" + num;
    }
    static void TearDownTestSuite() {
        // The guard matters because kill() with -1 would signal every process this user may
        // signal.
        if (xvfb_pid > 0) {
            kill(xvfb_pid, SIGTERM);
            waitpid(xvfb_pid, nullptr, 0);
        }
    }
    void SetUp() override {
        ASSERT_FALSE(display_name.empty()) << "Xvfb did not start";
        reset_options_for_tests();
        dpy = XOpenDisplay(display_name.c_str());
        ASSERT_NE(dpy, nullptr);
        scr = DefaultScreen(dpy);
        rootwin = RootWindow(dpy, scr);
        blackouts = 0;
    }
    void TearDown() override {
        // This needs the connection, so it comes before XCloseDisplay.
        for (Window w : made_) XDestroyWindow(dpy, w);
        XCloseDisplay(dpy);
        dpy = nullptr;
        subwin = 0;
        blackouts = 0;
        reset_options_for_tests();
    }
    // New windows go on top of their siblings, so creation order is stacking order. XSync makes
    // the server finish the work before the caller looks at it.
    Window make(Window parent, int x, int y, int w, int h, bool map = true) {
        Window win = XCreateSimpleWindow(dpy, parent, x, y, (unsigned)w, (unsigned)h, 0, 0, 0);
        if (map) XMapWindow(dpy, win);
        XSync(dpy, False);
        // Children are not recorded, since destroying the parent destroys them too.
        if (parent == rootwin) made_.push_back(win);
        return win;
    }
    void root_position(Window w, int *x, int *y) {
        Window c;
        XTranslateCoordinates(dpy, w, rootwin, 0, 0, x, y, &c);
    }
    static pid_t xvfb_pid;
    static std::string display_name;
    std::vector<Window> made_;
};

pid_t ScreenWinUtils::xvfb_pid = -1;
std::string ScreenWinUtils::display_name;

TEST_F(ScreenWinUtils, ValidWindowAndSize) {
    Window w = make(rootwin, 10, 20, 30, 40);
    int wd = 0, ht = 0;
    X_LOCK;
    EXPECT_EQ(valid_window(w, nullptr, 1), 1);
    EXPECT_EQ(get_window_size(w, &wd, &ht), 1);
    XDestroyWindow(dpy, w);
    XSync(dpy, False);
    EXPECT_EQ(valid_window(w, nullptr, 1), 0) << "a destroyed window is trapped, not fatal";
    EXPECT_EQ(valid_window(None, nullptr, 1), 0);
    X_UNLOCK;
    // The window is already gone; TearDown destroying it again would raise BadWindow with no trap
    // around it.
    made_.clear();
    EXPECT_EQ(wd, 30);
    EXPECT_EQ(ht, 40);
}

TEST_F(ScreenWinUtils, StackListAgesAndGrows) {
    snapshot_stack_list(1, 0.0);
    make(rootwin, 0, 0, 5, 5);
    snapshot_stack_list(0, 0.0);
    const int before = stack_list_num;
    EXPECT_GE(before, 1);
    make(rootwin, 0, 0, 5, 5);
    // A list up to 60 seconds old is acceptable here, so the window just made does not appear
    // until the next call, with age 0, rebuilds the list.
    snapshot_stack_list(0, 60.0);
    EXPECT_EQ(stack_list_num, before) << "a young list is kept";
    snapshot_stack_list(0, 0.0);
    EXPECT_EQ(stack_list_num, before + 1);
    EXPECT_EQ(stack_list[stack_list_num - 1].win, made_.back()) << "top-most last";

    // Unmapped windows are listed too, so 300 of them make the list outgrow its earlier size.
    for (int i = 0; i < 300; i++) make(rootwin, i, 0, 2, 2, false);
    blackouts = 2;
    blackr[0] = {0, 0, 10, 10};
    // Blackouts are stored as two corners: 20,20 to 40,50 becomes x 20, width 20, height 30. They
    // are appended above the real windows under window id 1.
    blackr[1] = {20, 20, 40, 50};
    snapshot_stack_list(0, 0.0);
    ASSERT_EQ(stack_list_num, before + 1 + 300 + 2);
    EXPECT_GE(stack_list_len, stack_list_num);
    const winattr_t &last = stack_list[stack_list_num - 1];
    EXPECT_EQ(last.win, (Window)1);
    EXPECT_EQ(stack_list[stack_list_num - 2].win, (Window)1);
    EXPECT_EQ(last.x, 20);
    EXPECT_EQ(last.width, 20);
    EXPECT_EQ(last.height, 30);
    EXPECT_EQ(last.map_state, IsViewable);

    update_stack_list();
    EXPECT_EQ(stack_list[0].fetched, 1);
    // Index num - 3 is the last real window, just below the two blackout entries, and it was made
    // without mapping.
    EXPECT_EQ(stack_list[stack_list_num - 3].valid, 1);
    EXPECT_EQ(stack_list[stack_list_num - 3].map_state, IsUnmapped);
}

TEST_F(ScreenWinUtils, FindClientBelowFrame) {
    Window frame = make(rootwin, 50, 50, 100, 100);
    Window mid = make(frame, 0, 0, 90, 90);
    Window client = make(mid, 0, 0, 80, 80);
    Window lone = make(rootwin, 300, 300, 20, 20);
    Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
    // Format 32 properties are passed as an array of long, even where long has 64 bits. The 1 is
    // NormalState and the 0 means no icon window.
    long data[2] = {1, 0};
    XChangeProperty(dpy, client, wm_state, wm_state, 32, PropModeReplace, (unsigned char *)data, 2);
    XSync(dpy, False);
    X_LOCK;
    // The property sits two levels below the frame, so the search has to go deeper than direct
    // children. With no property anywhere, the starting window itself is the answer.
    EXPECT_EQ(find_client(dpy, rootwin, frame), client);
    EXPECT_EQ(find_client(dpy, rootwin, lone), lone);
    X_UNLOCK;
}

TEST_F(ScreenWinUtils, DescendPointerNames) {
    Window w = make(rootwin, 100, 100, 200, 200);
    XStoreName(dpy, w, "target");
    XClassHint hint;
    hint.res_name = (char *)"inst";
    hint.res_class = (char *)"Klass";
    XSetClassHint(dpy, w, &hint);
    XWarpPointer(dpy, None, rootwin, 0, 0, 0, 0, 150, 150);
    XSync(dpy, False);
    char names[256];
    X_LOCK;
    Window found = descend_pointer(3, rootwin, names, sizeof names);
    X_UNLOCK;
    EXPECT_EQ(found, w);
    EXPECT_NE(strstr(names, "^^target"), nullptr) << names;
    EXPECT_NE(strstr(names, "##Klass++inst"), nullptr) << names;

    // The new title must not show up: the second call starts from the same root, so it fills the
    // other buffer from the remembered names.
    XStoreName(dpy, w, "renamed");
    XSync(dpy, False);
    char again[256];
    X_LOCK;
    descend_pointer(3, rootwin, again, sizeof again);
    X_UNLOCK;
    EXPECT_STREQ(again, names) << "the same start window reuses its names";
}

TEST_F(ScreenWinUtils, IdCommands) {
    Window w = make(rootwin, 200, 100, 100, 80);
    subwin = w;
    // Each row starts from the geometry the row before it left: 200-10 = 190, then 100+20 = 120
    // wide, then 640-100 = 540 for the -0 offset. Malformed and unknown commands change nothing.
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
    EXPECT_EQ(off_x, 540);
    EXPECT_EQ(off_y, 380);

    // win= names another window even when none is served.
    subwin = 0;
    Window other = make(rootwin, 0, 0, 30, 30, false);
    char cmd[64];
    // The id is printed in hex with its 0x prefix, and the command proper follows the second
    // colon-separated part.
    snprintf(cmd, sizeof cmd, "win=0x%lx:map", other);
    id_cmd(cmd);
    XSync(dpy, False);
    XWindowAttributes a;
    XGetWindowAttributes(dpy, other, &a);
    EXPECT_EQ(a.map_state, IsViewable);
}

}  // namespace
