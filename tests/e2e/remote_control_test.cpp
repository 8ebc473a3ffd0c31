/*
 * Runs the program a second time as a remote-control client and checks what it prints, its exit
 * status, and what the running server then does to viewers, the X display or its own process. The
 * tests share a fixture that brings up an X server; each starts its own server where it needs one.
 * Tests that expect a server to answer over the display first wait in remote_ready. In the client,
 * -Q asks and prints answers, while -R changes something and with -sync prints ack=1. One test
 * sends its requests through a file instead of the display.
 */
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// Runs the program as a remote-control client of display.
CommandResult client(const std::string &display, const std::vector<std::string> &args,
                     const std::map<std::string, std::string> &env = {}, int timeout_ms = 15000) {
    std::vector<std::string> argv = {tamrel_binary(), "-display", display};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, env, timeout_ms);
}

// Waits until the server answers a first query: requests posted before its
// event pump has started watching the root window are not seen.
bool remote_ready(const std::string &display) {
    // A missed ping stays unanswered, so a new one is posted each round. The low
    // TAMREL_SYNC_TIMEOUT keeps one lost ping from using up much of the 15 seconds.
    return wait_until([&] { return client(display, {"-Q", "ping"}, {{"TAMREL_SYNC_TIMEOUT", "1"}}).status == 0; },
                      15000);
}

// Shared-memory segments made by pid that still exist (attached by someone).
int segments_of(pid_t pid) {
    std::ifstream f("/proc/sysvipc/shm");
    std::string line;
    // The first line holds the column titles. If the file can't be opened, both loops of reading
    // fail and the count is 0.
    std::getline(f, line);
    int n = 0;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        long key, id, perms, size, cpid;
        // Only the position of the columns matters: the fifth is the creator's pid. The
        // permissions are printed in octal, but are read only to get past them.
        if (in >> key >> id >> perms >> size >> cpid && cpid == pid) n++;
    }
    return n;
}

// The corners and a point off the centre, where the pointer is drawn.
bool whole_screen_is(Viewer &v, unsigned rgb) {
    // The points fit a 640x480 view only. The first names its type because the braces after it
    // give the compiler nothing to deduce one from.
    for (auto [x, y] : {std::pair{0, 0}, {639, 0}, {200, 150}, {0, 479}, {639, 479}}) {
        if (!v.wait_pixel(x, y, rgb, 10000)) {
            fprintf(stderr, "pixel %d,%d is %lx, not %x\n", x, y, v.pixel(x, y), rgb);
            return false;
        }
    }
    return true;
}

// Members outlive the test body, so the servers and viewers declared in a body are gone before the
// X server they use. A fatal failure in SetUp keeps the body from running.
class RemoteE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x.ok()); }
    Xvfb x;
};

}  // namespace

