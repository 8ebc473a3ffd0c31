// The pixel cache's allocator on a fake window table, and the classing of
// X events read back from a private Xvfb.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ncache_alloc.h"
#include "ncache_table.h"
#include "options.h"
#include "tamrel_defs.h"
#include "unit_xvfb.h"
#include "userinput.h"

namespace {

class NcacheAlloc : public ::testing::Test {
protected:
    void SetUp() override {
        reset_options_for_tests();
        setenv("RAND_SEED", "7", 1);
        saved_x = dpy_x;
        saved_y = dpy_y;
    }
    void TearDown() override {
        reset_rect_regions();
        if (zero_rects) sraRgnMakeEmpty(zero_rects);
        snapshot_cache_list(1, 0.0);
        dpy_x = saved_x;
        dpy_y = saved_y;
        ncache = 0;
        ncache0 = 0;
    }
    void layout(int W, int H, int n) {
        dpy_x = W;
        dpy_y = H;
        ncache = ncache0 = n;
        reset_rect_regions();
        snapshot_cache_list(1, 0.0);
    }
    int entry(Window w, int width, int height) {
        const int i = lookup_free_index();
        cache_list[i].win = w;
        cache_list[i].width = width;
        cache_list[i].height = height;
        invalidate_rects(cache_list[i]);
        return i;
    }
    // No two backing-store rectangles overlap, each lies in one odd band,
    // and each save-under is it moved down one screen.
    void expect_consistent() {
        for (int i = 0; i < cache_list_num; i++) {
            const winattr_t &a = cache_list[i];
            if (a.bs_x < 0) continue;
            const int b = get_bs_n(a.bs_y);
            ASSERT_GE(b, 1) << i;
            EXPECT_LE(a.bs_y + a.bs_h, (b + 1) * dpy_y) << i;
            EXPECT_LE(a.bs_x + a.bs_w, dpy_x) << i;
            EXPECT_EQ(a.su_x, a.bs_x);
            EXPECT_EQ(a.su_y, a.bs_y + dpy_y);
            for (int j = i + 1; j < cache_list_num; j++) {
                const winattr_t &c = cache_list[j];
                if (c.bs_x < 0) continue;
                const bool meet = a.bs_x < c.bs_x + c.bs_w && c.bs_x < a.bs_x + a.bs_w && a.bs_y < c.bs_y + c.bs_h &&
                                  c.bs_y < a.bs_y + a.bs_h;
                EXPECT_FALSE(meet) << i << " and " << j;
            }
        }
    }
    int saved_x = 0, saved_y = 0;
};

TEST_F(NcacheAlloc, BandOfAStoreRow) {
    layout(100, 50, 4);
    const int cases[][2] = {{0, -1}, {49, -1}, {50, 1}, {99, 1}, {100, -1}, {150, 3}, {199, 3}, {200, -1}, {260, -1}};
    for (const auto &c : cases) EXPECT_EQ(get_bs_n(c[0]), c[1]) << c[0];
    ncache = 0;
    EXPECT_EQ(get_bs_n(60), -1);
}

struct FitCase {
    int n, w, h;
    int ok;
    int bs_x;  // expected placement, -2 for any
    const char *why;
};

TEST_F(NcacheAlloc, PlacementAndRefusals) {
    const int W = 400, H = 300;
    const FitCase cases[] = {
        {4, 100, 80, 1, 0, "first free corner of band 1"},
        {4, 400, 300, 0, -2, "the whole screen: BIG1"},
        {4, 401, 10, 0, -2, "wider than the screen: BIG1"},
        {2, 300, 200, 0, -2, "over 45% with two bands: BIG2"},
        {2, 160, 100, 1, 240, "over 10% with two bands: right edge"},
        {6, 150, 100, 1, 0, "big1 with six bands skips band 1"},
    };
    for (const FitCase &c : cases) {
        layout(W, H, c.n);
        const int i = entry(0x100, c.w, c.h);
        EXPECT_EQ(find_rect(i, 10, 10, c.w, c.h), c.ok) << c.why;
        if (!c.ok) continue;
        if (c.bs_x != -2) {
            EXPECT_EQ(cache_list[i].bs_x, c.bs_x) << c.why;
        }
        if (c.n == 6) {
            EXPECT_EQ(get_bs_n(cache_list[i].bs_y), 3) << c.why;
        } else {
            EXPECT_EQ(cache_list[i].bs_y, H) << c.why;
        }
        EXPECT_EQ(cache_list[i].su_y, cache_list[i].bs_y + H);
    }
}

TEST_F(NcacheAlloc, FullStoreExpiresOrForcesAndStaysConsistent) {
    layout(480, 240, 2);
    const int before = fr_EXPIREt + fr_FORCEt;
    for (int k = 0; k < 40; k++) {
        const int i = entry(0x200 + k, 100, 100);
        ASSERT_EQ(find_rect(i, 0, 0, 100, 100), 1) << k;
        cache_list[i].bs_time = 1000.0 + k;
        expect_consistent();
    }
    EXPECT_GT(fr_EXPIREt + fr_FORCEt, before);
    int held = 0;
    for (int i = 0; i < cache_list_num; i++) held += cache_list[i].bs_x >= 0;
    EXPECT_LE(held, 8);  // band 1 holds at most eight 100x100 places
    EXPECT_GE(held, 4);
}

TEST_F(NcacheAlloc, AGivenBackRectangleReusedInOnePassIsNotBlackened) {
    layout(400, 300, 4);
    const int a = entry(0x300, 120, 90);
    ASSERT_EQ(find_rect(a, 0, 0, 120, 90), 1);
    const int ax = cache_list[a].bs_x, ay = cache_list[a].bs_y;
    ASSERT_EQ(free_rect(a), 1);
    EXPECT_EQ(cache_list[a].bs_x, -1);
    ASSERT_NE(zero_rects, nullptr);
    EXPECT_FALSE(sraRgnEmpty(zero_rects));
    const int b = entry(0x301, 120, 90);
    ASSERT_EQ(find_rect(b, 0, 0, 120, 90), 1);
    EXPECT_EQ(cache_list[b].bs_x, ax);
    EXPECT_EQ(cache_list[b].bs_y, ay);
    EXPECT_TRUE(sraRgnEmpty(zero_rects));
}

TEST_F(NcacheAlloc, TinyScreensEndTheGridSearch) {
    layout(40, 20, 2);
    for (int k = 0; k < 12; k++) {
        const int i = entry(0x400 + k, 6, 5);
        find_rect(i, 0, 0, 6, 5);
        expect_consistent();
    }
    SUCCEED();
}

TEST_F(NcacheAlloc, BandCountIsCappedAndEven) {
    const int cases[][2] = {{0, 0}, {3, 4}, {10, 10}, {62, 62}, {63, 62}, {80, 62}};
    for (const auto &c : cases) EXPECT_EQ(ncache_limit(c[0]), c[1]) << c[0];
}

// Events put back into the queue are classed as a pass would see them.
TEST(NcacheEvents, ReadEventsClassesKindsAndDropsOthers) {
    reset_options_for_tests();
    pid_t pid;
    const std::string name = unit::start_xvfb(&pid, "320x240x24");
    ASSERT_FALSE(name.empty());
    Display *d = XOpenDisplay(name.c_str());
    ASSERT_NE(d, nullptr);
    Display *saved = dpy;
    const Window saved_root = rootwin;
    dpy = d;
    rootwin = DefaultRootWindow(d);
    dpy_x = 320;
    dpy_y = 240;
    ncache = ncache0 = 2;
    snapshot_cache_list(1, 0.0);
    const int k = lookup_free_index();
    cache_list[k].win = 0x555;
    cache_list[k].x = cache_list[k].y = 10;
    cache_list[k].width = 50;
    cache_list[k].height = 40;

    auto put = [&](int type, Window ev_window, Window w, int x = 0, int y = 0, int wd = 0, int ht = 0) {
        XEvent e{};
        e.type = type;
        e.xany.display = d;
        e.xany.window = ev_window;
        switch (type) {
        case CreateNotify: e.xcreatewindow.window = w; break;
        case MapNotify: e.xmap.window = w; break;
        case UnmapNotify: e.xunmap.window = w; break;
        case GravityNotify: e.xgravity.window = w; break;
        case ConfigureNotify:
            e.xconfigure.window = w;
            e.xconfigure.x = x;
            e.xconfigure.y = y;
            e.xconfigure.width = wd;
            e.xconfigure.height = ht;
            break;
        default: break;
        }
        XPutBackEvent(d, &e);
    };
    // XPutBackEvent pushes to the front: put them in reverse.
    put(ConfigureNotify, 0x777, 0x777, 1, 1, 5, 5);      // not in the table
    put(ConfigureNotify, 0x555, 0x555, 10, 10, 60, 40);  // a resize
    put(UnmapNotify, 0x555, 0x555);
    put(GravityNotify, rootwin, 0x555);                  // another kind on the root: dropped
    put(MapNotify, rootwin, 0x666);                      // a map seen on the root
    put(CreateNotify, rootwin, 0x666);
    ev_store(0, 0);
    int n = 0;
    read_events(&n);
    EXPECT_EQ(n, 5);
    EXPECT_TRUE(ev_lookup(0x666, CE_CREATE));
    EXPECT_TRUE(ev_lookup(0x666, CE_MAP));
    EXPECT_TRUE(ev_lookup(0x555, CE_UNMAP));
    EXPECT_TRUE(ev_lookup(0x555, CE_CONFIG));
    EXPECT_TRUE(ev_lookup(0x555, CE_CONFIG_SIZE));
    EXPECT_FALSE(ev_lookup(0x555, CE_CONFIG_STACK));
    EXPECT_TRUE(ev_lookup(0x777, CE_CONFIG));
    EXPECT_FALSE(ev_lookup(0x777, CE_CONFIG_POS));
    EXPECT_FALSE(ev_lookup(0x777, CE_CONFIG_SIZE));
    EXPECT_EQ(n_CN, 2);
    EXPECT_EQ(n_UN, 1);
    EXPECT_EQ(n_ON_sz, 1);
    EXPECT_EQ(Ev_unmap[2], (Window)0x555);
    EXPECT_STREQ(Etype(ConfigureNotify), "ConfigureNotify");
    EXPECT_STREQ(MState(IsViewable), "IsViewable");

    snapshot_cache_list(1, 0.0);
    ncache = ncache0 = 0;
    dpy = saved;
    rootwin = saved_root;
    XCloseDisplay(d);
    unit::stop_xvfb(pid);
}

}  // namespace
