/*
 * Holds the table of remote-control keywords and the code that carries them out. rc_dispatch takes
 * the first matching row of rc_keywords, fills in the variable of a mirrored command-line option,
 * and wraps row, value and reply in an rc_ctx. Flag, integer, real and text rows go through
 * generic_flag or generic_value, which store the value first and then call the row's follow-up;
 * custom and action rows are handled entirely by their function. Handlers change the program's
 * global settings and, where needed, reinitialise a subsystem or rebuild the framebuffer. Answers
 * to queries are written into the caller's reply by rc_answer and its variants.
 */
#include "remote_keywords.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <rfb/rfb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "avahi.h"
#include "cleanup.h"
#include "connections.h"
#include "cursor.h"
#include "gui.h"
#include "inet.h"
#include "keyboard.h"
#include "keystate.h"
#include "modtweak.h"
#include "options.h"
#include "pointer.h"
#include "rates.h"
#include "remote.h"
#include "remote_special.h"
#include "reverse.h"
#include "scan.h"
#include "selection.h"
#include "screen.h"
#include "solid.h"
#include "sslhelper.h"
#include "supervisor.h"
#include "tamrel_defs.h"
#include "uinput.h"
#include "util.h"
#include "win_utils.h"
#include "userinput.h"
#include "xdamage.h"
#include "xevents.h"
#include "ncache_driver.h"
#include "xinerama.h"
#include "xkb_bell.h"
#include "xrandr.h"
#include "xrecord.h"
#include "xwrappers.h"

