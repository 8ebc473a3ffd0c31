#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

const std::string kScript = std::string(TAMREL_SOURCE_DIR) + "/src/remote/tktamrel.tcl";

bool have(const char *prog) { return run_command({"sh", "-c", std::string("command -v ") + prog}).status == 0; }

// A directory with a stand-in wish that keeps the script the server hands
// over and runs it under the driver, which plays the steps.
class PanelDir {
public:
    PanelDir() : path(dir.path) {
        wish = path + "/wish";
        std::ofstream(wish) << "#!/bin/sh\ncat > " << path << "/script.tcl\nexec wish "
                            << TAMREL_SOURCE_DIR << "/tests/e2e/panel/drive.tcl\n";
        chmod(wish.c_str(), 0755);
    }
    // Lets the driver play step; returns the panel's text area after it.
    bool play(const std::string &step, std::string *text, int timeout_ms = 30000) {
        std::ofstream(path + "/go." + step) << "\n";
        const std::string done = path + "/done." + step;
        if (!wait_until([&] { return access(done.c_str(), F_OK) == 0; }, timeout_ms)) return false;
        // Written in one go once the step is over; wait for its end of line.
        wait_until([&] { return !read_file(done).empty(); }, 2000);
        *text = read_file(done);
        return true;
    }
    // Starts s with the panel of args; true once the panel's socket
    // channel is open. The driver plays steps (and reads env) later.
    bool start(Server &s, const std::string &display, const std::vector<std::string> &args,
               const std::string &steps, std::map<std::string, std::string> env = {}) {
        env.insert({{"WISH", wish}, {"DISPLAY", display}, {"HOME", path}, {"PANEL_DIR", path},
                    {"PANEL_STEPS", steps}});
        return s.start(display, args, env) && log_has(s, "client_info_sock to: 127.0.0.1:", 30000);
    }
    TempDir dir;
    std::string path, wish;
};

}  // namespace

// The script comes out of the program unchanged, and its own -spit header
// compiles back to the same bytes.
TEST(Panel, ScriptIsEmbeddedByteForByte) {
    auto r = run_command({tamrel_binary(), "-printgui"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, read_file(kScript));
    if (!have("wish")) GTEST_SKIP() << "no wish here";
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir d;
    auto spit = run_command({"wish", kScript, "-spit"}, {{"DISPLAY", x.display()}}, 20000);
    ASSERT_EQ(spit.status, 0) << spit.err;
    std::ofstream(d.path + "/g.h") << spit.out;
    std::ofstream(d.path + "/m.cpp") << "#include \"g.h\"\n#include <cstdio>\nint main(){fputs(gui_code,stdout);}\n";
    auto cc = run_command({"g++", "-o", d.path + "/m", d.path + "/m.cpp"}, {}, 60000);
    ASSERT_EQ(cc.status, 0) << cc.err;
    EXPECT_EQ(run_command({d.path + "/m"}).out, r.out);
}

TEST(Panel, LauncherRefusals) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        const char *text;
    } cases[] = {
        {{"-gui"}, {{"DISPLAY", ""}}, 1, "error: cannot determine X DISPLAY for gui to display on."},
        {{"-gui", ":93,conn"}, {}, 1, "error: cannot connect to gui X DISPLAY: :93"},
        {{"-gui", "none,conn"}, {}, 0, ""},
        {{"-display", x.display(), "-gui", "start,none", "-timeout", "1"}, {}, 0, "unrecognized gui opt: start"},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv = {tamrel_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto env = c.env;
        env["HOME"] = "/tmp";
        if (!env.count("DISPLAY")) env["DISPLAY"] = x.display();
        auto r = run_command(argv, env, 20000);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
}

// A stand-in wish records how the panel is started: after the server's
// ready signal, with the script on standard input and the panel's
// environment; in icon mode the client file is made and "setp" locks
// viewers out until the password step.
TEST(Panel, PanelChildGetsTheScriptAndEnvironment) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir d;
    const std::string wish = d.path + "/wish";
    std::ofstream(wish) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << d.path << "/args\nenv | grep '^TAMREL_' | sort > "
                        << d.path << "/env\ncat > " << d.path << "/stdin\n";
    chmod(wish.c_str(), 0755);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-gui", "tray=setp", "-nopw"}, {{"WISH", wish}, {"DISPLAY", x.display()}}))
        << s.log();
    ASSERT_TRUE(wait_until([&] { return read_file(d.path + "/stdin").size() > 20000; }, 20000)) << s.log();
    EXPECT_TRUE(wait_until([&] { return read_file(d.path + "/stdin") == read_file(kScript); }, 5000));
    EXPECT_EQ(read_file(d.path + "/args"), "-\n");
    const std::string env = read_file(d.path + "/env");
    for (const char *want : {"TAMREL_CONNECT=1", "TAMREL_STARTED=1", "TAMREL_ICON_MODE=TRAY", "TAMREL_ICON_SETPASS=1",
                             "TAMREL_GUI_PARAMS=tray=setp", "TAMREL_CLIENT_FILE=/tmp/tamrel.tray."}) {
        EXPECT_NE(env.find(want), std::string::npos) << want << "\n" << env;
    }
    EXPECT_TRUE(log_has(s, "gui: got SIGUSR1")) << s.log();
    // The client file: owner read-only, "none" twice.
    const size_t at = env.find("TAMREL_CLIENT_FILE=");
    const std::string file = env.substr(at + 19, env.find('\n', at) - at - 19);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    EXPECT_EQ(read_file(file).substr(0, 10), "none\nnone\n");
    // Viewers are refused until the panel lets them in.
    Viewer v;
    EXPECT_FALSE(v.connect(s.port(), "127.0.0.1", "", 5000));
    // Answered once the server watches its remote-control property.
    EXPECT_TRUE(wait_until([&] {
        return run_command({tamrel_binary(), "-display", x.display(), "-sync", "-R", "unlock"},
                           {{"TAMREL_SYNC_TIMEOUT", "2"}}, 15000)
                   .out.find("ack=") != std::string::npos;
    }, 20000)) << s.log();
    Viewer v2;
    EXPECT_TRUE(v2.connect(s.port())) << s.log();
    s.stop();
    unlink(file.c_str());
}

