// The pixel cache end to end: a tall framebuffer whose bands below the screen
// hold window contents, filled and read back by copy rectangles. A counting
// viewer of its own tells copies from pixel data; windows are made by the
// test with noise background pixmaps, which the X server repaints itself.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <rfb/rfbclient.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "xpixels.h"

using namespace e2e;

namespace {

const unsigned kRoot = 0x204060;

// A viewer that runs in the test's thread and classes every rectangle.
class CountingViewer {
public:
    ~CountingViewer() {
        if (!c_) return;
        free(c_->frameBuffer);
        c_->frameBuffer = nullptr;
        rfbClientCleanup(c_);
    }
    bool connect(int port, int timeout_ms = 10000) {
        c_ = rfbGetClient(8, 3, 4);
        free(c_->serverHost);
        c_->serverHost = strdup("127.0.0.1");
        c_->serverPort = port;
        c_->appData.encodingsString = "copyrect zrle raw";
        c_->appData.useRemoteCursor = TRUE;
        c_->canHandleNewFBSize = TRUE;
        rfbClientSetClientData(c_, &tag, this);
        orig_copy_ = c_->GotCopyRect;
        c_->GotCopyRect = on_copy;
        c_->GotFrameBufferUpdate = on_update;
        if (!rfbInitClient(c_, nullptr, nullptr)) {
            c_ = nullptr;  // freed by libvncclient on failure
            return false;
        }
        return run_until([&] { return updates > 0; }, timeout_ms);
    }
    int width() const { return c_->width; }
    int height() const { return c_->height; }
    unsigned pixel(int x, int y) const {
        const uint32_t p = ((uint32_t *)c_->frameBuffer)[(size_t)y * c_->width + x];
        return ((p & 0xff) << 16) | (p & 0xff00) | ((p >> 16) & 0xff);
    }
    // Handles messages until pred holds; false on time-out or a dead link.
    bool run_until(const std::function<bool()> &pred, int timeout_ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < end) {
            if (pred()) return true;
            const int n = WaitForMessage(c_, 20000);
            if (n < 0) return false;
            if (n > 0 && !HandleRFBServerMessage(c_)) return false;
        }
        return pred();
    }
    void pointer(int x, int y, int mask) { SendPointerEvent(c_, x, y, mask); }
    // Band 0 against the X screen (from the -clip origin ox, oy).
    int differences(const std::string &display, int W, int H) const {
        std::vector<unsigned> want = x_screen(display, W + ox, H + oy);
        if (want.empty()) return -1;
        int bad = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) bad += pixel(x, y) != want[(size_t)(y + oy) * (W + ox) + x + ox];
        return bad;
    }
    int ox = 0, oy = 0;
    bool matches_x(const std::string &display, int W, int H, int timeout_ms) {
        return run_until([&] { return differences(display, W, H) == 0; }, timeout_ms);
    }
    // Counters: pixel-data area inside a watched rectangle of band 0, and
    // copies by direction.
    long data_in_watch = 0;
    int copies_to_store = 0, copies_from_store = 0, copies_in_store = 0;
    int updates = 0;
    int H = 0;  // the screen height, to class copies
    int wx = 0, wy = 0, ww = 0, wh = 0;
    void reset_counts() { data_in_watch = copies_to_store = copies_from_store = copies_in_store = 0; }

private:
    static int tag;
    static CountingViewer *self(rfbClient *c) { return (CountingViewer *)rfbClientGetClientData(c, &tag); }
    static void on_copy(rfbClient *c, int sx, int sy, int w, int h, int dx, int dy) {
        CountingViewer *v = self(c);
        v->orig_copy_(c, sx, sy, w, h, dx, dy);
        v->last_copy_ = true;
        if (v->H <= 0) return;
        if (sy < v->H && dy >= v->H) {
            v->copies_to_store++;
        } else if (sy >= v->H && dy < v->H) {
            v->copies_from_store++;
        } else if (sy >= v->H && dy >= v->H) {
            v->copies_in_store++;
        }
    }
    static void on_update(rfbClient *c, int x, int y, int w, int h) {
        CountingViewer *v = self(c);
        v->updates++;
        if (v->last_copy_) {
            v->last_copy_ = false;
            return;
        }
        const int x1 = std::max(x, v->wx), y1 = std::max(y, v->wy);
        const int x2 = std::min(x + w, v->wx + v->ww), y2 = std::min(y + h, v->wy + v->wh);
        if (x2 > x1 && y2 > y1) v->data_in_watch += (long)(x2 - x1) * (y2 - y1);
    }
    rfbClient *c_ = nullptr;
    GotCopyRectProc orig_copy_ = nullptr;
    bool last_copy_ = false;
};
int CountingViewer::tag = 0;

