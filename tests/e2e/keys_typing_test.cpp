// Viewer keys typed into an Xvfb display, read back by a small X client that
// holds the input focus and records its KeyPress and KeyRelease events.

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

struct KeyRecord {
    bool press;
    KeySym keysym;     // NoSymbol for a button
    unsigned keycode;  // the button number for a button
    bool button;
};

// A focused window that records the key events it gets.
class KeyRecorder {
public:
    explicit KeyRecorder(const std::string &display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 200, 0, 0, 0);
        XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
        XMapWindow(dpy_, win_);
        XSync(dpy_, False);
        for (int i = 0; i < 100; i++) {
            XWindowAttributes a;
            XGetWindowAttributes(dpy_, win_, &a);
            if (a.map_state == IsViewable) break;
            usleep(10000);
        }
        XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
        thread_ = std::thread([this] { loop(); });
    }
    ~KeyRecorder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }

    std::vector<KeyRecord> records() {
        std::lock_guard<std::mutex> g(mu_);
        return recs_;
    }
    // The keysyms of the presses, leaving out the modifier keys the server
    // pressed around them.
    std::vector<KeySym> typed() {
        std::vector<KeySym> v;
        for (auto &r : records()) {
            if (!r.press || r.button || IsModifierKey(r.keysym)) continue;
            v.push_back(r.keysym);
        }
        return v;
    }
    // The buttons pressed (+) and released (-), in order.
    std::string buttons() {
        std::string b;
        for (auto &r : records()) {
            if (!r.button) continue;
            b += r.press ? '+' : '-';
            b += std::to_string(r.keycode);
        }
        return b;
    }
    bool wait_typed(size_t n, int timeout_ms) {
        return wait_until([&] { return typed().size() >= n; }, timeout_ms);
    }

private:
    void loop() {
        while (!stop_) {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type == MappingNotify) {
                    XRefreshKeyboardMapping(&ev.xmapping);
                } else if (ev.type == KeyPress || ev.type == KeyRelease) {
                    char buf[16];
                    KeySym ks = NoSymbol;
                    XLookupString(&ev.xkey, buf, sizeof(buf), &ks, nullptr);
                    if (ks == NoSymbol) {
                        // A keysym the server bound a moment ago: this client's
                        // cached map may predate it, so ask the server.
                        int per = 0;
                        KeySym *m = XGetKeyboardMapping(dpy_, (KeyCode)ev.xkey.keycode, 1, &per);
                        if (m) {
                            const int col = (ev.xkey.state & ShiftMask) && per > 1 ? 1 : 0;
                            ks = m[col] != NoSymbol ? m[col] : m[0];
                            XFree(m);
                        }
                    }
                    std::lock_guard<std::mutex> g(mu_);
                    recs_.push_back({ev.type == KeyPress, ks, ev.xkey.keycode, false});
                } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
                    std::lock_guard<std::mutex> g(mu_);
                    recs_.push_back({ev.type == ButtonPress, NoSymbol, ev.xbutton.button, true});
                }
            }
            usleep(5000);
        }
    }
    Display *dpy_ = nullptr;
    Window win_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<KeyRecord> recs_;
};

std::string names(const std::vector<KeySym> &v) {
    std::string s;
    for (KeySym k : v) {
        const char *n = XKeysymToString(k);
        s += (n ? n : "?");
        s += ' ';
    }
    return s;
}

// Loads a known keymap, so that results do not depend on the machine.
bool pin_keymap(const std::string &display, const std::string &layout) {
    auto r = run_command({"setxkbmap", "-display", display, "-rules", "evdev", "-model", "pc105", "-layout", layout,
                          "-variant", "", "-option", ""});
    return r.status == 0;
}

bool key_is_down(const std::string &display, KeySym ks) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    char keys[32];
    XQueryKeymap(d, keys);
    KeyCode kc = XKeysymToKeycode(d, ks);
    XCloseDisplay(d);
    return kc && ((keys[kc / 8] >> (kc % 8)) & 1);
}

struct Session {
    Xvfb xvfb;
    Server server;
    Viewer viewer;
    std::unique_ptr<KeyRecorder> rec;

