/*
 * Turns key and pointer commands into kernel input events, written to a uinput device made here or
 * to event devices opened by option. parse_uinput_str fills the option state and initialize_uinput
 * builds the device from it, so sizes and touch mode must be set first. Pointer commands are
 * compared with the last position and mask kept here, then pass through ptr_rel, ptr_abs or
 * button_click down to write_event. A relative device reports no position back, so the stored one
 * is an estimate, renewed now and then by driving the pointer into a corner.
 */
#include "uinput.h"

#include <X11/keysym.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cleanup.h"
#include "keyboard.h"
#include "options.h"
#include "tamrel_defs.h"
#include "util.h"

namespace {

// libc declares open and ioctl as variadic, so wrappers give them the fixed signatures that the
// pointers in uinput_layer need.
int sys_open(const char *path, int flags) { return ::open(path, flags); }
int sys_ioctl(int f, unsigned long req, unsigned long arg) { return ::ioctl(f, req, arg); }
ssize_t sys_write(int f, const void *buf, size_t len) { return ::write(f, buf, len); }
int sys_close(int f) { return ::close(f); }

}  // namespace

const uinput_layer uinput_io_system = {sys_open, sys_ioctl, sys_write, sys_close};
uinput_layer uinput_io = uinput_io_system;

namespace {

const char *const builtin_nodes[] = {"/dev/misc/uinput", "/dev/input/uinput", "/dev/uinput"};

// Here and in the direct descriptors below, -1 means closed. fd is also the fallback for an event
// class without a direct descriptor.
int fd = -1;
int direct_rel_fd = -1, direct_abs_fd = -1, direct_btn_fd = -1, direct_key_fd = -1;
std::string uinput_dev;          // node or "nouinput"; empty: the built-in list
char *injectable = nullptr;      // letters K, M, B; none means all
int uinput_abs = 0, uinput_touchscreen = 0, abs_x = 0, abs_y = 0;
int btn_touch = 0, touch_always = 0, dragskip = 0, touch_pressure = 1;
std::string tslib_cal;
// Calibration: a[0] to a[2] belong to x, a[3] to a[5] to y, and a[6] is the common divisor. The
// start values map each point to itself.
double a[7] = {1, 0, 0, 0, 1, 0, 1};
bool have_cal = false;

// Inverse of the expected pointer acceleration per axis: 0.5 means one count sent should move the
// pointer two pixels.
double fudge_x = 0.5, fudge_y = 0.5;
int thresh = 5, thresh_or = 1;
double resid_x = 0.0, resid_y = 0.0;
// Seconds that must pass between two re-anchorings unless uinput_always is set; at zero or less
// only the first one takes place.
double zero_delay = 0.15;
int uinput_always = 0;
char *uinput_accel_str = nullptr, *uinput_thresh_str = nullptr;

int key_pressed[256], key_ismod[256];
int last_x = 0, last_y = 0, last_mask = 0, bmask = 0;
bool first_pointer = true, first_reanchor = true, first_mask = true;
double last_reset = 0.0, last_click = 0.0, last_long_wait = 0.0;
int drag_count = 0;
int db = 0;

bool injects(char letter) { return !injectable || strchr(injectable, letter); }

// A negative descriptor makes this a no-op, so events are dropped quietly when neither the virtual
// device nor a direct one is open.
void write_event(int dev, int type, int code, int value) {
    if (dev < 0) return;
    struct input_event ev;
    memset(&ev, 0, sizeof(ev));
    gettimeofday(&ev.time, nullptr);
    ev.type = (unsigned short)type;
    ev.code = (unsigned short)code;
    ev.value = value;
    if (uinput_io.write(dev, &ev, sizeof(ev)) < 0 && db) rfbLog("uinput: write failed: %s\n", strerror(errno));
}

// The kernel treats the events up to a SYN_REPORT as one update, so each move or click has to end
// with this.
void sync_event(int dev) { write_event(dev, EV_SYN, SYN_REPORT, 0); }

int pick(int direct) { return direct >= 0 ? direct : fd; }

void close_fd(int *f) {
    if (*f >= 0) uinput_io.close(*f);
    *f = -1;
}

// The slot is emptied first, so after a failed open this event class falls back to fd. The failure
// is only logged.
void open_direct(const char *kind, const char *path, int *slot) {
    close_fd(slot);
    const int f = uinput_io.open(path, O_WRONLY | O_NONBLOCK);
    if (f < 0) {
        rfbLogPerror((std::string("uinput: ") + kind + " open").c_str());
        return;
    }
    *slot = f;
    rfbLog("uinput: opened: %s fd=%d\n", path, f);
}

// "W" "x" "H" after an optional "=".
void parse_size(const char *s) {
    int w = 0, h = 0;
    if (*s == '=' && sscanf(s + 1, "%dx%d", &w, &h) == 2) {
        abs_x = w;
        abs_y = h;
    }
}

// Starting from identity drops an earlier calibration when no file is named now. Only the first
// line of a file is read; it must hold seven numbers, further ones are ignored, and failures go to
// clean_up_exit.
void load_tslib_cal(void) {
    const double identity[7] = {1, 0, 0, 0, 1, 0, 1};
    memcpy(a, identity, sizeof(a));
    have_cal = false;
    if (tslib_cal.empty()) return;
    rfbLog("load_tslib_cal: reading %s\n", tslib_cal.c_str());
    FILE *f = fopen(tslib_cal.c_str(), "r");
    if (!f) {
        rfbLogPerror("load_tslib_cal: fopen");
        clean_up_exit(1);
    }
    char line[1024];
    if (!fgets(line, sizeof(line), f)) {
        rfbLogPerror("load_tslib_cal: fgets");
        fclose(f);
        clean_up_exit(1);
    }
    fclose(f);
    int i = 0;
    char *save = nullptr;
    for (char *tok = strtok_r(line, " \t\r\n", &save); tok && i < 7; tok = strtok_r(nullptr, " \t\r\n", &save)) {
        a[i] = atoi(tok);
        rfbLog("load_tslib_cal: a[%d] %.3f\n", i, a[i]);
        i++;
    }
    if (i < 7) {
        rfbLog("load_tslib_cal: invalid tslib file format: i=%d %s\n", i, tslib_cal.c_str());
        clean_up_exit(1);
    }
    have_cal = true;
}

int bus_type(void) {
    static const struct {
        const char *name;
        int value;
    } buses[] = {{"BUS_PCI", BUS_PCI},         {"BUS_ISAPNP", BUS_ISAPNP},   {"BUS_USB", BUS_USB},
                 {"BUS_HIL", BUS_HIL},         {"BUS_BLUETOOTH", BUS_BLUETOOTH}, {"BUS_VIRTUAL", BUS_VIRTUAL},
                 {"BUS_ISA", BUS_ISA},         {"BUS_I8042", BUS_I8042},     {"BUS_XTKBD", BUS_XTKBD},
                 {"BUS_RS232", BUS_RS232},     {"BUS_GAMEPORT", BUS_GAMEPORT}, {"BUS_PARPORT", BUS_PARPORT},
                 {"BUS_AMIGA", BUS_AMIGA},     {"BUS_ADB", BUS_ADB},         {"BUS_I2C", BUS_I2C},
                 {"BUS_HOST", BUS_HOST},       {"BUS_GSC", BUS_GSC},         {"BUS_ATARI", BUS_ATARI}};
    const char *s = getenv("TAMREL_UINPUT_BUS");
    if (!s) return 0;
    for (const auto &b : buses) {
        if (!strcmp(s, b.name)) return b.value;
    }
    return atoi(s) > 0 ? atoi(s) : 0;
}

bool modifier_down(void) {
    for (int i = 0; i < 256; i++) {
        if (key_ismod[i] && key_pressed[i]) return true;
    }
    return false;
}

// Brings the real pointer and the stored position back into step: it pushes the pointer beyond the
// bottom right corner, where the display stops it at a known place, then moves back from there to
// x, y.
void reanchor(int x, int y) {
    const int W = dpy_x, H = dpy_y;
    // Distance to the corner in counts, plus 50 to overshoot: with W 1000, last_x 200 and fudge_x
    // 0.5 this is 800 * 0.5 + 50 = 450. Sending it twice covers a pointer farther away than last_x
    // says.
    const int tx = (int)((W - last_x) * fudge_x + 50), ty = (int)((H - last_y) * fudge_y + 50);
    ptr_move(0, ty);
    usleep(2 * 1000);
    ptr_move(tx, ty);
    ptr_move(tx, ty);
    // In this mode almost any idle move re-anchors, so the 30 ms pause shrinks to 1 ms, with a 10
    // ms one at most once per zero_delay.
    if (uinput_always) {
        const double zd = zero_delay > 0 ? zero_delay : 0.1;
        if (dnow() > last_long_wait + zd) {
            usleep(10 * 1000);
            last_long_wait = dnow();
        } else {
            usleep(1000);
        }
    } else {
        usleep(30 * 1000);
    }
    ptr_rel(x - W, y - H);
    usleep(10 * 1000);
    last_x = x;
    last_y = y;
    resid_x = resid_y = 0.0;
    if (db) rfbLog("uinput_pointer_command: reset -> (W,H) (%d,%d)  [%d,%d]\n", x, y, W, H);
}

void touch_buttons(int mask) {
    const bool was = last_mask != 0, now_down = mask != 0;
    // In this mode ptr_abs leaves BTN_TOUCH out and button_click reports the contact. The position
    // goes first so that the contact starts and ends at the right spot.
    if (btn_touch) {
        if (!was && now_down) {
            ptr_abs(last_x, last_y, 0);
            button_click(1, 1);
        } else if (was && !now_down) {
            ptr_abs(last_x, last_y, 0);
            button_click(0, 1);
        } else if (!was && !now_down && touch_always) {
            ptr_abs(last_x, last_y, 0);
        }
        return;
    }
    const int p = touch_pressure > 0 ? touch_pressure : 0;
    if (!was && now_down) {
        ptr_abs(last_x, last_y, p);
        drag_count = 0;
    } else if (was && now_down) {
        // With dragskip 3, drag updates 3, 6 and 9 are sent and those between are dropped; zero or
        // less sends each one.
        drag_count++;
        if (dragskip <= 0 || drag_count % dragskip == 0) ptr_abs(last_x, last_y, p);
    } else if (was && !now_down) {
        ptr_abs(last_x, last_y, 0);
    } else if (touch_always) {
        ptr_abs(last_x, last_y, 0);
    }
}

}  // namespace

