/*
 * Keeps window pictures, and the pixels lying beneath windows, in parts of the framebuffer outside
 * the visible screen, and moves them with region copies. Each table entry has two store
 * rectangles, bs for the window's own picture and su for what it covers; a negative x means no
 * store, a zero time means no usable contents. Saves copy screen to store and restores copy back,
 * while the try_to functions mend or build su contents after stacking or size changes. Copies go
 * through cache_cr, at once or into a batch, with regions in destination coordinates and dx, dy as
 * destination minus source.
 */
#include "ncache_saves.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "copyrect.h"
#include "core/options.h"
#include "core/tamrel_defs.h"
#include "core/util.h"
#include "ncache_alloc.h"
#include "ncache_table.h"
#include "screen/win_utils.h"
#include "userinput.h"

const double save_delay0 = 0.02, save_delay1 = 0.05, restore_delay0 = 0.02, restore_delay1 = 0.05;
double last_bs_save = 0.0, last_su_save = 0.0;

namespace {

sraRegionPtr screen_rgn() { return sraRgnCreateRect(0, 0, dpy_x, dpy_y); }

// Fills attr from the table, or checks the window with the X server.
bool window_attrs(int idx, XWindowAttributes *attr, int *valid) {
    // A nonzero *valid means the table is trusted and the server is not asked; only the seven
    // fields below are then set. With zero, the answer is written back, so later calls sharing the
    // flag skip the round trip.
    winattr_t &e = cache_list[idx];
    if (*valid) {
        attr->x = e.x;
        attr->y = e.y;
        attr->width = e.width;
        attr->height = e.height;
        attr->border_width = e.border_width;
        attr->map_state = e.map_state;
        attr->depth = e.depth;
        return true;
    }
    X_LOCK;
    *valid = valid_window(e.win, attr, 1);
    X_UNLOCK;
    return *valid != 0;
}

void placed(const XWindowAttributes *attr, int &x, int &y, int &w, int &h) {
    x = attr->x;
    y = attr->y;
    w = attr->width;
    h = attr->height;
    cache_placed(x, y, w, h);
}

// The caller owns the result. Cutting to the screen matters because the stores share the
// framebuffer with it: an uncut restore of a window hanging off an edge could write over them.
sraRegionPtr on_screen(int x, int y, int w, int h) {
    sraRegionPtr r = sraRgnCreateRect(x, y, x + w, y + h);
    sraRegionPtr s = screen_rgn();
    sraRgnAnd(r, s);
    sraRgnDestroy(s);
    return r;
}

// Saves the window's screen area into (tx, ty) of the store.
int save_to(int idx, int *nbatch, XWindowAttributes *attr, int clip, int tx, int ty, const char *tag) {
    int x, y, w, h;
    placed(attr, x, y, w, h);
    sraRegionPtr r = on_screen(x, y, w, h);
    if (clip) clip_region(r, cache_list[idx].win);
    if (sraRgnEmpty(r)) {
        if (ncdb) fprintf(stderr, "%s: Region Empty: %d\n", tag, idx);
        sraRgnDestroy(r);
        return 0;
    }
    // The region is cut while in screen coordinates and only then moved to the store. A window
    // placed at (100, 50) with its store at (0, 1000) gives dx = -100, dy = 950. Parts off the
    // screen are not copied, so the store keeps its old pixels there.
    const int dx = tx - x, dy = ty - y;
    sraRgnOffset(r, dx, dy);
    if (w > 0 && h > 0) cache_cr(r, dx, dy, save_delay0, save_delay1, nbatch);
    sraRgnDestroy(r);
    return 1;
}

// Copies store rectangle (sx, sy, sw, sh) onto the window's place.
int restore_from(int idx, int *nbatch, sraRegionPtr rmask, XWindowAttributes *attr, int clip, int nopad, int sx,
                 int sy, int sw, int sh) {
    const int p = ncache_pad > 0 ? ncache_pad : 0;
    int x = attr->x, y = attr->y, w = attr->width, h = attr->height;
    // With a pad of 4, a 108x58 store rectangle at (0, 1000) becomes 100x50 at (4, 1004), matching
    // the bare window. Otherwise the window rectangle is grown by the pad to match the whole
    // store.
    if (p > 0 && nopad) {
        // Only the unpadded middle of the store rectangle.
        sx += p;
        sy += p;
        sw -= 2 * p;
        sh -= 2 * p;
        if (clipshift) {
            x -= coff_x;
            y -= coff_y;
        }
    } else {
        cache_placed(x, y, w, h);
    }
    // The window may have changed size since the save, so only the part both rectangles have is
    // copied, aligned at the top left corner.
    const int rw = std::min(w, sw), rh = std::min(h, sh);
    if (rw <= 0 || rh <= 0) return 0;
    sraRegionPtr r = on_screen(x, y, rw, rh);
    if (clip) clip_region(r, cache_list[idx].win);
    // The mask is in screen coordinates and stays the caller's. If it leaves nothing, cache_cr
    // skips the copy, but the restore still counts as done.
    if (rmask) sraRgnAnd(r, rmask);
    cache_cr(r, x - sx, y - sy, restore_delay0, restore_delay1, nbatch);
    sraRgnDestroy(r);
    return 1;
}

// An on-screen rectangle tied to its table entry. idx can be negative for a window the table
// lacks, so check it before indexing cache_list.
struct Kept {
    int idx;
    int x, y, w, h;  // on screen, cut to the screen
};

void cut_screen(int &x, int &y, int &w, int &h) {
    // The far edges are taken before x and y move, or the width would be wrong: x = -10, w = 50
    // gives x2 = 40, then x = 0, w = 40. A rectangle wholly off the screen ends with zero width or
    // height.
    int x2 = std::min(x + w, dpy_x), y2 = std::min(y + h, dpy_y);
    x = std::max(x, 0);
    y = std::max(y, 0);
    w = std::max(0, x2 - x);
    h = std::max(0, y2 - y);
}

// A window rectangle in root coordinates as kept: in framebuffer
// coordinates and cut to the screen.
Kept kept_of(int idx, int x, int y, int w, int h) {
    cache_shift(x, y);
    cut_screen(x, y, w, h);
    return Kept{idx, x, y, w, h};
}

// The shift from the screen band to entry e's store rectangle at (sx, sy).
void to_store(const winattr_t &e, int sx, int sy, int &dx, int &dy) {
    int x = e.x, y = e.y, w = e.width, h = e.height;
    // The store corner belongs to the padded rectangle, so the shift is measured from there, yet
    // it suits bare window points too. With pad 2, a window at x = 100 and a store at 0 give dx =
    // -98, which puts the window's left column at 2, just inside the pad.
    cache_placed(x, y, w, h);
    dx = sx - x;
    dy = sy - y;
}

sraRegionPtr overlap_rgn(const Kept &a, const Kept &b) {
    sraRegionPtr r = sraRgnCreateRect(a.x, a.y, a.x + a.w, a.y + a.h);
    sraRegionPtr t = sraRgnCreateRect(b.x, b.y, b.x + b.w, b.y + b.h);
    sraRgnAnd(r, t);
    sraRgnDestroy(t);
    return r;
}

}  // namespace

