// The -scale and -rotate parsers, the rotation maps, the resampler, the
// full-screen strip count and the link classes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "rates.h"
#include "scan.h"
#include "screen.h"
#include "tamrel_defs.h"

namespace {

// One -scale argument with the results expected from it. w_in and h_in are the screen size, set
// for the pixel-size forms and 0 for the others: 800x600 on a 1024x768 screen gives 800/1024 =
// 600/768 = 0.78125.
struct ScaleCase {
    const char *arg;
    int w_in, h_in;
    double fx, fy;
    // scaling is 0 when the factor is 1. blend is 1 unless nb (0) or fb (2) is given. numer and
    // denom hold 3 and 4 for both "3/4" and "0.75", and are 0 for the two-factor and pixel-size
    // forms.
    int scaling, blend, nomult4, pad, interpolate, numer, denom;
};

const ScaleCase kScale[] = {
    {"1/2", 0, 0, 0.5, 0.5, 1, 1, 0, 0, 0, 1, 2},
    {"0.75", 0, 0, 0.75, 0.75, 1, 1, 0, 0, 0, 3, 4},
    {"3/4:nb", 0, 0, 0.75, 0.75, 1, 0, 0, 0, 0, 3, 4},
    {"2:fb,n4,pad,in", 0, 0, 2.0, 2.0, 1, 2, 1, 1, 1, 2, 1},
    {"0.5x0.25", 0, 0, 0.5, 0.25, 1, 1, 0, 0, 0, 0, 0},
    {"800x600", 1024, 768, 0.78125, 0.78125, 1, 1, 0, 0, 0, 0, 0},
    {"640x400", 1024, 768, 0.625, 400.0 / 768, 1, 1, 0, 0, 0, 0, 0},
    {"1", 0, 0, 1.0, 1.0, 0, 1, 0, 0, 0, 1, 1},
    {"1.0", 0, 0, 1.0, 1.0, 0, 1, 0, 0, 0, 0, 0},
};

class ChangesScale : public ::testing::Test {
protected:
    // Parsing and the tests below write global options such as scaling_copyrect, so each test
    // begins from reset values.
    void SetUp() override { reset_options_for_tests(); }
};

TEST_F(ChangesScale, ParsesEveryForm) {
    for (const auto &c : kScale) {
        SCOPED_TRACE(c.arg);
        std::string s = c.arg;
        double fx = 0, fy = 0;
        // The -1 start values match no expected result, so an output that the parser leaves unset
        // fails its check.
        int sc = -1, blend = -1, n4 = -1, pad = -1, in = -1, numer = -1, denom = -1;
        parse_scale_string(s.data(), &fx, &fy, &sc, &blend, &n4, &pad, &in, &numer, &denom, c.w_in, c.h_in);
        EXPECT_DOUBLE_EQ(fx, c.fx);
        EXPECT_DOUBLE_EQ(fy, c.fy);
        EXPECT_EQ(sc, c.scaling);
        EXPECT_EQ(blend, c.blend);
        EXPECT_EQ(n4, c.nomult4);
        EXPECT_EQ(pad, c.pad);
        EXPECT_EQ(in, c.interpolate);
        EXPECT_EQ(numer, c.numer);
        EXPECT_EQ(denom, c.denom);
    }
}

// cr and nocr report through the global scaling_copyrect, not an out-parameter. The second parse
// starts from the 0 left by the first, which proves that cr sets the flag itself.
TEST_F(ChangesScale, CopyrectSubOptions) {
    double fx, fy;
    int a, b, c, d, e, f, g;
    std::string s = "1/2:nocr";
    parse_scale_string(s.data(), &fx, &fy, &a, &b, &c, &d, &e, &f, &g, 0, 0);
    EXPECT_EQ(scaling_copyrect, 0);
    s = "1/2:cr";
    parse_scale_string(s.data(), &fx, &fy, &a, &b, &c, &d, &e, &f, &g, 0, 0);
    EXPECT_EQ(scaling_copyrect, 1);
}

// Wraps the parse in one call for the death test. The outputs are dropped, as these arguments are
// expected to end the process inside the parser.
void parse_only(const char *arg, int w_in, int h_in) {
    std::string s = arg;
    double fx, fy;
    int a, b, d, e, f, g, h;
    parse_scale_string(s.data(), &fx, &fy, &a, &b, &d, &e, &f, &g, &h, w_in, h_in);
}

// Bad values end the program with status 1: zero, negative, tiny or absurd
// factors and sizes never reach the scaler.
TEST_F(ChangesScale, BadValuesEndTheProgram) {
    struct Bad {
        const char *arg;
        int w_in, h_in;
        // A regular expression searched for in the child's stderr, so a leading part of the
        // message is enough.
        const char *msg;
    } bad[] = {
        {"0/1", 0, 0, "invalid -scale arg: 0/1"},
        {"1/0", 0, 0, "invalid -scale arg: 1/0"},
        {"-1/2", 0, 0, "invalid -scale arg"},
        {"0.005", 0, 0, "-scale factor too small"},
        {"abc", 0, 0, "invalid -scale arg: abc"},
        {"0x600", 1024, 768, "invalid -scale arg: 0x600"},
        {"-800x600", 1024, 768, "invalid -scale arg"},
        {"800x-6", 1024, 768, "invalid -scale arg"},
        {"1x600", 1024, 768, "-scale factor too small"},
        {"0.5x0.0", 0, 0, "-scale factor too small"},
        {"-0.5x0.5", 0, 0, "-scale factor too small"},
        {"500", 0, 0, "invalid -scale arg: 500"},
        {"99000x600", 1024, 768, "invalid -scale arg"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.arg);
        // The parse runs in a child process, so its exit leaves the test program running and the
        // remaining rows are still tried.
        EXPECT_EXIT(parse_only(c.arg, c.w_in, c.h_in),
                    ::testing::ExitedWithCode(1), c.msg);
    }
}

// The mode comes back both as the return value and through the pointer, and both must agree.
// Unknown words, including an upper-case X, give mode 0, while -90, +270 and 270 share mode 7.
TEST_F(ChangesScale, RotateWords) {
    const struct {
        const char *word;
        int mode;
    } words[] = {{"", 0},     {"0", 0},    {"x", 1},    {"y", 2},   {"xy", 3},   {"yx", 3},
                 {"+180", 3}, {"-180", 3}, {"180", 3},  {"+90", 4}, {"90", 4},   {"+90x", 5},
                 {"90x", 5},  {"+90y", 6}, {"90y", 6},  {"-90", 7}, {"+270", 7}, {"270", 7},
                 {"45", 0},   {"X", 0}};
    for (const auto &w : words) {
        std::string s = w.word;
        int m = -1;
        EXPECT_EQ(parse_rotate_string(s.data(), &m), w.mode) << w.word;
        EXPECT_EQ(m, w.mode) << w.word;
    }
}

// Every mode maps a point and back again; the 90-degree case of an 800x600
// screen lands (0, 0) at (599, 0).
TEST_F(ChangesScale, RotationMapsRoundTrip) {
    scaling = 0;
    dpy_x = 800;
    dpy_y = 600;
    // Flips count from the last pixel: mode 1 takes x = 5 to 800 - 5 - 1 = 794, and mode 2 takes y
    // = 7 to 600 - 7 - 1 = 592. Modes 4 to 7 swap the axes, so in mode 6 the point (5, 7) becomes
    // (592, 794).
    const struct {
        int mode, x, y, xo, yo;
    } maps[] = {{0, 5, 7, 5, 7},     {1, 5, 7, 794, 7},   {2, 5, 7, 5, 592},   {3, 5, 7, 794, 592},
                {4, 0, 0, 599, 0},   {5, 5, 7, 7, 5},     {6, 5, 7, 592, 794}, {7, 5, 7, 7, 794}};
    for (const auto &m : maps) {
        rotating = m.mode;
        // Modes 0 to 3 keep width and height as they are; the others exchange them. The flag has
        // to be kept in step with rotating by hand.
        rotating_same = m.mode <= 3;
        int xo, yo, xb, yb;
        rotate_coords(m.x, m.y, &xo, &yo, -1, -1);
        EXPECT_EQ(xo, m.xo) << m.mode;
        EXPECT_EQ(yo, m.yo) << m.mode;
        rotate_coords_inverse(xo, yo, &xb, &yb, -1, -1);
        EXPECT_EQ(xb, m.x) << m.mode;
        EXPECT_EQ(yb, m.y) << m.mode;
    }
    // Both are globals, so they go back to the unrotated state for whatever runs next.
    rotating = 0;
    rotating_same = 1;
}

TEST_F(ChangesScale, RotatesACursorImage) {
    // 3x2 image of 1-byte pixels: rows "abc" / "def".
    char src[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    char dst[6] = {};
    rotating = 4;  // +90: (x, y) -> (Dy - y - 1, x); rows of Dy bytes
    rotating_same = 0;
    // 'a' at (0, 0) goes to (2 - 0 - 1, 0) = (1, 0), byte 1, and 'd' at (0, 1) goes to byte 0. The
    // turned image has three rows of two bytes, "da", "eb" and "fc", although the literal below is
    // split in threes.
    rotate_curs(dst, src, 3, 2, 1);
    EXPECT_EQ(std::string(dst, 6), "dae" "bfc");
    rotating = 3;
    rotating_same = 1;
    // A half turn keeps the 3x2 shape and simply reverses the order of the six pixels.
    rotate_curs(dst, src, 3, 2, 1);
    EXPECT_EQ(std::string(dst, 6), "fedcba");
    rotating = 0;
}

// w is the row length in pixels, not bytes, unlike the strides passed to scale_rect.
uint32_t px(const std::vector<uint32_t> &b, int w, int x, int y) { return b[(size_t)y * w + x]; }

TEST_F(ChangesScale, HalfScaleAveragesBlocksTruncated) {
    const int N = 8, n = 4;
    std::vector<uint32_t> src((size_t)N * N, 0), dst((size_t)n * n, 0);
    // One 2x2 block with one bright pixel: the mean is truncated, not rounded.
    src[0] = 0x00ff0103;
    // A whole block of one colour stays exact.
    for (int y = 2; y < 4; y++)
        for (int x = 2; x < 4; x++) src[(size_t)y * N + x] = 0x0012abcd;
    // Strides are in bytes (pixels times 4), while the sizes and the rectangle are in pixels. The
    // rectangle (0, 0) to (N, N) covers the whole source.
    scale_rect(0.5, 0.5, 1, 0, 4, (char *)src.data(), N * 4, (char *)dst.data(), n * 4, N, N, n, n, 0, 0, N, N, 0);
    // Channels are averaged separately: 0xff / 4 = 63.75 becomes 0x3f, and 1 / 4 and 3 / 4 both
    // become 0.
    EXPECT_EQ(px(dst, n, 0, 0), 0x003f0000u);
    EXPECT_EQ(px(dst, n, 1, 1), 0x0012abcdu);
    EXPECT_EQ(px(dst, n, 3, 3), 0u);
}

TEST_F(ChangesScale, IntegerMagnificationCopiesBlocks) {
    const int N = 3, n = 6;
    // The source values are distinct and none is 0, so both a wrongly chosen pixel and an
    // unwritten one show up.
    std::vector<uint32_t> src = {1, 2, 3, 4, 5, 6, 7, 8, 9}, dst((size_t)n * n, 0);
    scale_rect(2.0, 2.0, 0, 0, 4, (char *)src.data(), N * 4, (char *)dst.data(), n * 4, N, N, n, n, 0, 0, N, N, 1);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) EXPECT_EQ(px(dst, n, x, y), src[(size_t)(y / 2) * N + x / 2]) << x << "," << y;
}

TEST_F(ChangesScale, NearestPixelAtThreeQuarters) {
    const int N = 8, n = 6;
    std::vector<uint32_t> src((size_t)N * N), dst((size_t)n * n, 0);
    // Each pixel holds its own index, so a result names its source: destination (5, 5) must be 6 *
    // 8 + 6 = 54. Source columns and rows 3 and 7 are never picked.
    for (int i = 0; i < N * N; i++) src[(size_t)i] = (uint32_t)i;
    scale_rect(0.75, 0.75, 0, 0, 4, (char *)src.data(), N * 4, (char *)dst.data(), n * 4, N, N, n, n, 0, 0, N, N, 0);
    // Destination (i, j) takes source ((int)(i * 4 / 3), (int)(j * 4 / 3)).
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++) EXPECT_EQ(px(dst, n, i, j), (uint32_t)((j * 4 / 3) * N + i * 4 / 3));
}

