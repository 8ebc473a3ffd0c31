/*
 * Turns scrolling done by an application into copies on the viewers' side, so that only the
 * uncovered strips have to be read again. A recording made through the X RECORD extension fills
 * scr_ev with scroll events. scroll_pointer_press decides whether a button press starts one, and
 * check_xrecord passes a running one to key_wait or pointer_wait. Those wait briefly for events,
 * let push_scr_ev copy and refill, and then zero scr_ev_cnt for the next batch. scrollability
 * keeps a result per window, which sets how long later pointer waits last.
 */
#include "scroll_detect.h"

#include "copyrect.h"
#include <X11/extensions/record.h>

#include <cmath>
#include <cstring>
#include <unistd.h>

#include "clients/unixpw.h"
#include "core/handoff.h"
#include "core/options.h"
#include "core/tamrel_defs.h"
#include "input/cursor.h"
#include "input/grabbuster.h"
#include "input/pointer.h"
#include "screen/screen.h"
#include "screen/win_utils.h"
#include "screen/xwrappers.h"
#include "wireframe.h"
#include "xrecord.h"
#include "xrecord_events.h"
#include "core/util.h"
#include "enums.h"
#include "input/keyboard.h"
#include "screen/rates.h"
#include "screen/scale.h"
#include "scroll_options.h"

// Filled from the front without gaps, so the first entry with no window ends the used part.
scroll_result_t scroll_results[SCROLL_RESULTS];

// With SCR_NONE it reports what is known of a window: 1 scrolled, -1 failed, 0 unknown. With
// another value it records the outcome and returns what is now stored, which stays 1 after a
// success even if a failure is passed in. A full table gives up its least recently stamped entry.
int scrollability(Window win, int set) {
    if (win == None) return 0;
    if (set == SCR_NONE) {
        for (const scroll_result_t &r : scroll_results) {
            if (r.win == None) break;
            if (r.win == win) return r.result;
        }
        return 0;
    }
    const int value = set == SCR_SUCCESS ? 1 : (set == SCR_FAIL ? -1 : 0);
    scroll_result_t *slot = nullptr, *oldest = nullptr;
    for (scroll_result_t &r : scroll_results) {
        if (r.win == win || r.win == None) {
            slot = &r;
            break;
        }
        if (!oldest || r.time < oldest->time) oldest = &r;
    }
    if (!slot) {
        slot = oldest;
        *slot = scroll_result_t{win, 0.0, 0};
    }
    if (slot->win != win) *slot = scroll_result_t{win, 0.0, 0};
    // A window that scrolled once keeps its record of success.
    if (slot->result != 1) slot->result = value;
    slot->time = dnow();
    return slot->result;
}

// Sets *pushit when a border push is due and then restarts the interval. An option of 1.0 s
// becomes 1.5 on dial-up and 1.25 on broadband; 0 turns the pushes off.
void set_bdpush(int type, double *last_bdpush, int *pushit) {
    double interval = type == SCR_MOUSE ? scr_mouse_bdpush_time : scr_key_bdpush_time;
    int latency = 0, rate = 0;
    const int link = link_rate(&latency, &rate);
    if (link == LR_DIALUP) interval *= 1.5;
    else if (link == LR_BROADBAND) interval *= 1.25;
    *pushit = 0;
    const double now = dnow();
    if (interval > 0 && now > *last_bdpush + interval) {
        *pushit = 1;
        *last_bdpush = now;
    }
}

// Returns 0 when keys repeat faster than twice a second yet no scroll came for half a second, as a
// longer wait would then gain nothing; otherwise 1.
int repeat_check(double last_key_scroll) {
    int repeating = 0;
    const double rate = typing_rate(0.0, &repeating);
    if (rate > 2.0 && repeating && dnow() > last_key_scroll + 0.5) return 0;
    return 1;
}

// Tests the pointer's distance from the rectangle's edges, inside or outside alike. With y = 100
// and a top limit of 30, py from 71 to 129 matches. If the four limits are 0, there is no
// restriction and the answer is 1.
int near_scrollbar_edge(int x, int y, int w, int h, int px, int py) {
    if (!scrollcopyrect_top && !scrollcopyrect_bot && !scrollcopyrect_left && !scrollcopyrect_right) return 1;
    if (abs(y - py) < scrollcopyrect_top) return 1;
    if (abs(y + h - py) < scrollcopyrect_bot) return 1;
    if (abs(x - px) < scrollcopyrect_left) return 1;
    if (abs(x + w - px) < scrollcopyrect_right) return 1;
    return 0;
}