namespace {

bool begins(const char *s, const char *prefix) { return s && !strncmp(s, prefix, strlen(prefix)); }

const char *nz(const char *s) { return s ? s : ""; }

// Handlers call this last, after every setting the new framebuffer depends on has been stored.
void rebuild(void) { do_new_fb(1); }

void replace_text(char **var, const char *val, bool empty_null) {
    InputHold hold;  // the input hooks read some of these texts under it
    // The old text is freed only after the new copy exists, so val may point into the very string
    // being replaced. With empty_null an empty value is stored as null; without it the variable
    // always ends up holding an allocated string.
    char *old = *var;
    *var = (empty_null && (!val || !*val)) ? nullptr : strdup(val ? val : "");
    free(old);
}

// ---- generic handling of the row kinds ----

rc_keyword resolved_row(const rc_keyword &k);

// Whether the flag variable holds the value the keyword names; a "no" form
// answers the negation of its pair (so noclear_keys is 1 after clear_mods).
// Where no flag writes more than 1 (on/off, or a level set by number), 1
// stands for any level that is on.
bool flag_holds(const rc_keyword &k) {
    // The flag rows with their variables, resolved once (the tables are fixed).
    static const std::vector<rc_keyword> flags = [] {
        std::vector<rc_keyword> out;
        for (std::size_t i = 0; i < rc_keywords_len; i++) {
            rc_keyword r = resolved_row(rc_keywords[i]);
            if (r.kind == rc_kind::flag) out.push_back(r);
        }
        return out;
    }();
    // The loop looks at every flag row that shares this variable. It finds out whether one of them
    // writes a value above 1, and whether the row named by this word without its leading "no"
    // exists.
    int want = k.ival;
    bool negate = false, enumerated = false;
    for (const rc_keyword &r : flags) {
        if (r.ivar != k.ivar) continue;
        if (r.ival > 1) enumerated = true;
        // The positive row supplies the value to compare with, and the result is then inverted.
        // For "nooverlay_nocursor" the pair is "overlay_nocursor" with value 0, so the answer is 1
        // whenever overlay_cursor is not 0.
        if (!negate && begins(k.word, "no") && !strcmp(r.word, k.word + 2)) {
            want = r.ival;
            negate = true;
        }
    }
    // After "debug_tiles:3" the variable is 3 and no flag row for it writes more than 1, so
    // "debug_tiles" answers 1 and "nodebug_tiles" answers 0. Where flags do write higher values,
    // only the exact value counts, which keeps the levels distinct.
    bool holds = want == 1 && !enumerated ? *k.ivar != 0 : *k.ivar == want;
    return negate ? !holds : holds;
}

// Flags whose change has a log line of its own instead of the generic one.
const char *own_flag_line(const char *word) {
    static const std::pair<const char *, const char *> lines[] = {
        {"quiet", "remote_cmd: turning on quiet mode.\n"},
        {"q", "remote_cmd: turning on quiet mode.\n"},
        {"noquiet", "remote_cmd: turning off quiet mode.\n"},
        {"lookup", "remote_cmd: enabling hostname lookup.\n"},
        {"nolookup", "remote_cmd: disabling hostname lookup.\n"},
        {"xtrap", "remote_cmd: enable xtrap input mode.(if applicable).\n"},
        {"noxtrap", "remote_cmd: disable xtrap input mode.(if applicable).\n"},
        {"xinerama", "remote_cmd: enable xinerama mode. (if applicable).\n"},
        {"noxinerama", "remote_cmd: disable xinerama mode. (if applicable).\n"},
        {"flipbyteorder", "remote_cmd: turning on flipbyteorder mode.\n"},
        {"noflipbyteorder", "remote_cmd: turning off flipbyteorder mode.\n"},
        {"onetile", "remote_cmd: enable -onetile mode.\n"},
        {"noonetile", "remote_cmd: disable -onetile mode.\n"},
        {"nap", "remote_cmd: turning on nap mode.\n"},
        {"nonap", "remote_cmd: turning off nap mode.\n"},
        {"xdamage", ""},  // its handler says whether it could
        {"noxdamage", ""},
    };
    for (auto &l : lines) {
        if (!strcmp(l.first, word)) return l.second;
    }
    // Null asks for the generic line, while an empty string in the table means that nothing is
    // logged before the handler runs.
    return nullptr;
}

void generic_flag(rc_ctx &c) {
    const rc_keyword &k = *c.kw;
    if (c.query) {
        rc_answer_int(c, flag_holds(k) ? 1 : 0);
        return;
    }
    // The old value has to be saved before the store. Follow-ups compare c.old_i with the variable
    // to skip needless work, and some put it back when the X display lacks the feature.
    c.old_i = *k.ivar;
    *k.ivar = k.ival;
    if (const char *line = own_flag_line(k.word)) {
        if (*line) rfbLog("%s", line);
    } else if (!(k.opts & RC_QUIET)) {
        rfbLog("remote_cmd: setting %s: %d -> %d\n", k.word, c.old_i, k.ival);
    }
    if (k.act) k.act(c);
}

// Serves integer, real and text rows, and also custom rows whose handler calls it, as kw_user_cmd
// does. Those fall into the default branches, so such a row must carry a text variable.
void generic_value(rc_ctx &c) {
    const rc_keyword &k = *c.kw;
    char buf[64];
    if (c.query) {
        switch (k.kind) {
        case rc_kind::integer:
            rc_answer_int(c, *k.ivar);
            break;
        case rc_kind::real:
            snprintf(buf, sizeof buf, (k.opts & RC_PREC_F) ? "%f" : "%.3f", *k.dvar);
            rc_answer(c, buf);
            break;
        default:
            rc_answer(c, nz(*k.svar));
            break;
        }
        return;
    }
    // Null means there was no ":" in the request. "scale:" arrives as an empty string instead and
    // does go on; with RC_EMPTY_NULL it clears the setting.
    if (!c.val) return;  // a value keyword without its value does nothing
    const std::string word = k.word;
    switch (k.kind) {
    case rc_kind::integer: {
        // Text that is no number reads as 0, and with RC_NONNEG a negative number becomes 0 as
        // well, so "wait:-5" sets waitms to 0.
        int v = atoi(c.val);
        if ((k.opts & RC_NONNEG) && v < 0) v = 0;
        c.old_i = *k.ivar;
        if (word == "macwheel") rfbLog("set macosx_mouse_wheel_speed to: %d\n", v);
        else if (word == "maciconanim") rfbLog("set macosx_icon_anim_time to: %d\n", v);
        else if (!(k.opts & RC_QUIET)) rfbLog("remote_cmd: setting %s %d -> %d\n", k.word, c.old_i, v);
        *k.ivar = v;
        break;
    }
    case rc_kind::real: {
        double v = atof(c.val);
        if ((k.opts & RC_NONNEG) && v < 0) v = 0;
        if (word == "fs") rfbLog("remote_cmd: setting -fs frac to %f\n", v);
        else if (word == "slow_fb") rfbLog("remote_cmd: setting slow_fb factor %.2f -> %.2f\n", *k.dvar, v);
        else if (!(k.opts & RC_QUIET)) rfbLog("remote_cmd: setting %s %.4f -> %.4f\n", k.word, *k.dvar, v);
        *k.dvar = v;
        break;
    }
    default:
        if (word == "speeds") rfbLog("remote_cmd: setting -speeds to:\n\t'%s'\n", c.val);
        else if (word == "wmdt") rfbLog("remote_cmd: setting -wmdt to: %s\n", c.val);
        else if (!(k.opts & RC_QUIET)) rfbLog("remote_cmd: setting %s to: %s\n", k.word, c.val);
        replace_text(k.svar, c.val, k.opts & RC_EMPTY_NULL);
        break;
    }
    // The order matters: the value is already stored, clients that cannot resize get a black
    // screen from the old framebuffer, the follow-up adjusts dependent state, and only then is the
    // framebuffer rebuilt.
    if (k.opts & RC_BLACKFB) check_black_fb();
    if (k.act && k.kind != rc_kind::custom) k.act(c);  // a custom row's act is its caller
    if (k.opts & RC_REBUILD) rebuild();
}

// +item / -item / whole-list edit of a list row; true when the text changed.
bool edit_list(rc_ctx &c, const char *label, bool quoted) {
    // Needs a value and a row with a text variable. With "a,b" stored, "+c" gives "a,b,c", "-a"
    // gives "b", and "x,y" replaces the whole list. Deleting the last item stores an empty string
    // rather than null.
    char **var = c.kw->svar;
    std::string before = nz(*var);
    char *old = strdup(before.c_str());
    char *now;
    if (c.val[0] == '+') {
        now = add_item(old, c.val + 1);
    } else if (c.val[0] == '-') {
        now = delete_item(old, c.val + 1);
    } else {
        now = strdup(c.val);
    }
    free(old);
    bool changed = before != now;
    if (changed) {
        rfbLog("%s", label);
        if (quoted) {
            rfbLog(" from: \"%s\"\n", before.c_str());
            rfbLog(" to:   \"%s\"\n", now);
        } else {
            rfbLog(" from: %s\n", before.c_str());
            rfbLog(" to:   %s\n", now);
        }
    }
    free(*var);
    *var = now;
    return changed;
}

// ---- follow-ups and handlers of the screen, start-up and client keywords ----

void kw_blacken(rc_ctx &c) {
    if (!c.query) push_black_screen(4);
}
void kw_refresh(rc_ctx &c) {
    if (!c.query) refresh_screen(1);
}
void kw_reset(rc_ctx &c) {
    if (!c.query) rebuild();
}

// Expects exactly four numbers, "x1,y1,x2,y2", and ignores the request otherwise. A minus sign on
// either x is a switch, not a position: "-10,0,50,40" zeroes from x 10 to 50 but does not mark the
// area as modified. For a rectangle starting at x 0 the sign has to go on x2.
void kw_zero(rc_ctx &c) {
    if (c.query || !c.val) return;
    int x1, y1, x2, y2;
    if (sscanf(c.val, "%d,%d,%d,%d", &x1, &y1, &x2, &y2) != 4) return;
    rfbLog("zeroing rect: %s\n", c.val);
    bool mark = x1 >= 0 && x2 >= 0;
    x1 = nabs(x1);
    x2 = nabs(x2);
    zero_fb(x1, y1, x2, y2);
    if (mark) {
        mark_rect_as_modified(x1, y1, x2, y2, 0);
        for (int i = 0; i < 4; i++) rfbPE(-1);
    }
}

void kw_damagefb(rc_ctx &c) {
    if (c.query || !c.val) return;
    int secs = atoi(c.val);
    rfbLog("damaging client fb's for %d secs (by not marking rects.)\n", secs);
    // Only the start time and the length are recorded here; the value is in seconds, and text that
    // is no number counts as 0.
    damage_time = (int)time(nullptr);
    damage_delay = secs;
}

void kw_close(rc_ctx &c) {
    if (!c.query && c.val) close_clients((char *)c.val);
}
void kw_id_cmd(rc_ctx &c) {
    if (!c.query && c.val) id_cmd((char *)c.val);
}

// Serves both "id" and "sid", told apart by the first letter. The row matches by prefix, so other
// words that start with "id" and have no earlier row also arrive here. Nothing is changed until
// the window has been accepted.
void kw_id(rc_ctx &c) {
    bool sid = c.kw->word[0] == 's';
    if (c.query) {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%lx", subwin);
        rc_answer(c, buf);
        return;
    }
    if (!c.val) return;  // "idle" and the like end here
    unsigned long win = 0;
    if (!strcmp(c.val, "root")) {
        win = 0;
    } else if (!strcmp(c.val, "pick")) {
        // Picking a window is refused while safe_remote_only is set; naming a window by number or
        // asking for "root" still works.
        if (safe_remote_only) {
            rfbLog(sid ? "unsafe: '-sid pick'\n" : "unsafe: '-id pick'\n");
            return;
        }
        if (!pick_windowid(&win)) return;
    } else if (!scan_hexdec(c.val, &win)) {
        rfbLog(sid ? "-sid: skipping incorrect hex/dec number: %s\n" : "-id: skipping incorrect hex/dec number: %s\n",
               c.val);
        return;
    }
    // Window 0 stands for the root and needs no check. Any other id is verified under the X lock
    // first, so a mistyped or vanished window leaves the current view as it was.
    if (win && dpy) {
        X_LOCK;
        int ok = valid_window((Window)win, nullptr, 1);
        X_UNLOCK;
        if (!ok) {
            rfbLog("skipping invalid sub-window: 0x%lx\n", win);
            return;
        }
    }
    subwin = win;
    rootshift = sid ? 1 : 0;
    // The new window may differ in size, so the black screen for clients that cannot resize has to
    // go out before the rebuild.
    check_black_fb();
    rebuild();
}

// Runs after generic_value has stored clip_str. A cleared or unparsable clip skips the assignments
// and only rebuilds.
void kw_clip(rc_ctx &) {
    int w, h, x, y;
    const bool parsed = clip_str && parse_geom(clip_str, &w, &h, &x, &y, wdpy_x, wdpy_y);
    // With clipshift set, a region of unchanged size that lies fully inside the display needs no
    // rebuild. If the view is 400 by 300 on a 1280 by 1024 screen, a move to 100,50 changes only
    // the offsets; a move to 1000,50 would end at 1400, past the right edge, and takes the slow
    // way.
    if (parsed && clipshift && w == cdpy_x && h == cdpy_y && x >= 0 && y >= 0 && x + w <= wdpy_x &&
        y + h <= wdpy_y) {
        // The same size where it fits: the framebuffer stays, its view moves.
        coff_x = x;
        coff_y = y;
        return;
    }
    if (parsed) {
        cdpy_x = w;
        cdpy_y = h;
        coff_x = x;
        coff_y = y;
    }
    rebuild();
}

void kw_truecolor(rc_ctx &c) {
    // A request that leaves the flag as it was does nothing. After a real change the framebuffer
    // is replaced only at 8 bits per pixel.
    if (c.old_i != *c.kw->ivar) if_8bpp_do_new_fb();
}

// "overlay" needs the extension, while "nooverlay" only warns when it is missing. A request for
// the state already in force ends before the rebuild.
void kw_overlay(rc_ctx &c) {
    bool on = c.kw->ival;
    if (c.query) {
        rc_answer_int(c, on ? overlay != 0 : overlay == 0);
        return;
    }
    if (!overlay_present) {
        rfbLog(on ? "skipping: overlay extension not present.\n" : "warning: overlay extension not present.\n");
        if (on) return;
    }
    if (on == (overlay != 0)) {
        rfbLog(on ? "skipping: already in -overlay mode.\n" : "skipping: already not in -overlay mode.\n");
        return;
    }
    overlay = on;
    // Overlay mode turns shared memory off, and leaving the mode does not turn it on again; that
    // takes a separate "shm".
    if (on && using_shm) {
        rfbLog("setting -noshm mode.\n");
        using_shm = 0;
    }
    rebuild();
}

void kw_overlay_cursor(rc_ctx &) {
    if (!overlay_present) rfbLog("warning: overlay extension not present.\n");
    if (!overlay) rfbLog("warning: not in -overlay mode.\n");
    if (overlay_cursor) {
        rfbLog("You may want to run -R noshow_cursor or\n");
        rfbLog(" -R cursor:none to disable any extra cursors.\n");
    } else {
        rfbLog("You may want to run -R show_cursor or\n");
        rfbLog(" -R cursor:... to re-enable any cursors.\n");
    }
}

// Shared by the on and off flags and by the "8to24_opts" text, which the row's kind tells apart.
// For the text, having options switches the mode on, and an empty value, stored as null, switches
// it off.
void kw_8to24(rc_ctx &c) {
    if (c.kw->kind == rc_kind::text) {
        rfbLog("remote_cmd: set cmap8to24_str to: %s\n", nz(cmap8to24_str));
        cmap8to24 = cmap8to24_str && *cmap8to24_str;
    }
    // The two modes exclude each other here, so overlay has to be cleared before the rebuild.
    if (cmap8to24 && overlay) {
        rfbLog("disabling -overlay in -8to24 mode.\n");
        overlay = 0;
    }
    if (c.kw->kind != rc_kind::text) {
        rfbLog(cmap8to24 ? "remote_cmd: turning on -8to24 mode.\n" : "remote_cmd: turning off -8to24 mode.\n");
    }
    rebuild();
}

void kw_24to32(rc_ctx &) {
    // If a visual had been filled in automatically, leaving 24to32 mode must forget it again, or
    // the rebuild would go on using a visual that only that mode needed. A visual set without the
    // marker is left alone.
    if (!xform24to32 && set_visual_str_to_something) {
        rfbLog("unsetting: %d %d/%d\n", set_visual_str_to_something, (int)visual_id, visual_depth);
        free(visual_str);
        visual_str = nullptr;
        visual_id = 0;
        visual_depth = 0;
        set_visual_str_to_something = 0;
    }
    rebuild();
}

void kw_viewonly(rc_ctx &) {
    // Only lifting view-only on a raw framebuffer reapplies the raw parameters; switching it on
    // needs nothing beyond the flag.
    if (!view_only && raw_fb_str) set_raw_fb_params(0);
}

void kw_shared(rc_ctx &) {
    if (!screen) return;
    // Both library fields are written as opposites. The separate alwaysshared and nevershared
    // keywords each touch only their own field.
    screen->alwaysShared = shared ? TRUE : FALSE;
    screen->neverShared = shared ? FALSE : TRUE;
}

void kw_timeout(rc_ctx &) { rfbLog("remote_cmd: set -timeout to %d\n", first_conn_timeout); }

void kw_tightfilexfer(rc_ctx &) {
#ifdef TAMREL_ALT
    rfbLog(tightfilexfer ? "remote_cmd: enabling -tightfilexfer for *NEW* clients.\n"
                         : "remote_cmd: disabling -tightfilexfer for *NEW* clients.\n");
#else
    rfbLog("remote_cmd: -tightfilexfer not supported in this binary.\n");
#endif
}

// A flag kept in the library's screen record.
void screen_flag(rc_ctx &c, rfbBool *field, const char *on_msg, const char *off_msg) {
    // field is null when there is no screen: a query then answers 0 for both the plain and the
    // "no" form, and a command is ignored.
    bool on = c.kw->ival;
    if (c.query) {
        rc_answer_int(c, field ? (on ? *field != 0 : *field == 0) : 0);
        return;
    }
    if (!field) return;
    *field = on ? TRUE : FALSE;
    rfbLog("%s", on ? on_msg : off_msg);
}

void kw_ultrafilexfer(rc_ctx &c) {
    screen_flag(c, screen ? &screen->permitFileTransfer : nullptr, "remote_cmd: enabling -ultrafilexfer for clients.\n",
                "remote_cmd: disabling -ultrafilexfer for clients.\n");
}
void kw_alwaysshared(rc_ctx &c) {
    screen_flag(c, screen ? &screen->alwaysShared : nullptr, "turning on alwaysshared.\n",
                "turning off alwaysshared.\n");
}
void kw_nevershared(rc_ctx &c) {
    screen_flag(c, screen ? &screen->neverShared : nullptr, "turning on nevershared.\n", "turning off nevershared.\n");
}
void kw_dontdisconnect(rc_ctx &c) {
    screen_flag(c, screen ? &screen->dontDisconnect : nullptr, "turning on dontdisconnect.\n",
                "turning off dontdisconnect.\n");
}

void kw_rfbversion(rc_ctx &c) {
    if (c.query) {
        char buf[32];
        snprintf(buf, sizeof buf, "%d.%d", screen ? screen->protocolMajorVersion : 0,
                 screen ? screen->protocolMinorVersion : 0);
        rc_answer(c, buf);
        return;
    }
    if (!c.val) return;
    int maj, min;
    // Both numbers are required: "3.8" is accepted, "3" is rejected and changes nothing.
    if (sscanf(c.val, "%d.%d", &maj, &min) != 2) {
        rfbLog("remote_cmd: invalid rfbversion: %s\n", c.val);
        return;
    }
    if (!screen) return;
    screen->protocolMajorVersion = maj;
    screen->protocolMinorVersion = min;
    rfbLog("remote_cmd: set rfbversion to: %d.%d\n", maj, min);
}

void kw_deny(rc_ctx &) {
    rfbLog(deny_all ? "remote_cmd: denying new connections.\n" : "remote_cmd: allowing new connections.\n");
}

void kw_avahi(rc_ctx &c) {
    rfbLog(avahi ? "remote_cmd: enable -avahi mDNS mode.\n" : "remote_cmd: disable -avahi mDNS mode.\n");
    if (avahi == c.old_i) return;  // only a change of state announces or withdraws
    // this_host returns an allocated name that is freed here once the advertisement has been made.
    // Without a screen the port falls back to 5900.
    if (avahi) {
        avahi_initialise();
        char *host = this_host();
        avahi_advertise(vnc_desktop_name, host, (uint16_t)(screen ? screen->port : 5900));
        free(host);
    } else {
        avahi_reset();
    }
}

void kw_connect(rc_ctx &c) {
    if (!c.query && c.val) reverse_connect((char *)c.val);
}

void kw_proxy(rc_ctx &c) {
    if (c.query) {
        rc_answer(c, nz(connect_proxy));
        return;
    }
    if (!c.val) return;
    // A proxy chain can start ssh with the user's rights.
    if (safe_remote_only && strcasecmp(c.val, "none")) {
        rfbLog("unsafe: %s\n", c.val);
        return;
    }
    if (!strcasecmp(c.val, "none")) {
        replace_text(&connect_proxy, nullptr, true);
        rfbLog("remote_cmd: disabled -proxy\n");
    } else {
        replace_text(&connect_proxy, c.val, true);
        rfbLog("remote_cmd: set -proxy %s\n", c.val);
    }
}

void kw_allowonce(rc_ctx &c) {
    if (c.query) {
        rc_answer(c, nz(allow_once));
        return;
    }
    if (!c.val) return;
    replace_text(&allow_once, c.val, true);
    rfbLog("remote_cmd: set allow_once %s\n", c.val);
}

void kw_allow(rc_ctx &c) {
    if (c.query) {
        rc_answer(c, nz(allow_list));
        return;
    }
    if (!c.val) return;
    // Two cases refuse the edit: -unixpw mode, and an allow setting that names a file, because
    // adding or removing host items would corrupt the file name.
    if (unixpw) {
        rfbLog("remote_cmd: cannot change allow in -unixpw\n");
        return;
    }
    if (allow_names_file(allow_list)) {
        rfbLog("remote_cmd: cannot use allow:host\n");
        rfbLog("in '-allow %s' mode.\n", allow_list);
        return;
    }
    edit_list(c, "remote_cmd: modified allow_list:\n", true);
}

void kw_noip(rc_ctx &c) {
    // Only the flag changes, and sockets already open stay open. The word contains a "6" in both
    // IPv6 rows, which is how the four rows share one handler.
    const char *which = strstr(c.kw->word, "6") ? "-noipv6" : "-noipv4";
    rfbLog("remote_cmd: %s %s mode for future sockets.\n", *c.kw->ivar ? "enabling" : "disabling", which);
}

// Reopens the RFB and HTTP listeners on their current ports.
void reopen_listeners(void) {
    if (!screen) return;
    // The -1 makes both resets go through although the port stays the same, which is how a changed
    // address or protocol takes effect. The HTTP reset does nothing while that service is off.
    reset_rfbport(-1, screen->port);
    reset_httpport(-1, screen->httpPort);
    if (https_port_num >= 0) https_port(1);
}

void kw_6(rc_ctx &c) {
    if (c.old_i == ipv6_listen) return;
    rfbLog(ipv6_listen ? "enabling -6 IPv6 listening mode.\n" : "disabling -6 IPv6 listening mode.\n");
    reopen_listeners();
}

bool allow_is_local(void) {
    return allow_list && (!strcmp(allow_list, "127.0.0.1") || !strcmp(allow_list, "localhost"));
}

// Sets the allow list, the listen string and the library's interface together and then reopens the
// listeners. "nolocalhost" clears the complete allow list, not just a loopback entry. In -unixpw
// mode only that direction is refused.
void kw_localhost(rc_ctx &c) {
    bool on = c.kw->ival;
    if (c.query) {
        rc_answer_int(c, on ? allow_is_local() : !allow_is_local());
        return;
    }
    if (!on && unixpw) {
        rfbLog("remote_cmd: cannot change localhost in -unixpw\n");
        return;
    }
    std::string before = nz(allow_list);
    replace_text(&allow_list, on ? "127.0.0.1" : nullptr, true);
    replace_text(&listen_str, on ? "localhost" : nullptr, true);
    // Must be stored before reopen_listeners, because reset_rfbport and the HTTP set-up pass this
    // field on when they bind.
    if (screen) screen->listenInterface = htonl(on ? INADDR_LOOPBACK : INADDR_ANY);
    rfbLog("remote_cmd: modified allow_list:\n");
    rfbLog(" from: \"%s\"\n", before.c_str());
    rfbLog(" to:   \"%s\"\n", nz(allow_list));
    rfbLog(on ? "listening on loopback network only.\n" : "listening on ALL network interfaces.\n");
    rfbLog("allow list is: '%s'\n", nz(allow_list));
    reopen_listeners();
}

// The address is resolved completely before anything is stored, so a bad value leaves the old
// listeners running. Dotted addresses are tried first; a name is looked up only if host_lookup is
// on, and its first IPv4 address is used.
void kw_listen(rc_ctx &c) {
    if (c.query) {
        rc_answer(c, nz(listen_str));
        return;
    }
    if (!c.val) return;
    if (unixpw) {
        rfbLog("remote_cmd: cannot change listen in -unixpw\n");
        return;
    }
    in_addr_t addr = INADDR_NONE;
    if (!strcmp(c.val, "localhost")) {
        addr = htonl(INADDR_LOOPBACK);
    } else if (inet_pton(AF_INET, c.val, &addr) != 1) {
        addr = INADDR_NONE;
        if (host_lookup) {
            struct addrinfo hints {}, *res = nullptr;
            hints.ai_family = AF_INET;
            if (getaddrinfo(c.val, nullptr, &hints, &res) == 0 && res) {
                addr = ((struct sockaddr_in *)res->ai_addr)->sin_addr.s_addr;
                freeaddrinfo(res);
            }
        }
    }
    if (addr == INADDR_NONE && strcmp(c.val, "255.255.255.255")) {
        rfbLog("invalid listen string: %s\n", c.val);
        return;
    }
    rfbLog("remote_cmd: modified listen_str:\n");
    rfbLog(" from: \"%s\"\n", nz(listen_str));
    rfbLog(" to:   \"%s\"\n", c.val);
    replace_text(&listen_str, c.val, true);
    if (screen) screen->listenInterface = addr;
    if (addr == htonl(INADDR_LOOPBACK)) {
        if (!allow_is_local()) {
            rfbLog("setting -allow list to 127.0.0.1\n");
            replace_text(&allow_list, "127.0.0.1", true);
        }
    } else if (allow_is_local()) {
        rfbLog("re-setting -allow list to all hosts for non-loopback listening.\n");
        replace_text(&allow_list, nullptr, true);
    }
    rfbLog("allow list is: '%s'\n", nz(allow_list));
    reopen_listeners();
}

// accept:, afteraccept:, gone: set external commands.
void kw_user_cmd(rc_ctx &c) {
    // While safe_remote_only is set, a new command is refused, but an empty value may always clear
    // one. "accept" and "gone" also take values starting with "popup"; "afteraccept" does not.
    // What passes is stored by generic_value.
    bool after = !strcmp(c.kw->word, "afteraccept");
    if (!c.query && c.val && safe_remote_only && *c.val && (after || !begins(c.val, "popup"))) {
        rfbLog("unsafe: %s\n", c.val);
        return;
    }
    generic_value(c);
}

void kw_shm(rc_ctx &c) {
    bool on = c.kw->ival;
    if (c.query) {
        rc_answer_int(c, on ? using_shm != 0 : using_shm == 0);
        return;
    }
    int old = using_shm;
    using_shm = on;
    // The raw parameters are applied before the comparison below, so a change they make to
    // using_shm would count as well.
    if (on && raw_fb_str) set_raw_fb_params(0);
    rfbLog(on ? "remote_cmd: turning off noshm mode.\n" : "remote_cmd: turning on noshm mode.\n");
    if (old != using_shm) {
        rebuild();
    } else {
        rfbLog(on ? " already in shm mode.\n" : " already in noshm mode.\n");
    }
}

void kw_flipbyteorder(rc_ctx &c) {
    if (c.old_i == flip_byte_order) return;
    // A rebuild happens only without shared memory or in 24to32 mode; otherwise just the flag
    // changes.
    if (!using_shm || xform24to32) {
        rebuild();
    } else {
        rfbLog("  using shm, not resetting fb\n");
    }
}

void kw_onetile(rc_ctx &) {
    // Copying several tiles at once needs shared segments for a full row. With fewer than ntiles_x
    // of them, turning one-tile mode off cannot help, and the log says so.
    if (!single_copytile && tile_shm_count < ntiles_x) {
        rfbLog(" this has no effect: tile_shm_count=%d ntiles_x=%d\n", tile_shm_count, ntiles_x);
    }
}

// An empty value selects solid_default, so solid_str is never null after a command. Setting a
// color also switches the mode on.
void kw_solid_color(rc_ctx &c) {
    if (c.query) {
        rc_answer(c, nz(solid_str));
        return;
    }
    if (!c.val) return;
    std::string before = nz(solid_str);
    replace_text(&solid_str, *c.val ? c.val : solid_default, false);
    rfbLog("remote_cmd: solid %s -> %s\n", before.c_str(), solid_str);
    int was_on = use_solid_bg;
    use_solid_bg = 1;
    if (raw_fb_str) set_raw_fb_params(0);
    // The background is repainted only while clients are connected, and only if the mode was off
    // or the color text really changed.
    if (client_count && (!was_on || before != solid_str)) solid_bg(0);
}

void kw_solid(rc_ctx &c) {
    bool on = c.kw->ival;
    if (c.query) {
        rc_answer_int(c, on ? use_solid_bg != 0 : use_solid_bg == 0);
        return;
    }
    int was_on = use_solid_bg;
    if (on) {
        rfbLog("remote_cmd: enable -solid mode\n");
        // A color chosen earlier is kept; the default fills in only when there is none.
        if (!solid_str || !*solid_str) replace_text(&solid_str, solid_default, false);
        use_solid_bg = 1;
        if (raw_fb_str) set_raw_fb_params(0);
        if (client_count && !was_on) solid_bg(0);
    } else {
        rfbLog("remote_cmd: disable -solid mode\n");
        use_solid_bg = 0;
        // Calls solid_bg with 1 only if the mode had been on and clients are connected.
        if (client_count && was_on) solid_bg(1);
    }
}

void kw_blackout(rc_ctx &c) {
    if (c.query) {
        rc_answer(c, nz(blackout_str));
        return;
    }
    if (!c.val) return;
    edit_list(c, "remote_cmd: changing -blackout\n", false);
    // Runs even if the list is unchanged, so repeating the same value recomputes the blackout
    // regions.
    initialize_blackouts_and_xinerama();
}

void kw_blackouts_init(rc_ctx &) { initialize_blackouts_and_xinerama(); }

void kw_xtrap(rc_ctx &c) {
    // c.old_i was saved by generic_flag, so only a real change of the input method passes, and
    // only when there is a display to act on.
    if (!dpy || c.old_i == *c.kw->ivar) return;
    X_LOCK;
    disable_grabserver(dpy, 1);
    X_UNLOCK;
}

// Values below 0 are ignored.
void kw_xd_area(rc_ctx &c) {
    if (c.query) {
        rc_answer_int(c, xdamage_max_area);
        return;
    }
    if (!c.val) return;
    int v = atoi(c.val);
    if (v < 0) return;
    rfbLog("remote_cmd: setting xdamage_max_area %d -> %d.\n", xdamage_max_area, v);
    xdamage_max_area = v;
}

void kw_xd_mem(rc_ctx &c) {
    if (c.query) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.3f", xdamage_memory);
        rc_answer(c, buf);
        return;
    }
    if (!c.val) return;
    double v = atof(c.val);
    // Negative values are ignored rather than raised to 0, so "xd_mem:-1" keeps the current
    // setting.
    if (v < 0.0) return;
    rfbLog("remote_cmd: setting xdamage_memory %.3f -> %.3f.\n", xdamage_memory, v);
    xdamage_memory = v;
}

