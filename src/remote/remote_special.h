#ifndef TAMREL_REMOTE_REMOTE_SPECIAL_H
#define TAMREL_REMOTE_REMOTE_SPECIAL_H
// The remote-control commands of their own: stop, ping, the copy-rectangle
// test, noremote, noop, the session passwords, docking requests and the
// test commands that inject input or sleep.

#include "remote_keywords.h"

void rc_cr(rc_ctx &c);
void rc_stop(rc_ctx &c);
void rc_ping(rc_ctx &c);
void rc_noremote(rc_ctx &c);
void rc_noop(rc_ctx &c);
void rc_passwd(rc_ctx &c);
void rc_viewpasswd(rc_ctx &c);
void rc_tray(rc_ctx &c);
void rc_keycode(rc_ctx &c);
void rc_keysym(rc_ctx &c);
void rc_ptr(rc_ctx &c);
void rc_fakebuttonevent(rc_ctx &c);
void rc_sleep(rc_ctx &c);
void rc_get_xprop(rc_ctx &c);
void rc_set_xprop(rc_ctx &c);
void rc_wininfo(rc_ctx &c);
void rc_bcx_xattach(rc_ctx &c);
void rc_client_info_sock(rc_ctx &c);
void rc_grab_state(rc_ctx &c);

// Parses "w x h + x + y , dx , dy"; 1 on success.
int rc_parse_cr(const char *s, int *w, int *h, int *x, int *y, int *dx, int *dy);

#endif
