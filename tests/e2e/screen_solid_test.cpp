// The solid background while viewers are connected, the desktop commands
// behind it (through stub desktop tools) and the desktop guess.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// The root window's pixel at (x, y) as 0xRRGGBB through the default colormap.
long root_pixel(const std::string &display, int x, int y) {
    // The result is -1 both when the display can't be opened and when no image comes back. No
    // 0xRRGGBB colour equals -1, so a caller that polls simply tries again.
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return -1;
    long out = -1;
    XImage *im = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (im) {
        // On an indexed-colour screen the pixel is only a colormap index, so the colormap has to
        // be asked for the colour behind it.
        XColor c;
        c.pixel = XGetPixel(im, 0, 0);
        XQueryColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
        // XColor channels are 16 bits wide and only the high byte is kept: a green of 0x8080
        // becomes 0x80 and ends up as 0x008000.
        out = ((c.red >> 8) << 16) | ((c.green >> 8) << 8) | (c.blue >> 8);
        XDestroyImage(im);
    }
    XCloseDisplay(d);
    return out;
}

// A file that can't be opened gives an empty string, so Stubs::calls() returns "" when no stub has
// run.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A directory of stub desktop tools that record their arguments in log.
struct Stubs {
    std::string dir, log;
    Stubs() {
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char t[] = "/tmp/tamrel-stubs.XXXXXX";
        dir = mkdtemp(t) ? t : "/tmp";
        log = dir + "/calls";
        // Only reads (--get) get an answer; writes print nothing. The two answers are the values
        // the gnome case expects to see written back at the end: "picture_options zoom" and
        // "primary_color #123456".
        write("gconftool-2",
              "case \"$*\" in *--get*primary_color*) echo '#123456';; *--get*picture_options*) echo zoom;; esac");
        // Both patterns are anchored at the end of the arguments, so a query ending in image-show
        // prints true while "image-show -s false" prints nothing. The colour style is deliberately
        // not a number, which leads to the "unrecognized color_style" log line, and the xfce case
        // lists no write that puts the style back.
        write("xfconf-query",
              "case \"$*\" in *image-show) echo true;; *color-style) echo 'bogus style';; esac");
        // Naming one session gives the KDE lookup something to find; the other dcop calls are only
        // recorded.
        write("dcop", "case \"$*\" in *--list-sessions*) echo .DCOPserver_h__0;; esac");
        write("kreadconfig", "echo true");
    }
    // rmdir removes only an empty directory, so a stub added to the constructor must be added to
    // this list too.
    ~Stubs() {
        for (const char *n : {"gconftool-2", "xfconf-query", "dcop", "kreadconfig", "calls"})
            unlink((dir + "/" + n).c_str());
        rmdir(dir.c_str());
    }
    void write(const std::string &name, const std::string &body) {
        const std::string p = dir + "/" + name;
        FILE *f = fopen(p.c_str(), "w");
        if (!f) return;
        // The call is logged before the body runs, so calls that no case pattern answers are
        // recorded as well. Each call is one line, the tool name and then its arguments, such as
        // "dcop --list-sessions".
        fprintf(f, "#!/bin/sh\necho \"%s $*\" >> '%s'\n%s\n", name.c_str(), log.c_str(), body.c_str());
        fclose(f);
        chmod(p.c_str(), 0755);
    }
    // The stub directory comes first in PATH and so hides real tools of the same names, while the
    // old PATH stays behind it for everything else.
    std::map<std::string, std::string> env() const {
        const char *path = getenv("PATH");
        return {{"PATH", dir + ":" + (path ? path : "/usr/bin:/bin")}};
    }
    std::string calls() const { return slurp(log); }
};

