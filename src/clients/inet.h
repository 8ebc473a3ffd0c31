#ifndef TAMREL_CLIENTS_INET_H
#define TAMREL_CLIENTS_INET_H
// Socket helpers and the program's own IPv6 and Unix-socket listeners.
// Returned strings are newly allocated; the caller frees them.

#include <sys/socket.h>
#include <sys/types.h>

#include <rfb/rfb.h>

extern int ipv6_listen_fd;
extern int ipv6_http_fd;
extern int unix_sock_fd;

// The numeric peer address of a connection made or accepted here, published
// for the new-client hook while that one socket is handed to the library.
// It belongs to ipv6_client_ip_sock only and is cleared after the hand-over.
extern char *ipv6_client_ip_str;
extern int ipv6_client_ip_sock;
void publish_ipv6_client_ip(int sock, const char *ip);
void clear_ipv6_client_ip(int sock);  // sock -1 clears whatever is published
// The published address when it belongs to client's socket (and its peer
// really is that address), else NULL.  The result is not a copy.
const char *owned_ipv6_client_ip(rfbClientPtr client);

// The Unix-socket connection being handed to the library, -1 otherwise.
extern int unix_sock_client_fd;

int get_port(int sock, int remote);
int get_remote_port(int sock);
int get_local_port(int sock);
char *get_remote_host(int sock);
char *get_local_host(int sock);
char *host2ip(const char *host);
char *ip2host(const char *ip);
char *raw2host(const char *addr, int len);
char *raw2ip(const char *addr);
char *ipv6_getipaddr(const struct sockaddr *paddr, socklen_t slen);
char *ipv6_getnameinfo(const struct sockaddr *paddr, socklen_t slen);
int dotted_ip(const char *host, int partial);
int ipv6_ip(const char *host);
int have_ssh_env(void);

// Marks fd close-on-exec, so that no program the server starts holds it.
void cloexec_fd(int fd);
// The same for the library's listening, HTTP and inetd sockets.
void cloexec_screen_sockets(void);

int listen6(int port);
int listen_tcp(int port, in_addr_t iface, int try6);
int find_free_port(int start, int end);
int find_free_port6(int start, int end);
int listen_unix(const char *path);
int accept_unix(int sock);
int connect_tcp(char *host, int port);
char *ident_username(rfbClientPtr client);

void check_ipv6_listen(long usec);
void check_unix_sock(long usec);

#endif
