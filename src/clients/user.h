#ifndef TAMREL_CLIENTS_USER_H
#define TAMREL_CLIENTS_USER_H
// User switching, password files and waiting for a user's display.

#include <rfb/rfb.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

extern char **user2group;  // "user.group" entries of -users, NULL-terminated

// A login name left for a display manager's greeter of a created session.
extern char *xdmcp_insert;

// User switching (-users).
char **user_list(char *str);
int user2uid(char *user, uid_t *uid, gid_t *gid, char **name, char **home);
int switch_user_env(uid_t uid, gid_t gid, char *name, char *home, int fb_mode);
int try_user_and_display(uid_t uid, gid_t gid, char *dpystr);
// The program the display test runs as the user (tamrel-xcheck DISPLAY, raw
// authority data on standard input): exit status 0 when it opens the display.
int access_test_main(int argc, char **argv);
int switch_user(char *user, int fb_mode);
char *get_login_list(int with_display);
void lurk_loop(char *str);
int check_switched_user(void);
// The display number of a login record's line, host or id field of the
// form ":N" (":N.S" too); -1 when it has none.
int login_display_number(const char *field);
// A lurk= display item ":N" or ":N-M" (0 <= N <= M <= 10000) into *lo, *hi;
// 0 when it is neither, which is an empty range.
int lurk_display_range(const char *item, int *lo, int *hi);

// Helpers of the display-finding mode.
void path_lookup(const char *prog);
void do_chvt(int vt);
extern "C" void vnc_redirect_timeout(int sig);
int wait_for_client(int *argc, char **argv, int http);
extern int vnc_redirect;       // 0 none, 1 to the found display's server, 2 to a given port
extern int vnc_redirect_sock;  // the viewer's socket in relay mode, -1 when none
// Splits a "WAIT:" value: *w x *h the placeholder (640x480 unless given),
// *rest the display or "cmd=..." text; 0 when it is no WAIT: value, 2 when
// it held a geometry, else 1.
int parse_wait_value(const char *value, int *w, int *h, std::string *rest);
// Runs the display command for the waiting viewer and takes its reply: 1
// when use_dpy names the display, 0 when the user is unknown.
int do_run_cmd(char *cmd, char *users_list_save, int db);
// A display command's reply: "DISPLAY=d[,VT=n|,XPID=p]" then an
// "XAUTHORITY=" path or raw authority data; with search the DISPLAY= line
// may follow other output. 0 when the first line is no DISPLAY= line
// (*display then holds it).
int parse_display_reply(const std::string &out, int search, std::string *display, int *vt, int *xpid,
                        std::string *auth_path, std::string *raw);
// Applies the login options typed after the user name ("3/4,so,cm,...")
// that concern the served screen.
void user_supplied_opts(const char *opts);
// The command of a "cmd=" rest; sets the relay mode, host and port.
std::string setup_cmd(const char *str, int *redirect, std::string *host, int *port, int db);
// 1 read (or unchanged), 0 a re-read found no password; on a failure that
// ends the server, -1 on a viewer thread of -threads, where the main loop
// ends it (end_server).
int read_passwds(char *passfile);

// Password files.
extern char **passwd_list;  // the passwords read by read_passwds, NULL-terminated
extern int begin_viewonly;  // index of the first view-only password, -1 when none
int install_passwds(void);
void check_new_passwds(int force);
rfbBool custom_passwd_check(rfbClientPtr cl, const char *response, int len);
// The library's check against the screen's password list, run under the
// lock that replacing the list takes: with -threads a viewer's login walks
// the list on its thread while another arrival or remote control replaces it.
rfbBool check_passwd_list(rfbClientPtr cl, const char *response, int len);
void with_passwd_list_locked(const std::function<void()> &fn);

// Parses the lines of a password source: the passwords kept (markers and
// comments removed, "__EMPTY__" and "__COMM__" applied), *begin_vo the index
// of the first view-only one or -1, *hit_max set when the limit cut it short.
std::vector<std::string> parse_passwd_lines(FILE *in, int limit, int *begin_vo, int *hit_max);

#endif
