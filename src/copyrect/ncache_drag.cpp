/*
 * Moves a cached window over the screen by copying framebuffer rectangles, with the window's two
 * store rectangles as scratch space. do_copyrect_drag_move fixes the order: ncache_pre_portions
 * parks pixels the move would lose, the visible window is copied to its new place, and
 * ncache_post_portions uncovers the old place and brings both stores up to date. Parked regions
 * and the batch count pass between these steps in file-level variables, so one move must end,
 * through ncache_post_portions or ncache_drop_portions, before the next begins. Apart from that, a
 * covered window can be painted on top at the start of a drag.
 */
#include "ncache_drag.h"

#include <cstdio>
#include <cstdlib>

#include "copyrect.h"
#include "core/options.h"
#include "core/tamrel_defs.h"
#include "core/util.h"
#include "ncache_alloc.h"
#include "ncache_saves.h"
#include "ncache_table.h"
#include "screen/screen.h"
#include "screen/win_utils.h"
#include "scroll_detect.h"

// Holds the handle ncache_pre_portions looked up last, orig_frame or else frame, even when neither
// was in the table. With the cache off it keeps its former value.
Window NPP_nwin = None;
int NPP_nreg = 0;

namespace {

// Both regions are owned here until drop_parked. NPP_roffscreen is the part of the old window
// rectangle beyond the screen edge, whose pixels wait in the su store; NPP_r_bs_tmp is the visible
// part of the new rectangle, whose underlying pixels wait in the bs store.
sraRegionPtr NPP_roffscreen = nullptr, NPP_r_bs_tmp = nullptr;

// The environment is read once, on the first call; the variable counts by being set, even to an
// empty value.
bool no_crbatch(void) {
    static int v = -1;
    if (v < 0) v = getenv("NOCRBATCH") ? 1 : 0;
    return v != 0;
}

sraRegionPtr rect_rgn(int x, int y, int w, int h) { return sraRgnCreateRect(x, y, x + w, y + h); }

// The caller owns the returned region and must destroy it. It is empty when the rectangle lies
// wholly off the screen.
sraRegionPtr on_screen(int x, int y, int w, int h) {
    sraRegionPtr r = rect_rgn(x, y, w, h);
    sraRegionPtr s = rect_rgn(0, 0, dpy_x, dpy_y);
    sraRgnAnd(r, s);
    sraRgnDestroy(s);
    return r;
}

void drop_parked(void) {
    if (NPP_roffscreen) sraRgnDestroy(NPP_roffscreen);
    if (NPP_r_bs_tmp) sraRgnDestroy(NPP_r_bs_tmp);
    NPP_roffscreen = NPP_r_bs_tmp = nullptr;
}

// Copies region dst (already in destination coordinates) by (dx, dy): into
// the batch, or at once with the drag's waits.
void drag_cr(sraRegionPtr dst, int dx, int dy, int use_batch) {
    if (sraRgnEmpty(dst)) return;
    if (use_batch) {
        cache_cr(dst, dx, dy, 0.0, 0.0, &NPP_nreg);
        return;
    }
    // A failed wait is followed by one shorter try, and the copy goes ahead even if both fail.
    if (!fb_push_wait(0.2, 1)) fb_push_wait(0.1, 1);
    do_copyregion(dst, dx, dy, DCR_Normal);
    if (!fb_push_wait(0.2, 1)) fb_push_wait(0.1, 1);
}

void placed(int &x, int &y, int &w, int &h) { cache_placed(x, y, w, h); }

// Store rectangles for a w x h window: stores made for a smaller size (a
// resize not yet seen by a save) would be copied past their edges.
bool fitted_store(int idx, int x, int y, int w, int h) {
    if (store_fits(idx, w, h)) return true;
    free_rect(idx);
    return find_rect(idx, x, y, w, h) != 0;
}

}  // namespace