void kw_xrandr(rc_ctx &c) {
    bool on = c.kw->ival;
    if (c.query) {
        rc_answer_int(c, on ? xrandr != 0 : xrandr == 0);
        return;
    }
    if (!xrandr_present) {
        rfbLog("remote_cmd: XRANDR ext. not present.\n");
        return;
    }
    int old = xrandr;
    xrandr = on;
    // The automatic mode has to be cleared along with the full one, or it could switch xrandr on
    // again later.
    if (!on) xrandr_maybe = 0;
    if (on && !xrandr_mode) replace_text(&xrandr_mode, "default", false);
    rfbLog(on ? "remote_cmd: enable xrandr mode.\n" : "remote_cmd: disable xrandr mode.\n");
    if (on && raw_fb_str) set_raw_fb_params(0);
    // Initialisation runs only when the flag really changed. Repeating "xrandr" logs a line and
    // leaves the event set-up as it is.
    if (old != xrandr) initialize_xrandr();
}

void kw_xrandr_mode(rc_ctx &c) {
    if (c.query) {
        rc_answer(c, nz(xrandr_mode));
        return;
    }
    if (!c.val) return;
    const bool none = !strcmp(c.val, "none");
    // "none" is not a mode but a request to switch off, so it is exempt from the name check. It
    // keeps the stored mode text, which a later "xrandr" then uses again.
    if (!none && !known_xrandr_mode((char *)c.val)) {
        rfbLog("skipping unknown xrandr mode: %s\n", c.val);
        return;
    }
    const int old = xrandr;
    if (none) {
        // As noxrandr: the automatic handling goes too, or the next RANDR
        // event would switch full handling back on.
        if (!xrandr_mode) replace_text(&xrandr_mode, "default", false);
        xrandr = 0;
        xrandr_maybe = 0;
    } else {
        replace_text(&xrandr_mode, c.val, false);
        xrandr = 1;
    }
    if (!xrandr_present) {
        rfbLog("remote_cmd: XRANDR ext. not present.\n");
        return;
    }
    rfbLog(xrandr ? "remote_cmd: enable xrandr mode.\n" : "remote_cmd: disable xrandr mode.\n");
    if (xrandr && raw_fb_str) set_raw_fb_params(0);
    if (old != xrandr) initialize_xrandr();
}

void kw_rotate(rc_ctx &) { rfbLog("remote_cmd: set rotate to \"%s\"\n", nz(rotating_str)); }

void kw_padgeom(rc_ctx &c) {
    if (c.query) {
        rc_answer(c, nz(pad_geometry));
        return;
    }
    if (!c.val) return;
    // These three words apply the geometry that is already stored. Any other value is only stored
    // and changes nothing on screen until one of them is sent.
    if (!strcmp(c.val, "force") || !strcmp(c.val, "do") || !strcmp(c.val, "go")) {
        rfbLog("remote_cmd: invoking install_padded_fb()\n");
        install_padded_fb(pad_geometry);
        return;
    }
    replace_text(&pad_geometry, c.val, true);
    rfbLog("remote_cmd: set padgeom to: %s\n", c.val);
}

// The snapshot buffer belongs to the framebuffer chain: a raw framebuffer
// without one would end the server at the next pass.
void kw_snapfb(rc_ctx &c) {
    if (c.old_i != use_snapfb) rebuild();
}

// Requests for the state already in force return before any side effect. Switching off silences
// the bell too, and switching back on does not restore it; the log lists what may have to be
// turned on by hand.
void kw_fb(rc_ctx &c) {
    bool want_nofb = !c.kw->ival;  // the row's ival says "fb on"
    if (c.query) {
        rc_answer_int(c, want_nofb ? nofb != 0 : nofb == 0);
        return;
    }
    if ((nofb != 0) == want_nofb) return;
    if (want_nofb) {
        rfbLog("remote_cmd: enabling nofb mode.\n");
        // The black screen must go out while nofb is still 0 and the framebuffer exists, because
        // the rebuild at the end acts on the new mode.
        if (main_fb) push_black_screen(4);
        nofb = 1;
        sound_bell = 0;
        initialize_watch_bell();
        set_nofb_params(0);
    } else {
        rfbLog("remote_cmd: disabling nofb mode.\n");
        rfbLog("  you may need to these turn back on:\n");
        rfbLog("     xfixes, xdamage, solid, flashcmap\n");
        rfbLog("     overlay, shm, noonetile, nap, cursor\n");
        rfbLog("     cursorpos, cursorshape, bell.\n");
        nofb = 0;
        set_nofb_params(1);
    }
    rebuild();
}

void kw_xdamage(rc_ctx &c) {
    // generic_flag has already stored the request, so an impossible one is undone by putting
    // c.old_i back.
    if (use_xdamage && !xdamage_present) {
        rfbLog("remote_cmd: cannot enable xdamage hints (not supported on X display)\n");
        use_xdamage = c.old_i;
        return;
    }
    rfbLog(use_xdamage      ? "remote_cmd: enabling xdamage hints (if supported).\n"
           : xdamage_present ? "remote_cmd: disabling xdamage hints.\n"
                             : "remote_cmd: disabling xdamage hints (but not supported on X display)\n");
    // Initialisation comes first in both directions, and only then is the damage object created or
    // destroyed.
    initialize_xdamage();
    if (use_xdamage) {
        create_xdamage_if_needed(0);
    } else {
        destroy_xdamage_if_needed();
    }
}

void kw_allinput(rc_ctx &c) {
    // The "no" rows hold 0 and their word is read from its third letter, so "noallinput" and
    // "allinput" lead to the same pair of pointers. Switching one mode on clears the other;
    // switching one off leaves the other as it is.
    bool is_all = !strcmp(c.kw->word + (c.kw->ival ? 0 : 2), "allinput");
    int *mine = is_all ? &all_input : &handle_events_eagerly;
    int *other = is_all ? &handle_events_eagerly : &all_input;
    if (*mine) *other = 0;
    const char *name = is_all ? "allinput" : "input_eagerly";
    rfbLog("%s %s\n", *mine ? "enabled" : "disabled", name);
}

void kw_grab(rc_ctx &c) {
    const char *w = c.kw->word + (c.kw->ival ? 0 : 2);
    bool on = c.kw->ival;
    if (!strcmp(w, "grabalways")) {
        // generic_flag stored only grab_always; the always form has to bring both single grabs
        // along, in either direction.
        grab_kbd = grab_ptr = on;
    }
    if (on) {
        X_LOCK;
        adjust_grabs(1, 0);
        X_UNLOCK;
    } else if (dpy) {
        X_LOCK;
        if (!strcmp(w, "grabkbd") || !strcmp(w, "grabalways")) XUngrabKeyboard(dpy, CurrentTime);
        if (!strcmp(w, "grabptr") || !strcmp(w, "grabalways")) XUngrabPointer(dpy, CurrentTime);
        XFlush(dpy);
        X_UNLOCK;
    }
}

void kw_client_input(rc_ctx &c) {
    if (!c.query && c.val) set_client_input((char *)c.val);
}

void kw_speeds(rc_ctx &) { initialize_speeds(); }

void kw_defer(rc_ctx &c) {
    if (c.query) {
        // The screen's field is the value in force; the global matters only before a screen
        // exists. A command therefore has to write both.
        rc_answer_int(c, screen ? screen->deferUpdateTime : defer_update);
        return;
    }
    if (!c.val) return;
    int v = atoi(c.val);
    if (v < 0) v = 0;
    rfbLog("remote_cmd: setting defer to %d ms.\n", v);
    defer_update = v;
    if (screen) screen->deferUpdateTime = v;
    got_defer = 1;
}

