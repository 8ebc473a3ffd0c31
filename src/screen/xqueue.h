#ifndef TAMREL_SCREEN_XQUEUE_H
#define TAMREL_SCREEN_XQUEUE_H

// Xlib's event queue, read from the X connection only when asked.  Each
// failing XCheckTypedEvent reads the socket and flushes, and the public
// XEventsQueued and XPending read nothing while any event is queued: a pass
// reads the connection at set points and looks in the queue between them.

#include <X11/Xlib.h>

// XCheckTypedEvent on what Xlib has already queued: no socket read and no
// flush, whatever else waits in the queue.
Bool check_queued_event(Display *d, int type, XEvent *ev);

// Sends what Xlib holds buffered and reads everything the X server has sent
// into the queue, also when events are queued already.  Returns the queue
// length.
int read_x_events(Display *d);

// XCheckTypedEvent with one read: the queue first, then, only when the event
// is not there, one read of the connection (with its flush) and the queue
// again.
Bool check_x_event(Display *d, int type, XEvent *ev);

// XFlush without its read of the connection.
void flush_x_requests(Display *d);

#endif
