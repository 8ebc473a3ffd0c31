// The tile scan, polling images and XDAMAGE ring against a private Xvfb.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cleanup.h"
#include "options.h"
#include "scan.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "unit_xvfb.h"
#include "xdamage.h"
#include "xinerama.h"

namespace {

// Does nothing; its address serves as a marker that tells whether a guarded read put the previous
// handler back.
int sentinel_handler(Display *, XErrorEvent *) { return 0; }

// One Xvfb serves the whole suite, while each test gets its own connection, framebuffer and
// polling images. The code under test works on globals, so SetUp and TearDown set and clear them
// by hand.
class ChangesTiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_name = unit::start_xvfb(&xvfb_pid); }
    static void TearDownTestSuite() { unit::stop_xvfb(xvfb_pid); }

    void SetUp() override {
        // start_xvfb's failure shows up as an empty name, and the assertion then keeps the test
        // body from running.
        ASSERT_FALSE(display_name.empty()) << "Xvfb did not start";
        reset_options_for_tests();
        dpy = XOpenDisplay(display_name.c_str());
        ASSERT_NE(dpy, nullptr);
        scr = DefaultScreen(dpy);
        rootwin = window = RootWindow(dpy, scr);
        default_visual = DefaultVisual(dpy, scr);
        depth = DefaultDepth(dpy, scr);
        bpp = 32;
        // Screen and watched window start out the same size; later tests change the window alone.
        dpy_x = wdpy_x = 640;
        dpy_y = wdpy_y = 480;
        take_naps = 0;
        use_xdamage = 0;
        main_bytes_per_line = dpy_x * 4;
        main_fb = (char *)calloc((size_t)main_bytes_per_line * dpy_y, 1);
        // The root window outlives each test's connection, so it is painted black to match the
        // zeroed framebuffer.
        fill(0, 0, dpy_x, dpy_y, 0);
    }
    void TearDown() override {
        // The shared segments are released while the display is still open, so this has to come
        // before XCloseDisplay.
        clean_shm(0);
        free_tiles();
        free(main_fb);
        main_fb = nullptr;
        XSetErrorHandler(nullptr);
        XCloseDisplay(dpy);
        dpy = nullptr;
        subwin = 0;
        xrandr = 0;
        reset_options_for_tests();
    }
    // using_shm must be set before the images are created. A failed assertion in here only leaves
    // this helper, not the calling test.
    void start_polling(int shm) {
        using_shm = shm;
        initialize_tiles();
        initialize_polling_images();
        XSync(dpy, False);  // the server attaches the segments before any is removed
        ASSERT_NE(scanline, nullptr);
    }
    // The closing XSync waits until the server has drawn, so a scan right after it sees the new
    // pixels.
    void fill(int x, int y, int w, int h, unsigned long pixel) {
        GC gc = XCreateGC(dpy, rootwin, 0, nullptr);
        XSetForeground(dpy, gc, pixel);
        XFillRectangle(dpy, rootwin, gc, x, y, (unsigned)w, (unsigned)h);
        XFreeGC(dpy, gc);
        XSync(dpy, False);
    }
    // The top byte of a 32-bit pixel carries no colour here and is masked off before comparing.
    uint32_t fb(int x, int y) { return ((uint32_t *)(main_fb + (size_t)y * main_bytes_per_line))[x] & 0xffffff; }
    bool fb_rect_is(int x, int y, int w, int h, uint32_t v) {
        for (int j = y; j < y + h; j++)
            for (int i = x; i < x + w; i++)
                if (fb(i, j) != v) return false;
        return true;
    }

    static pid_t xvfb_pid;
    static std::string display_name;
};

pid_t ChangesTiles::xvfb_pid = -1;
std::string ChangesTiles::display_name;

TEST_F(ChangesTiles, SharedSegmentsAreOwnerOnly) {
    start_polling(1);
    ASSERT_NE(scanline_shm.shmid, -1) << "the scanline image is in shared memory";
    // tile_row_shm is indexed by run length in tiles, starting at 1, so these are the shortest and
    // the longest run. A 640-pixel screen has 640 / 32 = 20 tiles across.
    for (int id : {scanline_shm.shmid, fullscreen_shm.shmid, tile_row_shm[1].shmid, tile_row_shm[ntiles_x].shmid}) {
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        // The mode field also carries status flags such as SHM_DEST, so the permission bits are
        // masked out first.
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u) << "segment " << id;
        // Marked for removal once attached: a killed server leaves none behind.
        EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST) << "segment " << id;
    }
    EXPECT_EQ(tile_shm_count, ntiles_x);
}