// Seconds here, milliseconds in the library, as for the option.
void kw_readtimeout(rc_ctx &c) {
    if (c.query) {
        rc_answer_int(c, rfbMaxClientWait / 1000);
        return;
    }
    if (!c.val) return;
    int v = atoi(c.val);
    if (v < 0) v = 0;
    // Converts to milliseconds without overflow: INT_MAX / 1000 is 2,147,483, so larger values are
    // capped at 2,147,483,000, while 20 becomes 20,000.
    v = v > INT_MAX / 1000 ? INT_MAX / 1000 * 1000 : v * 1000;
    rfbLog("remote_cmd: setting rfbMaxClientWait %d -> %d msec.\n", rfbMaxClientWait, v);
    rfbMaxClientWait = v;
    got_readtimeout = 1;
}

void kw_wait_ui(rc_ctx &) {
    // The pause divides by it.
    if (wait_ui <= 0.0) wait_ui = 1.0;
}

void kw_screen_blank(rc_ctx &c) { rfbLog("remote_cmd: setting screen_blank %d -> %d sec.\n", c.old_i, screen_blank); }

void kw_fill(rc_ctx &c) {
    // The three rows keep the generic log line quiet and report here under the name of the setting
    // they change.
    const char *name = !strcmp(c.kw->word, "gaps") ? "gaps_fill" : !strcmp(c.kw->word, "grow") ? "grow_fill" : "tile_fuzz";
    rfbLog("remote_cmd: setting %s %d -> %d.\n", name, c.old_i, *c.kw->ivar);
}

void kw_chat(rc_ctx &c) {
    if (c.query) {
        rc_answer_na(c);
        return;
    }
    bool on = !strcmp(c.kw->word, "chaton");
    // The chat window flag is set before the open message goes out. Closing sends two messages in
    // a fixed order, close and then finished.
    if (on) chat_window = 1;
    set_text_chat(nullptr, on ? rfbTextChatOpen : rfbTextChatClose, (char *)"");
    if (!on) set_text_chat(nullptr, rfbTextChatFinished, (char *)"");
}

// An empty value returns to the X display, anything else names a new raw source. Either way the
// framebuffer is rebuilt at the end, and in safe_remote_only mode a "setup:" value ends the whole
// program.
void kw_rawfb(rc_ctx &c) {
    if (c.query) {
        rc_answer(c, nz(raw_fb_str));
        return;
    }
    if (!c.val) return;
    if (safe_remote_only && begins(c.val, "setup:")) {
        fprintf(stderr, "unsafe rawfb setup: %s\n", c.val);
        clean_up_exit(1);  // the flag file, autorepeat and helpers are put back
    }
    rfbLog("remote_cmd: setting -rawfb to:\n\t'%s'\n", c.val);
    if (!*c.val) {
        replace_text(&raw_fb_str, nullptr, true);
        // raw_fb_mmap holds the length of the mapping, and 0 means there is none. Mapping and
        // descriptor are released before their variables are reset, since these are the only
        // record of them here.
        if (raw_fb_mmap > 0 && raw_fb_addr) munmap(raw_fb_addr, (size_t)raw_fb_mmap);
        if (raw_fb_fd >= 0) close(raw_fb_fd);
        raw_fb_fd = -1;
        raw_fb_addr = nullptr;
        raw_fb_offset = 0;
        raw_fb_shm = 0;
        raw_fb_mmap = 0;
        raw_fb_seek = 0;
        rfbLog("restoring per-rawfb settings...\n");
        set_raw_fb_params(1);
    } else {
        replace_text(&raw_fb_str, c.val, false);
    }
    rfbLog("hang on tight, here we go...\n");
    // Only the way back to the X display skips the raw source's set-up: a
    // new source must be set up by the rebuild.
    const bool back_to_X = !raw_fb_str;
    // The flag is on only for the duration of this rebuild. If it stayed set, a later rebuild with
    // a new raw source would be taken for the way back.
    if (back_to_X) raw_fb_back_to_X = 1;
    rebuild();
    raw_fb_back_to_X = 0;
}

void kw_progressive(rc_ctx &c) {
    if (c.query) {
        rc_answer_int(c, screen ? screen->progressiveSliceHeight : 0);
        return;
    }
    if (!c.val || !screen) return;
    int v = atoi(c.val);
    // Negative heights become 0, and without a screen there is nothing to set, so the command is
    // ignored.
    if (v < 0) v = 0;
    rfbLog("remote_cmd: setting progressive %d -> %d.\n", screen->progressiveSliceHeight, v);
    screen->progressiveSliceHeight = v;
}

void kw_rfbport(rc_ctx &c) {
    if (c.query) {
        rc_answer_int(c, screen ? screen->port : 0);
        return;
    }
    if (!c.val) return;
    int port;
    // The text is checked here and the number again in reset_rfbport, which also deals with inetd
    // mode, a missing screen and an unchanged port.
    if (!parse_port(c.val, &port)) {
        // never truncated into some other port
        rfbLog("reset_rfbport: invalid rfbport: %s\n", c.val);
        return;
    }
    reset_rfbport(screen ? screen->port : -1, port);
}

void kw_desktop(rc_ctx &c) {
    if (c.query) {
        rc_answer(c, nz(rfb_desktop_name));
        return;
    }
    if (!c.val) return;
    replace_text(&rfb_desktop_name, c.val, false);
    // The screen record holds the same pointer as rfb_desktop_name, and replace_text has just
    // freed the old string, so the field must be updated right away.
    if (screen) screen->desktopName = rfb_desktop_name;
    rfbLog("remote_cmd: setting desktop name to %s\n", c.val);
}

void kw_debug_level(rc_ctx &c) {
    const char *w = c.kw->word;
    while (begins(w, "no")) w += 2;
    // After any leading "no" is stripped, the short form is mapped to the full name, so "nodbt" is
    // logged as "debug_tiles".
    if (!strncmp(w, "dbt", 3)) w = "debug_tiles";
    rfbLog("set %s to: %d\n", w, *c.kw->ivar);
}

// ---- subsystems 4 and 5 ----

void kw_modtweak(rc_ctx &c) {
    // Turning the tweak on builds its tables at once. Turning it off only records that this was
    // asked for explicitly.
    if (c.kw->ival) {
        initialize_modtweak();
    } else {
        got_nomodtweak = 1;
    }
}

void kw_xkb(rc_ctx &c) {
    bool on = c.kw->ival;
    if (c.query) {
        rc_answer_int(c, on ? use_xkb_modtweak != 0 : use_xkb_modtweak == 0);
        return;
    }
    if (!xkb_present) {
        rfbLog(on ? "remote_cmd: cannot enable -xkb modtweak mode (not supported on X display)\n"
                  : "remote_cmd: cannot disable -xkb modtweak mode (not supported on X display)\n");
        return;
    }
    use_xkb_modtweak = on;
    // The xkb variant works on top of the modifier tweak, so switching it on brings that along.
    // Switching it off leaves the modifier tweak as it is and records the explicit choice.
    if (on) {
        use_modifier_tweak = 1;
    } else {
        got_noxkb = 1;
    }
    initialize_modtweak();
}

// The list is already stored when this runs. It takes effect only in xkb mode, so both xkb and the
// modifier tweak are switched on if they are off; without the extension there is just a warning.
void kw_skip_keycodes(rc_ctx &) {
    if (!xkb_present) {
        rfbLog("remote_cmd: warning xkb not present\n");
    } else if (!use_xkb_modtweak) {
        rfbLog("remote_cmd: turning on xkb.\n");
        use_xkb_modtweak = 1;
        if (!use_modifier_tweak) {
            rfbLog("remote_cmd: turning on modtweak.\n");
            use_modifier_tweak = 1;
        }
    }
    initialize_modtweak();
}

void kw_sloppy_keys(rc_ctx &c) {
    if (c.query) {
        rc_answer_int(c, sloppy_keys != 0);
        return;
    }
    // A level, not a switch: each command raises it by one, and "nosloppy_keys" takes it back to
    // 0. A query reports only whether it is above 0 or not.
    sloppy_keys++;
    rfbLog("remote_cmd: set sloppy_keys to: %d\n", sloppy_keys);
}

void kw_clear_mods(rc_ctx &c) {
    // The levels build on each other: 1 releases modifiers, other nonzero values release all keys,
    // and 3 clears the locks as well.
    if (!*c.kw->ivar) return;
    if (use_threads) X_LOCK;
    if (clear_mods == 1) {
        clear_modifiers(0);
    } else {
        clear_keys();
        if (clear_mods == 3) clear_locks();
    }
    if (use_threads) X_UNLOCK;
}

void kw_clear_locks(rc_ctx &c) {
    if (c.query) {
        rc_answer_na(c);
        return;
    }
    X_LOCK;
    clear_locks();
    X_UNLOCK;
}

void kw_keystate(rc_ctx &c) {
    if (c.query) {
        rc_answer_na(c);
        return;
    }
    // Holds one entry for each of the 256 possible X keycodes. The table goes to stderr and not
    // into the reply, so the client sees only an acknowledgement.
    int state[256];
    for (int &s : state) s = 0;
    X_LOCK;
    get_keystate(state);
    X_UNLOCK;
    for (int i = 0; i < 256; i++) fprintf(stderr, "keystate[%03d] %d\n", i, state[i]);
}

void kw_remap(rc_ctx &c) {
    if (c.query) {
        rc_answer(c, nz(remap_file));
        return;
    }
    if (!c.val) return;
    // A "/" in remap_file marks it as a file path, to which single mappings cannot be added.
    // Replacing the whole value is still allowed, and that is the way out of file mode.
    if ((c.val[0] == '+' || c.val[0] == '-') && remap_file && strchr(remap_file, '/')) {
        rfbLog("remote_cmd: cannot use remap:+/-\n");
        rfbLog("in '-remap %s' mode.\n", remap_file);
        return;
    }
    edit_list(c, "remote_cmd: changed -remap\n", false);
    initialize_remap(remap_file);
}

void kw_repeat(rc_ctx &) {
    // With repeat switched off, the countdown is restarted at 2 unless it is negative, and the
    // server's autorepeat is changed only while clients are connected and may type. Switching
    // repeat on takes effect at once, clients or not.
    if (no_autorepeat) {
        if (no_repeat_countdown >= 0) no_repeat_countdown = 2;
        if (client_count && !view_only) autorepeat(0, 0);
    } else {
        autorepeat(1, 0);
    }
}

void kw_bell(rc_ctx &) { initialize_watch_bell(); }

void kw_sendbell(rc_ctx &c) {
    if (c.query) {
        rc_answer_na(c);
        return;
    }
    if (screen && client_count) rfbSendBell(screen);
}

// The one switch drives both directions' watchers, overwriting earlier separate choices.
// "setprimary" and "setclipboard" are not affected.
void kw_sel(rc_ctx &) { watch_primary = watch_clipboard = watch_selection; }

void kw_cursor_setup(rc_ctx &) { setup_cursors_and_push(); }

void kw_cursorshape(rc_ctx &) {
    set_no_cursor();
    if (cursor_shape_updates) {
        restore_cursor_shape_updates(screen);
    } else {
        rfbPE(-1);
        disable_cursor_shape_updates(screen);
    }
    first_cursor();
}

void kw_cursor_mode(rc_ctx &) {
    rfbLog("remote_cmd: changed -cursor mode to: %s\n", nz(multiple_cursors_mode));
    // Choosing a real cursor mode implies showing it, so show_cursor is raised. The mode "none"
    // does not lower that flag.
    if (multiple_cursors_mode && strcmp(multiple_cursors_mode, "none") && !show_cursor) {
        show_cursor = 1;
        rfbLog("remote_cmd: changed show_cursor to: %d\n", show_cursor);
    }
    initialize_cursors_mode();
    first_cursor();
}

// The cursor mode that cursor: or noshow_cursor last put aside, for
// show_cursor to put back.
std::string remembered_cursor_mode;

// The old mode must be saved before replace_text frees it. After "cursor:none", "show_cursor"
// brings the earlier mode back; "none" and empty modes are not remembered, since restoring them
// would show nothing.
void kw_cursor(rc_ctx &c) {
    if (c.query) {
        rc_answer(c, nz(multiple_cursors_mode));
        return;
    }
    if (!c.val) return;
    if (multiple_cursors_mode && *multiple_cursors_mode && strcmp(multiple_cursors_mode, "none"))
        remembered_cursor_mode = multiple_cursors_mode;
    replace_text(&multiple_cursors_mode, c.val, true);
    kw_cursor_mode(c);
}

void kw_show_cursor(rc_ctx &) {
    std::string &remembered = remembered_cursor_mode;
    // generic_flag has already set show_cursor, so this branch is the way off: the mode text
    // stays, and a copy is remembered. On the way on, a missing or "none" mode is replaced by the
    // remembered one, or by "default" if none was ever saved.
    if (!show_cursor) {
        if (multiple_cursors_mode && strcmp(multiple_cursors_mode, "none")) remembered = multiple_cursors_mode;
    } else if (!multiple_cursors_mode || !strcmp(multiple_cursors_mode, "none")) {
        replace_text(&multiple_cursors_mode, remembered.empty() ? "default" : remembered.c_str(), false);
        rfbLog("remote_cmd: changed -cursor mode to: %s\n", multiple_cursors_mode);
    }
    initialize_cursors_mode();
    first_cursor();
}

void kw_alphacut(rc_ctx &) {
    if (alpha_threshold == 256) rfbLog("note: alphacut=256 leads to completely transparent cursors.\n");
    setup_cursors_and_push();
}

void kw_alphablend(rc_ctx &) {
    // Blending and alpha removal exclude each other: switching blending on clears alpha_remove
    // before the cursors are drawn again.
    if (alpha_blend) alpha_remove = 0;
    setup_cursors_and_push();
}

void kw_buttonmap(rc_ctx &) { initialize_pointer_map(pointer_remap); }

