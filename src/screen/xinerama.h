#ifndef TAMREL_SCREEN_XINERAMA_H
#define TAMREL_SCREEN_XINERAMA_H
// Blackouts, Xinerama and clipping.

#include <X11/extensions/Xinerama.h>

#include <cstddef>
#include <string>

#include "blackout_t.h"

extern blackout_t blackr[100];
extern int blackouts;
extern int blackout_ptr;
extern tile_blackout_t *tile_blackout;
extern int did_xinerama_clip;
extern int do_copy_screen;

void initialize_blackouts_and_xinerama(void);
void check_xinerama_clip(void);
void push_black_screen(int n);
void refresh_screen(int push);
void zero_fb(int x1, int y1, int x2, int y2);
void push_sleep(int n);

// Appends the rectangles of one geometry list to blackr.
void initialize_blackouts(const char *list);
// One blackout item in view coordinates: 1 valid, 0 invalid (logged),
// -1 not a geometry.
int blackout_item_rect(const char *item, blackout_t *out);


// What of (0, 0, dpy_x, dpy_y) no Xinerama screen covers, as a list of
// "WxH+X+Y," items; empty when the screens fill it.
std::string xinerama_hole_list(XineramaScreenInfo *xi, int n);
// The geometry of the which-th screen in order of |x|+|y| of its origin;
// 0 when there is no such screen.
int xinerama_clip_geometry(XineramaScreenInfo *xi, int n, int which, char *out, size_t len);

#endif
