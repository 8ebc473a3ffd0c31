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

int check_xrecord(void);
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
