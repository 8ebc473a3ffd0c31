// The pixel cache's allocator on a fake window table, and the classing of
// X events read back from a private Xvfb.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ncache_alloc.h"
#include "ncache_driver.h"
#include "ncache_sched.h"
#include "ncache_table.h"
#include "options.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "unit_xvfb.h"
#include "userinput.h"
#include "util.h"
#include "wireframe.h"
#include "xevents.h"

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
        ncache0 = ncache_fb_bands = 0;
    }
    void layout(int W, int H, int n) {
        dpy_x = W;
        dpy_y = H;
        ncache = ncache0 = ncache_fb_bands = n;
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

// A private 320x240 Xvfb as the cache's display, an empty window table.
class NcacheEvents : public ::testing::Test {
protected:
    void SetUp() override {
        reset_options_for_tests();
        const std::string name = unit::start_xvfb(&pid, "320x240x24");
        ASSERT_FALSE(name.empty());
        d = XOpenDisplay(name.c_str());
        ASSERT_NE(d, nullptr);
        saved = dpy;
        saved_root = rootwin;
        saved_x = dpy_x;
        saved_y = dpy_y;
        dpy = d;
        rootwin = DefaultRootWindow(d);
        dpy_x = 320;
        dpy_y = 240;
        ncache = ncache0 = ncache_fb_bands = 2;
        reset_rect_regions();
        snapshot_cache_list(1, 0.0);
    }
    void TearDown() override {
        sched_clock = dnow;
        last_wireframe = 0.0;
        reset_rect_regions();
        snapshot_cache_list(1, 0.0);
        ncache = ncache0 = ncache_fb_bands = 0;
        dpy = saved;
        rootwin = saved_root;
        dpy_x = saved_x;
        dpy_y = saved_y;
        if (d) XCloseDisplay(d);
        unit::stop_xvfb(pid);
    }
    int entry(Window w, int x, int y, int width, int height, int map_state = IsViewable) {
        const int k = lookup_free_index();
        winattr_t &e = cache_list[k];
        e.win = w;
        e.x = x;
        e.y = y;
        e.width = width;
        e.height = height;
        e.map_state = map_state;
        invalidate_rects(e);
        return k;
    }
    // XPutBackEvent pushes to the front: callers put events in reverse.
    void put(int type, Window ev_window, Window w, int x = 0, int y = 0, int wd = 0, int ht = 0) {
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
    }
    Window real_window(int x, int y, int w, int h) {
        Window id = XCreateSimpleWindow(d, rootwin, x, y, (unsigned)w, (unsigned)h, 0, 0, 0);
        XMapWindow(d, id);
        XSync(d, False);
        return id;
    }
    pid_t pid = -1;
    Display *d = nullptr, *saved = nullptr;
    Window saved_root = None;
    int saved_x = 0, saved_y = 0;
};

// Events put back into the queue are classed as a pass would see them.
TEST_F(NcacheEvents, ReadEventsClassesKindsAndDropsOthers) {
    const int k = lookup_free_index();
    cache_list[k].win = 0x555;
    cache_list[k].x = cache_list[k].y = 10;
    cache_list[k].width = 50;
    cache_list[k].height = 40;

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
}

// Window managers that park windows off screen: far moves are classed by
// where they start and end; near moves, resizes and windows with a map or
// unmap of their own in the pass are not.
TEST_F(NcacheEvents, OldStyleScanClassesFarMoves) {
    struct Case {
        Window w;
        int x0, y0, map_state;  // in the table, 50x40
        int x1, y1, w1;         // in the event
        int kind;               // 0: not classed
    };
    const Case cases[] = {
        {0x501, 10, 10, IsViewable, 2010, 10, 50, CE_OLDWM_UNMAP},
        {0x502, 10, 100, IsViewable, 10, 100 + 240, 50, CE_OLDWM_UNMAP},  // just below the screen
        {0x503, -1000, 10, IsViewable, 20, 20, 50, CE_OLDWM_MAP},
        {0x504, -1000, 0, IsViewable, 2000, 0, 50, CE_OLDWM_MOVE},         // off screen to off screen
        {0x505, 10, 10, IsUnmapped, 2010, 10, 50, CE_OLDWM_UNMAPPED},
        {0x506, 10, 10, IsViewable, 200, 150, 50, 0},                      // less than a screen
        {0x507, 10, 10, IsViewable, 2010, 10, 60, 0},                      // resized too
        {0x508, 10, 10, IsViewable, 2010, 10, 50, 0},                      // also unmapped
    };
    for (const Case &c : cases) entry(c.w, c.x0, c.y0, 50, 40, c.map_state);
    put(UnmapNotify, 0x508, 0x508);
    for (int i = (int)(sizeof cases / sizeof cases[0]) - 1; i >= 0; i--) {
        const Case &c = cases[i];
        put(ConfigureNotify, c.w, c.w, c.x1, c.y1, c.w1, 40);
    }
    ev_store(0, 0);
    int n = 0;
    read_events(&n);
    ASSERT_EQ(n, 9);
    const int unmaps = n_UN, maps = n_MN;
    std::vector<int> kind;
    EXPECT_EQ(old_wm_scan(n, kind), 5);
    for (int i = 0; i < 8; i++) {
        const Case &c = cases[i];
        EXPECT_EQ(kind[(size_t)i], c.kind) << std::hex << c.w;
        if (c.kind) {
            EXPECT_TRUE(ev_lookup(c.w, c.kind)) << std::hex << c.w;
        }
        EXPECT_EQ(Ev_unmap[i], c.kind == CE_OLDWM_UNMAP ? c.w : (Window)0) << std::hex << c.w;
        EXPECT_EQ(Ev_map[i], c.kind == CE_OLDWM_MAP ? c.w : (Window)0) << std::hex << c.w;
    }
    EXPECT_EQ(n_UN, unmaps + 2);
    EXPECT_EQ(n_MN, maps + 1);
}

double fake_now = 0.0;
double fake_clock(void) { return fake_now; }

// The scheduler on a clock of the test's: a scheduled window is saved once
// it is 0.55 s old (later while windows come and go), a wireframe move
// empties the schedule, a window gone without a word leaves the table at
// the next 60 s check, and the background atom is looked for every 5 s.
TEST_F(NcacheEvents, SchedulerOnItsOwnClock) {
    sched_clock = fake_clock;
    ev_store(0, 0);  // no pass counts
    fake_now = dnow() + 1.0e6;  // ahead of every real stamp
    const double T = fake_now;
    auto at = [&](double t) {
        fake_now = T + t;
        int did = 0;
        check_sched(1, &did);
        return did;
    };
    const Window a = real_window(10, 10, 120, 80), gone = real_window(150, 10, 100, 100);
    const int ia = entry(a, 10, 10, 120, 80), ig = entry(gone, 150, 10, 100, 100);
    cache_list[ia].vis_state = VisibilityUnobscured;
    cache_list[ig].vis_state = VisibilityFullyObscured;  // the sweeps leave it alone
    at(0.0);  // the first call checks the table and sweeps
    ASSERT_EQ(cache_list[ia].win, a);
    ASSERT_EQ(cache_list[ig].win, gone);
    EXPECT_EQ(cache_list[ia].selectinput, 1);

    struct Step {
        double t;
        int busy;            // the pass mapped a window
        bool saved, queued;  // after the step
    };
    cache_list[ia].bs_time = 0.0;
    schedule_bs(a);
    const Step steps[] = {
        {0.2, 0, false, true},   // within 0.3 s of the last run
        {0.4, 0, false, true},   // 0.4 s old
        {0.8, 1, false, true},   // old enough, but windows were mapped: waits
        {1.2, 0, false, true},   // 0.4 s since it was put back
        {1.6, 0, true, false},
    };
    for (const Step &s : steps) {
        n_MN = s.busy;
        const int did = at(s.t);
        n_MN = 0;
        EXPECT_EQ(cache_list[ia].bs_time > 0.0, s.saved) << s.t;
        EXPECT_EQ(sched_bs[0] == a, s.queued) << s.t;
        if (s.saved) {
            EXPECT_EQ(did, 1);
        }
    }

    // A wireframe move empties the schedule.
    cache_list[ia].bs_time = 0.0;
    schedule_bs(a);
    last_wireframe = T + 1.5;
    at(2.0);
    EXPECT_EQ(sched_bs[0], (Window)0);
    at(4.0);
    EXPECT_EQ(cache_list[ia].bs_time, 0.0);
    last_wireframe = 0.0;  // the sweeps may run again

    // Destroyed behind the cache's back: kept until the 60 s check.
    XDestroyWindow(d, gone);
    XSync(d, False);
    at(30.0);
    EXPECT_EQ(cache_list[ig].win, gone);
    at(60.5);
    EXPECT_EQ(cache_list[ig].win, (Window)0);
    EXPECT_EQ(cache_list[ia].win, a);

    // The background atom, made after the start, is found at the next 5 s
    // lookup; the refill mark is cleared.
    atom_XROOTPMAP_ID = None;
    at(61.0);
    XInternAtom(d, "_XROOTPMAP_ID", False);
    XSync(d, False);
    at(62.0);
    EXPECT_EQ(atom_XROOTPMAP_ID, (Atom)None);
    at(66.5);
    EXPECT_NE(atom_XROOTPMAP_ID, (Atom)None);
    EXPECT_EQ(got_XROOTPMAP_ID, 0.0);
    atom_XROOTPMAP_ID = None;
    sched_clear();
}

}  // namespace
