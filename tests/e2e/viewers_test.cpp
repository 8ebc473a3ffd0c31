// The viewers people run, each against one password-protected tamrel: the
// picture, a key and a click reaching the X display, cut text both ways and
// the cursor shape, as far as each viewer can do them. A viewer whose package
// is missing skips its test with the reason.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "novnc.h"

using namespace e2e;

namespace {

const std::string kPassword = "matrix7";
constexpr unsigned kWindowRgb = 0x3366cc;  // the recorder window: where the viewer's picture starts
constexpr unsigned kFillRgb = 0xcc3322;    // drawn after the viewer connected
constexpr int kFillX = 400, kFillY = 300;
constexpr int kClickX = 100, kClickY = 80;

bool have(const std::string &program) {
    return run_command({"sh", "-c", "command -v " + program}, {}, 5000).status == 0;
}


bool near_rgb(long got, unsigned want, int tol) {
    if (got < 0) return false;
    for (int shift : {0, 8, 16}) {
        if (std::abs((int)((got >> shift) & 0xff) - (int)((want >> shift) & 0xff)) > tol) return false;
    }
    return true;
}

// The whole screen of a display as 0xRRGGBB values (24-bit TrueColor).
struct Shot {
    int w = 0, h = 0;
    std::vector<long> px;
    long at(int x, int y) const { return x < 0 || y < 0 || x >= w || y >= h ? -1 : px[(size_t)y * w + x]; }
    // The first pixel, in reading order, of a run of 20 within tol of rgb: the
    // top left corner of the recorder window as a viewer shows it.
    bool find(unsigned rgb, int tol, int *ox, int *oy) const {
        for (int y = 0; y < h; y++) {
            for (int x = 0; x + 20 < w; x++) {
                bool run = true;
                for (int k = 0; k < 20 && run; k++) run = near_rgb(at(x + k, y), rgb, tol);
                if (run && near_rgb(at(x, y + 19), rgb, tol)) {
                    *ox = x;
                    *oy = y;
                    return true;
                }
            }
        }
        return false;
    }
};

Shot x_shot(const std::string &display) {
    Shot s;
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return s;
    const Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    XGetWindowAttributes(d, root, &a);
    XImage *img = XGetImage(d, root, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
    if (img) {
        s.w = a.width;
        s.h = a.height;
        s.px.resize((size_t)s.w * s.h);
        for (int y = 0; y < s.h; y++) {
            for (int x = 0; x < s.w; x++) s.px[(size_t)y * s.w + x] = (long)(XGetPixel(img, x, y) & 0xffffff);
        }
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return s;
}

// A binary PPM (what netpbm's jpegtopnm writes) as a Shot.
Shot ppm_shot(const std::string &data) {
    Shot s;
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    in >> magic >> s.w >> s.h >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255 || s.w <= 0 || s.h <= 0) return Shot{};
    s.px.resize((size_t)s.w * s.h);
    for (auto &p : s.px) {
        unsigned char c[3];
        if (!in.read((char *)c, 3)) return Shot{};
        p = (long)c[0] << 16 | (long)c[1] << 8 | c[2];
    }
    return s;
}

// The top-left window of the served display: it records the keys and
// clicks that reach it, and shows a hand cursor.
class Recorder {
public:
    explicit Recorder(const std::string &display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        const int scr = DefaultScreen(dpy_);
        XColor c{};
        c.red = (unsigned short)(((kWindowRgb >> 16) & 0xff) * 257);
        c.green = (unsigned short)(((kWindowRgb >> 8) & 0xff) * 257);
        c.blue = (unsigned short)((kWindowRgb & 0xff) * 257);
        XAllocColor(dpy_, DefaultColormap(dpy_, scr), &c);
        win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, scr), 0, 0, 320, 240, 0, 0, c.pixel);
        XDefineCursor(dpy_, win_, XCreateFontCursor(dpy_, XC_hand2));
        XSelectInput(dpy_, win_, KeyPressMask | ButtonPressMask);
        XMapWindow(dpy_, win_);
        XSync(dpy_, False);
        ok_ = wait_until([&] {
            XWindowAttributes a;
            XGetWindowAttributes(dpy_, win_, &a);
            return a.map_state == IsViewable;
        }, 5000);
        XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
        XSync(dpy_, False);
        thread_ = std::thread([this] { loop(); });
    }
    ~Recorder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return ok_; }
    bool wait_key(KeySym ks, int timeout_ms) {
        return wait_until([&] {
            std::lock_guard<std::mutex> g(mu_);
            for (KeySym k : keys_) {
                if (k == ks) return true;
            }
            return false;
        }, timeout_ms);
    }
    // A press of button 1 within 2 pixels of (x, y).
    bool wait_click(int x, int y, int timeout_ms) {
        return wait_until([&] {
            std::lock_guard<std::mutex> g(mu_);
            for (auto &c : clicks_) {
                if (std::abs(c.first - x) <= 2 && std::abs(c.second - y) <= 2) return true;
            }
            return false;
        }, timeout_ms);
    }

