#ifndef TAMREL_SSL_SSLCMDS_H
#define TAMREL_SSL_SSLCMDS_H
// The stunnel front end and the certificate commands.

extern int stunnel_port;
extern int stunnel_http_port;  // public HTTPS port of stunnel, 0 none

void setup_stunnel(int rport, int *argc, char **argv);
void check_stunnel(void);
void stop_stunnel(void);
void sslScripts(void);
void sslGenCA(char *cdir);
void sslGenCert(char *ty, char *nm);
void sslEncKey(char *path, int mode);

#endif