    bool start(const std::string &layout, const std::vector<std::string> &args) {
        if (!xvfb.ok() || !pin_keymap(xvfb.display(), layout)) return false;
        rec = std::make_unique<KeyRecorder>(xvfb.display());
        if (!rec->ok()) return false;
        return server.start(xvfb.display(), args) && viewer.connect(server.port());
    }
    void type(const std::vector<KeySym> &keys) {
        for (KeySym k : keys) viewer.type_key((unsigned)k);
    }
};

const std::vector<KeySym> kCommonText = {XK_H,      XK_e,     XK_l,     XK_l,        XK_o,      XK_comma,
                                         XK_space,  XK_W,     XK_exclam, XK_question, XK_parenleft, XK_5,
                                         XK_percent, XK_parenright, XK_numbersign, XK_apostrophe, XK_plus,
                                         XK_quotedbl};

}  // namespace

// The default path: Xvfb's core map leaves keysyms above column 4, so the
// server switches to XKB injection by itself; German AltGr keysyms need
// ISO_Level3_Shift.
TEST(KeysTypingE2E, XkbPathTypesShiftedAltGrAndMissingKeysyms) {
    Session s;
    ASSERT_TRUE(s.start("de", {"-forever"}));
    std::vector<KeySym> text = kCommonText;
    for (KeySym k : {XK_at, XK_EuroSign, XK_braceleft, XK_backslash, XK_bar, XK_asciitilde, XK_Cyrillic_zhe})
        text.push_back(k);
    s.type(text);
    ASSERT_TRUE(s.rec->wait_typed(text.size(), 10000)) << names(s.rec->typed()) << "\n" << s.server.log();
    EXPECT_EQ(names(s.rec->typed()), names(text));
    EXPECT_NE(s.server.log().find("Switching to -xkb mode to recover these keysyms:"), std::string::npos)
        << s.server.log();
    EXPECT_NE(s.server.log().find("added missing keysym to X display"), std::string::npos);
}

// -noxkb: modifier tweaking on the core map; the second group's Latin-1
// keysyms are typed with Mode_switch as AltGr.
TEST(KeysTypingE2E, CorePathTypesShiftedAltGrAndMissingKeysyms) {
    Session s;
    ASSERT_TRUE(s.start("us,de", {"-forever", "-noxkb"}));
    std::vector<KeySym> text = kCommonText;
    for (KeySym k : {XK_at, XK_braceleft, XK_bar, XK_asciitilde, XK_adiaeresis, XK_Odiaeresis, XK_ssharp,
                     XK_Cyrillic_zhe})
        text.push_back(k);
    s.type(text);
    ASSERT_TRUE(s.rec->wait_typed(text.size(), 10000)) << names(s.rec->typed()) << "\n" << s.server.log();
    EXPECT_EQ(names(s.rec->typed()), names(text));
    EXPECT_EQ(s.server.log().find("Automatically switching to -xkb mode."), std::string::npos);
}

// A viewer holding Shift still gets unshifted keysyms: the server lifts
// Shift around the key and presses it again afterwards.
TEST(KeysTypingE2E, HeldShiftIsLiftedForUnshiftedKeysyms) {
    for (const char *mode : {"-xkb", "-noxkb"}) {
        Session s;
        ASSERT_TRUE(s.start("us", {"-forever", mode})) << mode;
        s.viewer.key(XK_Shift_L, true);
        s.type({XK_1, XK_a, XK_A, XK_exclam});
        s.viewer.key(XK_Shift_L, false);
        ASSERT_TRUE(s.rec->wait_typed(4, 10000)) << mode << ": " << names(s.rec->typed());
        EXPECT_EQ(names(s.rec->typed()), names({XK_1, XK_a, XK_A, XK_exclam})) << mode;
        EXPECT_TRUE(wait_until([&] { return !key_is_down(s.xvfb.display(), XK_Shift_L); }, 3000)) << mode;
    }
}

