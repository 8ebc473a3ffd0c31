// Application sharing end to end: a controller on a private Xvfb, real
// application windows, child servers found through /proc by the
// controller's tag, and listening viewers.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// A loopback socket on which viewers wait for the child servers to connect back. It stays open
// between connections, so one listener can serve several viewers in turn. The destructor closes
// fd, so a copy would close it twice. If bind or listen fails, port stays 0.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && listen(fd, 8) == 0) {
            // The address was bound with port 0, which lets the kernel choose a free one;
            // getsockname tells which.
            socklen_t l = sizeof(a);
            getsockname(fd, (sockaddr *)&a, &l);
            port = ntohs(a.sin_port);
        }
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

// Plain reads: a /proc file may vanish while it is read.
std::vector<std::string> cmdline_of(pid_t pid) {
    // The kernel separates the arguments with NUL bytes. A process that has gone yields no words,
    // which the callers treat as no match.
    std::string all = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < all.size()) {
        // Text after the last NUL still counts as a word, while a final NUL adds no empty one:
        // "a\0b\0" gives "a" and "b".
        size_t end = all.find('\0', pos);
        if (end == std::string::npos) end = all.size();
        words.push_back(all.substr(pos, end - pos));
        pos = end + 1;
    }
    return words;
}

// The child servers of controller ctl: tamrel processes carrying its tag.
std::vector<pid_t> children_of(pid_t ctl) {
    // The whole word is compared, so controller 12 does not pick up the children of controller
    // 123.
    const std::string tag = "TAMREL_APPSHARE_TAG=" + std::to_string(ctl) + "-tag";
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    if (!d) return found;
    while (dirent *e = readdir(d)) {
        // atoi gives 0 for entries such as "self" or "meminfo", which the next line skips.
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid <= 0) continue;
        auto words = cmdline_of(pid);
        // A shell or another tool may carry the tag among its arguments, so the first word must be
        // the tested binary itself.
        if (words.empty() || words[0] != tamrel_binary()) continue;
        for (auto &w : words) {
            if (w == tag) {
                found.push_back(pid);
                break;
            }
        }
    }
    closedir(d);
    return found;
}

// The tracking directory a child was given (its -o log's directory).
std::string trackdir_of(pid_t child) {
    // The bound i + 1 keeps an -o without a value from reading past the end. A log of
    // "/tmp/t/0x1.log" gives "/tmp/t". The child must still be running, since its command line is
    // the only source.
    auto words = cmdline_of(child);
    for (size_t i = 0; i + 1 < words.size(); i++) {
        if (words[i] == "-o") return words[i + 1].substr(0, words[i + 1].rfind('/'));
    }
    return "";
}

