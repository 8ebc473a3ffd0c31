/*
 * Draws a login panel into the served framebuffer, collects a name and password from one viewer's
 * keys and checks them before the login ends. unixpw_screen paints the panel and unixpw_keystroke,
 * first called with a nonzero init, feeds login_key and passwd_key. Enter on the password leads
 * through unixpw_verify_screen to an external command, crypt or su on a pseudo-terminal, then to
 * unixpw_accept, another try or unixpw_deny. The typed text, cursor and phase are file-level
 * state, so one login runs at a time. Several steps pump the VNC library, so keys may arrive in
 * mid-check and the viewer may be gone afterwards.
 */
#include "unixpw.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifndef TAMREL_ALT
#include <crypt.h>
#include <shadow.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "bitmap_fonts.h"
#include "cleanup.h"
#include "connections.h"
#include "cursor.h"
#include "options.h"
#include "rates.h"
#include "scale.h"
#include "screen.h"
#include "sslhelper.h"
#include "tamrel_defs.h"
#include "user.h"
#include "util.h"
#include "xinerama.h"

extern char **environ;

int unixpw_in_progress = 0;
int unixpw_in_rfbPE = 0;
int unixpw_denied = 0;
rfbClientPtr unixpw_client = nullptr;
// 0 means no greeter is offered, 1 that the panel offers it on Escape, 2 that the viewer chose it.
int unixpw_system_greeter_active = 0;
// char_x and char_y are the pixel origin of the first prompt, with y on the text baseline.
// char_row and char_col count cells of 8 by 16 pixels from there, and char_col is where the next
// character goes.
int char_x = 0, char_y = 0, char_row = 0, char_col = 0;

int keep_unixpw = 0;
// The three kept strings are heap copies owned here: keep_login replaces them and reset_keys frees
// them.
char *keep_unixpw_user = nullptr;
char *keep_unixpw_pass = nullptr;
char *keep_unixpw_opts = nullptr;

// Path of the terminal opened last. Every call of get_pty overwrites it, so su_verify takes its
// own copy before forking.
char slave_str[4096];
int used_get_pty_ptmx = 0;

// in_login and in_passwd name the entry phase. When both are 0 a key only wipes what was typed.
// tries counts failed logins and survives reset_keys(1).
static int in_login = 0, in_passwd = 0, tries = 0, f1_help = 0;
// Set while progress_skippy pumps the library; unixpw_keystroke then drops every call, even one
// with init set.
static int skip_it = 0;
static int checking = 0;  // a typed entry is being checked: keys wait
static time_t login_started = 0;
static int db = 0;
static rfbScreenInfo fscreen;
static rfbScreenInfoPtr pscreen = nullptr;

// The su check's descriptor and alarm state, touched by the alarm handler.
static volatile int slave_fd = -1;
// Tells a timeout from an ordinary end of output, since both make the read in su_verify stop.
static volatile sig_atomic_t alarm_fired = 0;

static rfbFontDataPtr font16() { return &tamrel_font_8x16; }
static rfbFontDataPtr font13() { return &tamrel_font_6x13; }

// The reference lets the pointer be reset to null, so a repeated call does nothing.
static void free_secret(char *&s) {
    if (!s) return;
    strzero(s);
    free(s);
    s = nullptr;
}

void set_db(void) {
    const char *e = getenv("DEBUG_UNIXPW");
    if (!e) return;
    db = atoi(e);
    rfbLog("DEBUG_UNIXPW: %d\n", db);
}

// ===========================================================================
// Colours.

static unsigned long x_white = 0, x_black = 0;
static int got_x_pixels = 0;

// Looked up once and cached. Only depths of 8 or less need it, where a pixel is a colormap index
// and cannot be computed.
static void read_x_pixels(void) {
    if (got_x_pixels || !dpy) return;
    X_LOCK;
    x_white = WhitePixel(dpy, scr);
    x_black = BlackPixel(dpy, scr);
    X_UNLOCK;
    got_x_pixels = 1;
}

unsigned long white_pixel(void) {
    // No X display: a raw framebuffer, or the placeholder of a WAIT: display.
    if (!dpy) return 0xffffff;
    // All bits set is white at these depths: 0xffff below depth 24 and 0xffffff from there on.
    if (depth > 8) return depth < 24 ? 0xffff : 0xffffff;
    read_x_pixels();
    return x_white;
}

unsigned long black_pixel(void) {
    if (!dpy || depth > 8) return 0;
    read_x_pixels();
    return x_black;
}

// ===========================================================================
// Drawing.

// The panel's own library pump.  It never lets the library free a client
// that left: the panel runs inside that client's key handler, and a freed
// record would be used on the way out.  The main loop's pump reaps it.
static void panel_pump(long usec) {
    if (!screen) return;
    // In threaded mode the library's own threads do the socket work, so waiting is enough. Zero or
    // a negative value waits 10 ms.
    if (use_threads) {
        usleep(usec > 0 ? (useconds_t)usec : 10000);
        return;
    }
    // A negative value asks for the library's own defer time, which is in milliseconds while
    // rfbCheckFds takes microseconds.
    if (usec < 0) usec = screen->deferUpdateTime * 1000L;
    // This can call back into unixpw_keystroke, which is why skip_it, checking and unixpw_denied
    // exist.
    rfbCheckFds(screen, usec);
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) rfbUpdateClient(cl);
    rfbReleaseClientIterator(it);
}

// True once the login viewer has closed its connection.
static int login_client_left(void) {
    // Also true when the login was ended from inside a pump, since end_login clears both the flag
    // and the client.
    return !unixpw_in_progress || !unixpw_client || unixpw_client->sock == RFB_INVALID_SOCKET;
}

static int served_w(void) { return scaling ? scaled_x : dpy_x; }
static int served_h(void) { return scaling ? scaled_y : dpy_y; }

// The help text needs this much room. The answer is false until choose_target has set pscreen.
static int big_enough(void) { return pscreen && pscreen->width >= 640 && pscreen->height >= 480; }

static void draw(rfbFontDataPtr font, int x, int y, const char *text, unsigned long pixel) {
    if (!pscreen || !pscreen->frameBuffer) return;
    rfbDrawString(pscreen, font, x, y, text, (rfbPixel)pixel);
}

// Text at a cell of the panel's grid.
static void draw_cell(int row, int col, const char *text) {
    // With an origin of 264,137, row 1 and column 10 land at x = 264 + 80 = 344 and y = 137 + 16 =
    // 153.
    draw(font16(), char_x + 8 * col, char_y + 16 * row, text, white_pixel());
}

void unixpw_mark(void) {
    if (scaling) {
        mark_rect_as_modified(0, 0, scaled_x, scaled_y, 1);
    } else {
        mark_rect_as_modified(0, 0, dpy_x, dpy_y, 0);
    }
}

// Must run before any drawing, because draw does nothing without pscreen. While rotating, a bare
// screen record is aimed at rfb_fb with just the fields filled in here.
static void choose_target(void) {
    if (rotating) {
        memset(&fscreen, 0, sizeof(fscreen));
        fscreen.serverFormat.bitsPerPixel = (uint8_t)bpp;
        fscreen.paddedWidthInBytes = rfb_bytes_per_line;
        fscreen.frameBuffer = rfb_fb;
        // The unrotated served size: text is drawn before rotation.
        fscreen.width = served_w();
        fscreen.height = served_h();
        pscreen = &fscreen;
    } else {
        pscreen = screen;
    }
}

