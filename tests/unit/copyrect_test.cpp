// The copy-rectangle engine's pure parts (rotation, overlap-safe moves), the
// batch's bytes on an in-process LibVNCServer screen, the wireframe and
// screen-repair parsers, and the pointer pacing counters.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "copyrect.h"
#include "fixscreen.h"
#include "options.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "userinput.h"
#include "wireframe.h"

namespace {

// Exercises the copy-rectangle code at two levels. The Copyrect tests set option globals, call a
// parser or a pure geometry function and read the results back. The Batch tests put a LibVNCServer
// screen over a pixel vector, attach one client through a socket pair, and check both the bytes
// sent and the pixels moved. Much of the tested code works on globals, so the fixtures set these
// first, and Batch clears its screen and framebuffer pointers afterwards.
class Copyrect : public ::testing::Test {
protected:
    void SetUp() override { reset_options_for_tests(); }
};

// One wireframe string and the globals expected after parsing it. A null str stands for an unset
// option and a null mods for no modifiers; t, b, l and r are the top, bottom, left and right
// margins.
struct WireCase {
    const char *str;
    unsigned long shade;
    int lw;
    double frac;
    int t, b, l, r;
    const char *mods;
    double t1, t4;
};

// Line widths are held to 1..8, so 9 gives 8 and 0 gives 1. A fraction above 1 is read as a
// percentage: 5 gives 0.05, while 0.25 stays as it is. The modifier word "1" means "all". A field
// missing from a given string does not always get the value of the unset option: the width becomes
// 1, not 2, and the modifiers none.
const WireCase kWire[] = {
    {nullptr, 0xff, 2, 0.0, 32, 8, 8, 8, "all", 0.15, 0.125},
    // A leading comma keeps the shade; a run of commas is one separator.
    {",1", 0xff, 1, 0.0, 32, 8, 8, 8, nullptr, 0.15, 0.125},
    {"0xff,,,5", 0xff, 5, 0.0, 32, 8, 8, 8, nullptr, 0.15, 0.125},
    {"0x00ff00,9", 0xff00, 8, 0.0, 32, 8, 8, 8, nullptr, 0.15, 0.125},
    {"200,0,5,1+2+3+4,Shift,1+2+3+4", 200, 1, 0.05, 1, 2, 3, 4, "Shift", 1.0, 4.0},
    // Partial groups are not taken; an unknown modifier means none.
    {"7,3,0.25,1+2,bogus,1+2", 7, 3, 0.25, 32, 8, 8, 8, nullptr, 0.15, 0.125},
    {"junk,x,y", 0xff, 1, 0.0, 32, 8, 8, 8, nullptr, 0.15, 0.125},
    {"1,2,3,4+4+4+4,1", 1, 2, 0.03, 4, 4, 4, 4, "all", 0.15, 0.125},
};

TEST_F(Copyrect, ParsesWireframeStrings) {
    for (const auto &c : kWire) {
        SCOPED_TRACE(c.str ? c.str : "(none)");
        // The option string is heap memory owned by the global, so the old one is freed before a
        // new copy takes its place.
        free(wireframe_str);
        wireframe_str = c.str ? strdup(c.str) : nullptr;
        parse_wireframe();
        EXPECT_EQ(wireframe_shade, c.shade);
        EXPECT_EQ(wireframe_lw, c.lw);
        EXPECT_DOUBLE_EQ(wireframe_frac, c.frac);
        EXPECT_EQ(wireframe_top, c.t);
        EXPECT_EQ(wireframe_bot, c.b);
        EXPECT_EQ(wireframe_left, c.l);
        EXPECT_EQ(wireframe_right, c.r);
        EXPECT_STREQ(wireframe_mods, c.mods);
        EXPECT_DOUBLE_EQ(wireframe_t1, c.t1);
        EXPECT_DOUBLE_EQ(wireframe_t4, c.t4);
        ASSERT_NE(wireframe_str, nullptr);
        // An unset option is filled in by the parser itself, so later code can rely on a string
        // being there.
        if (!c.str) {
            EXPECT_STREQ(wireframe_str, wireframe_str_default);
        }
    }
}

TEST_F(Copyrect, WirecopyrectModes) {
    // An empty or null mode selects "always", but an unknown word selects "never", so a mistyped
    // mode turns the feature off. "all" and "none" are stored under their longer names.
    const struct {
        const char *in, *want;
    } cases[] = {{"top", "top"}, {"all", "always"}, {"none", "never"}, {"bogus", "never"},
                 {"", "always"}, {nullptr, "always"}, {"always", "always"}, {"top", "top"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        set_wirecopyrect_mode((char *)c.in);
        EXPECT_STREQ(wireframe_copyrect, c.want);
    }
}

TEST_F(Copyrect, NearEdgeMargins) {
    // The margins that near_wm_edge compares against are globals filled by this call. The window
    // covers x 100..400 and y 100..300: y 110 is 10 rows below its top, x 395 is 5 columns from
    // its right edge, and (250,200) is at least 100 away from every edge.
    parse_wireframe();
    EXPECT_TRUE(near_wm_edge(100, 100, 300, 200, 250, 110));   // title strip
    EXPECT_FALSE(near_wm_edge(100, 100, 300, 200, 250, 200));  // interior
    EXPECT_TRUE(near_wm_edge(100, 100, 300, 200, 395, 200));   // right edge
    wireframe_top = wireframe_bot = wireframe_left = wireframe_right = 0;
    EXPECT_TRUE(near_wm_edge(100, 100, 300, 200, 250, 200));   // no margins: anywhere
}

TEST_F(Copyrect, ParsesFixscreen) {
    const struct {
        const char *in;
        double V, C, X, e8;
    } cases[] = {{"V=2,C=3.5,X=1,8=5", 2, 3.5, 1, 5}, {"8=5", 0, 0, 0, 5}, {"X=-1,V=1,V=4", 4, 0, 0, 0},
                 {"junk,Q=3,V=,C=2x", 0, 0, 0, 0},  {"", 0, 0, 0, 0},          {nullptr, 0, 0, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        // Starting from 9 shows that each parse sets all four values, also those the string does
        // not name. A negative value, an empty one or one with trailing letters gives 0, and the
        // last of two equal keys wins.
        screen_fixup_V = screen_fixup_C = screen_fixup_X = screen_fixup_8 = 9;
        free(screen_fixup_str);
        screen_fixup_str = c.in ? strdup(c.in) : nullptr;
        parse_fixscreen();
        EXPECT_DOUBLE_EQ(screen_fixup_V, c.V);
        EXPECT_DOUBLE_EQ(screen_fixup_C, c.C);
        EXPECT_DOUBLE_EQ(screen_fixup_X, c.X);
        EXPECT_DOUBLE_EQ(screen_fixup_8, c.e8);
    }
}

TEST_F(Copyrect, RotatesOffsetsAndExactRectangles) {
    // Codes 0 to 3 keep the axes and only flip signs; 4 to 7 swap them, so under code 5 the offset
    // (5,3) becomes (3,5).
    const struct {
        int rot, dx, dy, rdx, rdy;
    } offs[] = {{0, 5, 3, 5, 3},  {1, 5, 3, -5, 3}, {2, 5, 3, 5, -3}, {3, 5, 3, -5, -3},
                {4, 5, 0, 0, 5},  {5, 5, 3, 3, 5},  {6, 5, 3, -3, -5}, {7, 5, 0, 0, -5}};
    for (const auto &o : offs) {
        int a, b;
        rotate_offset(o.rot, o.dx, o.dy, &a, &b);
        EXPECT_EQ(a, o.rdx) << o.rot;
        EXPECT_EQ(b, o.rdy) << o.rot;
    }
    // 1024x768 turned by 90 degrees: the pixels 200..299 land on 468..567.
    const struct {
        int rot, x1, y1, x2, y2;
    } rects[] = {{4, 468, 200, 568, 300}, {1, 724, 200, 824, 300}, {2, 200, 468, 300, 568},
                 {7, 200, 724, 300, 824}, {5, 200, 200, 300, 300}};
    for (const auto &r : rects) {
        // The far corner is exclusive, so a mirrored edge is the size minus the coordinate with no
        // extra 1: code 1 turns x 200..300 into 1024-300=724 and 1024-200=824.
        int x1 = 200, y1 = 200, x2 = 300, y2 = 300;
        rotate_rect(r.rot, 1024, 768, &x1, &y1, &x2, &y2);
        EXPECT_EQ(x1, r.x1) << r.rot;
        EXPECT_EQ(y1, r.y1) << r.rot;
        EXPECT_EQ(x2, r.x2) << r.rot;
        EXPECT_EQ(y2, r.y2) << r.rot;
    }
}

// A move of a region made of several bands and pieces, in every direction,
// gives the pixels a move through a temporary copy gives.
TEST_F(Copyrect, OverlappingMovesMatchATemporaryCopy) {
    const int Wd = 64, Ht = 48;
    for (int dx = -3; dx <= 3; dx += 3) {
        for (int dy = -2; dy <= 2; dy += 2) {
            SCOPED_TRACE(std::to_string(dx) + "," + std::to_string(dy));
            std::vector<uint32_t> fb(Wd * Ht), want;
            // Multiplying by an odd number loses nothing modulo 2^32, so all 3072 pixels differ
            // and a pixel taken from the wrong place cannot go unnoticed.
            for (int i = 0; i < Wd * Ht; i++) fb[i] = (uint32_t)i * 2654435761u;
            // The three rectangles overlap and together span x 5..44 and y 8..30. With shifts of
            // at most 3 and 2, every source pixel stays inside the 64x48 buffer.
            sraRegionPtr r = sraRgnCreateRect(10, 10, 30, 20);
            sraRegionPtr b = sraRgnCreateRect(5, 18, 40, 30);
            sraRegionPtr c = sraRgnCreateRect(32, 8, 44, 22);
            sraRgnOr(r, b);
            sraRgnOr(r, c);
            want = fb;
            // The expected picture reads from this untouched copy, so the order of its rectangles
            // cannot matter. Only the in-place move below depends on safe_order and on the
            // direction in which rows and pixels are walked.
            const std::vector<uint32_t> src = fb;
            for (const sraRect &q : safe_order(r, dx, dy))
                for (int y = q.y1; y < q.y2; y++)
                    for (int x = q.x1; x < q.x2; x++) want[y * Wd + x] = src[(y - dy) * Wd + (x - dx)];
            for (const sraRect &q : safe_order(r, dx, dy))
                move_rect_pixels((char *)fb.data(), Wd * 4, 4, q, dx, dy);
            EXPECT_EQ(fb, want);
            sraRgnDestroy(r);
            sraRgnDestroy(b);
            sraRgnDestroy(c);
        }
    }
}

// One viewer on an in-process screen, its socket read back by the test.
class Batch : public ::testing::Test {
protected:
    void SetUp() override {
        reset_options_for_tests();
        int argc = 0;
        scr_ = rfbGetScreen(&argc, nullptr, 256, 128, 8, 3, 4);
        ASSERT_NE(scr_, nullptr);
        fb_.assign(256 * 128, 0);
        // Each pixel holds its own index, y * 256 + x, so a moved value tells where it came from.
        for (size_t i = 0; i < fb_.size(); i++) fb_[i] = (uint32_t)i;
        scr_->frameBuffer = (char *)fb_.data();
        screen = scr_;
        // The copy code reads the framebuffer address, size and row length from these globals, so
        // they have to agree with the screen made above.
        main_fb = rfb_fb = scr_->frameBuffer;
        dpy_x = 256;
        dpy_y = 128;
        bpp = 32;
        depth = 24;
        main_bytes_per_line = 256 * 4;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        // From here on LibVNCServer looks after sv_[0]; the test reads from and closes only
        // sv_[1].
        cl_ = rfbNewClient(scr_, sv_[0]);
        ASSERT_NE(cl_, nullptr);
        // Setting the state by hand skips the handshake, which nobody answers at the other end.
        cl_->state = rfbClientRec::RFB_NORMAL;
        cl_->useCopyRect = TRUE;
        // Emptied so that a later non-empty region can only come from the call under test.
        sraRgnMakeEmpty(cl_->modifiedRegion);
        read_all();  // the protocol version greeting
    }
    void TearDown() override {
        screen = nullptr;
        main_fb = rfb_fb = nullptr;
        if (scr_) {
            // The pixels belong to fb_, so the screen gives up its pointer before it is cleaned
            // up.
            scr_->frameBuffer = nullptr;
            rfbScreenCleanup(scr_);
        }
        close(sv_[1]);
    }
    std::string read_all() {
        std::string out;
        char buf[65536];
        struct pollfd p = {sv_[1], POLLIN, 0};
        // Collects bytes until 50 ms pass with nothing to read. An empty result therefore means
        // that nothing arrived within that time.
        while (poll(&p, 1, 50) > 0) {
            ssize_t n = read(sv_[1], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, (size_t)n);
        }
        return out;
    }
    // RFB sends numbers high byte first. The casts keep a byte of 0x80 or more from being
    // sign-extended.
    static int u16(const std::string &s, size_t at) { return ((unsigned char)s[at] << 8) | (unsigned char)s[at + 1]; }

    rfbScreenInfoPtr scr_ = nullptr;
    rfbClientPtr cl_ = nullptr;
    std::vector<uint32_t> fb_;
    int sv_[2] = {-1, -1};
};

TEST_F(Batch, SplitsIntoUpdatesThatFitAndMovesThePixels) {
    // 2500 separate 1x1 pieces: more than one update may carry.
    sraRegionPtr r = sraRgnCreate();
    for (int y = 0; y < 50; y++)
        for (int x = 0; x < 50; x++) {
            // The one-pixel gaps keep sraRgnOr from joining neighbours, which leaves 50 * 50 =
            // 2500 rectangles. Shifted by one column, each takes its pixel from a gap, so no
            // source is also a destination.
            sraRegionPtr one = sraRgnCreateRect(4 + 2 * x, 4 + 2 * y, 5 + 2 * x, 5 + 2 * y);
            sraRgnOr(r, one);
            sraRgnDestroy(one);
        }
    const uint32_t before = fb_[4 * 256 + 3];
    int dx = 1, dy = 0;
    // Regions and offsets are passed as arrays, here with one entry each. The region marks where
    // pixels land, so (4,4) receives what was at (3,4).
    batch_copyregion(&r, &dx, &dy, 1, 0.01);
    EXPECT_EQ(fb_[4 * 256 + 4], before);
    const std::string s = read_all();
    size_t at = 0;
    std::vector<int> counts;
    while (at + 4 <= s.size()) {
        ASSERT_EQ(s[at], 0);      // FramebufferUpdate
        ASSERT_EQ(s[at + 1], 0);  // padding
        const int n = u16(s, at + 2);
        counts.push_back(n);
        at += 4;
        // Each CopyRect takes 16 bytes: x, y, width and height in two bytes each, a four-byte
        // encoding whose last byte is at offset 11, then the source x and y at 12 and 14.
        for (int i = 0; i < n; i++, at += 16) {
            ASSERT_LE(at + 16, s.size());
            EXPECT_EQ(s[at + 11], 1);  // CopyRect
            EXPECT_EQ(u16(s, at + 12), u16(s, at) - 1);
            EXPECT_EQ(u16(s, at + 14), u16(s, at + 2));
        }
    }
    EXPECT_EQ(at, s.size());
    // An update holds at most 1000 rectangles here, and the last one takes the remaining 500.
    EXPECT_EQ(counts, (std::vector<int>{1000, 1000, 500}));
    sraRgnDestroy(r);
}

TEST_F(Batch, DropsABatchWithABadRectangleOrABusyClient) {
    const std::vector<uint32_t> orig = fb_;
    int dx = 2, dy = 2;
    // The right edge of 257 is one past the 256-pixel width, which is enough to drop the whole
    // batch: nothing is sent and no pixel moves.
    sraRegionPtr bad = sraRgnCreateRect(10, 10, 257, 20);
    batch_copyregion(&bad, &dx, &dy, 1, 0.01);
    EXPECT_EQ(read_all(), "");
    EXPECT_EQ(fb_, orig);
    sraRgnDestroy(bad);

    sraRegionPtr ok = sraRgnCreateRect(10, 10, 20, 20);
    // A non-zero ublen means the client still has unsent bytes in its update buffer. The batch
    // must leave that count alone and must not move the pixels, or the framebuffer would run ahead
    // of the viewer.
    cl_->ublen = 5;
    batch_copyregion(&ok, &dx, &dy, 1, 0.01);
    EXPECT_EQ(cl_->ublen, 5);
    EXPECT_EQ(read_all(), "");
    EXPECT_EQ(fb_, orig);
    // The same region and offsets go through once this is zero again, so the pending bytes alone
    // caused the drop.
    cl_->ublen = 0;

    // A viewer that did not ask for CopyRect gets the area as modified.
    cl_->useCopyRect = FALSE;
    batch_copyregion(&ok, &dx, &dy, 1, 0.01);
    EXPECT_EQ(read_all(), "");
    EXPECT_NE(fb_, orig);
    EXPECT_FALSE(sraRgnEmpty(cl_->modifiedRegion));
    sraRgnDestroy(ok);
}

TEST_F(Batch, ClipsCopiesToTheScreen) {
    // Source beyond the left edge: only what has a source on screen moves.
    sraRegionPtr r = sraRgnCreateRect(0, 0, 256, 128);
    do_copyregion(r, 10, 5, DCR_FBOnly);
    EXPECT_EQ(fb_[5 * 256 + 10], 0u);
    EXPECT_EQ(fb_[0], 0u);
    // The last pixel (255,127) comes from (245,122), ten columns left and five rows up, so it
    // holds 122 * 256 + 245 = 31477.
    EXPECT_EQ(fb_[127 * 256 + 255], (uint32_t)(122 * 256 + 245));
    sraRgnDestroy(r);
}

TEST_F(Batch, OutlineSavesOnlyScreenRowsAndRestoresThem) {
    // Frames above, below and beside the screen, and taller than the save
    // buffer's rows of a side edge.
    const struct {
        int x, y, w, h;
    } frames[] = {{20, -500, 100, 700}, {20, -900, 100, 1000}, {20, 100, 100, 900},
                  {-60, 10, 100, 50},   {200, 10, 100, 50},     {-50, -800, 300, 1800}};
    const std::vector<uint32_t> orig = fb_;
    // Eight is the widest line the wireframe parser lets through, so the most pixels have to be
    // saved.
    wireframe_lw = 8;
    for (const auto &f : frames) {
        SCOPED_TRACE(testing::Message() << f.w << "x" << f.h << "+" << f.x << "+" << f.y);
        draw_box(f.x, f.y, f.w, f.h, 0);
        EXPECT_NE(fb_, orig);
        // The last argument asks for the saved pixels to be put back. Each frame must restore
        // fully, since the next one draws on the same buffer.
        draw_box(0, 0, 0, 0, 1);
        EXPECT_EQ(fb_, orig);
    }
}

TEST_F(Copyrect, PointerModeOneSkipsPolls) {
    const struct {
        // A positive skip holds back polls only while input arrives: with 10, 2 of 20 passes poll,
        // but all 20 do when there is none. A skip of -5 polls on every fifth pass even without
        // input, and -1 never skips.
        int skip, input, polls;  // polls out of 20 passes
    } cases[] = {{10, 1, 2}, {10, 0, 20}, {-5, 0, 4}, {-1, 0, 20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.skip);
        pointer_mode = 1;
        wireframe = 0;
        ui_skip = c.skip;
        int polls = 0;
        for (int cnt = 0; cnt < 20;) {
            got_user_input = c.input;
            // A pass that is cut short has to be counted by check_user_input itself through cnt,
            // or this loop would not end.
            if (check_user_input(0.01, 0, 0, &cnt) == 0) {
                polls++;
                cnt++;  // the main loop counts a pass that ran to its end
            }
        }
        EXPECT_EQ(polls, c.polls);
    }
    got_user_input = 0;
}

TEST_F(Copyrect, SpinAndUpdateCounts) {
    parse_spin("0.1,2,3");
    EXPECT_DOUBLE_EQ(dt_cut, 0.1);
    EXPECT_DOUBLE_EQ(Tfac_r, 2.0);
    EXPECT_DOUBLE_EQ(Tfac_v, 3.0);
    EXPECT_DOUBLE_EQ(Tfac_n, 1.0);
    parse_spin("junk");
    EXPECT_DOUBLE_EQ(dt_cut, 0.1);
    nofb = 1;
    // The odd start value shows that with nofb set the call returns 0 and does not write to count.
    int count = 77;
    EXPECT_EQ(fb_update_sent(&count), 0);
    EXPECT_EQ(count, 77);
}

}  // namespace
