/*
 * Turns the scroll copyrect option strings into ready-to-use globals: the mode, margins and times,
 * match lists, a key list, terminal names and a key-repeat range. An unset or empty string selects
 * a default, except for the key list, which is then null. The functions that build lists free the
 * old ones first, so they can run again after an option changes, but a pointer into a list does
 * not survive that. Malformed numbers leave defaults or earlier values in force.
 */
#include "scroll_options.h"

#include <X11/keysym.h>
#include <rfb/rfb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/options.h"
#include "core/util.h"
#include "xrecord.h"

// Three comma-separated groups: margins, key times, mouse times. The initial values of the
// variables below repeat these numbers, but parse_scroll_copyrect overwrites them from this
// string, so change both together.
const char scroll_copyrect_str0[] = "0+64+32+32,0.02+0.10+0.9,0.03+0.06+0.5+0.1+5.0";

// Null-terminated heap arrays of heap strings. A key or mouse list is null, not empty, when no
// entry carried its prefix.
char **scroll_good_all = nullptr, **scroll_good_key = nullptr, **scroll_good_mouse = nullptr;
char **scroll_skip_all = nullptr, **scroll_skip_key = nullptr, **scroll_skip_mouse = nullptr;
// Element 0 is a flag, 1 if the option began with '-', and the keysyms follow up to a 0. Element 0
// may itself be 0, so a search for the end has to start at index 1.
uint64_t *scroll_key_list = nullptr;
char **scroll_term = nullptr;
int max_keyrepeat_lo = 1, max_keyrepeat_hi = 40;

int scrollcopyrect_top = 0, scrollcopyrect_bot = 64, scrollcopyrect_left = 32, scrollcopyrect_right = 32;
double scr_key_time = 0.02, scr_key_persist = 0.10, scr_key_bdpush_time = 0.9;
double scr_mouse_time = 0.03, scr_mouse_persist = 0.06, scr_mouse_bdpush_time = 0.5, scr_mouse_pointer_delay = 0.1,
       scr_mouse_maxtime = 5.0;

namespace {

bool is(const char *s, std::initializer_list<const char *> words) {
    for (const char *w : words) {
        if (!strcmp(s, w)) return true;
    }
    return false;
}

// Pieces of a comma-separated value; runs of commas are one separator.
std::vector<std::string> pieces(const char *s, size_t most) {
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = s;; p++) {
        if (*p == ',' || *p == '\0') {
            // Pieces past the limit are dropped, not joined to the last one. The closing NUL
            // passes through here too, which flushes the final piece.
            if (!cur.empty() && out.size() < most) out.push_back(cur);
            cur.clear();
            if (!*p) break;
        } else {
            cur += *p;
        }
    }
    return out;
}

// Moves the entries with prefix out of all into a list of their own; their
// places in all take a string no window name contains.
char **split_out(char **all, const char *prefix) {
    std::vector<char *> moved;
    const size_t n = strlen(prefix);
    for (int i = 0; all && all[i]; i++) {
        if (strncmp(all[i], prefix, n) != 0) continue;
        moved.push_back(strdup(all[i] + n));
        free(all[i]);
        // The slot must stay non-null, because a null would end the array early and hide the
        // entries after it.
        all[i] = strdup("__IMPOSSIBLE_STR__");
    }
    if (moved.empty()) return nullptr;
    char **list = (char **)calloc(moved.size() + 1, sizeof(char *));
    for (size_t i = 0; i < moved.size(); i++) list[i] = moved[i];
    return list;
}

void build_lists(const char *str, const char *str0, char **&all, char **&key, char **&mouse) {
    // KEY: and MOUSE: entries start out in the general list and are then moved out, so "a,KEY:b"
    // leaves "a" and a placeholder in all, and "b" in key.
    all = create_str_list(str && *str ? str : str0);
    key = split_out(all, "KEY:");
    mouse = split_out(all, "MOUSE:");
}

}  // namespace

void destroy_str_list(char **list) {
    if (!list) return;
    for (int i = 0; list[i]; i++) free(list[i]);
    free(list);
}

// Also defines what "builtin" stands for in initialize_scroll_keys, so a key added here joins that
// list as well.
int xrecord_scroll_keysym(KeySym k) {
    switch (k) {
    case XK_Linefeed: case XK_Return: case XK_KP_Enter:
    case XK_Left: case XK_Up: case XK_Right: case XK_Down:
    case XK_KP_Left: case XK_KP_Up: case XK_KP_Right: case XK_KP_Down:
    case XK_j: case XK_J: case XK_k: case XK_K: case XK_d: case XK_D: case XK_u: case XK_U:
    case XK_z: case XK_Z: case XK_n: case XK_N: case XK_p: case XK_P:
        return 1;
    default:
        return 0;
    }
}

// Stores one canonical word, so "both" is kept as "always". An unknown word keeps the current
// mode, or "always" if there is none.
void set_scrollcopyrect_mode(char *str) {
    const char *mode = nullptr;
    if (!str || !*str) mode = "always";
    else if (is(str, {"always", "all", "both"})) mode = "always";
    else if (is(str, {"keys", "keyboard"})) mode = "keys";
    else if (is(str, {"mouse", "pointer"})) mode = "mouse";
    else if (is(str, {"never", "none"})) mode = "never";
    if (!mode) {
        mode = scroll_copyrect ? scroll_copyrect : "always";
        rfbLog("unknown -scrollcopyrect mode: %s, using: %s\n", str, mode);
    }
    // Also covers an unknown word, where mode points at scroll_copyrect itself and must not
    // outlive the free below.
    if (scroll_copyrect && !strcmp(scroll_copyrect, mode)) return;
    char *copy = strdup(mode);
    free(scroll_copyrect);
    scroll_copyrect = copy;
}

