#ifndef TAMREL_WINATTR_T_H
#define TAMREL_WINATTR_T_H
// A time-stamped snapshot of one X window's attributes (stacking cache and
// pixel cache).

#include <X11/Xlib.h>

typedef struct winattr {
    Window win;
    int fetched;
    int valid;
    int x, y, width, height, border_width, depth;
    int c_class;  // InputOutput or InputOnly ("class" is a C++ keyword)
    int backing_store;
    int map_state;
    int rx, ry;
    double time;
    double bs_time, su_time, vis_obs_time, vis_unobs_time;
    int bs_x, bs_y, bs_w, bs_h;
    int su_x, su_y, su_w, su_h;
    Window above;
    short vis_state, selectinput, map_cnt, unmap_cnt, vis_cnt, create_cnt;
} winattr_t;

#endif
