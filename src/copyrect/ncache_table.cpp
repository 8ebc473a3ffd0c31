/*
 * Keeps the table of the root's child windows with their last known geometry, a snapshot of the
 * stacking order, and the batch of X events being worked on. snapshot_cache_list fills the table,
 * and lookup_win_index and lookup_free_index turn windows into slots. clipped and clip_region walk
 * the stacking snapshot downwards to find what covers a window, taking geometry from the table.
 * read_events compares configure events with the table, so it must run before the entries are
 * updated from those events. Slot numbers can be reused or renumbered, so remembered ones are
 * checked against the entry's window before use.
 */
#include "ncache_table.h"

#include <cstdio>
#include <cstring>

#include "core/cleanup.h"
#include "core/options.h"
#include "core/tamrel_defs.h"
#include "core/util.h"
#include "ncache_alloc.h"
#include "ncache_driver.h"
#include "screen/screen.h"
#include "screen/win_utils.h"
#include "screen/xwrappers.h"

// Slots below cache_list_num are in use, and a win of 0 among them marks a free one.
// cache_list_len is the vector's size. Growing the vector moves the entries, so don't hold a
// reference across lookup_free_index.
std::vector<winattr_t> cache_list;
int cache_list_num = 0, cache_list_len = 0;

// Ordered bottom to top. old_stack_index holds the table slot or -1; old_stack_mapped is 1 for
// viewable, 0 for not viewable and -1 for not known.
Window old_stack[STACK_MAX];
int old_stack_n = 0, old_stack_index[STACK_MAX], old_stack_mapped[STACK_MAX];

// Parallel arrays: one index n describes one event in each of them.
XEvent Ev[EVMAX];
int Ev_done[EVMAX], Ev_order[EVMAX], Ev_tmp[EVMAX], Ev_tmp2[EVMAX];
Window Ev_win[EVMAX], Ev_map[EVMAX], Ev_unmap[EVMAX];
sraRect Ev_rects[EVMAX];

// Counts by event kind since the last ev_store call with type 0, which resets them together with
// the event list.
int n_CN, n_RN, n_DN, n_ON, n_MN, n_UN, n_VN, n_VN_p, n_VN_u, n_ST, n_DC, n_ON_sz, n_ON_po, n_ON_st;
const long all_ev = StructureNotifyMask | SubstructureNotifyMask | VisibilityChangeMask;
const long win_ev = StructureNotifyMask | VisibilityChangeMask;

