/*
 * Wraps Xlib window queries and changes so that an X error, such as one for a window that has just
 * vanished, becomes a return value. Its queries install trap_xerror, clear trapped_xerror, make
 * the call and put the old handler back; that handler and flag are shared state. On top of this
 * sit the pointer descent with its name cache, the search for client windows, and a snapshot of
 * the window stack, which snapshot_stack_list fills with ids and update_stack_list then completes
 * with attributes. The rest picks a window through xwininfo, tracks the window's root offset, and
 * carries out id_cmd's text commands.
 */
#include "win_utils.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <sys/select.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cleanup.h"
#include "connections.h"
#include "options.h"
#include "scan.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "util.h"
#include "xinerama.h"
#include "xrandr.h"
#include "xwrappers.h"

// stack_list_len is the allocated capacity and stack_list_num the entries in use. Root children
// come first, bottom of the stack to top, followed by one entry per blackout.
winattr_t *stack_list = nullptr;
int stack_list_len = 0, stack_list_num = 0;

namespace {

// Time of the last successful fill; 0.0 marks the snapshot as stale.
double last_snapshot = 0.0;
double last_free = 0.0;
Atom atom_wm_state = None;

// descend_pointer's memory of the previous call.
XClassHint *class_hint = nullptr;
std::string name_cache;
size_t name_cache_cap = 1024;
// The start window whose names name_cache holds, or None before any are stored.
Window prev_descend_start = None;

bool no_x() { return !dpy; }

// Runs fn under the X error trap; true when nothing was trapped.  The
// trapped error's name is copied out before the flag is cleared.
template <typename F>
bool trapped(F fn, bool sync, std::string *errname = nullptr) {
    // Traps do not nest: the flag is cleared on entry and on exit, so a call made inside another
    // trap would wipe the outer one's error.
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    trapped_xerror = 0;
    fn();
    // Needed for requests that have no reply, whose errors arrive later and would otherwise reach
    // the old handler. Queries that wait for a reply get their error before they return and can
    // pass sync as false.
    if (sync) XSync(dpy, False);
    XSetErrorHandler(old);
    bool ok = !trapped_xerror;
    if (!ok && errname) *errname = xerror_string(trapped_xerror_event);
    trapped_xerror = 0;
    return ok;
}

// Appends text to the name buffer when it fits; false when it is full.
bool append_name(std::string &buf, int len, const char *a, const char *b, const char *c, const char *d) {
    std::string add = std::string(a) + (b ? b : "") + (c ? c : "") + (d ? d : "");
    // Using >= keeps one byte for the terminator: with len 8, text of 7 characters fits and 8 is
    // refused. An addition goes in whole or not at all.
    if (buf.size() + add.size() >= (size_t)len) return false;
    buf += add;
    return true;
}

// Appends "^^title" and then "##class++instance" for one window, for example
// "^^shell##XTerm++xterm". Once an addition fails to fit, full stays set, so deeper windows with
// shorter names are not added after a gap.
void collect_names(Window w, std::string &buf, int len, bool &full) {
    if (full) return;
    char *name = nullptr;
    Status got = 0;
    trapped([&] { got = XFetchName(dpy, w, &name); }, false);
    if (got && name) {
        if (!append_name(buf, len, "^^", name, nullptr, nullptr)) full = true;
        XFree(name);
    }
    if (full) return;
    // Allocated once and reused by later calls. Only the two strings Xlib puts in it are freed
    // each time.
    if (!class_hint) class_hint = XAllocClassHint();
    Status have_hint = 0;
    if (class_hint) trapped([&] { have_hint = XGetClassHint(dpy, w, class_hint); }, false);
    if (have_hint) {
        const char *cls = class_hint->res_class ? class_hint->res_class : "";
        const char *inst = class_hint->res_name ? class_hint->res_name : "";
        if (!append_name(buf, len, "##", cls, "++", inst)) full = true;
        if (class_hint->res_class) XFree(class_hint->res_class);
        if (class_hint->res_name) XFree(class_hint->res_name);
        class_hint->res_class = nullptr;
        class_hint->res_name = nullptr;
    }
}

// Parses "%d%d" pairs such as "-10+5" into two signed numbers.
bool parse_pair(const char *s, int *a, int *b) { return sscanf(s, "%d%d", a, b) == 2; }

}  // namespace