private:
    void loop() {
        while (!stop_) {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                std::lock_guard<std::mutex> g(mu_);
                if (ev.type == KeyPress) {
                    keys_.push_back(XLookupKeysym(&ev.xkey, 0));
                } else if (ev.type == ButtonPress && ev.xbutton.button == 1) {
                    clicks_.emplace_back(ev.xbutton.x, ev.xbutton.y);
                }
            }
            usleep(10000);
        }
    }
    Display *dpy_ = nullptr;
    Window win_ = 0;
    bool ok_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<KeySym> keys_;
    std::vector<std::pair<int, int>> clicks_;
};

// The cursor image a display shows now: its size and hot spot.
std::string x_cursor(const std::string &display) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return "";
    int ev, err;
    std::string out;
    if (XFixesQueryExtension(d, &ev, &err)) {
        XFixesCursorImage *c = XFixesGetCursorImage(d);
        if (c) {
            out = std::to_string(c->width) + "x" + std::to_string(c->height) + "@" + std::to_string(c->xhot) + "," +
                  std::to_string(c->yhot);
            XFree(c);
        }
    }
    XCloseDisplay(d);
    return out;
}

const std::map<std::string, std::string> kUtf8 = {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};

bool x_set_clipboard(const std::string &display, const std::string &text) {
    auto env = kUtf8;
    env["DISPLAY"] = display;
    return run_command({"xsel", "-i", "-b"}, env, 5000, text).status == 0;
}

// The CLIPBOARD text as UTF8_STRING, asked of its owner as a program would.
std::string x_clipboard(const std::string &display) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return "<no display>";
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom prop = XInternAtom(d, "TAMREL_TEST_CLIP", False);
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False), prop, w,
                      CurrentTime);
    XFlush(d);
    std::string out = "<no answer>";
    wait_until([&] {
        XEvent ev;
        if (!XCheckTypedWindowEvent(d, w, SelectionNotify, &ev)) return false;
        out = "<refused>";
        if (ev.xselection.property != None) {
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char *data = nullptr;
            XGetWindowProperty(d, w, prop, 0, 65536, True, AnyPropertyType, &type, &format, &n, &after, &data);
            if (data) {
                out.assign((char *)data, n);
                XFree(data);
            }
        }
        return true;
    }, 2000);
    XCloseDisplay(d);
    return out;
}

// Gives the keyboard focus to w (PointerRoot: away from every window).
void x_focus(const std::string &display, Window w) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return;
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

std::string xdotool(const std::string &display, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_command(argv, {{"DISPLAY", display}}, 10000);
    return r.status == 0 ? r.out : "";
}

// One step of a viewer's check: what it shows and how to see it done.
struct Step {
    const char *what;
    std::function<bool()> done;
};

