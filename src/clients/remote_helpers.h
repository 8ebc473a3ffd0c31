#ifndef TAMREL_CLIENTS_REMOTE_HELPERS_H
#define TAMREL_CLIENTS_REMOTE_HELPERS_H
// Window and pointer helpers behind a few remote-control commands: window
// properties and descriptions, grab probes and the pointer hand-over to a
// neighbouring display at a screen edge.  Returned strings are newly
// allocated; the caller frees them.

#include <X11/Xlib.h>

#include <string>
#include <utility>
#include <vector>

void pmove(int x, int y);
void grab_state(int *ptr_grabbed, int *kbd_grabbed);
char *get_xprop(char *prop, Window win);
int set_xprop(char *prop, Window win, char *value);
char *wininfo(Window win, int show_children);
// One hand-over attempt; *pg_init/*kg_init remember the initial grab state.
char *bcx_xattach(char *str, int *pg_init, int *kg_init);
// The hand-over with its retries, as the "bcx_xattach:" command runs it.
char *bcx_xattach_retry(char *str);

// The options of a hand-over.
struct bcx_opts {
    int edge = 0;  // 'u', 'd', 'l', 'r'; 0 when none was given
    int m2s = -1;  // 1 master to slave, 0 slave to master, -1 none given
    int grab_check = 1;
    int if_needed = 0;
    int shift = 20;
    int final_x = 30, final_y = 30;
    int extra_x = -1, extra_y = -1;
    int dt = 40;
    int retry = 3;
};
bcx_opts parse_bcx_opts(const char *str);
// The pointer walk over the edge, in order.
std::vector<std::pair<int, int>> bcx_walk(const bcx_opts &o, int W, int H);

#endif
