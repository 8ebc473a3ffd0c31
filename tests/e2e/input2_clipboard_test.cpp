// Cut text between viewers and the X selections, the bell, and the input pipe.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <linux/input.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// Drives a server on a private Xvfb display from both ends: a viewer on one side, X command-line
// tools and raw Xlib calls on the other. The clipboard tests push text in at one end and poll
// until it shows at the other, resending where the server may not be listening yet. Tests that
// something does not happen first wait for a later, visible effect, so that silence is not
// mistaken for slowness. The remaining tests look at what leaves the server elsewhere: the input
// pipe's file, uinput-style records, exit status, XInput2 master pointers and log lines.
const std::map<std::string, std::string> kNoGreeterWait = {{"TAMREL_AVOID_WINDOWS", "never"}};

// A failed run gives a marker text instead of an empty string, so a broken xsel cannot pass for an
// empty selection.
std::string xsel_out(const std::string &display, const char *which) {
    auto r = run_command({"xsel", "-o", which}, {{"DISPLAY", display}}, 5000);
    return r.status == 0 ? r.out : std::string("<xsel failed>");
}

// Format 8s stores the text as 8-bit string data on the root window, where cut buffers live. False
// means xprop did not exit with 0.
bool set_cut_buffer(const std::string &display, const std::string &text) {
    return run_command({"xprop", "-root", "-f", "CUT_BUFFER0", "8s", "-set", "CUT_BUFFER0", text},
                       {{"DISPLAY", display}})
               .status == 0;
}

// Returns xprop's whole printed line, with the property name and the value in quotes, so callers
// search in it rather than compare it.
std::string root_cut_buffer(const std::string &display) {
    return run_command({"xprop", "-root", "CUT_BUFFER0"}, {{"DISPLAY", display}}).out;
}

// Asks the selection owner for one target; returns the reply's data and
// whether the request was refused (property None).
struct Conversion {
    // With answered still false, refused means nothing: the display did not open or no reply came
    // in time.
    bool answered = false, refused = false;
    Atom type = None;
    std::string data;
    // Filled from format 32 replies such as TARGETS, while format 8 replies go to data; one reply
    // fills at most one of them.
    std::vector<long> atoms;
};

// Plays the requestor's part of the ICCCM exchange: it names a property on its own window, asks
// for the conversion, and reads that property once SelectionNotify arrives. Opening a connection
// per call keeps the window and its property from outliving the call.
Conversion convert(const std::string &display, const char *selection, const char *target) {
    Conversion c;
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return c;
    // Never mapped; it exists to receive the reply event and to carry the property.
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom sel = XInternAtom(d, selection, False), tgt = XInternAtom(d, target, False);
    const Atom prop = XInternAtom(d, "TAMREL_TEST_PROP", False);
    XConvertSelection(d, sel, tgt, prop, w, CurrentTime);
    XFlush(d);
    // 250 rounds with a 20 ms sleep give the owner about 5 seconds, so a silent owner ends in
    // answered == false instead of a hang.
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
                // The length counts 32-bit units, so up to 65536 * 4 = 262144 bytes are read;
                // anything beyond that stays in the property and is not fetched.
                XGetWindowProperty(d, w, prop, 0, 65536, False, AnyPropertyType, &type, &format, &n, &after, &data);
                c.type = type;
                if (data && format == 8) c.data.assign((char *)data, n);
                // Xlib hands out format 32 items as C longs, even where a long has 64 bits, so the
                // buffer must be walked as long and not as a 32-bit type.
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

// Atom numbers belong to the X server, not to a connection, so a fresh connection to the same
// display can name an atom that convert() got.
std::string atom_name(const std::string &display, long a) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return "";
    char *n = XGetAtomName(d, (Atom)a);
    std::string s = n ? n : "";
    if (n) XFree(n);
    XCloseDisplay(d);
    return s;
}