// The served display with its recorder window and one password-protected
// tamrel on a port from 5900 on.
class Matrix : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok());
        ASSERT_NE(mkdtemp(dir), nullptr);
        passwd = std::string(dir) + "/passwd";
        ASSERT_EQ(run_command({tamrel_binary(), "-storepasswd", kPassword, passwd}).status, 0);
        recorder = std::make_unique<Recorder>(x.display());
        ASSERT_TRUE(recorder->ok());
    }
    void TearDown() override { run_command({"rm", "-rf", dir}); }

    void serve() {
        server = std::make_unique<Server>();
        const bool ok = start_retrying(*server, [&] {
            port = free_display_port();
            return server->start(x.display(),
                                 {"-rfbauth", passwd, "-rfbport", std::to_string(port), "-forever", "-cursor", "most"},
                                 {{"TAMREL_AVOID_WINDOWS", "never"}});
        });
        ASSERT_TRUE(ok) << server->log();
    }

    // Runs the steps in order; each failure names the step, and ends the
    // run: later steps build on the earlier ones.
    bool run(const std::vector<Step> &steps) {
        for (const Step &s : steps) {
            const bool ok = s.done();
            EXPECT_TRUE(ok) << "step: " << s.what << "\n" << server->log();
            if (!ok) return false;
        }
        return true;
    }

    // A display of the viewer's own, larger than the served one.
    bool viewer_display() {
        vx = std::make_unique<Xvfb>("1024x768x24");
        vdisplay = vx->ok() ? vx->display() : "";
        return vx->ok();
    }

    // Waits for a mapped window of the viewer whose name matches; it becomes vwin.
    bool viewer_window(const char *name, int timeout_ms) {
        return wait_until([&] {
            std::string ids = xdotool(vdisplay, {"search", "--onlyvisible", "--name", name});
            vwin = ids.substr(0, ids.find('\n'));
            return !vwin.empty();
        }, timeout_ms);
    }

    // Repeats act until seen holds: the server takes up viewer text once its
    // event pump has set the selections up, and sends X text from 15 seconds
    // after a viewer's arrival on.
    static bool until(const std::function<void()> &act, const std::function<bool()> &seen, int timeout_ms = 30000) {
        return wait_until([&] {
            act();
            return wait_until(seen, 1000);
        }, timeout_ms);
    }


    // The steps of a viewer with a window of its own on display vdisplay
    // (vwin, found by an earlier step): the picture where it shows the
    // recorder window, a click, the cursor it draws and a key.
    std::vector<Step> window_steps() {
        return {
            {"picture: the recorder window, pixel-exact",
             [this] { return wait_until([this] { return x_shot(vdisplay).find(kWindowRgb, 0, &ox, &oy); }, 15000); }},
            {"picture: a change after connecting",
             [this] {
                 x_fill_rect(x.display(), kFillX, kFillY, 60, 40, kFillRgb);
                 return wait_until([this] { return x_shot(vdisplay).at(ox + kFillX + 5, oy + kFillY + 5) == kFillRgb; },
                                   10000);
             }},
            {"click",
             [this] {
                 xdotool(vdisplay, {"mousemove", std::to_string(ox + kClickX), std::to_string(oy + kClickY), "click", "1"});
                 return recorder->wait_click(kClickX, kClickY, 10000);
             }},
            {"cursor shape: the hand of the window under the pointer",
             [this] {
                 const std::string want = x_cursor(x.display());
                 return !want.empty() && wait_until([this, &want] { return x_cursor(vdisplay) == want; }, 10000);
             }},
            {"key",
             [this] {
                 x_focus(vdisplay, std::stoul(vwin));
                 xdotool(vdisplay, {"key", "a"});
                 return recorder->wait_key(XK_a, 10000);
             }},
        };
    }

    Xvfb x;
    char dir[32] = "/tmp/tamrel-viewers-XXXXXX";
    std::string passwd;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<Server> server;
    int port = -1;
    std::unique_ptr<Xvfb> vx;
    std::string vdisplay, vwin;  // a windowed viewer's own display and window
    int ox = 0, oy = 0;          // where it shows the served screen
};

}  // namespace

