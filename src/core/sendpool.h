#ifndef TAMREL_CORE_SENDPOOL_H
#define TAMREL_CORE_SENDPOOL_H
// The library's pump, with the updates due to many viewers at once encoded
// and written on a few threads side by side instead of one after another.

#include <sys/time.h>

#include <rfb/rfb.h>

// rfbProcessEvents without the library's threads: reads viewer messages
// (waiting up to usec, the deferral when below 0), sends every update now
// due, starts the deferrals of new ones and forgets viewers that left.
// Returns what rfbProcessEvents would, or TRUE when updates were sent.
rfbBool process_events(rfbScreenInfoPtr s, long usec);

// Sends, side by side, the updates due now to viewers that draw the cursor
// themselves (the library draws it into the shared frame for the others),
// with no per-update hook of ours in the way; the others are left to the
// library's own pass. Returns how many were sent; 0 when fewer than two
// were due.
int send_due_updates_together(rfbScreenInfoPtr s);

// Microseconds until a viewer's deferred update may go: 0 when it may now
// (or nothing is deferred: defer 0), -1 when its deferral has not begun.
// The library itself waits for the whole milliseconds to exceed defer, up
// to a millisecond more.
long deferral_left_us(rfbClientPtr cl, long defer, const timeval &now);

// Sends each update whose deferral is over, one viewer after another,
// before the library's pass would find it a millisecond later.  Returns how
// many were sent.
int send_due_updates_alone(rfbScreenInfoPtr s);

// Starts the deferral of every update now waiting for one at `start`, the
// moment the scan that found its changes began, instead of at the next pump.
void start_deferrals_at(rfbScreenInfoPtr s, const timeval &start);

#endif
