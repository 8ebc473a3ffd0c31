#include "unixpw.h"

int unixpw_in_progress = 0;
int unixpw_in_rfbPE = 0;
int unixpw_denied = 0;
rfbClientPtr unixpw_client = nullptr;

void unixpw_screen(int) {}
void unixpw_deny(void) {}
void unixpw_keystroke(rfbBool, rfbKeySym, int) {}
void unixpw_verify_screen(char *, char *) {}
int unixpw_verify(char *, char *) { return 0; }
int su_verify(char *, char *, char *, char *, int *, int) { return 0; }
int cmd_verify(char *, char *) { return 0; }
int crypt_verify(char *, char *) { return 0; }
