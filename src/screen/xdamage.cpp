/*
 * Turns X DAMAGE events, and change rectangles from other sources, into hints about which screen
 * rows and tiles need scanning. Rectangles collect in a ring of regions, with row counters kept in
 * step so that xdamage_hint_skip can answer from one look-up. A collector run with call 0 moves to
 * the next slot and empties it, while other values add to the current slot, so a change stays
 * visible until the ring comes round. initialize_xdamage makes that ring, and the collectors
 * return early without it. check_xdamage_state creates, replaces or destroys the damage object as
 * clients and the watched window change.
 */
#include "xdamage.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cleanup.h"
#include "options.h"
#include "scan.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "userinput.h"
#include "util.h"
#include "xwrappers.h"

Damage xdamage = 0;
// The window the damage object reports on: -id/-sid, the remote control and
// rebuilds change the watched window under it.
static Window xdamage_window = 0;
// Current slot of the ring; -1 until the first collect, so that the first advance lands on slot 0.
int xdamage_ticker = -1;
int xdamage_direct_count = 0;
// Time after which check_xdamage_state makes the pending mark; 0.0 means none is pending.
double xdamage_scheduled_mark = 0.0;
// Owned here once set: check_xdamage_state destroys it after use. Null makes the scheduled mark
// cover the whole screen.
sraRegionPtr xdamage_scheduled_mark_region = nullptr;
// When the last event flood shut the damage object down. For xdamage_crazy_delay seconds after it,
// check_xdamage_state does nothing, so no new object is made there.
double xdamage_crazy_time = 0.0;
int xdamage_crazy_delay = 300;
sraRegionPtr *xdamage_regions = nullptr;
int XD_tot = 0, XD_skip = 0, XD_des = 0;

