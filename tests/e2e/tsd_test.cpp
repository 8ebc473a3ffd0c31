/*
 * Runs the real binary as a `-tsd` daemon against a private Xvfb and checks it from outside:
 * through its stderr, the properties on the root window, the bytes a connection gets back, its
 * exit status and its child processes. Root properties are the shared state, since the daemon
 * publishes ports there and a test can overwrite one to redirect the next connection. The tests
 * that connect through the daemon first wait for its "listen succeeded" line, because an earlier
 * connection could be refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "tag_service.h"

using namespace e2e;

// The daemon relays each connection to the newest published port that
// answers, falling back to older ones, and ends when its display goes.
TEST(TsdE2E, RelaysToThePublishedPortAndFallsBack) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TagService first("first"), second("second");
    const int listen_port = free_port();
    // One good item, name:listen port:target port, followed by two malformed ones: a listen port
    // of 0 and an item with only two fields. The good one must still be served.
    const std::string list = "TSD_TEST_REDIR:" + std::to_string(listen_port) + ":" + std::to_string(first.port()) +
                             ",bad:0:1,worse:12";
    Process d;
    ASSERT_TRUE(d.start({tamrel_binary(), "-display", x.display(), "-tsd", list}, {{"HOME", "/tmp"}}));
    ASSERT_TRUE(wait_until([&] { return d.stderr_text().find("listen succeeded: " + std::to_string(listen_port)) !=
                                        std::string::npos; }, 15000))
        << d.stderr_text();
    EXPECT_EQ(root_prop(x.display(), "TS_REDIR_LIST"), list);
    EXPECT_EQ(root_prop(x.display(), "TS_REDIR_PID"), std::to_string(d.pid()));
    // The target port from the list is the starting value of the item's own property.
    EXPECT_EQ(root_prop(x.display(), "TSD_TEST_REDIR"), std::to_string(first.port()));
    EXPECT_NE(d.stderr_text().find("item: bad:0:1"), std::string::npos);

    // Each service answers with its own tag, so the text shows which port the relay chose.
    EXPECT_EQ(fetch(listen_port), "first");
    // A desktop publishes its own port: the next connection goes there.
    run_command({"xprop", "-display", x.display(), "-root", "-f", "TSD_TEST_REDIR", "8s", "-set", "TSD_TEST_REDIR",
                 std::to_string(second.port())});
    EXPECT_EQ(fetch(listen_port), "second");
    // It goes away: the same connection is handed to the older port.
    second.close_now();
    EXPECT_EQ(fetch(listen_port), "first") << d.stderr_text();
    EXPECT_NE(d.stderr_text().find("tsdo[0] connect failed: " + std::to_string(second.port())), std::string::npos)
        << d.stderr_text();
    // After the fallback the property must name the first port again, replacing the value set with
    // xprop.
    EXPECT_TRUE(wait_until([&] { return root_prop(x.display(), "TSD_TEST_REDIR") == std::to_string(first.port()); },
                           5000));
    EXPECT_FALSE(root_prop(x.display(), "TS_REDIR").empty());  // the heartbeat

    x.kill_server();
    EXPECT_EQ(d.wait_exit(15000), 0) << d.stderr_text();
    EXPECT_NE(d.stderr_text().find("Xerror:"), std::string::npos) << d.stderr_text();
}

TEST(TsdE2E, RestartedDaemonPublishesTheDesktopPorts) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    const int listen_port = free_port();
    Process d;
    ASSERT_TRUE(d.start({tamrel_binary(), "-display", x.display(), "-tsd", "T:" + std::to_string(listen_port) + ":631"},
                        {{"HOME", "/tmp"}, {"TSD_RESTART", "1"}, {"FD_CUPS", "DAEMON-3631"}, {"FD_SMB", "3632"}}));
    EXPECT_TRUE(wait_until([&] { return root_prop(x.display(), "TS_CUPS_REDIR") == "3631"; }, 15000))
        << d.stderr_text();
    // Read once without waiting, which is why the wait for the CUPS property comes first.
    EXPECT_EQ(root_prop(x.display(), "TS_SMB_REDIR"), "");  // not a DAEMON- value
    d.stop();
}

// Listen port 0, a port above 65535 and an item without ports: nothing is left to listen on, and
// the exit status is still 0.
TEST(TsdE2E, ListWithoutValidItemsEndsAtOnce) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    auto r = run_command({tamrel_binary(), "-display", x.display(), "-tsd", "a:0:5,b:70000:6,c"}, {{"HOME", "/tmp"}},
                         15000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("item: c"), std::string::npos) << r.err;
}

// Relays that ended are reaped, also beyond the 32 the daemon keeps track of.
TEST(TsdE2E, FinishedRelaysLeaveNoZombies) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    // A service that never answers: its connections (in the listen
    // backlog) keep the relays running until the viewers' side closes.
    int svc = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(svc, (sockaddr *)&sa, sizeof sa), 0);
    socklen_t sl = sizeof sa;
    // The bind left the port at 0, so the kernel picked one; this reads it back, in network byte
    // order.
    getsockname(svc, (sockaddr *)&sa, &sl);
    // The kernel completes connections up to the backlog without an accept, so 128 leaves room for
    // all 40 relays.
    ASSERT_EQ(listen(svc, 128), 0);
    const int listen_port = free_port();
    Process d;
    ASSERT_TRUE(d.start({tamrel_binary(), "-display", x.display(), "-tsd",
                         "TSD_TEST_REDIR:" + std::to_string(listen_port) + ":" + std::to_string(ntohs(sa.sin_port))},
                        {{"HOME", "/tmp"}}));
    ASSERT_TRUE(wait_until([&] { return d.stderr_text().find("listen succeeded: " + std::to_string(listen_port)) !=
                                        std::string::npos; }, 15000))
        << d.stderr_text();
    auto children = [&](bool zombie) {
        CommandResult r = run_command({"ps", "--ppid", std::to_string(d.pid()), "-o", "stat="});
        int n = 0;
        // `at` is the start of a line, whose first character is the process state: "S\nZ\n" is
        // read at 0 and 2, then 4 equals the size and ends the loop. Without the break, a last
        // line lacking its newline would wrap `at` to 0 and count forever.
        for (size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1) {
            if (!zombie || r.out[at] == 'Z') n++;
            if (r.out.find('\n', at) == std::string::npos) break;
        }
        return n;
    };
    // 40 relays at once, then all of them end.
    std::vector<int> open_conns;
    for (int i = 0; i < 40; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)listen_port);
        ASSERT_EQ(connect(s, (sockaddr *)&a, sizeof a), 0);
        open_conns.push_back(s);
    }
    EXPECT_TRUE(wait_until([&] { return children(false) >= 40; }, 15000)) << children(false);
    for (int s : open_conns) close(s);
    // Zombies count as children here too, so zero means that the relays have both exited and been
    // reaped.
    EXPECT_TRUE(wait_until([&] { return children(false) == 0; }, 15000))
        << children(true) << " zombies of " << children(false);
    d.stop();
    close(svc);
}