// The test's own X connection: noise windows with background pixmaps.
class XWins {
public:
    explicit XWins(const std::string &display) { d_ = XOpenDisplay(display.c_str()); }
    ~XWins() {
        if (d_) XCloseDisplay(d_);
    }
    Display *d() { return d_; }
    Window make(int x, int y, int w, int h, unsigned seed, bool map = true) {
        const int s = DefaultScreen(d_);
        Pixmap pm = noise_pixmap(w, h, seed);
        XSetWindowAttributes a{};
        a.background_pixmap = pm;
        a.override_redirect = True;
        Window id = XCreateWindow(d_, RootWindow(d_, s), x, y, (unsigned)w, (unsigned)h, 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWBackPixmap | CWOverrideRedirect, &a);
        XFreePixmap(d_, pm);
        if (map) XMapWindow(d_, id);
        XSync(d_, False);
        return id;
    }
    Pixmap noise_pixmap(int w, int h, unsigned seed) {
        const int s = DefaultScreen(d_);
        Pixmap pm = XCreatePixmap(d_, RootWindow(d_, s), (unsigned)w, (unsigned)h, (unsigned)DefaultDepth(d_, s));
        XImage *img = XCreateImage(d_, DefaultVisual(d_, s), (unsigned)DefaultDepth(d_, s), ZPixmap, 0, nullptr,
                                   (unsigned)w, (unsigned)h, 32, 0);
        img->data = (char *)malloc((size_t)img->bytes_per_line * h);
        for (int yy = 0; yy < h; yy++)
            for (int xx = 0; xx < w; xx++) XPutPixel(img, xx, yy, noise(xx + (int)seed, yy * 3 + (int)seed));
        GC gc = XCreateGC(d_, pm, 0, nullptr);
        XPutImage(d_, pm, gc, img, 0, 0, 0, 0, (unsigned)w, (unsigned)h);
        XFreeGC(d_, gc);
        XDestroyImage(img);
        return pm;
    }
    void unmap(Window w) {
        XUnmapWindow(d_, w);
        XSync(d_, False);
    }
    void map(Window w) {
        XMapWindow(d_, w);
        XSync(d_, False);
    }
    void raise(Window w) {
        XRaiseWindow(d_, w);
        XSync(d_, False);
    }

private:
    Display *d_ = nullptr;
};

std::vector<unsigned> window_pixels(const std::string &display, int x, int y, int w, int h) {
    std::vector<unsigned> all = x_screen(display, x + w, y + h);
    std::vector<unsigned> out((size_t)w * h);
    for (int yy = 0; yy < h; yy++)
        for (int xx = 0; xx < w; xx++) out[(size_t)yy * w + xx] = all[(size_t)(y + yy) * (x + w) + x + xx];
    return out;
}

// A file under /tmp holding content; its name, or "" on failure.
std::string temp_file(const char *what, const std::string &content) {
    std::string name = std::string("/tmp/tamrel-") + what + "XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) return "";
    const bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size();
    close(fd);
    if (!ok) unlink(name.c_str());
    return ok ? name : "";
}

struct Rig {
    std::unique_ptr<Xvfb> x;
    Server s;
    CountingViewer v;
    std::string why;
    int W = 0, H = 0;

