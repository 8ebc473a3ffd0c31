// Scroll detection end to end: a window of the test's own scrolls noise by
// XCopyArea on Down and on a wheel step over it; viewers get each scroll as one
// CopyRect and only the new rows as pixels.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "xpixels.h"

using namespace e2e;

namespace {

const int W = 1024, H = 768;
const int kX = 100, kY = 100, kW = 600, kH = 424, kStrip = 24, kStep = 16;


// Scrolls its body up by kStep rows on each Down: XCopyArea, then the new
// rows at the bottom.
[[noreturn]] void scroller_main(const std::string &display) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) _exit(1);
    const int s = DefaultScreen(d);
    XSetWindowAttributes a;
    a.background_pixel = 0;
    a.event_mask = ExposureMask | KeyPressMask | ButtonPressMask;
    Window w = XCreateWindow(d, RootWindow(d, s), kX, kY, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWEventMask, &a);
    XStoreName(d, w, "scroller");
    XMapWindow(d, w);
    GC gc = XCreateGC(d, w, 0, nullptr);
    XImage *img = XCreateImage(d, DefaultVisual(d, s), (unsigned)DefaultDepth(d, s), ZPixmap, 0, nullptr, kW, kH, 32, 0);
    img->data = (char *)malloc((size_t)img->bytes_per_line * kH);
    int offset = 0;
    auto paint = [&](int y0, int y1) {
        for (int y = y0; y < y1; y++)
            for (int x = 0; x < kW; x++) XPutPixel(img, x, y, y < kStrip ? 0x3050d0 : noise(x, y + offset));
        XPutImage(d, w, gc, img, 0, y0, 0, y0, kW, (unsigned)(y1 - y0));
    };
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == Expose && e.xexpose.count == 0) {
            paint(0, kH);
        } else if ((e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XK_Down) ||
                   (e.type == ButtonPress && e.xbutton.button == Button5)) {
            offset += kStep;
            XCopyArea(d, w, w, gc, 0, kStrip + kStep, kW, kH - kStrip - kStep, 0, kStrip);
            paint(kH - kStep, kH);
        }
        XFlush(d);
    }
}

class Scroller {
public:
    explicit Scroller(const std::string &display) {
        pid_ = fork();
        if (pid_ == 0) scroller_main(display);
    }
    ~Scroller() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_;
};


bool matches_x(Viewer &v, const std::string &display) { return shows_x_screen(v, display, W, H); }

// The scrolling window on its own screen, a server with args and a viewer
// that shows the screen exactly, the pointer resting over the window.
struct Scene {
    Xvfb x{"1024x768x24"};
    std::unique_ptr<Scroller> app;
    Server s;
    Viewer v;
    bool start(const std::vector<std::string> &args) {
        if (!x.ok()) return false;
        if (run_command({"xsetroot", "-display", x.display(), "-solid", "#204060"}).status != 0) return false;
        app = std::make_unique<Scroller>(x.display());
        int wx, wy;
        if (!x_wait_viewable(x.display(), "scroller", 10000, &wx, &wy)) return false;
        if (!s.start(x.display(), args)) return false;
        v.set_encodings("copyrect zrle hextile raw");
        v.set_remote_cursor(true);
        if (!v.connect(s.port())) return false;
        if (!wait_until([&] { return matches_x(v, x.display()); }, 10000)) return false;
        v.pointer(400, 300, 0);
        return x_wait_pointer(x.display(), 400, 300);
    }
    // The copies that scroll steps (Down, or the wheel) bring, once the
    // screen is exact again.
    size_t copies_of(bool wheel, int steps = 4) {
        const size_t before = v.copy_rects().size();
        for (int i = 0; i < steps; i++) {
            if (wheel) {
                v.pointer(400, 300, 16);
                v.pointer(400, 300, 0);
            } else {
                v.type_key(XK_Down);
            }
            usleep(300 * 1000);
        }
        EXPECT_TRUE(wait_until([&] { return matches_x(v, x.display()); }, 10000));
        return v.copy_rects().size() - before;
    }
};