TEST(SolidBackground, RootReplacedWhileViewedAndRestored) {
    struct Case {
        const char *screen, *arg;
        unsigned before, solid;
        bool cde;
    } cases[] = {
        {"640x480x24", "blue", 0xff0000, 0x0000ff, false},
        {"640x480x24", "root:rgb:00/80/00", 0xff0000, 0x008000, false},
        // An indexed-colour root without a colour gets the black pixel.
        {"640x480x8", nullptr, 0xffffff, 0x000000, false},
        // CDE: the root names itself the workspace window; one workspace
        // without a backdrop of its own uses the root.
        {"640x480x24", "cde:yellow", 0x0000ff, 0xffff00, true},
    };
    // Every case gets its own X server, since the depths differ and the CDE case leaves properties
    // on the root.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.screen) + " " + (c.arg ? c.arg : "(default)"));
        Xvfb x(c.screen);
        ASSERT_TRUE(x.ok());
        char hex[16];
        snprintf(hex, sizeof hex, "#%06x", c.before);
        ASSERT_EQ(run_command({"xsetroot", "-display", x.display(), "-solid", hex}).status, 0);
        // The old colour must be on the root before the server starts, because this is the colour
        // expected back after the viewer leaves.
        ASSERT_TRUE(wait_until([&] { return root_pixel(x.display(), 300, 200) == (long)c.before; }, 5000));
        if (c.cde) {
            Display *d = XOpenDisplay(x.display().c_str());
            ASSERT_TRUE(d);
            char root[32];
            // The root's own id goes in as text, as the second of the two 32-bit values in
            // _MOTIF_WM_INFO.
            snprintf(root, sizeof root, "0x%lx", DefaultRootWindow(d));
            XCloseDisplay(d);
            ASSERT_EQ(run_command({"xprop", "-display", x.display(), "-root", "-f", "_MOTIF_WM_INFO", "32xx", "-set",
                                   "_MOTIF_WM_INFO", std::string("0x2, ") + root})
                          .status,
                      0);
            ASSERT_EQ(run_command({"xprop", "-display", x.display(), "-root", "-f", "_DT_WORKSPACE_LIST", "32a",
                                   "-set", "_DT_WORKSPACE_LIST", "PRIMARY"})
                          .status,
                      0);
        }
        // -solid stays last so that a colour, if the case has one, directly follows it; without
        // one the option ends the command line.
        std::vector<std::string> args = {"-nopw", "-forever", "-shared", "-solid"};
        if (c.arg) args.push_back(c.arg);
        Server s;
        ASSERT_TRUE(s.start(x.display(), args));
        {
            Viewer v;
            ASSERT_TRUE(v.connect(s.port()));
            EXPECT_TRUE(v.wait_pixel(300, 200, c.solid, 10000)) << std::hex << v.pixel(300, 200);
            EXPECT_TRUE(log_has(s, c.cde ? "special CDE win: " : "setting solid background..."));
            v.disconnect();
        }
        // The viewer is gone but -forever keeps the server running, so what is seen here is the
        // restore on disconnect and not one at exit.
        EXPECT_TRUE(log_has(s, c.cde ? "restoring CDE ws0 snapshot to 0x" : "restoring root snapshot..."));
        EXPECT_TRUE(wait_until([&] { return root_pixel(x.display(), 300, 200) == (long)c.before; }, 8000))
            << std::hex << root_pixel(x.display(), 300, 200);
    }
}

// The viewer stays connected throughout, so the root goes red, blue, green and back to red. Ending
// on red shows that the change to green did not replace the first snapshot with the blue
// background.
TEST(SolidBackground, NewColourAtRunTimeThenTheFirstSnapshotBack) {
    Xvfb x("320x240x24");
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(run_command({"xsetroot", "-display", x.display(), "-solid", "#ff0000"}).status, 0);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-nopw", "-forever", "-solid", "blue"}));
    Viewer v;
    ASSERT_TRUE(v.connect(s.port()));
    EXPECT_TRUE(v.wait_pixel(150, 100, 0x0000ff, 10000)) << std::hex << v.pixel(150, 100);
    auto remote = [&](const std::string &cmd) {
        return run_command({tamrel_binary(), "-display", x.display(), "-R", cmd}, {}, 15000).status;
    };
    // The command is sent again until it exits with 0 and the change is in the log, so a first try
    // that comes too early does no harm.
    EXPECT_TRUE(wait_until([&] { return remote("solid_color:green") == 0 && log_has(s, "solid blue -> green", 100); },
                           15000));
    EXPECT_TRUE(v.wait_pixel(150, 100, 0x00ff00, 10000)) << std::hex << v.pixel(150, 100);  // X's "green"
    EXPECT_EQ(remote("nosolid"), 0);
    EXPECT_TRUE(log_has(s, "remote_cmd: disable -solid mode"));
    EXPECT_TRUE(wait_until([&] { return root_pixel(x.display(), 150, 100) == 0xff0000; }, 8000))
        << std::hex << root_pixel(x.display(), 150, 100);
}

