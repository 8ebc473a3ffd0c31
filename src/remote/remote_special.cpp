/*
 * Carries out the remote-control requests that need steps of their own instead of a plain variable
 * write. A handler gets one rc_ctx, parses the text after the first colon in c.val, acts, and puts
 * what it has to say into c.reply, directly or through the rc_answer helpers. Handlers that would
 * change state or inject input turn a query away with N/A before they look at the value. The two
 * password handlers share own_passwds and stand_in_full, so a change to one password carries the
 * other along. Key events pass through press_release, which decides between a single event and a
 * full keystroke.
 */
#include "remote_special.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <rfb/rfb.h>
// rfbregion.h carries no C++ linkage guard of its own.
extern "C" {
#include <rfb/rfbregion.h>
}
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "channels.h"
#include "connections.h"
#include "keyboard.h"
#include "options.h"
#include "pointer.h"
#include "remote.h"
#include "remote_helpers.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "user.h"
#include "userinput.h"
#include "util.h"
#include "xwrappers.h"

namespace {

bool begins_with_word(const char *s, const char *prefix) { return s && !strncmp(s, prefix, strlen(prefix)); }

// Parses "n" or "n,down"; down is -1 when not given.  0 on a bad number.
int parse_num_down(const char *s, long *num, int *down, int base) {
    char *end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so a stale value would make
    // a good number look bad.
    errno = 0;
    long v = strtol(s, &end, base);
    if (end == s || errno) return 0;
    *num = v;
    *down = -1;
    // "65,1" gives 65 and 1, plain "65" leaves down at -1. A tail without digits counts as 0, so
    // "65," asks for a release.
    if (*end == ',') *down = atoi(end + 1);
    return 1;
}

// The list is an array of separately allocated strings closed by a NULL pointer, so the strings go
// first and the array last.
void free_password_list(char **list) {
    if (!list) return;
    for (char **p = list; *p; p++) free(*p);
    free(list);
}

// The password list this code installed (only that one is ever freed here).
char **own_passwds = nullptr;

// Puts a {full, view} list on the screen; an empty full password with no
// view-only one turns password checking off.
void install_passwords(const std::string &full, const std::string &view) {
    // The screen is switched to the new list before the old one is freed, all under the list lock,
    // so authPasswdData does not point at freed strings. When the list in use came from elsewhere,
    // own_passwds is NULL and nothing is freed.
    with_passwd_list_locked([&] {
        char **old = own_passwds;
        if (full.empty() && view.empty()) {
            screen->authPasswdData = nullptr;  // the library asks no password then
            own_passwds = nullptr;
        } else {
            // Three zeroed slots hold at most two passwords and the closing NULL.
            char **list = (char **)calloc(3, sizeof(char *));
            int n = 0;
            // The full password has to be entry 0, because with authPasswdFirstViewOnly at 1 the
            // entries from index 1 on give view-only access.
            list[n++] = strdup(full.c_str());
            if (!view.empty()) list[n++] = strdup(view.c_str());
            own_passwds = list;
            screen->authPasswdData = (void *)list;
            screen->authPasswdFirstViewOnly = 1;
            screen->passwordCheck = check_passwd_list;
        }
        free_password_list(old);
    });
}

// The screen's current list entries when it checks by list.
bool current_list(std::string &full, std::string &view) {
    // On false the two strings keep what the caller had in them; rc_passwd counts on its empty
    // view surviving.
    if (!screen || screen->passwordCheck != check_passwd_list || !screen->authPasswdData) return false;
    char **list = (char **)screen->authPasswdData;
    int first_view = screen->authPasswdFirstViewOnly;
    full.clear();
    view.clear();
    for (int i = 0; list[i]; i++) {
        // The first non-empty entry on either side of first_view wins. {a, b, c} with first_view 2
        // yields full a and view c; b is gone once the pair is installed again.
        if (i < first_view && full.empty()) full = list[i];
        if (i >= first_view && view.empty()) view = list[i];
    }
    return true;
}

// The stand-in full password that "viewpasswd:" made, when it is in use.
std::string stand_in_full;

// 16 random bytes, none of them 0 (the list holds C strings): the library's
// check compares only the first 8 characters, so each must be a whole byte.
std::string random_password(void) {
    std::string out;
    int fd = open("/dev/urandom", O_RDONLY);
    // The loop counts accepted bytes, not reads, so a rejected zero costs another pass and the
    // length still ends at 16.
    while (out.size() < 16) {
        unsigned char b = 0;
        if (fd < 0 || read(fd, &b, 1) != 1) b = (unsigned char)(rfac() * 256.0);
        if (b) out += (char)b;
    }
    if (fd >= 0) close(fd);
    return out;
}

// A down of 0 or more sends that one state. A negative down makes a whole keystroke: press, 50 ms
// pause, release. The send function takes any lock it needs by itself, so that none is held during
// the pause.
void press_release(const std::function<void(int)> &send, int down) {
    if (down >= 0) {
        send(down);
    } else {
        send(1);
        usleep(50 * 1000);
        send(0);
    }
}

}  // namespace

