#include "sslcmds.h"

int stunnel_port = 0;
int stunnel_http_port = 0;

void setup_stunnel(int, int *, char **) {}
void check_stunnel(void) {}
void stop_stunnel(void) {}
void sslScripts(void) {}
void sslGenCA(char *) {}
void sslGenCert(char *, char *) {}
void sslEncKey(char *, int) {}
