// Keysym injection through the XKEYBOARD map.

#include "xkb_inject.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cleanup.h"
#include "connections.h"
#include "keyboard.h"
#include "options.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "util.h"
#include "win_utils.h"
#include "xwrappers.h"

namespace {

// Core keycodes fit in a byte and XKB allows at most four groups, so those two sizes cover the
// whole range. Shift levels past the eighth are not looked at.
constexpr int NKC = 256, NGRP = 4, NLVL = 8;

// This table and the next three share one index, [keycode][group][level], and are rebuilt together
// by initialize_xkb_modtweak.
KeySym xkbkeysyms[NKC][NGRP][NLVL];
// The modifier mask that the cell's keysym is bound to, 0 if it is no modifier, -1 if the cell is
// empty.
int xkbmodifiers[NKC][NGRP][NLVL];
// The modifier bits that must be on for the cell's keysym to come out. -1 means no such state was
// found, and xkb_tweak_keyboard passes over the cell.
int xkbstate[NKC][NGRP][NLVL];
// The bits that XKB consumes when it picks the level. Despite the name, a bit set here is one that
// counts: bits that are clear are left out of the comparison with the current state.
int xkbignore[NKC][NGRP][NLVL];
int multi_key[NKC], shift_keys[NKC];
unsigned char skipkeycode[NKC];
// The bounds start out crossed, so scans from kc_min to kc_max find nothing until the tables have
// been filled.
int kc_min = NKC, kc_max = 0, grp_max = 0, lvl_max = 0;
// The order in which find_modifier_key visits keycodes: the identity, except for one possible swap
// made by initialize_xkb_modtweak.
int kc_vec[NKC];
// A private copy of the last list that parsed, kept so that a bad list set later can be rolled
// back.
char *accepted_skip_keycodes = nullptr;

bool is_shift(KeySym ks) { return ks == XK_Shift_L || ks == XK_Shift_R; }

struct candidate {
    int kc, grp, lvl, state, ignore;
};

// Scans the tables for the modifier key that changes one modifier bit.
int find_modifier_key(unsigned int bit, int need, const int *keystate, bool caps_case) {
    // Returns the first usable keycode whose present state differs from need: an up key if the bit
    // must go on, a down key if it must go off. -1 means no such key, and the caller then leaves
    // that bit alone.
    for (int v = 0; v < NKC; v++) {
        int kc = kc_vec[v];
        if (kc < kc_min || kc > kc_max) continue;
        for (int g = 0; g <= grp_max; g++) {
            for (int l = 0; l <= lvl_max; l++) {
                KeySym ks = xkbkeysyms[kc][g][l];
                // The mask must equal the bit exactly, so a keysym bound to two modifiers at once
                // is not used.
                if (ks == NoSymbol || xkbmodifiers[kc][g][l] != (int)bit) continue;
                bool usable = is_shift(ks) || ks == XK_ISO_Level3_Shift || ks == XK_Mode_switch;
                // With Caps Lock on and a capital wanted, the Shift keys are ruled out so that no
                // Shift is pressed on top of the lock, which can already produce the capital.
                if (caps_case) {
                    if (is_shift(ks)) usable = false;
                    if (ks == XK_Caps_Lock) usable = true;
                }
                if (!usable) continue;
                if (debug_keyboard > 1) {
                    fprintf(stderr, "    === for mod=%s found kc=%03d/G%d/L%d it is %d %s skip=%d (%s)\n",
                            bitprint(bit, 8), kc, g, l, keystate[kc], keystate[kc] ? "down" : "up", skipkeycode[kc],
                            keysym_name(ks));
                }
                if (skipkeycode[kc]) continue;
                if (keystate[kc] != need) {
                    if (debug_keyboard > 1)
                        fprintf(stderr, "    >>> we choose kc=%03d=0x%02x to change it to: %d %s\n", kc, kc, need,
                                keysym_name(ks));
                    return kc;
                }
            }
        }
    }
    return -1;
}

}  // namespace

