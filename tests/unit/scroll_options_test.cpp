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
#include "xrecord_events.h"

namespace {

// Feeds strings to the scroll-detection option parsers and compares the global variables they
// fill. A test puts the raw text into an option variable with set, calls the matching parse or
// initialize function, then reads the result; without that second call the parsed globals do not
// follow the new text. The later tests go on to the functions that use those results: which keys
// may start a recording, what counts as near a scroll bar, and how far a terminal's re-read strip
// is padded. Options are reset once per test, so rows of one table run on the state the previous
// row left.
class ScrollOptions : public ::testing::Test {
protected:
    void SetUp() override { reset_options_for_tests(); }
    // Frees the old value first, so the variable must hold null or memory from malloc. A null v
    // leaves the option unset, while "" is stored as an empty string, and the parsers are tested
    // on both.
    static void set(char **var, const char *v) {
        free(*var);
        *var = v ? strdup(v) : nullptr;
    }
};

// Copies up to the terminating null pointer. A null list also gives an empty vector, so tests for
// "no list" compare the pointer itself.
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
    // Row order matters: "bogus" expects the "keys" left by "keyboard", and "keysx" expects the
    // "always" of the row before it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        set_scrollcopyrect_mode((char *)c.in);
        EXPECT_STREQ(scroll_copyrect, c.want);
    }
}