void cache_shift(int &x, int &y) {
    if (clipshift) {
        x -= coff_x;
        y -= coff_y;
    }
}

// Turns a bare window rectangle in root coordinates into the padded framebuffer rectangle that the
// stores mirror. Apply it once only, since a second call would pad and shift again.
void cache_placed(int &x, int &y, int &w, int &h) {
    const int p = ncache_pad > 0 ? ncache_pad : 0;
    x -= p;
    y -= p;
    w += 2 * p;
    h += 2 * p;
    cache_shift(x, y);
}

int store_fits(int idx, int w, int h) {
    if (idx < 0 || idx >= cache_list_num) return 0;
    const winattr_t &e = cache_list[idx];
    const int p = ncache_pad > 0 ? ncache_pad : 0;
    // Both stores must exist and hold the padded size; larger is fine. A 100x50 window with pad 4
    // needs at least 108x58 in each.
    return e.bs_x >= 0 && e.su_x >= 0 && e.bs_w >= w + 2 * p && e.bs_h >= h + 2 * p && e.su_w >= w + 2 * p &&
           e.su_h >= h + 2 * p;
}

void cache_cr(sraRegionPtr r, int dx, int dy, double d0, double d1, int *nbatch) {
    if (!r || sraRgnEmpty(r)) return;
    if (nbatch) {
        // A pass may make more copies than one batch holds: send it and go on.
        if (*nbatch >= BATCH_MAX) {
            batch_push(*nbatch, -1.0);
            *nbatch = 0;
        }
        // The batch gets its own copy of the region, so callers may destroy theirs right after the
        // call.
        batch_reg[*nbatch] = sraRgnCreateRgn(r);
        batch_dxs[*nbatch] = dx;
        batch_dys[*nbatch] = dy;
        (*nbatch)++;
        return;
    }
    // When a wait reports failure, one more of half the length is tried, and then the copy goes
    // ahead regardless.
    if (!fb_push_wait(d0, 1)) fb_push_wait(d0 / 2, 1);
    do_copyregion(r, dx, dy, DCR_Normal);
    if (!fb_push_wait(d1, 1)) fb_push_wait(d1 / 2, 1);
}