// Reads a comma-separated list, skipping empty pieces and exiting on unknown ones. Modes, sizes
// and calibration are reset first, even for a null list, while accel, thresh and the direct
// descriptors carry over from earlier calls.
void parse_uinput_str(char *in) {
    uinput_abs = 0;
    uinput_touchscreen = 0;
    abs_x = abs_y = 0;
    tslib_cal.clear();
    if (injectable) {
        free(injectable);
        injectable = strdup("KMB");
    }
    if (!in) return;
    std::string list(in);
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        const std::string piece = list.substr(pos, end - pos);
        pos = end + 1;
        if (piece.empty()) continue;
        const char *p = piece.c_str();
        auto after = [&](const char *prefix) -> const char * {
            const size_t n = strlen(prefix);
            return strncmp(p, prefix, n) ? nullptr : p + n;
        };
        const char *v;
        if (p[0] == '/' || piece == "nouinput") {
            uinput_dev = piece;
        } else if ((v = after("accel="))) {
            if (!set_uinput_accel((char *)v)) clean_up_exit(1);
        } else if ((v = after("thresh="))) {
            set_uinput_thresh((char *)v);
        } else if ((v = after("reset="))) {
            zero_delay = atoi(v) / 1000.0;
            rfbLog("set_uinput_reset: %d\n", atoi(v));
        } else if ((v = after("always="))) {
            uinput_always = atoi(v);
        } else if (p[0] == 'K' || p[0] == 'M' || p[0] == 'B') {
            // The letters replace the earlier ones instead of adding to them: "KM" allows keys and
            // motion but no buttons.
            free(injectable);
            injectable = strdup(p);
        } else if ((v = after("touch_always="))) {
            // Must be tested before the bare "touch" prefix below, which would also match
            // "touch_always=1" and switch the touchscreen on.
            touch_always = atoi(v);
        } else if ((v = after("btn_touch="))) {
            btn_touch = atoi(v);
        } else if ((v = after("dragskip="))) {
            dragskip = atoi(v);
        } else if ((v = after("touch"))) {
            uinput_touchscreen = 1;
            uinput_abs = 1;
            parse_size(v);
        } else if ((v = after("abs"))) {
            uinput_abs = 1;
            parse_size(v);
        } else if ((v = after("pressure="))) {
            touch_pressure = atoi(v);
        } else if ((v = after("direct_rel="))) {
            open_direct("direct_rel", v, &direct_rel_fd);
        } else if ((v = after("direct_abs="))) {
            open_direct("direct_abs", v, &direct_abs_fd);
        } else if ((v = after("direct_btn="))) {
            open_direct("direct_btn", v, &direct_btn_fd);
        } else if ((v = after("direct_key="))) {
            open_direct("direct_key", v, &direct_key_fd);
        } else if ((v = after("tslib_cal="))) {
            tslib_cal = v;
        } else {
            rfbLog("invalid UINPUT option: %s\n", p);
            clean_up_exit(1);
        }
    }
}

