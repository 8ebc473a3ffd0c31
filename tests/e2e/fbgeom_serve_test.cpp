// Other framebuffers and screen geometry: blackouts, Xinerama clipping,
// raw framebuffer files, -nofb, the VNC reflector and -id window resizes
// (this Xvfb cannot change its screen size, so RANDR events are not driven).

// gtest first: the X headers define names (None, Bool) that gtest uses.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// Matches may overlap, because the search resumes one character after each hit: "aa" is found
// twice in "aaa". The damage test compares two such counts of one log line to see that the line
// was written again.
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// A temporary file removed when the test ends.
struct TempFile {
    std::string path;
    // A constructor has no result to return, so failure shows as an empty path. Tests assert on
    // path before they put it into a server argument. mkstemp writes the chosen name over the X
    // characters, which is why name is a writable array.
    explicit TempFile(const std::vector<uint8_t> &bytes) {
        char name[] = "/tmp/fbgeom_rawXXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            path = name;
            if (write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) path.clear();
            close(fd);
        }
    }
    ~TempFile() {
        if (!path.empty()) unlink(path.c_str());
    }
};

// A red 300x200 top-level window for -id, resized by the test.
class RedWindow {
public:
    // If the display cannot be opened, w_ stays 0 and id_ stays empty, so ok() must be checked
    // before resize() or paint(). XSync makes the X server create the window before its id is
    // handed to another process, which could otherwise ask for a window that does not exist yet.
    explicit RedWindow(const std::string &display) : d_(XOpenDisplay(display.c_str())) {
        if (!d_) return;
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 20, 20, 300, 200, 0, 0, 0xff0000);
        XMapWindow(d_, w_);
        XSync(d_, False);
        char buf[32];
        snprintf(buf, sizeof buf, "0x%lx", w_);
        id_ = buf;
    }
    // Closing the connection also destroys the window, since the X server frees a client's windows
    // when it disconnects. The object must therefore outlive the server that watches its id.
    ~RedWindow() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    const std::string &id() const { return id_; }
    // Nobody redraws this window: the X server fills the area gained by growing with the window
    // background. That is why tests can expect red at 390,240 after going from 300x200 to 400x250.
    void resize(int w, int h) {
        XResizeWindow(d_, w_, (unsigned)w, (unsigned)h);
        XSync(d_, False);
    }
    void paint(unsigned rgb) {
        // Changing the background does not touch what is already on screen; XClearWindow is what
        // repaints the window in the new colour.
        XSetWindowBackground(d_, w_, rgb);
        XClearWindow(d_, w_);
        XSync(d_, False);
    }

private:
    Display *d_;
    Window w_ = 0;
    std::string id_;
};

// The other server of a reflector: serves a red 300x200 window by -id.
struct RedUpstream {
    // The order of the members matters. They are built from top to bottom, and win needs the
    // display name of x; they are destroyed in reverse, so up goes first, then the window, and the
    // X server last.
    Xvfb x{"640x480x24"};
    RedWindow win{x.display()};
    Server up;
    bool start(const std::map<std::string, std::string> &env = {}) {
        // The checks stop at the first failure, so the server is not started on a missing display
        // or with an empty window id.
        return x.ok() && win.ok() && up.start(x.display(), {"-id", win.id(), "-nopw", "-forever", "-shared"}, env);
    }
};

}  // namespace

