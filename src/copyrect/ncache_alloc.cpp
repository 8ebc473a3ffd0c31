/*
 * Allocates space for cached windows in bands, each one screen high, stacked below the visible
 * screen in the framebuffer. A window gets two equal rectangles: bs in an odd band and su exactly
 * one screen height lower, in the next even band. find_rect looks in the free regions of rect_reg,
 * then on a coarse grid, and at last takes space from other entries. Freed areas gather in
 * zero_rects until check_zero_rects blanks them and marks them modified. One more band after the
 * cache holds an image of the root background, and a notice can be drawn below the visible
 * picture.
 */
#include "ncache_alloc.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bitmap_fonts.h"
#include "core/cleanup.h"
#include "core/options.h"
#include "core/tamrel_defs.h"
#include "core/util.h"
#include "ncache_table.h"
#include "screen/scale.h"
#include "screen/screen.h"
#include "screen/xinerama.h"
#include "userinput.h"

// Free space per band, indexed by band number. Placement reads the odd bands only, since the su
// rectangle follows from the bs one.
sraRegionPtr rect_reg[NCACHE_SLOTS];
sraRegionPtr zero_rects = nullptr;
int fr_REGION, fr_GRID, fr_EXPIRE, fr_FORCE, fr_BIG1, fr_BIG2, fr_FAIL;
int fr_REGIONt, fr_GRIDt, fr_EXPIREt, fr_FORCEt, fr_BIG1t, fr_BIG2t, fr_FAILt;
int ncache_notice_drawn = 0;
Window ncache_snap_win = None;

