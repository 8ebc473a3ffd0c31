/*
 * Services the X connection from one periodic call, check_xevents. Each pass retries setup steps
 * that are still pending, reads the connection once into Xlib's queue, and lets a series of checks
 * pick out their own event types, many at their own interval. Flags in done and the last_ times
 * carry the state between passes. Setup runs before X_LOCK is taken and the event checks run under
 * it. The other functions guess whether a login greeter has gone and read or time-stamp window
 * properties.
 */
#include "xevents.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "channels.h"
#include "cleanup.h"
#include "cursor.h"
#include "gui.h"
#include "modtweak.h"
#include "options.h"
#include "remote.h"
#include "screen.h"
#include "selection.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "util.h"
#include "xdamage.h"
#include "xkb_bell.h"
#include "xrandr.h"
#include "xrecord.h"
#include "xwrappers.h"

// Time of the latest change notice for each property, 0.0 if none was seen. set_prop_atom writes
// them; an atom still None never matches.
double got_NET_ACTIVE_WINDOW = 0.0, got_NET_CURRENT_DESKTOP = 0.0, got_NET_CLIENT_LIST_STACKING = 0.0,
       got_XROOTPMAP_ID = 0.0;
Atom atom_NET_ACTIVE_WINDOW = None, atom_NET_CURRENT_DESKTOP = None, atom_NET_CLIENT_LIST_STACKING = None,
     atom_XROOTPMAP_ID = None;
int sync_tod_delay = 20;

