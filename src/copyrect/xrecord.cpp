/*
 * Records requests of the client under the pointer through the X RECORD extension, so that its
 * scrolls can be detected. One pair of connections, control and data, carries the scroll
 * recording; a second pair watches for server grabs, because recording is not switched on or off
 * while a grab is known. initialize_xrecord opens both pairs, xrecord_watch then starts and stops
 * recordings, and check_xrecord_reset discards an idle context from time to time. Recorded data
 * reaches record_switch, while record_grab keeps xserver_grabbed current.
 */
#include "xrecord.h"

#include <X11/keysym.h>

#include <cstdint>

#include <X11/Xproto.h>
#include <X11/extensions/recordconst.h>
#include <rfb/rfb.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "clients/unixpw.h"
#include "core/cleanup.h"
#include "core/options.h"
#include "core/tamrel_defs.h"
#include "core/util.h"
#include "input/keyboard.h"
#include "input/pointer.h"
#include "screen/win_utils.h"
#include "screen/xwrappers.h"
#include "xrecord_events.h"

// Raised by trap_record_xerror and lowered by log_record_error. xrecord_watch clears it before its
// own requests, so that an older error is not taken for a new one.
int trapped_record_xerror = 0;
XErrorEvent *trapped_record_xerror_event = nullptr;
int xrecording = 0;
// Only as fresh as the last check_xrecord_grabserver, since record_grab changes it while replies
// are being processed.
int xserver_grabbed = 0;
int use_xrecord = 0;
int xrecord_set_by_keys = 0, xrecord_set_by_mouse = 0;
KeySym xrecord_keysym = NoSymbol;