// Members are destroyed in reverse order: the viewer goes first, then the server, and the display
// they depend on last.
class Clipboard : public ::testing::Test {
protected:
    // Returns void because gtest's ASSERT macros need that. The order matters: the server needs a
    // running display, and the viewer needs the server's port.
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
            // Sent again in each round, since text that arrives before the selection window exists
            // may be lost. A round lasts about 1 second, within 10 seconds overall.
            viewer.cut_text(text);
            return wait_until([&] { return xsel_out(x.display(), "-b") == text; }, 1000);
        },
        10000))
        << server.log();
    EXPECT_EQ(xsel_out(x.display(), "-p"), text);
    EXPECT_NE(root_cut_buffer(x.display()).find("\"" + text + "\""), std::string::npos);

    Conversion targets = convert(x.display(), "CLIPBOARD", "TARGETS");
    ASSERT_TRUE(targets.answered);
    // Exactly these three, in this order; offering a further target means changing this list too.
    ASSERT_EQ(targets.atoms.size(), 3u);
    EXPECT_EQ(atom_name(x.display(), targets.atoms[0]), "TARGETS");
    EXPECT_EQ(atom_name(x.display(), targets.atoms[1]), "STRING");
    EXPECT_EQ(atom_name(x.display(), targets.atoms[2]), "UTF8_STRING");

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
    // xsel -i takes the text from standard input and stays in the background as the selection's
    // owner, so the server has a live owner to ask.
    ASSERT_EQ(run_command({"xsel", "-i", "-b"}, {{"DISPLAY", x.display()}}, 5000, first).status, 0);
    ASSERT_TRUE(wait_until([&] { return viewer.server_cut_text() == first; }, 10000)) << server.log();
    ASSERT_EQ(run_command({"xsel", "-i", "-b"}, {{"DISPLAY", x.display()}}, 5000, second).status, 0);
    EXPECT_TRUE(wait_until([&] { return viewer.server_cut_text() == second; }, 10000)) << server.log();
    // Clears the selection, so the background xsel no longer holds it.
    run_command({"xsel", "-c", "-b"}, {{"DISPLAY", x.display()}});
}

// Proves an absence by ordering: forbidden text goes out in both directions, then harmless actions
// follow on the same paths, and their effects are awaited before checking that the text went
// nowhere.
TEST_F(Clipboard, NoselStopsBothDirections) {
    start({"-nosel", "-debug_keyboard"});
    // Remote control answers through root-window properties: once it does,
    // the pump sees property changes, the cut buffer's included.
    ASSERT_TRUE(wait_until([&] { return tamrel_client(x.display(), {"-Q", "ping"}).status == 0; }, 15000))
        << server.log();
    // Taken before anything is sent, so the wait below cannot be satisfied by an older log line.
    const LogMark mark = server.log_mark();
    viewer.cut_text("must not arrive");
    // 0xffe1 is the keysym of Shift_L. Its release follows the cut text on the same connection, so
    // its log line, which -debug_keyboard is there to provide, shows that the cut text was already
    // taken.
    viewer.type_key(XK_Shift_L);
    ASSERT_TRUE(set_cut_buffer(x.display(), "must not leave"));
    // What must still happen, each after what it guards: the viewer's next
    // message is taken, a later root-window property is answered, and a
    // later screen change reaches the viewer behind anything sent before.
    ASSERT_TRUE(server.wait_log("keyboard(up, 0xffe1", mark)) << server.log();
    ASSERT_EQ(tamrel_client(x.display(), {"-Q", "ping"}).status, 0);
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 16, 16, 0x123456));
    ASSERT_TRUE(viewer.wait_pixel(4, 4, 0x123456, 10000)) << server.log();
    EXPECT_EQ(root_cut_buffer(x.display()).find("must not arrive"), std::string::npos);
    EXPECT_EQ(viewer.server_cut_text(), "");
}

TEST_F(Clipboard, RemotePrefixRunsAQueryInsteadOfPasting) {
    start({"-remote_prefix", "RC:"});
    viewer.cut_text("RC:ping");
    // rfind with position 0 is a prefix test: the answer must begin with this text, while the
    // value after the colon is left open.
    ASSERT_TRUE(wait_until([&] { return viewer.server_cut_text().rfind("RC:ans=ping:", 0) == 0; }, 10000))
        << viewer.server_cut_text() << server.log();
    // The query must be consumed, not stored as pasted text as well.
    EXPECT_EQ(root_cut_buffer(x.display()).find("RC:"), std::string::npos);
}