namespace {

// One flag per one-time step, set when the step has run. A step whose condition does not hold yet
// stays false and is tried again on a later pass.
struct setup_flags {
    bool root_input = false, selwin = false, xrandr = false, props = false, clipboard = false, xfixes = false,
         xdamage = false;
};
setup_flags done;

// Whole seconds, compared with a strict "greater than": after a run at 100, "now > last + 1" is
// false at 101 and true at 102.
time_t last_setup = 0, last_mapping = 0, last_tod = 0, last_bell = 0, last_leak = 0, last_ping = 0, last_tray = 0;
time_t last_debug = 0, last_reminder = 0, last_prop_warn = 0;
int prop_warn_rounds = 0;
double last_xrefresh = 0.0;

bool xrandr_wanted(void) { return xrandr || xrandr_maybe; }

// Call without X_LOCK, since steps here and functions they call, such as guess_dm_gone, take it
// themselves.
void setup_steps(time_t now) {
    if (!done.root_input && (watch_selection || vnc_connect)) {
        X_LOCK;
        // XSelectInput replaces this client's whole mask for a window, so the bit is added to the
        // stored mask to keep earlier choices.
        xselectinput_rootwin |= PropertyChangeMask;
        XSelectInput_wr(dpy, rootwin, xselectinput_rootwin);
        if (subwin && freeze_when_obscured) XSelectInput_wr(dpy, subwin, VisibilityChangeMask);
        X_UNLOCK;
        done.root_input = true;
    }
    if (!done.selwin && watch_selection && guess_dm_gone(8, 45)) {
        initialize_selwin();
        done.selwin = true;
    }
    if (!done.xrandr && xrandr_wanted()) {
        initialize_xrandr();
        done.xrandr = true;
    }
    if (!done.props && vnc_connect) {
        initialize_vnc_connect_prop();
        initialize_tamrel_remote_prop();
        done.props = true;
    }
    if (run_gui_pid > 0) {
        // The control panel waits for this before it talks to us.
        kill(run_gui_pid, SIGUSR1);
        run_gui_pid = 0;
    }
    if (!done.clipboard) {
        initialize_clipboard_atom();
        done.clipboard = true;
    }
    if (!done.xfixes && xfixes_present && use_xfixes && guess_dm_gone(8, 45)) {
        initialize_xfixes();
        if (!quiet) rfbLog("called initialize_xfixes()\n");
        done.xfixes = true;
    }
    if (!done.xdamage && xdamage_present) {
        initialize_xdamage();
        done.xdamage = true;
    }
    last_setup = now;
}

// Makes applications redraw by covering the area with a window and removing it at once, which
// exposes what lies beneath. Override-redirect keeps the window manager out, and declining backing
// store and save-under avoids asking the server to keep pixels it could restore by itself.
void forced_repaint(void) {
    XSetWindowAttributes attr;
    attr.override_redirect = True;
    attr.backing_store = NotUseful;
    attr.save_under = False;
    attr.background_pixmap = None;
    const Window w = XCreateWindow(dpy, window, coff_x, coff_y, (unsigned)dpy_x, (unsigned)dpy_y, 0, CopyFromParent,
                                   InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackingStore | CWSaveUnder | CWBackPixmap, &attr);
    XMapWindow(dpy, w);
    XFlush(dpy);
    XDestroyWindow(dpy, w);
    XFlush(dpy);
}

// Expects X_LOCK to be held and gives it up while the modifier tables are rebuilt. The rebuild
// runs once, after all queued mapping changes have been applied.
void keyboard_mapping_step(void) {
    trapped_xerror = 0;
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    XEvent ev;
    int n = 0;
    while (check_queued_event(dpy, MappingNotify, &ev)) {
        XRefreshKeyboardMapping(&ev.xmapping);
        n++;
    }
    if (n && use_modifier_tweak) {
        X_UNLOCK;
        initialize_modtweak();
        X_LOCK;
    }
    while (check_queued_event(dpy, ClientMessage, &ev)) {
    }
    XSetErrorHandler(old);
    trapped_xerror = 0;
}

// Notices are counted first and each property is read once afterwards, so a burst of changes costs
// a single read. Each atom also goes to set_prop_atom for its time stamp.
void property_step(void) {
    XEvent ev;
    int cut = 0, vnc = 0, rem = 0;
    while (check_queued_event(dpy, PropertyNotify, &ev)) {
        const Atom a = ev.xproperty.atom;
        if (a == XA_CUT_BUFFER0) cut++;
        else if (vnc_connect && vnc_connect_prop != None && a == vnc_connect_prop) vnc++;
        else if (vnc_connect && tamrel_remote_prop != None && a == tamrel_remote_prop) rem++;
        set_prop_atom(a);
    }
    if (getenv("PROP_DBG") && (cut > 1 || vnc > 1 || rem > 1)) {
        const time_t now = time(nullptr);
        // Three warning rounds are let through, then none for 300 seconds, after which the count
        // starts again.
        if (prop_warn_rounds < 3 || now > last_prop_warn + 300) {
            if (prop_warn_rounds >= 3) prop_warn_rounds = 0;
            if (cut > 1) rfbLog("check_xevents: warning: %d cutbuffer events since last check.\n", cut);
            if (vnc > 1) rfbLog("check_xevents: warning: %d vnc_connect events since last check.\n", vnc);
            if (rem > 1) rfbLog("check_xevents: warning: %d tamrel_remote events since last check.\n", rem);
            if (++prop_warn_rounds >= 3) last_prop_warn = now;
        }
    }
    if (cut) cutbuffer_changed();
    if (vnc) read_vnc_connect_prop(0);
    if (rem) read_tamrel_remote_prop(0);
}

void debug_listing(time_t now) {
    const int q = XEventsQueued(dpy, QueuedAlready);
    if (q) fprintf(stderr, "Total events queued: %d\n", q);
    const char *rate = getenv("TAMREL_REMINDER_RATE");
    const int reminder = rate && atoi(rate) > 0 ? atoi(rate) : 300;
    if (!last_reminder || now > last_reminder + reminder) {
        fprintf(stderr, "X event bases: xkb=%d, xtest=%d, xrandr=%d, xfixes=%d, xdamage=%d, xtrap=%d\n",
                xkb_base_event_type, xtest_base_event_type, xrandr_base_event_type, xfixes_base_event_type,
                xdamage_base_event_type, xtrap_base_event_type);
        fprintf(stderr, "  MapNotify=%d, ClientMsg=%d PropNotify=%d SelNotify=%d, SelRequest=%d\n", MapNotify,
                ClientMessage, PropertyNotify, SelectionNotify, SelectionRequest);
        fprintf(stderr, "  SelClear=%d, Expose=%d\n", SelectionClear, Expose);
        last_reminder = now;
    }
    if (!q) return;
    for (int type = 1; type < 300; type++) {
        XEvent evs[400];
        int n = 0;
        while (n < 400 && XCheckTypedEvent(dpy, type, &evs[n])) n++;
        if (!n) continue;
        const bool more = XCheckTypedEvent(dpy, type, &evs[0]) ? (XPutBackEvent(dpy, &evs[0]), true) : false;
        fprintf(stderr, "  %d%s events of type %d queued\n", n, more ? "+" : "", type);
        // XPutBackEvent pushes to the front: put back newest first to keep the order.
        for (int i = n - 1; i >= 0; i--) XPutBackEvent(dpy, &evs[i]);
    }
}

// The first call only starts the clock. XSync with True throws away the whole queue, wanted events
// included, so it is used only at 50 queued events or more, or 500 with use_xdamage.
void leak_guard(time_t now) {
    if (!last_leak) {
        last_leak = now;
        return;
    }
    if (now <= last_leak + 1200) return;
    last_leak = now;
    const int q = XEventsQueued(dpy, QueuedAlready);
    if (q >= (use_xdamage ? 500 : 50)) {
        rfbLog("event leak: %d queued,  calling XSync(dpy, True)\n", q);
        rfbLog("  for diagnostics run: 'tamrel -R debug_xevents:1'\n");
        XSync(dpy, True);
    }
    // Nobody reads events on the scroll recorder's connections: drop what
    // Xlib queued there, without a round trip (the data connection may be
    // busy with a recording).
    for (Display *d : {xrecord_ctrl_display(), xrecord_data_display()}) {
        XEvent ev;
        while (d && XEventsQueued(d, QueuedAlready) > 0) XNextEvent(d, &ev);
    }
}

}  // namespace