// The region 100x80+20+10 covers x from 20 to 119 and y from 10 to 89. The pixels tested are its
// first and last corners, then the columns just outside it, 19 and 120, so an edge wrong by one
// pixel is caught.
TEST(FbgeomServe, BlackoutIsBlackAndKeepsThePointerOut) {
    Xvfb x("640x480x24");
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0xffffff));
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-blackout", "noptr,100x80+20+10", "-nopw", "-forever", "-debug_pointer"}))
        << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_TRUE(v.wait_pixel(300, 300, 0xffffff, 8000));
    EXPECT_TRUE(v.wait_pixel(20, 10, 0x000000, 8000));
    EXPECT_TRUE(v.wait_pixel(119, 89, 0x000000, 8000));
    EXPECT_EQ(v.pixel(120, 50), 0xffffff);
    EXPECT_EQ(v.pixel(19, 50), 0xffffff);

    // Puts the pointer at a known place outside the region. The blocked moves that follow must
    // leave it there.
    v.pointer(300, 300, 0);
    int px = -1, py = -1;
    EXPECT_TRUE(wait_until([&] { return x_pointer_at(x.display(), &px, &py) && px == 300 && py == 300; }, 5000));
    // Taken before the blocked moves, so that the log lines they cause come after the mark.
    const LogMark mark = s.log_mark();
    v.pointer(50, 50, 0);
    v.pointer(50, 50, 1);
    v.pointer(50, 50, 0);
    // Also blocked; the server logs it as it takes it, after the others.
    v.pointer(51, 51, 0);
    // An unmoved pointer proves nothing while the moves are still on their way. Seeing the last
    // one logged shows that the server has handled the earlier ones too.
    ASSERT_TRUE(s.wait_log("x:  51, y:  51)", mark)) << s.log();
    ASSERT_TRUE(x_pointer_at(x.display(), &px, &py));
    EXPECT_EQ(px, 300);
    EXPECT_EQ(py, 300);
    EXPECT_NE(s.log().find("pointer will be blocked from blackout regions"), std::string::npos);
}

TEST(FbgeomServe, ClipToAXineramaScreen) {
    // Xvfb lays both screens out at the origin: 640x480+0+0 and 320x240+0+0.
    Xvfb x("640x480x24", {"-screen", "1", "320x240x24", "+xinerama"});
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0xffffff));
    // The square covers x 300 to 319 and y 220 to 239, the bottom right corner of the 320x240
    // screen. Red at 310,230 in the viewer shows that the clip starts at the origin and reaches
    // that corner.
    ASSERT_TRUE(x_fill_rect(x.display(), 300, 220, 20, 20, 0xff0000));
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-clip", "xinerama1", "-nopw", "-forever"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_EQ(v.width(), 320);
    EXPECT_EQ(v.height(), 240);
    EXPECT_TRUE(v.wait_pixel(310, 230, 0xff0000, 8000));
    EXPECT_TRUE(v.wait_pixel(100, 100, 0xffffff, 8000));
    EXPECT_NE(s.log().find("set -clip to '320x240+0+0' for xinerama1"), std::string::npos) << s.log();

    // A screen number beyond the table is refused.
    CommandResult r = run_command({tamrel_binary(), "-display", x.display(), "-clip", "xinerama2", "-rfbport",
                                   std::to_string(free_port()), "-nopw"},
                                  {{"HOME", "/tmp"}, {"ASAN_OPTIONS", "detect_leaks=0"}}, 15000);
    // The two screens are numbered 0 and 1, so xinerama2 is the first number out of range.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("no such Xinerama screen"), std::string::npos) << r.err;
}

