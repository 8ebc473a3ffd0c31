/*
 * Paints numbered frames on the root window and times two operations that serve as a lower bound.
 * open() has to succeed first, as it sets the size and graphics context and checks the pixel
 * layout the rest relies on. draw() puts the sequence number into a colour and probes() names
 * points inside the areas it paints, so the two must change together. Noise frames are
 * shared-memory images, built at the first noise draw and freed by the destructor.
 */
#include "load.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "procs.h"

namespace bench {

namespace {

constexpr int kRectW = 400, kRectH = 300;
constexpr int kMarker = 16;  // marker squares in the noise frames

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // For an even count this is the upper of the two middle values: index 2 of 4.
    return v[v.size() / 2];
}

// Marker squares of the noise pattern: the four corners and the centre.
std::vector<Probe> noise_markers(int w, int h) {
    // Each entry is the top left corner of a square, so the right and bottom ones start kMarker
    // pixels inside the edge.
    return {{0, 0}, {w - kMarker, 0}, {0, h - kMarker}, {w - kMarker, h - kMarker}, {w / 2, h / 2}};
}

}  // namespace

const char *pattern_name(Pattern p) {
    switch (p) {
    case Pattern::idle: return "idle";
    case Pattern::rect: return "rect";
    case Pattern::solid: return "solid";
    case Pattern::noise: return "noise";
    }
    return "?";
}

// Frame 3 gives 0xA50003. Only 16 bits are kept, so frame 65536 would look like frame 0.
unsigned marker_rgb(unsigned seq) { return 0xA50000u | (seq & 0xffffu); }

int seq_of(unsigned rgb) { return (rgb & 0xff0000u) == 0xA50000u ? (int)(rgb & 0xffffu) : -1; }

Load::~Load() {
    if (!dpy_) return;
    // Images that were never made are null and are skipped. This has to precede XCloseDisplay,
    // since detaching needs the connection.
    for (int i = 0; i < kNoiseFrames; i++) free_shm_image(noise_[i], noise_shm_[i]);
    if (gc_) XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
}

bool Load::open(const std::string &display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return false;
    root_ = DefaultRootWindow(dpy_);
    w_ = DisplayWidth(dpy_, DefaultScreen(dpy_));
    h_ = DisplayHeight(dpy_, DefaultScreen(dpy_));
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    // Servers may paint the pointer into the framebuffer: keep it off the probes.
    XWarpPointer(dpy_, None, root_, 0, 0, 0, 0, w_ / 4, h_ / 4);
    XSync(dpy_, False);
    Visual *v = DefaultVisual(dpy_, DefaultScreen(dpy_));
    // Pixel values are taken to be 0xRRGGBB.
    if (DefaultDepth(dpy_, DefaultScreen(dpy_)) != 24 || v->red_mask != 0xff0000 || v->blue_mask != 0xff) return false;
    // Needed by the noise frames and time_getimage_ms. After a false return the destructor still
    // closes the display.
    return XShmQueryExtension(dpy_);
}

// On every failure img is left null, which free_shm_image takes as nothing to free.
bool Load::make_shm_image(XImage *&img, XShmSegmentInfo &info) {
    const int scr = DefaultScreen(dpy_);
    img = XShmCreateImage(dpy_, DefaultVisual(dpy_, scr), DefaultDepth(dpy_, scr), ZPixmap, nullptr, &info, w_, h_);
    if (!img) return false;
    info.shmid = shmget(IPC_PRIVATE, (size_t)img->bytes_per_line * img->height, IPC_CREAT | 0600);
    if (info.shmid < 0) {
        XDestroyImage(img);
        img = nullptr;
        return false;
    }
    info.shmaddr = img->data = (char *)shmat(info.shmid, nullptr, 0);
    info.readOnly = False;
    const bool ok = info.shmaddr != (char *)-1 && XShmAttach(dpy_, &info);
    // Waits until the server has handled the attach, because the segment is marked for removal
    // next.
    XSync(dpy_, False);
    // Removed now: the segment goes away once both sides detach.
    shmctl(info.shmid, IPC_RMID, nullptr);
    if (!ok) {
        if (info.shmaddr != (char *)-1) shmdt(info.shmaddr);
        img->data = nullptr;
        XDestroyImage(img);
        img = nullptr;
        return false;
    }
    return true;
}

void Load::free_shm_image(XImage *&img, XShmSegmentInfo &info) {
    if (!img) return;
    XShmDetach(dpy_, &info);
    // The server lets go of the segment before this process unmaps it.
    XSync(dpy_, False);
    shmdt(info.shmaddr);
    img->data = nullptr;
    XDestroyImage(img);
    img = nullptr;
}

void Load::clear() {
    XSetForeground(dpy_, gc_, 0);
    XFillRectangle(dpy_, root_, gc_, 0, 0, (unsigned)w_, (unsigned)h_);
    XSync(dpy_, False);
}

