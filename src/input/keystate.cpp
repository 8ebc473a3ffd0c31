// Keyboard state while viewers type: modifier tracking, clearing stuck
// modifiers, keys and locks, the autorepeat keeper, pressed-key re-reads,
// sloppy releases and the keysym remap list.

#include "keystate.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cleanup.h"
#include "keyboard.h"
#include "options.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "util.h"
#include "win_utils.h"
#include "xwrappers.h"

// Keeps track of keyboard state on the X display and holds the keysym remap list. Modifiers are
// followed in a small table fed by track_mod_state, while the clearing functions ask the X server
// which keys are really down and inject releases for them. The autorepeat functions share
// save_auto_repeat, the setting found before it was first switched off, and check_autorepeat
// switches between that setting and off as viewers type or fall idle. Remap text is parsed into a
// separate list that replaces the live one only when all of it is accepted, and apply_remap then
// looks up each key in it.
keyremap_t *keyremaps = nullptr;
int save_auto_repeat = -1;

namespace {

// simple_mod_down uses the same index, so an entry's place here is also the place of its state.
const KeySym simple_mods[] = {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Meta_L,
                              XK_Meta_R,  XK_Alt_L,   XK_Alt_R,     XK_Super_L,   XK_Super_R,
                              XK_Hyper_L, XK_Hyper_R, XK_Mode_switch};
constexpr int NSIMPLE = sizeof(simple_mods) / sizeof(simple_mods[0]);
int simple_mod_down[NSIMPLE];

// The modifier list used to release stuck modifiers.
struct release_entry {
    // The keysym and name serve the log line; the release itself needs only the keycode.
    KeySym keysym;
    KeyCode keycode;
    const char *name;
};
release_entry release_list[256];
// -1 means not built yet. The list is built once, on first use, and is not rebuilt after a later
// change of the keyboard mapping.
int release_count = -1;

void build_release_list(void) {
    static const KeySym wanted[] = {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Meta_L, XK_Meta_R,
                                    XK_Alt_L,   XK_Alt_R,   XK_Super_L,   XK_Super_R,   XK_Hyper_L, XK_Hyper_R};
    // Set before the early returns, so a failed attempt leaves an empty list and is not repeated.
    release_count = 0;
    if (!dpy) return;
    int minkc, maxkc, per;
    XDisplayKeycodes(dpy, &minkc, &maxkc);
    KeySym *map = XGetKeyboardMapping(dpy, (KeyCode)minkc, maxkc - minkc + 1, &per);
    if (!map) return;
    for (int kc = minkc; kc <= maxkc && release_count < 256; kc++) {
        for (int j = 0; j < per && release_count < 256; j++) {
            // The mapping holds per keysyms for each keycode, starting at minkc. With minkc 8 and
            // per 7, column 1 of keycode 50 is entry 42 * 7 + 1 = 295.
            KeySym ks = map[(kc - minkc) * per + j];
            bool listed = false;
            for (KeySym w : wanted) listed = listed || ks == w;
            if (!listed || !XKeysymToKeycode(dpy, ks)) continue;
            bool dup = false;
            // One entry per keycode is enough to release it. A key with Alt_L and Meta_L in
            // different columns is listed once, under the first one found.
            for (int i = 0; i < release_count; i++) dup = dup || release_list[i].keycode == kc;
            if (dup) continue;
            release_list[release_count++] = {ks, (KeyCode)kc, XKeysymToString(ks)};
        }
    }
    XFree(map);
}

}  // namespace

// Has three uses. Keysym 0 returns how many tracked modifiers are down; with set it records the
// state and returns 1, or 0 for a keysym that is not tracked; without set it returns the recorded
// state, or -1 when not tracked.
int track_mod_state(rfbKeySym keysym, rfbBool down, rfbBool set) {
    if (keysym == 0) {
        int n = 0;
        for (int i = 0; i < NSIMPLE; i++) n += simple_mod_down[i] ? 1 : 0;
        return n;
    }
    for (int i = 0; i < NSIMPLE; i++) {
        if (simple_mods[i] != keysym) continue;
        if (set) {
            simple_mod_down[i] = down ? 1 : 0;
            return 1;
        }
        return simple_mod_down[i];
    }
    return set ? 0 : -1;
}