// Gives callers elsewhere the file's error trap without exposing the template. Returns true when
// no error was trapped.
bool x_trapped(const std::function<void()> &fn, bool sync) { return trapped(fn, sync); }

// Returns 1 only when the attributes were fetched without an error; after 0, attr_ret must not be
// relied on. attr_ret may be null when only existence matters. It takes no lock itself:
// update_stack_list and id_cmd call it with X_LOCK held.
int valid_window(Window win, XWindowAttributes *attr_ret, int bequiet) {
    if (win == None || no_x()) return 0;
    XWindowAttributes scratch;
    XWindowAttributes *a = attr_ret ? attr_ret : &scratch;
    Status st = 0;
    std::string err;
    bool ok = trapped([&] { st = XGetWindowAttributes(dpy, win, a); }, false, &err);
    if (!ok) {
        if (!bequiet && !quiet) rfbLog("valid_window: trapped XError: %s (0x%lx)\n", err.c_str(), win);
        return 0;
    }
    return st ? 1 : 0;
}

// Returns False for a trapped error and also when the two windows are on different screens. Past
// the display check *child is written even on failure, as None.
Bool xtranslate(Window src, Window dst, int src_x, int src_y, int *dst_x, int *dst_y, Window *child, int bequiet) {
    if (no_x()) return False;
    Bool rc = False;
    Window c = None;
    std::string err;
    bool ok = trapped([&] { rc = XTranslateCoordinates(dpy, src, dst, src_x, src_y, dst_x, dst_y, &c); }, false,
                      &err);
    if (child) *child = c;
    if (!ok) {
        if (!bequiet && !quiet) rfbLog("xtranslate: trapped XError: %s (0x%lx)\n", err.c_str(), src);
        return False;
    }
    return rc;
}

// *name is cleared first, so it is null on failure or when the parent has no title. Otherwise it
// is a strdup copy the caller must free. The root window has no parent and gives None.
Window parent_window(Window win, char **name) {
    if (name) *name = nullptr;
    if (no_x() || win == None) return None;
    Window r = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    Status st = 0;
    bool ok = trapped([&] { st = XQueryTree_wr(dpy, win, &r, &parent, &children, &n); }, false);
    if (children) XFree(children);
    if (!ok || !st) return None;
    if (name && parent != None) {
        char *nm = nullptr;
        if (XFetchName(dpy, parent, &nm) && nm) {
            *name = strdup(nm);
            XFree(nm);
        }
    }
    return parent;
}

// On failure returns 0 and leaves *w and *h untouched.
int get_window_size(Window win, int *w, int *h) {
    XWindowAttributes a;
    if (!valid_window(win, &a, 1)) return 0;
    *w = a.width;
    *h = a.height;
    return 1;
}

// Returns the direct child of start under the pointer. None means no child is there, the pointer
// is on another screen, or there is no display.
Window query_pointer(Window start) {
    if (no_x()) return None;
    if (start == None) start = rootwin;
    Window r, c = None;
    int rx, ry, wx, wy;
    unsigned int m;
    if (!XQueryPointer_wr(dpy, start, &r, &c, &rx, &ry, &wx, &wy, &m)) return None;
    return c;
}

// Returns the modifier and button bits. 0 also stands for failure, so it cannot be told from
// nothing being pressed.
int mask_state(void) {
    if (no_x()) return 0;
    Window r, c;
    int rx, ry, wx, wy;
    unsigned int m = 0;
    if (!XQueryPointer_wr(dpy, rootwin, &r, &c, &rx, &ry, &wx, &wy, &m)) return 0;
    return (int)m;
}