// May be called again to apply new options, since an existing virtual device is destroyed first.
// Direct descriptors stay open and can carry events alone, as with "nouinput".
int initialize_uinput(void) {
    if (fd >= 0) {
        uinput_io.ioctl(fd, UI_DEV_DESTROY, 0);
        close_fd(&fd);
    }
    const char *dbg = getenv("TAMREL_UINPUT_DEBUG");
    if (dbg) {
        db = atoi(dbg);
        rfbLog("set uinput debug to: %d\n", db);
    }
    load_tslib_cal();
    memset(key_pressed, 0, sizeof(key_pressed));
    memset(key_ismod, 0, sizeof(key_ismod));
    for (int ks : {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R}) {
        const int code = lookup_code(ks);
        if (code >= 0 && code < 256) key_ismod[code] = 1;
    }
    if (uinput_dev == "nouinput") {
        rfbLog("initialize_uinput: not creating uinput device.\n");
        return 1;
    }
    const char *used = nullptr;
    if (!uinput_dev.empty()) {
        fd = uinput_io.open(uinput_dev.c_str(), O_WRONLY | O_NONBLOCK);
        used = uinput_dev.c_str();
    } else {
        for (const char *node : builtin_nodes) {
            fd = uinput_io.open(node, O_WRONLY | O_NONBLOCK);
            used = node;
            if (fd >= 0) break;
        }
    }
    if (fd < 0) {
        rfbLog("initialize_uinput: could not open an uinput device.\n");
        rfbLogPerror("open");
        // Failing to open uinput is fatal only without a direct descriptor. With one, event
        // classes that have none of their own are dropped.
        if (direct_rel_fd >= 0 || direct_abs_fd >= 0 || direct_btn_fd >= 0 || direct_key_fd >= 0) return 1;
        clean_up_exit(1);
    }
    rfbLog("initialize_uinput: using: %s %d\n", used, fd);

    struct uinput_user_dev udev;
    memset(&udev, 0, sizeof(udev));
    snprintf(udev.name, sizeof(udev.name), "%s", "tamrel injector");
    udev.id.bustype = (unsigned short)bus_type();
    const char *ver = getenv("TAMREL_UINPUT_VERSION");
    udev.id.version = (unsigned short)(ver ? atoi(ver) : 0);

    // The capability bits have to be set before UI_DEV_CREATE, so a newly supported key or axis
    // needs its bit added in this stretch.
    uinput_io.ioctl(fd, UI_SET_EVBIT, EV_REL);
    uinput_io.ioctl(fd, UI_SET_RELBIT, REL_X);
    uinput_io.ioctl(fd, UI_SET_RELBIT, REL_Y);
    uinput_io.ioctl(fd, UI_SET_EVBIT, EV_KEY);
    uinput_io.ioctl(fd, UI_SET_EVBIT, EV_SYN);
    for (int i = 0; i < 256; i++) uinput_io.ioctl(fd, UI_SET_KEYBIT, (unsigned long)i);
    for (int b : {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT, BTN_FORWARD, BTN_BACK}) {
        uinput_io.ioctl(fd, UI_SET_KEYBIT, (unsigned long)b);
    }
    if (uinput_touchscreen) {
        uinput_io.ioctl(fd, UI_SET_KEYBIT, BTN_TOUCH);
        rfbLog("uinput: touchscreen enabled.\n");
    }
    if (uinput_touchscreen || uinput_abs) {
        int w = dpy_x, h = dpy_y;
        // An explicit size wins over the framebuffer size, and that over the display size. It
        // becomes the axis maximum, so with 800x600 an x of 400 lies halfway across.
        if (abs_x && abs_y) {
            w = abs_x;
            h = abs_y;
        } else if (fb_x && fb_y) {
            w = fb_x;
            h = fb_y;
        }
        uinput_io.ioctl(fd, UI_SET_EVBIT, EV_ABS);
        uinput_io.ioctl(fd, UI_SET_ABSBIT, ABS_X);
        uinput_io.ioctl(fd, UI_SET_ABSBIT, ABS_Y);
        udev.absmax[ABS_X] = w;
        udev.absmax[ABS_Y] = h;
        rfbLog("uinput: absolute pointer enabled at %dx%d.\n", w, h);
        // Absolute positions need no correction for acceleration, so this overrides an earlier
        // accel= value.
        set_uinput_accel_xy(1.0, 1.0);
    }
    if (db) {
        rfbLog("  udev.name:             %s\n", udev.name);
        rfbLog("  udev.id.bustype:       %d\n", udev.id.bustype);
        rfbLog("  udev.id.version:       %d\n", udev.id.version);
        rfbLog("  udev.absmax[ABS_X]:    %d\n", udev.absmax[ABS_X]);
        rfbLog("  udev.absmax[ABS_Y]:    %d\n", udev.absmax[ABS_Y]);
    }
    // This record carries the name, ids and axis ranges, which the kernel needs before
    // UI_DEV_CREATE.
    uinput_io.write(fd, &udev, sizeof(udev));
    if (uinput_io.ioctl(fd, UI_DEV_CREATE, 0) < 0) {
        rfbLog("ioctl(fd, UI_DEV_CREATE) failed.\n");
        rfbLogPerror("ioctl");
        close_fd(&fd);
        clean_up_exit(1);
    }
    return 1;
}