    bool fail(const std::string &m) {
        why = m;
        return false;
    }
    bool start_x(int w, int h) {
        W = w;
        H = h;
        x = std::make_unique<Xvfb>(std::to_string(w) + "x" + std::to_string(h) + "x24");
        if (!x->ok()) return fail("no Xvfb");
        char col[16];
        snprintf(col, sizeof col, "#%06x", kRoot);
        CommandResult r = run_command({"xsetroot", "-display", x->display(), "-solid", col});
        return r.status == 0 || fail("xsetroot: " + r.err);
    }
    bool start(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {}) {
        std::vector<std::string> a = {"-shared", "-forever"};
        a.insert(a.end(), args.begin(), args.end());
        if (!s.start(x->display(), a, env)) return fail("server: " + s.log());
        v.H = H;
        if (!v.connect(s.port())) return fail("viewer: " + s.log());
        return true;
    }
    // An X screen, a server with args and its cache past the grace.
    bool up(int w, int h, const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {}) {
        return start_x(w, h) && start(args, env) && wait_cache_on();
    }
    // Waits for the end of the 4 s grace (the notice appears in band 1).
    bool wait_cache_on(int timeout_ms = 15000) {
        return v.run_until([&] { return s.log().find("check_ncache: resetting") != std::string::npos || notice_seen(); },
                           timeout_ms) ||
               fail("cache never started: " + s.log());
    }
    bool notice_seen() {
        if (v.height() <= H + 30) return false;
        for (int y = H + 8; y < H + 28; y++)
            for (int x = 10; x < 200; x++)
                if (v.pixel(x, y) == 0xffffff) return true;
        return false;
    }
    // Waits until the window at (wx, wy) is saved in the store and band 0
    // is exact, then watches its rectangle for pixel data.
    bool saved_and_watched(int wx, int wy, int w, int h) {
        const std::vector<unsigned> content = window_pixels(x->display(), wx, wy, w, h);
        if (!v.run_until([&] { return saved_anywhere(content, w, h); }, 10000)) return fail("never saved: " + s.log());
        if (!v.matches_x(x->display(), W, H, 8000)) return fail("screen differs");
        v.wx = wx;
        v.wy = wy;
        v.ww = w;
        v.wh = h;
        return true;
    }
    // Runs act after the store settled; band 0 must end exact and, with
    // from_store, the window must come by copies with little pixel data.
    void step(const char *what, const std::function<void()> &act, bool from_store) {
        if (!settled_step(what, act) || !from_store) return;
        EXPECT_GE(v.copies_from_store, 1) << what;
        EXPECT_LT(v.data_in_watch, (long)v.ww * v.wh / 4) << what << ": pixel data for the window";
    }
    // step with from_store, answering instead of failing on the copies.
    bool step_by_copies(const char *what, const std::function<void()> &act) {
        return settled_step(what, act) && v.copies_from_store >= 1 && v.data_in_watch < (long)v.ww * v.wh / 4;
    }
    // act with the counts taken from a settled store; whether band 0 ended exact.
    bool settled_step(const char *what, const std::function<void()> &act) {
        v.run_until([] { return false; }, 1500);
        v.reset_counts();
        act();
        const bool exact = v.matches_x(x->display(), W, H, 8000);
        EXPECT_TRUE(exact) << what << "\n" << s.log();
        if (exact) v.run_until([] { return false; }, 500);
        return exact;
    }
    // A viewer's drag of window win by its top strip, moved as a window
    // manager would, in steps of (dx, dy); the press must have reached the
    // server (its wireframe check logs "wf_raise" under -debug_ncache).
    bool drag(Display *d, Window win, int &x, int &y, int steps, int dx, int dy, int pause_ms) {
        const LogMark mark = s.log_mark();
        v.pointer(x + 20, y + 5, 1);
        if (!v.run_until([&] { return s.log().find("wf_raise", mark) != std::string::npos; }, 8000))
            return fail("press not seen: " + s.log());
        for (int k = 0; k < steps; k++) {
            x += dx;
            y += dy;
            XMoveWindow(d, win, x, y);
            XSync(d, False);
            v.pointer(x + 20, y + 5, 1);
            v.run_until([] { return false; }, pause_ms);
        }
        v.pointer(x + 20, y + 5, 0);
        return true;
    }
    // The window contents in some backing-store band.
    bool saved_anywhere(const std::vector<unsigned> &want, int w, int h) {
        const int bands = v.height() / H;
        for (int b = 1; b < bands - 1; b += 2)
            if (band_holds(b, want, w, h)) return true;
        return false;
    }
    // A rectangle of band b equal to the X window contents at (wx, wy).
    bool band_holds(int band, const std::vector<unsigned> &want, int w, int h) {
        for (int by = band * H; by + h <= (band + 1) * H; by++) {
            for (int bx = 0; bx + w <= W; bx++) {
                if (v.pixel(bx, by) != want[0]) continue;
                bool ok = true;
                for (int yy = 0; yy < h && ok; yy += 7)
                    for (int xx = 0; xx < w && ok; xx += 5) ok = v.pixel(bx + xx, by + yy) == want[(size_t)yy * w + xx];
                if (ok) return true;
            }
        }
        return false;
    }
};


struct HeightCase {
    const char *name;
    int w, h;
    std::vector<std::string> args;
    int bands;  // framebuffer height in screens
    const char *log;  // a line the server must log, or ""
};

class NcacheHeights : public ::testing::TestWithParam<HeightCase> {};

