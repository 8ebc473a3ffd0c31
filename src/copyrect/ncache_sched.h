#ifndef TAMREL_COPYRECT_NCACHE_SCHED_H
#define TAMREL_COPYRECT_NCACHE_SCHED_H
// The pixel cache's scheduler: delayed and periodic saves of window
// contents, the table check against the X server, background refills.

#include <X11/Xlib.h>

enum { SCHED_MAX = 128 };
extern Window sched_bs[SCHED_MAX];
extern double sched_tm[SCHED_MAX];

// The scheduler's clock (wall-clock seconds; tests replace it).
extern double (*sched_clock)(void);

void sched_clear(void);
void schedule_bs(Window win);
void check_sched(int try_batch, int *did_sched);

#endif
