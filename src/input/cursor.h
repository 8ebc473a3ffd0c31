#ifndef TAMREL_INPUT_CURSOR_H
#define TAMREL_INPUT_CURSOR_H
// Cursor shapes, positions and modes.

#include <cstdint>
#include <ctime>
#include <rfb/rfb.h>

// One built-in or cached cursor shape.
typedef struct cursor_info {
    char *data;  // wx * wy characters, "x" set, blank clear (the source)
    char *mask;  // the pixels that belong to the shape
    int wx, wy;
    int sx, sy;  // hot spot
    int reverse; // 0: foreground white, mask-only black; else the opposite
    rfbCursorPtr rfb;
} cursor_info_t;

enum cursor_names {
    CURS_EMPTY = 0,
    CURS_DOT,
    CURS_ARROW,
    CURS_WARROW,
    CURS_ROOT,
    CURS_WM,
    CURS_TERM,
    CURS_PLUS,
    CURS_DYN1,
    CURS_DYN16 = CURS_DYN1 + 15,
};
#define CURS_MAX 32

extern cursor_info_t *cursors[CURS_MAX];
extern time_t curs_times[CURS_MAX];
extern uint32_t curs_index[CURS_MAX];
extern int last_cursor, last_index;

extern int cursor_x, cursor_y;  // last injected pointer position (screen coordinates)
extern int show_multiple_cursors;
extern int alt_arrow_max;       // number of -arrow shapes
extern int xfixes_first_initialized;
extern int got_xfixes_cursor_notify;
extern double scale_cursor_fac_x, scale_cursor_fac_y;
extern int scaling_cursor, scaling_cursor_blend, scaling_cursor_interpolate;

// Shapes.
void setup_cursors_and_push(void);
void set_rfb_cursor(int which);
void set_no_cursor(void);
void set_warrow_cursor(void);
void initialize_xfixes(void);
int get_exact_cursor(void);
int store_cursor(int serial, uint32_t *data, int w, int h, int cbpp, int xhot, int yhot);
rfbCursorPtr pixels2curs(uint32_t *pixels, int w, int h, int xhot, int yhot, int Bpp);
void free_rfb_cursor(rfbCursorPtr c);
int get_cursor_serial(int mode);

// Choice and modes.
int known_cursors_mode(char *s);
void initialize_cursors_mode(void);
int get_which_cursor(void);
int set_cursor(int x, int y, int which);
void first_cursor(void);
void set_cursor_was_changed(rfbScreenInfoPtr s);
void disable_cursor_shape_updates(rfbScreenInfoPtr s);
void restore_cursor_shape_updates(rfbScreenInfoPtr s);
int cursor_noshape_updates_clients(rfbScreenInfoPtr s);
int cursor_shape_updates_clients(rfbScreenInfoPtr s);
int cursor_pos_updates_clients(rfbScreenInfoPtr s);

// Position and drawn cursors.
int check_x11_pointer(void);
void cursor_position(int x, int y, rfbClientPtr client);
void save_under_cursor_buffer(rfbClientPtr client);
void draw_cursor(rfbClientPtr client);
void restore_under_cursor_buffer(rfbClientPtr client);

#endif