TEST(FbgeomServe, RawFileWithRowLengthMasksAndOffset) {
    // 64x48 pixels of 32 bits, rows of 300 bytes (or unpadded) after a
    // 16-byte header; red in the lowest byte, blue in the third.
    const int w = 64, h = 48, off = 16;
    // A row of 64 pixels takes 64 * 4 = 256 bytes, so 256 is the unpadded case and 300 leaves 44
    // bytes of padding after each row.
    struct Source {
        int row;
        const char *kind;
    } sources[] = {{300, "map:"}, {256, "map:"}, {256, "file:"}};
    for (const auto &src : sources) {
        SCOPED_TRACE(std::string(src.kind) + std::to_string(src.row));
        const int row = src.row;
        // Header and padding keep the filler 0x77, so a reader that uses the wrong offset or row
        // length shows wrong colours. With 300-byte rows the file has 16 + 300 * 48 = 14416 bytes.
        std::vector<uint8_t> bytes(off + (size_t)row * h, 0x77);
        // Each pixel gets its own colour, so a shift in either direction shows. No channel
        // overflows its byte: the last pixel, 63,47, gives 252, 235 and 110, that is 0xfceb6e.
        auto rgb_at = [](int x, int y) { return (unsigned)((x * 4) << 16 | (y * 5) << 8 | ((x + y) & 0xff)); };
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                // With 300-byte rows, pixel 1,2 starts at byte 16 + 2 * 300 + 1 * 4 = 620.
                uint8_t *p = &bytes[off + (size_t)y * row + (size_t)x * 4];
                const unsigned c = rgb_at(x, y);
                p[0] = (uint8_t)(c >> 16);
                p[1] = (uint8_t)(c >> 8);
                p[2] = (uint8_t)c;
                p[3] = 0;
            }
        }
        TempFile f(bytes);
        ASSERT_FALSE(f.path.empty());
        const std::string raw = src.kind + f.path + "@64x48x32-" + std::to_string(row) + ":ff/ff00/ff0000+16";
        // Whole and clipped: a clipped read must keep the padded source row.
        struct Case {
            // clip holds the extra arguments, cw and ch the size the viewer must see, and ox,oy
            // the source pixel shown at its 0,0. With 32x16+8+4 the viewer's last pixel, 31,15, is
            // source pixel 39,19, coloured 0x9c5f3a.
            std::vector<std::string> clip;
            int cw, ch, ox, oy;
        } cases[] = {{{}, w, h, 0, 0},
                     {{"-clip", "32x16+8+4"}, 32, 16, 8, 4},
                     {{"-snapfb"}, w, h, 0, 0},
                     {{"-snapfb", "-clip", "32x16+8+4"}, 32, 16, 8, 4},
                     {{"-snapfb", "-clip", "64x16+0+4"}, 64, 16, 0, 4}};
        for (const auto &c : cases) {
            // The test for empty has to come first, since back() on an empty vector is undefined.
            SCOPED_TRACE(c.clip.empty() ? "whole" : c.clip.back() + " " + c.clip[0]);
            std::vector<std::string> args = {"-rawfb", raw, "-nocursor", "-nopw", "-forever"};
            args.insert(args.end(), c.clip.begin(), c.clip.end());
            Server s;
            ASSERT_TRUE(s.start("", args)) << s.log();
            Viewer v;
            // Raw encoding carries the pixels without loss, which the exact comparison below
            // depends on.
            v.set_encodings("raw");
            ASSERT_TRUE(v.connect(s.port()));
            ASSERT_EQ(v.width(), c.cw);
            ASSERT_EQ(v.height(), c.ch);
            // The loop below reads pixels without waiting, so the last one is awaited first.
            ASSERT_TRUE(v.wait_pixel(c.cw - 1, c.ch - 1, rgb_at(c.cw - 1 + c.ox, c.ch - 1 + c.oy), 8000)) << s.log();
            int wrong = 0;
            for (int y = 0; y < c.ch; y++)
                for (int x = 0; x < c.cw; x++) {
                    const unsigned want = rgb_at(x + c.ox, y + c.oy);
                    // wrong goes up for each differing pixel, but only the first five are printed,
                    // so a wholly shifted picture does not flood the output.
                    if (v.pixel(x, y) != (long)want && wrong++ < 5)
                        ADD_FAILURE() << x << "," << y << " " << std::hex << v.pixel(x, y) << " " << want;
                }
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST(FbgeomServe, SnapfbSwitchedOnARawFramebufferRebuildsIt) {
    Xvfb x("320x240x24");
    ASSERT_TRUE(x.ok());
    // Equal bytes give 0x808080 whatever the channel order, so this test does not depend on masks.
    // The size is exactly 64 * 48 * 4 bytes, with no header or padding.
    TempFile f(std::vector<uint8_t>(64 * 48 * 4, 0x80));
    ASSERT_FALSE(f.path.empty());
    Server s;
    // "+" keeps the display open, so that the remote control reaches the server.
    ASSERT_TRUE(s.start(x.display(), {"-rawfb", "+map:" + f.path + "@64x48x32", "-nopw", "-forever"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_TRUE(v.wait_pixel(10, 10, 0x808080, 8000)) << s.log();
    // Goes on, off and on again, so that the mode is also entered after having been left.
    for (const char *cmd : {"snapfb", "nosnapfb", "snapfb"}) {
        EXPECT_EQ(tamrel_client(x.display(), {"-R", cmd, "-sync"}).status, 0) << cmd;
        EXPECT_TRUE(s.proc().running()) << cmd << "\n" << s.log();
    }
    v.request_full_update();
    const int seen = v.updates();
    // Also ends when the server exits, so a crash is reported by the next check at once instead of
    // after the full wait.
    EXPECT_TRUE(wait_until([&] { return v.updates() > seen || !s.proc().running(); }, 8000));
    EXPECT_TRUE(s.proc().running()) << s.log();
    EXPECT_EQ(s.log().find("null snap fb"), std::string::npos) << s.log();
}

TEST(FbgeomServe, RawSourcesThatCannotBeServedAreRefused) {
    TempFile small(std::vector<uint8_t>(1000, 0));
    ASSERT_FALSE(small.path.empty());
    struct Case {
        // message is a piece of the expected error output. A row length of 100 is refused because
        // 64 pixels of 4 bytes need 256. Without a given row length the file would need 256 * 48 =
        // 12288 bytes, still more than its 1000.
        std::string raw, message;
    } cases[] = {
        // 16 + 300 * 48 bytes are needed; the file has 1000.
        {"map:" + small.path + "@64x48x32-300+16", "the framebuffer needs"},
        {"map:" + small.path + "@64x48x32-100", "row length shorter than the width"},
        // A console's name elsewhere in the string does not make a short file long enough.
        {"map:" + small.path + "@64x48x32:0xff0000/0xff00/0xff/dev/vcsa1", "the framebuffer needs"},
        {"map:" + small.path, "invalid rawfb str"},
        // A console form without input, on a device that is not there.
        {"consolex:/nonexistent/fb0", "console_guess failed for"},
    };
    for (const Case &c : cases) {
        CommandResult r = run_command({tamrel_binary(), "-rawfb", c.raw, "-rfbport", std::to_string(free_port()),
                                       "-nopw"},
                                      {{"HOME", "/tmp"}, {"ASAN_OPTIONS", "detect_leaks=0"}}, 15000);
        EXPECT_EQ(r.status, 1) << c.raw << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.raw << "\n" << r.err;
    }
}

TEST(FbgeomServe, NoDisplaySourcesServeTheirFullSize) {
    struct Case {
        std::vector<std::string> args;
        int w, h;
    } cases[] = {
        {{"-rawfb", "null"}, 640, 480},
        {{"-rawfb", "solid=0x00ff00"}, 1024, 768},
    };
    for (const Case &c : cases) {
        Server s;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-nopw", "-forever"});
        ASSERT_TRUE(s.start("", args)) << s.log();
        Viewer v;
        ASSERT_TRUE(v.connect(s.port()));
        EXPECT_EQ(v.width(), c.w);
        EXPECT_EQ(v.height(), c.h);
        // Only the two sources in the table are told apart here; a new entry needs its own
        // expected colour.
        const unsigned want = c.args[1] == "null" ? 0x000000 : 0x00ff00;
        EXPECT_TRUE(v.wait_pixel(c.w - 1, c.h - 1, want, 8000)) << s.log();
    }
}

TEST(FbgeomServe, NofbGivesViewersAZeroedFullSizeBuffer) {
    Xvfb x("640x480x24");
    ASSERT_TRUE(x.ok());
    // The screen is white, so a black pixel in the viewer shows that its contents were not sent.
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0xffffff));
    struct Case {
        bool display;
        std::vector<std::string> args;
        int w, h;
    } cases[] = {
        {true, {"-nofb"}, 640, 480},
        {false, {"-nofb", "-rawfb", "nullbig"}, 1024, 768},
    };
    for (const Case &c : cases) {
        Server s;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-nopw", "-forever"});
        ASSERT_TRUE(s.start(c.display ? x.display() : "", args)) << s.log();
        Viewer v;
        v.set_encodings("raw");
        ASSERT_TRUE(v.connect(s.port()));
        EXPECT_EQ(v.width(), c.w);
        EXPECT_EQ(v.height(), c.h);
        v.request_full_update();
        // The pixel is read only after an update has come, so that it reflects what the server
        // sent.
        EXPECT_TRUE(wait_until([&] { return v.updates() > 0; }, 8000));
        EXPECT_EQ(v.pixel(c.w - 1, c.h - 1), 0x000000);
        EXPECT_TRUE(s.proc().running()) << s.log();
        EXPECT_NE(s.log().find("framebuffer requested in -nofb mode"), std::string::npos) << s.log();
        // The other case runs without a display, so there is nowhere to look for the key.
        if (c.display) {
            // Keys still reach the display.
            v.key(XK_a, true);
            EXPECT_TRUE(wait_until([&] { return x_key_is_down(x.display(), XK_a); }, 5000));
            v.key(XK_a, false);
        }
    }
}

TEST(FbgeomServe, ReflectorServesUpstreamAndForwardsKeys) {
    Xvfb x("320x240x24");
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 320, 240, 0x0000ff));
    ASSERT_TRUE(x_fill_rect(x.display(), 10, 10, 30, 30, 0xff0000));
    Server up;
    ASSERT_TRUE(up.start(x.display(), {"-nopw", "-forever", "-shared"})) << up.log();
    // The client library reads host:N as a display number below 5900 and as
    // a port above it.
    Server refl;
    ASSERT_TRUE(refl.start("", {"-reflect", "127.0.0.1:" + std::to_string(up.port()), "-nopw", "-forever"}))
        << refl.log();
    Viewer v;
    ASSERT_TRUE(v.connect(refl.port()));
    EXPECT_EQ(v.width(), 320);
    EXPECT_EQ(v.height(), 240);
    // The picture passes from Xvfb through up and refl to the viewer; the key events below take
    // the same path backwards.
    EXPECT_TRUE(v.wait_pixel(20, 20, 0xff0000, 10000)) << refl.log();
    EXPECT_TRUE(v.wait_pixel(200, 200, 0x0000ff, 10000));

    // A change upstream reaches the reflector's viewer.
    ASSERT_TRUE(x_fill_rect(x.display(), 100, 100, 40, 40, 0x00ff00));
    EXPECT_TRUE(v.wait_pixel(120, 120, 0x00ff00, 10000)) << refl.log();

    v.key(XK_b, true);
    EXPECT_TRUE(wait_until([&] { return x_key_is_down(x.display(), XK_b); }, 8000)) << refl.log();
    v.key(XK_b, false);
    // The release is checked as well, since a lost one would leave the key held down upstream.
    EXPECT_TRUE(wait_until([&] { return !x_key_is_down(x.display(), XK_b); }, 8000));

    // The reflector ends when the upstream server goes away.
    up.stop();
    // It must end by itself with status 0, although -forever is given.
    EXPECT_EQ(refl.proc().wait_exit(20000), 0) << refl.log();
}

