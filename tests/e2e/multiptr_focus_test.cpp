// Multi-pointer: a viewer's click makes its own pointer the client pointer of
// the window it clicks into and gives that window its keyboard.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cstdio>
#include <string>

#include "fixture.h"

using namespace e2e;

namespace {

// A mapped window of a connection of its own (the client pointer is per client).
struct OwnWindow {
    OwnWindow(const std::string &display, int x, int w) {
        d = XOpenDisplay(display.c_str());
        if (!d) return;
        win = XCreateSimpleWindow(d, DefaultRootWindow(d), x, 0, (unsigned)w, 480, 0, 0, 0);
        XSelectInput(d, win, ButtonPressMask);
        XMapWindow(d, win);
        XSync(d, False);
    }
    ~OwnWindow() {
        if (d) XCloseDisplay(d);
    }
    int client_pointer() {
        int id = -1;
        XSync(d, False);
        if (!XIGetClientPointer(d, None, &id)) return -1;
        return id;
    }
    Window focus_of(int kbd) {
        Window f = None;
        XIGetFocus(d, kbd, &f);
        return f;
    }
    Display *d = nullptr;
    Window win = None;
};

// The pointer and keyboard ids the server logged for its n-th viewer.
bool devices_of(const std::string &log, int n, int *ptr, int *kbd) {
    size_t at = log.find("Created XInput2 MD ");
    for (int i = 0; i < n && at != std::string::npos; i++) at = log.find("Created XInput2 MD ", at + 1);
    return at != std::string::npos && sscanf(log.c_str() + at, "Created XInput2 MD %d %d", ptr, kbd) == 2;
}

TEST(MultiptrFocus, EachViewersClickDirectsItsOwnPointerAndKeyboard) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server server;
    ASSERT_TRUE(server.start(x.display(), {"-multiptr", "-shared"}));
    OwnWindow left(x.display(), 0, 300), right(x.display(), 340, 300);
    ASSERT_TRUE(left.d && right.d);
    Viewer one, two;
    int p1 = -1, k1 = -1, p2 = -1, k2 = -1;
    ASSERT_TRUE(one.connect(server.port()));
    ASSERT_TRUE(wait_until([&] { return devices_of(server.log(), 0, &p1, &k1); }, 10000)) << server.log();
    ASSERT_TRUE(two.connect(server.port()));
    ASSERT_TRUE(wait_until([&] { return devices_of(server.log(), 1, &p2, &k2); }, 10000)) << server.log();
    ASSERT_NE(p1, p2);

    // Clicked again until seen: the first events may come before the server's
    // first poll of its viewers. The press sets the client pointer and then
    // the focus, in two requests: both are waited for.
    auto click = [](Viewer &v, int px, int py) {
        v.pointer(px, py, 0);
        v.pointer(px, py, 1);
        v.pointer(px, py, 0);
    };
    EXPECT_TRUE(wait_until(
        [&] {
            click(one, 100, 100);
            return wait_until([&] { return left.client_pointer() == p1 && left.focus_of(k1) == left.win; }, 500);
        },
        10000))
        << server.log();
    EXPECT_TRUE(wait_until(
        [&] {
            click(two, 500, 100);
            return wait_until([&] { return right.client_pointer() == p2 && right.focus_of(k2) == right.win; }, 500);
        },
        10000))
        << server.log();
    EXPECT_EQ(left.client_pointer(), p1);
    EXPECT_EQ(left.focus_of(k1), left.win);
    EXPECT_EQ(right.focus_of(k2), right.win);
}

}  // namespace
