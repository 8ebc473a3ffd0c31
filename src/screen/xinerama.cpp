/*
 * Collects the screen areas to be blanked, from the user's rectangles and from the gaps between
 * Xinerama monitors, and cuts them up by tile. initialize_blackouts_and_xinerama drives this: it
 * resets the counters, parses the user's list into blackr, appends the holes, then turns blackr
 * into per-tile rectangles. Clipping to one monitor is resolved by check_xinerama_clip, which
 * rewrites clip_str and sets did_xinerama_clip; it has to run before the blackout pass, because
 * that flag keeps holes from being added. The remaining functions zero or mark the framebuffer and
 * push it to clients.
 */
#include "xinerama.h"

#include <X11/extensions/Xinerama.h>
#include <rfb/rfb.h>
// The region header has no C++ linkage block of its own.
extern "C" {
#include <rfb/rfbregion.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cleanup.h"
#include "options.h"
#include "scale.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "userinput.h"
#include "scan.h"
#include "util.h"

#include <algorithm>

// Entries 0 to blackouts - 1 are valid. The rectangles are half-open: x2 and y2 lie one past the
// last blanked pixel.
blackout_t blackr[100];
int blackouts = 0;
int blackout_ptr = 0;
tile_blackout_t *tile_blackout = nullptr;
int did_xinerama_clip = 0;
int do_copy_screen = 0;

namespace {

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

std::string xinerama_hole_list(XineramaScreenInfo *xi, int n) {
    // Starts from the full screen and subtracts each monitor. With 1920x1080+0+0 and
    // 1280x1024+1920+0 on a 3200x1080 screen, what is left is "1280x56+1920+1024,". The trailing
    // comma does no harm, as the strtok_r loop that parses the list skips empty items. The array
    // xi stays the caller's to free.
    sraRegionPtr rest = sraRgnCreateRect(0, 0, dpy_x, dpy_y);
    for (int i = 0; i < n; i++) {
        rfbLog("Xinerama: sub-screen[%d]  %dx%d+%d+%d\n", i, xi[i].width, xi[i].height, xi[i].x_org, xi[i].y_org);
        sraRegionPtr s = sraRgnCreateRect(xi[i].x_org, xi[i].y_org, xi[i].x_org + xi[i].width,
                                          xi[i].y_org + xi[i].height);
        sraRgnSubtract(rest, s);
        sraRgnDestroy(s);
    }
    std::string list;
    sraRectangleIterator *it = sraRgnGetIterator(rest);
    sraRect r;
    while (sraRgnIteratorNext(it, &r)) {
        char buf[100];
        snprintf(buf, sizeof buf, "%dx%d+%d+%d,", r.x2 - r.x1, r.y2 - r.y1, r.x1, r.y1);
        list += buf;
    }
    sraRgnReleaseIterator(it);
    sraRgnDestroy(rest);
    return list;
}

namespace {

void add_xinerama_holes() {
    if (!xinerama || !dpy) return;
    // Covers the Xinerama calls. Each return below has to release it first, and the hole list is
    // parsed after the release.
    X_LOCK;
    int ev = 0, er = 0;
    if (!XineramaQueryExtension(dpy, &ev, &er)) {
        X_UNLOCK;
        rfbLog("Xinerama: disabling: display does not support it.\n");
        return;
    }
    if (!XineramaIsActive(dpy)) {
        X_UNLOCK;
        rfbLog("Xinerama: disabling: not active on display.\n");
        return;
    }
    xinerama_present = 1;
    int n = 0;
    XineramaScreenInfo *xi = XineramaQueryScreens(dpy, &n);
    rfbLog("\n");
    rfbLog("Xinerama is present and active (e.g. multi-head).\n");
    rfbLog("Xinerama: number of sub-screens: %d\n", n);
    if (n > 1 && !use_xwarppointer && !got_noxwarppointer) {
        use_xwarppointer = 1;
        rfbLog("Xinerama: enabling -xwarppointer mode to try to correct\n");
        rfbLog("Xinerama: mouse pointer motion. XTEST+XINERAMA bug.\n");
        rfbLog("Xinerama: Use -noxwarppointer to force XTEST.\n");
    }
    // A single monitor leaves the list unused and a null xi cannot be subtracted. The array is
    // freed here because this return bypasses the XFree below.
    if (n <= 1 || !xi) {
        if (xi) XFree(xi);
        X_UNLOCK;
        rfbLog("Xinerama: no blackouts needed (only one sub-screen)\n");
        rfbLog("\n");
        return;
    }
    std::string list = xinerama_hole_list(xi, n);
    XFree(xi);
    X_UNLOCK;
    if (list.empty()) {
        rfbLog("Xinerama: no blackouts needed (screen fills rectangle)\n");
        rfbLog("\n");
    } else if (did_xinerama_clip) {
        rfbLog("Xinerama: no blackouts due to -clip xinerama.\n");
    } else {
        initialize_blackouts(list.c_str());
        rfbLog("\n");
    }
}

void build_tile_blackouts() {
    // The table must hold ntiles_x * ntiles_y entries, since the loops reset and refill each of
    // them. Without a table the rectangles stay in blackr alone.
    if (!tile_blackout) return;
    const bool debug = getenv("DEBUG_BLACKOUT") != nullptr;
    // Merging the rectangles into one region first means that overlapping blackouts do not put the
    // same pixels into a tile twice.
    sraRegionPtr area = sraRgnCreate();
    for (int i = 0; i < blackouts; i++) {
        sraRegionPtr r = sraRgnCreateRect(blackr[i].x1, blackr[i].y1, blackr[i].x2, blackr[i].y2);
        sraRgnOr(area, r);
        sraRgnDestroy(r);
    }
    for (int ty = 0; ty < ntiles_y; ty++) {
        for (int tx = 0; tx < ntiles_x; tx++) {
            const int n = tx + ty * ntiles_x;
            tile_blackout_t &tb = tile_blackout[n];
            tb.cover = 0;
            tb.count = 0;
            const int x1 = tx * tile_x, y1 = ty * tile_y;
            // Tiles on the right and bottom edges may be cut short. With 32-pixel tiles and a
            // height of 1080 the last row spans 1056 to 1080, and must be measured so to count as
            // fully covered.
            const int x2 = std::min(dpy_x, x1 + tile_x), y2 = std::min(dpy_y, y1 + tile_y);
            sraRegionPtr t = sraRgnCreateRect(x1, y1, x2, y2);
            sraRgnAnd(t, area);
            sraRectangleIterator *it = sraRgnGetIterator(t);
            sraRect r;
            while (sraRgnIteratorNext(it, &r)) {
                // A tile has room for 32 rectangles; further ones are dropped with a log line and
                // stay visible in that tile.
                if (tb.count >= 32) {
                    rfbLog("too many blackout rectangles for tile %d=%d,%d.\n", n, tx, ty);
                    break;
                }
                const bool full = r.x1 == x1 && r.y1 == y1 && r.x2 == x2 && r.y2 == y2;
                tb.bo[tb.count++] = {r.x1, r.y1, r.x2, r.y2};
                // Cover is 0 for an untouched tile, 1 for a partly blanked one and 2 when one
                // rectangle fills it. A 2 is not lowered again by a later rectangle.
                tb.cover = full ? 2 : (tb.cover == 2 ? 2 : 1);
                if (debug) {
                    fprintf(stderr, "%s: %d=%d,%d  (%d-%d)  (%d-%d)\n", full ? "full" : "part", n, tx, ty, x1, x2,
                            y1, y2);
                }
            }
            sraRgnReleaseIterator(it);
            sraRgnDestroy(t);
            if (debug && tb.count > 1) {
                rfbLog("warning: multiple region overlaps[%d] for tile %d=%d,%d.\n", tb.count, n, tx, ty);
            }
        }
    }
    sraRgnDestroy(area);
}

}  // namespace

int blackout_item_rect(const char *item, blackout_t *out) {
    int w = 0, h = 0, x = 0, y = 0;
    if (!parse_geom(item, &w, &h, &x, &y, dpy_x, dpy_y)) return -1;
    w = abs(w);
    h = abs(h);
    // An origin beyond the screen makes the item invalid, not a clamped sliver.
    const bool outside = x < 0 || y < 0 || x >= dpy_x || y >= dpy_y;
    // Clamping trims what sticks out over the edge. On a 1920-wide screen "200x100+1800+50" gives
    // x1 = 1800 and x2 = 2000, cut to 1920, so 120 columns remain. The start is held to dpy_x - 1
    // but the end to dpy_x, as the end is exclusive.
    int x1 = clampi(x, 0, dpy_x - 1), x2 = clampi(x + w, 0, dpy_x);
    int y1 = clampi(y, 0, dpy_y - 1), y2 = clampi(y + h, 0, dpy_y);
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    x1 = clampi(x1 - coff_x, 0, wdpy_x - 1);
    x2 = clampi(x2 - coff_x, 0, wdpy_x);
    y1 = clampi(y1 - coff_y, 0, wdpy_y - 1);
    y2 = clampi(y2 - coff_y, 0, wdpy_y);
    *out = {x1, y1, x2, y2};
    if (outside || x1 < 0 || y1 < 0 || x1 > dpy_x || x2 > dpy_x || y1 > dpy_y || y2 > dpy_y || x2 == x1 ||
        y2 == y1) {
        rfbLog("skipping invalid blackout geometry: %s x=%d-%d,y=%d-%d,w=%d,h=%d\n", item, x1, x2, y1, y2, w, h);
        return 0;
    }
    return 1;
}

void initialize_blackouts(const char *list) {
    if (!list) return;
    // strtok_r writes terminators into its input, so it works on a copy and the caller's string,
    // such as blackout_str, stays whole for the next call.
    std::string copy = list;
    char *save = nullptr;
    for (char *item = strtok_r(copy.data(), ", \t", &save); item; item = strtok_r(nullptr, ", \t", &save)) {
        if (!strcmp(item, "noptr")) {
            blackout_ptr = 1;
            rfbLog("pointer will be blocked from blackout regions\n");
            continue;
        }
        blackout_t b;
        const int ok = blackout_item_rect(item, &b);
        if (ok < 0) {
            rfbLog("skipping invalid geometry: %s\n", item);
            continue;
        }
        // A zero result was already logged by blackout_item_rect, unlike the negative one above.
        if (!ok) continue;
        // The Xinerama holes come as a second list, maybe after a full one.
        if (blackouts >= 100) break;
        rfbLog("blackout rect: %s: x=%d-%d y=%d-%d\n", item, b.x1, b.x2, b.y1, b.y2);
        blackr[blackouts++] = b;
        if (blackouts >= 100) {
            rfbLog("too many blackouts: %d\n", 100);
            break;
        }
    }
}

void initialize_blackouts_and_xinerama(void) {
    // Resetting both values lets this run again without piling up old rectangles. The user's list
    // goes in first, so it has priority for the 100 slots.
    blackouts = 0;
    blackout_ptr = 0;
    if (blackout_str) initialize_blackouts(blackout_str);
    add_xinerama_holes();
    if (!blackouts) return;
    single_copytile = 1;
    build_tile_blackouts();
    do_copy_screen = 1;
}

int xinerama_clip_geometry(XineramaScreenInfo *xi, int n, int which, char *out, size_t len) {
    if (which < 0 || which >= n) return 0;
    // Limits the work to the size of score; the second test then refuses an index that the cut has
    // put out of reach.
    n = std::min(n, 32);
    if (which >= n) return 0;
    long score[32];
    for (int i = 0; i < n; i++) score[i] = labs((long)xi[i].x_org) + labs((long)xi[i].y_org);
    int pick = -1;
    // Repeated minimum search: each round picks the nearest remaining origin, then raises its
    // score above the current maximum so that later rounds pass it over. Scores 1920, 0, 1080 with
    // which = 1 pick index 1 first, set it to 1921, then pick index 2. On a tie the lower index
    // comes first, because the comparison is strict.
    for (int k = 0; k <= which; k++) {
        pick = 0;
        long best = score[0];
        long top = score[0];
        for (int i = 1; i < n; i++) {
            if (score[i] < best) {
                best = score[i];
                pick = i;
            }
            if (score[i] > top) top = score[i];
        }
        score[pick] = top + 1;
    }
    snprintf(out, len, "%dx%d+%d+%d", xi[pick].width, xi[pick].height, xi[pick].x_org, xi[pick].y_org);
    return 1;
}

void check_xinerama_clip(void) {
    if (!clip_str || !dpy) return;
    int which = -1;
    if (sscanf(clip_str, "xinerama%d", &which) != 1 && sscanf(clip_str, "screen%d", &which) != 1) return;
    // The symbolic name is dropped before the lookup and replaced below by a plain WxH+X+Y string.
    // Since it is freed here, clip_str must point to heap memory.
    free(clip_str);
    clip_str = nullptr;
    X_LOCK;
    int ev = 0, er = 0, n = 0;
    char geom[100] = "";
    int ok = 0;
    if (XineramaQueryExtension(dpy, &ev, &er) && XineramaIsActive(dpy)) {
        XineramaScreenInfo *xi = XineramaQueryScreens(dpy, &n);
        if (xi) {
            ok = xinerama_clip_geometry(xi, n, which, geom, sizeof geom);
            XFree(xi);
        }
    }
    X_UNLOCK;
    if (!ok) {
        // A screen that does not exist: serve nothing rather than the whole display.
        log_enable(1);
        rfbLog("-clip xinerama%d: no such Xinerama screen (%d present).\n", which, n);
        clean_up_exit(1);
    }
    clip_str = strdup(geom);
    did_xinerama_clip = 1;
    if (!quiet) rfbLog("set -clip to '%s' for xinerama%d\n", clip_str, which);
}

void push_sleep(int n) {
    for (int i = 0; i < n; i++) {
        rfbPE(-1);
        // The pause falls between rounds, not after the last one. defer_update is in milliseconds,
        // so 20 sleeps for 20000 microseconds.
        if (i != n - 1 && defer_update) usleep((useconds_t)defer_update * 1000);
    }
}

void refresh_screen(int push) {
    if (!screen) return;
    mark_rect_as_modified(0, 0, dpy_x, dpy_y, 0);
    for (int i = 0; i < push; i++) rfbPE(-1);
}

void push_black_screen(int n) {
    if (!screen) return;
    int height = dpy_y;
    // The cache bands lie below the visible screen in the same buffer: with dpy_y = 1080 and 2
    // bands, 3240 rows are cleared and marked.
    if (ncache_fb_bands > 0) height = dpy_y * (ncache_fb_bands + 1);
    zero_fb(0, 0, dpy_x, height);
    mark_rect_as_modified(0, 0, dpy_x, height, 0);
    push_sleep(n);
}

void zero_fb(int x1, int y1, int x2, int y2) {
    if (!main_fb) return;
    int height = dpy_y;
    if (ncache_fb_bands > 0) height = dpy_y * (ncache_fb_bands + 1 + (ncache_xrootpmap ? 1 : 0));
    // A rectangle that is empty or reaches outside the buffer is refused as a whole, not trimmed,
    // which keeps the memset inside main_fb. With ncache_xrootpmap set, one more band counts as
    // inside.
    if (x1 < 0 || x2 <= x1 || x2 > dpy_x || y1 < 0 || y2 <= y1 || y2 > height) return;
    const int ps = bpp / 8;
    for (int y = y1; y < y2; y++) {
        memset(main_fb + (size_t)y * main_bytes_per_line + (size_t)x1 * ps, 0, (size_t)(x2 - x1) * ps);
    }
}
