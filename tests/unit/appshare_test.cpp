/*
 * Checks application sharing without an X server or a child process: command line to settings,
 * control command text to command word, and window and targets to the child's command line. The
 * settings are globals of the appshare namespace, so tests that fill them start from
 * reset_settings(), mostly by way of parse(). The other tests pass in what they need as arguments
 * or in a child_line. Most tests walk a table and attach the input to each expectation, so a
 * failure names its row.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <regex>
#include <string>
#include <vector>

#include "appshare.h"
#include "appshare_state.h"

namespace {

// Returns the parser's own code: 0 for accepted, 1 for an error and 2 for help, with the text for
// the last two in *msg. The reset comes first, so nothing set by an earlier call can satisfy a
// later expectation.
int parse(std::vector<std::string> words, std::string *msg) {
    appshare::reset_settings();
    // The pointers reach into the by-value words, whose buffers end with this call, so settings
    // read afterwards have to be copies. The closing null is left out of the count, as with
    // main()'s argv.
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return appshare::parse_options((int)words.size(), argv.data(), msg);
}

TEST(AppshareOptions, ErrorsAndHelp) {
    // Aliases are reported under the main name: -coe and -connect_or_exit both complain about
    // -connect, and --sid about -sid.
    struct {
        std::vector<std::string> args;
        int rc;
        const char *msg;
    } cases[] = {
        {{"tamrel", "-appshare", "-id"}, 1, "no -id value supplied\n"},
        {{"tamrel", "-appshare", "--sid"}, 1, "no -sid value supplied\n"},
        {{"tamrel", "-appshare", "-id", "0x1", "-coe"}, 1, "no -connect value supplied\n"},
        {{"tamrel", "-appshare", "-connect_or_exit"}, 1, "no -connect value supplied\n"},
        {{"tamrel", "-appshare", "-control"}, 1, "no -control value supplied\n"},
        {{"tamrel", "-appshare", "-trackdir"}, 1, "no -trackdir value supplied\n"},
        {{"tamrel", "-appshare", "-display"}, 1, "no -display value supplied\n"},
        {{"tamrel", "-appshare", "-delay"}, 1, "no -delay value supplied\n"},
        {{"tamrel", "-appshare", "-args"}, 1, "no -args value supplied\n"},
        {{"tamrel", "-appshare", "-env"}, 1, "no -env value supplied\n"},
        {{"tamrel", "-appshare", "-forever"}, 1, "unrecognized 'tamrel -appshare' option: -forever\n"},
        {{"tamrel", "-appshare", "-id", "0x1", "--bogus"}, 1, "unrecognized 'tamrel -appshare' option: --bogus\n"},
        {{"tamrel", "-appshare", "-id", "0x1", "-connect", "h"}, 0, ""},
    };
    for (auto &c : cases) {
        std::string msg;
        EXPECT_EQ(parse(c.args, &msg), c.rc) << c.args.back();
        EXPECT_EQ(msg, c.msg) << c.args.back();
    }
    // Help ends the parse where it stands: the unknown -bogus after it does not turn the 2 into a
    // 1.
    std::string usage;
    EXPECT_EQ(parse({"tamrel", "-appshare", "--help", "-bogus"}, &usage), 2);
    EXPECT_NE(usage.find("-connect"), std::string::npos);
    EXPECT_NE(usage.find("TAMREL_APPSHARE_COMMAND"), std::string::npos);
}

// -env sets a variable (a value may hold "="), and VAR alone removes it;
// the text given is copied, so nothing of it is kept or leaked.
TEST(AppshareOptions, EnvSetsAndRemovesVariables) {
    std::string msg;
    unsetenv("TAMREL_APPSHARE_TEST_A");
    ASSERT_EQ(parse({"tamrel", "-appshare", "-env", "TAMREL_APPSHARE_TEST_A=x=1", "-env", "TAMREL_APPSHARE_TEST_B=2"},
                    &msg), 0);
    EXPECT_STREQ(getenv("TAMREL_APPSHARE_TEST_A"), "x=1");
    EXPECT_STREQ(getenv("TAMREL_APPSHARE_TEST_B"), "2");
    ASSERT_EQ(parse({"tamrel", "-appshare", "-env", "TAMREL_APPSHARE_TEST_B"}, &msg), 0);
    EXPECT_EQ(getenv("TAMREL_APPSHARE_TEST_B"), nullptr);
    unsetenv("TAMREL_APPSHARE_TEST_A");
}

TEST(AppshareOptions, SettingsFromTheCommandLine) {
    std::string msg;
    // Some values are not stored as typed: "-control shell" becomes control "internal" plus the
    // shell flag, and -debug counts its uses. The -once after -args is taken as its value although
    // it starts with a dash.
    ASSERT_EQ(parse({"t", "-appshare", "--sid", "0x5,0x6", "-coe", "a,b", "-control", "shell", "-trackdir", "none",
                     "-delay", "0.01", "-args", "-once", "-debug", "-debug", "-showmenus", "-noexit", "-nocmds"},
                    &msg),
              0);
    EXPECT_EQ(appshare::id_opt, "-sid");
    EXPECT_EQ(appshare::id_list, "0x5,0x6");
    EXPECT_EQ(appshare::connect_to, "a,b");
    EXPECT_EQ(appshare::control, "internal");
    EXPECT_EQ(appshare::shell, 1);
    EXPECT_EQ(appshare::trackdir, "none");
    EXPECT_DOUBLE_EQ(appshare::helper_delay, 0.01);
    EXPECT_EQ(appshare::tamrel_args, "-once");
    EXPECT_EQ(appshare::appshare_debug, 2);
    EXPECT_EQ(appshare::skip_menus, 0);
    EXPECT_EQ(appshare::exit_no_app_win, 0);
    appshare::reset_settings();
}

TEST(AppshareMask, FromTheEnvironment) {
    // A mask with the 0x prefix wins over the bit count. Otherwise n bits, for n from 1 to 29, are
    // set downwards from bit 28, the top bit of an X resource id: 6 gives 63 << 23 = 0x1f800000.
    // Anything else falls back to the 8-bit mask 0x1fe00000.
    struct {
        const char *mask, *bits;
        unsigned long want;
    } cases[] = {
        {nullptr, nullptr, 0x1fe00000}, {"0xff0000", nullptr, 0xff0000}, {"ff", nullptr, 0x1fe00000},
        {"0x3", "6", 0x3},              {nullptr, "8", 0x1fe00000},       {nullptr, "6", 0x1f800000},
        {nullptr, "0", 0x1fe00000},     {nullptr, "-4", 0x1fe00000},      {nullptr, "29", 0x1fffffff},
        {nullptr, "30", 0x1fe00000},    {nullptr, "64", 0x1fe00000},      {nullptr, "1", 0x10000000},
    };
    for (auto &c : cases) {
        EXPECT_EQ(appshare::client_mask_from(c.mask, c.bits), c.want)
            << (c.mask ? c.mask : "-") << " " << (c.bits ? c.bits : "-");
    }
}

TEST(AppshareInside, EdgesOfALaunchedWindow) {
    // Launched window at (100, 100), 200 x 100.
    struct {
        // The right edge may touch but the bottom edge may not: 150 + 150 = 300 is inside, while
        // 100 + 100 = 200 is outside.
        int x, y, w, h;
        bool in;
    } cases[] = {
        {100, 100, 200, 99, true},   // fills it but for the last row
        {100, 100, 200, 100, false},  // bottom edge on its bottom edge
        {150, 150, 150, 20, true},   // right edge touches
        {150, 150, 151, 20, false},  // right edge one past
        {99, 120, 10, 10, false},    // one pixel left of it
        {120, 99, 10, 10, false},    // one pixel above it
        {120, 190, 10, 11, false},   // reaches below
    };
    for (auto &c : cases) {
        EXPECT_EQ(appshare::inside_rect(c.x, c.y, c.w, c.h, 100, 100, 200, 100), c.in)
            << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
}

TEST(AppshareCommands, MatchingOrderAndArguments) {
    // Words ending in a colon, and "+" and "-", leave the rest as the argument. "quit" and
    // "restart" must match whole, whereas "noop" matches as a prefix, so "noopy" gives the
    // argument "y".
    struct {
        const char *cmd, *word, *arg;
    } cases[] = {
        {"quit", "quit", ""},
        {"quitx", nullptr, ""},
        {"wait", "wait", ""},
        {"del:0x20", "del:", "0x20"},
        {"del_window:all", "del_window:", "all"},
        {"add:pick", "add:", "pick"},
        {"del_client:#3", "del_client:", "#3"},
        {"+host:1", "+", "host:1"},
        {"-all", "-", "all"},
        {"del_app:all", "del_app:", "all"},
        {"debug:2", "debug:", "2"},
        {"showmenus:", "showmenus:", ""},
        {"tamrel_args:-scale 2", "tamrel_args:", "-scale 2"},
        {"env:A=B", "env:", "A=B"},
        {"noopy", "noop", "y"},
        {"restart", "restart", ""},
        {"restart:1", nullptr, ""},
        {"lw", "lw", ""},
        {"ls", "ls", ""},
        {"pl", "pl", ""},
        {"?", "?", ""},
        {"bcast:x", "bcast:", "x"},
        {"frobnicate", nullptr, ""},
    };
    for (auto &c : cases) {
        std::string arg;
        const char *w = appshare::command_word(c.cmd, &arg);
        // An unknown command yields null, which must not reach the string comparison below; its
        // argument is left unchecked.
        if (!c.word) {
            EXPECT_EQ(w, nullptr) << c.cmd;
            continue;
        }
        ASSERT_NE(w, nullptr) << c.cmd;
        EXPECT_STREQ(w, c.word) << c.cmd;
        EXPECT_EQ(arg, c.arg) << c.cmd;
    }
}

TEST(AppshareCommands, ClientSlotReferences) {
    // References count from 1 and slots from 0, so "#128" is slot 127, the last one accepted. A
    // missing prefix, trailing text or a number out of range gives -1.
    struct {
        const char *text;
        int slot;
    } cases[] = {
        {"#1", 0}, {"%3", 2}, {"#128", 127}, {"#129", -1}, {"#200", -1}, {"#0", -1},
        {"#", -1}, {"#3x", -1}, {"3", -1},   {"host", -1}, {"#-1", -1},
    };
    for (auto &c : cases) EXPECT_EQ(appshare::client_slot_ref(c.text), c.slot) << c.text;
}

TEST(AppshareCommands, RequestsAreNoViewerTargets) {
    // Leading blanks are skipped before the cmd= or qry= prefix is looked for, and the "=" is part
    // of it: a bare "cmd" counts as an ordinary target.
    for (const char *t : {"cmd=stop", "qry=passwd", "  cmd=noop", "\tqry=x"}) {
        EXPECT_TRUE(appshare::is_request_target(t)) << t;
    }
    for (const char *t : {"host:1", "10.0.0.1", "", "xcmd=stop", "cmd", "ack=1"}) {
        EXPECT_FALSE(appshare::is_request_target(t)) << t;
    }
}

TEST(AppshareChildLine, FormsOfTheConnectOption) {
    const std::string fixed =
        "/usr/bin/tamrel -id 0x200003 -bg -quiet -forever -nopw -rfbport 0 -timeout %T -noxdamage -noxinerama -norc "
        "-repeat -speeds dsl -env TAMREL_AVOID_WINDOWS=never -env TAMREL_APPSHARE_ACTIVE=1 -env TAMREL_NO_CHECK_PM=1 "
        "-env TAMREL_APPSHARE_TAG=42-tag -novncconnect -shared -nonap -remote_prefix TAMREL_APPSHARE_CMD:";
    // Fills in the one part of the fixed text that varies: the timeout is 0 with -connect and 30
    // with -connect_or_exit.
    auto with = [&](const char *t) {
        std::string s = fixed;
        s.replace(s.find("%T"), 2, t);
        return s;
    };
    // One child_line is changed step by step, so each expectation depends on the assignments
    // before it. With the connect file written, its path under trackdir is passed in place of the
    // targets.
    appshare::child_line c;
    c.program = "/usr/bin/tamrel";
    c.id_opt = "-id";
    c.win = 0x200003;
    c.tag = "TAMREL_APPSHARE_TAG=42-tag";
    c.targets = "h1:1,h2";
    c.trackdir = "/tmp/td";
    c.connect_file_written = true;
    EXPECT_EQ(appshare::child_command(c),
              with("0") + " -noquiet -o /tmp/td/0x200003.log -connect         '/tmp/td/0x200003.connect' ");

    // A -once among the extra arguments is enough to switch to -connect_or_exit and the 30 second
    // timeout, though -forever stays in the line.
    c.extra = "-once";
    EXPECT_EQ(appshare::child_command(c),
              with("30") + " -noquiet -o /tmp/td/0x200003.log -connect_or_exit '/tmp/td/0x200003.connect' -once");

    c.connect_file_written = false;  // the targets themselves then
    EXPECT_EQ(appshare::child_command(c),
              with("30") + " -noquiet -o /tmp/td/0x200003.log -connect_or_exit 'h1:1,h2' -once");

    // Without a trackdir the log options disappear, and empty targets still produce a quoted empty
    // word, so -connect does not swallow the next option.
    c.trackdir.clear();
    c.targets.clear();
    c.extra = "-scale 2";
    EXPECT_EQ(appshare::child_command(c), with("0") + " -connect '' -scale 2");

    // A target with quotes and shell characters stays one quoted word.
    c.targets = "h'; touch /tmp/x; '";
    // Turning use_forever off has the same effect on connecting as -once in the extra arguments,
    // which here are still "-scale 2".
    c.use_forever = 0;
    std::string line = appshare::child_command(c);
    EXPECT_NE(line.find(" -once "), std::string::npos);
    EXPECT_NE(line.find("-timeout 30"), std::string::npos);
    EXPECT_NE(line.find(" -connect_or_exit 'h'\\''; touch /tmp/x; '\\''' -scale 2"), std::string::npos) << line;
}

TEST(AppshareChildLine, ShellQuoting) {
    // Empty text must still give a word. An inner quote closes the quoted part, adds an escaped
    // quote and opens it again.
    EXPECT_EQ(appshare::shell_quote(""), "''");
    EXPECT_EQ(appshare::shell_quote("a b"), "'a b'");
    EXPECT_EQ(appshare::shell_quote("it's"), "'it'\\''s'");
}

}  // namespace

namespace {

TEST(AppshareChildLine, StopPatternFindsOnlyThisControllersChild) {
    appshare::reset_settings();
    // child_pattern() is given only the window id, so the program and tag are set as globals
    // first. The plus signs in the path would act as repetition operators if the pattern did not
    // quote them.
    appshare::tamrel = "/opt/c++/tamrel";
    appshare::unique_tag = "TAMREL_APPSHARE_TAG=42-tag";
    appshare::child_line c;
    c.program = appshare::tamrel;
    c.id_opt = "-id";
    c.win = 0x200003;
    c.tag = appshare::unique_tag;
    c.targets = "h";
    const std::regex re(appshare::child_pattern(0x200003), std::regex::extended);
    EXPECT_TRUE(std::regex_search(appshare::child_command(c), re)) << appshare::child_pattern(0x200003);
    // The tag ends in the same "42-tag", so a pattern looking for that tail alone would match the
    // wrong child.
    c.tag = "TAMREL_APPSHARE_TAG=4242-tag";  // another controller's child of the same window id
    EXPECT_FALSE(std::regex_search(appshare::child_command(c), re));
    // The tag is put back so that only the window differs. 0x2000031 begins with 0x200003, so the
    // pattern has to require the end of the id.
    c.tag = appshare::unique_tag;
    c.win = 0x2000031;
    EXPECT_FALSE(std::regex_search(appshare::child_command(c), re));
    EXPECT_EQ(appshare::regex_quote("a.b+c"), "a\\.b\\+c");
    appshare::reset_settings();
}

}  // namespace
