// Scroll-detection options through remote control on a running server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// Runs the binary as a client against the display and returns its status and output unchecked, so
// each caller decides what counts as success.
CommandResult query(const std::string &display, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {tamrel_binary(), "-display", display};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, {}, 15000);
}

TEST(ScrollOptionsE2E, QueriesAnswerTheBuiltInsAndCommandsRebuildTheLists) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever"}));
    CommandResult r = query(x.display(), {"-Q", "scr_parms"});
    EXPECT_NE(r.out.find("scr_parms:0+64+32+32,0.02+0.10+0.9,0.03+0.06+0.5+0.1+5.0"), std::string::npos) << r.out;
    // The list mixes a real key with an unknown name: the unknown one is logged as skipped, but
    // the command still succeeds.
    r = query(x.display(), {"-R", "scr_keys:-Return,NoSuchKey", "-sync"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return s.log().find("skip unknown keysym: NoSuchKey") != std::string::npos; }, 5000))
        << s.log();
    // The answer is the text as it was set, including the name that was skipped.
    r = query(x.display(), {"-Q", "scr_keys"});
    EXPECT_NE(r.out.find("scr_keys:-Return,NoSuchKey"), std::string::npos) << r.out;
    // An unknown mode is not an error that stops anything; the log shows it falling back to
    // "always".
    r = query(x.display(), {"-R", "scrollcopyrect:sideways", "-sync"});
    EXPECT_TRUE(wait_until(
        [&] { return s.log().find("unknown -scrollcopyrect mode: sideways, using: always") != std::string::npos; },
        5000))
        << s.log();
}

}  // namespace
