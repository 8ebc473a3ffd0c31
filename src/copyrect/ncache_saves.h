#ifndef TAMREL_COPYRECT_NCACHE_SAVES_H
#define TAMREL_COPYRECT_NCACHE_SAVES_H
// Moving pixels between the screen band and a window's backing-store and
// save-under rectangles in the pixel cache, and keeping save-unders right
// across raises, unmaps and resizes.

#include <X11/Xlib.h>
#include <rfb/rfb.h>
extern "C" {
#include <rfb/rfbregion.h>
}

extern const double save_delay0, save_delay1, restore_delay0, restore_delay1;
extern double last_bs_save, last_su_save;

// A root position moved into framebuffer coordinates (-clip).
void cache_shift(int &x, int &y);
// A window rectangle made padded (-ncache_pad) and clip-shifted (-clip).
void cache_placed(int &x, int &y, int &w, int &h);
// Whether entry idx's store rectangles hold a w x h window with its padding.
int store_fits(int idx, int w, int h);
void cache_cr(sraRegionPtr r, int dx, int dy, double d0, double d1, int *nbatch);
int bs_save(int idx, int *nbatch, XWindowAttributes *attr, int clip, int only_if_tracking, int *valid, int verb);
int su_save(int idx, int *nbatch, XWindowAttributes *attr, int clip, int *valid, int verb);
int bs_restore(int idx, int *nbatch, sraRegionPtr rmask, XWindowAttributes *attr, int clip, int nopad, int *valid,
               int verb);
int su_restore(int idx, int *nbatch, sraRegionPtr rmask, XWindowAttributes *attr, int clip, int nopad, int *valid,
               int verb);
int try_to_fix_su(Window win, int idx, Window above, int *nbatch, const char *mode);
int try_to_fix_resize_su(Window orig_frame, int orig_x, int orig_y, int orig_w, int orig_h, int x, int y, int w,
                         int h, int try_batch);
int try_to_synthesize_su(int force, int urgent, int *nbatch);
sraRegionPtr idx_create_rgn(sraRegionPtr r0, int idx);
void idx_add_rgn(sraRegionPtr r, sraRegionPtr r0, int idx);

#endif
