// The -unixpw login panel seen and typed by a real viewer: what it draws,
// what a right, wrong or over-long login does, the -unixpw list's entries,
// and a viewer that leaves while its login is checked.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "login_accounts.h"

using namespace e2e;

namespace {

const unsigned kRed = 0xc03020, kBlue = 0x2040c0, kWhite = 0xffffff;

// Checking command: admits fred with the password in GOOD_PW (Right-1), so
// that the password appears in no command line that the server logs.
const char *kChecker = "read u; read p; [ \"$u\" = fred ] && [ \"$p\" = \"$GOOD_PW\" ]";

size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

void type_text(Viewer &v, const std::string &text) {
    for (char c : text) v.type_key((unsigned char)c);
}

void enter(Viewer &v) { v.type_key(XK_Return); }

// Types a whole entry: name, Return, password, Return.
void log_in(Viewer &v, const std::string &name, const std::string &password) {
    type_text(v, name);
    enter(v);
    type_text(v, password);
    enter(v);
}

struct Box {
    int x1, y1, x2, y2;  // right and bottom exclusive
    bool has(int x, int y) const { return x >= x1 && x < x2 && y >= y1 && y < y2; }
};

// White pixels inside box.
int whites_in(Viewer &v, const Box &b) {
    int n = 0;
    for (int y = b.y1; y < b.y2; y++)
        for (int x = b.x1; x < b.x2; x++) n += v.pixel(x, y) == (long)kWhite;
    return n;
}

// Every pixel is black or white, and the white ones lie inside boxes.
std::string stray_pixels(Viewer &v, const std::vector<Box> &boxes) {
    for (int y = 0; y < v.height(); y++) {
        for (int x = 0; x < v.width(); x++) {
            long p = v.pixel(x, y);
            bool inside = false;
            for (const Box &b : boxes) inside |= b.has(x, y);
            if (p == 0 || (p == (long)kWhite && inside)) continue;
            char buf[96];
            snprintf(buf, sizeof(buf), "pixel 0x%06lx at (%d,%d)", p, x, y);
            return buf;
        }
    }
    return "";
}

// The "login: " box of row `row` on a W x H screen (8x16 glyphs reach from
// 13 rows above the baseline to 2 below it).
Box login_row(int w, int h, int row, int chars = 7) {
    int x = w / 2 - 56, y = (int)(h / 3.5) + 16 * row;
    return {x, y - 13, x + 8 * chars, y + 3};
}

class LoginPanelE2E : public ::testing::Test {
protected:
    void paint(Xvfb &x) {
        int w = 640, h = 480;
        ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, w, h, kRed));
        ASSERT_TRUE(x_fill_rect(x.display(), 100, 100, 200, 150, kBlue));
    }
    // The viewer shows the panel once the desktop's red is gone.
    bool wait_panel(Viewer &v) { return v.wait_pixel(5, 470, 0, 8000) && v.wait_pixel(150, 150, 0, 8000); }
    bool start(Server &s, Xvfb &x, std::vector<std::string> args) {
        args.insert(args.end(), {"-forever", "-unixpw_cmd", kChecker});
        return s.start(x.display(), args, {{"UNIXPW_DISABLE_SSL", "1"}, {"GOOD_PW", "Right-1"}});
    }
};

}  // namespace

TEST_F(LoginPanelE2E, PanelShowsPromptsOnlyWhereTheyBelong) {
    const struct {
        std::string geom;
        std::vector<std::string> args;
        int w, h;  // as served
        bool help;
        Box login;
    } cases[] = {
        {"640x480x24", {}, 640, 480, true, login_row(640, 480, 0)},
        {"320x240x24", {}, 320, 240, false, login_row(320, 240, 0)},
        // Scaled: the prompt's place is scaled, the glyphs keep their size.
        {"640x480x24", {"-scale", "1/2"}, 320, 240, false, {132, 68 - 13, 132 + 56, 68 + 3}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.geom + (c.args.empty() ? "" : " -scale"));
        Xvfb x(c.geom);
        ASSERT_TRUE(x.ok());
        ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
        Server s;
        ASSERT_TRUE(start(s, x, c.args)) << s.log();
        Viewer v;
        v.set_remote_cursor(true);  // the cursor is not drawn into the picture
        ASSERT_TRUE(v.connect(s.port())) << s.log();
        ASSERT_TRUE(v.wait_pixel(c.w - 3, c.h - 3, 0, 8000)) << s.log();
        Box login = c.login;
        Box help = {8, 15 - 10, 8 + 6 * 8, 15 + 3};
        ASSERT_TRUE(wait_until([&] { return whites_in(v, login) > 40; }, 5000));
        EXPECT_EQ(whites_in(v, help) > 20, c.help);
        EXPECT_TRUE(wait_until([&] { return stray_pixels(v, {login, help}).empty(); }, 5000))
            << stray_pixels(v, {login, help});

        // Typed name characters are echoed after the prompt; F1 shows the
        // help only from 640x480 up.
        type_text(v, "fred");
        Box name = {login.x2, login.y1, login.x2 + 32, login.y2};
        EXPECT_TRUE(wait_until([&] { return whites_in(v, name) > 20; }, 5000));
        v.type_key(XK_F1);
        Box help2 = {8, 28 - 10, 400, 93 + 3};
        if (c.help) {
            EXPECT_TRUE(wait_until([&] { return whites_in(v, help2) > 200; }, 5000));
        } else {
            v.type_key('x');  // a later key, so the F1 press was surely handled
            Box x_cell = {name.x2, name.y1, name.x2 + 8, name.y2};
            ASSERT_TRUE(wait_until([&] { return whites_in(v, x_cell) > 5; }, 5000));
            EXPECT_EQ(stray_pixels(v, {login, name, x_cell}), "");
        }
    }
}

