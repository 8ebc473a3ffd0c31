// The remote-control test commands on bad targets, the grab probe, and
// keywords whose follow-up rebuilds the framebuffer.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// A request posted before the server watches the display goes unanswered, so the ping is repeated,
// each with a short timeout of its own.
bool remote_ready(const std::string &display) {
    return wait_until(
        [&] { return tamrel_client(display, {"-Q", "ping"}, {{"TAMREL_SYNC_TIMEOUT", "1"}}).status == 0; }, 15000);
}

TEST(RemoteSpecial, BadWindowsKeycodesAndButtonsAreAnsweredAndTheServerServesOn) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever", "-nopw"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(remote_ready(x.display())) << s.log();

    // 0x1 names no window.
    const struct {
        // An empty log text means that only the answer is checked. For keycode:256 the log is
        // expected to name 0, which is 256 cut to its low eight bits.
        std::vector<std::string> args;
        std::string out, log;
    } cases[] = {
        {{"-Q", "get_xprop:id=0x1:WM_NAME"}, "ans=get_xprop:WM_NAME:NULL\n", ""},
        {{"-Q", "set_xprop:id=0x1:TAMREL_T:v"}, "ans=set_xprop:TAMREL_T:v:-1\n", ""},
        {{"-Q", "wininfo:+0x1"}, "ans=wininfo:+0x1:Invalid\n", ""},
        {{"-R", "keycode:256", "-sync"}, "ack=1\n", "remote_cmd: keycode 0 out of range 8-255"},
        {{"-R", "keycode:3,1", "-sync"}, "ack=1\n", "remote_cmd: keycode 3 out of range 8-255"},
        {{"-R", "fakebuttonevent:0,1", "-sync"}, "ack=1\n", "remote_cmd: fakebuttonevent button 0 out of range"},
        {{"-R", "fakebuttonevent:99,1", "-sync"}, "ack=1\n", "remote_cmd: fakebuttonevent button 99 out of range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        // Taken anew for each row, so that a message from an earlier row can't satisfy the wait.
        const LogMark mark = s.log_mark();
        CommandResult r = tamrel_client(x.display(), c.args);
        EXPECT_EQ(r.status, 0) << r.err << s.log();
        EXPECT_EQ(r.out, c.out) << s.log();
        if (!c.log.empty()) {
            EXPECT_TRUE(s.wait_log(c.log, mark)) << s.log();
        }
        // Fatal, since with the server gone the remaining rows could only time out.
        ASSERT_TRUE(s.proc().running()) << s.log();
    }
    // In range, they still reach the display; the server serves on.
    const LogMark in_range = s.log_mark();
    EXPECT_EQ(tamrel_client(x.display(), {"-R", "keycode:38", "-sync"}).out, "ack=1\n");
    // The request gives no second number, and the log shows that as down=-1.
    EXPECT_TRUE(s.wait_log("remote_cmd: insert keycode 38 down=-1", in_range)) << s.log();
    EXPECT_EQ(tamrel_client(x.display(), {"-R", "set_xprop:TAMREL_T:v", "-sync"}).status, 0);
    EXPECT_EQ(tamrel_client(x.display(), {"-Q", "get_xprop:TAMREL_T"}).out, "ans=get_xprop:TAMREL_T:v\n");
    EXPECT_TRUE(s.proc().running()) << s.log();
    EXPECT_TRUE(v.connected());
    // Searches the whole log, so it also covers the requests on window 0x1 above: their X errors
    // must not show up as such.
    EXPECT_EQ(s.log().find("X Error"), std::string::npos) << s.log();
}

