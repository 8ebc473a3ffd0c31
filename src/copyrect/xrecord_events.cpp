/*
 * Turns the CopyArea and ConfigureWindow requests of the recorded client into scroll events in
 * scr_ev. record_switch receives each intercept and passes it to record_CA, which reads a scroll
 * from one copy, or to record_CW, which needs three configures of the same window. Both look up
 * window positions in a small cache and add an event only for moves along one axis. The handlers
 * work only while xrecording is set and the closure equals xrecord_seq. scr_ev_cnt only grows
 * here, and once the array is full further scrolls are dropped.
 */
#include "xrecord_events.h"

#include <X11/Xproto.h>
#include <X11/extensions/recordconst.h>

#include <cstdlib>
#include <cstring>

#include "core/options.h"
#include "core/tamrel_defs.h"
#include "core/util.h"
#include "screen/win_utils.h"
#include "xrecord.h"

// Lies outside the 16-bit values a request can carry, so it never equals a real coordinate or
// size. The extern declaration in the header gives this const external linkage.
const int CW_ABSENT = 0x100000;

scroll_event_t scr_ev[SCR_EV_MAX];
int scr_ev_cnt = 0;
int xrecord_seq = 0;
winattr_t scr_attr_cache[SCR_ATTR_CACHE];
cw_event_t cw_events[CW_EVENTS];
int cw_event_idx = 0;

namespace {

// The first gates of both handlers.
bool from_recorded_client(XPointer closure, const XRecordInterceptData *rec, int opcode, size_t min_bytes) {
    if (!xrecording || !rec || rec->id_base == 0) return false;
    // Refuses data that was still queued from an earlier enabling.
    if ((int)(intptr_t)closure != xrecord_seq) return false;
    if (rec->category != XRecordFromClient || !rec->data) return false;
    // Requests of another byte order, or shorter than their kind, are not read.
    if (rec->client_swapped || rec->data_len * 4 < min_bytes) return false;
    return rec->data[0] == opcode;
}

// The strip of the source rectangle S that a move by (dx, dy) leaves bare.
void exposed_strip(scroll_event_t &e, int sx, int sy, int w, int h) {
    e.new_x = sx;
    e.new_y = sy;
    e.new_w = w;
    e.new_h = h;
    // The strip lies on the side the content moves away from. With sy 100, h 50 and dy -10 the
    // content moves up, and the strip is the 10 rows from 140. With dy 10 it is the 10 rows from
    // 100.
    if (e.dy > 0) {
        e.new_h = e.dy;
    } else if (e.dy < 0) {
        e.new_y = sy + h + e.dy;
        e.new_h = -e.dy;
    } else if (e.dx > 0) {
        e.new_w = e.dx;
    } else if (e.dx < 0) {
        e.new_x = sx + w + e.dx;
        e.new_w = -e.dx;
    } else {
        // No movement leaves nothing bare, so the strip is empty.
        e.new_y = sy + h;
        e.new_h = 0;
    }
}

const winattr_t *viewable(Window win) {
    const int i = lookup_attr_cache(win);
    if (i < 0) return nullptr;
    const winattr_t &a = scr_attr_cache[i];
    // The pointer refers to a cache slot and holds only until the next lookup, which may overwrite
    // it.
    return a.valid && a.map_state == IsViewable ? &a : nullptr;
}

}  // namespace

// All zero bytes mean a free slot, since None is 0.
void clear_attr_cache(void) { memset(scr_attr_cache, 0, sizeof scr_attr_cache); }

int lookup_attr_cache(Window win) {
    if (win == None) return -1;
    const double now = dnow();
    int hit = -1, free_at = -1, oldest = -1;
    for (int i = 0; i < SCR_ATTR_CACHE; i++) {
        winattr_t &a = scr_attr_cache[i];
        // Records expire after 1.5 seconds, because windows move and unmap. An expired record of
        // win itself becomes a free slot and is read anew.
        if (a.win != None && now > a.time + 1.5) memset(&a, 0, sizeof a);
        if (a.win == None) {
            if (free_at < 0) free_at = i;
            continue;
        }
        if (a.win == win) {
            if (hit < 0) hit = i;
            else memset(&a, 0, sizeof a);
            continue;
        }
        if (free_at < 0 && (oldest < 0 || a.time < scr_attr_cache[oldest].time)) oldest = i;
    }
    if (hit >= 0) return hit;
    // Takes a free slot if there is one, otherwise the oldest record.
    const int at = free_at >= 0 ? free_at : (oldest >= 0 ? oldest : 0);
    winattr_t &a = scr_attr_cache[at];
    memset(&a, 0, sizeof a);
    a.win = win;
    a.fetched = 1;
    // Stored even if the window turns out invalid. The record then keeps valid 0, and the server
    // is not asked again until it expires.
    a.time = now;
    XWindowAttributes attr;
    int rx = 0, ry = 0;
    Window child;
    if (valid_window(win, &attr, 1) && xtranslate(win, rootwin, 0, 0, &rx, &ry, &child, 1)) {
        store_winattr(&a, &attr);
        a.rx = rx;
        a.ry = ry;
        a.valid = 1;
    }
    return at;
}

