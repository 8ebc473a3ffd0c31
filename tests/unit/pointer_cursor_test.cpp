// Button-map parsing, the cursor cache and conversion, and the small
// classifiers of the cursor chooser and the event pump (no X display).

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cursor.h"
#include "options.h"
#include "pointer.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "xevents.h"
#include "xinerama.h"

namespace {

// One parse check: the map text, the button to look up in pointer_map, and the button number its
// first entry should hold.
struct MapCase {
    const char *map;
    int button;
    int to;
};

TEST(PointerMap, SingleButtonTargets) {
    const MapCase cases[] = {
        {"13-31", 1, 3}, {"13-31", 3, 1}, {"13-31", 2, 2}, {"123-321", 2, 2},
        {"12-2x", 1, 2}, {"12-2x", 2, 2},  // an invalid target leaves the button alone
        {"91-33", 1, 3},                   // a bad source digit still consumes its target
    };
    // Digits before the dash are sources, and the digits after it are their targets by position.
    // "13-31" sends 1 to 3 and 3 to 1, while 2 is not named and keeps its own number. In "91-33"
    // the 9 uses up the first 3, so 1 gets the second.
    for (const MapCase &c : cases) {
        initialize_pointer_map((char *)c.map);
        EXPECT_EQ(pointer_map[c.button][0].button, c.to) << c.map << " button " << c.button;
        EXPECT_FALSE(pointer_map[c.button][0].end) << c.map;
        // A single target fills index 0, and the entry after it carries the end flag that stops a
        // walk over the row.
        EXPECT_TRUE(pointer_map[c.button][1].end) << c.map;
    }
}

TEST(PointerMap, ButtonCountSuffixAndButtonItems) {
    // Items between colons form one target made of several events, joined by "+". The "=7" suffix
    // is not part of the list: it sets num_buttons.
    initialize_pointer_map((char *)"1-:Button2+Button7+Button0:=7");
    EXPECT_EQ(num_buttons, 7);
    const prtremap_t *row = pointer_map[1];
    EXPECT_EQ(row[0].button, 2);
    EXPECT_EQ(row[1].button, 7);
    EXPECT_EQ(row[2].button, -1);  // Button0 is refused later as out of bounds
    EXPECT_TRUE(row[3].end);
}

TEST(PointerMap, KeyItemsWithoutDisplayEndTheList) {
    // The expected rows below hold only while no display is open, so an open one stops the test
    // here.
    ASSERT_EQ(dpy, nullptr);
    initialize_pointer_map((char *)"12345-123:Up+Up+Up::Down+Down+Down:");
    EXPECT_EQ(pointer_map[4][0].keysym, (KeySym)XK_Up);
    // The first entry holds both the keysym and the end flag, so the list stops there although the
    // map names Up three times. The two colon lists stand as the fourth and fifth targets, after
    // the digits 1, 2 and 3.
    EXPECT_TRUE(pointer_map[4][0].end);
    EXPECT_EQ(pointer_map[5][0].keysym, (KeySym)XK_Down);
    EXPECT_EQ(pointer_map[3][0].button, 3);
}

TEST(PointerMap, OverlongListsStayInBounds) {
    std::string items;
    while (items.size() < 3000) items += "Button1+";
    // The loop above stops at 3000 characters, which is 375 items of 8 characters, far more than a
    // row keeps.
    const std::string map = "1-:" + items + ":";
    initialize_pointer_map((char *)map.c_str());
    // The PTR_MAP_EVENTS bound keeps this count inside the row even if no entry has its end flag
    // set.
    int n = 0;
    while (n < PTR_MAP_EVENTS && !pointer_map[1][n].end) n++;
    EXPECT_EQ(n, 30);  // the item limit
    EXPECT_EQ(pointer_map[2][0].button, 2);  // other rows untouched
    initialize_pointer_map(nullptr);
}

// Without a display the hook still records where it moved the pointer.
TEST(PointerEvent, BlackoutDropsEventsOnItsEdgesToo) {
    // The blackout globals are set by hand here and cleared at the end, because they would also
    // drop events in later tests.
    blackout_ptr = 1;
    blackouts = 1;
    blackr[0] = blackout_t{10, 10, 20, 20};
    // The region runs from 10,10 to 20,20 with its right and bottom edges included: x = 20 is
    // dropped and x = 21 goes through.
    const struct {
        int x, y;
        bool dropped;
    } cases[] = {{15, 15, true}, {20, 15, true}, {15, 20, true}, {21, 15, false}, {15, 21, false}, {9, 9, false}};
    for (const auto &c : cases) {
        // Parks the pointer outside the region first. A dropped event then leaves 300,300 behind,
        // which none of the cases uses, so it can't be mistaken for a move.
        pointer_event(0, 300, 300, nullptr);
        ASSERT_EQ(cursor_x, 300);
        pointer_event(0, c.x, c.y, nullptr);
        EXPECT_EQ(cursor_x == c.x && cursor_y == c.y, !c.dropped) << c.x << "," << c.y;
    }
    blackout_ptr = 0;
    blackouts = 0;
}

TEST(PointerEvent, HoldBackQueueFlushesWhenFull) {
    // Puts the pointer at a known place before the delay is set, so the later check for 0 shows
    // that nothing was sent.
    pointer_event(0, 0, 0, nullptr);
    pointer_flush_delay = 5.0;
    pointer_queued_sent = 0;
    // Exactly 32 events fit in the queue, so this loop fills it without sending any.
    for (int i = 1; i <= 32; i++) pointer_event(0, i, i, nullptr);
    EXPECT_EQ(cursor_x, 0);  // all held back
    // The 33rd event finds the queue full. The 32 held events go out and are counted, and this one
    // follows at once, which is why cursor_x is 33 and not 32.
    pointer_event(0, 33, 33, nullptr);
    EXPECT_EQ(pointer_queued_sent, 32);
    EXPECT_EQ(cursor_x, 33);
    pointer_event(0, 40, 40, nullptr);  // held again
    EXPECT_EQ(cursor_x, 33);
    pointer_flush_delay = 0.0;
    // A button mask of -1 marks a flush call, so its 0,0 is not taken as a position and the held
    // 40 is what arrives.
    pointer_event(-1, 0, 0, nullptr);  // a flush call sends it
    EXPECT_EQ(cursor_x, 40);
}

// Builds the cursor table for a 32-bit screen with 8 bits per colour, red at bit 16, green at 8
// and blue at 0. SetUp writes the colour layout before each test, so a test may change it without
// restoring it.
class CursorCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(screen, nullptr);
        saved_bpp = bpp;
        bpp = 32;
        main_red_max = main_green_max = main_blue_max = 255;
        main_red_shift = 16;
        main_green_shift = 8;
        main_blue_shift = 0;
        setup_cursors_and_push();
    }
    void TearDown() override {
        bpp = saved_bpp;
        alpha_threshold = 240;
        alpha_frac = 0.33;
    }
    int saved_bpp = 0;
};