int bs_save(int idx, int *nbatch, XWindowAttributes *attr, int clip, int only_if_tracking, int *valid, int verb) {
    if (idx < 0 || idx >= cache_list_num) return 0;
    winattr_t &e = cache_list[idx];
    if (!window_attrs(idx, attr, valid)) {
        if (ncdb && verb) fprintf(stderr, "bs_save:    not a valid X window: 0x%lx\n", e.win);
        e.valid = 0;
        return 0;
    }
    // Checked before any allocation, so a caller that only wants existing stores refreshed never
    // causes a new one to be made.
    if (only_if_tracking && e.bs_x < 0) return 0;
    if (!store_fits(idx, attr->width, attr->height)) {
        // A store that is missing or too small is given up and a new place sought. Since e is a
        // reference, the bs_x and bs_y read below are those in the entry after find_rect.
        free_rect(idx);
        if (!find_rect(idx, attr->x, attr->y, attr->width, attr->height)) {
            if (ncdb && verb) fprintf(stderr, "BS_save: FAIL FOR: %d\n", idx);
            return 0;
        }
    }
    if (!save_to(idx, nbatch, attr, clip, e.bs_x, e.bs_y, "BS_save")) return 0;
    // Stamped only once a copy was made or queued, since a nonzero bs_time is what lets bs_restore
    // use the store.
    e.bs_time = last_bs_save = dnow();
    return 1;
}

// Copies the same screen area as bs_save but into the su store. What is kept is whatever the
// screen shows when the copy runs, so it has to run before the window's own pixels appear there.
int su_save(int idx, int *nbatch, XWindowAttributes *attr, int clip, int *valid, int verb) {
    if (idx < 0 || idx >= cache_list_num) return 0;
    winattr_t &e = cache_list[idx];
    if (!window_attrs(idx, attr, valid)) {
        if (ncdb && verb) fprintf(stderr, "su_save:    not a valid X window: 0x%lx\n", e.win);
        e.valid = 0;
        return 0;
    }
    if (!store_fits(idx, attr->width, attr->height)) {
        free_rect(idx);
        if (!find_rect(idx, attr->x, attr->y, attr->width, attr->height)) {
            if (ncdb && verb) fprintf(stderr, "SU_save: FAIL FOR: %d\n", idx);
            return 0;
        }
    }
    if (!save_to(idx, nbatch, attr, clip, e.su_x, e.su_y, "SU_save")) return 0;
    e.su_time = last_su_save = dnow();
    return 1;
}

int bs_restore(int idx, int *nbatch, sraRegionPtr rmask, XWindowAttributes *attr, int clip, int nopad, int *valid,
               int verb) {
    if (idx < 0 || idx >= cache_list_num) return 0;
    winattr_t &e = cache_list[idx];
    if (!window_attrs(idx, attr, valid)) {
        if (ncdb && verb) fprintf(stderr, "BS_restore: not a valid X window: 0x%lx\n", e.win);
        return 0;
    }
    if (e.bs_x < 0 || e.bs_time == 0.0) return 0;
    if (!restore_from(idx, nbatch, rmask, attr, clip, nopad, e.bs_x, e.bs_y, e.bs_w, e.bs_h)) return 0;
    last_bs_restore = dnow();
    return 1;
}

