// Pure parts of the login checks and the -users switch: screening, the
// -unixpw list, per-user options, su echo removal, login-record display
// numbers, lurk= ranges; and the per-user preferences file read with the
// user's own rights (in a private mount namespace with a throw-away user).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"
#include "unixpw.h"
#include "unit_xvfb.h"
#include "user.h"
#include "xwrappers.h"

namespace {

// Keeps a heap copy in the global, since the next call frees it; null removes the list.
void set_list(const char *v) {
    free(unixpw_list);
    unixpw_list = v ? strdup(v) : nullptr;
}

}  // namespace

TEST(LoginChecks, ScreeningTable) {
    // The limit is 99 characters, newline included: 98 letters and a newline pass, 100 letters do
    // not. Only a password may end in a newline. Tabs, 0x7f and bytes above it are refused in
    // either text.
    const struct {
        std::string text;
        const char *what;
        bool ok;
        const char *log;
    } cases[] = {
        {"fred", "username", true, ""},
        {std::string(99, 'u'), "username", true, ""},
        {std::string(100, 'u'), "username", false, "scheck: unterminated string in username."},
        {"fr\ted", "username", false, "scheck: invalid character in username."},
        {"fred\n", "username", false, "scheck: invalid character in username."},
        {std::string(98, 'p') + "\n", "password", true, ""},
        {"pa\x7fss\n", "password", false, "scheck: invalid character in password."},
        {"p\xc3\xa4ss\n", "password", false, "scheck: invalid character in password."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(scheck(c.text.c_str(), c.what), c.ok ? 1 : 0);
        std::string err = testing::internal::GetCapturedStderr();
        // An accepted text has an empty log entry in the table, which find() meets at position 0,
        // so those rows check the return value alone.
        EXPECT_NE(err.find(c.log), std::string::npos) << err;
    }
    // Null is refused as well. The output is captured only to keep it off the terminal.
    testing::internal::CaptureStderr();
    EXPECT_EQ(scheck(nullptr, "password"), 0);
    testing::internal::GetCapturedStderr();
}

TEST(LoginChecks, UnixpwListMatchTable) {
    // Without a list everyone passes. A leading "!" turns the list into one of excluded users, and
    // "!" alone excludes nobody. Names must match in full, so fredx does not admit fred, and
    // anything after a colon plays no part in the match.
    const struct {
        const char *list;
        const char *user;
        bool ok;
    } cases[] = {
        {nullptr, "anyone", true},
        {"", "anyone", true},
        {"fred,wilma", "wilma", true},
        {"fred,wilma", "barney", false},
        {"fred:viewonly,*:input=KM", "barney", true},
        {"*:viewonly", "fred", true},
        {"!fred", "fred", false},
        {"!fred", "wilma", true},
        {"!*", "fred", true},  // no special meaning after "!"
        {"!", "fred", true},
        {"fredx", "fred", false},
        {"!fred:deny", "fred", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.list ? c.list : "(none)") + " " + c.user);
        set_list(c.list);
        testing::internal::CaptureStderr();
        EXPECT_EQ(unixpw_list_match((char *)c.user), c.ok ? 1 : 0);
        std::string err = testing::internal::GetCapturedStderr();
        // The verdict is logged only when there is a list to judge by.
        if (c.list && *c.list) {
            std::string want = std::string("unixpw_list_match: ") + (c.ok ? "OK" : "fail") + " for '" + c.user + "'";
            EXPECT_NE(err.find(want), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.find("unixpw_list_match"), std::string::npos);
        }
    }
    set_list(nullptr);
}

TEST(LoginChecks, PerUserOptionsStarFirstThenOwn) {
    using V = std::vector<std::string>;
    // Options under "*" come before the user's own, whatever the order in the list, and "+"
    // separates several. A leading "!" does not hide the options of the name behind it. A user
    // without options gets an empty vector.
    EXPECT_EQ(unixpw_user_opts("fred:fullaccess,*:viewonly+input=KM", "fred"), (V{"viewonly", "input=KM", "fullaccess"}));
    EXPECT_EQ(unixpw_user_opts("fred:fullaccess,*:viewonly", "wilma"), (V{"viewonly"}));
    EXPECT_EQ(unixpw_user_opts("!fred:deny,wilma", "fred"), (V{"deny"}));
    EXPECT_EQ(unixpw_user_opts("fred,wilma", "fred"), V{});
    EXPECT_EQ(unixpw_user_opts(nullptr, "fred"), V{});
}

