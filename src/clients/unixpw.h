#ifndef TAMREL_CLIENTS_UNIXPW_H
#define TAMREL_CLIENTS_UNIXPW_H
// Login panel and login checks.

#include <rfb/rfb.h>

extern int unixpw_in_progress;
extern int unixpw_in_rfbPE;
extern int unixpw_denied;
extern rfbClientPtr unixpw_client;

void unixpw_screen(int init);
void unixpw_deny(void);
void unixpw_keystroke(rfbBool down, rfbKeySym keysym, int init);
void unixpw_verify_screen(char *user, char *pass);
int unixpw_verify(char *user, char *pass);
int su_verify(char *user, char *pass, char *cmd, char *rbuf, int *rbuf_size, int nodisp);
int cmd_verify(char *user, char *pass);
int crypt_verify(char *user, char *pass);

#endif