// Follows the pointer down from start, or from the root when start is None, through at most depth_
// windows counting the first. Depth 1 thus returns the start itself and depth 3 at most a
// grandchild. With name_info it also gathers the names met along the way.
Window descend_pointer(int depth_, Window start, char *name_info, int len) {
    if (no_x()) return None;
    bool collect = false;
    std::string buf;
    if (name_info && len > 0) {
        if ((size_t)len > name_cache_cap) name_cache_cap = 2 * (size_t)len;
        // A repeated start is answered from the cache and its names are not fetched again, though
        // the windows are still walked.
        if (start != None && start == prev_descend_start) {
            snprintf(name_info, (size_t)len, "%s", name_cache.c_str());
        } else {
            name_info[0] = '\0';
            collect = true;
        }
    }
    if (depth_ <= 0) {
        if (name_info && start != None) {
            name_cache = name_info;
            prev_descend_start = start;
        }
        return None;
    }
    Window w = start != None ? start : rootwin;
    bool full = false;
    for (int level = 0;; level++) {
        if (collect) collect_names(w, buf, len, full);
        Window r, c = None;
        int rx, ry, wx, wy;
        unsigned int m;
        // Stops when the pointer is on another screen, when no child lies under it, or when the
        // depth is used up. w is then the deepest window reached.
        if (!XQueryPointer_wr(dpy, w, &r, &c, &rx, &ry, &wx, &wy, &m) || c == None || level + 1 >= depth_) break;
        w = c;
    }
    if (collect) snprintf(name_info, (size_t)len, "%s", buf.c_str());
    // Names are remembered only for an explicit start; a descent from the root by default is not
    // cached.
    if (name_info && start != None) {
        name_cache = name_info;
        prev_descend_start = start;
    }
    return w;
}

int window_has_property(Display *d, Window win, Atom prop) {
    if (!d) return 0;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    int rc = BadWindow;
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    trapped_xerror = 0;
    // A length of 0 asks for no data, only for the type, which comes back as None when the window
    // lacks the property.
    rc = XGetWindowProperty(d, win, prop, 0, 0, False, AnyPropertyType, &type, &format, &n, &after, &data);
    XSetErrorHandler(old);
    const bool ok = !trapped_xerror;
    trapped_xerror = 0;
    if (data) XFree(data);
    return ok && rc == Success && type != None ? 1 : 0;
}

int window_is_viewable(Display *d, Window win) {
    if (!d) return 0;
    XWindowAttributes a;
    if (!valid_window(win, &a, 1)) return 0;
    // InputOnly windows are never drawn, so they do not count even when mapped.
    return a.c_class == InputOutput && a.map_state == IsViewable ? 1 : 0;
}

Window find_client(Display *d, Window root, Window win) {
    (void)root;
    if (!d) return win;
    if (atom_wm_state == None) atom_wm_state = XInternAtom(d, "WM_STATE", False);
    if (atom_wm_state == None) return win;
    // Window managers put WM_STATE on the client's own window, not on the frame around it. A
    // window without it is therefore taken as a possible frame and searched below; if nothing
    // turns up, win itself is returned.
    if (window_has_property(d, win, atom_wm_state)) return win;
    Window found = find_client_in_children(d, win);
    return found != None ? found : win;
}

Window find_client_in_children(Display *d, Window win) {
    Window r, p, *children = nullptr;
    unsigned int n = 0;
    Status st = 0;
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    trapped_xerror = 0;
    st = XQueryTree_wr(d, win, &r, &p, &children, &n);
    XSetErrorHandler(old);
    const bool ok = !trapped_xerror;
    trapped_xerror = 0;
    if (!ok || !st) {
        if (children) XFree(children);
        return None;
    }
    std::vector<Window> keep;
    Window found = None;
    // XQueryTree lists children bottom to top, so counting down tries the topmost first. All
    // children of this window are checked before any is descended into, so a client directly below
    // wins over a deeper one.
    for (int i = (int)n - 1; i >= 0; i--) {
        if (!window_is_viewable(d, children[i])) continue;
        if (window_has_property(d, children[i], atom_wm_state)) {
            found = children[i];
            break;
        }
        keep.push_back(children[i]);
    }
    if (children) XFree(children);
    if (found != None) return found;
    for (Window c : keep) {
        found = find_client_in_children(d, c);
        if (found != None) return found;
    }
    return None;
}

