/*
 * Decides when window contents are saved into the pixel cache. schedule_bs queues a window with a
 * time stamp, and check_sched paces the work from sched_clock: a table check against the X server
 * after 60 s, and after 0.3 s a pass over the queue and the visible windows. Saves go through
 * save_one, which refreshes the table entry or drops it along with its rectangles. The event
 * counters of the window table hold saves back while windows are being mapped, unmapped or
 * restacked. With try_batch set, a pass counts its copies and hands the count to batch_push at the
 * end.
 */
#include "ncache_sched.h"

#include <cstdio>
#include <vector>

#include "copyrect.h"
#include "core/options.h"
#include "core/tamrel_defs.h"
#include "core/util.h"
#include "input/xevents.h"
#include "ncache_alloc.h"
#include "ncache_driver.h"
#include "ncache_saves.h"
#include "ncache_table.h"
#include "screen/win_utils.h"
#include "wireframe.h"

// A zero window marks a free slot; sched_tm at the same index holds the time from which its delay
// runs.
Window sched_bs[SCHED_MAX];
double sched_tm[SCHED_MAX];
double (*sched_clock)(void) = dnow;

namespace {

double last_root = 0.0, last_sched_bs = 0.0, last_sched_vis = 0.0, last_vis = 0.0, last_pixmap = 0.0;
int freq = 0;
// Windows taken by the last visible-window snapshot, in table order; a differing list triggers a
// new snapshot without waiting 45 s.
std::vector<Window> vis_prev;

// Saves one window's contents; refreshes or drops its entry.
void save_one(int idx, int *nbatch, int clip) {
    winattr_t &e = cache_list[idx];
    XWindowAttributes attr;
    int valid = 0;
    bs_save(idx, nbatch, &attr, clip, 0, &valid, 1);
    if (valid) {
        refresh_entry(e, attr);
    } else {
        // clear_entry leaves the rectangles alone, so free_rect has to give them back.
        clear_entry(e);
        free_rect(idx);
    }
}

void table_check(double now) {
    block_stats();
    if (ncdb) fprintf(stderr, "\n**** checking cache_list[%d]\n\n", cache_list_num);
    for (int i = 0; i < cache_list_num; i++) {
        winattr_t &e = cache_list[i];
        if (e.win == 0) continue;
        // An entry stamped less than 60 s ago with its events selected is accepted without a
        // server round trip.
        bool valid = e.selectinput && now - e.time < 60.0;
        if (!valid) {
            XWindowAttributes attr;
            X_LOCK;
            const int live = valid_window(e.win, &attr, 1);
            if (live) {
                refresh_entry(e, attr);
                e.time = now;
                if (!e.selectinput) {
                    xselectinput(e.win, win_ev, 0);
                    // Changes made before the selection went unreported, so pixels saved until now
                    // may be stale.
                    invalidate_rects(e);
                    e.time = now;
                    e.selectinput = 1;
                }
                valid = true;
            }
            X_UNLOCK;
            if (!live) {
                if (ncdb) fprintf(stderr, "DELETE(%d) %dx%d+%d+%d\n", i, e.width, e.height, e.x, e.y);
                clear_entry(e);
                free_rect(i);
                continue;
            }
        }
        if (valid && e.create_cnt && e.map_state != IsViewable && e.map_cnt == 0 && e.bs_x >= 0) {
            if (ncdb) fprintf(stderr, "Created window never mapped: freeing(%d) 0x%lx\n", i, e.win);
            free_rect(i);
        }
    }
}

bool pass_busy(void) { return n_MN || n_UN || n_ST || n_DC; }

void run_schedule(double now, int *nbatch, int *did_sched) {
    if (now - last_wireframe < 2.0) {
        for (int k = 0; k < SCHED_MAX; k++) sched_bs[k] = 0;
    }
    if (last_get_wm_frame && now - last_get_wm_frame_time < 1.0) {
        const int idx = lookup_win_index(last_get_wm_frame);
        if (idx >= 0 && cache_list[idx].bs_x < 0) {
            const winattr_t &e = cache_list[idx];
            if (find_rect(idx, e.x, e.y, e.width, e.height)) schedule_bs(last_get_wm_frame);
        }
    }
    for (int k = 0; k < SCHED_MAX; k++) {
        // A save waits 0.55 s for the window to finish drawing: queued at 10.0, it is passed over
        // at 10.3 and due at 10.6. A busy pass restarts the delay.
        if (!sched_bs[k] || now - sched_tm[k] < 0.55) continue;
        if (pass_busy()) {
            sched_tm[k] = now;
            continue;
        }
        const Window w = sched_bs[k];
        const int idx = lookup_win_index(w);
        if (idx < 0) {
            if (ncdb) fprintf(stderr, "*SCHED LOOKUP FAIL: i=%d 0x%lx\n", k, w);
        } else {
            const winattr_t &e = cache_list[idx];
            // Windows of up to 4095 pixels are not worth a save: 63x65 is skipped, 64x64 passes.
            // The slot is freed below in either case, so there is no retry.
            if (e.map_state == IsViewable && e.vis_state == VisibilityUnobscured && e.width * e.height > 4095) {
                if (ncdb) fprintf(stderr, "*SNAP BS_save: 0x%lx %d %d %d\n", w, e.width, e.height, e.map_state);
                save_one(idx, nbatch, 1);
            }
        }
        sched_bs[k] = 0;
        *did_sched = 1;
    }

    if (pass_busy()) {
        // Moves the snapshot time forward by a second per busy pass, so the 3 s wait runs on after
        // the activity ends.
        if (last_sched_vis < now) last_sched_vis += 1.0;
    } else if (now - last_sched_vis > 3.0 && now - last_wireframe > 2.0) {
        freq++;
        std::vector<Window> coll;
        std::vector<int> idxs;
        for (int i = 0; i < cache_list_num && coll.size() < 32; i++) {
            winattr_t &e = cache_list[i];
            if (e.win == 0) continue;
            if (saw_desktop_change || freq % 5 == 0) {
                XWindowAttributes attr;
                X_LOCK;
                const int live = valid_window(e.win, &attr, 1);
                X_UNLOCK;
                if (!live) continue;
                refresh_entry(e, attr);
            }
            if (!e.valid || e.map_state != IsViewable || e.vis_state == VisibilityFullyObscured) continue;
            if (e.width * e.height <= 4095) continue;
            // Outside a desktop change, a partly obscured window stays in only if no cached window
            // above overlaps it.
            if (!saw_desktop_change && e.vis_state == VisibilityPartiallyObscured && clipped(i)) continue;
            coll.push_back(e.win);
            idxs.push_back(i);
        }
        if (coll != vis_prev || now - last_vis > 45.0) {
            if (ncdb) fprintf(stderr, "*VIS  snapshot all %.4f\n", dnowx());
            for (size_t j = 0; j < idxs.size(); j++) {
                const winattr_t &e = cache_list[idxs[j]];
                // Obscured and unobscured within the last 0.75 s means the stacking is still in
                // flux, so the save waits for a later snapshot.
                if (now - e.vis_obs_time < 0.75 && now - e.vis_unobs_time < 0.75) continue;
                if (ncdb) fprintf(stderr, "*VIS  BS_save: 0x%lx %d %d %d\n", e.win, e.width, e.height, e.map_state);
                save_one(idxs[j], nbatch, saw_desktop_change ? 1 : 0);
            }
            vis_prev = coll;
            last_vis = now;
        }
        last_sched_vis = now;
        if (!n_DC) saw_desktop_change = 0;
        try_to_synthesize_su(0, 0, nbatch);
    }
}

}  // namespace

