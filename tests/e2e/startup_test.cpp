#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

bool file_exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Starts Xvfb on disp and waits for its socket; false when it did not come up.
bool start_xvfb_on(Process &p, const std::string &disp) {
    if (!p.start({"Xvfb", disp, "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"})) return false;
    std::string sock = "/tmp/.X11-unix/X" + disp.substr(1);
    if (wait_until([&] { return file_exists(sock) || !p.running(); }, 5000) && p.running()) return true;
    p.stop(SIGTERM, 3000);
    return false;
}

std::string temp_path(const std::string &tag) {
    return "/tmp/tamrel-startup-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(free_port());
}

// A display name that nothing serves: a TCP display on a free port (the
// test X servers listen on no TCP port).
std::string dead_display() { return "127.0.0.1:" + std::to_string(free_port() - 6000); }

// Starts an X server on a display number of its own, away from the low
// numbers that -displayfd hands out to parallel tests, so that the same
// number can be served again after the server is killed.
std::string start_xvfb_high(Process &p) {
    for (int k = 0; k < 30; k++) {
        int n = 3000 + (int)((getpid() * 7 + k * 131) % 20000);
        std::string disp = ":" + std::to_string(n);
        if (file_exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
        if (!start_xvfb_on(p, disp)) continue;
        return disp;
    }
    return "";
}

}  // namespace

TEST(StartupE2E, VersionOneShot) {
    for (const char *w : {"-version", "-V", "--version"}) {
        auto r = run_command({tamrel_binary(), w});
        EXPECT_EQ(r.status, 0) << w;
        EXPECT_EQ(r.out, "tamrel: 0.9.16 lastmod: 2019-01-05\n") << w;
    }
}

TEST(StartupE2E, DisplayThatCannotBeOpenedEndsWithStatusOne) {
    std::string disp = dead_display();
    ASSERT_FALSE(disp.empty());
    auto r = run_command({tamrel_binary(), "-display", disp, "-rfbport", std::to_string(free_port())},
                         {{"HOME", "/tmp"}}, 15000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("*** XOpenDisplay failed (" + disp + ")"), std::string::npos) << r.err;
}

TEST(StartupE2E, WaylandSessionWithoutRawfbIsRefused) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    auto r = run_command({tamrel_binary(), "-display", x.display(), "-rfbport", std::to_string(free_port())},
                         {{"HOME", "/tmp"}, {"WAYLAND_DISPLAY", "wayland-0"}}, 15000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Wayland display server detected."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Wayland sessions are as of now only supported via -rawfb"), std::string::npos) << r.err;
}

TEST(StartupE2E, AuthGuessRefusedUnderNocmds) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    auto r = run_command({tamrel_binary(), "-display", x.display(), "-auth", "guess", "-nocmds"}, {{"HOME", "/tmp"}},
                         15000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("-auth guess: cannot run external commands in -nocmds mode:"), std::string::npos) << r.err;
}

