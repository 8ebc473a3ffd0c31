#include "user.h"

char **user2group = nullptr;

char *xdmcp_insert = nullptr;

int switch_user(char *, int) { return 0; }
int check_switched_user(void) { return 0; }
void lurk_loop(char *) {}
int wait_for_client(int *, char **, int) { return 0; }
int read_passwds(char *) { return 0; }

char **passwd_list = nullptr;
int install_passwds(void) { return 0; }
void check_new_passwds(int) {}
rfbBool custom_passwd_check(rfbClientPtr, const char *, int) { return FALSE; }