// The caller holds the X lock.
void get_keystate(int *keystate) {
    char keys[32];
    // Cleared first, so that without a display all keys read as up.
    for (int i = 0; i < 256; i++) keystate[i] = 0;
    if (!dpy) return;
    XQueryKeymap(dpy, keys);
    // The server packs the keys as one bit each, lowest bit first: keycode 50 is bit 2 of byte 6.
    for (int i = 0; i < 256; i++) keystate[i] = (keys[i / 8] >> (i % 8)) & 1;
}

// The caller holds the X lock.
void clear_modifiers(int init) {
    if (!dpy) return;
    // Comes before the init test, because building the list is all that an init call is for.
    if (release_count < 0) build_release_list();
    if (init) return;
    int keystate[256];
    get_keystate(keystate);
    for (int i = 0; i < release_count; i++) {
        const release_entry &e = release_list[i];
        // Only modifiers the server reports as down get a release.
        if (!keystate[e.keycode]) continue;
        if (clear_mods)
            rfbLog("clear_modifiers: up: %-10s (0x%x) keycode=0x%x\n", e.name ? e.name : "null", (unsigned)e.keysym,
                   (unsigned)e.keycode);
        XTestFakeKeyEvent_wr(dpy, -1, e.keycode, False, 0);
    }
    XFlush_wr(dpy);
}

// The caller holds the X lock.
void clear_keys(void) {
    if (!dpy) return;
    int keystate[256];
    get_keystate(keystate);
    // Goes through every keycode and not just modifiers, and injects on the core keyboard (-1).
    for (int kc = 0; kc < 256; kc++) {
        if (!keystate[kc]) continue;
        rfbLog("clear_keys: keycode=%d\n", kc);
        XTestFakeKeyEvent_wr(dpy, -1, (KeyCode)kc, False, 0);
    }
    XFlush_wr(dpy);
}

// The caller holds the X lock.
void clear_locks(void) {
    if (!dpy) return;
    unsigned int mask;
    if (xkb_present) {
        XkbStateRec st;
        memset(&st, 0, sizeof(st));
        XkbGetState(dpy, XkbUseCoreKbd, &st);
        rfbLog("locked:  0x%x\n", st.locked_mods);
        rfbLog("latched: 0x%x\n", st.latched_mods);
        rfbLog("compat:  0x%x\n", st.compat_state);
        // Locked modifiers are preferred. When none is locked, the combined compatibility state is
        // used instead.
        mask = st.locked_mods ? st.locked_mods : st.compat_state;
    } else {
        mask = (unsigned int)mask_state();
        rfbLog("state:   0x%x\n", mask);
    }
    if (!mask) return;

    XModifierKeymap *map = XGetModifierMapping(dpy);
    if (!map) return;
    for (int i = 0; i < 8; i++) {
        if (!(mask & (1u << i))) continue;
        KeyCode kc = 0;
        // Each of the eight modifiers has a row of max_keypermod keycodes padded with zeros, and
        // the first one set is used. A mask of 0x12 visits rows 1 and 4.
        for (int j = 0; j < map->max_keypermod && !kc; j++) kc = map->modifiermap[i * map->max_keypermod + j];
        if (!kc) continue;
        KeySym ks = XKeycodeToKeysym_wr(dpy, kc, 0);
        const char *name = XKeysymToString(ks);
        rfbLog("toggling: %03d / %03d -- %s\n", (int)kc, (int)ks, name ? name : "BadKey");
        // A lock changes on a press followed by a release, so the key is tapped, with a 10 ms
        // pause in between.
        XTestFakeKeyEvent_wr(dpy, -1, kc, True, 0);
        usleep(10 * 1000);
        XTestFakeKeyEvent_wr(dpy, -1, kc, False, 0);
        XFlush_wr(dpy);
    }
    XFreeModifiermap(map);
    rfbLog("state:   0x%x\n", (unsigned int)mask_state());
}