namespace {

// The rdpy pair serves the scroll recording and the gdpy pair the grab watch. An enabled context
// occupies its data connection, so requests about the context go over the control one.
Display *rdpy_ctrl = nullptr, *rdpy_data = nullptr, *gdpy_ctrl = nullptr, *gdpy_data = nullptr;
XRecordRange *rr_CA = nullptr, *rr_CW = nullptr, *rr_GS = nullptr;
// rc_scroll can outlive one recording: a stop may merely disable it, and the next start reuses it.
// rcs_scroll is the client registered in it, or 0 when there is none.
XRecordContext rc_scroll = 0, rc_grab = 0;
XRecordClientSpec rcs_scroll = 0;
// rc_scroll_made decides whether a stop keeps or frees the context, last_record_error holds off
// new attempts after a failure, and last_reset times the idle resets.
double rc_scroll_made = 0.0, last_record_error = 0.0, last_reset = 0.0;
// The last top-level window seen and the client window chosen for it, kept so that a repeated
// start can skip the walk down the window tree.
Window last_top = None, last_watched = None;
int last_setby = SCR_NONE;  // keys or the pointer: the lists differ for them

void close_display(Display *&d) {
    if (d) XCloseDisplay(d);
    d = nullptr;
}

Display *open_own(const char *what) {
    Display *d = XOpenDisplay(DisplayString(dpy));
    if (!d) {
        fprintf(stderr, "%s open failed\n", what);
        return nullptr;
    }
    disable_grabserver(d, 0);
    return d;
}

// A trapped RECORD error, counted and throttled per place.
void log_record_error(int place, const char *word) {
    static int counts[4];
    static double quiet_since[4];
    trapped_record_xerror = 0;
    // Set before the quiet test, because the pause in xrecord_watch depends on it whether or not
    // anything is logged.
    last_record_error = dnow();
    XErrorEvent *e = trapped_record_xerror_event;
    if (quiet) return;
    // After 20 messages a place stays silent for 600 seconds, then its count starts again from 0.
    // With debug_scroll on, the count restarts at once and nothing is held back.
    if (counts[place] >= 20) {
        if (dnow() < quiet_since[place] + 600 && !debug_scroll) return;
        counts[place] = 0;
    }
    if (++counts[place] == 20) {
        rfbLog("disabling RECORD XError messages for 600s\n");
        quiet_since[place] = dnow();
    }
    rfbLog("trapped RECORD XError: %s %s %d/%d/%d (0x%lx)\n", word, e ? xerror_string(e) : "", e ? e->error_code : 0,
           e ? e->request_code : 0, e ? e->minor_code : 0, e ? e->resourceid : 0);
}

void record_grab(XPointer, XRecordInterceptData *rec) {
    // A client that ends while holding the grab sends no UngrabServer: the
    // grab ends with it, so its death must end ours too.
    static XID grab_owner = 0;
    if (rec && rec->category == XRecordClientDied && xserver_grabbed && rec->id_base == grab_owner) {
        xserver_grabbed = 0;
        if (debug_grabs) fprintf(stderr, "record_grab: grabbing client gone %.4f\n", dnowx());
    }
    if (rec && rec->category == XRecordFromClient && rec->data && rec->data_len > 0) {
        // The first byte of a core request is its major opcode. The sender's id_base is kept so
        // that a later client death can be matched with the grab.
        if (rec->data[0] == X_GrabServer) {
            xserver_grabbed = 1;
            grab_owner = rec->id_base;
        } else if (rec->data[0] == X_UngrabServer) {
            xserver_grabbed = 0;
        }
        if (debug_grabs && (rec->data[0] == X_GrabServer || rec->data[0] == X_UngrabServer)) {
            fprintf(stderr, "record_grab: %s %.4f\n", rec->data[0] == X_GrabServer ? "GrabServer" : "UngrabServer",
                    dnowx());
        }
    }
    // RECORD hands over ownership of the intercept data, so it is freed for every category,
    // including those ignored above.
    if (rec) XRecordFreeData(rec);
}

XRecordRange *range(int lo, int hi) {
    XRecordRange *r = XRecordAllocRange();
    if (r) {
        // Both ends are inclusive, so a single request kind is given as the same number twice. The
        // result is null if the allocation failed.
        r->core_requests.first = (unsigned char)lo;
        r->core_requests.last = (unsigned char)hi;
    }
    return r;
}

void free_ranges() {
    for (XRecordRange **r : {&rr_CA, &rr_CW, &rr_GS}) {
        if (*r) XFree(*r);
        *r = nullptr;
    }
}

// Frees a context; with reopen 1 (or 2 after a failure) the scroll
// connections are replaced, since a failed context may leave them stuck.
void shutdown_record_context(XRecordContext rc, int reopen) {
    // Callers hold the X lock and zero rc_scroll and rcs_scroll themselves afterwards, since this
    // function gets the context by value.
    if (!dpy || !rdpy_ctrl) return;
    const bool ok1 = XRecordDisableContext(rdpy_ctrl, rc);
    if (!ok1 && !quiet) rfbLog("XRecordDisableContext(0x%lx) failed.\n", rc);
    const bool ok2 = XRecordFreeContext(rdpy_ctrl, rc);
    if (!ok2 && !quiet) rfbLog("XRecordFreeContext(0x%lx) failed.\n", rc);
    XFlush(rdpy_ctrl);
    // With reopen 2 the connections are kept if both calls above succeeded; with reopen 1 they are
    // replaced regardless.
    if (reopen == 0 || (reopen == 2 && ok1 && ok2)) return;
    // Opening a display while another client holds the server grab would block until the grab
    // ends, so the old connections stay in use.
    if (gdpy_ctrl && xserver_grabbed) {
        rfbLog("shutdown_record_context: skip reopen, server grabbed\n");
        return;
    }
    close_display(rdpy_data);
    close_display(rdpy_ctrl);
    rdpy_ctrl = XOpenDisplay(DisplayString(dpy));
    if (!rdpy_ctrl) {
        rfbLog("Failed to reopen RECORD control connection:%s\n", DisplayString(dpy));
        rfbLog("  disabling RECORD scroll detection.\n");
        // Without both connections no recording is possible, so the feature goes off here. Callers
        // must test use_xrecord before touching rdpy_data again.
        use_xrecord = 0;
        return;
    }
    XSync(dpy, False);
    disable_grabserver(rdpy_ctrl, 0);
    XSync(rdpy_ctrl, True);
    rdpy_data = XOpenDisplay(DisplayString(dpy));
    if (!rdpy_data) {
        rfbLog("Failed to reopen RECORD data connection:%s\n", DisplayString(dpy));
        rfbLog("  disabling RECORD scroll detection.\n");
        // A control connection without its data partner is of no use, so the pair is open together
        // or closed together.
        close_display(rdpy_ctrl);
        use_xrecord = 0;
        return;
    }
    disable_grabserver(rdpy_data, 0);
    if (reopen == 2 || debug_scroll) rfbLog("reopened RECORD data and control display connections: %s\n", DisplayString(dpy));
}

// Whether the threaded-mode switch-off applies; logs it once.
bool off_in_threads() {
    if (!use_threads) return false;
    static bool decided = false;
    // The switch-off is decided once, at the first call in threaded mode. Later calls only report
    // whether recording is off.
    if (!decided) {
        decided = true;
        if (use_xrecord && !getenv("XRECORD_THREADS")) {
            rfbLog("xrecord_watch: disabling scroll detection in -threads mode.\n");
            rfbLog("xrecord_watch: Set -env XRECORD_THREADS=1 to enable it.\n");
            use_xrecord = 0;
            xrecording = 0;
        }
    }
    return !use_xrecord && !xrecording;
}

}  // namespace

