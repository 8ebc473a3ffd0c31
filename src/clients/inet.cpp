/*
 * Opens, accepts and dials the server's sockets and turns socket addresses into text.
 * check_ipv6_listen and check_unix_sock poll their listeners without waiting, accept a connection
 * and pass it to create_new_client, while shared globals tell the new-client hook where it came
 * from. Outgoing connections try IPv4 through the library first and IPv6 second, and the ident
 * lookup is built on the same path. Text returned as a plain char pointer is allocated and the
 * caller frees it; owned_ipv6_client_ip instead lends out the shared string.
 */
#include "inet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections.h"
#include "options.h"
#include "sslhelper.h"
#include "tamrel_defs.h"
#include "util.h"

// A negative descriptor means there is no socket, and readable() treats it as never ready.
// check_unix_sock sets unix_sock_client_fd just around create_new_client.
int ipv6_listen_fd = -1;
int ipv6_http_fd = -1;
int unix_sock_fd = -1;
int unix_sock_client_fd = -1;

// These two form a pair: the numeric address and the descriptor it belongs to, set and cleared
// together.
char *ipv6_client_ip_str = nullptr;
int ipv6_client_ip_sock = -1;

// ---------------------------------------------------------------------------
// The hand-over of a connection's address to the new-client hook.

void publish_ipv6_client_ip(int sock, const char *ip) {
    // Only one connection is handed to the library at a time, so whatever was
    // published before belongs to a socket that is no longer being handed over.
    free(ipv6_client_ip_str);
    // A null ip withdraws the pair. The old string is already freed here, so ip must not point to
    // the published string itself.
    ipv6_client_ip_str = ip ? strdup(ip) : nullptr;
    ipv6_client_ip_sock = ip ? sock : -1;
}

// A negative sock clears unconditionally; otherwise the call has an effect just for the descriptor
// that is published, so finishing with one connection cannot wipe another's address.
void clear_ipv6_client_ip(int sock) {
    if (sock >= 0 && sock != ipv6_client_ip_sock) return;
    free(ipv6_client_ip_str);
    ipv6_client_ip_str = nullptr;
    ipv6_client_ip_sock = -1;
}

// Gives the peer's address in numeric form for either IP family, or null when the socket is not
// connected or has no such form.
static char *peer_numeric(int sock) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (sock < 0 || getpeername(sock, (struct sockaddr *)&ss, &len) < 0) return nullptr;
    char buf[200];
    if (getnameinfo((struct sockaddr *)&ss, len, buf, sizeof(buf), nullptr, 0, NI_NUMERICHOST) != 0) {
        return nullptr;
    }
    return strdup(buf);
}

// The result is borrowed from the shared pair and dies with the next publish or clear, so a caller
// that needs it longer must copy it.
const char *owned_ipv6_client_ip(rfbClientPtr client) {
    if (!client || !ipv6_client_ip_str || ipv6_client_ip_sock < 0) return nullptr;
    if (client->sock != ipv6_client_ip_sock) return nullptr;
    // A descriptor number can be reused: the peer must be the published one.
    char *peer = peer_numeric(client->sock);
    // The addresses published here also come from getnameinfo with NI_NUMERICHOST, so equal
    // addresses have equal text and a string comparison is enough.
    bool same = peer && !strcmp(peer, ipv6_client_ip_str);
    free(peer);
    return same ? ipv6_client_ip_str : nullptr;
}

// ---------------------------------------------------------------------------
// Addresses and names.

int get_port(int sock, int remote) {
    // sockaddr_storage has room for both IP families. The port is returned in host byte order, and
    // -1 covers a bad descriptor, a failed call and other families such as a Unix socket.
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (sock < 0) return -1;
    int rc = remote ? getpeername(sock, (struct sockaddr *)&ss, &len)
                    : getsockname(sock, (struct sockaddr *)&ss, &len);
    if (rc < 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(((struct sockaddr_in *)&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6 *)&ss)->sin6_port);
    return -1;
}

int get_remote_port(int sock) { return get_port(sock, 1); }
int get_local_port(int sock) { return get_port(sock, 0); }

static char *get_host(int sock, int remote) {
    // This structure is too short for an IPv6 address, but the kernel truncates what it writes and
    // the family field stays valid, so an IPv6 socket ends up as "unknown".
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    if (sock >= 0) {
        int rc = remote ? getpeername(sock, (struct sockaddr *)&sin, &len)
                        : getsockname(sock, (struct sockaddr *)&sin, &len);
        if (rc == 0 && sin.sin_family == AF_INET) return strdup(inet_ntoa(sin.sin_addr));
    }
    return strdup("unknown");
}

