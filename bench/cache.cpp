/*
 * Puts a noise window and a covering window on the display and times how long a viewer takes to
 * show each of four steps. cache_window_main is the window's own client in a child process, while
 * cache_once drives it from the measuring process over a second X connection and finds it by name.
 * The two share no memory, so the expected pixels are recomputed from window_rgb. Each step starts
 * from what the one before left on screen, so the loop stops at the first that is not shown.
 */
#include "cache.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "drag.h"
#include "procs.h"

namespace bench {

const char *const cache_step_names[kCacheSteps] = {"raise", "unmap", "map", "drag"};

namespace {

constexpr int kX = 400, kY = 300, kW = 300, kH = 200, kStrip = 20;
// The cover spans x 550 to 749 and y 400 to 519, the window x 400 to 699 and y 300 to 499. They
// overlap in the window's lower right part, 150x100 pixels.
constexpr int kCoverX = 550, kCoverY = 400, kCoverW = 200, kCoverH = 120;
constexpr unsigned kCover = 0xc08040;
// Takes the window to 900,550, clear of both its old place and the cover, so window_at and
// window_gone can hold together after the drag.
constexpr int kDx = 500, kDy = 250;
const char *const kName = "tamrel-bench-cached";

unsigned window_rgb(int x, int y) { return y < kStrip ? 0x3050d0 : noise(x + 7, y + 3); }

// The window's background is a pixmap, so the X server repaints it itself.
Pixmap noise_pixmap(Display *d, Window w) {
    const int s = DefaultScreen(d);
    Pixmap pm = XCreatePixmap(d, w, kW, kH, (unsigned)DefaultDepth(d, s));
    XImage *img = XCreateImage(d, DefaultVisual(d, s), (unsigned)DefaultDepth(d, s), ZPixmap, 0, nullptr, kW, kH,
                               32, 0);
    img->data = (char *)malloc((size_t)img->bytes_per_line * kH);
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) XPutPixel(img, x, y, window_rgb(x, y));
    GC gc = XCreateGC(d, pm, 0, nullptr);
    XPutImage(d, pm, gc, img, 0, 0, 0, 0, kW, kH);
    XFreeGC(d, gc);
    // This also frees img->data, which is why the pixels came from malloc.
    XDestroyImage(img);
    return pm;
}

bool window_at(Viewer &v, int x0, int y0) {
    // The points from 150,100 on with y of at least 100 and x of at least 150 lie under the cover,
    // so the check fails until a raise is shown.
    static const int pts[][2] = {{5, 5}, {150, 100}, {290, 30}, {10, 190}, {200, 150}, {280, 180}, {160, 120}};
    for (const auto &p : pts) {
        if (v.pixel(x0 + p[0], y0 + p[1]) != (long)window_rgb(p[0], p[1])) return false;
    }
    return true;
}

// Where the window was: the cover where it overlapped, the black root
// elsewhere.
bool window_gone(Viewer &v) {
    // The first two points lie outside the cover, the last two inside the overlap.
    return v.pixel(kX + 10, kY + 10) == 0 && v.pixel(kX + 100, kY + 150) == 0 &&
           v.pixel(kCoverX + 10, kCoverY + 10) == kCover && v.pixel(kX + kW - 5, kY + kH - 5) == kCover;
}

bool covered(Viewer &v) {
    return v.pixel(kCoverX + 10, kCoverY + 10) == kCover && v.pixel(kX + 5, kY + 5) == (long)window_rgb(5, 5);
}

Window find_named(Display *d, const char *name) {
    Window root, parent, *kids = nullptr, found = None;
    unsigned n = 0;
    // Lists direct children of the root only, which is enough for a top-level window that nobody
    // reparents.
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return None;
    for (unsigned i = 0; i < n && found == None; i++) {
        char *got = nullptr;
        if (XFetchName(d, kids[i], &got) && got) {
            if (strcmp(got, name) == 0) found = kids[i];
            XFree(got);
        }
    }
    if (kids) XFree(kids);
    return found;
}

bool wait_for(Viewer &v, const std::function<bool()> &shown, double timeout_s) {
    const double give_up = now_s() + timeout_s;
    while (!shown() && !v.dead() && now_s() < give_up) sleep_s(0.001);
    // Tests once more, so a result that came just as time ran out still counts.
    return shown();
}

}  // namespace

void cache_window_main(const std::string &display, int ready_fd) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) _exit(1);
    const Window w = dragged_window(d, kX, kY, kW, kH);
    Pixmap pm = noise_pixmap(d, w);
    XSetWindowBackgroundPixmap(d, w, pm);
    // The X server holds on to the pixmap as long as it is the window's background, so our id can
    // go.
    XFreePixmap(d, pm);
    XStoreName(d, w, kName);
    XMapWindow(d, w);
    // No paint function is needed, but the exposures still trigger the ready byte.
    serve_dragged(d, w, kX, kY, kStrip, ready_fd, nullptr);
}

CacheSample cache_once(Viewer &v, const std::string &display) {
    CacheSample r;
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return r;
    const Window w = find_named(d, kName);
    XSetWindowAttributes a{};
    a.background_pixel = kCover;
    const Window cover = XCreateWindow(d, DefaultRootWindow(d), kCoverX, kCoverY, kCoverW, kCoverH, 0,
                                       CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &a);
    XMapWindow(d, cover);
    XSync(d, False);
    // If the window was not found, ok is false and no step runs against it.
    bool ok = w != None && wait_for(v, [&] { return covered(v); }, 10.0);
    const int px = kX + kW / 2, py = kY + kStrip / 2;
    const std::function<void()> acts[kCacheSteps] = {
        [&] { XRaiseWindow(d, w); },
        [&] { XUnmapWindow(d, w); },
        [&] { XMapWindow(d, w); },
        [&] {
            v.pointer(px, py, 1);
            const int steps = 20;
            for (int i = 1; i <= steps; i++) {
                // Computed from the start point each time, so integer rounding does not add up and
                // step 20 lands exactly on the target.
                v.pointer(px + kDx * i / steps, py + kDy * i / steps, 1);
                sleep_s(0.03);
            }
            v.pointer(px + kDx, py + kDy, 0);
        },
    };
    const std::function<bool()> shown[kCacheSteps] = {
        [&] { return window_at(v, kX, kY); },
        [&] { return window_gone(v); },
        [&] { return window_at(v, kX, kY); },
        [&] { return window_at(v, kX + kDx, kY + kDy) && window_gone(v); },
    };
    v.pointer(px, py, 0);
    for (int k = 0; k < kCacheSteps && ok; k++) {
        sleep_s(2.0);  // the cache saves what changed a little later
        const unsigned long long b0 = v.bytes_received();
        const double t0 = now_s();
        acts[k]();
        XSync(d, False);
        ok = wait_for(v, shown[k], 10.0);
        // For the drag this includes the 20 pauses of 30 ms, about 0.6 s.
        r.ms[k] = (now_s() - t0) * 1000.0;
        sleep_s(0.5);  // what still follows belongs to the step too
        r.kb[k] = (double)(v.bytes_received() - b0) / 1024.0;
    }
    XDestroyWindow(d, cover);
    XCloseDisplay(d);
    r.ok = ok;
    return r;
}

}  // namespace bench