Window xrecord_ptr_window = None, xrecord_wm_window = None, xrecord_focus_window = None;
char xrecord_name_info[2048];
double xrecord_start = 0.0;

Display *xrecord_data_display(void) { return rdpy_data; }
Display *xrecord_ctrl_display(void) { return rdpy_ctrl; }

void initialize_xrecord(void) {
    // Cleared first, so that each early return and each failed open leaves recording off.
    use_xrecord = 0;
    if (!xrecord_present || nofb || noxrecord || !dpy) return;
    free_ranges();
    rr_CA = range(X_CopyArea, X_CopyArea);
    rr_CW = range(X_ConfigureWindow, X_ConfigureWindow);
    rr_GS = range(X_GrabServer, X_UngrabServer);
    // Asks for client deaths too; without this record_grab would never see the XRecordClientDied
    // it uses to end a dead client's grab.
    if (rr_GS) rr_GS->client_died = True;
    X_LOCK;
    close_display(rdpy_data);
    close_display(rdpy_ctrl);
    // The context belonged to the control connection just closed and went with it, so its id must
    // not be used again.
    rc_scroll = 0;
    rcs_scroll = 0;
    rdpy_ctrl = XOpenDisplay(DisplayString(dpy));
    if (!rdpy_ctrl) {
        const char *a = getenv("DISPLAY"), *b = getenv("XAUTHORITY"), *c = getenv("XAUTHORIT_");
        fprintf(stderr, "rdpy_ctrl open failed: %s / %s / %s / %s\n", a ? a : "", DisplayString(dpy), b ? b : "",
                c ? c : "");
    }
    XSync(dpy, True);
    if (rdpy_ctrl) XSync(rdpy_ctrl, True);
    if (rdpy_ctrl) rdpy_data = XOpenDisplay(DisplayString(dpy));
    if (rdpy_ctrl && !rdpy_data) fprintf(stderr, "rdpy_data open failed\n");
    if (rdpy_ctrl && rdpy_data) {
        disable_grabserver(rdpy_ctrl, 0);
        disable_grabserver(rdpy_data, 0);
        use_xrecord = 1;
    } else {
        close_display(rdpy_ctrl);
    }
    // The grab watch is optional. If any part of it fails, its pair is closed and scroll recording
    // goes on with gdpy_ctrl null, which the grab checks test for.
    if (use_xrecord) {
        close_display(gdpy_data);
        close_display(gdpy_ctrl);
        xserver_grabbed = 0;
        gdpy_ctrl = open_own("gdpy_ctrl");
        if (gdpy_ctrl) XSync(gdpy_ctrl, True);
        if (gdpy_ctrl) gdpy_data = open_own("gdpy_data");
        bool ok = gdpy_ctrl && gdpy_data && rr_GS;
        if (ok) {
            XErrorHandler old = XSetErrorHandler(trap_record_xerror);
            trapped_record_xerror = 0;
            XRecordClientSpec all = XRecordAllClients;
            rc_grab = XRecordCreateContext(gdpy_ctrl, 0, &all, 1, &rr_GS, 1);
            // The round trip brings in any error from the creation while the trap is still
            // installed.
            XSync(gdpy_ctrl, False);
            // The call returns without waiting for data. record_grab runs later, when
            // check_xrecord_grabserver processes the replies.
            ok = rc_grab && !trapped_record_xerror && XRecordEnableContextAsync(gdpy_data, rc_grab, record_grab, nullptr);
            XSetErrorHandler(old);
            trapped_record_xerror = 0;
        }
        if (!ok) {
            rc_grab = 0;
            close_display(gdpy_data);
            close_display(gdpy_ctrl);
        }
    }
    X_UNLOCK;
}