void snapshot_stack_list(int free_only, double allowed_age) {
    if (!stack_list) {
        stack_list_len = 256;
        stack_list = (winattr_t *)calloc((size_t)stack_list_len, sizeof(winattr_t));
        stack_list_num = 0;
    }
    const double now = dnow();
    if (free_only) {
        // Only empties the list; the array stays allocated for the next fill.
        stack_list_num = 0;
        last_free = now;
        return;
    }
    // With allowed_age 1.0 and a snapshot taken at 10.0, a call at 10.5 keeps the list and one at
    // 11.0 rebuilds it. An empty list is always refetched.
    if (stack_list_num > 0 && now < last_snapshot + allowed_age) return;
    stack_list_num = 0;
    if (no_x()) return;

    X_LOCK;
    Window r, p, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree_wr(dpy, rootwin, &r, &p, &children, &n)) {
        last_snapshot = 0.0;
        X_UNLOCK;
        return;
    }
    const int need = (int)n + blackouts;
    // Grows to twice the need: 300 windows and 5 blackouts exceed 256 and give 610 slots. Nothing
    // is copied over because the list is rebuilt from scratch below.
    if (need > stack_list_len) {
        free(stack_list);
        stack_list_len = 2 * need;
        stack_list = (winattr_t *)calloc((size_t)stack_list_len, sizeof(winattr_t));
    }
    for (unsigned int i = 0; i < n; i++) {
        winattr_t &e = stack_list[stack_list_num++];
        memset(&e, 0, sizeof e);
        // Only the id and time are known here; update_stack_list fetches the attributes.
        e.win = children[i];
        e.time = now;
    }
    for (int i = 0; i < blackouts; i++) {
        winattr_t &e = stack_list[stack_list_num++];
        memset(&e, 0, sizeof e);
        // All blackouts share this id, which lies in the range update_stack_list skips, so the
        // geometry filled in here is not overwritten by a query for a window that does not exist.
        e.win = (Window)(get_boff() + 1);
        e.fetched = 1;
        e.valid = 1;
        e.x = blackr[i].x1;
        e.y = blackr[i].y1;
        e.width = blackr[i].x2 - blackr[i].x1;
        e.height = blackr[i].y2 - blackr[i].y1;
        e.map_state = IsViewable;
        e.rx = -1;
        e.ry = -1;
        e.time = now;
    }
    last_snapshot = now;
    if (debug_wireframe > 1) fprintf(stderr, "snapshot_stack_list: num=%d len=%d\n", stack_list_num, stack_list_len);
    if (children) XFree(children);
    X_UNLOCK;
}

void store_winattr(winattr_t *e, const XWindowAttributes *a) {
    e->x = a->x;
    e->y = a->y;
    e->width = a->width;
    e->height = a->height;
    e->border_width = a->border_width;
    e->depth = a->depth;
    e->c_class = a->c_class;
    e->backing_store = a->backing_store;
    e->map_state = a->map_state;
}

void update_stack_list(void) {
    if (!stack_list || stack_list_num <= 0) return;
    const double now = dnow();
    // With the present offsets this is 1 to 9, the ids kept for blackout entries.
    const Window lo = (Window)(get_boff() + 1), hi = (Window)(get_boff() + get_bwin() - 1);
    X_LOCK;
    for (int i = 0; i < stack_list_num; i++) {
        winattr_t &e = stack_list[i];
        if (!(e.win >= lo && e.win <= hi)) {
            XWindowAttributes a;
            if (valid_window(e.win, &a, 1)) {
                store_winattr(&e, &a);
                e.rx = -1;
                e.ry = -1;
                e.valid = 1;
            } else {
                // A window that has gone keeps its slot and old geometry, so readers must check
                // valid first.
                e.valid = 0;
            }
        }
        e.fetched = 1;
        e.time = now;
    }
    X_UNLOCK;
}

int get_boff(void) { return 0; }
int get_bwin(void) { return 10; }