int get_autorepeat_state(void) {
    if (!dpy) return 0;
    XKeyboardState kstate;
    X_LOCK;
    XGetKeyboardControl(dpy, &kstate);
    X_UNLOCK;
    return kstate.global_auto_repeat == AutoRepeatModeOn ? 1 : 0;
}

int get_initial_autorepeat_state(void) {
    // Asks the server only once. This has to happen before autorepeat is first turned off, or our
    // own "off" would be taken for the user's setting.
    if (save_auto_repeat < 0) save_auto_repeat = get_autorepeat_state();
    return save_auto_repeat;
}

// With restore set, puts back the saved setting, which may itself be off; otherwise turns
// autorepeat off. It takes X_LOCK itself and does nothing without a display.
void autorepeat(int restore, int bequiet) {
    if (!dpy) return;
    if (restore) {
        // Nothing saved means autorepeat was not turned off here, so there is nothing to put back.
        if (save_auto_repeat < 0) return;
        if (get_autorepeat_state() == save_auto_repeat) return;
        X_LOCK;
        if (save_auto_repeat) {
            XAutoRepeatOn(dpy);
        } else {
            XAutoRepeatOff(dpy);
        }
        XFlush_wr(dpy);
        X_UNLOCK;
        if (!bequiet && !quiet) rfbLog("Restored X server key autorepeat to: %d\n", save_auto_repeat);
    } else {
        if (save_auto_repeat < 0) save_auto_repeat = get_autorepeat_state();
        X_LOCK;
        XAutoRepeatOff(dpy);
        XFlush_wr(dpy);
        X_UNLOCK;
        if (!bequiet && !quiet) {
            rfbLog("Disabled X server key autorepeat.\n");
            // A negative countdown means there is no limit on the resets, so no number is printed.
            if (no_repeat_countdown >= 0)
                rfbLog("  to force back on run: 'xset r on' (%d times)\n", no_repeat_countdown + 1);
        }
    }
}

