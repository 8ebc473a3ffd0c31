#ifndef TAMREL_REMOTE_REMOTE_H
#define TAMREL_REMOTE_REMOTE_H
// The remote-control language, its client, the listener reset and the
// HTTP applet service.

extern char *query_result;  // the last answer seen by the remote-control client
extern int remote_direct;   // the -R/-Q "DIRECT:" command runs in-process

char *process_remote_cmd(char *cmd, int stringonly);
int do_remote_query(char *remote_cmd, char *query_cmd, int remote_sync, int qdefault);
int remote_control_access_ok(void);
int check_httpdir(void);
void http_connections(int on);
void check_black_fb(void);

#endif