// Returns 1 whether or not anything was painted. Painting needs the option on, a saved image
// (bs_time not 0) and a window that is partly covered; otherwise just the reason is logged.
int check_copyrect_raise(int idx, Window orig_frame, int try_batch) {
    const char *no = nullptr;
    if (!ncache_wf_raises) {
        no = "ncache_wf_raises";
    } else if (idx < 0 || idx >= cache_list_num || cache_list[idx].bs_time == 0.0) {
        no = "bs_time";
    } else if (!clipped(idx)) {
        no = "!clipped()";
    }
    if (no) {
        if (ncdb) fprintf(stderr, "--NO,  wf_raise: %s\n", no);
    } else {
        if (ncdb) fprintf(stderr, "--YES, wf_raise\n");
        int nb = 0;
        int *nbatch = try_batch ? &nb : nullptr;
        XWindowAttributes attr;
        int valid = 1;
        bs_restore(idx, nbatch, nullptr, &attr, 0, 1, &valid, 1);
        try_to_fix_su(orig_frame, idx, (Window)1, nbatch, nullptr);
        if (try_batch) batch_push(nb, -1.0);
        fb_push();
    }
    // The stack snapshot is renewed after a NO as well, as long as the option is on.
    if (ncache_wf_raises) {
        snapshot_stack_list(0, 0);
        snap_old();
    }
    return 1;
}

bool ncache_drag_begin(Window frame, int *nidx, int try_batch) {
    *nidx = -1;
    if (ncache_bands() == 0) return false;
    *nidx = lookup_win_index(frame);
    if (*nidx < 0) return false;
    if (ncache_copyrect) return set_copyrect_drag(*nidx, frame, try_batch) != 0;
    check_copyrect_raise(*nidx, frame, try_batch);
    return false;
}

int set_copyrect_drag(int idx, Window orig_frame, int try_batch) {
    if (idx < 0 || idx >= cache_list_num) return 0;
    check_copyrect_raise(idx, orig_frame, try_batch);
    // Without a valid su store the drag could not go opaquely, since ncache_post_portions repaints
    // the uncovered old place from it.
    return cache_list[idx].su_time > 0.0 ? 1 : 0;
}

// Must run before the window itself is copied. *nidx_in stays -1 when the cache is off or the
// window unknown, and *use_batch stays 0 until the stores are known to fit.
void ncache_pre_portions(Window orig_frame, Window frame, int *nidx_in, int try_batch, int *use_batch, int orig_x,
                         int orig_y, int orig_w, int orig_h, int x, int y, int w, int h, double ntim) {
    *nidx_in = -1;
    *use_batch = 0;
    NPP_nreg = 0;
    drop_parked();
    if (ncache_bands() == 0) return;
    int idx = lookup_win_index(orig_frame);
    NPP_nwin = orig_frame;
    if (idx < 0) {
        idx = lookup_win_index(frame);
        NPP_nwin = frame;
    }
    *nidx_in = idx;
    if (idx < 0) return;
    winattr_t &e = cache_list[idx];
    if (!fitted_store(idx, x, y, w, h)) return;
    *use_batch = try_batch && !rotating && !no_crbatch();
    placed(orig_x, orig_y, orig_w, orig_h);
    placed(x, y, w, h);
    if (e.bs_time > 0.0) {
        sraRegionPtr off = rect_rgn(orig_x, orig_y, orig_w, orig_h);
        sraRegionPtr scr = rect_rgn(0, 0, dpy_x, dpy_y);
        // The screen cannot supply the part of the window beyond its edge, but the bs store can.
        // That part goes to the same offsets in the su store, where no screen pixel was covered,
        // and it must go before the next copy overwrites the bs store.
        sraRgnSubtract(off, scr);
        sraRgnDestroy(scr);
        if (!sraRgnEmpty(off)) {
            sraRegionPtr dst = sraRgnCreateRgn(off);
            sraRgnOffset(dst, e.su_x - orig_x, e.su_y - orig_y);
            if (ncdb) {
                fprintf(stderr, "FB_COPY: %.4f 1) offscreen:  dx, dy: %d, %d -> %d, %d orig %dx%d+%d+%d bs_xy: %d %d\n",
                        dnow() - ntim, e.bs_x - orig_x, e.bs_y - orig_y, e.su_x - orig_x, e.su_y - orig_y, orig_w,
                        orig_h, orig_x, orig_y, e.bs_x, e.bs_y);
            }
            drag_cr(dst, e.su_x - e.bs_x, e.su_y - e.bs_y, *use_batch);
            sraRgnDestroy(dst);
            NPP_roffscreen = off;
        } else {
            sraRgnDestroy(off);
        }
    }
    // The bs store takes the pixels under the new place while they still show. From here until the
    // last copy in ncache_post_portions it does not hold the window's image.
    sraRegionPtr under = on_screen(x, y, w, h);
    sraRegionPtr dst = sraRgnCreateRgn(under);
    sraRgnOffset(dst, e.bs_x - x, e.bs_y - y);
    if (ncdb) fprintf(stderr, "FB_COPY: %.4f 1) use tmp bs:\n", dnow() - ntim);
    drag_cr(dst, e.bs_x - x, e.bs_y - y, *use_batch);
    sraRgnDestroy(dst);
    NPP_r_bs_tmp = under;
}

