/*
 * Creates, serves and drags a noise window to measure how a viewer follows it. NoiseWindow::open
 * forks a child that runs a window client and waits on a pipe for the byte serve_dragged writes
 * after the first paint; the child then handles X events until close kills it. In the parent,
 * drag_once sends pointer events through the viewer and polls the viewer's pixels. The noise
 * depends on position alone, so the parent can predict the child's pixels without sharing memory.
 */
#include "drag.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "procs.h"

namespace bench {

unsigned noise(int x, int y) {
    uint32_t v = (uint32_t)x * 2654435761u ^ (uint32_t)y * 40503u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return v & 0xffffff;
}

Window dragged_window(Display *d, int x, int y, int w, int h) {
    // Left uninitialised on purpose of the value mask: X reads only the two fields that
    // CWBackPixel and CWEventMask name.
    XSetWindowAttributes a;
    a.background_pixel = 0;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | Button1MotionMask;
    return XCreateWindow(d, DefaultRootWindow(d), x, y, (unsigned)w, (unsigned)h, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWBackPixel | CWEventMask, &a);
}

void serve_dragged(Display *d, Window w, int x, int y, int strip, int ready_fd,
                   const std::function<void(const XExposeEvent &)> &paint) {
    bool told = false, dragging = false;
    int gx = 0, gy = 0, wx = x, wy = y;
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == Expose) {
            if (paint) paint(e.xexpose);
            // A count of 0 marks the last exposure of a run; the XSync makes sure the painting is
            // done before the reader is told.
            if (!told && e.xexpose.count == 0) {
                XSync(d, False);
                (void)!write(ready_fd, "r", 1);
                told = true;
            }
        } else if (e.type == ButtonPress && e.xbutton.y < strip) {
            dragging = true;
            // Root coordinates are used because window coordinates shift as the window moves. A
            // press at 600,210 on a window at 300,200 gives the grab offset 300,10; motion to
            // 900,410 then puts the window at 600,400.
            gx = e.xbutton.x_root - wx;
            gy = e.xbutton.y_root - wy;
        } else if (e.type == MotionNotify && dragging) {
            // Skips to the newest queued motion, so the window does not lag behind through
            // outdated positions.
            while (XCheckTypedWindowEvent(d, w, MotionNotify, &e)) {
            }
            wx = e.xmotion.x_root - gx;
            wy = e.xmotion.y_root - gy;
            XMoveWindow(d, w, wx, wy);
        } else if (e.type == ButtonRelease) {
            dragging = false;
        }
        XFlush(d);
    }
}

namespace {

constexpr int kX = 300, kY = 200, kW = 600, kH = 400, kStrip = 20;
constexpr int kDx = 300, kDy = 200;

unsigned window_rgb(int x, int y) { return y < kStrip ? 0x3050d0 : noise(x, y); }

// The window's own client, in a child process so that it needs no thread.
[[noreturn]] void window_main(const std::string &display, int ready_fd) {
    // Connects after the fork, since parent and child cannot share one Xlib connection.
    Display *d = XOpenDisplay(display.c_str());
    if (!d) _exit(1);
    const int s = DefaultScreen(d);
    const Window w = dragged_window(d, kX, kY, kW, kH);
    XImage *img = XCreateImage(d, DefaultVisual(d, s), (unsigned)DefaultDepth(d, s), ZPixmap, 0, nullptr, kW, kH,
                               32, 0);
    img->data = (char *)malloc((size_t)img->bytes_per_line * kH);
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) XPutPixel(img, x, y, window_rgb(x, y));
    GC gc = XCreateGC(d, w, 0, nullptr);
    XMapWindow(d, w);
    serve_dragged(d, w, kX, kY, kStrip, ready_fd, [&](const XExposeEvent &x) {
        XPutImage(d, w, gc, img, x.x, x.y, x.x, x.y, (unsigned)x.width, (unsigned)x.height);
    });
}

// The viewer shows the window at its new place and the ground it left.
bool shows_result(Viewer &v) {
    static const int pts[][2] = {{5, 5}, {200, 150}, {590, 30}, {10, 390}, {300, 200}, {450, 100}, {100, 300}};
    for (const auto &p : pts) {
        if (v.pixel(kX + kDx + p[0], kY + kDy + p[1]) != (long)window_rgb(p[0], p[1])) return false;
    }
    // Where the window was and is no more: the black root.
    return v.pixel(kX + 10, kY + 10) == 0 && v.pixel(kX + 250, kY + 150) == 0;
}

}  // namespace

NoiseWindow::~NoiseWindow() { close(); }

bool NoiseWindow::open(const std::string &display, WindowMain main) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        (main ? main : window_main)(display, fds[1]);
        // Ends the child without running the parent's exit handlers or flushing its copied stdio
        // buffers.
        _exit(1);
    }
    ::close(fds[1]);
    // Kept even if the child never reports, so that close() can still kill and reap it.
    pid_ = pid;
    char c;
    // With the parent's write end closed, a child that exits early gives end of file here, so
    // open() fails instead of hanging.
    const bool ok = pid > 0 && read(fds[0], &c, 1) == 1;
    ::close(fds[0]);
    return ok;
}

void NoiseWindow::close() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

DragSample drag_once(Viewer &v) {
    DragSample r;
    const int px = kX + kW / 2, py = kY + kStrip / 2;
    const unsigned long long b0 = v.bytes_received();
    v.pointer(px, py, 0);
    sleep_s(0.1);
    v.pointer(px, py, 1);
    const double pressed = now_s();
    const int steps = 20;
    for (int i = 1; i <= steps; i++) {
        v.pointer(px + kDx * i / steps, py + kDy * i / steps, 1);
        sleep_s(0.03);
    }
    for (int i = 0; i < 3; i++) {
        v.pointer(px + kDx, py + kDy, 1);
        sleep_s(0.05);
    }
    v.pointer(px + kDx, py + kDy, 0);
    const double released = now_s();
    const double give_up = released + 10.0;
    while (!shows_result(v) && !v.dead() && now_s() < give_up) sleep_s(0.001);
    if (!shows_result(v)) return r;
    // Counted from the press, so it includes the scripted motion: 20 x 30 ms and 3 x 50 ms, about
    // 0.75 s.
    r.ms = (now_s() - pressed) * 1000.0;
    sleep_s(0.5);  // what still follows belongs to the drag too
    r.kb = (double)(v.bytes_received() - b0) / 1024.0;
    r.ok = true;
    return r;
}

}  // namespace bench