// The cases share one X server, but each has new stubs and a new tamrel server, so the recorded
// calls belong to that case alone. A case with calls lists the reads, the writes that set the
// background and the writes that undo them after the viewer leaves; a case with none expects every
// command to be refused.
TEST(SolidBackground, DesktopToolsCommandsAndRefusals) {
    Xvfb x("320x240x24");
    ASSERT_TRUE(x.ok());
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> calls;  // in order
        const char *log;
    } cases[] = {
        {{"-solid", "gnome:red"},
         {"--get /desktop/gnome/background/primary_color", "--get /desktop/gnome/background/picture_options",
          "primary_color red", "picture_options none", "picture_options zoom", "primary_color #123456"},
         "running pipe:"},
        {{"-solid", "xfce:red"},
         {"image-show", "color-style", "color-style -s 0", "image-show -s false", "image-show -s true"},
         "unrecognized color_style, disabling."},
        {{"-solid", "kde:red"},
         {"--list-sessions", "setColor red 1", "setBackgroundEnabled 0", "setBackgroundEnabled 1"},
         "running command:"},
        {{"-solid", "gnome:re'd"}, {"--get /desktop/gnome/background/primary_color"}, "invalid color: re'd"},
        {{"-solid", "gnome:red", "-nocmds"}, {}, "   dt_cmd: returning 1"},
        // Reads are refused by the same gate: the KDE session lookup.
        {{"-solid", "kde:red", "-allowedcmds", "pipeinput"}, {}, "   cmd_output: null string."},
        {{"-solid", "kde:red", "-nocmds"}, {}, "   cmd_output: null string."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        Stubs stubs;
        std::vector<std::string> args = {"-nopw", "-forever"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Server s;
        ASSERT_TRUE(s.start(x.display(), args, stubs.env()));
        {
            Viewer v;
            ASSERT_TRUE(v.connect(s.port()));
            EXPECT_TRUE(log_has(s, c.log)) << s.log();
            v.disconnect();
        }
        // Stopping the server too early could cut off the restore, so the test first waits for the
        // last expected call. Where no call is expected, the refusal in the log is the sign to go
        // on.
        if (!c.calls.empty()) {
            ASSERT_TRUE(wait_until([&] { return stubs.calls().find(c.calls.back()) != std::string::npos; }, 8000))
                << stubs.calls();
        } else {
            EXPECT_TRUE(wait_until([&] { return s.log().find("cannot run external commands") != std::string::npos; },
                                   8000));
        }
        s.stop();
        const std::string calls = stubs.calls();
        size_t at = 0;
        for (const std::string &want : c.calls) {
            const size_t p = calls.find(want, at);
            EXPECT_NE(p, std::string::npos) << want << " in\n" << calls;
            // Moving the start forward enforces the order while letting other calls lie in
            // between. A missing entry leaves it where it was, so the later entries are still
            // checked.
            if (p != std::string::npos) at = p;
        }
        if (c.calls.empty()) {
            EXPECT_EQ(calls, "");
        }
        // The read ends its log line right after "primary_color", so this text could only come
        // from a write that passes the refused colour on.
        if (c.args[1] == "gnome:re'd") {
            EXPECT_EQ(calls.find("primary_color re"), std::string::npos) << calls;
        }
    }
}

TEST(SolidBackground, DesktopGuessFromAtomsAndWmdt) {
    Xvfb x("320x240x24");
    ASSERT_TRUE(x.ok());
    auto query = [&](const std::string &what) {
        CommandResult r = run_command({tamrel_binary(), "-display", x.display(), "-Q", what}, {}, 15000);
        // The reply ends in a line break, which is dropped so that answers can be compared whole.
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    };
    {
        Server s;
        // The variable is overridden so that the session bus of whoever runs the tests can't show
        // up in the guess_dbus answer.
        ASSERT_TRUE(s.start(x.display(), {"-nopw", "-forever"}, {{"DBUS_SESSION_BUS_ADDRESS", ""}}));
        // Polling also covers the time until the server answers queries at all; the later ones can
        // then be asked once.
        ASSERT_TRUE(wait_until([&] { return query("guess_desktop") == "aro=guess_desktop:root"; }, 15000))
            << query("guess_desktop");
        EXPECT_EQ(query("guess_dbus"), "aro=guess_dbus:");
        // Atoms alone name the desktop; a D-Bus address on the root is used.
        for (const char *atom : {"KWIN_RUNNING", "_KDE_RUNNING", "KDE_DESKTOP_WINDOW"}) {
            ASSERT_EQ(run_command({"xprop", "-display", x.display(), "-root", "-f", atom, "8s", "-set", atom, "1"})
                          .status,
                      0);
        }
        EXPECT_EQ(query("guess_desktop"), "aro=guess_desktop:kde");
        // The KDE atoms are still set, so this also checks that xfce wins over kde when both are
        // present.
        run_command({"xprop", "-display", x.display(), "-root", "-f", "XFCE_DESKTOP_WINDOW", "32c", "-set",
                     "XFCE_DESKTOP_WINDOW", "1"});
        EXPECT_EQ(query("guess_desktop"), "aro=guess_desktop:xfce");
        run_command({"xprop", "-display", x.display(), "-root", "-f", "_DBUS_SESSION_BUS_ADDRESS", "8s", "-set",
                     "_DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/bus"});
        EXPECT_EQ(query("guess_dbus"), "aro=guess_dbus:env DBUS_SESSION_BUS_ADDRESS='unix:path=/tmp/bus'");
        // The reply wraps the address in single quotes, so an address that contains one is
        // expected to be left out.
        run_command({"xprop", "-display", x.display(), "-root", "-f", "_DBUS_SESSION_BUS_ADDRESS", "8s", "-set",
                     "_DBUS_SESSION_BUS_ADDRESS", "it's"});
        EXPECT_EQ(query("guess_dbus"), "aro=guess_dbus:");
    }
    Server s;
    // The window manager named by -wmdt decides the guess here, and its mixed case must still
    // match: "MetaCity" gives gnome.
    ASSERT_TRUE(s.start(x.display(), {"-nopw", "-forever", "-wmdt", "MetaCity"}));
    ASSERT_TRUE(wait_until([&] { return query("guess_desktop") == "aro=guess_desktop:gnome"; }, 15000))
        << query("guess_desktop");
}

}  // namespace