// Docking: the server sends the freedesktop dock request to the tray's
// owner and sets the XEMBED and KDE properties on the window.
TEST(Panel, TrayEmbedDocksIntoTheTray) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Display *d = XOpenDisplay(x.display().c_str());
    ASSERT_NE(d, nullptr);
    const Window root = DefaultRootWindow(d);
    const Window icon = XCreateSimpleWindow(d, root, 10, 10, 24, 24, 0, 0, 0);
    XMapWindow(d, icon);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever", "-nopw"})) << s.log();
    auto embed = [&] {
        char id[32];
        snprintf(id, sizeof id, "trayembed:0x%lx", icon);
        return run_command({tamrel_binary(), "-display", x.display(), "-R", id}, {}, 15000);
    };
    // No tray yet: the request stays pending.
    EXPECT_EQ(embed().status, 0);
    const Window tray = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False), tray, CurrentTime);
    XSync(d, False);
    // The pending request is retried and reaches the tray.
    XEvent ev;
    const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    bool got = wait_until([&] {
        while (XPending(d)) {
            XNextEvent(d, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == opcode) return true;
        }
        return false;
    }, 10000);
    ASSERT_TRUE(got) << s.log();
    EXPECT_EQ(ev.xclient.data.l[1], 0);
    EXPECT_EQ((Window)ev.xclient.data.l[2], icon);
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    const Atom info = XInternAtom(d, "_XEMBED_INFO", False);
    ASSERT_TRUE(wait_until([&] {
        if (data) XFree(data);
        data = nullptr;
        return XGetWindowProperty(d, icon, info, 0, 2, False, info, &type, &format, &n, &after, &data) == Success &&
               n == 2;
    }, 5000));
    EXPECT_EQ(((long *)data)[1], 1);
    XFree(data);
    XCloseDisplay(d);
}

