#ifndef TAMREL_SSL_SSLHELPER_H
#define TAMREL_SSL_SSLHELPER_H
// SSL helper processes, the accept path, VeNCrypt/HTTPS on the RFB port,
// relays and the SSL listening ports.

#include <sys/types.h>

#define OPENSSL_INETD 1
#define OPENSSL_VNC 2
#define OPENSSL_VNC6 3
#define OPENSSL_HTTPS 4
#define OPENSSL_HTTPS6 5
#define OPENSSL_REVERSE 6

extern pid_t openssl_last_helper_pid;
extern char *openssl_last_ip;
extern int ssl_initialized;
extern char *certret_str;
extern int openssl_sock, openssl_sock6, https_sock, https_sock6;

int openssl_present(void);
void openssl_init(int isclient);
void openssl_port(int restart);
void https_port(int restart);
void check_openssl(void);
void check_https(void);
void accept_openssl(int mode, int presock);
void ssl_helper_pid(pid_t pid, int sock);
void raw_xfer(int csock, int s_in, int s_out);

#endif