char *get_remote_host(int sock) { return get_host(sock, 1); }
char *get_local_host(int sock) { return get_host(sock, 0); }

char *host2ip(const char *host) {
    // Failure is null here, while ip2host answers "unknown"; callers of this one have to test the
    // result. With host_lookup off no resolver query is made.
    if (!host_lookup || !host || !*host) return nullptr;
    struct addrinfo hints, *ai = nullptr;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &ai) != 0 || !ai) return nullptr;
    // The AF_INET hint makes this cast valid. The first address returned is used and the rest are
    // ignored.
    char *res = strdup(inet_ntoa(((struct sockaddr_in *)ai->ai_addr)->sin_addr));
    freeaddrinfo(ai);
    return res;
}

char *ip2host(const char *ip) {
    if (!host_lookup || !ip || !dotted_ip(ip, 0)) return strdup("unknown");
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip, &sin.sin_addr) != 1) return strdup("unknown");
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes the lookup fail when the address has no name; without it the digits would
    // come back as if they were a host name.
    if (getnameinfo((struct sockaddr *)&sin, sizeof(sin), name, sizeof(name), nullptr, 0, NI_NAMEREQD) != 0) {
        return strdup("unknown");
    }
    return strdup(name);
}

char *raw2host(const char *addr, int len) {
    if (!host_lookup) return strdup("unknown");
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    // The bytes are in network order. With fewer than four, the remaining ones stay zero from the
    // memset.
    memcpy(&sin.sin_addr, addr, len < 4 ? len : 4);
    char name[NI_MAXHOST];
    if (getnameinfo((struct sockaddr *)&sin, sizeof(sin), name, sizeof(name), nullptr, 0, NI_NAMEREQD) == 0) {
        return strdup(name);
    }
    // Unlike ip2host, an address without a name comes back in dotted form.
    return strdup(inet_ntoa(sin.sin_addr));
}

char *raw2ip(const char *addr) {
    struct in_addr in;
    // Exactly four bytes are read, in network order, so addr must point to at least that many.
    memcpy(&in, addr, 4);
    return strdup(inet_ntoa(in));
}

// With NI_NUMERICHOST the text is numeric; with flags 0 it is a name when one is found and numeric
// otherwise. Under noipv6 both wrappers give "unknown", whatever the family.
static char *sockaddr_text(const struct sockaddr *paddr, socklen_t slen, int flags) {
    if (noipv6 || !paddr) return strdup("unknown");
    char buf[200];
    if (getnameinfo(paddr, slen, buf, sizeof(buf), nullptr, 0, flags) != 0) return strdup("unknown");
    return strdup(buf);
}

char *ipv6_getipaddr(const struct sockaddr *paddr, socklen_t slen) {
    return sockaddr_text(paddr, slen, NI_NUMERICHOST);
}

char *ipv6_getnameinfo(const struct sockaddr *paddr, socklen_t slen) {
    return sockaddr_text(paddr, slen, 0);
}

// With partial set, a leading part such as "192.168." is enough; otherwise three dots and a final
// digit are required. The shape is tested, not the range of the numbers, which ip2host leaves to
// inet_pton.
int dotted_ip(const char *host, int partial) {
    if (!host || !isdigit((unsigned char)host[0])) return 0;
    int dots = 0;
    for (const char *p = host; *p; p++) {
        if (*p == '.') {
            dots++;
        } else if (!isdigit((unsigned char)*p)) {
            return 0;
        }
    }
    if (partial) return 1;
    if (!isdigit((unsigned char)host[strlen(host) - 1])) return 0;
    return dots == 3;
}

int ipv6_ip(const char *host) {
    if (!host) return 0;
    if (host[0] == '[') host++;
    // A mapped address is judged by its IPv4 part alone, since the dots would fail the scan below.
    if (!strncmp(host, "::ffff:", 7) || !strncmp(host, "::FFFF:", 7)) return dotted_ip(host + 7, 0);
    int colons = 0, others = 0;
    // The scan ends at a scope or closing bracket: "fe80::1%eth0" counts 2 colons and 5 digits and
    // passes, while "::" has no digit and fails. Eight colons occur when the double colon is at an
    // end, as in "1:2:3:4:5:6:7::".
    for (const char *p = host; *p && *p != '%' && *p != ']'; p++) {
        if (*p == ':') {
            colons++;
        } else if ((*p >= 'a' && *p <= 'f') || (*p >= '0' && *p <= '9')) {
            others++;
        } else {
            return 0;
        }
    }
    return others > 0 && colons >= 2 && colons <= 8;
}

