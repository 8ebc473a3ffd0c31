#ifndef TAMREL_COPYRECT_NCACHE_TABLE_H
#define TAMREL_COPYRECT_NCACHE_TABLE_H
// The pixel cache's window table, stacking snapshot and X event intake.

#include <X11/Xlib.h>
#include <rfb/rfb.h>
extern "C" {
#include <rfb/rfbregion.h>
}

#include <vector>

#include "winattr_t.h"

enum { EVMAX = 2048, EV_KINDS = 256, STACK_MAX = 4096, RECENT = 32 };

enum {
    CE_CREATE = 1, CE_DESTROY = 2, CE_UNMAP = 3, CE_MAP = 4, CE_REPARENT = 5, CE_CONFIG = 6,
    CE_CONFIG_SIZE = 7, CE_CONFIG_POS = 8, CE_CONFIG_STACK = 9, CE_VIS_UNOBS = 10, CE_VIS_OBS = 11,
    CE_OLDWM_MAP = 13, CE_OLDWM_UNMAP = 14, CE_OLDWM_MOVE = 15, CE_OLDWM_UNMAPPED = 16
};

extern std::vector<winattr_t> cache_list;
extern int cache_list_num, cache_list_len;

extern Window old_stack[STACK_MAX];
extern int old_stack_n, old_stack_index[STACK_MAX], old_stack_mapped[STACK_MAX];

extern XEvent Ev[EVMAX];
extern int Ev_done[EVMAX], Ev_order[EVMAX], Ev_tmp[EVMAX], Ev_tmp2[EVMAX];
extern Window Ev_win[EVMAX], Ev_map[EVMAX], Ev_unmap[EVMAX];
extern sraRect Ev_rects[EVMAX];

extern int n_CN, n_RN, n_DN, n_ON, n_MN, n_UN, n_VN, n_VN_p, n_VN_u, n_ST, n_DC, n_ON_sz, n_ON_po, n_ON_st;
extern const long all_ev, win_ev;

// The window an event concerns (0 for other kinds).
Window event_window(const XEvent &ev);
// Clears an entry (its rectangles are left to the caller).
void clear_entry(winattr_t &a);
// Copies attributes read from the X server into an entry and stamps it.
void refresh_entry(winattr_t &a, const XWindowAttributes &attr);

void snapshot_cache_list(int free_only, double allowed_age);
void quick_snap(Window *wins, int *size);
int lookup_win_index(Window win);
int lookup_free_index(void);
void clear_recent(void);
void snap_old(void);
void snap_old_index(void);
int lookup_old_stack_index(int ic);
int clipped(int idx);
void clip_region(sraRegionPtr r, Window win);
void xselectinput(Window w, unsigned long evmask, int sync);
int xcheckmaskevent(Display *d, long mask, XEvent *ev);
void read_events(int *n_in);
int ev_store(Window win, int type);
int ev_lookup(Window win, int type);
void clear_win_events(Window win, int vis);
const char *Etype(int type);
const char *VState(int state);
const char *MState(int state);
void block_stats(void);

#endif