// Whether another client can grab the keyboard and the pointer now; each
// grab it gets is released at once.
std::pair<int, int> others_can_grab(Display *d) {
    // The pair holds 1 or 0 for the pointer, then for the keyboard. The XSync at the end makes
    // sure that the releases have reached the X server before the caller goes on; a probe still
    // holding a grab would distort the next check.
    Window root = DefaultRootWindow(d);
    int p = XGrabPointer(d, root, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (p == GrabSuccess) XUngrabPointer(d, CurrentTime);
    int k = XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (k == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
    return {p == GrabSuccess, k == GrabSuccess};
}

// X grabs belong to a connection. A client that already holds a grab can take it again, and one
// ungrab then gives it up for good, so a careless probe inside the server would lose its grabs.
// The test therefore tries from a connection of its own before and after the query: the first try
// shows that the grabs were held, the second that they still are.
TEST(RemoteSpecial, GrabStateQueryKeepsTheServersOwnGrabs) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever", "-nopw", "-grabalways"})) << s.log();
    ASSERT_TRUE(remote_ready(x.display())) << s.log();
    Display *d = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(d);
    EXPECT_EQ(others_can_grab(d), std::make_pair(0, 0));
    // The server's own grabs are no one else's: both answer 0.
    EXPECT_EQ(tamrel_client(x.display(), {"-Q", "grab_state"}).out, "aro=grab_state:0,0\n") << s.log();
    EXPECT_EQ(others_can_grab(d), std::make_pair(0, 0)) << s.log();
    XCloseDisplay(d);
}

// A new raw source is set up and served; the server has no X display and
// takes its requests through a connect file.
TEST(RemoteKeywordsRebuild, RawfbToANewSourceServesIt) {
    const std::string cf = "/tmp/tamrel-rawfb-cf-" + std::to_string(getpid());
    // Removes a file left by an earlier process with the same pid, so the server doesn't start on
    // old contents.
    unlink(cf.c_str());
    Server s;
    ASSERT_TRUE(s.start("", {"-rawfb", "solid=0x00ff00", "-nopw", "-forever", "-connect", cf})) << s.log();
    Viewer v;
    v.set_encodings("raw");
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(v.wait_pixel(10, 10, 0x00ff00, 10000)) << std::hex << v.pixel(10, 10);
    // The helpers used elsewhere address the server by display name. This server has none, so
    // requests name the connect file instead.
    auto remote = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {tamrel_binary(), "-connect", cf};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv, {}, 15000);
    };
    CommandResult r = remote({"-R", "rawfb:solid=0x0000ff", "-sync"});
    EXPECT_EQ(r.out, "ack=1\n") << r.err << s.log();
    // The same viewer connection goes from green to blue, so the switch must reach viewers that
    // are already there.
    EXPECT_TRUE(v.wait_pixel(10, 10, 0x0000ff, 10000)) << std::hex << v.pixel(10, 10) << "\n" << s.log();
    EXPECT_TRUE(s.proc().running()) << s.log();
    r = remote({"-Q", "display"});
    EXPECT_EQ(r.out.rfind("aro=display:rawfb:", 0), 0u) << r.out;
    // glibc prints a null pointer as (nil); the answer must not be made from the display pointer
    // this server doesn't have.
    EXPECT_EQ(r.out.find("(nil)"), std::string::npos) << r.out;
    // The server is stopped first, so that it no longer uses the file when the file is removed.
    s.stop();
    unlink(cf.c_str());
}

// A clip of the same size that fits only moves the view; another size
// rebuilds the framebuffer.
TEST(RemoteKeywordsRebuild, ClipOfTheSameSizeMovesTheView) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x000000));
    // The green square fills exactly the area the view moves to. Viewer pixel (50, 50) is display
    // pixel (50, 50), black, under the first clip and (350, 250), green, under the second.
    ASSERT_TRUE(x_fill_rect(x.display(), 300, 200, 100, 100, 0x00ff00));
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-clip", "100x100+0+0", "-nopw", "-forever", "-nocursor"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(remote_ready(x.display())) << s.log();
    ASSERT_TRUE(v.wait_pixel(50, 50, 0x000000, 10000));
    // A position in the log: the searches below start here and skip what was logged while starting
    // up.
    const size_t rebuilds = s.log().size();
    EXPECT_EQ(tamrel_client(x.display(), {"-R", "clip:100x100+300+200", "-sync"}).out, "ack=1\n");
    EXPECT_TRUE(v.wait_pixel(50, 50, 0x00ff00, 10000)) << std::hex << v.pixel(50, 50);
    EXPECT_EQ(tamrel_client(x.display(), {"-Q", "coff_x,coff_y,cdpy_x"}).out,
              "aro=coff_x:300,aro=coff_y:200,aro=cdpy_x:100\n");
    // Checked only after the new picture has arrived, when the move is over; right after the
    // request, a missing line would prove less.
    EXPECT_EQ(s.log().find("rfbNewFramebuffer", rebuilds), std::string::npos) << s.log().substr(rebuilds);
    EXPECT_EQ(v.width(), 100);
    // Still fits the 640x480 display, as 300 + 200 is 500, so the new width alone calls for the
    // rebuild.
    EXPECT_EQ(tamrel_client(x.display(), {"-R", "clip:200x100+300+200", "-sync"}).out, "ack=1\n");
    EXPECT_TRUE(wait_until([&] { return v.width() == 200; }, 10000)) << v.width() << "\n" << s.log();
    EXPECT_NE(s.log().find("rfbNewFramebuffer", rebuilds), std::string::npos) << s.log().substr(rebuilds);
}

