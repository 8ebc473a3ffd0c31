#ifndef TAMREL_SCREEN_SCAN_H
#define TAMREL_SCREEN_SCAN_H
// Tile scan, polling images, full-screen reads and naps.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <ctime>

#include "scale.h"

// What changed inside one tile at its last change (rows and columns are
// relative to the tile; columns -1 when not determined).
typedef struct tile_change_region {
    uint16_t first_line, last_line;
    int16_t first_x, last_x;
    uint16_t left_diff, right_diff;
    uint16_t top_diff, bot_diff;
} region_t;

// One changed rectangle in screen coordinates.
typedef struct hint {
    int x, y, w, h;
} hint_t;

// Tile grid.
extern int tile_x, tile_y, ntiles_x, ntiles_y, ntiles;
extern unsigned char *tile_has_diff, *tile_tried, *tile_copied, *tile_has_xdamage_diff;
extern region_t *tile_region;
extern hint_t *hint_list;
extern const int scanlines[32];

// Pass state.
extern int scan_count;
extern int scan_in_progress;
extern int fb_copy_in_progress;
extern int xdamage_tile_count;
extern int xd_do_check, xd_samples, xd_misses;
extern double g_now;               // time of the current scanline comparison
extern time_t last_local_input;    // whole seconds of the last local pointer input

// Polling images.  tile_row and tile_row_shm have ntiles_x + 1 entries; entry
// k (1..ntiles_x) is the image for a run of k tiles.
extern XImage *scanline, *fullscreen, *snaprect;
extern XShmSegmentInfo scanline_shm, fullscreen_shm, snaprect_shm;
// One row per tile row: a pass's scan lines read in one batch (null when
// reads cannot go through shared memory; scanline is used then).
extern XImage *scan_rows;
extern XShmSegmentInfo scan_rows_shm;
// The whole screen's size: the tiles of one step of a pass read in one batch
// (null when reads cannot go through shared memory).
extern XImage *tile_fetch;
extern XShmSegmentInfo tile_fetch_shm;
extern XImage **tile_row;
extern XShmSegmentInfo *tile_row_shm;
extern int tile_shm_count;
extern int single_copytile_count;
extern int fs_factor;
extern int nap_ok;
extern int nap_diff_count;

void initialize_tiles(void);
void free_tiles(void);
int scan_for_updates(int count_only);
int scan_display(int ystart, int rescan);
int copy_tiles(int tx, int ty, int nt);
// Reads a rectangle into img under the image-read error trap (X lock held);
// false when an X error or a screen-size change interrupted it.
bool guarded_read(const char *name, XImage *img, int x, int y, int w, int h);
int island_try(int x, int y, int u, int v, int *run);
int gap_try(int x, int y, int *run, int *saw, int along_x);

void initialize_polling_images(void);
int shm_create(XShmSegmentInfo *shm, XImage **ximg_ptr, int w, int h, char *name);
void shm_delete(XShmSegmentInfo *shm);
void shm_clean(XShmSegmentInfo *shm, XImage *xim);
void set_fs_factor(int max);
int copy_screen(void);
int copy_snap(void);
void nap_check(int tile_cnt);
void nap_sleep(int ms, int split);
void ping_clients(int tile_cnt);
char *get_load(void);

#endif