static const char *const help_lines[] = {
    "  Specify options after a ':' like this:  username:opt,opt=val,...    Where an opt may be any of:",
    "    scale=... (n/m); scale_cursor=... (sc=); solid (so); id=; repeat; clear_mods (cm); clear_keys (ck);",
    "    clear_all (ca); speeds=... (sp=); readtimeout=... (rd=) rotate=... (ro=); noncache (nc) (nc=n);",
    "    geom=WxHxD (ge=); nodisplay=... (nd=); viewonly (vo); tag=...; gnome kde twm fvwm mwm dtwm wmaker",
    "    xfce lxde enlightenment Xsession failsafe.   Examples:  fred:3/4,so,cm  wilma:geom=1024x768x16,kde",
};

// Drawing the same lines again with the black pixel erases them, so the text must be identical in
// both calls.
static void draw_help(unsigned long pixel) {
    draw(font13(), 8, 15,
         "F1-Help:  For 'login:' type in the username and press Enter, then for 'Password:' enter the password.",
         pixel);
    const char *second = nullptr;
    if (use_dpy && strstr(use_dpy, "cmd=FINDDISPLAY")) {
        second = "  Once logged in, username's X session will be searched for and if found then attached to.";
    } else if (use_dpy && strstr(use_dpy, "cmd=FINDCREATEDISPLAY")) {
        second = strstr(use_dpy, "xdmcp")
                     ? "  Once logged in, username's X session is sought and attached to, otherwise a login greeter "
                       "is presented."
                     : "  Once logged in, username's X session is sought and attached to, otherwise a new session is "
                       "created.";
    }
    if (second) draw(font13(), 8, 28, second, pixel);
    // The base lines sit 13 pixels apart at 15, 28 and 41. Without a second line the row at 28
    // stays empty and the rest does not move.
    int y = 41;
    for (const char *line : help_lines) {
        draw(font13(), 8, y, line, pixel);
        y += 13;
    }
}

// With init 0 the panel is only marked for resending. Otherwise the framebuffer is cleared, the
// prompt drawn and the cursor put back to the first row; typed text is reset separately through
// unixpw_keystroke.
void unixpw_screen(int init) {
    if (!init) {
        unixpw_mark();
        return;
    }
#ifdef TAMREL_ALT
    if (unixpw_nis && !unixpw_cmd) {
        rfbLog("-unixpw_nis is not supported on this OS/machine\n");
        clean_up_exit(1);
    }
#endif
    zero_fb(0, 0, dpy_x, dpy_y);
    mark_rect_as_modified(0, 0, dpy_x, dpy_y, 0);

    // "login: " is 7 cells or 56 pixels wide and ends at the middle. On a 640x480 display without
    // the greeter option, x is 320 - 56 = 264 and y is 480 / 3.5 = 137. Scaling by one half turns
    // that into 132 and 68.
    int x = dpy_x / 2 - 8 * 7;
    x = std::clamp(x, 0, std::max(dpy_x - 1, 0));
    int y = unixpw_system_greeter ? dpy_y / 3 : (int)(dpy_y / 3.5);
    if (scaling) {
        x = std::clamp((int)(x * scale_fac_x), 0, std::max(scaled_x - 1, 0));
        y = std::clamp((int)(y * scale_fac_y), 0, std::max(scaled_y - 1, 0));
    }
    choose_target();
    if (big_enough()) draw(font13(), 8, 15, "F1-Help:", white_pixel());

    f1_help = 0;
    if (unixpw_system_greeter) {
        unixpw_system_greeter_active = 0;
        if (use_dpy && strstr(use_dpy, "xdmcp")) {
            if (getenv("TAMREL_SYSTEM_GREETER1")) {
                draw(font16(), x - 90, y - 30, "Press 'Escape' for System Greeter", white_pixel());
            } else {
                draw(font13(), x - 110, y - 38, "Press 'Escape' for a New Session via System Greeter, or",
                     white_pixel());
                draw(font13(), x - 110, y - 25, "otherwise login here to connect to an Existing Session:",
                     white_pixel());
            }
            // Starts at "0" and becomes "1" only when choose_system_greeter runs.
            set_env("TAMREL_XDM_ONLY", "0");
            unixpw_system_greeter_active = 1;
        }
    }
    draw(font16(), x, y, "login: ", white_pixel());
    char_x = x;
    char_y = y;
    char_row = 0;
    // The first cell after the seven characters of "login: ".
    char_col = 7;
    set_warrow_cursor();
    unixpw_mark();
}

// Clears the cell left of the current column in the screen copy.
static void clear_prev_cell(void) {
    // Needs char_col as it was before the backspace, so login_key calls this first and decrements
    // afterwards.
    int x = char_x + 8 * (char_col - 1);
    int y = char_y + 16 * char_row - 16;
    int w = 8, h = 16;
    // The cursor is kept in served pixels while zero_fb works on the unscaled copy, so the
    // position is divided by the scale factors. The cell keeps at least one pixel each way.
    if (scaling) {
        x = std::clamp((int)(x / scale_fac_x), 0, std::max(dpy_x - 1, 0));
        y = std::clamp((int)(y / scale_fac_y), 0, std::max(dpy_y - 1, 0));
        w = std::max(1, (int)(8 / scale_fac_x));
        h = std::max(1, (int)(16 / scale_fac_y));
    }
    // The glyphs reach a few rows below the cell's baseline: clear those too.
    int x2 = std::min(x + w, dpy_x), y2 = std::min(y + h + h / 4 + 1, dpy_y);
    zero_fb(x, y, x2, y2);
    mark_rect_as_modified(x, y, x2, y2, 0);
}

static void mark_cell(void) {
    int x = char_x + 8 * char_col;
    // char_y is a baseline, so the cell reaches 16 pixels above it, and 5 below for letters such
    // as g and p.
    int y1 = char_y + 16 * char_row - 16;
    int y2 = char_y + 16 * char_row + 5;
    if (scaling) {
        mark_rect_as_modified(std::max(x, 0), std::max(y1, 0), std::min(x + 8, scaled_x), std::min(y2, scaled_y), 1);
    } else {
        mark_rect_as_modified(std::max(x, 0), std::max(y1, 0), std::min(x + 8, dpy_x), std::min(y2, dpy_y), 0);
    }
}

void unixpw_msg(const char *msg, int delay) {
    draw_cell(char_row + 2, 0, msg);
    unixpw_mark();
    // A delay of 0 or less gives one round, 2 gives three, and anything from 4 up gives five. Each
    // round takes at least half a second.
    int rounds = delay <= 0 ? 1 : std::min(delay + 1, 5);
    for (int i = 0; i < rounds; i++) {
        panel_pump(-1);
        panel_pump(-1);
        panel_pump(50 * 1000);
        panel_pump(-1);
        usleep(500 * 1000);
    }
}

void progress_skippy(void) {
    // The measured latency is held between 100 and 300 ms and used for the third round, so the
    // text just drawn has time to reach the viewer while its keys are ignored.
    int latency = std::clamp(get_net_latency(), 100, 300);
    skip_it = 1;
    for (int i = 0; i < 5; i++) {
        panel_pump(i == 2 ? latency * 1000L : -1);
        usleep(10 * 1000);
    }
    skip_it = 0;
    usleep(50 * 1000);
}