// Without the K right, or on a view-only server, nothing reaches X.
TEST(KeysTypingE2E, ViewersWithoutKeyRightsTypeNothing) {
    const std::vector<std::vector<std::string>> cases = {{"-viewonly"}, {"-input", "MBCF"}};
    for (auto &args : cases) {
        Session s;
        std::vector<std::string> a = {"-forever", "-debug_keyboard"};
        a.insert(a.end(), args.begin(), args.end());
        ASSERT_TRUE(s.start("us", a)) << args[0];
        const LogMark mark = s.server.log_mark();
        s.type({XK_a, XK_b, XK_c});
        // The server logs each key as it takes it: the last one's line
        // comes after the others were handled.
        ASSERT_TRUE(s.server.wait_log("keyboard(up, 0x63", mark)) << args[0] << "\n" << s.server.log();
        EXPECT_TRUE(s.rec->records().empty()) << args[0] << ": " << names(s.rec->typed());
    }
}

TEST(KeysTypingE2E, RemapAndSkipKeycodesTakeEffect) {
    {
        Session s;
        ASSERT_TRUE(s.start("us", {"-forever", "-remap", "a-b,c-NoSymbol"}));
        // e comes last: once it is typed, whatever c brought is in too.
        s.type({XK_a, XK_c, XK_d, XK_e});
        ASSERT_TRUE(s.rec->wait_typed(3, 10000)) << s.server.log();
        EXPECT_EQ(names(s.rec->typed()), names({XK_b, XK_d, XK_e}));
        // Xvfb's own US map keeps keysyms above the fourth column.
        EXPECT_NE(s.server.log().find("Automatically switching to -xkb mode."), std::string::npos);
    }
    {
        // Keycode 10 carries the digit 1 on an evdev map; skipped, the digit
        // is typed on a key bound for it.
        Session s;
        ASSERT_TRUE(s.start("us", {"-forever", "-xkb", "-skip_keycodes", "10"}));
        s.type({XK_1, XK_2});
        ASSERT_TRUE(s.rec->wait_typed(2, 10000)) << s.server.log();
        EXPECT_EQ(names(s.rec->typed()), names({XK_1, XK_2}));
        for (auto &r : s.rec->records()) EXPECT_NE(r.keycode, 10u);
    }
}

// A key remapped to buttons clicks them at the pointer; its release does
// nothing more.
TEST(KeysTypingE2E, KeyRemappedToButtonsClicks) {
    Session s;
    ASSERT_TRUE(s.start("us", {"-forever", "-remap", "Super_R-Button2,F5-Button13"}));
    s.viewer.pointer(50, 50, 0);
    s.type({XK_Super_R, XK_F5, XK_a});
    ASSERT_TRUE(s.rec->wait_typed(1, 10000)) << s.server.log();
    EXPECT_TRUE(wait_until([&] { return s.rec->buttons() == "+2-2+1-1+3-3"; }, 3000)) << s.rec->buttons();
    EXPECT_EQ(names(s.rec->typed()), names({XK_a}));
}

TEST(KeysTypingE2E, BadSkipKeycodesEndsStartUp) {
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    Server server;
    server.start(xvfb.display(), {"-xkb", "-skip_keycodes", "300"}, {}, false, 8000);
    EXPECT_EQ(server.proc().wait_exit(10000), 1);
    EXPECT_NE(server.log().find("invalid skip_keycodes: 300 300"), std::string::npos) << server.log();
}

// A viewer that leaves while holding modifiers does not leave them pressed,
// and X autorepeat is off only while viewers are connected.
TEST(KeysTypingE2E, LeavingViewerReleasesModifiersAndAutorepeatComesBack) {
    Session s;
    ASSERT_TRUE(s.start("us", {"-forever"}));
    auto autorepeat_on = [&] {
        auto r = run_command({"xset", "-display", s.xvfb.display(), "q"});
        return r.out.find("auto repeat:  on") != std::string::npos;
    };
    EXPECT_TRUE(wait_until([&] { return !autorepeat_on(); }, 5000));
    s.viewer.key(XK_Shift_L, true);
    s.viewer.key(XK_Control_L, true);
    ASSERT_TRUE(wait_until([&] { return key_is_down(s.xvfb.display(), XK_Shift_L); }, 5000));
    s.viewer.disconnect();
    EXPECT_TRUE(wait_until(
        [&] { return !key_is_down(s.xvfb.display(), XK_Shift_L) && !key_is_down(s.xvfb.display(), XK_Control_L); },
        5000)) << s.server.log();
    EXPECT_TRUE(wait_until(autorepeat_on, 5000)) << s.server.log();
}