int have_ssh_env(void) {
    const char *s = getenv("SSH_CONNECTION");
    // When SSH_CONNECTION is set it decides alone; SSH_CLIENT is consulted just in its absence.
    if (s) {
        if (strstr(s, "127.0.0.1")) return 0;
        char cip[256], sip[256];
        int cport, sport;
        char extra[2];
        if (strlen(s) > 500) return 0;
        // Exactly four fields must be read: a fifth would fill extra and make the count 5. The
        // widths of 255 leave room for the terminator in the 256-byte buffers.
        if (sscanf(s, "%255s %d %255s %d %1s", cip, &cport, sip, &sport, extra) != 4) return 0;
        if (cport < 17 || cport > 65535 || sport < 17 || sport > 65535) return 0;
        // Equal client and server addresses mean the login came from this same machine, which does
        // not count.
        if (!strcmp(cip, sip)) return 0;
        return 1;
    }
    s = getenv("SSH_CLIENT");
    return (s && !strstr(s, "127.0.0.1")) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Listening sockets.

static int is_loopback_v4(const char *s) {
    if (!s) return 0;
    if (!strcmp(s, "localhost")) return 1;
    if (dotted_ip(s, 0)) return !strncmp(s, "127.", 4);
    // Other names need the resolver. With host_lookup off host2ip gives null, so such a name
    // counts as not loopback.
    char *ip = host2ip(s);
    int lo = ip && !strncmp(ip, "127.", 4);
    free(ip);
    return lo;
}

static int listen_any(const char *s) {
    return !s || !*s || !strcmp(s, "any") || !strcmp(s, "0.0.0.0");
}

// Chooses the IPv6 address to bind; 0 when there is none to use.
static int listen6_address(struct sockaddr_in6 *sin) {
    // The choice runs from the explicit to the derived: a loopback word, then whatever listen_str6
    // names, and finally what the IPv4 settings imply.
    if (listen_str6 && (!strcmp(listen_str6, "localhost") || !strcmp(listen_str6, "::1"))) {
        sin->sin6_addr = in6addr_loopback;
        return 1;
    }
    if (listen_str6) {
        struct addrinfo hints, *ai = nullptr;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET6;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        // A literal address is parsed without asking a name server.
        if (ipv6_ip(listen_str6)) hints.ai_flags |= AI_NUMERICHOST;
        int ok = 0;
        if (getaddrinfo(listen_str6, "0", &hints, &ai) == 0) {
            for (struct addrinfo *a = ai; a; a = a->ai_next) {
                rfbLog("listen6: checking: %s family: %d\n", listen_str6, a->ai_family);
                if (a->ai_family != AF_INET6) continue;
                struct sockaddr_in6 *s6 = (struct sockaddr_in6 *)a->ai_addr;
                // Just the address and scope are copied, so the family and port that listen6 has
                // already filled in survive.
                sin->sin6_addr = s6->sin6_addr;
                sin->sin6_scope_id = s6->sin6_scope_id;
                rfbLog("listen6: using:    %s scope_id: %d\n", listen_str6, (int)s6->sin6_scope_id);
                ok = 1;
                break;
            }
            freeaddrinfo(ai);
        }
        if (!ok) rfbLog("Invalid or Unsupported -listen6 string: %s\n", listen_str6);
        return ok;
    }
    if ((allow_list && !strcmp(allow_list, "127.0.0.1")) || is_loopback_v4(listen_str)) {
        sin->sin6_addr = in6addr_loopback;
        return 1;
    }
    if (!listen_any(listen_str)) {
        // A single IPv4 interface was asked for: all IPv6 interfaces would
        // reach much further than the user meant.
        rfbLog("listen6: -listen %s names one IPv4 interface; no IPv6 listening without -listen6.\n",
               listen_str);
        return 0;
    }
    sin->sin6_addr = in6addr_any;
    return 1;
}

void cloexec_fd(int fd) {
    // Ignoring negative descriptors lets callers pass the result of a failed open or connect
    // unchecked, as connect_tcp does.
    if (fd < 0) return;
    int flags = fcntl(fd, F_GETFD);
    if (flags != -1 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void cloexec_screen_sockets(void) {
    // The library made these sockets, so the flag is added afterwards; otherwise programs started
    // by the server would inherit them across exec.
    if (!screen) return;
    for (int fd : {screen->listenSock, screen->listen6Sock, screen->httpListenSock, screen->httpListen6Sock,
                   screen->httpSock, screen->inetdSock})
        cloexec_fd(fd);
}

int listen6(int port) {
    if (noipv6 || port <= 0 || port > 65535) return -1;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        rfbLogPerror("listen6: socket");
        rfbLog("(Ignore the above error if this system is IPv4-only.)\n");
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
        rfbLogPerror("listen6: setsockopt SO_REUSEADDR");
        close(fd);
        return -1;
    }
    // An IPv6-only socket leaves the same port free for a separate IPv4 listener. Without this,
    // binding all interfaces could collide with the IPv4 socket.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) < 0) {
        rfbLogPerror("listen6: setsockopt IPV6_V6ONLY");
        close(fd);
        return -1;
    }
    struct sockaddr_in6 sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin6_family = AF_INET6;
    sin.sin6_port = htons(port);
    if (!listen6_address(&sin)) {
        close(fd);
        return -1;
    }
    if (bind(fd, (struct sockaddr *)&sin, sizeof(sin)) < 0) {
        rfbLogPerror("listen6: bind");
        close(fd);
        return -1;
    }
    if (listen(fd, 32) < 0) {
        rfbLogPerror("listen6: listen");
        close(fd);
        return -1;
    }
    return fd;
}

// iface is in network byte order. IPv6 is a fallback, tried when IPv4 is disabled or its bind
// failed and both try6 and ipv6_listen permit it; an iface other than loopback or any has no IPv6
// counterpart and gives -1.
int listen_tcp(int port, in_addr_t iface, int try6) {
    if (port <= 0 || port > 65535) return -1;
    int fd = -1;
    if (getenv("IPV4_FAILS")) {
        rfbLog("TESTING: IPV4_FAILS for listen_tcp: port=%d try6=%d\n", port, try6);
        rfbLogPerror("listen_tcp: listen failed");
    } else if (!noipv4) {
        fd = rfbListenOnTCPPort(port, iface);
        if (fd >= 0) {
            cloexec_fd(fd);
            return fd;
        }
    }
    if (!try6 || !ipv6_listen || noipv6) return -1;

    // listen6 takes its address from the global listen_str6, so the global is swapped for the call
    // and put back below. The literal must not remain there.
    char *save = listen_str6;
    if (iface == htonl(INADDR_LOOPBACK)) {
        rfbLog("listen_tcp: retrying on IPv6 in6addr_loopback ...\n");
        listen_str6 = (char *)"localhost";
        fd = listen6(port);
    } else if (iface == htonl(INADDR_ANY)) {
        rfbLog("listen_tcp: retrying on IPv6 in6addr_any ...\n");
        // With null, listen6_address falls back to allow_list and listen_str, so the socket may
        // still be limited to loopback or refused.
        listen_str6 = nullptr;
        fd = listen6(port);
    }
    listen_str6 = save;
    return fd;
}

static void port_range(int *start, int *end) {
    if (*start <= 0) *start = 1024;
    if (*end <= 0) *end = 65530;
}

int find_free_port(int start, int end) {
    port_range(&start, &end);
    for (int port = start; port <= end; port++) {
        // A port counts as free when binding it works at this moment. The probe is closed again,
        // so nothing reserves the port and the later bind can still fail. Zero means none was
        // found, which includes start above end.
        int fd = listen_tcp(port, htonl(INADDR_ANY), 0);
        if (fd >= 0) {
            close(fd);
            return port;
        }
    }
    return 0;
}

int find_free_port6(int start, int end) {
    port_range(&start, &end);
    for (int port = start; port <= end; port++) {
        int fd = listen6(port);
        if (fd >= 0) {
            close(fd);
            return port;
        }
    }
    return 0;
}

int listen_unix(const char *path) {
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    if (!path || !*path) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        rfbLogPerror("listen_unix: socket");
        return -1;
    }
    // The path must fit together with its terminator, which is what makes the strcpy below stay in
    // bounds. errno is set by hand so that the log names the cause.
    if (strlen(path) >= sizeof(sa.sun_path)) {
        errno = ENAMETOOLONG;
        rfbLogPerror("listen_unix: bind");
        close(fd);
        return -1;
    }
    strcpy(sa.sun_path, path);
    struct stat sb;
    if (lstat(path, &sb) == 0) {
        // Only a stale socket is ours to replace; any other file stays.
        if (!S_ISSOCK(sb.st_mode)) {
            rfbLog("listen_unix: %s exists and is not a socket; not removing it.\n", path);
            close(fd);
            return -1;
        }
        // bind fails on a path that exists, even when the server that made it is gone, so the old
        // socket file has to go first.
        unlink(path);
    }
    // Only the server's own user may connect: the socket's mode must not
    // follow a permissive umask.
    mode_t old_mask = umask(0177);
    int bound = bind(fd, (struct sockaddr *)&sa, sizeof(sa));
    // The mask belongs to the whole process, so it is restored at once, also after a failed bind.
    // Removing 0177 from 0777 leaves mode 0600.
    umask(old_mask);
    if (bound < 0) {
        rfbLogPerror("listen_unix: bind");
        close(fd);
        return -1;
    }
    if (listen(fd, 32) < 0) {
        rfbLogPerror("listen_unix: listen");
        close(fd);
        return -1;
    }
    rfbLog("listening on unix socket: %s fd=%d\n", path, fd);
    return fd;
}

