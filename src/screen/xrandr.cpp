/*
 * Follows size and rotation changes of the screen, or of a single exported window, and rebuilds
 * the framebuffer to match. initialize_xrandr records the starting geometry and selects RANDR
 * events; check_xrandr_event then polls, comparing window sizes when subwin is set and otherwise
 * taking one typed event. Either way a real change ends in handle_xrandr_change, which applies
 * xrandr_mode and calls do_new_fb. The pollers are entered and left with the X lock held, but
 * release it around handle_xrandr_change.
 */
#include "xrandr.h"

#include <X11/extensions/Xrandr.h>
#include <rfb/rfb.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "cleanup.h"
#include "connections.h"
#include "options.h"
#include "remote.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "util.h"
#include "win_utils.h"

int xrandr_width = -1, xrandr_height = -1;
int xrandr_rotation = 0;
Time xrandr_timestamp = 0, xrandr_cfg_time = 0;

namespace {

bool raw_without_display() { return raw_fb_str && !raw_fb_back_to_X && !dpy; }

// Reads the size of the exported subwindow; a window that is gone or cannot
// be measured ends the server.
void subwin_size(int *w, int *h) {
    XWindowAttributes a;
    if (!valid_window((Window)subwin, &a, 1)) {
        log_enable(1);
        rfbLog("subwin 0x%lx went away!\n", subwin);
        // The caller holds the X lock, so it is released before the exit path runs.
        X_UNLOCK;
        clean_up_exit(1);
    }
    if (!get_window_size((Window)subwin, w, h)) {
        log_enable(1);
        rfbLog("could not get size of subwin 0x%lx\n", subwin);
        X_UNLOCK;
        clean_up_exit(1);
    }
}

int check_subwin_resize() {
    int w = 0, h = 0;
    subwin_size(&w, &h);
    if (w == wdpy_x && h == wdpy_y) return 0;
    // Wait for a drag to settle before rebuilding once.
    for (int i = 0; i < 10; i++) {
        // The lock is dropped while sleeping so that other threads can use the display. Sizes 800,
        // 900, 950, 950 settle after three waits, or 750 ms; a window that keeps changing is taken
        // at its last size after ten waits, about 2.5 seconds.
        X_UNLOCK;
        usleep(250 * 1000);
        X_LOCK;
        int w2 = 0, h2 = 0;
        subwin_size(&w2, &h2);
        if (w2 == w && h2 == h) break;
        rfbLog("subwin 0x%lx still changing size...\n", subwin);
        w = w2;
        h = h2;
    }
    rfbLog("subwin 0x%lx new size: x: %d -> %d, y: %d -> %d\n", subwin, wdpy_x, w, wdpy_y, h);
    rfbLog("calling handle_xrandr_change() for resizing\n");
    X_UNLOCK;
    handle_xrandr_change(w, h);
    X_LOCK;
    return 1;
}

}  // namespace

void xrandr_log_event(const XRRScreenChangeNotifyEvent *rev) {
    rfbLog("  serial:          %d\n", (int)rev->serial);
    rfbLog("  timestamp:       %d\n", (int)rev->timestamp);
    rfbLog("  cfg_timestamp:   %d\n", (int)rev->config_timestamp);
    rfbLog("  size_id:         %d\n", (int)rev->size_index);
    rfbLog("  sub_pixel:       %d\n", (int)rev->subpixel_order);
    rfbLog("  rotation:        %d\n", (int)rev->rotation);
    rfbLog("  width:           %d\n", rev->width);
    rfbLog("  height:          %d\n", rev->height);
    rfbLog("  mwidth:          %d mm\n", rev->mwidth);
    rfbLog("  mheight:         %d mm\n", rev->mheight);
    rfbLog("\n");
}

void initialize_xrandr(void) {
    if (xrandr_present && dpy) {
        X_LOCK;
        xrandr_width = DisplayWidth(dpy, scr);
        xrandr_height = DisplayHeight(dpy, scr);
        Rotation rot = 0;
        // The return value, the set of supported rotations, is ignored; the current one comes back
        // through rot and is what later events are compared with.
        XRRRotations(dpy, scr, &rot);
        xrandr_rotation = (int)rot;
        // A mask of 0 deselects the events, so nothing arrives when neither option wants them.
        XRRSelectInput(dpy, rootwin, (xrandr || xrandr_maybe) ? RRScreenChangeNotifyMask : 0);
        X_UNLOCK;
    } else if (xrandr) {
        rfbLog("-xrandr mode specified, but no RANDR support on\n");
        rfbLog(" display or in client library. Disabling -xrandr mode.\n");
        xrandr = 0;
    }
}

int known_xrandr_mode(char *s) {
    if (!s) return 0;
    for (const char *m : {"default", "resize", "exit", "newfbsize"}) {
        if (!strcmp(s, m)) return 1;
    }
    return 0;
}

