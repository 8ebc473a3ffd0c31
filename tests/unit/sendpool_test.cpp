// Updates due to many viewers at once go out side by side: the right bytes
// to each, viewers the library draws the cursor for left to its own pass,
// and viewers whose write fails gone from the library's socket set.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <rfb/rfb.h>
extern "C" {
#include <rfb/rfbregion.h>
}

#include "sendpool.h"

namespace {

constexpr int W = 64, H = 48;

bool read_exact(int fd, std::string &out, size_t n) {
    out.clear();
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        char buf[4096];
        const ssize_t k = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (k <= 0) return false;
        out.append(buf, (size_t)k);
    }
    return true;
}

bool nothing_to_read(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 100) == 0;
}

int clients_of(rfbScreenInfoPtr s) {
    int n = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(s);
    while (rfbClientIteratorNext(it)) n++;
    rfbReleaseClientIterator(it);
    return n;
}

struct Peer {
    rfbClientPtr cl = nullptr;
    int fd = -1;      // our end
    int served = -1;  // the library's end, as it was
};

class SendPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        int argc = 0;
        s = rfbGetScreen(&argc, nullptr, W, H, 8, 3, 4);
        ASSERT_TRUE(s);
        fb.resize((size_t)W * H * 4);
        for (size_t i = 0; i < fb.size(); i++) fb[i] = (char)(i * 31 + 7);
        s->frameBuffer = fb.data();
        s->port = 0;
        s->ipv6port = 0;
        s->autoPort = FALSE;
        s->deferUpdateTime = 0;
        rfbInitServer(s);
    }
    void TearDown() override {
        for (Peer &p : peers)
            if (p.fd >= 0) close(p.fd);
        rfbScreenCleanup(s);
    }

    // A viewer in the normal state asking for the whole screen in raw.
    Peer &add(bool shapes) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Peer p;
        p.cl = rfbNewClient(s, sv[0]);
        p.fd = sv[1];
        p.served = sv[0];
        std::string version;
        EXPECT_TRUE(read_exact(p.fd, version, 12));
        p.cl->state = rfbClientRec::RFB_NORMAL;
        p.cl->preferredEncoding = rfbEncodingRaw;
        p.cl->enableCursorShapeUpdates = shapes ? TRUE : FALSE;
        p.cl->cursorWasChanged = FALSE;
        sraRgnDestroy(p.cl->requestedRegion);
        p.cl->requestedRegion = sraRgnCreateRect(0, 0, W, H);
        peers.push_back(p);
        return peers.back();
    }

    // Reads one raw full-screen update and compares its pixels.
    void expect_screen(const Peer &p) {
        std::string head, rect, pixels;
        ASSERT_TRUE(read_exact(p.fd, head, 4));
        EXPECT_EQ(head[0], rfbFramebufferUpdate);
        ASSERT_EQ(((unsigned char)head[2] << 8) | (unsigned char)head[3], 1);
        ASSERT_TRUE(read_exact(p.fd, rect, 12));
        EXPECT_EQ(rect, std::string("\0\0\0\0\0\x40\0\x30\0\0\0\0", 12));
        ASSERT_TRUE(read_exact(p.fd, pixels, fb.size()));
        EXPECT_EQ(pixels, std::string(fb.data(), fb.size()));
    }

    rfbScreenInfoPtr s = nullptr;
    std::vector<char> fb;
    std::vector<Peer> peers;
};

TEST_F(SendPoolTest, DueUpdatesGoTogetherOthersWaitForTheLibrarysPass) {
    peers.reserve(8);
    for (int i = 0; i < 6; i++) add(true);
    add(false);                                 // the cursor is drawn into its pixels
    add(true).cl->cursorWasChanged = TRUE;      // a new cursor shape to convert
    ASSERT_TRUE(s->cursor);
    close(peers[1].fd);                          // these two fail as they are written
    close(peers[4].fd);
    peers[1].fd = peers[4].fd = -1;

    EXPECT_EQ(send_due_updates_together(s), 6);
    for (int i : {0, 2, 3, 5}) {
        SCOPED_TRACE(i);
        expect_screen(peers[i]);
    }
    for (int i : {1, 4}) {
        EXPECT_EQ(peers[i].cl->sock, RFB_INVALID_SOCKET);
        EXPECT_FALSE(FD_ISSET(peers[i].served, &s->allFds));
    }
    for (int i : {0, 2, 3, 5, 6, 7}) EXPECT_TRUE(FD_ISSET(peers[i].served, &s->allFds));
    EXPECT_GE(s->maxFd, peers[7].served);
    EXPECT_TRUE(nothing_to_read(peers[6].fd));
    EXPECT_TRUE(nothing_to_read(peers[7].fd));

    // The library's pass sends the two left and forgets the two gone.
    process_events(s, 0);
    EXPECT_EQ(clients_of(s), 6);
    std::string head;
    for (int i : {6, 7}) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(read_exact(peers[i].fd, head, 4));
        EXPECT_EQ(head[0], rfbFramebufferUpdate);
    }
}

