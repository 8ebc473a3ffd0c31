/*
 * Finds what changed on the screen by polling and copies it into main_fb. In each pass
 * scan_for_updates has scan_display compare a few sampled rows with main_fb and mark differing
 * tiles in tile_has_diff. It then reads either the whole screen with copy_screen or the marked
 * tiles with copy_tiles, following changes into neighbouring tiles, and hint_updates reports the
 * result. A read that fails returns -1 up the chain and ends the pass in fail_pass.
 * initialize_tiles must run before initialize_polling_images, which fills the tile_row array made
 * there; nap_set and nap_check slow the polling when little happens.
 */
#include "scan.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "8to24.h"
#include "cleanup.h"
#include "linuxfb.h"
#include "options.h"
#include "pointer.h"
#include "rawfb.h"
#include "rfbext.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "userinput.h"
#include "util.h"
#include "win_utils.h"
#include "xdamage.h"
#include "xinerama.h"
#include "xrandr.h"
#include "xwrappers.h"

int tile_x = 32, tile_y = 32, ntiles_x = 0, ntiles_y = 0, ntiles = 0;
// tile_has_diff holds 0 for unchanged, 1 for a difference seen and 2 for a tile marked because a
// neighbour's change touched the shared edge. tile_tried says the tile was compared in this pass,
// tile_copied that its pixels went into main_fb.
unsigned char *tile_has_diff = nullptr, *tile_tried = nullptr, *tile_copied = nullptr;
// Set to 2 once the tile has been included in the pass's count, so it is not counted twice.
unsigned char *tile_has_xdamage_diff = nullptr;
region_t *tile_region = nullptr;
hint_t *hint_list = nullptr;

// Every pixel row is sampled once in 32 passes; the order spreads
// consecutive passes across the tile height.
const int scanlines[32] = {0, 16, 8,  24, 4,  20, 12, 28, 10, 26, 18, 2, 22, 6,  30, 14,
                           1, 17, 9,  25, 7,  23, 15, 31, 19, 3,  27, 11, 29, 13, 5, 21};

int scan_count = 0;
int scan_in_progress = 0;
int fb_copy_in_progress = 0;
int xdamage_tile_count = 0;
// xd_do_check is on just during xdamage_self_check; the two counters build up over several checks
// until there are enough samples to judge.
int xd_do_check = 0, xd_samples = 0, xd_misses = 0;
double g_now = 0.0;
time_t last_local_input = 0;

XImage *scanline = nullptr, *fullscreen = nullptr, *snaprect = nullptr;
// A record without a segment holds the id -1 and the address -1.
XShmSegmentInfo scanline_shm = {0, -1, (char *)-1, False};
XShmSegmentInfo fullscreen_shm = {0, -1, (char *)-1, False};
XShmSegmentInfo snaprect_shm = {0, -1, (char *)-1, False};
// One image line for each tile row, so the rows sampled by a pass fit in a single read.
XImage *scan_rows = nullptr;
XShmSegmentInfo scan_rows_shm = {0, -1, (char *)-1, False};
// A screen-sized store into which fetch_marked packs the spans of a pass one after the other.
XImage *tile_fetch = nullptr;
XShmSegmentInfo tile_fetch_shm = {0, -1, (char *)-1, False};
// Entry k holds an image k tiles wide; entry 0 is unused. copy_tiles picks the image by the length
// of its run.
XImage **tile_row = nullptr;
XShmSegmentInfo *tile_row_shm = nullptr;
int tile_shm_count = 0;
int single_copytile_count = 0;
// The number of equal strips a full-screen read is split into; 0 means such reads are not
// possible.
int fs_factor = 0;
int nap_ok = 0;
int nap_diff_count = 0;

namespace {

// Built-in pacing constants.
const int naptile = 4, napfac = 4, napmax = 1500, no_fbu_blank = 30;

double last_slow_fb = 0.0;
double last_xd_check = 0.0;
int xd_failed_checks = 0;

// Working arrays of copy_tiles (ntiles_x + 1 entries).
int *first_line = nullptr, *last_line = nullptr;
uint16_t *left_diff = nullptr, *right_diff = nullptr;
// The grid width the four arrays were made for, compared with ntiles_x to notice a new grid.
int copy_tiles_nx = -1;

inline bool login_panel() { return unixpw_in_progress != 0; }
inline int Bpp() { return bpp / 8; }
inline char *fb_row(int y) { return main_fb + (size_t)y * main_bytes_per_line; }

// With -1 in both fields, shm_delete and shm_clean see that there is nothing to detach or remove.
void reset_shm_record(XShmSegmentInfo *shm) {
    shm->shmid = -1;
    shm->shmaddr = (char *)-1;
    shm->readOnly = False;
}

// ---------------------------------------------------------------------------
// Guarded reads: with -id or XRANDR handling, a read may hit a window that
// vanished or a screen that changed size.  The previous X error handler is
// always put back, also after a read that went well.

struct ReadGuard {
    bool on = false;
    XErrorHandler old = nullptr;
    const char *name;

    explicit ReadGuard(const char *n) : name(n) {}

    // Caller holds the X lock; false: the screen changed, give up the read.
    bool begin() {
        // Without a subwindow or XRANDR handling the guard does nothing, and end() then reports
        // success.
        on = (subwin || xrandr) && dpy;
        if (!on) return true;
        char msg[64];
        // The flag is cleared before the handler goes in, so an earlier trapped error cannot be
        // taken for a failure of this read.
        trapped_getimage_xerror = 0;
        old = XSetErrorHandler(trap_getimage_xerror);
        snprintf(msg, sizeof msg, "%s-set", name);
        // The screen may have changed already. The old handler is put back here, because a caller
        // that gets false does not call end().
        if (check_xrandr_event(msg)) {
            XSetErrorHandler(old);
            on = false;
            return false;
        }
        return true;
    }

    // false: the read failed.
    bool end() {
        if (!on) return true;
        on = false;
        if (!trapped_getimage_xerror) {
            XSetErrorHandler(old);
            return true;
        }
        static int last_logged_count = 0;
        if (subwin) {
            subwin_trap_count++;
            // The message appears at most once a minute. When more than 30 further errors pile up
            // since the last message, each one costs a second's sleep, which keeps a vanished
            // window from causing a tight loop of failing reads.
            if (dnow() > last_subwin_trap + 60) {
                rfbLog("trapped GetImage xerror in SUBWIN mode. [%d]\n", subwin_trap_count);
                last_subwin_trap = dnow();
                last_logged_count = subwin_trap_count;
            } else if (subwin_trap_count - last_logged_count > 30) {
                usleep(1000 * 1000);
            }
        } else {
            rfbLog("trapped GetImage xerror in XRANDR mode.\n");
        }
        // The flag is cleared and the old handler restored before the event check, so errors from
        // here on are no longer swallowed by this guard.
        trapped_getimage_xerror = 0;
        XSetErrorHandler(old);
        XFlush_wr(dpy);
        char msg[64];
        snprintf(msg, sizeof msg, "%s-chk", name);
        // A resize is a likely cause of the error, so the check is repeated now. Its answer is not
        // needed, since the read has failed either way.
        check_xrandr_event(msg);
        return false;
    }
};

}  // namespace

// Reads a rectangle into an image through the guard; caller holds the X lock.
bool guarded_read(const char *name, XImage *img, int x, int y, int w, int h) {
    ReadGuard g(name);
    if (!g.begin()) return false;
    copy_image(img, x, y, (unsigned)w, (unsigned)h);
    return g.end();
}

