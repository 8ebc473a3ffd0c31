/*
 * Checks the utility, startup and event-pump helpers by calling them with fixed inputs and
 * comparing results, mostly through tables of cases. Null, empty and out-of-range inputs are
 * tested beside ordinary ones. Several helpers read process-wide state, such as the environment,
 * `tamrel_start`, `screen` and the login flags, so those tests set it before the call. The pump
 * tests run against a small in-memory LibVNCServer screen, and one of them swaps in a logger that
 * collects messages for counting.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "tamrel.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "util.h"

namespace {

// Copies the items up to the closing null pointer, so the result stays valid after free_list. A
// null list gives an empty vector.
std::vector<std::string> list_items(char **list) {
    std::vector<std::string> out;
    for (int i = 0; list && list[i]; i++) out.push_back(list[i]);
    return out;
}

// Items and array are separate heap blocks; the items go first because the array is needed to
// reach them. Null is accepted, since free(nullptr) does nothing.
void free_list(char **list) {
    for (int i = 0; list && list[i]; i++) free(list[i]);
    free(list);
}

// Captures LibVNCServer log lines.
std::vector<std::string> g_log;
// Has the signature of rfbLog so it can be assigned to it. Text beyond 1023 characters is cut, and
// the trailing newline is kept, so comparisons must include it.
void capture_log(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_log.push_back(buf);
}

}  // namespace

TEST(Clocks, DtimeGivesAbsoluteTimeThenInterval) {
    double stamp = 0.0;
    double first = dtime(&stamp);
    EXPECT_GT(first, 1.0e9);  // seconds since the epoch
    EXPECT_DOUBLE_EQ(stamp, first);
    // The bounds are loose on purpose: 15 ms allows for timer granularity below the 20 ms sleep, 5
    // s for a loaded machine.
    usleep(20 * 1000);
    double dt = dtime(&stamp);
    EXPECT_GE(dt, 0.015);
    EXPECT_LT(dt, 5.0);
    EXPECT_GT(stamp, first);

    // dtime0 ignores the old stamp: 12345 is overwritten with the current time, not used as the
    // start of an interval.
    double s2 = 12345.0;
    double now = dtime0(&s2);
    EXPECT_DOUBLE_EQ(s2, now);
    EXPECT_NEAR(now, dnow(), 1.0);
}

TEST(Clocks, DnowxCountsFromStartAndRandomsStayInRange) {
    double saved = tamrel_start;
    // Puts the start ten seconds in the past, so dnowx must report about 10 without any waiting.
    tamrel_start = dnow() - 10.0;
    EXPECT_NEAR(dnowx(), 10.0, 1.0);
    tamrel_start = saved;
    for (int i = 0; i < 100; i++) {
        double r = rfac();
        EXPECT_GE(r, 0.0);
        EXPECT_LE(r, 1.0);
        double n = rnow();
        EXPECT_GE(n, 0.0);
        EXPECT_LE(n, 1.0);
    }
}

// A negative offset is measured from the far edge of the 1000x800 screen: x = 1000 - 200 - 10 =
// 790 and y = 800 - 100 - 20 = 680. A size without offsets is refused.
TEST(ParseGeom, FormsAgainstScreen) {
    struct Case {
        const char *geom;
        int ok, w, h, x, y;
    } cases[] = {
        {"200x100+5+6", 1, 200, 100, 5, 6},
        {"200x100-10+20", 1, 200, 100, 790, 20},
        {"200x100+10-20", 1, 200, 100, 10, 680},
        {"200x100-10-20", 1, 200, 100, 790, 680},
        {"200x100", 0, 0, 0, 0, 0},
        {"junk", 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // -7 appears in no expected result, so a value left unwritten can be told from a parsed
        // one.
        int w = -7, h = -7, x = -7, y = -7;
        EXPECT_EQ(parse_geom(c.geom, &w, &h, &x, &y, 1000, 800), c.ok) << c.geom;
        if (c.ok) {
            EXPECT_EQ(w, c.w) << c.geom;
            EXPECT_EQ(h, c.h) << c.geom;
            EXPECT_EQ(x, c.x) << c.geom;
            EXPECT_EQ(y, c.y) << c.geom;
        } else {
            EXPECT_EQ(w, -7) << c.geom;  // nothing written on failure
        }
    }
    int w, h, x, y;
    EXPECT_EQ(parse_geom(nullptr, &w, &h, &x, &y, 10, 10), 0);
}

TEST(StrList, CreateSkipsEmptyItemsAndMatchesSubstrings) {
    char **l = create_str_list("a,,b");
    EXPECT_EQ(list_items(l), (std::vector<std::string>{"a", "b"}));
    // The match looks for a list item inside the given string, not the reverse: "xxbxx" contains
    // "b".
    EXPECT_EQ(match_str_list("xxbxx", l), 1);
    EXPECT_EQ(match_str_list("zzz", l), 0);
    EXPECT_EQ(match_str_list(nullptr, l), 0);
    free_list(l);

    // A lone "*" item matches every string tried, even the empty one that "a" or "b" could not
    // match.
    char **all = create_str_list("*");
    EXPECT_EQ(match_str_list("", all), 1);
    EXPECT_EQ(match_str_list("anything", all), 1);
    free_list(all);

    char **empty = create_str_list(",,");
    EXPECT_TRUE(list_items(empty).empty());
    EXPECT_EQ(match_str_list("a", empty), 0);
    free_list(empty);

    EXPECT_EQ(create_str_list(nullptr), nullptr);
    EXPECT_EQ(match_str_list("a", nullptr), 0);
}

TEST(Strings, DecimalAndHexdec) {
    // One leading minus is allowed, then digits only. The empty string and a lone "-" also count
    // as decimal, so a result of 1 does not prove there is a number to convert.
    struct Dec {
        const char *s;
        int want;
    } decs[] = {{"-12", 1}, {"12", 1}, {"", 1}, {"-", 1}, {"1-2", 0}, {"12a", 0}, {" 1", 0}};
    for (const auto &d : decs) EXPECT_EQ(is_decimal(d.s), d.want) << "'" << d.s << "'";
    EXPECT_EQ(is_decimal(nullptr), 0);

    unsigned long v = 99;
    EXPECT_EQ(scan_hexdec("0x1f", &v), 1);
    EXPECT_EQ(v, 31u);
    EXPECT_EQ(scan_hexdec("42", &v), 1);
    EXPECT_EQ(v, 42u);
    // The marker is set again because the successful scans changed it; each failure below must
    // leave 99 in place.
    v = 99;
    EXPECT_EQ(scan_hexdec("zz", &v), 0);
    EXPECT_EQ(v, 99u);
    EXPECT_EQ(scan_hexdec("0xzz", &v), 0);
    EXPECT_EQ(v, 99u);
    // Only digits, all of them: no trailing words, signs, blanks or overflow.
    for (const char *bad : {"12abc", "-5", "+5", " 12", "12 ", "0x", "0x1g", "0x-1", "", "99999999999999999999999"}) {
        EXPECT_EQ(scan_hexdec(bad, &v), 0) << "'" << bad << "'";
        EXPECT_EQ(v, 99u) << bad;
    }
    EXPECT_EQ(scan_hexdec("0xABcd", &v), 1);
    EXPECT_EQ(v, 0xabcdu);
}

TEST(Strings, CaseBlanksZeroAndBits) {
    char s[] = "  MiXed Case";
    // lblanks returns a pointer past the leading blanks and leaves the buffer alone, which is why
    // both blanks are still there in the checks below.
    EXPECT_STREQ(lblanks(s), "MiXed Case");
    lowercase(s);
    EXPECT_STREQ(s, "  mixed case");
    uppercase(s);
    EXPECT_STREQ(s, "  MIXED CASE");
    lowercase(nullptr);
    uppercase(nullptr);

    char pw[] = "secret";
    strzero(pw);
    // sizeof counts the terminator too, so all seven bytes are checked.
    for (size_t i = 0; i < sizeof pw; i++) EXPECT_EQ(pw[i], '\0');
    strzero(nullptr);

    // The low bits are printed with the highest first: 5 in four bits is 0101. A width of 40 is
    // held to 32 digits.
    EXPECT_STREQ(bitprint(5, 4), "0101");
    EXPECT_STREQ(bitprint(0xffffffffu, 40), std::string(32, '1').c_str());
    EXPECT_STREQ(bitprint(1, 0), "");
}

TEST(Numbers, ClampAndOverlap) {
    // nfix clamps to a valid index for the given size, so 10 with size 10 becomes 9.
    EXPECT_EQ(nfix(-3, 10), 0);
    EXPECT_EQ(nfix(4, 10), 4);
    EXPECT_EQ(nfix(10, 10), 9);
    EXPECT_EQ(nmin(3, -2), -2);
    EXPECT_EQ(nmax(3, -2), 3);
    EXPECT_EQ(nabs(-5), 5);
    EXPECT_DOUBLE_EQ(dabs(-2.5), 2.5);

    // a 10x10 square half inside a 20x20 one: half of the smaller area
    EXPECT_DOUBLE_EQ(rect_overlap(0, 0, 10, 10, 5, 0, 25, 20), 0.5);
    EXPECT_DOUBLE_EQ(rect_overlap(0, 0, 10, 10, 20, 20, 30, 30), 0.0);
    // A rectangle of zero width has no area to divide by; the result must still be 0.
    EXPECT_DOUBLE_EQ(rect_overlap(0, 0, 0, 10, 0, 0, 10, 10), 0.0);
}

TEST(Environment, SetEnvAndUserFunctions) {
    set_env("TAMREL_UTIL_TEST", "v1");
    EXPECT_STREQ(getenv("TAMREL_UTIL_TEST"), "v1");
    // A null value stores an empty string; the variable stays set.
    set_env("TAMREL_UTIL_TEST", nullptr);
    EXPECT_STREQ(getenv("TAMREL_UTIL_TEST"), "");
    set_env(nullptr, "x");  // nothing happens
    unsetenv("TAMREL_UTIL_TEST");

    // Copied into a string because the pointer from getenv may not survive the setenv below.
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", "/some/home", 1);
    // The returned strings are heap memory owned by the caller, hence the free after each check.
    char *h = get_home_dir();
    EXPECT_STREQ(h, "/some/home");
    free(h);
    setenv("HOME", home.c_str(), 1);

    setenv("SHELL", "/bin/testsh", 1);
    char *sh = get_shell();
    EXPECT_STREQ(sh, "/bin/testsh");
    free(sh);

    setenv("USER", "someone", 1);
    char *u = get_user_name();
    EXPECT_STREQ(u, "someone");
    free(u);

    char *th = this_host();
    ASSERT_NE(th, nullptr);
    EXPECT_GT(strlen(th), 0u);
    free(th);
}

TEST(ChooseTitle, LocalDisplayGetsHostName) {
    char *host = this_host();
    // A display name that starts with a colon gets the host name in front; one that already names
    // a host is returned unchanged.
    std::string want = std::string(host) + ":0";
    free(host);
    EXPECT_EQ(choose_title(":0"), want);
    EXPECT_STREQ(choose_title("otherhost:1"), "otherhost:1");

    std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    // Kept apart from the saved text so that an unset DISPLAY is unset again at the end, not left
    // as an empty string.
    bool had = getenv("DISPLAY") != nullptr;
    unsetenv("DISPLAY");
    EXPECT_STREQ(choose_title(nullptr), "tamrel");
    setenv("DISPLAY", "far:3", 1);
    EXPECT_STREQ(choose_title(nullptr), "far:3");
    if (had) {
        setenv("DISPLAY", saved.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
}

TEST(Startup, CommandLineRecordWrapsValuesAndMasksPasswords) {
    // The program name is left out and values are wrapped in double braces. A password becomes
    // eight asterisks whatever its length, even when it starts with a dash like an option. For
    // -enc only the part after "pw=" is hidden, and a plain -unixpw user list stays readable.
    struct Case {
        std::vector<const char *> args;
        std::string want;
    } cases[] = {
        {{"tamrel"}, ""},
        {{"tamrel", "-display", ":0"}, "-display {{:0}}"},
        {{"tamrel", "-forever", "-shared"}, "-forever -shared"},
        {{"tamrel", "-passwd", "s3cret", "-viewpasswd", "v1ew"}, "-passwd {{********}} -viewpasswd {{********}}"},
        {{"tamrel", "--passwd", "s3cret"}, "--passwd {{********}}"},
        {{"tamrel", "-passwd", "-s3cret", "-forever"}, "-passwd {{********}} -forever"},
        {{"tamrel", "-enc", "arc4:pw=hidden"}, "-enc {{arc4:pw=********}}"},
        {{"tamrel", "-unixpw", "%fred:pw"}, "-unixpw {{********}}"},
        {{"tamrel", "-unixpw", "fred,bob"}, "-unixpw {{fred,bob}}"},
    };
    for (auto &c : cases) {
        // The array has no closing null, so the callee must stop at argc. The strings are literals
        // and must not be written to.
        std::vector<char *> av;
        for (const char *a : c.args) av.push_back((char *)a);
        EXPECT_EQ(build_program_cmdline((int)av.size(), av.data()), c.want);
    }
}

TEST(Startup, PixelCacheCapBySize) {
    // The m in the rows agrees with w * h * 4 in whole millions: 1280 * 1024 * 4 = 5242880 gives
    // 5. A request below the cap is returned as it is.
    struct Case {
        int ncache, w, h, want;
    } cases[] = {
        {10, 1280, 1024, 10},  // m = 5: (10+2)*5 = 60 <= 96
        {20, 1280, 1024, 16},  // cap 96/5-2 = 17, rounded down to even
        {30, 1920, 1200, 8},   // m = 9: cap 96/9-2 = 8
        {200, 100, 100, 94},   // m = 0: cap 94
        {4, 100, 100, 4},
        {10, 10000, 10000, 0},  // m = 400: cap below 0 becomes 0
    };
    for (const auto &c : cases) EXPECT_EQ(ncache_cap_for_screen(c.ncache, c.w, c.h), c.want) << c.w << "x" << c.h;
}

class PumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        int argc = 1;
        char *argv[] = {(char *)"pumptest", nullptr};
        s_ = rfbGetScreen(&argc, argv, 8, 8, 8, 3, 4);
        // The pixels are a fixture member, so they outlive the server and need no free.
        s_->frameBuffer = fb_;
        // With automatic ports off and all ports zero, no listening socket is opened, so tests can
        // run side by side.
        s_->autoPort = FALSE;
        s_->port = 0;
        s_->ipv6port = 0;
        s_->httpPort = 0;
        rfbInitServer(s_);
        screen = s_;
        saved_log_ = rfbLog;
        g_log.clear();
    }
    void TearDown() override {
        // The logger is restored before shutdown so that shutdown messages do not land in g_log,
        // and `screen` is cleared before its target is freed.
        rfbLog = saved_log_;
        unixpw = 0;
        unixpw_in_progress = 0;
        unixpw_in_rfbPE = 0;
        screen = nullptr;
        rfbShutdownServer(s_, TRUE);
        rfbScreenCleanup(s_);
    }
    rfbScreenInfoPtr s_ = nullptr;
    char fb_[8 * 8 * 4] = {};
    rfbLogProc saved_log_ = nullptr;
};

TEST_F(PumpTest, WaitIsCappedBelowOneSecond) {
    auto t0 = std::chrono::steady_clock::now();
    // The argument is in microseconds, so each call asks for five seconds.
    rfbPE(5000000);
    rfbCFD(5000000);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 4.0);  // two capped waits, far below the 10 s asked for
}

TEST_F(PumpTest, LoginPanelSkipsOutsidePumpsAndLimitsMessages) {
    unixpw = 1;
    unixpw_in_progress = 1;
    // Zero marks the calls as coming from outside the login code's own pumping, which is the case
    // that gets skipped.
    unixpw_in_rfbPE = 0;
    rfbLog = capture_log;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rfbPE(500000), 0);
    for (int i = 0; i < 15; i++) rfbCFD(500000);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 0.4);  // nothing waited

    int pe = 0, cfd = 0, cfd_more = 0;
    for (const auto &l : g_log) {
        if (l == "unixpw_in_rfbPE: skipping rfbPE\n") pe++;
        if (l == "unixpw_in_rfbPE: skipping rfbCFD\n") cfd++;
        if (l == "unixpw_in_rfbPE: skipping rfbCFD ...\n") cfd_more++;
    }
    // Of the 15 skipped rfbCFD calls, ten log the full line, the eleventh logs the "..." line and
    // the last four log nothing.
    EXPECT_EQ(pe, 1);
    EXPECT_EQ(cfd, 10);
    EXPECT_EQ(cfd_more, 1);
}

TEST(Pumps, NothingWithoutScreen) {
    // Runs without the fixture, so the global is saved and put back by hand.
    rfbScreenInfoPtr saved = screen;
    screen = nullptr;
    EXPECT_EQ(rfbPE(1000), 0);
    rfbCFD(1000);
    screen = saved;
}