TEST_P(NcacheHeights, TallFramebufferAndNotice) {
    const HeightCase &c = GetParam();
    Rig r;
    ASSERT_TRUE(r.start_x(c.w, c.h)) << r.why;
    ASSERT_TRUE(r.start(c.args)) << r.why;
    EXPECT_EQ(r.v.width(), c.w);
    EXPECT_EQ(r.v.height(), c.h * c.bands);
    if (*c.log) {
        EXPECT_NE(r.s.log().find(c.log), std::string::npos) << r.s.log();
    }
    if (c.h >= 200) {
        // The notice: white text 24 px below the screen, after the grace.
        EXPECT_TRUE(r.v.run_until([&] { return r.notice_seen(); }, 15000)) << r.s.log();
    } else {
        // A tiny screen: the cache starts and the server keeps serving.
        XWins xw(r.x->display());
        xw.make(2, 2, 20, 20, 5);
        r.v.run_until([] { return false; }, 5000);
        EXPECT_TRUE(r.v.matches_x(r.x->display(), r.W, r.H, 10000)) << r.s.log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, NcacheHeights,
    ::testing::Values(HeightCase{"four", 320, 240, {"-ncache", "4"}, 6, ""},
                      HeightCase{"odd", 320, 240, {"-ncache", "3"}, 6, ""},
                      HeightCase{"noroot", 320, 240, {"-ncache", "4", "-ncache_no_rootpixmap"}, 5, ""},
                      HeightCase{"bare", 320, 240, {"-ncache", "-shared"}, 12, ""},
                      HeightCase{"capped", 320, 240, {"-ncache", "80"}, 64, "at most 62"},
                      HeightCase{"tiny", 40, 40, {"-ncache", "4"}, 6, ""}),
    [](const ::testing::TestParamInfo<HeightCase> &i) { return std::string(i.param.name); });

// Unmap, map and raise each come back from the store by copies alone.
TEST(Ncache, UnmapMapAndRaiseRestoreByCopies) {
    Rig r;
    ASSERT_TRUE(r.start_x(640, 480)) << r.why;
    ASSERT_TRUE(r.start({"-ncache", "6"})) << r.why;
    ASSERT_TRUE(r.wait_cache_on()) << r.why;
    XWins xw(r.x->display());
    ASSERT_NE(xw.d(), nullptr);
    const int X0 = 100, Y0 = 80, WW = 300, WH = 200;
    Window big = xw.make(X0, Y0, WW, WH, 11);
    // Saved into a backing-store band a little after it appeared.
    ASSERT_TRUE(r.saved_and_watched(X0, Y0, WW, WH)) << r.why;
    r.step("unmap", [&] { xw.unmap(big); }, true);
    r.step("map", [&] { xw.map(big); }, true);
    r.step("cover", [&] { xw.make(150, 120, 200, 120, 77); }, false);
    r.step("raise", [&] { xw.raise(big); }, true);
}

// Under -clip (table geometry in root coordinates, the framebuffer from
// the clip origin) and with padded stores: a window above another must not
// go into the other's store, and unmap, map and raise stay exact.
struct PlaceCase {
    const char *name;
    std::vector<std::string> args;
    int ox, oy;  // the clip origin
};
void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.name; }
class NcachePlaced : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(NcachePlaced, UnmapMapAndRaiseOfOverlappingWindowsStayExact) {
    const PlaceCase &c = GetParam();
    Rig r;
    ASSERT_TRUE(r.start_x(1000, 600)) << r.why;
    std::vector<std::string> args = {"-ncache", "6"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(r.start(args)) << r.why;
    r.W = r.v.width();
    r.H = r.v.height() / 8;
    r.v.H = r.H;
    r.v.ox = c.ox;
    r.v.oy = c.oy;
    ASSERT_TRUE(r.wait_cache_on()) << r.why;
    XWins xw(r.x->display());
    const int LX = c.ox + 60, LY = c.oy + 50, UX = c.ox + 200, UY = c.oy + 120;
    Window low = xw.make(LX, LY, 300, 200, 11);
    ASSERT_TRUE(r.saved_and_watched(LX, LY, 300, 200)) << r.why;
    Window up = xw.make(UX, UY, 240, 160, 23);
    ASSERT_TRUE(r.saved_and_watched(UX, UY, 240, 160)) << r.why;
    // Each comes back from the stores: copies, little pixel data where it shows.
    auto watch = [&](int x, int y, int w, int h) {
        r.v.wx = x - c.ox;
        r.v.wy = y - c.oy;
        r.v.ww = w;
        r.v.wh = h;
    };
    watch(UX, UY, 240, 160);
    r.step("unmap the upper", [&] { xw.unmap(up); }, true);
    r.step("map the upper", [&] { xw.map(up); }, true);
    // Saved while covered, the lower keeps only its own pixels: raised, the
    // covered part comes back right.
    watch(LX, LY, 300, 200);
    r.step("unmap the covered lower", [&] { xw.unmap(low); }, true);
    // (A map restores the whole window: the covered part comes as pixels.)
    r.step("map the covered lower", [&] { xw.map(low); }, false);
    r.step("raise the lower", [&] { xw.raise(low); }, true);
    r.step("unmap the lower", [&] { xw.unmap(low); }, true);
    r.step("map the lower", [&] { xw.map(low); }, true);
}

INSTANTIATE_TEST_SUITE_P(
    Places, NcachePlaced,
    ::testing::Values(PlaceCase{"clip", {"-clip", "600x400+200+100"}, 200, 100},
                      PlaceCase{"pad", {"-ncache_pad", "8"}, 0, 0},
                      PlaceCase{"clip_pad", {"-clip", "600x400+200+100", "-ncache_pad", "8"}, 200, 100}),
    [](const ::testing::TestParamInfo<PlaceCase> &i) { return std::string(i.param.name); });

// With a padded store a window at the screen's corner, whose padding lies
// partly off screen, still comes back exact and by copies.
TEST(Ncache, PaddedStoreAtTheCornerRestoresByCopies) {
    Rig r;
    ASSERT_TRUE(r.start_x(640, 480)) << r.why;
    ASSERT_TRUE(r.start({"-ncache", "6", "-ncache_pad", "6"})) << r.why;
    ASSERT_TRUE(r.wait_cache_on()) << r.why;
    XWins xw(r.x->display());
    ASSERT_NE(xw.d(), nullptr);
    const int WW = 300, WH = 200;
    Window w = xw.make(0, 0, WW, WH, 17);
    ASSERT_TRUE(r.saved_and_watched(0, 0, WW, WH)) << r.why;
    r.step("unmap", [&] { xw.unmap(w); }, true);
    r.step("map", [&] { xw.map(w); }, true);
}

// A viewer drags a cached window by its top strip (the test moves it, as a
// window manager would); with -ncache_cr every step goes by copies, batched
// or, with NOCRBATCH, each copy at once.
struct DragCase {
    const char *name;
    bool cr, nobatch;
};
void PrintTo(const DragCase &c, std::ostream *os) { *os << c.name; }

class NcacheDrag : public ::testing::TestWithParam<DragCase> {};

TEST_P(NcacheDrag, DragEndsExactAndOpaqueStepsComeFromTheStore) {
    const bool cr = GetParam().cr;
    Rig r;
    ASSERT_TRUE(r.start_x(640, 480)) << r.why;
    std::vector<std::string> args = {"-ncache", "6"};
    if (cr) args.push_back("-ncache_cr");
    args.push_back("-debug_ncache");  // the drag's start shows in the log
    std::map<std::string, std::string> env;
    if (GetParam().nobatch) env["NOCRBATCH"] = "1";
    ASSERT_TRUE(r.start(args, env)) << r.why;
    ASSERT_TRUE(r.wait_cache_on()) << r.why;
    XWins xw(r.x->display());
    int x = 60, y = 60;
    const int WW = 300, WH = 200;
    Window win = xw.make(x, y, WW, WH, 5);
    ASSERT_TRUE(r.saved_and_watched(x, y, WW, WH)) << r.why;
    // Time for the sweep to build its save-under from the background band.
    r.v.run_until([] { return false; }, 4000);
    ASSERT_TRUE(r.v.matches_x(r.x->display(), r.W, r.H, 8000));
    r.v.reset_counts();
    // The window moves only once the server has seen the press.
    ASSERT_TRUE(r.drag(xw.d(), win, x, y, 6, 25, 12, 120)) << r.why;
    EXPECT_TRUE(r.v.matches_x(r.x->display(), r.W, r.H, 10000)) << r.s.log();
    if (cr) {
        EXPECT_GE(r.v.copies_from_store, 1) << r.s.log();
        EXPECT_GE(r.v.copies_to_store, 1);
        EXPECT_NE(r.s.log().find("do_COPY"), std::string::npos);
    }
    if (GetParam().nobatch) {
        EXPECT_EQ(r.s.log().find("did batch"), std::string::npos) << "a drag step was batched";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, NcacheDrag,
                         ::testing::Values(DragCase{"wire", false, false}, DragCase{"cr", true, false},
                                           DragCase{"cr_nobatch", true, true}),
                         [](const ::testing::TestParamInfo<DragCase> &i) { return std::string(i.param.name); });

// A window grown since its stores were made and dragged at once with
// -ncache_cr: its new size must not be copied over the store next to its
// old one (the second window's, made just after it).
TEST(Ncache, GrownWindowDraggedKeepsItsNeighboursStore) {
    Rig r;
    ASSERT_TRUE(r.up(1024, 768, {"-ncache", "6", "-ncache_cr", "-debug_ncache"})) << r.why;
    XWins xw(r.x->display());
    int x = 40, y = 40;
    Window grown = xw.make(x, y, 300, 200, 5);
    ASSERT_TRUE(r.saved_and_watched(x, y, 300, 200)) << r.why;
    const int BX = 750, BY = 550, BW = 200, BH = 150;
    xw.make(BX, BY, BW, BH, 9);
    const std::vector<unsigned> neighbour = window_pixels(r.x->display(), BX, BY, BW, BH);
    ASSERT_TRUE(r.saved_and_watched(BX, BY, BW, BH)) << r.why;
    r.v.run_until([] { return false; }, 3000);  // the save-unders settle
    XResizeWindow(xw.d(), grown, 500, 400);
    XSync(xw.d(), False);
    ASSERT_TRUE(r.drag(xw.d(), grown, x, y, 6, 25, 12, 120)) << r.why;
    EXPECT_TRUE(r.v.matches_x(r.x->display(), r.W, r.H, 10000)) << r.s.log();
    EXPECT_TRUE(r.saved_anywhere(neighbour, BW, BH)) << "the neighbour's store was written over";
    EXPECT_EQ(r.s.log().find("BAD RECTANGLE"), std::string::npos);
}

// A covered window dragged with -wirecopyrect top is not copied; its store
// must not take what the screen showed at its new place then: raised, it
// comes back exact from the store (batched) or not from a stale one
// (NOCRBATCH, the parking copies went out at once).
class NcacheFailedCopy : public ::testing::TestWithParam<bool> {};

TEST_P(NcacheFailedCopy, RaiseAfterAFailedCopyPaintsNoStaleStore) {
    Rig r;
    std::map<std::string, std::string> env;
    if (GetParam()) env["NOCRBATCH"] = "1";
    ASSERT_TRUE(r.up(640, 480, {"-ncache", "6", "-wirecopyrect", "top", "-ncache_no_moveraise", "-debug_ncache"}, env))
        << r.why;
    XWins xw(r.x->display());
    int x = 40, y = 40;
    const int WW = 300, WH = 200;
    Window win = xw.make(x, y, WW, WH, 5);
    ASSERT_TRUE(r.saved_and_watched(x, y, WW, WH)) << r.why;
    xw.make(250, 100, 200, 120, 61);  // covers the window's right part
    ASSERT_TRUE(r.v.matches_x(r.x->display(), r.W, r.H, 8000));
    r.v.run_until([] { return false; }, 2000);
    ASSERT_TRUE(r.drag(xw.d(), win, x, y, 3, 20, 10, 150)) << r.why;
    ASSERT_TRUE(r.v.matches_x(r.x->display(), r.W, r.H, 10000)) << r.s.log();
    r.v.run_until([] { return false; }, 1500);
    r.v.reset_counts();
    xw.raise(win);
    const std::vector<unsigned> want = window_pixels(r.x->display(), x, y, WW, WH);
    int seen = 0, worst = 0;
    const bool exact = r.v.run_until([&] {
        if (r.v.copies_from_store > seen) {
            seen = r.v.copies_from_store;
            int bad = 0;
            for (int yy = 0; yy < WH; yy++)
                for (int xx = 0; xx < WW; xx++) bad += r.v.pixel(x + xx, y + yy) != want[(size_t)yy * WW + xx];
            worst = std::max(worst, bad);
        }
        return r.v.differences(r.x->display(), r.W, r.H) == 0;
    }, 10000);
    EXPECT_TRUE(exact) << r.s.log();
    EXPECT_EQ(worst, 0) << "a restore from the store painted stale pixels";
    if (!GetParam()) {
        EXPECT_GE(seen, 1) << "the intact store was not used";
    }
}

// (::testing::Bool is out of reach: Xlib defines Bool.)
INSTANTIATE_TEST_SUITE_P(Batching, NcacheFailedCopy, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "nocrbatch" : "batched");
                         });

