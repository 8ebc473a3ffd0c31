// -users: a server started as root continues as a throw-away user (in a
// private mount namespace with its own account files): at once with =user,
// at run time once the user can open the display, with +user at once,
// guessed from login records, after a wait for a login (lurk=) or after a
// -unixpw login. The ids are read from /proc/PID/status.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "login_accounts.h"

using namespace e2e;

namespace {

// "Uid", "Gid" (first value) or "Groups" (all) of a process.
std::string status_field(pid_t pid, const std::string &key) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) != 0) continue;
        std::istringstream v(line.substr(key.size() + 1));
        std::string w, all;
        while (v >> w) {
            if (key != "Groups") return w;
            all += (all.empty() ? "" : " ") + w;
        }
        return all;
    }
    return "?";
}

// Shared-memory segments that pid created and that still exist.
int shm_segments_of(pid_t pid) {
    std::istringstream in(slurp("/proc/sysvipc/shm"));
    std::string line;
    std::getline(in, line);  // the heading
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key, id, perms, size, cpid;
        f >> key >> id >> perms >> size >> cpid;
        n += cpid == std::to_string(pid);
    }
    return n;
}

// Waits for the login panel, then types the account's name and password.
bool log_in_at_panel(Viewer &v, const TestAccounts &a) {
    if (!v.wait_pixel(5, 470, 0, 8000)) return false;  // the panel
    for (char ch : a.user) v.type_key((unsigned char)ch);
    v.type_key(0xff0d);
    for (char ch : a.password) v.type_key((unsigned char)ch);
    v.type_key(0xff0d);
    return true;
}

class UsersE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: -users switches only a server started as root";
        ASSERT_TRUE(a.make({"tamrelg0:x:4245:0::/tmp:/bin/sh"}));
    }
    TestAccounts a;
};

}  // namespace

TEST_F(UsersE2E, EarlySwitchReadsTheUsersRcFile) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    const std::string logfile = a.home + "/tamrel.log";
    spit(a.home + "/.tamrelrc", "# the switched user's own settings\no " + logfile + "\n");
    const struct {
        std::string value;
        std::map<std::string, std::string> env;
        std::string gid, groups;
    } cases[] = {
        {"=" + a.user, {}, "4242", "4242 4250"},
        {"=" + a.user, {{"TAMREL_SINGLE_GROUP", "1"}}, "4242", "4242"},
        {"=" + a.user + "." + a.group2, {}, "4250", "4250"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value);
        unlink(logfile.c_str());
        Process p;
        int port = 0;
        ASSERT_TRUE(a.start(p, x.display(), {"-users", c.value}, c.env, &port)) << p.stderr_text() << slurp(logfile);
        EXPECT_EQ(status_field(p.pid(), "Uid"), "4242");
        EXPECT_EQ(status_field(p.pid(), "Gid"), c.gid);
        EXPECT_EQ(status_field(p.pid(), "Groups"), c.groups);
        struct stat sb;
        ASSERT_EQ(stat(logfile.c_str(), &sb), 0) << "the rc file's -o was not used";
        EXPECT_EQ((int)sb.st_uid, 4242);
        EXPECT_NE(slurp(logfile).find("Using X display"), std::string::npos);
        Viewer v;
        EXPECT_TRUE(v.connect(port));
    }
}

TEST_F(UsersE2E, EarlySwitchRefusals) {
    const struct {
        std::string value, message;
    } cases[] = {
        {"=root", "Could not switch to user: +root"},
        {"=0", "Could not switch to user: +0"},
        {"=tamrelg0", "Could not switch to user: +tamrelg0"},  // primary group 0
        {"=nosuchuser", "Could not switch to user: +nosuchuser"},
        {"=guess", "invalid user: +guess"},
        {"=" + a.user + ".nosuchgroup", "Invalid group: nosuchgroup"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value);
        CommandResult r = run_command(a.wrap({tamrel_binary(), "-users", c.value, "-display", ":0"}), {{"HOME", "/tmp"}});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("PORT="), std::string::npos);
    }
}

// A cookie-protected Xvfb: the run-time switch tests the display as the
// user, with the cookie file it can read; +user switches at once and hides
// a cookie file the user cannot read from what the server starts.
TEST_F(UsersE2E, RunTimeSwitchWithACookieProtectedDisplay) {
    std::string cookie = a.dir + "/cookie";
    CommandResult mk = run_command({"xauth", "-f", cookie, "add", ":0", ".", "0123456789abcdef0123456789abcdef"});
    ASSERT_EQ(mk.status, 0) << mk.err;
    Xvfb x("640x480x24", {"-auth", cookie});
    ASSERT_TRUE(x.ok());
    // The display number's entry for this server.
    std::string num = x.display().substr(x.display().find(':'));
    ASSERT_EQ(run_command({"xauth", "-f", cookie, "add", num, ".", "0123456789abcdef0123456789abcdef"}).status, 0);

    const struct {
        std::string value;
        mode_t cookie_mode;
        std::string log;
        bool hidden;
    } cases[] = {
        {"nosuchuser," + a.user, 0644, "try_to_switch_users: now " + a.user, false},
        {"+" + a.user, 0600, "try_to_switch_users: now +" + a.user, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value);
        chmod(cookie.c_str(), c.cookie_mode);
        Process p;
        int port = 0;
        ASSERT_TRUE(a.start(p, x.display(), {"-users", c.value, "-forever"}, {{"XAUTHORITY", cookie}}, &port))
            << p.stderr_text();
        ASSERT_TRUE(log_has(p, c.log)) << p.stderr_text();
        EXPECT_EQ(status_field(p.pid(), "Uid"), "4242");
        // The hidden name is changed in place, so /proc shows it.
        std::string env = slurp("/proc/" + std::to_string(p.pid()) + "/environ");
        EXPECT_EQ(env.find("XAUTHORIT_=" + cookie) != std::string::npos, c.hidden);
        EXPECT_EQ(env.find("XAUTHORITY=" + cookie) != std::string::npos, !c.hidden);
        Viewer v;
        EXPECT_TRUE(v.connect(port)) << p.stderr_text();
        CommandResult q = run_command({tamrel_binary(), "-display", x.display(), "-Q", "users"},
                                      {{"XAUTHORITY", cookie}, {"HOME", "/tmp"}});
        EXPECT_NE(q.out.find("aro=users:" + c.value), std::string::npos) << q.out << q.err;
    }
}

