#include "scan.h"

#include <X11/Xutil.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "options.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "util.h"
#include "xinerama.h"
#include "xrandr.h"
#include "xwrappers.h"

int tile_x = 32, tile_y = 32, ntiles_x = 0, ntiles_y = 0, ntiles = 0;

XImage *scanline = nullptr, *fullscreen = nullptr, *snaprect = nullptr;
// A record without a segment holds the id -1 and the address -1.
XShmSegmentInfo scanline_shm = {0, -1, (char *)-1, False};
XShmSegmentInfo fullscreen_shm = {0, -1, (char *)-1, False};
XShmSegmentInfo snaprect_shm = {0, -1, (char *)-1, False};
XImage **tile_row = nullptr;
XShmSegmentInfo *tile_row_shm = nullptr;
int tile_shm_count = 0;
int single_copytile_count = 0;
int fs_factor = 0;
int nap_ok = 0;
int fb_copy_in_progress = 0;

int scaling_copyrect = 1;
int damage_time = 0, damage_delay = 0;

namespace {

// The whole-screen image the interim scan compares against main_fb.
XImage *scan_image = nullptr;

void free_scan_image() {
    if (!scan_image) return;
    if (scan_image->bitmap_unit == -1 || !dpy) {
        free(scan_image->data);
        free(scan_image);
    } else {
        XDestroyImage(scan_image);
    }
    scan_image = nullptr;
}

// Reads the served area into scan_image; false when the read failed or
// the screen changed size meanwhile.  The caller holds the X lock.
bool read_whole_screen() {
    if (dpy_x <= 0 || dpy_y <= 0 || bpp <= 0) return false;
    if (scan_image && (scan_image->width != dpy_x || scan_image->height != dpy_y ||
                       scan_image->bits_per_pixel != bpp)) {
        free_scan_image();
    }
    if (!scan_image) {
        const int bpl = dpy_x * (bpp / 8);
        char *data = (char *)calloc((size_t)bpl * dpy_y, 1);
        if (!data) return false;
        scan_image = XCreateImage_wr(dpy, default_visual, depth, ZPixmap, 0, data, dpy_x, dpy_y, bpp, bpl);
        if (!scan_image) {
            free(data);
            return false;
        }
    }
    const bool guarded = subwin || xrandr;
    XErrorHandler old = nullptr;
    if (guarded && dpy) {
        trapped_getimage_xerror = 0;
        old = XSetErrorHandler(trap_getimage_xerror);
        if (check_xrandr_event((char *)"scan-set")) {
            XSetErrorHandler(old);
            return false;
        }
    }
    copy_image(scan_image, 0, 0, dpy_x, dpy_y);
    if (guarded && dpy) {
        XSync(dpy, False);
        XSetErrorHandler(old);
        if (trapped_getimage_xerror) {
            trapped_getimage_xerror = 0;
            check_xrandr_event((char *)"scan-chk");
            return false;
        }
    }
    return true;
}

}  // namespace

void initialize_tiles(void) {
    free_tiles();
    ntiles_x = (dpy_x - 1) / tile_x + 1;
    ntiles_y = (dpy_y - 1) / tile_y + 1;
    if (dpy_x <= 0 || dpy_y <= 0) ntiles_x = ntiles_y = 0;
    ntiles = ntiles_x * ntiles_y;
    tile_row = (XImage **)calloc((size_t)ntiles_x + 1, sizeof(XImage *));
    tile_row_shm = (XShmSegmentInfo *)calloc((size_t)ntiles_x + 1, sizeof(XShmSegmentInfo));
    if (tile_row_shm) {
        for (int i = 0; i <= ntiles_x; i++) {
            tile_row_shm[i].shmid = -1;
            tile_row_shm[i].shmaddr = (char *)-1;
        }
    }
}

void free_tiles(void) {
    free(tile_row);
    tile_row = nullptr;
    free(tile_row_shm);
    tile_row_shm = nullptr;
}

