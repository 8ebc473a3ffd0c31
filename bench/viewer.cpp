/*
 * Wraps a libvncclient connection and timestamps what it receives. connect() does the handshake on
 * the caller's thread and then starts loop(), which handles server messages; the library calls
 * back through cb_rect() and cb_done() into on_rect() and on_update_done(). The probes, the first
 * sightings and the update times pass between the two threads under mu_. close() joins the thread
 * before it frees the client.
 */
#include "viewer.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <rfb/rfbclient.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "procs.h"

namespace bench {

namespace {

// Only the address matters: it is the key under which connect() stores the Viewer in the client,
// for the callbacks to find.
int g_tag;

Viewer *viewer_of(rfbClient *c) { return (Viewer *)rfbClientGetClientData(c, &g_tag); }

void cb_rect(rfbClient *c, int, int, int w, int h) {
    if (Viewer *v = viewer_of(c)) v->on_rect(w, h);
}

void cb_done(rfbClient *c) {
    if (Viewer *v = viewer_of(c)) v->on_update_done();
}

void quiet_log(const char *, ...) {}

}  // namespace

Viewer::~Viewer() { close(); }

bool Viewer::connect(int port, const std::string &encodings, double timeout_s, bool cursor_shapes) {
    rfbClientLog = getenv("BENCH_VERBOSE") ? rfbClientLog : quiet_log;
    rfbClientErr = rfbClientLog;
    rfbClient *c = rfbGetClient(8, 3, 4);
    if (!c) return false;
    rfbClientSetClientData(c, &g_tag, this);
    c->GotFrameBufferUpdate = cb_rect;
    c->FinishedFrameBufferUpdate = cb_done;
    c->appData.encodingsString = strdup(encodings.c_str());
    c->appData.enableJPEG = FALSE;
    c->appData.useRemoteCursor = cursor_shapes ? TRUE : FALSE;
    c->serverHost = strdup("127.0.0.1");
    c->serverPort = port;
    // Rounds to whole seconds, the unit of both fields: 2.6 becomes 3.
    c->connectTimeout = (unsigned)(timeout_s + 0.5);
    c->readTimeout = (unsigned)(timeout_s + 0.5);
    int argc = 0;
    connect_start_ = now_s();
    area_ = 0;
    first_frame_ = -1;
    // rfbInitClient frees the client itself when it fails.
    if (!rfbInitClient(c, &argc, nullptr)) return false;
    // Set only on success, so that after a failed connect() close() has no client to free a second
    // time.
    client_ = c;
    stop_ = false;
    dead_ = false;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void Viewer::close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (client_) {
        rfbClientCleanup(client_);
        client_ = nullptr;
    }
}

void Viewer::loop() {
    while (!stop_) {
        // Waits at most 20000 microseconds, so close() is not held up for long by a quiet server.
        // Zero means nothing came, which is no error.
        const int n = WaitForMessage(client_, 20000);
        if (n < 0 || (n > 0 && !HandleRFBServerMessage(client_))) {
            dead_ = true;
            return;
        }
    }
}

void Viewer::on_rect(int w, int h) {
    // Adds up pixels only until the first full frame is known; a 640x480 screen needs 307200 of
    // them.
    if (first_frame_ < 0) area_ += (unsigned long long)w * (unsigned long long)h;
}

void Viewer::on_update_done() {
    const double t = now_s();
    rfbClient *c = client_;
    if (!c) return;
    if (first_frame_ < 0 && area_ >= (unsigned long long)c->width * (unsigned long long)c->height) {
        first_frame_ = t - connect_start_;
    }
    std::lock_guard<std::mutex> lock(mu_);
    update_times_.push_back(t);
    if (probes_.empty()) return;
    const auto &f = c->format;
    // -2 stands for no probe read yet. Probes showing 7, 7, 7 record frame 7; 7, 7, 6 is a mix of
    // two frames and records nothing.
    int seq = -2;
    for (const Probe &p : probes_) {
        if (p.x < 0 || p.y < 0 || p.x >= c->width || p.y >= c->height) return;
        const uint32_t px = ((const uint32_t *)c->frameBuffer)[(size_t)p.y * c->width + p.x];
        const unsigned rgb = ((px >> f.redShift) & 0xff) << 16 | ((px >> f.greenShift) & 0xff) << 8 |
                             ((px >> f.blueShift) & 0xff);
        const int s = seq_of(rgb);
        if (getenv("BENCH_DEBUG")) fprintf(stderr, "probe %d,%d px %08x rgb %06x seq %d\n", p.x, p.y, px, rgb, s);
        if (s < 0 || (seq != -2 && s != seq)) return;
        seq = s;
    }
    // Only the first sighting counts; later updates that still show the same frame leave its time
    // alone.
    if (seq >= 0 && seen_[(size_t)seq] == 0.0) seen_[(size_t)seq] = t;
}

void Viewer::set_probes(const std::vector<Probe> &probes) {
    std::lock_guard<std::mutex> lock(mu_);
    probes_ = probes;
}

double Viewer::seen_at(unsigned seq) {
    std::lock_guard<std::mutex> lock(mu_);
    return seq < seen_.size() ? seen_[seq] : 0.0;
}

// Needed before sequence numbers are used again on the same viewer, since an old sighting would
// block the new one.
void Viewer::forget_seen() {
    std::lock_guard<std::mutex> lock(mu_);
    std::fill(seen_.begin(), seen_.end(), 0.0);
}

std::vector<double> Viewer::take_update_times() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> v;
    v.swap(update_times_);
    return v;
}

// Asks the kernel for the connection's TCP count, which starts with the handshake, so a caller
// takes the difference of two readings. Zero also stands for no client or a failed query.
unsigned long long Viewer::bytes_received() const {
    if (!client_) return 0;
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (getsockopt(client_->sock, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return 0;
    return ti.tcpi_bytes_received;
}

// Goes through the client's own shifts, so the result can be compared with 0xRRGGBB values
// whatever the channel order. Real colours are never negative, so -1 matches none.
long Viewer::pixel(int x, int y) const {
    rfbClient *c = client_;
    if (!c || !c->frameBuffer || x < 0 || y < 0 || x >= c->width || y >= c->height) return -1;
    const uint32_t px = ((const uint32_t *)c->frameBuffer)[(size_t)y * c->width + x];
    const auto &f = c->format;
    return (long)(((px >> f.redShift) & 0xff) << 16 | ((px >> f.greenShift) & 0xff) << 8 | ((px >> f.blueShift) & 0xff));
}

void Viewer::pointer(int x, int y, int mask) {
    if (client_) SendPointerEvent(client_, x, y, mask);
}

void Viewer::key(unsigned keysym, bool down) {
    if (client_) SendKeyEvent(client_, keysym, down ? TRUE : FALSE);
}

}  // namespace bench
