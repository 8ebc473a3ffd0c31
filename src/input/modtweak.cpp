// Modifier tweaking on the core keyboard map, and keysyms bound to free
// keycodes for viewers.

#include "modtweak.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "connections.h"
#include "keyboard.h"
#include "options.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "win_utils.h"
#include "xwrappers.h"

unsigned char keycodes[256];
signed char modifiers[256];
KeyCode left_shift_code = 0, right_shift_code = 0, altgr_code = 0, iso_level3_code = 0;
int mod_state = 0;
KeySym added_keysyms[256];

namespace {

enum { LEFTSHIFT = 1, RIGHTSHIFT = 2, ALTGR = 4 };

// Holds keysyms that were bound at some time, even if their keycode was deleted since, so that
// add_keysym logs a repeated binding only once. When all 1024 slots are full, a keysym that is not
// in the list is logged at each new binding.
KeySym alltime_added_keysyms[1024];
int alltime_num = 0;

// The gap at 0xd7 leaves out the multiplication sign, which sits among the Latin-1 capitals but
// has no lowercase form 0x20 above it.
bool latin1_upper(KeySym ks) {
    return (ks >= XK_A && ks <= XK_Z) || (ks >= 0xc0 && ks <= 0xd6) || (ks >= 0xd8 && ks <= 0xde);
}
// Testing against 0x20 first keeps the unsigned subtraction from wrapping. 0xe9 gives 0xc9 and
// passes; 0xf7, the division sign, gives 0xd7 and fails.
bool latin1_lower(KeySym ks) { return ks >= 0x20 && latin1_upper(ks - 0x20); }

// The core keyboard map as a vector of rows; false without a display.
bool read_core_map(int *minkc, int *maxkc, int *per, std::vector<KeySym> *map) {
    if (!dpy) return false;
    XDisplayKeycodes(dpy, minkc, maxkc);
    int n = *maxkc - *minkc + 1;
    KeySym *m = XGetKeyboardMapping(dpy, (KeyCode)*minkc, n, per);
    if (!m) return false;
    // The copy lets Xlib's array be freed here and lets callers edit rows without changing the
    // server's map. The row of keycode kc starts at (kc - minkc) * per.
    map->assign(m, m + (size_t)n * *per);
    XFree(m);
    return true;
}

}  // namespace

int is_unaddable_modifier(KeySym ks) {
    return (ks >= XK_Shift_L && ks <= XK_Hyper_R) || (ks >= 0xfe01 && ks <= 0xfe13) || ks == XK_Mode_switch ||
           ks == XK_Num_Lock;
}

void initialize_modtweak(void) {
    InputHold hold;  // the key hook reads the tables under it
    if (use_xkb_modtweak) {
        initialize_xkb_modtweak();
        return;
    }
    // Both tables are reset before the display test, so without a display they read as column -1
    // and keycode 0 instead of keeping old entries.
    memset(modifiers, -1, sizeof(modifiers));
    memset(keycodes, 0, sizeof(keycodes));
    if (!dpy) return;

    X_LOCK;
    int minkc, maxkc, per;
    std::vector<KeySym> map;
    if (!read_core_map(&minkc, &maxkc, &per, &map)) {
        X_UNLOCK;
        return;
    }

    // Keys that carry one letter get both cases, as the X server does.
    for (int kc = minkc; kc <= maxkc; kc++) {
        KeySym *row = &map[(size_t)(kc - minkc) * per];
        // A row is completed only if its second column exists and is empty. A key listing just
        // 0x61 (a) gains 0x41 (A) in column 1; one listing just 0x41 has it moved to column 1 and
        // gets 0x61 in column 0.
        if (per < 2 || row[1] != NoSymbol) continue;
        if (latin1_upper(row[0])) {
            row[1] = row[0];
            row[0] = row[0] + 0x20;
        } else if (latin1_lower(row[0])) {
            row[1] = row[0] - 0x20;
        }
    }

    if (debug_keyboard) {
        fprintf(stderr, "initialize_modtweak: keycode -> keysyms mapping info:\n");
        for (int kc = minkc; kc <= maxkc; kc++) {
            fprintf(stderr, "  %03d  ", kc);
            for (int j = 0; j < per; j++) {
                const char *s = XKeysymToString(map[(size_t)(kc - minkc) * per + j]);
                fprintf(stderr, "%-18s ", s ? s : "NoSymbol");
            }
            fprintf(stderr, "\n");
        }
    }

    bool lowest = getenv("MODTWEAK_LOWEST") != nullptr;
    int ncols = per < 4 ? per : 4;
    for (int kc = minkc; kc <= maxkc; kc++) {
        for (int j = 0; j < ncols; j++) {
            KeySym ks = map[(size_t)(kc - minkc) * per + j];
            if (ks < 0x20 || ks > 0xff) continue;
            // Xlib may find a keysym on several keys. Keeping only the keycode it reports itself
            // makes the table agree with the XKeysymToKeycode lookup used for key releases.
            if (XKeysymToKeycode(dpy, ks) != kc) continue;
            // Since one keycode qualifies per keysym, repeats can only be other columns of the
            // same key. For a keysym in columns 0 and 2, the later write leaves 2; with
            // MODTWEAK_LOWEST set, 0 stays.
            if (lowest && modifiers[ks] != -1) continue;
            keycodes[ks] = (unsigned char)kc;
            modifiers[ks] = (signed char)j;
        }
    }

    left_shift_code = XKeysymToKeycode(dpy, XK_Shift_L);
    right_shift_code = XKeysymToKeycode(dpy, XK_Shift_R);
    altgr_code = XKeysymToKeycode(dpy, XK_Mode_switch);
    iso_level3_code = XKeysymToKeycode(dpy, XK_ISO_Level3_Shift);
    X_UNLOCK;
}