int apply_skip_keycodes(void) {
    // Parsed into a local array, so a list that fails halfway never reaches skipkeycode.
    unsigned char skip[NKC];
    char bad[256] = "";
    if (parse_skip_keycodes(skip_keycodes, skip, bad, sizeof(bad)) < 0) {
        if (!keyboard_initialized) log_enable(1);
        rfbLog("invalid skip_keycodes: %s %s\n", skip_keycodes, bad);
        // A bad list is fatal only while the keyboard is not yet initialized.
        if (!keyboard_initialized) clean_up_exit(1);
        // Refused at run time: the previous list stays in force.
        free(skip_keycodes);
        skip_keycodes = accepted_skip_keycodes ? strdup(accepted_skip_keycodes) : nullptr;
        return -1;
    }
    memcpy(skipkeycode, skip, sizeof(skipkeycode));
    // The two strings are separate copies, each freed on its own; the test keeps a shared pointer
    // from being freed and then read.
    if (accepted_skip_keycodes != skip_keycodes) {
        free(accepted_skip_keycodes);
        accepted_skip_keycodes = skip_keycodes ? strdup(skip_keycodes) : nullptr;
    }
    return 0;
}

// Sets skip[n] to 1 for each keycode n listed in str, separated by commas or white space. A null
// str gives an empty set and 0. The first word that does not start with a digit or is above 255 is
// copied to bad and gives -1, with skip then partly filled. skip must have room for 256 entries.
int parse_skip_keycodes(const char *str, unsigned char *skip, char *bad, int badlen) {
    memset(skip, 0, NKC);
    if (!str) return 0;
    std::string s = str;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find_first_of(", \t\n\r", pos);
        if (end == std::string::npos) end = s.size();
        std::string word = s.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        // A decimal number from the word's start ("00012" is 12); held at
        // 256 once past the range so that long words cannot overflow.
        long n = -1;
        if (isdigit((unsigned char)word[0])) {
            n = 0;
            for (size_t i = 0; i < word.size() && isdigit((unsigned char)word[i]); i++) {
                n = n * 10 + (word[i] - '0');
                // For "3000" n runs 3, 30, 300 held at 256, then 2560 held at 256, and the word is
                // refused.
                if (n > 255) n = 256;
            }
        }
        if (n < 0 || n > 255) {
            snprintf(bad, badlen, "%s", word.c_str());
            return -1;
        }
        skip[n] = 1;
    }
    return 0;
}