std::vector<Probe> Load::probes(Pattern p) const {
    const int cx = w_ / 2, cy = h_ / 2;
    switch (p) {
    // The middle of the marker square rather than its corner. On 1920x1080 the square starts at
    // 960,540 and the probe is 968,548.
    case Pattern::idle: return {{cx + kMarker / 2, cy + kMarker / 2}};
    case Pattern::rect: {
        const int x0 = cx - kRectW / 2, y0 = cy - kRectH / 2;
        return {{x0, y0}, {x0 + kRectW - 1, y0}, {cx, cy}, {x0, y0 + kRectH - 1}, {x0 + kRectW - 1, y0 + kRectH - 1}};
    }
    case Pattern::solid: return {{0, 0}, {w_ - 1, 0}, {cx, cy}, {0, h_ - 1}, {w_ - 1, h_ - 1}};
    case Pattern::noise: {
        std::vector<Probe> v;
        for (const Probe &m : noise_markers(w_, h_)) v.push_back({m.x + kMarker / 2, m.y + kMarker / 2});
        return v;
    }
    }
    return {};
}

double Load::draw(Pattern p, unsigned seq) {
    const unsigned rgb = marker_rgb(seq);
    switch (p) {
    case Pattern::idle:
        XSetForeground(dpy_, gc_, rgb);
        XFillRectangle(dpy_, root_, gc_, w_ / 2, h_ / 2, kMarker, kMarker);
        break;
    case Pattern::rect:
        XSetForeground(dpy_, gc_, rgb);
        XFillRectangle(dpy_, root_, gc_, w_ / 2 - kRectW / 2, h_ / 2 - kRectH / 2, kRectW, kRectH);
        break;
    case Pattern::solid:
        XSetForeground(dpy_, gc_, rgb);
        XFillRectangle(dpy_, root_, gc_, 0, 0, (unsigned)w_, (unsigned)h_);
        break;
    case Pattern::noise: {
        if (!noise_ready_) {
            // The seed must not be zero, since these shifts and xors would then yield only zeros.
            // It is fixed, so each run paints the same noise, and it carries on across frames, so
            // the images differ.
            uint64_t s = 0x9E3779B97F4A7C15ull;
            for (int i = 0; i < kNoiseFrames; i++) {
                if (!make_shm_image(noise_[i], noise_shm_[i])) return -1;
                auto *px = (uint32_t *)noise_[i]->data;
                const size_t n = (size_t)noise_[i]->bytes_per_line / 4 * noise_[i]->height;
                for (size_t k = 0; k < n; k++) {
                    s ^= s << 13;
                    s ^= s >> 7;
                    s ^= s << 17;
                    px[k] = (uint32_t)s & 0xffffff;
                }
            }
            noise_ready_ = true;
        }
        // The markers go into the image itself, so the frame lands in one request.
        XImage *img = noise_[seq % kNoiseFrames];
        // Overwrites the markers this image got four frames ago; the noise around them stays.
        for (const Probe &m : noise_markers(w_, h_)) {
            for (int y = m.y; y < m.y + kMarker; y++) {
                auto *row = (uint32_t *)(img->data + (size_t)y * img->bytes_per_line);
                std::fill(row + m.x, row + m.x + kMarker, rgb);
            }
        }
        XShmPutImage(dpy_, root_, gc_, img, 0, 0, 0, 0, (unsigned)w_, (unsigned)h_, False);
        break;
    }
    }
    // Besides fixing the returned moment, this makes sure the server has finished reading a shared
    // image before a later frame rewrites its markers.
    XSync(dpy_, False);
    return now_s();
}

double Load::time_getimage_ms(int reps) {
    XImage *img = nullptr;
    XShmSegmentInfo info{};
    if (!make_shm_image(img, info)) return -1;
    std::vector<double> t;
    for (int i = 0; i < reps; i++) {
        const double t0 = now_s();
        // Waits for the server's reply, so the time covers the whole copy.
        XShmGetImage(dpy_, root_, img, 0, 0, AllPlanes);
        t.push_back((now_s() - t0) * 1000.0);
    }
    free_shm_image(img, info);
    return median(t);
}

double Load::time_memcmp_ms(int reps) {
    const size_t n = (size_t)w_ * h_ * 4;
    // Equal contents force memcmp to go through all bytes, 8294400 of them at 1920x1080.
    std::vector<char> a(n, 1), b(n, 1);
    std::vector<double> t;
    // Being volatile, it keeps the compiler from dropping the comparison.
    volatile int sink = 0;
    for (int i = 0; i < reps; i++) {
        const double t0 = now_s();
        sink = sink + memcmp(a.data(), b.data(), n);
        t.push_back((now_s() - t0) * 1000.0);
    }
    return median(t);
}

}  // namespace bench
