#ifndef TAMREL_BENCH_REFERENCE_H
#define TAMREL_BENCH_REFERENCE_H
// The library alone: a bare LibVNCServer in this process serving a
// framebuffer that it is told has changed, with no screen to read.  Its
// change-to-viewer time is what encoding, sending and decoding cost; a real
// server's full-screen change costs that plus its reading and comparing.

#include <atomic>
#include <mutex>
#include <thread>

struct _rfbScreenInfo;

namespace bench {

class Reference {
public:
    Reference() = default;
    ~Reference();
    Reference(const Reference &) = delete;
    Reference &operator=(const Reference &) = delete;

    // Serves a w x h framebuffer (0xRRGGBB pixels) on 127.0.0.1:port.
    bool start(int w, int h, int port);
    void stop();
    // Fills the framebuffer with rgb and marks it all changed; returns the
    // moment of the mark (now_s()).
    double paint(unsigned rgb);
    // CPU seconds the serving thread has used so far.
    double cpu_seconds() const { return cpu_; }

private:
    void loop();

    _rfbScreenInfo *screen_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<double> cpu_{0};
    std::mutex mu_;
    unsigned *fb_ = nullptr;
    int w_ = 0, h_ = 0;
    int wake_ = -1;  // eventfd: paint() wakes the serving thread
};

}  // namespace bench

#endif