// ===========================================================================
// Key handling.

static char user[100], pass[100], user_r[100];
// u_cnt and p_cnt are the lengths of the typed name and password; t_cnt counts keys since the last
// reset. In the 100-byte buffers a name may have 99 characters and a password 98, which leaves
// room for the newline passwd_key adds and for the NUL.
static int u_cnt = 0, p_cnt = 0, t_cnt = 0, echo_on = 1, first_call = 1;

static void clear_entry(void) {
    memset(user, 0, sizeof(user));
    memset(pass, 0, sizeof(pass));
}

// With keep_tries the failure count and the start time survive, so a wrong password gains the
// viewer neither. user_r is left alone so that Up can recall the last name.
static void reset_keys(int keep_tries) {
    in_login = 1;
    in_passwd = 0;
    unixpw_denied = 0;
    echo_on = 1;
    u_cnt = p_cnt = t_cnt = 0;
    if (!keep_tries) {
        tries = 0;
        login_started = time(nullptr);
    }
    clear_entry();
    free(keep_unixpw_user);
    keep_unixpw_user = nullptr;
    free_secret(keep_unixpw_pass);
    free_secret(keep_unixpw_opts);
}

// Ends the login state; the caller marks or copies the screen.
static void end_login(void) {
    // Clears unixpw_client, so a caller that still needs the client must copy the pointer first.
    unixpw_in_progress = 0;
    unixpw_client = nullptr;
    if (screen) screen->permitFileTransfer = unixpw_file_xfer_save ? TRUE : FALSE;
    tightfilexfer = unixpw_tightvnc_xfer_save;
#ifdef TAMREL_ALT
    if (tightfilexfer) {
        rfbRegisterTightVNCFileTransferExtension();
        rfbLog("rfbRegisterTightVNCFileTransferExtension: 1\n");
    }
#endif
}

static void toggle_help(void) {
    if (!big_enough()) return;
    if (!f1_help) {
        draw_help(white_pixel());
        f1_help = 1;
        // Counted from the login's start: toggling the help must not hold
        // the single login slot for ever.
        unixpw_last_try_time = std::max(unixpw_last_try_time, login_started + 45);
    } else {
        // Painting in black also wipes the top line, so the short hint has to be drawn again.
        draw_help(black_pixel());
        draw(font13(), 8, 15, "F1-Help:", white_pixel());
        f1_help = 0;
    }
    unixpw_mark();
}

// The caller makes sure u_cnt is at most 98, so the character and its NUL fit. The column advances
// even with echo off, which keeps the cursor in step for backspace.
static void typed_user_char(char c) {
    user[u_cnt++] = c;
    user[u_cnt] = '\0';
    memcpy(user_r, user, sizeof(user_r));
    if (echo_on) {
        char s[2] = {c, '\0'};
        draw_cell(char_row, char_col, s);
    }
    mark_cell();
    char_col++;
}

// The environment goes first, so USER and LOGNAME override the password database.
static const char *running_user_name(void) {
    if (getenv("USER")) return getenv("USER");
    if (getenv("LOGNAME")) return getenv("LOGNAME");
    struct passwd *pw = getpwuid(getuid());
    if (pw && pw->pw_name) return pw->pw_name;
    return "unknown-user";
}

// The arguments must not be the kept strings themselves, since each one is freed before its
// replacement is copied. The call at the end may then extend the stored options from the user's
// preference file.
static void keep_login(const char *name, const char *password, const char *opts) {
    free(keep_unixpw_user);
    keep_unixpw_user = strdup(name);
    free_secret(keep_unixpw_pass);
    keep_unixpw_pass = strdup(password);
    free_secret(keep_unixpw_opts);
    keep_unixpw_opts = strdup(opts);
    check_unixpw_userprefs();
}

// Ends the login with no password check, under the name of the user running the server. Anything
// typed after a ':' at the login prompt is still kept as options.
static void choose_system_greeter(void) {
    std::string name = running_user_name();
    if (keep_unixpw) {
        const char *colon = strchr(user, ':');
        keep_login(name.c_str(), "", colon ? colon + 1 : "");
    }
    unixpw_system_greeter_active = 2;
    set_env("TAMREL_XDM_ONLY", "1");
    rfbLog("unixpw_system_greeter: VNC client pressed 'Escape'. Allowing\n");
    rfbLog("unixpw_system_greeter: a *FREE* (no password) connection to\n");
    rfbLog("unixpw_system_greeter: the system XDM/GDM/KDM login greeter.\n");
    draw_cell(char_row, char_col, " Please wait... ");
    unixpw_mark();
    progress_skippy();
    if (login_client_left()) {
        end_login();
        return;
    }
    unixpw_accept(name.data());
}

static void too_long(const char *what, int n) {
    rfbLog("unixpw_deny: %s too long: %d\n", what, n);
    clear_entry();
    unixpw_deny();
}

static void login_key(rfbKeySym keysym, const char *name) {
    // Erasing goes by key name, before the range check further down, since these keys lie outside
    // the printable range.
    int backspace = !strcmp(name, "BackSpace") || !strcmp(name, "Delete");
    int enter = !strcmp(name, "Return") || !strcmp(name, "Linefeed") || !strcmp(name, "Tab");
    // Escape on an empty name hides what is typed next. When the greeter is on offer,
    // unixpw_keystroke has already taken the key.
    if (!strcmp(name, "Escape") && u_cnt == 0) {
        echo_on = 0;
        rfbLog("unixpw_keystroke: echo off.\n");
        return;
    }
    // Taken before the count goes up, so it is true only for the first key after a reset.
    int first_key = t_cnt == 0;
    t_cnt++;
    if (backspace) {
        if (u_cnt > 0) {
            user[--u_cnt] = '\0';
            clear_prev_cell();
            char_col--;
        }
        return;
    }
    if (enter) {
        if (first_key) return;  // a stray release from the viewer's start-up
        // The name stays in user until the password has been checked; only the phase changes here.
        in_login = 0;
        in_passwd = 1;
        char_row++;
        char_col = 0;
        draw_cell(char_row, 0, "Password: ");
        // "Password: " fills columns 0 to 9.
        char_col = 10;
        unixpw_mark();
        return;
    }
    if (!strcmp(name, "Up") && u_cnt == 0) {
        // A copy is needed because typed_user_char overwrites user_r with the name so far:
        // recalling "fred" would otherwise shrink the source to "f" after one character.
        std::string recall = user_r;
        for (char c : recall) {
            if (u_cnt >= 99) break;
            typed_user_char(c);
            usleep(10 * 1000);
        }
        return;
    }
    if (keysym < 32 || keysym > 126) {
        rfbLog("unixpw_keystroke: bad keysym4: 0x%x\n", (unsigned)keysym);
        return;
    }
    // The 100th character is refused and ends the login; it is not cut off silently.
    if (u_cnt >= 99) {
        too_long("username", u_cnt + 1);
        return;
    }
    typed_user_char((char)keysym);
}