// CR: takes its rectangle in display coordinates: under -scale it may lie
// beyond the served size, and one partly outside is clipped, not refused.
TEST(RemoteSpecial, CopyRectTakesDisplayCoordinates) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-scale", "1/2", "-nopw", "-forever"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_EQ(v.width(), 320);
    ASSERT_TRUE(remote_ready(x.display())) << s.log();
    // The first rectangle starts at (400, 300), outside the served 320x240, but lies at (200, 150)
    // once halved. The second spans 600 to 700 across, so 60 of its 100 columns lie beyond the
    // display's 640 and 40 remain.
    for (const char *cr : {"CR:100x100+400+300,-50,-50", "CR:100x100+600+0,0,10"}) {
        SCOPED_TRACE(cr);
        const size_t mark = s.log().size();
        EXPECT_EQ(tamrel_client(x.display(), {"-R", cr, "-sync"}).out, "ack=1\n");
        // The newline is part of the match, so a longer word that starts with did doesn't count.
        // Once this line is there, the copy's own line is looked for without waiting.
        EXPECT_TRUE(wait_until([&] { return s.log().find("did\n", mark) != std::string::npos; }, 10000))
            << s.log().substr(mark);
        EXPECT_NE(s.log().find("rfbDoCopyRect(screen, ", mark), std::string::npos) << s.log().substr(mark);
    }
    EXPECT_TRUE(s.proc().running()) << s.log();
    EXPECT_TRUE(v.connected());
}

// ncache puts back the cache size that noncache turned off, also after a
// rebuild in between.
TEST(RemoteKeywordsRebuild, NcacheRestoresTheSizeAfterARebuild) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-ncache", "4", "-nopw", "-forever"})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(remote_ready(x.display())) << s.log();
    EXPECT_EQ(tamrel_client(x.display(), {"-Q", "ncache_size"}).out, "ans=ncache_size:4\n");
    EXPECT_EQ(tamrel_client(x.display(), {"-R", "noncache", "-sync"}).out, "ack=1\n");
    // This is the rebuild in between. The ncache that follows names no size, so the server has to
    // come up with the 4 by itself.
    EXPECT_EQ(tamrel_client(x.display(), {"-R", "reset", "-sync"}).out, "ack=1\n");
    EXPECT_EQ(tamrel_client(x.display(), {"-R", "ncache", "-sync"}).out, "ack=1\n");
    EXPECT_EQ(tamrel_client(x.display(), {"-Q", "ncache_size"}).out, "ans=ncache_size:4\n") << s.log();
}

// At 8 bits per pixel truecolor and notruecolor rebuild only on a change.
TEST(RemoteKeywordsRebuild, TruecolorRebuildsOnlyOnAChange) {
    // The depth of 8 matters, since the rebuild rule tested here is the one for 8 bits per pixel.
    Xvfb x("640x480x8");
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-nopw", "-forever"})) << s.log();
    ASSERT_TRUE(remote_ready(x.display())) << s.log();
    const struct {
        const char *cmd;
        bool rebuilds;
    } steps[] = {{"truecolor", false}, {"notruecolor", true}, {"notruecolor", false}, {"truecolor", true}};
    for (const auto &st : steps) {
        SCOPED_TRACE(st.cmd);
        const size_t mark = s.log().size();
        EXPECT_EQ(tamrel_client(x.display(), {"-R", st.cmd, "-sync"}).out, "ack=1\n");
        // A ping after it: its answer comes once the command is done.
        ASSERT_EQ(tamrel_client(x.display(), {"-Q", "ping"}).status, 0);
        // No viewer is connected in this test, so the log is the only witness of a rebuild. Both
        // outcomes are checked: the line must appear on a change and be absent otherwise.
        EXPECT_EQ(s.log().find("rfbNewFramebuffer", mark) != std::string::npos, st.rebuilds) << s.log().substr(mark);
    }
}

}  // namespace
