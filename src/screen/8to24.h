#ifndef TAMREL_SCREEN_8TO24_H
#define TAMREL_SCREEN_8TO24_H
// The 8-to-24-bit view of multi-depth displays: windows of other depths or
// colormaps drawn through their own colours into a TrueColor view.

#include <X11/Xlib.h>
#include <rfb/rfb.h>

typedef struct {
    Window win;
    Window top;
    int depth;
    int x, y;
    int w, h;
    int map_state;
    Colormap cmap;
    int map_installed;
    int fetched;
    double last_fetched;
    sraRegionPtr clip_region;
} window8bpp_t;

enum mark_8bpp_modes { MARK_8BPP_ALL = 0, MARK_8BPP_POINTER = 1, MARK_8BPP_TOP = 2 };

#define MAX_8BPP_WINDOWS 64
extern window8bpp_t windows_8bpp[MAX_8BPP_WINDOWS];
extern int multivis_count, multivis_24count;
extern int db24, xgetimage_8to24, level2_8to24;
extern double poll_8to24_delay, cache_win;
extern Colormap root_cmap;

// The window reads the view makes, replaceable by tests.
struct cmap8to24_layer {
    // XGetWindowAttributes under the X error trap; 0 when the window is gone.
    int (*attributes)(Window win, XWindowAttributes *attr);
    // XGetSubImage under the trap into dest at (0, 0); 0 on failure.
    int (*sub_image)(Window win, int x, int y, int w, int h, XImage *dest);
    // XQueryColors under the trap; 0 on failure.
    int (*query_colors)(Colormap cmap, XColor *colors, int n);
    // The window's origin in the served window; 0 on failure.
    int (*origin)(Window win, int *x, int *y);
};
extern cmap8to24_layer cmap8to24_io;
extern const cmap8to24_layer cmap8to24_io_system;

// Redraws the view over the rectangle (right and bottom exclusive).
void bpp8to24(int x1, int y1, int x2, int y2);
// Finds, polls and marks windows of other depths (once per scan pass).
void check_for_multivis(void);
void mark_8bpp(int mode);
void set_root_cmap(void);
int check_depth(Window win, Window top, int doall);
int check_depth_win(Window win, Window top, XWindowAttributes *attr);
int get_8bpp_regions(int validate);
void do_8bpp_region(int n, sraRegionPtr mark);
void set_poll_fb(void);
// Reads the settings string (or the environment when there is none).
void parse_8to24(void);

#endif