static void passwd_key(rfbKeySym keysym, const char *name) {
    t_cnt++;
    // The password is not echoed, so there is no cell to clear and no column to move back.
    if (!strcmp(name, "BackSpace") || !strcmp(name, "Delete")) {
        if (p_cnt > 0) pass[--p_cnt] = '\0';
        return;
    }
    // Tab is absent here, unlike at the login prompt; its keysym is above 126 and is dropped
    // below.
    if (!strcmp(name, "Return") || !strcmp(name, "Linefeed")) {
        draw_cell(char_row, char_col, " Please wait... ");
        unixpw_mark();
        progress_skippy();
        // Cleared before the check so that no phase is active during it. A failed try sets
        // in_login again through reset_keys.
        in_login = in_passwd = 0;
        // su needs the newline as the Enter key. p_cnt is at most 98 here, so newline and NUL take
        // the last two bytes of pass.
        pass[p_cnt++] = '\n';
        pass[p_cnt] = '\0';
        if (login_client_left()) {
            clear_entry();
            end_login();
            return;
        }
        unixpw_verify_screen(user, pass);
        clear_entry();
        return;
    }
    if (keysym < 32 || keysym > 126) return;
    // Stops one short of the name's limit to leave room for that newline.
    if (p_cnt >= 98) {
        too_long("password", p_cnt + 1);
        return;
    }
    pass[p_cnt++] = (char)keysym;
    pass[p_cnt] = '\0';
}

// An init of 2 keeps the failure count and any other nonzero value starts a new login. The order
// of the guards matters: skip_it blocks even a reset, while a reset is still let through during a
// check or after a denial.
void unixpw_keystroke(rfbBool down, rfbKeySym keysym, int init) {
    if (skip_it) return;
    if (init) {
        reset_keys(init == 2);
        return;
    }
    // The check pumps the library: a key typed meanwhile must not touch the
    // entry being checked.
    if (checking) return;
    if (first_call) {
        first_call = 0;
        set_db();
        clear_entry();
        memset(user_r, 0, sizeof(user_r));
    }
    if (unixpw_denied) {
        rfbLog("unixpw_keystroke: unixpw_denied state: 0x%x\n", (unsigned)keysym);
        return;
    }
    if (keysym == 0) {
        rfbLog("unixpw_keystroke: bad keysym1: 0x%x\n", (unsigned)keysym);
        return;
    }
    X_LOCK;
    const char *xname = XKeysymToString((KeySym)keysym);
    X_UNLOCK;
    if (!xname) {
        rfbLog("unixpw_keystroke: bad keysym2: 0x%x\n", (unsigned)keysym);
        return;
    }
    if (!*xname || strlen(xname) > 90) {
        rfbLog("unixpw_keystroke: bad keysym3: 0x%x\n", (unsigned)keysym);
        return;
    }
    std::string name = xname;
    if (db > 2 && in_login) fprintf(stderr, "unixpw_keystroke: %s %s\n", down ? "down" : "up", name.c_str());

    // Each keystroke acts once: Return, Linefeed and Tab on release and the others on press. A
    // viewer can thus deliver the release of an Enter pressed before the panel appeared, which
    // login_key ignores as a first key.
    int on_release = name == "Return" || name == "Linefeed" || name == "Tab";
    if (on_release ? down : !down) return;

    if (name == "F1") {
        toggle_help();
        return;
    }
    if (name == "Escape" && unixpw_system_greeter_active) {
        choose_system_greeter();
        return;
    }
    if (in_login) {
        login_key(keysym, name.c_str());
    } else if (in_passwd) {
        passwd_key(keysym, name.c_str());
    } else {
        // No phase is active, so nothing typed is kept, not even the name for Up.
        u_cnt = p_cnt = 0;
        clear_entry();
        memset(user_r, 0, sizeof(user_r));
    }
}

// ===========================================================================
// Results.

int unixpw_check_login(char *typed_user, char *typed_pass) {
    rfbLog("unixpw_verify: '%s'\n", typed_user);
    // The colon is overwritten for the check and put back after it, so the buffer must be
    // writable. For "fred:3/4,so" the checkers see "fred".
    char *colon = strchr(typed_user, ':');
    if (colon) {
        *colon = '\0';
        rfbLog("unixpw_verify: colon: '%s'\n", typed_user);
    }
    if (db) fprintf(stderr, "unixpw_verify: pass: ********\n");
    if (unixpw_client && unixpw_client->clientData) {
        // Recorded before the check, so a failed login leaves its name here too. When a
        // -unixpw_cmd command is in use, cmd_verify later replaces it with the bare name.
        ClientData *cd = (ClientData *)unixpw_client->clientData;
        std::string u = std::string("UNIX:") + typed_user;
        free(cd->username);
        cd->username = strdup(u.c_str());
    }
    int ok = unixpw_verify(typed_user, typed_pass);
    if (colon) *colon = ':';
    return ok;
}

// A negative known runs the check here; any other value is taken as its result. Every pump that
// follows may end the login, so the client is tested again before it is used.
void unixpw_verify_screen(char *typed_user_in, char *typed_pass_in, int known) {
    // Private copies: the callers' buffers belong to the key handler.
    std::string user_copy = typed_user_in, pass_copy = typed_pass_in;
    char *typed_user = user_copy.data(), *typed_pass = pass_copy.data();
    // Keeps keys out for as long as the function runs and wipes the password copy on every return.
    // The guard is declared after pass_copy and so destroyed before it, while the string still
    // exists.
    struct Checking {
        std::string &pw;
        Checking(std::string &p) : pw(p) { checking = 1; }
        ~Checking() {
            checking = 0;
            strzero(pw.data());
        }
    } guard(pass_copy);
    // One check per login: a result made already (VeNCrypt Plain) is used.
    int ok = known >= 0 ? known : unixpw_check_login(typed_user, typed_pass);
    char *colon = strchr(typed_user, ':');
    std::string opts = colon ? colon + 1 : "";

    // The check blocked every viewer: see whether this one is still there.
    panel_pump(0);
    if (login_client_left()) {
        rfbLog("unixpw_verify: the viewer left during the login check.\n");
        // The pump may have ended the login already, in which case there is nothing left to end.
        if (unixpw_in_progress) {
            end_login();
            do_copy_screen = 1;
        }
        return;
    }

    std::string name(typed_user, colon ? (size_t)(colon - typed_user) : strlen(typed_user));
    if (ok) {
        draw_cell(char_row + 1, 0, "Login succeeded");
        unixpw_mark();
        progress_skippy();
        if (login_client_left()) {
            end_login();
            do_copy_screen = 1;
            return;
        }
        unixpw_accept(name.data());
        if (keep_unixpw) keep_login(name.c_str(), typed_pass, opts.c_str());
        return;
    }
    // The first two failures give a new prompt and the third denies.
    if (tries < 2) {
        draw_cell(char_row + 1, 0, "Login incorrect");
        // With the login on row 0 and the password on row 1, the message goes on row 2 and the
        // next prompt on row 4.
        char_row += 3;
        draw_cell(char_row, 0, "login: ");
        char_col = 7;
        unixpw_mark();
        unixpw_last_try_time = time(nullptr);
        if (!skip_it) reset_keys(1);
        tries++;
        return;
    }
    unixpw_deny();
}