// Probes the built-in nodes only, not one chosen by option, and closes what it opens without
// creating a device.
int check_uinput(void) {
    int major = -1, minor = -1;
    if (sscanf(UT.release, "%d.%d", &major, &minor) >= 1 && major <= 1) return 0;
    for (const char *node : builtin_nodes) {
        const int f = uinput_io.open(node, O_WRONLY | O_NONBLOCK);
        if (f >= 0) {
            uinput_io.close(f);
            return 1;
        }
    }
    return 0;
}

// The destroy request needs the descriptor, so it comes before the close. Slots end at -1, which
// makes a second call do nothing.
void shutdown_uinput(void) {
    if (fd >= 0) {
        uinput_io.ioctl(fd, UI_DEV_DESTROY, 0);
        close_fd(&fd);
    }
    close_fd(&direct_rel_fd);
    close_fd(&direct_abs_fd);
    close_fd(&direct_btn_fd);
    close_fd(&direct_key_fd);
}

// Gives the kernel code of the key that carries the keysym on a US layout: 'a' and 'A' both give
// KEY_A, '!' gives KEY_1. Shift is not added and has to arrive as its own key event. Unknown
// keysyms give -1.
int lookup_code(int keysym) {
    if (keysym >= 'a' && keysym <= 'z') keysym -= 'a' - 'A';
    // Kernel codes follow key positions, not the alphabet, so an offset from KEY_A would not work.
    static const int letters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                    KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                    KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    if (keysym >= 'A' && keysym <= 'Z') return letters[keysym - 'A'];
    static const int digits[10] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
    if (keysym >= '0' && keysym <= '9') return digits[keysym - '0'];
    static const int kp[10] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                               KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return kp[keysym - XK_KP_0];
    // The kernel numbers F1 to F10 in a row, but F11 and F12 apart from them and from F13 to F24.
    if (keysym >= XK_F1 && keysym <= XK_F10) return KEY_F1 + (keysym - XK_F1);
    if (keysym == XK_F11) return KEY_F11;
    if (keysym == XK_F12) return KEY_F12;
    if (keysym >= XK_F13 && keysym <= XK_F24) return KEY_F13 + (keysym - XK_F13);
    static const struct {
        int keysym, code;
    } table[] = {
        {' ', KEY_SPACE},        {'!', KEY_1},          {'@', KEY_2},
        {'#', KEY_3},            {'$', KEY_4},          {'%', KEY_5},
        {'^', KEY_6},            {'&', KEY_7},          {'*', KEY_8},
        {'(', KEY_9},            {')', KEY_0},          {'-', KEY_MINUS},
        {'_', KEY_MINUS},        {'=', KEY_EQUAL},      {'+', KEY_EQUAL},
        {'[', KEY_LEFTBRACE},    {'{', KEY_LEFTBRACE},  {']', KEY_RIGHTBRACE},
        {'}', KEY_RIGHTBRACE},   {'\\', KEY_BACKSLASH}, {'|', KEY_BACKSLASH},
        {';', KEY_SEMICOLON},    {':', KEY_SEMICOLON},  {'\'', KEY_APOSTROPHE},
        {'"', KEY_APOSTROPHE},   {'`', KEY_GRAVE},      {'~', KEY_GRAVE},
        {',', KEY_COMMA},        {'<', KEY_COMMA},      {'.', KEY_DOT},
        {'>', KEY_DOT},          {'/', KEY_SLASH},      {'?', KEY_SLASH},
        {XK_BackSpace, KEY_BACKSPACE}, {XK_Tab, KEY_TAB}, {XK_Linefeed, KEY_LINEFEED},
        {XK_Return, KEY_ENTER},  {XK_Pause, KEY_PAUSE}, {XK_Scroll_Lock, KEY_SCROLLLOCK},
        {XK_Sys_Req, KEY_SYSRQ}, {XK_Escape, KEY_ESC},  {XK_Multi_key, KEY_COMPOSE},
        {XK_Delete, KEY_DELETE}, {XK_Home, KEY_HOME},   {XK_Left, KEY_LEFT},
        {XK_Up, KEY_UP},         {XK_Right, KEY_RIGHT}, {XK_Down, KEY_DOWN},
        {XK_Prior, KEY_PAGEUP},  {XK_Next, KEY_PAGEDOWN}, {XK_End, KEY_END},
        {XK_Insert, KEY_INSERT}, {XK_Num_Lock, KEY_NUMLOCK}, {XK_KP_Enter, KEY_KPENTER},
        {XK_KP_Multiply, KEY_KPASTERISK}, {XK_KP_Add, KEY_KPPLUS}, {XK_KP_Separator, KEY_KPCOMMA},
        {XK_KP_Subtract, KEY_KPMINUS}, {XK_KP_Decimal, KEY_KPDOT}, {XK_KP_Divide, KEY_KPSLASH},
        {XK_KP_Equal, KEY_KPEQUAL}, {XK_Shift_L, KEY_LEFTSHIFT}, {XK_Shift_R, KEY_RIGHTSHIFT},
        {XK_Control_L, KEY_LEFTCTRL}, {XK_Control_R, KEY_RIGHTCTRL}, {XK_Caps_Lock, KEY_CAPSLOCK},
        {XK_Meta_L, KEY_LEFTMETA}, {XK_Meta_R, KEY_RIGHTMETA}, {XK_Alt_L, KEY_LEFTALT},
        {XK_Alt_R, KEY_RIGHTALT},
    };
    for (const auto &e : table) {
        if (e.keysym == keysym) return e.code;
    }
    return -1;
}