TEST_F(ChangesTiles, OnetileMakesOneRunImage) {
    // Must be set before start_polling, which decides how many run images to create.
    single_copytile = 1;
    start_polling(0);
    EXPECT_EQ(tile_shm_count, 1);
    EXPECT_NE(tile_row[1], nullptr);
    EXPECT_EQ(tile_row[2], nullptr);
}

// A change across a tile border is found and copied whole in one pass: the
// scanline hits one tile and the edge strips pull in the other.
TEST_F(ChangesTiles, EdgeStripsPullInTheNeighbour) {
    for (int shm : {0, 1}) {
        SCOPED_TRACE(shm ? "shm" : "plain");
        start_polling(shm);
        // Takes the baseline, so that the fill below is the only difference a scan can find.
        ASSERT_EQ(copy_screen(), 0);
        fill(40, 30, 2, 4, 0xff0000);  // rows 30..33: tiles (1,0) and (1,1)
        int found = 0;
        // A single pass may miss the changed rows, so up to 33 are allowed, one more than the 32
        // rows of a tile. Stopping at the first non-zero result means that the checks see the work
        // of one pass; a negative result stops the loop too and fails the assertion.
        for (int pass = 0; pass < 33 && !found; pass++) found = scan_for_updates(0);
        ASSERT_GT(found, 0);
        // Tiles are numbered row by row: (1,0) is 1 and (1,1) is 1 + 20 = 21.
        EXPECT_TRUE(tile_copied[1] && tile_copied[1 + ntiles_x]);
        EXPECT_TRUE(fb_rect_is(40, 30, 2, 4, 0xff0000));
        EXPECT_TRUE(fb_rect_is(38, 28, 2, 8, 0) && fb_rect_is(42, 28, 2, 8, 0));
        // Region bounds are relative to the tile and inclusive: screen columns 40 and 41 in the
        // tile starting at 32 become 8 and 9. The change goes on below row 31, hence bot_diff here
        // and top_diff in the tile underneath.
        const region_t &top = tile_region[1];
        EXPECT_EQ(top.first_line, 30);
        EXPECT_EQ(top.last_line, 31);
        EXPECT_EQ(top.first_x, 8);
        EXPECT_EQ(top.last_x, 9);
        EXPECT_EQ(top.bot_diff, 1);
        EXPECT_EQ(tile_region[1 + ntiles_x].top_diff, 1);
        // SetUp does not run between rounds, so the screen is blackened and the images freed here.
        // main_fb keeps the old red until the next copy_screen overwrites it.
        fill(40, 30, 2, 4, 0);
        clean_shm(0);
        free_tiles();
    }
}

// A change at a tile's right edge makes the run reader take the next tile.
TEST_F(ChangesTiles, RightEdgeContinuesTheRun) {
    start_polling(0);
    ASSERT_EQ(copy_screen(), 0);
    // Columns 62 to 101 take the last two pixels of tile 1, all of tile 2 (64 to 95) and the first
    // six of tile 3.
    fill(62, 0, 40, 32, 0x00ff00);  // from the right edge of tile 1 through tile 3
    int found = 0;
    for (int pass = 0; pass < 33 && !found; pass++) found = scan_for_updates(0);
    ASSERT_GT(found, 0);
    EXPECT_TRUE(fb_rect_is(62, 0, 40, 32, 0x00ff00));
    EXPECT_TRUE(fb_rect_is(102, 0, 4, 32, 0));
}

// Edge strips wider than a tile (the remote control takes any width) are
// compared inside the tile only.
TEST_F(ChangesTiles, FuzzWiderThanATileStaysInsideIt) {
    // Wider than the 32-pixel tile. In the first tile, a strip that reached left of its own tile
    // would start before the beginning of main_fb.
    tile_fuzz = 40;
    start_polling(0);
    ASSERT_EQ(copy_screen(), 0);
    fill(0, 0, 40, 4, 0xff0000);  // a run of two tiles from the screen's first byte
    int found = 0;
    for (int pass = 0; pass < 33 && !found; pass++) found = scan_for_updates(0);
    ASSERT_GT(found, 0);
    EXPECT_TRUE(fb_rect_is(0, 0, 40, 4, 0xff0000));
    fill(0, 0, 40, 4, 0);
}