// Rebuilds the tables from the server's current map and then applies the skip list. Everything is
// reset first, so cells from an earlier map do not linger when the keyboard changes.
void initialize_xkb_modtweak(void) {
    if (!dpy) return;

    for (int kc = 0; kc < NKC; kc++) {
        multi_key[kc] = shift_keys[kc] = 0;
        kc_vec[kc] = kc;
        for (int g = 0; g < NGRP; g++) {
            for (int l = 0; l < NLVL; l++) {
                xkbkeysyms[kc][g][l] = NoSymbol;
                xkbmodifiers[kc][g][l] = -1;
                xkbstate[kc][g][l] = -1;
                xkbignore[kc][g][l] = -1;
            }
        }
    }
    kc_min = NKC;
    kc_max = grp_max = lvl_max = 0;

    if (debug_keyboard) rfbLog("initialize_xkb_modtweak: XKB keycode -> keysyms mapping info:\n");

    X_LOCK;
    int first_modesw = 0, first_level3 = 0;
    unsigned int modesw_mods = XkbKeysymToModifiers(dpy, XK_Mode_switch);
    for (int kc = 0; kc < NKC; kc++) {
        for (int g = 0; g < NGRP; g++) {
            for (int l = 0; l < NLVL; l++) {
                KeySym ks = XkbKeycodeToKeysym(dpy, (KeyCode)kc, g, l);
                xkbkeysyms[kc][g][l] = ks;
                if (ks == NoSymbol) continue;
                if (ks == XK_Multi_key) multi_key[kc] = 1;
                if (is_shift(ks)) shift_keys[kc] = 1;
                // Keycode 0 is not a valid X keycode, so 0 can stand for "not found yet" here.
                if (ks == XK_Mode_switch && !first_modesw) first_modesw = kc;
                if (ks == XK_ISO_Level3_Shift && !first_level3) first_level3 = kc;
                if (kc < kc_min) kc_min = kc;
                if (kc > kc_max) kc_max = kc;
                if (g > grp_max) grp_max = g;
                if (l > lvl_max) lvl_max = l;
                xkbmodifiers[kc][g][l] = (int)XkbKeysymToModifiers(dpy, ks);

                int first_state = -1;
                unsigned int first_consumed = 0;
                // Tries all 256 combinations of the eight modifier bits from the lowest up and
                // stops at the first that yields the keysym. If "A" sits on a key that consumes
                // Shift and Lock (0x03), state 0x00 gives "a" and 0x01 gives "A", so the cell gets
                // state 0x01 and ignore 0x03.
                for (int state = 0; state < 256; state++) {
                    unsigned int consumed = 0;
                    KeySym out = NoSymbol;
                    if (!XkbLookupKeySym(dpy, (KeyCode)kc, (unsigned)state, &consumed, &out)) continue;
                    // The first lookup that succeeds is remembered whatever keysym it gave, as the
                    // base for the second-group fallback below.
                    if (first_state < 0) {
                        first_state = state;
                        first_consumed = consumed;
                    }
                    if (out == ks) {
                        // Bits that were not consumed had no part in the result, so they are
                        // masked out of the required state.
                        xkbstate[kc][g][l] = (int)(state & consumed);
                        xkbignore[kc][g][l] = (int)consumed;
                        break;
                    }
                }
                if (xkbstate[kc][g][l] < 0 && g == 1) {
                    // The second group is reached through Mode_switch.
                    unsigned int st = first_state < 0 ? 0 : (unsigned)first_state;
                    xkbstate[kc][g][l] = (int)((st & first_consumed) | modesw_mods);
                    xkbignore[kc][g][l] = (int)(first_consumed | modesw_mods);
                }
                if (debug_keyboard) {
                    fprintf(stderr, "  %03d  G%d L%d  mod=%s ", kc, g + 1, l + 1,
                            bitprint((unsigned)xkbmodifiers[kc][g][l], 8));
                    fprintf(stderr, "state=%s ", bitprint((unsigned)xkbstate[kc][g][l], 8));
                    fprintf(stderr, "ignore=%s ", bitprint((unsigned)xkbignore[kc][g][l], 8));
                    fprintf(stderr, " ks=0x%08lx \"%s\"\n", (unsigned long)ks, keysym_name(ks));
                }
            }
        }
    }
    X_UNLOCK;

    // If the Mode_switch key has the lower keycode, the two trade places in the scan order, so
    // find_modifier_key comes to ISO_Level3_Shift first.
    if (first_modesw && first_level3 && first_modesw < first_level3) {
        kc_vec[first_modesw] = first_level3;
        kc_vec[first_level3] = first_modesw;
    }
    apply_skip_keycodes();
    if (debug_keyboard) fprintf(stderr, "grp_max=%d lvl_max=%d\n", grp_max, lvl_max);
}