int accept_unix(int sock) {
    struct sockaddr_un sa;
    socklen_t len = sizeof(sa);
    int fd = accept4(sock, (struct sockaddr *)&sa, &len, SOCK_CLOEXEC);
    if (fd < 0) rfbLogPerror("accept_unix: accept");
    return fd;
}

// ---------------------------------------------------------------------------
// Outgoing connections.

static int ipv4_fails(void) { return getenv("IPV4_FAILS") != nullptr; }

// Returns a descriptor, -1 when IPv6 may be tried next, or -2 when a signal interrupted the
// attempt and connect_tcp should give up.
static int connect_tcp_ipv4(char *host, int port, double start) {
    int test_fail = ipv4_fails();
    if (test_fail) rfbLog("TESTING: IPV4_FAILS for connect_tcp.\n");
    int fd = -1;
    if (!noipv4 && !test_fail) fd = rfbConnectToTcpAddr(host, port);
    if (fd >= 0) return fd;
    // errno is saved before the log call, which may change it. It is meaningful just when a
    // connection was really attempted.
    int err = fd < 0 && !noipv4 && !test_fail ? errno : 0;
    rfbLogPerror("connect_tcp: connection failed");
    if (err == EINTR) return -2;  // a time-out's alarm: no further tries
    // A quick failure gets one more try; after four seconds or more a second wait of the same
    // length is not worth it.
    if (dnow() - start < 4.0) {
        rfbLog("connect_tcp: re-trying %s %d\n", host, port);
        usleep(100 * 1000);
        if (!noipv4 && !test_fail) fd = rfbConnectToTcpAddr(host, port);
        if (fd >= 0) return fd;
        rfbLogPerror("connect_tcp: connection failed");
    }
    return -1;
}

