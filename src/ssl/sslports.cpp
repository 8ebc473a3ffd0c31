/*
 * Opens and polls the listening sockets on which encrypted viewers arrive. openssl_port moves the
 * RFB port from the library's listener to its own IPv4 and IPv6 sockets, and https_port opens a
 * second pair on which web browsers connect. check_openssl and check_https are meant to be called
 * over and over: they look at those sockets without waiting and pass a ready one to
 * accept_openssl. A descriptor of -1 means not listening throughout, so a pair works with either
 * half absent.
 */
#include "sslports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include "cleanup.h"
#include "inet.h"
#include "options.h"
#include "screen.h"
#include "sslhelper.h"
#include "tamrel_defs.h"
#include "util.h"

// The port openssl_port last settled on; 0 also stands for a screen whose own port is 0, where no
// listener is opened.
int openssl_port_num = 0;
int https_port_num_open = 0;

namespace {

// Remembers the port across calls: once openssl_port has shut the library's socket, a later call
// without restart finds no listenSock to read it from and falls back to this. -1 means no port has
// been chosen yet, which openssl_port refuses.
int last_port = -1;
in_addr_t last_iface = INADDR_ANY;
in_addr_t https_iface = INADDR_ANY;

void close_sock(int *fd) {
    // Setting -1 after the close keeps a second call from closing an unrelated descriptor that was
    // given the same number.
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

void six_hint(void) {
    if (!got_rfbport && !got_ipv6_listen) rfbLog("openssl_port: if this system is IPv6-only, use the -6 option\n");
}

// Accepts on each readable listener of a pair, at most once per call.
void poll_pair(int s4, int s6, int mode4, int mode6, const char *name4, const char *name6) {
    fd_set set;
    FD_ZERO(&set);
    int maxfd = -1;
    for (int s : {s4, s6}) {
        // FD_SET with a descriptor of FD_SETSIZE or more would write outside the set.
        if (s >= 0 && s < FD_SETSIZE) {
            FD_SET(s, &set);
            if (s > maxfd) maxfd = s;
        }
    }
    if (maxfd < 0) return;
    // A zero timeout makes select a pure poll, so the caller's loop is never held up here.
    struct timeval tv = {0, 0};
    if (select(maxfd + 1, &set, nullptr, nullptr, &tv) <= 0) return;
    if (s4 >= 0 && FD_ISSET(s4, &set)) {
        rfbLog("SSL: accept_openssl(%s)\n", name4);
        accept_openssl(mode4, -1);
    }
    if (s6 >= 0 && FD_ISSET(s6, &set)) {
        rfbLog("SSL: accept_openssl(%s)\n", name6);
        accept_openssl(mode6, -1);
    }
}

}  // namespace

// A nonzero restart softens only a failed listen, which is then logged and leaves the socket at
// -1; a missing screen or a negative port ends the program either way.
void openssl_port(int restart) {
    if (!screen) {
        rfbLog("openssl_port: no screen!\n");
        clean_up_exit(1);
    }
    // Nothing is listened on under inetd, yet the SSL side still has to count as initialized.
    if (inetd) {
        ssl_initialized = 1;
        return;
    }
    if (ipv6_listen && screen->port < 1) {
        // Without a requested port the search begins at auto_port or 5900: with auto_port 0 it
        // covers 5900 to 6100. A requested port is taken as it is, even 0, which later means no
        // listener.
        int p = got_rfbport ? got_rfbport_val
                            : find_free_port6(auto_port > 0 ? auto_port : 5900, (auto_port > 0 ? auto_port : 5900) + 200);
        if (p > 0 || got_rfbport) {
            screen->port = p;
            rfbLog("openssl_port: reset port from 0 => %d\n", p);
        }
    }
    int port = last_port;
    if (restart) {
        port = screen->port;
    } else if (screen->listenSock >= 0 && screen->port > 0) {
        port = screen->port;
        // The library's sockets must be closed before listen_tcp can bind the same port number.
        rfbShutdownSockets(screen);
    } else if (ipv6_listen && screen->port > 0) {
        port = screen->port;
    } else if (screen->port == 0) {
        port = 0;
    }
    const in_addr_t iface = screen->listenInterface;
    // The old listeners go first, because a restart may ask for the very port they still hold.
    close_sock(&openssl_sock);
    close_sock(&openssl_sock6);
    if (port < 0) {
        rfbLog("openssl_port: could not obtain listening port %d\n", port);
        six_hint();
        clean_up_exit(1);
    }
    last_port = port;
    last_iface = iface;
    if (port == 0) {
        rfbLog("openssl_port: listen on port/sock %d/%d\n", 0, -1);
    } else {
        int s4 = listen_tcp(port, iface, 0);
        int s6 = ipv6_listen ? listen6(port) : -1;
        if (ipv6_listen) {
            if (s4 < 0 && s6 >= 0) rfbLog("openssl_port: Info: listening on IPv6 only.\n");
            if (s4 < 0 && s6 < 0) {
                rfbLog("openssl_port: could not reopen port %d\n", port);
                if (!restart) clean_up_exit(1);
            }
        } else if (s4 < 0) {
            six_hint();
            rfbLog("openssl_port: could not reopen port %d\n", port);
            if (!restart) clean_up_exit(1);
        }
        if (s4 >= 0) rfbLog("openssl_port: listen on port/sock %d/%d\n", port, s4);
        // One more try for IPv6; if that fails too, the global flag is cleared, so a following
        // https_port call does not attempt IPv6 either.
        if (ipv6_listen && s6 < 0) {
            s6 = listen6(port);
            if (s6 < 0) ipv6_listen = 0;
        }
        if (s6 >= 0) rfbLog("openssl_port: listen on port/sock %d/%d (ipv6)\n", port, s6);
        openssl_sock = s4;
        openssl_sock6 = s6;
    }
    if (openssl_sock >= 0 && !quiet) announce(port, 1, listen_str);
    openssl_port_num = port;
    ssl_initialized = 1;
}

// A negative https_port_num turns the HTTPS port off, 0 searches 5801 to 5851, and another value
// is used as given. Without an httpDir there is nothing to serve, so no port is opened.
void https_port(int restart) {
    if (https_port_num < 0) return;
    if (!screen) {
        rfbLog("https_port: no screen!\n");
        clean_up_exit(1);
    }
    if (!screen->httpDir) return;
    int port = https_port_num;
    if (port == 0) {
        port = find_free_port(5801, 5851);
        if (port <= 0 && ipv6_listen) port = find_free_port6(5801, 5851);
        if (port <= 0) {
            rfbLog("https_port: could not find port %d\n", https_port_num);
            clean_up_exit(1);
        }
    }
    close_sock(&https_sock);
    close_sock(&https_sock6);
    https_iface = screen->listenInterface;
    int s4 = listen_tcp(port, https_iface, 0);
    int s6 = -1;
    if (s4 < 0) {
        rfbLog("https_port: could not open port %d\n", port);
        // With IPv6 wanted, a failed IPv4 listen is not final yet; the check of both sockets
        // further down decides.
        if (ipv6_listen) {
            rfbLog("https_port: trying IPv6 only mode.\n");
        } else if (!restart) {
            clean_up_exit(1);
        }
    }
    if (ipv6_listen) s6 = listen6(port);
    if (s4 < 0 && s6 < 0) {
        rfbLog("https_port: could not listen on either IPv4 or IPv6.\n");
        if (!restart) clean_up_exit(1);
    }
    if (s4 >= 0) rfbLog("https_port: listen on port/sock %d/%d\n", port, s4);
    if (s6 >= 0) rfbLog("https_port: listen on port/sock %d/%d (ipv6)\n", port, s6);
    https_sock = s4;
    https_sock6 = s6;
    https_port_num_open = port;
}

void ssl_reset_ports(void) {
    if (!use_openssl) return;
    openssl_port(1);
    if (https_port_num >= 0) https_port(1);
}

void check_openssl(void) {
    static double last_check = 0, last_reap = 0;
    if (!use_openssl) return;
    const double now = dnow();
    // Helpers are reaped at most once every 120 seconds, independently of the listeners.
    if (now - last_reap > 120) {
        ssl_helper_pid(0, -2);
        last_reap = now;
    }
    // This stands before the listener and half-second checks, so negotiations already begun move
    // on at every call, even when no listener is open.
    check_pending_helpers();
    if (openssl_sock < 0 && openssl_sock6 < 0) return;
    // Polls lie at least half a second apart: after one at 10.0, a call at 10.3 returns here and
    // one at 10.5 polls again. As poll_pair accepts once per listener, this also limits how fast
    // helpers are started.
    if (now - last_check < 0.5) return;
    last_check = now;
    poll_pair(openssl_sock, openssl_sock6, OPENSSL_VNC, OPENSSL_VNC6, "OPENSSL_VNC", "OPENSSL_VNC6");
}

void check_https(void) {
    static double last_check = 0;
    if (!use_openssl) return;
    if (https_sock < 0 && https_sock6 < 0) return;
    const double now = dnow();
    if (now - last_check < 0.5) return;
    last_check = now;
    poll_pair(https_sock, https_sock6, OPENSSL_HTTPS, OPENSSL_HTTPS6, "OPENSSL_HTTPS", "OPENSSL_HTTPS6");
}