// The display name reaches the sub-run as one argument: shell syntax in it
// runs nothing.
TEST(StartupE2E, AuthGuessPassesTheDisplayNameUnchanged) {
    std::string marker = temp_path("marker");
    std::string disp = ":77;touch " + marker;
    auto r = run_command({tamrel_binary(), "-display", disp, "-auth", "guess"}, {{"HOME", "/tmp"}}, 20000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("-auth guess: failed"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(marker));
    unlink(marker.c_str());
}

TEST(StartupE2E, UsersAsLastArgumentWhenRoot) {
    if (getuid() != 0 && geteuid() != 0) GTEST_SKIP() << "needs root";
    auto r = run_command({tamrel_binary(), "-users"}, {{"HOME", "/tmp"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not enough arguments for: -users"), std::string::npos) << r.err;
}

TEST(StartupE2E, PortInUseEndsWithStatusOne) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    int s;
    int held = hold_port(&s);
    ASSERT_GT(held, 0);
    std::string port = std::to_string(held);
    auto r = run_command({tamrel_binary(), "-display", x.display(), "-rfbport", port, "-no6"}, {{"HOME", "/tmp"}},
                         20000);
    close(s);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: could not obtain listening port."), std::string::npos) << r.err;
}

// How a running server ends: by signal or by losing its X server.
TEST(StartupE2E, EndingsOfARunningServer) {
    struct Case {
        const char *name;
        int sig;          // sent to the server; 0: the X server is killed instead
        int want_status;
        const char *want_log;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"SIGINT", SIGINT, 0, "caught signal: 2", {}},
        {"SIGTERM", SIGTERM, 2, "caught signal: 15", {}},
        {"SIGHUP", SIGHUP, 2, "caught signal: 1", {}},
        {"X server lost", 0, 3, "caught XIO error:", {}},
        {"reopen with no tries", 0, 3, "*** XIO error: Trying to reopen[1/1]",
         {{"TAMREL_REOPEN_DISPLAY", "1"}, {"TAMREL_REOPEN_SLEEP_MAX", "0"}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Xvfb x;
        ASSERT_TRUE(x.ok());
        std::string flag = temp_path("rmflag");
        Server s;
        ASSERT_TRUE(s.start(x.display(), {"-rmflag", flag, "-forever"}, c.env)) << s.log();
        EXPECT_TRUE(wait_until([&] { return file_exists(flag); }, 5000));
        // a connected viewer keeps the server reading the screen
        Viewer v;
        ASSERT_TRUE(v.connect(s.port())) << s.log();
        int status;
        if (c.sig) {
            status = s.stop(c.sig, 15000);
        } else {
            x.kill_server();
            status = s.proc().wait_exit(15000);
        }
        EXPECT_EQ(status, c.want_status) << s.log();
        EXPECT_NE(s.log().find(c.want_log), std::string::npos) << s.log();
        EXPECT_FALSE(file_exists(flag));
        unlink(flag.c_str());
    }
}

// -reopen takes its limit of reopens from the environment when one is set.
TEST(StartupE2E, ReopenKeepsTheLimitFromTheEnvironment) {
    // 0 allows no reopen at all; 3 stays 3 rather than becoming 1.
    for (const auto &c : {std::pair<std::string, std::string>{"0", ""}, {"3", "Trying to reopen[1/3]"}}) {
        Process x;
        std::string disp = start_xvfb_high(x);
        ASSERT_FALSE(disp.empty());
        Server s;
        ASSERT_TRUE(s.start(disp, {"-reopen", "-forever", "-shared"},
                            {{"TAMREL_REOPEN_DISPLAY", c.first}, {"TAMREL_REOPEN_SLEEP_MAX", "1"}}))
            << s.log();
        Viewer first;  // keeps the server reading the screen, so the loss is seen
        ASSERT_TRUE(first.connect(s.port()));
        x.stop(SIGTERM, 5000);
        EXPECT_EQ(s.proc().wait_exit(20000), 3) << s.log();
        if (c.second.empty()) EXPECT_EQ(s.log().find("Trying to reopen"), std::string::npos) << s.log();
        else EXPECT_NE(s.log().find(c.second), std::string::npos) << s.log();
    }
}

namespace {

// Serves a display of its own with args, connects *first, then kills the X
// server and brings the same display back in *again; true once the server
// logged the reopen.
bool lose_and_reopen(Process &x, Process &again, Server &s, Viewer &first, const std::vector<std::string> &args,
                     std::string &disp, const std::map<std::string, std::string> &env = {}) {
    disp = start_xvfb_high(x);
    if (disp.empty()) return false;
    if (!s.start(disp, args, env)) return false;
    if (!first.connect(s.port())) return false;  // keeps the server reading the screen, so the loss is seen
    x.stop(SIGTERM, 5000);
    // the same display comes back while the server retries
    if (!start_xvfb_on(again, disp)) return false;
    return wait_until([&] { return s.log().find("Reopened display '" + disp + "' successfully") != std::string::npos; },
                      20000);
}

}  // namespace

// -reopen: the first lost X connection is reopened once the X server is back.
TEST(StartupE2E, ReopenSurvivesOneLostConnection) {
    Process x, again;
    Server s;
    Viewer first;
    std::string disp;
    EXPECT_TRUE(lose_and_reopen(x, again, s, first, {"-reopen", "-forever", "-shared"}, disp,
                                {{"TAMREL_REOPEN_DEBUG", "1"}}))
        << s.log();
    EXPECT_TRUE(s.proc().running());
    Viewer v;
    EXPECT_TRUE(v.connect(s.port())) << s.log();
    // Each step of the rebuild is logged, in order, with the new connection.
    const std::string log = s.log();
    size_t at = log.find("*** XIO error: '" + disp + "' 0x");
    EXPECT_NE(at, std::string::npos) << log;
    for (const char *step : {"disable_grabserver", "xrecord", "xdamage", "do_new_fb", "check_xevents", "watch_loop"}) {
        at = log.find(std::string("*** XIO error: ") + step + "\n", at == std::string::npos ? 0 : at);
        EXPECT_NE(at, std::string::npos) << step << "\n" << log;
    }
    v.disconnect();
    EXPECT_EQ(s.stop(SIGTERM, 15000), 2) << s.log();
    again.stop(SIGTERM, 5000);
}

// After a reopen, viewers old and new are served the new screen; with
// -threads the scan that loses the display holds every viewer's send lock.
TEST(StartupE2E, ReopenServesViewersAgain) {
    for (const char *mode : {"-threads", "-nothreads"}) {
        SCOPED_TRACE(mode);
        Process x, again;
        Server s;
        // Cursor shapes go apart: the new X server's pointer sits in the
        // middle of the screen, where a drawn cursor would hide the pixels.
        Viewer first, v;
        first.set_remote_cursor(true);
        v.set_remote_cursor(true);
        std::string disp;
        ASSERT_TRUE(lose_and_reopen(x, again, s, first, {"-reopen", "-forever", "-shared", mode}, disp)) << s.log();
        ASSERT_TRUE(x_fill_rect(disp, 0, 0, 640, 480, 0x40a020));
        EXPECT_TRUE(v.connect(s.port())) << s.log();
        for (Viewer *w : {&v, &first}) EXPECT_TRUE(w->wait_pixel(320, 240, 0x40a020, 10000)) << s.log();
        // Changes after the reopen reach them too.
        ASSERT_TRUE(x_fill_rect(disp, 0, 0, 640, 480, 0x2040a0));
        for (Viewer *w : {&v, &first}) EXPECT_TRUE(w->wait_pixel(320, 240, 0x2040a0, 10000)) << s.log();
        v.disconnect();
        first.disconnect();
        EXPECT_EQ(s.stop(SIGTERM, 15000), 2) << s.log();
        again.stop(SIGTERM, 5000);
    }
}

// -threads -reopen while a viewer types without pause: the lost connection
// may first be met by that viewer's thread, which leaves the reopen to the
// main loop.
TEST(StartupE2E, ThreadedReopenWhileAViewerTypes) {
    Process x, again;
    Server s;
    std::string disp = start_xvfb_high(x);
    ASSERT_FALSE(disp.empty());
    ASSERT_TRUE(s.start(disp, {"-reopen", "-forever", "-shared", "-threads"})) << s.log();
    Viewer typist, watcher;
    // Cursor shapes go apart, so that no drawn cursor hides the pixels.
    typist.set_remote_cursor(true);
    watcher.set_remote_cursor(true);
    ASSERT_TRUE(typist.connect(s.port())) << s.log();
    ASSERT_TRUE(watcher.connect(s.port())) << s.log();
    std::atomic<bool> stop{false};
    std::thread typing([&] {
        while (!stop && typist.connected()) {
            typist.key(0xffe1, true);  // Shift_L: types nothing
            typist.key(0xffe1, false);
            usleep(200);
        }
    });
    usleep(300 * 1000);
    x.stop(SIGTERM, 5000);
    ASSERT_TRUE(start_xvfb_on(again, disp));
    EXPECT_TRUE(wait_until([&] { return s.log().find("Reopened display '" + disp + "' successfully") != std::string::npos ||
                                        !s.proc().running(); },
                           20000))
        << s.log();
    usleep(1000 * 1000);
    stop = true;
    typing.join();
    ASSERT_TRUE(s.proc().running()) << log_tail(s.log());
    ASSERT_TRUE(x_fill_rect(disp, 0, 0, 640, 480, 0x60a040));
    EXPECT_TRUE(watcher.wait_pixel(320, 240, 0x60a040, 10000)) << log_tail(s.log());
    Viewer v;
    v.set_remote_cursor(true);
    EXPECT_TRUE(v.connect(s.port())) << s.log();
    EXPECT_TRUE(v.wait_pixel(320, 240, 0x60a040, 10000)) << log_tail(s.log());
    EXPECT_EQ(s.stop(SIGTERM, 15000), 2) << log_tail(s.log());
    again.stop(SIGTERM, 5000);
}

namespace {

// Once the accept popup shows on disp: kills its X server, brings the same
// display back in again and waits for the server to reopen it (or to end).
void lose_display_under_popup(Process &x, Process &again, Server &s, const std::string &disp) {
    int wx = 0, wy = 0;
    EXPECT_TRUE(x_wait_viewable(disp, "new tamrel client", 10000, &wx, &wy)) << log_tail(s.log());
    x.stop(SIGTERM, 5000);
    ASSERT_TRUE(start_xvfb_on(again, disp));
    EXPECT_TRUE(wait_until([&] { return s.log().find("Reopened display '" + disp + "' successfully") != std::string::npos ||
                                        !s.proc().running(); },
                           20000))
        << log_tail(s.log());
}

// The next viewer is admitted through the accept popup on disp.
void admit_through_popup(Server &s, const std::string &disp) {
    Viewer v;
    bool ok = false;
    std::thread t([&] { ok = v.connect(s.port(), "127.0.0.1", "", 20000); });
    int wx = 0, wy = 0;
    EXPECT_TRUE(x_wait_viewable(disp, "new tamrel client", 10000, &wx, &wy)) << log_tail(s.log());
    EXPECT_TRUE(x_xtest_at(disp, wx + 40, wy + 140, 1));  // "accept"
    t.join();
    EXPECT_TRUE(ok) << log_tail(s.log());
}

}  // namespace

// -threads -reopen: the main thread meets the lost connection inside its own
// new-viewer hook (a reverse connection waiting in its accept popup), and the
// reopen abandons that hook: viewers arriving afterwards still go through it.
TEST(StartupE2E, ThreadedReopenFromInsideTheNewViewerHook) {
    Process x, again;
    Server s;
    std::string disp = start_xvfb_high(x);
    ASSERT_FALSE(disp.empty());
    int listen_fd = -1;
    const int lport = hold_port(&listen_fd);  // never answers: the popup waits
    ASSERT_GT(lport, 0);
    ASSERT_TRUE(s.start(disp, {"-reopen", "-forever", "-shared", "-threads", "-accept", "popup", "-connect",
                               "127.0.0.1:" + std::to_string(lport)}))
        << s.log();
    lose_display_under_popup(x, again, s, disp);
    ASSERT_TRUE(s.proc().running()) << log_tail(s.log());
    admit_through_popup(s, disp);
    close(listen_fd);
    EXPECT_EQ(s.stop(SIGTERM, 15000), 2) << log_tail(s.log());
    again.stop(SIGTERM, 5000);
}

// -threads -reopen: the listener thread shows a new viewer's accept popup,
// holding the X lock while it waits, when the X server goes away.  The popup
// on the lost display can never be answered: it gives up at once, so that
// the main loop's reopen is not held back until the popup's time-out.
TEST(StartupE2E, ThreadedReopenWhileAViewerWaitsInItsAcceptPopup) {
    Process x, again;
    Server s;
    std::string disp = start_xvfb_high(x);
    ASSERT_FALSE(disp.empty());
    ASSERT_TRUE(s.start(disp, {"-reopen", "-forever", "-shared", "-threads", "-accept", "popup"})) << s.log();
    Viewer first;
    std::thread t([&] { first.connect(s.port(), "127.0.0.1", "", 30000); });
    lose_display_under_popup(x, again, s, disp);  // well within the popup's own 120 s
    t.join();
    ASSERT_TRUE(s.proc().running()) << log_tail(s.log());
    admit_through_popup(s, disp);
    EXPECT_EQ(s.stop(SIGTERM, 15000), 2) << log_tail(s.log());
    again.stop(SIGTERM, 5000);
}