namespace {

// draw_ncache_notice loops to a literal 6, so a change in the number of lines must be made there
// too.
const char *const notice_lines[6] = {
    "This is the Pixel buffer cache region. Your VNC Viewer is not hiding it from you.",
    "Try resizing your VNC Viewer so you don't see it!!",
    "Pay no attention to the man behind the curtain...",
    "To disable caching run the server with:  tamrel -noncache ...",
    "If there are painting errors press 3 Alt_L's (Left \"Alt\" key) in a row to repaint the screen.",
    "More info:  man tamrel, option -ncache (or tamrel -help)",
};

// The caller owns the new region and must destroy it. With a screen 1000 rows high, band 1 is rows
// 1000 to 1999.
sraRegionPtr band_rgn(int b) { return sraRgnCreateRect(0, b * dpy_y, dpy_x, (b + 1) * dpy_y); }

bool rgn_meets(sraRegionPtr r, int x1, int y1, int x2, int y2) {
    sraRegionPtr t = sraRgnCreateRect(x1, y1, x2, y2);
    sraRgnAnd(t, r);
    const bool meets = !sraRgnEmpty(t);
    sraRgnDestroy(t);
    return meets;
}

void rgn_cut(sraRegionPtr r, int x1, int y1, int x2, int y2) {
    if (!r) return;
    sraRegionPtr t = sraRgnCreateRect(x1, y1, x2, y2);
    sraRgnSubtract(r, t);
    sraRgnDestroy(t);
}

void check_index(int idx) {
    if (idx < 0 || idx >= cache_list_num) {
        if (ncdb) fprintf(stderr, "free_rect: bad index: %d\n", idx);
        clean_up_exit(1);
    }
}

// A result of 0.0 means that neither rectangle has a time, as after invalidate_rects.
double entry_time(const winattr_t &a) { return std::max(a.bs_time, a.su_time); }

// Keeps the lower odd bands for smaller windows when there are further bands to use. With six
// bands, a window that is both big1 and big2 may go only into band 5.
bool skip_band(int b, int n, bool big1, bool big2) { return (b == 1 && n > 2 && big1) || (b == 3 && n > 4 && big2); }

struct Cand {
    double wgt;
    int idx;  // an entry to expire, or -1 for a forced position
    int x, y;
};

// Chooses store space to take from cached windows when none is free.
void expire_rects(int idx, int w, int h, int *x_hit, int *y_hit, bool big1, bool big2, bool cram) {
    const int W = dpy_x, H = dpy_y, n = ncache;
    const double now = dnow();
    double oldest = 0.0, newest = 0.0;
    bool any = false;
    for (int i = 0; i < cache_list_num; i++) {
        const double t = entry_time(cache_list[i]);
        if (t == 0.0) continue;
        if (!any || t < oldest) oldest = t;
        if (!any || t > newest) newest = t;
        any = true;
    }
    if (!any) {
        newest = now;
        oldest = now - 1800.0;
    }
    // T lies a little past the newest time, so that the newest entry still has some age. Times 100
    // and 200 give T = 210 and ages 110 and 10. An entry without a time counts as the oldest.
    const double T = newest + 0.1 * (newest - oldest);
    auto age = [&](double t) { return T - (t == 0.0 ? oldest : t); };

    std::vector<Cand> cands;
    int best[5] = {-1, -1, -1, -1, -1};
    for (int i = 0; i < cache_list_num; i++) {
        const winattr_t &a = cache_list[i];
        if (i == idx || a.bs_x < 0 || a.bs_w == 0 || a.bs_h == 0 || a.bs_w < w || a.bs_h < h) continue;
        // Sorts entries large enough for the request by how many times its area they cover, and
        // keeps the oldest for each ratio from 1 to 4. A 300x200 entry for a 200x100 request has
        // ratio 3; from 5 upwards the entry would waste too much space.
        int k = (int)((double)a.bs_w * a.bs_h / ((double)w * h));
        if (k < 1) k = 1;
        if (k > 4) continue;
        if (best[k] < 0 || entry_time(a) < entry_time(cache_list[best[k]])) best[k] = i;
    }
    for (int k = 1; k <= 4; k++) {
        if (best[k] < 0) continue;
        const winattr_t &a = cache_list[best[k]];
        // Old and small entries weigh most, and a window now viewable counts a quarter, as it is
        // likelier to be needed.
        double wgt = age(entry_time(a)) / ((double)a.bs_w * a.bs_h);
        if (a.map_state == IsViewable) wgt *= 0.25;
        cands.push_back({wgt, best[k], a.bs_x, a.bs_y});
    }
    for (int b = 1; b < n && cands.size() < 128; b += 2) {
        if (skip_band(b, n, big1, big2)) continue;
        // Forced positions are the four corners of the band, left ones first. A big window in a
        // two-band store starts at index 2 and so tries the right corners only.
        const int pos[4][2] = {{0, b * H}, {0, (b + 1) * H - h}, {W - w, b * H}, {W - w, (b + 1) * H - h}};
        for (int p = (cram && big1) ? 2 : 0; p < 4 && cands.size() < 128; p++) {
            const int cx = pos[p][0], cy = pos[p][1];
            double A = 0, Av = 0, S = 0;
            for (int i = 0; i < cache_list_num; i++) {
                const winattr_t &a = cache_list[i];
                if (a.bs_x < 0) continue;
                if (a.bs_x >= cx + w || a.bs_x + a.bs_w <= cx || a.bs_y >= cy + h || a.bs_y + a.bs_h <= cy) continue;
                const double area = (double)a.bs_w * a.bs_h;
                A += area;
                if (a.map_state == IsViewable) Av += area;
                S += area * age(entry_time(a));
            }
            // The area-weighted mean age, divided by the total area of the entries that would be
            // lost, then lowered for viewable ones. One hidden entry of area 10000 and age 50
            // scores 0.005; if viewable, 0.00125. A spot that touches no entry gets a weight that
            // dwarfs the others.
            const double score = A == 0 ? 999999.9 : (S / A) / A * (0.25 * Av / A + (1 - Av / A));
            cands.push_back({score, -1, cx, cy});
        }
    }
    if (cands.empty()) {
        if (ncdb) fprintf(stderr, "expire_rects: nwgt=0\n");
        *x_hit = -1;
        return;
    }
    double sum = 0;
    for (const Cand &c : cands) sum += c.wgt;
    // A weighted draw: weights 1 and 3 give running sums 0.25 and 1.0, so a draw of 0.6 picks the
    // second. If all weights are 0 the shares are equal, and if rounding keeps the sum from
    // passing r the last candidate stands.
    const double r = rfac();
    size_t pick = cands.size() - 1;
    double run = 0;
    for (size_t i = 0; i < cands.size(); i++) {
        run += sum > 0 ? cands[i].wgt / sum : 1.0 / cands.size();
        if (run > r) {
            pick = i;
            break;
        }
    }
    const Cand &c = cands[pick];
    if (c.idx >= 0) {
        // The candidate carries its own copy of the position because free_rect resets the entry's
        // coordinates to -1.
        free_rect(c.idx);
        fr_EXPIRE++;
        fr_EXPIREt++;
    } else {
        for (int i = 0; i < cache_list_num; i++) {
            const winattr_t &a = cache_list[i];
            if (a.bs_x < 0) continue;
            if (a.bs_x >= c.x + w || a.bs_x + a.bs_w <= c.x || a.bs_y >= c.y + h || a.bs_y + a.bs_h <= c.y) continue;
            free_rect(i);
        }
        fr_FORCE++;
        fr_FORCEt++;
    }
    const int b = get_bs_n(c.y);
    if (b < 0) {
        rfbLog("failure to find y n in find_rect\n");
        clean_up_exit(1);
    }
    // free_rect gave back the whole old rectangles; only the requested part is taken out again, so
    // the remainder stays free.
    rgn_cut(rect_reg[b], c.x, c.y, c.x + w, c.y + h);
    *x_hit = c.x;
    *y_hit = c.y;
}

}  // namespace