// Called in pairs around a key press: down TRUE brings Shift and AltGr into the state the column
// needs, down FALSE reverses exactly those events. This works because the faked events leave
// mod_state alone, so both calls take the same branches. It takes the X lock itself.
void tweak_mod(signed char mod, rfbBool down, int dev_id) {
    if (!dpy) return;
    if (mod < 0) {
        if (debug_keyboard) rfbLog("tweak_mod: Skip:  down=%d index=%d\n", (int)down, (int)mod);
        return;
    }
    int is_shift = mod_state & (LEFTSHIFT | RIGHTSHIFT);
    KeyCode altgr = altgr_code;
    if (use_iso_level3 && iso_level3_code) altgr = iso_level3_code;
    Bool with = down ? True : False;
    // Modifiers the column needs are sent with the direction of down, held ones in the way with
    // its opposite. Column 0 with left Shift held gives Shift up, the key press, then Shift down
    // again.
    Bool against = down ? False : True;

    X_LOCK;
    if (debug_keyboard)
        rfbLog("tweak_mod: Start:  down=%d index=%d mod_state=0x%x is_shift=%d\n", (int)down, (int)mod, mod_state,
               is_shift);

    auto key = [&](KeyCode kc, Bool d) {
        // A modifier missing from the keyboard map has keycode 0 and is skipped.
        if (kc) XTestFakeKeyEvent_wr(dpy, dev_id, kc, d, 0);
    };
    auto release_held_shifts = [&]() {
        if (mod_state & LEFTSHIFT) key(left_shift_code, against);
        if (mod_state & RIGHTSHIFT) key(right_shift_code, against);
    };

    switch (mod) {
    case 0:
        release_held_shifts();
        if (mod_state & ALTGR) key(altgr, against);
        break;
    case 1:
        if (!is_shift) key(left_shift_code, with);
        if (mod_state & ALTGR) key(altgr, against);
        break;
    case 2:
        release_held_shifts();
        if (!(mod_state & ALTGR)) key(altgr, with);
        break;
    default:
        // Fourth column: Shift together with AltGr.
        if (!is_shift) key(left_shift_code, with);
        if (!(mod_state & ALTGR)) key(altgr, with);
        break;
    }

    if (debug_keyboard)
        rfbLog("tweak_mod: Finish: down=%d index=%d mod_state=0x%x is_shift=%d\n", (int)down, (int)mod, mod_state,
               is_shift);
    X_UNLOCK;
}

void modifier_tweak_keyboard(rfbBool down, rfbKeySym keysym, rfbClientPtr client) {
    if (raw_fb && !dpy) return;
    if (use_xkb_modtweak) {
        xkb_tweak_keyboard(down, keysym, client);
        return;
    }
    if (!dpy) return;
    int dev = kbd_device(client);

    if (debug_keyboard) rfbLog("modifier_tweak_keyboard: %s keysym=0x%x\n", down ? "down" : "up", (int)keysym);

    int bit = 0;
    if (keysym == XK_Shift_L) bit = LEFTSHIFT;
    if (keysym == XK_Shift_R) bit = RIGHTSHIFT;
    if (keysym == XK_Mode_switch) bit = ALTGR;
    // Updated before any tweak, and only from viewers' events, so tweak_mod knows which modifiers
    // really are held and must be put back.
    if (bit) mod_state = down ? (mod_state | bit) : (mod_state & ~bit);

    bool tweaked = false;
    KeyCode k = 0;
    // Only Latin-1 presses are tweaked, as the tables cover no other keysyms. A release needs just
    // the keycode, whatever modifiers are down.
    if (down && keysym >= 0x20 && keysym <= 0xff) {
        bool lock_case = false;
        if (watch_capslock && keysym >= XK_A && keysym <= XK_Z) {
            X_LOCK;
            unsigned int st = (unsigned int)mask_state();
            X_UNLOCK;
            // With Lock on, the server already makes a capital from the bare key, so A to Z go out
            // without an added Shift.
            lock_case = (st & LockMask) != 0;
        }
        if (!lock_case) {
            tweak_mod(modifiers[keysym], TRUE, dev);
            tweaked = true;
            k = keycodes[keysym];
        }
    }

    X_LOCK;
    if (!tweaked) k = XKeysymToKeycode(dpy, (KeySym)keysym);
    // A keysym without a keycode is bound to a free one. Later events for it get the same keycode,
    // because add_keysym looks through its existing bindings first.
    if (k == 0 && add_keysyms && !is_unaddable_modifier(keysym)) {
        int added = add_keysym(keysym);
        if (added) k = (KeyCode)added;
    }
    if (sloppy_keys) {
        int other;
        if (sloppy_key_check((int)k, down, keysym, &other)) k = (KeyCode)other;
    }
    if (debug_keyboard)
        rfbLog("modifier_tweak_keyboard: KeySym 0x%x \"%s\" -> KeyCode 0x%x%s\n", (int)keysym, keysym_name(keysym),
               (int)k, k ? "" : " *ignored*");
    if (k) XTestFakeKeyEvent_wr(dpy, dev, k, down ? True : False, 0);
    X_UNLOCK;

    // The modifiers are restored right after the press, without waiting for the key's release, and
    // outside the lock because tweak_mod takes it again.
    if (tweaked) tweak_mod(modifiers[keysym], FALSE, dev);
}

