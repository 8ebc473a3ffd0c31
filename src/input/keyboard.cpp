// Viewer key events (the library's key hook), input rights, the keyboard and
// pointer start-up, the typing rate and the scaling rule for copy rectangles.

#include "keyboard.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <array>
#include <bitset>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cleanup.h"
#include "connections.h"
#include "cursor.h"
#include "handoff.h"
#include "linuxfb.h"
#include "macosx.h"
#include "modtweak.h"
#include "options.h"
#include "pointer.h"
#include "rates.h"
#include "scan.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "uinput.h"
#include "unixpw.h"
#include "userinput.h"
#include "util.h"
#include "v4l.h"
#include "xinerama.h"
#include "xrecord.h"
#include "win_utils.h"
#include "xwrappers.h"

// Takes viewer key events and passes them on to the X display, an input pipe or a built-in pipe
// target, and works out which kinds of input a viewer may use. An event enters keyboard(), goes
// through the drop filters, is written to key_history, and then meets the rate limiter, the pipe,
// the rights check, the remap list and finally the injection. INPUT_LOCK covers that path from the
// history write onwards, with X_LOCK taken inside it for X calls. Keycodes pressed for a viewer
// are remembered, so that kbd_release_client_keys can let them go later. The rights strings have a
// mutex of their own, because viewer threads read them while the main thread replaces them.
keyevent_t key_history[KEY_HIST];
int key_history_idx = -1;
double max_keyrepeat_time = 0.0;

rfbKeySym last_rfb_keysym = 0;
rfbBool last_rfb_down = FALSE;
double last_rfb_keytime = 0.0;
rfbBool last_rfb_key_accepted = FALSE;
double last_keyboard_time = 0.0;
time_t last_keyboard_input = 0;
double last_key_to_button_remap_time = 0.0;

char *allowed_input_normal = nullptr;
char *allowed_input_view_only = nullptr;

int keyboard_initialized = 0;