int rc_parse_cr(const char *s, int *w, int *h, int *x, int *y, int *dx, int *dy) {
    char tail;
    if (!s) return 0;
    // The closing %c catches trailing text: "100x50+10+20,5,5" converts 6 items, the same with a
    // letter behind it converts 7 and is refused. After a failure some of the outputs may already
    // be written.
    return sscanf(s, "%dx%d+%d+%d,%d,%d%c", w, h, x, y, dx, dy, &tail) == 6;
}

void rc_cr(rc_ctx &c) {
    if (c.query) {
        rc_answer_na(c);
        return;
    }
    const char *arg_text = c.body + 3;
    int w, h, x, y, dx, dy;
    if (!rc_parse_cr(arg_text, &w, &h, &x, &y, &dx, &dy)) {
        rfbLog("remote_cmd: bad CR string: %s\n", arg_text);
        return;
    }
    // Sizes become a far corner, since the region call takes two corners: 100x50+10+20 covers
    // 10,20 to 110,70.
    rfbLog("rfbDoCopyRect(screen, %d, %d, %d, %d, %d, %d)\n", x, y, x + w, y + h, dx, dy);
    // In display coordinates; the copy engine clips it to the framebuffer.
    sraRegionPtr r = sraRgnCreateRect(x, y, x + w, y + h);
    do_copyregion(r, dx, dy, 0);
    sraRgnDestroy(r);
    fb_push_wait(0.1, 0);
    rfbLog("did\n");
}

void rc_stop(rc_ctx &c) {
    if (c.query) {
        rc_answer_na(c);
        return;
    }
    if (client_connect_file) {
        // Opening with "w" empties the file, so the request it held is replaced by a noop and a
        // later reader does not find it again.
        if (FILE *f = fopen(client_connect_file, "w")) {
            fprintf(f, "cmd=noop\n");
            fclose(f);
        }
    }
    rfbLog("remote_cmd: setting shut_down flag\n");
    // The flag is set before the clients are closed, so code that runs during the closing already
    // sees the shutdown.
    shut_down = 1;
    close_all_clients();
}

void rc_ping(rc_ctx &c) {
    // Query and command get the same answer, and the whole body is echoed: a body of "ping:x"
    // comes back as "ans=ping:x:" and the desktop name.
    c.reply = std::string("ans=") + c.body + ":" + (rfb_desktop_name ? rfb_desktop_name : "unknown");
}

void rc_noremote(rc_ctx &c) {
    if (c.query) {
        // The sense is inverted: 1 means remote commands are off. The command below can switch
        // them off but not on again.
        rc_answer_int(c, accept_remote_cmds ? 0 : 1);
        return;
    }
    rfbLog("remote_cmd: disabling remote commands.\n");
    accept_remote_cmds = 0;
}

void rc_noop(rc_ctx &c) {
    if (c.query) {
        rc_answer_na(c);
        return;
    }
    rfbLog("remote_cmd: noop\n");
}

void rc_passwd(rc_ctx &c) {
    if (!c.val || !begins_with_word(c.body, "passwd:") || !screen) return;
    std::string full, view;
    // The result can be ignored: without a list, view stays empty and the new full password is
    // installed alone. With one, the view-only password survives the change.
    current_list(full, view);
    stand_in_full.clear();
    if (!*c.val) {
        install_passwords("", "");
    } else {
        install_passwords(c.val, view);
    }
    rfbLog("remote_cmd: changed full access passwd.\n");
}

void rc_viewpasswd(rc_ctx &c) {
    if (!c.val || !begins_with_word(c.body, "viewpasswd:") || !screen) return;
    std::string full, view;
    // With no password set, "viewpasswd:v" installs {random, v}; a following "viewpasswd:"
    // recognises the random one and drops both. With a real full password f it leaves {f}.
    const bool stand_in = !current_list(full, view) || full.empty() || full == stand_in_full;
    if (!*c.val && screen->authPasswdData && screen->passwordCheck != check_passwd_list) {
        // Another guard (a password file) holds no view-only entry to drop.
    } else if (!*c.val && stand_in) {
        // Only the stand-in would be left: a password no one knows.
        install_passwords("", "");
        stand_in_full.clear();
    } else {
        if (stand_in) {
            if (stand_in_full.empty()) stand_in_full = random_password();
            full = stand_in_full;
        }
        install_passwords(full, c.val);
    }
    rfbLog("remote_cmd: changed view only passwd.\n");
}