void kw_input(rc_ctx &c) {
    if (c.query) {
        rc_answer(c, nz(allowed_input_str));
        return;
    }
    if (!c.val) return;
    std::string before = nz(allowed_input_str);
    rfbLog("remote_cmd: setting input %s\n", c.val);
    replace_text(&allowed_input_str, c.val, true);
    // Null and empty count as equal here, so clearing an unset list does not run the
    // initialisation.
    if (before != nz(allowed_input_str)) initialize_allowed_input();
}

void kw_pointer_mode(rc_ctx &c) {
    if (c.query) {
        rc_answer_int(c, pointer_mode);
        return;
    }
    if (!c.val) return;
    int v = atoi(c.val);
    // Out-of-range values are refused, not clamped. Text that is no number reads as 0 and is
    // refused too.
    if (v < 1 || v > pointer_mode_max) {
        rfbLog("remote_cmd: pointer_mode out of range: 1-%d: %d\n", pointer_mode_max, v);
        return;
    }
    rfbLog("remote_cmd: setting pointer_mode %d -> %d\n", pointer_mode, v);
    pointer_mode = v;
}

void kw_input_skip(rc_ctx &) {
    // A skip count of 0 is not allowed and becomes 1; negative values pass through unchanged.
    if (ui_skip == 0) ui_skip = 1;
}

void kw_ncache(rc_ctx &c) {
    if (c.kw->ival) {
        // generic_flag has just stored the row's plain 1, which is no usable cache size. It is
        // replaced by ncache0, so a later "ncache_size" query shows that size.
        ncache = ncache0;
    } else {
        ncache = 0;
    }
}

void kw_resend(rc_ctx &c) { resend_selection(c.kw->word + 7); }  // after "resend_"

void kw_set_no_cursor(rc_ctx &) { set_no_cursor(); }

void kw_xfixes(rc_ctx &c) {
    // As with xdamage, the value is already stored and is taken back if the display lacks the
    // extension, before anything is initialised.
    if (use_xfixes && !xfixes_present) {
        rfbLog("remote_cmd: cannot enable xfixes (not supported on X display)\n");
        use_xfixes = c.old_i;
        return;
    }
    initialize_xfixes();
    first_cursor();
}

void kw_rebuild_if_changed(rc_ctx &c) {
    if (c.old_i != *c.kw->ivar) rebuild();
}

void kw_ncache_size(rc_ctx &c) {
    if (c.query) {
        rc_answer_int(c, ncache);
        return;
    }
    if (!c.val) return;
    int v = atoi(c.val);
    rfbLog("remote_cmd: setting ncache %d to: %d\n", ncache, v);
    // ncache is not assigned here: the new size is handed over as given, and ncache_size_changed
    // does the rest.
    ncache_size_changed(v);
}

void kw_wireframe_str(rc_ctx &) {
    // Giving wireframe options also turns wireframing on, even after "nowireframe"; the options
    // just stored are then parsed.
    wireframe = 1;
    parse_wireframe();
    rfbLog("remote_cmd: enabling -wireframe mode.\n");
}

// wirecopyrect / scrollcopyrect and their "no" forms: a mode text.
void kw_copyrect_mode(rc_ctx &c) {
    // One handler serves both features, told apart by the variable in the row. The "no" forms have
    // no value and stand for the mode "never"; the plain forms without a value do nothing. A query
    // shows the default while no mode has been set.
    bool scroll = c.kw->svar == &scroll_copyrect;
    const char *dflt = scroll ? scroll_copyrect_default : wireframe_copyrect_default;
    if (c.query) {
        rc_answer(c, nz(*c.kw->svar ? *c.kw->svar : dflt));
        return;
    }
    const char *mode = begins(c.kw->word, "no") ? "never" : c.val;
    if (!mode) return;
    // The setters take a writable pointer, so they get a copy of the text rather than a string
    // constant or part of the request.
    std::string m = mode;
    if (scroll) {
        got_scrollcopyrect = 1;
        set_scrollcopyrect_mode((char *)m.c_str());
    } else {
        got_wirecopyrect = 1;
        set_wirecopyrect_mode((char *)m.c_str());
    }
}

void kw_scr_parms(rc_ctx &) {
    // Sending scroll parameters switches scroll detection to "always" first, replacing a mode such
    // as "never", and then parses the stored text.
    got_scrollcopyrect = 1;
    set_scrollcopyrect_mode((char *)"always");
    parse_scroll_copyrect();
}

void kw_xrecord(rc_ctx &c) {
    rfbLog("set noxrecord to: %d\n", noxrecord);
    // The variable says "off", so 1 shuts RECORD down and 0 starts it. An unchanged value must
    // stop here, or the extension would be set up a second time.
    if (noxrecord == c.old_i) return;
    if (noxrecord) {
        shutdown_xrecord();
    } else {
        initialize_xrecord();
    }
}

void kw_reset_record(rc_ctx &) {
    if (use_xrecord) {
        rfbLog("resetting RECORD\n");
        check_xrecord_reset(1);
    } else {
        rfbLog("RECORD is disabled, not resetting.\n");
    }
}

void kw_uinput(rc_ctx &c) {
    // The four rows differ only in what follows the prefix: "uinput_accel" leaves "accel".
    // Anything other than the three names tested is treated as "always".
    const char *w = c.kw->word + 7;  // after "uinput_"
    if (c.query) {
        if (!strcmp(w, "accel")) rc_answer(c, nz(get_uinput_accel()));
        else if (!strcmp(w, "thresh")) rc_answer(c, nz(get_uinput_thresh()));
        else if (!strcmp(w, "reset")) rc_answer_int(c, get_uinput_reset());
        else rc_answer_int(c, get_uinput_always());
        return;
    }
    if (!c.val) return;
    std::string v = c.val;
    if (!strcmp(w, "accel")) set_uinput_accel(v.data());
    else if (!strcmp(w, "thresh")) set_uinput_thresh(v.data());
    else if (!strcmp(w, "reset")) set_uinput_reset(atoi(c.val));
    else set_uinput_always(atoi(c.val));
}

// Either socket is enough, so a service that could open only its IPv6 port still counts as
// running.
bool http_listening(void) { return screen && (screen->httpListenSock >= 0 || ipv6_http_fd >= 0); }

void kw_http(rc_ctx &c) {
    bool on = c.kw->ival;
    if (c.query) {
        rc_answer_int(c, on ? http_listening() : !http_listening());
        return;
    }
    if (on) {
        if (http_listening()) {
            rfbLog("already listening for http connections.\n");
        } else {
            rfbLog("turning on listening for http connections.\n");
            // The directory is looked for first, so without one the service is left off and
            // nothing else is touched.
            if (check_httpdir()) http_connections(1);
        }
    } else if (http_listening()) {
        rfbLog("turning off listening for http connections.\n");
        if (http_dir && *http_dir) http_connections(0);
    } else {
        rfbLog("already not listening for http connections.\n");
    }
}

void kw_httpport(rc_ctx &c) {
    if (c.query) {
        rc_answer_int(c, screen ? screen->httpPort : 0);
        return;
    }
    if (!c.val || !screen || !screen->httpDir) return;  // nothing while the service is off
    int port;
    if (!parse_port(c.val, &port)) {
        rfbLog("reset_httpport: invalid httpport: %s\n", c.val);
        return;
    }
    reset_httpport(screen->httpPort, port);
}

void kw_httpdir(rc_ctx &c) {
    if (c.query) {
        rc_answer(c, nz(http_dir));
        return;
    }
    if (!c.val) return;
    // A new directory stops the service and starts it again, even if it was off before; an empty
    // value stores null and leaves it off. The restart is needed because the screen record shares
    // the http_dir pointer.
    if (http_dir && !strcmp(http_dir, c.val)) {
        rfbLog("no change in httpdir: %s\n", c.val);
        return;
    }
    replace_text(&http_dir, c.val, true);
    http_connections(0);
    if (http_dir) http_connections(1);
}

void kw_httpproxy(rc_ctx &c) {
    bool on = c.kw->ival;
    if (c.query) {
        rc_answer_int(c, screen ? (on ? screen->httpEnableProxyConnect != 0 : screen->httpEnableProxyConnect == 0) : 0);
        return;
    }
    if (screen) screen->httpEnableProxyConnect = on ? TRUE : FALSE;
}

// ---- read-only answers ----

void ro_display(rc_ctx &c) {
    char buf[64];
    if (raw_fb_str) {
        snprintf(buf, sizeof buf, "rawfb:%p", (void *)raw_fb_addr);
        rc_answer(c, buf);
    } else if (!dpy) {
        rc_answer(c, "");
    } else {
        std::string d = DisplayString(dpy);
        // A local display name gets this host's name in front, so ":0" on a host called alpha
        // answers "alpha:0" and can be understood by a client elsewhere. A raw framebuffer is
        // reported by its address in memory instead.
        if (!d.empty() && d[0] == ':') {
            char *h = this_host();
            d = std::string(nz(h)) + d;
            free(h);
        }
        rc_answer(c, d);
    }
}

void ro_vncdisplay(rc_ctx &c) { rc_answer(c, vnc_desktop_name); }
// A served process is never the restart supervisor itself.
void ro_loop(rc_ctx &c) { rc_answer_int(c, 0); }
void ro_rc(rc_ctx &c) { rc_answer(c, rc_rcfile_default ? "" : nz(rc_rcfile)); }
void ro_version(rc_ctx &c) { rc_answer(c, lastmod); }
void ro_readrate(rc_ctx &c) { rc_answer_int(c, get_read_rate()); }
void ro_netrate(rc_ctx &c) { rc_answer_int(c, get_net_rate()); }
void ro_netlatency(rc_ctx &c) { rc_answer_int(c, get_net_latency()); }
void ro_pid(rc_ctx &c) { rc_answer_int(c, (int)getpid()); }
void ro_unsafe(rc_ctx &c) { rc_answer_int(c, !safe_remote_only); }
void ro_na(rc_ctx &c) { rc_answer(c, "N/A"); }
void ro_guess_desktop(rc_ctx &c) {
    char *d = dpy ? guess_desktop() : nullptr;
    rc_answer(c, nz(d));
}
void ro_guess_dbus(rc_ctx &c) { rc_answer(c, dpy ? dbus_session() : ""); }
void ro_clients(rc_ctx &c) {
    char *l = list_clients();
    rc_answer(c, nz(l));
    // list_clients returns an allocated string that is released here after rc_answer has copied it
    // into the reply.
    free(l);
}
void ro_rootwin(rc_ctx &c) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%x", (unsigned)rootwin);
    rc_answer(c, buf);
}
void ro_http_url(rc_ctx &c) {
    if (!screen) {
        rc_answer(c, "");
    } else if (screen->httpListenSock < 0) {
        rc_answer(c, "http_not_active");
    } else {
        char buf[300];
        snprintf(buf, sizeof buf, "http://%s:%d", nz(screen->thisHost), screen->httpPort);
        rc_answer(c, buf);
    }
}
void ro_scale_fac(rc_ctx &c) {
    char buf[64];
    // The eleventh letter is the last one in "scale_fac_x" and "scale_fac_y" and picks the axis.
    snprintf(buf, sizeof buf, "%f", c.kw->word[10] == 'x' ? scale_fac_x : scale_fac_y);
    rc_answer(c, buf);
}

// The pointer as the X server reports it.
void ro_pointer(rc_ctx &c) {
    // These values are the answer when there is no display: position -1,-1, root 0, mask 0 and not
    // on the same screen.
    int rx = -1, ry = -1, wx, wy;
    unsigned int mask = 0;
    Window r = None, child;
    Bool same = False;
    if (dpy) {
        X_LOCK;
        same = XQueryPointer(dpy, rootwin, &r, &child, &rx, &ry, &wx, &wy, &mask);
        X_UNLOCK;
    }
    const char *w = c.kw->word + 8;  // after "pointer_"
    char buf[64];
    if (!strcmp(w, "pos")) {
        snprintf(buf, sizeof buf, "%d,%d", rx, ry);
    } else if (!strcmp(w, "x")) {
        snprintf(buf, sizeof buf, "%d", rx);
    } else if (!strcmp(w, "y")) {
        snprintf(buf, sizeof buf, "%d", ry);
    } else if (!strcmp(w, "same")) {
        snprintf(buf, sizeof buf, "%d", same ? 1 : 0);
    } else if (!strcmp(w, "root")) {
        snprintf(buf, sizeof buf, "0x%x", (unsigned)r);
    } else {
        snprintf(buf, sizeof buf, "%u", mask);
    }
    // A query for ten or more keywords at once does not log each pointer answer. rc_npieces is 0
    // for a single query, so that one is logged.
    if (rc_npieces <= 9) rfbLog("remote_cmd: %s: %s\n", c.kw->word, buf);
    rc_answer(c, buf);
}

}  // namespace