namespace {

// The ring length as the ring was made; every index uses it.
int ring_n = 0;

// Row coverage beside the ring's regions: slot_rows[s][y] is 1 when slot s
// holds a rectangle touching row y, and row_slots[y] counts such slots, so
// that asking about a row is one array look-up on the hot path.
std::vector<std::vector<unsigned char>> slot_rows;
std::vector<int> row_slots;
// Height both row tables were sized for; it can lag behind dpy_y until fit_rows_to_screen runs.
int rows_h = 0;

int rects_added = 0;
double last_report = 0.0;
// Starts far in the past so that the first flood is logged even if the clock is near zero.
double last_too_many = -1000.0;

inline bool no_display_raw() { return raw_fb && !dpy; }

// Clears the region and takes the slot's rows out of row_slots. Both must happen together: a count
// left behind would keep its row from ever being skipped.
void empty_slot(int s) {
    if (s < 0 || s >= ring_n || !xdamage_regions) return;
    sraRgnMakeEmpty(xdamage_regions[s]);
    if ((int)slot_rows.size() <= s) return;
    auto &rows = slot_rows[s];
    for (int y = 0; y < rows_h; y++) {
        if (rows[y]) {
            rows[y] = 0;
            row_slots[y]--;
        }
    }
}

// Marks rows y1 up to but not including y2, clamped to the tables. A row counts once per slot
// however many rectangles touch it, which lets empty_slot undo it with a single decrement.
void cover_rows(int s, int y1, int y2) {
    if (s < 0 || s >= (int)slot_rows.size()) return;
    if (y1 < 0) y1 = 0;
    if (y2 > rows_h) y2 = rows_h;
    auto &rows = slot_rows[s];
    for (int y = y1; y < y2; y++) {
        if (!rows[y]) {
            rows[y] = 1;
            row_slots[y]++;
        }
    }
}

// Adds the rectangle x1,y1 .. x2,y2 (exclusive) to slot s.
void add_rect_to_slot(int s, int x1, int y1, int x2, int y2) {
    if (s < 0 || s >= ring_n || x2 <= x1 || y2 <= y1) return;
    sraRegionPtr r = sraRgnCreateRect(x1, y1, x2, y2);
    sraRgnOr(xdamage_regions[s], r);
    sraRgnDestroy(r);
    // The region keeps the whole rectangle, but one lying entirely left or right of the screen
    // must not make its rows look changed.
    if (x2 > 0 && x1 < dpy_x) cover_rows(s, y1, y2);
    rects_added++;
}

// Merges a copy of the region into the slot; the caller still owns the one passed in.
void add_region_to_slot(int s, sraRegionPtr region) {
    if (s < 0 || s >= ring_n || !region) return;
    sraRgnOr(xdamage_regions[s], region);
    sraRectangleIterator *it = sraRgnGetIterator(region);
    sraRect rect;
    while (sraRgnIteratorNext(it, &rect)) {
        if (rect.x2 > 0 && rect.x1 < dpy_x) cover_rows(s, rect.y1, rect.y2);
    }
    sraRgnReleaseIterator(it);
}

void free_ring() {
    if (xdamage_regions) {
        for (int i = 0; i < ring_n; i++) {
            if (xdamage_regions[i]) sraRgnDestroy(xdamage_regions[i]);
        }
        free(xdamage_regions);
    }
    xdamage_regions = nullptr;
    ring_n = 0;
    slot_rows.clear();
    row_slots.clear();
    rows_h = 0;
}

// -clip: shift the rectangle into view coordinates and clamp it; false when
// nothing of it is left.
bool clip_rect(int &x, int &y, int &w, int &h) {
    if (!clipshift) return w > 0 && h > 0;
    int x1 = x - coff_x, y1 = y - coff_y, x2 = x1 + w, y2 = y1 + h;
    x1 = nfix(x1, dpy_x);
    y1 = nfix(y1, dpy_y);
    // The right and bottom edges are exclusive and may equal dpy_x and dpy_y, hence limits one
    // larger than those for the top left corner.
    x2 = nfix(x2, dpy_x + 1);
    y2 = nfix(y2, dpy_y + 1);
    if (x2 <= x1 || y2 <= y1) return false;
    x = x1;
    y = y1;
    w = x2 - x1;
    h = y2 - y1;
    return true;
}

// The ring may have been made before the screen size was known, or the
// framebuffer rebuilt since: recount the row coverage for the current height.
void fit_rows_to_screen() {
    if (rows_h == dpy_y || dpy_y < 0) return;
    rows_h = dpy_y;
    // The regions survive a height change, so the flags and counts are zeroed and then rebuilt
    // from them. Zeroing both first keeps cover_rows from counting a row twice.
    slot_rows.assign((size_t)ring_n, std::vector<unsigned char>((size_t)rows_h, 0));
    row_slots.assign((size_t)rows_h, 0);
    for (int s = 0; s < ring_n; s++) {
        sraRectangleIterator *it = sraRgnGetIterator(xdamage_regions[s]);
        sraRect rect;
        while (sraRgnIteratorNext(it, &rect)) {
            if (rect.x2 > 0 && rect.x1 < dpy_x) cover_rows(s, rect.y1, rect.y2);
        }
        sraRgnReleaseIterator(it);
    }
}

// Picks the slot to fill. Call 0 starts a new cycle: with 33 slots, ticker 32 wraps to 0, and the
// rectangles stored there 33 cycles ago are dropped. Callers must have checked that ring_n is
// above 0, since it is the divisor.
int current_slot(int call) {
    fit_rows_to_screen();
    if (call == 0) {
        xdamage_direct_count = 0;
        xdamage_ticker = (xdamage_ticker + 1) % ring_n;
        empty_slot(xdamage_ticker);
    } else if (xdamage_ticker < 0) {
        xdamage_ticker = 0;
    }
    return xdamage_ticker;
}

void report_period() {
    const double now = dnow();
    if (last_report == 0.0) last_report = now;
    // The counters cover at least 15 seconds and are reset even when no debug output is wanted.
    if (now <= last_report + 15) return;
    if (debug_tiles || debug_xdamage) {
        const double ratio = XD_tot ? (double)XD_skip / XD_tot : -1.0;
        fprintf(stderr, "xdamage: == scanline skip/tot: %04d/%04d =%.3f  rects: %d  desired: %d\n", XD_skip,
                XD_tot, ratio, rects_added, XD_des);
    }
    XD_skip = XD_tot = XD_des = 0;
    rects_added = 0;
    last_report = now;
}

// Discards queued damage events and leaves other event types in the queue. The caller holds the X
// lock.
void drain_damage_events() {
    XEvent ev;
    while (XCheckTypedEvent(dpy, xdamage_base_event_type + XDamageNotify, &ev)) {
    }
}

}  // namespace

