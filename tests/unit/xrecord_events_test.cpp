// The scroll recorder's intake on made-up RECORD data: CopyArea and
// ConfigureWindow requests of windows on a private Xvfb become scroll
// events, and malformed or unfitting requests are dropped.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/recordconst.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "tamrel_defs.h"
#include "unit_xvfb.h"
#include "xrecord.h"
#include "xrecord_events.h"

namespace {

// Requests are built in memory and handed straight to the recorder, never sent to the server. The
// windows they name are real, because events carry window geometry. One Xvfb serves the whole
// suite, while each test opens its own connection and gets a fresh 600x424 window at (100,100).
class XrecordEvents : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_name = unit::start_xvfb(&xvfb_pid, "1024x768x24"); }
    static void TearDownTestSuite() { unit::stop_xvfb(xvfb_pid); }
    void SetUp() override {
        ASSERT_FALSE(display_name.empty()) << "Xvfb did not start";
        reset_options_for_tests();
        dpy = XOpenDisplay(display_name.c_str());
        ASSERT_NE(dpy, nullptr);
        scr = DefaultScreen(dpy);
        rootwin = RootWindow(dpy, scr);
        top_ = XCreateSimpleWindow(dpy, rootwin, 100, 100, 600, 424, 0, 0, 0);
        XMapWindow(dpy, top_);
        // The server must have processed the creation and mapping before a record refers to the
        // window.
        XSync(dpy, False);
        // A later connection to the same server may be given the same window ids, so cached
        // attributes from the previous test could describe the wrong window.
        clear_attr_cache();
        scr_ev_cnt = 0;
        cw_event_idx = 0;
        xrecording = 1;
        // Records count only when their closure carries this number; the tests pass seq(7) to
        // match it.
        xrecord_seq = 7;
    }
    void TearDown() override {
        XDestroyWindow(dpy, top_);
        XCloseDisplay(dpy);
        dpy = nullptr;
        xrecording = 0;
    }

    // One recorded request: the words of its body as the client sent them.
    struct Rec {
        // Holds the request bytes together with the header that points at them. The pointer from
        // get() is good only while this object lives and `bytes` is not resized.
        std::vector<unsigned char> bytes;
        XRecordInterceptData d{};
        // Fills the header anew on each call, so a test can resize `bytes` first and have the new
        // length reported. data_len counts 4-byte units: a 28-byte CopyArea gives 7.
        XRecordInterceptData *get(int category = XRecordFromClient) {
            d.id_base = 0x400000;
            d.server_time = 123456;
            d.category = category;
            d.data = bytes.data();
            d.data_len = bytes.size() / 4;
            return &d;
        }
    };
    static Rec copy_area(Window src, Window dst, int sx, int sy, int dx, int dy, int w, int h) {
        xCopyAreaReq q{};
        q.reqType = X_CopyArea;
        q.length = sz_xCopyAreaReq / 4;
        q.srcDrawable = (CARD32)src;
        q.dstDrawable = (CARD32)dst;
        q.srcX = (INT16)sx;
        q.srcY = (INT16)sy;
        q.dstX = (INT16)dx;
        q.dstY = (INT16)dy;
        q.width = (CARD16)w;
        q.height = (CARD16)h;
        Rec r;
        r.bytes.resize(sizeof q);
        memcpy(r.bytes.data(), &q, sizeof q);
        return r;
    }
    // Values must be listed in mask bit order: x, y, width, height. The length field is three
    // header words plus one per value, so four values make 7 words, 28 bytes.
    static Rec configure(Window win, unsigned mask, std::vector<int> vals) {
        xConfigureWindowReq q{};
        q.reqType = X_ConfigureWindow;
        q.window = (CARD32)win;
        q.mask = (CARD16)mask;
        q.length = (CARD16)(3 + vals.size());
        Rec r;
        r.bytes.resize(sz_xConfigureWindowReq + 4 * vals.size());
        memcpy(r.bytes.data(), &q, sz_xConfigureWindowReq);
        for (size_t i = 0; i < vals.size(); i++) {
            // Each value takes a full 32-bit word, so negative positions such as -20 keep their
            // sign.
            int32_t v = vals[i];
            memcpy(r.bytes.data() + sz_xConfigureWindowReq + 4 * i, &v, 4);
        }
        return r;
    }
    // The number itself travels in the pointer; it is not an address and must not be dereferenced.
    static XPointer seq(int s) { return (XPointer)(intptr_t)s; }

    static pid_t xvfb_pid;
    static std::string display_name;
    Window top_ = None;
};

