/*
 * Declares console calls in terms of Xlib and LibVNCServer types, so that callers compile
 * unchanged on X11. The definitions report failure or nothing found.
 */
#ifndef TAMREL_CORE_MACOSX_H
#define TAMREL_CORE_MACOSX_H
// Stand-ins of the macOS console back end; never active on this platform.

#include <X11/Xlib.h>
#include <rfb/rfb.h>

void macosx_log(char *text);
void macosx_event_loop(void);
char *macosx_console_guess(char *str, int *fd);
void macosx_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void macosx_pointer_command(int mask, int x, int y, rfbClientPtr client);
char *macosx_get_fb_addr(void);
int macosx_get_cursor(void);
int macosx_get_cursor_pos(int *x, int *y);
void macosx_send_sel(char *str, int len);
void macosx_set_sel(char *str, int len);
int macosx_valid_window(Window w, XWindowAttributes *a);
// Shaped like XQueryTree, where a zero Status means failure. The definition returns 0 without
// writing the four results, so callers must test the status before reading them.
Status macosx_xquerytree(Window w, Window *root_return, Window *parent_return,
                         Window **children_return, unsigned int *nchildren_return);
void macosx_add_mapnotify(Window win, int level, int map);
void macosx_add_visnotify(Window win, int level, int obscured);
void macosx_add_create(Window win, int level);
void macosx_add_destroy(Window win, int level);
int macosx_checkevent(XEvent *ev);

#endif
