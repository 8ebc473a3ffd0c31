/*
 * Keeps the store rectangles of the tall framebuffer in step with the X windows, one pass of
 * check_ncache at a time. A pass gathers pending events into the shared Ev arrays, judges whether
 * they look like a desktop switch and replays them in a chosen order: pixels are saved before they
 * are covered and painted back when windows appear or go. The window table and the previous
 * stacking snapshot last from pass to pass, while a Pass object links the steps of one. The X lock
 * is held from reading to the end of the replay, except around saves and restores, which take it
 * themselves.
 */
#include "ncache_driver.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "clients/connections.h"
#include "clients/unixpw.h"
#include "copyrect.h"
#include "core/options.h"
#include "core/tamrel_defs.h"
#include "core/util.h"
#include "input/cursor.h"
#include "input/xevents.h"
#include "ncache_alloc.h"
#include "ncache_saves.h"
#include "ncache_sched.h"
#include "ncache_table.h"
#include "screen/scale.h"
#include "screen/screen.h"
#include "screen/solid.h"
#include "screen/win_utils.h"
#include "screen/xinerama.h"
#include "screen/xwrappers.h"
#include "scroll_detect.h"
#include "userinput.h"

int hack_val = 0;
int saw_desktop_change = 0;

namespace {

// Stays 1 until first_setup has run; an explicit reset before that is refused, as there is nothing
// to clear yet.
int first = 1;
int last_client_count = 0;
int reset_pending = 0;  // a reset that came while the gate was shut
const char *reset_fb = nullptr;  // the framebuffer the stores were last cleared in
double last_purge = 0.0;
// The desktop name is guessed at most once in 60 seconds, so passes can act on an old name for
// that long.
std::string dt_guess, dt_prev;
double dt_last = 0.0;
// Latest visibility changes of any window, beside the per-window times in the table. early_saves
// stands back for 0.75 seconds after either.
double last_vis_obs_time = 0.0, last_vis_unobs_time = 0.0;

// Windows past this count are not put on the skip list and get handled like others.
enum { SKIP_MAX = 256 };

// The pass's regions hold window rectangles in framebuffer coordinates,
// as the saves and restores they are matched with or that they limit.
bool rect_meets(sraRegionPtr r, int x, int y, int w, int h) {
    if (!r || w <= 0 || h <= 0) return false;
    cache_shift(x, y);
    sraRegionPtr t = sraRgnCreateRect(x, y, x + w, y + h);
    // sraRgnAnd stores its result in the first argument, so the temporary goes first and the
    // pass's region stays whole.
    sraRgnAnd(t, r);
    const bool m = !sraRgnEmpty(t);
    sraRgnDestroy(t);
    return m;
}

void rgn_add(sraRegionPtr r, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    cache_shift(x, y);
    sraRegionPtr t = sraRgnCreateRect(x, y, x + w, y + h);
    sraRgnOr(r, t);
    sraRgnDestroy(t);
}

// An index out of range, such as the -1 of a failed lookup, is ignored, so a lookup result can be
// passed unchecked. The entry's old contents must not be relied on afterwards.
void drop(int idx) {
    if (idx < 0 || idx >= cache_list_num) return;
    clear_entry(cache_list[idx]);
    free_rect(idx);
}

// Throws away queued events while no pass reads them, so that the queue does not grow for as long
// as the cache is idle.
int purge_events(void) {
    int n = 0;
    XEvent ev;
    X_LOCK;
    while (xcheckmaskevent(dpy, all_ev, &ev)) n++;
    X_UNLOCK;
    if (ncdb && n) fprintf(stderr, "check_ncache purged %d events\n", n);
    return n;
}

void do_reset(void) {
    rfbLog("check_ncache: resetting cache: %d/%d %d %d\n", cache_list_num, cache_list_len, ncache, first);
    // The rectangles go back before zero_rects is emptied: that list names areas still to be
    // blackened, and the bands are blackened whole just below.
    for (int i = 0; i < cache_list_num; i++) free_rect(i);
    reset_rect_regions();
    if (zero_rects) sraRgnMakeEmpty(zero_rects);
    const int n = ncache_bands();
    if (n > 0) {
        // The stores lie below the screen. With 4 bands and a screen height of 1000, rows 1000 to
        // 4999 are cleared, the end being (4 + 1) * 1000.
        zero_fb(0, dpy_y, dpy_x, (n + 1) * dpy_y);
        mark_rect_as_modified(0, dpy_y, dpy_x, (n + 1) * dpy_y, 0);
    }
    if (ncache_xrootpmap) set_ncache_xrootpmap();
    snap_old();
}

void first_setup(void) {
    reset_fb = main_fb;
    clear_recent();
    sched_clear();
    X_LOCK;
    XWindowAttributes ra;
    long mask = SubstructureNotifyMask;
    // XSelectInput replaces this client's whole mask for the window, so the events already
    // selected on the root are added in. If the query fails, just the substructure events are
    // asked for.
    if (XGetWindowAttributes(dpy, rootwin, &ra)) mask |= ra.your_event_mask;
    XSelectInput_wr(dpy, rootwin, mask);
    X_UNLOCK;
    draw_ncache_notice();
    snapshot_cache_list(0, 100.0);
    // Entries start without store rectangles and with their times at 0, so no store counts as
    // valid until a save has filled it.
    for (int i = 0; i < cache_list_num; i++) invalidate_rects(cache_list[i]);
    reset_rect_regions();
    if (!zero_rects) zero_rects = sraRgnCreate();
    if (ncache_xrootpmap) set_ncache_xrootpmap();
    snap_old();
    first = 0;
}

// Position of win in the snapshot taken before the pass; -1 when absent.
int stack_level(Window win) {
    for (int i = 0; i < old_stack_n; i++) {
        if (old_stack[i] == win) return i;
    }
    return -1;
}

// Working state of one pass. It must not be copied, because batch points at nbatch of the same
// object. The regions are created and destroyed by check_ncache and stay null when the pass ends
// for lack of events.
struct Pass {
    int nev = 0;
    std::vector<Window> skip;
    bool desktop = false;   // runs in desktop mode
    bool gnome = false, gnome_deiconify = false;
    bool snapshot = false;  // the background snapshot uncovered every window
    // Areas where a restore failed on an unmap or a map, and the areas of windows unmapped so far.
    // In desktop mode a save is left out over a failed area, since the screen may not show the
    // right pixels there.
    sraRegionPtr failed_unmap = nullptr, failed_map = nullptr, unmapped = nullptr;
    int nbatch = 0;
    int *batch = nullptr;
    int pixels = 0;
    int nrects = 0;
    int restacks = 0;
    bool old_wm = false;          // an old-style desktop switch
    std::vector<int> old_kind;    // per event: the old-style class it made, or 0

