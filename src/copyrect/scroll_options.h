#ifndef TAMREL_COPYRECT_SCROLL_OPTIONS_H
#define TAMREL_COPYRECT_SCROLL_OPTIONS_H
// Scroll detection options: the forms the recorder and the detection use,
// built from the option strings at start-up and on remote-control changes.

#include <X11/Xlib.h>

#include <cstdint>

extern const char scroll_copyrect_str0[];  // built-in -scr_parms

// Application lists from -scr_inc and -scr_skip (null-terminated, or null).
extern char **scroll_good_all, **scroll_good_key, **scroll_good_mouse;
extern char **scroll_skip_all, **scroll_skip_key, **scroll_skip_mouse;
// -scr_keys: element 0 the mode (1 exclude, 0 include), then keysyms, then 0.
extern uint64_t *scroll_key_list;
extern char **scroll_term;  // -scr_term, null for "none"
extern int max_keyrepeat_lo, max_keyrepeat_hi;

// -scr_parms: margins near a scroll bar and the waits of the detection.
extern int scrollcopyrect_top, scrollcopyrect_bot, scrollcopyrect_left, scrollcopyrect_right;
extern double scr_key_time, scr_key_persist, scr_key_bdpush_time;
extern double scr_mouse_time, scr_mouse_persist, scr_mouse_bdpush_time, scr_mouse_pointer_delay, scr_mouse_maxtime;

// Keys that scroll in most applications: Linefeed, Return, KP_Enter, the
// arrows (also on the keypad) and j k d u z n p in either case.
int xrecord_scroll_keysym(KeySym keysym);
void parse_scroll_copyrect_str(const char *str);
void initialize_scroll_keys(void);
void destroy_str_list(char **list);

#endif