void sched_clear(void) {
    for (int k = 0; k < SCHED_MAX; k++) {
        sched_bs[k] = 0;
        sched_tm[k] = 0.0;
    }
    vis_prev.clear();
}

// A window already queued keeps its first time stamp, so repeated calls don't postpone its save.
// With no slot free the request is dropped.
void schedule_bs(Window win) {
    if (!win) return;
    int free_at = -1;
    for (int k = 0; k < SCHED_MAX; k++) {
        if (sched_bs[k] == win) return;
        if (free_at < 0 && sched_bs[k] == 0) free_at = k;
    }
    if (free_at < 0) return;
    sched_bs[free_at] = win;
    sched_tm[free_at] = sched_clock();
    if (ncdb) fprintf(stderr, "SCHED: %d %f\n", free_at, dnowx());
}

// did_sched is set to 1 when a queue slot was handled and is not cleared here; the caller must
// zero it first.
void check_sched(int try_batch, int *did_sched) {
    const double now = sched_clock();
    int nb = 0;
    int *nbatch = try_batch ? &nb : nullptr;
    if (now - last_root > 60.0) {
        table_check(now);
        last_root = now;
    }
    if (now - last_sched_bs > 0.3) {
        run_schedule(now, nbatch, did_sched);
        if (nbatch) batch_push(nb, -1.0);
        nb = 0;
        last_sched_bs = now;
    }
    if (dpy && atom_XROOTPMAP_ID == None && now - last_pixmap > 5.0) {
        X_LOCK;
        // With True, XInternAtom returns None until some client has created the atom, hence the
        // retry after 5 s.
        atom_XROOTPMAP_ID = XInternAtom(dpy, "_XROOTPMAP_ID", True);
        X_UNLOCK;
        // A background set before the atom was known went unseen.
        if (atom_XROOTPMAP_ID != None) got_XROOTPMAP_ID = now;
        last_pixmap = now;
    }
    if (got_XROOTPMAP_ID > 0.0) {
        if (ncdb) fprintf(stderr, "got_XROOTPMAP_ID\n");
        if (ncache_xrootpmap) set_ncache_xrootpmap();
        got_XROOTPMAP_ID = 0.0;
    }
}