TEST_F(ChangesScale, CursorAndFramebufferScaledFromTwoThreadsAtOnce) {
    // With -threads a viewer thread scales a new cursor image while the main
    // thread scales the framebuffer: each must get its own result.
    const int cw = 32, cn = 16, fw = 1920, fh = 4, fn = 1440, fnh = 3;
    std::vector<uint32_t> cursor((size_t)cw * cw), frame((size_t)fw * fh);
    for (size_t i = 0; i < cursor.size(); i++) cursor[i] = (uint32_t)(i * 2654435761u) & 0x00fefefeu;
    for (size_t i = 0; i < frame.size(); i++) frame[i] = (uint32_t)(i * 40503u) & 0x00fefefeu;
    auto scale_cursor = [&](std::vector<uint32_t> &out) {
        scale_rect(0.5, 0.5, 1, 0, 4, (char *)cursor.data(), cw * 4, (char *)out.data(), cn * 4, cw, cw, cn, cn, 0,
                   0, cw, cw, 0);
    };
    auto scale_frame = [&](std::vector<uint32_t> &out) {
        scale_rect(0.75, 0.75, 1, 0, 4, (char *)frame.data(), fw * 4, (char *)out.data(), fn * 4, fw, fh, fn, fnh,
                   0, 0, fw, fh, 0);
    };
    // The reference results are made before the second thread starts, while nothing else is
    // scaling.
    std::vector<uint32_t> want_cursor((size_t)cn * cn), want_frame((size_t)fn * fnh);
    scale_cursor(want_cursor);
    scale_frame(want_frame);

    // stop and frame_wrong are touched by both threads and so are atomic; cursor_wrong belongs to
    // the test's own thread, which plays the viewer.
    std::atomic<bool> stop{false};
    std::atomic<int> frame_wrong{0};
    std::thread main_thread([&] {
        // Each thread writes to its own output buffer, and the source images are only read, so
        // scale_rect is the one thing they share.
        std::vector<uint32_t> out(want_frame.size());
        while (!stop) {
            scale_frame(out);
            if (out != want_frame) frame_wrong++;
        }
    });
    int cursor_wrong = 0;
    std::vector<uint32_t> out(want_cursor.size());
    for (int k = 0; k < 3000; k++) {
        scale_cursor(out);
        if (out != want_cursor) cursor_wrong++;
    }
    // The join must come before the counters are checked and before the locals that the thread
    // captured by reference go away.
    stop = true;
    main_thread.join();
    EXPECT_EQ(cursor_wrong, 0);
    EXPECT_EQ(frame_wrong.load(), 0);
}