TEST_F(Matrix, Libvncclient) {
    serve();
    Viewer v;
    v.set_remote_cursor(true);
    v.set_encodings("zrle raw");
    // A plain viewer's cut text is Latin-1: X programs get it as UTF-8 and
    // X text comes to the viewer as Latin-1.
    const std::string pasted = "caf\xe9 from libvncclient", pasted_utf8 = "café from libvncclient";
    const std::string copied = "grüße from X", copied_latin1 = "gr\xfc\xdf" "e from X";
    int shapes = 0;
    run({
        {"connect with the password", [&] { return v.connect(port, "127.0.0.1", kPassword); }},
        {"picture: the recorder window", [&] { return v.wait_pixel(10, 10, kWindowRgb, 10000); }},
        {"picture: a change after connecting",
         [&] {
             x_fill_rect(x.display(), kFillX, kFillY, 60, 40, kFillRgb);
             return v.wait_pixel(kFillX + 5, kFillY + 5, kFillRgb, 10000);
         }},
        {"cursor shape over the root", [&] { return wait_until([&] { return (shapes = v.cursor_shapes()) > 0; }, 10000); }},
        {"click", [&] {
             v.pointer(kClickX, kClickY, 1);
             v.pointer(kClickX, kClickY, 0);
             return recorder->wait_click(kClickX, kClickY, 10000);
         }},
        {"cursor shape over the hand window", [&] { return wait_until([&] { return v.cursor_shapes() > shapes; }, 10000); }},
        {"key", [&] {
             v.type_key(XK_a);
             return recorder->wait_key(XK_a, 10000);
         }},
        {"viewer cut text reaches the X clipboard",
         [&] { return until([&] { v.cut_text(pasted); }, [&] { return x_clipboard(x.display()) == pasted_utf8; }); }},
        {"X clipboard reaches the viewer",
         [&] {
             return until([&] { x_set_clipboard(x.display(), copied); },
                          [&] { return v.server_cut_text() == copied_latin1; });
         }},
    });
}