// Interim poll until the tile scan lands: the whole served area is read and
// every 32x32 tile that differs from main_fb is copied and marked.
int scan_for_updates(int count_only) {
    if (!screen || !main_fb || nofb || dpy_x <= 0 || dpy_y <= 0) return 0;
    // Colour-mapped displays: follow changes of the map every fourth pass.
    static int pass = 0;
    if (indexed_color && pass++ % 4 == 0) set_colormap(0);
    X_LOCK;
    const bool ok = read_whole_screen();
    X_UNLOCK;
    if (!ok) return 0;
    const int ps = bpp / 8;
    int changed = 0;
    fb_copy_in_progress = 1;
    for (int ty = 0; ty < dpy_y; ty += tile_y) {
        const int th = ty + tile_y > dpy_y ? dpy_y - ty : tile_y;
        for (int tx = 0; tx < dpy_x; tx += tile_x) {
            const int tw = tx + tile_x > dpy_x ? dpy_x - tx : tile_x;
            bool diff = false;
            for (int r = 0; r < th && !diff; r++) {
                const char *src = scan_image->data + (size_t)(ty + r) * scan_image->bytes_per_line + tx * ps;
                const char *dst = main_fb + (size_t)(ty + r) * main_bytes_per_line + tx * ps;
                diff = memcmp(src, dst, (size_t)tw * ps) != 0;
            }
            if (!diff) continue;
            changed++;
            if (count_only) continue;
            for (int r = 0; r < th; r++) {
                memcpy(main_fb + (size_t)(ty + r) * main_bytes_per_line + tx * ps,
                       scan_image->data + (size_t)(ty + r) * scan_image->bytes_per_line + tx * ps, (size_t)tw * ps);
            }
            mark_rect_as_modified(tx, ty, tx + tw, ty + th, 0);
        }
    }
    fb_copy_in_progress = 0;
    return changed;
}

void initialize_polling_images(void) {}

void shm_delete(XShmSegmentInfo *shm) {
    if (!shm) return;
    if (shm->shmaddr != (char *)-1 && shm->shmaddr) shmdt(shm->shmaddr);
    if (shm->shmid != -1) shmctl(shm->shmid, IPC_RMID, nullptr);
    shm->shmid = -1;
    shm->shmaddr = (char *)-1;
}

void shm_clean(XShmSegmentInfo *, XImage *) {}

int copy_screen(void) {
    if (!main_fb || !screen || nofb) return 0;
    X_LOCK;
    const bool ok = read_whole_screen();
    if (ok) {
        for (int r = 0; r < dpy_y; r++) {
            memcpy(main_fb + (size_t)r * main_bytes_per_line, scan_image->data + (size_t)r * scan_image->bytes_per_line,
                   (size_t)dpy_x * (bpp / 8));
        }
    }
    X_UNLOCK;
    if (!ok) return -1;
    mark_rect_as_modified(0, 0, dpy_x, dpy_y, 0);
    return 0;
}

int copy_snap(void) { return 0; }

void nap_sleep(int ms, int split) {
    if (split < 1) split = 1;
    const int slice = ms / split;
    for (int i = 0; i < split; i++) {
        usleep((useconds_t)slice * 1000);
        if (screen && screen->clientHead) rfbPE(-1);
        if (got_user_input) break;
    }
}

void mark_rect_as_modified(int x1, int y1, int x2, int y2, int) {
    if (damage_time != 0) {
        if (time(nullptr) <= damage_time + damage_delay) return;
        if (!quiet) rfbLog("damaging turned off.\n");
        damage_time = 0;
        damage_delay = 0;
    }
    mark_wrapper(x1, y1, x2, y2);
}

void mark_wrapper(int x1, int y1, int x2, int y2) {
    if (!screen) return;
    rfbMarkRectAsModified(screen, x1, y1, x2, y2);
}

void scale_and_mark_rect(int X1, int Y1, int X2, int Y2, int mark) {
    if (mark) mark_wrapper(X1, Y1, X2, Y2);
}

void rotate_coords(int x, int y, int *xo, int *yo, int, int) {
    *xo = x;
    *yo = y;
}

void rotate_coords_inverse(int x, int y, int *xo, int *yo, int, int) {
    *xo = x;
    *yo = y;
}

void parse_scale_string(char *, double *factor_x, double *factor_y, int *scaling_, int *blend, int *nomult4,
                        int *pad, int *interpolate, int *numer, int *denom, int, int) {
    *factor_x = 1.0;
    *factor_y = 1.0;
    *scaling_ = 0;
    *blend = 1;
    *nomult4 = 0;
    *pad = 0;
    *interpolate = 0;
    *numer = 0;
    *denom = 0;
}

int parse_rotate_string(char *, int *mode) {
    if (mode) *mode = 0;
    return 0;
}

int scale_round(int len, double fac) {
    int r = (int)(len * fac + 0.000001);
    return r < 1 ? 1 : r;
}