// The input rectangles carry width and height in x2 and y2, not a far corner. Those of up to 4096
// pixels, such as 64x64, are left out. The caller destroys the region returned.
sraRegionPtr border_region(const sraRect *rects, int nrect) {
    sraRegionPtr r = sraRgnCreate();
    for (int i = 0; i < nrect; i++) {
        const int x = rects[i].x1, y = rects[i].y1, w = rects[i].x2, h = rects[i].y2;
        if (w < 1 || h < 1 || w * h <= 4096) continue;
        const int pieces[4][4] = {{x - 2, y, x, y + h},
                                  {x + w, y, x + w + 2, y + h},
                                  {x - 2, y - 2, x + w + 2, y + 2},
                                  {x - 2, y, x + w + 2, y + h + 2}};
        for (const auto &p : pieces) {
            sraRegionPtr one = sraRgnCreateRect(p[0], p[1], p[2], p[3]);
            sraRgnOr(r, one);
            sraRgnDestroy(one);
        }
    }
    // The margin of 2 pixels can reach past the screen, so the result is cut to it.
    sraRegionPtr scr = sraRgnCreateRect(0, 0, dpy_x, dpy_y);
    sraRgnAnd(r, scr);
    sraRgnDestroy(scr);
    return r;
}

void push_borders(sraRect *rects, int nrect) {
    sraRegionPtr r = border_region(rects, nrect);
    if (!sraRgnEmpty(r)) {
        fb_push_wait(0.05, 3);
        sraRectangleIterator *it = sraRgnGetIterator(r);
        sraRect q;
        while (sraRgnIteratorNext(it, &q)) scale_and_mark_rect(q.x1, q.y1, q.x2, q.y2, 1);
        sraRgnReleaseIterator(it);
        fb_push_wait(0.1, 3);
    }
    sraRgnDestroy(r);
}

// ---------------------------------------------------------------------------
// The waits after a key or a button press, and the push of recorded scrolls.

int last_scroll_type = SCR_NONE;
double last_scroll_event = 0.0;

namespace {

// A persist_start of 0 means no run of key scrolls is going on. set_repeat hands a repeat period
// to the next key_wait, which uses it once.
double last_key_scroll = 0.0, persist_start = 0.0, last_bdpush = 0.0, set_repeat = 0.0;
int last_wx = 0, last_wy = 0, last_ww = 0, last_wh = 0;
// Both are set after pointer_wait returns 3: mouse_wants_back_in makes check_xrecord call it again
// with no button down, and want_back_in lets that call go on.
int want_back_in = 0, mouse_wants_back_in = 0;
// A wheel step's press and release come together: its recording gets one
// wait although no button is down any more.
int wheel_pending = 0;

void flush_dpy() {
    X_LOCK;
    XFlush_wr(dpy);
    X_UNLOCK;
}

// Reads what the recorder has collected; its callbacks fill scr_ev.
void read_recorded() {
    X_LOCK;
    SCR_LOCK;
    // XRecordProcessReplies doesn't block; it runs the callbacks for data already received, here
    // with both locks held.
    if (Display *d = xrecord_data_display()) XRecordProcessReplies(d);
    SCR_UNLOCK;
    X_UNLOCK;
}

// The seconds try_copyrect is given per copy, longer on slow links: 0.625 on dial-up, 0.375 on
// broadband or with latency above 80 or a rate up to 39, else 0.125.
double copy_wait() {
    int latency = 0, rate = 0;
    const int link = link_rate(&latency, &rate);
    if (link == LR_DIALUP) return 0.625;
    if (link == LR_BROADBAND || latency > 80 || rate <= 39) return 0.375;
    return 0.125;
}

// The frame's rectangle as the stacking list has it (first viewable from the top).
bool frame_rect(Window frame, int &x, int &y, int &w, int &h) {
    for (int k = stack_list_num - 1; k >= 0; k--) {
        winattr_t &e = stack_list[k];
        if (e.win != frame) continue;
        if (!e.fetched) {
            // A key starts recording with a bare snapshot: fill the frame in.
            XWindowAttributes a;
            X_LOCK;
            e.valid = valid_window(e.win, &a, 1) ? 1 : 0;
            if (e.valid) store_winattr(&e, &a);
            X_UNLOCK;
            e.fetched = 1;
            e.time = dnow();
        }
        if (!e.valid || e.map_state != IsViewable) continue;
        x = e.x;
        y = e.y;
        // X gives the size without the border but the position of its outer corner: a width of 500
        // with a border of 2 spans 504 pixels.
        w = e.width + 2 * e.border_width;
        h = e.height + 2 * e.border_width;
        return true;
    }
    return false;
}

}  // namespace