bool exists(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// Pads to eight digits, as the controller prints windows in its messages: 0x200005 becomes
// "0x00200005". The unpadded form from XApp::id or win_id is used for -id and in log file names,
// so the two are not interchangeable in text searches.
std::string hex(unsigned long w) {
    char b[32];
    snprintf(b, sizeof b, "0x%08lx", w);
    return b;
}

// Polls because a client that was just started needs time to create its window; xwininfo fails
// until then. After ten seconds the result is empty, and the callers assert on that.
std::string win_id(const std::string &display, const std::string &name) {
    std::string id;
    wait_until(
        [&] {
            auto r = run_command({"xwininfo", "-display", display, "-name", name});
            size_t p = r.out.find("Window id: ");
            if (r.status != 0 || p == std::string::npos) return false;
            // "Window id: " is 11 characters long, and the id runs from there to the next space.
            id = r.out.substr(p + 11, r.out.find(' ', p + 11) - p - 11);
            return true;
        },
        10000);
    return id;
}

// A controller; whatever it leaves running is stopped by pid.
struct Controller {
    Process proc;
    // Child pids seen by any wait_children call. Repeats are harmless, since each pid is checked
    // again before it is killed.
    std::vector<pid_t> seen;
    bool start(const std::string &display, std::vector<std::string> args) {
        // The program and its mode go in front of the test's options, and the options for the
        // children go last, behind -args.
        args.insert(args.begin(), {tamrel_binary(), "-appshare", "-display", display});
        // The children read the screen without System V shared memory, which
        // a busy test machine may have run out of.
        args.insert(args.end(), {"-args", "-noshm"});
        return proc.start(args);
    }
    std::string out() { return proc.stdout_text(); }
    std::string err() const { return proc.stderr_text(); }
    // Searches everything printed since the start, so text from an earlier event matches at once.
    // For an event that happens twice, compare count() or look for a text that is unique to it.
    bool out_has(const std::string &text, int timeout_ms = 20000) {
        return wait_until([&] { return out().find(text) != std::string::npos; }, timeout_ms);
    }
    bool err_has(const std::string &text, int timeout_ms = 20000) {
        return wait_until([&] { return err().find(text) != std::string::npos; }, timeout_ms);
    }
    size_t count(const std::string &text) {
        std::string o = out();
        size_t n = 0;
        for (size_t p = o.find(text); p != std::string::npos; p = o.find(text, p + 1)) n++;
        return n;
    }
    // Waits until exactly n children run; remembers them for the clean-up.
    bool wait_children(size_t n, int timeout_ms = 20000) {
        // The number must match exactly at the moment of a poll. Waiting for 0 succeeds at once if
        // no child has started yet, so it proves a stop only after a launch has been seen.
        return wait_until(
            [&] {
                auto c = children_of(proc.pid());
                seen.insert(seen.end(), c.begin(), c.end());
                return c.size() == n;
            },
            timeout_ms);
    }
    std::string log() { return "stdout:\n" + out() + "\nstderr:\n" + err(); }
    // SIGTERM comes first so that the controller can stop its children and clean up by itself. The
    // tag search then catches those that are left. The pid is read before the stop because the tag
    // is built from it.
    ~Controller() {
        pid_t ctl = proc.pid();
        proc.stop(SIGTERM, 10000);
        for (pid_t p : children_of(ctl)) kill(p, SIGKILL);
        for (pid_t p : seen) {
            // A remembered pid may have ended or been reused by another program, so it is killed
            // only if its first word is still the tested binary.
            auto words = cmdline_of(p);
            if (!words.empty() && words[0] == tamrel_binary()) kill(p, SIGKILL);
        }
    }
};

// Windows made by the test itself: one X client, so one application.
struct XApp {
    // Stays null when the display cannot be opened; the tests assert on it before they make
    // windows.
    Display *d = nullptr;
    explicit XApp(const std::string &display) { d = XOpenDisplay(display.c_str()); }
    ~XApp() {
        if (d) XCloseDisplay(d);
    }
    static std::string id(Window w) {
        char b[32];
        snprintf(b, sizeof b, "0x%lx", w);
        return b;
    }
    // A popup is made with override_redirect set, as menus are, so no window manager handles it.
    // With map false the window exists but is not shown, and the tests use that to have a tracked
    // window without a child server.
    Window make(int x, int y, int w, int h, bool popup, bool map = true, unsigned long bg = 0x3060c0) {
        XSetWindowAttributes a{};
        a.override_redirect = popup;
        a.background_pixel = bg;
        Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, (unsigned)w, (unsigned)h, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        // PromptThroughAPipe looks for the title "appwin" in the window listing.
        XStoreName(d, win, popup ? "popup" : "appwin");
        if (map) XMapWindow(d, win);
        // Xlib buffers requests. The round trip makes sure that the server knows the window before
        // another client is given its id.
        XSync(d, False);
        return win;
    }
};

// Each test has its own screen, large enough for the windows placed on it, with 24-bit colour for
// the exact pixel values that are compared.
class AppshareE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x.ok()); }
    Xvfb x{"640x480x24"};
};

}  // namespace