// Words for "*" come first and the user's own after them, whatever their order in the list, so
// that the own words win when applied in turn. For fred, "fred:fullaccess+input=KM,*:viewonly"
// gives viewonly, fullaccess, input=KM.
std::vector<std::string> unixpw_user_opts(const char *list, const char *name) {
    std::vector<std::string> all_words, own_words;
    if (!list || !name) return all_words;
    if (*list == '!') list++;
    std::string text = list;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(pos, end - pos);
        pos = end + 1;
        size_t c = entry.find(':');
        if (c == std::string::npos) continue;
        std::string who = entry.substr(0, c);
        std::vector<std::string> *dst = who == "*" ? &all_words : who == name ? &own_words : nullptr;
        if (!dst) continue;
        std::string words = entry.substr(c + 1);
        size_t wp = 0;
        while (wp <= words.size()) {
            size_t we = words.find('+', wp);
            if (we == std::string::npos) we = words.size();
            // Empty pieces, as in "a++b", are left out.
            if (we > wp) dst->push_back(words.substr(wp, we - wp));
            wp = we + 1;
        }
    }
    all_words.insert(all_words.end(), own_words.begin(), own_words.end());
    return all_words;
}

// Applies the -unixpw list's options for name; 0 when one of them denies.
static int apply_login_opts(ClientData *cd, const char *name) {
    // Applied in order, so a later word overrides an earlier one: viewonly from "*" followed by
    // the user's fullaccess leaves the client able to act.
    for (const std::string &w : unixpw_user_opts(unixpw_list, name)) {
        if (w == "viewonly") {
            unixpw_client->viewOnly = TRUE;
            strcpy(cd->input, "-");
        } else if (w == "fullaccess") {
            unixpw_client->viewOnly = FALSE;
            strcpy(cd->input, "-");
        } else if (w.rfind("input=", 0) == 0) {
            snprintf(cd->input, sizeof(cd->input), "%s", w.c_str() + 6);
        } else if (w == "deny") {
            unixpw_client->viewOnly = TRUE;
            unixpw_deny();
            // unixpw_deny has cleared unixpw_client, so going on to the next word would use a null
            // pointer.
            return 0;
        }
    }
    return 1;
}

static int listed_after(const char *value, const char *prefix, const char *name) {
    const char *rest = value + strlen(prefix);
    // A bare "unixpw=" names nobody and matches every user; "unixpw=fred,wilma" matches those two,
    // compared as whole names.
    if (!*rest) return 1;
    std::string list = rest;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        if (list.compare(pos, end - pos, name) == 0) return 1;
        pos = end + 1;
    }
    return 0;
}

// Needs unixpw_client to be set, otherwise the whole program exits. The options, the popup
// question and the user switch come before end_login because that call clears the client.
void unixpw_accept(char *name) {
    if (!unixpw_client) {
        rfbLog("apply_opts: unixpw_client is NULL\n");
        clean_up_exit(1);
    }
    ClientData *cd = (ClientData *)unixpw_client->clientData;
    if (cd) {
        free(cd->unixname);
        cd->unixname = strdup(name);
        rfbLog("apply_opts: set unixname to: %s\n", name);
        // A deny option has closed the client already, so nothing more may be done with it.
        if (!apply_login_opts(cd, name)) return;
    } else {
        rfbLog("apply_opts: no ClientData\n");
    }
    if (!use_stunnel) ssl_helper_pid(0, -2);

    if (accept_cmd && !strncmp(accept_cmd, "popup", 5)) {
        // With a WAIT: display there is no X connection yet to show a popup on, so the client is
        // put on hold.
        if (use_dpy && !strncmp(use_dpy, "WAIT:", 5) && !dpy) {
            unixpw_client->onHold = TRUE;
        } else if (!accept_client(unixpw_client)) {
            unixpw_deny();
            return;
        }
    }

    if (started_as_root == 1 && users_list && !strncmp(users_list, "unixpw=", 7)) {
        // Both ids nonzero means root was given up already; setting 2 stops later logins from
        // trying again.
        if (getuid() && geteuid()) {
            rfbLog("unixpw_accept: unixpw= but not root\n");
            started_as_root = 2;
        } else if (listed_after(users_list, "unixpw=", name)) {
            std::string plus = std::string("+") + name;
            if (switch_user(plus.data(), 0)) {
                rfbLog("unixpw_accept switched to user: %s\n", name);
            } else {
                rfbLog("unixpw_accept failed to switch to user: %s\n", name);
            }
        } else {
            rfbLog("unixpw_accept skipping switch to user: %s\n", name);
        }
    }
    if (unixpw_login_viewonly) unixpw_client->viewOnly = TRUE;
    end_login();
    mark_rect_as_modified(0, 0, dpy_x, dpy_y, 0);
    // The screen copy still holds the blanked panel and an unchanged
    // desktop reports no damage: read it all again.
    do_copy_screen = 1;
}

// Can be called again for the same login: the message and its pause of about 2.5 seconds happen
// only the first time, and unixpw_denied makes keys typed meanwhile be dropped.
void unixpw_deny(void) {
    rfbLog("unixpw_deny: %d, %d\n", unixpw_denied, unixpw_in_progress);
    if (!unixpw_denied) {
        unixpw_denied = 1;
        draw_cell(char_row + 2, 0, "Permission denied.");
        unixpw_mark();
        for (int i = 0; i < 5; i++) {
            panel_pump(-1);
            panel_pump(-1);
            usleep(500 * 1000);
        }
    }
    // The login ends before the pump, so that a viewer arriving in it is
    // not turned away for a login that is over.
    rfbClientPtr cl = unixpw_client;
    // end_login clears unixpw_client, which is why the pointer was copied to cl first.
    if (unixpw_in_progress) end_login();
    unixpw_client = nullptr;
    if (cl) {
        // Closed here; the main loop's pump hands it to the client-gone hook.
        rfbCloseClient(cl);
        panel_pump(0);
    }
    do_copy_screen = 1;
}

// ===========================================================================
// Login checks.

int scheck(const char *str, const char *what) {
    int pw = !strcmp(what, "password");
    if (!str) {
        rfbLog("scheck: unterminated string in %s.\n", what);
        return 0;
    }
    // Reads at most 100 bytes, the size of the typing buffers, so at most 99 characters pass. Only
    // codes 32 to 126 are allowed, plus a newline in a password.
    for (int i = 0; i < 100; i++) {
        unsigned char c = (unsigned char)str[i];
        if (c == '\0') return 1;
        if ((c < 32 || c > 126) && !(pw && c == '\n')) {
            rfbLog("scheck: invalid character in %s.\n", what);
            return 0;
        }
    }
    rfbLog("scheck: unterminated string in %s.\n", what);
    return 0;
}

// "fred,wilma" admits those two and "!fred,wilma" everyone else; an unset or empty list admits
// all. "*" is a wildcard only in a list without '!'.
int unixpw_list_match(char *name) {
    if (!unixpw_list || !*unixpw_list) return 1;
    const char *list = unixpw_list;
    int negate = *list == '!';
    if (negate) list++;
    int hit = 0;
    std::string text = list;
    size_t pos = 0;
    while (pos <= text.size() && !text.empty()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(pos, end - pos);
        pos = end + 1;
        // Drops the entry's options: "fred:viewonly" is compared as "fred". With no colon, find
        // gives npos and the whole entry stays.
        entry = entry.substr(0, entry.find(':'));
        if (entry == name || (!negate && entry == "*")) {
            hit = 1;
            break;
        }
    }
    int ok = negate ? !hit : hit;
    rfbLog("unixpw_list_match: %s for '%s'\n", ok ? "OK" : "fail", name);
    return ok;
}

