#include "sslhelper.h"

pid_t openssl_last_helper_pid = 0;
char *openssl_last_ip = nullptr;
int ssl_initialized = 0;
char *certret_str = nullptr;
int openssl_sock = -1, openssl_sock6 = -1, https_sock = -1, https_sock6 = -1;

int openssl_present(void) { return 1; }
void openssl_init(int) {}
void openssl_port(int) {}
void https_port(int) {}
void check_openssl(void) {}
void check_https(void) {}
void accept_openssl(int, int) {}
void ssl_helper_pid(pid_t, int) {}
void raw_xfer(int, int, int) {}