// clang-format off
#define E rc_test::exact
// An exact row matches the bare word only. A prefix row matches everything that starts with the
// word. A value row matches the word alone or the word followed by ":".
#define P rc_test::prefix
#define V rc_test::value
// The braces follow the order of rc_keyword's fields: word, test, kind, integer variable and
// value, real variable, text variable, options, handler, mirrored option. Each macro fills in what
// its kind needs and leaves the rest null or 0.
#define FLAG(w, t, var, v, act) {w, t, rc_kind::flag, &(var), v, nullptr, nullptr, 0, act, nullptr}
// Rows that mirror a command-line option 1:1 take its variable from the option table.
#define OFLAG(w, t, o, act) {w, t, rc_kind::flag, nullptr, 0, nullptr, nullptr, 0, act, o}
// For these rows the variable stays null in the table and is looked up by option name when a
// request arrives, so rc_keywords itself must not be used to read or write it.
#define OINT(w, t, o, opts, act) {w, t, rc_kind::integer, nullptr, 0, nullptr, nullptr, opts, act, o}
#define OREAL(w, t, o, opts, act) {w, t, rc_kind::real, nullptr, 0, nullptr, nullptr, opts, act, o}
#define OTEXT(w, t, o, opts, act) {w, t, rc_kind::text, nullptr, 0, nullptr, nullptr, opts, act, o}
#define INT(w, t, var, o, act) {w, t, rc_kind::integer, &(var), 0, nullptr, nullptr, o, act, nullptr}
#define REAL(w, t, var, o, act) {w, t, rc_kind::real, nullptr, 0, &(var), nullptr, o, act, nullptr}
#define TEXT(w, t, var, o, act) {w, t, rc_kind::text, nullptr, 0, nullptr, &(var), o, act, nullptr}
// The integer value of an action row is 0 here. A value of 1 marks the session-password commands,
// which row_matches restricts, so those two rows are written out in full.
#define ACT(w, t, fn) {w, t, rc_kind::action, nullptr, 0, nullptr, nullptr, 0, fn, nullptr}
#define CUST(w, t, fn, v) {w, t, rc_kind::custom, nullptr, v, nullptr, nullptr, 0, fn, nullptr}
// For handlers that work on the variable through c.kw->svar, such as edit_list and
// kw_copyrect_mode, so one function can serve several rows.
#define CUSTV(w, t, fn, var) {w, t, rc_kind::custom, nullptr, 0, nullptr, &(var), 0, fn, nullptr}
#define PEND(w, t) {w, t, rc_kind::pending, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr}
// Read-only rows match the exact word and only in queries. With a variable the value is read
// directly; with a function, that function writes the answer.
#define RO_I(w, var) {w, E, rc_kind::readonly, &(var), 0, nullptr, nullptr, 0, nullptr, nullptr}
#define RO_S(w, var) {w, E, rc_kind::readonly, nullptr, 0, nullptr, &(var), 0, nullptr, nullptr}
#define RO_FN(w, fn) {w, E, rc_kind::readonly, nullptr, 0, nullptr, nullptr, 0, fn, nullptr}