TEST_F(LoginPanelE2E, RightLoginShowsTheDesktopAndNoKeyReachesX) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    paint(x);
    Server s;
    ASSERT_TRUE(start(s, x, {})) << s.log();
    Viewer v;
    v.set_remote_cursor(true);  // the cursor is not drawn into the picture
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(wait_panel(v)) << s.log();
    enter(v);  // a stray first Return is ignored
    v.key(XK_a, true);
    EXPECT_FALSE(x_key_is_down(x.display(), XK_a));  // the panel takes the key
    v.key(XK_a, false);
    v.type_key(XK_BackSpace);
    type_text(v, "fred:3/4,so");
    enter(v);
    type_text(v, "Right-1");
    enter(v);
    ASSERT_TRUE(log_has(s.proc(), "unixpw_verify: cmd_verify login for 'fred' succeeded.")) << s.log();
    EXPECT_TRUE(log_has(s.proc(), "unixpw_verify: colon: 'fred'"));
    EXPECT_TRUE(log_has(s.proc(), "apply_opts: set unixname to: fred"));
    // Pixel-exact desktop, the panel's text area included.
    auto desktop_ok = [&] {
        for (int y = 0; y < 480; y += 3)
            for (int x = 0; x < 640; x += 3) {
                bool blue = x >= 100 && x < 300 && y >= 100 && y < 250;
                if (v.pixel(x, y) != (long)(blue ? kBlue : kRed)) return false;
            }
        return true;
    };
    EXPECT_TRUE(wait_until(desktop_ok, 10000)) << s.log();
    EXPECT_EQ(s.log().find("Right-1"), std::string::npos);  // never logged
    // Keys reach X again.
    v.key(XK_a, true);
    EXPECT_TRUE(wait_until([&] { return x_key_is_down(x.display(), XK_a); }, 5000));
    v.key(XK_a, false);
}

// Escape first hides the typed name (BackSpace still edits it); after
// "Login incorrect", Up re-enters the last name typed, visibly.
TEST_F(LoginPanelE2E, HiddenNameAndRecalledName) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    paint(x);
    Server s;
    ASSERT_TRUE(start(s, x, {})) << s.log();
    Viewer v;
    v.set_remote_cursor(true);
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(wait_panel(v)) << s.log();
    Box login = login_row(640, 480, 0), help = {8, 5, 56, 18};
    v.type_key(XK_Escape);
    type_text(v, "fredx");
    v.type_key(XK_BackSpace);
    enter(v);
    Box pw_row = login_row(640, 480, 1, 10);
    pw_row.x1 = login.x1;
    ASSERT_TRUE(wait_until([&] { return whites_in(v, pw_row) > 40; }, 5000)) << s.log();  // "Password: "
    EXPECT_EQ(stray_pixels(v, {login, help, pw_row}), "");  // no name characters shown
    type_text(v, "bad");
    enter(v);
    ASSERT_TRUE(log_has(s.proc(), "cmd_verify login for 'fred' failed.")) << s.log();

    Box again = login_row(640, 480, 4);
    ASSERT_TRUE(wait_until([&] { return whites_in(v, again) > 40; }, 8000)) << s.log();
    v.type_key(XK_Up);
    Box name = {again.x2, again.y1, again.x2 + 32, again.y2};
    EXPECT_TRUE(wait_until([&] { return whites_in(v, name) > 20; }, 5000)) << s.log();
    // The recalled name is the last one as typed ("fredx"): BackSpace
    // takes its last character off the screen and the name.
    Box fifth = {name.x2, name.y1, name.x2 + 8, name.y2};
    ASSERT_TRUE(wait_until([&] { return whites_in(v, fifth) > 5; }, 5000)) << s.log();
    v.type_key(XK_BackSpace);
    EXPECT_TRUE(wait_until([&] { return whites_in(v, fifth) == 0; }, 5000)) << s.log();
    enter(v);
    type_text(v, "Right-1");
    enter(v);
    EXPECT_TRUE(log_has(s.proc(), "cmd_verify login for 'fred' succeeded.")) << s.log();
    EXPECT_TRUE(v.wait_pixel(150, 150, kBlue, 10000)) << s.log();
}