// Both strings screened and the user admitted by the list.
static int screened(char *name, char *password) {
    // The characters are tested first, so the name that unixpw_list_match logs is printable.
    if (!scheck(name, "username") || !scheck(password, "password")) return 0;
    return unixpw_list_match(name);
}

// An external command takes precedence over crypt, and su is used when neither is set.
int unixpw_verify(char *name, char *password) {
    const char *how;
    int ok;
    if (unixpw_cmd && *unixpw_cmd) {
        how = "cmd_verify";
        ok = cmd_verify(name, password);
    } else if (unixpw_nis) {
        how = "crypt_verify";
        ok = crypt_verify(name, password);
    } else {
        how = "su_verify";
        ok = su_verify(name, password, nullptr, nullptr, nullptr, 1);
    }
    rfbLog("unixpw_verify: %s login for '%s' %s.\n", how, name, ok ? "succeeded" : "failed");
    // Slows repeated guesses for the two methods that answer at once.
    if (!ok && strcmp(how, "su_verify") != 0) sleep(3);
    return ok;
}

// The checker reads the name and the password on a line each, "fred\nsecret\n". passwd_key already
// supplies the newline but other callers may not.
static std::string verify_input(const char *name, const char *password) {
    std::string in = std::string(name) + "\n" + password;
    if (!strchr(password, '\n')) in += "\n";
    return in;
}

// run is null for a plain login check. Otherwise it is shown to the command in RFB_UNIXPW_CMD_RUN,
// which is emptied again so that the next check does not inherit it. Only exit status 0 counts as
// success.
static int run_checker(char *name, char *password, const char *run, FILE *output) {
    if (!unixpw_cmd || !*unixpw_cmd) {
        rfbLog("cmd_verify: no -unixpw_cmd command.\n");
        return 0;
    }
    if (!screened(name, password)) return 0;
    if (run) set_env("RFB_UNIXPW_CMD_RUN", run);
    std::string in = verify_input(name, password);
    int rc = run_user_command(unixpw_cmd, unixpw_client, "cmd_verify", in.data(), (int)in.size(), output);
    std::fill(in.begin(), in.end(), '\0');
    if (run) set_env("RFB_UNIXPW_CMD_RUN", "");
    return rc == 0;
}

int cmd_verify(char *name, char *password) {
    int ok = run_checker(name, password, nullptr, nullptr);
    // The name is recorded whether or not the login succeeded, provided its characters are valid.
    if (unixpw_client && unixpw_client->clientData && name && scheck(name, "username")) {
        ClientData *cd = (ClientData *)unixpw_client->clientData;
        free(cd->username);
        cd->username = strdup(name);
    }
    return ok;
}

// On entry *n is the size of line, on return the number of bytes stored. One byte is held back for
// the NUL, so a size of 1 or less reads nothing and gives 0.
int unixpw_cmd_run(char *name, char *password, char *cmd, char *line, int *n) {
    FILE *out = tmpfile();
    if (!out) {
        rfbLog("unixpw_cmd_run tmpfile() failed.\n");
        clean_up_exit(1);
    }
    int ok = run_checker(name, password, cmd ? cmd : "", out);
    int want = n ? *n : 0;
    int got = 0;
    if (line && want > 1) {
        // The command's output has moved the file position to the end.
        rewind(out);
        got = (int)fread(line, 1, (size_t)(want - 1), out);
        line[got] = '\0';
    }
    if (n) *n = got;
    fclose(out);
    return ok;
}

int crypt_verify(char *name, char *password) {
#ifdef TAMREL_ALT
    (void)name;
    (void)password;
    return 0;
#else
    if (!screened(name, password)) return 0;
    struct passwd *pw = getpwnam(name);
    if (!pw || !pw->pw_passwd) return 0;
    // Copied because the password database functions reuse static storage.
    std::string stored = pw->pw_passwd;
    if (stored.empty()) return 0;
    // Even the shortest traditional hash has 13 characters, so something like "x" is a placeholder
    // and the shadow entry is used in its place.
    if (stored.size() < 12) {
        struct spwd *sp = getspnam(name);
        if (sp && sp->sp_pwdp) {
            stored = sp->sp_pwdp;
            if (db) fprintf(stderr, "crypt_verify: using the shadow entry.\n");
        }
    }
    size_t n = strlen(password);
    // Cuts the newline out of the caller's buffer, since it would change the hash.
    if (n && password[n - 1] == '\n') password[n - 1] = '\0';
    int ok = 0;
    if (!stored.empty()) {
        struct crypt_data cd;
        memset(&cd, 0, sizeof(cd));
        const char *h = crypt_r(password, stored.c_str(), &cd);
        // The stored hash serves as its own salt and settings, so the right password reproduces it
        // exactly. A result starting with '*' is how crypt reports failure and is not accepted.
        ok = h && *h && *h != '*' && stored == h;
        explicit_bzero(&cd, sizeof(cd));
    }
    std::fill(stored.begin(), stored.end(), '\0');
    return ok;
#endif
}

void check_unixpw_userprefs(void) {
#ifndef TAMREL_ALT
    const char *prefs = getenv("FD_USERPREFS");
    // A '/' would lead out of the home directory, so only a plain file name is accepted.
    if (!keep_unixpw_user || !keep_unixpw_opts || !prefs || strchr(prefs, '/')) return;
    struct passwd *pw = getpwnam(keep_unixpw_user);
    if (!pw || !pw->pw_dir) return;
    std::string file = std::string(pw->pw_dir) + "/" + prefs;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;

    // Read with the user's rights: a link to a file only root may read
    // must not hand its first line to the user's session.
    int fds[2];
    if (pipe(fds) != 0) {
        rfbLogPerror("pipe");
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        rfbLogPerror("fork");
        return;
    }
    if (pid == 0) {
        close(fds[0]);
        if (getuid() == 0 || geteuid() == 0) {
            // The user id goes last, since without root rights the group calls would be refused.
            if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        }
        FILE *f = fopen(file.c_str(), "r");
        if (!f) {
            // The pipe carries an int first, errno on failure or 0, and after a 0 the file's first
            // line.
            int e = errno;
            if (write(fds[1], &e, sizeof(e)) < 0) _exit(3);
            _exit(1);
        }
        int zero = 0;
        char buf[1024];
        if (write(fds[1], &zero, sizeof(zero)) < 0) _exit(3);
        if (fgets(buf, sizeof(buf), f) && write(fds[1], buf, strlen(buf)) < 0) _exit(3);
        _exit(0);
    }
    // With the parent's write end still open, the read loop would not see the end of the data.
    close(fds[1]);
    std::string got;
    char buf[1024];
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, (size_t)r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Stands if the child ended before it could report, for instance when it failed to change
    // user.
    int err = EACCES;
    if (got.size() >= sizeof(int)) memcpy(&err, got.data(), sizeof(int));
    if (got.size() < sizeof(int) || err != 0) {
        errno = err;
        rfbLog("could not read user prefs %s\n", file.c_str());
        rfbLogPerror("fopen");
        return;
    }
    std::string line = got.substr(sizeof(int), 1023);
    line = line.substr(0, line.find('\n'));
    line = line.substr(0, line.find('\r'));
    rfbLog("read user prefs %s: %s\n", file.c_str(), line.c_str());
    // A comment line counts as empty. The comma is added all the same: options "so" with line
    // "geom=800x600" give "so,geom=800x600", and with no line "so,".
    if (!line.empty() && line[0] == '#') line.clear();
    std::string opts = std::string(keep_unixpw_opts) + "," + line;
    free_secret(keep_unixpw_opts);
    keep_unixpw_opts = strdup(opts.c_str());
#endif
}

