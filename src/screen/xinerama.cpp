#include "xinerama.h"

#include <cstring>

#include "options.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "userinput.h"

blackout_t blackr[100];
int blackouts = 0;
int blackout_ptr = 0;
tile_blackout_t *tile_blackout = nullptr;
int did_xinerama_clip = 0;
int do_copy_screen = 0;

void initialize_blackouts_and_xinerama(void) {}
void check_xinerama_clip(void) {}
void push_black_screen(int) {}
void refresh_screen(int) {}

void zero_fb(int x1, int y1, int x2, int y2) {
    if (!main_fb) return;
    int height = dpy_y;
    if (ncache0 > 0) height *= 1 + ncache0 + (ncache_xrootpmap ? 1 : 0);
    if (x1 < 0 || x2 <= x1 || x2 > dpy_x || y1 < 0 || y2 <= y1 || y2 > height) return;
    const int ps = bpp / 8;
    for (int y = y1; y < y2; y++) {
        memset(main_fb + (size_t)y * main_bytes_per_line + (size_t)x1 * ps, 0, (size_t)(x2 - x1) * ps);
    }
}