void ptr_move(int dx, int dy) {
    if (!injects('M')) return;
    const int dev = pick(direct_rel_fd);
    write_event(dev, EV_REL, REL_Y, dy);
    write_event(dev, EV_REL, REL_X, dx);
    sync_event(dev);
}

// A negative p sends a bare move. Otherwise pressure is added, and BTN_TOUCH too unless btn_touch
// leaves that to button_click.
void ptr_abs(int x, int y, int p) {
    if (!injects('M')) return;
    const int dev = pick(direct_abs_fd);
    if (have_cal) {
        // Inverts the calibration so that a reader applying it gets x, y back. With a = {2, 0, 10,
        // 0, 2, 20, 1} and (110, 120), x1 and y1 are 100 and d is 4, giving (50, 50); forward, 2 *
        // 50 + 10 is 110 again. A zero d has no inverse and leaves the point as it is.
        const double x1 = x * a[6] - a[2], y1 = y * a[6] - a[5];
        const double d = a[0] * a[4] - a[1] * a[3];
        if (d != 0.0) {
            x = (int)((a[4] * x1 - a[1] * y1) / d);
            y = (int)((a[0] * y1 - a[3] * x1) / d);
        }
    }
    write_event(dev, EV_ABS, ABS_Y, y);
    write_event(dev, EV_ABS, ABS_X, x);
    if (p >= 0) {
        write_event(dev, EV_ABS, ABS_PRESSURE, p);
        if (!btn_touch) write_event(dev, EV_KEY, BTN_TOUCH, p > 0 ? 1 : 0);
    }
    sync_event(dev);
}

