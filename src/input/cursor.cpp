#include "cursor.h"

#include <cstring>

int cursor_x = 0, cursor_y = 0;

int check_x11_pointer(void) { return 0; }
void cursor_position(int, int, rfbClientPtr) {}
int set_cursor(int, int, int) { return 0; }
int get_which_cursor(void) { return 0; }
int store_cursor(int, uint32_t *, int, int, int, int, int) { return 0; }
void set_warrow_cursor(void) {}
void setup_cursors_and_push(void) {}
int known_cursors_mode(char *s) {
    if (!s) return 0;
    static const char *const modes[] = {"default", "arrow", "some", "most", "none"};
    for (const char *m : modes) {
        if (!strcmp(s, m)) return 1;
    }
    return s[0] == 'X';
}
void initialize_cursors_mode(void) {}
void disable_cursor_shape_updates(rfbScreenInfoPtr) {}
void restore_cursor_shape_updates(rfbScreenInfoPtr) {}