// The first matching row wins, so order is part of the meaning: "id_cmd" has to precede the prefix
// "id", "allowonce" precedes "allow", and "wait_ui" precedes "wait". The value test is used where
// a longer read-only word must still be reachable: a query for "clipshift" would end at "clip" if
// that row matched by prefix.
const rc_keyword rc_keywords[] = {
    // special commands first
    ACT("CR:", P, rc_cr),
    ACT("stop", E, rc_stop), ACT("quit", E, rc_stop), ACT("exit", E, rc_stop), ACT("shutdown", E, rc_stop),
    CUST("ping", V, rc_ping, 0),
    // selections (resent by the clipboard code)
    ACT("resend_cutbuffer", E, kw_resend), ACT("resend_clipboard", E, kw_resend), ACT("resend_primary", E, kw_resend),
    // the screen and its framebuffer
    ACT("blacken", E, kw_blacken), ACT("zero", E, kw_blacken), ACT("refresh", E, kw_refresh),
    ACT("reset", E, kw_reset), ACT("zero", V, kw_zero), ACT("damagefb", V, kw_damagefb),
    ACT("close", P, kw_close), ACT("disconnect", P, kw_close), ACT("id_cmd", P, kw_id_cmd),
    CUST("id", P, kw_id, 0), CUST("sid", P, kw_id, 0),
    OFLAG("waitmapped", P, "-waitmapped", nullptr), FLAG("nowaitmapped", P, subwin_wait_mapped, 0, nullptr),
    OTEXT("clip", V, "-clip", RC_EMPTY_NULL, kw_clip),
    OFLAG("flashcmap", E, "-flashcmap", nullptr), FLAG("noflashcmap", E, flash_cmap, 0, nullptr),
    OINT("shiftcmap", P, "-shiftcmap", RC_REBUILD, nullptr),
    FLAG("truecolor", E, force_indexed_color, 0, kw_truecolor),
    OFLAG("notruecolor", E, "-notruecolor", kw_truecolor),
    CUST("overlay", E, kw_overlay, 1), CUST("nooverlay", E, kw_overlay, 0),
    FLAG("overlay_cursor", E, overlay_cursor, 1, kw_overlay_cursor),
    FLAG("overlay_yescursor", E, overlay_cursor, 1, kw_overlay_cursor),
    FLAG("nooverlay_nocursor", E, overlay_cursor, 1, kw_overlay_cursor),
    FLAG("nooverlay_cursor", E, overlay_cursor, 0, kw_overlay_cursor),
    FLAG("nooverlay_yescursor", E, overlay_cursor, 0, kw_overlay_cursor),
    FLAG("overlay_nocursor", E, overlay_cursor, 0, kw_overlay_cursor),
    FLAG("8to24", E, cmap8to24, 1, kw_8to24), FLAG("no8to24", E, cmap8to24, 0, kw_8to24),
    TEXT("8to24_opts", P, cmap8to24_str, RC_EMPTY_NULL, kw_8to24),
    OFLAG("24to32", E, "-24to32", kw_24to32), FLAG("no24to32", E, xform24to32, 0, kw_24to32),
    OTEXT("visual", P, "-visual", RC_EMPTY_NULL | RC_REBUILD, nullptr),
    OTEXT("scale", V, "-scale", RC_EMPTY_NULL | RC_BLACKFB | RC_REBUILD, nullptr),
    OTEXT("scale_cursor", V, "-scale_cursor", RC_EMPTY_NULL, kw_cursor_setup),
    // clients and access
    OFLAG("viewonly", E, "-viewonly", kw_viewonly), FLAG("noviewonly", E, view_only, 0, kw_viewonly),
    OFLAG("shared", E, "-shared", kw_shared), OFLAG("noshared", E, "-noshared", kw_shared),
    OFLAG("forever", E, "-forever", nullptr), FLAG("noforever", E, connect_once, 1, nullptr),
    FLAG("once", E, connect_once, 1, nullptr),
    OINT("timeout", P, "-timeout", RC_QUIET, kw_timeout),
    OFLAG("tightfilexfer", E, "-tightfilexfer", kw_tightfilexfer),
    OFLAG("notightfilexfer", E, "-notightfilexfer", kw_tightfilexfer),
    CUST("ultrafilexfer", E, kw_ultrafilexfer, 1), CUST("noultrafilexfer", E, kw_ultrafilexfer, 0),
    CUST("rfbversion", P, kw_rfbversion, 0),
    FLAG("deny", E, deny_all, 1, kw_deny), FLAG("lock", E, deny_all, 1, kw_deny),
    FLAG("nodeny", E, deny_all, 0, kw_deny), FLAG("unlock", E, deny_all, 0, kw_deny),
    OFLAG("avahi", E, "-avahi", kw_avahi), OFLAG("mdns", E, "-mdns", kw_avahi), OFLAG("zeroconf", E, "-zeroconf", kw_avahi),
    FLAG("noavahi", E, avahi, 0, kw_avahi), FLAG("nomdns", E, avahi, 0, kw_avahi),
    FLAG("nozeroconf", E, avahi, 0, kw_avahi),
    ACT("connect", P, kw_connect),
    CUST("proxy", P, kw_proxy, 0), CUST("allowonce", P, kw_allowonce, 0),
    CUSTV("allow", P, kw_allow, allow_list),
    OFLAG("noipv6", E, "-noipv6", kw_noip), FLAG("ipv6", E, noipv6, 0, kw_noip),
    OFLAG("noipv4", E, "-noipv4", kw_noip), FLAG("ipv4", E, noipv4, 0, kw_noip),
    OFLAG("no6", E, "-no6", kw_6), FLAG("6", E, ipv6_listen, 1, kw_6),
    CUST("localhost", E, kw_localhost, 1), CUST("nolocalhost", E, kw_localhost, 0),
    CUST("listen", P, kw_listen, 0),
    FLAG("lookup", E, host_lookup, 1, nullptr), OFLAG("nolookup", E, "-nolookup", nullptr),
    {"accept", P, rc_kind::custom, nullptr, 0, nullptr, &accept_cmd, RC_EMPTY_NULL, kw_user_cmd, nullptr},
    {"afteraccept", P, rc_kind::custom, nullptr, 0, nullptr, &afteraccept_cmd, RC_EMPTY_NULL, kw_user_cmd, nullptr},
    {"gone", P, rc_kind::custom, nullptr, 0, nullptr, &gone_cmd, RC_EMPTY_NULL, kw_user_cmd, nullptr},
    // capture
    CUST("shm", E, kw_shm, 1), CUST("noshm", E, kw_shm, 0),
    OFLAG("flipbyteorder", E, "-flipbyteorder", kw_flipbyteorder),
    FLAG("noflipbyteorder", E, flip_byte_order, 0, kw_flipbyteorder),
    OFLAG("onetile", E, "-onetile", nullptr), FLAG("noonetile", E, single_copytile, 0, kw_onetile),
    CUST("solid_color", P, kw_solid_color, 0), CUST("solid", E, kw_solid, 1), CUST("nosolid", E, kw_solid, 0),
    CUSTV("blackout", P, kw_blackout, blackout_str),
    OFLAG("xinerama", E, "-xinerama", kw_blackouts_init), OFLAG("noxinerama", E, "-noxinerama", kw_blackouts_init),
    OFLAG("xtrap", E, "-xtrap", kw_xtrap), FLAG("noxtrap", E, xtrap_input, 0, kw_xtrap),
    CUST("xrandr", E, kw_xrandr, 1), CUST("noxrandr", E, kw_xrandr, 0),
    CUST("xrandr_mode", P, kw_xrandr_mode, 0),
    OTEXT("rotate", P, "-rotate", RC_EMPTY_NULL | RC_QUIET | RC_REBUILD, kw_rotate),
    CUST("padgeom", P, kw_padgeom, 0),
    OFLAG("quiet", E, "-quiet", nullptr), OFLAG("q", E, "-q", nullptr), OFLAG("noquiet", E, "-noquiet", nullptr),
    // keyboard
    OFLAG("modtweak", E, "-modtweak", kw_modtweak), FLAG("nomodtweak", E, use_modifier_tweak, 0, kw_modtweak),
    CUST("xkb", E, kw_xkb, 1), CUST("noxkb", E, kw_xkb, 0),
    OFLAG("capslock", E, "-capslock", nullptr), FLAG("nocapslock", E, watch_capslock, 0, nullptr),
    OFLAG("skip_lockkeys", E, "-skip_lockkeys", nullptr), OFLAG("noskip_lockkeys", E, "-noskip_lockkeys", nullptr),
    OTEXT("skip_keycodes", P, "-skip_keycodes", RC_EMPTY_NULL, kw_skip_keycodes),
    CUST("sloppy_keys", E, kw_sloppy_keys, 1), FLAG("nosloppy_keys", E, sloppy_keys, 0, nullptr),
    OFLAG("skip_dups", E, "-skip_dups", nullptr),
    OFLAG("noskip_dups", E, "-noskip_dups", nullptr),
    OFLAG("add_keysyms", E, "-add_keysyms", nullptr), OFLAG("noadd_keysyms", E, "-noadd_keysyms", nullptr),
    OFLAG("clear_mods", E, "-clear_mods", kw_clear_mods), FLAG("noclear_mods", E, clear_mods, 0, nullptr),
    OFLAG("clear_keys", E, "-clear_keys", kw_clear_mods), FLAG("noclear_keys", E, clear_mods, 0, nullptr),
    OFLAG("clear_all", E, "-clear_all", kw_clear_mods),
    ACT("clear_locks", E, kw_clear_locks), ACT("keystate", E, kw_keystate),
    CUSTV("remap", P, kw_remap, remap_file),
    OFLAG("repeat", E, "-repeat", kw_repeat), FLAG("norepeat", E, no_autorepeat, 1, kw_repeat),
    CUST("fb", E, kw_fb, 1), CUST("nofb", E, kw_fb, 0),
    FLAG("bell", E, sound_bell, 1, kw_bell), FLAG("nobell", E, sound_bell, 0, kw_bell),
    ACT("sendbell", E, kw_sendbell),
    // selections
    FLAG("sel", E, watch_selection, 1, kw_sel), FLAG("nosel", E, watch_selection, 0, kw_sel),
    FLAG("primary", E, watch_primary, 1, nullptr), OFLAG("noprimary", E, "-noprimary", nullptr),
    FLAG("setprimary", E, set_primary, 1, nullptr), OFLAG("nosetprimary", E, "-nosetprimary", nullptr),
    FLAG("clipboard", E, watch_clipboard, 1, nullptr), OFLAG("noclipboard", E, "-noclipboard", nullptr),
    FLAG("setclipboard", E, set_clipboard, 1, nullptr), OFLAG("nosetclipboard", E, "-nosetclipboard", nullptr),
    OTEXT("seldir", P, "-seldir", RC_EMPTY_NULL, nullptr),
    // cursor
    ACT("set_no_cursor", E, kw_set_no_cursor),
    FLAG("cursorshape", E, cursor_shape_updates, 1, kw_cursorshape),
    OFLAG("nocursorshape", E, "-nocursorshape", kw_cursorshape),
    FLAG("cursorpos", E, cursor_pos_updates, 1, nullptr), OFLAG("nocursorpos", E, "-nocursorpos", nullptr),
    OFLAG("cursor_drag", E, "-cursor_drag", nullptr),
    OFLAG("nocursor_drag", E, "-nocursor_drag", nullptr),
    CUSTV("cursor", P, kw_cursor, multiple_cursors_mode),
    FLAG("show_cursor", E, show_cursor, 1, kw_show_cursor), FLAG("noshow_cursor", E, show_cursor, 0, kw_show_cursor),
    FLAG("nocursor", E, show_cursor, 0, kw_show_cursor),
    OINT("arrow", P, "-arrow", 0, kw_cursor_setup),
    FLAG("xfixes", E, use_xfixes, 1, kw_xfixes), FLAG("noxfixes", E, use_xfixes, 0, kw_xfixes),
    FLAG("xdamage", E, use_xdamage, 1, kw_xdamage), OFLAG("noxdamage", E, "-noxdamage", kw_xdamage),
    CUST("xd_area", P, kw_xd_area, 0), CUST("xd_mem", P, kw_xd_mem, 0),
    OINT("alphacut", P, "-alphacut", 0, kw_alphacut), OREAL("alphafrac", P, "-alphafrac", 0, kw_cursor_setup),
    OFLAG("alpharemove", P, "-alpharemove", kw_cursor_setup), FLAG("noalpharemove", P, alpha_remove, 0, kw_cursor_setup),
    FLAG("alphablend", P, alpha_blend, 1, kw_alphablend), OFLAG("noalphablend", P, "-noalphablend", kw_alphablend),
    // pointer
    OFLAG("xwarppointer", P, "-xwarppointer", nullptr), FLAG("xwarp", P, use_xwarppointer, 1, nullptr),
    FLAG("noxwarppointer", P, use_xwarppointer, 0, nullptr), FLAG("noxwarp", P, use_xwarppointer, 0, nullptr),
    OFLAG("always_inject", P, "-always_inject", nullptr), FLAG("noalways_inject", P, always_inject, 0, nullptr),
    OTEXT("buttonmap", P, "-buttonmap", RC_EMPTY_NULL, kw_buttonmap),
    FLAG("dragging", E, show_dragging, 1, nullptr), OFLAG("nodragging", E, "-nodragging", nullptr),
    // pixel cache
    OFLAG("ncache_cr", E, "-ncache_cr", nullptr), FLAG("noncache_cr", E, ncache_copyrect, 0, nullptr),
    OFLAG("ncache_no_moveraise", E, "-ncache_no_moveraise", nullptr),
    FLAG("noncache_no_moveraise", E, ncache_wf_raises, 1, nullptr),
    OFLAG("ncache_no_dtchange", E, "-ncache_no_dtchange", nullptr),
    FLAG("noncache_no_dtchange", E, ncache_dt_change, 1, nullptr),
    FLAG("ncache_no_rootpixmap", E, ncache_xrootpmap, 0, kw_rebuild_if_changed),
    FLAG("noncache_no_rootpixmap", E, ncache_xrootpmap, 1, kw_rebuild_if_changed),
    ACT("ncache_reset_rootpixmap", E, [](rc_ctx &) { ncache_reset_rootpixmap(); }),
    ACT("ncrp", E, [](rc_ctx &) { ncache_reset_rootpixmap(); }),
    OFLAG("ncache_keep_anims", E, "-ncache_keep_anims", [](rc_ctx &) { kde_no_animate(1); }),
    FLAG("noncache_keep_anims", E, ncache_keep_anims, 0, [](rc_ctx &) { kde_no_animate(0); }),
    OFLAG("ncache_old_wm", E, "-ncache_old_wm", nullptr), FLAG("noncache_old_wm", E, ncache_old_wm, 0, nullptr),
    OINT("ncache_pad", P, "-ncache_pad", 0, nullptr),
    FLAG("ncache", E, ncache, 1, kw_ncache), OFLAG("noncache", E, "-noncache", kw_ncache),
    CUST("ncache_size", P, kw_ncache_size, 0),
    FLAG("debug_ncache", E, ncdb, 1, nullptr), FLAG("nodebug_ncache", E, ncdb, 0, nullptr),
    // wireframe and scrolling (copy-rectangle heuristics)
    TEXT("wireframe_mode", P, wireframe_str, RC_EMPTY_NULL, kw_wireframe_str),
    TEXT("wireframe:", P, wireframe_str, RC_EMPTY_NULL, kw_wireframe_str),
    TEXT("wf:", P, wireframe_str, RC_EMPTY_NULL, kw_wireframe_str),
    FLAG("wireframe", E, wireframe, 1, nullptr), FLAG("wf", E, wireframe, 1, nullptr),
    OFLAG("nowireframe", E, "-nowireframe", nullptr), OFLAG("nowf", E, "-nowf", nullptr),
    FLAG("wireframelocal", E, wireframe_local, 1, nullptr), FLAG("wfl", E, wireframe_local, 1, nullptr),
    OFLAG("nowireframelocal", E, "-nowireframelocal", nullptr), OFLAG("nowfl", E, "-nowfl", nullptr),
    CUSTV("wirecopyrect", P, kw_copyrect_mode, wireframe_copyrect), CUSTV("wcr", P, kw_copyrect_mode, wireframe_copyrect),
    CUSTV("nowirecopyrect", E, kw_copyrect_mode, wireframe_copyrect), CUSTV("nowcr", E, kw_copyrect_mode, wireframe_copyrect),
    OINT("scr_area", P, "-scr_area", 0, nullptr),
    TEXT("scr_skip", P, scroll_skip_str, RC_EMPTY_NULL, [](rc_ctx &) { initialize_scroll_matches(); }),
    TEXT("scr_inc", P, scroll_good_str, RC_EMPTY_NULL, [](rc_ctx &) { initialize_scroll_matches(); }),
    TEXT("scr_keys", P, scroll_key_list_str, RC_EMPTY_NULL, [](rc_ctx &) { initialize_scroll_keys(); }),
    TEXT("scr_term", P, scroll_term_str, RC_EMPTY_NULL, [](rc_ctx &) { initialize_scroll_term(); }),
    TEXT("scr_keyrepeat", P, max_keyrepeat_str, RC_EMPTY_NULL, [](rc_ctx &) { initialize_max_keyrepeat(); }),
    TEXT("scr_parms", P, scroll_copyrect_str, RC_EMPTY_NULL, kw_scr_parms),
    CUSTV("scrollcopyrect", P, kw_copyrect_mode, scroll_copyrect), CUSTV("scr:", P, kw_copyrect_mode, scroll_copyrect),
    CUSTV("noscrollcopyrect", E, kw_copyrect_mode, scroll_copyrect), CUSTV("noscr", E, kw_copyrect_mode, scroll_copyrect),
    TEXT("fixscreen", P, screen_fixup_str, RC_EMPTY_NULL, [](rc_ctx &) { parse_fixscreen(); }),
    FLAG("noxrecord", E, noxrecord, 1, kw_xrecord), FLAG("xrecord", E, noxrecord, 0, kw_xrecord),
    ACT("reset_record", E, kw_reset_record),
    CUST("pointer_mode", P, kw_pointer_mode, 0), CUST("pm", P, kw_pointer_mode, 0),
    INT("input_skip", P, ui_skip, 0, kw_input_skip),
    // event handling and grabs
    FLAG("allinput", E, all_input, 1, kw_allinput), OFLAG("noallinput", E, "-noallinput", kw_allinput),
    FLAG("input_eagerly", E, handle_events_eagerly, 1, kw_allinput),
    OFLAG("noinput_eagerly", E, "-noinput_eagerly", kw_allinput),
    CUST("input", P, kw_input, 0),
    OFLAG("grabkbd", E, "-grabkbd", kw_grab), FLAG("nograbkbd", E, grab_kbd, 0, kw_grab),
    OFLAG("grabptr", E, "-grabptr", kw_grab),
    OFLAG("ungrabboth", E, "-ungrabboth", nullptr), FLAG("noungrabboth", E, ungrab_both, 0, nullptr),
    FLAG("nograbptr", E, grab_ptr, 0, kw_grab),
    FLAG("grabalways", E, grab_always, 1, kw_grab), FLAG("nograbalways", E, grab_always, 0, kw_grab),
    INT("grablocal", P, grab_local, 0, nullptr),
    ACT("client_input", P, kw_client_input),
    OINT("ssltimeout", P, "-ssltimeout", 0, nullptr),
    OTEXT("speeds", P, "-speeds", RC_EMPTY_NULL, kw_speeds), OTEXT("wmdt", P, "-wmdt", RC_EMPTY_NULL, nullptr),
    FLAG("debug_pointer", E, debug_pointer, 1, nullptr), FLAG("dp", E, debug_pointer, 1, nullptr),
    FLAG("nodebug_pointer", E, debug_pointer, 0, nullptr), FLAG("nodp", E, debug_pointer, 0, nullptr),
    FLAG("debug_keyboard", E, debug_keyboard, 1, nullptr), FLAG("dk", E, debug_keyboard, 1, nullptr),
    FLAG("nodebug_keyboard", E, debug_keyboard, 0, nullptr), FLAG("nodk", E, debug_keyboard, 0, nullptr),
    // test commands
    ACT("keycode", P, rc_keycode), ACT("keysym", P, rc_keysym), ACT("ptr", P, rc_ptr),
    ACT("fakebuttonevent", P, rc_fakebuttonevent), ACT("sleep", P, rc_sleep),
    CUST("get_xprop", P, rc_get_xprop, 0), CUST("set_xprop", P, rc_set_xprop, 0), CUST("wininfo", P, rc_wininfo, 0),
    CUST("bcx_xattach", P, rc_bcx_xattach, 0),
    // main loop pacing
    CUST("deferupdate", P, kw_defer, 0), CUST("defer", P, kw_defer, 0),
    OINT("setdefer", P, "-setdefer", 0, nullptr), OINT("extra_fbur", P, "-extra_fbur", 0, nullptr),
    OREAL("wait_ui", P, "-wait_ui", 0, kw_wait_ui),
    FLAG("wait_bog", E, wait_bog, 1, nullptr), OFLAG("nowait_bog", E, "-nowait_bog", nullptr),
    OREAL("slow_fb", P, "-slow_fb", 0, nullptr), OREAL("xrefresh", P, "-xrefresh", 0, nullptr),
    INT("wait", P, waitms, RC_NONNEG, nullptr), CUST("readtimeout", P, kw_readtimeout, 0),
    OFLAG("nap", E, "-nap", nullptr), OFLAG("nonap", E, "-nonap", nullptr),
    OINT("sb", P, "-sb", RC_NONNEG | RC_QUIET, kw_screen_blank),
    INT("screen_blank", P, screen_blank, RC_NONNEG | RC_QUIET, kw_screen_blank),
    OFLAG("fbpm", E, "-fbpm", nullptr), OFLAG("nofbpm", E, "-nofbpm", nullptr),
    OFLAG("dpms", E, "-dpms", nullptr), OFLAG("nodpms", E, "-nodpms", nullptr),
    OFLAG("clientdpms", E, "-clientdpms", nullptr), FLAG("noclientdpms", E, client_dpms, 0, nullptr),
    OFLAG("forcedpms", E, "-forcedpms", nullptr), FLAG("noforcedpms", E, force_dpms, 0, nullptr),
    OFLAG("noserverdpms", E, "-noserverdpms", nullptr), FLAG("serverdpms", E, no_ultra_dpms, 0, nullptr),
    OFLAG("noultraext", E, "-noultraext", nullptr), FLAG("ultraext", E, no_ultra_ext, 0, nullptr),
    FLAG("chatwindow", E, chat_window, 1, nullptr), FLAG("nochatwindow", E, chat_window, 0, nullptr),
    ACT("chaton", E, kw_chat), ACT("chatoff", E, kw_chat),
    OREAL("fs", P, "-fs", 0, nullptr),
    OINT("gaps", P, "-gaps", RC_NONNEG | RC_QUIET, kw_fill), OINT("grow", P, "-grow", RC_NONNEG | RC_QUIET, kw_fill),
    OINT("fuzz", P, "-fuzz", RC_NONNEG | RC_QUIET, kw_fill),
    OFLAG("snapfb", E, "-snapfb", kw_snapfb), FLAG("nosnapfb", E, use_snapfb, 0, kw_snapfb),
    CUST("rawfb", P, kw_rawfb, 0),
    CUST("uinput_accel", P, kw_uinput, 0), CUST("uinput_thresh", P, kw_uinput, 0), CUST("uinput_reset", P, kw_uinput, 0),
    CUST("uinput_always", P, kw_uinput, 0),
    CUST("progressive", P, kw_progressive, 0), CUST("rfbport", P, kw_rfbport, 0),
    // HTTP service
    CUST("http", E, kw_http, 1), CUST("nohttp", E, kw_http, 0), CUST("httpport", P, kw_httpport, 0),
    CUSTV("httpdir", P, kw_httpdir, http_dir),
    CUST("enablehttpproxy", E, kw_httpproxy, 1), CUST("noenablehttpproxy", E, kw_httpproxy, 0),
    // library screen flags
    CUST("alwaysshared", E, kw_alwaysshared, 1), CUST("noalwaysshared", E, kw_alwaysshared, 0),
    CUST("nevershared", E, kw_nevershared, 1),
    CUST("dontdisconnect", E, kw_dontdisconnect, 1), CUST("nodontdisconnect", E, kw_dontdisconnect, 0),
    CUST("desktop", V, kw_desktop, 0),
    // debugging levels: the flag, its "no" form, then "word:" n
    FLAG("debug_xevents", E, debug_xevents, 1, kw_debug_level), FLAG("nodebug_xevents", E, debug_xevents, 0, kw_debug_level),
    INT("debug_xevents", V, debug_xevents, RC_QUIET, kw_debug_level),
    FLAG("debug_xdamage", E, debug_xdamage, 1, kw_debug_level), FLAG("nodebug_xdamage", E, debug_xdamage, 0, kw_debug_level),
    INT("debug_xdamage", V, debug_xdamage, RC_QUIET, kw_debug_level),
    FLAG("debug_wireframe", E, debug_wireframe, 1, kw_debug_level),
    FLAG("nodebug_wireframe", E, debug_wireframe, 0, kw_debug_level),
    INT("debug_wireframe", V, debug_wireframe, RC_QUIET, kw_debug_level),
    FLAG("debug_scroll", E, debug_scroll, 1, kw_debug_level), FLAG("nodebug_scroll", E, debug_scroll, 0, kw_debug_level),
    INT("debug_scroll", V, debug_scroll, RC_QUIET, kw_debug_level),
    FLAG("debug_tiles", E, debug_tiles, 1, kw_debug_level), FLAG("dbt", E, debug_tiles, 1, kw_debug_level),
    FLAG("nodebug_tiles", E, debug_tiles, 0, kw_debug_level), FLAG("nodbt", E, debug_tiles, 0, kw_debug_level),
    INT("debug_tiles", V, debug_tiles, RC_QUIET, kw_debug_level), INT("dbt", V, debug_tiles, RC_QUIET, kw_debug_level),
    OFLAG("debug_grabs", E, "-debug_grabs", nullptr), FLAG("nodebug_grabs", E, debug_grabs, 0, nullptr),
    OFLAG("debug_sel", E, "-debug_sel", nullptr), FLAG("nodebug_sel", E, debug_sel, 0, nullptr),
    OFLAG("dbg", E, "-dbg", [](rc_ctx &) { rfbLog("set crash_debug to: %d\n", crash_debug); }),
    OFLAG("nodbg", E, "-nodbg", [](rc_ctx &) { rfbLog("set crash_debug to: %d\n", crash_debug); }),
    // macOS console back end (stored and reported only)
    OFLAG("macnosaver", E, "-macnosaver", nullptr), FLAG("macsaver", E, macosx_noscreensaver, 0, nullptr),
    FLAG("nomacnosaver", E, macosx_noscreensaver, 0, nullptr),
    OFLAG("macnowait", E, "-macnowait", nullptr), FLAG("macwait", E, macosx_wait_for_switch, 1, nullptr),
    FLAG("nomacnowait", E, macosx_wait_for_switch, 1, nullptr),
    OINT("macwheel", P, "-macwheel", 0, nullptr),
    OFLAG("macnoswap", E, "-macnoswap", nullptr), FLAG("macswap", E, macosx_swap23, 1, nullptr),
    FLAG("nomacnoswap", E, macosx_swap23, 1, nullptr),
    OFLAG("macnoresize", E, "-macnoresize", nullptr), FLAG("macresize", E, macosx_resize, 1, nullptr),
    FLAG("nomacnoresize", E, macosx_resize, 1, nullptr),
    OINT("maciconanim", P, "-maciconanim", 0, nullptr),
    OFLAG("macmenu", E, "-macmenu", nullptr), FLAG("macnomenu", E, macosx_ncache_macmenu, 0, nullptr),
    FLAG("nomacmenu", E, macosx_ncache_macmenu, 0, nullptr),
    OFLAG("macuskbd", E, "-macuskbd", nullptr), FLAG("nomacuskbd", E, macosx_us_kbd, 0, nullptr),
    INT("hack", P, hack_val, 0, nullptr),
    // remote control itself and the panel
    CUST("noremote", E, rc_noremote, 0), CUST("client_info_sock", P, rc_client_info_sock, 0), ACT("noop", P, rc_noop),
    {"passwd", P, rc_kind::action, nullptr, 1, nullptr, nullptr, 0, rc_passwd, nullptr},
    {"viewpasswd", P, rc_kind::action, nullptr, 1, nullptr, nullptr, 0, rc_viewpasswd, nullptr},
    ACT("trayembed", P, rc_tray), ACT("trayunembed", P, rc_tray),
    // read-only keywords (queries only)
    RO_FN("display", ro_display), RO_FN("vncdisplay", ro_vncdisplay), RO_I("icon_mode", icon_mode),
    RO_I("autoport", auto_port), RO_FN("loop", ro_loop), RO_FN("loopbg", ro_loop),
    RO_S("desktopname", rfb_desktop_name), RO_FN("guess_desktop", ro_guess_desktop), RO_FN("guess_dbus", ro_guess_dbus),
    RO_FN("http_url", ro_http_url), RO_S("auth", auth_file), RO_S("xauth", auth_file), RO_S("users", users_list),
    RO_I("rootshift", rootshift), RO_I("clipshift", clipshift), RO_S("scale_str", scale_str),
    RO_I("scaled_x", scaled_x), RO_I("scaled_y", scaled_y), RO_I("scale_numer", scale_numer),
    RO_I("scale_denom", scale_denom), RO_FN("scale_fac_x", ro_scale_fac), RO_FN("scale_fac_y", ro_scale_fac),
    RO_I("scaling_blend", scaling_blend), RO_I("scaling_nomult4", scaling_nomult4), RO_I("scaling_pad", scaling_pad),
    RO_I("scaling_interpolate", scaling_interpolate), RO_I("inetd", inetd), RO_I("privremote", priv_remote),
    RO_FN("unsafe", ro_unsafe), RO_I("safer", more_safe), RO_I("nocmds", no_external_cmds),
    RO_S("passwdfile", passwdfile), RO_I("unixpw", unixpw), RO_I("unixpw_nis", unixpw_nis),
    RO_S("unixpw_list", unixpw_list), RO_I("ssl", use_openssl), RO_S("ssl_pem", openssl_pem),
    RO_S("sslverify", ssl_verify), RO_I("stunnel", use_stunnel), RO_S("stunnel_pem", stunnel_pem),
    RO_I("https", https_port_num), RO_I("httpsredir", https_port_redir), RO_I("usepw", usepw),
    RO_I("using_shm", using_shm), RO_S("logfile", logfile), RO_S("o", logfile), RO_S("flag", flagfile),
    RO_S("rmflag", rm_flagfile), RO_FN("rc", ro_rc), RO_I("norc", got_norc), RO_FN("help", ro_version),
    RO_FN("h", ro_version), RO_FN("V", ro_version), RO_FN("version", ro_version), RO_FN("lastmod", ro_version),
    RO_I("bg", opts_bg), RO_S("sigpipe", sigpipe), RO_I("threads", use_threads), RO_FN("readrate", ro_readrate),
    RO_FN("netrate", ro_netrate), RO_FN("netlatency", ro_netlatency), RO_S("pipeinput", pipeinput_str),
    RO_FN("clients", ro_clients), RO_I("client_count", client_count), RO_FN("pid", ro_pid),
    RO_I("ext_xtest", xtest_present), RO_I("ext_xtrap", xtrap_present), RO_I("ext_xrecord", xrecord_present),
    RO_I("ext_xkb", xkb_present), RO_I("ext_xshm", xshm_present), RO_I("ext_xinerama", xinerama_present),
    RO_I("ext_overlay", overlay_present), RO_I("ext_xfixes", xfixes_present), RO_I("ext_xdamage", xdamage_present),
    RO_I("ext_xrandr", xrandr_present), RO_FN("rootwin", ro_rootwin), RO_I("num_buttons", num_buttons),
    RO_I("button_mask", button_mask), RO_I("mouse_x", cursor_x), RO_I("mouse_y", cursor_y),
    RO_FN("grab_state", rc_grab_state), RO_FN("pointer_pos", ro_pointer), RO_FN("pointer_x", ro_pointer),
    RO_FN("pointer_y", ro_pointer), RO_FN("pointer_same", ro_pointer), RO_FN("pointer_root", ro_pointer),
    RO_FN("pointer_mask", ro_pointer), RO_I("bpp", bpp), RO_I("depth", depth), RO_I("indexed_color", indexed_color),
    RO_I("dpy_x", dpy_x), RO_I("dpy_y", dpy_y), RO_I("wdpy_x", wdpy_x), RO_I("wdpy_y", wdpy_y), RO_I("off_x", off_x),
    RO_I("off_y", off_y), RO_I("cdpy_x", cdpy_x), RO_I("cdpy_y", cdpy_y), RO_I("coff_x", coff_x),
    RO_I("coff_y", coff_y), RO_FN("rfbauth", ro_na), RO_FN("passwd", ro_na), RO_FN("viewpasswd", ro_na),
};
// clang-format on