namespace {

// A null result covers both no blackouts and no table, so callers test one pointer.
inline tile_blackout_t *tbo(int n) { return (blackouts && tile_blackout) ? &tile_blackout[n] : nullptr; }

// ---------------------------------------------------------------------------
// Comparing and copying.

void alloc_copy_tiles_arrays() {
    // The arrays are kept until the grid width changes. first_line also serves as the sign that
    // they exist, so an allocation that failed for it is tried again on the next call; copy_tiles
    // checks all four before use.
    if (copy_tiles_nx == ntiles_x && first_line) return;
    free(first_line);
    free(last_line);
    free(left_diff);
    free(right_diff);
    // Tiles of a run are numbered from 1, hence the extra entry.
    const int n = ntiles_x + 1;
    rfbLog("copy_tiles: allocating first_line at size %d\n", n);
    first_line = (int *)calloc((size_t)n, sizeof(int));
    last_line = (int *)calloc((size_t)n, sizeof(int));
    left_diff = (uint16_t *)calloc((size_t)n, sizeof(uint16_t));
    right_diff = (uint16_t *)calloc((size_t)n, sizeof(uint16_t));
    copy_tiles_nx = ntiles_x;
}

int count_marked() {
    int c = 0;
    for (int n = 0; n < ntiles; n++) c += tile_has_diff[n] != 0;
    return c;
}

// Copies marked tiles one at a time, left to right and top to bottom. A change reaching the bottom
// or right edge marks the tile beyond it, which this same sweep has yet to visit, so a change can
// be followed across many tiles in one go.
void copy_all_tiles(int &fail) {
    for (int y = 0; y < ntiles_y; y++) {
        for (int x = 0; x < ntiles_x; x++) {
            const int n = x + y * ntiles_x;
            if (!tile_has_diff[n]) continue;
            if (copy_tiles(x, y, 1) < 0) {
                fail = 1;
                return;
            }
            // copy_tiles clears the mark when the tile turns out to be equal, and its tile_region
            // entry was then not refreshed.
            if (!tile_has_diff[n]) continue;
            if (tile_region[n].bot_diff && y < ntiles_y - 1 && !tile_has_diff[n + ntiles_x]) {
                tile_has_diff[n + ntiles_x] = 2;
            }
            if (tile_region[n].right_diff && x < ntiles_x - 1 && !tile_has_diff[n + 1]) tile_has_diff[n + 1] = 2;
        }
    }
}

// Like copy_all_tiles, but reads adjacent marked tiles together. With tiles 2, 3 and 4 marked, the
// run is closed at x = 5 by copy_tiles(2, y, 3).
void copy_all_tile_runs(int &fail) {
    for (int y = 0; y < ntiles_y; y++) {
        int run = 0;
        // x goes one past the last tile so that a run touching the right edge is closed too; the
        // mark is not looked up at that position.
        for (int x = 0; x <= ntiles_x; x++) {
            const int n = x + y * ntiles_x;
            if (x < ntiles_x && tile_has_diff[n]) {
                run++;
                continue;
            }
            if (!run) continue;
            if (copy_tiles(x - run, y, run) < 0) {
                fail = 1;
                return;
            }
            // Changes at the lower edge are handed to the next row, which is visited later.
            for (int t = x - run; t < x; t++) {
                const int m = t + y * ntiles_x;
                if (tile_region[m].bot_diff && y < ntiles_y - 1 && !tile_has_diff[m + ntiles_x]) {
                    tile_has_diff[m + ntiles_x] = 2;
                }
            }
            const int last = (x - 1) + y * ntiles_x;
            if (x < ntiles_x && tile_region[last].right_diff) {
                // The change runs on past the run: take the next tile as a
                // new run of one.
                tile_has_diff[n] = 2;
                run = 1;
            } else {
                run = 0;
            }
        }
    }
}

// The forward sweep follows changes right and down; this one goes in reverse order to follow them
// up and left. A tile marked here is reached later in the same loop and can spread the change
// further. Tiles already compared in this pass are not read again.
void copy_tiles_backward_pass(int &fail) {
    for (int y = ntiles_y - 1; y >= 0; y--) {
        for (int x = ntiles_x - 1; x >= 0; x--) {
            const int n = x + y * ntiles_x;
            if (!tile_has_diff[n]) continue;
            if (y > 0) {
                const int u = n - ntiles_x;
                if (!tile_has_diff[u] && tile_region[n].top_diff && !tile_tried[u]) {
                    tile_has_diff[u] = 2;
                    if (copy_tiles(x, y - 1, 1) < 0) {
                        fail = 1;
                        return;
                    }
                }
            }
            if (x > 0) {
                const int l = n - 1;
                if (!tile_has_diff[l] && tile_region[n].left_diff && !tile_tried[l]) {
                    tile_has_diff[l] = 2;
                    if (copy_tiles(x - 1, y, 1) < 0) {
                        fail = 1;
                        return;
                    }
                }
            }
        }
    }
}

// Walks each row both ways, since island_try looks just at the next tile in the walking direction.
// The run length starts afresh for each direction.
int grow_islands() {
    for (int y = 0; y < ntiles_y; y++) {
        int run = 0;
        for (int x = 0; x <= ntiles_x - 2; x++) {
            if (island_try(x, y, x + 1, y, &run) < 0) return -1;
        }
        run = 0;
        for (int x = ntiles_x - 1; x >= 1; x--) {
            if (island_try(x, y, x - 1, y, &run) < 0) return -1;
        }
    }
    return 0;
}

// Rows are done before columns, so a tile filled in along a row can bound a gap in its column.
int fill_tile_gaps() {
    for (int y = 0; y < ntiles_y; y++) {
        int run = 0, saw = 0;
        for (int x = 0; x < ntiles_x; x++) {
            if (gap_try(x, y, &run, &saw, 1) < 0) return -1;
        }
    }
    for (int x = 0; x < ntiles_x; x++) {
        int run = 0, saw = 0;
        for (int y = 0; y < ntiles_y; y++) {
            if (gap_try(x, y, &run, &saw, 0) < 0) return -1;
        }
    }
    return 0;
}

// Merges each stretch of adjacent marked tiles in a tile row into one bounding rectangle and marks
// it, which keeps the number of rectangles well below the number of tiles.
void hint_updates() {
    int nhints = 0;
    for (int ty = 0; ty < ntiles_y; ty++) {
        bool open = false;
        hint_t h = {0, 0, 0, 0};
        for (int tx = 0; tx <= ntiles_x; tx++) {
            const int n = tx + ty * ntiles_x;
            if (tx < ntiles_x && tile_has_diff[n]) {
                const region_t &r = tile_region[n];
                int x = tx * tile_x, w = tile_x;
                // A column span is known when the tile was copied alone. Tile 3 with first_x 5 and
                // last_x 9 gives x = 96 + 5 = 101 and w = 5; a value of -1 stands for the full
                // tile width.
                if (r.first_x >= 0) {
                    x += r.first_x;
                    w = r.last_x - r.first_x + 1;
                }
                const int y = ty * tile_y + r.first_line;
                int hh = r.last_line - r.first_line + 1;
                // Tiles at the right and bottom edges may stick out past the screen, so the size
                // is cut back.
                if (w > dpy_x - x) w = dpy_x - x;
                if (hh > dpy_y - y) hh = dpy_y - y;
                if (!open) {
                    h = {x, y, w, hh};
                    open = true;
                } else {
                    // The rectangle grows to enclose both parts, including any unchanged area
                    // between their lines.
                    const int x1 = nmin(h.x, x), y1 = nmin(h.y, y);
                    const int x2 = nmax(h.x + h.w, x + w), y2 = nmax(h.y + h.h, y + hh);
                    h = {x1, y1, x2 - x1, y2 - y1};
                }
                continue;
            }
            if (open) {
                // hint_list has ntiles + 1 entries and each rectangle uses up at least one marked
                // tile, so it cannot overflow.
                hint_list[nhints++] = h;
                open = false;
            }
        }
    }
    for (int i = 0; i < nhints; i++) {
        const hint_t &h = hint_list[i];
        if (h.w > 0 && h.h > 0) mark_rect_as_modified(h.x, h.y, h.x + h.w, h.y + h.h, 0);
    }
}

// The XDAMAGE self-check: rows XDAMAGE calls clean are sampled anyway.
int xdamage_self_check() {
    // Runs at most once every two seconds, and not when use_xdamage has a value other than 1.
    if (!dpy || use_xdamage != 1 || dnow() <= last_xd_check + 2.0) return 0;
    xd_do_check = 1;
    // Samples the rows due three passes from now, so the check looks at other rows than the scan
    // just done. With rescan 0, real differences found here are marked like those of a normal
    // scan.
    const int r = scan_display(scanlines[(scan_count + 3) % 32], 0);
    xd_do_check = 0;
    last_xd_check = dnow();
    if (r < 0) return -1;
    // Judged after more than 200 samples: with 240 of them, 49 misses exceed the limit of 48 and
    // count as one failure. The tenth failure turns XDAMAGE off.
    if (xd_samples > 200) {
        if (xd_misses > xd_samples / 5) {
            rfbLog("XDAMAGE is not working well... misses: %d/%d\n", xd_misses, xd_samples);
            rfbLog("Maybe an OpenGL app like Beryl or Compiz is the problem?\n");
            rfbLog("Use tamrel -noxdamage or disable the Beryl/Compiz app.\n");
            rfbLog("To disable this check and warning specify -xdamage twice.\n");
            if (++xd_failed_checks >= 10) {
                rfbLog("XDAMAGE appears broken (OpenGL app?), turning it off.\n");
                use_xdamage = 0;
                initialize_xdamage();
                destroy_xdamage_if_needed();
            }
        }
        xd_samples = 0;
        xd_misses = 0;
    }
    return r;
}

// Seconds since framebuffer data last went to a viewer.  A viewer that was
// just admitted has not been sent anything yet but is not idle either.
time_t since_fb_sent(time_t now) {
    return now - (last_fb_bytes_sent > last_client ? last_fb_bytes_sent : last_client);
}

// Decides whether nap_check may nap. The main test is made once per 32 passes: fewer than 256
// changed tiles (64 * 4) over that cycle allow naps until the next one.
void nap_set(int tile_cnt) {
    (void)tile_cnt;
    const int nap_in = nap_ok;
    if (scan_count == 0) {
        nap_ok = naptile && nap_diff_count < 64 * naptile;
        nap_diff_count = 0;
    }
    // A newly granted permission is withdrawn when XDAMAGE lets more than four fifths of the rows
    // be skipped, as polling is cheap then.
    if (nap_ok && !nap_in && use_xdamage && XD_skip > 0.8 * XD_tot) nap_ok = 0;
    if (!nap_ok && client_count) {
        const time_t now = time(nullptr);
        // If viewers are connected but none has been sent data for more than 30 seconds, napping
        // is allowed whatever the tile counts say.
        if (since_fb_sent(now) > no_fbu_blank) {
            if (debug_tiles > 1) {
                fprintf(stderr, "nap_set: nap_ok=1: now: %d last: %d\n", (int)now, last_fb_bytes_sent);
            }
            nap_ok = 1;
        }
    }
}

// Ends a pass after a failed read or a login panel and returns 0, so the caller sees a pass
// without changes. Both progress flags are cleared on the way out.
int fail_pass() {
    scan_in_progress = 0;
    // Tiles copied into main_fb before the failed read are new to the
    // viewers: the next pass finds no difference there, so send them now.
    if (fb_copy_in_progress) {
        for (int n = 0; n < ntiles; n++) {
            // Tiles wholly covered by a blackout are not reported.
            if (!tile_copied[n] || (tile_blackout && tile_blackout[n].cover == 2)) continue;
            const int x = (n % ntiles_x) * tile_x, y = (n / ntiles_x) * tile_y;
            mark_rect_as_modified(x, y, nmin(x + tile_x, dpy_x), nmin(y + tile_y, dpy_y), 0);
        }
    }
    fb_copy_in_progress = 0;
    return 0;
}

void flush_pointer_if_threaded() {
    if (use_threads && pointer_mode != 1) pointer_event(-1, 0, 0, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// The tile grid.

void initialize_tiles(void) {
    free_tiles();
    // Rounds up, so a partial tile at the edge gets its own entry: a width of 1000 with 32-pixel
    // tiles gives 999 / 32 + 1 = 32 tiles.
    ntiles_x = (dpy_x - 1) / tile_x + 1;
    ntiles_y = (dpy_y - 1) / tile_y + 1;
    if (dpy_x <= 0 || dpy_y <= 0) ntiles_x = ntiles_y = 0;
    ntiles = ntiles_x * ntiles_y;
    // The extra entry keeps the sizes above zero for an empty grid; calloc may return null for
    // size zero, which would look like running out of memory below.
    const size_t n = (size_t)ntiles + 1;
    tile_has_diff = (unsigned char *)calloc(n, 1);
    tile_tried = (unsigned char *)calloc(n, 1);
    tile_copied = (unsigned char *)calloc(n, 1);
    tile_has_xdamage_diff = (unsigned char *)calloc(n, 1);
    tile_region = (region_t *)calloc(n, sizeof(region_t));
    tile_blackout = (tile_blackout_t *)calloc(n, sizeof(tile_blackout_t));
    hint_list = (hint_t *)calloc(n, sizeof(hint_t));
    tile_row = (XImage **)calloc((size_t)ntiles_x + 1, sizeof(XImage *));
    tile_row_shm = (XShmSegmentInfo *)calloc((size_t)ntiles_x + 1, sizeof(XShmSegmentInfo));
    if (!tile_has_diff || !tile_tried || !tile_copied || !tile_has_xdamage_diff || !tile_region || !tile_blackout ||
        !hint_list || !tile_row || !tile_row_shm) {
        log_enable(1);
        rfbLog("initialize_tiles: out of memory for %d tiles.\n", ntiles);
        clean_up_exit(1);
    }
    // calloc left the records zeroed, but 0 is a valid segment id, so each must be set to -1
    // explicitly.
    for (int i = 0; i <= ntiles_x; i++) reset_shm_record(&tile_row_shm[i]);
}

// Frees the arrays and nulls the pointers, which the scan functions test before working. The
// images and segments held in tile_row and tile_row_shm are not released here, so that has to
// happen first.
void free_tiles(void) {
    auto release = [](auto *&p) {
        free(p);
        p = nullptr;
    };
    release(tile_has_diff);
    release(tile_tried);
    release(tile_copied);
    release(tile_has_xdamage_diff);
    release(tile_region);
    release(tile_blackout);
    release(hint_list);
    release(tile_row);
    release(tile_row_shm);
}

// ---------------------------------------------------------------------------
// Scanlines.

int scan_display(int ystart, int rescan) {
    // Compares one pixel row in each tile row, starting at ystart, and returns the number of
    // changed tiles or -1 after a failed read. With rescan set, existing marks are kept and
    // counted again, so the result is a new total for the tile rows it visits.
    g_now = dnow();
    if (!main_fb) {
        rfbLog("scan_display: no main_fb!\n");
        return 0;
    }
    if (!scanline || !tile_has_diff) return 0;
    const int ps = Bpp();
    const size_t row_bytes = (size_t)dpy_x * ps;
    int tile_count = 0;

    // Compares one screen row read into src with the framebuffer and marks
    // the tiles it differs in.
    auto compare_row = [&](int y, const char *src, bool sampled) {
        const char *dst = fb_row(y);
        // Most of the work is saved here: one comparison settles an unchanged row. A rescan must
        // go on even then, to count the tiles marked earlier.
        const bool whole_equal = memcmp(src, dst, row_bytes) == 0;
        if (whole_equal && !rescan) return;
        // XDAMAGE had called this row clean, yet it differs.
        if (sampled && !whole_equal) xd_misses++;

        const int ty = y / tile_y;
        for (int x = 0; x < dpy_x; x += tile_x) {
            const int n = x / tile_x + ty * ntiles_x;
            const int w = x + tile_x > dpy_x ? dpy_x - x : tile_x;
            tile_blackout_t *tb = tbo(n);
            if (tb) {
                // A cover of 2 means the whole tile is hidden, so it must not stay marked; 1 means
                // blackout pieces hide parts of it.
                if (tb->cover == 2) {
                    tile_has_diff[n] = 0;
                    continue;
                }
                if (tb->cover == 1) {
                    bool black = false;
                    for (int k = 0; k < tb->count && !black; k++) {
                        const blackout_t &b = tb->bo[k];
                        // A piece at least as wide as the tile that spans line y hides this whole
                        // line of the tile, so nothing seen there counts.
                        black = b.x2 - b.x1 >= w && b.y1 <= y && y < b.y2;
                    }
                    if (black) {
                        if (rescan) tile_count += tile_has_diff[n] != 0;
                        else tile_has_diff[n] = 0;
                        continue;
                    }
                }
            }
            bool changed;
            if (rescan) {
                // A tile already marked needs no comparison, and an equal row cannot add one.
                if (whole_equal || tile_has_diff[n]) {
                    tile_count += tile_has_diff[n] != 0;
                    continue;
                }
                changed = memcmp(src + (size_t)x * ps, dst + (size_t)x * ps, (size_t)w * ps) != 0;
            } else if (xdamage_tile_count && tile_has_xdamage_diff[n]) {
                // XDAMAGE's word is taken without comparing. The 2 tells scan_for_updates that the
                // tile is already in the count.
                tile_has_xdamage_diff[n] = 2;
                changed = true;
            } else {
                changed = memcmp(src + (size_t)x * ps, dst + (size_t)x * ps, (size_t)w * ps) != 0;
            }
            if (!changed) continue;
            if (tb && tb->cover == 1) {
                // Find the differing span; a change wholly inside a blackout
                // piece is not a change viewers can see.
                const char *s = src + (size_t)x * ps, *d = dst + (size_t)x * ps;
                const int nb = w * ps;
                int f = -1, l = -1;
                for (int b = 0; b < nb; b++) {
                    if (s[b] != d[b]) {
                        f = b / ps;
                        break;
                    }
                }
                for (int b = nb - 1; b >= 0; b--) {
                    if (s[b] != d[b]) {
                        l = b / ps;
                        break;
                    }
                }
                bool inside = false;
                if (f >= 0 && l >= 0) {
                    for (int k = 0; k < tb->count && !inside; k++) {
                        const blackout_t &b = tb->bo[k];
                        // The piece is in screen coordinates and the span in tile ones, hence the
                        // subtraction of x. Both ends must lie in the same piece.
                        inside = b.y1 <= y && y < b.y2 && f >= b.x1 - x && l < b.x2 - x;
                    }
                }
                if (inside) {
                    tile_has_diff[n] = 0;
                    continue;
                }
            }
            tile_has_diff[n] = 1;
            tile_count++;
        }
    };

    // With the batch image every row this pass needs is read in one round
    // trip; the single-row read stays for the other ways of reading.
    const bool batch = scan_rows && ncache <= 0 && using_shm && !xform24to32 && !raw_fb && dpy &&
                       !(use_snapfb && snap && snap_fb);
    // Static, so that their memory is reused from pass to pass.
    static std::vector<int> rows;
    static std::vector<unsigned char> row_sampled;
    rows.clear();
    row_sampled.clear();
    X_LOCK;
    // One row per tile row: with ystart 16 and 32-pixel tiles these are rows 16, 48, 80 and so on.
    // The other rows have their turn in later passes through scanlines.
    for (int y = ystart; y < dpy_y; y += tile_y) {
        bool sampled = false;
        if (use_xdamage) {
            XD_tot++;
            if (xdamage_hint_skip(y)) {
                // During the self-check a row that would be skipped is read anyway and counted as
                // a sample.
                if (xd_do_check && dpy && use_xdamage == 1) {
                    sampled = true;
                    xd_samples++;
                } else {
                    XD_skip++;
                    continue;
                }
            }
        }
        if (ncache > 0 && dpy && !raw_fb && XEventsQueued(dpy, QueuedAlready)) {
            static const int types[5] = {MapNotify, UnmapNotify, CreateNotify, ConfigureNotify, VisibilityNotify};
            XEvent ev;
            int found = 0;
            // Looks for a waiting window change without consuming it: each event found is put
            // back. check_ncache then runs before the row is read, with the X lock released around
            // it.
            for (int k = 0; k < 5 && !found; k++) {
                if (XCheckTypedEvent(dpy, types[k], &ev)) {
                    XPutBackEvent(dpy, &ev);
                    found = k + 1;
                }
            }
            if (found) {
                if (ncdb && dnowx() > 20) {
                    fprintf(stderr, "\n*** SCAN_DISPLAY CHECK_NCACHE/%d *** %d rescan=%d\n", found, y, rescan);
                }
                X_UNLOCK;
                check_ncache(0, 1);
                X_LOCK;
            }
        }
        // Rows are just collected here and read together after the loop.
        if (batch) {
            rows.push_back(y);
            row_sampled.push_back(sampled ? 1 : 0);
            continue;
        }
        if (!guarded_read("scan_display", scanline, 0, y, 0, 0)) {
            X_UNLOCK;
            return -1;
        }
        compare_row(y, scanline->data, sampled);
    }
    for (size_t done = 0; done < rows.size();) {
        // Reads at most as many rows at once as the image has lines.
        const int n = (int)std::min(rows.size() - done, (size_t)scan_rows->height);
        ReadGuard g("scan_display");
        if (!g.begin()) {
            X_UNLOCK;
            return -1;
        }
        const bool ok = shm_get_rows(scan_rows, rows.data() + done, n);
        // A failed read may come back without the X error handler having run. Setting the flag
        // makes end() treat both cases alike, with its message and its check for a resize.
        if (!ok && g.on) trapped_getimage_xerror = 1;
        // end() stands first so that it runs even when the read failed; otherwise the previous
        // error handler would not be restored.
        if (!g.end() || !ok) {
            X_UNLOCK;
            return -1;
        }
        for (int i = 0; i < n; i++) {
            compare_row(rows[done + (size_t)i], scan_rows->data + (size_t)i * scan_rows->bytes_per_line,
                        row_sampled[done + (size_t)i] != 0);
        }
        done += (size_t)n;
    }
    X_UNLOCK;
    return tile_count;
}

// ---------------------------------------------------------------------------
// Tile reads gathered: before each step of a pass the tiles it may read are
// asked for together, so the step waits for the X server once instead of once
// per run of tiles.  A span is a run of tiles of one tile row, read whole.

namespace {

// Tells where the pixels of one span lie in tile_fetch. Its rows are packed, so bpl is the span's
// own width in bytes, not the image's.
struct FetchSpan {
    int ty, tx0, tx1;  // tiles tx0..tx1-1 of tile row ty
    size_t off;        // where its rows start in tile_fetch
    int bpl;
};
std::vector<FetchSpan> fetched;       // of this pass
std::vector<unsigned char> in_fetch;  // per tile: read by a span of this pass
size_t fetch_used = 0;                // bytes of tile_fetch taken this pass

// Called at the start of a pass and once its tiles are copied, because fetched pixels go stale. It
// also resizes in_fetch to the current grid, which can_fetch relies on.
void drop_fetched() {
    fetched.clear();
    in_fetch.assign((size_t)nmax(ntiles, 0), 0);
    fetch_used = 0;
}

bool can_fetch() {
    // The spans are laid out at four bytes per pixel, hence the 32-bit requirement. The size test
    // refuses to work with flags left from another grid.
    return tile_fetch && tile_fetch->obdata && dpy && using_shm && !xform24to32 && !raw_fb && !use_snapfb &&
           bpp == 32 && !login_panel() && (int)in_fetch.size() == ntiles;
}

// Spans for the marked tiles of each row: runs closer than three tiles are
// joined, each widened by a tile at both ends and repeated in the rows above
// and below, where the tile steps look next.  Tiles a span of this pass
// already read are left out.
void fetch_marked() {
    if (!can_fetch() || !tile_has_diff) return;
    std::vector<std::pair<int, int>> runs, spans;
    std::vector<ShmRect> rects;
    // Remembers where this call's spans begin, so that a failed read can take back exactly those.
    const size_t first = fetched.size();
    const size_t cap = (size_t)tile_fetch->bytes_per_line * (size_t)tile_fetch->height;
    size_t off = fetch_used;
    for (int ty = 0; ty < ntiles_y; ty++) {
        runs.clear();
        for (int sy = nmax(ty - 1, 0); sy <= nmin(ty + 1, ntiles_y - 1); sy++) {
            const unsigned char *row = tile_has_diff + (size_t)sy * ntiles_x;
            for (int tx = 0; tx < ntiles_x; tx++) {
                // Ends are exclusive: a marked tile 5 gives the run 4 to 7, that is tiles 4, 5 and
                // 6. Runs from the rows above and below go into the same list.
                if (row[tx]) runs.emplace_back(nmax(tx - 1, 0), nmin(tx + 2, ntiles_x));
            }
        }
        if (runs.empty()) continue;
        // The runs come from up to three rows, and the merge below needs them ordered by start.
        std::sort(runs.begin(), runs.end());
        spans.clear();
        for (const auto &r : runs) {
            // With exclusive ends, the runs 4 to 7 and 9 to 12 meet the limit and become 4 to 12.
            // Two needless tiles are read in exchange for one request fewer.
            if (!spans.empty() && r.first <= spans.back().second + 2) {
                spans.back().second = nmax(spans.back().second, r.second);
            } else {
                spans.push_back(r);
            }
        }
        unsigned char *have = in_fetch.data() + (size_t)ty * ntiles_x;
        const int y = ty * tile_y, h = nmin(tile_y, dpy_y - y);
        for (auto [a, b] : spans) {
            while (a < b && have[a]) a++;
            while (b > a && have[b - 1]) b--;
            const int x = a * tile_x, w = nmin(b * tile_x, dpy_x) - x;
            if (w <= 0 || h <= 0) continue;
            const int bpl = w * 4;
            // Once the store is full, this row's remaining spans are left out; copy_tiles then
            // reads those tiles from the screen itself.
            if (off + (size_t)bpl * (size_t)h > cap) break;
            rects.push_back({x, y, w, h, off});
            fetched.push_back({ty, a, b, off, bpl});
            off += (size_t)bpl * (size_t)h;
        }
    }
    if (rects.empty()) return;
    X_LOCK;
    const bool ok = shm_get_rects(tile_fetch, rects.data(), (int)rects.size());
    X_UNLOCK;
    if (!ok) {  // the reads in place meet the error and handle it
        fetched.resize(first);
        return;
    }
    fetch_used = off;
    // The tiles are flagged after the read succeeded, so after a failure they can still be asked
    // for again.
    for (size_t i = first; i < fetched.size(); i++) {
        const FetchSpan &f = fetched[i];
        memset(in_fetch.data() + (size_t)f.ty * ntiles_x + f.tx0, 1, (size_t)(f.tx1 - f.tx0));
    }
}

// The rows of tiles tx..tx+nt-1 of row ty from a span read this pass.
bool take_fetched(int tx, int ty, int nt, char *&data, int &bpl) {
    // The whole run must lie inside one span. A run split over two spans is not pieced together;
    // the caller reads it directly.
    for (const FetchSpan &f : fetched) {
        if (f.ty != ty || tx < f.tx0 || tx + nt > f.tx1) continue;
        data = tile_fetch->data + f.off + (size_t)(tx - f.tx0) * tile_x * 4;
        bpl = f.bpl;
        return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tiles.

int copy_tiles(int tx, int ty, int nt) {
    // Reads nt tiles from tile (tx, ty) rightwards, compares them with main_fb, copies what
    // changed and records where in tile_region. Returns 1 if something changed, 0 if nothing did
    // or nothing could be done, and -1 if the read failed. Marks of tiles that prove equal are
    // cleared, and tiles not marked before become marked if they differ.
    if (login_panel()) return 0;
    if (!main_fb || !tile_row || nt < 1 || nt > ntiles_x) return 0;
    alloc_copy_tiles_arrays();
    if (!first_line || !last_line || !left_diff || !right_diff) return 0;
    // May be null: with single-tile copying, images for longer runs are not made.
    XImage *img = tile_row[nt];
    if (!img) return 0;

    const int ps = Bpp();
    const int x = tx * tile_x, y = ty * tile_y;
    int size_x = tile_x * nt;
    int width2 = tile_x;
    // The last tile of a run may be cut by the screen edge. With a width of 1000, tiles 30 and 31
    // start at 960, so size_x is 40 and width2 is 40 - 32 = 8.
    if (x + size_x > dpy_x) {
        size_x = dpy_x - x;
        width2 = size_x - (nt - 1) * tile_x;
    }
    const int size_y = y + tile_y > dpy_y ? dpy_y - y : tile_y;
    if (size_x <= 0 || size_y <= 0 || width2 <= 0) return 0;
    const int n0 = tx + ty * ntiles_x;
    // Blackouts are looked up for the first tile alone, which suffices because scan_for_updates
    // copies tiles singly while there are blackouts.
    tile_blackout_t *tb = tbo(n0);
    if (tb && tb->cover == 2) {
        tile_has_diff[n0] = 0;
        return 0;
    }

    char *idata = img->data;
    int ibpl = img->bytes_per_line;
    // Pixels fetched earlier in the pass are used in place; otherwise idata and ibpl keep pointing
    // at the run's own image, which is filled now.
    if (!take_fetched(tx, ty, nt, idata, ibpl)) {
        X_LOCK;
        if (!guarded_read("copy_tile", img, x, y, size_x, size_y)) {
            X_UNLOCK;
            return -1;
        }
        X_UNLOCK;
    }
    // Hidden pixels are blackened in the data just read, before comparing and copying, so they do
    // not reach main_fb.
    if (tb && tb->cover == 1) {
        for (int k = 0; k < tb->count; k++) {
            const blackout_t &b = tb->bo[k];
            for (int r = b.y1; r < b.y2; r++) {
                const int rr = r - y;
                if (rr < 0 || rr >= size_y) continue;
                // The piece is converted from screen to run coordinates and cut to the run's
                // width.
                const int c1 = nmax(b.x1 - x, 0), c2 = nmin(b.x2 - x, size_x);
                if (c2 > c1) memset(idata + (size_t)rr * ibpl + (size_t)c1 * ps, 0, (size_t)(c2 - c1) * ps);
            }
        }
    }

    // In these helpers r is a line within the tile row and t a tile of the run, counted from 1.
    // tile_w gives the narrower width for a cut last tile, so comparisons stay inside the screen.
    auto tile_w = [&](int t) { return t == nt ? width2 : tile_x; };
    auto src_at = [&](int r, int t) { return idata + (size_t)r * ibpl + (size_t)(t - 1) * tile_x * ps; };
    auto dst_at = [&](int r, int t) { return fb_row(y + r) + (size_t)(x + (t - 1) * tile_x) * ps; };

    // First changed line per tile.
    for (int t = 1; t <= nt; t++) first_line[t] = -1;
    // Counts the tiles without a changed line yet; the scan stops as soon as each has one.
    int pending = nt;
    for (int r = 0; r < size_y && pending; r++) {
        for (int t = 1; t <= nt; t++) {
            if (first_line[t] >= 0) continue;
            if (memcmp(src_at(r, t), dst_at(r, t), (size_t)tile_w(t) * ps)) {
                first_line[t] = r;
                pending--;
            }
        }
    }
    int first_min = -1;
    for (int t = 1; t <= nt; t++) {
        // Set for equal tiles too, so the later steps do not read them again.
        tile_tried[n0 + t - 1] = 1;
        if (first_line[t] >= 0 && (first_min < 0 || first_line[t] < first_min)) first_min = first_line[t];
    }
    if (first_min < 0) {
        for (int t = 1; t <= nt; t++) tile_has_diff[n0 + t - 1] = 0;
        return 0;
    }
    for (int t = 1; t <= nt; t++) tile_has_diff[n0 + t - 1] = first_line[t] >= 0 ? 1 : 0;

    // Last changed line per tile.
    int open_tiles = 0;
    for (int t = 1; t <= nt; t++) {
        last_line[t] = first_line[t];
        if (first_line[t] >= 0) open_tiles++;
    }
    // Works upwards from the bottom. last_line equal to first_line means no later change has been
    // found yet, and a tile with a single changed line simply stays that way.
    for (int r = size_y - 1; r > first_min && open_tiles; r--) {
        for (int t = 1; t <= nt; t++) {
            if (first_line[t] < 0 || last_line[t] != first_line[t] || r <= first_line[t]) continue;
            if (memcmp(src_at(r, t), dst_at(r, t), (size_t)tile_w(t) * ps)) {
                last_line[t] = r;
                open_tiles--;
            }
        }
    }
    int last_max = first_min;
    for (int t = 1; t <= nt; t++) {
        if (first_line[t] >= 0 && last_line[t] > last_max) last_max = last_line[t];
    }

    // Edge strips decide whether neighbours must be read.
    // The remote control may set any width: the strips lie inside one tile.
    const int fuzz = tile_fuzz < 0 ? 0 : nmin(tile_fuzz, tile_x);
    for (int t = 1; t <= nt; t++) {
        left_diff[t] = right_diff[t] = 0;
        // A strip width of zero switches off the sideways search for neighbours.
        if (first_line[t] < 0 || fuzz == 0) continue;
        const int tw = tile_w(t);
        const int lw = nmin(fuzz, tw);
        // When the cut last tile is no wider than the strip, the right strip would start at or
        // before its left edge. The screen ends there anyway, so there is no neighbour to look
        // for.
        const bool right_ok = !(t == nt && width2 <= fuzz);
        // The strips must be compared before the copy below, which makes both sides equal.
        for (int r = first_line[t]; r <= last_line[t]; r++) {
            const char *s = src_at(r, t), *d = dst_at(r, t);
            if (!left_diff[t] && memcmp(s, d, (size_t)lw * ps)) left_diff[t] = 1;
            if (right_ok && !right_diff[t]) {
                const size_t off = (size_t)(tw - fuzz) * ps;
                if (memcmp(s + off, d + off, (size_t)fuzz * ps)) right_diff[t] = 1;
            }
            if (left_diff[t] && (right_diff[t] || !right_ok)) break;
        }
    }

    // Copy the changed rows of the whole run into the screen copy.
    int fx = -1, lx = -1;
    const size_t run_bytes = (size_t)size_x * ps;
    // Covers the lines from the earliest to the latest change in the run, at full width. Where a
    // tile did not change, this writes the same bytes again.
    for (int r = first_min; r <= last_max; r++) {
        const char *s = idata + (size_t)r * ibpl;
        char *d = fb_row(y + r) + (size_t)x * ps;
        // For a single tile the changed columns are tracked too, giving hint_updates a tighter
        // rectangle. This has to precede the memcpy of the line.
        if (nt == 1) {
            int f = -1, l = -1;
            for (size_t b = 0; b < run_bytes; b++) {
                if (s[b] != d[b]) {
                    f = (int)(b / ps);
                    break;
                }
            }
            if (f >= 0) {
                // The test comes before the decrement, so the unsigned index reaches 0 and stops
                // without wrapping.
                for (size_t b = run_bytes; b-- > 0;) {
                    if (s[b] != d[b]) {
                        l = (int)(b / ps);
                        break;
                    }
                }
                if (fx < 0 || f < fx) fx = f;
                if (l > lx) lx = l;
            }
        }
        memcpy(d, s, run_bytes);
    }

    for (int t = 1; t <= nt; t++) {
        if (first_line[t] < 0) continue;
        const int n = n0 + t - 1;
        region_t &rg = tile_region[n];
        rg.first_line = (uint16_t)first_line[t];
        rg.last_line = (uint16_t)last_line[t];
        // In a longer run the columns are not tracked, and -1 makes hint_updates use the full tile
        // width.
        rg.first_x = (int16_t)(nt == 1 ? fx : -1);
        rg.last_x = (int16_t)(nt == 1 ? lx : -1);
        rg.top_diff = first_line[t] < fuzz;
        rg.bot_diff = last_line[t] > (size_y - 1) - fuzz;
        rg.left_diff = left_diff[t];
        rg.right_diff = right_diff[t];
        tile_copied[n] = 1;
    }
    return 1;
}

// Looks at tile (x, y) and its neighbour (u, v) in walking direction, with run counting the marked
// tiles in a row so far. Once the run is at least grow_fill long, an unmarked, untried neighbour
// is read; copy_tiles marks it if it changed. A negative result is a failed read.
int island_try(int x, int y, int u, int v, int *run) {
    const int n = x + y * ntiles_x, m = u + v * ntiles_x;
    if (tile_has_diff[n]) (*run)++;
    else *run = 0;
    if (!tile_has_diff[n] || tile_has_diff[m]) return 1;
    if (tile_tried[m] || *run < grow_fill) return 0;
    const int r = copy_tiles(u, v, 1);
    return r < 0 ? r : 1;
}

// Called along a row or column. saw tells that a marked tile has been met and run counts the
// unmarked ones since. With tiles 3 and 6 marked and gaps_fill at least 2, the call for tile 6
// finds run = 2 and tries tiles 5 and 4. Longer gaps are left alone.
int gap_try(int x, int y, int *run, int *saw, int along_x) {
    const int n = x + y * ntiles_x;
    if (!tile_has_diff[n]) {
        if (*saw) (*run)++;
        return 0;
    }
    if (*saw && *run >= 1 && *run <= gaps_fill) {
        for (int k = 1; k <= *run; k++) {
            const int gx = along_x ? x - k : x, gy = along_x ? y : y - k;
            if (tile_tried[gx + gy * ntiles_x]) continue;
            const int r = copy_tiles(gx, gy, 1);
            if (r < 0) return r;
        }
        *run = 0;
        *saw = 1;
        return 1;
    }
    *run = 0;
    *saw = 1;
    return 0;
}

// ---------------------------------------------------------------------------
// One polling pass.

int scan_for_updates(int count_only) {
    // Runs one pass and returns the number of changed tiles, or 0 when a read failed. With
    // count_only set it stops after the sampling: nothing is copied or marked for viewers, and
    // scan_count does not advance.
    if (login_panel()) return 0;
    if (!tile_has_diff || !main_fb || !scanline || ntiles <= 0) return 0;
    // slow_fb is the least time in seconds between two passes; a call that comes too early does
    // nothing.
    if (slow_fb > 0.0) {
        const double now = dnow();
        if (now < last_slow_fb + slow_fb) return 0;
        last_slow_fb = now;
    }
    // Marks live for one pass. They are cleared here rather than at the end, so the result of a
    // pass stays readable until the next begins.
    memset(tile_has_diff, 0, (size_t)ntiles);
    memset(tile_has_xdamage_diff, 0, (size_t)ntiles);
    memset(tile_tried, 0, (size_t)ntiles);
    memset(tile_copied, 0, (size_t)ntiles);
    xdamage_tile_count = 0;
    drop_fetched();

    if (!count_only) {
        // Selects the next entry of scanlines, so 32 passes sample 32 different row offsets.
        scan_count = (scan_count + 1) % 32;
        if (scan_count % 4 == 0) {
            if (subwin) set_offset();
            if (indexed_color) set_colormap(0);
        }
        if (cmap8to24) check_for_multivis();
        if (use_xdamage) {
            if (rawfb_vnc_reflect) collect_non_X_xdamage(-1, -1, -1, -1, 0);
            else collect_xdamage(scan_count, 0);
        }
    }

    scan_in_progress = 1;
    int count = scan_display(scanlines[scan_count], 0);
    if (count < 0) return fail_pass();
    if (use_xdamage && !rawfb_vnc_reflect) collect_xdamage(scan_count, 1);
    if (count_only) {
        scan_in_progress = 0;
        fb_copy_in_progress = 0;
        return count;
    }

    // Adds tiles reported by XDAMAGE in which the sampled row showed no difference. Those holding
    // 2 were counted by scan_display already; the others are counted now.
    if (xdamage_tile_count) {
        for (int n = 0; n < ntiles; n++) {
            if (!tile_has_diff[n] && tile_has_xdamage_diff[n]) {
                tile_has_diff[n] = 1;
                if (tile_has_xdamage_diff[n] == 1) {
                    tile_has_xdamage_diff[n] = 2;
                    count++;
                }
            }
        }
    }

    if (xdamage_self_check() < 0) return fail_pass();
    nap_set(count);

    // While the cursor is drawn, up to four changed tiles do not count as activity, since a cursor
    // lying over a tile corner can touch that many. last_event feeds the screen blank test in
    // nap_check.
    if (count > (show_cursor ? 4 : 0)) last_event = time(nullptr);

    // Full screen or tiles?
    bool full = false;
    const double fs_lim = fs_frac * ntiles;
    // Samples a second set of rows for a better estimate of the changed area. If the count grew by
    // 35 percent or more, from 100 to 135 say, the picture is still incomplete and a third set is
    // sampled. A false result is a failed read.
    auto rescans = [&]() -> bool {
        const int before = count;
        count = scan_display(scanlines[(32 - scan_count) % 32], 1);
        if (count < 0) return false;
        if (count >= 1.35 * before) {
            count = scan_display(scanlines[(39 - scan_count) % 32], 1);
            if (count < 0) return false;
        }
        scan_in_progress = 0;
        return true;
    };
    if (fs_factor) {
        // Between this lower limit and fs_lim a second look decides. With fs_frac 0.75 the lower
        // limit is a tenth of the tiles; with 0.08 it is 0.04 of them, so that it stays below
        // fs_lim.
        const double lower = fs_frac <= 0.1 ? 0.5 * fs_frac * ntiles : 0.1 * ntiles;
        if (count > fs_lim) {
            full = true;
        } else if (count > lower) {
            if (!rescans()) return fail_pass();
            full = count > fs_lim;
        }
    } else if (count > 0.1 * ntiles) {
        // Full-screen reads are not available here, so the rescan just finds more of the changed
        // tiles before copying starts.
        if (!rescans()) return fail_pass();
    }

    if (full) {
        scan_in_progress = 0;
        fb_copy_in_progress = 1;
        const int r = copy_screen();
        // The flag goes down before the failure test, so fail_pass does not report tiles:
        // copy_screen has already marked the rows it managed to copy.
        fb_copy_in_progress = 0;
        if (r < 0) return fail_pass();
        flush_pointer_if_threaded();
        nap_check(count);
        return count;
    }

    scan_in_progress = 0;
    fb_copy_in_progress = 1;
    if (login_panel()) return fail_pass();
    int fail = 0;
    fetch_marked();
    // Runs need an image for each possible length, and their blackouts are not looked up beyond
    // the first tile. If either condition is not met, tiles are copied one at a time.
    if (single_copytile || blackouts || tile_shm_count < ntiles_x) copy_all_tiles(fail);
    else copy_all_tile_runs(fail);
    if (fail) return fail_pass();
    if (login_panel()) {
        count = 0;
    } else {
        copy_tiles_backward_pass(fail);
        if (fail) return fail_pass();
        // Recounted because copying both cleared marks of equal tiles and added marks for
        // neighbours.
        count = count_marked();

        // With more than 2 percent of the tiles changed, a further set of rows is sampled to catch
        // changes the first rows missed.
        if (count > 0.02 * ntiles) {
            scan_in_progress = 1;
            const int r = scan_display(scanlines[(45 - scan_count) % 32], 1);
            scan_in_progress = 0;
            if (r < 0) return fail_pass();
            if (login_panel()) {
                count = 0;
            } else {
                // Asks for the newly marked tiles together; those read earlier in the pass are
                // left out.
                fetch_marked();
                for (int n = 0; n < ntiles; n++) {
                    // Tiles already copied in this pass are skipped, so just the ones the rescan
                    // added are compared.
                    if (tile_has_diff[n] && !tile_copied[n]) {
                        if (copy_tiles(n % ntiles_x, n / ntiles_x, 1) < 0) return fail_pass();
                    }
                }
                count = count_marked();
            }
        }
        if (count > 4 && grow_fill && !login_panel()) {
            fetch_marked();
            if (grow_islands() < 0) return fail_pass();
            count = count_marked();
        }
        if (count > 4 && gaps_fill && !login_panel()) {
            fetch_marked();
            if (fill_tile_gaps() < 0) return fail_pass();
            count = count_marked();
        }
    }
    fb_copy_in_progress = 0;
    drop_fetched();
    flush_pointer_if_threaded();
    // Removes marks from hidden tiles before the rectangles are built, as hint_updates does not
    // look at blackouts.
    if (blackouts && tile_blackout) {
        for (int n = 0; n < ntiles; n++) {
            if (tile_blackout[n].cover == 2) tile_has_diff[n] = 0;
        }
    }
    hint_updates();

    if (use_threads) ping_clients(count);
    else if (saw_ultra_chat || saw_ultra_file) ping_clients(-1);
    else if (count == 0 && use_openssl) ping_clients(0);
    // A negative argument carries the interval in seconds, which tells ping_clients to use it
    // instead of its own.
    if (ping_interval) ping_clients(-nabs(ping_interval));

    nap_check(count);
    return count;
}

// ---------------------------------------------------------------------------
// Polling images.

int shm_create(XShmSegmentInfo *shm, XImage **ximg_ptr, int w, int h, char *name) {
    // Makes an image in shared memory, or in plain memory when sharing is off or the pixels do not
    // come straight from the X server. Returns 1 on success and 0 on failure. With nofb it returns
    // 1 and leaves the image null, so success alone does not mean there is an image.
    reset_shm_record(shm);
    *ximg_ptr = nullptr;
    if (nofb) return 1;
    XImage *xim = nullptr;
    const bool plain = !using_shm || xform24to32 || raw_fb;
    X_LOCK;
    if (plain) {
        const int pad = raw_fb || !dpy ? 32 : BitmapPad(dpy);
        xim = XCreateImage_wr(dpy, default_visual, depth, ZPixmap, 0, nullptr, w, h, pad, 0);
        X_UNLOCK;
        if (!xim) {
            rfbErr("XCreateImage(%s) failed.\n", name);
            if (quiet) fprintf(stderr, "XCreateImage(%s) failed.\n", name);
            return 0;
        }
        // The image is created without data first, because bytes_per_line is settled by that call
        // and gives the size to allocate.
        xim->data = (char *)malloc((size_t)xim->bytes_per_line * xim->height);
        if (!xim->data) {
            rfbErr("XCreateImage(%s) data malloc failed.\n", name);
            if (quiet) fprintf(stderr, "XCreateImage(%s) data malloc failed.\n", name);
            // An image with bitmap_unit -1 is released with free instead of XDestroyImage;
            // shm_clean makes the same distinction.
            if (xim->bitmap_unit == -1) free(xim);
            else XDestroyImage(xim);
            return 0;
        }
        if (flip_byte_order) {
            static int flip_logged = 0;
            // Changes how the image describes its pixels; no data is rearranged.
            xim->byte_order = xim->byte_order == LSBFirst ? MSBFirst : LSBFirst;
            xim->bitmap_bit_order = xim->bitmap_bit_order == LSBFirst ? MSBFirst : LSBFirst;
            if (!flip_logged && !quiet) {
                rfbLog("Changing XImage byte order to %s\n", xim->byte_order == LSBFirst ? "LSBFirst" : "MSBFirst");
            }
            flip_logged = 1;
        }
        *ximg_ptr = xim;
        return 1;
    }
    if (!dpy) {
        X_UNLOCK;
        return 0;
    }
    xim = XShmCreateImage_wr(dpy, default_visual, depth, ZPixmap, nullptr, shm, w, h);
    if (!xim) {
        X_UNLOCK;
        rfbErr("XShmCreateImage(%s) failed.\n", name);
        if (quiet) fprintf(stderr, "XShmCreateImage(%s) failed.\n", name);
        return 0;
    }
    // Owner-only: no other local user may read or change the screen copy.
    shm->shmid = shmget(IPC_PRIVATE, (size_t)xim->bytes_per_line * xim->height, IPC_CREAT | 0600);
    if (shm->shmid == -1) {
        rfbErr("shmget(%s) failed.\n", name);
        rfbLogPerror("shmget");
        XDestroyImage(xim);
        X_UNLOCK;
        return 0;
    }
    shm->shmaddr = xim->data = (char *)shmat(shm->shmid, nullptr, 0);
    if (shm->shmaddr == (char *)-1) {
        rfbErr("shmat(%s) failed.\n", name);
        rfbLogPerror("shmat");
        // XDestroyImage frees a data pointer that is set, and the failed address must not be
        // passed to free.
        xim->data = nullptr;
        XDestroyImage(xim);
        shmctl(shm->shmid, IPC_RMID, nullptr);
        shm->shmid = -1;
        X_UNLOCK;
        return 0;
    }
    shm->readOnly = False;
    if (!XShmAttach_wr(dpy, shm)) {
        rfbErr("XShmAttach(%s) failed.\n", name);
        // Undone in reverse order: the image loses its pointer so that the segment is not freed as
        // heap memory, then the segment is detached and removed, and the record is reset.
        xim->data = nullptr;
        XDestroyImage(xim);
        shmdt(shm->shmaddr);
        shmctl(shm->shmid, IPC_RMID, nullptr);
        reset_shm_record(shm);
        X_UNLOCK;
        return 0;
    }
    // Once the X server has attached too, the segment can be marked for
    // removal: it then goes when both sides let go, even when this process
    // is killed and never gets to delete it.
    XSync(dpy, False);
    // The id stays in the record, since shm_clean uses it to tell a shared image from a plain one.
    shmctl(shm->shmid, IPC_RMID, nullptr);
    X_UNLOCK;
    *ximg_ptr = xim;
    return 1;
}

// Safe to repeat on the same record: the fields go back to -1, so a second call finds nothing to
// do.
void shm_delete(XShmSegmentInfo *shm) {
    if (!shm) return;
    static const bool dbg = getenv("TAMREL_SHM_DEBUG") != nullptr;
    if (dbg) fprintf(stderr, "shm_delete:    %p\n", (void *)shm);
    if (shm->shmaddr != (char *)-1 && shm->shmaddr) shmdt(shm->shmaddr);
    if (shm->shmid != -1) shmctl(shm->shmid, IPC_RMID, nullptr);
    shm->shmid = -1;
    shm->shmaddr = (char *)-1;
}

// The caller holds the X lock.
void shm_clean(XShmSegmentInfo *shm, XImage *xim) {
    // The server must let go first, while the record still names the segment; shm_delete at the
    // end wipes it.
    if (shm && shm->shmid != -1 && dpy) XShmDetach_wr(dpy, shm);
    if (xim && !raw_fb_back_to_X) {
        if (xim->bitmap_unit == -1) {
            free(xim->data);
            free(xim);
        } else {
            // The segment's memory is detached by shm_delete, not freed.
            if (shm && shm->shmid != -1) xim->data = nullptr;
            XDestroyImage(xim);
        }
    }
    shm_delete(shm);
}

// Splits the height into equal strips of at most max bytes, using divisors of dpy_y so that the
// strips cover each row exactly. For 1920 x 1080 at 4 bytes and a limit of 1048576, the factors 2,
// 2 and 2 give 8 strips of 135 rows, 1036800 bytes each.
void set_fs_factor(int max) {
    const long row = (long)Bpp() * dpy_x;
    fs_factor = 0;
    if (dpy_y <= 0 || row <= 0) return;
    if ((long)dpy_y * row <= max) {
        fs_factor = 1;
        return;
    }
    int n = dpy_y, p = 1;
    // Divisors are tried up to 101. If the height has no fitting product among them, fs_factor
    // stays 0 and full-screen reads are off.
    for (int f = 2; f <= 101;) {
        if (n % f == 0) {
            p *= f;
            n /= f;
            if ((long)(dpy_y / p) * row <= max) {
                fs_factor = p;
                return;
            }
        } else {
            f++;
        }
    }
}

// Creates the images for the current screen size and grid. Existing pointers are overwritten
// without being released, so old images must have gone through shm_clean before. A failure of a
// required image ends the program; an optional one is simply left null.
void initialize_polling_images(void) {
    reset_shm_record(&scanline_shm);
    reset_shm_record(&fullscreen_shm);
    reset_shm_record(&snaprect_shm);
    reset_shm_record(&scan_rows_shm);
    reset_shm_record(&tile_fetch_shm);
    scanline = fullscreen = snaprect = scan_rows = tile_fetch = nullptr;
    drop_fetched();
    if (tile_row) {
        for (int k = 1; k <= ntiles_x; k++) tile_row[k] = nullptr;
    }
    if (!nofb && !shm_create(&scanline_shm, &scanline, dpy_x, 1, (char *)"scanline")) clean_up_exit(1);
    // Optional: without it each scan line is its own round trip.
    if (!nofb && using_shm && !xform24to32 && !raw_fb && dpy && tile_y > 0) {
        // Rounded up to one line per tile row, the most that scan_display collects in a pass: 1080
        // rows and 32-pixel tiles need 34.
        const int rows = (dpy_y + tile_y - 1) / tile_y;
        if (!shm_create(&scan_rows_shm, &scan_rows, dpy_x, rows, (char *)"scan_rows") || !scan_rows ||
            !scan_rows->obdata) {
            scan_rows = nullptr;
            reset_shm_record(&scan_rows_shm);
        }
        // Optional too: without it each run of tiles is its own round trip.
        if (bpp == 32 && (!shm_create(&tile_fetch_shm, &tile_fetch, dpy_x, dpy_y, (char *)"tile_fetch") ||
                          !tile_fetch || !tile_fetch->obdata)) {
            tile_fetch = nullptr;
            reset_shm_record(&tile_fetch_shm);
        }
    }

    // Linux gets a limit ten times larger, so more screens are read there in one piece.
    set_fs_factor(strstr(UT.sysname, "Linux") ? 10485760 : 1048576);
    if (fs_frac >= 1.0) {
        fs_factor = 0;
        // A count cannot exceed the number of tiles, so with 1.1 the full-screen limit is out of
        // reach.
        fs_frac = 1.1;
        rfbLog("warning: fullscreen updates are disabled.\n");
    } else if (fs_factor) {
        if (!nofb && !shm_create(&fullscreen_shm, &fullscreen, dpy_x, dpy_y / fs_factor, (char *)"fullscreen")) {
            clean_up_exit(1);
        }
    } else {
        rfbLog("warning: fullscreen updates are disabled.\n");
    }
    if (use_snapfb) {
        if (fs_factor) {
            if (!nofb && !shm_create(&snaprect_shm, &snaprect, dpy_x, dpy_y / fs_factor, (char *)"snaprect")) {
                clean_up_exit(1);
            }
        } else {
            rfbLog("warning: disabling -snapfb mode.\n");
            use_snapfb = 0;
        }
    }

    tile_shm_count = 0;
    single_copytile_count = 0;
    // Makes one image for each run length. Failing at length 1 is fatal, as no tile could be read;
    // failing later falls back to copying single tiles, for which the first image is enough.
    for (int k = 1; k <= ntiles_x && tile_row && tile_row_shm; k++) {
        reset_shm_record(&tile_row_shm[k]);
        if (!nofb && !shm_create(&tile_row_shm[k], &tile_row[k], tile_x * k, tile_y, (char *)"tile_row")) {
            if (k == 1) clean_up_exit(1);
            rfbLog("shm: Error creating shared memory tile-row for len=%d,\n", k);
            rfbLog("shm: reverting to -onetile mode. If this problem persists\n");
            rfbLog("shm: try using the -onetile or -noshm options to limit\n");
            rfbLog("shm: shared memory usage, or run ipcrm(1) to manually\n");
            rfbLog("shm: delete unattached shm segments.\n");
            single_copytile_count = k;
            single_copytile = 1;
        }
        tile_shm_count++;
        // With single-tile copying, longer images would not be used, so the loop ends after the
        // first.
        if (single_copytile) break;
    }
    if (verbose) {
        if (using_shm && !xform24to32) rfbLog("created %d tile_row shm polling images.\n", tile_shm_count);
        else rfbLog("created %d tile_row polling images.\n", tile_shm_count);
    }
}

// ---------------------------------------------------------------------------
// Full-screen reads and snapshots.

int copy_screen(void) {
    // Returns -1 after a failed read and 0 otherwise, also when there is nothing it can do. It
    // marks the copied rows itself, so the caller does not need hint_updates.
    if (!fs_factor || login_panel() || !main_fb || !fullscreen) return 0;
    if (debug_tiles) fprintf(stderr, "copy_screen\n");
    const int h = dpy_y / fs_factor;
    const size_t row = (size_t)dpy_x * Bpp();
    X_LOCK;
    // With an image from shm_fb_image one read does the whole job, and the strip loop with its row
    // copies is skipped.
    XImage *direct = fs_factor == 1 ? shm_fb_image() : nullptr;
    if (direct && !guarded_read("copy_screen", direct, 0, 0, 0, 0)) {
        X_UNLOCK;
        return -1;
    }
    // The rows copied so far go to the viewers also when a later strip fails.
    auto send_rows = [&](int rows) {
        // Blackouts are applied before marking, so the hidden areas are blank by the time the rows
        // are reported.
        for (int i = 0; i < blackouts; i++) zero_fb(blackr[i].x1, blackr[i].y1, blackr[i].x2, blackr[i].y2);
        if (rows > 0) mark_rect_as_modified(0, 0, dpy_x, rows, 0);
    };
    for (int i = 0; i < fs_factor && !direct; i++) {
        // Each strip goes through the same image of h rows and is copied out before the next one
        // overwrites it.
        if (!guarded_read("copy_screen", fullscreen, 0, i * h, 0, 0)) {
            X_UNLOCK;
            send_rows(i * h);
            return -1;
        }
        for (int r = 0; r < h; r++) {
            memcpy(fb_row(i * h + r), fullscreen->data + (size_t)r * fullscreen->bytes_per_line, row);
        }
    }
    X_UNLOCK;
    send_rows(dpy_y);
    return 0;
}

namespace {

// Rows as long as the raw framebuffer's: one read of the whole buffer; a
// clipped view is read through a work buffer and its window copied out.
void snap_raw_whole() {
    // Under xform24to32 the raw pixels still take 3 bytes, although bpp says 32.
    const size_t ps = (xform24to32 && bpp == 32) ? 3 : (size_t)bpp / 8;
    if (dpy_x >= wdpy_x && dpy_y >= wdpy_y) {
        read_raw_fb_whole(snap_fb, (size_t)snap->bytes_per_line * dpy_y);
        return;
    }
    static std::vector<char> work;
    // Sized for the whole raw framebuffer, not just the view. The buffer is kept between calls and
    // grows when needed.
    const size_t n = (size_t)wdpy_x * wdpy_y * ps;
    if (work.size() < n + 4) work.resize(n + 4);
    read_raw_fb_whole(work.data(), n);
    // The window's corner within the raw framebuffer, from the clip offset plus the view offset.
    const size_t x0 = (size_t)(coff_x + off_x), y0 = (size_t)(coff_y + off_y);
    for (int r = 0; r < dpy_y; r++) {
        memcpy(snap_fb + (size_t)r * snap->bytes_per_line, work.data() + ((y0 + r) * wdpy_x + x0) * ps,
               (size_t)dpy_x * ps);
    }
}

}  // namespace

// Fills snap_fb with a snapshot of the whole screen and marks nothing; changes are found later by
// comparing. Returns -1 when a strip could not be read, in which case the strips before it are
// already new.
int copy_snap(void) {
    if (raw_fb) {
        if (!snap_fb || !snap) {
            rfbLog("copy_snap: rawfb mode and null snap fb\n");
            clean_up_exit(1);
        }
        static const bool reset = getenv("SNAPFB_RAWFB_RESET") != nullptr;
        static int raw_count = 0;
        double t = 0.0;
        dtime0(&t);
        if (reset) initialize_raw_fb(1);
        if (raw_fb_full_str && strstr(raw_fb_full_str, "/dev/vcsa")) snap_vcsa_rawfb();
        else if (snap->bytes_per_line == raw_fb_bytes_per_line) snap_raw_whole();
        else copy_raw_fb(snap, 0, 0, dpy_x, dpy_y);
        if (raw_count++ < 5) rfbLog("rawfb copy_snap took: %.5f secs\n", dtime(&t));
        return 0;
    }
    // Without strips or a snapshot buffer there is nothing to do, and this is not treated as an
    // error.
    if (!fs_factor || !snap_fb || !snap || !snaprect) return 0;
    static int first = 1;
    double t = 0.0;
    dtime0(&t);
    const int h = dpy_y / fs_factor;
    const size_t row = (size_t)dpy_x * Bpp();
    X_LOCK;
    for (int i = 0; i < fs_factor; i++) {
        if (!guarded_read("copy_snap", snaprect, 0, i * h, 0, 0)) {
            X_UNLOCK;
            return -1;
        }
        for (int r = 0; r < h; r++) {
            memcpy(snap_fb + (size_t)(i * h + r) * snap->bytes_per_line,
                   snaprect->data + (size_t)r * snaprect->bytes_per_line, row);
        }
    }
    X_UNLOCK;
    if (first) rfbLog("copy_snap: time for -snapfb snapshot: %.3f sec\n", dtime(&t));
    first = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Naps and keep-alives.

char *get_load(void) {
    // The text lives in this static buffer, so the next call overwrites it. At most 60 bytes are
    // read, leaving room for the terminator, and "unknown" stands in when the file gives nothing.
    static char buf[64];
    memset(buf, 0, sizeof buf);
    FILE *f = fopen("/proc/loadavg", "r");
    if (f) {
        const size_t n = fread(buf, 1, 60, f);
        fclose(f);
        buf[n] = '\0';
        char *nl = strchr(buf, '\n');
        if (nl) *nl = '\0';
    }
    if (!buf[0]) strcpy(buf, "unknown");
    return buf;
}

// Sleeps ms milliseconds in split slices and stops early once user input has arrived, which it
// notices between slices.
void nap_sleep(int ms, int split) {
    if (split <= 0) return;
    const int input = got_user_input, local = got_local_pointer_input;
    // Each slice is split into seconds and microseconds: 20000 ms in 8 slices is 2.5 s each, so
    // sec is 2 and usec 2500000 % 1000000 = 500000.
    const long sec = (ms / 1000) / split;
    const long usec = ((long)ms * 1000 / split) % 1000000;
    for (int i = 0; i < split; i++) {
        if (sec) sleep((unsigned)sec);
        usleep((useconds_t)usec);
        // Without threads, client messages are handled between slices; otherwise input could not
        // arrive during the nap. After the last slice the main loop takes over again.
        if (i < split - 1 && !use_threads) rfbPE(-1);
        if (got_user_input != input || got_local_pointer_input != local) break;
    }
}

// Called at the end of a pass with its tile count. The count is added up even when naps are
// disabled, since nap_set reads and clears the sum once per 32 passes.
void nap_check(int tile_cnt) {
    nap_diff_count += tile_cnt;
    if (!take_naps) return;
    const time_t now = time(nullptr);
    static int ms = 0;
    static int load_msgs = 0;
    static char load[64] = "";
    auto report = [&](const char *fmt, int v) {
        if (debug_tiles <= 1) return;
        // The load is read again for every fifth message and reused in between.
        if (load_msgs++ % 5 == 0) snprintf(load, sizeof load, "%s", get_load());
        fprintf(stderr, fmt, v, load);
    };
    if (screen_blank > 0) {
        // Worked out once per run. TAMREL_SB_FACTOR stretches the 2000 ms, so 0.5 gives 1000; a
        // value of zero or below is ignored.
        if (!ms) {
            ms = 2000;
            const char *s = getenv("TAMREL_SB_FACTOR");
            if (s) {
                const double f = atof(s);
                if (f * 2000 > 0) ms = (int)(f * 2000);
            }
        }
        // If no viewer has been sent data for longer than screen_blank, the nap is twice as long
        // as when merely the screen has been still.
        if (since_fb_sent(now) > screen_blank) {
            report("screen blank sleep1: %d ms / 16, load: %s\n", 2 * ms);
            nap_sleep(2 * ms, 16);
            return;
        }
        if (now - last_event > screen_blank) {
            report("screen blank sleep2: %d ms / 8, load: %s\n", ms);
            nap_sleep(ms, 8);
            return;
        }
    }
    if (naptile && nap_ok && tile_cnt < naptile) {
        // Both kinds of input must be more than 3 seconds old. Recent input withdraws the
        // permission altogether, so naps wait until nap_set grants it again.
        if (now - last_input > 3 && now - last_local_input > 3) {
            // The nap grows with waitms up to a ceiling: a waitms of 20 gives 80 ms, and from 375
            // on it stays at 1500.
            const int t = nmin(napmax, napfac * waitms);
            report("nap_check sleep: %d ms / 1, load: %s\n", t);
            // The nap ends early when the X server reports something, screen
            // damage above all: naps cut the polling, not the answer to a change.
            if (!use_threads && screen && dpy) wait_for_work(t);
            else nap_sleep(t, 1);
        } else {
            nap_ok = 0;
        }
    }
}

// Keeps quiet connections alive. A positive tile_cnt means real data is going out, so just the
// time is noted. Zero sends something after more than 5 seconds of silence, and a negative value
// gives the interval itself: -30 sends once 30 seconds have passed.
void ping_clients(int tile_cnt) {
    static time_t last_send = 0;
    if (rfbMaxClientWait < 20000) {
        rfbMaxClientWait = 20000;
        rfbLog("reset rfbMaxClientWait to %d msec.\n", rfbMaxClientWait);
    }
    const time_t now = time(nullptr);
    if (tile_cnt > 0) {
        last_send = now;
        return;
    }
    const bool due = tile_cnt == 0 ? now > last_send + 5 : now >= last_send - tile_cnt;
    if (!due) return;
    // Marking a single pixel makes viewers receive an update although nothing changed. force is
    // set so that the rectangle bypasses the scaler, which has nothing to recompute.
    mark_rect_as_modified(0, 0, 1, 1, 1);
    last_send = now;
}