namespace {

// Gives null both for a null client and for a client without a record, so callers need one test
// for the two cases.
ClientData *client_data(rfbClientPtr client) {
    return client ? static_cast<ClientData *>(client->clientData) : nullptr;
}

// Calls f(b) for every decimal digit b (1..9) of a remap's button number, so
// that "Button13" clicks button 1 and then button 3.
template <typename F>
void for_each_button_digit(unsigned long n, F f) {
    std::string digits = std::to_string(n);
    for (char c : digits) {
        int b = c - '0';
        // A zero digit names no button and would make the callers shift by -1, so 10 clicks button
        // 1 only.
        if (b >= 1) f(b);
    }
}

// Marks the user as active. check_autorepeat and check_keycode_state measure keyboard silence from
// last_keyboard_input, so an event that skips this call looks like idleness to them.
void stamp_keyboard_input(double tnow) {
    last_input = last_event = last_keyboard_input = (time_t)tnow;
    got_user_input++;
    got_keyboard_input++;
}

// Hot keys: three or four quick presses of Alt_L or Super_L with releases
// in between.
void check_hot_keys(rfbKeySym keysym, double tnow) {
    int nrelease = 0, npress = 0;
    for (int k = 0; k < 16; k++) {
        // Walks back from the newest entry, which is the press being handled. Adding KEY_HIST
        // keeps the index from going negative: with index 2 and k 5 it reads entry 253.
        const keyevent_t &e = key_history[(key_history_idx - k + KEY_HIST) % KEY_HIST];
        // A release of whatever key counts here, while a press of another key, or one older than a
        // second, ends the walk.
        if (!e.down) {
            nrelease++;
        } else if (e.sym == keysym && tnow - e.time <= 1.0) {
            npress++;
        } else {
            break;
        }
    }
    // Autorepeat sends presses without releases, so a key that is merely held down does not get
    // past this test.
    if (nrelease < 2) return;
    // The actions are the main loop's (this may be a viewer's thread).
    if (keysym == XK_Alt_L) {
        // The counts are matched exactly and each press is checked as it arrives, so four quick
        // presses run the action for three first and then the one for four.
        if (npress == 3) {
            rfbLog("3*Alt_L, calling: refresh_screen(0)\n");
            run_in_main_loop([] { refresh_screen(0); });
        } else if (npress == 4) {
            rfbLog("4*Alt_L, setting: do_copy_screen\n");
            run_in_main_loop([] { do_copy_screen = 1; });
        }
    } else if (keysym == XK_Super_L) {
        if (npress == 3) {
            rfbLog("3*Super_L, calling: set_xdamage_mark()\n");
            run_in_main_loop([] { set_xdamage_mark(0, 0, dpy_x, dpy_y); });
        } else if (npress == 4) {
            rfbLog("4*Super_L, calling: check_xrecord_reset()\n");
            run_in_main_loop([] { check_xrecord_reset(1); });
        } else if (npress == 5) {
            rfbLog("5*Super_L, calling: push_black_screen(0)\n");
            run_in_main_loop([] { push_black_screen(0); });
        }
    }
}

// The key-rate limiter armed by the scroll detection; false drops the event.
bool pass_rate_limiter(rfbBool down, rfbKeySym keysym, double tnow) {
    // These statics are shared by all viewers; keyboard() calls in with INPUT_LOCK held, which
    // keeps them consistent.
    static rfbKeySym last_accepted = 0;
    static double last_accepted_time = 0.0;
    static int skipped = 0;

    if (down) {
        if (max_keyrepeat_time > 0.0) {
            double since = tnow - last_accepted_time;
            // With a limit of 0.1 and the last accepted press at 10.00, the same key at 10.05 is
            // dropped and at 10.12 is kept. A different key passes at once.
            if ((last_accepted == 0 || keysym == last_accepted) &&
                tnow < last_accepted_time + max_keyrepeat_time) {
                if (debug_scroll)
                    rfbLog("--- scroll keyrate skipping 0x%lx %s %.4f  %.4f\n", (unsigned long)keysym, "down",
                           tnow - tamrel_start, since);
                // The limiter works once per arming: whether the press is dropped or kept, the
                // limit returns to 0 until the scroll detection sets it again.
                max_keyrepeat_time = 0.0;
                last_accepted = keysym;
                // Remembers that this press was swallowed, so that its release is swallowed too
                // and the X server does not see a release without a press.
                skipped = 1;
                return false;
            }
            if (debug_scroll)
                rfbLog("--- scroll keyrate KEEPING  0x%lx %s %.4f  %.4f\n", (unsigned long)keysym, "down",
                       tnow - tamrel_start, since);
            max_keyrepeat_time = 0.0;
        }
    } else if (skipped && keysym == last_accepted) {
        if (debug_scroll)
            rfbLog("--- scroll keyrate skipping 0x%lx %s %.4f  %.4f\n", (unsigned long)keysym, "up  ",
                   tnow - tamrel_start, tnow - last_accepted_time);
        skipped = 0;
        return false;
    }
    last_accepted = keysym;
    last_accepted_time = tnow;
    skipped = 0;
    last_rfb_key_accepted = TRUE;
    return true;
}

// A key event for an input pipe or a built-in pipe target.
void pipe_keyboard(rfbBool down, rfbKeySym keysym, rfbClientPtr client) {
    int isbutton = 0;
    // The remap works on a copy. When pipeinput_tee lets the event go on to the X display,
    // keyboard() remaps the original keysym itself, so the mapping is not applied twice.
    rfbKeySym sym = keysym;
    apply_remap(&sym, &isbutton);

    if (isbutton) {
        // The press already sends a full click for each digit, so the release has nothing left to
        // do.
        if (!down) return;
        last_key_to_button_remap_time = dnow();
        if (debug_keyboard) rfbLog("keyboard(): remapping keystroke to button %d click\n", (int)sym);
        // The pointer hook takes viewer coordinates.
        int vx, vy;
        screen_to_viewer_coords(cursor_x, cursor_y, &vx, &vy);
        // The pointer hook takes the input lock itself.
        INPUT_UNLOCK;
        for_each_button_digit(sym, [&](int b) {
            pointer_event(1 << (b - 1), vx, vy, client);
            pointer_event(0, vx, vy, client);
        });
        INPUT_LOCK;
        return;
    }

    allowed_input_t input;
    get_allowed_input(client, &input);
    // Events without typing rights still reach the code below, which either withholds them or
    // marks them, instead of being cut off here.
    bool may_type = !view_only && input.keystroke;

    switch (pipeinput_int) {
    case 1:
        v4l_key_command(down, sym, client);
        break;
    case 2:
        console_key_command(down, sym, client);
        break;
    case 3:
        uinput_key_command(down, (int)sym, client);
        break;
    case 4:
        macosx_key_command(down, sym, client);
        break;
    case 5:
        // The reflected server gets only keys the viewer may type.
        if (may_type) vnc_reflect_send_key(sym, down);
        break;
    default:
        break;
    }

    if (pipeinput_fh) {
        ClientData *cd = client_data(client);
        int num = cd ? cd->uid : 0;
        // A negative id tells the reader of the pipe that the viewer may not type. For uid 5
        // without the right, pressing "a" gives "Keysym -5 1 97 a KeyPress".
        if (!may_type) num = -num;
        X_LOCK;
        const char *name = XKeysymToString(sym);
        X_UNLOCK;
        fprintf(pipeinput_fh, "Keysym %d %d %u %s %s\n", num, down ? 1 : 0, (unsigned)sym, name ? name : "null",
                down ? "KeyPress" : "KeyRelease");
        // Flushed for each event, or the reader would get keys only when the stdio buffer fills.
        fflush(pipeinput_fh);
        check_pipeinput();
    }
}

// Keycodes each viewer holds down on the X display, with the keysym that
// pressed each, so that they can be released when it leaves.  Bounded by
// the keycodes, whatever the viewer sends.
struct held_t {
    std::bitset<256> down;
    std::array<rfbKeySym, 256> sym{};
};
// Guards held_keys only. Neither user of the map takes X_LOCK or INPUT_LOCK while holding it, and
// new code should keep to that so no lock cycle can form.
std::mutex held_keys_mutex;
std::map<rfbClientPtr, held_t> held_keys;

std::array<int, 256> keycodes_down(void) {
    std::array<int, 256> now;
    X_LOCK;
    // The size comes from keycode_state, so the local array must stay at least as large as that
    // one.
    memcpy(now.data(), keycode_state, sizeof(keycode_state));
    X_UNLOCK;
    return now;
}

// Records what the injection of keysym changed since before.
void note_held_keys(rfbClientPtr client, rfbKeySym keysym, const std::array<int, 256> &before) {
    if (!client) return;
    const std::array<int, 256> after = keycodes_down();
    std::lock_guard<std::mutex> g(held_keys_mutex);
    auto it = held_keys.find(client);
    for (int kc = 0; kc < 256; kc++) {
        // Only keycodes that changed during the injection matter. One keysym can press or release
        // several, for example when a modifier is adjusted around the key.
        if (before[kc] == after[kc]) continue;
        if (after[kc]) {
            // The record is created at the first keycode found pressed, so viewers that hold
            // nothing take up no entry in the map.
            if (it == held_keys.end()) it = held_keys.emplace(client, held_t{}).first;
            it->second.down.set((size_t)kc);
            it->second.sym[(size_t)kc] = keysym;
        } else if (it != held_keys.end()) {
            it->second.down.reset((size_t)kc);
        }
    }
    // Dropping empty records keeps the map down to viewers that hold something.
    if (it != held_keys.end() && it->second.down.none()) held_keys.erase(it);
}

// Scroll detection is started by a key press unless the mode is "never" or "mouse". The mode falls
// back to the default, and no mode at all permits it.
bool scroll_mode_allows_keys(void) {
    const char *mode = scroll_copyrect ? scroll_copyrect : scroll_copyrect_default;
    if (!mode) return true;
    return strcmp(mode, "never") != 0 && strcmp(mode, "mouse") != 0;
}

}  // namespace