TEST_F(AppshareE2E, ServesTheWindowAndFollowsItsMapState) {
    Process app;
    ASSERT_TRUE(app.start({"xlogo", "-display", x.display(), "-geometry", "200x150+50+60", "-bg", "red"}));
    const std::string id = win_id(x.display(), "xlogo");
    ASSERT_FALSE(id.empty());
    const unsigned long win = strtoul(id.c_str(), nullptr, 16);
    // Declared before the controller and therefore destroyed after it, so the listening socket
    // outlives the children that connect to it.
    Listener lp;
    Controller c;
    ASSERT_TRUE(c.start(x.display(), {"-id", id, "-connect", lp.target()}));
    ASSERT_TRUE(c.out_has("Using app win: " + hex(win) + "  root: 0x")) << c.log();
    EXPECT_TRUE(c.err_has("client_mask: 0x1fe00000")) << c.log();

    Viewer v;
    ASSERT_TRUE(v.accept_reverse(lp.fd, "", 20000)) << c.log();
    // The viewer gets a desktop of the window's size, 200 by 150 as given to xlogo, not the 640 by
    // 480 screen.
    EXPECT_EQ(v.width(), 200);
    EXPECT_EQ(v.height(), 150);
    EXPECT_TRUE(v.wait_pixel(3, 3, 0xff0000, 20000)) << std::hex << v.pixel(3, 3);
    EXPECT_TRUE(c.out_has("launching: tamrel for window " + hex(win) + " 200x150+")) << c.log();
    EXPECT_NE(c.out().find("\"xlogo\""), std::string::npos) << c.log();
    ASSERT_TRUE(c.wait_children(1)) << c.log();
    // The wait above guarantees one entry, without which at(0) would throw.
    const pid_t child = children_of(c.proc.pid()).at(0);
    // Taken from the child's command line while it runs, and kept to check after the controller's
    // exit that the directory is gone.
    const std::string dir = trackdir_of(child);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(dir.rfind("/tmp/tamrel-appshare-trackdir-tmp.", 0), 0u) << dir;
    struct stat sb;
    ASSERT_EQ(stat(dir.c_str(), &sb), 0);
    // Only the owner may enter the directory.
    EXPECT_EQ(sb.st_mode & 0777, 0700u);

    // The child runs only window commands that come as prefixed cut text.
    const std::string log = dir + "/" + id + ".log";
    v.cut_text("TAMREL_APPSHARE_CMD:cmd=stop");
    EXPECT_TRUE(wait_until([&] { return read_file(log).find("refusing non-window command") != std::string::npos; },
                           10000))
        << read_file(log);
    v.cut_text("TAMREL_APPSHARE_CMD:cmd=id_cmd:raise");
    EXPECT_TRUE(wait_until([&] { return read_file(log).find("id_cmd:raise rc=") != std::string::npos; }, 10000))
        << read_file(log);
    // The refused stop must have had no effect: the viewer is still connected and the child still
    // runs.
    EXPECT_FALSE(v.dead());
    EXPECT_EQ(children_of(c.proc.pid()).size(), 1u);

    // Unmapped: its child stops; mapped again: a new child connects.
    ASSERT_EQ(run_command({"xdotool", "windowunmap", id}, {{"DISPLAY", x.display()}}).status, 0);
    // Stopped by its pid, that of the process that went into the background.
    EXPECT_TRUE(c.out_has("stopping:  tamrel for window " + hex(win) + "  (pid: " + std::to_string(child) + ")"))
        << c.log();
    EXPECT_TRUE(c.wait_children(0)) << c.log();
    EXPECT_TRUE(wait_until([&] { return v.dead(); }, 10000));
    ASSERT_EQ(run_command({"xdotool", "windowmap", id}, {{"DISPLAY", x.display()}}).status, 0);
    Viewer v2;
    ASSERT_TRUE(v2.accept_reverse(lp.fd, "", 20000)) << c.log();
    EXPECT_TRUE(v2.wait_pixel(3, 3, 0xff0000, 20000));
    // The earlier launch message is still in the output, so the count of two is what shows a
    // second launch of the same window.
    EXPECT_EQ(c.count("launching: tamrel for window " + hex(win)), 2u) << c.log();

    // The last application window gone: the controller ends and cleans up.
    ASSERT_TRUE(c.wait_children(1)) << c.log();
    // Killing the client closes its X connection, and the X server then destroys its window. The
    // controller must notice this and exit with status 0 without being signalled.
    app.stop(SIGKILL);
    EXPECT_EQ(c.proc.wait_exit(20000), 0) << c.log();
    EXPECT_NE(c.out().find("main application window is gone: " + id), std::string::npos) << c.log();
    EXPECT_NE(c.out().find("done.\n"), std::string::npos) << c.log();
    EXPECT_FALSE(exists(dir)) << dir;
    EXPECT_TRUE(c.wait_children(0, 10000)) << c.log();
}

