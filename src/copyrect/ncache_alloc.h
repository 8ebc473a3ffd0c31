#ifndef TAMREL_COPYRECT_NCACHE_ALLOC_H
#define TAMREL_COPYRECT_NCACHE_ALLOC_H
// The pixel cache's tall framebuffer: band geometry, the allocator of store
// rectangles, the blackening of given-back rectangles, the background band
// and the notice drawn into the first store band.

#include <rfb/rfb.h>
extern "C" {
#include <rfb/rfbregion.h>
}

#include "winattr_t.h"

enum { NCACHE_SLOTS = 64, NCACHE_MAX = 62 };

extern sraRegionPtr rect_reg[NCACHE_SLOTS];  // free part of each band
extern sraRegionPtr zero_rects;              // given back, to be painted black
extern int fr_REGION, fr_GRID, fr_EXPIRE, fr_FORCE, fr_BIG1, fr_BIG2, fr_FAIL;
extern int fr_REGIONt, fr_GRIDt, fr_EXPIREt, fr_FORCEt, fr_BIG1t, fr_BIG2t, fr_FAILt;

// The number of store bands that exist in the framebuffer now (0: off).
int ncache_bands(void);
// Caps a requested band count at what the region slots hold and makes it
// even; logs when it had to cap.
int ncache_limit(int n);
// Start-up: caps -ncache and reads NCACHE_DEBUG.
void ncache_startup(void);
// Forgets the free regions; the next allocation rebuilds them.
void reset_rect_regions(void);
// Sets an entry's eight rectangle integers to -1 and its five times to 0.
void invalidate_rects(winattr_t &a);

int find_rect(int idx, int x, int y, int w, int h);
int free_rect(int idx);
int get_bs_n(int y);
void check_zero_rects(void);
void set_ncache_xrootpmap(void);
void scale_mark_xrootpmap(void);
// Draws the six-line notice three times into band 1 (once per reset).
void draw_ncache_notice(void);
extern int ncache_notice_drawn;
// The window last put over the screen to read the bare root background;
// the visibility changes it causes are not the windows' own.
extern Window ncache_snap_win;

#endif