TEST(LoginChecks, SuEchoRemovalTable) {
    // A leading space goes even when no echo follows. After the echoed password up to four
    // carriage returns and newlines are removed: of five newlines, one is left in front of the X.
    // A partial echo such as "secre" is ordinary output and stays.
    const struct {
        std::string out, pass, left;
    } cases[] = {
        {"secret\r\nhello", "secret\n", "hello"},
        {" secret\r\n\r\nhi", "secret\n", "hi"},
        {"secret\n\n\n\n\nX", "secret\n", "\nX"},
        {" other", "secret\n", "other"},
        {"hello", "secret\n", "hello"},
        {"secre", "secret\n", "secre"},
        {"", "secret\n", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.out);
        // The text is changed in place, so it needs a writable copy with a closing zero byte; n is
        // the length that remains.
        std::vector<char> buf(c.out.begin(), c.out.end());
        buf.push_back('\0');
        int n = strip_su_echo(buf.data(), (int)c.out.size(), c.pass.c_str());
        EXPECT_EQ(std::string(buf.data(), (size_t)n), c.left);
    }
}

TEST(UserSwitch, LoginRecordDisplayNumbers) {
    // Only a colon, digits and an optional screen part count. A host in front, trailing letters or
    // a number far too large give -1, which cannot be mistaken for display 0.
    const struct {
        const char *field;
        int n;
    } cases[] = {{":0", 0}, {":1.0", 1}, {":12", 12}, {"pts/3", -1}, {"", -1}, {":", -1}, {":x", -1},
                 {"host:0", -1}, {":3x", -1}, {":999999999", -1}};
    for (auto &c : cases) EXPECT_EQ(login_display_number(c.field), c.n) << c.field;
}

TEST(UserSwitch, LurkDisplayRanges) {
    // A single number stands for a range of one, and 10000 is the highest end allowed. A refused
    // item gives 0 to -1, so a loop from lo to hi would not run at all.
    const struct {
        const char *item;
        int ok, lo, hi;
    } cases[] = {{":0-1", 1, 0, 1}, {":7", 1, 7, 7}, {":0-10000", 1, 0, 10000}, {":3-2", 0, 0, -1},
                 {":0-10001", 0, 0, -1}, {":-1", 0, 0, -1}, {":a", 0, 0, -1}, {":1-2x", 0, 0, -1}};
    for (auto &c : cases) {
        // Both are left unset, because the function has to fill them even when it refuses the
        // item.
        int lo, hi;
        EXPECT_EQ(lurk_display_range(c.item, &lo, &hi), c.ok) << c.item;
        EXPECT_EQ(lo, c.lo) << c.item;
        EXPECT_EQ(hi, c.hi) << c.item;
    }
}

TEST(UserSwitch, UserListDropsEmptyItems) {
    // Empty items, in the middle or after the last comma, leave no gap in the result.
    char text[] = "fred,,wilma,";
    char **l = user_list(text);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(l[0], nullptr);
    EXPECT_STREQ(l[0], "fred");
    ASSERT_NE(l[1], nullptr);
    EXPECT_STREQ(l[1], "wilma");
    EXPECT_EQ(l[2], nullptr);
    // The items and the array are separate heap blocks; a null pointer marks the end.
    for (char **p = l; *p; p++) free(*p);
    free(l);
}

// The preferences file is opened with the user's rights: a link to a file
// only root may read gives nothing, and is logged.
// A display that takes the connection but never answers (a local user's own
// listener) must not hold the server: the test of a user's access gives up.
TEST(UserSwitch, SilentDisplayEndsTheAccessTest) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    // An X display n on TCP uses port 6000 + n, so the search for a free one starts at port 6400.
    // Binding to the loopback address keeps the listener off the network.
    int n = 400;
    for (; n < 600; n++) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)(6000 + n));
        if (bind(ls, (sockaddr *)&sa, sizeof sa) == 0) break;
    }
    ASSERT_LT(n, 600);
    // Nothing ever calls accept(). The kernel completes the connection by itself, so the client
    // gets through and then waits for an answer that does not come.
    ASSERT_EQ(listen(ls, 4), 0);
    std::string d = "127.0.0.1:" + std::to_string(n);
    const pid_t c = fork();
    // The call runs in a child so that a hang can be ended from outside. Exit code 0 means access
    // was denied, as it must be here; _exit() skips the exit handlers inherited from the test
    // program.
    if (c == 0) _exit(try_user_and_display(65534, 65534, d.data()) ? 1 : 0);
    int st = -1;
    pid_t w = 0;
    // WNOHANG returns 0 while the child runs, so this polls 600 times at 50 ms, about 30 s in all.
    for (int i = 0; i < 600 && w == 0; i++) {
        w = waitpid(c, &st, WNOHANG);
        if (w == 0) usleep(50 * 1000);
    }
    // The second waitpid() collects the killed child. w stays 0, which makes the check below
    // report the hang.
    if (w == 0) {
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
    }
    close(ls);
    ASSERT_EQ(w, c) << "the access test still waits after 30 s";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// One X authority entry for any host: family, address, display number,