    bool skipped(Window w) const { return std::find(skip.begin(), skip.end(), w) != skip.end(); }
    void add_skip(Window w) {
        if ((int)skip.size() < SKIP_MAX && !skipped(w)) skip.push_back(w);
    }
    // Whether a window's area meets a failed restore of this pass.
    bool meets_failures(const winattr_t &e) const {
        return rect_meets(failed_map, e.x, e.y, e.width, e.height) ||
               rect_meets(failed_unmap, e.x, e.y, e.width, e.height);
    }
    void add_rect(const winattr_t &e) {
        if (nrects >= EVMAX) return;
        int x = e.x, y = e.y;
        cache_shift(x, y);
        Ev_rects[nrects++] = {x, y, e.width, e.height};  // x, y, w, h for push_borders
    }
};

bool has_map_unmap_destroy(Window w) {
    return ev_lookup(w, CE_MAP) || ev_lookup(w, CE_UNMAP) || ev_lookup(w, CE_DESTROY);
}

// A 200-wide window placed at x -200 in the framebuffer is off, while at -199 one column still
// shows. A window without area counts as off.
bool off_screen(int x, int y, int w, int h) {
    cache_shift(x, y);
    return x + w <= 0 || y + h <= 0 || x >= dpy_x || y >= dpy_y || w <= 0 || h <= 0;
}

// One round of the scan of newly read events (creates and reparents).
bool scan_new(Pass &p, int from, int to) {
    // Tells read_all that an event selection was changed, so that more events may be on their way.
    bool selected = false;
    for (int i = from; i < to; i++) {
        XEvent &ev = Ev[i];
        if (ev.type == CreateNotify && ev.xany.window == rootwin) {
            const Window w = ev.xcreatewindow.window;
            // A window created and then reparented or destroyed among the events read so far needs
            // no entry, and the skip list keeps main_loop from handling its other events.
            if (ev_lookup(w, CE_REPARENT) || ev_lookup(w, CE_DESTROY)) {
                if (ncdb) fprintf(stderr, "SKIPWINS: CreateNotify: 0x%lx %d\n", w, i);
                p.add_skip(w);
                continue;
            }
            int idx = lookup_win_index(w);
            if (idx < 0) idx = lookup_free_index();
            winattr_t &e = cache_list[idx];
            // The slot may have belonged to another window, whose rectangles, visibility state and
            // times must not be taken for this one's.
            if (e.win != w) {
                invalidate_rects(e);
                e.vis_state = -1;
                e.vis_obs_time = e.vis_unobs_time = 0.0;
            }
            XWindowAttributes attr;
            // The window can be gone by the time its create event is read; the slot is then given
            // up again.
            if (valid_window(w, &attr, 1)) {
                e.win = w;
                refresh_entry(e, attr);
                invalidate_rects(e);
                e.time = dnow();
                e.selectinput = 1;
                e.create_cnt = 1;
                xselectinput(w, win_ev, 1);
                selected = true;
            } else {
                drop(idx);
            }
        } else if (ev.type == ReparentNotify && ev.xreparent.parent != rootwin) {
            const Window w = ev.xreparent.window;
            const int idx = lookup_win_index(w);
            if (idx >= 0) drop(idx);
            if (!ev_lookup(w, CE_CREATE)) {
                xselectinput(w, 0, 1);
                selected = true;
            }
        }
    }
    return selected;
}

// Reads until the events settle. A round sleeps 30, 30, 10 and 10 ms for as long as each read
// brings something, so at most 80 ms, and three rounds at most 240 ms, with the X lock held.
// Another round follows only if scan_new changed a selection.
void read_all(Pass &p) {
    for (int round = 0; round < 3; round++) {
        const int before = p.nev;
        read_events(&p.nev);
        if (p.nev > before) {
            const int waits[4] = {30, 30, 10, 10};
            for (int k = 0; k < 4; k++) {
                const int had = p.nev;
                XFlush(dpy);
                usleep(waits[k] * 1000);
                read_events(&p.nev);
                if (p.nev == had) break;
            }
        }
        if (!scan_new(p, before, p.nev)) break;
        if (ncdb) fprintf(stderr, "read_events-%d\n", round);
    }
}

// A desktop switch: the unmaps first from the top down, then the maps from
// the bottom up.
void reorder_for_desktop(const Pass &p) {
    // Sorted events go back into the slots that maps and unmaps held, so other events keep their
    // places. Take event 0 as a map, 1 as a configure, 2 and 3 as unmaps of levels 3 and 5: the
    // slots are 0, 2, 3, the work list is 3, 2, 0, and Ev_order becomes 3, 1, 2, 0.
    std::vector<int> slots, unmaps, maps;
    for (int i = 0; i < p.nev; i++) {
        const XEvent &ev = Ev[i];
        // A map or unmap is reported both to the root and to the window itself; just the window's
        // own report is ordered.
        if (ev.xany.window == rootwin) continue;
        if (ev.type == UnmapNotify && !p.skipped(ev.xunmap.window)) {
            slots.push_back(i);
            unmaps.push_back(i);
        } else if (ev.type == MapNotify && !p.skipped(ev.xmap.window)) {
            slots.push_back(i);
            maps.push_back(i);
        }
    }
    // A window absent from the snapshot has level -1, so it comes last among the unmaps and first
    // among the maps. The stable sorts keep arrival order between equals.
    auto level = [](int i) {
        const XEvent &ev = Ev[i];
        return stack_level(ev.type == MapNotify ? ev.xmap.window : ev.xunmap.window);
    };
    std::stable_sort(unmaps.begin(), unmaps.end(), [&](int a, int b) { return level(a) > level(b); });
    std::stable_sort(maps.begin(), maps.end(), [&](int a, int b) { return level(a) < level(b); });
    std::vector<int> work = unmaps;
    work.insert(work.end(), maps.begin(), maps.end());
    for (size_t k = 0; k < slots.size(); k++) Ev_order[slots[k]] = work[k];
}

// Saves windows that are about to be covered while their pixels still show.
void early_saves(Pass &p) {
    const double now = dnow();
    // Meant for a small change: some window loses visibility, nothing is unmapped and at most two
    // windows are mapped. Further down a window must also have gone 3 seconds without a recorded
    // visibility change.
    if (!(n_VN_p > 0 && n_UN == 0 && (n_MN > 0 || n_ON_st > 0) && n_MN <= 2 && n_ON_st <= 1)) return;
    if (now - last_vis_obs_time < 0.75 || now - last_vis_unobs_time < 0.75) return;
    for (int i = 0; i < p.nev; i++) {
        XEvent &ev = Ev[i];
        if (Ev_done[i] || ev.type != VisibilityNotify || ev.xvisibility.state == VisibilityUnobscured) continue;
        const Window w = ev.xvisibility.window;
        if (has_map_unmap_destroy(w)) continue;
        const int idx = lookup_win_index(w);
        if (idx < 0) continue;
        winattr_t &e = cache_list[idx];
        if (e.vis_state == VisibilityFullyObscured) continue;
        if (now - e.vis_obs_time < 3.0 || now - e.vis_unobs_time < 3.0) continue;
        XWindowAttributes attr;
        int valid = 0;
        X_UNLOCK;
        bs_save(idx, p.batch, &attr, 1, 0, &valid, 1);
        X_LOCK;
        // Marked as done so that main_loop does not handle the event a second time.
        Ev_done[i] = 1;
        if (!valid) {
            // A freed entry keeps no state for the next window it is given to.
            drop(idx);
            last_vis_obs_time = now;
            continue;
        }
        refresh_entry(e, attr);
        e.vis_state = (short)ev.xvisibility.state;
        e.vis_obs_time = last_vis_obs_time = now;
        if (ncdb) {
            fprintf(stderr, "----%02d: VisibilityNotify 0x%lx  %3d  (*PRELOOP*) state: %s U/P %d/%d\n", i, w, idx,
                    VState(ev.xvisibility.state), n_VN_u, n_VN_p);
        }
    }
}

// Looks at events still to come in processing order, not in arrival order. Windows that merely
// share an edge do not overlap.
bool later_unmap_overlaps(const Pass &p, int pos, const winattr_t &e) {
    for (int k = pos + 1; k < p.nev; k++) {
        const XEvent &ev = Ev[Ev_order[k]];
        if (ev.type != UnmapNotify) continue;
        const int j = lookup_win_index(ev.xunmap.window);
        if (j < 0) continue;
        const winattr_t &u = cache_list[j];
        if (u.x < e.x + e.width && e.x < u.x + u.width && u.y < e.y + e.height && e.y < u.y + u.height) return true;
    }
    return false;
}

// Losing full visibility is just recorded. Regaining it repaints the window from its bs store,
// unless the window is also mapped, unmapped or destroyed in this pass, or the change is a side
// effect of a desktop switch, an iconify or the background snapshot.
void handle_visibility(Pass &p, int pos, int i, const XVisibilityEvent &v) {
    const int idx = lookup_win_index(v.window);
    if (idx < 0) return;
    winattr_t &e = cache_list[idx];
    const double now = dnow();
    if (v.state != VisibilityUnobscured) {
        if (e.vis_state == VisibilityUnobscured) e.vis_obs_time = last_vis_obs_time = now;
        e.vis_state = (short)v.state;
        return;
    }
    bool restore = !p.desktop && ncache != 2 && !has_map_unmap_destroy(v.window) && !p.gnome_deiconify && !p.snapshot;
    if (restore && later_unmap_overlaps(p, pos, e)) {
        if (ncdb) fprintf(stderr, "skip VisibilityUnobscured for GNOME iconify.\n");
        restore = false;
    }
    if (restore) {
        XWindowAttributes attr;
        int valid = 0;
        // After a size change the saved image no longer fits, so the window is checked for
        // existence but not repainted.
        const bool sized = ev_lookup(v.window, CE_CONFIG_SIZE);
        X_UNLOCK;
        if (sized) {
            X_LOCK;
            valid = valid_window(e.win, &attr, 1);
            X_UNLOCK;
        } else {
            sraRegionPtr mask = nullptr;
            // If the window became fully visible less than 3 seconds ago, the repaint is limited
            // to the areas that unmapped windows have left in this pass.
            if (!sraRgnEmpty(p.unmapped) && now - e.vis_unobs_time < 3.0) mask = p.unmapped;
            bs_restore(idx, p.batch, mask, &attr, 0, 1, &valid, 1);
        }
        X_LOCK;
        if (valid) {
            refresh_entry(e, attr);
            e.vis_cnt++;
            Ev_map[i] = e.win;
            p.add_rect(e);
            schedule_bs(e.win);
        } else {
            // The entry is cleared here, hence the early return before visibility data would be
            // written into it again.
            drop(idx);
            last_vis_unobs_time = now;
            return;
        }
    }
    e.vis_unobs_time = last_vis_unobs_time = now;
    e.vis_state = (short)v.state;
}

// Saves the window's last pixels to its bs store, then paints back what lay under it. The save has
// to come first, because the restore overwrites those pixels on the screen.
void handle_unmap(Pass &p, int i, Window w) {
    const int idx = lookup_win_index(w);
    if (idx < 0) return;
    winattr_t &e = cache_list[idx];
    XWindowAttributes attr;
    int valid = 0;
    X_UNLOCK;  // saves and restores take the lock themselves
    // In a desktop switch an existing bs store is kept, as windows handled earlier may already
    // have changed this part of the screen. A missing one is filled, unless the area meets a
    // failed restore.
    const bool save = !p.desktop || (e.bs_time == 0.0 && !p.meets_failures(e));
    if (save) {
        bs_save(idx, p.batch, &attr, 1, 0, &valid, 1);
        if (valid) refresh_entry(e, attr);
    }
    const bool ok = su_restore(idx, p.batch, nullptr, &attr, 1, 0, &valid, 1);
    X_LOCK;
    // The entry of a vanished window is dropped at the very end, since its geometry is still
    // needed for the pixel count, the borders and the unmapped region.
    bool gone = false;
    if (ok) {
        X_UNLOCK;
        try_to_fix_su(w, idx, None, p.batch, "unmapped");
        X_LOCK;
        XWindowAttributes now_attr;
        if (valid_window(w, &now_attr, 1)) {
            refresh_entry(e, now_attr);
        } else {
            gone = true;
        }
    } else {
        rgn_add(p.failed_unmap, e.x, e.y, e.width, e.height);
    }
    p.pixels += e.width * e.height;
    e.unmap_cnt++;
    Ev_unmap[i] = w;
    p.add_rect(e);
    rgn_add(p.unmapped, e.x, e.y, e.width, e.height);
    e.map_state = IsUnmapped;
    if (gone) drop(idx);
}

// Saves what lies under the window to its su store, then paints the window's saved image over it.
// In the other order the su store would receive the window itself.
void handle_map(Pass &p, int i, Window w) {
    const int idx = lookup_win_index(w);
    if (idx < 0) return;
    winattr_t &e = cache_list[idx];
    XWindowAttributes attr;
    int valid = 0;
    X_UNLOCK;
    if (!p.desktop) {
        su_save(idx, p.batch, &attr, 0, &valid, 1);
    } else if (e.su_time == 0.0 && !p.meets_failures(e)) {
        su_save(idx, p.batch, &attr, 1, &valid, 1);
    }
    // Either no save was tried or it found no valid window, so the server is asked directly before
    // the entry is refreshed or dropped.
    if (!valid) {
        X_LOCK;
        valid = valid_window(w, &attr, 1);
        X_UNLOCK;
    }
    if (valid) refresh_entry(e, attr);
    bool restored = false;
    // A window resized in this pass cannot use its saved image, and its area joins the failed ones
    // just as after an unsuccessful restore.
    if (valid && !ev_lookup(w, CE_CONFIG_SIZE)) {
        int v = 1;
        restored = bs_restore(idx, p.batch, nullptr, &attr, 0, 0, &v, 1);
    }
    X_LOCK;
    if (!restored) rgn_add(p.failed_map, e.x, e.y, e.width, e.height);
    p.pixels += e.width * e.height;
    e.map_cnt++;
    Ev_map[i] = w;
    p.add_rect(e);
    if (!valid) {
        drop(idx);
        return;
    }
    e.map_state = IsViewable;
}

void store_geometry(winattr_t &e, const XConfigureEvent &c) {
    e.x = c.x;
    e.y = c.y;
    e.width = c.width;
    e.height = c.height;
    e.border_width = c.border_width;
    // handle_configure compares the sibling in the next event with this one to recognize a
    // restack.
    e.above = c.above;
    e.time = dnow();
}

bool has_old_wm_record(Window w) {
    return ev_lookup(w, CE_OLDWM_MAP) || ev_lookup(w, CE_OLDWM_UNMAP) || ev_lookup(w, CE_OLDWM_MOVE) ||
           ev_lookup(w, CE_OLDWM_UNMAPPED);
}

// A window parked off screen comes back from its backing store; one that
// leaves gives back what lay under its old place.
void handle_old_wm_move(Pass &p, int i, int idx, const XConfigureEvent &c) {
    winattr_t &e = cache_list[idx];
    // The class is 0 for an event the scan passed over, even if another event of the same window
    // was classed. Then, as for CE_OLDWM_MOVE and CE_OLDWM_UNMAPPED, nothing is painted and the
    // geometry alone is stored.
    const int kind = p.old_kind[(size_t)i];
    XWindowAttributes attr;
    X_UNLOCK;
    if (kind == CE_OLDWM_MAP) {
        int valid = 0;
        bs_restore(idx, p.batch, nullptr, &attr, 0, 0, &valid, 1);
    } else if (kind == CE_OLDWM_UNMAP) {
        int valid = 1;
        su_restore(idx, p.batch, nullptr, &attr, 1, 0, &valid, 1);
    }
    X_LOCK;
    // Stored last, because a leaving window's restore needs the old place, which the table holds
    // until now.
    store_geometry(e, c);
}

void handle_configure(Pass &p, int i, const XConfigureEvent &c) {
    const int idx = lookup_win_index(c.window);
    if (idx < 0) return;
    if (p.old_wm && has_old_wm_record(c.window)) {
        handle_old_wm_move(p, i, idx, c);
        return;
    }
    winattr_t &e = cache_list[idx];
    const bool moved = c.x != e.x || c.y != e.y;
    const bool sized = c.width != e.width || c.height != e.height;
    // Other pixels lie under a moved window, and a resized one no longer matches its saved image,
    // so a zero time marks the store concerned as invalid.
    if (moved) {
        e.su_time = 0.0;
        if (ncdb) fprintf(stderr, "INVALIDATE su\n");
    }
    if (sized) {
        e.bs_time = 0.0;
        if (ncdb) fprintf(stderr, "INVALIDATE bs\n");
    }
    // An event that changes neither place nor size is taken for a restack even when the sibling is
    // the same. Windows mapped in this pass are left to handle_map.
    const bool restack = c.above != e.above || (!moved && !sized);
    if (restack && !ev_lookup(c.window, CE_MAP)) {
        const bool maps = n_MN + n_UN > 0;
        // One restack in a pass is acted on, or any number if windows were mapped or unmapped too.
        // Those left out for GNOME's sake still count.
        if (p.restacks == 0 || maps) {
            bool gnome_skip = false;
            // The su stores are not corrected against a sibling that is being unmapped or, under
            // GNOME, is not viewable. gnome_deiconify also keeps handle_visibility from repainting
            // windows for the rest of the pass.
            if (c.above && ev_lookup(c.above, CE_UNMAP)) {
                gnome_skip = true;
                if (p.gnome) {
                    p.gnome_deiconify = true;
                    if (ncdb) fprintf(stderr, "skip try_to_fix_su for GNOME deiconify #1\n");
                }
            } else if (p.gnome && c.above) {
                const int k = lookup_win_index(c.above);
                if (k >= 0 && cache_list[k].map_state != IsViewable) {
                    gnome_skip = true;
                    p.gnome_deiconify = true;
                    if (ncdb) fprintf(stderr, "skip try_to_fix_su for GNOME deiconify #2\n");
                }
            }
            if (!gnome_skip) {
                X_UNLOCK;
                const int met = try_to_fix_su(c.window, idx, c.above, p.batch, nullptr);
                if (!met && p.restacks == 0 && !maps) try_to_synthesize_su(1, 1, p.batch);
                X_LOCK;
            }
            p.restacks++;
            n_ST++;
        } else if (ncdb) {
            fprintf(stderr, "CONF_IGNORE: Too many stacking changes: 0x%lx\n", c.window);
        }
    }
    store_geometry(e, c);
}

void handle_create(Pass &p, Window w) {
    const int idx = lookup_win_index(w);
    if (idx < 0) return;
    winattr_t &e = cache_list[idx];
    // Areas up to 4096 pixels are passed over: 64 by 64 is too small, 65 by 64 is enough. The
    // window must also be mapped in this pass, and saving at its create event comes before the map
    // is handled.
    if (!e.valid || e.width * e.height <= 4096 || !ev_lookup(w, CE_MAP)) return;
    XWindowAttributes attr;
    int valid = 1;
    X_UNLOCK;
    su_save(idx, p.batch, &attr, 0, &valid, 1);
    X_LOCK;
    e.time = dnow();
    if (!p.desktop) schedule_bs(w);
}

void main_loop(Pass &p) {
    for (int pos = 0; pos < p.nev; pos++) {
        // pos counts in processing order, while i is the event's own index, by which the Ev arrays
        // and old_kind are addressed.
        const int i = Ev_order[pos];
        if (Ev_done[i]) continue;
        Ev_done[i] = 1;
        XEvent &ev = Ev[i];
        Window w = event_window(ev);
        if (!w) w = Ev_win[i];
        if (p.skipped(w)) {
            if (ncdb) fprintf(stderr, "skip%02d: ** SpecialSkip   0x%lx/0x%lx type: %s\n", i, w, Ev_win[i], Etype(ev.type));
            continue;
        }
        // The root's reports about its children repeat what the children report themselves and are
        // ignored. A create is the exception, as X sends it to the parent alone.
        if (ev.xany.window == rootwin) {
            if (ev.type == CreateNotify) handle_create(p, w);
            continue;
        }
        switch (ev.type) {
        case VisibilityNotify: handle_visibility(p, pos, i, ev.xvisibility); break;
        case DestroyNotify: drop(lookup_win_index(w)); break;
        case UnmapNotify: handle_unmap(p, i, w); break;
        case MapNotify: handle_map(p, i, w); break;
        case ReparentNotify: break;
        case ConfigureNotify: handle_configure(p, i, ev.xconfigure); break;
        default:
            if (ncdb) fprintf(stderr, "igno%02d: ** Ignoring      0x%lx type: %s\n", i, w, Etype(ev.type));
            break;
        }
    }
}

void run_sched(int try_batch, int *did) { check_sched(try_batch, did); }

}  // namespace