TEST_F(Clipboard, XBellRingsTheViewer) {
    start({});
    // Bells are compared with this starting count, so one that came earlier does not count as
    // success.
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
    ASSERT_TRUE(wait_until([&] { return tamrel_client(x.display(), {"-Q", "ping"}).status == 0; }, 15000))
        << server.log();
    for (int i = 0; i < 5; i++) run_command({"xkbbell", "-display", x.display()});
    // Two screen changes that reach the viewer: the server's loop has taken
    // the bells' events, and what it sent before them has arrived.
    for (unsigned rgb : {0x123456u, 0x654321u}) {
        ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 16, 16, rgb));
        ASSERT_TRUE(viewer.wait_pixel(4, 4, rgb, 10000)) << server.log();
    }
    EXPECT_EQ(viewer.bells(), 0);
}

TEST(Pipeinput, CommandGetsHeaderAndEventLines) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    // A writable array, because mkstemp replaces the X characters in place with the name it
    // picked.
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
    // The button release is the last event sent, so the wait is for its text. The file is then
    // read and unlinked before the assertion, which leaves no file behind when the wait fails.
    const bool got = wait_until([&] { return read_file(path).find("ButtonRelease-1") != std::string::npos; }, 10000);
    const std::string out = read_file(path);
    unlink(path);
    ASSERT_TRUE(got) << out << server.log();
    EXPECT_EQ(out.rfind("# \n# Format of the -pipeinput stream:\n# --------------------------------\n", 0), 0u);
    const size_t end = out.find("# END_OF_TOP\n");
    ASSERT_NE(end, std::string::npos);
    // Cut at the end marker, so that words in the explanatory header cannot satisfy the event
    // checks.
    const std::string body = out.substr(end);
    // 97 is the code of the letter a; the number before it is 1 for the press and 0 for the
    // release.
    EXPECT_NE(body.find("Keysym 1 1 97 a KeyPress\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Keysym 1 0 97 a KeyRelease\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Pointer 1 10 20 1 ButtonPress-1\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Pointer 1 10 20 0 ButtonRelease-1\n"), std::string::npos) << body;
}

// The uinput target writing into plain files standing in for event devices.
TEST(Pipeinput, UinputDirectDevicesGetEventRecords) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    char keys[] = "/tmp/tamrel-uinput-keys-XXXXXX", rel[] = "/tmp/tamrel-uinput-rel-XXXXXX";
    const int kfd = mkstemp(keys), rfd = mkstemp(rel);
    ASSERT_GE(kfd, 0);
    ASSERT_GE(rfd, 0);
    close(kfd);
    close(rfd);
    Server server;
    // Motion and buttons share one file, so the rel records below hold both kinds and must be told
    // apart by type.
    ASSERT_TRUE(server.start(x.display(), {"-pipeinput", std::string("UINPUT:nouinput,direct_key=") + keys +
                                                             ",direct_rel=" + rel + ",direct_btn=" + rel}));
    Viewer viewer;
    ASSERT_TRUE(viewer.connect(server.port()));
    viewer.type_key(XK_b);
    viewer.pointer(100, 100, 0);
    // Mask 4 is bit 2, which is button 3, so the record to expect is BTN_RIGHT with value 1.
    viewer.pointer(100, 100, 4);
    // Reads whole input_event records and stops at a short one, so a record still being written is
    // left out until the next call. EV_SYN separators are dropped, which lets the key count below
    // be exact.
    auto events = [](const char *path) {
        std::vector<input_event> out;
        std::ifstream f(path, std::ios::binary);
        input_event ev;
        while (f.read((char *)&ev, sizeof(ev))) {
            if (ev.type != EV_SYN) out.push_back(ev);
        }
        return out;
    };
    const bool got = wait_until(
        [&] {
            for (const auto &e : events(rel)) {
                if (e.type == EV_KEY && e.code == BTN_RIGHT && e.value == 1) return true;
            }
            return false;
        },
        10000);
    const auto k = events(keys);
    const auto r = events(rel);
    unlink(keys);
    unlink(rel);
    ASSERT_TRUE(got) << server.log();
    // One press and one release; a repeat or an added modifier key would raise the count.
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0].type, EV_KEY);
    EXPECT_EQ(k[0].code, KEY_B);
    EXPECT_EQ(k[0].value, 1);
    EXPECT_EQ(k[1].value, 0);
    bool moved = false;
    for (const auto &e : r) moved = moved || e.type == EV_REL;
    EXPECT_TRUE(moved);
}