TEST_F(CursorCache, FillsSixteenSlotsThenReplacesTheOldest) {
    uint32_t px[4] = {0xffffffffu, 0xff000000u, 0, 0xffffffffu};
    // Serials 1 to 16 take the dynamic slots in order, so serial s lands in CURS_DYN1 + s - 1.
    for (int s = 1; s <= 16; s++) EXPECT_EQ(store_cursor(s, px, 2, 2, 32, 0, 0), CURS_DYN1 + s - 1);
    EXPECT_EQ(store_cursor(5, px, 2, 2, 32, 0, 0), CURS_DYN1 + 4);  // a hit, found by serial
    // Argument 0 asks for the serial of the last stored cursor and 1 for its slot. A cache hit
    // updates both.
    EXPECT_EQ(get_cursor_serial(0), 5);
    EXPECT_EQ(get_cursor_serial(1), CURS_DYN1 + 4);
    curs_times[CURS_DYN1 + 9] = 1;  // make one slot the least recently used
    // Serial 17 finds no free slot and takes the one with the smallest time, pushing out serial
    // 10.
    EXPECT_EQ(store_cursor(17, px, 2, 2, 32, 0, 0), CURS_DYN1 + 9);
    EXPECT_EQ(curs_index[CURS_DYN1 + 9], 17u);
}

TEST_F(CursorCache, TranslucentCursorIsNotInvisible) {
    std::vector<uint32_t> px(16, (100u << 24) | 0x00ff00u);
    rfbCursorPtr c = pixels2curs(px.data(), 4, 4, 1, 1, 4);
    ASSERT_NE(c, nullptr);
    // Mask bits start at the high end of a byte, so a row of 4 pixels is the upper nibble 0xf0.
    for (int row = 0; row < 4; row++) EXPECT_EQ(c->mask[row] & 0xf0, 0xf0) << "row " << row;
    ASSERT_NE(c->alphaSource, nullptr);
    EXPECT_EQ(c->alphaSource[0], 100);
    free_rfb_cursor(c);
}