// Guarded reads put the previous X error handler back, after a good read
// and after a trapped one.
TEST_F(ChangesTiles, GuardedReadsRestoreTheErrorHandler) {
    start_polling(0);
    xrandr = 1;
    XSetErrorHandler(sentinel_handler);
    EXPECT_EQ(copy_screen(), 0);
    fill(0, 0, 8, 8, 0xffffff);
    // No early stop: all 33 passes run, so a handler left behind by any of them is caught below.
    for (int pass = 0; pass < 33; pass++) scan_for_updates(0);
    EXPECT_TRUE(fb_rect_is(0, 0, 8, 8, 0xffffff));
    // XSetErrorHandler returns the handler it replaces, so installing the same one again reads the
    // current handler without changing it.
    EXPECT_EQ(XSetErrorHandler(sentinel_handler), sentinel_handler);

    // A read past the edge of the exported window is trapped (BadMatch).
    Window w = XCreateSimpleWindow(dpy, rootwin, 0, 0, 64, 64, 0, 0, 0);
    // A window must be viewable before its pixels can be read, so it is mapped and the server
    // given time to act.
    XMapWindow(dpy, w);
    XSync(dpy, False);
    subwin = window = w;
    // dpy_x and dpy_y stay at 640x480, so a whole-screen copy asks for more than the 64x64 window
    // holds.
    wdpy_x = wdpy_y = 64;
    EXPECT_EQ(copy_screen(), -1);
    EXPECT_EQ(XSetErrorHandler(sentinel_handler), sentinel_handler);
    subwin = 0;
    window = rootwin;
    XDestroyWindow(dpy, w);
}

// A pass that ends on a failed read (the bottom rows of the watched window
// have left the screen) still sends the tiles it had already copied: the
// next pass finds no difference there.
TEST_F(ChangesTiles, TilesCopiedBeforeAFailedReadAreSent) {
    for (int shm : {0, 1}) {
        SCOPED_TRACE(shm ? "shared memory" : "plain reads");
        start_polling(shm);
        ASSERT_EQ(copy_screen(), 0);
        int argc = 0;
        rfbScreenInfoPtr s = rfbGetScreen(&argc, nullptr, dpy_x, dpy_y, 8, 3, 4);
        ASSERT_NE(s, nullptr);
        s->frameBuffer = main_fb;
        screen = s;
        rfb_fb = main_fb;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The client sits on one end of a socket pair and is put straight into the normal state
        // without a handshake. It is here for its modifiedRegion, which records what would be
        // sent.
        rfbClientPtr cl = rfbNewClient(s, sv[0]);
        ASSERT_NE(cl, nullptr);
        cl->state = rfbClientRec::RFB_NORMAL;

        // Placed 10 rows down at full screen height, so window rows 470 to 479 lie below the
        // screen and cannot be read.
        Window w = XCreateSimpleWindow(dpy, rootwin, 0, 10, (unsigned)dpy_x, (unsigned)dpy_y, 0, 0, 0);
        XMapWindow(dpy, w);
        XSync(dpy, False);
        subwin = window = w;
        GC gc = XCreateGC(dpy, w, 0, nullptr);
        XSetForeground(dpy, gc, 0xff0000);
        XFillRectangle(dpy, w, gc, 0, 0, 32, 32);          // the first row of tiles
        // Rows 448 to 469, the visible part of the last tile row. The change can be seen there,
        // but copying the full tile down to row 479 fails.
        XFillRectangle(dpy, w, gc, 0, dpy_y - 32, 32, 22);  // the last row, cut by the screen edge
        XFreeGC(dpy, gc);
        XSync(dpy, False);
        // A new client starts with the whole screen marked; without emptying that, the check below
        // would pass whatever the scan did.
        sraRgnMakeEmpty(cl->modifiedRegion);

        // The loop watches the pixels rather than the return value, because the pass of interest
        // ends in a failure.
        for (int pass = 0; pass < 33 && !fb_rect_is(0, 0, 32, 32, 0xff0000); pass++) scan_for_updates(0);
        EXPECT_TRUE(fb_rect_is(0, 0, 32, 32, 0xff0000));
        sraRegion *tile = sraRgnCreateRect(0, 0, 32, 32);
        // Nothing is left of the tile only if the modified region covers all of it; extra marked
        // area does no harm.
        sraRgnSubtract(tile, cl->modifiedRegion);
        EXPECT_TRUE(sraRgnEmpty(tile)) << "the copied tile was never marked";
        sraRgnDestroy(tile);

        subwin = 0;
        window = rootwin;
        XDestroyWindow(dpy, w);
        XSync(dpy, False);
        screen = nullptr;
        rfb_fb = nullptr;
        // main_fb belongs to the fixture, so the borrowed pointer is dropped before the screen is
        // cleaned up.
        s->frameBuffer = nullptr;
        rfbScreenCleanup(s);
        close(sv[1]);
        fill(0, 0, dpy_x, dpy_y, 0);
        memset(main_fb, 0, (size_t)main_bytes_per_line * dpy_y);
        clean_shm(0);
        free_tiles();
    }
}