const std::size_t rc_keywords_len = sizeof rc_keywords / sizeof rc_keywords[0];

// Builds "ans=word:value", or "aro=word:value" for read-only rows. A word that already ends in ":"
// gets no second one, so the row "wf:" answers "ans=wf:" and the text. The table's word is used,
// not what the client typed after it.
void rc_answer(rc_ctx &c, const std::string &value) {
    const char *w = c.kw->word;
    std::size_t n = strlen(w);
    c.reply = std::string(c.kw->kind == rc_kind::readonly ? "aro=" : "ans=") + w + (n && w[n - 1] == ':' ? "" : ":") +
              value;
}

void rc_answer_int(rc_ctx &c, int value) { rc_answer(c, std::to_string(value)); }

void rc_answer_na(rc_ctx &c) { rc_answer(c, "N/A"); }

// Tells whether a row has the variable that its kind will be dereferenced through. Kinds without a
// fixed variable always pass.
bool rc_row_storage_ok(const rc_keyword &k) {
    switch (k.kind) {
    case rc_kind::flag:
    case rc_kind::integer:
        return k.ivar != nullptr;
    case rc_kind::real:
        return k.dvar != nullptr;
    case rc_kind::text:
        return k.svar != nullptr;
    default:
        return true;
    }
}

static bool row_matches(const rc_keyword &k, const char *body, bool query) {
    // Commands skip read-only rows and may therefore end up as unknown keywords, which is what
    // makes these settings impossible to change.
    if (k.kind == rc_kind::readonly && !query) return false;
    // the session-password commands exist only as commands in icon mode
    if (k.kind == rc_kind::action && k.ival == 1 && (query || !icon_mode)) return false;
    std::size_t n = strlen(k.word);
    // With the value test, "ping" and "ping:1" match the row "ping" but "pingx" does not; with the
    // prefix test, all three would.
    switch (k.test) {
    case rc_test::exact:
        return !strcmp(body, k.word);
    case rc_test::prefix:
        return !strncmp(body, k.word, n);
    case rc_test::value:
        return !strcmp(body, k.word) || (!strncmp(body, k.word, n) && body[n] == ':');
    }
    return false;
}

// Returns a pointer into the constant table, or null. The scan is linear and ends at the first
// match. query matters because "passwd" has a command row and a separate read-only row that
// answers "N/A".
const rc_keyword *rc_find_keyword(const char *body, bool query) {
    for (std::size_t i = 0; i < rc_keywords_len; i++) {
        if (row_matches(rc_keywords[i], body, query)) return &rc_keywords[i];
    }
    return nullptr;
}

static void unknown_keyword(const char *body, bool query, std::string &reply) {
    if (query) {
        // The body is echoed in front of "N/A", with a ":" added only if it has none: "foo" and
        // "foo:" both answer "ans=foo:N/A". An unknown command leaves reply empty, which
        // process_remote_cmd turns into "ack=1".
        reply = std::string("ans=") + body + (strchr(body, ':') ? "" : ":") + "N/A";
        return;
    }
    rfbLog("remote_cmd: warning unknown\n");
    // a session password outside icon mode lands here: never log it
    rfbLog("command \"%.90s\"\n", strstr(body, "passwd") ? "*" : body);
}

namespace {

// The row with the variable of the option it mirrors.
rc_keyword resolved_row(const rc_keyword &k) {
    // Works on a copy, so the table keeps its null variables. Variable and value come from the
    // option's own row, which keeps the remote keyword and the command-line option on the same
    // storage.
    rc_keyword r = k;
    if (!k.option) return r;
    if (const opt_row *o = find_option(k.option)) {
        r.ivar = o->ivar;
        r.ival = o->ival;
        r.dvar = o->dvar;
        r.svar = o->svar;
    }
    // An option that is not found, or has no variable of the right type, turns the row into a
    // pending one. It is then reported as unsupported, and no null pointer is followed.
    if (!rc_row_storage_ok(r)) r.kind = rc_kind::pending;
    return r;
}

}  // namespace

// Writes an answer into reply for queries; commands normally leave it empty. The row copy for a
// mirrored option lives in this function, so c.kw is valid only during the call and handlers must
// not keep it.
void rc_dispatch(const char *body, bool query, std::string &reply) {
    const rc_keyword *kw = rc_find_keyword(body, query);
    if (!kw) {
        unknown_keyword(body, query, reply);
        return;
    }
    rc_keyword mirrored;
    if (kw->option) {
        mirrored = resolved_row(*kw);
        kw = &mirrored;
    }
    // The value starts after the first ":" and may contain more of them: "connect:host:5500"
    // passes "host:5500". Without any ":" it is null, which handlers check before use.
    const char *colon = strchr(body, ':');
    rc_ctx c{kw, body, colon ? colon + 1 : nullptr, query, reply, 0};
    switch (kw->kind) {
    case rc_kind::flag:
        generic_flag(c);
        break;
    case rc_kind::integer:
    case rc_kind::real:
    case rc_kind::text:
        generic_value(c);
        break;
    case rc_kind::list:
    case rc_kind::custom:
        kw->act(c);
        break;
    case rc_kind::action:
        // Queries on action rows are answered here, so asking about "stop" never carries it out.
        if (query) {
            rc_answer_na(c);
        } else {
            kw->act(c);
        }
        break;
    case rc_kind::readonly:
        // A function takes precedence over the variables, and a row with neither gives an empty
        // value.
        if (kw->act) {
            kw->act(c);
        } else if (kw->ivar) {
            rc_answer_int(c, *kw->ivar);
        } else if (kw->svar) {
            rc_answer(c, nz(*kw->svar));
        } else {
            rc_answer(c, "");
        }
        break;
    case rc_kind::pending:
        if (query) {
            rc_answer_na(c);
        } else {
            rfbLog("remote_cmd: %s is not supported in this build.\n", kw->word);
        }
        break;
    }
}

// Lists the keywords in table order, each form once, either the read-only ones or all others. Rows
// that can take a value get a trailing ":", so the exact row "zero" and the value row "zero"
// appear as "zero" and "zero:". Words must not be empty, because the last character is inspected.
std::vector<std::string> rc_keyword_forms(bool readonly) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rc_keywords_len; i++) {
        const rc_keyword &k = rc_keywords[i];
        if ((k.kind == rc_kind::readonly) != readonly) continue;
        std::string form = k.word;
        if (!readonly && k.test != rc_test::exact && form.back() != ':') form += ':';
        if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(form);
    }
    return out;
}