TEST(FbgeomServe, ReflectorGeometryLargerThanUpstreamReadsOnlyItsBuffer) {
    RedUpstream u;
    ASSERT_TRUE(u.start()) << u.up.log();
    // 400x300 asked of a 300x200 server, which then shrinks to 150x100.
    Server refl;
    // The client library's pixel format keeps red in the low byte.
    const std::string raw = "vnc:127.0.0.1:" + std::to_string(u.up.port()) + "@400x300x32:0xff/0xff00/0xff0000";
    ASSERT_TRUE(refl.start("", {"-rawfb", raw, "-nopw", "-forever"})) << refl.log();
    Viewer v;
    ASSERT_TRUE(v.connect(refl.port()));
    EXPECT_EQ(v.width(), 400);
    EXPECT_EQ(v.height(), 300);
    // 150,100 lies inside the upstream 300x200 and must be red; 350,250 below lies outside it but
    // inside the 400x300 asked for.
    EXPECT_TRUE(v.wait_pixel(150, 100, 0xff0000, 10000)) << refl.log();
    // Past the other server's buffer: black, not heap bytes.
    EXPECT_TRUE(v.wait_pixel(350, 250, 0x000000, 10000)) << std::hex << v.pixel(350, 250);

    u.win.resize(150, 100);
    EXPECT_TRUE(wait_until([&] { return refl.log().find("vnc_reflect_resize: 150x100") != std::string::npos; },
                           20000))
        << refl.log();
    // A few scans of the whole 400x300 after the shrink.
    v.request_full_update();
    const int seen = v.updates();
    // Waits for at least two updates beyond those already seen, or for the server's exit.
    EXPECT_TRUE(wait_until([&] { return v.updates() > seen + 1 || !refl.proc().running(); }, 10000));
    EXPECT_TRUE(refl.proc().running()) << refl.log();
    // In a build with AddressSanitizer, a read past the buffer leaves this word in the log; in
    // other builds only the check that the process still runs counts.
    EXPECT_EQ(refl.log().find("AddressSanitizer"), std::string::npos) << refl.log();
}