// Under twm: iconify and de-iconify come back from the store as well.
TEST(Ncache, TwmIconifyAndDeiconifyRestoreByCopies) {
    Rig r;
    ASSERT_TRUE(r.start_x(640, 480)) << r.why;
    std::string conf = "RandomPlacement\nUsePPosition \"on\"\n";
    for (const char *f : {"TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"})
        conf += std::string(f) + " \"fixed\"\n";  // the default fontset may be missing
    const std::string rcfile = temp_file("twmrc", conf);
    ASSERT_FALSE(rcfile.empty());
    const char *rc = rcfile.c_str();
    Process twm;
    ASSERT_TRUE(twm.start({"twm", "-display", r.x->display(), "-f", rc}));
    ASSERT_TRUE(r.start({"-ncache", "6"})) << r.why;
    ASSERT_TRUE(r.wait_cache_on()) << r.why;

    XWins xw(r.x->display());
    Display *d = xw.d();
    const int WW = 300, WH = 200;
    Pixmap pm = xw.noise_pixmap(WW, WH, 33);
    XSetWindowAttributes a{};
    a.background_pixmap = pm;
    Window win = XCreateWindow(d, DefaultRootWindow(d), 120, 90, WW, WH, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixmap, &a);
    XFreePixmap(d, pm);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = 120;
    hints.y = 90;
    hints.width = WW;
    hints.height = WH;
    XSetWMNormalHints(d, win, &hints);
    XStoreName(d, win, "cachedwin");
    XMapWindow(d, win);
    XSync(d, False);
    int wx = 0, wy = 0;
    ASSERT_TRUE(wait_until([&] {
        Window root, parent, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, win, &root, &parent, &kids, &n)) return false;
        if (kids) XFree(kids);
        return parent != root;  // framed by twm
    }, 10000));
    ASSERT_TRUE(x_wait_viewable(r.x->display(), "cachedwin", 10000, &wx, &wy));
    ASSERT_TRUE(r.saved_and_watched(wx, wy, WW, WH)) << r.why;
    // On a busy machine the screen can be read before twm's window events
    // reach the cache, and the window then goes as pixels once; a cache
    // that restores nothing fails every cycle.
    std::string cycles;
    bool by_copies = false;
    auto counts = [&] {
        return std::to_string(r.v.copies_from_store) + " copies, " + std::to_string(r.v.data_in_watch) + " pixels";
    };
    for (int cycle = 0; cycle < 2 && !by_copies; cycle++) {
        const bool iconified = r.step_by_copies("iconify", [&] {
            XIconifyWindow(d, win, DefaultScreen(d));
            XSync(d, False);
        });
        cycles += "iconify: " + counts();
        const bool back = r.step_by_copies("deiconify", [&] {
            XMapWindow(d, win);
            XSync(d, False);
        });
        cycles += "; deiconify: " + counts() + "\n";
        by_copies = iconified && back;
    }
    EXPECT_TRUE(by_copies) << cycles << r.s.log();
    twm.stop();
    unlink(rc);
}

