#ifndef TAMREL_COPYRECT_XRECORD_H
#define TAMREL_COPYRECT_XRECORD_H
// X RECORD scroll recorder and scroll detection.

#include <X11/Xlib.h>

#include "enums.h"
#include "scroll_options.h"
#include "scrollevent_t.h"

extern int trapped_record_xerror;
extern XErrorEvent *trapped_record_xerror_event;
extern int xrecording;
extern int xserver_grabbed;
extern int use_xrecord;
extern int xrecord_set_by_keys, xrecord_set_by_mouse;
extern KeySym xrecord_keysym;

extern Window xrecord_ptr_window, xrecord_wm_window, xrecord_focus_window;
extern char xrecord_name_info[2048];
extern double xrecord_start;

int check_xrecord(void);
void shutdown_xrecord(void);
// Reads pending grab data; the caller holds the X lock.
void check_xrecord_grabserver(void);
int xrecord_skip_button(int new_mask, int old_mask);
// The scroll recording's data connection (null when not recording).
Display *xrecord_data_display(void);
// Its control connection (null when none).
Display *xrecord_control_display(void);
void check_xrecord_reset(int force);
void initialize_xrecord(void);
void zerodisp_xrecord(void);
void xrecord_watch(int start, int setby);
void set_scrollcopyrect_mode(char *str);
void initialize_scroll_matches(void);
void initialize_scroll_term(void);
void initialize_max_keyrepeat(void);
void parse_scroll_copyrect(void);
int xrecord_skip_keysym(KeySym keysym);
int trap_record_xerror(Display *d, XErrorEvent *error);

#endif