// Terminal padding state: upward scrolls of one terminal in quick succession.
namespace {
// acc sums the heights scrolled as a negative number; last is the time of the latest batch
// counted.
struct TermPad {
    Window win = None;
    double last = 0.0;
    int acc = 0;
} term_pad;
}  // namespace

// Returns 0 or a negative number of pixels by which push_scr_ev extends the uncovered strip
// upwards. It applies to scroll keys in windows matching scroll_term when each event of the batch
// moves straight up. Two batches of 16 pixels less than 0.1 s apart give -16 and then -32; a
// longer gap or another window starts over. scr_ev must hold at least one event.
int terminal_padding(int type, double now) {
    if (type != SCR_KEY || !scroll_term || !xrecord_scroll_keysym(xrecord_keysym)) return 0;
    if (!match_str_list(xrecord_name_info, scroll_term)) return 0;
    const scroll_event_t &f = scr_ev[0];
    int total = 0;
    for (int i = 0; i < scr_ev_cnt; i++) {
        if (scr_ev[i].dy >= 0 || scr_ev[i].dx != 0) return 0;
        total += -scr_ev[i].dy;
    }
    // The scrolled area has to end within 60 pixels of the window's bottom.
    if (f.win_y + f.win_h - (f.y + f.h) > 60) return 0;
    if (term_pad.win != f.win || now >= term_pad.last + 0.1) term_pad.acc = 0;
    term_pad.win = f.win;
    term_pad.last = now;
    term_pad.acc -= total;
    return term_pad.acc;
}

namespace {

// prev_scroll: the time of the scroll event before this batch's.
void fix_scaled(Window win, double prev_scroll) {
    static double last_fix = 0.0;
    if (!scaling) return;
    int latency = 0, rate = 0;
    const int link = link_rate(&latency, &rate);
    double delay = 0.8;
    if (link == LR_DIALUP || rate <= 34) delay = 1.6;
    else if (link == LR_LAN && rate >= 100) delay = 0.4;
    const double now = dnow();
    int repeating = 0;
    typing_rate(0.0, &repeating);
    if (now > last_fix + delay && ((!xrecord_set_by_mouse && repeating < 3) || prev_scroll > now - 3.0)) {
        (void)win;
        scale_mark(last_wx, last_wy, last_wx + last_ww, last_wy + last_wh);
        last_fix = last_copyrect_fix = now;
    }
}

}  // namespace