// "MIT-MAGIC-COOKIE-1" and the cookie, each counted in two bytes.
std::string wild_auth_entry(const std::string &number, const std::string &cookie) {
    // The first two bytes are the family that matches any address, which is why the address field
    // that follows may be empty.
    std::string e = "\xff\xff";
    for (const std::string &f : {std::string(), number, std::string("MIT-MAGIC-COOKIE-1"), cookie}) {
        // High byte first: the 18 letters of the protocol name are preceded by 0x00 0x12, the
        // empty address by two zero bytes.
        e += (char)(f.size() >> 8);
        e += (char)(f.size() & 0xff);
        e += f;
    }
    return e;
}

// The user's test of a display that wants a cookie gets the server's raw
// authority data (of a find script's reply), which no file holds.
TEST(UserSwitch, AccessTestUsesTheRawAuthorityData) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to test as another user";
    char tmpl[] = "/tmp/tamrel-xcheck-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string cookie = "0123456789abcdef", auth = std::string(tmpl) + "/auth";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Xvfb reads it. The display number is not known yet, hence the 0.
    std::ofstream(auth) << wild_auth_entry("0", cookie);
    pid_t xpid = -1;
    const std::string d = unit::start_xvfb(&xpid, "320x240x24", auth.c_str());
    ASSERT_FALSE(d.empty());
    // The client's entry needs the real number, without the colon: ":99" becomes "99".
    const std::string raw = wild_auth_entry(d.substr(1), cookie);
    const char *xa = getenv("XAUTHORITY");
    // A copy is needed because setenv() may invalidate the pointer from getenv().
    const std::string saved = xa ? xa : "";
    // Points to a file that does not exist, so the cookie can come from the raw data only and the
    // first case must fail.
    setenv("XAUTHORITY", (std::string(tmpl) + "/none").c_str(), 1);
    const struct {
        bool raw;
        int want;
    } cases[] = {{false, 0}, {true, 1}};
    for (auto &c : cases) {
        // The data holds zero bytes and has no terminator, so its length travels separately. The
        // buffer is released and both globals are cleared after each case.
        xauth_raw_data = c.raw ? (char *)malloc(raw.size()) : nullptr;
        xauth_raw_len = c.raw ? (int)raw.size() : 0;
        if (c.raw) memcpy(xauth_raw_data, raw.data(), raw.size());
        EXPECT_EQ(try_user_and_display(65534, 65534, (char *)d.c_str()), c.want) << c.raw;
        free(xauth_raw_data);
        xauth_raw_data = nullptr;
        xauth_raw_len = 0;
    }
    // A variable that was not set before is removed again, not left as an empty string.
    if (xa) setenv("XAUTHORITY", saved.c_str(), 1);
    else unsetenv("XAUTHORITY");
    unit::stop_xvfb(xpid);
    unlink(auth.c_str());
    rmdir(tmpl);
}