void record_CA(XPointer closure, XRecordInterceptData *rec) {
    if (!from_recorded_client(closure, rec, X_CopyArea, sz_xCopyAreaReq)) return;
    xCopyAreaReq req;
    // Copied out because the buffer need not be aligned for the request struct.
    memcpy(&req, rec->data, sizeof req);
    const int w = req.width, h = req.height;
    if ((long)w * h < scrollcopyrect_min_area) return;
    const Window src = req.srcDrawable, dst = req.dstDrawable;
    if (src == None || dst == None) return;
    if (scr_ev_cnt >= SCR_EV_MAX) return;
    static int must_equal = -1;
    if (must_equal < 0) must_equal = getenv("TAMREL_SCROLL_MUST_EQUAL") ? 1 : 0;
    if (src != dst && must_equal) return;
    int dst_x = req.dstX, dst_y = req.dstY;
    // A diagonal copy within one window is not a scroll; refusing it here saves the attribute
    // lookup.
    if (src == dst && dst_x != req.srcX && dst_y != req.srcY) return;
    const winattr_t *s = viewable(src);
    if (!s) return;
    const winattr_t sa = *s;  // the next lookup may reuse the record
    if (src != dst) {
        const winattr_t *d = viewable(dst);
        if (!d) return;
        // Puts the destination into the source window's coordinates. With the source at root y 20,
        // the destination at 50 and dstY 5, dst_y becomes 35.
        dst_x += d->rx - sa.rx;
        dst_y += d->ry - sa.ry;
    }
    scroll_event_t e{};
    e.win = src;
    e.dx = dst_x - req.srcX;
    e.dy = dst_y - req.srcY;
    if (e.dx && e.dy) return;
    e.x = sa.rx + dst_x;
    e.y = sa.ry + dst_y;
    e.w = w;
    e.h = h;
    // Server time is in milliseconds, the event time in seconds.
    e.t = (double)rec->server_time / 1000.0;
    e.win_x = sa.rx;
    e.win_y = sa.ry;
    e.win_w = sa.width;
    e.win_h = sa.height;
    exposed_strip(e, sa.rx + req.srcX, sa.ry + req.srcY, w, h);
    scr_ev[scr_ev_cnt++] = e;
}

