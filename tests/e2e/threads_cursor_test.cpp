// Cursor shapes and positions under -threads: viewer threads and the main
// loop store, install and read cursors at once while the X cursor keeps
// changing and viewers come and go.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/cursorfont.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// Gives the root window a new font cursor every few milliseconds: more
// shapes than the server's cache holds, so slots are replaced all the time.
class CursorCycler {
public:
    explicit CursorCycler(const std::string &display) {
        thread_ = std::thread([this, display] {
            Display *d = XOpenDisplay(display.c_str());
            if (!d) return;
            std::vector<Cursor> shapes;
            for (unsigned c = 0; c < XC_num_glyphs; c += 2) shapes.push_back(XCreateFontCursor(d, c));
            for (size_t i = 0; !stop_; i++) {
                XDefineCursor(d, DefaultRootWindow(d), shapes[i % shapes.size()]);
                XSync(d, False);
                usleep(3000);
            }
            XCloseDisplay(d);
        });
    }
    ~CursorCycler() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void run_storm(const std::vector<std::string> &args, bool shapes) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    // No wait for a display manager's greeter: XFIXES is followed at once.
    ASSERT_TRUE(s.start(x.display(), args, {{"TAMREL_AVOID_WINDOWS", "never"}})) << s.log();
    CursorCycler cycler(x.display());
    Viewer stays;
    stays.set_remote_cursor(true);
    ASSERT_TRUE(stays.connect(s.port()));
    const auto end = Clock::now() + std::chrono::seconds(8);
    for (int round = 0; Clock::now() < end; round++) {
        std::vector<std::unique_ptr<Viewer>> passing;
        for (int i = 0; i < 4; i++) {
            passing.push_back(std::make_unique<Viewer>());
            // With shape updates: the library's own drawing of the cursor into
            // the framebuffer for several viewer threads at once is not tried.
            passing.back()->set_remote_cursor(true);
            // A busy machine may time a greeting out: only the survival counts here.
            if (!passing.back()->connect(s.port())) passing.pop_back();
        }
        // Every viewer moves at once, so that their threads meet in the cursor code.
        std::vector<std::thread> movers;
        for (size_t i = 0; i < passing.size(); i++) {
            Viewer *v = passing[i].get();
            movers.emplace_back([v, i, round] {
                for (int step = 0; step < 300; step++) {
                    v->pointer((step * 13 + (int)i * 50 + round) % 600, (step * 7 + (int)i * 30) % 440, 0);
                    usleep(1000);
                }
            });
        }
        for (int step = 0; step < 100; step++) {
            stays.pointer((step * 11) % 600, (step * 5) % 440, 0);
            usleep(3000);
        }
        for (auto &m : movers) m.join();
        passing.clear();
        ASSERT_TRUE(s.proc().running()) << "round " << round << "\n" << s.log();
    }
    if (shapes) {
        EXPECT_GT(stays.cursor_shapes(), 16);
    }
    EXPECT_TRUE(s.proc().running());
    const std::string log = s.log();
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

TEST(ThreadsCursor, ShapeStormWithViewersComingAndGoing) { run_storm({"-threads", "-shared", "-forever"}, true); }

TEST(ThreadsCursor, MultiPointerViewersComingAndGoing) {
    // Cursors are drawn into the framebuffer per viewer here: no shape updates.
    run_storm({"-threads", "-multiptr", "-shared", "-forever"}, false);
}

}  // namespace
