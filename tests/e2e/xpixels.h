#ifndef TAMREL_E2E_XPIXELS_H
#define TAMREL_E2E_XPIXELS_H
// Pixel helpers of the copy-rectangle tests: the noise their windows show
// and the X screen read back for comparison.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"

namespace e2e {

// A fixed noise pattern: a copy that lands wrong shows.
inline unsigned noise(int x, int y) {
    uint32_t v = (uint32_t)x * 2654435761u ^ (uint32_t)y * 40503u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return v & 0xffffff;
}

// The top-left w x h of the X screen as 0xRRGGBB values (empty on failure).
inline std::vector<unsigned> x_screen(const std::string &display, int w, int h) {
    std::vector<unsigned> out;
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return out;
    XImage *img = XGetImage(d, DefaultRootWindow(d), 0, 0, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
    if (img) {
        out.resize((size_t)w * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) out[(size_t)y * w + x] = (unsigned)XGetPixel(img, x, y) & 0xffffff;
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return out;
}

// True when the viewer shows exactly the top-left w x h of the X screen.
inline bool shows_x_screen(Viewer &v, const std::string &display, int w, int h) {
    const std::vector<unsigned> want = x_screen(display, w, h);
    if (want.empty()) return false;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (v.pixel(x, y) != (long)want[(size_t)y * w + x]) return false;
    return true;
}

}  // namespace e2e

#endif