// Classes configure events that carry a window, unchanged in size, at least a full screen width or
// height away from its place in the table, and returns their number. On a 1280-wide screen a move
// from x 100 to 1380 counts, while one to 1379 at the same height does not.
int old_wm_scan(int nev, std::vector<int> &kind) {
    kind.assign((size_t)nev, 0);
    int moves = 0;
    for (int i = 0; i < nev; i++) {
        const XEvent &ev = Ev[i];
        if (Ev_done[i] || ev.type != ConfigureNotify || ev.xany.window == rootwin) continue;
        const XConfigureEvent &c = ev.xconfigure;
        if (has_map_unmap_destroy(c.window)) continue;
        const int idx = lookup_win_index(c.window);
        if (idx < 0) continue;
        const winattr_t &e = cache_list[idx];
        if (e.width != c.width || e.height != c.height) continue;
        if (std::abs(c.x - e.x) < dpy_x && std::abs(c.y - e.y) < dpy_y) continue;
        const bool was_off = off_screen(e.x, e.y, e.width, e.height);
        const bool now_off = off_screen(c.x, c.y, c.width, c.height);
        int k;
        if (e.map_state != IsViewable) {
            // A jump of a window that is not viewable still adds to the count, though nothing will
            // be painted for it.
            k = CE_OLDWM_UNMAPPED;
        } else if (was_off && !now_off) {
            k = CE_OLDWM_MAP;
            Ev_map[i] = c.window;
            n_MN++;
        } else if (!was_off && now_off) {
            k = CE_OLDWM_UNMAP;
            Ev_unmap[i] = c.window;
            n_UN++;
        } else {
            k = CE_OLDWM_MOVE;
        }
        ev_store(c.window, k);
        kind[(size_t)i] = k;
        moves++;
    }
    return moves;
}

