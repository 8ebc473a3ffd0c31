/*
 * Serves a plain memory framebuffer through LibVNCServer from one thread of its own. start()
 * prepares the screen, its listening socket and an eventfd, then launches loop(). paint() changes
 * the pixels under mu_ and writes to the eventfd, so that loop() leaves its select() and serves
 * the change at once. stop() joins the thread before it releases what the thread uses. paint()
 * needs a start() that succeeded.
 */
#include "reference.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <time.h>

#include <rfb/rfb.h>

#include <algorithm>
#include <cstdlib>

#include "procs.h"

namespace bench {

namespace {
void quiet_log(const char *, ...) {}
}  // namespace

Reference::~Reference() { stop(); }

bool Reference::start(int w, int h, int port) {
    rfbLog = getenv("BENCH_VERBOSE") ? rfbLog : quiet_log;
    rfbErr = rfbLog;
    w_ = w;
    h_ = h;
    int argc = 0;
    screen_ = rfbGetScreen(&argc, nullptr, w, h, 8, 3, 4);
    if (!screen_) return false;
    fb_ = (unsigned *)calloc((size_t)w * h, 4);
    if (!fb_) return false;
    screen_->frameBuffer = (char *)fb_;
    // The same layout as a depth 24 X screen: 0xRRGGBB in a 32-bit word.
    screen_->serverFormat.redShift = 16;
    screen_->serverFormat.greenShift = 8;
    screen_->serverFormat.blueShift = 0;
    screen_->port = port;
    screen_->ipv6port = 0;
    screen_->listenInterface = htonl(INADDR_LOOPBACK);
    screen_->alwaysShared = TRUE;
    screen_->deferUpdateTime = 0;
    // No pointer painted into the pixels: it would cover the probe at 0,0.
    screen_->cursor = nullptr;
    rfbInitServer(screen_);
    // rfbInitServer() returns nothing, so a failed listen shows only in the socket. What was made
    // before a failing return stays in the members until stop() releases it.
    if (screen_->listenSock < 0) return false;
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return false;
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void Reference::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (screen_) {
        rfbShutdownServer(screen_, TRUE);
        rfbScreenCleanup(screen_);
        screen_ = nullptr;
    }
    free(fb_);
    fb_ = nullptr;
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
}

double Reference::paint(unsigned rgb) {
    std::lock_guard<std::mutex> lock(mu_);
    std::fill(fb_, fb_ + (size_t)w_ * h_, rgb);
    rfbMarkRectAsModified(screen_, 0, 0, w_, h_);
    // Taken with the lock still held: the serving thread cannot send the change before this
    // moment.
    const double t = now_s();
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
    }
    return t;
}

void Reference::loop() {
    while (!stop_) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            rfbProcessEvents(screen_, 0);
        }
        // Waits for the viewer outside the lock, so paint() is never held up.
        fd_set fds;
        FD_ZERO(&fds);
        int maxfd = std::max(screen_->listenSock, wake_);
        FD_SET(screen_->listenSock, &fds);
        FD_SET(wake_, &fds);
        rfbClientIteratorPtr it = rfbGetClientIterator(screen_);
        while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
            if (cl->sock >= 0) {
                FD_SET(cl->sock, &fds);
                maxfd = std::max(maxfd, cl->sock);
            }
        }
        rfbReleaseClientIterator(it);
        // stop() does not write to wake_, so this 100 ms limit is what lets the loop notice stop_
        // when nothing arrives.
        timeval tv{0, 100000};
        if (select(maxfd + 1, &fds, nullptr, nullptr, &tv) > 0 && FD_ISSET(wake_, &fds)) {
            uint64_t n;
            // Resets the eventfd's counter; left unread, it would make every later select() return
            // at once.
            if (read(wake_, &n, sizeof n) < 0) {
            }
        }
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        cpu_ = (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
    }
}

}  // namespace bench
