#ifndef TAMREL_SSL_SSLCMDS_H
#define TAMREL_SSL_SSLCMDS_H
// The stunnel front end and the certificate commands.

#include <sys/types.h>

#include <string>
#include <vector>

extern int stunnel_port;
extern int stunnel_http_port;  // public HTTPS port of stunnel, 0 none
extern pid_t stunnel_pid;      // 0 when none runs

void setup_stunnel(int rport, int *argc, char **argv);
int start_stunnel(int port, int internal_port, int https_port, int internal_https_port);
// stunnel's version-4 configuration and version-3 command line.
std::string stunnel_config(const char *pem, const char *crl, const char *verify, const char *listen, int port,
                           int internal_port, int https_port, int internal_https_port);
std::vector<std::string> stunnel3_args(const std::string &prog, const char *pem, const char *verify, int port,
                                       int internal_port);
void check_stunnel(void);
void stop_stunnel(void);
void sslScripts(void);
void sslGenCA(char *cdir);
void sslGenCert(char *ty, char *nm);
void sslEncKey(char *path, int mode);

#endif