// Runs periodically and keeps autorepeat off only while viewers type. After a silence the saved
// setting returns and idle_reset is set; at the next typing it is turned off again once all keys
// are up. If something else turns it on meanwhile, it is forced off as often as
// no_repeat_countdown permits.
void check_autorepeat(void) {
    static time_t last_run = 0;
    static int idle_timeout = -1;
    static int idle_reset = 0;
    static int on_msgs = 0, off_msgs = 0;
    static time_t last_on_msg = 0, last_off_msg = 0;
    static int batches = 0;
    static time_t last_batch = 0;

    if (!no_autorepeat || client_count == 0 || unixpw_in_progress || !dpy) return;
    time_t now = time(nullptr);
    // Limits the work, which includes a round trip to the X server, to once in two seconds.
    if (now < last_run + 2) return;
    last_run = now;

    if (idle_timeout < 0) {
        const char *s = getenv("TAMREL_IDLE_TIMEOUT");
        // The absolute value keeps the result from being negative, which would read as "not looked
        // up yet": "-60" gives 60 seconds. The default is 300.
        idle_timeout = s ? abs(atoi(s)) : 300;
    }

    int current = get_autorepeat_state();
    int initial = get_initial_autorepeat_state();

    if (view_only) {
        // Viewers cannot type here, so there is no reason to keep autorepeat off.
        if (!current) autorepeat(1, 1);
        return;
    }

    if (now > last_keyboard_input + idle_timeout) {
        if (initial && !current) {
            autorepeat(1, 1);
            // Records that the idle period turned autorepeat on, so that its being on is not
            // mistaken below for interference by another program.
            idle_reset = 1;
            if (on_msgs < 10 && now > last_on_msg + idle_timeout) {
                rfbLog("idle keyboard:   turning X autorepeat back on.\n");
                on_msgs++;
                last_on_msg = now;
            }
        }
        return;
    }

    if (idle_reset) {
        int keystate[256];
        X_LOCK;
        get_keystate(keystate);
        int ndown = 0;
        // The first 20 batches are all printed, and after that at most one in ten minutes, as this
        // can repeat every two seconds while a key stays down.
        bool print = batches < 20 || now > last_batch + 600;
        for (int kc = 0; kc < 256; kc++) {
            if (!keystate[kc]) continue;
            ndown++;
            if (print) {
                const char *name = XKeysymToString(XKeycodeToKeysym_wr(dpy, (KeyCode)kc, 0));
                rfbLog("active keyboard: waiting until all keys are up. key_down=%d %s.  If the key is "
                       "inaccessible via keyboard, consider 'tamrel -R clear_all'\n",
                       kc, name ? name : "nosymbol");
            }
        }
        X_UNLOCK;
        if (ndown) {
            if (print) {
                batches++;
                last_batch = now;
                if (batches == 20) rfbLog("active keyboard: last such message for %d secs.\n", 600);
            }
            // idle_reset stays set, so the wait goes on at the next run until no key is down.
            return;
        }
        autorepeat(0, 1);
        idle_reset = 0;
        if (off_msgs < 10 && now > last_off_msg + idle_timeout) {
            rfbLog("active keyboard: turning X autorepeat off.\n");
            off_msgs++;
            last_off_msg = now;
        }
        return;
    }

    // Autorepeat is on although it was turned off here. A negative countdown always passes this
    // test, a positive one is used up step by step, and at 0 the other program is left to win.
    if (current && no_repeat_countdown) {
        if (no_repeat_countdown > 0) {
            rfbLog("Battling with something for -norepeat!! (%d resets left)\n", no_repeat_countdown - 1);
            no_repeat_countdown--;
        } else {
            rfbLog("Battling with something for -norepeat!!\n");
        }
        autorepeat(1, 0);
        autorepeat(0, 0);
    }
}

// Re-reads the pressed keys from the server at most about every ten seconds, and only after three
// seconds without viewer keys, so that it does not interfere with typing.
void check_keycode_state(void) {
    static time_t last_check = 0;
    if (client_count == 0 || unixpw_in_progress || !dpy) return;
    time_t now = time(nullptr);
    if (now > last_check + 10 && now > last_keyboard_input + 3) {
        X_LOCK;
        init_track_keycode_state();
        X_UNLOCK;
        last_check = now;
    }
}

void kbd_release_all_keys(rfbClientPtr cl) {
    if (unixpw_in_progress) {
        rfbLog("kbd_release_all_keys: unixpw_in_progress, skipping.\n");
        return;
    }
    if (cl && cl->viewOnly) return;
    if (!dpy) return;
    X_LOCK;
    // Releases all the keys first; clear_modifiers then asks the server again and lets go of
    // listed modifiers that still read as down.
    clear_keys();
    clear_modifiers(0);
    X_UNLOCK;
}

// The caller holds the X lock.
int sloppy_key_check(int key, rfbBool down, rfbKeySym keysym, int *new_kc) {
    // Only a release can be sloppy. The range test also protects the lookup in keycode_state.
    if (!sloppy_keys || down || !dpy || key < 0 || key > 255) return 0;
    // The key is really down, so this is an ordinary release and needs no substitute.
    if (keycode_state[key]) return 0;
    // A modifier's release must not be taken as the release of some other key.
    if ((keysym >= XK_Shift_L && keysym <= XK_Hyper_R) || (keysym >= 0xfe01 && keysym <= 0xfe13) ||
        keysym == XK_Mode_switch || keysym == XK_Num_Lock)
        return 0;

    bool aside[256] = {false};
    int nmods = track_mod_state(0, FALSE, FALSE);
    // While tracked modifiers are down, their keycodes are set aside so that they do not count as
    // the stuck key.
    if (nmods > 0) {
        for (KeySym ks : simple_mods) {
            KeyCode kc = XKeysymToKeycode(dpy, ks);
            if (kc && keycode_state[kc]) aside[kc] = true;
        }
    }
    int count = 0, other = -1;
    for (int kc = 0; kc < 256; kc++) {
        if (aside[kc] || !keycode_state[kc]) continue;
        count++;
        other = kc;
    }
    // A substitute is chosen only when it is unambiguous. If the release is for keycode 24, which
    // is up, and 38 is the one other key down, 38 is released; with none or two the release stays
    // as it is.
    if (count != 1) return 0;
    if (debug_keyboard)
        fprintf(stderr, "    sloppy_keys: %d/0x%x -> %d/0x%x  (nmods: %d)\n", key, (unsigned)keysym, other,
                (unsigned)XKeycodeToKeysym_wr(dpy, (KeyCode)other, 0), nmods);
    *new_kc = other;
    return 1;
}