void ncache_reset_rootpixmap(void) {
    rfbLog("remote_cmd: resetting root pixmap.\n");
    set_ncache_xrootpmap();
}

// The framebuffer is rebuilt first, so that the reset clears the new bands. If check_ncache cannot
// serve the reset yet, a changed main_fb makes it pending.
void ncache_size_changed(int n) {
    ncache = ncache_limit(n);
    do_new_fb(1);
    check_ncache(1, 0);
}

// Returns -1 when no pass was run, as after an explicit reset, 0 when no events were read, and
// otherwise the summed areas of the windows handled as mapped or unmapped.
int check_ncache(int reset, int mode) {
    (void)mode;  // the macOS back end's "unmapped counts as viewable" does not apply here
    if (unixpw_in_progress) return -1;
    if (!dpy || !screen) return -1;
    const double now = dnow();
    if (reset) {
        if (first || cache_list.empty() || ncache == 0) return -1;
        last_client_count = client_count;
        if (ncache0 == 0) ncache0 = ncache;
    } else if (ncache0 > 0) {
        if (client_count > 0 && ncache > 0 && !nofb) {
            // served
        } else if (client_count > 0) {
            // With clients connected but the cache or the framebuffer switched off, events are
            // drained at most every half second; without clients, every 2 seconds.
            if (now - last_purge > 0.5) {
                purge_events();
                last_purge = now;
            }
            last_client_count = client_count;
            return -1;
        } else {
            if (now - last_purge > 2.0) {
                purge_events();
                last_purge = now;
            }
            // Read before the count is zeroed, so that the framebuffer is rebuilt once when the
            // last client leaves and not on each idle call.
            const bool left = last_client_count > 0;
            last_client_count = 0;
            if (left && !first) do_new_fb(1);
            return -1;
        }
    } else {
        if (ncache == 0) return -1;
        ncache0 = ncache;
    }
    if (ncache_bands() == 0) return -1;
    if (subwin || nofb || (double)last_client + 4 > (double)time(nullptr) || !all_clients_initialized()) {
        // Resets are dropped here, except a rebuilt framebuffer's: its stores
        // are gone, and restores must not paint them.
        if (reset && main_fb != reset_fb) reset_pending = 1;
        return -1;
    }
    // An explicit reset ends after the clearing, while a pending one is carried out at the start
    // of an ordinary pass, which then goes on.
    if (reset || reset_pending) {
        reset_pending = 0;
        do_reset();
        reset_fb = main_fb;
        if (reset) return -1;
    }
    if (!reset) last_client_count = client_count;
    if (first) first_setup();

    // 1.
    check_zero_rects();
    if (hack_val == 2) {
        block_stats();
        hack_val = 1;
    }

    Pass p;
    // 2.
    if (now - dt_last > 60.0) {
        const char *d = guess_desktop();
        std::string name = d ? d : "";
        if (!dt_guess.empty() && name != dt_guess && ncache_xrootpmap) set_ncache_xrootpmap();
        dt_prev = dt_guess;
        dt_guess = name;
        dt_last = now;
    }
    p.gnome = dt_guess == "gnome";
    if (dt_guess == "kde") kde_no_animate(0);

    // 3.
    ev_store(0, 0);
    X_LOCK;
    read_all(p);

    p.snapshot = ncache_snap_win != None && ev_lookup(ncache_snap_win, CE_CREATE);

    // 4.
    bool dt_sign = false;
    if (got_NET_CURRENT_DESKTOP > 0.0) {
        // now was taken before the events were read, so a property change noted during the reading
        // gives a negative age and counts as fresh. The time is zeroed in either case, so one
        // change is counted once.
        if (now - got_NET_CURRENT_DESKTOP < 0.25) {
            dt_sign = true;
            n_DC++;
            if (ncdb) fprintf(stderr, "***got_NET_CURRENT_DESKTOP n=%d\n", p.nev);
        } else if (ncdb) {
            fprintf(stderr, "***got_NET_CURRENT_DESKTOP n=%d STALE\n", p.nev);
        }
        got_NET_CURRENT_DESKTOP = 0.0;
    }

    // 5.
    if (p.nev == 0) {
        // Scheduled work still runs when there are no events.
        X_UNLOCK;
        int did = 0;
        run_sched(!use_threads, &did);
        return 0;
    }

    // 6.
    const bool batching = !rotating && !cursor_noshape_updates_clients(screen) && !use_threads;
    // With a null batch the saves and restores send their copies at once instead of collecting
    // them.
    p.batch = batching ? &p.nbatch : nullptr;
    p.failed_unmap = sraRgnCreate();
    p.failed_map = sraRgnCreate();
    p.unmapped = sraRgnCreate();

    // 7.
    for (int i = 0; i < p.nev; i++) {
        // A window both mapped and unmapped among these events is passed over entirely, whichever
        // came first.
        if (Ev_map[i] && ev_lookup(Ev_map[i], CE_UNMAP)) p.add_skip(Ev_map[i]);
    }

    // 8.
    bool dt_change = dt_sign;
    if (!dt_sign) {
        const int mu = n_MN + n_UN, k = (int)p.skip.size();
        // Skipped windows raise the threshold: with none, three maps and unmaps together make a
        // switch; with one skipped it takes 4, with two it takes 6.
        if ((k == 0 && mu > 2) || (k > 0 && mu >= 2 * k + 2)) {
            dt_change = true;
            n_DC++;
        }
    }

    // 9. Window managers that park windows off screen instead of unmapping.
    if (ncache_old_wm && p.nev > 0) {
        const int moves = old_wm_scan(p.nev, p.old_kind);
        if (moves > 2) {
            p.old_wm = true;
            n_DC++;
            rfbLog("DESKTOP_CHANGE_OLD_WM: %d\n", moves);
        }
    }
    if (p.old_wm) dt_change = true;

    // 10.
    if (!dt_change) early_saves(p);

    // 11.
    if (dt_change) {
        // The reordering applies to any guessed switch; ncache_dt_change decides whether the
        // handlers also run in desktop mode.
        reorder_for_desktop(p);
        if (ncache_dt_change) {
            p.desktop = true;
            saw_desktop_change = 1;
            if (ncdb) fprintf(stderr, "GUESSED DESKTOP CHANGE.\n");
        } else if (ncdb) {
            fprintf(stderr, "GUESSED DESKTOP CHANGE. Skipping.\n");
        }
    }

    // 12.
    main_loop(p);
    X_UNLOCK;

    // 13.
    if (p.batch) batch_push(p.nbatch, -1.0);
    if (scaling && p.nrects > 0) push_borders(Ev_rects, p.nrects);

    // 14.
    int did = 0;
    run_sched(batching, &did);
    // stack_level reads this snapshot in the next pass, so it is renewed when windows came, went
    // or changed their order.
    if (n_CN || n_RN || n_DN || n_MN || n_UN || n_ST || n_DC || did) snap_old();
    sraRgnDestroy(p.failed_unmap);
    sraRgnDestroy(p.failed_map);
    sraRgnDestroy(p.unmapped);
    if (ncdb) fprintf(stderr, "OUT check_ncache(): %.4f %.6f events: %d  pixels: %d\n", dnowx(), dnow() - now, p.nev,
                      p.pixels);
    return p.pixels;
}
