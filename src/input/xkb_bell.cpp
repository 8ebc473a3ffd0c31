/*
 * Detects XKEYBOARD and forwards X bells to the viewers. initialize_xkb must run first: it sets
 * xkb_present, which initialize_watch_bell tests, and the event base that check_bell_event polls
 * with. A base of 0 means no extension and stops the polling.
 */
#include "xkb_bell.h"

#include <X11/XKBlib.h>

#include "connections.h"
#include "options.h"
#include "tamrel_defs.h"
#include "xwrappers.h"

int xkb_base_event_type = 0;

void initialize_xkb(void) {
    if (!dpy) return;
    if (xkbcompat) {
        xkb_present = 0;
        return;
    }
    int opcode, event, error, major = XkbMajorVersion, minor = XkbMinorVersion;
    X_LOCK;
    Bool ok = XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor);
    X_UNLOCK;
    if (ok) {
        xkb_present = 1;
        xkb_base_event_type = event;
    } else {
        if (!quiet) rfbLog("warning: XKEYBOARD extension not present.\n");
        xkb_present = 0;
        xkb_base_event_type = 0;
    }
}

void initialize_watch_bell(void) {
    if (!xkb_present) {
        if (!quiet) rfbLog("warning: disabling bell. XKEYBOARD ext. not present.\n");
        watch_bell = 0;
        sound_bell = 0;
        return;
    }
    if (!dpy) return;
    X_LOCK;
    // Bell events are deselected first, so with watch_bell off none stay selected.
    XkbSelectEvents(dpy, XkbUseCoreKbd, XkbBellNotifyMask, 0);
    if (watch_bell) {
        if (!XkbSelectEvents(dpy, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask)) {
            if (!quiet) rfbLog("warning: disabling bell. XkbSelectEvents failed.\n");
            watch_bell = 0;
            sound_bell = 0;
        }
    }
    X_UNLOCK;
}

void check_bell_event(void) {
    if (!xkb_base_event_type || !dpy) return;
    XEvent ev;
    if (!check_queued_event(dpy, xkb_base_event_type, &ev)) return;
    // The event has already been taken from the queue, so with the bell off it is dropped and does
    // not pile up.
    if (!watch_bell || !sound_bell) return;
    // XKB events share one event type; the subtype in xkb_type tells a bell from the rest.
    if (((XkbAnyEvent *)&ev)->xkb_type != XkbBellNotify) return;
    if (client_count && all_clients_initialized()) {
        rfbSendBell(screen);
    } else {
        rfbLog("check_bell_event: not sending bell: uninitialized clients\n");
    }
}