int su_restore(int idx, int *nbatch, sraRegionPtr rmask, XWindowAttributes *attr, int clip, int nopad, int *valid,
               int verb) {
    if (idx < 0 || idx >= cache_list_num) return 0;
    winattr_t &e = cache_list[idx];
    if (!window_attrs(idx, attr, valid)) {
        // What lay under a vanished window is still worth putting back.
        int v = 1;
        window_attrs(idx, attr, &v);
        *valid = 0;
    }
    if (e.bs_x < 0 || e.su_x < 0 || e.su_time == 0.0) {
        if (ncdb && verb) fprintf(stderr, "SU_rest: su_x/bs_x/su_time: %d %d %.3f\n", e.su_x, e.bs_x, e.su_time);
        return 0;
    }
    if (!restore_from(idx, nbatch, rmask, attr, clip, nopad, e.su_x, e.su_y, e.su_w, e.su_h)) return 0;
    last_su_restore = dnow();
    return 1;
}

// Walks the old stacking from the top down to win, gathering the viewable windows that overlap it,
// then copies between stores. Counting starts at the window above, or at the top when above is 1
// or the mode is "unmapped". Returns 1 if above was met before win, else 0, whether or not
// anything was copied.
int try_to_fix_su(Window win, int idx, Window above, int *nbatch, const char *mode) {
    if (idx < 0 || idx >= cache_list_num) return 0;
    const bool unmapped = mode && std::string_view(mode) == "unmapped";
    winattr_t &e = cache_list[idx];
    // Stores not yet grown with their window would be written past.
    if (!(e.map_state == IsViewable || unmapped) || e.su_time == 0.0 || !store_fits(idx, e.width, e.height)) return 0;
    const Kept me = kept_of(idx, e.x, e.y, e.width, e.height);
    if (me.w <= 0 || me.h <= 0) return 0;
    int edx, edy;  // screen to my save-under
    to_store(e, e.su_x, e.su_y, edx, edy);
    std::vector<Kept> counted;  // top first
    bool consider = unmapped || above == (Window)1;
    bool reached = false, met = false;
    for (int i = old_stack_n - 1; i >= 0; i--) {
        const Window w = old_stack[i];
        if (w == win) {
            reached = true;
            break;
        }
        if (w == above) {
            met = true;
            consider = true;
        }
        if (!consider) continue;
        const int k = lookup_old_stack_index(i);
        if (k < 0) continue;
        const winattr_t &a = cache_list[k];
        if (a.map_state != IsViewable || !store_fits(k, a.width, a.height)) continue;
        const Kept o = kept_of(k, a.x, a.y, a.width, a.height);
        if (o.w <= 0 || o.h <= 0) continue;
        sraRegionPtr ov = overlap_rgn(me, o);
        const bool meets = !sraRgnEmpty(ov);
        sraRgnDestroy(ov);
        if (meets) counted.push_back(o);
    }
    // Without win in the old stack, the gathered windows are not known to have been above it, so
    // nothing is copied.
    if (!reached) return met ? 1 : 0;
    // Goes from the lowest gathered window to the highest, so that where several overlap, the
    // topmost one's pixels land last in my save-under.
    for (int j = (int)counted.size() - 1; j >= 0; j--) {
        const Kept &o = counted[j];
        winattr_t &a = cache_list[o.idx];
        sraRegionPtr r = overlap_rgn(me, o);
        // As win goes away, windows above it must hold what win was covering instead of win
        // itself. Where a lower gathered window lies between, that one's pixels are what they
        // cover. With A over B over win, B takes its full overlap with win, and A takes its
        // overlap less B's rectangle.
        if (unmapped) {
            // Only the part no lower counted window covers.
            for (int l = j + 1; l < (int)counted.size(); l++) {
                const Kept &low = counted[l];
                sraRegionPtr t = sraRgnCreateRect(low.x, low.y, low.x + low.w, low.y + low.h);
                sraRgnSubtract(r, t);
                sraRgnDestroy(t);
            }
            if (a.su_x >= 0) {
                // From my save-under into theirs.
                int adx, ady;
                to_store(a, a.su_x, a.su_y, adx, ady);
                sraRgnOffset(r, adx, ady);
                cache_cr(r, adx - edx, ady - edy, save_delay0, save_delay1, nbatch);
            }
        } else {
            // Their contents now lie under me.
            int adx, ady;
            to_store(a, a.bs_x, a.bs_y, adx, ady);
            sraRgnOffset(r, edx, edy);
            cache_cr(r, edx - adx, edy - ady, save_delay0, save_delay1, nbatch);
        }
        sraRgnDestroy(r);
    }
    return met ? 1 : 0;
}