TEST_F(AppshareE2E, PopupsInsideAreLeftToTheirWindowAndTwoApplicationsAreServed) {
    XApp a(x.display());
    ASSERT_TRUE(a.d);
    // Covers x 100 to 400 and y 100 to 300; the popups below are placed against these edges.
    Window top = a.make(100, 100, 300, 200, false);
    Window other = a.make(450, 10, 50, 50, false, false);  // the same application again
    Process logo;
    ASSERT_TRUE(logo.start({"xlogo", "-display", x.display(), "-geometry", "100x100+500+300"}));
    const std::string logo_id = win_id(x.display(), "xlogo");
    ASSERT_FALSE(logo_id.empty());
    const std::string top_id = XApp::id(top), other_id = XApp::id(other);

    Controller c;
    ASSERT_TRUE(c.start(x.display(), {"-id", top_id + "," + logo_id + "," + other_id}));
    // The third item belongs to the first application: it is not tracked again.
    ASSERT_TRUE(c.out_has("Using app win: " + hex(strtoul(logo_id.c_str(), nullptr, 16)))) << c.log();
    EXPECT_EQ(c.count("Using app win:"), 2u) << c.log();
    ASSERT_TRUE(c.out_has("launching: tamrel for window " + hex(top))) << c.log();
    ASSERT_TRUE(c.out_has("launching: tamrel for window " + hex(strtoul(logo_id.c_str(), nullptr, 16))))
        << c.log();
    ASSERT_TRUE(c.wait_children(2)) << c.log();

    // A menu inside the window, then one whose bottom edge lies on the window's.
    Window inside = a.make(120, 150, 100, 149, true);
    // One pixel taller: 150 + 150 = 300 reaches the window's bottom edge, and the popup gets a
    // child of its own.
    Window edge = a.make(120, 150, 100, 150, true);
    ASSERT_TRUE(c.out_has("launching: tamrel for window " + hex(edge))) << c.log();
    EXPECT_TRUE(c.wait_children(3)) << c.log();
    // The inside popup was made before the edge popup. Checking only after the edge popup's launch
    // gives the missing message a chance to have appeared.
    EXPECT_EQ(c.out().find("launching: tamrel for window " + hex(inside)), std::string::npos) << c.log();

    // Unmapping the edge popup stops only its child.
    XUnmapWindow(a.d, edge);
    // Without this the unmap request could stay in Xlib's buffer and the controller would never
    // see it.
    XSync(a.d, False);
    EXPECT_TRUE(c.out_has("stopping:  tamrel for window " + hex(edge))) << c.log();
    EXPECT_TRUE(c.wait_children(2)) << c.log();

    const std::string dir = trackdir_of(children_of(c.proc.pid()).at(0));
    ASSERT_TRUE(exists(dir)) << dir;
    // A controller that is ended by SIGTERM must clean up as fully as one whose windows have gone.
    c.proc.stop(SIGTERM);
    EXPECT_NE(c.out().find("done.\n"), std::string::npos) << c.log();
    EXPECT_FALSE(exists(dir)) << dir;
    EXPECT_TRUE(c.wait_children(0, 10000)) << c.log();
}