// The ids of "nobody", looked up before a fork so that the child calls
// nothing that may lock.
struct nobody_ids {
    int found = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

static nobody_ids lookup_nobody(void) {
    nobody_ids ids;
    struct passwd *pw = getpwnam("nobody");
    if (pw) {
        ids.found = 1;
        ids.uid = pw->pw_uid;
        ids.gid = pw->pw_gid;
    }
    return ids;
}

static void become(const nobody_ids &ids) {
#ifndef TAMREL_ALT
    // Failures here are silent, so a caller that depends on the change must check its ids
    // afterwards, as su_verify does.
    if (!ids.found) return;
    // The supplementary groups go first: root's would otherwise stay.
    if (setgroups(1, &ids.gid) != 0 && (getuid() == 0 || geteuid() == 0)) return;
    // The group changes while the process may still do so; after setreuid it would be refused.
    if (setregid(ids.gid, ids.gid) != 0) return;
    if (setreuid(ids.uid, ids.uid) != 0) return;
#else
    (void)ids;
#endif
}

void try_to_be_nobody(void) { become(lookup_nobody()); }

// On success *fd_p is the master side, which the caller must close, and the result points to
// slave_str. On failure *fd_p is -1 and the result null.
char *get_pty_ptmx(int *fd_p) {
    *fd_p = -1;
    static const char *const clones[] = {"/dev/ptmx", "/dev/ptm/clone", "/dev/ptc", "/dev/ptmx_bsd"};
    int fd = -1;
    for (const char *c : clones) {
        // O_NOCTTY keeps the terminal from becoming the server's own controlling terminal.
        fd = open(c, O_RDWR | O_NOCTTY);
        if (fd >= 0) break;
    }
    if (fd < 0) {
        rfbLogPerror("open /dev/ptmx");
        return nullptr;
    }
#ifdef TIOCPKT
    int off = 0;
    // In packet mode each read from the master starts with a control byte, which would upset the
    // prompt matching.
    ioctl(fd, TIOCPKT, &off);
#endif
    // The slave can be opened only after grantpt and unlockpt have both succeeded, in that order.
    if (grantpt(fd) != 0) {
        rfbLogPerror("grantpt");
        close(fd);
        return nullptr;
    }
    if (unlockpt(fd) != 0) {
        rfbLogPerror("unlockpt");
        close(fd);
        return nullptr;
    }
    const char *name = ptsname(fd);
    if (!name) {
        rfbLogPerror("ptsname");
        close(fd);
        return nullptr;
    }
    if (strlen(name) > 2048) {
        rfbLog("get_pty_ptmx: slave string length too long.\n");
        close(fd);
        return nullptr;
    }
    snprintf(slave_str, sizeof(slave_str), "%s", name);
    used_get_pty_ptmx = 1;
    *fd_p = fd;
    return slave_str;
}

// Tries the BSD pairs from ptyp0/ttyp0 to ptyzf/ttyzf, 11 letters by 16 digits or 176 pairs, and
// takes the first master that opens.
char *get_pty_loop(int *fd_p) {
    *fd_p = -1;
    for (char c = 'p'; c <= 'z'; c++) {
        for (int i = 0; i < 16; i++) {
            char master[32];
            snprintf(master, sizeof(master), "/dev/pty%c%x", c, i);
            int fd = open(master, O_RDWR | O_NOCTTY);
            if (fd < 0) continue;
            snprintf(slave_str, sizeof(slave_str), "/dev/tty%c%x", c, i);
            used_get_pty_ptmx = 0;
            *fd_p = fd;
            return slave_str;
        }
    }
    return nullptr;
}

char *get_pty(int *fd_p) { return getenv("BSD_PTY") ? get_pty_loop(fd_p) : get_pty_ptmx(fd_p); }

// Closing the master ends the exchange with su. slave_fd becomes -1 so that the descriptor is not
// closed again, and alarm_fired tells su_verify why its read stopped. Only calls permitted in a
// signal handler may be added here.
extern "C" void close_alarm(int) {
    int fd = slave_fd;
    if (fd >= 0) close(fd);
    slave_fd = -1;
    alarm_fired = 1;
}

// Pass -1 when the alarm has closed the descriptor. This also clears alarm_fired, so a caller must
// read the flag first. It does not wait for the child to finish.
static void kill_child(pid_t pid, int fd) {
    slave_fd = -1;
    alarm_fired = 0;
    if (fd >= 0) close(fd);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, WNOHANG);
}

static void arm_alarm(int secs) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = close_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART: the blocked read must return
    alarm((unsigned)secs);
}

static void disarm_alarm(void) {
    // The alarm goes off first: with the default action in place, a late SIGALRM would end the
    // whole server.
    alarm(0);
    signal(SIGALRM, SIG_DFL);
}

// One byte from the terminal; interrupted reads are retried (up to tries).
static ssize_t read_byte(int fd, char *c, int max_tries = 1 << 30) {
    for (int i = 0; i < max_tries; i++) {
        ssize_t r = read(fd, c, 1);
        // Returns 0 at end of file and -1 on error. An interruption by the timeout is not retried,
        // because the descriptor is closed by then.
        if (r >= 0 || errno != EINTR || alarm_fired) return r;
    }
    return -1;
}

// The environment of the su child: C locale, plain shell and, with
// nodisp, the display settings hidden under changed names.
static std::vector<std::string> su_environment(int nodisp) {
    std::vector<std::string> env;
    int hidden_d = 0, hidden_x = 0;
    for (char **e = environ; e && *e; e++) {
        std::string s = *e;
        if (!s.compare(0, 7, "LC_ALL=") || !s.compare(0, 5, "LANG=") || !s.compare(0, 6, "SHELL=")) continue;
        if (nodisp && !s.compare(0, 8, "DISPLAY=") && hidden_d < 3) {
            // DISPLAY becomes DISPLA_ and XAUTHORITY becomes XAUTHORIT_, so the child does not
            // find the display while the values remain readable under those names.
            s[6] = '_';
            hidden_d++;
        } else if (nodisp && !s.compare(0, 11, "XAUTHORITY=") && hidden_x < 3) {
            s[9] = '_';
            hidden_x++;
        }
        env.push_back(s);
    }
    // The C locale keeps su's prompt in English, which su_verify has to recognise.
    env.push_back("LC_ALL=C");
    env.push_back("LANG=C");
    env.push_back("SHELL=/bin/sh");
    return env;
}

// Removes a password the terminal echoed at the start of su's output. With password "secret\n",
// "secret\r\nhello" skips 6 characters and the line end, leaving "hello" and returning 5. One
// leading blank is dropped even without an echo, but line ends are dropped only after one.
int strip_su_echo(char *buf, int n, const char *password) {
    std::string p = password ? password : "";
    if (!p.empty() && p.back() == '\n') p.pop_back();
    auto begins_with_pass = [&](int at) {
        return !p.empty() && n - at >= (int)p.size() && !memcmp(buf + at, p.data(), p.size());
    };
    int skip = 0;
    bool echoed = false;
    if (begins_with_pass(0)) {
        skip = (int)p.size();
        echoed = true;
    } else if (n > 0 && buf[0] == ' ') {
        echoed = begins_with_pass(1);
        skip = echoed ? 1 + (int)p.size() : 1;
    }
    for (int k = 0; echoed && k < 4 && skip < n && (buf[skip] == '\r' || buf[skip] == '\n'); k++) skip++;
    std::fill(p.begin(), p.end(), '\0');
    memmove(buf, buf + skip, (size_t)(n - skip));
    memset(buf + (n - skip), 0, (size_t)skip);
    return n - skip;
}