// With reset set, the setup flags are cleared, the steps run again and the function returns before
// touching events. Nothing at all happens during a unixpw login or without a display.
void check_xevents(int reset) {
    if (unixpw_in_progress) return;
    if (!dpy) return;
    const time_t now = time(nullptr);

    if (reset) done = setup_flags{};
    if (reset || now > last_setup + 1) setup_steps(now);
    if (reset) return;

    X_LOCK;
    // One read of the connection per pass; the checks below then look in
    // Xlib's queue only, instead of each reading and flushing on its own.
    XEventsQueued(dpy, QueuedAfterReading);
    if (client_count) {
        selection_after_connect();
        if (xrefresh > 0.0 && dnow() > last_xrefresh + xrefresh) {
            last_xrefresh = dnow();
            forced_repaint();
        }
    } else if (now > last_ping + 5) {
        last_ping = now;
        // The answer is not used; with no clients connected, the round trip itself shows whether
        // the server still responds.
        XGetSelectionOwner(dpy, XA_PRIMARY);
    }

    if (now > last_mapping + 1) {
        last_mapping = now;
        keyboard_mapping_step();
    }

    if (freeze_when_obscured && subwin) {
        XEvent ev;
        if (XCheckTypedWindowEvent(dpy, subwin, VisibilityNotify, &ev)) {
            const int old = subwin_obscured;
            subwin_obscured = ev.xvisibility.state == VisibilityUnobscured   ? 0
                              : ev.xvisibility.state == VisibilityPartiallyObscured ? 1
                                                                                    : 2;
            rfbLog("subwin_obscured: %d -> %d\n", old, subwin_obscured);
        }
    }

    property_step();

    // With a delay of 20 the next sync is due after 21 seconds, or 22 when rfac() falls below 0.6.
    if (now > last_tod + sync_tod_delay + (rfac() < 0.6 ? 1 : 0)) {
        last_tod = now;
        sync_tod_with_servertime();
    }

    if (xrandr_wanted()) check_xrandr_event((char *)"check_xevents");

    if (xfixes_present && use_xfixes && xfixes_first_initialized) {
        // Extension events are numbered from a base that the server assigns, so the type has to be
        // computed.
        XEvent ev;
        if (check_queued_event(dpy, xfixes_base_event_type + XFixesCursorNotify, &ev)) got_xfixes_cursor_notify++;
    }

    selection_events();

    if (watch_bell || now > last_bell + 1) {
        last_bell = now;
        check_bell_event();
    }

    if (tray_request != None && now > last_tray + 2) {
        last_tray = now;
        // The request is cleared only when embedding succeeds; until then it is tried again every
        // few seconds.
        if (tray_embed((Window)tray_request, tray_unembed)) {
            tray_window = (Window)tray_request;
            tray_request = None;
        }
    }

    if (debug_xevents && now > last_debug + 1) {
        last_debug = now;
        debug_listing(now);
    }

    // Runs after the checks above have taken their events, so what is still queued can be counted
    // as left over.
    leak_guard(now);
    XFlush(dpy);
    X_UNLOCK;
}

// Recognizes greeter windows by name: "gdm-simple-greeter" matches, "gdm-session" does not. Null
// and empty strings give 0.
int dm_string(const char *s) {
    if (!s || !*s) return 0;
    int hit = 0;
    if ((!strncmp(s, "gdm-", 4) || !strncmp(s, "Gdm-", 4)) && strstr(s, "-greeter")) hit = 1;
    if (!strcmp(s, "kdmgreet") || !strcmp(s, "Kdmgreet")) hit = 1;
    if (hit && getenv("DEBUG_WM_RUNNING")) rfbLog("dm_string: %s\n", s);
    return hit;
}