// The -1 for a missing client or record selects the core keyboard.
int kbd_device(rfbClientPtr client) {
    ClientData *cd = client_data(client);
    return cd ? cd->kbd_id : -1;
}

const char *keysym_name(KeySym ks) {
    const char *s = XKeysymToString(ks);
    return s ? s : "null";
}

// The viewer position whose inverse mapping in the pointer hook lands on the
// screen point (x, y): scaling first, then rotation.
void screen_to_viewer_coords(int x, int y, int *vx, int *vy) {
    int sx = x, sy = y;
    if (scaling && dpy_x > 0 && dpy_y > 0 && scaled_x > 0 && scaled_y > 0) {
        auto fwd = [](int p, int full, int scaled) {
            // Rounds up, because the inverse mapping truncates. From 1024 to 512 pixels, point 100
            // gives 50, and 50 maps back to exactly 100.
            int q = (int)(((long long)p * scaled + full - 1) / full);
            // The neighbours are tried in case rounding missed by one. When shrinking, some points
            // have no exact source: 101 gives 51, which maps to 102, while 52 gives 104 and 50
            // gives 100, so 51 is used as it stands.
            for (int c : {q, q + 1, q - 1}) {
                if (c < 0 || c >= scaled) continue;
                if (nfix((int)((double)c / scaled * full), full) == p) return c;
            }
            return nfix(q, scaled);
        };
        sx = fwd(x, dpy_x, scaled_x);
        sy = fwd(y, dpy_y, scaled_y);
    }
    if (rotating) {
        rotate_coords(sx, sy, vx, vy, -1, -1);
    } else {
        *vx = sx;
        *vy = sy;
    }
}