struct ScrollCase {
    const char *name;
    std::vector<std::string> args;
    bool copies;
    bool wheel = false;  // scroll with the wheel instead of Down
};

class ScrollDetect : public ::testing::TestWithParam<ScrollCase> {};

TEST_P(ScrollDetect, EachStepArrivesAsACopyAndTheScreenEndsExact) {
    const ScrollCase &c = GetParam();
    std::vector<std::string> args = {"-forever", "-nowf"};
    if (getenv("E2E_VERBOSE")) args.push_back("-ds");
    args.insert(args.end(), c.args.begin(), c.args.end());
    Scene sc;
    ASSERT_TRUE(sc.start(args));
    Server &s = sc.s;
    sc.copies_of(c.wheel, 8);
    const auto cr = sc.v.copy_rects();
    if (c.copies) {
        EXPECT_GE(cr.size(), 6u) << s.log();
        if (getenv("E2E_VERBOSE")) fprintf(stderr, "%zu copies\n", cr.size());
        for (const auto &r : cr) {
            EXPECT_EQ(r.w, 600);
            EXPECT_EQ(r.h, 384);
            EXPECT_EQ(r.x, 100);
            EXPECT_EQ(r.y, 124);
            EXPECT_EQ(r.src_x, 100);
            EXPECT_EQ(r.src_y, 140);
        }
    } else {
        EXPECT_TRUE(cr.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ScrollDetect,
                         ::testing::Values(ScrollCase{"defaults", {}, true},
                                           ScrollCase{"keys", {"-scrollcopyrect", "keys"}, true},
                                           ScrollCase{"mouse", {"-scrollcopyrect", "mouse"}, false},
                                           ScrollCase{"never", {"-noscrollcopyrect"}, false},
                                           ScrollCase{"excluded", {"-scr_keys", "-Down"}, false},
                                           ScrollCase{"threads", {"-threads"}, false},
                                           ScrollCase{"wheel", {}, true, true},
                                           ScrollCase{"wheel_keys_only", {"-scrollcopyrect", "keys"}, false, true},
                                           ScrollCase{"threads_on", {"-threads", "-env", "XRECORD_THREADS=1"}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A list that watches the window for keys only: key scrolls come as copies,
// wheel scrolls in the same window right after them do not.
TEST(ScrollRecorder, KeyOnlyListCopiesKeysButNotTheWheelAfterThem) {
    Scene sc;
    ASSERT_TRUE(sc.start({"-forever", "-nowf", "-scr_skip", "*", "-scr_inc", "KEY:^^scroller"}));
    EXPECT_GE(sc.copies_of(false), 3u) << sc.s.log();
    EXPECT_EQ(sc.copies_of(true), 0u) << sc.s.log();
}

// Remote control switches the recorder: after "noxrecord" key scrolls come
// as pixels only, after "xrecord" as copies again.
TEST(ScrollRecorder, NoxrecordStopsCopiesAndXrecordBringsThemBack) {
    Scene sc;
    ASSERT_TRUE(sc.start({"-forever", "-nowf"}));
    Xvfb &x = sc.x;
    Server &s = sc.s;
    EXPECT_GE(sc.copies_of(false), 3u) << s.log();
    const struct {
        const char *word, *log;
        bool copies;
    } steps[] = {{"noxrecord", "set noxrecord to: 1", false}, {"xrecord", "set noxrecord to: 0", true}};
    for (const auto &st : steps) {
        SCOPED_TRACE(st.word);
        const LogMark mark = s.log_mark();
        EXPECT_EQ(tamrel_client(x.display(), {"-R", st.word}).status, 0);
        ASSERT_TRUE(s.wait_log(st.log, mark)) << s.log();
        const size_t n = sc.copies_of(false);
        if (st.copies) {
            EXPECT_GE(n, 3u) << s.log();
        } else {
            EXPECT_EQ(n, 0u) << s.log();
        }
    }
}

}  // namespace