TEST_F(LoginPanelE2E, FailuresAndOverlongEntriesDisconnect) {
    const struct {
        std::string name;
        std::vector<std::string> attempts;  // "user\npassword" each
        std::string log_line;
        int failed_checks;
    } cases[] = {
        {"three wrong passwords", {"fred\nwrong", "fred\nwrong", "fred\nwrong"}, "unixpw_deny: 0, 1", 3},
        {"100-character name", {std::string(100, 'u') + "\n"}, "unixpw_deny: username too long: 100", 0},
        {"99-character password", {"fred\n" + std::string(99, 'p')}, "unixpw_deny: password too long: 99", 0},
    };
    Xvfb x;
    ASSERT_TRUE(x.ok());
    paint(x);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Server s;
        ASSERT_TRUE(start(s, x, {})) << s.log();
        Viewer v;
        ASSERT_TRUE(v.connect(s.port())) << s.log();
        ASSERT_TRUE(wait_panel(v)) << s.log();
        for (size_t i = 0; i < c.attempts.size(); i++) {
            const std::string &a = c.attempts[i];
            size_t nl = a.find('\n');
            type_text(v, a.substr(0, nl));
            enter(v);
            type_text(v, a.substr(nl + 1));
            if (nl + 1 < a.size() && a.size() - nl - 1 < 99) enter(v);
            if (i + 1 < c.attempts.size()) {
                // "Login incorrect" below the password, the next prompt two rows under it.
                Box next = login_row(640, 480, 4 * (int)(i + 1));
                ASSERT_TRUE(wait_until([&] { return whites_in(v, next) > 40; }, 10000)) << s.log();
            }
        }
        EXPECT_TRUE(log_has(s.proc(), c.log_line, 15000)) << s.log();
        EXPECT_TRUE(wait_until([&] { return v.dead(); }, 10000)) << s.log();
        EXPECT_EQ((int)count_of(s.log(), "login for 'fred' failed."), c.failed_checks);
        EXPECT_TRUE(s.proc().running());
        // The desktop is served again to the next viewer's login.
        Viewer next;
        ASSERT_TRUE(next.connect(s.port())) << s.log();
        EXPECT_TRUE(wait_panel(next)) << s.log();
    }
}

TEST_F(LoginPanelE2E, ListEntriesDecideAfterTheCheck) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    paint(x);
    const struct {
        std::string list;
        std::string log_line;
        bool admitted;
        bool view_only;
    } cases[] = {
        {"!fred", "unixpw_list_match: fail for 'fred'", false, false},
        {"*:viewonly,wilma:fullaccess", "unixpw_list_match: OK for 'fred'", true, true},
        {"*:viewonly,fred:fullaccess", "unixpw_list_match: OK for 'fred'", true, false},
        {"fred:deny", "unixpw_deny: 0, 1", false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.list);
        Server s;
        ASSERT_TRUE(start(s, x, {"-unixpw", c.list})) << s.log();
        Viewer v;
        ASSERT_TRUE(v.connect(s.port())) << s.log();
        ASSERT_TRUE(wait_panel(v)) << s.log();
        type_text(v, "fred");
        enter(v);
        type_text(v, "Right-1");
        enter(v);
        ASSERT_TRUE(log_has(s.proc(), c.log_line)) << s.log();
        if (!c.admitted) {
            if (c.list[0] == '!') {
                EXPECT_TRUE(log_has(s.proc(), "cmd_verify login for 'fred' failed.")) << s.log();
                EXPECT_EQ(s.log().find("running command"), std::string::npos);  // refused before the check
            } else {
                EXPECT_TRUE(wait_until([&] { return v.dead(); }, 10000)) << s.log();
            }
            continue;
        }
        ASSERT_TRUE(v.wait_pixel(5, 470, kRed, 10000)) << s.log();
        v.key(XK_b, true);
        if (c.view_only) {
            // An update asked for after the key shows that the key was handled.
            int u = v.updates();
            v.request_full_update();
            ASSERT_TRUE(wait_until([&] { return v.updates() > u; }, 5000));
            EXPECT_FALSE(x_key_is_down(x.display(), XK_b));
        } else {
            EXPECT_TRUE(wait_until([&] { return x_key_is_down(x.display(), XK_b); }, 5000));
        }
        v.key(XK_b, false);
    }
}

