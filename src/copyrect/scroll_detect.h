#ifndef TAMREL_COPYRECT_SCROLL_DETECT_H
#define TAMREL_COPYRECT_SCROLL_DETECT_H
// Scroll detection helpers: the per-window memory of whether detection
// worked, border pushes, the key-repeat check and the scroll-bar margins.

#include <X11/Xlib.h>
#include "copyrect.h"

typedef struct scroll_result {
    Window win;  // 0: free
    double time;
    int result;  // 1 scrolled, -1 failed, 0 unknown
} scroll_result_t;

enum { SCROLL_RESULTS = 256 };
extern scroll_result_t scroll_results[SCROLL_RESULTS];

extern int last_scroll_type;      // SCR_MOUSE or SCR_KEY of the latest copied scroll
extern double last_scroll_event;  // and when

// A viewer's button mask changes from prev to mask: starts a recording when
// the press is near a scroll bar, a wheel step or in a thin inner window.
// 1 when one was started.
int scroll_pointer_press(int mask, int prev);
int push_scr_ev(double *max_age, int type, int bdpush, int bdx, int bdy, int bdskinny);
int scrollability(Window win, int set);
void set_bdpush(int type, double *last_bdpush, int *pushit);
int repeat_check(double last_key_scroll);
int near_scrollbar_edge(int x, int y, int w, int h, int px, int py);
// The padding (0 or negative rows) the pending batch of scr_ev gets at time
// now: upward scrolls of a terminal less than 0.1 s apart accumulate.
int terminal_padding(int type, double now);
// The region push_borders marks for rectangles given as x, y, w, h in the
// four fields of each rectangle (exposed for tests).
sraRegionPtr border_region(const sraRect *rects, int nrect);
void push_borders(sraRect *rects, int nrect);

#endif