static int connect_tcp_ipv6(const char *host, int port) {
    rfbLog("connect_tcp: trying IPv6 %s %d\n", host, port);
    struct addrinfo hints, *ai = nullptr;
    memset(&hints, 0, sizeof(hints));
    // IPv6 only: the IPv4 addresses were tried in the step before, and a
    // host that drops SYNs must not be waited for again and again.
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    if (ipv6_ip(host)) {
        rfbLog("connect_tcp[ipv6]: setting AI_NUMERICHOST for %s\n", host);
        hints.ai_flags |= AI_NUMERICHOST;
    }
    std::string h = host;
    // IPv4 loopback is translated to its IPv6 counterpart. Other hosts just lose their brackets,
    // as getaddrinfo expects "::1" and not "[::1]".
    if (h == "127.0.0.1") {
        h = "::1";
    } else {
        if (!h.empty() && h[0] == '[') h.erase(0, 1);
        size_t rb = h.rfind(']');
        if (rb != std::string::npos) h.erase(rb, 1);
    }
    char service[32];
    snprintf(service, sizeof(service), "%d", port);
    int err = getaddrinfo(h.c_str(), service, &hints, &ai);
    if (err != 0) {
        rfbLog("connect_tcp[ipv6]: getaddrinfo[%d]: %s\n", err, gai_strerror(err));
        // A resolver failure may be brief, so the lookup is repeated once after a tenth of a
        // second.
        usleep(100 * 1000);
        err = getaddrinfo(h.c_str(), service, &hints, &ai);
        if (err != 0) {
            rfbLog("connect_tcp[ipv6]: getaddrinfo[%d]: %s\n", err, gai_strerror(err));
            return -1;
        }
    }
    int fd = -1;
    int skip4 = noipv4 || ipv4_fails();
    // Addresses are tried in resolver order until one connects; each failed socket is closed
    // before the next is opened.
    for (struct addrinfo *a = ai; a && fd < 0; a = a->ai_next) {
        if (skip4 && a->ai_family == AF_INET) {
            rfbLog("connect_tcp[ipv6]: skipping AF_INET address under -noipv4\n");
            continue;
        }
        // Connecting to a mapped address would go out over IPv4, which -noipv4 rules out.
        if (skip4 && a->ai_family == AF_INET6 &&
            IN6_IS_ADDR_V4MAPPED(&((struct sockaddr_in6 *)a->ai_addr)->sin6_addr)) {
            rfbLog("connect_tcp[ipv6]: skipping V4MAPPED address under -noipv4\n");
            continue;
        }
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            rfbLogPerror("connect_tcp[ipv6]: socket");
            continue;
        }
        char *ip = ipv6_getipaddr(a->ai_addr, a->ai_addrlen);
        rfbLog("connect_tcp[ipv6]: trying sock=%d fam=%d proto=%d using %s\n", s, a->ai_family, a->ai_protocol,
               ip);
        int ok = connect(s, a->ai_addr, a->ai_addrlen) == 0;
        // errno has to be read here, before a log call can overwrite it.
        int interrupted = !ok && errno == EINTR;
        if (!ok && !interrupted) {
            rfbLogPerror("connect_tcp[ipv6]: connect");
            int zero = 0;
            // An IPv6-only socket cannot reach a mapped address, so the option is cleared and the
            // connect repeated on the same socket. If clearing it fails, the retry still goes
            // ahead.
            if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) < 0) {
                rfbLogPerror("connect_tcp[ipv6]: setsockopt IPV6_V6ONLY");
            }
            rfbLog("connect_tcp[ipv6]: trying again with IPV6_V6ONLY=0\n");
            ok = connect(s, a->ai_addr, a->ai_addrlen) == 0;
        }
        if (ok) {
            rfbLog("connect_tcp[ipv6]: connect OK\n");
            // The connection is assumed to be on its way to the library. A caller that uses it
            // otherwise has to withdraw the address, as ident_query does.
            publish_ipv6_client_ip(s, ip);
            fd = s;
        } else {
            close(s);
        }
        free(ip);
        if (interrupted) break;  // a time-out's alarm: the attempt is over
    }
    freeaddrinfo(ai);
    return fd;
}

