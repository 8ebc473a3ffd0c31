#include "scroll_detect.h"

#include "copyrect.h"
#include "core/tamrel_defs.h"
#include "core/util.h"
#include "enums.h"
#include "input/keyboard.h"
#include "screen/rates.h"
#include "screen/scale.h"
#include "scroll_options.h"

scroll_result_t scroll_results[SCROLL_RESULTS];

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

int repeat_check(double last_key_scroll) {
    int repeating = 0;
    const double rate = typing_rate(0.0, &repeating);
    if (rate > 2.0 && repeating && dnow() > last_key_scroll + 0.5) return 0;
    return 1;
}

int near_scrollbar_edge(int x, int y, int w, int h, int px, int py) {
    if (!scrollcopyrect_top && !scrollcopyrect_bot && !scrollcopyrect_left && !scrollcopyrect_right) return 1;
    if (abs(y - py) < scrollcopyrect_top) return 1;
    if (abs(y + h - py) < scrollcopyrect_bot) return 1;
    if (abs(x - px) < scrollcopyrect_left) return 1;
    if (abs(x + w - px) < scrollcopyrect_right) return 1;
    return 0;
}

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
