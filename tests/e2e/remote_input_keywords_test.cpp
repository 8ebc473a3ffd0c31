/*
 * Sends a table of remote commands to one running server and checks each by its ack, by the answer
 * to a follow-up query and, where the row has a real check, by its effect on input, the X display
 * or the viewer. All rows share one server and one viewer and run in order, so settings carry
 * over: a row such as "remap:" undoes the one before it, and moving a row can change what later
 * ones see. Input goes in through the viewer and is read back over separate X connections,
 * independently of what the server says about itself.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// The X server's global key autorepeat.
bool x_autorepeat_on(const std::string &display) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XKeyboardState st;
    XGetKeyboardControl(d, &st);
    XCloseDisplay(d);
    return st.global_auto_repeat == AutoRepeatModeOn;
}

// The mask from XQueryPointer also carries modifier keys and further buttons. Keeping buttons 1 to
// 3 lets callers compare for equality, so a wrong button held along with the right one fails.
unsigned x_button_mask(const std::string &display) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return 0;
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(d);
    return mask & (Button1Mask | Button2Mask | Button3Mask);
}

}  // namespace

// Each row: a command, then a query and its answer, then what the running
// server now does with a viewer's input (read back from the X server).
TEST(RemoteInputKeywordsE2E, CommandsActOnTheRunningServer) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(wait_until([&] { return tamrel_client(x.display(), {"-Q", "ping"}).status == 0; }, 15000));
    const std::string &dpy = x.display();
    // The key sent and the key looked for differ under a remap: with a-b, the viewer presses a and
    // b must go down. The release is sent even when the press was not seen, so no key stays down
    // for later rows.
    auto held = [&](unsigned pressed, unsigned seen) {
        v.key(pressed, true);
        bool ok = wait_until([&] { return x_key_is_down(dpy, seen); }, 5000);
        v.key(pressed, false);
        return ok && wait_until([&] { return !x_key_is_down(dpy, seen); }, 5000);
    };
    // Success means that the whole 1.5 seconds pass without the key going down, so a passing call
    // is slow by design.
    auto dropped = [&](unsigned keysym) {
        v.key(keysym, true);
        v.pointer(5, 5, 0);  // a later event that does reach the server
        bool down = wait_until([&] { return x_key_is_down(dpy, keysym); }, 1500);
        v.key(keysym, false);
        return !down;
    };
    // The first mask is the viewer's, where bit 0 is button 1; the second is in X terms. Under
    // 13-31, viewer mask 1 must show up as Button3Mask alone.
    auto button = [&](int viewer_mask, unsigned x_mask) {
        v.pointer(50, 50, viewer_mask);
        bool ok = wait_until([&] { return x_button_mask(dpy) == x_mask; }, 5000);
        v.pointer(50, 50, 0);
        return ok && wait_until([&] { return x_button_mask(dpy) == 0; }, 5000);
    };

    const struct {
        std::string cmd, qry, answer;
        std::function<bool()> effect;
    } rows[] = {
        {"remap:a-b", "remap", "ans=remap:a-b", [&] { return held(XK_a, XK_b); }},
        {"remap:", "remap", "ans=remap:", [&] { return held(XK_a, XK_a); }},
        {"repeat", "repeat,norepeat", "ans=repeat:1,ans=norepeat:0", [&] { return x_autorepeat_on(dpy); }},
        {"norepeat", "norepeat", "ans=norepeat:1", [&] { return !x_autorepeat_on(dpy); }},
        {"buttonmap:13-31", "buttonmap", "ans=buttonmap:13-31", [&] { return button(1, Button3Mask); }},
        {"buttonmap:", "buttonmap", "ans=buttonmap:", [&] { return button(1, Button1Mask); }},
        {"input:M", "input", "ans=input:M", [&] { return dropped(XK_Shift_L); }},
        {"input:KMB", "input", "ans=input:KMB", [&] { return held(XK_Shift_L, XK_Shift_L); }},
        {"sendbell", "sendbell", "ans=sendbell:N/A", [&] { return wait_until([&] { return v.bells() > 0; }, 5000); }},
        {"clear_all", "clear_all", "ans=clear_all:1",
         [&] {
             // The row's own command ran while no key was held, so the effect presses Control and
             // sends clear_all again.
             v.key(XK_Control_L, true);
             if (!wait_until([&] { return x_key_is_down(dpy, XK_Control_L); }, 5000)) return false;
             tamrel_client(dpy, {"-R", "clear_all", "-sync"});
             // Read before the viewer lets go, because its own release would lift the key as well.
             bool up = wait_until([&] { return !x_key_is_down(dpy, XK_Control_L); }, 5000);
             v.key(XK_Control_L, false);
             return up;
         }},
        {"noclear_mods", "clear_mods,noclear_mods", "ans=clear_mods:0,ans=noclear_mods:1", [] { return true; }},
        {"sloppy_keys", "sloppy_keys", "ans=sloppy_keys:1", [] { return true; }},
        {"nomodtweak", "modtweak,nomodtweak", "ans=modtweak:0,ans=nomodtweak:1", [&] { return held(XK_a, XK_a); }},
        {"modtweak", "modtweak", "ans=modtweak:1", [&] { return held(XK_a, XK_a); }},
        {"pm:0", "pointer_mode", "ans=pointer_mode:2", [] { return true; }},  // out of range: unchanged
        {"alphacut:200", "alphacut", "ans=alphacut:200", [] { return true; }},
        {"cursor:none", "cursor", "ans=cursor:none", [] { return true; }},
        // turned on while the mode is "none": back to the mode that "none" replaced
        {"show_cursor", "cursor,show_cursor", "ans=cursor:most,ans=show_cursor:1", [] { return true; }},
        {"nocursor", "show_cursor,noshow_cursor", "ans=show_cursor:0,ans=noshow_cursor:1", [] { return true; }},
        {"idle", "idle", "ans=id:0x0", [] { return true; }},
        {"noxwarp", "xwarppointer", "ans=xwarppointer:0", [] { return true; }},
        {"nosel", "sel,primary,clipboard", "ans=sel:0,ans=primary:0,ans=clipboard:0", [] { return true; }},
        {"sel", "sel,primary", "ans=sel:1,ans=primary:1", [] { return true; }},
    };
    // A failed check doesn't stop the loop, so one run reports every row that is wrong. The effect
    // comes last, once the ack and the query show that the setting is in force.
    for (auto &r : rows) {
        CommandResult c = tamrel_client(dpy, {"-R", r.cmd, "-sync"});
        EXPECT_EQ(c.out, "ack=1\n") << r.cmd << "\n" << c.err;
        EXPECT_EQ(tamrel_client(dpy, {"-Q", r.qry}).out, r.answer + "\n") << r.cmd;
        EXPECT_TRUE(r.effect()) << r.cmd << "\n" << s.log();
    }

    // Moves the pointer at the X server and not through the viewer, so the answer has to come from
    // the display. The position contains a comma itself, which is why the whole line is compared
    // and not split.
    ASSERT_TRUE(x_xtest_at(dpy, 100, 120, 0));
    EXPECT_EQ(tamrel_client(dpy, {"-Q", "pointer_pos,pointer_x,pointer_same"}).out,
              "aro=pointer_pos:100,120,aro=pointer_x:100,aro=pointer_same:1\n");
    EXPECT_TRUE(s.proc().running());
}