// Yields 0 unless the requested count equals ncache_fb_bands, so callers do not touch bands on a
// mismatch.
int ncache_bands(void) { return (ncache > 0 && ncache == ncache_fb_bands) ? ncache : 0; }

// Bands are used in pairs, so an odd count goes up by one: 5 becomes 6. Zero and negative values
// pass through unchanged.
int ncache_limit(int n) {
    if (n <= 0) return n;
    if (n % 2 != 0) n++;
    if (n > NCACHE_MAX) {
        rfbLog("ncache: %d bands asked for, the cache holds at most %d; using %d.\n", n, NCACHE_MAX, NCACHE_MAX);
        n = NCACHE_MAX;
    }
    return n;
}

void ncache_startup(void) {
    ncache = ncache_limit(ncache);
    if (ncache > 0 && getenv("NCACHE_DEBUG")) ncdb = 1;
}

// With rect_reg[1] null, the next find_rect takes the bands as wholly free without consulting
// cache_list, so old placements have to be dropped along with the regions.
void reset_rect_regions(void) {
    for (int b = 0; b < NCACHE_SLOTS; b++) {
        if (rect_reg[b]) sraRgnDestroy(rect_reg[b]);
        rect_reg[b] = nullptr;
    }
}

// A bs_x below 0 is the mark of an entry without a place, and the allocator tests it throughout.
void invalidate_rects(winattr_t &a) {
    a.bs_x = a.bs_y = a.bs_w = a.bs_h = -1;
    a.su_x = a.su_y = a.su_w = a.su_h = -1;
    a.bs_time = a.su_time = a.time = a.vis_obs_time = a.vis_unobs_time = 0.0;
}

// Gives the odd band that holds row y, or -1 for the screen itself and for even bands. With height
// 1000 and four bands, row 1500 gives 1, row 2500 gives -1 and row 3200 gives 3.
int get_bs_n(int y) {
    const int n = ncache;
    if (n <= 1 || dpy_y <= 0) return -1;
    for (int b = 1; b < n; b += 2) {
        if (b * dpy_y <= y && y < (b + 1) * dpy_y) return b;
    }
    return -1;
}