pid_t XrecordEvents::xvfb_pid = -1;
std::string XrecordEvents::display_name;

TEST_F(XrecordEvents, CopyAreaScrollsBecomeEventsWithTheirBareStrip) {
    // Scroll up by 16 rows inside the window body (below a 24-row strip).
    Rec r = copy_area(top_, top_, 0, 40, 0, 24, 600, 384);
    record_CA(seq(7), r.get());
    ASSERT_EQ(scr_ev_cnt, 1);
    const scroll_event_t &e = scr_ev[0];
    EXPECT_EQ(e.win, top_);
    EXPECT_EQ(e.dx, 0);
    // Destination minus source: 24 - 40 = -16, so a negative dy means upwards.
    EXPECT_EQ(e.dy, -16);
    // Positions are in root coordinates and describe the destination: 100 + 0 and 100 + 24.
    EXPECT_EQ(e.x, 100);
    EXPECT_EQ(e.y, 124);
    EXPECT_EQ(e.w, 600);
    EXPECT_EQ(e.h, 384);
    EXPECT_EQ(e.win_w, 600);
    EXPECT_EQ(e.win_h, 424);
    // The bottom 16 rows of the source are left bare.
    EXPECT_EQ(e.new_x, 100);
    // The source starts at root row 100 + 40 = 140 and ends before 524, so its last 16 rows begin
    // at 508.
    EXPECT_EQ(e.new_y, 140 + 384 - 16);
    EXPECT_EQ(e.new_w, 600);
    EXPECT_EQ(e.new_h, 16);
    // The server time of 123456 milliseconds is reported in seconds.
    EXPECT_DOUBLE_EQ(e.t, 123.456);
}

