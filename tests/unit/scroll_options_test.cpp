// The scroll-detection option parsers: mode words, margins and times, the
// application, key and terminal lists and the key-repeat range.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "util.h"
#include "xrecord.h"

namespace {

class ScrollOptions : public ::testing::Test {
protected:
    void SetUp() override { reset_options_for_tests(); }
    static void set(char **var, const char *v) {
        free(*var);
        *var = v ? strdup(v) : nullptr;
    }
};

std::vector<std::string> as_vector(char **l) {
    std::vector<std::string> v;
    for (int i = 0; l && l[i]; i++) v.push_back(l[i]);
    return v;
}

TEST_F(ScrollOptions, ModeWords) {
    const struct {
        const char *in, *want;
    } cases[] = {{"keyboard", "keys"}, {"bogus", "keys"}, {"pointer", "mouse"}, {"none", "never"},
                 {"both", "always"},   {"", "always"},    {nullptr, "always"}, {"keysx", "always"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        set_scrollcopyrect_mode((char *)c.in);
        EXPECT_STREQ(scroll_copyrect, c.want);
    }
}

TEST_F(ScrollOptions, MarginsAndTimes) {
    const struct {
        const char *in;
        int t, b, l, r;
        double key_time, mouse_maxtime;
    } cases[] = {{nullptr, 0, 64, 32, 32, 0.02, 5.0},
                 {"0+0+0+0", 0, 0, 0, 0, 0.02, 5.0},
                 // Two commas then the mouse times: one piece, which fails as margins.
                 {",,0.1+0.2+0.3+0.4+0.5", 0, 64, 32, 32, 0.02, 5.0},
                 {"1+2+3+4,0.5+1+2,1+2+3+4+9", 1, 2, 3, 4, 0.5, 9.0},
                 {"1+2,0.5+1,1+2+3+4", 0, 64, 32, 32, 0.02, 5.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        set(&scroll_copyrect_str, c.in);
        parse_scroll_copyrect();
        EXPECT_EQ(scrollcopyrect_top, c.t);
        EXPECT_EQ(scrollcopyrect_bot, c.b);
        EXPECT_EQ(scrollcopyrect_left, c.l);
        EXPECT_EQ(scrollcopyrect_right, c.r);
        EXPECT_DOUBLE_EQ(scr_key_time, c.key_time);
        EXPECT_DOUBLE_EQ(scr_mouse_maxtime, c.mouse_maxtime);
        // Without a value the option answers the built-in string.
        if (!c.in) {
            EXPECT_STREQ(scroll_copyrect_str, scroll_copyrect_str0);
        }
    }
}

TEST_F(ScrollOptions, ApplicationListsSplitKeyAndMouseEntries) {
    set(&scroll_skip_str, "*");
    set(&scroll_good_str, "KEY:##XTerm");
    initialize_scroll_matches();
    EXPECT_EQ(as_vector(scroll_good_all), (std::vector<std::string>{"__IMPOSSIBLE_STR__"}));
    EXPECT_EQ(as_vector(scroll_good_key), (std::vector<std::string>{"##XTerm"}));
    EXPECT_EQ(scroll_good_mouse, nullptr);
    EXPECT_TRUE(match_str_list("^^xterm##XTerm++xterm", scroll_good_key));
    EXPECT_FALSE(match_str_list("^^xterm##XTerm++xterm", scroll_good_all));
    EXPECT_TRUE(match_str_list("##Anything", scroll_skip_all));
    set(&scroll_skip_str, nullptr);
    set(&scroll_good_str, "MOUSE:##A,##B");
    initialize_scroll_matches();
    EXPECT_EQ(as_vector(scroll_skip_all), (std::vector<std::string>{"##Soffice.bin", "##StarOffice", "##OpenOffice"}));
    EXPECT_EQ(as_vector(scroll_good_all), (std::vector<std::string>{"__IMPOSSIBLE_STR__", "##B"}));
    EXPECT_EQ(as_vector(scroll_good_mouse), (std::vector<std::string>{"##A"}));
}

TEST_F(ScrollOptions, KeyLists) {
    const struct {
        const char *in;
        std::vector<uint64_t> want;  // empty: no list
    } cases[] = {{nullptr, {}},
                 {"", {}},
                 {"-Return,Up", {1, XK_Return, XK_Up, 0}},
                 {"0xff52,65362,NoSuchKey,,Down", {0, XK_Up, XK_Up, XK_Down, 0}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        set(&scroll_key_list_str, c.in);
        initialize_scroll_keys();
        std::vector<uint64_t> got;
        if (scroll_key_list) {
            got.push_back(scroll_key_list[0]);  // the mode
            for (int i = 1; got.back() != 0 || i == 1; i++) got.push_back(scroll_key_list[i]);
        }
        EXPECT_EQ(got, c.want);
    }
    set(&scroll_key_list_str, "builtin,builtin");
    initialize_scroll_keys();
    int n = 0;
    while (scroll_key_list[1 + n]) n++;
    EXPECT_EQ(n, 3 + 8 + 14);  // Linefeed Return KP_Enter, 8 arrows, 7 letters twice
}

TEST_F(ScrollOptions, TerminalsAndKeyRepeat) {
    initialize_scroll_term();
    EXPECT_EQ(as_vector(scroll_term), (std::vector<std::string>{"term"}));
    set(&scroll_term_str, "none");
    initialize_scroll_term();
    EXPECT_EQ(scroll_term, nullptr);
    const struct {
        const char *in;
        int lo, hi;
    } cases[] = {{nullptr, 4, 20}, {"0-100", 1, 40}, {"7-9", 7, 9}, {"fast", 4, 20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        set(&max_keyrepeat_str, c.in);
        initialize_max_keyrepeat();
        EXPECT_EQ(max_keyrepeat_lo, c.lo);
        EXPECT_EQ(max_keyrepeat_hi, c.hi);
    }
}

}  // namespace