void shutdown_xrecord(void) {
    if (debug_grabs) fprintf(stderr, "shutdown_xrecord%d %.5f\n", xserver_grabbed, dnowx());
    free_ranges();
    X_LOCK;
    // Contexts are disabled and freed over their control connections, so this has to come before
    // the connections are closed.
    if (rdpy_ctrl && rc_scroll) {
        XRecordDisableContext(rdpy_ctrl, rc_scroll);
        XRecordFreeContext(rdpy_ctrl, rc_scroll);
        XSync(rdpy_ctrl, False);
    }
    if (gdpy_ctrl && rc_grab) {
        XRecordDisableContext(gdpy_ctrl, rc_grab);
        XRecordFreeContext(gdpy_ctrl, rc_grab);
        XSync(gdpy_ctrl, False);
    }
    rc_scroll = rc_grab = 0;
    rcs_scroll = 0;
    for (Display **d : {&rdpy_data, &rdpy_ctrl, &gdpy_data, &gdpy_ctrl}) close_display(*d);
    xserver_grabbed = 0;
    X_UNLOCK;
    use_xrecord = 0;
    xrecording = 0;
    if (debug_grabs) fprintf(stderr, "shutdown_xrecord-done: %.5f\n", dnowx());
}

// Forgets the connections without closing them. Functions that test these pointers then do nothing
// until initialize_xrecord opens new ones.
void zerodisp_xrecord(void) { rdpy_ctrl = rdpy_data = gdpy_ctrl = gdpy_data = nullptr; }

void check_xrecord_grabserver(void) {
    if (!gdpy_ctrl || !gdpy_data || unixpw_in_progress) return;
    XFlush(gdpy_ctrl);
    bool changed = false;
    // Runs at least four passes and at most ten. With nothing pending, passes 0 to 3 see no change
    // and the loop ends; a change in a later pass earns one more. A grab and its release read
    // within the same pass leave the value as it was and do not count.
    for (int i = 0; i < 10; i++) {
        const int before = xserver_grabbed;
        XRecordProcessReplies(gdpy_data);
        if (xserver_grabbed != before) changed = true;
        else if (i >= 3) break;
    }
    if (changed) XFlush(gdpy_ctrl);
}

void check_xrecord_reset(int force) {
    // With the grab watch running, resets may come every 60 seconds after 10 idle ones; without it
    // they are rarer, every 600 seconds after 40 idle ones.
    const double interval = gdpy_ctrl ? 60.0 : 600.0, idle = gdpy_ctrl ? 10.0 : 40.0;
    if (gdpy_ctrl) {
        X_LOCK;
        check_xrecord_grabserver();
        X_UNLOCK;
    }
    // These conditions hold even with force: a context in use, a pressed button or a server grab
    // forbids the reset, and without a context there is nothing to discard.
    if (!use_xrecord || xrecording || button_mask || xserver_grabbed || unixpw_in_progress || !rc_scroll) return;
    const double now = dnow();
    // The first call that gets here only starts the clock, forced or not.
    if (last_reset == 0.0) {
        last_reset = now;
        return;
    }
    if (!force) {
        if (now < last_reset + interval) return;
        if (now < last_pointer_click_time + idle || now < last_keyboard_time + idle) return;
    }
    X_LOCK;
    XErrorHandler old = XSetErrorHandler(trap_record_xerror);
    if (gdpy_ctrl && xserver_grabbed) {
        XSetErrorHandler(old);
        X_UNLOCK;
        return;
    }
    // Replaces the connections along with the context. The next start in xrecord_watch finds
    // rc_scroll 0 and creates a new context.
    shutdown_record_context(rc_scroll, 1);
    rc_scroll = 0;
    rcs_scroll = 0;
    XSetErrorHandler(old);
    X_UNLOCK;
    last_reset = now;
}

