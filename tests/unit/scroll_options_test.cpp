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
#include "enums.h"
#include "scroll_detect.h"
#include "tamrel_defs.h"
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

TEST_F(ScrollOptions, KeysThatMayStartARecording) {
    const struct {
        const char *list;
        unsigned long key;
        int skip;
    } cases[] = {{nullptr, XK_Shift_L, 1},    {nullptr, XK_Num_Lock, 1},       {nullptr, XK_ISO_Level3_Shift, 1},
                 {nullptr, XK_Down, 0},       {nullptr, XK_space, 0},          {"-Return,Up", XK_Return, 1},
                 {"-Return,Up", XK_Shift_L, 0}, {"Down,builtin", XK_Down, 0}, {"Down", XK_Up, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.list ? c.list : "(none)") + " " + std::to_string(c.key));
        set(&scroll_key_list_str, c.list);
        initialize_scroll_keys();
        EXPECT_EQ(xrecord_skip_keysym(c.key), c.skip);
    }
}

TEST_F(ScrollOptions, ScrollBarMarginsAndBorders) {
    parse_scroll_copyrect();
    // Margins 0+64+32+32 around a 400x300 window at 100,100.
    EXPECT_TRUE(near_scrollbar_edge(100, 100, 400, 300, 300, 400 - 63));
    EXPECT_FALSE(near_scrollbar_edge(100, 100, 400, 300, 300, 400 - 64));
    EXPECT_TRUE(near_scrollbar_edge(100, 100, 400, 300, 100 + 400 - 31, 200));
    EXPECT_FALSE(near_scrollbar_edge(100, 100, 400, 300, 300, 100));  // no top margin
    set(&scroll_copyrect_str, "0+0+0+0");
    parse_scroll_copyrect();
    EXPECT_TRUE(near_scrollbar_edge(100, 100, 400, 300, 300, 250));

    dpy_x = 640;
    dpy_y = 480;
    const sraRect small{10, 10, 64, 64}, big{10, 10, 64, 65};
    sraRegionPtr r = border_region(&small, 1);
    EXPECT_TRUE(sraRgnEmpty(r));
    sraRgnDestroy(r);
    r = border_region(&big, 1);
    // Two columns at the sides, and everything from 2 rows above to 2 below.
    sraRegionPtr want = sraRgnCreateRect(8, 8, 76, 10 + 65 + 2);
    sraRgnSubtract(want, r);
    EXPECT_TRUE(sraRgnEmpty(want));
    EXPECT_EQ(sraRgnCountRects(r), 1u);
    sraRgnDestroy(want);
    sraRgnDestroy(r);
}

TEST_F(ScrollOptions, WindowsRememberASuccess) {
    const Window w = 0x400001, v = 0x400002;
    EXPECT_EQ(scrollability(None, SCR_SUCCESS), 0);
    EXPECT_EQ(scrollability(w, SCR_NONE), 0);
    EXPECT_EQ(scrollability(w, SCR_FAIL), -1);
    EXPECT_EQ(scrollability(w, SCR_SUCCESS), 1);
    EXPECT_EQ(scrollability(w, SCR_FAIL), 1);
    EXPECT_EQ(scrollability(v, SCR_FAIL), -1);
    EXPECT_EQ(scrollability(w, SCR_NONE), 1);
    EXPECT_EQ(scrollability(v, SCR_NONE), -1);
}

}  // namespace
