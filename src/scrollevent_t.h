#ifndef TAMREL_SCROLLEVENT_T_H
#define TAMREL_SCROLLEVENT_T_H
// One recorded scroll or window move.

#include <X11/Xlib.h>

typedef struct scroll_event {
    Window win;
    Window frame;
    int dx, dy;
    int x, y, w, h;
    double t;
    int win_x, win_y, win_w, win_h;
    int new_x, new_y, new_w, new_h;
} scroll_event_t;

#endif