// Windows too small are never saved; nothing happens during the grace.
TEST(Ncache, SmallWindowsAndTheGraceLeaveTheStoreAlone) {
    Rig r;
    ASSERT_TRUE(r.start_x(640, 480)) << r.why;
    XWins xw(r.x->display());
    ASSERT_TRUE(r.start({"-ncache", "4"})) << r.why;
    const int X0 = 300, Y0 = 300;
    xw.make(X0, Y0, 60, 60, 3);
    const std::vector<unsigned> small = window_pixels(r.x->display(), X0, Y0, 60, 60);
    // In the grace: the store is untouched, so band 1 shows no notice yet.
    EXPECT_FALSE(r.notice_seen());
    ASSERT_TRUE(r.wait_cache_on()) << r.why;
    r.v.run_until([] { return false; }, 3000);
    EXPECT_FALSE(r.saved_anywhere(small, 60, 60));
    // A menu shown for 10 ms is left alone, and the screen stays exact.
    Window menu = xw.make(50, 50, 200, 150, 44, false);
    XMapRaised(xw.d(), menu);
    XFlush(xw.d());
    usleep(10 * 1000);
    xw.unmap(menu);
    EXPECT_TRUE(r.v.matches_x(r.x->display(), r.W, r.H, 8000)) << r.s.log();
    EXPECT_TRUE(r.s.proc().running());
}

