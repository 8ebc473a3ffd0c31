/*
 * Checks which viewers may blank the server, pick a window, chat or transfer files, and that the
 * chat alarm handler closes its socket once. FakeClient supplies a client record with chosen input
 * letters, which is handed straight to the hooks. The ExtensionHooks fixture puts a private Xvfb
 * behind the global dpy and routes DPMS requests into dpms_calls, so a refused request shows up as
 * an empty list and unchanged globals.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <string>
#include <vector>

#include "connections.h"
#include "options.h"
#include "rfbext.h"
#include "tamrel_defs.h"
#include "unit_xvfb.h"
#include "xevents.h"

namespace {

// Filled by record_dpms and emptied in SetUp; the tests read an empty list as proof that no DPMS
// request got through.
std::vector<std::string> dpms_calls;
int record_dpms(const char *mode) {
    dpms_calls.push_back(mode);
    return 1;
}

// A client record with the given input letters ("-" for the defaults).
struct FakeClient {
    explicit FakeClient(const char *letters, bool viewonly = false) {
        memset(&rec, 0, sizeof(rec));
        memset(&cd, 0, sizeof(cd));
        snprintf(cd.input, sizeof(cd.input), "%s", letters);
        // clientData points into this same object, so a FakeClient must not be copied: the copy's
        // record would still refer to the original's cd.
        rec.clientData = &cd;
        rec.viewOnly = viewonly ? TRUE : FALSE;
        rec.state = rfbClientRec::RFB_NORMAL;
    }
    rfbClientRec rec;
    ClientData cd;
};

class ExtensionHooks : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = unit::start_xvfb(&xvfb_);
        ASSERT_FALSE(display_.empty());
        saved_dpy_ = dpy;
        dpy = XOpenDisplay(display_.c_str());
        ASSERT_NE(dpy, nullptr);
        rootwin = DefaultRootWindow(dpy);
        ultra_dpms_mode = record_dpms;
        dpms_calls.clear();
    }
    void TearDown() override {
        if (dpy) XCloseDisplay(dpy);
        dpy = saved_dpy_;
        unit::stop_xvfb(xvfb_);
    }
    pid_t xvfb_ = -1;
    std::string display_;
    Display *saved_dpy_ = nullptr;
};

TEST_F(ExtensionHooks, WatchingViewersCannotGrabBlankOrPickAWindow) {
    struct Case {
        const char *letters;
        bool viewonly;
    } cases[] = {{"C", false}, {"-", true}, {"KMB", true}};
    for (const auto &c : cases) {
        FakeClient cl(c.letters, c.viewonly);
        force_dpms = 0;
        set_server_input(&cl.rec, 1);
        EXPECT_TRUE(dpms_calls.empty()) << c.letters;
        EXPECT_EQ(force_dpms, 0);
        // Cleared for each case, so that a window picked in one round cannot be mistaken for a
        // result of the next.
        subwin = 0;
        set_single_window(&cl.rec, 50, 50);
        EXPECT_EQ(subwin, 0ul);
    }
}

TEST_F(ExtensionHooks, WatchingViewersMayChat) {
    for (const char *letters : {"C", "-"}) {
        FakeClient cl(letters, letters[0] == '-');
        saw_ultra_chat = 0;
        set_text_chat(&cl.rec, 5, (char *)"hello");
        EXPECT_EQ(saw_ultra_chat, 1) << letters;
    }
}

TEST_F(ExtensionHooks, ApplicationSharingRefusesServerInput) {
    setenv("TAMREL_APPSHARE_ACTIVE", "1", 1);
    FakeClient cl("KMB");
    no_ultra_dpms = 0;
    force_dpms = 0;
    set_server_input(&cl.rec, 1);
    EXPECT_TRUE(dpms_calls.empty());
    EXPECT_EQ(force_dpms, 0);
    // Now the other direction: with the flag already on, a request to switch it off must be
    // ignored too, leaving 1.
    force_dpms = 1;
    set_server_input(&cl.rec, 0);
    EXPECT_EQ(force_dpms, 1);
    force_dpms = 0;
    unsetenv("TAMREL_APPSHARE_ACTIVE");
}

TEST(FileTransfer, NeedsTheFRightAndAPermittingScreen) {
    rfbScreenInfo fake_screen;
    memset(&fake_screen, 0, sizeof(fake_screen));
    rfbScreenInfoPtr saved = screen;
    // The global now points at a local variable, so it has to be put back before the test returns.
    screen = &fake_screen;
    struct Case {
        const char *letters;
        bool viewonly;
        bool permit;
        int want;
        int login_viewonly = 0;  // -1: the viewer was asked for no login
    } cases[] = {{"KMBCF", false, true, 1}, {"KMBC", false, true, 0}, {"KMBCF", true, true, 0},
                 {"KMBCF", false, false, 0}, {"F", false, true, 1}, {"KMBCF", false, true, 1, -1},
                 {"KMBCF", false, true, 0, 1}};
    for (const auto &c : cases) {
        FakeClient cl(c.letters, c.viewonly);
        cl.cd.login_viewonly = c.login_viewonly;
        fake_screen.permitFileTransfer = c.permit ? TRUE : FALSE;
        EXPECT_EQ(get_file_transfer_permitted(&cl.rec) ? 1 : 0, c.want)
            << c.letters << c.viewonly << c.permit << c.login_viewonly;
    }
    // The global view-only setting overrides a client that has all the letters and a permitting
    // screen.
    view_only = 1;
    FakeClient all("KMBCF");
    fake_screen.permitFileTransfer = TRUE;
    EXPECT_EQ(get_file_transfer_permitted(&all.rec), 0);
    view_only = 0;
    screen = saved;
}

}  // namespace

namespace {

TEST(TextChat, AlarmClosesTheChatSocketOnce) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    wsock_timeout_sock = fds[0];
    wsock_timeout(SIGALRM);
    EXPECT_EQ(wsock_timeout_sock, -1);
    // The number is reused by the next open; a second close must not hit it.
    int again[2];
    // POSIX hands out the lowest free descriptors. If the first pipe had 5 and 6, both are closed
    // by now, so this one gets 5 and 6 again, and a stale second close would hit again[0].
    ASSERT_EQ(pipe(again), 0);
    wsock_timeout(SIGALRM);
    EXPECT_EQ(again[0], fds[0]);
    // F_GETFD fails with -1 on a closed descriptor, which makes it a cheap test that both ends are
    // still open.
    EXPECT_NE(fcntl(again[0], F_GETFD), -1);
    EXPECT_NE(fcntl(again[1], F_GETFD), -1);
    close(again[0]);
    close(again[1]);
}

}  // namespace