// Returns 1 with both rectangles of entry idx set, or 0 with bs_x negative. The window's own
// position x, y plays no part in the choice.
int find_rect(int idx, int x, int y, int w, int h) {
    static int nobigs = -1;
    if (nobigs < 0) nobigs = getenv("NOBIGS") ? 1 : 0;
    const int W = dpy_x, H = dpy_y, n = std::min(ncache, (int)NCACHE_MAX);
    (void)x;
    (void)y;
    if (!rect_reg[1]) {
        for (int b = 1; b <= n; b++) {
            if (rect_reg[b]) sraRgnDestroy(rect_reg[b]);
            rect_reg[b] = band_rgn(b);
        }
    } else if (n > 1) {
        // Rebuilds the free space from cache_list on each later call, so the entries decide what
        // is in use, not earlier edits to the regions.
        for (int b = 1; b < n; b += 2) {
            if (rect_reg[b]) sraRgnDestroy(rect_reg[b]);
            rect_reg[b] = band_rgn(b);
            for (int i = 0; i < cache_list_num; i++) {
                const winattr_t &a = cache_list[i];
                if (a.bs_x < 0 || a.bs_y < b * H || a.bs_y >= (b + 1) * H) continue;
                rgn_cut(rect_reg[b], a.bs_x, a.bs_y, a.bs_x + a.bs_w, a.bs_y + a.bs_h);
            }
            if (rect_reg[b + 1]) sraRgnDestroy(rect_reg[b + 1]);
            rect_reg[b + 1] = band_rgn(b + 1);
        }
    }
    check_index(idx);
    winattr_t &e = cache_list[idx];
    e.bs_x = e.su_x = -1;
    e.bs_time = e.su_time = 0.0;
    // The padding goes on both sides and becomes part of the stored size: with a pad of 4, a
    // 100x50 window takes 108x58.
    if (ncache_pad > 0) {
        w += 2 * ncache_pad;
        h += 2 * ncache_pad;
    }
    const double area = (double)w * h, full = (double)W * H;
    // Size limits as shares of the screen, higher when there are few bands to choose from. With
    // eight bands, 800x600 on a 1920x1080 screen is about 23 percent: big1 but not big2.
    double f1 = 0.10, f2 = 0.25;
    bool cram = false;
    if (n == 2) {
        f2 = 0.45;
        cram = true;
    } else if (n == 4) {
        f1 = 0.18;
        f2 = 0.35;
    }
    bool big1 = area > f1 * full, big2 = area > f2 * full;
    if (nobigs) big1 = big2 = false;
    if (w > W || h > H || (w == W && h == H)) {
        if (ncdb) fprintf(stderr, "find_rect: BIG1 %dx%d\n", w, h);
        fr_BIG1++;
        fr_BIG1t++;
        return 0;
    }
    // A two-band store has a single odd band, so a window over 45 percent of the screen is refused
    // rather than left to push out the others.
    if (big2 && cram) {
        if (ncdb) fprintf(stderr, "find_rect: BIG2 %dx%d\n", w, h);
        fr_BIG2++;
        fr_BIG2t++;
        return 0;
    }
    const bool right = cram && big1;
    int x_hit = -1, y_hit = -1;
    for (int b = 1; b < n && x_hit < 0; b += 2) {
        if (skip_band(b, n, big1, big2) || !rect_reg[b]) continue;
        sraRectangleIterator *it = sraRgnGetIterator(rect_reg[b]);
        sraRect r;
        while (sraRgnIteratorNext(it, &r)) {
            if (r.x2 - r.x1 < w || r.y2 - r.y1 < h) continue;
            // Big windows of a two-band store go to the right: a free
            // rectangle qualifies when its right-aligned place stays clear
            // of the left quarter.
            if (right && r.x2 - w < W / 4) continue;
            x_hit = right ? r.x2 - w : r.x1;
            y_hit = r.y1;
            break;
        }
        sraRgnReleaseIterator(it);
        if (x_hit >= 0) {
            // The region is cut only after its iterator has been released, since cutting changes
            // the spans that the iterator walks.
            rgn_cut(rect_reg[b], x_hit, y_hit, x_hit + w, y_hit + h);
            fr_REGION++;
            fr_REGIONt++;
        }
    }
    // A screen under 48x24 would give a step of 0.
    const int dx = std::max(1, W / 48), dy = std::max(1, H / 24);
    // The iterator splits free space into separate rectangles, so a window may fit across several
    // of them although no single one is large enough. This pass tests whole positions against the
    // used area instead, in steps of 40 by 45 pixels on a 1920x1080 screen.
    for (int b = 1; b < n && x_hit < 0; b += 2) {
        if (skip_band(b, n, big1, big2) || !rect_reg[b]) continue;
        sraRegionPtr used = band_rgn(b);
        sraRgnSubtract(used, rect_reg[b]);
        for (int xx = 0; xx + w <= W && x_hit < 0; xx += dx) {
            if (right && xx < W / 4) continue;
            for (int off = 0; off + h <= H; off += dy) {
                if (rgn_meets(used, xx, b * H + off, xx + w, b * H + off + h)) continue;
                x_hit = xx;
                y_hit = b * H + off;
                break;
            }
        }
        sraRgnDestroy(used);
        if (x_hit >= 0) {
            rgn_cut(rect_reg[b], x_hit, y_hit, x_hit + w, y_hit + h);
            fr_GRID++;
            fr_GRIDt++;
        }
    }
    // Last resort, as it evicts other entries. x_hit stays -1 if it finds no candidate.
    if (x_hit < 0) expire_rects(idx, w, h, &x_hit, &y_hit, big1, big2, cram);

    winattr_t &a = cache_list[idx];
    a.bs_x = x_hit;
    a.bs_y = y_hit;
    a.bs_w = w;
    a.bs_h = h;
    a.su_x = x_hit;
    a.su_y = y_hit + H;
    a.su_w = w;
    a.su_h = h;
    if (x_hit < 0) {
        fr_FAIL++;
        fr_FAILt++;
        return 0;
    }
    if (!zero_rects) zero_rects = sraRgnCreate();
    // Cancels any blanking still pending for this space; otherwise the next check_zero_rects would
    // wipe what has been stored there since.
    rgn_cut(zero_rects, a.bs_x, a.bs_y, a.bs_x + w, a.bs_y + h);
    rgn_cut(zero_rects, a.su_x, a.su_y, a.su_x + w, a.su_y + h);
    return 1;
}