// Rebuilds the ring from nothing, losing all recorded damage. When xdamage is off or the
// allocation fails, xdamage_regions stays null and ring_n 0, which the other functions test for.
void initialize_xdamage(void) {
    if (!xdamage_present) use_xdamage = 0;
    free_ring();
    xdamage_ticker = -1;
    if (!use_xdamage) return;
    // For example, xdamage_memory 1.0 gives 33 slots and 0.5 gives 17; there is at least one.
    int n = (int)(32 * xdamage_memory + 1);
    if (n < 1) n = 1;
    xdamage_regions = (sraRegionPtr *)calloc((size_t)n + 1, sizeof(sraRegionPtr));
    if (!xdamage_regions) return;
    ring_n = n;
    for (int i = 0; i < n; i++) xdamage_regions[i] = sraRgnCreate();
    rows_h = dpy_y > 0 ? dpy_y : 0;
    slot_rows.assign((size_t)n, std::vector<unsigned char>((size_t)rows_h, 0));
    row_slots.assign((size_t)rows_h, 0);
}

namespace {

// An exported -id window may be gone, and its damage object with it:
// requests on it then run under the X error trap.
template <class F>
void damage_request(F fn) {
    if (!subwin) {
        fn();
        return;
    }
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    trapped_xerror = 0;
    fn();
    // X errors arrive asynchronously: without this round trip, one caused by fn could reach the
    // old handler after it is restored.
    XSync(dpy, False);
    XSetErrorHandler(old);
    trapped_xerror = 0;
}

}  // namespace

void destroy_xdamage_object(void) {
    if (!dpy || !xdamage) return;
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    trapped_xerror = 0;
    XDamageDestroy(dpy, xdamage);
    XSync(dpy, False);
    XSetErrorHandler(old);
    trapped_xerror = 0;
    xdamage = 0;
}

// Takes the X lock itself. The window is remembered so that check_xdamage_state can notice when
// another one is being watched.
void create_xdamage_if_needed(int force) {
    // A raw framebuffer served beside the display watches no window.
    if (no_display_raw() || !dpy || !xdamage_present || !window) return;
    if (xdamage && !force) return;
    X_LOCK;
    xdamage = XDamageCreate(dpy, window, XDamageReportRawRectangles);
    xdamage_window = window;
    XDamageSubtract(dpy, xdamage, None, None);
    X_UNLOCK;
    rfbLog("created   xdamage object: 0x%lx\n", (unsigned long)xdamage);
}

void destroy_xdamage_if_needed(void) {
    if (no_display_raw() || !dpy || !xdamage) return;
    // Kept for the log line, as destroy_xdamage_object sets xdamage to 0.
    const Damage was = xdamage;
    X_LOCK;
    destroy_xdamage_object();
    if (xdamage_base_event_type) drain_damage_events();
    X_UNLOCK;
    rfbLog("destroyed xdamage object: 0x%lx\n", (unsigned long)was);
}

void check_xdamage_state(void) {
    if (!xdamage_present) return;
    // With the default delay of 300, a flood at time 1000 holds everything below back until 1300,
    // scheduled marks included.
    if (xdamage_crazy_time > 0.0 && dnow() < xdamage_crazy_time + xdamage_crazy_delay) return;
    if (!client_count || !use_xdamage) {
        destroy_xdamage_if_needed();
        return;
    }
    if (xdamage && xdamage_window != window) {
        destroy_xdamage_if_needed();
        create_xdamage_if_needed(0);
        // What the new window drew before its object existed was never
        // reported: no row may count as clean for a whole cycle.
        sraRegionPtr all = sraRgnCreateRect(0, 0, dpy_x, dpy_y);
        add_region_xdamage(all);
        sraRgnDestroy(all);
    }
    if (!xdamage) create_xdamage_if_needed(0);
    if (xdamage_scheduled_mark > 0.0 && dnow() > xdamage_scheduled_mark) {
        if (xdamage_scheduled_mark_region) {
            mark_region_for_xdamage(xdamage_scheduled_mark_region);
            sraRgnDestroy(xdamage_scheduled_mark_region);
            xdamage_scheduled_mark_region = nullptr;
        } else {
            mark_for_xdamage(0, 0, dpy_x, dpy_y);
        }
        xdamage_scheduled_mark = 0.0;
    }
}

