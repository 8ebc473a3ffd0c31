// -ssh value parsing and the -loop words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supervisor.h"

namespace {

// Runs two word parsers over tables of inputs and compares what they fill in. One splits a login,
// ssh port, display and wait time out of a tunnel string; the other reads the pause, run count and
// background flag from an argument list. Each row holds an input with the fields expected back,
// and SCOPED_TRACE puts the row's text into a failure message. The two tests share no state.
struct SshCase {
    const char *value;
    int ok;
    const char *login;
    int ssh_port;
    int remote_port;
    int wait_secs;
};

TEST(ConfigSsh, ParsesTheTunnelTarget) {
    // The display number picks the remote port: up to 200 it is added to 5900 (1 gives 5901, 200
    // gives 6100), from 201 it is the port itself, and -80 means port 80. The wait is 300 without
    // a "+N", and 0 or -5 is raised to 1.
    const SshCase cases[] = {
        {"user@far:1", 1, "user@far", 0, 5901, 300},
        {"far:-80", 1, "far", 0, 80, 300},
        {"far:5950", 1, "far", 0, 5950, 300},
        {"far:200", 1, "far", 0, 6100, 300},
        {"far:201", 1, "far", 0, 201, 300},
        {"me@far.example.org:2222:0+60", 1, "me@far.example.org", 2222, 5900, 60},
        {"far:0+0", 1, "far", 0, 5900, 1},
        {"far:0+-5", 1, "far", 0, 5900, 1},
        // Refused: no display part, or a login that ssh could take for an
        // option or that carries shell or quoting characters.
        {"far", 0, "", 0, 0, 0},
        {":1", 0, "", 0, 0, 0},
        {"-oProxyCommand=touch_x:1", 0, "", 0, 0, 0},
        {"far';touch x;':1", 0, "", 0, 0, 0},
        {"far host:1", 0, "", 0, 0, 0},
        {"$(id)@far:1", 0, "", 0, 0, 0},
        {"far`id`:1", 0, "", 0, 0, 0},
    };
    for (const SshCase &c : cases) {
        SCOPED_TRACE(c.value);
        ssh_tunnel_target sp;
        ASSERT_EQ(parse_ssh_tunnel_target(c.value, &sp), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(sp.login, c.login);
        EXPECT_EQ(sp.ssh_port, c.ssh_port);
        EXPECT_EQ(sp.remote_port, c.remote_port);
        EXPECT_EQ(sp.wait_secs, c.wait_secs);
    }
}

struct LoopCase {
    std::vector<std::string> args;
    bool wanted;
    bool background;
    int pause_ms;
    int max_runs;
};

TEST(ConfigLoop, ReadsPauseAndRunCountFromTheWord) {
    // The first number is the pause and the one after the comma the run count. Without a pause it
    // is 2000, or 500 for the bg form, and a pause of 0 is raised to 20.
    const LoopCase cases[] = {
        {{"tamrel", "-forever"}, false, false, 2000, 0},
        {{"tamrel", "-loop"}, true, false, 2000, 0},
        {{"tamrel", "-loop300,5"}, true, false, 300, 5},
        {{"tamrel", "--loop300,5"}, true, false, 300, 5},
        {{"tamrel", "-loop0"}, true, false, 20, 0},
        {{"tamrel", "-loopbg"}, true, true, 500, 0},
        {{"tamrel", "-loopbg100,2"}, true, true, 100, 2},
        {{"tamrel", "-display", ":0", "-loop,3"}, true, false, 2000, 3},
    };
    for (const LoopCase &c : cases) {
        std::vector<std::string> words = c.args;
        std::vector<char *> argv;
        // These pointers reach into words, so that vector must stay unchanged while argv is in
        // use.
        for (std::string &w : words) argv.push_back(w.data());
        loop_settings ls = parse_loop_words((int)argv.size(), argv.data());
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(ls.wanted, c.wanted);
        EXPECT_EQ(ls.background, c.background);
        EXPECT_EQ(ls.pause_ms, c.pause_ms);
        EXPECT_EQ(ls.max_runs, c.max_runs);
    }
}

}  // namespace
