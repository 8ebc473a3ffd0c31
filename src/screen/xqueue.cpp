/*
 * Searches Xlib's internal event queue apart from reading the socket, each under the display lock,
 * so that repeated lookups need not touch the connection.
 */
#include "xqueue.h"

// The queue and the buffer are Xlib's own: extensions reach them this way.
#include <X11/Xlibint.h>

Bool check_queued_event(Display *d, int type, XEvent *ev) {
    if (!d) return False;
    LockDisplay(d);
    // Trails one node behind q, since _XDeq needs the predecessor to unlink from a singly linked
    // list; null means the head.
    _XQEvent *prev = nullptr;
    for (_XQEvent *q = d->head; q; prev = q, q = q->next) {
        if (q->event.type != type) continue;
        *ev = q->event;
        _XDeq(d, prev, q);
        _XStoreEventCookie(d, ev);  // as XCheckTypedEvent does, for generic events
        UnlockDisplay(d);
        return True;
    }
    UnlockDisplay(d);
    return False;
}

int read_x_events(Display *d) {
    if (!d) return 0;
    LockDisplay(d);
    // After an I/O error the connection is unusable, so just the existing queue is counted.
    const int n = (d->flags & XlibDisplayIOError) ? d->qlen : _XEventsQueued(d, QueuedAfterFlush);
    UnlockDisplay(d);
    return n;
}

Bool check_x_event(Display *d, int type, XEvent *ev) {
    if (check_queued_event(d, type, ev)) return True;
    read_x_events(d);
    return check_queued_event(d, type, ev);
}

void flush_x_requests(Display *d) {
    if (!d) return;
    LockDisplay(d);
    if (!(d->flags & XlibDisplayIOError)) _XSend(d, nullptr, 0);
    UnlockDisplay(d);
}