// Marks the tiles the rectangle touches as wanting a scan; 0 means it was refused as too big. The
// collectors add a refused rectangle to the ring all the same, so its rows are still not skipped.
int record_desired_xdamage_rect(int x, int y, int w, int h) {
    static int dfc = -1;
    if (dfc < 0) dfc = getenv("XD_DFC") ? 1 : 0;
    const int area = w * h;
    if (xdamage_max_area > 0) {
        if (area > xdamage_max_area) return 0;
        // Tall rectangles are refused earlier. With tile_y 32, a 50x96 one has area 4800 and spans
        // 96 / 32 = 3 tile heights, so it is refused; at height 95 the quotient is 2 and it
        // passes.
        if (area > 4000 && h / tile_y > 2) return 0;
    }
    if (dfc) {
        const int held = x11_lock_held;
        // The copy runs without the X lock, which is taken again only if it was held on entry, so
        // the caller finds it as before.
        if (held) X_UNLOCK;
        direct_fb_copy(x, y, x + w, y + h, 1);
        xdamage_direct_count++;
        if (held) X_LOCK;
        return 1;
    }
    if (!tile_has_xdamage_diff || ntiles_x <= 0 || ntiles_y <= 0) return 1;
    const int tx1 = nfix(x / tile_x, ntiles_x), tx2 = nfix((x + w) / tile_x, ntiles_x);
    const int ty1 = nfix(y / tile_y, ntiles_y), ty2 = nfix((y + h) / tile_y, ntiles_y);
    int marked = 0;
    for (int ty = ty1; ty <= ty2; ty++) {
        for (int tx = tx1; tx <= tx2; tx++) {
            const int n = tx + ty * ntiles_x;
            // XD_des counts a tile only when it is newly marked, while xdamage_tile_count counts
            // each touch.
            if (tile_has_xdamage_diff[n] == 0) {
                tile_has_xdamage_diff[n] = 1;
                XD_des++;
            }
            xdamage_tile_count++;
            marked++;
        }
    }
    if (debug_xdamage >= 2) {
        fprintf(stderr, "xdamage: desired: %dx%d+%d+%d\tA: %6d  tiles=%02d-%02d/%02d-%02d  tilecnt: %d\n", w, h, x,
                y, area, tx1, tx2, ty1, ty2, marked);
    }
    return 1;
}