TEST_F(UsersE2E, LurkWaitsForTheUserOnADisplayRange) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    std::string num = x.display().substr(x.display().find(':') + 1);
    Process p;
    std::vector<std::string> argv = {tamrel_binary(), "-users", "lurk=:" + num + "-" + num + "," + a.user,
                                     "-rfbport", std::to_string(free_port())};
    ASSERT_TRUE(p.start(a.wrap(argv), {{"HOME", "/tmp"}}));
    std::string rest;
    ASSERT_TRUE(p.wait_line("PORT=", rest, 20000)) << p.stderr_text();
    EXPECT_NE(p.stderr_text().find("lurk: now user: " + a.user + " @ :" + num), std::string::npos) << p.stderr_text();
    EXPECT_EQ(status_field(p.pid(), "Uid"), "4242");
}

TEST_F(UsersE2E, GuessFollowsTheLoginRecords) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    int n = atoi(x.display().substr(x.display().find(':') + 1).c_str());
    // Login records: someone else on another display, the user on ours
    // (a pseudo-terminal line with the display in the host field).
    std::string utmp = a.dir + "/utmp";
    spit(utmp, "");
    ASSERT_EQ(utmpxname(utmp.c_str()), 0);
    setutxent();
    const struct {
        const char *user, *line, *host;
    } recs[] = {{"tamrelg0", "pts/8", ":999.0"}, {"tamrelpw", "pts/9", ""}};
    for (auto &r : recs) {
        struct utmpx u;
        memset(&u, 0, sizeof(u));
        u.ut_type = USER_PROCESS;
        u.ut_pid = getpid();
        strncpy(u.ut_user, r.user, sizeof(u.ut_user));
        strncpy(u.ut_line, r.line, sizeof(u.ut_line));
        std::string host = *r.host ? r.host : ":" + std::to_string(n) + ".0";
        strncpy(u.ut_host, host.c_str(), sizeof(u.ut_host));
        strncpy(u.ut_id, r.line + 4, sizeof(u.ut_id));
        ASSERT_NE(pututxline(&u), nullptr);
    }
    endutxent();
    utmpxname("/var/run/utmp");

    for (std::string value : {"guess=", "guess=tamrelpw,nobody"}) {
        SCOPED_TRACE(value);
        Process p;
        int port = 0;
        ASSERT_TRUE(a.start(p, x.display(), {"-users", value}, {}, &port)) << p.stderr_text();
        ASSERT_TRUE(log_has(p, "switched to guessed user: tamrelpw")) << p.stderr_text();
        EXPECT_EQ(status_field(p.pid(), "Uid"), "4242");
    }
}

TEST_F(UsersE2E, UnixpwLoginSwitchesToTheListedUser) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0xc03020));
    const struct {
        std::string value, log, uid;
    } cases[] = {
        {"unixpw=", "unixpw_accept switched to user: " + a.user, "4242"},
        {"unixpw=fred," + a.user, "unixpw_accept switched to user: " + a.user, "4242"},
        {"unixpw=fred", "unixpw_accept skipping switch to user: " + a.user, "0"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value);
        Process p;
        int port = 0;
        ASSERT_TRUE(a.start(p, x.display(), {"-unixpw", "-users", c.value, "-forever"}, {}, &port)) << p.stderr_text();
        Viewer v;
        ASSERT_TRUE(v.connect(port)) << p.stderr_text();
        ASSERT_TRUE(log_in_at_panel(v, a)) << p.stderr_text();
        ASSERT_TRUE(log_has(p, c.log, 30000)) << p.stderr_text();
        EXPECT_EQ(status_field(p.pid(), "Uid"), c.uid);
        // The images made as root before the switch are still removed at exit.
        pid_t pid = p.pid();
        EXPECT_GT(shm_segments_of(pid), 0);
        p.stop();
        EXPECT_TRUE(wait_until([&] { return shm_segments_of(pid) == 0; }, 5000)) << p.stderr_text();
    }
}

// "unixpw=" lists whom a login may become: before any login the server stays
// root (no item is tried as a user), and the login switches.
TEST_F(UsersE2E, UnixpwListSwitchesOnlyAfterALogin) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Process p;
    int port = 0;
    ASSERT_TRUE(a.start(p, x.display(), {"-unixpw", "-users", "unixpw=nosuchuser," + a.user, "-forever"}, {}, &port))
        << p.stderr_text();
    // The run-time check tries every 2 s: give it two chances to misbehave.
    EXPECT_FALSE(log_has(p, "try_to_switch_users: now", 5000)) << p.stderr_text();
    EXPECT_EQ(status_field(p.pid(), "Uid"), "0");
    Viewer v;
    ASSERT_TRUE(v.connect(port)) << p.stderr_text();
    ASSERT_TRUE(log_in_at_panel(v, a)) << p.stderr_text();
    ASSERT_TRUE(log_has(p, "unixpw_accept switched to user: " + a.user, 30000)) << p.stderr_text();
    EXPECT_EQ(status_field(p.pid(), "Uid"), "4242");
}