int pick_windowid(unsigned long *num) {
    if (raw_fb_str && !dpy) return 0;
    // xwininfo runs as a child process and finds the display through the environment.
    if (use_dpy && *use_dpy) set_env("DISPLAY", use_dpy);
    if (!cmd_ok("id")) refuse_cmd_exit("xwininfo");
    close_exec_fds();
    FILE *p = popen("xwininfo", "r");
    if (!p) return 0;
    fprintf(stderr, "\n");
    fprintf(stderr, "  Please select the window for tamrel to poll\n");
    fprintf(stderr, "  by clicking the mouse in that window.\n");
    fprintf(stderr, "\n");

    const int fd = fileno(p);
    char line[512];
    // With a client connected, an idle pass waits 10 ms, so 1500 passes give about 15 seconds to
    // pick. With no client, fgets blocks until xwininfo writes or exits, with no such limit.
    for (int i = 0; i < 1500; i++) {
        if (screen && screen->clientHead) {
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(fd, &fds);
            struct timeval tv = {0, 10000};
            if (select(fd + 1, &fds, nullptr, nullptr, &tv) <= 0) {
                rfbPE(-1);
                if (dpy) {
                    X_LOCK;
                    XFlush_wr(dpy);
                    X_UNLOCK;
                }
                continue;
            }
        }
        if (!fgets(line, sizeof line, p)) break;
        const char *q = strstr(line, " id: 0x");
        if (!q) continue;
        unsigned long id = 0;
        // A line such as "xwininfo: Window id: 0x1e00007" has its number read from just past "id:
        // ". The headings xwininfo prints before it do not match and are skipped.
        if (sscanf(strstr(q, "id: ") + 4, "0x%lx ", &id) == 1) {
            *num = id;
            fprintf(stderr, "  Picked: 0x%lx\n\n", id);
            pclose(p);
            return 1;
        }
    }
    pclose(p);
    return 0;
}

void set_offset(void) {
    if (no_x()) return;
    if (!subwin || window == None) {
        off_x = 0;
        off_y = 0;
        return;
    }
    X_LOCK;
    int x = 0, y = 0;
    Window c;
    // If the translation fails, the previous offsets are kept.
    if (xtranslate(window, rootwin, 0, 0, &x, &y, &c, 0)) {
        off_x = x;
        off_y = y;
    }
    X_UNLOCK;
}