// Moves queued damage events into the current slot and the tile map. Call 0 opens a new slot; call
// 1 adds to it and then also clears the damage accumulated on the server.
void collect_xdamage(int scancnt, int call) {
    (void)scancnt;
    if (no_display_raw() || !dpy || !xdamage_present || !use_xdamage || !xdamage || !xdamage_base_event_type ||
        !xdamage_regions || ring_n <= 0) {
        return;
    }
    double t = 0.0;
    dtime0(&t);
    const int slot = current_slot(call);
    if (!xdamage_regions[slot]) return;

    struct R {
        short x, y;
        unsigned short w, h;
    };
    // The last 32 distinct rectangles, overwritten oldest first. Raw reports often repeat, and
    // this short list catches repeats at a bounded cost per event.
    R recent[32];
    int nrecent = 0, next_recent = 0;
    int events = 0, total = 0, dups = 0, accepted = 0, retries = 0;
    bool draining = false;
    const int ev_type = xdamage_base_event_type + XDamageNotify;

    X_LOCK;
    for (;;) {
        XEvent ev;
        while (XCheckTypedEvent(dpy, ev_type, &ev)) {
            events++;
            total++;
            if (draining) continue;
            // After 1000 events in one go with at least 1000 more queued, single rectangles no
            // longer pay: the whole screen goes into the slot and the rest are only counted and
            // discarded.
            if (events == 1000) {
                const int q = XEventsQueued(dpy, QueuedAlready);
                if (q >= 1000) {
                    add_rect_to_slot(slot, 0, 0, dpy_x, dpy_y);
                    if (dnow() > last_too_many + 300) {
                        rfbLog("collect_xdamage: too many xdamage events %d+%d\n", 1000, q);
                        last_too_many = dnow();
                    }
                    draining = true;
                }
            }
            XDamageNotifyEvent *dev = (XDamageNotifyEvent *)&ev;
            // Events from an earlier damage object may still be queued.
            if (dev->damage != xdamage) continue;
            const R r = {dev->area.x, dev->area.y, dev->area.width, dev->area.height};
            bool dup = false;
            for (int i = 0; i < nrecent && !dup; i++) {
                dup = recent[i].x == r.x && recent[i].y == r.y && recent[i].w == r.w && recent[i].h == r.h;
            }
            if (dup) {
                dups++;
                continue;
            }
            recent[next_recent] = r;
            next_recent = (next_recent + 1) % 32;
            if (nrecent < 32) nrecent++;
            int x = r.x, y = r.y, w = r.w, h = r.h;
            if (!clip_rect(x, y, w, h)) continue;
            if (debug_xdamage > 2) {
                fprintf(stderr, "xdamage: -> event %dx%d+%d+%d area: %d  dups: %d  %s\n", w, h, x, y, w * h, dups,
                        (xdamage_max_area > 0 && w * h > xdamage_max_area) ? "TOO_BIG" : "");
            }
            accepted += record_desired_xdamage_rect(x, y, w, h);
            add_rect_to_slot(slot, x, y, x + w, y + h);
        }
        // Under a flood, waits 20 ms and reads again, at most three times. events restarts for
        // each round, but total keeps growing and decides below whether the flood is extreme.
        if (draining && retries < 3 && events + XEventsQueued(dpy, QueuedAlready) >= 3000) {
            XFlush_wr(dpy);
            usleep(20 * 1000);
            XFlush_wr(dpy);
            events = 0;
            retries++;
            continue;
        }
        break;
    }
    if (call == 1) damage_request([] { XDamageSubtract(dpy, xdamage, None, None); });
    X_UNLOCK;

    if (total > 20000) {
        rfbLog("collect_xdamage: xdamage has gone crazy (screensaver or game?) ev: %d ret: %d\n", total, retries);
        rfbLog("collect_xdamage: disabling xdamage for %d seconds.\n", xdamage_crazy_delay);
        // Called after X_UNLOCK because it takes the lock itself.
        destroy_xdamage_if_needed();
        X_LOCK;
        // The round trip brings events already sent by the server into the queue, so that the
        // drain gets them too.
        XSync(dpy, False);
        drain_damage_events();
        X_UNLOCK;
        xdamage_crazy_time = dnow();
    }
    if ((debug_tiles == 1 && total > 200) || (debug_tiles >= 2 && total) || debug_xdamage > 1) {
        fprintf(stderr, "collect_xdamage(%d): %.4f t: %.4f ev/dup/accept/direct %d/%d/%d/%d\n", call, dtime(&t),
                dnowx(), events, dups, accepted, xdamage_direct_count);
    }
    report_period();
}

