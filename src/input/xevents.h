#ifndef TAMREL_INPUT_XEVENTS_H
#define TAMREL_INPUT_XEVENTS_H
// The X event pump, properties, the server-time ticker, the grab buster and
// the RFB extension hooks.

#include <X11/Xlib.h>
#include <rfb/rfb.h>

// Times (fractional seconds) of the last change of four watched root
// properties, and their atoms (interned, without creating them, by the ticker).
extern double got_NET_ACTIVE_WINDOW, got_NET_CURRENT_DESKTOP, got_NET_CLIENT_LIST_STACKING, got_XROOTPMAP_ID;
extern Atom atom_NET_ACTIVE_WINDOW, atom_NET_CURRENT_DESKTOP, atom_NET_CLIENT_LIST_STACKING, atom_XROOTPMAP_ID;
extern int sync_tod_delay;  // seconds between ticker writes

void check_xevents(int reset);
int guess_dm_gone(int t1, int t2);
int dm_string(const char *s);
void get_prop(char *str, int len, Atom prop, Window w);
void set_prop_atom(Atom atom);
void initialize_vnc_connect_prop(void);
void initialize_tamrel_remote_prop(void);
void sync_tod_with_servertime(void);
void spawn_grab_buster(void);

void set_single_window(rfbClientPtr cl, int x, int y);
void set_server_input(rfbClientPtr cl, int grab);
void set_text_chat(rfbClientPtr client, int len, char *text);
int get_file_transfer_permitted(rfbClientPtr cl);
int get_keyboard_led_state_hook(rfbScreenInfoPtr s);

#endif