// ---------------------------------------------------------------------------
// The remap list.

namespace {

// The letter selects the pair in a "DEAD=" word. Case matters: "d" is the diaeresis and "D" the
// dot above.
struct dead_pair {
    char letter;
    const char *from;
    const char *to;
};
const dead_pair dead_pairs[] = {
    {'g', "grave", "dead_grave"},       {'a', "acute", "dead_acute"},
    {'c', "asciicircum", "dead_circumflex"}, {'t', "asciitilde", "dead_tilde"},
    {'m', "macron", "dead_macron"},     {'b', "breve", "dead_breve"},
    {'D', "abovedot", "dead_abovedot"}, {'d', "diaeresis", "dead_diaeresis"},
    {'o', "degree", "dead_abovering"},  {'A', "doubleacute", "dead_doubleacute"},
    {'r', "caron", "dead_caron"},       {'e', "cedilla", "dead_cedilla"},
};

// Adds at the end, which keeps the order of the lines; apply_remap takes the first match, so an
// earlier line wins over a later one for the same key. If the allocation fails the entry is left
// out.
void append_remap(keyremap_t **list, KeySym before, KeySym after, int isbutton) {
    keyremap_t *r = static_cast<keyremap_t *>(calloc(1, sizeof(keyremap_t)));
    if (!r) return;
    r->before = before;
    r->after = after;
    r->isbutton = isbutton;
    keyremap_t **tail = list;
    while (*tail) tail = &(*tail)->next;
    *tail = r;
}

KeySym remap_word(const char *w) {
    // Hexadecimal words are taken as keysym values directly: "0xff0d" becomes 65293. Other words
    // must be X keysym names, and an unknown one gives NoSymbol.
    if (w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) return (KeySym)strtoul(w + 2, nullptr, 16);
    return XStringToKeysym(w);
}

// One "before after" line; -1 when it lacks two words.
int remap_line(const char *line, keyremap_t **list) {
    char w1[256], w2[256];
    if (sscanf(line, "%255s %255s", w1, w2) != 2) return -1;
    KeySym before = remap_word(w1);
    KeySym after = remap_word(w2);
    int isbutton = 0;
    bool hex2 = w2[0] == '0' && (w2[1] == 'x' || w2[1] == 'X');
    // "Button13" stores 13 with isbutton set, and the digits are taken apart later, when the key
    // is pressed. Real keysym names have been tried first.
    if (after == NoSymbol && !hex2 && strncmp(w2, "Button", 6) == 0 && w2[6] >= '0' && w2[6] <= '9') {
        after = strtoul(w2 + 6, nullptr, 10);
        isbutton = 1;
    }
    bool ok = before && after;
    // Mapping to NoSymbol or None is valid and stores 0, which makes keyboard() ignore the key.
    if (!ok && (strcasecmp(w2, "NoSymbol") == 0 || strcasecmp(w2, "None") == 0)) {
        after = 0;
        isbutton = 0;
        ok = true;
    }
    if (!ok) {
        rfbLog("warning: skipping invalid remap line: %s\n", line);
        // An unknown name costs only its own line: 0 lets the parser go on, while a line without
        // two words makes it reject the whole text.
        return 0;
    }
    rfbLog("remapping: (%s, 0x%x) -> (%s, 0x%x) isbtn=%d\n", w1, (unsigned)before, w2, (unsigned)after, isbutton);
    append_remap(list, before, after, isbutton);
    return 0;
}

bool keysym_on_any_key(KeySym ks) {
    if (!dpy) return false;
    bool found = false;
    X_LOCK;
    if (XKeysymToKeycode(dpy, ks)) found = true;
    // XKeysymToKeycode may miss keysyms in further groups, so with XKB four groups of eight levels
    // are searched as well.
    if (!found && xkb_present) {
        int minkc, maxkc;
        XDisplayKeycodes(dpy, &minkc, &maxkc);
        for (int kc = minkc; kc <= maxkc && !found; kc++) {
            for (int g = 0; g < 4 && !found; g++) {
                for (int l = 0; l < 8 && !found; l++) found = XkbKeycodeToKeysym(dpy, (KeyCode)kc, g, l) == ks;
            }
        }
    }
    X_UNLOCK;
    return found;
}

void dead_keysyms_into(const char *str, keyremap_t **list) {
    std::string word = str;
    auto add = [&](const dead_pair &p) {
        std::string line = std::string(p.from) + " " + p.to;
        remap_line(line.c_str(), list);
    };
    // "DEAD=missing" has to be tested before the general "DEAD=" form, which would read its
    // letters as choices and add the "m" and "g" pairs. "DEAD=ga" adds grave and then acute.
    if (word == "DEAD") {
        for (const dead_pair &p : dead_pairs) add(p);
    } else if (word == "DEAD=missing") {
        for (const dead_pair &p : dead_pairs) {
            KeySym ks = XStringToKeysym(p.from);
            // Without a display keysym_on_any_key reports false, so all the pairs count as
            // missing.
            if (ks != NoSymbol && !keysym_on_any_key(ks)) add(p);
        }
    } else if (word.rfind("DEAD=", 0) == 0) {
        for (size_t i = 5; i < word.size(); i++) {
            for (const dead_pair &p : dead_pairs) {
                if (p.letter == word[i]) add(p);
            }
        }
    }
}

// Refuses a value: fatal while starting, otherwise the old list stays.
int refuse_remap(const char *accepted) {
    // During start-up a bad value ends the server.
    if (!keyboard_initialized) clean_up_exit(1);
    // remap_file goes back to the last accepted value, so that the option agrees with the list
    // still in use. It gets its own copy, since the accepted string belongs to initialize_remap.
    if (remap_file != accepted) {
        free(remap_file);
        remap_file = accepted ? strdup(accepted) : nullptr;
    }
    return -1;
}

}  // namespace