TEST_F(AppshareE2E, ControlFileDecidesTheViewers) {
    Process app;
    ASSERT_TRUE(app.start({"xlogo", "-display", x.display(), "-geometry", "120x90+20+20", "-bg", "blue"}));
    const std::string id = win_id(x.display(), "xlogo");
    ASSERT_FALSE(id.empty());
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char dir_tmpl[] = "/tmp/tamrel-e2e-appshare-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir_tmpl));
    const std::string dir = dir_tmpl, control = dir + "/control", track = dir + "/track";
    // The stream closes when the lambda returns, so the whole text is in the file before the test
    // waits for a reaction to it.
    auto write = [](const std::string &path, const std::string &text) {
        std::ofstream f(path, std::ios::trunc);
        f << text;
    };
    Listener lp;
    write(control, lp.target() + "\n");

    Controller c;
    ASSERT_TRUE(c.start(x.display(), {"-id", id, "-control", control, "-trackdir", track}));
    ASSERT_TRUE(c.err_has("set -connect to: " + lp.target())) << c.log();
    Viewer v;
    ASSERT_TRUE(v.accept_reverse(lp.fd, "", 20000)) << c.log();
    EXPECT_TRUE(v.wait_pixel(2, 2, 0x0000ff, 20000));

    // Lists the clients through the one-shot file and waits for the n-th listing.
    auto listed = [&](size_t n) {
        write(control + ".cmd", "cmd=lc\n");
        return wait_until([&] { return c.count("total clients: ") >= n; }, 10000);
    };
    // A file that says cmd=wait makes no client changes: the viewer stays.
    write(control, "cmd=wait\n# nobody\n");
    ASSERT_TRUE(listed(1)) << c.log();
    // A second answered command gives the controller more time to act on the control file before
    // the test checks that no client was deleted.
    ASSERT_TRUE(listed(2)) << c.log();
    EXPECT_EQ(c.out().find("deleting client:"), std::string::npos) << c.log();
    EXPECT_FALSE(v.dead()) << read_file(track + "/" + id + ".log");

    // Removing the viewer's line disconnects it; adding it back connects it
    // (a long junk command beside it is only reported).
    write(control, "# nobody\n");
    EXPECT_TRUE(c.out_has("deleting client: " + lp.target())) << c.log();
    EXPECT_TRUE(wait_until([&] { return v.dead(); }, 15000)) << c.log();
    // The leading blanks must not keep the line from being recognised as the same viewer. The junk
    // command is 3000 characters long, to go past an ordinary line length.
    write(control, "  " + lp.target() + "\ncmd=" + std::string(3000, 'x') + "\n");
    EXPECT_TRUE(c.out_has("adding   client: " + lp.target())) << c.log();
    Viewer v2;
    EXPECT_TRUE(v2.accept_reverse(lp.fd, "", 20000)) << c.log();
    EXPECT_TRUE(c.err_has("unrecognized cmd=xxxx")) << c.log();

    // print_logs shows the child's log.
    write(control + ".cmd", "cmd=pl\n");
    EXPECT_TRUE(c.err_has("===== tamrel log " + track + "/" + id + ".log =====\n")) << c.log();
    EXPECT_TRUE(c.err_has("tamrel version:")) << c.log();

    // restart: the child is stopped and started again, and connects again.
    write(control + ".cmd", "cmd=restart\n");
    Viewer v3;
    EXPECT_TRUE(v3.accept_reverse(lp.fd, "", 20000)) << c.log();
    // Removing and adding the viewer was done within the first child, so the restart accounts for
    // the second launch.
    EXPECT_EQ(c.count("launching: tamrel for window"), 2u) << c.log();

    // The one-shot file: its quit empties it before the controller ends.
    write(control + ".cmd", "cmd=quit\n");
    EXPECT_EQ(c.proc.wait_exit(20000), 0) << c.log();
    EXPECT_EQ(read_file(control + ".cmd"), "");
    EXPECT_TRUE(exists(track));  // a directory the user named stays
    // The directory stays, but the log that the child wrote into it is removed.
    EXPECT_FALSE(exists(track + "/" + id + ".log"));
    EXPECT_TRUE(c.wait_children(0, 10000)) << c.log();
    run_command({"rm", "-rf", dir});
}