// Runs one command on a window: subwin by default, or the one named by a "win=" prefix. For
// example "win=0x1e00007:move:-10+5" shifts window 0x1e00007 left by 10 and down by 5. The prefix
// needs both a valid number and a colon before the command.
void id_cmd(char *cmd) {
    if (!cmd || !*cmd) return;
    std::string c = cmd;
    Window win = subwin;
    if (c.rfind("win=", 0) == 0) {
        unsigned long id = 0;
        std::string num = c.substr(4);
        size_t colon = num.find(':');
        std::string numtxt = colon == std::string::npos ? num : num.substr(0, colon);
        if (!scan_hexdec(numtxt.c_str(), &id)) {
            rfbLog("id_cmd: incorrect win= hex/dec number: %s\n", numtxt.c_str());
            return;
        }
        if (colon == std::string::npos) {
            rfbLog("id_cmd: incorrect win=...: hex/dec number: %s\n", num.c_str());
            return;
        }
        c = num.substr(colon + 1);
        win = id;
        rfbLog("id_cmd:%s set window id to 0x%lx\n", c.c_str(), win);
    }
    if (win == None) {
        rfbLog("id_cmd:%s not in sub-window mode or no win=0xNNNN.\n", c.c_str());
        return;
    }
    if (no_x()) return;
    const char *cs = c.c_str();

    X_LOCK;
    XWindowAttributes a;
    if (!valid_window(win, &a, 0)) {
        X_UNLOCK;
        return;
    }
    const int w0 = a.width, h0 = a.height;
    // One trap covers whichever command runs below and is lifted only after the XSync near the
    // end.
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    trapped_xerror = 0;
    int x0 = 0, y0 = 0;
    Window child;
    // The current root position is the base for relative moves and is kept as is by a resize.
    XTranslateCoordinates(dpy, win, rootwin, 0, 0, &x0, &y0, &child);

    const bool is_move = c.rfind("move:", 0) == 0;
    const bool is_resize = c.rfind("resize:", 0) == 0;
    const bool is_geom = c.rfind("geom:", 0) == 0;
    bool check_size = false;
    if (is_move || is_resize || is_geom) {
        int dx = 0, dy = 0, dw = 0, dh = 0;
        int x = x0, y = y0, w = w0, h = h0;
        bool ok = true;
        if (is_move) {
            ok = parse_pair(cs + 5, &dx, &dy);
            x += dx;
            y += dy;
        } else if (is_resize) {
            ok = parse_pair(cs + 7, &dw, &dh);
            w += dw;
            h += dh;
        } else {
            int gw, gh, gx, gy;
            const int W = DisplayWidth(dpy, scr), H = DisplayHeight(dpy, scr);
            ok = parse_geom(cs + 5, &gw, &gh, &gx, &gy, W, H) != 0;
            if (ok) {
                // A size below 1 in the geometry keeps the current size, while the position is
                // always taken from it.
                if (gw >= 1) w = gw;
                if (gh >= 1) h = gh;
                x = gx;
                y = gy;
                if (getenv("TAMREL_APPSHARE_ACTIVE") && scaling && scale_fac_x > 0 && scale_fac_y > 0) {
                    // Turns scaled coordinates back into display ones: 300 at a factor of 0.5
                    // becomes 600.
                    x = (int)(x / scale_fac_x);
                    y = (int)(y / scale_fac_y);
                }
            }
        }
        if (ok) {
            const int W = DisplayWidth(dpy, scr), H = DisplayHeight(dpy, scr);
            // The size is limited first because the position limits use it. On a 1920 wide
            // display, width 2000 becomes 1916, and x 100 then becomes 1920 - 1916 - 1 = 3. The
            // lower bound of 1 matters because X rejects a zero width or height.
            if (w >= W) w = W - 4;
            if (h >= H) h = H - 4;
            if (w < 1) w = 1;
            if (h < 1) h = 1;
            if (x + w > W) x = W - w - 1;
            if (y + h > H) y = H - h - 1;
            if (x < 0) x = 1;
            if (y < 0) y = 1;
            int rc = XMoveWindow(dpy, win, x, y);
            off_x = x;
            off_y = y;
            rc += XResizeWindow(dpy, win, (unsigned)w, (unsigned)h);
            rfbLog("id_cmd:%s rc=%d dx=%d dy=%d dw=%d dh=%d %dx%d+%d+%d -> %dx%d+%d+%d\n", cs, rc, dx, dy, dw, dh,
                   w0, h0, x0, y0, w, h, x, y);
            check_size = !is_move;
        }
    } else {
        // rc only goes to the log. These requests are mostly queued, so a failure on the server
        // shows up through the trap after XSync.
        int rc = 0;
        bool known = true;
        if (c == "raise") {
            rc = XRaiseWindow(dpy, win);
        } else if (c == "lower") {
            rc = XLowerWindow(dpy, win);
        } else if (c == "map") {
            rc = XMapRaised(dpy, win);
        } else if (c == "unmap") {
            rc = XUnmapWindow(dpy, win);
        } else if (c == "iconify") {
            rc = XIconifyWindow(dpy, win, scr);
        } else if (c.rfind("wm_name:", 0) == 0) {
            rc = XStoreName(dpy, win, cs + 8);
        } else if (c.rfind("icon_name:", 0) == 0) {
            rc = XSetIconName(dpy, win, cs + 10);
        } else if (c == "wm_delete") {
            // Asks the client to close the window itself instead of destroying it. With event mask
            // 0 the message goes to the client that created the window.
            XClientMessageEvent ev;
            memset(&ev, 0, sizeof ev);
            ev.type = ClientMessage;
            ev.send_event = True;
            ev.display = dpy;
            ev.window = win;
            ev.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
            ev.format = 32;
            ev.data.l[0] = (long)XInternAtom(dpy, "WM_DELETE_WINDOW", False);
            ev.data.l[1] = CurrentTime;
            rc = XSendEvent(dpy, win, False, 0, (XEvent *)&ev);
        } else {
            known = false;
            rfbLog("id_cmd:%s unrecognized command.\n", cs);
        }
        if (known) rfbLog("id_cmd:%s rc=%d\n", cs, rc);
    }
    // Brings in errors from the queued requests while trap_xerror is still installed.
    XSync(dpy, False);
    XSetErrorHandler(old);
    if (trapped_xerror) {
        rfbLog("id_cmd:%s trapped_xerror.\n", cs);
    }
    trapped_xerror = 0;
    // Done once the old handler is back, since the check may need its own trap, but still under
    // X_LOCK. A pure move cannot change the size and skips it.
    if (check_size) {
        rfbLog("id_cmd:%s calling check_xrandr_event.\n", cs);
        check_xrandr_event((char *)"id_cmd");
    }
    X_UNLOCK;
}
