#ifndef TAMREL_COPYRECT_NCACHE_DRAG_H
#define TAMREL_COPYRECT_NCACHE_DRAG_H
// Pixel-cache help for window moves: a moved window painted on top at once,
// and opaque drags by copy rectangles through the window's store rectangles.

#include <X11/Xlib.h>

extern Window NPP_nwin;
extern int NPP_nreg;  // entries of the copy batch used by the current move

// At the start of a move: paints a covered cached window on top, and tells
// whether the drag goes opaquely through the cache (-ncache_cr); *nidx gets
// the window's table index or -1.
bool ncache_drag_begin(Window frame, int *nidx, int try_batch);
int set_copyrect_drag(int idx, Window orig_frame, int try_batch);
int check_copyrect_raise(int idx, Window orig_frame, int try_batch);
void do_copyrect_drag_move(Window orig_frame, Window frame, int *nidx, int try_batch, int now_x, int now_y,
                           int orig_w, int orig_h, int x, int y, int w, int h, double batch_delay);
void ncache_pre_portions(Window orig_frame, Window frame, int *nidx_in, int try_batch, int *use_batch, int orig_x,
                         int orig_y, int orig_w, int orig_h, int x, int y, int w, int h, double ntim);
void ncache_post_portions(int nidx, int use_batch, int orig_x, int orig_y, int orig_w, int orig_h, int x, int y,
                          int w, int h, double batch_delay, double ntim);
// In place of ncache_post_portions when the window's copy failed: what
// ncache_pre_portions parked in the stores is dropped, unsent, or the
// stores it wrote are marked stale, so that no later restore paints them.
void ncache_drop_portions(int nidx, int use_batch);

#endif