void xrecord_watch(int start, int setby) {
    if (nofb) {
        xrecording = 0;
        return;
    }
    if (off_in_threads()) return;
    // After a RECORD error both starts and stops are ignored for half a second.
    if (dnow() < last_record_error + 0.5) return;
    if (gdpy_ctrl) {
        X_LOCK;
        check_xrecord_grabserver();
        X_UNLOCK;
        // This also covers stops: during a grab the function returns with xrecording unchanged, so
        // a stop has to be asked for again.
        if (xserver_grabbed) {
            if (debug_scroll || debug_grabs) fprintf(stderr, "xrecord_watch: %d/%d  out xserver_grabbed\n", start, setby);
            return;
        }
    }
    if (!start) {
        // Lowered before the replies are drained below, so that the handlers reject whatever was
        // still on its way.
        xrecording = 0;
        if (rc_scroll) {
            X_LOCK;
            SCR_LOCK;
            XErrorHandler old = XSetErrorHandler(trap_record_xerror);
            trapped_record_xerror = 0;
            // A context older than 25 seconds is freed, a younger one just disabled for reuse.
            // Made at 100, it survives a stop at 110 and is freed by one at 126.
            if (dnow() > rc_scroll_made + 25.0) {
                shutdown_record_context(rc_scroll, 2);
                rc_scroll = 0;
                rcs_scroll = 0;
                // The shutdown may have closed the connections and cleared use_xrecord, hence the
                // test before reading.
                if (use_xrecord && rdpy_data) XRecordProcessReplies(rdpy_data);
                if (trapped_record_xerror) log_record_error(0, "shutdown");
            } else if (rcs_scroll) {
                // Unregistering leaves the context empty, so the next start can register a
                // different client in it.
                XRecordUnregisterClients(rdpy_ctrl, rc_scroll, &rcs_scroll, 1);
                XRecordDisableContext(rdpy_ctrl, rc_scroll);
                XFlush(rdpy_ctrl);
                XRecordProcessReplies(rdpy_data);
                if (trapped_record_xerror) {
                    log_record_error(1, "disable");
                    shutdown_record_context(rc_scroll, 1);
                    rc_scroll = 0;
                }
            }
            XSetErrorHandler(old);
            SCR_UNLOCK;
            X_UNLOCK;
        }
        xrecord_ptr_window = xrecord_wm_window = None;
        xrecord_keysym = NoSymbol;
        rcs_scroll = 0;
        return;
    }
    // A start during a running recording changes nothing; the first one keeps its window and its
    // start time.
    if (xrecording || !use_xrecord || !rdpy_ctrl || !rdpy_data) return;
    xrecord_ptr_window = xrecord_wm_window = None;
    xrecord_keysym = NoSymbol;
    xrecord_set_by_keys = xrecord_set_by_mouse = 0;
    X_LOCK;
    SCR_LOCK;
    const Window top = query_pointer(rootwin);
    Window client;
    // Same top-level window and same trigger: the earlier choice is reused, even if it was None,
    // and xrecord_name_info keeps its text.
    if (top != None && top == last_top && setby == last_setby) {
        client = last_watched;
    } else {
        xrecord_name_info[0] = '\0';
        client = descend_pointer(6, top != None ? top : rootwin, xrecord_name_info, (int)sizeof xrecord_name_info);
        if (scroll_good_all || scroll_skip_all) {
            int good = match_str_list(xrecord_name_info, scroll_good_all);
            int skip = match_str_list(xrecord_name_info, scroll_skip_all);
            if (setby == SCR_KEY) {
                good += match_str_list(xrecord_name_info, scroll_good_key);
                skip += match_str_list(xrecord_name_info, scroll_skip_key);
            } else {
                good += match_str_list(xrecord_name_info, scroll_good_mouse);
                skip += match_str_list(xrecord_name_info, scroll_skip_mouse);
            }
            // A good match outweighs a skip match, so a window whose names are on both lists is
            // still recorded.
            if (skip && !good) client = None;
        }
        if (top != None) {
            last_top = top;
            last_watched = client;
            last_setby = setby;
        }
    }
    auto leave = [&] {
        SCR_UNLOCK;
        X_UNLOCK;
    };
    // A window is needed to name the client to record, and the root window belongs to no
    // application.
    if (client == None || client == rootwin) {
        if (debug_scroll) fprintf(stderr, "--- xrecord_watch: SKIP.\n");
        leave();
        return;
    }
    XErrorHandler old = XSetErrorHandler(trap_record_xerror);
    trapped_record_xerror = 0;
    // RECORD accepts any resource id as a client spec and takes it to mean the client that owns
    // the resource.
    XRecordClientSpec watched = (XRecordClientSpec)client;
    if (!rc_scroll) {
        if (!(gdpy_ctrl && xserver_grabbed)) {
            XRecordRange *ranges[2] = {rr_CA, rr_CW};
            rc_scroll = XRecordCreateContext(rdpy_ctrl, 0, &watched, 1, ranges, 2);
            XSync(rdpy_ctrl, False);
            if (rc_scroll) {
                rcs_scroll = watched;
                rc_scroll_made = dnow();
            }
        }
    } else {
        // Without this the previous client would go on being recorded beside the new one.
        if (rcs_scroll) XRecordUnregisterClients(rdpy_ctrl, rc_scroll, &rcs_scroll, 1);
        XRecordRange *ranges[2] = {rr_CA, rr_CW};
        rcs_scroll = watched;
        if (!XRecordRegisterClients(rdpy_ctrl, rc_scroll, 0, &rcs_scroll, 1, ranges, 2)) {
            rfbLog("failed to register client 0x%lx with X RECORD context rc_scroll.\n", (unsigned long)watched);
            last_record_error = dnow();
            rcs_scroll = 0;
        }
    }
    XFlush(rdpy_ctrl);
    // Failure to create a context turns the feature off for good, unlike the errors below, which
    // only cost a half-second pause.
    if (!rc_scroll) {
        XSetErrorHandler(old);
        leave();
        use_xrecord = 0;
        rfbLog("failed to create X RECORD context rc_scroll.\n");
        rfbLog("  switching to -noscrollcopyrect mode.\n");
        return;
    }
    // A registration that failed or raised an error leaves the context in doubt, so it is dropped
    // and its connections replaced.
    if (!rcs_scroll || trapped_record_xerror) {
        if (trapped_record_xerror) log_record_error(2, "register");
        shutdown_record_context(rc_scroll, 1);
        rc_scroll = 0;
        rcs_scroll = 0;
        last_record_error = dnow();
        XSetErrorHandler(old);
        leave();
        return;
    }
    xrecord_wm_window = top != None ? top : client;
    xrecord_ptr_window = client;
    // The new number travels as the closure. Data left over from an earlier enabling carries a
    // smaller one and is refused by the handlers.
    xrecord_seq++;
    // Raised before enabling, because the handlers drop data while it is 0; the failure branch
    // lowers it again.
    xrecording = 1;
    xrecord_start = dnow();
    if (!XRecordEnableContextAsync(rdpy_data, rc_scroll, record_switch, (XPointer)(intptr_t)xrecord_seq) ||
        trapped_record_xerror) {
        rfbLog("failed to enable RECORD context rc_scroll: 0x%lx rc: %d\n", rc_scroll, 0);
        if (trapped_record_xerror) log_record_error(3, "enable-failed");
        shutdown_record_context(rc_scroll, 1);
        rc_scroll = 0;
        rcs_scroll = 0;
        xrecording = 0;
        last_record_error = dnow();
    }
    XSetErrorHandler(old);
    // Sends the enable request on its way. The failure branch may have closed this connection, so
    // it is tested first.
    if (use_xrecord && rdpy_data) XFlush(rdpy_data);
    leave();
}

