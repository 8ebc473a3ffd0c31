// Screen geometry without an X server: blackout items and tile records,
// Xinerama holes and screen order, raw framebuffer strings and the
// reflector's raw string and password.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options.h"
#include "rawfb.h"
#include "reflect.h"
#include "scan.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "xinerama.h"
#include "xrandr.h"

namespace {

// A 1280x1024 unclipped screen and no display; put back afterwards.
class FbgeomScreen : public ::testing::Test {
protected:
    void SetUp() override {
        reset_options_for_tests();
        // The pointer is kept so TearDown can put it back; while it is null these tests work from
        // the size globals alone.
        saved_dpy_ = dpy;
        dpy = nullptr;
        wdpy_x = dpy_x = 1280;
        wdpy_y = dpy_y = 1024;
        coff_x = coff_y = 0;
    }
    void TearDown() override {
        dpy = saved_dpy_;
        // A new list is added to the blackouts already recorded, so the count has to go back to
        // zero between tests.
        blackouts = 0;
        blackout_ptr = 0;
        reset_options_for_tests();
    }
    Display *saved_dpy_ = nullptr;
};

TEST_F(FbgeomScreen, BlackoutItems) {
    // The result is 1 for a usable rectangle, 0 for one wholly off the screen and -1 for text that
    // does not parse. The clip offset is subtracted from the origin: 150-100 and 50-20 give
    // (50,30), and the far corner follows at (250,130).
    struct Case {
        const char *item;
        int cx, cy;  // clip offset
        int ok, x1, y1, x2, y2;
    } cases[] = {
        {"200x100+0+0", 0, 0, 1, 0, 0, 200, 100},
        {"1280x1024+0+0", 0, 0, 1, 0, 0, 1280, 1024},
        {"500x500+1000+900", 0, 0, 1, 1000, 900, 1280, 1024},  // clamped at the edges
        {"100x100+2000+0", 0, 0, 0, 0, 0, 0, 0},              // origin beyond the screen
        {"100x100+0+1100", 0, 0, 0, 0, 0, 0, 0},
        {"200x100+150+50", 100, 20, 1, 50, 30, 250, 130},     // moved into the clipped view
        {"junk", 0, 0, -1, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        coff_x = c.cx;
        coff_y = c.cy;
        blackout_t b{};
        const int ok = blackout_item_rect(c.item, &b);
        EXPECT_EQ(ok, c.ok) << c.item;
        // The corners are compared only for a usable rectangle; the other rows carry zeros as
        // fillers.
        if (ok == 1) {
            EXPECT_EQ(b.x1, c.x1) << c.item;
            EXPECT_EQ(b.y1, c.y1) << c.item;
            EXPECT_EQ(b.x2, c.x2) << c.item;
            EXPECT_EQ(b.y2, c.y2) << c.item;
        }
    }
}

TEST_F(FbgeomScreen, BlackoutListBuildsTileRecords) {
    // Tiles of 32 pixels divide the 1280x1024 screen exactly into 40 by 32, or 1280 records.
    tile_x = tile_y = 32;
    ntiles_x = 40;
    ntiles_y = 32;
    ntiles = ntiles_x * ntiles_y;
    tile_blackout_t *saved = tile_blackout;
    // The test swaps in a zeroed table of its own, so a tile that no rectangle touches reads as
    // cover 0 and count 0.
    tile_blackout = (tile_blackout_t *)calloc((size_t)ntiles, sizeof(tile_blackout_t));
    // Comma, space and tab all separate items. "noptr" sets blackout_ptr instead of adding a
    // rectangle and "junk" is skipped, which leaves two.
    blackout_str = strdup("noptr,200x100+0+0 junk\t30x100+210+0");
    initialize_blackouts_and_xinerama();

    EXPECT_EQ(blackouts, 2);
    EXPECT_EQ(blackout_ptr, 1);
    EXPECT_EQ(single_copytile, 1);
    EXPECT_EQ(do_copy_screen, 1);
    auto tile = [&](int col, int row) { return tile_blackout[col + row * ntiles_x]; };
    // The 200x100 rectangle fills columns 0..5 (up to x 192) and rows 0..2 (up to y 96), so those
    // tiles have cover 2. Column 6 spans 192..224 and is covered only up to 200, which makes it a
    // partial tile with cover 1.
    for (int row = 0; row <= 2; row++) {
        for (int col = 0; col <= 5; col++) EXPECT_EQ(tile(col, row).cover, 2) << col << "," << row;
        EXPECT_EQ(tile(6, row).cover, 1);
        EXPECT_EQ(tile(6, row).bo[0].x1, 192);
        EXPECT_EQ(tile(6, row).bo[0].x2, 200);
    }
    // Row 3 starts at y 96 and the rectangle ends at 100, so just its top four rows are blacked
    // out.
    for (int col = 0; col <= 6; col++) {
        EXPECT_EQ(tile(col, 3).cover, 1);
        EXPECT_EQ(tile(col, 3).bo[0].y2, 100);
    }
    EXPECT_EQ(tile(8, 3).cover, 0);
    EXPECT_EQ(tile(8, 3).count, 0);
    // Tile 6 holds pieces of both rectangles.
    EXPECT_EQ(tile(6, 0).count, 2);
    // The second rectangle spans x 210..240, so its piece in this tile is cut at the tile's right
    // edge, 224.
    EXPECT_EQ(tile(6, 0).bo[1].x1, 210);
    EXPECT_EQ(tile(6, 0).bo[1].x2, 224);

    free(tile_blackout);
    // The global must point at its earlier table again, since the test's own has just been freed.
    tile_blackout = saved;
    do_copy_screen = 0;
}

TEST_F(FbgeomScreen, TooManyBlackoutsStopAtOneHundred) {
    std::string list;
    // All 120 items are valid and on screen, so only the limit can stop the count at 100.
    for (int i = 0; i < 120; i++) list += "1x1+" + std::to_string(i) + "+0,";
    initialize_blackouts(list.c_str());
    EXPECT_EQ(blackouts, 100);
    // Xinerama holes come as a second list after a full one.
    initialize_blackouts("10x10+500+500,10x10+600+600");
    EXPECT_EQ(blackouts, 100);
}

TEST_F(FbgeomScreen, XineramaHolesAndScreenOrder) {
    XineramaScreenInfo two[] = {{0, 0, 0, 1280, 1024}, {1, 1280, 0, 1024, 768}};
    // The two screens stand side by side, 1280 + 1024 = 2304 wide. The second is only 768 high,
    // which leaves a hole 1024 wide and 1024-768 = 256 high at (1280,768).
    wdpy_x = dpy_x = 2304;
    EXPECT_EQ(xinerama_hole_list(two, 2), "1024x256+1280+768,");
    XineramaScreenInfo filled[] = {{0, 0, 0, 1152, 1024}, {1, 1152, 0, 1152, 1024}};
    EXPECT_EQ(xinerama_hole_list(filled, 2), "");

    struct Case {
        int which;
        const char *geom;  // nullptr: no such screen
    } cases[] = {{0, "1280x1024+0+0"}, {1, "1024x768+1280+0"}, {2, nullptr}, {-1, nullptr}};
    for (const Case &c : cases) {
        char out[64] = "";
        const int ok = xinerama_clip_geometry(two, 2, c.which, out, sizeof out);
        EXPECT_EQ(ok, c.geom ? 1 : 0) << c.which;
        if (c.geom) {
            EXPECT_STREQ(out, c.geom);
        }
    }
    // Listed right screen first: order is by distance of the origin, then index.
    XineramaScreenInfo swapped[] = {{0, 1280, 0, 1024, 768}, {1, 0, 0, 1280, 1024}, {2, 0, 0, 640, 480}};
    // Screens 1 and 2 both start at the origin and keep their index order; screen 0 starts 1280 to
    // the right and comes last although it is listed first.
    const char *order[] = {"1280x1024+0+0", "640x480+0+0", "1024x768+1280+0"};
    for (int i = 0; i < 3; i++) {
        char out[64] = "";
        ASSERT_EQ(xinerama_clip_geometry(swapped, 3, i, out, sizeof out), 1);
        EXPECT_STREQ(out, order[i]);
    }
}

TEST(FbgeomRawFb, SuffixesAreCutFromTheRight) {
    // rest is what must remain of the string once the suffixes are cut off in place. A row length
    // or offset that is not given reads as 0. Mask numbers are hexadecimal with or without 0x, so
    // 56 means 0x56, and one that needs more than 32 bits, such as 0x1ff000000, refuses the whole
    // string.
    struct Case {
        const char *in;
        int ok;
        const char *rest;
        int w, h, bits, row, offset;
        bool masks;
        unsigned long r, g, b;
    } cases[] = {
        {"map:/tmp/fb@800x600x32-3328:ff/ff00/ff0000+64", 1, "map:/tmp/fb", 800, 600, 32, 3328, 64, true, 0xff,
         0xff00, 0xff0000},
        {"shm:123@640x480x16:0xf800/0x07e0/0x001f", 1, "shm:123", 640, 480, 16, 0, 0, true, 0xf800, 0x7e0, 0x1f},
        {"map:/dev/zero@640x480x32", 1, "map:/dev/zero", 640, 480, 32, 0, 0, false, 0, 0, 0},
        {"file:/a@10x20x8:7/56/192", 1, "file:/a", 10, 20, 8, 0, 0, true, 0x7, 0x56, 0x192},
        // The offset is the last "+N": masks written after it stay masks.
        {"map:/tmp/fb@800x600x32-3328+64:ff/ff00/ff0000", 1, "map:/tmp/fb", 800, 600, 32, 3328, 64, true, 0xff,
         0xff00, 0xff0000},
        {"map:/tmp/fb", 0, nullptr, 0, 0, 0, 0, 0, false, 0, 0, 0},
        {"map:/tmp/fb@800x600", 0, nullptr, 0, 0, 0, 0, 0, false, 0, 0, 0},
        {"map:/tmp/fb@0x600x32", 0, nullptr, 0, 0, 0, 0, 0, false, 0, 0, 0},
        {"map:/tmp/fb@64x32x16:0xf800/0x07e0cccccccccccccc/0x001f", 0, nullptr, 0, 0, 0, 0, 0, false, 0, 0, 0},
        {"map:/tmp/fb@64x32x32:0x1ff000000/0xff00/0xff", 0, nullptr, 0, 0, 0, 0, 0, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        std::string s = c.in;
        raw_fb_geometry g;
        ASSERT_EQ(parse_raw_fb_suffixes(s, g), c.ok) << c.in;
        // A refused row has a null rest, and comparing a std::string with a null pointer is
        // undefined.
        if (!c.ok) continue;
        EXPECT_EQ(s, c.rest) << c.in;
        EXPECT_EQ(g.width, c.w) << c.in;
        EXPECT_EQ(g.height, c.h) << c.in;
        EXPECT_EQ(g.bits, c.bits) << c.in;
        EXPECT_EQ(g.row_length, c.row) << c.in;
        EXPECT_EQ(g.offset, c.offset) << c.in;
        EXPECT_EQ(g.have_masks, c.masks) << c.in;
        if (c.masks) {
            EXPECT_EQ(g.red, c.r) << c.in;
            EXPECT_EQ(g.green, c.g) << c.in;
            EXPECT_EQ(g.blue, c.b) << c.in;
        }
    }
}

TEST(FbgeomRawFb, ShorthandsAndSourceRows) {
    EXPECT_EQ(expand_raw_fb_shorthand("null"), "map:/dev/zero@640x480x32");
    // The words match in any letter case, and a string that is no shorthand comes back unchanged.
    EXPECT_EQ(expand_raw_fb_shorthand("NoneBig"), "map:/dev/zero@1024x768x32");
    EXPECT_EQ(expand_raw_fb_shorthand("rand"), "file:/dev/urandom@128x128x16");
    EXPECT_EQ(expand_raw_fb_shorthand("randhuge"), "file:/dev/urandom@1024x768x16");
    EXPECT_EQ(expand_raw_fb_shorthand("map:/x@1x1x8"), "map:/x@1x1x8");

    raw_fb_geometry g;
    g.width = 800;
    g.bits = 32;
    // A row is width * bits / 8, so 800 * 32 / 8 = 3200. With the flag set it counts three bytes a
    // pixel, 2400, and at 4 bits it is 400. A row length given in the string overrides the sum.
    EXPECT_EQ(raw_fb_source_row(g, false), 3200);
    EXPECT_EQ(raw_fb_source_row(g, true), 2400);
    g.bits = 4;
    EXPECT_EQ(raw_fb_source_row(g, false), 400);
    g.row_length = 3328;
    EXPECT_EQ(raw_fb_source_row(g, false), 3328);
}

TEST(FbgeomReflect, RawStringAndPassword) {
    // Each colour comes as a maximum and a shift, and its mask is the maximum shifted left: 255 <<
    // 16 gives 0xff0000. An empty or null last argument adds nothing, while a given one replaces
    // size, depth and masks alike.
    EXPECT_EQ(reflect_raw_string(1024, 768, 32, 255, 16, 255, 8, 255, 0, ""),
              "map:/dev/null@1024x768x32:0xff0000/0xff00/0xff");
    EXPECT_EQ(reflect_raw_string(320, 240, 32, 255, 0, 255, 8, 255, 16, nullptr),
              "map:/dev/null@320x240x32:0xff/0xff00/0xff0000");
    EXPECT_EQ(reflect_raw_string(1024, 768, 32, 255, 16, 255, 8, 255, 0, "800x600x16"), "map:/dev/null@800x600x16");

    // A file that cannot be opened leaves the whole argument, prefix included, as the password.
    EXPECT_EQ(reflect_password_from("file:/nonexistent/fbgeom"), "file:/nonexistent/fbgeom");
    EXPECT_EQ(reflect_password_from("plain"), "plain");
    // mkstemp writes the real name over the six X's, so this must be a writable array.
    char path[] = "/tmp/fbgeom_pwXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "secret\nsecond\n", 14), 14);
    close(fd);
    // Only the first line counts, and its newline is dropped.
    EXPECT_EQ(reflect_password_from((std::string("file:") + path).c_str()), "secret");
    unlink(path);
}

TEST(FbgeomReflect, CopyRectInsideTheClientFramebuffer) {
    // A 4x3 client framebuffer of 32-bit pixels numbered by position.
    rfbClient cl{};
    cl.width = 4;
    cl.height = 3;
    cl.format.bitsPerPixel = 32;
    uint32_t fb[12];
    auto fill = [&] {
        for (int i = 0; i < 12; i++) fb[i] = (uint32_t)i;
    };
    cl.frameBuffer = (uint8_t *)fb;

    // Overlapping copy one pixel right and down: rows and pixels run backwards.
    fill();
    vnc_reflect_got_copyrect(&cl, 0, 0, 3, 2, 1, 1);
    // The arguments are source x and y, width, height, then destination x and y. The rows 0 1 2
    // and 4 5 6 land one down and one right. Copying the upper row first would overwrite 5 and 6
    // before they were read, and the last row would end as 8 4 0 1.
    const uint32_t moved[12] = {0, 1, 2, 3, 4, 0, 1, 2, 8, 4, 5, 6};
    for (int i = 0; i < 12; i++) EXPECT_EQ(fb[i], moved[i]) << i;
    // And back up-left.
    fill();
    vnc_reflect_got_copyrect(&cl, 1, 1, 3, 2, 0, 0);
    const uint32_t back[12] = {5, 6, 7, 3, 9, 10, 11, 7, 8, 9, 10, 11};
    for (int i = 0; i < 12; i++) EXPECT_EQ(fb[i], back[i]) << i;

    // During a login panel the viewers get nothing, but the copy is made.
    fill();
    unixpw_in_progress = 1;
    vnc_reflect_got_copyrect(&cl, 1, 1, 3, 2, 0, 0);
    // Cleared before the checks, so that the global does not stay set for later code.
    unixpw_in_progress = 0;
    for (int i = 0; i < 12; i++) EXPECT_EQ(fb[i], back[i]) << i;

    // Rectangles reaching outside the framebuffer change nothing.
    const int outside[][6] = {{2, 0, 3, 1, 0, 0}, {0, 2, 1, 2, 0, 0}, {-1, 0, 1, 1, 0, 0},
                              {0, 0, 2, 2, 3, 0}, {0, 0, 0, 1, 1, 1}};
    for (const auto &r : outside) {
        fill();
        vnc_reflect_got_copyrect(&cl, r[0], r[1], r[2], r[3], r[4], r[5]);
        for (int i = 0; i < 12; i++) EXPECT_EQ(fb[i], (uint32_t)i) << r[0] << "," << r[1];
    }
}

TEST(FbgeomXrandr, KnownModes) {
    for (const char *m : {"default", "resize", "exit", "newfbsize"}) EXPECT_EQ(known_xrandr_mode((char *)m), 1) << m;
    // The match is exact: another letter case, a trailing space or an empty word is refused.
    for (const char *m : {"", "Default", "none", "resize "}) EXPECT_EQ(known_xrandr_mode((char *)m), 0) << m;
    EXPECT_EQ(known_xrandr_mode(nullptr), 0);
}

}  // namespace
