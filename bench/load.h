#ifndef TAMREL_BENCH_LOAD_H
#define TAMREL_BENCH_LOAD_H
// The screen load: paints the root window of the display under test in set
// patterns.  Every painted frame carries a sequence number in marker pixels
// (the colour 0xA5nnnn), so a viewer can tell which frame it is showing.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <string>
#include <vector>

namespace bench {

enum class Pattern { idle, rect, solid, noise };
const char *pattern_name(Pattern p);

struct Probe {
    int x, y;
};

// 0xRRGGBB of frame seq's markers; seq_of() is its inverse (-1 for others).
unsigned marker_rgb(unsigned seq);
int seq_of(unsigned rgb);

class Load {
public:
    Load() = default;
    ~Load();
    Load(const Load &) = delete;
    Load &operator=(const Load &) = delete;

    bool open(const std::string &display);
    int width() const { return w_; }
    int height() const { return h_; }
    // Paints the whole screen black and waits for the X server.
    void clear();
    // Where a viewer must see frame seq's colour for the frame to count as shown.
    std::vector<Probe> probes(Pattern p) const;
    // Paints frame seq of p in one X request, waits for the X server to
    // have done it and returns that moment (now_s()).
    double draw(Pattern p, unsigned seq);

    // The bound: one full-screen XShmGetImage, and one memcmp of a whole
    // screen's worth of pixels; medians in milliseconds over reps.
    double time_getimage_ms(int reps);
    double time_memcmp_ms(int reps);

private:
    bool make_shm_image(XImage *&img, XShmSegmentInfo &info);
    void free_shm_image(XImage *&img, XShmSegmentInfo &info);

    Display *dpy_ = nullptr;
    Window root_ = 0;
    GC gc_ = nullptr;
    int w_ = 0, h_ = 0;
    // Precomputed noise frames, painted in turn.
    static constexpr int kNoiseFrames = 4;
    XImage *noise_[kNoiseFrames] = {};
    XShmSegmentInfo noise_shm_[kNoiseFrames] = {};
    bool noise_ready_ = false;
};

}  // namespace bench

#endif
