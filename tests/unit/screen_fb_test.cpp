// Framebuffer pieces that need no X server: raw framebuffer reads, the
// -clip rectangle, the -padgeom padding framebuffer and pixel sizes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "scan.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "xwrappers.h"

namespace {

// Raw framebuffer state for one test, put back afterwards.
class ScreenRawFb : public ::testing::Test {
protected:
    // Everything the copy code reads from globals gets a known value here. With raw_fb_addr null
    // and raw_fb_fd at -1 no source is chosen yet: a memory test sets the address, and the file
    // test sets the descriptor together with raw_fb_seek.
    void SetUp() override {
        reset_options_for_tests();
        raw_fb_str = strdup("test");
        raw_fb = (char *)1;  // a marker: "serving a raw framebuffer"
        raw_fb_addr = nullptr;
        raw_fb_seek = 0;
        raw_fb_fd = -1;
        raw_fb_offset = 0;
        raw_fb_native_bpp = 0;
        clipshift = 0;
        coff_x = coff_y = 0;
        dpy = nullptr;
    }
    void TearDown() override {
        // The marker is cleared and not freed, because address 1 was never allocated.
        raw_fb = nullptr;
        raw_fb_addr = nullptr;
        raw_fb_seek = 0;
        // Descriptor 0 is valid, so the test is >= 0; -1 means the test opened no file.
        if (raw_fb_fd >= 0) close(raw_fb_fd);
        raw_fb_fd = -1;
        raw_fb_native_bpp = 0;
        // Plain free() on the data and then on the struct matches how image() builds them without
        // a display.
        for (XImage *i : images_) {
            free(i->data);
            free(i);
        }
        reset_options_for_tests();
    }
    // Returns a zeroed image that the fixture owns, so tests must not free it. A stride of 0 is
    // passed in, and bytes_per_line is read back to size the buffer: depth 24 and 10x2 give 40
    // bytes a line, 80 in all.
    XImage *image(int depth_, int w, int h) {
        XImage *i = XCreateImage_wr(nullptr, nullptr, depth_, ZPixmap, 0, nullptr, w, h, 32, 0);
        i->data = (char *)calloc((size_t)i->bytes_per_line * h, 1);
        images_.push_back(i);
        return i;
    }
    std::vector<XImage *> images_;
};

TEST_F(ScreenRawFb, ImagesWithoutXServer) {
    // The depths sit on both sides of each step: 8 stays at 8 bits while 9 needs 16, 16 stays
    // while 17 needs 24, and 23 fits 24 bits while a true 24 takes 32.
    struct Case {
        int depth;
        int bpp;
    } cases[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 24}, {23, 24}, {24, 32}, {32, 32}};
    for (const Case &c : cases) {
        XImage *i = image(c.depth, 10, 2);
        EXPECT_EQ(i->bits_per_pixel, c.bpp) << c.depth;
        // Lines are packed with no rounding to the 32-bit pad passed in: depth 17 gives 10 * 24 /
        // 8 = 30 bytes, not 32.
        EXPECT_EQ(i->bytes_per_line, 10 * c.bpp / 8) << c.depth;
        EXPECT_EQ(i->bitmap_unit, -1) << "the program frees it itself";
    }
}

TEST_F(ScreenRawFb, Packed24BitSourceIsWidened) {
    std::vector<unsigned char> src = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
    raw_fb_addr = (char *)src.data();
    // Two source pixels of 3 bytes each. The destination line is 8 bytes, so source and
    // destination advance at different rates.
    raw_fb_bytes_per_line = 6;
    xform24to32 = 1;
    bpp = 32;
    XImage *dst = image(24, 2, 2);
    copy_raw_fb(dst, 0, 0, 2, 2);
    const unsigned char want[] = {'a', 'b', 'c', 0, 'd', 'e', 'f', 0, 'g', 'h', 'i', 0, 'j', 'k', 'l', 0};
    EXPECT_EQ(memcmp(dst->data, want, sizeof want), 0);
}