// Sends the events in scr_ev as copies and rereads what they uncovered. *max_age holds the age
// limit in seconds on entry and the largest age met on return. The result is 1 if the batch was
// carried out and 0 if it was given up part way; copies already made stay, so the caller then has
// to mark the window for a fresh read. A negative bdx or bdy matches any position.
int push_scr_ev(double *max_age, int type, int bdpush, int bdx, int bdy, int bdskinny) {
    const double age_limit = *max_age;
    *max_age = 0.0;
    if (scr_ev_cnt <= 0) return 1;
    // Taken before the loop overwrites it, since fix_scaled needs the time of the earlier scroll.
    const double prev_scroll = last_scroll_event;
    const scroll_event_t f = scr_ev[0];
    const int pad = terminal_padding(type, dnow());
    Window frame = xrecord_wm_window;
    if (frame == None) {
        X_LOCK;
        frame = query_pointer(rootwin);
        X_UNLOCK;
    }
    if (frame == None) frame = f.win;
    // clip becomes the screen without the window and its frame.
    sraRegionPtr clip = sraRgnCreateRect(0, 0, dpy_x, dpy_y);
    sraRegionPtr winr = sraRgnCreateRect(f.win_x, f.win_y, f.win_x + f.win_w, f.win_y + f.win_h);
    sraRgnSubtract(clip, winr);
    int fx = 0, fy = 0, fw = 0, fh = 0;
    const bool have_frame = frame != f.win && frame_rect(frame, fx, fy, fw, fh);
    if (have_frame) {
        sraRegionPtr fr = sraRgnCreateRect(fx, fy, fx + fw, fy + fh);
        sraRgnSubtract(clip, fr);
        sraRgnDestroy(fr);
    }
    sraRegionPtr backfill = sraRgnCreate();
    bool ok = true, copied = false;
    const double now = dnow();
    for (int i = 0; i < scr_ev_cnt; i++) {
        const scroll_event_t &e = scr_ev[i];
        // Event times are the X server's, and servertime_diff brings them to the local clock. With
        // now = 1000.0, a difference of 900.0 and e.t = 99.9, the age is 0.1 s. The absolute value
        // is used because the estimate can be off either way.
        const double age = now - servertime_diff - e.t;
        if (fabs(age) > *max_age) *max_age = fabs(age);
        // The batch is handled as scrolls of one window at one place; if the window differs, moved
        // or changed size in between, the remaining events no longer fit.
        if (fabs(age) > age_limit || e.win != f.win || e.win_x != f.win_x || e.win_y != f.win_y ||
            e.win_w != f.win_w || e.win_h != f.win_h || e.w < 1 || e.h < 1 || e.win_w < 1 || e.win_h < 1) {
            ok = false;
            break;
        }
        if (pad < 0 && -pad >= e.h) continue;
        int obscured = 0;
        // A fresh copy for each call keeps clip as built, whatever is done to the one passed in.
        sraRegionPtr c = sraRgnCreateRgn(clip);
        const int rc = try_copyrect(frame, frame, e.x, e.y, e.w, e.h, e.dx, e.dy, &obscured, c, copy_wait(), nullptr);
        sraRgnDestroy(c);
        if (!rc) {
            ok = false;
            break;
        }
        copied = true;
        last_scroll_type = type;
        last_scroll_event = dnow();
        urgent_update = 1;
        // A strip uncovered earlier and not yet reread was moved along by this scroll. With two
        // scrolls of dy = -20, the first strip 480..500 shifts to 460..480 and joins the new
        // 480..500.
        if (i > 0) {
            sraRgnOffset(backfill, e.dx, e.dy);
            sraRegionPtr scr = sraRgnCreateRect(0, 0, dpy_x, dpy_y);
            sraRgnAnd(backfill, scr);
            sraRgnDestroy(scr);
        }
        int ny = e.new_y, nh = e.new_h;
        // pad is negative, so the strip's top rises and its bottom stays: a new_y of 480 and new_h
        // of 20 with pad -32 give 448 and 52, still ending at 500.
        if (pad < 0) {
            ny += pad;
            nh -= pad;
        }
        if (e.new_w > 0 && nh > 0) {
            sraRegionPtr strip = sraRgnCreateRect(e.new_x, ny, e.new_x + e.new_w, ny + nh);
            sraRgnOr(backfill, strip);
            sraRgnDestroy(strip);
        }
    }
    bool reread = false;
    if (ok) {
        sraRgnAnd(backfill, winr);
        long area = 0;
        sraRectangleIterator *it = sraRgnGetIterator(backfill);
        sraRect r;
        while (sraRgnIteratorNext(it, &r)) area += (long)(r.x2 - r.x1) * (r.y2 - r.y1);
        sraRgnReleaseIterator(it);
        const int read_rate = get_read_rate();
        // Bytes to read over the read rate in MB/s: 1000x200 pixels at 32 bpp are 800000 bytes, or
        // 0.08 s at 10 MB/s. Above 0.6 s, or with nine tenths of the window to reread, the refill
        // is given up and 0 returned.
        const double est = read_rate > 0 ? (double)area * (bpp / 8) / (read_rate * 1e6) : 0.0;
        if (area > 0.9 * (double)f.win_w * f.win_h || est > 0.6) {
            ok = false;
        } else {
            int tx, ty;
            // The strips are in root coordinates, while direct_fb_copy takes the framebuffer's.
            fb_origin(&tx, &ty);
            it = sraRgnGetIterator(backfill);
            while (sraRgnIteratorNext(it, &r)) {
                direct_fb_copy(r.x1 - tx, r.y1 - ty, r.x2 - tx, r.y2 - ty, 1);
                reread = true;
            }
            sraRgnReleaseIterator(it);
        }
    }
    if (bdpush && have_frame) {
        // Root coordinates into the framebuffer's, as the backfill's.
        int tx, ty;
        fb_origin(&tx, &ty);
        // A point off the framebuffer picks no strip (a negative one picks any).
        if (bdx >= 0) bdx = bdx < tx ? dpy_x : bdx - tx;
        if (bdy >= 0) bdy = bdy < ty ? dpy_y : bdy - ty;
        sraRegionPtr cand = sraRgnCreateRect(fx - tx, fy - ty, fx - tx + fw, fy - ty + fh);
        sraRegionPtr dst = sraRgnCreateRect(f.x - tx, f.y - ty, f.x - tx + f.w, f.y - ty + f.h);
        sraRegionPtr scr = sraRgnCreateRect(0, 0, dpy_x, dpy_y);
        sraRgnAnd(cand, scr);
        sraRgnAnd(dst, scr);
        // What remains is the frame outside the first event's scroll area, in rectangles. Only
        // those narrow enough to be a border or scrollbar and lying at the given point are reread.
        sraRgnSubtract(cand, dst);
        sraRectangleIterator *it = sraRgnGetIterator(cand);
        sraRect r;
        while (sraRgnIteratorNext(it, &r)) {
            const bool skinny = r.x2 - r.x1 <= bdskinny || r.y2 - r.y1 <= bdskinny;
            const bool hits = (bdx < 0 || (bdx >= r.x1 && bdx < r.x2)) && (bdy < 0 || (bdy >= r.y1 && bdy < r.y2));
            if (skinny && hits) {
                direct_fb_copy(r.x1, r.y1, r.x2, r.y2, 1);
                reread = true;
            }
        }
        sraRgnReleaseIterator(it);
        sraRgnDestroy(cand);
        sraRgnDestroy(dst);
        sraRgnDestroy(scr);
    }
    if (copied || reread) {
        fb_push();
        fix_scaled(f.win, prev_scroll);
    }
    sraRgnDestroy(backfill);
    sraRgnDestroy(winr);
    sraRgnDestroy(clip);
    return ok ? 1 : 0;
}

