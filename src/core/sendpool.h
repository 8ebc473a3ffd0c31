#ifndef TAMREL_CORE_SENDPOOL_H
#define TAMREL_CORE_SENDPOOL_H
// The library's pump, with the updates due to many viewers at once encoded
// and written on a few threads side by side instead of one after another.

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

#endif