// Returns 1 also for an entry that has no place, and 0 when its bs rectangle lies outside the odd
// bands. Pixels are not cleared here but queued in zero_rects.
int free_rect(int idx) {
    check_index(idx);
    winattr_t &a = cache_list[idx];
    if (a.bs_x < 0) {
        invalidate_rects(a);
        return 1;
    }
    const int b = get_bs_n(a.bs_y);
    if (b >= 0 && rect_reg[b]) {
        sraRegionPtr r = sraRgnCreateRect(a.bs_x, a.bs_y, a.bs_x + a.bs_w, a.bs_y + a.bs_h);
        sraRgnOr(rect_reg[b], r);
        sraRgnDestroy(r);
    }
    if (!zero_rects) zero_rects = sraRgnCreate();
    {
        sraRegionPtr r = sraRgnCreateRect(a.bs_x, a.bs_y, a.bs_x + a.bs_w, a.bs_y + a.bs_h);
        sraRgnOr(zero_rects, r);
        sraRgnDestroy(r);
    }
    if (a.su_x >= 0) {
        sraRegionPtr r = sraRgnCreateRect(a.su_x, a.su_y, a.su_x + a.su_w, a.su_y + a.su_h);
        sraRgnOr(zero_rects, r);
        sraRgnDestroy(r);
    }
    // Has to follow the region updates, which still read the coordinates that this resets.
    invalidate_rects(a);
    if (b < 0) {
        if (ncdb) fprintf(stderr, "**** free_rect: not-found %d\n", idx);
        return 0;
    }
    return 1;
}

void check_zero_rects(void) {
    if (!zero_rects || sraRgnEmpty(zero_rects)) return;
    sraRectangleIterator *it = sraRgnGetIterator(zero_rects);
    sraRect r;
    while (sraRgnIteratorNext(it, &r)) {
        zero_fb(r.x1, r.y1, r.x2, r.y2);
        mark_rect_as_modified(r.x1, r.y1, r.x2, r.y2, 0);
    }
    sraRgnReleaseIterator(it);
    // Emptied but not destroyed, so the same region collects the next freed areas.
    sraRgnMakeEmpty(zero_rects);
}

