#ifndef TAMREL_SCREEN_XINERAMA_H
#define TAMREL_SCREEN_XINERAMA_H
// Blackouts, Xinerama and clipping.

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

#endif