// Returns 1 once enough time has passed since the display was opened or the last client came,
// whichever is later. The wait is t2, or t1 when no greeter is found and a window manager has been
// seen for over 2 seconds: with (8, 45), 8 seconds instead of 45. TAMREL_AVOID_WINDOWS can give a
// fixed wait or, as "never", skip it.
int guess_dm_gone(int t1, int t2) {
    static double wm_seen = 0.0;
    const char *avoid = getenv("TAMREL_AVOID_WINDOWS");
    if (avoid && !strcmp(avoid, "never")) return 1;
    if (!screen || !client_count) return 0;
    const bool dbg = getenv("DEBUG_WM_RUNNING") != nullptr;
    int wait = t2;
    if (avoid && is_decimal(avoid)) {
        wait = atoi(avoid);
        if (wait < 2) wait = 90;
    } else if (dpy) {
        bool greeter = false;
        X_LOCK;
        // A window can vanish between XQueryTree and the name requests; the trap keeps that error
        // from ending the program.
        trapped_xerror = 0;
        XErrorHandler old = XSetErrorHandler(trap_xerror);
        Window r, p, *kids = nullptr;
        unsigned int nk = 0;
        if (XQueryTree(dpy, RootWindow(dpy, scr), &r, &p, &kids, &nk)) {
            for (unsigned int i = 0; i < nk && !greeter; i++) {
                char *name = nullptr;
                if (XFetchName(dpy, kids[i], &name) && name) {
                    greeter = dm_string(name);
                    XFree(name);
                }
                XClassHint hint{nullptr, nullptr};
                if (!greeter && XGetClassHint(dpy, kids[i], &hint)) {
                    greeter = dm_string(hint.res_name) || dm_string(hint.res_class);
                }
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
            }
            if (kids) XFree(kids);
        }
        if (!greeter) {
            const char *hints[] = {"_NET_SUPPORTED", "_WIN_PROTOCOLS", "_XROOTPMAP_ID", "_MIT_PRIORITY_COLORS"};
            const char *found = nullptr;
            for (const char *h : hints) {
                // With True the atom is looked up but not created, so asking does not itself make
                // a window manager seem present.
                if (XInternAtom(dpy, h, True) != None) {
                    found = h;
                    break;
                }
            }
            if (!found) {
                if (dbg) rfbLog("wm is not running.\n");
            } else {
                if (dbg) rfbLog("wm is running (%s).\n", found);
                if (wm_seen == 0.0) wm_seen = dnow();
                else if (dnow() > wm_seen + 2) wait = t1;
                if (dbg) rfbLog("wm is running ret=%d.\n", wait == t1 ? 1 : 0);
            }
        }
        // Errors arrive late, so the sync collects them while the trap is still set.
        XSync(dpy, False);
        XSetErrorHandler(old);
        trapped_xerror = 0;
        X_UNLOCK;
    }
    if (dbg) rfbLog("guess_dm_gone: wait=%d\n", wait);
    const double since = last_open_xdisplay > (double)last_client ? last_open_xdisplay : (double)last_client;
    return dnow() > since + wait ? 1 : 0;
}

void get_prop(char *str, int len, Atom prop, Window w) {
    if (!str || len <= 0) return;
    str[0] = '\0';
    if (prop == None || !dpy) return;
    if (w == None) w = RootWindow(dpy, scr);
    // XGetWindowProperty counts offset and length in 4-byte units: a len of 1024 gives a chunk of
    // 64 units, or 256 bytes, and for text the offset then advances by 256 / 4 = 64.
    const long chunk = len / 16 > 0 ? len / 16 : 1;
    long offset = 0;
    int used = 0;
    for (;;) {
        Atom type;
        int format;
        unsigned long nitems = 0, after = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(dpy, w, prop, offset, chunk, False, AnyPropertyType, &type, &format, &nitems, &after,
                               &data) != Success) {
            break;
        }
        if (!data) break;
        const size_t bytes = nitems * (size_t)(format / 8);
        if (used + (long)bytes > len) {
            XFree(data);
            break;
        }
        memcpy(str + used, data, bytes);
        used += (int)bytes;
        str[used] = '\0';
        XFree(data);
        offset += (long)(bytes / 4);
        if (!after || !bytes) break;
    }
}

void set_prop_atom(Atom atom) {
    if (atom == None) return;
    const double now = dnow();
    if (atom == atom_NET_ACTIVE_WINDOW) got_NET_ACTIVE_WINDOW = now;
    if (atom == atom_NET_CURRENT_DESKTOP) got_NET_CURRENT_DESKTOP = now;
    if (atom == atom_NET_CLIENT_LIST_STACKING) got_NET_CLIENT_LIST_STACKING = now;
    if (atom == atom_XROOTPMAP_ID) got_XROOTPMAP_ID = now;
}

void initialize_vnc_connect_prop(void) {
    vnc_connect_str[0] = '\0';
    if (!dpy) return;
    X_LOCK;
    vnc_connect_prop = XInternAtom(dpy, "VNC_CONNECT", False);
    X_UNLOCK;
}

// TAMREL_REMOTE can rename the property; an empty value counts as unset. The atom is created if
// absent, so later change notices can be matched.
void initialize_tamrel_remote_prop(void) {
    tamrel_remote_str[0] = '\0';
    if (!dpy) return;
    const char *name = getenv("TAMREL_REMOTE");
    if (!name || !*name) name = "TAMREL_REMOTE";
    X_LOCK;
    tamrel_remote_prop = XInternAtom(dpy, name, False);
    X_UNLOCK;
}