TEST_F(LoginPanelE2E, ViewerLeavingDuringTheCheckEndsOnlyItsLogin) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    paint(x);
    for (const char *rc : {"0", "1"}) {
        SCOPED_TRACE(rc);
        Server s;
        std::string slow = std::string("sleep 2; exit ") + rc;
        ASSERT_TRUE(s.start(x.display(), {"-forever", "-unixpw_cmd", slow}, {{"UNIXPW_DISABLE_SSL", "1"}})) << s.log();
        {
            Viewer v;
            ASSERT_TRUE(v.connect(s.port())) << s.log();
            ASSERT_TRUE(wait_panel(v)) << s.log();
            log_in(v, "fred", "pw");
            ASSERT_TRUE(log_has(s.proc(), "running command")) << s.log();
            v.disconnect();
        }
        ASSERT_TRUE(log_has(s.proc(), "the viewer left during the login check", 15000)) << s.log();
        EXPECT_TRUE(s.proc().running());
        EXPECT_EQ(s.log().find("unixpw_client is NULL"), std::string::npos);
        // The next viewer gets a fresh panel, not the old result.
        Viewer next;
        next.set_remote_cursor(true);
        ASSERT_TRUE(next.connect(s.port())) << s.log();
        EXPECT_TRUE(wait_panel(next)) << s.log();
        // (The viewer's picture is complete once the first update is in.)
        Box login = login_row(640, 480, 0), help = {8, 5, 56, 18};
        EXPECT_TRUE(wait_until([&] { return stray_pixels(next, {login, help}).empty(); }, 5000))
            << stray_pixels(next, {login, help});
    }
}

TEST_F(LoginPanelE2E, RealSuLoginThroughThePanel) {
    TestAccounts a;
    ASSERT_TRUE(a.make());
    Xvfb x;
    ASSERT_TRUE(x.ok());
    paint(x);
    Process p;
    int port = 0;
    ASSERT_TRUE(a.start(p, x.display(), {"-forever", "-unixpw"}, {}, &port)) << p.stderr_text();
    Viewer v;
    ASSERT_TRUE(v.connect(port)) << p.stderr_text();
    ASSERT_TRUE(wait_panel(v)) << p.stderr_text();
    type_text(v, a.user);
    enter(v);
    type_text(v, "Wrong-2");
    enter(v);
    ASSERT_TRUE(log_has(p, "su_verify login for '" + a.user + "' failed.", 20000)) << p.stderr_text();
    type_text(v, a.user);
    enter(v);
    type_text(v, a.password);
    enter(v);
    ASSERT_TRUE(log_has(p, "su_verify login for '" + a.user + "' succeeded.", 20000)) << p.stderr_text();
    EXPECT_TRUE(v.wait_pixel(150, 150, kBlue, 10000));
}

// Keys typed while the password is checked wait for the result: they neither
// erase the name being accepted nor reach the desktop, so the name's own
// list entry (view-only here) still applies.
TEST_F(LoginPanelE2E, KeyDuringTheCheckKeepsTheCheckedName) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    paint(x);
    Server s;
    std::string slow = std::string("sleep 2; ") + kChecker;
    ASSERT_TRUE(s.start(x.display(), {"-forever", "-unixpw", "fred:viewonly", "-unixpw_cmd", slow},
                        {{"UNIXPW_DISABLE_SSL", "1"}, {"GOOD_PW", "Right-1"}}))
        << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(wait_panel(v)) << s.log();
    log_in(v, "fred", "Right-1");
    ASSERT_TRUE(log_has(s.proc(), "running command")) << s.log();
    v.type_key(XK_Shift_L);
    v.type_key(XK_c);
    ASSERT_TRUE(log_has(s.proc(), "cmd_verify login for 'fred' succeeded.")) << s.log();
    EXPECT_TRUE(log_has(s.proc(), "apply_opts: set unixname to: fred")) << s.log();
    ASSERT_TRUE(v.wait_pixel(5, 470, kRed, 10000)) << s.log();
    // View-only: a key after the login is handled but not injected.
    v.key(XK_b, true);
    int u = v.updates();
    v.request_full_update();
    ASSERT_TRUE(wait_until([&] { return v.updates() > u; }, 5000));
    EXPECT_FALSE(x_key_is_down(x.display(), XK_b));
    v.key(XK_b, false);
    EXPECT_EQ(s.log().find("set unixname to: \n"), std::string::npos) << s.log();
}
