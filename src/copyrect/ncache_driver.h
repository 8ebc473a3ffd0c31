#ifndef TAMREL_COPYRECT_NCACHE_DRIVER_H
#define TAMREL_COPYRECT_NCACHE_DRIVER_H
// The pixel cache's per-pass driver (check_ncache is declared in
// userinput.h for the main loop's callers).

#include <vector>

extern int hack_val;           // 2 asks for the cache report once
extern int saw_desktop_change;  // a desktop switch was handled since the last sweep

// The old-style scan of a pass's first nev events: classes each far move of
// a window (kind[i] = CE_OLDWM_*, else 0), counting those that leave or
// enter the screen as unmaps and maps; returns the number classed.
int old_wm_scan(int nev, std::vector<int> &kind);

// The remote-control follow-ups of the cache keywords.
void ncache_reset_rootpixmap(void);
void ncache_size_changed(int n);

#endif