// No button change is exempt from recording.
int xrecord_skip_button(int, int) { return 0; }

int xrecord_skip_keysym(KeySym keysym) {
    if (scroll_key_list) {
        bool listed = false;
        // Element 0 is a flag and the keysyms follow, ended by a 0. With a nonzero flag the listed
        // keys are skipped; with flag 0 all others are. So {1, K, 0} skips K, and {0, K, 0} skips
        // everything but K. A list replaces the built-in rules below.
        for (int i = 1; scroll_key_list[i]; i++) listed = listed || scroll_key_list[i] == (uint64_t)keysym;
        return scroll_key_list[0] ? listed : !listed;
    }
    // Modifiers, group and level shifts, Mode_switch and Num_Lock.
    if ((keysym >= 0xFFE1 && keysym <= 0xFFEE) || (keysym >= 0xFE01 && keysym <= 0xFE13) || keysym == 0xFF7E ||
        keysym == 0xFF7F) {
        return 1;
    }
    // In a terminal the space bar types; it does not scroll.
    if (keysym == XK_space && scroll_term && dpy) {
        // Local to this test and separate from the file-wide last_top. The names are read again
        // only when the pointer is over a different top-level window.
        static Window last_top = None;
        static char names[256];
        bool term = false;
        X_LOCK;
        const Window top = query_pointer(rootwin);
        if (top != None && top != rootwin) {
            if (top != last_top) {
                names[0] = '\0';
                descend_pointer(6, top, names, (int)sizeof names);
                last_top = top;
            }
            term = match_str_list(names, scroll_term) != 0;
        }
        X_UNLOCK;
        if (term) return 1;
    }
    return 0;
}
// The handler Xlib calls for protocol errors while it is installed. It only notes the error, as a
// handler must not send requests itself; a later error overwrites an earlier one.
int trap_record_xerror(Display *, XErrorEvent *error) {
    static XErrorEvent copy;  // the event itself is gone once Xlib returns
    trapped_record_xerror = 1;
    if (error) {
        copy = *error;
        trapped_record_xerror_event = &copy;
    } else {
        trapped_record_xerror_event = nullptr;
    }
    return 0;
}
