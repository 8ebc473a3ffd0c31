// -display WAIT:...: a placeholder desktop is served before any display is
// opened; once a viewer is in (after its login with -unixpw) the named
// display replaces it for the same viewer.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "login_accounts.h"

using namespace e2e;

namespace {

const unsigned kRed = 0xc03020;

std::string number_of(const Xvfb &x) { return x.display().substr(x.display().find(':') + 1); }

}  // namespace

TEST(WaitDisplayE2E, PlaceholderThenTheDisplay) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
    const struct {
        std::string value;
        std::vector<std::string> args;
        int w, h;
    } cases[] = {
        {"WAIT:" + number_of(x), {}, 640, 480},
        {"WAIT:1024x768:" + number_of(x), {}, 1024, 768},
        {"WAIT:" + number_of(x), {"-padgeom", "800x600"}, 800, 600},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value);
        Server s;
        std::vector<std::string> args = {"-display", c.value, "-forever"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(s.start("", args)) << s.log();
        EXPECT_NE(s.log().find("wait_for_client: " + c.value), std::string::npos) << s.log();
        // The placeholder is served before any display is opened.
        EXPECT_NE(s.log().find("fb_depth/fb_bpp/fb_Bpl 24/32/" + std::to_string(c.w * 4)), std::string::npos) << s.log();
        EXPECT_EQ(s.log().find("Using X display"), std::string::npos) << s.log();
        Viewer v;
        ASSERT_TRUE(v.connect(s.port())) << s.log();
        EXPECT_TRUE(wait_until([&] { return v.width() == 640 && v.height() == 480; }, 10000))
            << v.width() << "x" << v.height() << s.log();
        EXPECT_TRUE(v.wait_pixel(600, 400, kRed, 10000)) << s.log();
        EXPECT_NE(s.log().find("wait_for_client: got client"), std::string::npos);
        if (c.w != 640) {
            EXPECT_NE(s.log().find("rfbNewFramebuffer"), std::string::npos) << s.log();
        }
    }
}

TEST(WaitDisplayE2E, LoginFirstThenTheDisplay) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
    Server s;
    ASSERT_TRUE(s.start("", {"-display", "WAIT:" + number_of(x), "-unixpw_cmd",
                             "read u; read p; [ \"$u:$p\" = \"fred:$GOOD\" ]"},
                        {{"UNIXPW_DISABLE_SSL", "1"}, {"GOOD", "Right-1"}}))
        << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(wait_until([&] { return s.log().find("taking unixpw_client off hold") != std::string::npos; }, 10000))
        << s.log();
    // The panel on the placeholder: "login: " in white.
    auto prompt_drawn = [&] {
        for (int y = 124; y < 140; y++)
            for (int x = 264; x < 320; x++)
                if (v.pixel(x, y) == 0xffffff) return true;
        return false;
    };
    EXPECT_TRUE(wait_until(prompt_drawn, 10000)) << s.log();
    for (char ch : std::string("fred")) v.type_key((unsigned char)ch);
    v.type_key(XK_Return);
    for (char ch : std::string("Right-1")) v.type_key((unsigned char)ch);
    v.type_key(XK_Return);
    EXPECT_TRUE(v.wait_pixel(600, 400, kRed, 15000)) << s.log();
    EXPECT_NE(s.log().find("wait_for_client: unixpw finished."), std::string::npos) << s.log();
}

TEST(WaitDisplayE2E, EndsWithoutAViewerOrWhenCommandsAreRefused) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string log;
    } cases[] = {
        {{"-display", "WAIT:99", "-timeout", "1"}, 0, "no client connect after 1 seconds."},
        {{"-display", "WAIT:cmd=FINDDISPLAY", "-nocmds"}, 1, "wait_for_client external cmds not allowed: WAIT:cmd=FINDDISPLAY"},
        {{"-display", "WAIT:cmd=FINDDISPLAY-vnc_redirect=" + std::string(100, 'h') + " 5900"}, 1,
         "wait_for_client bad string: cmd=FINDDISPLAY-vnc_redirect="},
        {{"-display", "WAIT:cmd=FINDDISPLAY-vnc_redirect=" + std::string(300, '1')}, 1,
         "wait_for_client string too long: "},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.log);
        std::vector<std::string> argv = {tamrel_binary(), "-rfbport", std::to_string(free_port())};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandResult r = run_command(argv, {{"HOME", "/tmp"}}, 20000);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
    }
}