// Handles one key event, possibly on a viewer's thread. Each early return after INPUT_LOCK has to
// unlock first. The order matters: the history is written before the hot keys and the limiter look
// at it, and the pipe is served before the rights check because pipe_keyboard applies the rights
// in its own way.
void keyboard(rfbBool down, rfbKeySym keysym, rfbClientPtr client) {
    static rfbKeySym dup_sym = 0;
    static rfbBool dup_down = FALSE;

    if (threads_drop_input) return;

    double tnow = 0.0;
    dtime0(&tnow);
    got_keyboard_calls++;

    if (debug_keyboard) {
        X_LOCK;
        const char *name = XKeysymToString(keysym);
        X_UNLOCK;
        rfbLog("# keyboard(%s, 0x%x \"%s\") uip=%d  %.4f\n", down ? "down" : "up", (int)keysym,
               name ? name : "null", unixpw_in_progress, tnow - tamrel_start);
    }

    if (keysym == 0) {
        rfbLog("keyboard: skipping 0x0 keysym\n");
        return;
    }

    // While a login is in progress no key goes further than this point. The viewer that is logging
    // in has its keys sent to the login prompt, and those of others are dropped.
    if (unixpw_in_progress) {
        if (unixpw_denied) {
            rfbLog("keyboard: ignoring keystroke 0x%x in unixpw_denied=1 state\n", (int)keysym);
        } else if (client && client == unixpw_client) {
            unixpw_keystroke(down, keysym, 0);
        } else {
            rfbLog("keyboard: skipping other client in unixpw\n");
        }
        return;
    }

    // A repeated press without a release in between is dropped here, which also removes autorepeat
    // sent by the viewer.
    if (skip_duplicate_key_events && keysym == dup_sym && down == dup_down) {
        if (debug_keyboard) rfbLog("skipping dup key event: %d 0x%x\n", down, (int)keysym);
        return;
    }

    if (skip_lockkeys) {
        if (keysym == XK_Caps_Lock || keysym == XK_Shift_Lock || keysym == XK_Num_Lock ||
            keysym == XK_Scroll_Lock) {
            if (debug_keyboard) rfbLog("skipping lock key event: %d 0x%x\n", down, (int)keysym);
            return;
        }
        if (keysym >= XK_KP_0 && keysym <= XK_KP_9) {
            // The keypad digits lie 0xff80 above the ASCII digits: XK_KP_5 is 0xffb5 and becomes
            // 0x35, the character "5". The digit then no longer depends on Num Lock.
            keysym -= 0xff80;
            if (debug_keyboard) rfbLog("changed KP digit to regular digit: %d 0x%x\n", down, (int)keysym);
        } else if (keysym == XK_KP_Decimal) {
            keysym = XK_period;
            if (debug_keyboard) rfbLog("changed XK_KP_Decimal to XK_period: %d 0x%x\n", down, (int)keysym);
        }
    }

    INPUT_LOCK;

    dup_sym = keysym;
    dup_down = down;
    last_rfb_keysym = keysym;
    last_rfb_down = down;
    last_rfb_keytime = tnow;
    // Stays FALSE unless pass_rate_limiter lets the event through and sets it.
    last_rfb_key_accepted = FALSE;
    last_keyboard_time = tnow;

    if (key_history_idx == -1) {
        // Zeroed entries read as releases, so the walks over the history do not count unused slots
        // as presses.
        memset(key_history, 0, sizeof(key_history));
        key_history_idx = 0;
    } else {
        key_history_idx = (key_history_idx + 1) % KEY_HIST;
    }
    key_history[key_history_idx].sym = keysym;
    key_history[key_history_idx].down = down;
    key_history[key_history_idx].time = tnow;

    if (down && (keysym == XK_Alt_L || keysym == XK_Super_L)) check_hot_keys(keysym, tnow);

    if (!pass_rate_limiter(down, keysym, tnow)) {
        INPUT_UNLOCK;
        return;
    }

    if (pipeinput_fh || pipeinput_int) {
        pipe_keyboard(down, keysym, client);
        // Without the tee the pipe is the event's final destination. With it, the same event
        // carries on to the X display below.
        if (!pipeinput_tee) {
            if (!view_only || raw_fb) stamp_keyboard_input(tnow);
            INPUT_UNLOCK;
            return;
        }
    }

    allowed_input_t input;
    get_allowed_input(client, &input);
    if (view_only || !input.keystroke) {
        INPUT_UNLOCK;
        return;
    }

    // Tracks the keysym as the viewer sent it, before the remap, and only for viewers that may
    // type.
    track_mod_state(keysym, down, TRUE);
    stamp_keyboard_input(tnow);

    if (raw_fb && !dpy) {
        INPUT_UNLOCK;
        return;
    }
    if (!dpy) {
        INPUT_UNLOCK;
        return;
    }

    int isbutton = 0;
    apply_remap(&keysym, &isbutton);
    if (keysym == 0 && !isbutton) {
        // Remapped to NoSymbol: the key does nothing.
        INPUT_UNLOCK;
        return;
    }

    // Recording is started before the key is injected, so that a scroll caused by the key can be
    // seen. Keysyms that xrecord_skip_keysym picks out do not start it.
    if (use_xrecord && down && !xrecording && scroll_mode_allows_keys() && !skip_cr_when_scaling("scroll")) {
        if (xrecord_skip_keysym((KeySym)keysym)) {
            if (debug_scroll) {
                X_LOCK;
                const char *name = XKeysymToString(keysym);
                X_UNLOCK;
                rfbLog("xrecord_skip_keysym: %s\n", name ? name : "NoSymbol");
            }
        } else {
            // The stacking list is the main loop's: it walks it meanwhile.
            run_in_main_loop([] { snapshot_stack_list(0, 0.25); });
            xrecord_watch(1, SCR_KEY);
            xrecord_set_by_keys = 1;
            xrecord_keysym = (KeySym)keysym;
        }
    }

    int dev = kbd_device(client);

    if (isbutton) {
        if (down) {
            last_key_to_button_remap_time = dnow();
            if (debug_keyboard) rfbLog("keyboard(): remapping keystroke to button %d click\n", (int)keysym);
            X_LOCK;
            // The whole click for each digit happens on the press. Here the input lock stays held,
            // unlike in the pipe path, since do_button_mask_change is called in place of the
            // pointer hook.
            for_each_button_digit(keysym, [&](int b) {
                do_button_mask_change(1 << (b - 1), b, client);
                do_button_mask_change(0, b, client);
            });
            XFlush_wr(dpy);
            X_UNLOCK;
        }
        INPUT_UNLOCK;
        return;
    }

    // Must be taken before the injection, as note_held_keys finds the affected keycodes by
    // comparing the state before and after it.
    const std::array<int, 256> before = keycodes_down();
    if (use_modifier_tweak) {
        modifier_tweak_keyboard(down, keysym, client);
        X_LOCK;
        XFlush_wr(dpy);
        X_UNLOCK;
    } else {
        X_LOCK;
        KeyCode k = XKeysymToKeycode(dpy, (KeySym)keysym);
        // A keysym found on no key can be given a keycode when add_keysyms is set. Modifiers that
        // is_unaddable_modifier names are left out, and a key still at 0 is not injected.
        if (k == 0 && add_keysyms && !is_unaddable_modifier(keysym)) k = (KeyCode)add_keysym(keysym);
        if (debug_keyboard)
            rfbLog("keyboard(): KeySym 0x%x \"%s\" -> KeyCode 0x%x%s\n", (int)keysym, keysym_name(keysym), (int)k,
                   k ? "" : " *ignored*");
        if (k) XTestFakeKeyEvent_wr(dpy, dev, k, down ? True : False, 0);
        XFlush_wr(dpy);
        X_UNLOCK;
    }
    note_held_keys(client, keysym, before);

    INPUT_UNLOCK;
}