TEST(FbgeomServe, DamageReportsFollowTheWatchedWindow) {
    Xvfb x("640x480x24");
    ASSERT_TRUE(x.ok());
    RedWindow first(x.display());
    // Same place, size and colour as the first window, so the viewer cannot tell them apart until
    // this one is painted green.
    RedWindow second(x.display());
    ASSERT_TRUE(first.ok() && second.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-id", first.id(), "-nopw", "-forever"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_TRUE(v.wait_pixel(150, 100, 0xff0000, 8000));
    auto made = [&] { return count_of(s.log(), "created   xdamage object"); };
    ASSERT_TRUE(wait_until([&] { return made() >= 1; }, 8000)) << s.log();
    // The count is taken once the first object exists; a higher one later means that another was
    // made for the new window.
    const int before = made();

    ASSERT_EQ(tamrel_client(x.display(), {"-R", "id:" + second.id()}).status, 0);
    EXPECT_TRUE(wait_until([&] { return made() > before; }, 10000)) << s.log();
    // Painted only after the new object is logged, so the change falls in the time when the second
    // window is watched.
    second.paint(0x00ff00);
    EXPECT_TRUE(v.wait_pixel(150, 100, 0x00ff00, 8000)) << s.log();
    EXPECT_TRUE(s.proc().running());
}

TEST(FbgeomServe, IdWindowResizeReachesTheViewer) {
    Xvfb x("640x480x24");
    ASSERT_TRUE(x.ok());
    RedWindow win(x.display());
    ASSERT_TRUE(win.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-id", win.id(), "-nopw", "-forever"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_EQ(v.width(), 300);
    EXPECT_EQ(v.height(), 200);
    EXPECT_TRUE(v.wait_pixel(150, 100, 0xff0000, 8000));

    win.resize(400, 250);
    EXPECT_TRUE(wait_until([&] { return v.width() == 400 && v.height() == 250; }, 15000)) << s.log();
    // This point lies outside the old 300x200, so red here shows that the added area is served,
    // not just the new size announced.
    EXPECT_TRUE(v.wait_pixel(390, 240, 0xff0000, 8000)) << s.log();
    EXPECT_TRUE(s.proc().running());
}

TEST(FbgeomServe, ResizeDuringAReverseConnectionIsServed) {
    // A long pause after the connection: the resize is found when it ends.
    RedUpstream u;
    ASSERT_TRUE(u.start({{"TAMREL_REVERSE_SLEEP_MAX", "2000"}})) << u.up.log();
    Server &s = u.up;
    int fd = -1;
    // The viewer is the listening side here: the port is held open first, and the server is then
    // told to connect to it.
    const int port = hold_port(&fd);
    ASSERT_GT(port, 0);
    ASSERT_EQ(tamrel_client(u.x.display(), {"-R", "connect:127.0.0.1:" + std::to_string(port)}).status, 0);
    Viewer v;
    ASSERT_TRUE(v.accept_reverse(fd, "", 15000)) << s.log();
    // Only the listening socket is closed; the accepted connection stays in use by v.
    close(fd);
    u.win.resize(400, 250);
    EXPECT_TRUE(wait_until([&] { return v.width() == 400 && v.height() == 250; }, 20000)) << s.log();
    // The server is still served: a new viewer gets in.
    Viewer w;
    EXPECT_TRUE(w.connect(s.port(), "127.0.0.1", "", 15000)) << s.log();
}

TEST(FbgeomServe, ReflectorFollowsAnUpstreamResize) {
    RedUpstream u;
    ASSERT_TRUE(u.start()) << u.up.log();
    Server refl;
    ASSERT_TRUE(refl.start("", {"-reflect", "127.0.0.1:" + std::to_string(u.up.port()), "-nopw", "-forever"}))
        << refl.log();
    Viewer v;
    ASSERT_TRUE(v.connect(refl.port()));
    EXPECT_EQ(v.width(), 300);
    EXPECT_TRUE(v.wait_pixel(150, 100, 0xff0000, 10000)) << refl.log();

    // The new size has to pass through two servers: the upstream one notices its window, and the
    // reflector then follows and resizes its own viewer.
    u.win.resize(400, 250);
    EXPECT_TRUE(wait_until([&] { return v.width() == 400 && v.height() == 250; }, 20000)) << refl.log();
    EXPECT_TRUE(v.wait_pixel(390, 240, 0xff0000, 10000)) << refl.log();
    EXPECT_TRUE(refl.proc().running());
}