void record_CW(XPointer closure, XRecordInterceptData *rec) {
    // A recording has just begun, so configures from the previous one must not combine with new
    // ones.
    if (rec && rec->category == XRecordStartOfData) {
        cw_event_idx = 0;
        return;
    }
    if (!from_recorded_client(closure, rec, X_ConfigureWindow, sz_xConfigureWindowReq)) return;
    xConfigureWindowReq req;
    memcpy(&req, rec->data, sizeof req);
    const unsigned mask = req.mask;
    const unsigned X = CWX, Y = CWY, W = CWWidth, H = CWHeight;
    // Stacking, sibling or border changes are no part of a scroll. What remains must carry x and y
    // with both sizes or neither, or else at least both sizes.
    if (mask & ~(X | Y | W | H)) return;
    const bool wh = (mask & W) && (mask & H), no_wh = !(mask & W) && !(mask & H);
    if ((mask & X) && (mask & Y)) {
        if (!wh && !no_wh) return;
    } else if (!wh) {
        return;
    }
    // One value per set bit, in bit order, as far as the request holds them.
    const size_t nvals = (rec->data_len * 4 - sz_xConfigureWindowReq) / 4;
    int vals[4] = {CW_ABSENT, CW_ABSENT, CW_ABSENT, CW_ABSENT};
    size_t k = 0;
    for (int bit = 0; bit < 4; bit++) {
        if (!(mask & (1u << bit)) || k >= nvals) continue;
        int32_t v;
        memcpy(&v, rec->data + sz_xConfigureWindowReq + 4 * k++, 4);
        // Positions are signed 16-bit values and sizes unsigned ones, each padded to 4 bytes.
        vals[bit] = bit < 2 ? (int16_t)v : (int)(uint16_t)v;
    }
    if (cw_event_idx >= CW_EVENTS) {
        // Keeps the newest two, so that the request now arriving can still complete a group of
        // three.
        cw_events[0] = cw_events[CW_EVENTS - 2];
        cw_events[1] = cw_events[CW_EVENTS - 1];
        cw_event_idx = 2;
    }
    const Window win = req.window;
    cw_events[cw_event_idx++] = {win, vals[0], vals[1], vals[2], vals[3]};
    if (cw_event_idx < 3) return;
    if (vals[2] != CW_ABSENT && vals[3] != CW_ABSENT && (long)vals[2] * vals[3] < scrollcopyrect_min_area) return;

    const cw_event_t *r[3] = {nullptr, nullptr, nullptr};  // newest first
    int found = 0;
    for (int i = cw_event_idx - 1; i >= 0 && found < 3; i--) {
        if (cw_events[i].win == win) r[found++] = &cw_events[i];
    }
    if (found < 3) return;
    // The pattern is a window enlarged, moved and set back to size. For 400x300 at y 0 scrolled up
    // by 20: c0 has y 0 and height 320, c1 has y -20, c2 has y 0 and height 300.
    const cw_event_t &c2 = *r[0], &c1 = *r[1], &c0 = *r[2];
    const int x2 = c2.x, y2 = c2.y;
    const int w2 = c2.w != CW_ABSENT ? c2.w : c1.w, h2 = c2.h != CW_ABSENT ? c2.h : c1.h;
    const int x1 = c1.x != CW_ABSENT ? c1.x : x2, y1 = c1.y != CW_ABSENT ? c1.y : y2;
    const int x0 = c0.x != CW_ABSENT ? c0.x : x2, y0 = c0.y != CW_ABSENT ? c0.y : y2;
    const int w0 = c0.w, h0 = c0.h;
    const int dx = x1 - x0, dy = y1 - y0;
    if (w2 == CW_ABSENT || h2 == CW_ABSENT || w2 < 1 || h2 < 1) return;
    if (x2 == CW_ABSENT || y2 == CW_ABSENT || w0 == CW_ABSENT || h0 == CW_ABSENT) return;
    if (dx && dy) return;
    // The first request must have enlarged the window by exactly the distance moved. In the
    // example dy is -20 and 320 - 300 is 20.
    if (w0 - w2 != abs(dx) || h0 - h2 != abs(dy)) return;
    if (scr_ev_cnt >= SCR_EV_MAX) return;
    const winattr_t *a = viewable(win);
    if (!a) return;
    // The source rectangle is the part that stays visible. In the example Y0 is 20 and H0 is 280,
    // so rows 20 to 299 move to 0 to 279, and the strip is the 20 rows from 280.
    const int X0 = dx <= 0 ? x2 - dx : x2, W0 = dx <= 0 ? w2 + dx : w2 - dx;
    const int Y0 = dy <= 0 ? y2 - dy : y2, H0 = dy <= 0 ? h2 + dy : h2 - dy;
    scroll_event_t e{};
    e.win = win;
    e.dx = dx;
    e.dy = dy;
    e.x = X0 + dx + a->rx;
    e.y = Y0 + dy + a->ry;
    e.w = W0;
    e.h = H0;
    e.t = (double)rec->server_time / 1000.0;
    e.win_x = a->rx;
    e.win_y = a->ry;
    e.win_w = a->width;
    e.win_h = a->height;
    exposed_strip(e, X0 + a->rx, Y0 + a->ry, W0, H0);
    scr_ev[scr_ev_cnt++] = e;
    // The three requests are used up, so none of them can count towards another scroll.
    cw_event_idx = 0;
}

void record_switch(XPointer closure, XRecordInterceptData *rec) {
    static bool first = true;
    if (first) {
        clear_attr_cache();
        first = false;
    }
    if (!rec) return;
    if (rec->category == XRecordStartOfData) {
        // Only record_CW keeps history across requests, so it alone is told of a new start.
        record_CW(closure, rec);
    } else if (rec->category == XRecordFromClient && rec->data && rec->data_len > 0) {
        if (rec->data[0] == X_CopyArea) record_CA(closure, rec);
        else if (rec->data[0] == X_ConfigureWindow) record_CW(closure, rec);
    }
    XRecordFreeData(rec);
}