void rc_tray(rc_ctx &c) {
    if (c.query) {
        rc_answer_na(c);
        return;
    }
    if (!c.val || !*c.val) return;
    unsigned long id = 0;
    if (!scan_hexdec(c.val, &id)) return;
    // This records the window and the direction; no docking is done in this handler.
    tray_request = id;
    tray_unembed = begins_with_word(c.body, "trayunembed") ? 1 : 0;
    if (tray_unembed) {
        rfbLog("remote_cmd: will try to unembed 0x%x out of the system tray.\n", (unsigned)id);
    } else {
        rfbLog("remote_cmd: will try to embed 0x%x in the system tray.\n", (unsigned)id);
    }
}

void rc_keycode(rc_ctx &c) {
    if (c.query) {
        rc_answer_na(c);
        return;
    }
    long kc;
    int down;
    if (!c.val || !parse_num_down(c.val, &kc, &down, 10)) return;
    if (kc < 0) kc = 0;
    rfbLog("remote_cmd: insert keycode %d down=%d\n", (int)kc, down);
    if (!dpy) return;
    // A KeyCode has 8 bits, so the low byte is what counts and what the range test sees: 300
    // becomes 44.
    KeyCode code = (KeyCode)(kc & 0xff);
    int min_kc = 0, max_kc = 0;
    X_LOCK;
    XDisplayKeycodes(dpy, &min_kc, &max_kc);
    X_UNLOCK;
    if (code < min_kc || code > max_kc) {
        // The X server refuses such a keycode with an error.
        rfbLog("remote_cmd: keycode %d out of range %d-%d\n", (int)code, min_kc, max_kc);
        return;
    }
    press_release(
        [&](int d) {
            X_LOCK;
            XTestFakeKeyEvent_wr(dpy, -1, code, d ? True : False, CurrentTime);
            // No reply is awaited, so without the flush the press could sit in the output buffer
            // through the pause before the release.
            XFlush(dpy);
            X_UNLOCK;
        },
        down);
}

void rc_keysym(rc_ctx &c) {
    if (c.query) {
        rc_answer_na(c);
        return;
    }
    if (!c.val) return;
    std::string text = c.val;
    int down = -1;
    std::size_t comma = text.find(',');
    if (comma != std::string::npos) {
        down = atoi(text.c_str() + comma + 1);
        text = text.substr(0, comma);
    }
    KeySym ks = NoSymbol;
    if (!strncmp(text.c_str(), "0x", 2)) {
        ks = (KeySym)strtoul(text.c_str() + 2, nullptr, 16);
    } else if (is_decimal(text.c_str())) {
        // A plain number is a keysym value, not a key label: "5" means keysym 5, while the digit
        // key five is 53 or 0x35.
        ks = (KeySym)strtoul(text.c_str(), nullptr, 10);
    } else {
        ks = XStringToKeysym(text.c_str());
        if (ks == NoSymbol) {
            rfbLog("remote_cmd: bad keysym: %s\n", text.c_str());
            return;
        }
    }
    const char *name = XKeysymToString(ks);
    rfbLog("remote_cmd: insert keysym %s 0x%x '%s' down=%d\n", text.c_str(), (unsigned)ks, name ? name : "NoSymbol",
           down);
    // Unlike rc_keycode, which talks to XTEST directly, this takes the server's own keyboard()
    // path, with no client attached.
    press_release([&](int d) { keyboard(d ? TRUE : FALSE, (rfbKeySym)ks, nullptr); }, down);
}

void rc_ptr(rc_ctx &c) {
    if (c.query) {
        rc_answer_na(c);
        return;
    }
    if (!c.val) return;
    int x, y, mask = 0;
    // The mask may be left out: "10,20" moves there with no button down.
    int n = sscanf(c.val, "%d,%d,%d", &x, &y, &mask);
    if (n < 2) {
        rfbLog("remote_cmd: bad ptr:x,y,mask\n");
        return;
    }
    if (n == 2) mask = 0;
    rfbLog("remote_cmd: insert pointer event: %s\n", c.val);
    pointer_event(mask, x, y, nullptr);
}

void rc_fakebuttonevent(rc_ctx &c) {
    if (c.query) {
        rc_answer_na(c);
        return;
    }
    if (!c.val) return;
    rfbLog("remote_cmd: insert fakebuttonevent: %s\n", c.val);
    int mb, down;
    if (sscanf(c.val, "%d,%d", &mb, &down) != 2 || !dpy) return;
    X_LOCK;
    unsigned char map[256];
    // The return value is the pointer's number of buttons, which gives the valid range 1 to
    // nbuttons.
    int nbuttons = XGetPointerMapping(dpy, map, (int)sizeof map);
    if (mb < 1 || mb > nbuttons) {
        // The X server refuses a button outside its map with an error.
        X_UNLOCK;
        rfbLog("remote_cmd: fakebuttonevent button %d out of range 1-%d\n", mb, nbuttons);
        return;
    }
    rfbLog("remote_cmd: XTestFakeButtonEvent(mb=%d, down=%d)\n", mb, down);
    XTestFakeButtonEvent_wr(dpy, -1, (unsigned)mb, down ? True : False, CurrentTime);
    XFlush(dpy);
    X_UNLOCK;
}

