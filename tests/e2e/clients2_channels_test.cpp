/*
 * Runs a server on a virtual X display and steers it through channels outside the viewer protocol:
 * a password file, a connect file and a property on the root window. A test writes to such a
 * channel, then acts as the client, either with Viewer objects or with a loopback socket on which
 * the server is expected to call. The outcome is read from whether a Viewer gets in, from the keys
 * that the X server reports as held, and from the server's log. Much of this happens some time
 * after the write, so those checks poll with a deadline.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fixture.h"

using namespace e2e;

namespace {

// Builds a name only; nothing exists at the path until write_file() runs. The process id keeps
// test processes running side by side apart.
std::string temp_path(const std::string &tag) {
    return "/tmp/tamrel-clients2-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(free_port());
}

// Replaces the old content instead of adding to it. The stream closes as the function returns, so
// the text has been flushed before a caller starts or waits for the server.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

bool exists(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// Whether the X server sees keysym held down.
bool key_held(const std::string &display, KeySym sym) {
    // Asks over a connection of its own, so the answer is the X server's key state and not what a
    // viewer believes it sent. A display that can't be opened counts as "not held".
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    char keys[32];
    XQueryKeymap(d, keys);
    KeyCode kc = XKeysymToKeycode(d, sym);
    XCloseDisplay(d);
    // Keycode 0 means that no key carries the symbol. The map has one bit for each of 256
    // keycodes: keycode 50 would be bit 2 of byte 6.
    return kc && (keys[kc / 8] & (1 << (kc % 8)));
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname() tells which port it was.
// The caller closes the returned descriptor; on -1, port is left unchanged.
int listen_local(int &port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&a, sizeof(a)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    socklen_t l = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &l);
    port = ntohs(a.sin_port);
    return fd;
}

class ChannelsE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x.ok()); }
    void TearDown() override {
        // A file that the server has already removed just makes unlink() fail, which is ignored
        // here. Servers are locals of the test body, so they are gone before this runs.
        for (auto &p : files) unlink(p.c_str());
    }
    std::string file(const std::string &tag, const std::string &text) {
        std::string p = temp_path(tag);
        write_file(p, text);
        files.push_back(p);
        return p;
    }
    Xvfb x;
    std::vector<std::string> files;
};

}  // namespace

TEST_F(ChannelsE2E, PasswdFileWithAViewOnlyPassword) {
    // Three lines, two passwords: the # line gives none, and the third counts only up to __COMM__.
    std::string pw = file("pw", "fullpw\n# a comment\nviewpw __COMM__ for watching\n");
    Server s;
    // -shared, because watcher is still connected when full joins.
    ASSERT_TRUE(s.start(x.display(), {"-shared", "-passwdfile", pw})) << s.log();
    Viewer wrong;
    EXPECT_FALSE(wrong.connect(s.port(), "127.0.0.1", "nope")) << s.log();
    // The second password keeps its trailing blank.
    Viewer trimmed;
    EXPECT_FALSE(trimmed.connect(s.port(), "127.0.0.1", "viewpw")) << s.log();

    Viewer watcher;
    ASSERT_TRUE(watcher.connect(s.port(), "127.0.0.1", "viewpw ")) << s.log();
    // The screen stands still, so the one update that comes answers the
    // request sent after the key: the server had taken the key by then.
    const int updates = watcher.updates();
    watcher.key(XK_Shift_L, true);
    watcher.request_full_update();
    ASSERT_TRUE(wait_until([&] { return watcher.updates() > updates; }, 10000)) << s.log();
    EXPECT_FALSE(key_held(x.display(), XK_Shift_L));
    watcher.key(XK_Shift_L, false);

    Viewer full;
    ASSERT_TRUE(full.connect(s.port(), "127.0.0.1", "fullpw")) << s.log();
    // The counterpart of the check above: the same key sent with the full password does reach the
    // display, so its absence before was due to the view-only password.
    full.key(XK_Shift_L, true);
    EXPECT_TRUE(wait_until([&] { return key_held(x.display(), XK_Shift_L); }, 5000)) << s.log();
    full.key(XK_Shift_L, false);
    EXPECT_TRUE(wait_until([&] { return !key_held(x.display(), XK_Shift_L); }, 5000));
}

TEST_F(ChannelsE2E, PasswdFileRmIsRemovedAfterReading) {
    // Nothing stands before __COMM__ on the first line, so it yields no password and "onlyone" is
    // the first.
    std::string pw = file("rm", "__COMM__ only one\nonlyone\n");
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-passwdfile", "rm:" + pw})) << s.log();
    EXPECT_FALSE(exists(pw));
    Viewer v;
    EXPECT_TRUE(v.connect(s.port(), "127.0.0.1", "onlyone")) << s.log();
}

TEST_F(ChannelsE2E, PasswdFileReadPicksUpARewrite) {
    std::string pw = file("read", "first\n");
    Server s;
    // -forever keeps the server up after v1 leaves, so that the rewritten file can be tried on the
    // same process.
    ASSERT_TRUE(s.start(x.display(), {"-shared", "-forever", "-passwdfile", "read:" + pw})) << s.log();
    Viewer v1;
    ASSERT_TRUE(v1.connect(s.port(), "127.0.0.1", "first")) << s.log();
    v1.disconnect();
    write_file(pw, "second\n");
    // Each try needs a new Viewer and a new connection, as a refused password ends the old one.
    EXPECT_TRUE(wait_until(
        [&] {
            Viewer v;
            return v.connect(s.port(), "127.0.0.1", "second", 3000);
        },
        10000))
        << s.log();
    // Shows that the rewrite replaced the password and did not merely add one.
    Viewer old;
    EXPECT_FALSE(old.connect(s.port(), "127.0.0.1", "first")) << s.log();
}

TEST_F(ChannelsE2E, ConnectFileTakesTheFirstWordAndIsEmptied) {
    int port = 0;
    int lfd = listen_local(port);
    ASSERT_GE(lfd, 0);
    std::string cf = file("connect", "");
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-connect", cf})) << s.log();
    // The first word ends at the blank and keeps its comma, which is why the log line expected
    // below has the comma too.
    write_file(cf, "localhost:" + std::to_string(port) + ", elsewhere:1\nsecondline:2\n");
    Viewer v;
    EXPECT_TRUE(v.accept_reverse(lfd)) << s.log();
    close(lfd);
    EXPECT_TRUE(wait_until([&] { return read_file(cf).empty(); }, 5000));
    EXPECT_NE(s.log().find("read connect file: localhost:" + std::to_string(port) + ",\n"), std::string::npos)
        << s.log();
    EXPECT_EQ(s.log().find("elsewhere"), std::string::npos) << s.log();
    EXPECT_EQ(s.log().find("secondline"), std::string::npos) << s.log();
}

TEST_F(ChannelsE2E, ConnectFileNeverLogsAPassword) {
    std::string cf = file("connectpw", "");
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-connect", cf})) << s.log();
    write_file(cf, "cmd=passwd:topsecret\n");
    // Waiting for the masked line first proves that the file was read; only then does the missing
    // clear text mean something.
    EXPECT_TRUE(log_has(s, "read connect file: *\n")) << s.log();
    EXPECT_EQ(s.log().find("read connect file: cmd=passwd"), std::string::npos) << s.log();
}

TEST_F(ChannelsE2E, VncConnectPropertyReachesAListeningViewer) {
    const struct {
        bool watched;
    } cases[] = {{true}, {false}};
    for (auto &c : cases) {
        int port = 0;
        int lfd = listen_local(port);
        ASSERT_GE(lfd, 0);
        Server s;
        std::vector<std::string> args = {"-shared"};
        if (!c.watched) args.push_back("-novncconnect");
        ASSERT_TRUE(s.start(x.display(), args)) << s.log();
        auto set_prop = [&](const std::string &v) {
            return run_command({"xprop", "-display", x.display(), "-root", "-f", "VNC_CONNECT", "8s", "-set",
                                "VNC_CONNECT", v})
                       .status == 0;
        };
        // Property changes in one pass fold into the last value: one at a
        // time, and the server watches the property once its event set-up ran.
        EXPECT_EQ(wait_until(
                      [&] {
                          // The log wait of up to 500 ms spaces the writes out. With -novncconnect
                          // the line must not appear, so that round uses up its whole 4 seconds.
                          return set_prop("cmd=passwd_probe:topsecret") && log_has(s, "read VNC_CONNECT: *\n", 500);
                      },
                      c.watched ? 10000 : 4000),
                  c.watched)
            << s.log();
        ASSERT_TRUE(set_prop("localhost:" + std::to_string(port)));
        Viewer v;
        EXPECT_EQ(v.accept_reverse(lfd, "", c.watched ? 10000 : 2000), c.watched) << s.log();
        close(lfd);
        EXPECT_EQ(s.log().find("read VNC_CONNECT: cmd="), std::string::npos) << s.log();
    }
}
