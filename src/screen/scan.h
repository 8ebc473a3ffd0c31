#ifndef TAMREL_SCREEN_SCAN_H
#define TAMREL_SCREEN_SCAN_H
// Tile scan, polling images and change marking.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

// Tile grid.
extern int tile_x, tile_y, ntiles_x, ntiles_y, ntiles;

// Polling images.  tile_row and tile_row_shm have ntiles_x + 1 entries; entry
// k (1..ntiles_x) is the image for a run of k tiles.
extern XImage *scanline, *fullscreen, *snaprect;
extern XShmSegmentInfo scanline_shm, fullscreen_shm, snaprect_shm;
extern XImage **tile_row;
extern XShmSegmentInfo *tile_row_shm;
extern int tile_shm_count;
extern int single_copytile_count;
extern int fs_factor;
extern int nap_ok;
extern int fb_copy_in_progress;

// Change marking, scaling and rotation.
extern int scaling_copyrect;
extern int damage_time, damage_delay;

void initialize_tiles(void);
void free_tiles(void);
int scan_for_updates(int count_only);

void initialize_polling_images(void);
void shm_delete(XShmSegmentInfo *shm);
void shm_clean(XShmSegmentInfo *shm, XImage *xim);
int copy_screen(void);
int copy_snap(void);
void nap_sleep(int ms, int split);

void mark_rect_as_modified(int x1, int y1, int x2, int y2, int force);
void mark_wrapper(int x1, int y1, int x2, int y2);
void scale_and_mark_rect(int X1, int Y1, int X2, int Y2, int mark);
void rotate_coords(int x, int y, int *xo, int *yo, int dxi, int dyi);
void rotate_coords_inverse(int x, int y, int *xo, int *yo, int dxi, int dyi);
void parse_scale_string(char *str, double *factor_x, double *factor_y, int *scaling_, int *blend, int *nomult4,
                        int *pad, int *interpolate, int *numer, int *denom, int w_in, int h_in);
int parse_rotate_string(char *str, int *mode);
int scale_round(int len, double fac);

#endif