TEST_F(ScreenRawFb, FourBitCgaColours) {
    setenv("RAWFB_CGA", "1", 1);
    // Pixels packed from the low bits: 6 then 15.
    std::vector<unsigned char> src = {(unsigned char)(6 | (15 << 4))};
    raw_fb_addr = (char *)src.data();
    raw_fb_native_bpp = 4;
    wdpy_x = 2;
    bpp = 8;
    // An 8-bit pixel with red in bits 0-2, green in bits 3-5 and blue in bits 6-7. Colour 6
    // becomes red 7*2/3 = 4 and green 7/3 = 2, which is 4 | 2<<3 = 0x14; colour 15 becomes 7 |
    // 7<<3 | 3<<6 = 0xff.
    main_red_max = 7, main_green_max = 7, main_blue_max = 3;
    main_red_shift = 0, main_green_shift = 3, main_blue_shift = 6;
    XImage *dst = image(8, 2, 1);
    copy_raw_fb(dst, 0, 0, 2, 1);
    const unsigned char v6 = (unsigned char)dst->data[0], v15 = (unsigned char)dst->data[1];
    EXPECT_EQ(v6 & 7, 4) << "red two thirds of 7";
    EXPECT_EQ((v6 >> 3) & 7, 2) << "green one third of 7";
    EXPECT_EQ((v6 >> 6) & 3, 0) << "no blue";
    EXPECT_EQ(v15, 0xff) << "all maxima";
    // The environment belongs to the whole process, so the setting would otherwise carry into
    // later tests. The checks above are EXPECTs, so a failed one still gets here.
    unsetenv("RAWFB_CGA");
}

