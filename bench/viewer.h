#ifndef TAMREL_BENCH_VIEWER_H
#define TAMREL_BENCH_VIEWER_H
// The measuring viewer: a libvncclient connection whose message loop runs in
// its own thread and records, for each update, when it finished, which frame
// the probe pixels show, and how many bytes have arrived.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "load.h"

struct _rfbClient;

namespace bench {

class Viewer {
public:
    Viewer() = default;
    ~Viewer();
    Viewer(const Viewer &) = delete;
    Viewer &operator=(const Viewer &) = delete;

    // Connects, shakes hands and starts the message loop.  encodings are as
    // libvncclient spells them; JPEG is never asked for, so pixels are exact.
    // With cursor_shapes the viewer takes the cursor as shapes, as common
    // viewers do, instead of having the server draw it into the pixels.
    bool connect(int port, const std::string &encodings, double timeout_s, bool cursor_shapes = false);
    void close();
    bool dead() const { return dead_; }

    // Seconds from the start of connect() until the updates had covered the
    // whole screen; negative while they have not.
    double first_frame_s() const { return first_frame_; }
    // Frames (sequence numbers) count as shown once every probe shows them.
    void set_probes(const std::vector<Probe> &probes);
    // When frame seq was first shown (now_s()), 0 if never.
    double seen_at(unsigned seq);
    void forget_seen();
    // Times at which updates finished, since the last call.
    std::vector<double> take_update_times();
    // Bytes received from the server so far.
    unsigned long long bytes_received() const;
    // 0xRRGGBB of the viewer's framebuffer at (x, y); -1 outside.
    long pixel(int x, int y) const;
    void pointer(int x, int y, int mask);
    void key(unsigned keysym, bool down);

    // Used by the C callbacks.
    void on_rect(int w, int h);
    void on_update_done();

private:
    void loop();

    _rfbClient *client_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dead_{false};
    double connect_start_ = 0;
    std::atomic<double> first_frame_{-1};
    unsigned long long area_ = 0;

    std::mutex mu_;
    std::vector<Probe> probes_;
    std::vector<double> seen_ = std::vector<double>(65536, 0.0);
    std::vector<double> update_times_;
};

}  // namespace bench

#endif