void handle_xrandr_change(int new_x, int new_y) {
    if (raw_without_display()) return;
    // An unknown or null mode becomes "default". The old string is freed, so xrandr_mode must be
    // null or heap memory.
    if (!known_xrandr_mode(xrandr_mode)) {
        free(xrandr_mode);
        xrandr_mode = strdup("default");
    }
    rfbLog("xrandr_mode: %s\n", xrandr_mode);
    if (!strcmp(xrandr_mode, "exit")) {
        close_all_clients();
        rfbLog("  shutting down due to XRANDR event.\n");
        clean_up_exit(0);
    }
    if (!strcmp(xrandr_mode, "newfbsize") && screen) {
        // Clients are gathered first and closed after the iterator is released, because closing
        // them changes the list being walked. Those that cannot take a new framebuffer size are
        // dropped in this mode.
        std::vector<rfbClientPtr> old;
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        for (rfbClientPtr cl = rfbClientIteratorNext(it); cl; cl = rfbClientIteratorNext(it)) {
            if (!cl->useNewFBSize) old.push_back(cl);
        }
        rfbReleaseClientIterator(it);
        for (rfbClientPtr cl : old) {
            rfbLog("  closing client %s (no useNewFBSize support).\n", cl->host ? cl->host : "");
            rfbCloseClient(cl);
            // With -threads the client's own thread finishes the departure.
            if (!use_threads) rfbClientConnectionGone(cl);
        }
    }
    rfbLog("check_xrandr_event: trying to create new framebuffer...\n");
    if (new_x < wdpy_x || new_y < wdpy_y) check_black_fb();
    do_new_fb(1);
    rfbLog("check_xrandr_event: fb       WxH: %dx%d\n", wdpy_x, wdpy_y);
}

int check_xrandr_event(char *msg) {
    if (raw_without_display() || !dpy) return 0;
    if (subwin) return check_subwin_resize();
    if (!xrandr_present || (!xrandr && !xrandr_maybe)) return 0;

    XEvent ev;
    // At most one event is taken per call; further ones wait for the next poll.
    if (!XCheckTypedEvent(dpy, xrandr_base_event_type + RRScreenChangeNotify, &ev)) return 0;
    XRRScreenChangeNotifyEvent *rev = (XRRScreenChangeNotifyEvent *)&ev;

    static bool first = true;
    // The short log form is for the first event, when trapping was not asked for and the debug
    // variable is unset.
    const bool brief = first && !xrandr && !getenv("TAMREL_DEBUG_XRANDR");
    first = false;
    if (brief) {
        fprintf(stderr, "\n");
        rfbLog("check_xrandr_event():\n");
        rfbLog("Detected XRANDR event at location '%s':\n", msg ? msg : "");
    } else {
        rfbLog("check_xrandr_event():\n");
        rfbLog("Detected XRANDR event at location '%s':\n", msg ? msg : "");
        xrandr_log_event(rev);
        rfbLog("check_xrandr_event: previous WxH: %dx%d\n", wdpy_x, wdpy_y);
    }

    bool change = true;
    // Even an event that changes nothing turns on full trapping below, but it skips the
    // framebuffer rebuild.
    if (rev->width == wdpy_x && rev->height == wdpy_y && (int)rev->rotation == xrandr_rotation) {
        rfbLog("check_xrandr_event: no change detected.\n");
        change = false;
        if (!xrandr) {
            rfbLog("check_xrandr_event: enabling full XRANDR trapping anyway.\n");
            xrandr = 1;
        }
    } else if (!xrandr) {
        rfbLog("check_xrandr_event: Resize; enabling full XRANDR trapping.\n");
        xrandr = 1;
    }

    xrandr_width = rev->width;
    xrandr_height = rev->height;
    xrandr_timestamp = rev->timestamp;
    xrandr_cfg_time = rev->config_timestamp;
    xrandr_rotation = (int)rev->rotation;
    if (!brief) rfbLog("check_xrandr_event: updating config...\n");
    const int new_x = rev->width, new_y = rev->height;
    // Xlib caches the screen size; without this call DisplayWidth and DisplayHeight would keep
    // reporting the old one. It must come before the framebuffer is rebuilt.
    XRRUpdateConfiguration(&ev);

    if (change) {
        X_UNLOCK;
        handle_xrandr_change(new_x, new_y);
        X_LOCK;
    }
    if (!brief) {
        rfbLog("check_xrandr_event: current  WxH: %dx%d\n", DisplayWidth(dpy, scr), DisplayHeight(dpy, scr));
        rfbLog("check_xrandr_event(): returning control to caller...\n");
    }
    return change ? 1 : 0;
}