// Expects the window already copied, on screen or in the batch. The order below matters: the old
// place is repainted from the su store before that store is shifted, and the parked pixels leave
// the bs store before the window's image goes back into it.
void ncache_post_portions(int nidx, int use_batch, int orig_x, int orig_y, int orig_w, int orig_h, int x, int y,
                          int w, int h, double batch_delay, double ntim) {
    // placed() rewrites its arguments, while the table and the border push need the position as it
    // was passed in.
    const int ox0 = orig_x, oy0 = orig_y, ow0 = orig_w, oh0 = orig_h, nx0 = x, ny0 = y, nw0 = w, nh0 = h;
    if (nidx >= 0 && nidx < cache_list_num && ncache_bands() > 0) {
        winattr_t &e = cache_list[nidx];
        if (fitted_store(nidx, x, y, w, h)) {
            placed(orig_x, orig_y, orig_w, orig_h);
            placed(x, y, w, h);
            const bool su_ok = e.su_time > 0.0;
            if (NPP_roffscreen) {
                sraRegionPtr dst = sraRgnCreateRgn(NPP_roffscreen);
                // A window moved from x -50 to 0 had its columns -50 to -1 parked; shifted by 50
                // they are drawn at 0 to 49.
                sraRgnOffset(dst, x - orig_x, y - orig_y);
                sraRegionPtr scr = rect_rgn(0, 0, dpy_x, dpy_y);
                sraRgnAnd(dst, scr);
                sraRgnDestroy(scr);
                drag_cr(dst, x - e.su_x, y - e.su_y, use_batch);
                sraRgnDestroy(dst);
            }
            sraRegionPtr old_s = on_screen(orig_x, orig_y, orig_w, orig_h);
            sraRegionPtr new_s = on_screen(x, y, w, h);
            const int p = ncache_pad > 0 ? ncache_pad : 0;
            if (su_ok) {
                sraRegionPtr bare = sraRgnCreateRgn(old_s);
                // The new rectangle is shrunk by the padding, so a rim of that width inside its
                // edges is repainted too where it meets the old place.
                sraRegionPtr inner = on_screen(x + p, y + p, w - 2 * p, h - 2 * p);
                sraRgnSubtract(bare, inner);
                sraRgnDestroy(inner);
                drag_cr(bare, orig_x - e.su_x, orig_y - e.su_y, use_batch);
                sraRgnDestroy(bare);
            }
            sraRegionPtr overlap = sraRgnCreateRgn(old_s);
            sraRgnAnd(overlap, new_s);
            if (su_ok && !sraRgnEmpty(overlap)) {
                // Pixels still covered sit at a new offset in the su store. When a 300-wide window
                // goes from x 100 to 140, the shared columns 140 to 399 move from offsets 40 to
                // 299 down to 0 to 259, with dx = 100 - 140 = -40.
                sraRegionPtr dst = sraRgnCreateRgn(overlap);
                sraRgnOffset(dst, e.su_x - x, e.su_y - y);
                drag_cr(dst, orig_x - x, orig_y - y, use_batch);
                sraRgnDestroy(dst);
            }
            sraRegionPtr parked = NPP_r_bs_tmp ? sraRgnCreateRgn(NPP_r_bs_tmp) : rect_rgn(x, y, w, h);
            // The rest, columns 400 to 439 in that example, comes from the parked pixels. If the
            // su store was invalid nothing was shifted, and the whole parked area is taken.
            if (su_ok) sraRgnSubtract(parked, overlap);
            // False when the new visible place lies within the old one, as when a window slides
            // further off an edge; the su store then gains no fresh pixels and keeps its time.
            const bool new_su = !sraRgnEmpty(parked);
            sraRgnOffset(parked, e.su_x - x, e.su_y - y);
            drag_cr(parked, e.su_x - e.bs_x, e.su_y - e.bs_y, use_batch);
            sraRgnDestroy(parked);
            sraRegionPtr dst = sraRgnCreateRgn(new_s);
            sraRgnOffset(dst, e.bs_x - x, e.bs_y - y);
            drag_cr(dst, e.bs_x - x, e.bs_y - y, use_batch);
            sraRgnDestroy(dst);
            if (use_batch) {
                if (ncdb) {
                    fprintf(stderr, "FB_COPY: %.4f XX did batch 0x%x %3d su: %dx%d+%d+%d  bs: %dx%d+%d+%d\n",
                            dnow() - ntim, (unsigned)e.win, NPP_nreg, e.su_w, e.su_h, e.su_x, e.su_y, e.bs_w, e.bs_h,
                            e.bs_x, e.bs_y);
                }
                batch_push(NPP_nreg, batch_delay);
                NPP_nreg = 0;
            }
            sraRgnDestroy(overlap);
            sraRgnDestroy(old_s);
            sraRgnDestroy(new_s);
            e.x = nx0;
            e.y = ny0;
            e.bs_time = dnow();
            if (new_su) e.su_time = e.bs_time;
        }
    } else if (use_batch) {
        batch_push(NPP_nreg, batch_delay);
        NPP_nreg = 0;
    }
    drop_parked();
    if (scaling) {
        int ox = ox0, oy = oy0, nx = nx0, ny = ny0;
        cache_shift(ox, oy);
        cache_shift(nx, ny);
        // The last two values are width and height, though sraRect names its fields as corners.
        sraRect r[2] = {{ox, oy, ow0, oh0}, {nx, ny, nw0, nh0}};
        push_borders(r, 2);
    }
}

