#include "sendpool.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "passstats.h"

// Each viewer's update is encoded from the shared frame into buffers of its
// own and written to its own socket, so updates to different viewers can go
// out at the same time, as the library's own threads send them. The main
// loop waits for the whole batch: nothing changes the frame meanwhile.

// rfbregion.h carries no C++ linkage guard of its own.
extern "C" {
#include <rfb/rfbregion.h>
// The library's iterator that also yields viewers already closed, as its own
// pump uses it; these have no declaration in the library's headers.
rfbClientIteratorPtr rfbGetClientIteratorWithClosed(rfbScreenInfoPtr rfbScreen);
rfbClientPtr rfbClientIteratorHead(rfbClientIteratorPtr i);
}

namespace {

// At most this many threads besides the main one.
constexpr unsigned kMaxWorkers = 7;

class SendPool {
public:
    // Sends to every client of batch, using up to `helpers` other threads.
    void run(const std::vector<rfbClientPtr> &batch, unsigned helpers) {
        grow(helpers);
        {
            std::lock_guard<std::mutex> lock(mu_);
            batch_ = &batch;
            next_ = 0;
            left_ = batch.size();
            generation_++;
        }
        work_.notify_all();
        drain();
        std::unique_lock<std::mutex> lock(mu_);
        done_.wait(lock, [&] { return left_ == 0; });
        batch_ = nullptr;
    }

private:
    // Threads are made once and kept: a batch comes at each frame.
    void grow(unsigned want) {
        want = std::min(want, kMaxWorkers);
        if (threads_ >= want) return;
        // Signals stay with the main thread, whose handlers expect them.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        while (threads_ < want) {
            try {
                std::thread([this] { serve(); }).detach();
            } catch (const std::system_error &) {
                break;  // the threads made so far do the work
            }
            threads_++;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    void serve() {
        unsigned seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mu_);
                work_.wait(lock, [&] { return generation_ != seen && batch_ != nullptr; });
                seen = generation_;
            }
            drain();
        }
    }

    // Takes clients of the current batch until none is left.
    void drain() {
        for (;;) {
            rfbClientPtr cl;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (!batch_ || next_ >= batch_->size()) return;
                cl = (*batch_)[next_++];
            }
            rfbSendFramebufferUpdate(cl, cl->modifiedRegion);
            bool last;
            {
                std::lock_guard<std::mutex> lock(mu_);
                last = --left_ == 0;
            }
            if (last) done_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable work_, done_;
    const std::vector<rfbClientPtr> *batch_ = nullptr;
    size_t next_ = 0, left_ = 0;
    unsigned generation_ = 0;
    unsigned threads_ = 0;
};

SendPool &pool() {
    // Never destroyed: its detached threads outlive any exit path.
    static SendPool *p = new SendPool;
    return *p;
}

unsigned helper_threads() {
    // Asked once: the C++ runtime reads a file under /sys for it on every call.
    static const unsigned hw = std::thread::hardware_concurrency();
    return hw > 1 ? std::min(hw - 1, kMaxWorkers) : 0;
}

bool due_now(rfbClientPtr cl, long defer, const timeval &now) { return deferral_left_us(cl, defer, now) == 0; }

// Whether a live viewer has changes it asked for waiting to be sent.
bool update_waits(rfbClientPtr cl) {
    return cl->sock != RFB_INVALID_SOCKET && !cl->onHold && FB_UPDATE_PENDING(cl) && !sraRgnEmpty(cl->requestedRegion);
}

// Whether a viewer's update may go out on a worker thread.
bool may_send_aside(rfbScreenInfoPtr s, rfbClientPtr cl) {
    if (s->displayHook || s->displayFinishedHook || s->getKeyboardLedStateHook) return false;
    if (cl->sock == RFB_INVALID_SOCKET || cl->onHold || cl->state != rfbClientRec::RFB_NORMAL) return false;
    // A cursor drawn into the shared frame, or a new cursor shape turned
    // into the form a viewer asked for, changes what the others read.
    if (!cl->enableCursorShapeUpdates && s->cursor) return false;
    if (cl->enableCursorShapeUpdates && cl->cursorWasChanged) return false;
    return true;
}

}  // namespace