int connect_tcp(char *host, int port) {
    if (!host) return -1;
    double start = dnow();
    rfbLog("connect_tcp: trying:   %s %d\n", host, port);
    int fd = connect_tcp_ipv4(host, port, start);
    if (fd >= 0) {
        // The library opened this socket, so the flag is set here; connect_tcp_ipv6 asks for it
        // when it creates its own.
        cloexec_fd(fd);
        return fd;
    }
    if (fd == -2) return -1;
    if (!noipv6) fd = connect_tcp_ipv6(host, port);
    if (fd >= 0 || noipv4) return fd;

    std::string h = host;
    if (!h.empty() && h[0] == '[') h.erase(0, 1);
    if (!h.empty() && h.back() == ']') h.pop_back();
    if ((!strncmp(h.c_str(), "::ffff:", 7) || !strncmp(h.c_str(), "::FFFF:", 7)) && dotted_ip(h.c_str() + 7, 0)) {
        rfbLog("connect_tcp[ipv4]: trying fallback to IPv4 for %s\n", host);
        fd = rfbConnectToTcpAddr((char *)h.c_str() + 7, port);
        if (fd < 0) rfbLogPerror("connect_tcp[ipv4]: connection failed");
        cloexec_fd(fd);
    }
    return fd;
}

// ---------------------------------------------------------------------------
// The identification service (port 113) of a viewer's machine.

// Viewer-supplied text goes into ':'- and ','-separated client lists.
static void strip_separators(char *s) {
    // Works in place, which is possible because the text can only shrink: "a:b,c" becomes "abc".
    // Spaces and bytes above 0x7f stay.
    char *o = s;
    for (char *p = s; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == ':' || c == ',' || c < 0x20 || c == 0x7f) continue;
        *o++ = *p;
    }
    *o = '\0';
}