void kbd_release_client_keys(rfbClientPtr client) {
    held_t held;
    {
        std::lock_guard<std::mutex> g(held_keys_mutex);
        auto it = held_keys.find(client);
        if (it == held_keys.end()) return;
        // The record is copied and erased under the mutex, and the X work follows after it is
        // released. A second call for the same viewer finds nothing and returns.
        held = it->second;
        held_keys.erase(it);
    }
    if (!dpy) return;
    // Straight to the X server: the key hook's drop rules (the scroll key-rate
    // limiter, a framebuffer rebuild) would eat these releases.
    const int dev = kbd_device(client);
    INPUT_LOCK;
    X_LOCK;
    for (int kc = 255; kc >= 0; kc--) {
        // A key the viewer pressed may have gone up since by other means, so only keycodes that
        // are still down are released.
        if (!held.down[(size_t)kc] || !keycode_state[kc]) continue;
        const rfbKeySym sym = held.sym[(size_t)kc];
        // Keeps the modifier table in step with the injected release; otherwise a Shift held at
        // departure would still count as down.
        track_mod_state(sym, FALSE, TRUE);
        // The modifier tweak's own Shift and AltGr bits (1, 2, 4).
        if (sym == XK_Shift_L) mod_state &= ~1;
        if (sym == XK_Shift_R) mod_state &= ~2;
        if (sym == XK_Mode_switch) mod_state &= ~4;
        XTestFakeKeyEvent_wr(dpy, dev, (KeyCode)kc, False, 0);
    }
    XFlush_wr(dpy);
    X_UNLOCK;
    INPUT_UNLOCK;
}