// A group takes effect only if all its numbers parse; otherwise its variables keep their values.
// Since empty pieces vanish, a group cannot be skipped with a bare comma: in ",0.05+0.1+0.9" the
// times land in the margin position and are ignored.
void parse_scroll_copyrect_str(const char *str) {
    if (!str) return;
    const std::vector<std::string> p = pieces(str, 16);
    if (p.size() > 0) {
        int t, b, l, r;
        if (sscanf(p[0].c_str(), "%d+%d+%d+%d", &t, &b, &l, &r) == 4) {
            scrollcopyrect_top = t;
            scrollcopyrect_bot = b;
            scrollcopyrect_left = l;
            scrollcopyrect_right = r;
        }
    }
    if (p.size() > 1) {
        double a, b, c;
        if (sscanf(p[1].c_str(), "%lf+%lf+%lf", &a, &b, &c) == 3) {
            scr_key_time = a;
            scr_key_persist = b;
            scr_key_bdpush_time = c;
        }
    }
    if (p.size() > 2) {
        double a, b, c, d, e;
        if (sscanf(p[2].c_str(), "%lf+%lf+%lf+%lf+%lf", &a, &b, &c, &d, &e) == 5) {
            scr_mouse_time = a;
            scr_mouse_persist = b;
            scr_mouse_bdpush_time = c;
            scr_mouse_pointer_delay = d;
            scr_mouse_maxtime = e;
        }
    }
}

void parse_scroll_copyrect(void) {
    // Loading the defaults first means that groups left out of the user's string return to them
    // rather than to values from an earlier call.
    parse_scroll_copyrect_str(scroll_copyrect_str0);
    if (scroll_copyrect_str && *scroll_copyrect_str) {
        parse_scroll_copyrect_str(scroll_copyrect_str);
    } else {
        free(scroll_copyrect_str);
        scroll_copyrect_str = strdup(scroll_copyrect_str0);
    }
}

void initialize_scroll_matches(void) {
    for (char ***l : {&scroll_good_all, &scroll_good_key, &scroll_good_mouse, &scroll_skip_all, &scroll_skip_key,
                      &scroll_skip_mouse}) {
        // build_lists overwrites these pointers without freeing them, so the old lists have to go
        // first.
        destroy_str_list(*l);
        *l = nullptr;
    }
    build_lists(scroll_good_str, scroll_good_str0, scroll_good_all, scroll_good_key, scroll_good_mouse);
    build_lists(scroll_skip_str, scroll_skip_str0, scroll_skip_all, scroll_skip_key, scroll_skip_mouse);
}

// For example "-j,0xff0d" gives {1, 0x6a, 0xff0d, 0}, and an empty option gives a null list.
void initialize_scroll_keys(void) {
    free(scroll_key_list);
    scroll_key_list = nullptr;
    if (!scroll_key_list_str || !*scroll_key_list_str) return;
    const char *s = scroll_key_list_str;
    std::vector<uint64_t> keys;
    keys.push_back(0);
    if (*s == '-') {
        keys[0] = 1;
        s++;
    }
    bool builtin = false;
    for (const std::string &p : pieces(s, (size_t)-1)) {
        if (p == "builtin") {
            // A repeated "builtin" adds nothing, while other repeated keys are stored again.
            if (builtin) continue;
            builtin = true;
            for (KeySym k = 1; k < 0x1FFFE; k++) {
                if (xrecord_scroll_keysym(k)) keys.push_back(k);
            }
            continue;
        }
        char *end = nullptr;
        unsigned long long v;
        if (p.rfind("0x", 0) == 0) v = strtoull(p.c_str() + 2, &end, 16);
        else v = strtoull(p.c_str(), &end, 10);
        // Numbers are tried before names, so "5" is keysym 5, not the digit key. The whole piece
        // must be numeric, and zero is refused because it would end the list.
        if (end && end != p.c_str() && *end == '\0' && v) {
            keys.push_back(v);
            continue;
        }
        const KeySym k = XStringToKeysym(p.c_str());
        if (k != NoSymbol) {
            keys.push_back(k);
            continue;
        }
        rfbLog("initialize_scroll_keys: skip unknown keysym: %s\n", p.c_str());
    }
    keys.push_back(0);
    scroll_key_list = (uint64_t *)calloc(keys.size(), sizeof(uint64_t));
    for (size_t i = 0; i < keys.size(); i++) scroll_key_list[i] = keys[i];
}

void initialize_scroll_term(void) {
    destroy_str_list(scroll_term);
    scroll_term = nullptr;
    const char *s = scroll_term_str && *scroll_term_str ? scroll_term_str : scroll_term_str0;
    // "none" leaves the list null, whereas an empty option falls back to the default names.
    if (!strcmp(s, "none")) return;
    scroll_term = create_str_list(s);
}

void initialize_max_keyrepeat(void) {
    const char *s = max_keyrepeat_str && *max_keyrepeat_str ? max_keyrepeat_str : max_keyrepeat_str0;
    int lo, hi;
    if (sscanf(s, "%d-%d", &lo, &hi) != 2) {
        rfbLog("skipping invalid -scr_keyrepeat string: %s\n", s);
        // If the default cannot be read either, the present range stays.
        if (sscanf(max_keyrepeat_str0, "%d-%d", &lo, &hi) != 2) return;
    }
    // Limits the low end to at least 1 and the high end to at most 40, so "0-100" becomes 1 to 40.
    max_keyrepeat_lo = lo <= 0 ? 1 : lo;
    max_keyrepeat_hi = hi > 40 ? 40 : hi;
}