void ncache_drop_portions(int nidx, int use_batch) {
    if (use_batch) {
        // Nothing was sent: the stores still hold what they held.
        for (int k = 0; k < NPP_nreg && k < BATCH_MAX; k++) {
            if (batch_reg[k]) sraRgnDestroy(batch_reg[k]);
            batch_reg[k] = nullptr;
        }
    } else if (nidx >= 0 && nidx < cache_list_num) {
        // The parking copies overwrote the stores at once.
        cache_list[nidx].bs_time = 0.0;
        if (NPP_roffscreen) cache_list[nidx].su_time = 0.0;
    }
    NPP_nreg = 0;
    drop_parked();
}

void do_copyrect_drag_move(Window orig_frame, Window frame, int *nidx, int try_batch, int now_x, int now_y,
                           int orig_w, int orig_h, int x, int y, int w, int h, double batch_delay) {
    if (now_x == x && now_y == y) return;
    const double ntim = dnow();
    int use_batch = 0;
    ncache_pre_portions(orig_frame, frame, nidx, try_batch, &use_batch, now_x, now_y, orig_w, orig_h, x, y, w, h,
                        ntim);
    int ox = now_x, oy = now_y, ow = orig_w, oh = orig_h, nx = x, ny = y, nw = w, nh = h;
    placed(ox, oy, ow, oh);
    placed(nx, ny, nw, nh);
    // The copy can use just those pixels that show both before and after the move, so the old
    // visible part is shifted and cut with the new one. What comes in from beyond the edge is
    // drawn by ncache_post_portions out of the su store.
    sraRegionPtr win = on_screen(nx, ny, nw, nh);
    sraRegionPtr was = on_screen(ox, oy, ow, oh);
    sraRgnOffset(was, nx - ox, ny - oy);
    sraRgnAnd(win, was);
    sraRgnDestroy(was);
    if (ncdb) fprintf(stderr, "do_COPY: %.4f %d,%d -> %d,%d\n", dnow() - ntim, now_x, now_y, x, y);
    if (use_batch) {
        cache_cr(win, nx - ox, ny - oy, 0.0, 0.0, &NPP_nreg);
    } else if (!sraRgnEmpty(win)) {
        if (!fb_push_wait(0.2, 1)) {
            if (ncdb) fprintf(stderr, "FB_COPY: %.4f 3) *FAILED*\n", dnow() - ntim);
            fb_push_wait(0.1, 1);
        }
        do_copyregion(win, nx - ox, ny - oy, DCR_Normal);
        if (!fb_push_wait(0.2, 1)) fb_push_wait(0.1, 1);
        fb_push_wait(0.1, 1);
    }
    sraRgnDestroy(win);
    ncache_post_portions(*nidx, use_batch, now_x, now_y, orig_w, orig_h, x, y, w, h, batch_delay, ntim);
}