// 1 when the service answered the probe connection, 0 when it refused or hung.
static int ident_probe(const char *host) {
    // A child makes the trial connection, so a host that never answers costs the parent about 1.7
    // seconds and not a full connect time-out. If fork fails, the host is taken as answering and
    // the query goes ahead.
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        // The child drops inherited handlers so that the parent's SIGTERM ends it without running
        // the server's own clean-up.
        signal(SIGHUP, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        int s = connect_tcp((char *)host, 113);
        if (s < 0) _exit(1);
        close(s);
        // _exit skips exit handlers and the flushing of stdio buffers copied from the parent.
        _exit(0);
    }
    int status = 0;
    usleep(100 * 1000);
    pid_t r = waitpid(pid, &status, WNOHANG);
    // Zero means the child is still running. It is checked after 0.1 seconds and, if need be, once
    // more after another 1.5.
    if (r == 0) {
        usleep(1500 * 1000);
        r = waitpid(pid, &status, WNOHANG);
    }
    if (r == 0) {
        rfbLog("ident_username: set block=1 (hung)\n");
        kill(pid, SIGTERM);
        usleep(100 * 1000);
        waitpid(pid, &status, WNOHANG);
        return 0;
    }
    // Just a clean exit with status 1 means refused. Other outcomes, such as a child already
    // reaped elsewhere, count as answered.
    if (r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 1) {
        rfbLog("ident_username: set refused=1 (exit)\n");
        return 0;
    }
    return 1;
}

static char *ident_query(rfbClientPtr client) {
    char *host = client->host;
    if (!ident_probe(host)) return nullptr;
    int sock = connect_tcp(host, 113);
    if (sock < 0) {
        rfbLog("ident_username: could not connect to ident: %s:%d\n", host, 113);
        return nullptr;
    }
    clear_ipv6_client_ip(sock);  // this connection is never handed to the library
    char msg[64];
    // The ident request names the port on the queried machine first, then ours: a viewer on port
    // 40000 of a server on 5900 gives "40000, 5900".
    snprintf(msg, sizeof(msg), "%d, %d\r\n", get_remote_port(client->sock), get_local_port(client->sock));
    if (write(sock, msg, strlen(msg)) < 0) {
        close(sock);
        return nullptr;
    }
    struct pollfd pfd = {sock, POLLIN, 0};
    if (poll(&pfd, 1, 3000) <= 0) {
        close(sock);
        return nullptr;
    }
    // A single read follows, so a reply sent in pieces gets a moment to arrive completely. The
    // read leaves one byte of buf for the terminator.
    usleep(250 * 1000);
    char buf[128];
    ssize_t n = read(sock, buf, 127);
    close(sock);
    if (n <= 0) return nullptr;
    buf[n] = '\0';
    char *p = strstr(buf, "USERID");
    if (!p) return nullptr;
    // In "40000, 5900 : USERID : UNIX : bob" the first colon after USERID precedes the system type
    // and the second precedes the name.
    p = strchr(p, ':');
    if (p) p = strchr(p + 1, ':');
    if (!p) return nullptr;
    p++;
    while (*p == ' ' || *p == '\t') p++;
    p[strcspn(p, "\r\n")] = '\0';
    // The cut to 24 characters comes before the separators are removed, so the result may be
    // shorter. A name with nothing left counts as no answer.
    if (strlen(p) > 24) p[24] = '\0';
    char *user = strdup(p);
    strip_separators(user);
    if (!*user) {
        free(user);
        return nullptr;
    }
    return user;
}

char *ident_username(rfbClientPtr client) {
    if (!client) return strdup("unknown-user@unknown");
    ClientData *cd = (ClientData *)client->clientData;
    char *user = nullptr;
    if (cd && cd->username && *cd->username) {
        user = strdup(cd->username);
    } else {
        user = ident_query(client);
        if (!user) user = strdup("unknown-user");
        // The outcome is remembered even when it is "unknown-user", so a client whose machine does
        // not answer is not probed again on the next call.
        if (cd) {
            free(cd->username);
            cd->username = strdup(user);
        }
    }
    // The Unix login name stands in for a failed lookup in the returned text; the remembered
    // username is not changed.
    if (!strcmp(user, "unknown-user") && cd && cd->unixname && *cd->unixname) {
        free(user);
        user = strdup(cd->unixname);
    }
    char *hname;
    // When both are set, the host part is looked up from openssl_last_ip and not from
    // client->host.
    if (unixpw && openssl_last_ip) {
        hname = ip2host(openssl_last_ip);
    } else {
        hname = ip2host(client->host);
    }
    std::string res = std::string(user) + "@" + hname;
    free(user);
    free(hname);
    return strdup(res.c_str());
}

// ---------------------------------------------------------------------------
// The program's own listeners, polled after every event pass of the library.

static int readable(int fd) {
    if (fd < 0) return 0;
    struct pollfd pfd = {fd, POLLIN, 0};
    // The zero time-out makes this a pure check, so polling the listeners never delays the main
    // loop.
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN);
}

