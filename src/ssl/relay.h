#ifndef TAMREL_SSL_RELAY_H
#define TAMREL_SSL_RELAY_H
// The relays an SSL helper runs once its negotiation is done, and the small
// I/O helpers the encryption code shares.  raw_xfer is declared in
// sslhelper.h.

#include <cstdio>

typedef struct ssl_st SSL;

extern SSL *ssl;  // the helper's TLS session (only ever made in a helper)

void ssl_xfer(int csock, int s_in, int s_out, int is_https);
int read_exact(int sock, char *buf, int len);
int write_exact(int sock, const char *buf, int len);
// As read_exact, but gives up (0) when the whole read takes longer than
// timeout_ms.
int read_exact_timeout(int sock, char *buf, int len, int timeout_ms);
int appendfile(FILE *out, const char *infile);
char *get_input(const char *tag, char **in);
[[noreturn]] void sslerrexit(void);

#endif
