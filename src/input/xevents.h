#ifndef TAMREL_INPUT_XEVENTS_H
#define TAMREL_INPUT_XEVENTS_H
// The X event pump, properties, the server-time ticker, the grab buster and
// the RFB extension hooks.

#include <X11/Xlib.h>
#include <rfb/rfb.h>

void check_xevents(int reset);
void get_prop(char *str, int len, Atom prop, Window w);
void initialize_vnc_connect_prop(void);
void initialize_tamrel_remote_prop(void);
void sync_tod_with_servertime(void);
void spawn_grab_buster(void);

void set_single_window(rfbClientPtr cl, int x, int y);
void set_server_input(rfbClientPtr cl, int grab);
void set_text_chat(rfbClientPtr client, int len, char *text);
int get_file_transfer_permitted(rfbClientPtr cl);

#endif
