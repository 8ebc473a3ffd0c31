#ifndef TAMREL_REMOTE_REMOTE_H
#define TAMREL_REMOTE_REMOTE_H
// The remote-control language, its client, the listener reset and the
// HTTP applet service.

#include <string>

extern char *query_result;  // the last answer seen by the remote-control client
extern int remote_direct;   // the -R/-Q "DIRECT:" command runs in-process
extern int rc_npieces;      // keywords of the multi-keyword query being answered, else 0

// Pending system-tray docking request (served by the tray docking code).
extern unsigned long tray_request;
extern int tray_unembed;

// The interpreter: runs one request ("cmd=...", "qry=...").  With stringonly
// 1 returns a malloc'ed reply (caller frees); with 0 delivers the reply
// itself (connect file, else the remote-control property) and returns NULL.
char *process_remote_cmd(char *cmd, int stringonly);

// The client side.
int send_remote_cmd(char *cmd, int query, int wait);
int do_remote_query(char *remote_cmd, char *query_cmd, int remote_sync, int qdefault);
int remote_control_access_ok(void);

// List helpers of the list keywords (allow, blackout, remap): newly
// allocated results, "," separated, empty items dropped.
char *add_item(char *list, const char *item);
char *delete_item(char *list, const char *item);

// Listener reset, HTTP service and framebuffer helpers of the keywords.
int check_httpdir(void);
void rfb_http_init_sockets(void);
void http_connections(int on);
void reset_rfbport(int old_port, int new_port);
void reset_httpport(int old_port, int new_port);
void check_black_fb(void);
void if_8bpp_do_new_fb(void);

#endif
