/*
 * Runs both ends of the scroll measurement. scroll_window_main() is an X client that repaints on
 * Expose and scrolls on Down; scroll_once() sends the keys through a viewer and polls its pixels.
 * The two share no state: both compute the expected picture from window_rgb() and the number of
 * scrolls, so scroll_once() needs a window that has not been scrolled yet.
 */
#include "scroll.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "drag.h"
#include "procs.h"

namespace bench {

namespace {

constexpr int kX = 300, kY = 200, kW = 600, kH = 400, kStrip = 20, kStep = 16, kKeys = 8;

// What row y (window coordinates) shows after `scrolls` scrolls.
unsigned window_rgb(int x, int y, int scrolls) { return y < kStrip ? 0x3050d0 : noise(x, y + scrolls * kStep); }

// The viewer shows the window as it is after `scrolls` scrolls.
bool shows_scrolls(Viewer &v, int scrolls) {
    // All points lie below the fixed strip. Those at y 386, 390 and 399 fall in the last 16 rows,
    // which are painted afresh, and the others in rows that are copied, so both parts must have
    // arrived.
    static const int pts[][2] = {{5, 25}, {200, 150}, {590, 60}, {10, 390}, {300, 399}, {450, 386}, {100, 300}};
    for (const auto &p : pts) {
        if (v.pixel(kX + p[0], kY + p[1]) != (long)window_rgb(p[0], p[1], scrolls)) return false;
    }
    return true;
}

}  // namespace

void scroll_window_main(const std::string &display, int ready_fd) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) _exit(1);
    const int s = DefaultScreen(d);
    XSetWindowAttributes a;
    a.background_pixel = 0;
    a.event_mask = ExposureMask | KeyPressMask;
    const Window w = XCreateWindow(d, RootWindow(d, s), kX, kY, kW, kH, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWBackPixel | CWEventMask, &a);
    XImage *img = XCreateImage(d, DefaultVisual(d, s), (unsigned)DefaultDepth(d, s), ZPixmap, 0, nullptr, kW, kH,
                               32, 0);
    img->data = (char *)malloc((size_t)img->bytes_per_line * kH);
    GC gc = XCreateGC(d, w, 0, nullptr);
    XMapWindow(d, w);
    int scrolls = 0;
    auto paint = [&](int y0, int y1) {
        for (int y = y0; y < y1; y++)
            for (int x = 0; x < kW; x++) XPutPixel(img, x, y, window_rgb(x, y, scrolls));
        XPutImage(d, w, gc, img, 0, y0, 0, y0, kW, (unsigned)(y1 - y0));
    };
    bool told = false;
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == Expose) {
            paint(e.xexpose.y, e.xexpose.y + e.xexpose.height);
            if (!told && e.xexpose.count == 0) {
                // The byte must not go out before the X server has drawn the window, and XSync()
                // waits for that.
                XSync(d, False);
                (void)!write(ready_fd, "r", 1);
                told = true;
            }
        } else if (e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XK_Down) {
            scrolls++;
            // Rows 36 to 399 move to rows 20 to 383, which leaves rows 384 to 399 for paint() to
            // fill.
            XCopyArea(d, w, w, gc, 0, kStrip + kStep, kW, kH - kStrip - kStep, 0, kStrip);
            paint(kH - kStep, kH);
        }
        XFlush(d);
    }
}

ScrollSample scroll_once(Viewer &v) {
    ScrollSample r;
    v.pointer(kX + kW / 2, kY + kH / 2, 0);
    sleep_s(0.3);
    // Read after the pause, so that traffic caused by the pointer move stays out of the count.
    const unsigned long long b0 = v.bytes_received();
    std::vector<double> ms;
    for (int i = 1; i <= kKeys; i++) {
        const double sent = now_s();
        v.key(XK_Down, true);
        v.key(XK_Down, false);
        const double give_up = sent + 10.0;
        while (!shows_scrolls(v, i) && !v.dead() && now_s() < give_up) sleep_s(0.001);
        if (!shows_scrolls(v, i)) return r;
        ms.push_back((now_s() - sent) * 1000.0);
        // Keeps the keys 300 ms apart from send to send: a scroll shown after 40 ms is followed by
        // a sleep of about 260 ms, one that took longer than 300 ms by none.
        sleep_s(std::max(0.0, sent + 0.3 - now_s()));
    }
    sleep_s(0.5);  // what still follows belongs to the scrolls too
    r.kb = (double)(v.bytes_received() - b0) / 1024.0;
    std::sort(ms.begin(), ms.end());
    // With 8 samples this is index 4, the fifth smallest.
    r.ms = ms[ms.size() / 2];
    r.ok = true;
    return r;
}

}  // namespace bench