TEST(LoginChecks, UserPrefsReadWithTheUsersRights) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace and a throw-away user";
    char tmpl[] = "/tmp/tamrel-prefs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, home = dir + "/home";
    // mkdtemp() gives the directory mode 0700; without this the other user could not reach the
    // home directory inside it.
    chmod(dir.c_str(), 0755);
    mkdir(home.c_str(), 0755);
    ASSERT_EQ(chown(home.c_str(), 4243, 4243), 0);
    // The made-up user is added to a copy of the password file. The child mounts that copy over
    // the real one, which is itself never written.
    std::ifstream in("/etc/passwd");
    std::stringstream ss;
    ss << in.rdbuf();
    std::ofstream(dir + "/passwd") << ss.str() << "tamrelup:x:4243:4243::" << home << ":/bin/sh\n";
    // Root owns this file and nobody else may read it. The link in the user's home leads here, so
    // reading through it works with root's rights but fails with the user's.
    std::ofstream(dir + "/secret") << "root only line\n";
    chmod((dir + "/secret").c_str(), 0600);
    ASSERT_EQ(symlink((dir + "/secret").c_str(), (home + "/linked").c_str()), 0);
    std::ofstream(home + "/plain") << "so,cm\r\nsecond line\n";

    // The unreadable link leaves the options at 3/4. From the plain file only the first line
    // counts, its carriage return is cut, and the text is appended after a comma.
    const struct {
        const char *file;
        const char *want;  // stderr, as an extended regular expression
    } cases[] = {
        {"linked", "could not read user prefs .*/linked.*opts=3/4\n"},
        {"plain", "read user prefs .*/plain: so,cm.*opts=3/4,so,cm\n"},
    };
    for (auto &c : cases) {
        // The new namespace and the mounts belong to the child and vanish with it. Making the
        // whole tree private first keeps the bind mount from spreading back to the system's own
        // mounts.
        EXPECT_EXIT(
            {
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount((dir + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
                    // Exit code 3 differs from the expected 0, so a failed setup shows up as a
                    // failed test.
                    fprintf(stderr, "no namespace\n");
                    exit(3);
                }
                setenv("FD_USERPREFS", c.file, 1);
                keep_unixpw_user = strdup("tamrelup");
                keep_unixpw_opts = strdup("3/4");
                check_unixpw_userprefs();
                fprintf(stderr, "opts=%s\n", keep_unixpw_opts);
                exit(0);
            },
            ::testing::ExitedWithCode(0), c.want)
            << c.file;
    }
    std::string rm = "rm -rf " + dir;
    ASSERT_EQ(system(rm.c_str()), 0);
}

TEST(WaitValue, GeometryAndRest) {
    // The return code is 0 without the WAIT prefix, 1 with it and 2 when a usable size follows. A
    // size of 0x0 is not usable, so the 640x480 default stays, though the text is still consumed.
    // A host before the display number is dropped.
    const struct {
        const char *value;
        int rc, w, h;
        const char *rest;
    } cases[] = {
        {"WAIT:0", 1, 640, 480, ":0"},
        {"WAIT:1024x768:0", 2, 1024, 768, ":0"},
        {"WAIT:1024x768:cmd=FINDDISPLAY", 2, 1024, 768, "cmd=FINDDISPLAY"},
        {"WAIT:cmd=FINDCREATEDISPLAY-Xvfb", 1, 640, 480, "cmd=FINDCREATEDISPLAY-Xvfb"},
        {"WAIT:host:1", 1, 640, 480, ":1"},
        {"WAIT:0x0:3", 1, 640, 480, ":3"},
        {":0", 0, 640, 480, ""},
    };
    for (auto &c : cases) {
        int w, h;
        std::string rest;
        EXPECT_EQ(parse_wait_value(c.value, &w, &h, &rest), c.rc) << c.value;
        EXPECT_EQ(w, c.w) << c.value;
        EXPECT_EQ(h, c.h) << c.value;
        // With code 0 the value is no wait request, so rest is not compared.
        if (c.rc) {
            EXPECT_EQ(rest, c.rest) << c.value;
        }
    }
}