TEST_F(Matrix, TigerVncViewer) {
    if (!have("xtigervncviewer") && !have("vncviewer")) GTEST_SKIP() << "tigervnc-viewer is not installed";
    if (!have("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    serve();
    ASSERT_TRUE(viewer_display());
    Process viewer;
    // Lossless: the picture is compared pixel for pixel.
    ASSERT_TRUE(viewer.start({have("xtigervncviewer") ? "xtigervncviewer" : "vncviewer", "-passwd", passwd,
                              "-AutoSelect=0", "-PreferredEncoding=ZRLE", "-FullColor",
                              "127.0.0.1::" + std::to_string(port)},
                             {{"DISPLAY", vdisplay}, {"LANG", "C.UTF-8"}}));
    const std::string pasted = "viewer → X: naïve ✓", copied = "X → viewer: grüße ☃";
    if (!run({{"viewer window mapped", [&] { return viewer_window("TigerVNC", 20000); }}})) return;
    if (!run(window_steps())) return;
    run({
        // The viewer sends its clipboard, through the extended clipboard as
        // UTF-8, when its window has the focus: away and back, it sends what
        // changed meanwhile.
        {"viewer clipboard reaches the X clipboard as UTF-8",
         [&] {
             return until(
                 [&] {
                     x_focus(vdisplay, PointerRoot);
                     x_set_clipboard(vdisplay, pasted);
                     x_focus(vdisplay, std::stoul(vwin));
                 },
                 [&] { return x_clipboard(x.display()) == pasted; });
         }},
        {"X clipboard reaches the viewer as UTF-8",
         [&] {
             return until([&] { x_set_clipboard(x.display(), copied); },
                          [&] { return x_clipboard(vdisplay) == copied; });
         }},
    });
    viewer.stop();
}

// gvncviewer has no clipboard exchange of its own: its steps end with the key.
TEST_F(Matrix, Gvncviewer) {
    if (!have("gvncviewer")) GTEST_SKIP() << "gvncviewer is not installed";
    if (!have("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    serve();
    ASSERT_TRUE(viewer_display());
    Process viewer;
    ASSERT_TRUE(viewer.start({"gvncviewer", "127.0.0.1:" + std::to_string(port - 5900)}, {{"DISPLAY", vdisplay}}));
    if (!run({
            {"password dialog mapped", [&] { return viewer_window("Authentication required", 20000); }},
            {"password typed",
             [&] {
                 x_focus(vdisplay, std::stoul(vwin));
                 xdotool(vdisplay, {"type", kPassword});
                 xdotool(vdisplay, {"key", "Return"});
                 return viewer_window("GVncViewer", 15000);
             }},
        }))
        return;
    run(window_steps());
    viewer.stop();
}

TEST_F(Matrix, Vncsnapshot) {
    if (!have("vncsnapshot")) GTEST_SKIP() << "vncsnapshot is not installed";
    if (!have("jpegtopnm")) GTEST_SKIP() << "netpbm is not installed";
    // Filled before the server starts, so its first read of the screen has
    // it: the snapshot is taken from the first update.
    x_fill_rect(x.display(), kFillX, kFillY, 60, 40, kFillRgb);
    serve();
    const std::string jpeg = std::string(dir) + "/snap.jpg";
    Shot shot;
    // It writes JPEG files only: the colours are compared with a small tolerance.
    run({
        {"snapshot taken with the password",
         [&] {
             auto r = run_command({"vncsnapshot", "-passwd", passwd, "-quality", "100",
                                   "127.0.0.1:" + std::to_string(port - 5900), jpeg},
                                  {}, 30000);
             return r.status == 0;
         }},
        {"snapshot decoded",
         [&] {
             shot = ppm_shot(run_command({"jpegtopnm", jpeg}, {}, 10000).out);
             return shot.w == 640 && shot.h == 480;
         }},
        {"picture: the recorder window", [&] { return near_rgb(shot.at(160, 120), kWindowRgb, 12); }},
        {"picture: the filled rectangle", [&] { return near_rgb(shot.at(kFillX + 30, kFillY + 20), kFillRgb, 12); }},
    });
}

TEST_F(Matrix, NovncInHeadlessChromium) {
    if (!Novnc::missing().empty()) GTEST_SKIP() << Novnc::missing();
    serve();
    Novnc browser;
    Novnc::Options o;
    o.port = port;
    o.password = kPassword;
    o.points = {{10, 10}, {kFillX + 5, kFillY + 5}};
    ASSERT_TRUE(browser.start(o)) << browser.reports();
    auto command = [&](const std::string &line) { return browser.command(line); };
    const std::string pasted = "noVNC paste", copied = "X text for noVNC";
    run({
        {"connect over WebSocket with the password", [&] { return browser.wait_reported("connect", "", 30000); }},
        {"picture: the recorder window", [&] { return browser.wait_pixel_near(10, 10, kWindowRgb, 12, 15000); }},
        {"picture: a change after connecting",
         [&] {
             x_fill_rect(x.display(), kFillX, kFillY, 60, 40, kFillRgb);
             return browser.wait_pixel_near(kFillX + 5, kFillY + 5, kFillRgb, 12, 15000);
         }},
        {"click",
         [&] {
             return command("click " + std::to_string(kClickX) + " " + std::to_string(kClickY)) &&
                    recorder->wait_click(kClickX, kClickY, 10000);
         }},
        {"cursor shape: the hand of the window under the pointer",
         [&] {
             const std::string want = x_cursor(x.display());
             return !want.empty() && browser.wait_reported("cursor", want, 10000);
         }},
        {"key", [&] { return command("key " + std::to_string(XK_a)) && recorder->wait_key(XK_a, 10000); }},
        {"viewer cut text reaches the X clipboard",
         [&] {
             return until([&] { command("paste " + uri_escape(pasted)); },
                          [&] { return x_clipboard(x.display()) == pasted; });
         }},
        {"X clipboard reaches the viewer",
         [&] {
             return until([&] { x_set_clipboard(x.display(), copied); },
                          [&] { return browser.reported("clipboard", copied); });
         }},
    });
    if (HasFailure()) ADD_FAILURE() << "page reports:\n" << browser.reports();
}