// ---------------------------------------------------------------------------
// Input rights.

char *short_kmbcf(char *str) {
    // Room for the five letters and the terminator; repeats are dropped, so it cannot overflow.
    // The caller frees the result.
    char *out = static_cast<char *>(malloc(6));
    int n = 0;
    if (!out) return nullptr;
    if (str) {
        const char letters[] = "KMBCF";
        bool seen[5] = {false, false, false, false, false};
        // Letters are taken in either case, in the order given, once each, and others are ignored:
        // "kxMk" becomes "KM". A null string gives an empty result.
        for (const char *p = str; *p; p++) {
            const char *hit = strchr(letters, toupper((unsigned char)*p));
            if (!hit || !*hit) continue;
            int i = (int)(hit - letters);
            if (seen[i]) continue;
            seen[i] = true;
            out[n++] = letters[i];
        }
    }
    out[n] = '\0';
    return out;
}

namespace {
// The input hooks read the rights on viewer threads while remote control
// replaces them on the main thread.
std::mutex allowed_input_mutex;
}  // namespace

// Starts from no rights and switches on one per letter. A null client gets them all, and a client
// without a record gets none.
void get_allowed_input(rfbClientPtr client, allowed_input_t *input) {
    input->keystroke = input->motion = input->button = input->clipboard = input->files = 0;
    if (!client) {
        input->keystroke = input->motion = input->button = input->clipboard = input->files = 1;
        return;
    }
    ClientData *cd = client_data(client);
    if (!cd) return;
    std::lock_guard<std::mutex> hold(allowed_input_mutex);

    const char *str;
    size_t len;
    // A leading "-" means the viewer has no rights of its own and follows the defaults. Other
    // contents are the rights themselves, so an empty string grants nothing.
    if (cd->input[0] == '-') {
        if (client->viewOnly) {
            str = allowed_input_view_only;
        } else {
            str = allowed_input_normal ? allowed_input_normal : "KMBCF";
        }
        len = str ? strlen(str) : 0;
    } else {
        str = cd->input;
        // Bounded by the array size, so that the scan stays inside the field even without a
        // terminator.
        len = strnlen(cd->input, sizeof(cd->input));
    }
    for (size_t i = 0; i < len; i++) {
        switch (str[i]) {
        case 'K': input->keystroke = 1; break;
        case 'M': input->motion = 1; break;
        case 'B': input->button = 1; break;
        case 'C': input->clipboard = 1; break;
        case 'F': input->files = 1; break;
        default: break;
        }
    }
}

