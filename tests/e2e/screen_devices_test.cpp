// Console, framebuffer and video device sources end to end. The server runs
// in a private mount namespace whose /dev is a tmpfs with the usual nodes and
// test files bound as /dev/fb0, /dev/vcsa5, /dev/video0 and a pseudo-terminal
// as /dev/tty5: the machine's own devices are never touched.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// A scratch directory with the files that become device nodes.
struct Stage {
    std::string dir;
    std::vector<std::string> files;
    Stage() {
        char t[] = "/tmp/tamrel-devs.XXXXXX";
        dir = mkdtemp(t) ? t : "";
        mkdir((dir + "/old").c_str(), 0700);
        mkdir((dir + "/bin").c_str(), 0700);
    }
    ~Stage() {
        for (const std::string &f : files) unlink(f.c_str());
        rmdir((dir + "/old").c_str());
        rmdir((dir + "/bin").c_str());
        rmdir(dir.c_str());
    }
    std::string put(const std::string &name, const std::vector<unsigned char> &bytes, mode_t mode = 0644) {
        const std::string p = dir + "/" + name;
        FILE *f = fopen(p.c_str(), "r+b");
        if (!f) f = fopen(p.c_str(), "wb");
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        chmod(p.c_str(), mode);
        files.push_back(p);
        return p;
    }
    // Rewrites bytes at offset in place, as a device's content changes.
    void poke(const std::string &name, size_t offset, const std::vector<unsigned char> &bytes) {
        FILE *f = fopen((dir + "/" + name).c_str(), "r+b");
        if (!f) return;
        fseek(f, (long)offset, SEEK_SET);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
};

// Starts tamrel in the private namespace with binds ("/dev/NAME" -> path).
bool start_in_namespace(Process &p, const Stage &st, const std::map<std::string, std::string> &binds,
                        std::vector<std::string> args, int *port, std::map<std::string, std::string> env = {}) {
    std::string script =
        "set -e; S='" + st.dir +
        "'; mount --make-rprivate / ; mount --rbind /dev \"$S/old\"; mount -t tmpfs tmpfs /dev;"
        " for n in null zero full random urandom tty ptmx; do touch /dev/$n; mount --bind \"$S/old/$n\" /dev/$n; "
        "done; mkdir /dev/pts /dev/shm; mount --bind \"$S/old/pts\" /dev/pts; mount --bind \"$S/old/shm\" /dev/shm;";
    for (const auto &b : binds) {
        std::string src = b.second;
        if (src.compare(0, 5, "/dev/") == 0) src = "$S/old/" + src.substr(5);
        script += " touch " + b.first + "; mount --bind \"" + src + "\" " + b.first + ";";
    }
    script += " umount -l \"$S/old\"; exec \"$@\"";
    std::vector<std::string> argv = {"unshare", "-m", "sh", "-c", script, "sh", tamrel_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    env["HOME"] = "/tmp";
    const char *path = getenv("PATH");
    env["PATH"] = st.dir + "/bin:" + (path ? path : "/usr/bin:/bin");
    *port = start_on_free_port(
        p,
        [&](const std::string &n) {
            std::vector<std::string> a = argv;
            a.insert(a.end(), {"-rfbport", n});
            return a;
        },
        env);
    return *port > 0;
}

// A vcsa image: header and rows x cols cells of (char, attribute).
std::vector<unsigned char> vcsa_bytes(int rows, int cols, int cx, int cy,
                                      const std::map<int, std::pair<char, unsigned char>> &cells) {
    std::vector<unsigned char> b = {(unsigned char)rows, (unsigned char)cols, (unsigned char)cx, (unsigned char)cy};
    for (int i = 0; i < rows * cols; i++) {
        auto it = cells.find(i);
        b.push_back(it == cells.end() ? ' ' : (unsigned char)it->second.first);
        b.push_back(it == cells.end() ? 0x00 : it->second.second);
    }
    return b;
}

// A pseudo-terminal whose slave side stands in for the console's tty.
struct Pty {
    int master = -1, slave = -1;
    std::string name;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) || unlockpt(master)) return;
        name = ptsname(master);
        slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t;
        if (slave >= 0 && tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    // What was pushed into the terminal's input queue, until want bytes came.
    std::string input(size_t want, int timeout_ms) {
        std::string got;
        wait_until(
            [&] {
                char buf[64];
                ssize_t n;
                while ((n = read(slave, buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
                return got.size() >= want;
            },
            timeout_ms);
        return got;
    }
};

TEST(ConsoleDevices, TextConsoleCellsCursorChangesAndKeys) {
    Stage st;
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    // 4 rows x 10 columns: 'A' white on blue, a red cell, the cursor on a
    // grey-on-black blank (shown inverted: grey).
    st.put("vcsa5", vcsa_bytes(4, 10, 2, 1, {{0, {'A', 0x1f}}, {1, {' ', 0x40}}, {12, {' ', 0x07}}}));
    Process p;
    int port = 0;
    ASSERT_TRUE(start_in_namespace(p, st, {{"/dev/vcsa5", st.dir + "/vcsa5"}, {"/dev/tty5", pty.name}},
                                   {"-rawfb", "vt5", "-nopw", "-forever", "-nocursor"}, &port, {{"RAWFB_VCSA_BPP", "32"}}))
        << p.stderr_text();
    EXPECT_TRUE(log_has(p, "console_guess returned: snap:/dev/vcsa5@80x64x32"));
    EXPECT_TRUE(log_has(p, "pipeinput: using linux console: /dev/tty5"));
    Viewer v;
    ASSERT_TRUE(v.connect(port));
    EXPECT_EQ(v.width(), 80);
    EXPECT_EQ(v.height(), 64);
    EXPECT_TRUE(v.wait_pixel(12, 8, 0xaa0000, 10000)) << std::hex << v.pixel(12, 8);
    // The first cell holds the glyph in white on blue.
    std::set<long> first;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 8; x++) first.insert(v.pixel(x, y));
    EXPECT_EQ(first, (std::set<long>{0x0000aa, 0xffffff}));
    EXPECT_TRUE(v.wait_pixel(12, 8, 0xaa0000, 5000)) << std::hex << v.pixel(12, 8);
    EXPECT_TRUE(v.wait_pixel(20, 24, 0xaaaaaa, 5000)) << std::hex << v.pixel(20, 24);
    EXPECT_TRUE(v.wait_pixel(36, 40, 0x000000, 5000));

    // A cell changes and the cursor moves away: both show.
    st.poke("vcsa5", 2, {5, 3});
    st.poke("vcsa5", 4 + 2 * 23, {' ', 0x20});
    EXPECT_TRUE(v.wait_pixel(28, 40, 0x00aa00, 10000)) << std::hex << v.pixel(28, 40);
    EXPECT_TRUE(v.wait_pixel(20, 24, 0x000000, 10000)) << std::hex << v.pixel(20, 24);

    // Keys reach the terminal's input queue: Ctrl+c, Alt+x, F1 (nothing), q.
    v.key(XK_Control_L, true);
    v.type_key('c');
    v.key(XK_Control_L, false);
    v.key(XK_Alt_L, true);
    v.type_key('x');
    v.key(XK_Alt_L, false);
    v.type_key(XK_F1);
    v.type_key('q');
    const std::string in = pty.input(3, 10000);
    EXPECT_EQ(in, std::string("\x03\xf8q", 3));

    // The terminal grows by a row: the framebuffer is rebuilt at its size.
    st.put("vcsa5", vcsa_bytes(5, 10, 0, 0, {{45, {' ', 0x60}}}));
    EXPECT_TRUE(wait_until([&] { return v.height() == 80; }, 10000)) << v.height();
    EXPECT_TRUE(v.wait_pixel(44, 72, 0xaa5500, 10000)) << std::hex << v.pixel(44, 72);
    EXPECT_TRUE(p.running());
}

TEST(ConsoleDevices, FramebufferFileServedAndFollowed) {
    Stage st;
    std::vector<unsigned char> px;
    for (int i = 0; i < 64 * 48; i++) px.insert(px.end(), {0x00, 0x00, 0xff, 0x00});  // red, little-endian
    st.put("fb0", px);
    Process p;
    int port = 0;
    ASSERT_TRUE(start_in_namespace(p, st, {{"/dev/fb0", st.dir + "/fb0"}}, {"-rawfb", "fb0@64x48x32", "-nopw"},
                                   &port))
        << p.stderr_text();
    EXPECT_TRUE(log_has(p, "console_guess returned: map:/dev/fb0@64x48x32"));
    Viewer v;
    ASSERT_TRUE(v.connect(port));
    EXPECT_EQ(v.width(), 64);
    EXPECT_TRUE(v.wait_pixel(10, 10, 0xff0000, 10000)) << std::hex << v.pixel(10, 10) << "\n" << p.stderr_text();
    st.poke("fb0", (size_t)(20 * 64 + 30) * 4, {0xff, 0x00, 0x00, 0x00});
    EXPECT_TRUE(v.wait_pixel(30, 20, 0x0000ff, 10000)) << std::hex << v.pixel(30, 20);
}

TEST(ConsoleDevices, RefusedForms) {
    struct Case {
        const char *raw, *log;
    } cases[] = {
        {"console_bogus@", "console_guess: could not get @ parameters."},
        {"fb7", "could not open: /dev/fb7"},
    };
    for (const Case &c : cases) {
        Stage st;
        Process p;
        int port = 0;
        EXPECT_FALSE(start_in_namespace(p, st, {}, {"-rawfb", c.raw, "-nopw"}, &port)) << c.raw;
        EXPECT_EQ(p.wait_exit(10000), 1) << c.raw;
        EXPECT_NE(p.stderr_text().find(c.log), std::string::npos) << p.stderr_text();
        EXPECT_NE(p.stderr_text().find(std::string("console_guess failed for: ")), std::string::npos);
    }
}

std::string report(int w, int h, int depth) {
    char buf[512];
    snprintf(buf, sizeof buf,
             "general info\n    VIDIOC_QUERYCAP\n\tdriver : fake\nvideo capture\n    VIDIOC_G_FMT(VIDEO_CAPTURE)\n"
             "\tfmt.pix.width           : %d\n\tfmt.pix.height          : %d\n"
             "\tfmt.pix.pixelformat     : 0x34424752 [RGB4]\npicture\n\tdepth                   : %d\n",
             w, h, depth);
    return buf;
}

void stub_v4l_info(Stage &st, const std::string &text) {
    std::string body = "#!/bin/sh\necho \"$*\" >> '" + st.dir + "/v4l-calls'\ncat <<'EOF'\n" + text + "EOF\n";
    st.put("bin/v4l-info", std::vector<unsigned char>(body.begin(), body.end()), 0755);
    st.files.push_back(st.dir + "/v4l-calls");
}

TEST(VideoDevices, DeviceGeometryFromV4lInfoAndF1Rebuild) {
    Stage st;
    stub_v4l_info(st, report(64, 48, 32));
    std::vector<unsigned char> px;
    for (int i = 0; i < 64 * 48; i++) px.insert(px.end(), {0x00, 0xff, 0x00, 0x00});  // green
    st.put("video0", px);
    Process p;
    int port = 0;
    ASSERT_TRUE(start_in_namespace(p, st, {{"/dev/video0", st.dir + "/video0"}}, {"-rawfb", "Video", "-nopw", "-nocursor"},
                                   &port))
        << p.stderr_text();
    EXPECT_TRUE(log_has(p, "switching to '/dev/video0'"));
    EXPECT_TRUE(log_has(p, "v4l_guess returned: snap:/dev/video0@64x48x32"));
    Viewer v;
    ASSERT_TRUE(v.connect(port));
    EXPECT_EQ(v.width(), 64);
    EXPECT_TRUE(v.wait_pixel(5, 5, 0x00ff00, 10000)) << std::hex << v.pixel(5, 5);
    // F1 sets the device up again: the probe runs a second time.
    v.type_key(XK_F1);
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string l = p.stderr_text();
            const size_t a = l.find("v4l_guess returned");
            return a != std::string::npos && l.find("v4l_guess returned", a + 1) != std::string::npos;
        },
        10000))
        << p.stderr_text();
    EXPECT_TRUE(v.wait_pixel(5, 5, 0x00ff00, 10000));
}

