// The remote-control client with requests longer than its channel carries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// Appends whole units, so the result can overshoot at_least by up to one unit less a character.
// For "shared," and 70000 it comes out exact, at 10000 units of 7 characters. An empty unit would
// loop forever.
std::string repeated(const std::string &unit, size_t at_least) {
    std::string s;
    while (s.size() < at_least) s += unit;
    return s;
}

}  // namespace

// Read back, the first 64 KB of a longer request differ from the whole of
// it: that must not pass for an answer.
TEST(RemoteClientE2E, OverLongRequestWithoutServerIsNotAnAnswer) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    const std::string conn = "/tmp/tamrel-rclient-" + std::to_string(getpid()) + "-" + std::to_string(free_port());
    // The first two cases go through the X display, as a command and as a query, and the third
    // through a file. No server is started, so any answer could only be the client's own request
    // read back.
    const struct {
        std::vector<std::string> args;
    } cases[] = {
        {{"-display", x.display(), "-R", repeated("x", 100000), "-sync"}},
        {{"-display", x.display(), "-Q", repeated("shared,", 70000)}},
        {{"-connect", conn, "-Q", repeated("shared,", 70000)}},
    };
    for (auto &c : cases) {
        // Names the channel and the kind of request, for example "-connect -Q", and leaves out the
        // huge last argument.
        SCOPED_TRACE(c.args[0] + " " + c.args[2]);
        std::vector<std::string> argv = {tamrel_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandResult r = run_command(argv, {{"TAMREL_SYNC_TIMEOUT", "1"}}, 15000);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // On failure only the last 2000 characters are shown. The size is tested first because the
        // unsigned subtraction would wrap around for shorter text.
        EXPECT_NE(r.err.find("error: could not connect to an tamrel server at "), std::string::npos)
            << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
        EXPECT_NE(r.err.find("warning: truncating large "), std::string::npos);
    }
    unlink(conn.c_str());
}

TEST(RemoteClientE2E, OverLongQueryIsCutAndAnswered) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-shared", "-forever"})) << s.log();
    // Waits until a short request is answered, so a failure of the long one cannot be put down to
    // a server still starting.
    ASSERT_TRUE(wait_until([&] {
        return run_command({tamrel_binary(), "-display", x.display(), "-Q", "ping"}, {{"TAMREL_SYNC_TIMEOUT", "1"}})
                   .status == 0;
    }, 15000)) << s.log();
    CommandResult r = run_command({tamrel_binary(), "-display", x.display(), "-Q", repeated("shared,", 70000)}, {},
                                  20000);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    // Only the start of the answer is compared. A cut at 65536 bytes leaves 9362 whole units and
    // two characters of the next, so the end of the answer is not a clean "shared:1".
    EXPECT_EQ(r.out.rfind("ans=shared:1,ans=shared:1,", 0), 0u) << r.out.substr(0, 300);
    EXPECT_NE(s.log().find("warning: truncating large TAMREL_REMOTE string > 65536 bytes."), std::string::npos);
}

// A request cannot write raw escapes or lines of its own into the log.
TEST(RemoteClientE2E, ControlCharactersReachTheLogEscaped) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever"})) << s.log();
    ASSERT_TRUE(wait_until([&] {
        return run_command({tamrel_binary(), "-display", x.display(), "-Q", "ping"}, {{"TAMREL_SYNC_TIMEOUT", "1"}})
                   .status == 0;
    }, 15000)) << s.log();
    // The bytes 0x01 and 0x1b and the newline are real in the request. The text awaited below has
    // doubled backslashes, so it matches their visible spelling in the log.
    run_command({tamrel_binary(), "-display", x.display(), "-R", "bad\x01\x1b[2Jword\nforged: line", "-sync"});
    ASSERT_TRUE(wait_until([&] { return s.log().find("bad\\x01\\x1b[2Jword\\nforged: line") != std::string::npos; },
                           5000)) << s.log();
    // One copy serves all three checks, so they judge the same text, taken after the escaped
    // request was logged.
    const std::string log = s.log();
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\x01'), std::string::npos);
    // The log has newlines of its own, so the check looks for one directly before the forged text.
    EXPECT_EQ(log.find("\nforged: line"), std::string::npos);
}