TEST_F(AppshareE2E, CommandPropertyRunsCommandsButNoChildOptions) {
    XApp a(x.display());
    ASSERT_TRUE(a.d);
    // With no child server needed, a process found below a controller can only be one it started
    // for its own work.
    Window w = a.make(10, 10, 80, 60, false, false);  // unmapped: no child needed
    const std::string id = XApp::id(w);
    // A controller without -control runs no ticker and never reads the property.
    Controller plain;
    ASSERT_TRUE(plain.start(x.display(), {"-id", id, "-trackdir", "none", "-noexit"}));
    ASSERT_TRUE(plain.out_has("Using app win:")) << plain.log();
    Controller c;
    ASSERT_TRUE(c.start(x.display(), {"-id", id, "-control", "internal", "-trackdir", "none"}));
    ASSERT_TRUE(c.out_has("Using app win:")) << c.log();
    // This file lists the pids of the processes started by the main thread, and is empty if there
    // are none.
    auto forks = [](pid_t pid) {
        std::string p = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
        return read_file(p);
    };
    EXPECT_EQ(forks(plain.proc.pid()), "");
    EXPECT_NE(forks(c.proc.pid()), "");  // the ticker
    // The value holds one command per line. Setting it replaces the earlier value, including a
    // DONE left by the controller.
    auto set = [&](const std::string &value) {
        return run_command({"xprop", "-display", x.display(), "-root", "-f", "TAMREL_APPSHARE_COMMAND", "8s",
                            "-set", "TAMREL_APPSHARE_COMMAND", value})
                   .status == 0;
    };
    auto value = [&] {
        return run_command({"xprop", "-display", x.display(), "-root", "TAMREL_APPSHARE_COMMAND"}).out;
    };
    // A target the children would run as a remote-control request is no viewer.
    ASSERT_TRUE(set("cmd=tamrel_args:-o /tmp/x\ncmd=env:LD_PRELOAD=/tmp/x.so\ncmd=add_client:cmd=stop\n"
                    "cmd=+qry=passwd\ncmd=add_client:h1\ncmd=lc"));
    EXPECT_TRUE(c.err_has("refusing client target: cmd=stop")) << c.log();
    EXPECT_TRUE(c.err_has("refusing client target: qry=passwd")) << c.log();
    // Of the targets added in this batch only h1 was accepted, so it takes the first place and the
    // total is 1.
    EXPECT_TRUE(c.out_has("client[01] h1\ntotal clients: 1\n")) << c.log();
    EXPECT_TRUE(c.err_has("refusing from the command property: cmd=tamrel_args:-o /tmp/x")) << c.log();
    EXPECT_TRUE(c.err_has("refusing from the command property: cmd=env:LD_PRELOAD=/tmp/x.so")) << c.log();
    // The controller marks a batch as handled by writing DONE into the property. The test waits
    // for it so that the next value does not overwrite commands that are still pending.
    EXPECT_TRUE(wait_until([&] { return value().find("\"DONE\"") != std::string::npos; }, 10000)) << value();
    // The controller is quiet: the property reads log nothing of their own.
    EXPECT_EQ(c.log().find("get_prop: read:"), std::string::npos) << c.log();

    ASSERT_TRUE(set("cmd=noop\ncmd=quit"));
    EXPECT_EQ(c.proc.wait_exit(20000), 0) << c.log();
    EXPECT_TRUE(plain.proc.running());
    // The cmd=lc above would have made this controller print a total if it had read the property.
    EXPECT_EQ(plain.out().find("total "), std::string::npos) << plain.log();
    // The second batch had replaced the first DONE, so this one was written for the batch with the
    // quit, before the controller ended.
    EXPECT_NE(value().find("\"DONE\""), std::string::npos) << value();
    EXPECT_NE(c.out().find("done.\n"), std::string::npos) << c.log();
}

