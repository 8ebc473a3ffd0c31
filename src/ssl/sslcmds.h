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
// The certificate commands; a failing script ends the program with its
// non-zero status.  sslEncKey: mode 0 encrypt the key, 1 describe (or list),
// 2 delete; returns the script's status.
void sslScripts(void);
void sslGenCA(char *cdir);
void sslGenCert(char *ty, char *nm);
int sslEncKey(char *path, int mode);
// Writes script to "<dir>/<name>.<pid>.sh" and returns its path; ends the
// program with exit code 1 when it cannot.
char *getsslscript(const char *dir, const char *name, const char *script);

#endif
