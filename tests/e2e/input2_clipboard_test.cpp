// Cut text between viewers and the X selections, the bell, and the input pipe.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

const std::map<std::string, std::string> kNoGreeterWait = {{"TAMREL_AVOID_WINDOWS", "never"}};

std::string xsel_out(const std::string &display, const char *which) {
    auto r = run_command({"xsel", "-o", which}, {{"DISPLAY", display}}, 5000);
    return r.status == 0 ? r.out : std::string("<xsel failed>");
}

bool set_cut_buffer(const std::string &display, const std::string &text) {
    return run_command({"xprop", "-root", "-f", "CUT_BUFFER0", "8s", "-set", "CUT_BUFFER0", text},
                       {{"DISPLAY", display}})
               .status == 0;
}

std::string root_cut_buffer(const std::string &display) {
    return run_command({"xprop", "-root", "CUT_BUFFER0"}, {{"DISPLAY", display}}).out;
}

// Asks the selection owner for one target; returns the reply's data and
// whether the request was refused (property None).
struct Conversion {
    bool answered = false, refused = false;
    Atom type = None;
    std::string data;
    std::vector<long> atoms;
};

Conversion convert(const std::string &display, const char *selection, const char *target) {
    Conversion c;
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return c;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom sel = XInternAtom(d, selection, False), tgt = XInternAtom(d, target, False);
    const Atom prop = XInternAtom(d, "TAMREL_TEST_PROP", False);
    XConvertSelection(d, sel, tgt, prop, w, CurrentTime);
    XFlush(d);
    for (int i = 0; i < 250 && !c.answered; i++) {
        XEvent ev;
        if (XCheckTypedWindowEvent(d, w, SelectionNotify, &ev)) {
            c.answered = true;
            c.refused = ev.xselection.property == None;
            if (!c.refused) {
                Atom type;
                int format;
                unsigned long n, after;
                unsigned char *data = nullptr;
                XGetWindowProperty(d, w, prop, 0, 65536, False, AnyPropertyType, &type, &format, &n, &after, &data);
                c.type = type;
                if (data && format == 8) c.data.assign((char *)data, n);
                if (data && format == 32) c.atoms.assign((long *)data, (long *)data + n);
                if (data) XFree(data);
            }
        } else {
            usleep(20000);
        }
    }
    XCloseDisplay(d);
    return c;
}

std::string atom_name(const std::string &display, long a) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return "";
    char *n = XGetAtomName(d, (Atom)a);
    std::string s = n ? n : "";
    if (n) XFree(n);
    XCloseDisplay(d);
    return s;
}

class Clipboard : public ::testing::Test {
protected:
    void start(const std::vector<std::string> &args) {
        ASSERT_TRUE(x.ok());
        ASSERT_TRUE(server.start(x.display(), args, kNoGreeterWait));
        ASSERT_TRUE(viewer.connect(server.port()));
    }
    Xvfb x;
    Server server;
    Viewer viewer;
};

TEST_F(Clipboard, ViewerTextBecomesTheSelectionsAndCutBuffer) {
    start({});
    const std::string text = "pasted from the viewer";
    // The selection window appears on the pump's next set-up pass.
    ASSERT_TRUE(wait_until(
        [&] {
            viewer.cut_text(text);
            return wait_until([&] { return xsel_out(x.display(), "-b") == text; }, 1000);
        },
        10000))
        << server.log();
    EXPECT_EQ(xsel_out(x.display(), "-p"), text);
    EXPECT_NE(root_cut_buffer(x.display()).find("\"" + text + "\""), std::string::npos);

    Conversion targets = convert(x.display(), "CLIPBOARD", "TARGETS");
    ASSERT_TRUE(targets.answered);
    ASSERT_EQ(targets.atoms.size(), 2u);
    EXPECT_EQ(atom_name(x.display(), targets.atoms[0]), "TARGETS");
    EXPECT_EQ(atom_name(x.display(), targets.atoms[1]), "STRING");

    // A target the text cannot be is refused, not answered with text.
    Conversion png = convert(x.display(), "CLIPBOARD", "image/png");
    ASSERT_TRUE(png.answered);
    EXPECT_TRUE(png.refused);
    EXPECT_TRUE(png.data.empty());

    Conversion utf8 = convert(x.display(), "PRIMARY", "UTF8_STRING");
    ASSERT_TRUE(utf8.answered);
    EXPECT_EQ(utf8.data, text);
}