class ChangesDamage : public ::testing::Test {
protected:
    void SetUp() override {
        reset_options_for_tests();
        // These tests need no X server: damage is fed in by hand through collect_non_X_xdamage.
        dpy = nullptr;
        xdamage_present = 1;
        use_xdamage = 1;
        dpy_x = 640;
        dpy_y = 480;
        initialize_tiles();
    }
    void TearDown() override {
        use_xdamage = 0;
        initialize_xdamage();
        free_tiles();
        xdamage_present = 0;
        clipshift = 0;
        coff_x = coff_y = 0;
        reset_options_for_tests();
    }
};

TEST_F(ChangesDamage, ReportsAreRememberedForTheRingLength) {
    xdamage_memory = 0.5;
    initialize_xdamage();
    // A call with -1 values and a final 0 stands for a pass without a report: it moves the ring on
    // and empties the slot it reaches.
    collect_non_X_xdamage(-1, -1, -1, -1, 0);
    collect_non_X_xdamage(10, 40, 100, 10, 1);
    // 0 means that the row has damage and must be read, 1 that it can be skipped. The report
    // covers rows 40 to 49.
    EXPECT_EQ(xdamage_hint_skip(45), 0);
    EXPECT_EQ(xdamage_hint_skip(100), 1);
    for (int i = 0; i < 16; i++) collect_non_X_xdamage(-1, -1, -1, -1, 0);
    EXPECT_EQ(xdamage_hint_skip(45), 0) << "17 slots: still remembered after 16 passes";
    // The 17th pass comes round to the slot that held the report and clears it.
    collect_non_X_xdamage(-1, -1, -1, -1, 0);
    EXPECT_EQ(xdamage_hint_skip(45), 1);

    // The arguments are corners with exclusive ends, so this is row 200 alone.
    sraRegionPtr r = sraRgnCreateRect(0, 200, 10, 201);
    add_region_xdamage(r);
    sraRgnDestroy(r);
    // The added region lives one pass less than the collected report: it survives 15 passes and
    // goes with the 16th.
    for (int i = 0; i < 15; i++) collect_non_X_xdamage(-1, -1, -1, -1, 0);
    EXPECT_EQ(xdamage_hint_skip(200), 0) << "an added region lands in the slot emptied last";
    collect_non_X_xdamage(-1, -1, -1, -1, 0);
    EXPECT_EQ(xdamage_hint_skip(200), 1);
}

TEST_F(ChangesDamage, OnlySmallReportsAreTrusted) {
    // A limit of 0 trusts any size here. Area is not the only test: 100x100 is 10000, below 20000,
    // yet it is refused.
    const struct {
        int w, h, max_area, trusted;
    } cases[] = {{100, 40, 20000, 1}, {100, 41, 20000, 1}, {100, 100, 20000, 0},
                 {200, 150, 20000, 0}, {200, 150, 0, 1}};
    for (const auto &c : cases) {
        xdamage_max_area = c.max_area;
        // Marks and count add up across calls, so they are cleared for each case.
        memset(tile_has_xdamage_diff, 0, (size_t)ntiles);
        xdamage_tile_count = 0;
        EXPECT_EQ(record_desired_xdamage_rect(0, 0, c.w, c.h), c.trusted) << c.w << "x" << c.h;
        EXPECT_EQ(xdamage_tile_count > 0, c.trusted == 1);
    }
    xdamage_max_area = 20000;
    memset(tile_has_xdamage_diff, 0, (size_t)ntiles);
    record_desired_xdamage_rect(0, 0, 100, 40);
    // 99 / 32 = 3 and 39 / 32 = 1 give the last column and row, so tile 23 is marked, while tiles
    // 4 and 40, just outside, are not.
    EXPECT_EQ(tile_has_xdamage_diff[3 + ntiles_x], 1);  // columns 0..3, rows 0..1
    EXPECT_EQ(tile_has_xdamage_diff[4], 0);
    EXPECT_EQ(tile_has_xdamage_diff[2 * ntiles_x], 0);
}

TEST_F(ChangesDamage, ClipShiftsReports) {
    clipshift = 1;
    coff_x = coff_y = 100;
    dpy_x = 400;
    dpy_y = 300;
    // The tiles were laid out for 640x480 in SetUp and have to be rebuilt for the 400x300 clip.
    initialize_tiles();
    initialize_xdamage();
    collect_non_X_xdamage(-1, -1, -1, -1, 0);
    // Rows 50 to 149 of the full screen become -50 to 49 after subtracting the offset, leaving 0
    // to 49. The next report lands at 500, outside the clip, and adds nothing.
    collect_non_X_xdamage(50, 50, 100, 100, 1);
    collect_non_X_xdamage(600, 600, 10, 10, 1);
    EXPECT_EQ(xdamage_hint_skip(0), 0);
    EXPECT_EQ(xdamage_hint_skip(49), 0);
    EXPECT_EQ(xdamage_hint_skip(50), 1);
}

}  // namespace