long deferral_left_us(rfbClientPtr cl, long defer, const timeval &now) {
    if (defer <= 0) return 0;
    const timeval &start = cl->startDeferring;
    if (start.tv_usec == 0) return -1;  // the library's pass starts the deferral
    if (now.tv_sec < start.tv_sec) return 0;  // the clock went back
    const long long gone = (long long)(now.tv_sec - start.tv_sec) * 1000000 + (now.tv_usec - start.tv_usec);
    return gone >= defer * 1000LL ? 0 : (long)(defer * 1000LL - gone);
}

int send_due_updates_alone(rfbScreenInfoPtr s) {
    if (!s || s->deferUpdateTime <= 0) return 0;
    timeval now;
    gettimeofday(&now, nullptr);
    int sent = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(s);
    for (rfbClientPtr cl = rfbClientIteratorNext(it); cl; cl = rfbClientIteratorNext(it)) {
        if (!update_waits(cl)) continue;
        if (deferral_left_us(cl, s->deferUpdateTime, now) != 0) continue;
        cl->startDeferring.tv_usec = 0;
        rfbSendFramebufferUpdate(cl, cl->modifiedRegion);
        sent++;
    }
    rfbReleaseClientIterator(it);
    return sent;
}

void start_deferrals_at(rfbScreenInfoPtr s, const timeval &start) {
    if (!s || s->deferUpdateTime <= 0) return;
    rfbClientIteratorPtr it = rfbGetClientIterator(s);
    for (rfbClientPtr cl = rfbClientIteratorNext(it); cl; cl = rfbClientIteratorNext(it)) {
        if (!update_waits(cl)) continue;
        if (cl->startDeferring.tv_usec != 0) continue;
        cl->startDeferring = start;
        if (cl->startDeferring.tv_usec == 0) cl->startDeferring.tv_usec++;  // 0 means not deferring
    }
    rfbReleaseClientIterator(it);
}

int send_due_updates_together(rfbScreenInfoPtr s) {
    if (!s) return 0;
    const unsigned helpers = helper_threads();
    timeval now;
    gettimeofday(&now, nullptr);
    const long defer = s->deferUpdateTime;
    std::vector<rfbClientPtr> batch;
    rfbClientIteratorPtr it = rfbGetClientIterator(s);
    for (rfbClientPtr cl = rfbClientIteratorNext(it); cl; cl = rfbClientIteratorNext(it)) {
        if (!FB_UPDATE_PENDING(cl) || sraRgnEmpty(cl->requestedRegion)) continue;
        if (!may_send_aside(s, cl) || !due_now(cl, defer, now)) continue;
        batch.push_back(cl);
    }
    rfbReleaseClientIterator(it);
    if (batch.size() < 2) return 0;

    std::vector<int> socks;
    socks.reserve(batch.size());
    for (rfbClientPtr cl : batch) {
        cl->startDeferring.tv_usec = 0;
        socks.push_back(cl->sock);
    }
    pool().run(batch, std::min<unsigned>(helpers, (unsigned)batch.size() - 1));

    // A viewer whose write failed was closed on a worker thread, and two
    // such closes at once can each undo the other's clearing of its socket
    // in the library's shared set. Clear them all again here.
    bool closed = false;
    for (size_t i = 0; i < batch.size(); i++) {
        if (batch[i]->sock != RFB_INVALID_SOCKET || socks[i] < 0) continue;
        FD_CLR(socks[i], &s->allFds);
        closed = true;
    }
    if (closed) {
        while (s->maxFd > 0 && !FD_ISSET(s->maxFd, &s->allFds)) s->maxFd--;
    }
    return (int)batch.size();
}

rfbBool process_events(rfbScreenInfoPtr s, long usec) {
    if (usec < 0) usec = s->deferUpdateTime * 1000;
    rfbCheckFds(s, usec);
    rfbHttpCheckFds(s);
    pass_stats_send_begin();
    const int together = send_due_updates_together(s) + send_due_updates_alone(s);

    // The library's own pass: sends the rest, starts new deferrals, lets
    // deferred pointer events go and forgets the viewers that left.
    rfbBool result = FALSE;
    rfbClientIteratorPtr it = rfbGetClientIteratorWithClosed(s);
    rfbClientPtr cl = rfbClientIteratorHead(it);
    while (cl) {
        result = rfbUpdateClient(cl);
        rfbClientPtr prev = cl;
        cl = rfbClientIteratorNext(it);
        if (prev->sock == RFB_INVALID_SOCKET) {
            rfbClientConnectionGone(prev);
            result = TRUE;
        }
    }
    rfbReleaseClientIterator(it);
    pass_stats_send_end(result || together > 0);
    return result || together > 0;
}
