#ifndef TAMREL_BENCH_DRAG_H
#define TAMREL_BENCH_DRAG_H
// The window-drag figure: a 600x400 noise window that moves itself while
// dragged by its title strip (Xvfb has no window manager), dragged by the
// measuring viewer 300,200; what it costs in bytes, and how long after the
// release the viewer shows the window at its new place.

#include <X11/Xlib.h>

#include <functional>
#include <string>

#include "viewer.h"

namespace bench {

struct DragSample {
    bool ok = false;
    double kb = 0;  // received from the press until the result was shown
    double ms = 0;  // from the release until the viewer showed the result
};

// A fixed noise pattern of the measured windows.
unsigned noise(int x, int y);

// A window's own client: shows it on display, writes one byte to ready_fd
// once it is painted, then serves it until killed.
using WindowMain = void (*)(const std::string &display, int ready_fd);

// A black top-level window that hears exposures, presses and drags.
Window dragged_window(Display *d, int x, int y, int w, int h);

// Serves window w (placed at x, y), which moves itself while dragged by its
// top strip rows; paint (may be empty) answers exposures; one byte goes to
// ready_fd after the first.
[[noreturn]] void serve_dragged(Display *d, Window w, int x, int y, int strip, int ready_fd,
                                const std::function<void(const XExposeEvent &)> &paint);

// The window is created on display before the server starts, so that the
// server's first frame already holds it; by default the dragged window.
class NoiseWindow {
public:
    NoiseWindow() = default;
    ~NoiseWindow();
    NoiseWindow(const NoiseWindow &) = delete;
    NoiseWindow &operator=(const NoiseWindow &) = delete;
    bool open(const std::string &display, WindowMain main = nullptr);
    void close();

private:
    int pid_ = -1;
};

DragSample drag_once(Viewer &v);

}  // namespace bench

#endif