// A cmd= command names the display in its reply, for a cookie-protected
// Xvfb; a reply without "DISPLAY=" ends the server; a command run for the
// login user (through the checking command) cannot hand a root server an
// authority file path.
TEST(WaitDisplayE2E, CommandReplyNamesTheDisplay) {
    char tmpl[] = "/tmp/tamrel-waitcmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, cookie = dir + "/cookie";
    const std::string key = "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(run_command({"xauth", "-f", cookie, "add", ":0", ".", key}).status, 0);
    Xvfb x("640x480x24", {"-auth", cookie});
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(run_command({"xauth", "-f", cookie, "add", x.display(), ".", key}).status, 0);
    ASSERT_EQ(setenv("XAUTHORITY", cookie.c_str(), 1), 0);
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
    unsetenv("XAUTHORITY");
    const char *checker = "read u; read p; [ \"$u:$p\" = \"fred:$GOOD\" ] || exit 1; "
                          "[ -z \"$RFB_UNIXPW_CMD_RUN\" ] || sh -c \"$RFB_UNIXPW_CMD_RUN\"";
    const struct {
        std::string name, reply;
        bool login;
        std::map<std::string, std::string> env;
        std::string log;
        bool served;
    } cases[] = {
        {"own command, cookie path", "DISPLAY=" + x.display() + "\\nXAUTHORITY=" + cookie, false, {}, "", true},
        {"bad reply", "garbage", false, {}, "wait_for_client: bad reply 'garbage'", false},
        {"login user's command", "DISPLAY=" + x.display() + "\\r\\nXAUTHORITY=/tmp/elsewhere", true,
         {{"XAUTHORITY", cookie}}, "ignoring XAUTHORITY path from a command run as fred", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = dir + "/reply.sh";
        std::ofstream(script) << "printf '" << c.reply << "\\n'\n";
        std::vector<std::string> args = {"-display", "WAIT:cmd=/bin/sh " + script};
        std::map<std::string, std::string> env = c.env;
        if (c.login) {
            args.insert(args.end(), {"-unixpw_cmd", checker});
            env["UNIXPW_DISABLE_SSL"] = "1";
            env["GOOD"] = "Right-1";
        }
        Server s;
        ASSERT_TRUE(s.start("", args, env)) << s.log();
        Viewer v;
        ASSERT_TRUE(v.connect(s.port())) << s.log();
        if (c.login) {
            ASSERT_TRUE(wait_until([&] { return s.log().find("off hold") != std::string::npos; }, 10000)) << s.log();
            for (char ch : std::string("fred")) v.type_key((unsigned char)ch);
            v.type_key(XK_Return);
            for (char ch : std::string("Right-1")) v.type_key((unsigned char)ch);
            v.type_key(XK_Return);
        }
        if (c.served) {
            EXPECT_TRUE(v.wait_pixel(600, 400, kRed, 20000)) << s.log();
        } else {
            EXPECT_EQ(s.proc().wait_exit(15000), 1) << s.log();
        }
        EXPECT_NE(s.log().find(c.log), std::string::npos) << s.log();
    }
    run_command({"rm", "-rf", dir});
}

// -connect during the wait: the listening viewer is reached first, and the
// display is then served to it.
TEST(WaitDisplayE2E, ReverseConnectionDuringTheWait) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
    int fd = -1;
    int port = hold_port(&fd);
    ASSERT_GT(port, 0);
    Server s;
    ASSERT_TRUE(s.start("", {"-display", "WAIT:" + number_of(x), "-connect", "127.0.0.1:" + std::to_string(port)}))
        << s.log();
    Viewer v;
    bool ok = v.accept_reverse(fd, "", 20000);
    close(fd);
    ASSERT_TRUE(ok) << s.log();
    EXPECT_TRUE(v.wait_pixel(600, 400, kRed, 15000)) << s.log();
    EXPECT_NE(s.log().find("wait_for_client: reverse_connect(127.0.0.1:" + std::to_string(port) + ")"),
              std::string::npos)
        << s.log();
}

// -redirect hands the viewer's connection to another VNC server: the viewer
// sees that server's desktop.
TEST(WaitDisplayE2E, RedirectRelaysTheViewerToAnotherServer) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
    Server target;
    ASSERT_TRUE(target.start(x.display(), {"-forever"})) << target.log();
    Server relay;
    ASSERT_TRUE(relay.start("", {"-redirect", "127.0.0.1:" + std::to_string(target.port())})) << relay.log();
    Viewer v;
    ASSERT_TRUE(v.connect(relay.port())) << relay.log();
    EXPECT_TRUE(v.wait_pixel(600, 400, kRed, 15000)) << relay.log();
    EXPECT_NE(relay.log().find("wait_for_client: switching control to VNC Server at 127.0.0.1:" +
                               std::to_string(target.port())),
              std::string::npos)
        << relay.log();
    v.disconnect();
    target.stop();
    EXPECT_EQ(relay.proc().wait_exit(10000), 0) << relay.log();
}