void initialize_allowed_input(void) {
    // Held to the end, over the client loop too, so that no reader sees freed strings. The mutex
    // is not recursive: calling get_allowed_input from in here would deadlock.
    std::lock_guard<std::mutex> hold(allowed_input_mutex);
    free(allowed_input_normal);
    free(allowed_input_view_only);
    allowed_input_normal = allowed_input_view_only = nullptr;

    std::string normal = "KMBCF", viewonly;
    if (allowed_input_str) {
        std::string v = allowed_input_str;
        size_t comma = v.find(',');
        // "KMB,C" gives normal viewers KMB and view-only viewers C. Without a comma the view-only
        // set is empty.
        if (comma != std::string::npos) {
            normal = v.substr(0, comma);
            viewonly = v.substr(comma + 1);
        } else {
            normal = v;
        }
    }
    allowed_input_normal = short_kmbcf(const_cast<char *>(normal.c_str()));
    allowed_input_view_only = short_kmbcf(const_cast<char *>(viewonly.c_str()));

    if (!screen) return;
    rfbClientIteratorPtr iter = rfbGetClientIterator(screen);
    rfbClientPtr cl;
    while ((cl = rfbClientIteratorNext(iter)) != nullptr) {
        ClientData *cd = client_data(cl);
        // Rights that begin with "=" are kept as they are when the defaults change.
        if (!cd || cd->input[0] == '=') continue;
        if (cd->login_viewonly == 1) {
            // With no view-only rights the viewer is made fully view-only. Otherwise the library's
            // viewOnly flag has to be off, so that the few permitted kinds of input reach the
            // hooks, and the rights string does the limiting.
            if (!allowed_input_view_only || !allowed_input_view_only[0]) {
                cl->viewOnly = TRUE;
            } else {
                cl->viewOnly = FALSE;
                snprintf(cd->input, sizeof(cd->input), "%s", allowed_input_view_only);
            }
        } else {
            snprintf(cd->input, sizeof(cd->input), "%s", allowed_input_normal ? allowed_input_normal : "");
        }
    }
    rfbReleaseClientIterator(iter);
}

// ---------------------------------------------------------------------------
// Start-up, typing rate and the scaling rule.

void initialize_keyboard_and_pointer(void) {
    if (raw_fb && !dpy) return;

    if (use_modifier_tweak) initialize_modtweak();
    initialize_remap(remap_file);
    initialize_pointer_map(pointer_remap);

    if (dpy) {
        X_LOCK;
        // The first call only builds the list of modifier keycodes. Depending on clear_mods, stuck
        // modifiers are then released (1) or locks are toggled off (3).
        clear_modifiers(1);
        if (clear_mods == 1) clear_modifiers(0);
        if (clear_mods == 3) clear_locks();
        X_UNLOCK;
    }
    // From here on bad remap or skip values are refused instead of fatal.
    keyboard_initialized = 1;
}

// Counts the presses inside the window: six presses in 2 seconds give 3.0 per second. The optional
// repeating receives how often the latest key occurs among them, or 0 when it occurs once.
double typing_rate(double time_window, int *repeating) {
    if (time_window <= 0.0) time_window = 1.0;
    if (repeating) *repeating = 0;
    if (key_history_idx == -1) return 0.0;

    double now = dnow();
    int presses = 0, repeat = 0;
    rfbKeySym newest = 0;
    for (int k = 0; k < KEY_HIST; k++) {
        const keyevent_t &e = key_history[(key_history_idx - k + KEY_HIST) % KEY_HIST];
        if (!e.down) continue;
        // Entries are visited from newest to oldest, so the first press outside the window ends
        // the count.
        if (now - e.time > time_window) break;
        presses++;
        if (presses == 1) newest = e.sym;
        if (e.sym == newest) repeat++;
    }
    if (repeating) *repeating = repeat >= 2 ? repeat : 0;
    return presses / time_window;
}

// Returns 1 when copy rectangles should be left out. Without scaling they are always usable; with
// it they need scaling_copyrect and a link that is neither dial-up nor measured at a netrate of 24
// or less.
int skip_cr_when_scaling(const char *mode) {
    (void)mode;
    if (!scaling) return 0;
    if (!scaling_copyrect) return 1;
    int latency = 0, netrate = 0;
    int lr = link_rate(&latency, &netrate);
    if (lr == LR_DIALUP || netrate <= 24) return 1;
    return 0;
}