// Keeps the save-under right across a move or resize without a fresh save. Returns 0 if the window
// is unknown or has no save-under, else 1, even when no larger store could be found.
int try_to_fix_resize_su(Window orig_frame, int orig_x, int orig_y, int orig_w, int orig_h, int x, int y, int w,
                         int h, int try_batch) {
    const int idx = lookup_win_index(orig_frame);
    if (idx < 0) return 0;
    winattr_t &e = cache_list[idx];
    if (e.bs_x < 0 || e.su_time == 0.0) return 0;
    // A batch here starts at slot 0 of the shared batch arrays, so the caller must not have one
    // pending.
    int nb = 0;
    int *nbatch = try_batch ? &nb : nullptr;
    // The stores hold the padded, clip-shifted rectangles.
    int ox = orig_x, oy = orig_y, ow = orig_w, oh = orig_h, nx = x, ny = y, nw = w, nh = h;
    cache_placed(ox, oy, ow, oh);
    cache_placed(nx, ny, nw, nh);
    Kept o{idx, ox, oy, ow, oh}, n{idx, nx, ny, nw, nh};
    cut_screen(o.x, o.y, o.w, o.h);
    cut_screen(n.x, n.y, n.w, n.h);
    if (w > orig_w || h > orig_h) {
        // find_rect may give the entry a new place, so the old corner is noted first; it is the
        // source of the copy below.
        const int old_sx = e.su_x, old_sy = e.su_y;
        if (!find_rect(idx, x, y, w, h)) return 1;
        sraRegionPtr ov = overlap_rgn(o, n);
        sraRegionPtr dst = sraRgnCreateRgn(ov);
        sraRgnOffset(dst, e.su_x - nx, e.su_y - ny);
        // Moves the still covered part from the old store to the new. With both window corners at
        // 100, old store x 0 and new store x 500, dx is 400 - (-100) = 500.
        cache_cr(dst, (e.su_x - nx) - (old_sx - ox), (e.su_y - ny) - (old_sy - oy), 0.075, 0.05, nbatch);
        sraRgnDestroy(dst);
        // The newly covered area was not in the old store, so it is read from the screen, which
        // must not yet show the window there.
        sraRegionPtr fresh = sraRgnCreateRect(n.x, n.y, n.x + n.w, n.y + n.h);
        sraRgnSubtract(fresh, ov);
        sraRgnOffset(fresh, e.su_x - nx, e.su_y - ny);
        cache_cr(fresh, e.su_x - nx, e.su_y - ny, 0.075, 0.05, nbatch);
        sraRgnDestroy(fresh);
        sraRgnDestroy(ov);
        // The saved picture has the old size; a zero time keeps bs_restore from using it until the
        // next bs_save.
        e.bs_time = 0.0;
    } else {
        // Uncovered screen is repainted before the store is rearranged, since the slide below
        // overwrites it. If the left edge moves from 100 to 120, the contents slide 20 left, over
        // the very columns the bare strip needs. A plain move without a size change comes here
        // too.
        sraRegionPtr bare = sraRgnCreateRect(o.x, o.y, o.x + o.w, o.y + o.h);
        sraRegionPtr nr = sraRgnCreateRect(n.x, n.y, n.x + n.w, n.y + n.h);
        sraRgnSubtract(bare, nr);
        cache_cr(bare, ox - e.su_x, oy - e.su_y, 0.075, 0.05, nbatch);
        sraRegionPtr ov = overlap_rgn(o, n);
        sraRgnOffset(ov, e.su_x - nx, e.su_y - ny);
        cache_cr(ov, ox - nx, oy - ny, 0.075, 0.05, nbatch);
        sraRgnDestroy(ov);
        sraRgnDestroy(nr);
        sraRgnDestroy(bare);
        e.x = x;
        e.y = y;
        e.width = w;
        e.height = h;
        // The store keeps its corner and takes the new padded size, so that later fit checks and
        // restores agree with the slid contents.
        e.bs_w = e.su_w = nw;
        e.bs_h = e.su_h = nh;
        e.bs_time = 0.0;
    }
    if (try_batch) batch_push(nb, -1.0);
    return 1;
}