namespace {

void remember_window(const scroll_event_t &e) {
    last_wx = e.win_x;
    last_wy = e.win_y;
    last_ww = e.win_w;
    last_wh = e.win_h;
}

// The 0 says that repeats are bringing no scrolls; key_wait turns it into a shortened wait.
int key_factor(bool scroll_key) {
    if (!scroll_key) return 1;
    return repeat_check(last_key_scroll) ? 2 : 0;
}

// Waits for scrolls caused by a key and pushes them. Returns 0 if none came, 1 if a push failed
// and 2 if it succeeded; the recording goes on only after a 2.
int key_wait() {
    if (!dpy || unixpw_in_progress) return 0;
    const double repeat = set_repeat;
    set_repeat = 0.0;
    // A recording started since the last wait counts as a key of this pass:
    // with -threads the key may come in just after the main loop's counters
    // were cleared.
    static double last_wait = 0.0;
    const double now = dnow();
    const bool more_keys = got_keyboard_calls > 0 || xrecord_start > last_wait;
    last_wait = now;
    // No key since the last wait and no recent scroll: the recording has served its purpose and is
    // ended.
    if (now >= last_key_scroll + scr_key_persist && !more_keys && (repeat == 0.0 || now >= last_key_scroll + repeat)) {
        persist_start = last_bdpush = 0.0;
        xrecord_watch(0, SCR_KEY);
        return 0;
    }
    const bool scroll_key = xrecord_scroll_keysym(xrecord_keysym);
    // Picks the time to wait. A known repeat period gives twice that period, and a scroll 0.1 s
    // ago gives 0.125 s. Otherwise scr_key_time applies, doubled for a scroll key or cut to three
    // quarters if its repeats bring no scrolls. The cap of 0.3 comes before the factor, so a
    // scroll key may wait up to 0.6 s.
    double wait = scr_key_time, factor = 1.0;
    if (repeat > 0.0 && now < last_key_scroll + 2 * repeat) {
        wait = 2 * repeat;
    } else if (now < last_key_scroll + scr_key_persist) {
        wait = 1.25 * (now - last_key_scroll);
    } else if (now < last_key_to_button_remap_time + 1.5 * scr_key_persist) {
        wait = scr_key_persist;
    } else if (scroll_key) {
        factor = repeat_check(last_key_scroll) ? 2.0 : 0.75;
    }
    if (wait > 0.3) wait = 0.3;
    double spent = 0.0, t = dnow();
    bool flushed = false;
    int keys = got_keyboard_calls;
    while (scr_ev_cnt == 0 && spent < wait * factor) {
        flush_dpy();
        flushed = true;
        if (repeat > 0.0) max_keyrepeat_time = repeat;
        if (use_threads) usleep(1000);
        else rfbCFD(1000);
        // A key that came in during the wait must reach the X server now, or its scroll couldn't
        // show up in this recording.
        if (got_keyboard_calls > keys) {
            keys = got_keyboard_calls;
            if (repeat == 0.0 && scroll_key) factor = key_factor(true) == 2 ? 2.0 : 0.75;
            flush_dpy();
        }
        read_recorded();
        spent += dtime(&t);
    }
    max_keyrepeat_time = 0.0;
    int result = 0;
    if (scr_ev_cnt > 0) {
        scrollability(xrecord_ptr_window, SCR_SUCCESS);
        last_key_scroll = dnow();
        const scroll_event_t last = scr_ev[scr_ev_cnt - 1];
        remember_window(last);
        int push = 0;
        // Borders are pushed only within a run of scrolls, not with its first one.
        if (persist_start > 0.0) set_bdpush(SCR_KEY, &last_bdpush, &push);
        double age = 0.25;
        const double t0 = dnow();
        // The point lies 3 pixels right of the window at half its height, where a scrollbar beside
        // it would be.
        const int ok = push_scr_ev(&age, SCR_KEY, push, last.win_x + last.win_w + 3, last.win_y + last.win_h / 2, 32);
        const double d = dnow() - t0;
        result = ok + 1;
        scr_ev_cnt = 0;
        int repeating = 0;
        typing_rate(0.0, &repeating);
        // While a scroll key repeats, the time a push took becomes the repeat period for the next
        // wait, if it lies within the limits. With limits of 4 and 20 per second the range is 0.05
        // to 0.25 s, so 0.1 s is taken.
        if (ok && scroll_key && repeating && d >= 1.0 / max_keyrepeat_hi && d <= 1.0 / max_keyrepeat_lo) {
            max_keyrepeat_time = d;
            set_repeat = d;
        }
        if (!ok) set_xdamage_mark(last.win_x, last.win_y, last.win_w, last.win_h);
    } else {
        scrollability(xrecord_ptr_window, SCR_FAIL);
    }
    if (result < 2 && xrecording) {
        xrecord_watch(0, SCR_KEY);
        persist_start = last_bdpush = 0.0;
    } else if (result == 2) {
        if (persist_start == 0.0) persist_start = last_bdpush = dnow();
    } else {
        persist_start = last_bdpush = 0.0;
    }
    // The wait has already flushed this input to the X server, so the flags are cleared.
    if (flushed || got_keyboard_calls > keys) {
        got_keyboard_input = 0;
        got_pointer_input = 0;
    }
    return result;
}

// Follows a button press, drag or wheel step and pushes its scrolls as they come. A return of 3
// asks to be called again with the recording kept; if the recording is ended here, the result is 1
// after at least one push and 0 after none.
int pointer_wait() {
    if (!dpy) return 0;
    const bool wheel = (button_mask & 0x18) || wheel_pending;  // viewer buttons 4 and 5
    wheel_pending = 0;
    if (!button_mask && !want_back_in && !wheel) {
        xrecord_watch(0, SCR_MOUSE);
        return 0;
    }
    const int back_in = want_back_in;
    want_back_in = 0;
    const double t = scr_mouse_time, p = scr_mouse_persist;
    double max_spin[3] = {t, 2 * t, 4 * t};
    const double persist[3] = {p, 2 * p, 4 * p};
    const double max_long = scr_mouse_maxtime;
    // Index 0 is for windows known not to scroll, 2 for others and for one that scrolls during
    // this call. With scr_mouse_time at 0.1 s that means 0.1 or 0.4 s, or 0.15 and 0.6 s on a
    // fresh press.
    int idx = scrollability(xrecord_ptr_window, SCR_NONE) < 0 ? 0 : 2;
    const bool fresh = button_mask_prev == 0;
    if (fresh) {
        for (double &m : max_spin) m *= 1.5;
    }
    pointer_flush_delay = scr_mouse_pointer_delay;
    int latency = 0, rate = 0;
    const int link = link_rate(&latency, &rate);
    if (link == LR_DIALUP) {
        for (double &m : max_spin) m *= 2;
        pointer_flush_delay *= 2;
    } else if (link == LR_BROADBAND) {
        pointer_flush_delay *= 2;
    }
    int g = got_pointer_calls, k = got_keyboard_calls;
    int last_x = cursor_x, last_y = cursor_y;
    const double start = dnow();
    double spent = 0.0, last_batch = 0.0, release = 0.0, batch_bdpush = 0.0;
    int batches = 0, result = 0, pushes = 0;
    bool flushed = false, input = false, last_ok = false;
    for (;;) {
        if (scr_ev_cnt > 0) {
            scrollability(xrecord_ptr_window, SCR_SUCCESS);
            batches++;
            last_batch = dnow();
            // Starting the interval at the first batch puts the first border push one full
            // interval later.
            if (batches == 1) batch_bdpush = last_batch;
            int push = 0;
            set_bdpush(SCR_MOUSE, &batch_bdpush, &push);
            int bx, by;
            // The cursor is in framebuffer coordinates and push_scr_ev expects root ones, so the
            // origin is added here.
            fb_origin(&bx, &by);
            bx += cursor_x;
            by += cursor_y;
            double age = 0.35;
            const scroll_event_t last = scr_ev[scr_ev_cnt - 1];
            const int ok = push_scr_ev(&age, SCR_MOUSE, push, bx, by, 32);
            pushes++;
            last_ok = ok;
            result = ok + 1;
            remember_window(last);
            scr_ev_cnt = 0;
            // A failed push leaves the window's pixels partly moved, so the whole window is marked
            // and the wait ends.
            if (!ok) {
                set_xdamage_mark(last.win_x, last.win_y, last.win_w, last.win_h);
                break;
            }
            idx = 2;
        }
        if (!flushed && (fresh || (batches == 0 && spent > 0.01))) {
            flush_dpy();
            flushed = true;
        }
        if (use_threads) {
            usleep(1000);
        } else {
            rfbCFD(1000);
            rfbCFD(0);
        }
        spent = dnow() - start;
        if (got_pointer_calls > g) {
            // Takes in the pointer events that have piled up, so that the drag is followed from
            // its latest position: at least 4 rounds, then until one brings nothing, at most 20.
            for (int i = 0; i < 20; i++) {
                const int before = got_pointer_calls;
                rfbCFD(0);
                if (i >= 3 && got_pointer_calls == before) break;
            }
            g = got_pointer_calls;
            input = true;
        }
        if (got_keyboard_calls > k) {
            k = got_keyboard_calls;
            input = true;
        }
        read_recorded();
        // Without any viewer input so far the limit is half as long again.
        const double spin = input ? max_spin[idx] : 1.5 * max_spin[idx];
        const double now = dnow();
        // Ends the wait when no scroll came in time, when scrolls have stopped for the persist
        // time, when the time allowed after a release is over, or at the overall maximum.
        if (release == 0.0 && batches == 0 && spent >= spin) {
            scrollability(xrecord_ptr_window, SCR_FAIL);
            break;
        }
        if (release == 0.0 && batches > 0 && now > last_batch + persist[idx]) break;
        if (release > 0.0 && now > release + max_spin[idx]) break;
        if (spent >= max_long) break;
        // The first pass that sees the buttons up flushes the release to the X server. The wait
        // goes on only if a scroll may still follow: a moving pointer, a wheel step, or a call
        // continued from before.
        if (!button_mask && release == 0.0) {
            const bool moved = cursor_x != last_x || cursor_y != last_y;
            release = now;
            flush_dpy();
            flushed = true;
            if (!back_in && !moved && !wheel) break;
        }
        last_x = cursor_x;
        last_y = cursor_y;
    }
    // After successful copies the whole window is still marked, so pixels the copies got wrong are
    // put right.
    if (batches > 0 && last_ok) set_xdamage_mark(last_wx, last_wy, last_ww, last_wh);
    const int mask_before = button_mask;
    const int px = cursor_x, py = cursor_y;
    const int sent = pointer_queued_sent;
    // Sends pointer events held in the queue. If that moved the cursor with a button down and the
    // last push succeeded, more scrolling is likely, and the recording is kept for another call.
    pointer_event(-1, 0, 0, nullptr);
    pointer_flush_delay = 0.0;
    if (xrecording) {
        if (pointer_queued_sent != sent && mask_before && (cursor_x != px || cursor_y != py) && last_ok) {
            want_back_in = 1;
            result = 3;
        } else {
            xrecord_watch(0, SCR_MOUSE);
            result = pushes ? 1 : 0;
        }
    }
    if (result == 3 || input) {
        X_LOCK;
        XFlush_wr(dpy);
        // The recording's control requests go out too.
        if (Display *c = xrecord_ctrl_display()) XFlush(c);
        X_UNLOCK;
    }
    if (flushed) {
        got_keyboard_input = 0;
        got_pointer_input = 0;
    }
    return result;
}

}  // namespace