// Runs su on a pseudo-terminal as an unprivileged user, types the password at its prompt and takes
// the exit status as the answer. Without cmd the program run is true, so status 0 means just that
// su accepted the login. With rbuf, *rbuf_size is the buffer size on entry and the output length
// on return.
int su_verify(char *name, char *password, char *cmd, char *rbuf, int *rbuf_size, int nodisp) {
    static int db_read = 0;
    if (!db_read) {
        db_read = 1;
        set_db();
    }
    rfbLog("su_verify: '%s' for %s.\n", name ? name : "", cmd ? "command" : "login");
    if (!screened(name, password)) return 0;
    if (name[0] == '-') {
        // su would read it as an option ("-" alone asks for root).
        rfbLog("su_verify: refusing user name beginning with '-'.\n");
        return 0;
    }
    if (no_external_cmds || !cmd_ok("unixpw")) {
        rfbLog("su_verify: cannot run external commands.\n");
        clean_up_exit(1);
    }
    const char *su = nullptr;
    if (access("/bin/su", F_OK) == 0) {
        su = "/bin/su";
    } else if (access("/usr/bin/su", F_OK) == 0) {
        su = "/usr/bin/su";
    } else {
        rfbLogPerror("existence /bin/su");
        return 0;
    }
    std::string prog;
    if (cmd && *cmd) {
        prog = cmd;
    } else if (access("/usr/bin/true", F_OK) == 0) {
        prog = "/usr/bin/true";
    } else if (access("/bin/true", F_OK) == 0) {
        prog = "/bin/true";
    } else {
        rfbLogPerror("existence /bin/true");
        return 0;
    }

    int fd = -1;
    if (!get_pty(&fd)) {
        rfbLogPerror("get_pty failed.");
        return 0;
    }
    if (fd < 0) {
        rfbLogPerror("get_pty fd < 0");
        return 0;
    }
    // Keeps the master out of programs started later by the server, which would hold the terminal
    // open.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (db) fprintf(stderr, "su_verify: su=%s prog=%s tty=%s\n", su, prog.c_str(), slave_str);

    // Everything the child needs is made before the fork.
    std::vector<std::string> env = su_environment(nodisp);
    std::vector<char *> envp;
    for (std::string &s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {"su"};
    // Without a command the line is "su fred -c /usr/bin/true"; with one it is "su - fred -c cmd",
    // which gives a login shell.
    if (cmd && *cmd) args.push_back("-");
    args.insert(args.end(), {name, "-c", prog});
    std::vector<char *> argv;
    for (std::string &s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    nobody_ids nobody = lookup_nobody();
    std::string tty = slave_str;

    pid_t pid = fork();
    if (pid < 0) {
        rfbLogPerror("fork");
        close(fd);
        return 0;
    }
    if (pid == 0) {
        // A new session has no controlling terminal, which lets TIOCSCTTY below make the slave
        // one; su asks for the password there.
        if (setsid() < 0) {
            (void)!write(2, "setsid\n", 7);
            _exit(1);
        }
        close(0);
        close(1);
        close(2);
        int sfd = open(tty.c_str(), O_RDWR);
        if (sfd < 0) _exit(1);
        dup2(sfd, 0);
        dup2(sfd, 1);
        dup2(sfd, 2);
        if (sfd > 2) close(sfd);
        // su runs the user's shell: it gets the terminal and nothing else.
        close_range(3, ~0U, 0);
        ioctl(0, TIOCSCTTY, 0);
        if (chdir("/") != 0) _exit(1);
        become(nobody);
        // su asks root for no password, so if the change to nobody did not take, any password
        // would pass.
        if (getuid() == 0 || geteuid() == 0) _exit(1);
        // Tells the parent that the terminal is set up. The parent takes this byte off before it
        // looks for the prompt.
        if (write(1, "C", 1) != 1) _exit(1);
        execve(su, argv.data(), envp.data());
        _exit(1);
    }

    // The child has its own copy of the memory after the fork, so wiping the parent's does not
    // affect it.
    for (std::string &s : env) std::fill(s.begin(), s.end(), '\0');
    // Both must be set before the alarm is armed, because the handler closes whatever slave_fd
    // names.
    slave_fd = fd;
    alarm_fired = 0;
    arm_alarm(10);
    char c = 0;
    read_byte(fd, &c, 10);
    alarm(0);
    if (alarm_fired) {
        disarm_alarm();
        kill_child(pid, -1);
        return 0;
    }

    // The prompt, white space skipped and case ignored.
    static const char want[] = "password:";
    size_t matched = 0;
    arm_alarm(10);
    while (matched < 9) {
        ssize_t r = read_byte(fd, &c);
        if (r <= 0 || alarm_fired) break;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') continue;
        if (db) fprintf(stderr, "su_verify: got '%c'\n", c);
        char lc = (char)tolower((unsigned char)c);
        // Anything other than the expected next letter ends the match: "su: unknown user" fails on
        // its first letter.
        if (lc != want[matched]) break;
        matched++;
    }
    alarm(0);
    if (matched < 9) {
        disarm_alarm();
        // Read before kill_child clears the flag. After a timeout the handler has closed fd
        // already, so it must not be closed again.
        int fd_now = alarm_fired ? -1 : fd;
        kill_child(pid, fd_now);
        return 0;
    }

    // su may print the prompt before it is ready to read, so typing starts after a pause and goes
    // one byte at a time. Eight characters and the newline take about a second.
    usleep(100 * 1000);
    for (const char *p = password; *p; p++) {
        if (write(fd, p, 1) != 1) break;
        usleep(100 * 1000);
    }

    // What su writes until it closes the terminal.
    int limit = (rbuf && rbuf_size && *rbuf_size > 0) ? *rbuf_size : 65536;
    int kept = 0;
    arm_alarm(15);
    // Emptying the terminal also keeps su from blocking on a full buffer. The read ends with 0 or
    // an error once the last holder of the slave closes it, and r <= 0 covers both.
    while (kept < limit) {
        ssize_t r = read_byte(fd, &c);
        if (r <= 0 || alarm_fired) break;
        if (rbuf && rbuf_size && *rbuf_size > 0) rbuf[kept] = c;
        kept++;
    }
    if (db) fprintf(stderr, "su_verify: drained %d bytes\n", kept);
    if (rbuf && rbuf_size && *rbuf_size > 0) {
        if (kept < *rbuf_size) rbuf[kept] = '\0';
        *rbuf_size = strip_su_echo(rbuf, kept, password);
    }
    alarm(0);
    disarm_alarm();
    // su did not finish within 15 seconds, which counts as a failed login whatever it has printed.
    if (alarm_fired) {
        kill_child(pid, -1);
        return 0;
    }
    slave_fd = -1;
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    close(fd);
    // A child killed by a signal is a failure, the same as a nonzero exit status.
    return w == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