// The background band: the solid root, a pixmap, a new one, bad ones.
TEST(Ncache, BackgroundBandFollowsTheRootPixmap) {
    Rig r;
    ASSERT_TRUE(r.start_x(320, 240)) << r.why;
    ASSERT_TRUE(r.start({"-ncache", "2"})) << r.why;
    ASSERT_TRUE(r.wait_cache_on()) << r.why;
    const int bg = 3 * r.H;  // band n + 1
    ASSERT_TRUE(r.v.run_until([&] { return r.v.pixel(5, bg + 5) == kRoot && r.v.pixel(300, bg + 200) == kRoot; },
                              8000))
        << r.s.log();

    XWins xw(r.x->display());
    Display *d = xw.d();
    Atom a = XInternAtom(d, "_XROOTPMAP_ID", False);
    auto set_prop = [&](Atom type, int format, unsigned long value) {
        XChangeProperty(d, DefaultRootWindow(d), a, type, format, PropModeReplace, (unsigned char *)&value, 1);
        XSync(d, False);
    };
    Pixmap p1 = xw.noise_pixmap(r.W, r.H, 21);
    set_prop(XA_PIXMAP, 32, p1);
    EXPECT_TRUE(r.v.run_until([&] { return r.v.pixel(7, bg + 9) == noise(7 + 21, 27 + 21); }, 8000)) << r.s.log();

    Pixmap p2 = xw.noise_pixmap(r.W, r.H, 99);
    set_prop(XA_PIXMAP, 32, p2);
    EXPECT_TRUE(r.v.run_until([&] { return r.v.pixel(7, bg + 9) == noise(7 + 99, 27 + 99); }, 8000)) << r.s.log();

    // Bad values fall back to the bare root; the server keeps running.
    Pixmap tiny = XCreatePixmap(d, DefaultRootWindow(d), 10, 10, 24);
    Pixmap mono = XCreatePixmap(d, DefaultRootWindow(d), (unsigned)r.W, (unsigned)r.H, 1);
    const std::vector<std::function<void()>> bad = {
        [&] { set_prop(XA_PIXMAP, 32, tiny); },
        [&] { set_prop(XA_PIXMAP, 32, mono); },
        [&] { set_prop(XA_PIXMAP, 32, 0x1234567); },
        [&] { set_prop(XA_STRING, 8, 0x41414141); },
        [&] { set_prop(XA_PIXMAP, 32, p1); },
    };
    for (size_t i = 0; i < bad.size(); i++) {
        bad[i]();
        const bool last = i + 1 == bad.size();
        EXPECT_TRUE(r.v.run_until([&] {
            return last ? r.v.pixel(7, bg + 9) == noise(7 + 21, 27 + 21) : r.v.pixel(7, bg + 9) == kRoot;
        }, 8000)) << "case " << i << "\n" << r.s.log();
        ASSERT_TRUE(r.s.proc().running()) << r.s.log();
    }
    // The remote command refills it too.
    CommandResult q = run_command({tamrel_binary(), "-display", r.x->display(), "-R", "ncrp", "-sync"}, {}, 15000);
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_TRUE(wait_until([&] { return r.s.log().find("resetting root pixmap") != std::string::npos; }, 8000));
}

// A rebuild right after a second viewer arrives still leaves a black store
// and a correct screen.
TEST(Ncache, ResetAfterASecondViewerIsNotLost) {
    Rig r;
    ASSERT_TRUE(r.start_x(320, 240)) << r.why;
    ASSERT_TRUE(r.start({"-ncache", "4"})) << r.why;
    ASSERT_TRUE(r.wait_cache_on()) << r.why;
    ASSERT_TRUE(r.v.run_until([&] { return r.notice_seen(); }, 8000));
    CountingViewer second;
    second.H = r.H;
    ASSERT_TRUE(second.connect(r.s.port())) << r.s.log();
    CommandResult q = run_command({tamrel_binary(), "-display", r.x->display(), "-R", "ncache_size:4", "-sync"}, {}, 15000);
    EXPECT_EQ(q.status, 0) << q.err;
    // Held back during the grace, then done: the notice goes, the store is black.
    EXPECT_TRUE(r.v.run_until([&] { second.run_until([] { return true; }, 10); return !r.notice_seen(); }, 15000))
        << r.s.log();
    EXPECT_TRUE(r.v.matches_x(r.x->display(), r.W, r.H, 8000));
}