// The caller holds the X lock.
int add_keysym(KeySym keysym) {
    static bool first = true;
    if (first) {
        memset(added_keysyms, 0, sizeof(added_keysyms));
        first = false;
    }
    if (!keysym || !dpy) return 0;

    for (int kc = 0; kc < 256; kc++) {
        if (added_keysyms[kc] == keysym) return kc;
    }

    int minkc, maxkc, per;
    std::vector<KeySym> map;
    if (!read_core_map(&minkc, &maxkc, &per, &map)) return 0;

    int free_kc = 0;
    // Takes the first keycode whose columns are all NoSymbol. The search starts one above the
    // minimum, so the lowest keycode is never used.
    for (int kc = minkc + 1; kc <= maxkc && !free_kc; kc++) {
        bool empty = true;
        for (int j = 0; j < per; j++) {
            if (map[(size_t)(kc - minkc) * per + j] != NoSymbol) {
                empty = false;
                break;
            }
        }
        if (empty && kc < 256) free_kc = kc;
    }
    if (!free_kc) return 0;

    std::vector<KeySym> row(per, NoSymbol);
    // Filling up to eight columns with the same keysym makes the key produce it whether or not
    // Shift or AltGr is held, so no tweak is needed.
    for (int j = 0; j < per && j < 8; j++) row[j] = keysym;
    XChangeKeyboardMapping(dpy, free_kc, per, row.data(), 1);

    bool known = false;
    for (int i = 0; i < alltime_num; i++) {
        if (alltime_added_keysyms[i] == keysym) known = true;
    }
    if (!known) {
        rfbLog("added missing keysym to X display: %03d 0x%x \"%s\"\n", free_kc, (unsigned)keysym,
               keysym_name(keysym));
        if (alltime_num < 1024) alltime_added_keysyms[alltime_num++] = keysym;
    }
    XFlush_wr(dpy);
    added_keysyms[free_kc] = keysym;
    return free_kc;
}

// The caller holds the X lock.
void delete_keycode(KeyCode kc, int bequiet) {
    KeySym ks = added_keysyms[kc];
    if (dpy) {
        int per = 0;
        // This read serves only to learn the row width, which the empty replacement row must
        // match.
        KeySym *m = XGetKeyboardMapping(dpy, kc, 1, &per);
        if (m) XFree(m);
        if (per > 0) {
            std::vector<KeySym> row(per, NoSymbol);
            XChangeKeyboardMapping(dpy, kc, per, row.data(), 1);
        }
        if (!bequiet && !quiet)
            rfbLog("deleted keycode from X display: %03d 0x%x \"%s\"\n", (int)kc, (unsigned)ks, keysym_name(ks));
        XFlush_wr(dpy);
    }
    added_keysyms[kc] = 0;
}

// The caller holds the X lock here too, since delete_keycode sends X requests without taking it.
void delete_added_keycodes(int bequiet) {
    for (int kc = 0; kc < 256; kc++) {
        if (added_keysyms[kc]) delete_keycode((KeyCode)kc, bequiet);
    }
}

int count_added_keycodes(void) {
    int n = 0;
    for (int kc = 0; kc < 256; kc++) {
        if (added_keysyms[kc]) n++;
    }
    return n;
}

// Frees the bound keycodes when more than 7 are in use and the last keyboard input is over 5
// seconds old, so that a key in use is less likely to lose its binding.
void check_add_keysyms(void) {
    static time_t last_check = 0;
    if (unixpw_in_progress) return;
    time_t now = time(nullptr);
    if (last_check && now < last_check + 300) return;
    // Set even if nothing gets deleted, so a check that falls during typing is not repeated for
    // 300 seconds. The early return during a unixpw login leaves it unchanged.
    last_check = now;
    if (count_added_keycodes() > 7 && now > last_keyboard_input + 5) {
        X_LOCK;
        delete_added_keycodes(1);
        X_UNLOCK;
    }
}