TEST_F(AppshareE2E, PromptThroughAPipe) {
    XApp a(x.display());
    ASSERT_TRUE(a.d);
    Window w = a.make(10, 10, 80, 60, false, false);
    const std::string id = XApp::id(w);
    // The second +h1 is a duplicate and must be refused. Removing #2 and then #3 must hit h2 and
    // h3, so the numbers do not move up after a removal. #200 names no client, and lc then finds
    // only h1.
    const std::string input = "lw\n!!\n+h1\n+h2\n+h3\n+h1\ndel_client:#2\ndel_client:#3\ndel_client:#200\nlc\n" +
                              std::string(2500, 'z') + "\nfrobnicate\nquit\n";
    auto r = run_command({tamrel_binary(), "-appshare", "-display", x.display(), "-id", id, "-control", "shell",
                          "-trackdir", "none"},
                         {}, 30000, input);
    EXPECT_EQ(r.status, 0) << r.err;
    // State 0 is the unmapped window, and slot 000 is its first application. The newline and total
    // after the row make sure that no second window is listed.
    const std::string row = "window[01] " + hex(w) + " state: 0 slot: 000 \"appwin\"\ntotal windows: 1\n";
    size_t first = r.out.find(row);
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(row, first + 1), std::string::npos) << r.out;  // !! repeated it
    EXPECT_NE(r.out.find("client[01] h1\ntotal clients: 1\n"), std::string::npos) << r.out;
    // Messages count slots from 0 while the listing counts from 1: slot 0 is client[01].
    EXPECT_NE(r.err.find("already tracking client: h1 in slot 0"), std::string::npos) << r.err;
    // Viewers are disconnected through files in the tracking directory, and this run has none.
    EXPECT_NE(r.err.find("no trackdir, cannot disconnect client: h3"), std::string::npos) << r.err;
    // Of the 2500 characters exactly 1000 are repeated; the newline right after them shows the
    // cut.
    EXPECT_NE(r.err.find("unrecognized cmd=" + std::string(1000, 'z') + "\n"), std::string::npos);
    EXPECT_NE(r.err.find("unrecognized cmd=frobnicate\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("available commands:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("appshare> "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("done.\n"), std::string::npos) << r.out;

    // More viewers than the table holds: the first 128 are kept, with one message.
    std::string many = "v0";
    // Builds v0 to v129, 130 names, two more than the table holds.
    for (int i = 1; i < 130; i++) many += ",v" + std::to_string(i);
    r = run_command({tamrel_binary(), "-appshare", "-display", x.display(), "-id", id, "-control", "shell",
                     "-trackdir", "none", "-connect", many},
                    {}, 30000, "lc\n+extra\nquit\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // The listing counts from 1, so the last entry kept, v127, is number 128.
    EXPECT_NE(r.out.find("client[128] v127\ntotal clients: 128\n"), std::string::npos) << r.out;
    size_t full = r.out.find("ran out of client slots.\n");
    ASSERT_NE(full, std::string::npos) << r.out;
    // Searching on from the first message finds the one for +extra, which shows that a full table
    // also refuses viewers added later.
    EXPECT_NE(r.out.find("ran out of client slots.\n", full + 1), std::string::npos) << r.out;  // +extra
}

TEST_F(AppshareE2E, StartupErrors) {
    // Together with the loop this makes 33 items, too many for the application table. They all
    // name the same id, and the run must fail over the number of items.
    std::string many = "0x1";
    for (int i = 0; i < 32; i++) many += ",0x1";
    // Each case must end by itself with the given status and have the text somewhere on its
    // standard error.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *msg;
    } cases[] = {
        {{"-bogus"}, 1, "unrecognized 'tamrel -appshare' option: -bogus\n"},
        {{"-id", "0x1", "-connect"}, 1, "no -connect value supplied\n"},
        {{"-shell"}, 1, "mode -shell requires '-control internal'\n"},
        {{"-connect", "h"}, 1, "no -id/-sid window specified.\n"},
        {{"-id", many}, 1, "ran out of app slots: 0x1,0x1,"},
        {{"-id", "0x1", "-trackdir", "/dev/null"}, 1, "trackdir not a directory.\n"},
    };
    for (auto &t : cases) {
        std::vector<std::string> argv = {tamrel_binary(), "-appshare", "-display", x.display()};
        argv.insert(argv.end(), t.args.begin(), t.args.end());
        auto r = run_command(argv, {}, 20000);
        EXPECT_EQ(r.status, t.status) << t.args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find(t.msg), std::string::npos) << t.args[0] << "\n" << r.err;
    }
    // The mode is also accepted with two dashes. Help is a success, so it goes to standard output
    // with status 0.
    auto h = run_command({tamrel_binary(), "--appshare", "-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("-appshare"), std::string::npos);
    // The size shows that the full help was printed and not just a usage line.
    EXPECT_GT(h.out.size(), 3000u);
}

TEST_F(AppshareE2E, TigerVncListeningViewerShowsTheNamedWindow) {
    // The viewer gets a display of its own, so the windows found there belong to it and not to the
    // shared application.
    Xvfb vx{"800x600x24"};
    ASSERT_TRUE(vx.ok());
    Process app;
    ASSERT_TRUE(app.start({"xclock", "-display", x.display(), "-geometry", "150x150+40+30"}));
    const std::string id = win_id(x.display(), "xclock");
    ASSERT_FALSE(id.empty());
    const int port = free_port();
    Process viewer;
    ASSERT_TRUE(viewer.start({"vncviewer", "-display", vx.display(), "-listen", std::to_string(port)}));
    // A probe connection would cost it an error dialog: wait for its word.
    ASSERT_TRUE(wait_until(
        [&] { return (viewer.stdout_text() + viewer.stderr_text()).find("Listening on port") != std::string::npos; },
        10000));
    Controller c;
    ASSERT_TRUE(c.start(x.display(), {"-id", id, "-connect", "127.0.0.1:" + std::to_string(port)}));
    std::string tree;
    EXPECT_TRUE(wait_until(
        [&] {
            tree = run_command({"xwininfo", "-display", vx.display(), "-root", "-tree"}).out;
            // xclock itself runs on the other display, so a title with its name on this one must
            // come from the viewer's window.
            return tree.find("xclock XY=") != std::string::npos;
        },
        30000))
        << tree << c.log();
    viewer.stop(SIGTERM);
}

TEST_F(AppshareE2E, WindowsThatVanishMidPassAreDropped) {
    XApp a(x.display());
    ASSERT_TRUE(a.d);
    Window top = a.make(10, 10, 80, 60, false, false);
    const std::string id = XApp::id(top);
    Controller c;
    // The short delay makes the controller look at the windows often, so that some of its passes
    // fall into the bursts below.
    ASSERT_TRUE(c.start(x.display(), {"-id", id, "-control", "internal", "-trackdir", "none", "-delay", "0.05"}));
    ASSERT_TRUE(c.out_has("Using app win:")) << c.log();
    for (int burst = 0; burst < 4; burst++) {
        std::vector<Window> made;
        // Every second window is mapped, so both shown and hidden windows vanish. They are
        // destroyed right after creation, and the controller may still hold ids that are no longer
        // valid.
        for (int i = 0; i < 50; i++) made.push_back(a.make(200 + i, 200, 20, 20, true, i % 2 == 0));
        for (Window w : made) XDestroyWindow(a.d, w);
        XSync(a.d, False);
        usleep(100 * 1000);
    }
    auto lw = run_command({"xprop", "-display", x.display(), "-root", "-f", "TAMREL_APPSHARE_COMMAND", "8s", "-set",
                           "TAMREL_APPSHARE_COMMAND", "cmd=lw"});
    ASSERT_EQ(lw.status, 0);
    // All 200 popups from the four bursts must be forgotten, which leaves the one application
    // window.
    EXPECT_TRUE(c.out_has("total windows: 1\n")) << c.log();
    EXPECT_TRUE(c.proc.running());
    // Xlib's default error handler prints "X Error" and ends the program, so a request on a
    // vanished window must not get as far as that handler.
    EXPECT_EQ(c.err().find("X Error"), std::string::npos) << c.log();
}