void free_remap_list(keyremap_t *list) {
    while (list) {
        // The link has to be read before its node is freed.
        keyremap_t *next = list->next;
        free(list);
        list = next;
    }
}

// Builds a new list and leaves the live one alone. On success it returns 0 and the caller owns the
// list; at a line without two words it returns -1, with that line in err and the partial list
// freed.
int parse_remap_text(const char *text, keyremap_t **list, char *err, int errlen) {
    *list = nullptr;
    const char *p = text;
    while (*p) {
        // Lines of at most 255 characters, as fgets into a 256-byte buffer.
        std::string line;
        while (*p && line.size() < 255) {
            char c = *p++;
            line += c;
            if (c == '\n') break;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        line = line.substr(start);
        // A "#" anywhere discards the whole line, not just the text after it.
        if (line.empty() || line.find('#') != std::string::npos) continue;

        if (line.rfind("DEAD", 0) == 0) {
            size_t ws = line.find_first_of(" \t");
            // Only the first word of a DEAD line counts, so text after a blank is ignored.
            if (ws != std::string::npos) line.resize(ws);
            dead_keysyms_into(line.c_str(), list);
            continue;
        }
        // Only the first dash becomes a separator, which lets "a-b" be written like "a b".
        size_t dash = line.find('-');
        if (dash != std::string::npos) line[dash] = ' ';
        if (remap_line(line.c_str(), list) < 0) {
            snprintf(err, errlen, "%s", line.c_str());
            free_remap_list(*list);
            *list = nullptr;
            return -1;
        }
    }
    return 0;
}

int initialize_remap(char *infile) {
    // A private copy of the last value that parsed, kept so that a refused value can be undone.
    static char *accepted = nullptr;
    InputHold hold;  // the key hook walks the list under it

    // An empty value removes all remaps and is not an error.
    if (!infile || !*infile) {
        free_remap_list(keyremaps);
        keyremaps = nullptr;
        free(accepted);
        accepted = nullptr;
        return 0;
    }

    std::string text;
    FILE *in = fopen(infile, "r");
    if (in) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), in)) > 0) text.append(buf, n);
        fclose(in);
    } else {
        int err = errno;
        // The value is tried as a file first. Only when it cannot be opened, and has a dash or
        // starts with DEAD, is it read as inline text; otherwise the failed open is reported.
        if (strncmp(infile, "DEAD", 4) != 0 && !strchr(infile, '-')) {
            if (!keyboard_initialized) log_enable(1);
            rfbLog("remap: cannot open: %s\n", infile);
            // Logging can change errno, so the reason for the failed open is put back before
            // rfbLogPerror prints it.
            errno = err;
            rfbLogPerror("fopen");
            return refuse_remap(accepted);
        }
        // The inline form: "a-b,c-d" or "DEAD=..." words.
        for (const char *q = infile; *q; q++) {
            char c = *q;
            // "a-b,c-d" becomes the two lines "a b" and "c d", the same form that a file has.
            if (c == '-') {
                c = ' ';
            } else if (c == ' ' || c == ',' || c == '\t') {
                c = '\n';
            }
            text += c;
        }
        text += '\n';
    }

    keyremap_t *list = nullptr;
    char bad[300] = "";
    if (parse_remap_text(text.c_str(), &list, bad, sizeof(bad)) < 0) {
        if (!keyboard_initialized) log_enable(1);
        rfbLog("remap: invalid line: %s\n", bad);
        return refuse_remap(accepted);
    }

    // The old list is freed only after the new one has parsed in full, so a bad value leaves the
    // working remaps in place.
    free_remap_list(keyremaps);
    keyremaps = list;
    // infile may be the accepted copy itself, and freeing it first would leave strdup reading
    // freed memory.
    if (accepted != infile) {
        free(accepted);
        accepted = strdup(infile);
    }
    return 0;
}

