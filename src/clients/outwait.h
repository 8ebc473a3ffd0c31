#ifndef TAMREL_CLIENTS_OUTWAIT_H
#define TAMREL_CLIENTS_OUTWAIT_H
// Watch over viewers that stop reading. The library writes an update to a
// viewer with a blocking wait of up to its client time-out (a week with
// -threads), during which no other viewer is served. A watcher thread shuts
// the socket of a viewer whose output has made no progress for
// outwait_limit seconds: the library's write then fails at once and the
// viewer goes the ordinary way.

#include <rfb/rfb.h>

// Seconds a viewer's full send queue may go without a byte taken.
extern const double outwait_limit;

// Starts watching an admitted viewer (the watcher starts with the first).
void outwait_watch(rfbClientPtr client);
// Stops watching a leaving viewer; returns the seconds its output had waited
// when the watcher dropped it, else 0.
double outwait_forget(rfbClientPtr client);

#endif