namespace {

// A ring of the latest scan hits, with rlast the next place to overwrite. rfree remembers a free
// slot seen during a scan; it is a hint that lookup_free_index checks again.
Window recent[RECENT];
int recidx[RECENT];
int rlast = 0, rfree = -1;
double last_snapshot = 0.0;
int hits_recent = 0, hits_scan = 0, misses = 0;

// Pairs of window and event kind that ev_lookup searches; the first _ev_list_cnt are filled.
Window _ev_list[EV_KINDS];
int _ev_case[EV_KINDS];
int _ev_list_cnt = 0;

// Shared by Etype, VState and MState for values without a name, so such a text lasts only until
// the next unnamed value.
char name_buf[32];

// Indexed by the X event type. Types 0 and 1 are reserved by the protocol, hence the two empty
// names.
const char *event_names[] = {"",
                             "",
                             "KeyPress",
                             "KeyRelease",
                             "ButtonPress",
                             "ButtonRelease",
                             "MotionNotify",
                             "EnterNotify",
                             "LeaveNotify",
                             "FocusIn",
                             "FocusOut",
                             "KeymapNotify",
                             "Expose",
                             "GraphicsExpose",
                             "NoExpose",
                             "VisibilityNotify",
                             "CreateNotify",
                             "DestroyNotify",
                             "UnmapNotify",
                             "MapNotify",
                             "MapRequest",
                             "ReparentNotify",
                             "ConfigureNotify",
                             "ConfigureRequest",
                             "GravityNotify",
                             "ResizeRequest",
                             "CirculateNotify",
                             "CirculateRequest",
                             "PropertyNotify",
                             "SelectionClear",
                             "SelectionRequest",
                             "SelectionNotify",
                             "ColormapNotify",
                             "ClientMessage",
                             "MappingNotify"};

// memset needs winattr_t to stay plain data. After it the rectangles must be invalidated, because
// a bs_x of 0 would read as a stored rectangle; a negative one means none.
void new_entry(winattr_t &a, Window w) {
    memset(&a, 0, sizeof a);
    a.win = w;
    a.vis_state = -1;
    invalidate_rects(a);
    a.time = dnow();
}

// Strict comparisons, so rectangles that merely touch don't meet: spans 0..10 and 10..20 fail on
// 10 < 10.
bool rects_meet(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
    return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// The on-screen part of an entry's window, in framebuffer coordinates.
void screen_cut(int &x, int &y, int &w, int &h) {
    if (clipshift) {
        x -= coff_x;
        y -= coff_y;
    }
    // The far edges are taken before x and y are clamped, or the clamp would shift them. With x =
    // -10 and w = 100, x2 is 90, x becomes 0 and w becomes 90. A window wholly off the screen ends
    // with a zero width or height.
    int x2 = x + w, y2 = y + h;
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    if (x2 > dpy_x) x2 = dpy_x;
    if (y2 > dpy_y) y2 = dpy_y;
    w = x2 > x ? x2 - x : 0;
    h = y2 > y ? y2 - y : 0;
}

// The root's children, bottom to top (free with XFree).
bool root_children(Window **kids, unsigned int *nk) {
    Window r, p;
    X_LOCK;
    const Status ok = XQueryTree_wr(dpy, rootwin, &r, &p, kids, nk);
    X_UNLOCK;
    return ok != 0;
}

// Position in the snapshot, or -1.
int stack_pos(Window win) {
    for (int i = 0; i < old_stack_n; i++) {
        if (old_stack[i] == win) return i;
    }
    return -1;
}

}  // namespace

// For events selected on the root, xany.window is the root itself; the child they are about sits
// in these per-type fields.
Window event_window(const XEvent &ev) {
    switch (ev.type) {
    case CreateNotify: return ev.xcreatewindow.window;
    case DestroyNotify: return ev.xdestroywindow.window;
    case UnmapNotify: return ev.xunmap.window;
    case MapNotify: return ev.xmap.window;
    case ReparentNotify: return ev.xreparent.window;
    case ConfigureNotify: return ev.xconfigure.window;
    case VisibilityNotify: return ev.xvisibility.window;
    default: return 0;
    }
}

// Geometry and stored rectangles keep their values, since callers run free_rect on the slot after
// this.
void clear_entry(winattr_t &a) {
    a.win = 0;
    a.fetched = a.valid = a.selectinput = 0;
    a.map_cnt = a.unmap_cnt = a.vis_cnt = a.create_cnt = 0;
    a.above = 0;
    a.vis_state = -1;
}

// Visibility is not among the attributes the server returns, so vis_state keeps what it had.
void refresh_entry(winattr_t &a, const XWindowAttributes &attr) {
    a.fetched = a.valid = 1;
    a.x = attr.x;
    a.y = attr.y;
    a.width = attr.width;
    a.height = attr.height;
    a.border_width = attr.border_width;
    a.depth = attr.depth;
    a.c_class = attr.c_class;
    a.backing_store = attr.backing_store;
    a.map_state = attr.map_state;
    a.time = dnow();
}

// With free_only set, this just makes sure storage exists and empties the table, without asking
// the X server. Otherwise a table younger than allowed_age seconds is kept, and an older one is
// rebuilt from the root's children, losing what the entries held.
void snapshot_cache_list(int free_only, double allowed_age) {
    if (cache_list.empty()) {
        cache_list.assign(512, winattr_t{});
        cache_list_len = 512;
        cache_list_num = 0;
    }
    if (free_only) {
        cache_list_num = 0;
        return;
    }
    const double now = dnow();
    if (cache_list_num > 0 && now - last_snapshot < allowed_age) return;
    if (!dpy) return;
    Window *kids = nullptr;
    unsigned int nk = 0;
    if (!root_children(&kids, &nk)) {
        // A failed query leaves an empty table, so the next call asks again whatever the allowed
        // age.
        cache_list_num = 0;
        last_snapshot = 0.0;
        return;
    }
    // Keeps three slots spare: 510 children need 513, which exceeds the initial 512. assign may
    // drop the old entries because those in use are rewritten below.
    if ((int)nk + 3 > cache_list_len) {
        cache_list.assign(nk + 3, winattr_t{});
        cache_list_len = (int)nk + 3;
    }
    for (unsigned int i = 0; i < nk; i++) new_entry(cache_list[i], kids[i]);
    cache_list_num = (int)nk;
    // With no children, one free entry keeps the count above zero, which the age test at the top
    // requires.
    if (nk == 0) {
        new_entry(cache_list[0], 0);
        cache_list_num = 1;
    }
    if (kids) XFree(kids);
    last_snapshot = now;
    // The slots were renumbered, so remembered indices no longer fit.
    clear_recent();
}

// size carries the capacity of wins in and the number written out. The list runs bottom to top,
// and a failed query or a closed display gives 0.
void quick_snap(Window *wins, int *size) {
    if (!dpy) {
        *size = 0;
        return;
    }
    Window *kids = nullptr;
    unsigned int nk = 0;
    if (!root_children(&kids, &nk)) {
        *size = 0;
        return;
    }
    int n = 0;
    for (unsigned int i = 0; i < nk && n < *size; i++) wins[n++] = kids[i];
    *size = n;
    if (kids) XFree(kids);
}

void clear_recent(void) {
    for (int i = 0; i < RECENT; i++) {
        recent[i] = 0;
        recidx[i] = -1;
    }
    rlast = 0;
    rfree = -1;
}

// Returns the window's slot, or -1 for none, for window 0 and for the root. The recent ring is
// tried first, then the whole table is scanned.
int lookup_win_index(Window win) {
    if (win == 0 || win == rootwin) return -1;
    if (ncdb && hits_recent + hits_scan + misses >= 1000) {
        fprintf(stderr, "lookup_win_index recent hit stats: %d/%d/%d\n", hits_recent, hits_scan, misses);
        hits_recent = hits_scan = misses = 0;
    }
    for (int i = 0; i < RECENT; i++) {
        const int k = recidx[i];
        // A remembered slot may have been freed or reused since; it counts only if it still holds
        // this window. Otherwise the scan decides.
        if (recent[i] == win && k >= 0 && k < cache_list_num && cache_list[k].win == win) {
            hits_recent++;
            return k;
        }
    }
    int free_seen = -1;
    for (int i = 0; i < cache_list_num; i++) {
        if (cache_list[i].win == 0) {
            if (free_seen < 0) free_seen = i;
            continue;
        }
        if (cache_list[i].win == win) {
            if (free_seen >= 0) rfree = free_seen;
            recent[rlast] = win;
            recidx[rlast] = i;
            rlast = (rlast + 1) % RECENT;
            hits_scan++;
            return i;
        }
    }
    if (free_seen >= 0) rfree = free_seen;
    misses++;
    if (ncdb) fprintf(stderr, "recentC(fail): %d  0x%lx\n", misses, win);
    return -1;
}

// The slot returned stays free until the caller sets its win; a second call before that hands out
// the same index.
int lookup_free_index(void) {
    // Needed before the growth step below, as doubling a length of 0 would give no room.
    if (cache_list.empty()) snapshot_cache_list(1, 0.0);
    if (rfree >= 0 && rfree < cache_list_num && cache_list[rfree].win == 0) return rfree;
    for (int i = 0; i < cache_list_num; i++) {
        if (cache_list[i].win == 0) {
            rfree = i;
            return i;
        }
    }
    if (cache_list_num >= cache_list_len) {
        const int grown = cache_list_len * 2;
        if (ncdb) fprintf(stderr, "lookup_free_index: growing cache_list_len: %d -> %d\n", cache_list_len, grown);
        cache_list.resize(grown);
        cache_list_len = grown;
    }
    const int i = cache_list_num++;
    new_entry(cache_list[i], 0);
    cache_list[i].time = 0.0;
    return i;
}

// Takes only the order of the windows. Slots and map states are left unknown and get filled in by
// snap_old_index.
void snap_old(void) {
    int n = STACK_MAX;
    quick_snap(old_stack, &n);
    old_stack_n = n;
    for (int i = 0; i < n; i++) {
        old_stack_mapped[i] = -1;
        old_stack_index[i] = -1;
    }
}

void snap_old_index(void) {
    for (int i = 0; i < old_stack_n; i++) {
        const int k = lookup_win_index(old_stack[i]);
        old_stack_index[i] = k;
        old_stack_mapped[i] = k >= 0 ? (cache_list[k].map_state == IsViewable ? 1 : 0) : -1;
    }
}

// Returns the table slot for position ic of the snapshot. If the stored slot doesn't hold that
// window, all positions are looked up again once; if it still doesn't match, the window is not in
// the table and the result is -1.
int lookup_old_stack_index(int ic) {
    if (ic < 0 || ic >= old_stack_n) return -1;
    for (int pass = 0; pass < 2; pass++) {
        const int k = old_stack_index[ic];
        if (k >= 0 && k < cache_list_num && cache_list[k].win == old_stack[ic]) {
            old_stack_mapped[ic] = cache_list[k].map_state == IsViewable ? 1 : 0;
            return k;
        }
        if (pass == 0) snap_old_index();
    }
    return -1;
}

namespace {

// Walks the snapshot from the top down to win, calling f with each viewable
// cached window on the way.
template <typename F> void walk_above(Window win, F f) {
    // A window that is not in the snapshot gives -1, so the walk then covers the whole stack.
    const int at = stack_pos(win);
    for (int i = old_stack_n - 1; i > at; i--) {
        if (old_stack[i] == win) break;
        // Only a known 0 is skipped here; -1 has to go on to the lookup, which also refreshes the
        // map state.
        if (old_stack_mapped[i] == 0) continue;
        const int k = lookup_old_stack_index(i);
        if (k < 0) continue;
        const winattr_t &a = cache_list[k];
        if (a.map_state != IsViewable) continue;
        f(a);
    }
}

}  // namespace

// Returns 1 if the on-screen part of a viewable cached window above overlaps this one's on-screen
// part. An index out of range gives 0.
int clipped(int idx) {
    if (idx < 0 || idx >= cache_list_num) return 0;
    const winattr_t &e = cache_list[idx];
    int x = e.x, y = e.y, w = e.width, h = e.height;
    screen_cut(x, y, w, h);
    int res = 0;
    walk_above(e.win, [&](const winattr_t &a) {
        int ax = a.x, ay = a.y, aw = a.width, ah = a.height;
        screen_cut(ax, ay, aw, ah);
        if (rects_meet(x, y, w, h, ax, ay, aw, ah)) res = 1;
    });
    return res;
}

// Cuts the cached windows above win out of r, in place. r must be in framebuffer coordinates, as
// screen_cut's results are.
void clip_region(sraRegionPtr r, Window win) {
    walk_above(win, [&](const winattr_t &a) {
        int ax = a.x, ay = a.y, aw = a.width, ah = a.height;
        screen_cut(ax, ay, aw, ah);
        if (aw <= 0 || ah <= 0) return;
        sraRegionPtr t = sraRgnCreateRect(ax, ay, ax + aw, ay + ah);
        sraRgnSubtract(r, t);
        sraRgnDestroy(t);
    });
}

// The window may vanish before the request arrives, and Xlib's default handler would end the
// program on the error, so trapping handlers are put in for the call and the old ones restored.
// Only XSync waits for the server's answer; XFlush just sends the request.
void xselectinput(Window w, unsigned long evmask, int sync) {
    if (!dpy || !w) return;
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    XIOErrorHandler old_io = XSetIOErrorHandler(trap_xioerror);
    trapped_xerror = 0;
    trapped_xioerror = 0;
    XSelectInput(dpy, w, (long)evmask);
    if (sync) {
        XSync(dpy, False);
    } else {
        XFlush(dpy);
    }
    if (ncdb && trapped_xerror) fprintf(stderr, "XSELECTINPUT: trapped X Error.");
    if (ncdb && trapped_xioerror) fprintf(stderr, "XSELECTINPUT: trapped XIO Error.");
    if (ncdb && sync) fprintf(stderr, "XSELECTINPUT: 0x%lx  sync=%d err=%d/%d\n", w, sync, trapped_xerror, trapped_xioerror);
    trapped_xerror = 0;
    trapped_xioerror = 0;
    XSetErrorHandler(old);
    XSetIOErrorHandler(old_io);
}

// Doesn't block, and takes out of the queue only events that match the mask; others stay queued
// for their own readers.
int xcheckmaskevent(Display *d, long mask, XEvent *ev) {
    if (!d) return 0;
    return XCheckMaskEvent(d, mask, ev) ? 1 : 0;
}

// Type 0 starts a new batch. Otherwise the pair is appended, duplicates included; once EV_KINDS
// pairs are stored it returns 0 and the pair is not kept, though read_events goes on counting.
int ev_store(Window win, int type) {
    if (type == 0) {
        _ev_list_cnt = 0;
        n_CN = n_RN = n_DN = n_ON = n_MN = n_UN = n_VN = n_VN_p = n_VN_u = n_ST = n_DC = 0;
        n_ON_sz = n_ON_po = n_ON_st = 0;
        return 1;
    }
    if (_ev_list_cnt >= EV_KINDS) return 0;
    _ev_list[_ev_list_cnt] = win;
    _ev_case[_ev_list_cnt] = type;
    _ev_list_cnt++;
    return 1;
}

// Tells that such an event occurred in this batch, not when or how often.
int ev_lookup(Window win, int type) {
    for (int i = 0; i < _ev_list_cnt; i++) {
        if (_ev_list[i] == win && _ev_case[i] == type) return 1;
    }
    return 0;
}

// Appends after the *n_in events already held and stops at EVMAX; what is left stays in Xlib's
// queue for a later call.
void read_events(int *n_in) {
    int n = *n_in;
    while (n < EVMAX && xcheckmaskevent(dpy, all_ev, &Ev[n])) {
        XEvent &ev = Ev[n];
        Ev_done[n] = 0;
        Ev_map[n] = Ev_unmap[n] = 0;
        Ev_win[n] = ev.xany.window;
        Ev_order[n] = n;
        const Window w = event_window(ev);
        const char *cls = "";
        bool sz = false, po = false, st = false;
        if (ev.type == ConfigureNotify) {
            // Sorts a configure event by what differs from the table. For an entry of 100x100 at
            // 10,10, an event of 100x100 at 30,10 is a move, an identical one can only be a
            // restack, and 120x100 at 30,10 sets both size and position. A window without an entry
            // gets none of these marks.
            const int k = lookup_win_index(w);
            if (k >= 0) {
                const winattr_t &a = cache_list[k];
                const XConfigureEvent &c = ev.xconfigure;
                if (c.width != a.width || c.height != a.height) {
                    sz = true;
                    po = c.x != a.x || c.y != a.y;
                    cls = "change size";
                } else if (c.x == a.x && c.y == a.y) {
                    st = true;
                    cls = "change stacking";
                } else {
                    po = true;
                    cls = "change position";
                }
            }
        }
        if (ncdb) {
            const int vs = ev.type == VisibilityNotify ? ev.xvisibility.state : -1;
            fprintf(stderr, "----- %02d inputev 0x%08lx w: 0x%08lx %04dx%04d+%04d+%04d %s  %s\n", n, ev.xany.window, w,
                    ev.type == ConfigureNotify ? ev.xconfigure.width : 0,
                    ev.type == ConfigureNotify ? ev.xconfigure.height : 0,
                    ev.type == ConfigureNotify ? ev.xconfigure.x : 0, ev.type == ConfigureNotify ? ev.xconfigure.y : 0,
                    Etype(ev.type), vs >= 0 ? VState(vs) : cls);
        }
        bool keep = true;
        // Through the root come events about its children. Creation is reported nowhere else;
        // kinds dropped here, such as unmaps and configures, reach the windows' own selections and
        // are handled in the other branch.
        if (ev.xany.window == rootwin) {
            if (ev.type == CreateNotify) {
                ev_store(w, CE_CREATE);
                n_CN++;
            } else if (ev.type == ReparentNotify) {
                if (ev.xreparent.parent != rootwin && w != rootwin) ev_store(w, CE_REPARENT);
                n_RN++;
            } else if (ev.type == MapNotify) {
                ev_store(w, CE_MAP);
                n_CN++;
            } else {
                keep = false;
            }
        } else {
            switch (ev.type) {
            case VisibilityNotify:
                // Partly and fully obscured are filed as the same kind.
                if (ev.xvisibility.state != VisibilityUnobscured) {
                    ev_store(w, CE_VIS_OBS);
                    n_VN_p++;
                } else {
                    ev_store(w, CE_VIS_UNOBS);
                    n_VN_u++;
                }
                n_VN++;
                break;
            case DestroyNotify:
                ev_store(w, CE_DESTROY);
                n_DN++;
                break;
            case UnmapNotify:
                ev_store(w, CE_UNMAP);
                Ev_unmap[n] = w;
                n_UN++;
                break;
            case MapNotify:
                ev_store(w, CE_MAP);
                Ev_map[n] = w;
                n_MN++;
                break;
            case ReparentNotify:
                ev_store(w, CE_REPARENT);
                n_RN++;
                break;
            case ConfigureNotify:
                ev_store(w, CE_CONFIG);
                n_ON++;
                if (sz) {
                    ev_store(w, CE_CONFIG_SIZE);
                    n_ON_sz++;
                }
                if (po) {
                    ev_store(w, CE_CONFIG_POS);
                    n_ON_po++;
                }
                if (st) {
                    ev_store(w, CE_CONFIG_STACK);
                    n_ON_st++;
                }
                break;
            default:
                keep = false;
                if (ncdb) fprintf(stderr, "----- skip %s\n", Etype(ev.type));
                break;
            }
        }
        // A dropped event doesn't advance n, so the next one overwrites its slot.
        if (keep) n++;
    }
    *n_in = n;
}

// Throws away the window's queued configure events, and its visibility events if vis is set, so
// they won't be handled later. Does nothing while the cache has no bands. An X error ends the
// loops.
void clear_win_events(Window win, int vis) {
    if (!win || !dpy || ncache_bands() == 0) return;
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    trapped_xerror = 0;
    XEvent ev;
    while (!trapped_xerror && XCheckTypedWindowEvent(dpy, win, ConfigureNotify, &ev)) {
        if (ncdb) fprintf(stderr, ".");
    }
    while (vis && !trapped_xerror && XCheckTypedWindowEvent(dpy, win, VisibilityNotify, &ev)) {
        if (ncdb) fprintf(stderr, "+");
    }
    if (ncdb) fprintf(stderr, " 0x%lx\n", win);
    trapped_xerror = 0;
    XSetErrorHandler(old);
}

// Type 35 has no entry in the table and comes out as "Unknown 35".
const char *Etype(int type) {
    if (type >= 2 && type <= 34) return event_names[type];
    if (type == 36) return "LASTEvent";
    snprintf(name_buf, sizeof name_buf, "Unknown %d", type);
    return name_buf;
}

const char *VState(int state) {
    switch (state) {
    case VisibilityUnobscured: return "VisibilityUnobscured";
    case VisibilityPartiallyObscured: return "VisibilityPartiallyObscured";
    case VisibilityFullyObscured: return "VisibilityFullyObscured";
    default: break;
    }
    snprintf(name_buf, sizeof name_buf, "Unknown %d", state);
    return name_buf;
}

const char *MState(int state) {
    if (state == IsViewable) return "IsViewable";
    if (state == IsUnmapped) return "IsUnmapped";
    snprintf(name_buf, sizeof name_buf, "Unknown %d", state);
    return name_buf;
}

// More than a report: an entry with a rectangle in a visited band whose window is gone loses both
// the entry and the rectangle. Band numbers go up by 2, so with dpy_y = 1000 the ranges of bs_y
// are 1000..2000, 3000..4000 and so on.
void block_stats(void) {
    static int calls = 0;
    calls++;
    const int n = ncache_bands();
    const double now = dnow();
    int tot_trak = 0, tot_val = 0, tot_inval = 0;
    const bool lines = ncdb && (calls <= 2 || calls % 4 == 0 || hack_val);
    for (int b = 1; b <= n; b += 2) {
        int trak = 0, val = 0, inval = 0, cnt = 0;
        double area = 0;
        for (int i = 0; i < cache_list_num; i++) {
            winattr_t &a = cache_list[i];
            if (a.win == 0) continue;
            const bool first_band = b == 1;
            const bool in_band = a.bs_x >= 0 && a.bs_y >= b * dpy_y && a.bs_y <= (b + 1) * dpy_y;
            // The first round visits each used entry to build the totals; later rounds skip those
            // outside their band and so spare the server a query.
            if (!first_band && !in_band) continue;
            XWindowAttributes attr;
            X_LOCK;
            const int live = valid_window(a.win, &attr, 1);
            X_UNLOCK;
            if (first_band) {
                if (live) {
                    tot_val++;
                } else {
                    tot_inval++;
                }
                if (a.bs_x >= 0) tot_trak++;
            }
            if (!in_band) continue;
            cnt++;
            if (live) {
                val++;
            } else {
                inval++;
            }
            trak++;
            // Summed as double, since many large windows could exceed an int.
            area += (double)a.width * a.height;
            if (lines) {
                fprintf(stderr, "  [%02d] %04d 0x%08lx bs: %04dx%04d+%04d+%05d vw: %04dx%04d+%04d+%04d cl: %04dx%04d+%04d+%04d map: %s  age: %.1f %.1f  cm: %d %d\n",
                        b, i, a.win, a.bs_w, a.bs_h, a.bs_x, a.bs_y, live ? attr.width : 0, live ? attr.height : 0,
                        live ? attr.x : 0, live ? attr.y : 0, a.width, a.height, a.x, a.y, MState(a.map_state),
                        a.bs_time > 0 ? now - a.bs_time : -1.0, a.su_time > 0 ? now - a.su_time : -1.0,
                        a.create_cnt, a.map_cnt);
            }
            if (!live) {
                if (ncdb) {
                    fprintf(stderr, "\n   *** UNRECLAIMED WINDOW: 0x%lx  %dx%d+%d+%d\n\n", a.win, a.width, a.height, a.x,
                            a.y);
                }
                clear_entry(a);
                free_rect(i);
            }
        }
        if (ncdb) {
            // The first figure is the windows' area in screens: 0.500 means half a screen's worth
            // of pixels.
            fprintf(stderr, "block[%02d]  %.3f  %8d  trak/val/inval: %d/%d/%d of %d\n", b,
                    area / ((double)dpy_x * dpy_y), (int)area, trak, val, inval, cnt);
        }
    }
    if (ncdb) {
        fprintf(stderr, "block: trak/val/inval %d/%d/%d of %d\n", tot_trak, tot_val, tot_inval, cache_list_num);
        fprintf(stderr, "find_rect:  REGION/GRID/EXPIRE/FORCE - BIG1/BIG2/FAIL  %d/%d/%d/%d - %d/%d/%d  of %d\n",
                fr_REGION, fr_GRID, fr_EXPIRE, fr_FORCE, fr_BIG1, fr_BIG2, fr_FAIL, cache_list_num);
        fprintf(stderr, "find_rect:  REGION/GRID/EXPIRE/FORCE - BIG1/BIG2/FAIL  %d/%d/%d/%d - %d/%d/%d  totals\n",
                fr_REGIONt, fr_GRIDt, fr_EXPIREt, fr_FORCEt, fr_BIG1t, fr_BIG2t, fr_FAILt);
    }
    // These count since the last report; the totals with a trailing t are left running.
    fr_REGION = fr_GRID = fr_EXPIRE = fr_FORCE = fr_BIG1 = fr_BIG2 = fr_FAIL = 0;
}
