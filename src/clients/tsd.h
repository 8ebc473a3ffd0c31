#ifndef TAMREL_CLIENTS_TSD_H
#define TAMREL_CLIENTS_TSD_H
// The terminal-services redirector: a daemon (-tsd) that listens on fixed
// local ports and relays each connection to the port the current desktop
// published in a root-window property; and the check that restarts it.

#include <string>
#include <vector>

#include <X11/Xlib.h>

struct tsd_item {
    std::string tag;  // root property holding the current redirect port
    int listen;       // local port listened on, 1..65534
    int redir;        // first redirect port, 1..65534
};

// The valid items of a -tsd list (at most 32), in order.
std::vector<tsd_item> parse_tsd_list(const char *list, bool print);
// A decimal port 1..65534, else 0.
int tsd_port(const char *text);

// The -tsd daemon's main loop; returns when no display is open or the list
// has no valid item.
int terminal_services(char *list);
// Relays one connection; 0 relayed, 1 accept failed, 2 the port refused,
// 3 fork failed.
int tsdo(int port, int lsock, int *conn, int x);
void tsdo_timeout(int sig);
// Publishes the desktop's service ports (FD_CUPS=DAEMON-port ...).
void set_redir_properties(void);
// Starts a new daemon for the display from its TS_REDIR_LIST.
void do_tsd(void);
// After a wait for a viewer: restarts the daemon when its heartbeat is
// missing or stale, else republishes the service ports.
void check_redir_services(void);
// True when pid is this user's redirector of display (running this
// program with -tsd and -display display): only such a one is signalled.
bool is_our_redirector(int pid, const char *display);

#endif