// The strips must fit the limit and also divide the height evenly. 1280x1024 needs 5242880 bytes,
// exactly five times 1048576, but 1024 is not divisible by 5, 6 or 7, so the count is 8.
TEST_F(ChangesScale, StripCountDividesTheHeight) {
    const struct {
        int w, h, bpp, max, factor;
    } cases[] = {
        {640, 480, 32, 10485760, 1},  // fits whole
        {640, 480, 32, 1048576, 2},   // 240 rows of 2560 bytes
        {1280, 1024, 32, 1048576, 8}, // 128 rows of 5120 bytes
        {640, 1021, 32, 65536, 0},    // a prime height: no strip fits
    };
    for (const auto &c : cases) {
        dpy_x = c.w;
        dpy_y = c.h;
        bpp = c.bpp;
        set_fs_factor(c.max);
        EXPECT_EQ(fs_factor, c.factor) << c.w << "x" << c.h << " max " << c.max;
        // A factor of 0 means that no count was chosen, and would divide by zero here.
        if (fs_factor) {
            EXPECT_EQ(c.h % fs_factor, 0);
            EXPECT_LE((long)(c.h / fs_factor) * c.w * (c.bpp / 8), c.max);
        }
    }
}

// A custom string lists read rate, bandwidth and latency, and fractions are cut off: "2.9,10.5,7"
// gives 2, 10 and 7. At latency 5, a bandwidth of 400 counts as LAN but 250 is unknown.
TEST_F(ChangesScale, SpeedsAndLinkClasses) {
    const struct {
        const char *speeds;
        int rd, bw, lat, cls;
    } cases[] = {
        {"modem", 6, 4, 200, LR_DIALUP},  {"dsl", 6, 100, 50, LR_BROADBAND}, {"lan", 6, 5000, 1, LR_LAN},
        {"6,1000,60", 6, 1000, 60, LR_BROADBAND}, {"6,400,5", 6, 400, 5, LR_LAN},
        {"6,250,5", 6, 250, 5, LR_UNKNOWN},        {"6,100,15", 6, 100, 15, LR_BROADBAND},
        {"2.9,10.5,7", 2, 10, 7, LR_DIALUP},
    };
    for (const auto &c : cases) {
        std::string s = c.speeds;
        // speeds_str borrows the buffer of s, which lives for one round of the loop, so it is
        // cleared after the last round.
        speeds_str = s.data();
        initialize_speeds();
        EXPECT_EQ(speeds_read_rate, c.rd) << c.speeds;
        EXPECT_EQ(get_read_rate(), c.rd) << c.speeds;
        int lat = 0, rate = 0;
        EXPECT_EQ(link_rate(&lat, &rate), c.cls) << c.speeds;
        EXPECT_EQ(lat, c.lat) << c.speeds;
        EXPECT_EQ(rate, c.bw) << c.speeds;
    }
    speeds_str = nullptr;
}

}  // namespace