TEST_F(CursorCache, SixteenBitWhite) {
    main_red_max = 31;
    main_green_max = 63;
    main_blue_max = 31;
    main_red_shift = 11;
    main_green_shift = 5;
    main_blue_shift = 0;
    uint32_t px = 0xffffffffu;
    rfbCursorPtr c = pixels2curs(&px, 1, 1, 0, 0, 2);
    ASSERT_NE(c, nullptr);
    uint16_t v = 0;
    // The pixel takes two bytes in 5-6-5 layout: 31 << 11, 63 << 5 and 31 together give 0xffff.
    memcpy(&v, c->richSource, 2);
    EXPECT_EQ(v, 0xffff);
    EXPECT_EQ(c->alphaSource, nullptr);  // no alpha plane below 4 bytes per pixel
    free_rfb_cursor(c);
}

TEST_F(CursorCache, BuiltinShapes) {
    struct {
        int slot, w, h, sx, sy;
    } shapes[] = {
        {CURS_EMPTY, 2, 2, 0, 0}, {CURS_DOT, 2, 2, 0, 0}, {CURS_ARROW, 18, 18, 0, 0}, {CURS_WARROW, 18, 18, 0, 0},
        {CURS_ROOT, 18, 18, 8, 8}, {CURS_WM, 16, 16, 8, 8}, {CURS_TERM, 16, 16, 8, 8}, {CURS_PLUS, 12, 12, 5, 6},
    };
    for (const auto &s : shapes) {
        cursor_info_t *ci = cursors[s.slot];
        ASSERT_NE(ci, nullptr);
        ASSERT_NE(ci->rfb, nullptr) << s.slot;
        EXPECT_EQ(ci->wx, s.w) << s.slot;
        EXPECT_EQ(ci->wy, s.h) << s.slot;
        EXPECT_EQ(ci->rfb->xhot, s.sx) << s.slot;
        EXPECT_EQ(ci->rfb->yhot, s.sy) << s.slot;
        // The shape text has one character per pixel and no row breaks, so row r starts at r times
        // the width. The offset 18 below is thus row 1 of an arrow 18 wide.
        EXPECT_EQ(strlen(ci->data), (size_t)s.w * s.h);
    }
    // The white arrow: row 1 data is column 1 only, mask columns 0-2.
    EXPECT_EQ(std::string(cursors[CURS_WARROW]->data + 18, 3), " x ");
    EXPECT_EQ(std::string(cursors[CURS_WARROW]->mask + 18, 4), "xxx ");
}

TEST_F(CursorCache, HugeCursorsFallBackToTheArrow) {
    std::vector<uint32_t> big((size_t)1100 * 40, 0xffffffffu);
    // One side over the limit is enough, as this row and the next show with 1100 as width and then
    // as height.
    EXPECT_EQ(store_cursor(101, big.data(), 1100, 40, 32, 0, 0), CURS_ARROW);
    EXPECT_EQ(store_cursor(102, big.data(), 40, 1100, 32, 0, 0), CURS_ARROW);
    // A moderate one that scaling would make huge.
    scaling_cursor = 1;
    scale_cursor_fac_x = scale_cursor_fac_y = 16.0;
    // The unscaled 100 by 100 would fit, but a factor of 16 makes each side 1600. The size after
    // scaling is what counts.
    EXPECT_EQ(store_cursor(103, big.data(), 100, 100, 32, 0, 0), CURS_ARROW);
    EXPECT_EQ(pixels2curs(big.data(), 100, 100, 0, 0, 4), nullptr);
    scale_cursor_fac_x = scale_cursor_fac_y = 2.0;
    // Scaled by 2 this is 60 by 60. Getting the first dynamic slot also shows that the refused
    // cursors took none.
    EXPECT_EQ(store_cursor(104, big.data(), 30, 30, 32, 0, 0), CURS_DYN1);  // within bounds it is kept
    scaling_cursor = 0;
    scale_cursor_fac_x = scale_cursor_fac_y = 1.0;
}