// Turns one viewer keysym into fake key events. A press picks a keycode, sets the modifiers it
// needs, presses the key and puts the modifiers back at once; a release only has to find the
// keycode that is down. The X lock is held from here to every later return, so each exit must
// release it.
void xkb_tweak_keyboard(rfbBool down, rfbKeySym keysym, rfbClientPtr client) {
    static bool first = true;
    static int klast = 3, khints = 1, anydown = 1;
    // Scores from the last ambiguous press of each keysym below 256, used to find the same key on
    // release; -1 means no score.
    static std::vector<short> score_hint;  // [keysym 0..255][keycode 0..255]
    static long ncalls = 0;
    static KeySym Ks_last_down[10];
    static KeyCode Kc_last_down[10];

    if (!dpy) return;

    X_LOCK;
    if (first) {
        if (const char *s = getenv("KEYSDOWN")) {
            klast = atoi(s);
            // The upper limit is the length of the two Last_down arrays, which the release search
            // indexes up to klast - 1.
            if (klast < 1) klast = 1;
            if (klast > 10) klast = 10;
        }
        if (getenv("NOKEYHINTS")) khints = 0;
        if (getenv("NOANYDOWN")) anydown = 0;
        if (khints) score_hint.assign(256 * 256, -1);
        memset(Ks_last_down, 0, sizeof(Ks_last_down));
        memset(Kc_last_down, 0, sizeof(Kc_last_down));
        first = false;
    }
    ncalls++;
    // Every hundredth call wipes the hints, so old scores do not build up.
    if (khints && ncalls % 100 == 0) std::fill(score_hint.begin(), score_hint.end(), (short)-1);

    int dev = kbd_device(client);
    if (debug_keyboard > 1)
        fprintf(stderr, "----------start-xkb_tweak_keyboard (%s) --------\n", down ? "DOWN" : "UP");
    if (debug_keyboard)
        rfbLog("xkb_tweak_keyboard: %s keysym=0x%x \"%s\"\n", down ? "down" : "up", (int)keysym, keysym_name(keysym));

    std::vector<candidate> cands;
    // Collects at most one candidate per keycode: the first match by group, then by level. got
    // ends both inner loops.
    for (int kc = kc_min; kc <= kc_max; kc++) {
        bool got = false;
        for (int g = 0; g <= grp_max && !got; g++) {
            for (int l = 0; l <= lvl_max && !got; l++) {
                if (xkbkeysyms[kc][g][l] != (KeySym)keysym || xkbstate[kc][g][l] < 0) continue;
                if (skipkeycode[kc]) {
                    if (debug_keyboard) fprintf(stderr, "    xxx skipping keycode: %d G%d/L%d\n", kc, g + 1, l + 1);
                    continue;
                }
                cands.push_back({kc, g, l, xkbstate[kc][g][l], xkbignore[kc][g][l]});
                got = true;
                if (debug_keyboard > 1) {
                    fprintf(stderr, "  got match kc=%03d=0x%02x G%d L%d  ks=0x%x \"%s\"  (basesym: \"%s\")\n", kc, kc,
                            g + 1, l + 1, (unsigned)keysym, keysym_name(keysym),
                            keysym_name(XkbKeycodeToKeysym(dpy, (KeyCode)kc, 0, 0)));
                    fprintf(stderr, "    need state: %s\n", bitprint((unsigned)xkbstate[kc][g][l], 8));
                    fprintf(stderr, "    ignorable : %s\n", bitprint((unsigned)xkbignore[kc][g][l], 8));
                }
            }
        }
    }

    XkbStateRec st;
    memset(&st, 0, sizeof(st));
    // In multi-pointer mode the state is read from the viewer's own keyboard, as the core keyboard
    // may have other modifiers down.
    XkbGetState(dpy, (use_multipointer && dev >= 0) ? (unsigned)dev : XkbUseCoreKbd, &st);
    if (debug_keyboard > 1) {
        fprintf(stderr, "    --- current mod state:\n");
        fprintf(stderr, "    mods      : %s\n", bitprint(st.mods, 8));
        fprintf(stderr, "    base_mods : %s\n", bitprint(st.base_mods, 8));
        fprintf(stderr, "    latch_mods: %s\n", bitprint(st.latched_mods, 8));
        fprintf(stderr, "    lock_mods : %s\n", bitprint(st.locked_mods, 8));
        fprintf(stderr, "    compat    : %s\n", bitprint(st.compat_state, 8));
    }

    if (cands.empty()) {
        int added = 0;
        if (keysym && add_keysyms && !is_unaddable_modifier(keysym)) added = add_keysym(keysym);
        if (!added) {
            if (debug_keyboard)
                fprintf(stderr, "    *** NO key found for: 0x%x %s  *keystroke ignored*\n", (unsigned)keysym,
                        keysym_name(keysym));
            X_UNLOCK;
            return;
        }
        // A keysym just added to the map is taken as group 0, level 0 with no bits that count, so
        // no modifiers are changed for it.
        cands.push_back({added, 0, 0, 0, 0});
    }

    size_t pick = 0;
    // Picks the candidate that needs the fewest modifier changes. Each wrong bit costs 100, more
    // than group and level can add up to (at most 3 + 14), so these only break ties. If Shift is
    // down and both keys consume it, "<" at level 1 scores 2 and "<" at level 0 scores 100, so the
    // first wins. On equal scores the lower keycode stays.
    if (cands.size() > 1 && down) {
        int best = -1;
        bool hints = khints && keysym < 256;
        // The keysym's whole row is cleared first, so candidates from an earlier press cannot be
        // mistaken for this one's.
        if (hints) std::fill(score_hint.begin() + keysym * 256, score_hint.begin() + keysym * 256 + 256, (short)-1);
        for (size_t i = 0; i < cands.size(); i++) {
            const candidate &c = cands[i];
            int diff = 0;
            for (int b = 0; b < 8; b++) {
                unsigned bit = 1u << b;
                if (!(c.ignore & bit)) continue;
                if ((st.mods & bit) != (c.state & bit)) diff++;
            }
            int score = c.grp + 2 * c.lvl + 100 * diff;
            if (hints) score_hint[keysym * 256 + c.kc] = (short)score;
            if (debug_keyboard > 1) fprintf(stderr, "    *** score for keycode %03d: %4d\n", c.kc, score);
            if (best < 0 || score < best) {
                best = score;
                pick = i;
            }
        }
    } else if (cands.size() > 1) {
        // Releasing a keycode other than the one pressed would leave a key stuck down, and the
        // modifiers may have changed since the press, so scoring afresh could choose wrongly. The
        // steps below go from the best evidence to the weakest, each running only if found is
        // still negative.
        int found = -1;
        if (khints && keysym < 256) {
            int best = -1;
            bool abandon = false;
            for (size_t i = 0; i < cands.size() && !abandon; i++) {
                if (!keycode_state[cands[i].kc]) continue;
                short s = score_hint[keysym * 256 + cands[i].kc];
                // A key that is down but has no score makes the comparison incomplete, so the
                // hints are given up altogether and the next method is tried.
                if (s < 0) {
                    abandon = true;
                } else if (found < 0 || s < best) {
                    best = s;
                    found = (int)i;
                }
            }
            if (abandon) found = -1;
            if (found >= 0 && debug_keyboard > 1)
                fprintf(stderr, "    UP: found via score_hint, s/l=%d/%d\n", best, cands[found].lvl + 1);
        }
        // Searches the recent presses from the oldest of the klast entries to the newest for this
        // keysym, and accepts a keycode only if it is still marked down.
        for (int i = klast - 1; i >= 0 && found < 0; i--) {
            if (Ks_last_down[i] != (KeySym)keysym) continue;
            for (size_t j = 0; j < cands.size(); j++) {
                if (cands[j].kc == Kc_last_down[i] && keycode_state[cands[j].kc]) {
                    found = (int)j;
                    if (debug_keyboard > 1) fprintf(stderr, "    UP: found via klast, i=%d\n", i);
                    break;
                }
            }
        }
        // Among the candidates that are down, takes the one holding the keysym in the lowest
        // column of the core map.
        if (found < 0 && anydown) {
            int lowest = -1;
            for (size_t j = 0; j < cands.size(); j++) {
                if (!keycode_state[cands[j].kc]) continue;
                for (int idx = 0; idx < 8; idx++) {
                    if (XKeycodeToKeysym_wr(dpy, (KeyCode)cands[j].kc, idx) != (KeySym)keysym) continue;
                    if (lowest < 0 || idx < lowest) {
                        lowest = idx;
                        found = (int)j;
                    }
                    break;
                }
            }
            if (found >= 0 && debug_keyboard > 1) fprintf(stderr, "    UP: found via downlist, l=%d\n", lowest);
        }
        for (size_t j = 0; j < cands.size() && found < 0; j++) {
            if (keycode_state[cands[j].kc]) {
                found = (int)j;
                if (debug_keyboard > 1) fprintf(stderr, "    UP: set to first one down, kc_f[%d]!!\n", (int)j);
            }
        }
        if (found < 0) {
            found = 0;
            if (debug_keyboard > 1) fprintf(stderr, "    UP: set to first one at all, kc_f[0]!!\n");
        }
        pick = (size_t)found;
    }

    if (cands.size() > 1 && debug_keyboard) {
        fprintf(stderr, "    *** found more than one keycode: ");
        for (const candidate &c : cands) fprintf(stderr, "%03d ", c.kc);
        for (const candidate &c : cands) fprintf(stderr, " \"%s\"", keysym_name(XkbKeycodeToKeysym(dpy, (KeyCode)c.kc, 0, 0)));
        fprintf(stderr, ", picked this one: %03d  (last down: %03d)\n", cands[pick].kc, (int)Kc_last_down[0]);
    }

    candidate chosen = cands[pick];
    int kc = chosen.kc;
    // Only the keycode may be replaced; the modifier needs still come from the chosen candidate.
    if (sloppy_keys) {
        int other;
        if (sloppy_key_check(kc, down, keysym, &other)) kc = other;
    }

    // No modifier work on release: the press already put the modifiers back.
    if (!down) {
        XTestFakeKeyEvent_wr(dpy, dev, (KeyCode)kc, False, 0);
        X_UNLOCK;
        return;
    }

    // Moves the history from the far end so that no entry is overwritten before it is copied;
    // index 0 is the newest press.
    for (int i = 9; i > 0; i--) {
        Ks_last_down[i] = Ks_last_down[i - 1];
        Kc_last_down[i] = Kc_last_down[i - 1];
    }
    Ks_last_down[0] = keysym;
    Kc_last_down[0] = (KeyCode)kc;

    int keystate[256];
    get_keystate(keystate);

    // Which modifier bits must change for the chosen entry.
    int needmods[8], modkc[8];
    // Fills needmods with 1 for a bit to turn on, 0 for one to turn off and -1 for no change. With
    // mods 0x01, state 0x80 and ignore 0x81, bit 0 gets 0, bit 7 gets 1 and the rest stay -1.
    for (int b = 0; b < 8; b++) {
        needmods[b] = -1;
        modkc[b] = -1;
        unsigned bit = 1u << b;
        if (!(chosen.ignore & bit)) {
            if (debug_keyboard > 1)
                fprintf(stderr, "    +++ needmods: mod=%d is OK  (%s)\n", b,
                        (st.mods & bit) ? "bitset+ignorable" : "ignorable");
            continue;
        }
        if ((st.mods & bit) == (chosen.state & bit)) {
            if (debug_keyboard > 1) fprintf(stderr, "    +++ needmods: mod=%d is OK  (%s)\n", b, "bitset");
            continue;
        }
        needmods[b] = (chosen.state & bit) ? 1 : 0;
        if (debug_keyboard > 1)
            fprintf(stderr, "    +++ needmods: mod=%d %s need it to be: %d %s\n", b, bitprint(st.mods, 8),
                    needmods[b], needmods[b] ? "down" : "up");
    }

    // Restricted to the capitals A to Z with Lock really locked, not merely held.
    bool caps_case = watch_capslock && (st.locked_mods & LockMask) && keysym >= XK_A && keysym <= XK_Z;
    for (int b = 0; b < 8; b++) {
        if (needmods[b] < 0) continue;
        modkc[b] = find_modifier_key(1u << b, needmods[b], keystate, caps_case);
    }

    // Shift held while a key that also carries Multi_key goes down would
    // start a compose sequence; lift it around the modifier presses.
    int shift_guard = -1;
    // Bit 0 is Shift. If Shift has to change anyway, the guard is not used and the normal steps
    // below handle it.
    if (needmods[0] < 0) {
        bool multi = false;
        for (int b = 0; b < 8; b++) {
            if (needmods[b] == 1 && modkc[b] >= 0 && multi_key[modkc[b]]) multi = true;
        }
        if (multi) {
            for (int k = kc_min; k <= kc_max; k++) {
                if (shift_keys[k] && keystate[k] && !skipkeycode[k]) {
                    shift_guard = k;
                    break;
                }
            }
        }
    }

    if (shift_guard >= 0) {
        if (debug_keyboard > 1)
            fprintf(stderr, "    ^^^ trying to avoid inadvertent Multi_key from Shift (doing %03d up now)\n",
                    shift_guard);
        XTestFakeKeyEvent_wr(dpy, dev, (KeyCode)shift_guard, False, 0);
    }
    // Releases come before presses, so an unwanted modifier is already up when the needed ones go
    // down.
    for (int b = 7; b >= 0; b--) {
        if (needmods[b] == 0 && modkc[b] >= 0) XTestFakeKeyEvent_wr(dpy, dev, (KeyCode)modkc[b], False, 0);
    }
    for (int b = 7; b >= 0; b--) {
        if (needmods[b] == 1 && modkc[b] >= 0) XTestFakeKeyEvent_wr(dpy, dev, (KeyCode)modkc[b], True, 0);
    }
    if (shift_guard >= 0) {
        if (debug_keyboard > 1)
            fprintf(stderr, "    vvv trying to avoid inadvertent Multi_key from Shift (doing %03d down now)\n",
                    shift_guard);
        // Shift goes back down before the key itself, because the chosen entry was matched against
        // a state that includes it.
        XTestFakeKeyEvent_wr(dpy, dev, (KeyCode)shift_guard, True, 0);
    }
    XTestFakeKeyEvent_wr(dpy, dev, (KeyCode)kc, True, 0);
    // Undoes the changes in reverse: first the modifiers pressed here go up, then those released
    // go down again. The key stays down until the viewer's release arrives.
    for (int b = 0; b < 8; b++) {
        if (needmods[b] == 1 && modkc[b] >= 0) XTestFakeKeyEvent_wr(dpy, dev, (KeyCode)modkc[b], False, 0);
    }
    for (int b = 0; b < 8; b++) {
        if (needmods[b] == 0 && modkc[b] >= 0) XTestFakeKeyEvent_wr(dpy, dev, (KeyCode)modkc[b], True, 0);
    }
    X_UNLOCK;
}

