#ifndef TAMREL_CLIENTS_USER_H
#define TAMREL_CLIENTS_USER_H
// User switching, password files and waiting for a user's display.

#include <rfb/rfb.h>

#include <cstdio>
#include <string>
#include <vector>

extern char **user2group;  // "user.group" entries of -users, NULL-terminated

// A login name left for a display manager's greeter of a created session.
extern char *xdmcp_insert;

int switch_user(char *user, int fb_mode);
int check_switched_user(void);
void lurk_loop(char *str);
int wait_for_client(int *argc, char **argv, int http);
int read_passwds(char *passfile);

// Password files.
extern char **passwd_list;  // the passwords read by read_passwds, NULL-terminated
extern int begin_viewonly;  // index of the first view-only password, -1 when none
int install_passwds(void);
void check_new_passwds(int force);
rfbBool custom_passwd_check(rfbClientPtr cl, const char *response, int len);

// Parses the lines of a password source: the passwords kept (markers and
// comments removed, "__EMPTY__" and "__COMM__" applied), *begin_vo the index
// of the first view-only one or -1, *hit_max set when the limit cut it short.
std::vector<std::string> parse_passwd_lines(FILE *in, int limit, int *begin_vo, int *hit_max);

#endif
