// What X clients and viewers can do to the selection exchange: bad requests,
// incremental owners, unwatched selections and viewers still in their handshake.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "fixture.h"

using namespace e2e;

namespace {

const std::map<std::string, std::string> kNoGreeterWait = {{"TAMREL_AVOID_WINDOWS", "never"}};

std::string xsel(const std::string &display, const char *which) {
    auto r = run_command({"xsel", "-o", which}, {{"DISPLAY", display}}, 5000);
    return r.status == 0 ? r.out : std::string("<xsel failed>");
}

bool xsel_in(const std::string &display, const char *which, const std::string &text) {
    return run_command({"xsel", "-i", which}, {{"DISPLAY", display}}, 5000, text).status == 0;
}

// Pastes text until the server owns both selections with it.
bool paste_until_owned(Viewer &viewer, const std::string &display, const std::string &text) {
    return wait_until(
        [&] {
            viewer.cut_text(text);
            return wait_until([&] { return xsel(display, "-b") == text && xsel(display, "-p") == text; }, 1000);
        },
        15000);
}

// The cut buffer sent once after a connect lifts the quiet time for selections.
bool first_text_through_cut_buffer(Viewer &viewer, const std::string &display) {
    return wait_until(
        [&] {
            run_command({"xprop", "-root", "-f", "CUT_BUFFER0", "8s", "-set", "CUT_BUFFER0", "cut buffer"},
                        {{"DISPLAY", display}});
            return wait_until([&] { return viewer.server_cut_text() == "cut buffer"; }, 500);
        },
        10000);
}

class SelectionFaults : public ::testing::Test {
protected:
    void start(const std::vector<std::string> &args) {
        ASSERT_TRUE(x.ok());
        ASSERT_TRUE(server.start(x.display(), args, kNoGreeterWait));
        ASSERT_TRUE(viewer.connect(server.port(), "127.0.0.1", password));
    }
    std::string password;
    Xvfb x;
    Server server;
    Viewer viewer;
};

TEST_F(SelectionFaults, BadRequestsLeaveTheServerServing) {
    start({});
    // No xsel before the bad requests: TEXT must not be interned yet.
    ASSERT_TRUE(wait_until(
        [&] {
            viewer.cut_text("owned text");
            Display *d = XOpenDisplay(x.display().c_str());
            bool owned = false;
            for (int i = 0; d && i < 25 && !owned; i++, usleep(20000)) owned = XGetSelectionOwner(d, XA_PRIMARY) != None;
            if (d) XCloseDisplay(d);
            return owned;
        },
        15000))
        << server.log();
    Display *d = XOpenDisplay(x.display().c_str());
    ASSERT_NE(d, nullptr);
    const Window owner = XGetSelectionOwner(d, XA_PRIMARY);
    ASSERT_NE(owner, None);
    const Window w1 = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom prop = XInternAtom(d, "TAMREL_TEST_PROP", False);
    // A synthetic request naming neither target nor property.
    XEvent ev;
    memset(&ev, 0, sizeof(ev));
    ev.xselectionrequest.type = SelectionRequest;
    ev.xselectionrequest.owner = owner;
    ev.xselectionrequest.requestor = w1;
    ev.xselectionrequest.selection = XA_PRIMARY;
    ev.xselectionrequest.target = None;
    ev.xselectionrequest.property = None;
    ev.xselectionrequest.time = CurrentTime;
    XSendEvent(d, owner, False, 0, &ev);
    // Two requests within 0.2 s, the second from a window gone at once.
    XConvertSelection(d, XA_PRIMARY, XA_STRING, prop, w1, CurrentTime);
    const Window w2 = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(d, XA_PRIMARY, XA_STRING, prop, w2, CurrentTime);
    XDestroyWindow(d, w2);
    XSync(d, False);
    XCloseDisplay(d);

    EXPECT_TRUE(wait_until([&] { return server.log().find("ignored XError") != std::string::npos; }, 5000))
        << server.log();
    EXPECT_EQ(xsel(x.display(), "-p"), "owned text") << server.log();
    EXPECT_TRUE(server.proc().running()) << server.log();
    EXPECT_FALSE(viewer.dead());
}

// A CLIPBOARD owner that sends large text incrementally (INCR), as GTK does.
class IncrOwner {
public:
    IncrOwner(const std::string &display, std::string text) : text_(std::move(text)) {
        thread_ = std::thread([this, display] { run(display); });
    }
    ~IncrOwner() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<int> transfers_done{0};

private:
    void run(const std::string &display) {
        Display *d = XOpenDisplay(display.c_str());
        if (!d) return;
        const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = XInternAtom(d, "CLIPBOARD", False), incr = XInternAtom(d, "INCR", False);
        const Atom targets = XInternAtom(d, "TARGETS", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
        XSetSelectionOwner(d, clipboard, w, CurrentTime);
        XFlush(d);
        const size_t chunk = 50000;
        // One transfer at a time: requestor, property, type and the next offset.
        Window req = None;
        Atom rprop = None, rtype = None;
        size_t next = 0;
        bool ended = false;
        while (!stop_) {
            if (!XPending(d)) {
                struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
                poll(&p, 1, 50);
                continue;
            }
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == SelectionRequest) {
                const XSelectionRequestEvent &r = ev.xselectionrequest;
                XEvent n;
                memset(&n, 0, sizeof(n));
                n.xselection.type = SelectionNotify;
                n.xselection.requestor = r.requestor;
                n.xselection.selection = r.selection;
                n.xselection.target = r.target;
                n.xselection.time = r.time;
                n.xselection.property = r.property;
                if (r.target == targets) {
                    long t[3] = {(long)targets, (long)XA_STRING, (long)utf8};
                    XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace, (unsigned char *)t, 3);
                } else if ((r.target == XA_STRING || r.target == utf8) && req == None) {
                    long size = (long)text_.size();
                    XSelectInput(d, r.requestor, PropertyChangeMask);
                    XChangeProperty(d, r.requestor, r.property, incr, 32, PropModeReplace, (unsigned char *)&size, 1);
                    req = r.requestor;
                    rprop = r.property;
                    rtype = r.target;
                    next = 0;
                    ended = false;
                } else {
                    n.xselection.property = None;
                }
                XSendEvent(d, r.requestor, False, 0, &n);
                XFlush(d);
            } else if (ev.type == PropertyNotify && ev.xproperty.window == req && ev.xproperty.atom == rprop &&
                       ev.xproperty.state == PropertyDelete) {
                if (ended) {  // the empty chunk was taken: done
                    XSelectInput(d, req, 0);
                    req = None;
                    transfers_done++;
                    continue;
                }
                const size_t n = next < text_.size() ? std::min(chunk, text_.size() - next) : 0;
                XChangeProperty(d, req, rprop, rtype, 8, PropModeReplace, (const unsigned char *)text_.data() + next,
                                (int)n);
                next += n;
                ended = n == 0;
                XFlush(d);
            } else if (ev.type == SelectionClear) {
                break;
            }
        }
        XCloseDisplay(d);
    }
    std::string text_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(SelectionFaults, IncrementalOwnerSendsItsTextCutToTheLimit) {
    start({"-noprimary"});
    ASSERT_TRUE(first_text_through_cut_buffer(viewer, x.display())) << server.log();
    std::string text;
    for (int i = 0; text.size() < 300000; i++) text += "line " + std::to_string(i) + "\n";
    text.resize(300000);
    IncrOwner owner(x.display(), text);
    // Whole chunks up to the limit of 262144 bytes; the rest is dropped.
    const std::string want = text.substr(0, 250000);
    EXPECT_TRUE(wait_until([&] { return viewer.server_cut_text() == want; }, 20000))
        << viewer.server_cut_text().size() << " bytes\n"
        << server.log();
    EXPECT_NE(server.log().find("warning: truncating large PRIMARY/CLIPBOARD selection > 262144 bytes."),
              std::string::npos);
    // The owner is let finish: the rest of its chunks are taken and dropped.
    EXPECT_TRUE(wait_until([&] { return owner.transfers_done > 0; }, 10000));
    EXPECT_TRUE(server.proc().running());
}

TEST_F(SelectionFaults, UnwatchedSelectionsAreStillSetFromViewersAndTakenBack) {
    start({"-noprimary", "-noclipboard"});
    ASSERT_TRUE(paste_until_owned(viewer, x.display(), "first paste")) << server.log();
    // Another program takes CLIPBOARD; the next paste takes it back.
    ASSERT_TRUE(xsel_in(x.display(), "-b", "someone else"));
    ASSERT_EQ(xsel(x.display(), "-b"), "someone else");
    EXPECT_TRUE(paste_until_owned(viewer, x.display(), "second paste")) << server.log();
}

// An RFB connection left waiting at the password challenge.
int connect_to_challenge(int port) {
    // Close-on-exec: the xsel started later must not keep the connection open.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    auto read_n = [&](size_t n) {
        std::string got;
        while (got.size() < n) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return std::string();
            char buf[64];
            const ssize_t r = read(fd, buf, std::min(sizeof(buf), n - got.size()));
            if (r <= 0) return std::string();
            got.append(buf, (size_t)r);
        }
        return got;
    };
    const std::string version = read_n(12);
    if (version.size() != 12 || write(fd, "RFB 003.008\n", 12) != 12) {
        close(fd);
        return -1;
    }
    const std::string count = read_n(1);
    const std::string types = count.empty() ? "" : read_n((unsigned char)count[0]);
    const char vnc_auth = 2;
    if (types.find(vnc_auth) == std::string::npos || write(fd, &vnc_auth, 1) != 1 || read_n(16).size() != 16) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(SelectionFaults, TextCopiedDuringAHandshakeReachesViewersAfterwards) {
    password = "secret12";
    start({"-passwd", password, "-shared"});
    ASSERT_TRUE(first_text_through_cut_buffer(viewer, x.display())) << server.log();
    const int waiting = connect_to_challenge(server.port());
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(xsel_in(x.display(), "-b", "copied meanwhile"));
    EXPECT_TRUE(wait_until(
        [&] { return server.log().find("selection_send: no send: uninitialized clients") != std::string::npos; },
        10000))
        << server.log();
    close(waiting);
    EXPECT_TRUE(wait_until([&] { return viewer.server_cut_text() == "copied meanwhile"; }, 10000)) << server.log();
    run_command({"xsel", "-c", "-b"}, {{"DISPLAY", x.display()}});
}

TEST_F(SelectionFaults, LoggedTextIsMaskedAndEscaped) {
    start({"-remote_prefix", "RC:", "-debug_sel"});
    ASSERT_TRUE(first_text_through_cut_buffer(viewer, x.display())) << server.log();
    viewer.cut_text("RC:cmd=passwd:hidden99");
    ASSERT_TRUE(xsel_in(x.display(), "-b", "two\nFORGED line"));
    EXPECT_TRUE(wait_until([&] { return viewer.server_cut_text() == "two\nFORGED line"; }, 10000)) << server.log();
    EXPECT_TRUE(wait_until([&] { return server.log().find("remote_prefix command: '*'") != std::string::npos; }, 5000))
        << server.log();
    const std::string log = server.log();
    EXPECT_EQ(log.find("hidden99"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nFORGED"), std::string::npos) << log;
    run_command({"xsel", "-c", "-b"}, {{"DISPLAY", x.display()}});
}

}  // namespace