// In touchscreen mode btn is ignored; otherwise numbers outside 1 to 5 send nothing. last_click
// holds re-anchoring back for a quarter second unless uinput_always is set.
void button_click(int down, int btn) {
    if (!injects('B')) return;
    int code;
    if (uinput_touchscreen) {
        code = BTN_TOUCH;
    } else {
        static const int codes[6] = {-1, BTN_LEFT, BTN_MIDDLE, BTN_RIGHT, BTN_FORWARD, BTN_BACK};
        if (btn < 1 || btn > 5) return;
        code = codes[btn];
    }
    const int dev = pick(direct_btn_fd);
    write_event(dev, EV_KEY, code, down ? 1 : 0);
    sync_event(dev);
    last_click = dnow();
}

// Converts a wanted move to device counts and carries the fractions. Two moves of 5 with fudge_x
// 0.5 give 2.5 each: the first sends 2 and keeps 0.5, the second sends 2, brings the remainder to
// 1.0 and sends one more.
void ptr_rel(int dx, int dy) {
    static int thresholds = -1;
    if (thresholds < 0) thresholds = getenv("TAMREL_UINPUT_THRESHOLDS") ? 1 : 0;
    double fx = dx * fudge_x, fy = dy * fudge_y;
    // The part of the move the remainders are measured against.
    double whole_x = fx, whole_y = fy;
    if (thresholds) {
        const double t = thresh;
        // Moves up to high are kept within the threshold: with thresh 5 and fudge_x 0.5, mid is
        // 7.5 and high is 10. mid keeps high above t when the acceleration is near 1.
        const double mid = fmax((t + t / fudge_x) / 2.0, t + 1);
        const double high = fmax(t / fudge_x, mid + 1);
        auto inside = [&](double lim) {
            return thresh_or ? (abs(dx) <= lim && abs(dy) <= lim) : (abs(dx) + abs(dy) < lim);
        };
        // A zero move needs its own test because the sum comparison is strict: with threshold 0 it
        // would fall through to the scaling and divide by zero.
        if ((dx == 0 && dy == 0) || inside(t)) {
            fx = whole_x = dx;
            fy = whole_y = dy;
        } else if (inside(high)) {
            double f;
            // With threshold 5, a move of 8 gets f = 5/8, is sent as 5 and leaves 3 in the
            // remainder. The sum test aims one lower, because a sum equal to the threshold already
            // counts as over it.
            if (thresh_or) f = t / (double)(abs(dx) > abs(dy) ? abs(dx) : abs(dy));
            else f = (t <= 1 ? t : t - 1) / (double)(abs(dx) + abs(dy));
            fx = dx * f;
            fy = dy * f;
            // Scaled down to the threshold: the rest of the move is carried.
            whole_x = dx;
            whole_y = dy;
        }
    }
    const int ix = (int)fx, iy = (int)fy;
    if (ix || iy) ptr_move(ix, iy);
    resid_x += whole_x - ix;
    resid_y += whole_y - iy;
    // Pays the remainder out in single counts, at most four per call. A remainder of 5 sends four
    // now and leaves one for the next move.
    for (int i = 0; i < 4; i++) {
        const int mx = resid_x >= 1.0 ? 1 : (resid_x <= -1.0 ? -1 : 0);
        const int my = resid_y >= 1.0 ? 1 : (resid_y <= -1.0 ? -1 : 0);
        if (!mx && !my) break;
        ptr_move(mx, my);
        resid_x -= mx;
        resid_y -= my;
    }
}