TEST(VideoDevices, NamedFileWithGeometryNeedsNoProbe) {
    Stage st;
    std::vector<unsigned char> px;
    for (int i = 0; i < 64 * 48; i++) px.insert(px.end(), {0xff, 0x00, 0x00, 0x00});  // blue
    const std::string frames = st.put("frames", px);
    Server s;
    ASSERT_TRUE(s.start("", {"-rawfb", "video:br=80,fn=" + frames + "@64x48x32", "-nopw", "-nocmds", "-nocursor"}));
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_EQ(v.width(), 64);
    EXPECT_EQ(v.height(), 48);
    EXPECT_TRUE(v.wait_pixel(3, 3, 0x0000ff, 10000)) << std::hex << v.pixel(3, 3) << "\n" << s.log();
    EXPECT_NE(s.log().find("set video device to: '" + frames + "'"), std::string::npos);
}

TEST(VideoDevices, StationListListedOrFatal) {
    Stage st;
    const std::string frames = st.put("frames", std::vector<unsigned char>(64 * 48 * 4));
    const std::string text = "[2]\nfreq = 55250\n[SE20]\nfreq=300000\n";
    const std::string list = st.put("stations", std::vector<unsigned char>(text.begin(), text.end()));
    Server s;
    ASSERT_TRUE(s.start("", {"-rawfb", "video:fn=" + frames + "@64x48x32", "-freqtab", list, "-nopw"}));
    EXPECT_NE(s.log().find("loading frequencies from: " + list), std::string::npos) << s.log();
    EXPECT_NE(s.log().find("name\tstation\tfreq (KHz)\n[2]\t2\t55250\n[SE20]\t3\t300000\n"), std::string::npos);
    s.stop();
    CommandResult r = run_command({tamrel_binary(), "-rawfb", "video:fn=" + frames + "@64x48x32", "-freqtab",
                                   st.dir + "/missing", "-nopw", "-rfbport", std::to_string(free_port())},
                                  {}, 15000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error opening freqtab: " + st.dir + "/missing"), std::string::npos) << r.err;
}

TEST(VideoDevices, ProbeFailures) {
    struct Case {
        std::string report;
        std::vector<std::string> extra;
        const char *log;
    } cases[] = {
        {"video capture\n\tfmt.pix.width : 32\n\tfmt.pix.height : 24\n", {}, "could not guess device bpp."},
        {"\x01\x02garbage [ ] : :\nwindow\n", {}, "could not guess device width."},
        {report(32, 24, 32), {"-nocmds"}, "guess_via_v4l_info: cannot run external command: v4l-info"},
    };
    for (const Case &c : cases) {
        Stage st;
        stub_v4l_info(st, c.report);
        const std::string dev = st.put("video0", std::vector<unsigned char>(32 * 24 * 4));
        std::vector<std::string> argv = {tamrel_binary(), "-rawfb", "video:fn=" + dev, "-nopw", "-rfbport",
                                         std::to_string(free_port())};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const char *path = getenv("PATH");
        CommandResult r = run_command(argv, {{"PATH", st.dir + "/bin:" + (path ? path : "/usr/bin:/bin")}}, 15000);
        EXPECT_EQ(r.status, 1) << c.log;
        EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("v4l_guess failed for: "), std::string::npos);
    }
}

}  // namespace
