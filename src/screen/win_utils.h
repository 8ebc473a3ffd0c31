#ifndef TAMREL_SCREEN_WIN_UTILS_H
#define TAMREL_SCREEN_WIN_UTILS_H
// Window utilities and the stacking cache.  The caller holds the X lock,
// except for snapshot_stack_list, update_stack_list, id_cmd, set_offset and
// pick_windowid, which take it themselves when they need it.

#include <X11/Xlib.h>

#include <functional>

#include "winattr_t.h"

// Root-window children, bottom-most first, then one pseudo-window (id 1)
// per blackout rectangle.
extern winattr_t *stack_list;
extern int stack_list_len, stack_list_num;

// Runs fn with X errors trapped (XSync before the trap goes when sync);
// false when an error was trapped.
bool x_trapped(const std::function<void()> &fn, bool sync);
int valid_window(Window win, XWindowAttributes *attr_ret, int bequiet);
Bool xtranslate(Window src, Window dst, int src_x, int src_y, int *dst_x, int *dst_y, Window *child, int bequiet);
Window parent_window(Window win, char **name);
int get_window_size(Window win, int *w, int *h);
Window query_pointer(Window start);
int mask_state(void);
Window descend_pointer(int depth, Window start, char *name_info, int len);
int window_has_property(Display *d, Window win, Atom prop);
int window_is_viewable(Display *d, Window win);
Window find_client(Display *d, Window root, Window win);
Window find_client_in_children(Display *d, Window win);

void snapshot_stack_list(int free_only, double allowed_age);
void update_stack_list(void);
// Copies geometry, depth, class, backing store and map state into e.
void store_winattr(winattr_t *e, const XWindowAttributes *a);
int get_boff(void);
int get_bwin(void);

// Lets the user click the window to serve (runs xwininfo); 1 and the id on
// success.  Viewers are served meanwhile, so it is called without the X lock.
int pick_windowid(unsigned long *num);
void id_cmd(char *cmd);

// Sets off_x, off_y to the root position of the served window.
void set_offset(void);

#endif
