#ifndef TAMREL_COPYRECT_WIREFRAME_H
#define TAMREL_COPYRECT_WIREFRAME_H
// Wireframe window moves: a dragged window is followed as an outline and
// sent at the release as one copy of its unobscured part.

#include <X11/Xlib.h>

extern const char wireframe_str_default[];
extern unsigned long wireframe_shade;
extern int wireframe_lw;
extern double wireframe_frac;
extern int wireframe_top, wireframe_bot, wireframe_left, wireframe_right;
extern const char *wireframe_mods;  // nullptr none, "all", or one modifier name
extern double wireframe_t1, wireframe_t2, wireframe_t3, wireframe_t4;

extern int wireframe_in_progress;
extern double last_wireframe;
extern Window last_get_wm_frame;
extern double last_get_wm_frame_time;
extern double last_copyrect_fix;

// One saved edge of the outline.
typedef struct saveline {
    int x0, y0, x1, y1;
    int shift;  // 0 top or left edge, 1 bottom or right
    int vert;   // 0 horizontal, 1 vertical
    int saved;
    char *data;
} saveline_t;

int check_wireframe(void);
int get_wm_frame_pos(int *px, int *py, int *x, int *y, int *w, int *h, Window *frame, Window *win);
int near_wm_edge(int x, int y, int w, int h, int px, int py);
void draw_box(int x, int y, int w, int h, int restore);
// Called by the pointer code as a viewer's button goes down, before it is
// injected: remembers where the frame under the pointer was.
void wireframe_note_press(void);
void parse_wireframe(void);
void set_wirecopyrect_mode(char *str);

#endif
