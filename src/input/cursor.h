#ifndef TAMREL_INPUT_CURSOR_H
#define TAMREL_INPUT_CURSOR_H
// Cursor shapes, positions and modes.

#include <cstdint>
#include <rfb/rfb.h>

extern int cursor_x, cursor_y;

int check_x11_pointer(void);
void cursor_position(int x, int y, rfbClientPtr client);
int set_cursor(int x, int y, int which);
int get_which_cursor(void);
int store_cursor(int serial, uint32_t *data, int w, int h, int cbpp, int xhot, int yhot);
void set_warrow_cursor(void);
void setup_cursors_and_push(void);
int known_cursors_mode(char *s);
void initialize_cursors_mode(void);
void disable_cursor_shape_updates(rfbScreenInfoPtr s);
void restore_cursor_shape_updates(rfbScreenInfoPtr s);

#endif
