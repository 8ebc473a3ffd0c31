#include "sslcmds.h"

void sslScripts(void) {}
void sslGenCA(char *) {}
void sslGenCert(char *, char *) {}
void sslEncKey(char *, int) {}