// Turns on use_xkb_modtweak if the core map serves a set of common ASCII symbols worse than the
// XKB map does. It does nothing if the choice is already made: modifier tweaking off, got_noxkb
// set or the mode already on.
void switch_to_xkb_if_better(void) {
    static const KeySym must_have[28] = {
        XK_exclam,     XK_at,           XK_numbersign, XK_dollar,    XK_percent,   XK_ampersand, XK_asterisk,
        XK_parenleft,  XK_parenright,   XK_underscore, XK_plus,      XK_minus,     XK_equal,     XK_bracketleft,
        XK_bracketright, XK_braceleft,  XK_braceright, XK_bar,       XK_backslash, XK_semicolon, XK_colon,
        XK_quotedbl,   XK_comma,        XK_period,     XK_less,      XK_greater,   XK_slash,     XK_question};

    if (!use_modifier_tweak || got_noxkb || use_xkb_modtweak) return;
    if (!dpy) return;

    X_LOCK;
    int minkc, maxkc, per;
    XDisplayKeycodes(dpy, &minkc, &maxkc);
    KeySym *raw = XGetKeyboardMapping(dpy, (KeyCode)minkc, maxkc - minkc + 1, &per);
    if (!raw) {
        X_UNLOCK;
        return;
    }
    // map is one flat array with per keysyms per keycode. With minkc 8 and per 7, the row of
    // keycode 38 starts at index 30 * 7 = 210. It is a copy because the rows are edited below.
    std::vector<KeySym> map(raw, raw + (size_t)(maxkc - minkc + 1) * per);
    XFree(raw);
    for (int kc = minkc; kc <= maxkc; kc++) {
        KeySym *row = &map[(size_t)(kc - minkc) * per];
        // The core protocol lets a row list a letter once and implies its other case; here the
        // pair is written out, so "a" alone becomes "a", "A".
        if (per < 2 || row[1] != NoSymbol) continue;
        KeySym lower, upper;
        XConvertCase(row[0], &lower, &upper);
        if (lower != upper) {
            row[0] = lower;
            row[1] = upper;
        }
    }

    bool core_has[28], xkb_has[28];
    int core_missing = 0, high = 0;
    for (int n = 0; n < 28; n++) {
        core_has[n] = false;
        if (debug_keyboard > 1) fprintf(stderr, "  %d=0x%lx", n, (unsigned long)must_have[n]);
        for (int kc = minkc; kc <= maxkc; kc++) {
            for (int j = 0; j < per; j++) {
                KeySym ks = map[(size_t)(kc - minkc) * per + j];
                // Only the first four columns count as reachable without XKB. Used cells beyond
                // them are counted in the first pass alone, or each would be counted once per
                // symbol.
                if (j > 3) {
                    if (n == 0 && ks != NoSymbol) {
                        high++;
                        if (debug_keyboard > 1)
                            fprintf(stderr, "- high keysym mapping: at %3d j=%d '%s'\n", kc, j, keysym_name(ks));
                    }
                    continue;
                }
                if (ks == must_have[n]) {
                    if (debug_keyboard > 1 && !core_has[n])
                        fprintf(stderr, "- at %3d j=%d found '%s'\n", kc, j, keysym_name(ks));
                    core_has[n] = true;
                }
            }
        }
        if (!core_has[n]) {
            core_missing++;
            if (debug_keyboard > 1)
                fprintf(stderr, "- did not find 0x%lx '%s'\tKs2Kc: %d\n", (unsigned long)must_have[n],
                        keysym_name(must_have[n]), (int)XKeysymToKeycode(dpy, must_have[n]));
        }
    }

    // With no symbol missing the XKB map is not searched: the mode goes on only if rows are longer
    // than four keysyms.
    if (core_missing == 0) {
        X_UNLOCK;
        if (per > 4) {
            use_xkb_modtweak = 1;
            if (!raw_fb) {
                rfbLog("\n");
                rfbLog("XKEYBOARD: number of keysyms per keycode %d is greater\n", per);
                rfbLog("  than 4 and %d keysyms are mapped above 4.\n", high);
                rfbLog("  Automatically switching to -xkb mode.\n");
                rfbLog("  If this makes the key mapping worse you can\n");
                rfbLog("  disable it with the \"-noxkb\" option.\n");
                rfbLog("  Also, remember \"-remap DEAD\" for accenting characters.\n");
                rfbLog("\n");
            }
        } else if (!raw_fb) {
            rfbLog("\n");
            rfbLog("XKEYBOARD: all %d \"must have\" keysyms accounted for.\n", 28);
            rfbLog("  Not automatically switching to -xkb mode.\n");
            rfbLog("  If some keys still cannot be typed, try using -xkb.\n");
            rfbLog("  Also, remember \"-remap DEAD\" for accenting characters.\n");
            rfbLog("\n");
        }
        return;
    }

    int xkb_missing = 0;
    for (int n = 0; n < 28; n++) {
        xkb_has[n] = false;
        // Here a symbol counts as present at any group and level, whether or not a modifier state
        // for it is known.
        for (int kc = 0; kc < NKC && !xkb_has[n]; kc++) {
            for (int g = 0; g < NGRP && !xkb_has[n]; g++) {
                for (int l = 0; l < NLVL && !xkb_has[n]; l++) {
                    if (XkbKeycodeToKeysym(dpy, (KeyCode)kc, g, l) == must_have[n]) xkb_has[n] = true;
                }
            }
        }
        if (!xkb_has[n]) xkb_missing++;
    }
    X_UNLOCK;

    // A tie keeps the core method: two missing on each side means no switch.
    bool better = xkb_missing < core_missing;
    rfbLog("\n");
    if (better) {
        rfbLog("XKEYBOARD:\n");
        rfbLog("Switching to -xkb mode to recover these keysyms:\n");
    } else {
        rfbLog("XKEYBOARD: \"must have\" keysyms better accounted for\n");
        rfbLog("under -noxkb mode: not switching to -xkb mode:\n");
    }
    rfbLog("   xkb  noxkb   Keysym  (\"X\" means present)\n");
    rfbLog("   ---  -----   -----------------------------\n");
    for (int n = 0; n < 28; n++) {
        // The table lists only the symbols that at least one method lacks.
        if (core_has[n] && xkb_has[n]) continue;
        rfbLog("   %s  %s     0x%lx  %s\n", xkb_has[n] ? " X " : "   ", core_has[n] ? " X " : "   ",
               (unsigned long)must_have[n], keysym_name(must_have[n]));
    }
    rfbLog("\n");
    if (better) {
        rfbLog("  If this makes the key mapping worse you can\n");
        rfbLog("  disable it with the \"-noxkb\" option.\n");
        rfbLog("\n");
        use_xkb_modtweak = 1;
    } else {
        rfbLog("  If some keys still cannot be typed, try using -xkb.\n");
        rfbLog("  Also, remember \"-remap DEAD\" for accenting characters.\n");
    }
    rfbLog("\n");
}