// Accepts one connection: non-blocking, without Nagle's delay.
static int accept_tcp_client(int listen_fd, struct sockaddr_storage *ss, socklen_t *len, const char *who) {
    // On success the caller owns the descriptor and ss holds the peer's address; on failure
    // everything is closed and logged under the name in who.
    int fd = accept4(listen_fd, (struct sockaddr *)ss, len, SOCK_CLOEXEC);
    std::string w = who;
    if (fd < 0) {
        rfbLogPerror((w + ": accept").c_str());
        return -1;
    }
    if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
        rfbLogPerror((w + ": fcntl").c_str());
        close(fd);
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
        rfbLogPerror((w + ": setsockopt").c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// Names the client before its thread (-threads) starts, which reads the name.
static void set_client_host(rfbClientPtr cl, const char *host) {
    free(cl->host);
    // The record gets its own copy, so the caller keeps host. Callers create the client with
    // start_thread 0, which is why its thread is started from here.
    cl->host = strdup(host);
    if (use_threads) rfbStartOnHoldClient(cl);
}

void check_ipv6_listen(long usec) {
    (void)usec;
    if (!ipv6_listen || noipv6 || !screen) return;
    if (ipv6_listen_fd < 0 && ipv6_http_fd < 0) return;

    if (readable(ipv6_listen_fd)) {
        struct sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        int fd = accept_tcp_client(ipv6_listen_fd, &ss, &len, "check_ipv6_listen");
        if (fd >= 0) {
            char *ip = ipv6_getipaddr((struct sockaddr *)&ss, len);
            // The address has to be published before create_new_client, during which the
            // new-client hook asks for it, and withdrawn right after, because the descriptor
            // number may be reused.
            publish_ipv6_client_ip(fd, ip);
            rfbClientPtr cl = create_new_client(fd, 0);
            clear_ipv6_client_ip(fd);
            // A refused client's socket was closed by the library already.
            if (cl) {
                set_client_host(cl, ip);
                rfbLog("ipv6 client: %s\n", ip);
            }
            free(ip);
        }
    }
    // The library has one slot for an HTTP connection, so a further one waits in the listen queue
    // until httpSock is free again.
    if (screen->httpSock < 0 && readable(ipv6_http_fd)) {
        struct sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        int fd = accept_tcp_client(ipv6_http_fd, &ss, &len, "check_ipv6_listen");
        if (fd >= 0) {
            rfbLog("check_ipv6_listen: setting httpSock to %d\n", fd);
            screen->httpSock = fd;
            if (screen->httpListenSock < 0) {
                rfbLog("check_ipv6_listen: no httpListenSock, calling rfbHttpCheckFds()\n");
                int save = screen->httpListenSock;
                // rfbHttpCheckFds needs a listening socket to do its work, so the IPv6 one is lent
                // for this call and the field restored afterwards.
                screen->httpListenSock = ipv6_http_fd;
                rfbHttpCheckFds(screen);
                screen->httpListenSock = save;
            }
        }
    } else if (screen->httpSock >= 0 && screen->httpListenSock < 0 && ipv6_http_fd >= 0) {
        // Without an IPv4 HTTP socket the library's own check never runs:
        // a request that arrives after its connection is read here.
        screen->httpListenSock = ipv6_http_fd;
        rfbHttpCheckFds(screen);
        // The loan ends with the call, so that the next pass again sees that there is no IPv4 HTTP
        // listener and takes the same route.
        screen->httpListenSock = -1;
    }
}

void check_unix_sock(long usec) {
    (void)usec;
    if (!unix_sock || unix_sock_fd < 0 || !screen) return;
    if (!readable(unix_sock_fd)) return;
    int fd = accept_unix(unix_sock_fd);
    if (fd < 0) return;
    // accept_unix leaves the socket blocking, and a slow viewer must not stall the server's loop.
    if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
        rfbLogPerror("check_unix_sock: fcntl");
        close(fd);
        return;
    }
    // While the client is being created this marks its descriptor as a Unix-socket connection; it
    // is reset before the result is examined, so a refusal leaves no stale value.
    unix_sock_client_fd = fd;
    rfbClientPtr cl = create_new_client(fd, 0);
    unix_sock_client_fd = -1;
    if (!cl) return;
    // A Unix socket peer has no IP address, so the socket's path serves as the client's host name.
    set_client_host(cl, unix_sock);
    rfbLog("unix sock client: %s\n", unix_sock);
}
