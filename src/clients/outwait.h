#ifndef TAMREL_CLIENTS_OUTWAIT_H
#define TAMREL_CLIENTS_OUTWAIT_H
// Watch over viewers that stop reading, or stop in the middle of a message.
// The library writes an update to a viewer with a blocking wait of up to its
// client time-out (a week with -threads), and waits as long for the rest of
// a message begun; meanwhile no other viewer is served. A watcher thread
// shuts the socket of a viewer whose output has made no progress for
// outwait_limit seconds, or for which the main loop has waited that long in
// the middle of a message: the library's wait then ends at once and the
// viewer goes the ordinary way.

#include <rfb/rfb.h>

// Seconds a viewer's full send queue may go without a byte taken, unless an
// explicit -rfbwait or readtimeout sets the library's client wait: then that.
extern const double outwait_limit;

// Starts watching an admitted viewer (the watcher starts with the first).
void outwait_watch(rfbClientPtr client);
// Stops watching a leaving viewer; returns the seconds its output (or, with
// *input set, the rest of its message) had waited when the watcher dropped
// it, else 0.
double outwait_forget(rfbClientPtr client, bool *input);
// Marks the main loop's library pumps (enter, then leave), so that a wait
// inside one for a viewer's message can be seen.
void outwait_pump(bool enter);

#endif
