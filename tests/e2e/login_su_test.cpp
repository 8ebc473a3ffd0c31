// Login checks through the one-shot "-unixpw %user:password": Debian's su
// (PAM) in a pseudo-terminal, the password hash and the checking command,
// against throw-away accounts in a private mount namespace; and a stand-in
// su bound over /usr/bin/su there that records how it was started.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "login_accounts.h"

using namespace e2e;

namespace {

// Runs login checks against throw-away accounts and compares exit status, output and log with the
// expected values. SetUp makes the accounts, then a test either calls oneshot for a single check
// or starts a whole server and types the login through a viewer. Tests that need to see how su is
// started call standin_su first, because the script has to be in place before the program runs.
// The script leaves its records as files, which the test reads once the login is over.
class LoginSuE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        // The second field of this passwd-style line, the password, is empty: the tamrelnp row
        // below needs such an account to show that an empty password is refused.
        ASSERT_TRUE(a.make({"tamrelnp::4244:4244::/tmp:/bin/sh"}));
    }
    CommandResult oneshot(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {}) {
        std::vector<std::string> argv = {tamrel_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> e = {{"HOME", "/tmp"}};
        // Written after the default, so a caller's HOME replaces /tmp.
        for (auto &kv : env) e[kv.first] = kv.second;
        return run_command(a.wrap(argv), e, 60000);
    }
    // Binds a stand-in su running body over /usr/bin/su in the namespace; its
    // records go to the returned directory, which everyone may write.
    std::string standin_su(const std::string &body) {
        std::string out = a.dir + "/out";
        mkdir(out.c_str(), 0777);
        chmod(out.c_str(), 0777);
        spit(a.dir + "/su", "#!/bin/sh\n" + body, 0755);
        return out;
    }
    TestAccounts a;
};

}  // namespace

TEST_F(LoginSuE2E, OneShotCheckAnswersForReal) {
    const std::string u = a.user;
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string log;
    } cases[] = {
        {{"-unixpw", "%" + u + ":" + a.password}, 0, "Y " + u + "\n", "su_verify: '" + u + "' for login."},
        {{"-unixpw", "%" + u + ":Wrong-2"}, 1, "N " + u + "\n", ""},
        // su would take "-" as "root, login shell" and ask for root's password.
        {{"-unixpw", "%-:" + a.root_password}, 1, "N -\n", "refusing user name beginning with '-'"},
        {{"-unixpw", "%-c:" + a.root_password}, 1, "N -c\n", "refusing user name beginning with '-'"},
        {{"-unixpw", "%root:" + a.root_password}, 0, "Y root\n", ""},
        {{"-unixpw", "%fr\ted:x"}, 1, "N fr\ted\n", "scheck: invalid character in username."},
        {{"-unixpw_nis", "-unixpw", "%" + u + ":" + a.password}, 0, "Y " + u + "\n", ""},
        {{"-unixpw_nis", "-unixpw", "%" + u + ":Wrong-2"}, 1, "N " + u + "\n", ""},
        {{"-unixpw_nis", "-unixpw", "%tamrelnp:"}, 1, "N tamrelnp\n", ""},  // empty stored field
        {{"-unixpw_nis", "-unixpw", "%nosuchuser:x"}, 1, "N nosuchuser\n", ""},
        {{"-unixpw_cmd", "read u; read p; [ \"$u:$p\" = \"fred:$GOOD\" ]", "-unixpw", "%fred:Sec-3"}, 0, "Y fred\n", ""},
        {{"-unixpw_cmd", "read u; read p; [ \"$u:$p\" = \"fred:$GOOD\" ]", "-unixpw", "%fred:Sec-4"}, 1, "N fred\n", ""},
        {{"-nocmds", "-unixpw", "%" + u + ":" + a.password}, 1, "", "su_verify: cannot run external commands."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        // The -unixpw_cmd rows compare the two lines they read with fred:$GOOD, so Sec-3 exits 0
        // and Sec-4 exits 1; the other rows make no use of GOOD.
        CommandResult r = oneshot(c.args, {{"GOOD", "Sec-3"}});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
        // An empty log is found at position 0 of any text, so rows with "" check no message.
        EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(a.password), std::string::npos);
    }
}