TEST_F(Clipboard, XTextReachesTheViewer) {
    start({});
    // Repeated: the server watches the root window from its pump's first set-up pass on.
    ASSERT_TRUE(wait_until(
        [&] {
            set_cut_buffer(x.display(), "from cut buffer");
            return wait_until([&] { return viewer.server_cut_text() == "from cut buffer"; }, 500);
        },
        10000))
        << server.log();

    // A clipboard owner on the display; same length as the next text and
    // equal in its first 32 bytes, so only a whole-text comparison sees the change.
    const std::string first(40, 'a'), second = std::string(39, 'a') + "b";
    ASSERT_EQ(run_command({"xsel", "-i", "-b"}, {{"DISPLAY", x.display()}}, 5000, first).status, 0);
    ASSERT_TRUE(wait_until([&] { return viewer.server_cut_text() == first; }, 10000)) << server.log();
    ASSERT_EQ(run_command({"xsel", "-i", "-b"}, {{"DISPLAY", x.display()}}, 5000, second).status, 0);
    EXPECT_TRUE(wait_until([&] { return viewer.server_cut_text() == second; }, 10000)) << server.log();
    run_command({"xsel", "-c", "-b"}, {{"DISPLAY", x.display()}});
}

TEST_F(Clipboard, NoselStopsBothDirections) {
    start({"-nosel"});
    viewer.cut_text("must not arrive");
    ASSERT_TRUE(set_cut_buffer(x.display(), "must not leave"));
    sleep(3);
    EXPECT_EQ(root_cut_buffer(x.display()).find("must not arrive"), std::string::npos);
    EXPECT_EQ(viewer.server_cut_text(), "");
}

TEST_F(Clipboard, XBellRingsTheViewer) {
    start({});
    const int before = viewer.bells();
    ASSERT_TRUE(wait_until(
        [&] {
            run_command({"xkbbell", "-display", x.display()});
            return wait_until([&] { return viewer.bells() > before; }, 500);
        },
        10000))
        << server.log();
}

TEST_F(Clipboard, NobellSendsNoBell) {
    start({"-nobell"});
    for (int i = 0; i < 5; i++) {
        run_command({"xkbbell", "-display", x.display()});
        usleep(200000);
    }
    sleep(1);
    EXPECT_EQ(viewer.bells(), 0);
}

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(Pipeinput, CommandGetsHeaderAndEventLines) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    char path[] = "/tmp/tamrel-pipeinput-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Server server;
    // A command with blanks and a redirection; the tee: prefix also keeps
    // injecting into the display.
    ASSERT_TRUE(server.start(x.display(), {"-pipeinput", std::string("tee:cat > ") + path}));
    Viewer viewer;
    ASSERT_TRUE(viewer.connect(server.port()));
    viewer.type_key(XK_a);
    viewer.pointer(10, 20, 1);
    viewer.pointer(10, 20, 0);
    const bool got = wait_until([&] { return read_file(path).find("ButtonRelease-1") != std::string::npos; }, 10000);
    const std::string out = read_file(path);
    unlink(path);
    ASSERT_TRUE(got) << out << server.log();
    EXPECT_EQ(out.rfind("# \n# Format of the -pipeinput stream:\n# --------------------------------\n", 0), 0u);
    const size_t end = out.find("# END_OF_TOP\n");
    ASSERT_NE(end, std::string::npos);
    const std::string body = out.substr(end);
    EXPECT_NE(body.find("Keysym 1 1 97 a KeyPress\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Keysym 1 0 97 a KeyRelease\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Pointer 1 10 20 1 ButtonPress-1\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Pointer 1 10 20 0 ButtonRelease-1\n"), std::string::npos) << body;
}

TEST(Pipeinput, ForbiddenCommandEndsTheServer) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Process p;
    ASSERT_TRUE(p.start({tamrel_binary(), "-display", x.display(), "-rfbport", std::to_string(free_port()), "-nocmds",
                         "-pipeinput", "cat"}));
    EXPECT_EQ(p.wait_exit(15000), 1);
    EXPECT_NE(p.stderr_text().find("cannot run external commands in -nocmds mode:"), std::string::npos);
}

}  // namespace
