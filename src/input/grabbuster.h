#ifndef TAMREL_INPUT_GRABBUSTER_H
#define TAMREL_INPUT_GRABBUSTER_H
// The server-time ticker and the grab buster.  sync_tod_with_servertime and
// spawn_grab_buster are declared in xevents.h.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <string>

extern double servertime_diff;  // local wall clock minus X server time, seconds
extern pid_t grab_buster_pid;

// The ticker property's name (TAMREL_TICKER in the environment overrides it).
const char *ticker_prop_name(void);
// The ticker text for one write.
std::string ticker_text(int pid, int seq, unsigned long server_time, double diff);

// The watcher's table of ticking processes.
#define GRAB_NPIDS 16
struct grab_slot {
    int pid;
    int seq;
    unsigned long stime;
    time_t changed;  // 0: not yet stamped
};
extern grab_slot grab_pids[GRAB_NPIDS];
extern int grab_npids;

// Parses one ticker text and updates the table; returns 1 when the text
// was a QUIT for `self`, -1 when it did not parse, else 0.
int grab_buster_update(const char *text, int self, time_t now, int diag);
// Allowed silence in seconds for a table entry.
int grab_buster_allowed(int pid, int self, int used);

void grab_buster_watch(int pid, char *display);

#endif