TEST_F(LoginSuE2E, StandInSuSeesNobodyTheCLocaleAndNoDisplay) {
    // The script's exit status is that of its last test, so the rows expecting 0 depend on
    // a.password being Right-1.
    std::string out = standin_su(
        "R=" + a.dir + "/out/record\n"
        "{ echo \"args:$*\"; echo \"uid:$(id -u) $(id -ru)\"; echo \"groups:$(id -G)\";\n"
        "  echo \"env:$LC_ALL/$LANG/$SHELL\"; echo \"display:${DISPLAY-unset}/${DISPLA_-unset}/${XAUTHORIT_-unset}\"; } > $R\n"
        "printf \"$STANDIN_PROMPT\"\n"
        "read pw\n"
        "[ \"$pw\" = Right-1 ]\n");
    // Case and leading blanks in the prompt do not matter, but "Passwort" is not taken as a prompt
    // and the check ends with 1. UNIXPW_CMD replaces the default command and puts "-" before the
    // user name.
    const struct {
        std::string prompt;
        std::map<std::string, std::string> env;
        int status;
        std::string args;
    } cases[] = {
        {"Password: ", {}, 0, "args:" + a.user + " -c /usr/bin/true"},
        {"\r\n  PASSWORD:", {}, 0, "args:" + a.user + " -c /usr/bin/true"},
        {"Passwort: ", {}, 1, "args:" + a.user + " -c /usr/bin/true"},
        {"Password: ", {{"UNIXPW_CMD", "/bin/echo hi"}}, 0, "args:- " + a.user + " -c /bin/echo hi"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.prompt);
        // Without this, a run that never started su could pass on the record of the row before.
        unlink((out + "/record").c_str());
        std::map<std::string, std::string> env = c.env;
        env["STANDIN_PROMPT"] = c.prompt;
        env["DISPLAY"] = ":77";
        env["XAUTHORITY"] = "/tmp/no-such-cookie";
        env["LC_ALL"] = "de_DE.UTF-8";
        CommandResult r = oneshot({"-unixpw", "%" + a.user + ":" + a.password}, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string rec = slurp(out + "/record");
        EXPECT_NE(rec.find(c.args + "\n"), std::string::npos) << rec;
        // Effective uid first, then the real one: both must have changed.
        EXPECT_NE(rec.find("uid:65534 65534\n"), std::string::npos) << rec;
        EXPECT_NE(rec.find("groups:65534\n"), std::string::npos) << rec;  // root's groups are gone
        EXPECT_NE(rec.find("env:C/C//bin/sh\n"), std::string::npos) << rec;
        // DISPLAY itself is unset; its value and that of XAUTHORITY arrive under names whose last
        // letter is an underscore.
        EXPECT_NE(rec.find("display:unset/:77//tmp/no-such-cookie\n"), std::string::npos) << rec;
    }
}

// The su of a panel login runs as the user: it holds the terminal and none of
// the server's sockets (listeners, the viewer's connection, the Unix socket).
TEST_F(LoginSuE2E, PanelSuHoldsNoneOfTheServersSockets) {
    // $$ stays the shell's own pid inside ls, so the list shows what su was given, and it is
    // written before the prompt.
    std::string out = standin_su("ls -l /proc/$$/fd > " + a.dir + "/out/fds 2>&1\n"
                                 "printf 'Password: '\n"
                                 "read pw\n"
                                 "[ \"$pw\" = Right-1 ]\n");
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Process p;
    int port = 0;
    ASSERT_TRUE(a.start(p, x.display(), {"-forever", "-unixpw", "-6", "-unixsock", out + "/sock"}, {}, &port))
        << p.stderr_text();
    Viewer v;
    ASSERT_TRUE(v.connect(port)) << p.stderr_text();
    // Typing waits for a sign that the login panel is up: the log word or a black pixel low on the
    // screen.
    ASSERT_TRUE(wait_until([&] { return p.stderr_text().find("unixpw_keystroke") != std::string::npos ||
                                        v.pixel(5, 470) == 0; }, 8000));
    for (const std::string &line : {a.user, a.password}) {
        // The cast keeps a char above 0x7f from turning into a negative key value.
        for (char c : line) v.type_key((unsigned char)c);
        v.type_key(0xff0d);  // Return
    }
    ASSERT_TRUE(wait_until([&] { return p.stderr_text().find("su_verify login for") != std::string::npos; }, 20000))
        << p.stderr_text();
    std::string fds = slurp(out + "/fds");
    // An empty or failed listing would also contain no "socket:", so the terminal must be seen
    // first.
    ASSERT_NE(fds.find("/dev/pts"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}