// A second viewer sets its pixel format within its first 4 s: the reset
// that asks for is dropped, and the first viewer's store keeps its contents.
TEST(Ncache, ASecondViewersPixelFormatLeavesTheStoreAlone) {
    Rig r;
    ASSERT_TRUE(r.up(320, 240, {"-ncache", "4"})) << r.why;
    ASSERT_TRUE(r.v.run_until([&] { return r.notice_seen(); }, 8000));
    CountingViewer second;
    second.H = r.H;
    ASSERT_TRUE(second.connect(r.s.port())) << r.s.log();
    ASSERT_TRUE(wait_until([&] { return r.s.log().find("clearing -ncache for new pixel format") != std::string::npos; },
                           8000));
    // Well past the second viewer's grace, both viewers served.
    r.v.run_until([&] {
        second.run_until([] { return true; }, 10);
        return false;
    }, 7000);
    EXPECT_TRUE(r.notice_seen()) << r.s.log();
}

// A window manager of the old kind parks windows far off screen instead of
// unmapping them: three moved off at once are a desktop switch, what lay
// under them comes back by copies, and so do they when moved back.
TEST(Ncache, OldStyleWindowManagerMovesRestoreByCopies) {
    Rig r;
    ASSERT_TRUE(r.start_x(640, 480)) << r.why;
    ASSERT_TRUE(r.start({"-ncache", "6", "-ncache_old_wm"})) << r.why;
    ASSERT_TRUE(r.wait_cache_on()) << r.why;
    XWins xw(r.x->display());
    ASSERT_NE(xw.d(), nullptr);
    const int WW = 180, WH = 120;
    const int xs[3] = {20, 230, 440}, Y0 = 60;
    Window w[3];
    for (int k = 0; k < 3; k++) w[k] = xw.make(xs[k], Y0, WW, WH, 50 + k);
    for (int k = 0; k < 3; k++) {
        const std::vector<unsigned> c = window_pixels(r.x->display(), xs[k], Y0, WW, WH);
        ASSERT_TRUE(r.v.run_until([&] { return r.saved_anywhere(c, WW, WH); }, 10000)) << k << "\n" << r.s.log();
    }
    ASSERT_TRUE(r.v.matches_x(r.x->display(), r.W, r.H, 8000));
    auto switches = [&] {
        const std::string log = r.s.log();
        int n = 0;
        for (size_t at = log.find("DESKTOP_CHANGE_OLD_WM: 3"); at != std::string::npos;
             at = log.find("DESKTOP_CHANGE_OLD_WM: 3", at + 1))
            n++;
        return n;
    };
    // Watch the middle window's place for pixel data.
    r.v.wx = xs[1];
    r.v.wy = Y0;
    r.v.ww = WW;
    r.v.wh = WH;
    const struct {
        const char *what;
        int dx;
    } moves[] = {{"off screen", 3000}, {"back", 0}};
    for (int m = 0; m < 2; m++) {
        r.v.reset_counts();
        for (int k = 0; k < 3; k++) XMoveWindow(xw.d(), w[k], xs[k] + moves[m].dx, Y0);
        XSync(xw.d(), False);
        ASSERT_TRUE(r.v.run_until([&] { return switches() == m + 1; }, 8000)) << moves[m].what << "\n" << r.s.log();
        ASSERT_TRUE(r.v.matches_x(r.x->display(), r.W, r.H, 8000)) << moves[m].what << "\n" << r.s.log();
        EXPECT_GE(r.v.copies_from_store, 3) << moves[m].what;
        EXPECT_LT(r.v.data_in_watch, (long)WW * WH / 4) << moves[m].what << ": pixel data for the window";
    }
}

// A raw framebuffer gets no rows below the screen: the cache stays idle
// with a viewer connected, and the served height is the screen's.
TEST(Ncache, RawFramebufferGetsNoStoreRows) {
    Rig r;
    ASSERT_TRUE(r.start_x(320, 240)) << r.why;
    const std::string file = temp_file("rawfb", std::string((size_t)640 * 480 * 4, '\x11'));
    ASSERT_FALSE(file.empty());
    const char *path = file.c_str();
    r.W = 640;
    r.H = 480;
    // Without damage reports: they are of no use on a file and not what is tested.
    ASSERT_TRUE(r.start({"-rawfb", std::string("+file:") + path + "@640x480x32", "-ncache", "10", "-noxdamage"}))
        << r.why;
    EXPECT_EQ(r.v.height(), 480);
    // Past the grace, through some passes of the main loop.
    r.v.run_until([] { return false; }, 6000);
    EXPECT_TRUE(r.s.proc().running()) << r.s.log();
    EXPECT_EQ(r.s.log().find("AddressSanitizer"), std::string::npos) << r.s.log();
    unlink(path);
}

}  // namespace
