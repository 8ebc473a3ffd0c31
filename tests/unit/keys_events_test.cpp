/*
 * Sends made-up key events through keyboard() and checks what the filters leave in the key
 * history, when repeated Alt presses ask for a screen copy, and how the rate limiter and
 * typing_rate() count repeats. These functions work on program-wide globals, so the fixture puts
 * the options, the history index, the limiter and the copy flag back to a known state before a
 * case runs. The remaining tests check the round trip of click positions, the modifier table and,
 * on a real Xvfb, that a leaving viewer's held key goes up.
 */
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <X11/Xlib.h>

#include <cstring>
#include <string>

#include "connections.h"
#include "keyboard.h"
#include "options.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "unit_xvfb.h"
#include "xinerama.h"

namespace {

// Key events without a display: the filters, the history, the hot keys and
// the rate limiter run; nothing is injected.
class KeysEvents : public ::testing::Test {
protected:
    void SetUp() override {
        reset_options_for_tests();
        // An index of -1 stands for an empty history; the first recorded event moves it to 0.
        key_history_idx = -1;
        max_keyrepeat_time = 0.0;
        do_copy_screen = 0;
    }
    void TearDown() override {
        reset_options_for_tests();
        key_history_idx = -1;
    }
    static void press(rfbKeySym ks) { keyboard(TRUE, ks, nullptr); }
    static void release(rfbKeySym ks) { keyboard(FALSE, ks, nullptr); }
    // Copies entries 0 up to and including key_history_idx, oldest first. Presses and releases
    // both appear, so a test that cares which is which must look at the down field as well.
    static std::vector<rfbKeySym> history() {
        std::vector<rfbKeySym> v;
        for (int i = 0; i <= key_history_idx; i++) v.push_back(key_history[i].sym);
        return v;
    }
};

TEST_F(KeysEvents, ZeroKeysymIsIgnoredAndSkipDupsDropsRepeats) {
    keyboard(TRUE, 0, nullptr);
    EXPECT_EQ(key_history_idx, -1);

    // Of the four events only the first press and the first release are recorded, so entry 1 is
    // the release.
    skip_duplicate_key_events = 1;
    press(XK_a);
    press(XK_a);
    release(XK_a);
    release(XK_a);
    EXPECT_EQ(history(), (std::vector<rfbKeySym>{XK_a, XK_a}));
    EXPECT_EQ(key_history[1].down, FALSE);
}

TEST_F(KeysEvents, SkipLockKeysTurnsKeypadDigitsIntoDigits) {
    // The two lock keys leave no entry at all, while the keypad keys are recorded under their
    // plain keysyms.
    skip_lockkeys = 1;
    press(XK_Num_Lock);
    press(XK_Caps_Lock);
    press(XK_KP_5);
    press(XK_KP_Decimal);
    EXPECT_EQ(history(), (std::vector<rfbKeySym>{XK_5, XK_period}));
}

TEST_F(KeysEvents, FourQuickAltPressesAskForAScreenCopy) {
    for (int i = 0; i < 4; i++) {
        press(XK_Alt_L);
        release(XK_Alt_L);
    }
    EXPECT_EQ(do_copy_screen, 1);
}

TEST_F(KeysEvents, HeldAltAfterAnotherKeyIsNoHotKey) {
    // With x pressed just before them, four Alt presses without a release must not set the flag.
    release(XK_b);
    release(XK_c);
    press(XK_x);
    for (int i = 0; i < 4; i++) press(XK_Alt_L);
    EXPECT_EQ(do_copy_screen, 0);

    // Releases of other keys count.
    key_history_idx = -1;
    // do_copy_screen is still 0 from the first half, so emptying the history is enough to start
    // again. With only releases ahead of the Alt presses the flag is set.
    release(XK_b);
    release(XK_c);
    for (int i = 0; i < 4; i++) press(XK_Alt_L);
    EXPECT_EQ(do_copy_screen, 1);
}

TEST_F(KeysEvents, RateLimiterDropsARepeatAndItsRelease) {
    press(XK_Down);
    EXPECT_TRUE(last_rfb_key_accepted);
    // Arms the limiter for ten seconds. The second Down falls inside that time and is refused, and
    // the refusal disarms the limiter by setting the time back to 0.0.
    max_keyrepeat_time = 10.0;
    press(XK_Down);
    EXPECT_FALSE(last_rfb_key_accepted);
    EXPECT_EQ(max_keyrepeat_time, 0.0);
    // The release that belongs to the refused press is dropped as well, but just once: the next
    // release is accepted although the limiter is no longer armed.
    release(XK_Down);
    EXPECT_FALSE(last_rfb_key_accepted);
    release(XK_Down);
    EXPECT_TRUE(last_rfb_key_accepted);

    // Another key is kept even when armed.
    max_keyrepeat_time = 10.0;
    press(XK_Up);
    EXPECT_TRUE(last_rfb_key_accepted);
}

TEST_F(KeysEvents, TypingRate) {
    int rep = -1;
    EXPECT_EQ(typing_rate(0.5, &rep), 0.0);
    EXPECT_EQ(rep, 0);

    press(XK_a);
    // One press in a window of 0.5 s makes 1 / 0.5 = 2.0 keys a second. A single press is no
    // repeat, so rep stays 0.
    EXPECT_DOUBLE_EQ(typing_rate(0.5, &rep), 2.0);
    EXPECT_EQ(rep, 0);
    release(XK_a);
    press(XK_a);
    release(XK_a);
    press(XK_a);
    // Releases do not count: three presses of the same key give 3 / 0.5 = 6.0, and rep reports all
    // three.
    EXPECT_DOUBLE_EQ(typing_rate(0.5, &rep), 6.0);
    EXPECT_EQ(rep, 3);
    // A different last key ends the run of repeats, so rep falls back to 0. A window of 0.0 does
    // not divide by zero; four presses give 4.0.
    press(XK_b);
    EXPECT_DOUBLE_EQ(typing_rate(0.0, &rep), 4.0);
    EXPECT_EQ(rep, 0);
}

// A keystroke remapped to a click in the input-pipe path hands the pointer
// hook a viewer position, which the hook scales back onto the screen.
TEST(KeysButtonRemap, ClickPositionSurvivesTheScaling) {
    // The order here must match the indexes used when the globals are put back at the end.
    const int saved[] = {scaling, scaled_x, scaled_y, dpy_x, dpy_y, rotating};
    struct {
        int w, h, sw, sh;
    } cases[] = {{640, 480, 1280, 960}, {640, 480, 320, 240}, {800, 600, 600, 450}, {640, 480, 640, 480}};
    for (auto &c : cases) {
        scaling = 1;
        rotating = 0;
        dpy_x = c.w, dpy_y = c.h, scaled_x = c.sw, scaled_y = c.sh;
        // Largest error on either axis. The limit is the number of screen pixels under one viewer
        // pixel, rounded up: 640 to 320 allows (640 + 320 - 1) / 320 = 2, and 800 to 600 allows
        // 1399 / 600 = 2. Height shrinks in the same ratio, so the width's limit serves both.
        int worst = 0;
        for (int x = 0; x < c.w; x += 7) {
            // Spreads the points over the height as x grows: x = 7 gives y = 21, and x = 161 gives
            // 483 % 480 = 3.
            int y = (x * 3) % c.h;
            int vx, vy;
            screen_to_viewer_coords(x, y, &vx, &vy);
            ASSERT_TRUE(vx >= 0 && vx < c.sw && vy >= 0 && vy < c.sh) << x << "," << y;
            // What the pointer hook does with a viewer position.
            int bx = (int)((double)vx / c.sw * c.w), by = (int)((double)vy / c.sh * c.h);
            worst = std::max({worst, std::abs(bx - x), std::abs(by - y)});
        }
        // Exact unless the view is smaller than the screen.
        EXPECT_LE(worst, c.sw >= c.w ? 0 : (c.w + c.sw - 1) / c.sw) << c.w << "->" << c.sw;
    }
    scaling = saved[0], scaled_x = saved[1], scaled_y = saved[2], dpy_x = saved[3], dpy_y = saved[4];
    rotating = saved[5];
}

TEST(KeysModState, TracksListedModifiers) {
    // Both modifiers are first marked as up, so that others counts only what earlier tests may
    // have left down. The last argument chooses between setting a state and asking for it.
    track_mod_state(XK_Shift_L, FALSE, TRUE);
    track_mod_state(XK_Mode_switch, FALSE, TRUE);
    const int others = track_mod_state(0, FALSE, FALSE);
    EXPECT_EQ(track_mod_state(XK_Shift_L, TRUE, TRUE), 1);
    EXPECT_EQ(track_mod_state(XK_Mode_switch, TRUE, TRUE), 1);
    EXPECT_EQ(track_mod_state(XK_a, TRUE, TRUE), 0);
    // A query for a listed key gives its state, for an unlisted one -1, and for keysym 0 the
    // number of modifiers that are down.
    EXPECT_EQ(track_mod_state(XK_Shift_L, FALSE, FALSE), 1);
    EXPECT_EQ(track_mod_state(XK_a, FALSE, FALSE), -1);
    EXPECT_EQ(track_mod_state(0, FALSE, FALSE), others + 2);
    track_mod_state(XK_Shift_L, FALSE, TRUE);
    track_mod_state(XK_Mode_switch, FALSE, TRUE);
    EXPECT_EQ(track_mod_state(0, FALSE, FALSE), others);
}

bool key_down_on(Display *d, KeySym ks) {
    char keys[32];
    // The server fills 32 bytes, one bit for each of 256 keycodes: keycode 38 is byte 4, bit 6.
    // Keycode 0 means the keysym is not on the keyboard map, which counts as not pressed.
    XQueryKeymap(d, keys);
    const KeyCode kc = XKeysymToKeycode(d, ks);
    return kc && ((keys[kc / 8] >> (kc % 8)) & 1);
}

// A leaving viewer's keys are released on the X display even when the key
// hook would drop the release (the rate limiter after a skipped repeat).
TEST(KeysHeld, LeavingViewerLeavesNoKeyPressed) {
    pid_t xvfb = -1;
    const std::string display = unit::start_xvfb(&xvfb);
    ASSERT_FALSE(display.empty());
    reset_options_for_tests();
    use_modifier_tweak = 0;
    Display *saved = dpy;
    const int saved_xtest = xtest_present;
    dpy = XOpenDisplay(display.c_str());
    ASSERT_NE(dpy, nullptr);
    xtest_present = 1;
    rfbClientRec rec;
    ClientData cd;
    memset(&rec, 0, sizeof(rec));
    memset(&cd, 0, sizeof(cd));
    snprintf(cd.input, sizeof(cd.input), "-");
    cd.kbd_id = -1;
    rec.clientData = &cd;
    rec.state = rfbClientRec::RFB_NORMAL;

    key_history_idx = -1;
    keyboard(TRUE, XK_Down, &rec);
    EXPECT_TRUE(key_down_on(dpy, XK_Down));
    max_keyrepeat_time = 10.0;  // as scroll detection arms it
    // This refused repeat also makes the hook ready to drop the next release of Down, which is the
    // state the release below has to cope with.
    keyboard(TRUE, XK_Down, &rec);
    EXPECT_FALSE(last_rfb_key_accepted);
    kbd_release_client_keys(&rec);
    EXPECT_FALSE(key_down_on(dpy, XK_Down));

    // The connection is closed while dpy still points to it, then the old pointer returns; the
    // server is stopped last.
    XCloseDisplay(dpy);
    dpy = saved;
    xtest_present = saved_xtest;
    reset_options_for_tests();
    key_history_idx = -1;
    max_keyrepeat_time = 0.0;
    unit::stop_xvfb(xvfb);
}

}  // namespace
