#ifndef TAMREL_CLIENTS_UNIXPW_H
#define TAMREL_CLIENTS_UNIXPW_H
// Login panel and login checks.

#include <rfb/rfb.h>

#include <string>
#include <vector>

// Login-panel state.
extern int unixpw_in_progress;
extern int unixpw_in_rfbPE;
extern int unixpw_denied;
extern rfbClientPtr unixpw_client;
extern int unixpw_system_greeter_active;  // 0 none, 1 the Escape offer is shown, 2 chosen
extern int char_x, char_y, char_row, char_col;

// What a successful login leaves for the display-finding mode.
extern int keep_unixpw;
extern char *keep_unixpw_user;
extern char *keep_unixpw_pass;
extern char *keep_unixpw_opts;

// Pseudo-terminal of the su check.
extern char slave_str[4096];
extern int used_get_pty_ptmx;

void unixpw_screen(int init);
void unixpw_deny(void);
void unixpw_keystroke(rfbBool down, rfbKeySym keysym, int init);
// known: the result of a check already made for this entry
// (unixpw_check_login), or -1 to check here.
void unixpw_verify_screen(char *user, char *pass, int known = -1);
// The check of a typed entry: the name is cut at its first colon (the
// login options) and becomes the viewer's "UNIX:" user name.
int unixpw_check_login(char *user, char *pass);
void unixpw_accept(char *user);
void unixpw_msg(const char *msg, int delay);
void unixpw_mark(void);
void progress_skippy(void);
unsigned long white_pixel(void);
unsigned long black_pixel(void);
void set_db(void);

// Login checks: 1 success, 0 failure.
int unixpw_verify(char *user, char *pass);
int su_verify(char *user, char *pass, char *cmd, char *rbuf, int *rbuf_size, int nodisp);
int cmd_verify(char *user, char *pass);
int unixpw_cmd_run(char *user, char *pass, char *cmd, char *line, int *n);
int crypt_verify(char *user, char *pass);
int unixpw_list_match(char *user);
void check_unixpw_userprefs(void);
void try_to_be_nobody(void);
char *get_pty(int *fd_p);
char *get_pty_ptmx(int *fd_p);
char *get_pty_loop(int *fd_p);

// Screening of a user name ("username") or password ("password"): 1 when
// it is at most 99 printable characters (a password may hold newlines).
int scheck(const char *str, const char *what);
// The su check's output with the echoed password removed from its front;
// returns the number of bytes left in buf.
int strip_su_echo(char *buf, int n, const char *pass);
// Per-user login options from the -unixpw list for user: the "*" entry's
// words, then the user's own, in order.
std::vector<std::string> unixpw_user_opts(const char *list, const char *user);

#endif
