#ifndef TAMREL_SSL_SSLHELPER_H
#define TAMREL_SSL_SSLHELPER_H
// SSL helper processes and the accept path: one forked helper per encrypted
// connection does TLS (or VeNCrypt, ANONTLS, HTTPS) with the viewer and
// relays to the server over a private loopback connection, which the server
// hands to the library as a plain client.

#include <sys/types.h>

#include <string>

#define OPENSSL_INETD 1
#define OPENSSL_VNC 2
#define OPENSSL_VNC6 3
#define OPENSSL_HTTPS 4
#define OPENSSL_HTTPS6 5
#define OPENSSL_REVERSE 6

// Begins every helper notice other than the bare cookie.
#define SSL_NOTICE_MARKER "_evilrats_"

extern pid_t openssl_last_helper_pid;
extern char *openssl_last_ip;
extern int ssl_initialized;
extern char *certret, *certret_str, *dhret_str;
extern int certret_fd, dhret_fd;
extern int openssl_sock, openssl_sock6, https_sock, https_sock6;

int openssl_present(void);
void openssl_init(int isclient);
void openssl_port(int restart);
void https_port(int restart);
// The SSL branch of a run-time port change: reopens the RFB and HTTPS
// listeners on the screen's (new) port, logging instead of exiting.
void ssl_reset_ports(void);
void check_openssl(void);
void check_https(void);
void accept_openssl(int mode, int presock);
// Takes each connection whose helper is still negotiating one step further,
// without waiting, and reaps helpers that were stopped.
void check_pending_helpers(void);
void ssl_helper_pid(pid_t pid, int sock);
void raw_xfer(int csock, int s_in, int s_out);
void csock_timeout(int sig);
void ssl_timeout(int sig);

// The helper's negotiation limit in seconds (SSL_INIT_TIMEOUT).
int ssl_init_timeout(void);
// Ends the helper's negotiation limit once it relays.
void helper_disarm_timeout(void);

// The cookie a helper proves itself with.
std::string make_cookie(const unsigned char rnd[6], double since_start, double start, const void *addr);

enum first_message_kind { FIRST_BAD, FIRST_COOKIE, FIRST_VENCRYPT, FIRST_ANONTLS, FIRST_NOTICE };
// What the helper's first n bytes are, against the cookie of length L: only
// exactly L bytes that match the expected text count; *mode gets the chosen
// VeNCrypt sub-type or ANONTLS value.  FIRST_NOTICE: the start of a longer
// notice, to be read to its end and checked there.
int classify_first_message(const char *msg, int n, const std::string &cookie, int *mode);
// Whether a whole notice ends with the cookie.
bool notice_ends_with_cookie(const std::string &notice, const std::string &cookie);

#endif