namespace {

// The screen filled with the -solid colour.
XImage *solid_image(void) {
    Colormap cmap = DefaultColormap(dpy, scr);
    XColor c{};
    unsigned long pixel = BlackPixel(dpy, scr);
    // Black remains the colour if none is given, or if it cannot be parsed or allocated.
    if (solid_str && XParseColor(dpy, cmap, solid_str, &c) && XAllocColor(dpy, cmap, &c)) pixel = c.pixel;
    Visual *vis = DefaultVisual(dpy, scr);
    const int d = DefaultDepth(dpy, scr);
    XImage *im = XCreateImage(dpy, vis, d, ZPixmap, 0, nullptr, dpy_x, dpy_y, 32, 0);
    if (!im) return nullptr;
    // Allocated after XCreateImage because that call works out bytes_per_line. It must come from
    // malloc, as XDestroyImage releases the data with free.
    im->data = (char *)malloc((size_t)im->bytes_per_line * dpy_y);
    if (!im->data) {
        XDestroyImage(im);
        return nullptr;
    }
    for (int yy = 0; yy < dpy_y; yy++) {
        for (int xx = 0; xx < dpy_x; xx++) XPutPixel(im, xx, yy, pixel);
    }
    return im;
}

// A snapshot of the bare root background: a window that shows its parent's
// background is put over the screen for the moment of one read.
XImage *solid_root_snapshot(void) {
    XSetWindowAttributes swa{};
    // Keeps the window manager from framing or moving the window, which would spoil the picture.
    swa.override_redirect = True;
    swa.background_pixmap = ParentRelative;
    swa.backing_store = NotUseful;
    Window w = XCreateWindow(dpy, rootwin, 0, 0, dpy_x, dpy_y, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixmap | CWBackingStore, &swa);
    if (!w) return nullptr;
    ncache_snap_win = w;
    XMapRaised(dpy, w);
    XClearWindow(dpy, w);
    XSync(dpy, False);
    XImage *im = XGetImage(dpy, w, 0, 0, dpy_x, dpy_y, AllPlanes, ZPixmap);
    XDestroyWindow(dpy, w);
    // Makes the server report errors from these requests now, while the caller's error trap is
    // still installed.
    XSync(dpy, False);
    return im;
}

// Only an image with the framebuffer's pixel size that covers the screen
// can be copied row by row into the band.
bool image_fits(const XImage *im) {
    return im && im->bits_per_pixel == bpp && im->width >= dpy_x && im->height >= dpy_y &&
           im->bytes_per_line >= dpy_x * (bpp / 8);
}

}  // namespace

// Tries the sources in order: the solid colour if use_solid_bg is set, else the pixmap named by
// the root property, then a snapshot of the root, and at last a zeroed band. The X lock is held
// and X errors are trapped while images are fetched, and both exits release the lock before
// marking the band.
void set_ncache_xrootpmap(void) {
    const int n = ncache_bands();
    if (!dpy || n == 0 || !ncache_xrootpmap || !main_fb) return;
    X_LOCK;
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    trapped_xerror = 0;
    XImage *im = nullptr;
    if (use_solid_bg) {
        if (!quiet) rfbLog("set_ncache_xrootpmap: solid_image\n");
        im = solid_image();
    } else {
        // With only_if_exists True, no atom is created, and None means that no client has ever set
        // such a property.
        Atom pm = XInternAtom(dpy, "_XROOTPMAP_ID", True);
        if (pm != None) {
            Atom type = None;
            int format = 0;
            unsigned long nitems = 0, after = 0;
            unsigned char *data = nullptr;
            if (XGetWindowProperty(dpy, rootwin, pm, 0L, 1L, False, AnyPropertyType, &type, &format, &nitems,
                                   &after, &data) == Success &&
                data && nitems == 1 && format == 32) {
                // Xlib hands over format 32 data as an array of long, even where long has 64 bits,
                // hence the cast.
                const Pixmap p = (Pixmap) * (unsigned long *)data;
                if (!quiet) rfbLog("set_ncache_xrootpmap: loading background pixmap: 0x%lx\n", p);
                im = XGetImage(dpy, p, 0, 0, dpy_x, dpy_y, AllPlanes, ZPixmap);
                XSync(dpy, False);
                // A stale pixmap id, or a pixmap smaller than the screen, makes XGetImage raise an
                // X error; the snapshot below then takes over.
                if (trapped_xerror) {
                    if (im) XDestroyImage(im);
                    im = nullptr;
                    trapped_xerror = 0;
                }
            }
            if (data) XFree(data);
        } else if (!quiet) {
            rfbLog("set_ncache_xrootpmap: trying root background\n");
        }
    }
    if (im && !image_fits(im)) {
        XDestroyImage(im);
        im = nullptr;
    }
    if (!im) {
        trapped_xerror = 0;
        im = solid_root_snapshot();
        if (trapped_xerror || !image_fits(im)) {
            if (im) XDestroyImage(im);
            im = nullptr;
        }
    }
    trapped_xerror = 0;
    XSetErrorHandler(old);
    // The background comes right after the cache bands. With n = 8 it is band 9, the last of the n
    // + 2 bands counting the screen as band 0.
    const int band = n + 1;
    if (im) {
        const size_t row = (size_t)dpy_x * (bpp / 8);
        // Copied by rows because the image and the framebuffer may have different strides.
        for (int yy = 0; yy < dpy_y; yy++) {
            memcpy(main_fb + (size_t)(band * dpy_y + yy) * main_bytes_per_line, im->data + (size_t)yy * im->bytes_per_line,
                   row);
        }
        XDestroyImage(im);
        X_UNLOCK;
        scale_mark_xrootpmap();
    } else {
        X_UNLOCK;
        zero_fb(0, band * dpy_y, dpy_x, (band + 1) * dpy_y);
        scale_mark_xrootpmap();
    }
}