TEST(Pipeinput, ForbiddenCommandEndsTheServer) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Process p;
    // Started as a bare process because the server is expected to exit during start-up, with no
    // port ever to connect to.
    ASSERT_TRUE(p.start({tamrel_binary(), "-display", x.display(), "-rfbport", std::to_string(free_port()), "-nocmds",
                         "-pipeinput", "cat"}));
    EXPECT_EQ(p.wait_exit(15000), 1);
    EXPECT_NE(p.stderr_text().find("cannot run external commands in -nocmds mode:"), std::string::npos);
}

}  // namespace

namespace {

// Names of the master pointers on the display.
std::vector<std::string> master_pointers(const std::string &display) {
    std::vector<std::string> names;
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return names;
    int n = 0;
    XIDeviceInfo *devs = XIQueryDevice(d, XIAllMasterDevices, &n);
    for (int i = 0; i < n; i++) {
        // The query also returns master keyboards, as masters come in pairs. Names are copied into
        // strings here, before the device list is freed.
        if (devs[i].use == XIMasterPointer) names.push_back(devs[i].name);
    }
    if (devs) XIFreeDeviceInfo(devs);
    XCloseDisplay(d);
    return names;
}

bool has_name(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Multiptr, EachViewerGetsAMasterPointerRemovedWhenItLeaves) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server server;
    ASSERT_TRUE(server.start(x.display(), {"-multiptr", "-shared"}));
    {
        Viewer viewer;
        ASSERT_TRUE(viewer.connect(server.port()));
        ASSERT_TRUE(wait_until([&] { return server.log().find("Created XInput2 MD") != std::string::npos; }, 5000));
        // The wait above would also match a line reporting -1 as the device, so that case is ruled
        // out separately.
        EXPECT_EQ(server.log().find("Created XInput2 MD -1"), std::string::npos) << server.log();
        // The X server itself adds the word pointer to the name given for a new master pair; the
        // rest carries the viewer's loopback address.
        EXPECT_TRUE(has_name(master_pointers(x.display()), "tamrel 127.0.0.1 pointer"));
        viewer.pointer(30, 40, 1);
        viewer.pointer(30, 40, 0);
        viewer.disconnect();
    }
    EXPECT_TRUE(wait_until([&] { return !has_name(master_pointers(x.display()), "tamrel 127.0.0.1 pointer"); }, 5000))
        << server.log();
}

TEST(GrabBuster, WatcherStartsAndTheServerKeepsServing) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server server;
    ASSERT_TRUE(server.start(x.display(), {"-grab_buster"}));
    EXPECT_NE(server.log().find("grab_buster pid is: "), std::string::npos) << server.log();
    Viewer viewer;
    ASSERT_TRUE(viewer.connect(server.port()));
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 40, 40, 0x00ff00));
    EXPECT_TRUE(viewer.wait_pixel(10, 10, 0x00ff00, 10000));
    // The watcher sleeps for about a minute before its first look; stop it here.
    const std::string log = server.log();
    const size_t at = log.find("grab_buster pid is: ");
    // atoi stops at the first character that is not a digit, so the rest of the log does no harm.
    // A missing line yields 0.
    const int pid = at == std::string::npos ? 0 : atoi(log.c_str() + at + strlen("grab_buster pid is: "));
    // The check matters: kill with pid 0 would signal the test's own process group.
    if (pid > 0) kill(pid, SIGTERM);
}

}  // namespace