// FD_USERPREFS: the first line of that file in the login user's home is
// added to the options typed after the name; a "#" line adds nothing.
TEST(WaitDisplayE2E, UserPreferencesFileAddsLoginOptions) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    TestAccounts a;
    ASSERT_TRUE(a.make());
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
    const std::string script = a.dir + "/reply.sh";
    spit(script, "echo DISPLAY=" + x.display() + "\n");
    const std::string checker = "read u; read p; [ \"$u:$p\" = \"" + a.user + ":" + a.password +
                                "\" ] || exit 1; [ -z \"$RFB_UNIXPW_CMD_RUN\" ] || sh -c \"$RFB_UNIXPW_CMD_RUN\"";
    const struct {
        std::string line, typed;
        int w, h;
    } cases[] = {
        {"3/4\n", "", 480, 360},
        {"#3/4\n", "", 640, 480},
        {"1/2\r\n", ":3/4", 320, 240},  // after the typed options, so it wins
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        spit(a.home + "/.tamrel-prefs", c.line);
        Process p;
        int port = 0;
        ASSERT_TRUE(a.start(p, "", {"-display", "WAIT:cmd=/bin/sh " + script, "-unixpw_cmd", checker},
                            {{"FD_USERPREFS", ".tamrel-prefs"}}, &port))
            << p.stderr_text();
        Viewer v;
        ASSERT_TRUE(v.connect(port)) << p.stderr_text();
        ASSERT_TRUE(wait_until([&] { return p.stderr_text().find("off hold") != std::string::npos; }, 10000))
            << p.stderr_text();
        for (char ch : a.user + c.typed) v.type_key((unsigned char)ch);
        v.type_key(XK_Return);
        for (char ch : a.password) v.type_key((unsigned char)ch);
        v.type_key(XK_Return);
        EXPECT_TRUE(wait_until([&] { return v.width() == c.w && v.height() == c.h; }, 20000))
            << v.width() << "x" << v.height() << p.stderr_text();
        EXPECT_TRUE(v.wait_pixel(c.w - 10, c.h - 10, kRed, 10000)) << p.stderr_text();
        const std::string first = c.line.substr(0, c.line.find_first_of("\r\n"));
        EXPECT_NE(p.stderr_text().find("read user prefs " + a.home + "/.tamrel-prefs: " + first), std::string::npos)
            << p.stderr_text();
        p.stop();
    }
}

// A display command that says more than the server keeps is read to its end:
// it is neither left blocked on a full pipe nor killed by a closed one, which
// would turn its success into a failure.
TEST(WaitDisplayE2E, LongCommandReplyIsReadToTheEnd) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
    // (In a file: a colon in the value would be read as the geometry's end.)
    char tmpl[] = "/tmp/tamrel-longreply-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(tmpl) << "echo DISPLAY=" << x.display()
                        << "\necho XAUTHORITY=/dev/null\nhead -c 200000 /dev/zero | tr '\\000' x\n";
    Server s;
    ASSERT_TRUE(s.start("", {"-display", std::string("WAIT:cmd=/bin/sh ") + tmpl})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    EXPECT_TRUE(v.wait_pixel(600, 400, kRed, 20000)) << s.log();  // (away from the pointer)
    // Not cut off by a closed pipe: the command succeeded.
    EXPECT_EQ(s.log().find("find display cmd failed"), std::string::npos) << s.log();
    // The viewer was moved past its greeting before the command ran.
    EXPECT_NE(s.log().find("client progressed="), std::string::npos) << s.log();
    unlink(tmpl);
}

// Under -threads the library's own loop takes and serves the waiting viewer.
TEST(WaitDisplayE2E, ThreadsServeTheWaitingViewer) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
    Server s;
    ASSERT_TRUE(s.start("", {"-display", "WAIT:" + number_of(x), "-threads", "-timeout", "60"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    EXPECT_TRUE(v.wait_pixel(600, 400, kRed, 20000)) << s.log();
    EXPECT_NE(s.log().find("wait_for_client: got client"), std::string::npos) << s.log();
}