// With a separate scaled buffer the band has to be scaled into it; otherwise marking the rows is
// enough.
void scale_mark_xrootpmap(void) {
    const int n = ncache_bands();
    if (n == 0 || !ncache_xrootpmap) return;
    const int band = n + 1;
    if (scaling && rfb_fb && rfb_fb != main_fb) {
        const bool via24 = cmap8to24 && cmap8to24_fb;
        char *src = via24 ? cmap8to24_fb : main_fb;
        int Bpp = bpp / 8, src_bpl = main_bytes_per_line;
        if (via24) {
            // The cmap8to24 buffer has wider pixels than main_fb, so pixel size and stride grow
            // together: at depth 8 with 8 bits per pixel, 1 byte becomes 4 and a stride of 1920
            // becomes 7680.
            const int fac = depth <= 8 ? 4 : depth <= 16 ? 2 : 1;
            Bpp *= fac;
            src_bpl *= fac;
        }
        scale_rect(scale_fac_x, scale_fac_y, scaling_blend, scaling_interpolate, Bpp, src, src_bpl, rfb_fb,
                   rfb_bytes_per_line, dpy_x, dpy_y * (n + 2), scaled_x, scaled_y * (n + 2), 0, band * dpy_y, dpy_x,
                   (band + 1) * dpy_y, 1);
        return;
    }
    mark_rect_as_modified(0, band * dpy_y, dpy_x, (band + 1) * dpy_y, 0);
}

void draw_ncache_notice(void) {
    if (!screen || !screen->frameBuffer || ncache_bands() == 0) return;
    const rfbPixelFormat &f = screen->serverFormat;
    // Full value in each channel of the server format; for 5-6-5 pixels this gives 0xFFFF.
    const rfbPixel white = ((rfbPixel)f.redMax << f.redShift) | ((rfbPixel)f.greenMax << f.greenShift) |
                           ((rfbPixel)f.blueMax << f.blueShift);
    int vis = scaling ? scaled_y : dpy_y;
    // For these rotations the picture's height on the client side is the unrotated width, so the
    // text must start below that instead.
    if (rotating && (rotating == 4 || rotating == 5 || rotating == 6 || rotating == 7)) vis = scaling ? scaled_x : dpy_x;
    int ymax = 0;
    for (int copy = 0; copy < 3; copy++) {
        for (int line = 0; line < 6; line++) {
            const int yy = vis + 24 + copy * 264 + line * 24;
            rfbDrawString(screen, &tamrel_font_8x16, 10, yy, notice_lines[line], white);
            ymax = yy + 4;
        }
    }
    rfbMarkRectAsModified(screen, 0, vis, screen->width, std::min(ymax, screen->height));
    ncache_notice_drawn = 1;
}