// Table checks of the panel's own procedures, run under wish.
TEST(Panel, ScriptProcedures) {
    if (!have("wish")) GTEST_SKIP() << "no wish here";
    Xvfb x;
    ASSERT_TRUE(x.ok());
    const std::string harness = std::string(TAMREL_SOURCE_DIR) + "/tests/e2e/panel/harness.tcl";
    TempDir d;
    const std::string runner = d.path + "/run.tcl";
    std::ofstream(runner) << "set harness_args [list " << kScript << "]\nsource " << harness << "\n";
    auto r = run_command({"wish", runner}, {{"DISPLAY", x.display()}, {"TAMREL_PROG", "/bin/false"}, {"HOME", d.path}},
                         30000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
}

// -rfbport PROMPT: the dialog's answer " :1" is display 1, port 5901.
TEST(Panel, PortPromptChoosesThePort) {
    if (!have("wish")) GTEST_SKIP() << "no wish here";
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Process p;
    ASSERT_TRUE(p.start({tamrel_binary(), "-display", x.display(), "-rfbport", "PROMPT", "-nopw", "-timeout", "1"},
                        {{"HOME", "/tmp"}, {"DISPLAY", x.display()}}));
    int wx = 0, wy = 0;
    ASSERT_TRUE(x_wait_viewable(x.display(), "Select tamrel port", 20000, &wx, &wy)) << p.stderr_text();
    // The focus follows the pointer on a bare X server; keys go by XTEST.
    ASSERT_TRUE(x_xtest_at(x.display(), wx + 60, wy + 10, 0));
    auto r = run_command({"xdotool", "key", "End", "BackSpace", "BackSpace", "BackSpace", "BackSpace", "BackSpace",
                          "BackSpace", "type", " :1"},
                         {{"DISPLAY", x.display()}});
    EXPECT_EQ(r.status, 0) << r.err;
    run_command({"xdotool", "key", "Return"}, {{"DISPLAY", x.display()}});
    EXPECT_TRUE(wait_until([&] { return p.stderr_text().find("Port prompt selected: 5901") != std::string::npos; },
                           15000))
        << p.stderr_text();
    p.stop();
}

// The real panel attaches to the server it was started with, opens its
// socket channel, and ends when the server does.
TEST(Panel, AttachedPanelEndsWithTheServer) {
    if (!have("wish")) GTEST_SKIP() << "no wish here";
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-gui", "-nopw", "-forever"}, {{"DISPLAY", x.display()}})) << s.log();
    ASSERT_TRUE(log_has(s, "client_info_sock to: 127.0.0.1:", 30000)) << s.log();
    int wx = 0, wy = 0;
    EXPECT_TRUE(x_wait_viewable(x.display(), "tamrel", 10000, &wx, &wy));
    auto panel_running = [&] {
        return run_command({"pgrep", "-f", "-P", std::to_string(s.proc().pid()), "."}).status == 0 ||
               run_command({"sh", "-c", "xwininfo -display " + x.display() + " -root -tree | grep -q '\"tamrel\"'"})
                       .status == 0;
    };
    EXPECT_TRUE(panel_running());
    kill(s.proc().pid(), SIGINT);
    EXPECT_EQ(s.proc().wait_exit(15000), 0) << s.log();
    EXPECT_TRUE(wait_until([&] {
        return run_command({"sh", "-c", "xwininfo -display " + x.display() + " -root -tree | grep -q '\"tamrel\"'"})
                   .status != 0;
    }, 15000)) << "the panel outlived its server\n"
               << run_command({"xwininfo", "-display", x.display(), "-root", "-tree"}).out
               << s.log();
}

TEST(Panel, ActionItemsLockUnlockAndRefreshSendTheirOwnNames) {
    if (!have("wish")) GTEST_SKIP() << "no wish here";
    Xvfb x;
    ASSERT_TRUE(x.ok());
    PanelDir d;
    Server s;
    ASSERT_TRUE(d.start(s, x.display(), {"-gui", "-nopw", "-forever", "-shared"},
                        "permissions.lock permissions.unlock screen.refresh"))
        << s.log();
    Viewer before;
    ASSERT_TRUE(before.connect(s.port())) << s.log();

    std::string text;
    ASSERT_TRUE(d.play("permissions.lock", &text)) << s.log();
    EXPECT_NE(text.find("Set OK"), std::string::npos) << text;
    Viewer refused;
    EXPECT_FALSE(refused.connect(s.port(), "127.0.0.1", "", 5000)) << s.log();
    EXPECT_TRUE(before.connected());

    ASSERT_TRUE(d.play("permissions.unlock", &text)) << s.log();
    EXPECT_NE(text.find("Set OK"), std::string::npos) << text;
    Viewer admitted;
    EXPECT_TRUE(admitted.connect(s.port())) << s.log();

    ASSERT_TRUE(d.play("screen.refresh", &text)) << s.log();
    EXPECT_NE(text.find("Set OK"), std::string::npos) << text;
    // Every request reached the server as a keyword it knows.
    EXPECT_EQ(s.log().find("remote_cmd: warning unknown"), std::string::npos) << s.log();
    EXPECT_EQ(s.log().find("\"nolock\""), std::string::npos) << s.log();
    EXPECT_EQ(s.log().find("\"norefresh\""), std::string::npos) << s.log();
}

// -gui tray=setp: the server starts refusing viewers; the panel's password
// step (a password, "Accept Connections", Apply) lets in a viewer that
// gives that password.
TEST(Panel, TrayPasswordStepAdmitsAViewerWithThePassword) {
    if (!have("wish")) GTEST_SKIP() << "no wish here";
    Xvfb x;
    ASSERT_TRUE(x.ok());
    PanelDir d;
    Server s;
    ASSERT_TRUE(d.start(s, x.display(), {"-gui", "tray=setp", "-forever"}, "setpass", {{"PANEL_PASSWORD", "s3cret"}}))
        << s.log();
    Viewer early;
    EXPECT_FALSE(early.connect(s.port(), "127.0.0.1", "s3cret", 5000)) << s.log();

    std::string text;
    ASSERT_TRUE(d.play("setpass", &text)) << s.log();
    ASSERT_TRUE(wait_until([&] { return s.log().find("remote_cmd: changed full access passwd.") != std::string::npos; },
                           10000))
        << s.log();
    Viewer wrong;
    EXPECT_FALSE(wrong.connect(s.port(), "127.0.0.1", "nope", 5000)) << s.log();
    // The unlock follows the password after a short pause.
    EXPECT_TRUE(wait_until([&] {
        Viewer v;
        return v.connect(s.port(), "127.0.0.1", "s3cret", 5000);
    }, 15000)) << s.log();
}