TEST_F(SendPoolTest, NothingGoesBeforeItsDeferralOrAloneOrWithAHook) {
    peers.reserve(3);
    for (int i = 0; i < 3; i++) add(true);
    s->deferUpdateTime = 10000;
    EXPECT_EQ(send_due_updates_together(s), 0);  // no deferral begun
    process_events(s, 0);                         // begins them
    EXPECT_EQ(send_due_updates_together(s), 0);  // not over yet
    for (Peer &p : peers) EXPECT_TRUE(nothing_to_read(p.fd));

    s->deferUpdateTime = 0;
    s->displayHook = [](rfbClientPtr) {};
    EXPECT_EQ(send_due_updates_together(s), 0);
    s->displayHook = nullptr;
    peers[1].cl->onHold = TRUE;
    peers[2].cl->onHold = TRUE;
    EXPECT_EQ(send_due_updates_together(s), 0);  // a batch of one is no batch
    peers[1].cl->onHold = FALSE;
    EXPECT_EQ(send_due_updates_together(s), 2);
    expect_screen(peers[0]);
    expect_screen(peers[1]);
}

// The library sends a deferred update only once the whole milliseconds
// since its deferral began exceed the deferral, up to a millisecond late;
// the pump sends it as soon as the deferral is over.
TEST_F(SendPoolTest, ADeferredUpdateGoesAsSoonAsItsDeferralIsOver) {
    peers.reserve(1);
    Peer &p = add(true);
    s->deferUpdateTime = 1000;
    timeval now;
    gettimeofday(&now, nullptr);
    auto started_ago = [&](long usec) {
        gettimeofday(&now, nullptr);
        long long t = (long long)now.tv_sec * 1000000 + now.tv_usec - usec;
        p.cl->startDeferring.tv_sec = (time_t)(t / 1000000);
        p.cl->startDeferring.tv_usec = (suseconds_t)(t % 1000000);
        if (p.cl->startDeferring.tv_usec == 0) p.cl->startDeferring.tv_usec = 1;
    };
    started_ago(500 * 1000);
    EXPECT_GT(deferral_left_us(p.cl, s->deferUpdateTime, now), 400 * 1000);
    EXPECT_LE(deferral_left_us(p.cl, s->deferUpdateTime, now), 500 * 1000);
    process_events(s, 0);
    EXPECT_TRUE(nothing_to_read(p.fd));

    started_ago(1000 * 1000 + 100);
    EXPECT_EQ(deferral_left_us(p.cl, s->deferUpdateTime, now), 0);
    process_events(s, 0);
    expect_screen(p);
    EXPECT_EQ(p.cl->startDeferring.tv_usec, 0);
}

// A scan's changes start their deferral when the scan began; one already
// running keeps its start, and nothing starts for a viewer that asked for
// nothing.
TEST_F(SendPoolTest, DeferralsStartWhenTheScanBegan) {
    peers.reserve(2);
    Peer &a = add(true);
    Peer &b = add(true);
    s->deferUpdateTime = 1000;
    timeval now;
    gettimeofday(&now, nullptr);
    EXPECT_EQ(deferral_left_us(a.cl, s->deferUpdateTime, now), -1);
    sraRgnMakeEmpty(b.cl->requestedRegion);
    const timeval began = {now.tv_sec - 2, 5};
    start_deferrals_at(s, began);
    EXPECT_EQ(a.cl->startDeferring.tv_sec, began.tv_sec);
    EXPECT_EQ(a.cl->startDeferring.tv_usec, began.tv_usec);
    EXPECT_EQ(b.cl->startDeferring.tv_usec, 0);
    EXPECT_EQ(deferral_left_us(a.cl, s->deferUpdateTime, now), 0);

    const timeval later = {now.tv_sec, 7};
    start_deferrals_at(s, later);
    EXPECT_EQ(a.cl->startDeferring.tv_sec, began.tv_sec);
    process_events(s, 0);
    expect_screen(a);
    EXPECT_TRUE(nothing_to_read(b.fd));
}

}  // namespace