// Records a change that did not come as an X event, using the same ring and tile map, so it needs
// no damage object.
void collect_non_X_xdamage(int x, int y, int w, int h, int call) {
    if (call && debug_xdamage > 1) {
        fprintf(stderr, "collect_non_X_xdamage: %d %d %d %d - %d / %d\n", x, y, w, h, call, xdamage_ticker);
    }
    if (!use_xdamage || !xdamage_regions || ring_n <= 0) return;
    double t = 0.0;
    dtime0(&t);
    const int slot = current_slot(call);
    // A negative x records nothing, but the slot was already chosen above, so with call 0 such a
    // call still advances the ring.
    if (x < 0) return;
    if (!clip_rect(x, y, w, h)) return;
    if (debug_xdamage > 2) {
        fprintf(stderr, "xdamage: -> event %dx%d+%d+%d area: %d  dups: %d  %s reg: %p\n", w, h, x, y, w * h, 0,
                (xdamage_max_area > 0 && w * h > xdamage_max_area) ? "TOO_BIG" : "",
                (void *)xdamage_regions[slot]);
    }
    const int acc = record_desired_xdamage_rect(x, y, w, h);
    add_rect_to_slot(slot, x, y, x + w, y + h);
    if (debug_xdamage > 1) {
        fprintf(stderr, "collect_non_X_xdamage(%d): %.4f t: %.4f ev/dup/accept/direct %d/%d/%d/%d\n", call,
                dtime(&t), dnowx(), 1, 0, acc, xdamage_direct_count);
    }
    report_period();
}

void add_region_xdamage(sraRegionPtr region) {
    if (!xdamage_regions || ring_n <= 0 || !region) return;
    // The slot before the current one is the last to be reused. With 33 slots and ticker 5, slot 4
    // is emptied only at the 32nd advance from now; the next slot would be emptied at once.
    const int prev = xdamage_ticker <= 0 ? ring_n - 1 : xdamage_ticker - 1;
    if (debug_xdamage > 1) {
        fprintf(stderr, "add_region_xdamage: prev_tick: %d reg %p  new_region %p\n", prev,
                (void *)xdamage_regions[prev], (void *)region);
    }
    add_region_to_slot(prev, region);
}

// Throws away the damage reported so far and records markregion in its place, or the whole screen
// when it is null. The caller keeps ownership of markregion.
void clear_xdamage_mark_region(sraRegionPtr markregion, int flush) {
    if (no_display_raw() || !dpy || !xdamage_present || !use_xdamage || !xdamage || !xdamage_base_event_type ||
        unixpw_in_progress) {
        return;
    }
    X_LOCK;
    if (flush) XFlush_wr(dpy);
    int removed = 0;
    XEvent ev;
    while (XCheckTypedEvent(dpy, xdamage_base_event_type + XDamageNotify, &ev)) removed++;
    damage_request([] { XDamageSubtract(dpy, xdamage, None, None); });
    X_UNLOCK;
    if (debug_tiles || debug_xdamage) fprintf(stderr, "clear_xdamage_mark_region: %d\n", removed);
    if (markregion) {
        add_region_xdamage(markregion);
    } else {
        sraRegionPtr all = sraRgnCreateRect(0, 0, dpy_x, dpy_y);
        add_region_xdamage(all);
        sraRgnDestroy(all);
    }
}

// Returns 1 when no slot of the ring touches row y, so the scan may pass over it, and 0 when it
// must be read.
int xdamage_hint_skip(int y) {
    if (!xdamage_present || !use_xdamage || !xdamage_regions || ring_n <= 0) return 0;
    if (ncache > 0) {
        static bool open = false;
        static int in_window = 0;
        static double last_open = 0.0, last_long = 0.0, fac = 0.25;
        if (open) {
            // While open, every row is scanned. The length is in calls, not seconds: with 33
            // slots, fac 0.25 gives a limit of 12.25, so 13 calls return 0 counting the opening
            // one; fac 2 gives 70.
            if (in_window < ring_n * fac + 4) {
                in_window++;
                return 0;
            }
            // The call that closes the window falls through to the normal row test.
            open = false;
        } else if (g_now > last_open + 8 || g_now < last_bs_restore + 0.5 || g_now < last_su_restore + 0.5 ||
                   g_now < last_copyrect + 0.5) {
            open = true;
            in_window = 1;
            last_open = g_now;
            // At most one window a minute is long; the others use the short factor.
            if (g_now > last_long + 60) {
                fac = 2;
                last_long = g_now;
            } else {
                fac = 0.25;
            }
            return 0;
        }
    }
    if (y < 0 || y >= rows_h) return 0;  // rows the ring does not track are scanned
    return row_slots[(size_t)y] == 0 ? 1 : 0;
}