TEST_F(CursorCache, AHugeCursorStaysTheArrowUntilTheNextShape) {
    // The last stored slot is what a pass without a new X cursor shows: after
    // a huge cursor it is the arrow, not the shape before it.
    std::vector<uint32_t> small((size_t)20 * 20, 0xffffffffu), big((size_t)1100 * 4, 0xffffffffu);
    const int slot = store_cursor(301, small.data(), 20, 20, 32, 0, 0);
    ASSERT_GE(slot, CURS_DYN1);
    EXPECT_EQ(get_cursor_serial(1), slot);
    EXPECT_EQ(store_cursor(302, big.data(), 1100, 4, 32, 0, 0), CURS_ARROW);
    EXPECT_EQ(get_cursor_serial(1), CURS_ARROW);
    EXPECT_EQ(get_cursor_serial(0), 302);
    // One that scaling makes too large leaves no empty slot as the last one.
    scaling_cursor = 1;
    scale_cursor_fac_x = scale_cursor_fac_y = 16.0;
    // Reads the same 400 pixels as 100 by 4, and the width becomes 1600 after scaling.
    EXPECT_EQ(store_cursor(303, small.data(), 100, 4, 32, 0, 0), CURS_ARROW);
    EXPECT_EQ(get_cursor_serial(1), CURS_ARROW);
    scaling_cursor = 0;
    scale_cursor_fac_x = scale_cursor_fac_y = 1.0;
    EXPECT_EQ(store_cursor(301, small.data(), 20, 20, 32, 0, 0), slot);  // the old one is still cached
    EXPECT_EQ(get_cursor_serial(1), slot);
}

TEST_F(CursorCache, ScaledCursorsFollowBlending) {
    // Black and white columns grown by 1.5: blending mixes them, without it
    // every pixel stays black or white.
    uint32_t px[4] = {0xff000000u, 0xffffffffu, 0xff000000u, 0xffffffffu};
    scaling_cursor = 1;
    scale_cursor_fac_x = scale_cursor_fac_y = 1.5;
    // Counts pixels whose green byte is neither 0 nor 255. One channel is enough, because black,
    // white and their mixes have equal red, green and blue.
    auto grey_pixels = [&](int blend) {
        scaling_cursor_blend = blend;
        rfbCursorPtr c = pixels2curs(px, 4, 1, 0, 0, 4);
        EXPECT_NE(c, nullptr);
        int grey = 0;
        for (int i = 0; c && i < c->width * c->height; i++) {
            uint32_t v;
            memcpy(&v, c->richSource + 4 * i, 4);
            const unsigned g = (v >> 8) & 0xff;
            if (g != 0 && g != 0xff) grey++;
        }
        free_rfb_cursor(c);
        return grey;
    };
    EXPECT_GT(grey_pixels(1), 0);
    EXPECT_EQ(grey_pixels(0), 0);
    scaling_cursor_blend = 1;
    scaling_cursor = 0;
    scale_cursor_fac_x = scale_cursor_fac_y = 1.0;
}

TEST_F(CursorCache, UnknownArrowFallsBackToTheFirst) {
    alt_arrow = 9;
    // The table is built from alt_arrow, so a new value shows only after another setup call. The
    // unknown 9 is also written back as 1.
    setup_cursors_and_push();
    EXPECT_EQ(alt_arrow, 1);
    EXPECT_EQ(cursors[CURS_ARROW]->wx, 18);
    EXPECT_EQ(cursors[CURS_ARROW]->reverse, 1);
    alt_arrow = 5;
    setup_cursors_and_push();
    EXPECT_EQ(cursors[CURS_ARROW]->wx, 15);
    alt_arrow = 1;
}

TEST(CursorModes, KnownWords) {
    const std::pair<const char *, int> cases[] = {
        {"default", 1}, {"arrow", 1}, {"none", 1}, {"some", 1}, {"most", 1},
        {"X", 1},       {"X1", 1},    {"x", 0},    {"all", 0},  {"", 0},
    };
    // The comparison minds case: "X" is a mode and "x" is not.
    for (const auto &c : cases) EXPECT_EQ(known_cursors_mode((char *)c.first), c.second) << c.first;
}

TEST(EventPump, GreeterNames) {
    const std::pair<const char *, int> cases[] = {
        {"gdm-simple-greeter", 1}, {"gdm-login", 0}, {"Gdm-x-greeter", 1}, {"kdmgreet", 1},
        {"Kdmgreet", 1},           {"kdmgreeter", 0},  {"xterm", 0},         {"", 0},
    };
    // A gdm name also needs "greeter" in it, so gdm-login fails, while kdmgreet has to match
    // whole, so kdmgreeter fails. A capital first letter is accepted.
    for (const auto &c : cases) EXPECT_EQ(dm_string(c.first), c.second) << c.first;
    EXPECT_EQ(dm_string(nullptr), 0);
}

}  // namespace