TEST_F(XrecordEvents, CopyAreaGates) {
    // Placed at (50,60) inside the top window, its origin is (150,160) on the root.
    Window other = XCreateSimpleWindow(dpy, top_, 50, 60, 300, 300, 0, 0, 0);
    XMapWindow(dpy, other);
    XSync(dpy, False);
    struct Case {
        const char *what;
        Rec r;
        int closure;
        int category;
        bool swapped;
        int events;
    };
    // The first two rows pin the size limit from both sides. A copy that moves nothing still makes
    // an event, while one that moves both ways does not. The child row must stay last, because the
    // checks after the loop read the event it leaves in scr_ev[0].
    std::vector<Case> cases = {
        {"200x300 is watched", copy_area(top_, top_, 0, 10, 0, 0, 200, 300), 7, XRecordFromClient, false, 1},
        {"200x299 is not", copy_area(top_, top_, 0, 10, 0, 0, 200, 299), 7, XRecordFromClient, false, 0},
        {"both offsets", copy_area(top_, top_, 5, 10, 0, 0, 300, 300), 7, XRecordFromClient, false, 0},
        {"no move", copy_area(top_, top_, 0, 0, 0, 0, 300, 300), 7, XRecordFromClient, false, 1},
        {"an earlier enabling", copy_area(top_, top_, 0, 10, 0, 0, 300, 300), 6, XRecordFromClient, false, 0},
        {"from the server", copy_area(top_, top_, 0, 10, 0, 0, 300, 300), 7, XRecordFromServer, false, 0},
        {"swapped bytes", copy_area(top_, top_, 0, 10, 0, 0, 300, 300), 7, XRecordFromClient, true, 0},
        {"a pixmap", copy_area(0x12345678, 0x12345678, 0, 10, 0, 0, 300, 300), 7, XRecordFromClient, false, 0},
        {"into a child", copy_area(top_, other, 50, 70, 0, 0, 300, 300), 7, XRecordFromClient, false, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from zero puts each accepted event in slot 0.
        scr_ev_cnt = 0;
        XRecordInterceptData *d = c.r.get(c.category);
        d->client_swapped = c.swapped;
        record_CA(seq(c.closure), d);
        EXPECT_EQ(scr_ev_cnt, c.events);
    }
    // Into the child at its origin: 50,70 of the parent lands at 50,60, so up by 10.
    EXPECT_EQ(scr_ev[0].dy, -10);
    EXPECT_EQ(scr_ev[0].y, 100 + 60);
    // A short request is not read past its end.
    Rec shortr = copy_area(top_, top_, 0, 10, 0, 0, 300, 300);
    // Cuts the 28 bytes to 12, so data_len is 3 words although the request's own length field
    // still says 7.
    shortr.bytes.resize(12);
    scr_ev_cnt = 0;
    record_CA(seq(7), shortr.get());
    EXPECT_EQ(scr_ev_cnt, 0);
    // The 129th event waits for the consumer.
    Rec r = copy_area(top_, top_, 0, 10, 0, 0, 300, 300);
    // Only the count is set to full; the request would otherwise be accepted, so an unchanged
    // count shows that it was dropped for lack of room.
    scr_ev_cnt = SCR_EV_MAX;
    record_CA(seq(7), r.get());
    EXPECT_EQ(scr_ev_cnt, SCR_EV_MAX);
    XDestroyWindow(dpy, other);
}

TEST_F(XrecordEvents, ThreeConfigureWindowsScrollAChild) {
    Window child = XCreateSimpleWindow(dpy, top_, 0, 0, 400, 500, 0, 0, 0);
    XMapWindow(dpy, child);
    XSync(dpy, False);
    // The pattern is grow, move, shrink back: height 500 to 520, y from 0 to -20, then height 500
    // again. Together they amount to a scroll by -20, which can be recognised only when the third
    // request arrives.
    const unsigned XY = CWX | CWY, ALL = CWX | CWY | CWWidth | CWHeight;
    Rec a = configure(child, ALL, {0, 0, 400, 520});
    Rec b = configure(child, XY, {0, -20});
    Rec c = configure(child, ALL, {0, -20, 400, 500});
    record_CW(seq(7), a.get());
    record_CW(seq(7), b.get());
    EXPECT_EQ(scr_ev_cnt, 0);
    record_CW(seq(7), c.get());
    ASSERT_EQ(scr_ev_cnt, 1);
    EXPECT_EQ(scr_ev[0].dx, 0);
    EXPECT_EQ(scr_ev[0].dy, -20);
    // A completed triple empties the history, so its requests cannot be counted again in the next
    // one.
    EXPECT_EQ(cw_event_idx, 0);

    // Mask rules: X with Width alone is dropped; Y, Width, Height are read in that order.
    Rec bad = configure(child, CWX | CWWidth, {1, 2});
    record_CW(seq(7), bad.get());
    EXPECT_EQ(cw_event_idx, 0);
    // Without CWX in the mask the first value, -5, belongs to y, and x is marked absent.
    Rec ywh = configure(child, CWY | CWWidth | CWHeight, {-5, 300, 200});
    record_CW(seq(7), ywh.get());
    ASSERT_EQ(cw_event_idx, 1);
    EXPECT_EQ(cw_events[0].x, CW_ABSENT);
    EXPECT_EQ(cw_events[0].y, -5);
    EXPECT_EQ(cw_events[0].w, 300);
    EXPECT_EQ(cw_events[0].h, 200);
    // A request shorter than its mask says leaves the missing values absent.
    Rec cut = configure(child, ALL, {1, 2});
    // Two values make 20 bytes in all, while the mask announces four: x and y are present, width
    // and height are not.
    cut.bytes.resize(sz_xConfigureWindowReq + 8);
    record_CW(seq(7), cut.get());
    ASSERT_EQ(cw_event_idx, 2);
    EXPECT_EQ(cw_events[1].w, CW_ABSENT);
    // The start of the data forgets the history.
    Rec start;
    // This record has no bytes at all; its category alone must clear the two entries held so far.
    record_CW(seq(7), start.get(XRecordStartOfData));
    EXPECT_EQ(cw_event_idx, 0);
    XDestroyWindow(dpy, child);
}

}  // namespace
