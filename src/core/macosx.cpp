/*
 * Gives the macOS console calls bodies for an X11 platform. Only the log call has an effect; the
 * others do nothing, and those with a result return null or 0 and leave their output arguments
 * unwritten.
 */
#include "macosx.h"

// Passed as an argument to "%s", so a percent sign in the text is printed as it stands.
void macosx_log(char *text) { rfbLog("%s", text); }
void macosx_event_loop(void) {}
char *macosx_console_guess(char *, int *) { return nullptr; }
void macosx_key_command(rfbBool, rfbKeySym, rfbClientPtr) {}
void macosx_pointer_command(int, int, int, rfbClientPtr) {}
char *macosx_get_fb_addr(void) { return nullptr; }
int macosx_get_cursor(void) { return 0; }
int macosx_get_cursor_pos(int *, int *) { return 0; }
void macosx_send_sel(char *, int) {}
void macosx_set_sel(char *, int) {}
int macosx_valid_window(Window, XWindowAttributes *) { return 0; }
Status macosx_xquerytree(Window, Window *, Window *, Window **, unsigned int *) { return 0; }
void macosx_add_mapnotify(Window, int, int) {}
void macosx_add_visnotify(Window, int, int) {}
void macosx_add_create(Window, int) {}
void macosx_add_destroy(Window, int) {}
int macosx_checkevent(XEvent *) { return 0; }
