// The option parser as seen from outside: one-shot modes and what other
// users can see of the command line.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture.h"

using namespace e2e;

namespace {

std::string proc_cmdline(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(OptionsE2E, PasswordLeavesTheProcessListing) {
    Process p;
    ASSERT_TRUE(p.start({tamrel_binary(), "-norc", "-passwd", "s3cr3t", "-enc", "arc4:pw=k3y",
                         "-sleepin", "3", "-version"}));
    bool hidden = wait_until(
        [&] {
            std::string c = proc_cmdline(p.pid());
            // "arc4:" shows that the listing is tamrel's own (not the
            // forked test before its exec)
            return c.find("arc4:") != std::string::npos && c.find("s3cr3t") == std::string::npos &&
                   c.find("k3y") == std::string::npos;
        },
        2500);
    EXPECT_TRUE(hidden) << proc_cmdline(p.pid());
    EXPECT_EQ(p.wait_exit(10000), 0);
    EXPECT_EQ(p.stdout_text(), "tamrel: 0.9.16 lastmod: 2019-01-05\n");
}

TEST(OptionsE2E, SleepinRangeInEitherOrder) {
    auto r = run_command({tamrel_binary(), "-norc", "-sleepin", "0.3-0.1", "-version"},
                         {{"DEBUG_SLEEPIN", "1"}});
    EXPECT_EQ(r.status, 0);
    double secs = -1;
    ASSERT_EQ(sscanf(r.err.c_str(), "sleepin: %lf secs", &secs), 1) << r.err;
    EXPECT_GE(secs, 0.1);
    EXPECT_LE(secs, 0.3);
}

TEST(OptionsE2E, PasswordCheckWithoutText) {
    // no user:password to check ends with status 2 and prints nothing
    const std::vector<std::string> values = {"%nocolon", "%env", "%/nonexistent/file"};
    for (const std::string &value : values) {
        auto r = run_command({tamrel_binary(), "-norc", "-unixpw", value}, {{"UNIXPW", ""}});
        EXPECT_EQ(r.status, 2) << value << r.err;
        EXPECT_EQ(r.out, "") << value;
    }
}
