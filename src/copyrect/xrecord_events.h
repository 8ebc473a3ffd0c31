#ifndef TAMREL_COPYRECT_XRECORD_EVENTS_H
#define TAMREL_COPYRECT_XRECORD_EVENTS_H
// The scroll recorder's intake: CopyArea and ConfigureWindow requests that
// RECORD delivers become scroll events for the detection to drain.

#include <X11/Xlib.h>
#include <X11/extensions/record.h>

#include "scrollevent_t.h"
#include "winattr_t.h"

enum { SCR_EV_MAX = 128, CW_EVENTS = 128, SCR_ATTR_CACHE = 8 };
extern const int CW_ABSENT;  // a ConfigureWindow value the request did not carry

extern scroll_event_t scr_ev[SCR_EV_MAX];
extern int scr_ev_cnt;
extern int xrecord_seq;  // closure of the current enabling
extern winattr_t scr_attr_cache[SCR_ATTR_CACHE];

typedef struct cw_event {
    Window win;
    int x, y, w, h;
} cw_event_t;
extern cw_event_t cw_events[CW_EVENTS];
extern int cw_event_idx;

// Finds win in the attribute cache (reading it from the X server on a
// miss); the index of its record, or -1 for win 0.  Caller holds the X lock.
int lookup_attr_cache(Window win);
void clear_attr_cache(void);
// The RECORD callbacks' handlers; they do not free the data.
void record_CA(XPointer closure, XRecordInterceptData *rec);
void record_CW(XPointer closure, XRecordInterceptData *rec);
// The scroll recording's callback: dispatches and frees the data.
void record_switch(XPointer closure, XRecordInterceptData *rec);

#endif