TEST_F(ScrollOptions, MarginsAndTimes) {
    // Margins are written top+bottom+left+right. In the fourth row they are 1, 2, 3 and 4, the key
    // time is the first number of the second group (0.5) and the mouse maximum the fifth of the
    // third group (9). The last row has too few numbers in every group and expects all defaults,
    // even though the row before it had set other values.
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

// A KEY: or MOUSE: prefix sends an entry to that list and covers that one item: in "MOUSE:##A,##B"
// the second entry goes to the general list.
TEST_F(ScrollOptions, ApplicationListsSplitKeyAndMouseEntries) {
    set(&scroll_skip_str, "*");
    set(&scroll_good_str, "KEY:##XTerm");
    initialize_scroll_matches();
    // The general list holds this placeholder even when each entry went elsewhere, so it is
    // neither null nor empty here.
    EXPECT_EQ(as_vector(scroll_good_all), (std::vector<std::string>{"__IMPOSSIBLE_STR__"}));
    EXPECT_EQ(as_vector(scroll_good_key), (std::vector<std::string>{"##XTerm"}));
    EXPECT_EQ(scroll_good_mouse, nullptr);
    // The entry is found as a part of the longer name string; "##XTerm" stands in its middle.
    EXPECT_TRUE(match_str_list("^^xterm##XTerm++xterm", scroll_good_key));
    EXPECT_FALSE(match_str_list("^^xterm##XTerm++xterm", scroll_good_all));
    EXPECT_TRUE(match_str_list("##Anything", scroll_skip_all));
    set(&scroll_skip_str, nullptr);
    set(&scroll_good_str, "MOUSE:##A,##B");
    initialize_scroll_matches();
    // With the option unset, the built-in names replace the "*" of the first round.
    EXPECT_EQ(as_vector(scroll_skip_all), (std::vector<std::string>{"##Soffice.bin", "##StarOffice", "##OpenOffice"}));
    EXPECT_EQ(as_vector(scroll_good_all), (std::vector<std::string>{"__IMPOSSIBLE_STR__", "##B"}));
    EXPECT_EQ(as_vector(scroll_good_mouse), (std::vector<std::string>{"##A"}));
}

TEST_F(ScrollOptions, KeyLists) {
    const struct {
        const char *in;
        // Slot 0 is the mode, 1 after a leading '-' and 0 otherwise; the keys follow, then a
        // closing 0. Keys may be given by name, hex or decimal (0xff52 and 65362 are both XK_Up),
        // and unknown names and empty items are dropped.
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
            // The mode may itself be 0, so i == 1 forces the first key to be read. After that the
            // loop stops once it has copied the closing 0: for {0, Up, 0} it pushes Up, then 0,
            // and ends.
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
    // "none" gives a null list, not one holding the word.
    EXPECT_EQ(scroll_term, nullptr);
    // "0-100" is clamped to 1 and 40. "fast" is no range and expects the defaults 4 and 20, not
    // the 7 and 9 of the row before.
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
    // A skip of 1 means the key may not start a recording. Without a list the modifiers are
    // skipped. A '-' list skips just its own keys, so even Shift_L passes, while a plain list
    // skips what it does not name, as Up with "Down".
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
    // The window's bottom is at 400, so with a margin of 64 row 337 is near the edge and row 336
    // is not.
    EXPECT_FALSE(near_scrollbar_edge(100, 100, 400, 300, 300, 400 - 64));
    EXPECT_TRUE(near_scrollbar_edge(100, 100, 400, 300, 100 + 400 - 31, 200));
    EXPECT_FALSE(near_scrollbar_edge(100, 100, 400, 300, 300, 100));  // no top margin
    set(&scroll_copyrect_str, "0+0+0+0");
    parse_scroll_copyrect();
    // With all four margins zero even the exact centre of the window counts as near.
    EXPECT_TRUE(near_scrollbar_edge(100, 100, 400, 300, 300, 250));

    dpy_x = 640;
    dpy_y = 480;
    // One row decides: 64x64 gives an empty region, 64x65 a filled one.
    const sraRect small{10, 10, 64, 64}, big{10, 10, 64, 65};
    sraRegionPtr r = border_region(&small, 1);
    EXPECT_TRUE(sraRgnEmpty(r));
    sraRgnDestroy(r);
    r = border_region(&big, 1);
    // Two columns at the sides, and everything from 2 rows above to 2 below.
    sraRegionPtr want = sraRgnCreateRect(8, 8, 76, 10 + 65 + 2);
    // Takes from want whatever r covers, so an empty rest means r covers the whole block from 8,8
    // to 76,77.
    sraRgnSubtract(want, r);
    EXPECT_TRUE(sraRgnEmpty(want));
    EXPECT_EQ(sraRgnCountRects(r), 1u);
    sraRgnDestroy(want);
    sraRgnDestroy(r);
}

TEST_F(ScrollOptions, WindowsRememberASuccess) {
    const Window w = 0x400001, v = 0x400002;
    // The calls build on each other. SCR_NONE asks without recording, 0 means nothing is known,
    // and None is not remembered even for a success.
    EXPECT_EQ(scrollability(None, SCR_SUCCESS), 0);
    EXPECT_EQ(scrollability(w, SCR_NONE), 0);
    EXPECT_EQ(scrollability(w, SCR_FAIL), -1);
    EXPECT_EQ(scrollability(w, SCR_SUCCESS), 1);
    // A later failure does not undo a success; the other window keeps its own answer.
    EXPECT_EQ(scrollability(w, SCR_FAIL), 1);
    EXPECT_EQ(scrollability(v, SCR_FAIL), -1);
    EXPECT_EQ(scrollability(w, SCR_NONE), 1);
    EXPECT_EQ(scrollability(v, SCR_NONE), -1);
}

// Upward scrolls of a terminal less than 0.1 s apart pad the re-read strip by
// all the rows scrolled so far; a pause, another direction or an application
// that is no terminal gives none.
TEST_F(ScrollOptions, TerminalPaddingAccumulatesQuickScrolls) {
    initialize_scroll_term();
    xrecord_keysym = XK_Return;
    struct Step {
        const char *names;
        Window win;
        int dy;
        double t;
        int pad;
    } steps[] = {
        {"xterm XTerm", 0x600001, -16, 100.00, -16},
        {"xterm XTerm", 0x600001, -16, 100.05, -32},
        {"xterm XTerm", 0x600001, -16, 100.10, -48},
        {"xterm XTerm", 0x600001, -16, 100.30, -16},  // a 0.2 s pause starts again
        {"xterm XTerm", 0x600001, 16, 100.32, 0},     // downwards: none
        {"xterm XTerm", 0x600002, -16, 100.34, -16},  // another window starts again
        {"editor Emacs", 0x600003, -16, 100.36, 0},   // not a terminal
    };
    // terminal_padding keeps its sum between calls, so the steps must run in order and call it
    // once each.
    for (const Step &st : steps) {
        snprintf(xrecord_name_info, sizeof xrecord_name_info, "%s", st.names);
        scr_ev[0] = scroll_event_t{};
        scr_ev[0].win = st.win;
        scr_ev[0].dy = st.dy;
        scr_ev[0].x = 10;
        scr_ev[0].y = 20;
        scr_ev[0].w = 400;
        scr_ev[0].h = 300;
        scr_ev[0].win_x = 10;
        scr_ev[0].win_y = 0;
        scr_ev[0].win_w = 400;
        // The copy ends at 20 + 300 = 320, which leaves 20 rows to the window's bottom at 340. The
        // later height of 400 leaves 80, beyond the limit of 60.
        scr_ev[0].win_h = 340;  // destination bottom 20 rows above the window's
        scr_ev_cnt = 1;
        EXPECT_EQ(terminal_padding(SCR_KEY, st.t), st.pad) << st.names << " at " << st.t;
    }
    // The bottom of the copy further than 60 rows from the window's: none.
    scr_ev[0].win = 0x600001;
    scr_ev[0].dy = -16;
    scr_ev[0].win_h = 400;
    snprintf(xrecord_name_info, sizeof xrecord_name_info, "xterm XTerm");
    EXPECT_EQ(terminal_padding(SCR_KEY, 101.0), 0);
    scr_ev[0].win_h = 340;
    // The height is back in range and the time is close, so the zero here comes from the mouse as
    // the cause.
    EXPECT_EQ(terminal_padding(SCR_MOUSE, 101.05), 0);
    scr_ev_cnt = 0;
}

}  // namespace
