/*
 * Starts the server on a private X display, connects viewers to it and checks who is admitted,
 * what is logged and what happens when a viewer leaves. The fixture holds the Xvfb, while each
 * table row or test makes a new Server, so no viewer or setting carries over from one to the next.
 * The result of connect() gives the verdict, and the server log then shows which rule led to it.
 * Commands run by the server are observed through the files they write, which are polled because
 * they appear in their own time.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// Only builds a name and creates nothing. The process id keeps test runs that go on side by side
// apart.
std::string temp_path(const std::string &tag) {
    return "/tmp/tamrel-clients-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(free_port());
}

class ClientsE2E : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can use x.display()
    // without checking it again.
    void SetUp() override { ASSERT_TRUE(x.ok()); }
    Xvfb x;
};

}  // namespace

TEST_F(ClientsE2E, SecondViewerNeedsShared) {
    const struct {
        std::vector<std::string> args;
        bool second_admitted;
    } cases[] = {{{}, false}, {{"-shared"}, true}};
    for (auto &c : cases) {
        Server s;
        ASSERT_TRUE(s.start(x.display(), c.args)) << s.log();
        Viewer first, second;
        ASSERT_TRUE(first.connect(s.port())) << s.log();
        EXPECT_EQ(second.connect(s.port()), c.second_admitted) << s.log();
        if (!c.second_admitted) {
            // The text stops at the colon, so whatever follows the address in the log line may
            // vary.
            EXPECT_TRUE(log_has(s, "denying additional client: 127.0.0.1:")) << s.log();
            // Turning the second viewer away must not cost the first one its connection.
            EXPECT_TRUE(first.connected());
        }
    }
}

TEST_F(ClientsE2E, OnceEndsTheServerWhenTheViewerLeaves) {
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-once"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    v.disconnect();
    // The server has to end by itself, with status 0, within 10 seconds. The log is searched only
    // after that, so no polling is needed.
    EXPECT_EQ(s.proc().wait_exit(10000), 0) << s.log();
    EXPECT_NE(s.log().find("viewer exited."), std::string::npos) << s.log();
}

TEST_F(ClientsE2E, AllowListByAddress) {
    const struct {
        const char *allow;
        const char *host;
        bool admitted;
        const char *logline;
    } cases[] = {
        {"::1", "127.0.0.1", false, "denying client: 127.0.0.1 does not match ::1"},
        {"::1", "::1", true, "check_access: client addr ::1 is local."},
        {"127.0.0.1", "::1", true, "check_access: client addr ::1 is local."},
        {"10.9.8.7", "127.0.0.1", false, "denying client: 127.0.0.1 does not match 10.9.8.7"},
    };
    for (auto &c : cases) {
        Server s;
        ASSERT_TRUE(s.start(x.display(), {"-forever", "-allow", c.allow})) << s.log();
        Viewer v;
        EXPECT_EQ(v.connect(s.port(), c.host), c.admitted) << c.allow << " " << c.host << "\n" << s.log();
        EXPECT_TRUE(log_has(s, c.logline)) << s.log();
    }
}

TEST_F(ClientsE2E, AcceptCommandDecides) {
    // The exit status of the command is the verdict: 0 admits the viewer, 1 refuses it.
    const struct {
        const char *cmd;
        bool admitted;
    } cases[] = {{"exit 0", true}, {"exit 1", false}};
    for (auto &c : cases) {
        Server s;
        ASSERT_TRUE(s.start(x.display(), {"-forever", "-accept", c.cmd})) << s.log();
        Viewer v;
        EXPECT_EQ(v.connect(s.port()), c.admitted) << c.cmd << "\n" << s.log();
        EXPECT_TRUE(log_has(s, c.admitted ? "accept_client: accepted: 127.0.0.1" : "local user rejected connection"))
            << s.log();
        EXPECT_TRUE(s.proc().running());
    }
}

TEST_F(ClientsE2E, AfterAcceptAndGoneCommandsSeeTheViewer) {
    std::string after = temp_path("after"), gone = temp_path("gone");
    Server s;
    // Both commands append, so a second run would add a line and break the exact comparisons
    // below.
    ASSERT_TRUE(s.start(x.display(), {"-forever", "-afteraccept", "echo \"$RFB_MODE $RFB_CLIENT_IP\" >> " + after,
                                      "-gone", "echo \"$RFB_MODE $RFB_CLIENT_IP $RFB_CLIENT_COUNT\" >> " + gone}))
        << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    EXPECT_TRUE(wait_until([&] { return read_file(after) == "afteraccept 127.0.0.1\n"; }, 5000)) << read_file(after);
    v.disconnect();
    // The count is 0 because the viewer that left is no longer included in it.
    EXPECT_TRUE(wait_until([&] { return read_file(gone) == "gone 127.0.0.1 0\n"; }, 5000)) << read_file(gone);
    EXPECT_EQ(read_file(after), "afteraccept 127.0.0.1\n");  // not run again on departure
    EXPECT_TRUE(s.proc().running());
    unlink(after.c_str());
    unlink(gone.c_str());
}

TEST_F(ClientsE2E, ViewersOverIpv6AndUnixSocket) {
    std::string sock = temp_path("sock");
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-shared", "-forever", "-unixsock", sock})) << s.log();
    Viewer v6, vu;
    ASSERT_TRUE(v6.connect(s.port(), "::1")) << s.log();
    EXPECT_TRUE(log_has(s, "ipv6 client: ::1")) << s.log();
    // For a Unix socket the path takes the place of the host and the port is 0. The IPv6 viewer is
    // still connected, hence -shared.
    ASSERT_TRUE(vu.connect(0, sock)) << s.log();
    EXPECT_TRUE(log_has(s, "unix sock client: " + sock)) << s.log();
    EXPECT_GT(vu.width(), 0);
    // Stopped before the unlink, so that the path is not removed under a running server.
    s.stop();
    unlink(sock.c_str());
}

TEST_F(ClientsE2E, BuiltinAcceptPopup) {
    // No window manager gives the popup the input focus, so it is answered by
    // XTEST at its own coordinates once it is viewable (the focus follows the
    // pointer on a bare X server).
    const struct {
        const char *accept;
        bool answer;          // answer the popup at all
        int px, py, button;   // pointer position in the popup, button to click (0: none)
        unsigned long key;    // keysym typed there (0: none)
        bool admitted;
        const char *logline;
    } cases[] = {
        {"popup", true, 40, 140, 1, 0, true, "accept_client: popup accepted"},
        {"popup", true, 20, 20, 0, 'n', false, "accept_client: popup rejected"},
        {"popup:1", false, 0, 0, 0, 0, false, "ugly_window: popup timed out after 1 seconds."},
    };
    for (auto &c : cases) {
        Server s;
        ASSERT_TRUE(s.start(x.display(), {"-forever", "-accept", c.accept})) << s.log();
        Viewer v;
        bool ok = false;
        // connect() does not return until the popup is settled, so it runs in a thread while this
        // one answers. The 15 seconds outlast the 10 that the wait for the popup may take.
        std::thread t([&] { ok = v.connect(s.port(), "127.0.0.1", "", 15000); });
        if (c.answer) {
            int wx = 0, wy = 0;
            // Must stay an EXPECT: an ASSERT would return before the join, and destroying a
            // joinable std::thread terminates the whole program.
            EXPECT_TRUE(x_wait_viewable(x.display(), "new tamrel client", 10000, &wx, &wy)) << s.log();
            // Turns popup coordinates into screen ones: with the popup at (300, 200), the first
            // row clicks at (340, 340).
            EXPECT_TRUE(x_xtest_at(x.display(), wx + c.px, wy + c.py, c.button, c.key));
        }
        // The thread writes ok, so it may be read only after this.
        t.join();
        EXPECT_EQ(ok, c.admitted) << c.accept << "\n" << s.log();
        EXPECT_TRUE(log_has(s, c.logline)) << s.log();
    }
}