// Keys are recorded in key_pressed only once they have passed the checks and been sent, and
// modifier_down relies on that record.
void uinput_key_command(int down, int keysym, rfbClientPtr client) {
    if (!injects('K') || view_only) return;
    allowed_input_t input;
    get_allowed_input(client, &input);
    if (!input.keystroke) return;
    const int code = lookup_code(keysym);
    if (code < 0) return;
    const int dev = pick(direct_key_fd);
    write_event(dev, EV_KEY, code, down ? 1 : 0);
    sync_event(dev);
    if (code < 256) key_pressed[code] = down ? 1 : 0;
    if (db) rfbLog("uinput_key_command: %d -> %d %s fd=%d\n", keysym, code, down ? "down" : "up", dev);
}

int uinput_pointer_command(int mask, int x, int y, rfbClientPtr client) {
    if (first_pointer) {
        // RESET_ALWAYS can switch re-anchoring on; it never undoes "always=1".
        if (getenv("RESET_ALWAYS")) uinput_always = 1;
        first_pointer = false;
    }
    if (db) rfbLog("uinput_pointer_command: %d %d - %d\n", x, y, mask);
    if (view_only) return 0;
    allowed_input_t input;
    get_allowed_input(client, &input);

    // Re-anchoring throws the pointer across the screen, so it must not happen during a drag: no
    // button may be down now or in the previous command. uinput_always skips the waiting times and
    // the modifier test, but not this condition.
    if (!uinput_abs && mask == 0 && bmask == 0 && input.motion) {
        const double now = dnow();
        if (uinput_always ||
            (now >= last_reset + zero_delay && !modifier_down() && now >= last_click + 0.25)) {
            if (zero_delay > 0 || first_reanchor) {
                reanchor(x, y);
                first_reanchor = false;
            }
            last_reset = now;
        }
    }
    // After a re-anchoring the stored position already equals x, y and nothing more is sent. In
    // touchscreen mode it is only stored here, for touch_buttons to send.
    if (input.motion && (x != last_x || y != last_y)) {
        if (!uinput_touchscreen) {
            if (uinput_abs) ptr_abs(x, y, -1);
            else ptr_rel(x - last_x, y - last_y);
        }
        last_x = x;
        last_y = y;
    }
    if (input.button) {
        if (first_mask) {
            last_mask = mask;
            first_mask = false;
        }
        if (!uinput_touchscreen) {
            if (mask != last_mask) {
                for (int b = 1; b <= 5; b++) {
                    // Bit b - 1 stands for button b: a mask going from 1 to 4 releases button 1,
                    // then presses button 3.
                    const int bit = 1 << (b - 1);
                    if ((mask & bit) != (last_mask & bit)) button_click((mask & bit) ? 1 : 0, b);
                }
                if (uinput_abs && mask && touch_pressure >= 0) ptr_abs(x, y, touch_pressure);
            }
        } else {
            touch_buttons(mask);
        }
        if (db >= 3) {
            rfbLog("uinput_pointer_command: mask %s -> ", bitprint(last_mask, 5));
            rfbLog("%s\n", bitprint(mask, 5));
        }
        last_mask = mask;
    }
    bmask = mask;
    return 1;
}