TEST(WaitValue, SetupCmdRelayForms) {
    int redirect = 0, port = 0;
    std::string host;
    // redirect tells the forms apart: 0 for a plain command, 1 for the .redirect ending, 2 when
    // vnc_redirect= names a host and port. A port alone means localhost.
    EXPECT_EQ(setup_cmd("cmd=FINDDISPLAY", &redirect, &host, &port, 0), "FINDDISPLAY");
    EXPECT_EQ(redirect, 0);
    setup_cmd("cmd=FINDCREATEDISPLAY-Xvnc.redirect", &redirect, &host, &port, 0);
    EXPECT_EQ(redirect, 1);
    // Cleared so that the 2 found at the end cannot be confused with the 1 left by the call above.
    redirect = 0;
    testing::internal::CaptureStderr();
    setup_cmd("cmd=FINDDISPLAY-vnc_redirect=gw.example 5901", &redirect, &host, &port, 0);
    EXPECT_EQ(host, "gw.example");
    EXPECT_EQ(port, 5901);
    setup_cmd("cmd=FINDDISPLAY-vnc_redirect=6000", &redirect, &host, &port, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(redirect, 2);
    EXPECT_EQ(host, "localhost");
    EXPECT_EQ(port, 6000);
}

TEST(WaitValue, DisplayReplyTable) {
    // With search set, lines before DISPLAY= are passed over; without it the first line must be
    // the reply. VT and XPID follow a comma. What comes after is either an XAUTHORITY path or raw
    // data, from which carriage returns are removed. A bad reply can still leave its text in the
    // display, so the return code has to be tested first.
    const struct {
        std::string out;
        int search, ok;
        std::string display;
        int vt, xpid;
        std::string path, raw;
    } cases[] = {
        {"DISPLAY=:5\nXAUTHORITY=/home/f/.Xauthority\n", 0, 1, ":5", 0, 0, "/home/f/.Xauthority", ""},
        {"noise\nDISPLAY=:5,VT=7\r\n", 1, 1, ":5", 7, 0, "", ""},
        {"DISPLAY=:5,VT=3\n", 0, 1, ":5", 3, 0, "", ""},
        {"DISPLAY=:6,XPID=1234\nraw\r\ndata\n", 0, 1, ":6", 0, 1234, "", "raw\ndata\n"},
        {"\nDISPLAY=:5\n", 1, 1, ":5", 0, 0, "", ""},
        {"\nDISPLAY=:5\n", 0, 0, "", 0, 0, "", ""},  // an empty first line is a bad reply
        {"", 0, 0, "", 0, 0, "", ""},
        {"garbage\n", 0, 0, "garbage", 0, 0, "", ""},
    };
    for (auto &c : cases) {
        std::string d, path, raw;
        // Left unset because the parser must write both, with 0 for a missing value or a bad
        // reply.
        int vt, xpid;
        EXPECT_EQ(parse_display_reply(c.out, c.search, &d, &vt, &xpid, &path, &raw), c.ok) << c.out;
        EXPECT_EQ(d, c.display) << c.out;
        EXPECT_EQ(vt, c.vt) << c.out;
        EXPECT_EQ(xpid, c.xpid) << c.out;
        EXPECT_EQ(path, c.path) << c.out;
        EXPECT_EQ(raw, c.raw) << c.out;
    }
}

TEST(WaitValue, LoginOptionsSetTheServedScreen) {
    // These options own heap strings, so the old ones are freed before the pointers are cleared.
    free(scale_str);
    scale_str = nullptr;
    free(solid_str);
    solid_str = nullptr;
    int saved_wait = rfbMaxClientWait, saved_ncache = ncache, saved_repeat = no_autorepeat;
    use_solid_bg = 0;
    clear_mods = 0;
    // Starts high so that nc=5 has something to lower.
    ncache = 12;
    testing::internal::CaptureStderr();
    // Commas separate the options, so a dash stands for the comma inside sp=: lan-x becomes lan,x.
    // rd= is multiplied by 1000, which makes 20 into 20000, and id= accepts hexadecimal. Unknown
    // names are logged and passed over without stopping the rest.
    user_supplied_opts("3/4,so=R,ck,nc=5,sp=lan-x,rd=20,repeat,id=0x2a,geom=1024x768x16,kde,bogus");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(scale_str, "3/4");
    EXPECT_EQ(use_solid_bg, 1);
    EXPECT_STREQ(solid_str, "root:");
    EXPECT_EQ(clear_mods, 2);
    EXPECT_EQ(ncache, 5);
    EXPECT_STREQ(speeds_str, "lan,x");
    EXPECT_EQ(rfbMaxClientWait, 20000);
    EXPECT_EQ(no_autorepeat, 0);
    EXPECT_EQ(subwin, 0x2aul);
    EXPECT_NE(err.find("skipping option: kde"), std::string::npos) << err;
    EXPECT_NE(err.find("skipping option: bogus"), std::string::npos) << err;
    EXPECT_EQ(err.find("geom"), std::string::npos) << err;  // read by the create step, ignored here
    user_supplied_opts("nc=50,scale_cursor=2");
    EXPECT_EQ(ncache, 5);  // only made smaller
    EXPECT_STREQ(scale_cursor_str, "2");
    rfbMaxClientWait = saved_wait;
    ncache = saved_ncache;
    no_autorepeat = saved_repeat;
    subwin = 0;
    use_solid_bg = 0;
    clear_mods = 0;
    // Goes through the addresses of the globals, so that each is set to null after its string is
    // freed and a later free() does no harm.
    for (char **p : {&scale_str, &solid_str, &speeds_str, &scale_cursor_str}) {
        free(*p);
        *p = nullptr;
    }
}