// Appends one line straight to the live list, so an earlier entry for the same key still takes
// precedence.
int add_remap(char *line) {
    if (remap_line(line, &keyremaps) < 0) {
        if (!keyboard_initialized) log_enable(1);
        rfbLog("remap: invalid line: %s\n", line);
        if (!keyboard_initialized) clean_up_exit(1);
        return -1;
    }
    return 0;
}

// A string that is none of the DEAD forms adds nothing.
void add_dead_keysyms(char *str) { dead_keysyms_into(str, &keyremaps); }

// The caller sets isbutton to 0 beforehand, since neither argument is touched when no entry
// matches.
void apply_remap(rfbKeySym *keysym, int *isbutton) {
    // The first match ends the search and its result is not looked up again: with a to b and b to
    // c in the list, "a" gives "b".
    for (keyremap_t *r = keyremaps; r; r = r->next) {
        if (r->before != *keysym) continue;
        if (debug_keyboard) {
            X_LOCK;
            const char *from = XKeysymToString(*keysym);
            const char *to = r->isbutton ? "button" : XKeysymToString(r->after);
            rfbLog("keyboard(): remapping keysym: 0x%x \"%s\" -> 0x%x \"%s\"\n", (unsigned)*keysym,
                   from ? from : "null", (unsigned)r->after, to ? to : "null");
            X_UNLOCK;
        }
        *keysym = (rfbKeySym)r->after;
        *isbutton = r->isbutton;
        return;
    }
}