TEST_F(ScreenRawFb, ShortFileLeavesUnreadLinesAlone) {
    char path[] = "/tmp/tamrel-rawfb-XXXXXX";
    raw_fb_fd = mkstemp(path);
    ASSERT_GE(raw_fb_fd, 0);
    // The unlinked file lives on until TearDown closes the descriptor, so nothing is left in /tmp.
    unlink(path);
    // Two lines of 4 pixels at 16 bits; the image has three.
    const unsigned short lines[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(write(raw_fb_fd, lines, sizeof lines), (ssize_t)sizeof lines);
    // The write left the file position at the end, byte 16, so the copy has to position itself
    // before it reads.
    raw_fb_seek = 1;
    raw_fb_bytes_per_line = 8;
    bpp = 16;
    XImage *dst = image(16, 4, 3);
    // A nonzero fill tells a line that was never written from one overwritten with zeros.
    memset(dst->data, 0xee, (size_t)dst->bytes_per_line * 3);
    copy_raw_fb(dst, 0, 0, 4, 3);
    EXPECT_EQ(memcmp(dst->data, lines, sizeof lines), 0);
    for (int i = 0; i < dst->bytes_per_line; i++) {
        EXPECT_EQ((unsigned char)dst->data[2 * dst->bytes_per_line + i], 0xee) << i;
    }
}

TEST_F(ScreenRawFb, MemorySourceHonoursClipAndOffset) {
    // 4x3 pixels of 8 bits, 2 header bytes, clip 2x2+1+1.
    std::vector<unsigned char> src = {0xaa, 0xbb, 0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};
    // The first pixel wanted is at 2 header bytes + 1 line * 4 + 1 column = index 7, value 11. The
    // next line starts its clip at index 11, value 21.
    raw_fb_addr = (char *)src.data();
    raw_fb_offset = 2;
    raw_fb_bytes_per_line = 4;
    bpp = 8;
    wdpy_x = cdpy_x = 4;
    clipshift = 1;
    coff_x = coff_y = 1;
    XImage *dst = image(8, 2, 2);
    copy_raw_fb(dst, 0, 0, 2, 2);
    EXPECT_EQ((unsigned char)dst->data[0], 11);
    EXPECT_EQ((unsigned char)dst->data[1], 12);
    EXPECT_EQ((unsigned char)dst->data[dst->bytes_per_line], 21);
    EXPECT_EQ((unsigned char)dst->data[dst->bytes_per_line + 1], 22);
}

TEST(ScreenGeometry, ClipRectangles) {
    // Sizes are cut at the window edge (1600 - 1500 = 100) and negative offsets count from the far
    // edge (640 - 100 = 540, 480 - 50 = 430). A rectangle that is refused leaves clipshift at 0
    // and the full size.
    struct Case {
        const char *clip;
        int win_w, win_h;
        int shift, w, h, x, y;
    } cases[] = {
        {"640x480+1500+0", 1600, 1200, 1, 100, 480, 1500, 0},
        {"100x50+10+20", 640, 480, 1, 100, 50, 10, 20},
        {"100x50-0-0", 640, 480, 1, 100, 50, 540, 430},
        {"100x100+700+10", 640, 480, 0, 640, 480, 0, 0},  // outside: the whole window
        {"bogus", 640, 480, 0, 640, 480, 0, 0},
    };
    for (const Case &c : cases) {
        reset_options_for_tests();
        clip_str = strdup(c.clip);
        // Both pairs are set again for each case because initialize_clipshift shrinks dpy_x and
        // dpy_y.
        wdpy_x = dpy_x = c.win_w;
        wdpy_y = dpy_y = c.win_h;
        initialize_clipshift();
        EXPECT_EQ(clipshift, c.shift) << c.clip;
        EXPECT_EQ(dpy_x, c.w) << c.clip;
        EXPECT_EQ(dpy_y, c.h) << c.clip;
        EXPECT_EQ(coff_x, c.x) << c.clip;
        EXPECT_EQ(coff_y, c.y) << c.clip;
    }
    reset_options_for_tests();
}

TEST(ScreenGeometry, BitsPerColour) {
    // The expected values fit a third of the depth, rounded down and held between 1 and 8: 16
    // gives 5, 32 gives 8 instead of 10, and 2 gives 1 instead of 0.
    const int table[][2] = {{8, 2}, {15, 5}, {16, 5}, {24, 8}, {32, 8}, {12, 4}, {1, 1}, {2, 1}};
    for (auto &row : table) EXPECT_EQ(guess_bits_per_color(row[0]), row[1]) << row[0];
}

TEST(ScreenGeometry, ScaledLength) {
    EXPECT_EQ(scale_round(1000, 1.0 / 3), 333);
    // 3 * 0.1 would round to 0; a scaled length is at least 1.
    EXPECT_EQ(scale_round(3, 0.1), 1);
    EXPECT_EQ(scale_round(640, 0.5), 320);
}

// The padding framebuffer handed to the library for new viewers.
TEST(ScreenPadding, SizesAreCheckedAndBounded) {
    rfbScreenInfoPtr saved = screen;
    screen = rfbGetScreen(nullptr, nullptr, 64, 48, 8, 3, 4);
    ASSERT_NE(screen, nullptr);
    bpp = 32;
    // Sizes below 5 are raised to 5 and minus signs are dropped. 4294967302 is 2^32 + 6, so a
    // parser that wrapped at 32 bits would take it for a plausible 6.
    struct Case {
        const char *geom;
        bool installed;
        int w, h;
    } cases[] = {
        {"3x2", true, 5, 5},        {"-100x-80", true, 100, 80}, {"1600x1200", true, 1600, 1200},
        {"65536x10", false, 0, 0},  {"10x4294967302", false, 0, 0}, {"2147483647x2147483647", false, 0, 0},
        {"wide", false, 0, 0},      {"", false, 0, 0},
    };
    for (const Case &c : cases) {
        free(fake_fb);
        fake_fb = nullptr;
        // The size goes back to 64x48 before each case, so a refused geometry shows up as an
        // unchanged width.
        screen->width = 64;
        screen->height = 48;
        install_padded_fb((char *)c.geom);
        EXPECT_EQ(fake_fb != nullptr, c.installed) << c.geom;
        if (c.installed) {
            EXPECT_EQ(screen->width, c.w) << c.geom;
            EXPECT_EQ(screen->height, c.h) << c.geom;
            EXPECT_EQ(screen->frameBuffer, fake_fb) << c.geom;
        } else {
            EXPECT_EQ(screen->width, 64) << c.geom;
        }
    }
    // The screen and fake_fb point at the same buffer, so the screen lets go of it before it is
    // freed.
    screen->frameBuffer = nullptr;
    free(fake_fb);
    fake_fb = nullptr;
    rfbScreenCleanup(screen);
    screen = saved;
    bpp = 0;
}

TEST(ScreenChain, SharedBuffersAreFreedOnce) {
    main_fb = (char *)malloc(64);
    // Two names for one allocation: free_old_fb has to notice the alias, free it once and still
    // clear both pointers. rot_fb is an allocation of its own.
    rfb_fb = main_fb;
    cmap8to24_fb = nullptr;
    rot_fb = (char *)malloc(64);
    snap_fb = nullptr;
    raw_fb = (char *)1;  // a marker, not a buffer
    free_old_fb();  // a double free or freeing the marker would abort under ASan
    EXPECT_EQ(main_fb, nullptr);
    EXPECT_EQ(rfb_fb, nullptr);
    EXPECT_EQ(rot_fb, nullptr);
    EXPECT_EQ(raw_fb, nullptr);
}

}  // namespace