// Builds save-unders from stored pictures instead of the screen, for windows that have none, or
// for all fitting ones with force. Urgent asks the server for each window's current state rather
// than relying on the table. Returns 0 only when no viewable window was found.
int try_to_synthesize_su(int force, int urgent, int *nbatch) {
    snap_old();
    std::vector<Kept> kept;  // viewable, top first
    X_LOCK;
    for (int i = old_stack_n - 1; i >= 0; i--) {
        const Window w = old_stack[i];
        const int k = lookup_win_index(w);
        if (urgent) {
            XWindowAttributes attr;
            if (!valid_window(w, &attr, 1)) continue;
            // The entry is refreshed along with the kept rectangle, because to_store later takes
            // its origin from the entry and the two must agree.
            if (k >= 0) refresh_entry(cache_list[k], attr);
            if (attr.map_state != IsViewable) continue;
            kept.push_back(kept_of(k, attr.x, attr.y, attr.width, attr.height));
        } else {
            if (k < 0) continue;
            const winattr_t &a = cache_list[k];
            if (a.map_state != IsViewable) continue;
            kept.push_back(kept_of(k, a.x, a.y, a.width, a.height));
        }
    }
    X_UNLOCK;
    if (kept.empty()) return 0;
    const int n = ncache_bands();
    for (size_t j = 0; j < kept.size(); j++) {
        const Kept &me = kept[j];
        if (me.idx < 0 || me.w <= 0 || me.h <= 0) continue;
        winattr_t &e = cache_list[me.idx];
        if (!store_fits(me.idx, e.width, e.height)) continue;
        if (e.su_time > 0.0 && !force) continue;
        if (force && ncdb) fprintf(stderr, "forcing synth: 0x%lx %d\n", e.win, me.idx);
        int contrib = 0;
        int ox, oy;  // screen to my save-under
        to_store(e, e.su_x, e.su_y, ox, oy);
        if (ncache_xrootpmap && n > 0) {
            sraRegionPtr r = sraRgnCreateRect(me.x, me.y, me.x + me.w, me.y + me.h);
            sraRgnOffset(r, ox, oy);
            // The root image goes down first as the bottom layer. It is read n + 1 screen heights
            // down: with n = 2 and dpy_y = 1000, screen row 10 comes from row 3010.
            cache_cr(r, ox, oy - (n + 1) * dpy_y, save_delay0, save_delay1, nbatch);
            sraRgnDestroy(r);
            contrib++;
        }
        // Paints the windows below from the bottom up, so higher ones cover lower ones as on the
        // screen. With four kept and j = 0, l runs 3, 2, 1. Windows without a saved picture are
        // passed over.
        for (size_t l = kept.size(); l-- > j + 1;) {
            const Kept &low = kept[l];
            if (low.idx < 0) continue;
            const winattr_t &a = cache_list[low.idx];
            if (a.bs_x < 0 || a.bs_time == 0.0) continue;
            sraRegionPtr r = overlap_rgn(me, low);
            if (!sraRgnEmpty(r)) {
                int adx, ady;
                to_store(a, a.bs_x, a.bs_y, adx, ady);
                sraRgnOffset(r, ox, oy);
                cache_cr(r, ox - adx, oy - ady, save_delay0, save_delay1, nbatch);
                contrib++;
            }
            sraRgnDestroy(r);
        }
        // With no source at all the time is left alone, so an empty save-under is not marked
        // usable.
        if (contrib) e.su_time = dnow();
    }
    return 1;
}

// The window's rectangle without the pad, cut to the screen and to r0 if given. The caller owns
// the result and r0 is unchanged. A bad index gives null, while a window off the screen gives an
// empty region.
sraRegionPtr idx_create_rgn(sraRegionPtr r0, int idx) {
    if (idx < 0 || idx >= cache_list_num) return nullptr;
    const winattr_t &e = cache_list[idx];
    const Kept k = kept_of(idx, e.x, e.y, e.width, e.height);
    sraRegionPtr r = sraRgnCreateRect(k.x, k.y, k.x + k.w, k.y + k.h);
    if (r0) sraRgnAnd(r, r0);
    return r;
}

void idx_add_rgn(sraRegionPtr r, sraRegionPtr r0, int idx) {
    sraRegionPtr t = idx_create_rgn(r0, idx);
    if (!t) return;
    sraRgnOr(r, t);
    sraRgnDestroy(t);
}