TEST_F(RemoteE2E, QueriesAnswerFromTheRunningServer) {
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(remote_ready(x.display())) << s.log();

    // Words joined by commas are answered on one line in the order asked. A word the server
    // doesn't know gets N/A, yet the client still exits with 0.
    const struct {
        std::string query, want;
    } cases[] = {
        {"client_count", "aro=client_count:1\n"},
        {"pid", "aro=pid:" + std::to_string(s.proc().pid()) + "\n"},
        {"version", "aro=version:0.9.16 lastmod: 2019-01-05\n"},
        {"shared,noshared,nosuchword", "ans=shared:0,ans=noshared:1,ans=nosuchword:N/A\n"},
        {"dpy_x,dpy_y", "aro=dpy_x:640,aro=dpy_y:480\n"},
    };
    for (auto &c : cases) {
        CommandResult r = client(x.display(), {"-Q", c.query});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.want) << c.query << "\n" << r.err;
    }
    CommandResult r = client(x.display(), {"-Q", "clients"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("aro=clients:", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("127.0.0.1"), std::string::npos) << r.out;
}

TEST_F(RemoteE2E, SharedAndViewonlyChangeTheRunningServer) {
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-debug_keyboard"})) << s.log();
    Viewer first;
    ASSERT_TRUE(first.connect(s.port())) << s.log();
    ASSERT_TRUE(remote_ready(x.display())) << s.log();

    // The first viewer stays connected, so the second one gets in under shared and is turned away
    // under noshared. It leaves at the end of each round, which lets noshared start with one
    // viewer again.
    for (const char *mode : {"shared", "noshared"}) {
        CommandResult r = client(x.display(), {"-R", mode, "-sync"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ack=1\n");
        Viewer second;
        EXPECT_EQ(second.connect(s.port()), std::string(mode) == "shared") << mode << "\n" << s.log();
    }

    // Shows that keys do reach the display beforehand; otherwise the missing Shift below could
    // come from a broken input path instead of viewonly.
    first.key(XK_Shift_L, true);
    EXPECT_TRUE(wait_until([&] { return x_key_is_down(x.display(), XK_Shift_L); }, 5000));
    first.key(XK_Shift_L, false);
    EXPECT_TRUE(wait_until([&] { return !x_key_is_down(x.display(), XK_Shift_L); }, 5000));

    CommandResult r = client(x.display(), {"-R", "viewonly", "-sync"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(client(x.display(), {"-Q", "viewonly"}).out, "ans=viewonly:1\n");
    const LogMark mark = s.log_mark();
    first.key(XK_Shift_L, true);
    first.key(XK_a, true);  // taken after the Shift, whose handling is then over
    // 0x61 is the keysym of the a key. Without this wait the check below could pass just because
    // the Shift had not been handled yet.
    ASSERT_TRUE(s.wait_log("keyboard(down, 0x61", mark)) << s.log();
    EXPECT_FALSE(x_key_is_down(x.display(), XK_Shift_L));
    first.key(XK_a, false);
    first.key(XK_Shift_L, false);
}

// Switching shared memory off and on rebuilds the framebuffer: whole-screen
// changes still arrive after each rebuild, and the segments of the old
// framebuffers are let go of (the X server's attachments included).
TEST_F(RemoteE2E, ShmSwitchesRebuildTheFramebufferAndReleaseItsSegments) {
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0));
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x102030));
    ASSERT_TRUE(whole_screen_is(v, 0x102030)) << s.log();
    ASSERT_TRUE(remote_ready(x.display())) << s.log();
    // Must be above 0: it shows that shared memory is in use and can be counted. With 0 here the
    // comparison at the end would prove little.
    const int at_start = segments_of(s.proc().pid());
    ASSERT_GT(at_start, 0);

    unsigned rgb = 0x400000;
    for (const char *mode : {"noshm", "shm", "noshm", "shm"}) {
        CommandResult r = client(x.display(), {"-R", mode, "-sync"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Gives every round a colour of its own, 0x500810 first, then 0x601020, 0x701830 and
        // 0x802040, so a picture left from an earlier round can't pass.
        rgb += 0x100810;
        ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, rgb));
        EXPECT_TRUE(whole_screen_is(v, rgb)) << mode << "\n" << s.log();
    }
    // The last mode is shm, as at the start, so a higher count means that an old framebuffer kept
    // its segments.
    EXPECT_TRUE(wait_until([&] { return segments_of(s.proc().pid()) <= at_start; }, 5000))
        << segments_of(s.proc().pid()) << " segments, " << at_start << " at the start";
}

TEST_F(RemoteE2E, StopEndsTheServerWithExitZero) {
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever"})) << s.log();
    ASSERT_TRUE(remote_ready(x.display())) << s.log();
    CommandResult r = client(x.display(), {"-R", "stop", "-sync"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ack=1\n");
    EXPECT_EQ(s.proc().wait_exit(10000), 0) << s.log();
    EXPECT_NE(s.log().find("remote_cmd: setting shut_down flag"), std::string::npos);
}

TEST_F(RemoteE2E, RequestsFailWithoutAServingServer) {
    // No server on the display: the query times out after its poll budget.
    CommandResult none = client(x.display(), {"-Q", "ping"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("error: could not connect to an tamrel server at " + x.display()), std::string::npos)
        << none.err;
    EXPECT_EQ(none.out, "");

    // -noremote: the server logs the refusal and never answers.
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-noremote"})) << s.log();
    CommandResult r = client(x.display(), {"-Q", "ping"}, {{"TAMREL_SYNC_TIMEOUT", "1.5"}});
    EXPECT_EQ(r.status, 1) << r.out;
    // Proves that the request arrived and was refused; the exit status alone would look the same
    // if the server had missed it.
    EXPECT_TRUE(log_has(s, "remote commands disabled: qry=ping")) << s.log();
}

TEST_F(RemoteE2E, ConnectFileCarriesRequestAndReply) {
    std::string path = "/tmp/tamrel-remote-e2e-" + std::to_string(getpid()) + "-" + std::to_string(free_port());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-connect", path, "-forever"})) << s.log();
    // No -display is given, so the file is the only way to the server. The change is acknowledged
    // first, and the query in the same run already sees 77.
    CommandResult r = run_command({tamrel_binary(), "-connect", path, "-R", "timeout:77", "-Q", "timeout"}, {}, 15000);
    EXPECT_EQ(r.status, 0) << r.err << s.log();
    EXPECT_EQ(r.out, "ack=1\nans=timeout:77\n") << r.err;
    unlink(path.c_str());
}

TEST_F(RemoteE2E, DirectAndDefaultQueriesNeedNoServer) {
    // Here the client works out the answers by itself on the bare X display; the -QD call below is
    // given no display at all.
    CommandResult direct = client(x.display(), {"-Q", "DIRECT:shared,version"}, {}, 30000);
    EXPECT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(direct.out, "ans=shared:0,aro=version:0.9.16 lastmod: 2019-01-05\n") << direct.err;

    CommandResult qd = run_command({tamrel_binary(), "-QD", "viewonly,noshared"}, {}, 10000);
    EXPECT_EQ(qd.status, 0) << qd.err;
    EXPECT_EQ(qd.out, "ans=viewonly:0,ans=noshared:1\n");
}