// Takes "2" for both axes or "2+3" for x and y. Zero, negative or unreadable values return 0 and
// leave the old setting in place.
int set_uinput_accel(char *str) {
    double fx = 0, fy = 0;
    const int n = str ? sscanf(str, "%lf+%lf", &fx, &fy) : 0;
    if (n < 1 || fx <= 0 || (n == 2 && fy <= 0)) {
        rfbLog("invalid UINPUT accel= option: %s\n", str ? str : "");
        return 0;
    }
    if (n == 1) fy = fx;
    rfbLog("set_uinput_accel: str=%s\n", str);
    free(uinput_accel_str);
    uinput_accel_str = strdup(str);
    set_uinput_accel_xy(fx, fy);
    return 1;
}

void set_uinput_accel_xy(double fx, double fy) {
    fudge_x = 1.0 / fx;
    fudge_y = 1.0 / fy;
    rfbLog("set_uinput_accel:  fx=%.5f fy=%.5f\n", fx, fy);
    rfbLog("set_uinput_accel:  ix=%.5f iy=%.5f\n", fudge_x, fudge_y);
}

// A leading "+" compares the sum of both distances with the limit: under "+5" a move of 3 and 3 is
// over it, though neither axis is alone.
int set_uinput_thresh(char *str) {
    if (!str) return 0;
    const char *p = str;
    if (*p == '+') {
        thresh_or = 0;
        p++;
    }
    thresh = atoi(p);
    rfbLog("set_uinput_thresh: str=%s\n", str);
    free(uinput_thresh_str);
    uinput_thresh_str = strdup(str);
    return 1;
}

void set_uinput_reset(int ms) {
    zero_delay = ms / 1000.0;
    rfbLog("set_uinput_reset: %d\n", ms);
}

// These setters change the variables only; a device already created keeps its axes and buttons
// until initialize_uinput runs again.
void set_uinput_always(int v) { uinput_always = v; }
void set_uinput_touchscreen(int v) { uinput_touchscreen = v; }
void set_uinput_abs(int v) { uinput_abs = v; }
// The string stays owned here and the next accepted value frees it; it is null until one has been
// set.
char *get_uinput_accel(void) { return uinput_accel_str; }
char *get_uinput_thresh(void) { return uinput_thresh_str; }
int get_uinput_reset(void) { return (int)(1000 * zero_delay); }
int get_uinput_always(void) { return uinput_always; }
int get_uinput_touchscreen(void) { return uinput_touchscreen; }
int get_uinput_abs(void) { return uinput_abs; }