void rc_sleep(rc_ctx &c) {
    if (c.query) {
        rc_answer_na(c);
        return;
    }
    if (!c.val) return;
    rfbLog("remote_cmd: sleeping: %s\n", c.val);
    double t = atof(c.val);
    if (t < 0) t = 0;
    // 2147 seconds are 2147000000 microseconds, just under the 31-bit limit of 2147483647, so the
    // product fits a 32-bit argument.
    if (t > 2147.0) t = 2147.0;
    usleep((useconds_t)(t * 1000000.0));
    rfbLog("remote_cmd: done sleeping.\n");
}

namespace {

// Splits an optional "id=" window ":" off the front of arg_text.
Window take_window(std::string &arg_text) {
    // The root window stays when "id=" is absent, unreadable or 0. "id=0x1a:P" gives window 0x1a
    // and leaves "P"; "id=0x1a" leaves an empty text.
    Window win = rootwin;
    if (begins_with_word(arg_text.c_str(), "id=")) {
        std::size_t colon = arg_text.find(':');
        std::string id = arg_text.substr(3, colon == std::string::npos ? std::string::npos : colon - 3);
        unsigned long num = 0;
        if (scan_hexdec(id.c_str(), &num) && num) win = (Window)num;
        arg_text = colon == std::string::npos ? "" : arg_text.substr(colon + 1);
    }
    return win;
}

}  // namespace

void rc_get_xprop(rc_ctx &c) {
    if (!c.val) {
        c.reply = std::string("ans=") + c.body + ":N/A";
        return;
    }
    std::string arg_text = c.val;
    Window win = take_window(arg_text);
    char *v = get_xprop((char *)arg_text.c_str(), win);
    // take_window has already cut the "id=" part, so the answer does not echo it.
    c.reply = "ans=get_xprop:" + arg_text + ":" + (v ? v : "NULL");
    free(v);
}

void rc_set_xprop(rc_ctx &c) {
    if (!c.val) {
        c.reply = std::string("ans=") + c.body + ":N/A";
        return;
    }
    std::string arg_text = c.val;
    Window win = take_window(arg_text);
    std::size_t colon = arg_text.find(':');
    if (colon == std::string::npos) {
        c.reply = "ans=set_xprop:" + arg_text + ":-2";
        return;
    }
    // The first colon splits, so a value may hold more of them: "P:a:b" sets P to "a:b".
    std::string prop = arg_text.substr(0, colon), value = arg_text.substr(colon + 1);
    int rc = set_xprop((char *)prop.c_str(), win, (char *)value.c_str());
    c.reply = "ans=set_xprop:" + prop + ":" + value + ":" + std::to_string(rc);
}

void rc_wininfo(rc_ctx &c) {
    if (!c.val) {
        c.reply = std::string("ans=") + c.body + ":N/A";
        return;
    }
    std::string arg_text = c.val;
    bool children = !arg_text.empty() && arg_text[0] == '+';
    std::string w = children ? arg_text.substr(1) : arg_text;
    unsigned long num = 0;
    Window win = rootwin;
    // "+root" asks for the children of the root window. An id that does not parse is handed on as
    // window 0.
    if (w != "root") win = scan_hexdec(w.c_str(), &num) ? (Window)num : 0;
    char *d = wininfo(win, children ? 1 : 0);
    c.reply = "ans=wininfo:" + arg_text + ":" + (d ? d : "NULL");
    free(d);
}

void rc_bcx_xattach(rc_ctx &c) {
    if (!c.val) {
        c.reply = std::string("ans=") + c.body + ":N/A";
        return;
    }
    std::string arg_text = c.val;
    char *res = bcx_xattach_retry((char *)arg_text.c_str());
    c.reply = "ans=bcx_xattach:" + arg_text + ":" + (res ? res : "NULL");
    free(res);
}

void rc_client_info_sock(rc_ctx &c) {
    if (c.query) {
        rc_answer_na(c);
        return;
    }
    if (c.val && *c.val) start_client_info_sock((char *)c.val);
}

void rc_grab_state(rc_ctx &c) {
    int p = -1, k = -1;
    grab_state(&p, &k);
    // Two ints of at most 11 characters, the comma and the closing 0 need 24 bytes.
    char buf[32];
    snprintf(buf, sizeof buf, "%d,%d", p, k);
    rfbLog("remote_cmd: ptr,kbd: %s\n", buf);
    rc_answer(c, buf);
}