// Hands a running recording to the wait for whichever input started it, if the scroll_copyrect
// mode allows that input; an unset mode counts as "always". Returns that wait's result, or 0.
int check_xrecord(void) {
    if (!dpy || !use_xrecord || unixpw_in_progress || skip_cr_when_scaling("scroll") || !xrecording) return 0;
    const char *mode = scroll_copyrect ? scroll_copyrect : "always";
    const bool keys = !strcmp(mode, "always") || !strcmp(mode, "keys");
    const bool mouse = !strcmp(mode, "always") || !strcmp(mode, "mouse");
    if (mouse && xrecord_set_by_mouse) {
        if (button_mask || mouse_wants_back_in || wheel_pending) {
            // Cleared before the call, so each return of 3 buys just one more call without a
            // button down.
            mouse_wants_back_in = 0;
            const int rc = pointer_wait();
            if (rc == 3) mouse_wants_back_in = 1;
            return rc;
        }
        // Nothing will end a recording the pointer started and no longer needs.
        xrecord_watch(0, SCR_MOUSE);
        return 0;
    }
    if (keys && xrecord_set_by_keys) return key_wait();
    mouse_wants_back_in = 0;
    return 0;
}

// Called with the new and previous button masks; a prev of 0 is a fresh press. Starts a recording
// if the press could lead to a scroll, and returns whether one is running.
int scroll_pointer_press(int mask, int prev) {
    if (nofb || !use_xrecord || xrecording || !mask) return 0;
    const char *mode = scroll_copyrect ? scroll_copyrect : "always";
    if (!strcmp(mode, "never") || !strcmp(mode, "keys")) return 0;
    if (skip_cr_when_scaling("scroll") || xrecord_skip_button(mask, prev)) return 0;
    // The frame and pointer of the fresh press hold for the rest of the drag.
    static bool have_frame = false;
    static int fx, fy, fw, fh, px, py;
    bool thin = false;
    if (!prev) {
        Window frame = None, win = None;
        X_LOCK;
        have_frame = get_wm_frame_pos(&px, &py, &fx, &fy, &fw, &fh, &frame, &win);
        XWindowAttributes a;
        if (have_frame && win != None && valid_window(win, &a, 1)) {
            // A window more than ten times as long as wide is taken for a scrollbar: for 15x400,
            // 150 < 400 holds.
            thin = a.width * 10 < a.height || a.height * 10 < a.width;
            if (thin && debug_scroll > 1) rfbLog("internal scrollbar: %dx%d\n", a.width, a.height);
        }
        X_UNLOCK;
    }
    // With no frame found there is nothing to judge by, so recording starts. A press on the window
    // manager's edge with wireframe on is left to that feature.
    bool start = !have_frame;
    if (!start && !(wireframe && near_wm_edge(fx, fy, fw, fh, px, py))) {
        start = near_scrollbar_edge(fx, fy, fw, fh, px, py) || (mask & 0x18) || thin;
    }
    if (!start) return 0;
    xrecord_watch(1, SCR_MOUSE);
    // The stacking list is the main loop's: a viewer's thread leaves it there.
    if (prev) {
        run_in_main_loop([] { snapshot_stack_list(0, 0.5); });
        xrecord_set_by_mouse = 1;
    } else {
        run_in_main_loop([] {
            snapshot_stack_list(0, 0.5);
            update_stack_list();
        });
        xrecord_set_by_mouse = 2;
    }
    // A wheel step may be released before the wait begins; this flag still lets check_xrecord
    // enter it once.
    if (xrecording && (mask & 0x18)) wheel_pending = 1;
    return xrecording;
}
