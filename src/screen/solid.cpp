/*
 * Paints the desktop background in one colour and later puts the old one back, either through the
 * tools of GNOME, KDE or XFCE or by changing X windows directly for CDE and the plain root window.
 * solid_bg drives this: it parses solid_str, guesses the desktop if none was named, runs the
 * matching method and remembers it, so that a restore takes the same route. Shell commands go
 * through dt_cmd or cmd_output, which both refuse to run when external commands are off. Original
 * settings and snapshots live in file-wide state and must be captured before the first colour is
 * written.
 */
#include "solid.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "connections.h"
#include "options.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "util.h"
#include "win_utils.h"
#include "xevents.h"

namespace {

// Values pasted into shell commands stand between single quotes, and a quote inside one would end
// the quoting early. Callers refuse such a value and give up instead of escaping it.
bool has_quote(const std::string &s) { return s.find('\'') != std::string::npos; }

bool raw_without_display() { return raw_fb && !dpy; }

// Takes the X lock unless this thread already holds it (callers differ).
struct x_lock_guard {
    // Decided once, at construction, so the destructor releases the lock only if this guard took
    // it. A guard made while the lock is already held does nothing at either end.
    bool took = !x11_lock_held;
    x_lock_guard() {
        if (took) X_LOCK;
    }
    ~x_lock_guard() {
        if (took) X_UNLOCK;
    }
};

// The served display's name, for DISPLAY of desktop commands.
std::string served_display() {
    // The open connection wins over the environment. With neither, the result is empty and
    // set_display_env leaves DISPLAY as it is.
    if (dpy) return DisplayString(dpy);
    const char *d = getenv("DISPLAY");
    return d ? d : "";
}

void set_display_env() {
    const std::string d = served_display();
    if (!d.empty()) set_env("DISPLAY", d.c_str());
}

// Cuts at the first newline, so "a\nb\n" gives "a". Null gives an empty string.
std::string first_line(const char *s) {
    std::string r = s ? s : "";
    const size_t nl = r.find('\n');
    if (nl != std::string::npos) r.erase(nl);
    return r;
}

// Cuts at the last newline: "true\n" gives "true", but "a\nb\n" gives "a\nb". An answer of several
// lines therefore stays that way and fails the checks in solid_xfce.
std::string upto_last_newline(const char *s) {
    std::string r = s ? s : "";
    const size_t nl = r.rfind('\n');
    if (nl != std::string::npos) r.erase(nl);
    return r;
}

// The name returned by get_user_name belongs to the caller and is freed here once copied. A null
// name becomes an empty string.
std::string user_name() {
    char *u = get_user_name();
    std::string r = u ? u : "";
    free(u);
    return r;
}

int run_dt(const std::string &cmd) { return dt_cmd((char *)cmd.c_str()); }

// The full-screen window whose mapping makes every window repaint.
Window expose_window(Window parent, bool parent_relative) {
    // Override-redirect keeps the window manager from framing or placing the window, and the two
    // storage hints ask the server not to keep what lies beneath, so uncovered windows have to
    // repaint. The window is returned unmapped; the caller maps and destroys it.
    XSetWindowAttributes swa;
    memset(&swa, 0, sizeof swa);
    swa.override_redirect = True;
    swa.backing_store = NotUseful;
    swa.save_under = False;
    unsigned long mask = CWOverrideRedirect | CWBackingStore | CWSaveUnder;
    if (parent_relative) {
        // ParentRelative demands the same depth as the parent, which the CopyFromParent depth
        // below provides.
        swa.background_pixmap = ParentRelative;
        mask |= CWBackPixmap;
    } else {
        swa.background_pixmap = None;
        mask |= CWBackPixmap;
    }
    return XCreateWindow(dpy, parent, 0, 0, (unsigned)wdpy_x, (unsigned)wdpy_y, 0, CopyFromParent, InputOutput,
                         CopyFromParent, mask, &swa);
}

// Mapping covers the whole screen and destroying uncovers it again, which sends Expose events to
// the windows beneath. This is what makes a freshly set window background visible.
void expose_and_destroy(Window w) {
    XMapWindow(dpy, w);
    XSync(dpy, False);
    XDestroyWindow(dpy, w);
    XFlush(dpy);
}

// The background a parent-relative window of parent shows, read whole.
XImage *snapshot_through(Window parent) {
    // The temporary window lies over the parent's other children and shows the parent's own
    // background, so the image holds no application windows. The first XSync makes sure it is
    // mapped before the read. The caller owns the image, which is null if XGetImage failed.
    const Window w = expose_window(parent, true);
    XMapWindow(dpy, w);
    XSync(dpy, False);
    XImage *im = XGetImage(dpy, w, 0, 0, (unsigned)wdpy_x, (unsigned)wdpy_y, AllPlanes, ZPixmap);
    XSync(dpy, False);
    XDestroyWindow(dpy, w);
    return im;
}

// Makes im the background of w and repaints w with it. im must not be null and must have the
// screen's default depth, since the pixmap is created with that depth. The image stays with the
// caller.
void put_background(Window w, XImage *im) {
    const Pixmap pm = XCreatePixmap(dpy, w, (unsigned)im->width, (unsigned)im->height,
                                    (unsigned)DefaultDepth(dpy, scr));
    const GC gc = XCreateGC(dpy, pm, 0, nullptr);
    XPutImage(dpy, pm, gc, im, 0, 0, 0, 0, (unsigned)im->width, (unsigned)im->height);
    XFreeGC(dpy, gc);
    XSetWindowBackgroundPixmap(dpy, w, pm);
    // The pixmap may be freed at once, as the server keeps what it needs for the window
    // background.
    XFreePixmap(dpy, pm);
    XClearWindow(dpy, w);
    XFlush(dpy);
}

// The colour solid_bg applied last; solid_image falls back on it when called with null.
std::string last_color;
// The root background from before the first colour was painted. It is kept after a restore and
// over colour changes, until solid_root hands it to a caller.
XImage *root_snapshot = nullptr;

// ---- GNOME.
bool gnome_read = false;
// These defaults are what a restore writes when the real settings could not be read or came back
// empty.
std::string gnome_color = "#FFFFFF", gnome_option = "stretched";

// A colour applies it, null writes the saved settings back. The prefix from dbus_session lets
// gconftool-2 reach the session bus when our own environment lacks its address; it is empty when
// not needed.
void solid_gnome(const char *color) {
    const std::string p = dbus_session();
    rfbLog("guessed dbus: %s\n", p.c_str());
    char cmd[1400];
    if (!color) {
        if (has_quote(gnome_color)) {
            rfbLog("invalid color: %s\n", gnome_color.c_str());
            return;
        }
        if (has_quote(gnome_option)) {
            rfbLog("invalid option: %s\n", gnome_option.c_str());
            return;
        }
        snprintf(cmd, sizeof cmd,
                 "%s gconftool-2 --set --type string /desktop/gnome/background/picture_options '%s'", p.c_str(),
                 gnome_option.c_str());
        run_dt(cmd);
        snprintf(cmd, sizeof cmd, "%s gconftool-2 --set --type string /desktop/gnome/background/primary_color '%s'",
                 p.c_str(), gnome_color.c_str());
        run_dt(cmd);
        return;
    }
    // Read once only, and before the first write: a second read would find our own colour and save
    // it as the original. The flag is set even when commands are forbidden, in which case the
    // defaults stay.
    if (!gnome_read) {
        gnome_read = true;
        if (cmd_ok("dt")) {
            snprintf(cmd, sizeof cmd, "%s gconftool-2 --get /desktop/gnome/background/primary_color", p.c_str());
            gnome_color = first_line(cmd_output(cmd));
            snprintf(cmd, sizeof cmd, "%s gconftool-2 --get /desktop/gnome/background/picture_options", p.c_str());
            gnome_option = first_line(cmd_output(cmd));
        }
        if (gnome_color.empty()) gnome_color = "#FFFFFF";
        if (gnome_option.empty()) gnome_option = "stretched";
    }
    if (has_quote(color)) {
        rfbLog("invalid color: %s\n", color);
        return;
    }
    snprintf(cmd, sizeof cmd, "%s gconftool-2 --set --type string /desktop/gnome/background/primary_color '%s'",
             p.c_str(), color);
    run_dt(cmd);
    // With the picture option at "none" no image covers the primary colour set just before.
    snprintf(cmd, sizeof cmd, "%s gconftool-2 --set --type string /desktop/gnome/background/picture_options '%s'",
             p.c_str(), "none");
    run_dt(cmd);
}

// ---- KDE.
void solid_kde(const char *color) {
    // Nothing is read or saved for KDE: applying sets the colour and switches the background off,
    // and restoring merely switches it on again.
    const std::string user = user_name();
    if (has_quote(user)) {
        rfbLog("invalid user: %s\n", user.c_str());
        return;
    }
    // Must come before the first dcop command, since the child processes inherit DISPLAY from this
    // environment.
    set_display_env();
    const std::string s = dcop_session();
    char cmd[1400];
    if (!color) {
        snprintf(cmd, sizeof cmd, "dcop --user '%s' %s kdesktop KBackgroundIface setBackgroundEnabled 1",
                 user.c_str(), s.c_str());
        run_dt(cmd);
        return;
    }
    if (has_quote(color)) {
        rfbLog("invalid color: %s\n", color);
        return;
    }
    snprintf(cmd, sizeof cmd, "dcop --user '%s' %s kdesktop KBackgroundIface setColor '%s' 1", user.c_str(),
             s.c_str(), color);
    run_dt(cmd);
    snprintf(cmd, sizeof cmd, "dcop --user '%s' %s kdesktop KBackgroundIface setBackgroundEnabled 0", user.c_str(),
             s.c_str());
    run_dt(cmd);
}

// ---- XFCE.
bool xfce_read = false;
// Empty means unknown, and solid_xfce then leaves that setting alone on restore.
std::string xfce_image_show, xfce_color_style;
const char *xfce_prop = "xfconf-query -v -c xfce4-desktop -p /backdrop/screen0/monitor0";

// The value goes between single quotes unchecked, so the caller must have ruled out a quote in it.
void xfce_set(const std::string &p, const char *key, const std::string &value) {
    char cmd[1400];
    snprintf(cmd, sizeof cmd, "%s %s/%s -s '%s'", p.c_str(), xfce_prop, key, value.c_str());
    run_dt(cmd);
}

void solid_xfce(const char *color) {
    const std::string p = dbus_session();
    rfbLog("guessed dbus: %s\n", p.c_str());
    if (!color) {
        if (has_quote(xfce_image_show)) {
            rfbLog("invalid image show: %s\n", xfce_image_show.c_str());
            return;
        }
        if (has_quote(xfce_color_style)) {
            rfbLog("invalid color style: %s\n", xfce_color_style.c_str());
            return;
        }
        if (!xfce_image_show.empty()) xfce_set(p, "image-show", xfce_image_show);
        if (!xfce_color_style.empty()) xfce_set(p, "color-style", xfce_color_style);
        return;
    }
    // As with GNOME, the originals are read a single time, ahead of the first change, so later
    // colours cannot overwrite them.
    if (!xfce_read) {
        xfce_read = true;
        if (cmd_ok("dt")) {
            char cmd[1400];
            snprintf(cmd, sizeof cmd, "%s %s/image-show", p.c_str(), xfce_prop);
            xfce_image_show = upto_last_newline(cmd_output(cmd));
            fprintf(stderr, "get_image_show returned: '%s'\n\n", xfce_image_show.c_str());
            snprintf(cmd, sizeof cmd, "%s %s/color-style", p.c_str(), xfce_prop);
            xfce_color_style = upto_last_newline(cmd_output(cmd));
            fprintf(stderr, "get_color_style returned: '%s'\n\n", xfce_color_style.c_str());
            // Only a plain true or false, in either case, is accepted as an original. Anything
            // else, such as an empty answer, is cleared so that it is not written back later.
            if (strcasecmp(xfce_image_show.c_str(), "true") && strcasecmp(xfce_image_show.c_str(), "false")) {
                rfbLog("unrecognized image_show, disabling.\n");
                xfce_image_show.clear();
            }
            // A style must be exactly one digit: "1" is kept, while "12" or an empty answer is
            // dropped.
            if (xfce_color_style.size() != 1 || !isdigit((unsigned char)xfce_color_style[0])) {
                rfbLog("unrecognized color_style, disabling.\n");
                xfce_color_style.clear();
            }
        }
    }
    if (has_quote(color)) {
        rfbLog("invalid color: %s\n", color);
        return;
    }
    xfce_set(p, "color-style", "0");
    xfce_set(p, "image-show", "false");
}

// ---- CDE.
struct cde_ws {
    // One CDE workspace. backdrop is the root window when no window of its own was found. A null
    // snap marks a workspace that both painting and restoring skip, so nothing is painted that
    // could not be put back.
    Window backdrop;
    XImage *snap;
};
cde_ws cde_spaces[16];
// -1 means not searched yet, 0 searched without result. solid_cde searches only while this is
// negative, so the search runs once and the snapshots stay those of the original backdrops.
int cde_count = -1;

// The True argument asks for an atom that already exists. If no client has made it, the result is
// None and nothing is created on the server.
Atom existing_atom(const char *name) { return XInternAtom(dpy, name, True); }

void cde_find_workspaces() {
    // Set first, so that each early return below records "none found". The real count is stored
    // only after the snapshots are done.
    cde_count = 0;
    const Atom motif = existing_atom("_MOTIF_WM_INFO");
    const Atom list = existing_atom("_DT_WORKSPACE_LIST");
    if (motif == None || list == None) return;
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(dpy, rootwin, motif, 0, 10, False, AnyPropertyType, &type, &format, &n, &after, &data) !=
            Success ||
        !data) {
        return;
    }
    if (format != 32 || n < 2 || after) {
        XFree(data);
        return;
    }
    // Xlib returns format 32 items as an array of longs, also where a long has 64 bits, hence the
    // cast. The second item is the window that carries the workspace properties, which is why at
    // least two were required.
    const Window cde_win = (Window)((unsigned long *)data)[1];
    XFree(data);
    data = nullptr;
    trapped_xerror = 0;
    // The window named by the property may be gone, and the default X error handler would then end
    // the program. The XSync before the old handler returns makes a pending error arrive while
    // ours is still in place.
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    const int rc = XGetWindowProperty(dpy, cde_win, list, 0, 16, False, AnyPropertyType, &type, &format, &n, &after,
                                      &data);
    XSync(dpy, False);
    XSetErrorHandler(old);
    if (rc != Success || trapped_xerror || !data) {
        trapped_xerror = 0;
        return;
    }
    XFree(data);
    // One workspace per item in the list, held to the 16 entries of cde_spaces.
    int count = (int)n;
    if (count < 0) count = 0;
    if (count > 16) count = 16;
    rfbLog("special CDE win: 0x%lx, %d workspaces\n", cde_win, count);
    for (int i = 0; i < count; i++) {
        cde_spaces[i].backdrop = rootwin;
        cde_spaces[i].snap = nullptr;
        char name[64];
        snprintf(name, sizeof name, "_DT_WORKSPACE_INFO_ws%d", i);
        const Atom info = existing_atom(name);
        if (info != None && XGetWindowProperty(dpy, cde_win, info, 0, 10000, False, AnyPropertyType, &type, &format,
                                               &n, &after, &data) == Success && data) {
            if (format == 8 && !after) {
                // The property is a run of NUL-terminated strings, and the backdrop's window id is
                // the text after the sixth NUL. With six one-letter strings, that NUL is at k = 11
                // and the "0x..." text starts at 12. Xlib adds a zero byte after the data, so
                // sscanf stops in time. If there is no id, or it is zero, the root window stays.
                int nuls = 0;
                for (unsigned long k = 0; k < n; k++) {
                    if (data[k]) continue;
                    if (++nuls == 6) {
                        unsigned long w = 0;
                        if (k + 1 < n && sscanf((char *)data + k + 1, "0x%lx", &w) == 1 && w) {
                            cde_spaces[i].backdrop = (Window)w;
                        }
                        break;
                    }
                }
            }
            XFree(data);
            data = nullptr;
        }
        const Window bd = cde_spaces[i].backdrop;
        XWindowAttributes attr;
        bool was_viewable = true;
        if (bd != rootwin) {
            // A backdrop that no longer exists is skipped with its snap still null.
            if (!valid_window(bd, &attr, 1)) continue;
            was_viewable = attr.map_state == IsViewable;
            // XGetImage needs a viewable window, and backdrops of other workspaces may be
            // unmapped. Each is mapped and raised for its snapshot, then lowered and, if it was
            // unmapped before, unmapped again.
            if (!was_viewable) XMapWindow(dpy, bd);
            XRaiseWindow(dpy, bd);
        }
        XSync(dpy, False);
        const Window w = expose_window(bd, true);
        rfbLog("snapshotting CDE backdrop ws%d 0x%lx -> 0x%lx ...\n", i, bd, w);
        XMapWindow(dpy, w);
        XSync(dpy, False);
        cde_spaces[i].snap = XGetImage(dpy, w, 0, 0, (unsigned)wdpy_x, (unsigned)wdpy_y, AllPlanes, ZPixmap);
        XSync(dpy, False);
        XDestroyWindow(dpy, w);
        if (bd != rootwin) {
            XLowerWindow(dpy, bd);
            if (!was_viewable) XUnmapWindow(dpy, bd);
        }
    }
    cde_count = count;
}

void solid_cde(const char *color) {
    if (window != rootwin) {
        rfbLog("cannot set subwin to solid color, must be rootwin\n");
        return;
    }
    // Created now but mapped only at the end, once the backgrounds are changed. The early return
    // below has to destroy it itself.
    const Window expose = expose_window(rootwin, false);
    if (color) {
        if (cde_count < 0) cde_find_workspaces();
        if (cde_count <= 0) {
            XDestroyWindow(dpy, expose);
            return;
        }
        const unsigned long pixel = get_pixel((char *)color);
        rfbLog("setting solid backgrounds...\n");
        for (int i = 0; i < cde_count; i++) {
            // This only records the new background and does not repaint; the closing
            // expose_and_destroy makes the colour appear.
            if (cde_spaces[i].snap) XSetWindowBackground(dpy, cde_spaces[i].backdrop, pixel);
        }
    } else {
        for (int i = 0; i < cde_count; i++) {
            XWindowAttributes attr;
            if (!cde_spaces[i].snap) continue;
            // A backdrop may have vanished since its snapshot was taken, so it is checked again
            // before use.
            if (cde_spaces[i].backdrop != rootwin && !valid_window(cde_spaces[i].backdrop, &attr, 1)) continue;
            rfbLog("restoring CDE ws%d snapshot to 0x%lx\n", i, cde_spaces[i].backdrop);
            put_background(cde_spaces[i].backdrop, cde_spaces[i].snap);
        }
    }
    expose_and_destroy(expose);
}

// ---- What was applied.
bool applied = false;
// The method that was used, kept because solid_str or the guess may give a different one by the
// time of the restore.
solid_desktop applied_desktop = SOLID_ROOT;
std::string applied_str;

// For this function a null colour means restore. The desktop methods share that meaning, but
// solid_root expects an empty string for it, so null is converted there.
void apply_method(solid_desktop d, const char *color) {
    switch (d) {
        case SOLID_GNOME: solid_gnome(color); break;
        case SOLID_KDE: solid_kde(color); break;
        case SOLID_CDE: solid_cde(color); break;
        case SOLID_XFCE: solid_xfce(color); break;
        default: solid_root((char *)(color ? color : "")); break;
    }
}

}  // namespace

// Splits at the first colon. "kde:#204060" gives SOLID_KDE and "#204060"; "red" gives SOLID_GUESS
// and "red"; "cde:" gives SOLID_CDE and dflt. An unknown prefix selects SOLID_ROOT and is still
// stripped from the colour.
solid_desktop solid_parse(const std::string &str, const std::string &dflt, std::string *color) {
    const size_t colon = str.find(':');
    solid_desktop d = SOLID_GUESS;
    std::string c = str;
    if (colon != std::string::npos) {
        const std::string prefix = str.substr(0, colon);
        c = str.substr(colon + 1);
        if (prefix == "gnome") d = SOLID_GNOME;
        else if (prefix == "kde") d = SOLID_KDE;
        else if (prefix == "cde") d = SOLID_CDE;
        else if (prefix == "xfce") d = SOLID_XFCE;
        else if (prefix == "guess") d = SOLID_GUESS;
        else d = SOLID_ROOT;
    }
    if (c.empty()) c = dflt;
    *color = c;
    return d;
}

// Looks for known names anywhere in the string, ignoring case, and the first match wins.
// "Metacity" gives "gnome", and a name without a match, such as "twm", gives "root".
const char *wmdt_desktop(const std::string &wmdt) {
    std::string s = wmdt;
    for (char &ch : s) ch = (char)tolower((unsigned char)ch);
    auto has = [&](const char *w) { return s.find(w) != std::string::npos; };
    if (has("xfce")) return "xfce";
    if (has("gnome") || has("metacity")) return "gnome";
    if (has("kde") || has("kwin")) return "kde";
    if (has("cde")) return "cde";
    return "root";
}

// Picks the session whose socket name fits this host and display, and returns it as a dcop option.
// The display number becomes a tag: "box.lan:10.0" loses its screen part and gives "_10", and a
// display without a colon gives "_0".
std::string dcop_pick_session(const std::string &output, const std::string &display, const std::string &host) {
    std::string dtag = display;
    const size_t dot = dtag.rfind('.');
    const size_t colon0 = dtag.rfind(':');
    // Only a dot after the last colon starts a screen number. The dot in "box.lan:10" belongs to
    // the host name and stays.
    if (dot != std::string::npos && (colon0 == std::string::npos || dot > colon0)) dtag.erase(dot);
    const size_t colon = dtag.find(':');
    if (colon != std::string::npos) dtag = "_" + dtag.substr(colon + 1);
    else dtag = "_0";
    const std::string htag = host.empty() ? "" : "_" + host + "_";
    std::string chosen;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(pos, end - pos);
        pos = end + 1;
        const size_t at = line.find(".DCOP");
        if (at == std::string::npos) continue;
        const std::string part = line.substr(at);
        if (part.find(htag) == std::string::npos) continue;
        bool exact = false;
        // A tag counts as exact only if no letter or digit follows, so "_1" does not match inside
        // "_10". Each occurrence is tried, because the tag may also turn up earlier in the line.
        for (size_t k = line.find(dtag); k != std::string::npos; k = line.find(dtag, k + 1)) {
            const size_t after = k + dtag.size();
            if (after >= line.size() || !isalnum((unsigned char)line[after])) {
                exact = true;
                break;
            }
        }
        // Without an exact match the last line that fits the host remains as second best; an exact
        // one ends the search.
        chosen = part;
        if (exact) break;
    }
    if (chosen.empty() || has_quote(chosen)) return "--all-sessions";
    return "--session '" + chosen + "'";
}

// Puts the system directories in front while a command is started: "/opt/bin" becomes
// "/usr/bin:/bin:/opt/bin". There is one saved value, so calls must come in pairs, 0 then 1; a
// second 0 in between would save the extended path as the original.
void usr_bin_path(int restore) {
    static std::string saved;
    if (!restore) {
        const char *p = getenv("PATH");
        saved = p ? p : "/usr/bin";
        set_env("PATH", ("/usr/bin:/bin:" + saved).c_str());
    } else if (!saved.empty()) {
        set_env("PATH", saved.c_str());
    }
}

// Returns 0 when there is nothing to run, 1 when commands are forbidden, and otherwise the
// command's status. It waits for the command, so long work has to be put in the background by the
// command itself.
int dt_cmd(char *cmd) {
    if (!cmd || !*cmd || raw_without_display()) return 0;
    if (no_external_cmds || !cmd_ok("dt")) {
        rfbLog("cannot run external commands in -nocmds mode:\n");
        rfbLog("   \"%s\"\n", cmd);
        rfbLog("   dt_cmd: returning 1\n");
        return 1;
    }
    if (!getenv("DISPLAY")) set_display_env();
    rfbLog("running command:\n");
    if (!quiet) fprintf(stderr, "\n  %s\n\n", cmd);
    usr_bin_path(0);
    close_exec_fds();
    int rc = system(cmd);
    usr_bin_path(1);
    // system gives a wait status with the exit code in the upper byte: exit code 3 arrives as 768
    // and becomes 3. Smaller values, including -1 for a failed start, pass unchanged.
    if (rc >= 256) rc = rc >> 8;
    return rc;
}

// Returns a static buffer that the next call overwrites, so callers copy it into a string at once.
// It is empty, not null, on failure.
char *cmd_output(char *cmd) {
    static char buf[50000];
    buf[0] = '\0';
    if (!cmd || !*cmd) return buf;
    // Reads are desktop commands too: the gate that stops dt_cmd stops them.
    if (no_external_cmds || !cmd_ok("dt")) {
        rfbLog("cannot run external commands in -nocmds mode:\n");
        rfbLog("   \"%s\"\n", cmd);
        rfbLog("   cmd_output: null string.\n");
        return buf;
    }
    rfbLog("running pipe:\n");
    if (!quiet) fprintf(stderr, "\n  %s\n\n", cmd);
    usr_bin_path(0);
    close_exec_fds();
    FILE *p = popen(cmd, "r");
    // The child got its environment when popen started it, so the path can be restored before the
    // output is read.
    usr_bin_path(1);
    if (!p) return buf;
    char line[1024];
    size_t len = 0;
    while (fgets(line, sizeof line, p)) {
        const size_t n = strlen(line);
        // A piece that does not fit is dropped, but reading goes on, so the command can finish
        // writing instead of blocking on a full pipe.
        if (len + n + 1 >= sizeof buf) continue;
        memcpy(buf + len, line, n + 1);
        len += n;
    }
    pclose(p);
    return buf;
}

unsigned long get_pixel(char *color) {
    if (!dpy) return 0;
    // On shallow displays the default colour maps straight to black, without taking a cell from
    // the small colormap.
    if (DefaultDepth(dpy, scr) <= 8 && color && !strcmp(color, solid_default)) return BlackPixel(dpy, scr);
    XColor c;
    const Colormap cm = DefaultColormap(dpy, scr);
    if (!color || !XParseColor(dpy, cm, color, &c) || !XAllocColor(dpy, cm, &c)) {
        rfbLog("error parsing/allocing color: %s\n", color ? color : "");
        return BlackPixel(dpy, scr);
    }
    return c.pixel;
}

// Three uses: a colour name paints the root window, an empty or null string restores it, and the
// pointer value 1 asks for the snapshot. Only the last returns an image, so null says nothing
// about success in the other two.
XImage *solid_root(char *color) {
    if (!dpy) return nullptr;
    x_lock_guard lock;
    if (window != rootwin) {
        rfbLog("cannot set subwin to solid color, must be rootwin\n");
        return nullptr;
    }
    // Must be tested before color is dereferenced below, as 1 is a marker and not an address.
    // Ownership of the snapshot passes to the caller, so the pointer is cleared; a later restore
    // finds none until a colour is applied again.
    if (color == (char *)1) {
        if (!root_snapshot) root_snapshot = snapshot_through(rootwin);
        XImage *im = root_snapshot;
        root_snapshot = nullptr;
        return im;
    }
    const Window expose = expose_window(rootwin, false);
    if (color && *color) {
        // Taken only if none is held. A change from one colour to another thus keeps the real
        // background and not a picture of the first colour.
        if (!root_snapshot) {
            rfbLog("snapshotting background...\n");
            root_snapshot = snapshot_through(rootwin);
            rfbLog("done.\n");
        }
        rfbLog("setting solid background...\n");
        XSetWindowBackground(dpy, rootwin, get_pixel(color));
    } else {
        if (!root_snapshot) {
            XDestroyWindow(dpy, expose);
            rfbLog("no root snapshot available.\n");
            return nullptr;
        }
        rfbLog("restoring root snapshot...\n");
        put_background(rootwin, root_snapshot);
    }
    expose_and_destroy(expose);
    return nullptr;
}

// Builds an image of the full screen size in one colour. The caller owns it. Null color means the
// last one applied, and the result is null if there was none.
XImage *solid_image(char *color) {
    if (!dpy) return nullptr;
    std::string c = color ? color : last_color;
    if (c.empty()) return nullptr;
    // The root window is read only to get an image of the right size and pixel format; the loop
    // overwrites every pixel.
    XImage *im = XGetImage(dpy, rootwin, 0, 0, (unsigned)wdpy_x, (unsigned)wdpy_y, AllPlanes, ZPixmap);
    if (!im) return nullptr;
    const unsigned long pixel = get_pixel((char *)c.c_str());
    for (int y = 0; y < im->height; y++) {
        for (int x = 0; x < im->width; x++) XPutPixel(im, x, y, pixel);
    }
    return im;
}

void solid_bg(int restore) {
    // While the process still has uid 0 and a users list is set, nothing is done, as the desktop
    // commands would run as root.
    if (started_as_root == 1 && users_list && getuid() == 0) return;
    if (raw_without_display() || !dpy) return;
    if (restore) {
        // A restore without an earlier apply does nothing, which also makes a repeated restore
        // harmless.
        if (!applied) return;
        apply_method(applied_desktop, nullptr);
        applied = false;
        return;
    }
    if (!solid_str || !*solid_str) return;
    // The same setting is not applied twice in a row. After a restore applied is false, so the
    // same string takes effect again.
    if (applied && applied_str == solid_str) return;
    std::string color;
    solid_desktop d = solid_parse(solid_str, solid_default, &color);
    if (d == SOLID_GUESS) {
        const char *g = guess_desktop();
        rfbLog("guessed desktop: %s\n", g);
        d = !strcmp(g, "gnome") ? SOLID_GNOME
            : !strcmp(g, "kde") ? SOLID_KDE
            : !strcmp(g, "cde") ? SOLID_CDE
            : !strcmp(g, "xfce") ? SOLID_XFCE
                                 : SOLID_ROOT;
    }
    last_color = color;
    apply_method(d, color.c_str());
    applied_desktop = d;
    applied_str = solid_str;
    applied = true;
}

char *guess_desktop(void) {
    static char answer[16];
    auto give = [](const char *s) {
        snprintf(answer, sizeof answer, "%s", s);
        return answer;
    };
    // A configured name overrides detection and works without a display. The string is lowercased
    // in place.
    if (wmdt_str && *wmdt_str) {
        lowercase(wmdt_str);
        return give(wmdt_desktop(wmdt_str));
    }
    if (raw_fb && !dpy) return give("root");
    if (!dpy) return give("");
    x_lock_guard lock;
    auto exists = [](const char *n) { return XInternAtom(dpy, n, True) != None; };
    const char *r = "root";
    // The existence of an atom marks a desktop, and the first match wins: with both the XFCE and
    // the Nautilus atom present the answer is "xfce". Atoms outlive the client that made them, so
    // a desktop that has quit on this server may still be reported.
    if (exists("XFCE_DESKTOP_WINDOW")) r = "xfce";
    else if (exists("_WINDOWMAKER_WM_PROTOCOLS") || exists("_WINDOWMAKER_COMMAND")) r = "root";
    else if (exists("NAUTILUS_DESKTOP_WINDOW_ID")) r = "gnome";
    else if (exists("KWIN_RUNNING") && exists("_KDE_RUNNING") && exists("KDE_DESKTOP_WINDOW")) r = "kde";
    else if (exists("_MOTIF_WM_INFO") && exists("_DT_WORKSPACE_LIST")) r = "cde";
    return give(r);
}

// Returns a prefix for shell commands that sets the session bus address. It is empty when our
// environment has the address already, as children inherit it, or when none is found. The buffer
// is static and rewritten by each call.
char *dbus_session(void) {
    static char prefix[1100];
    prefix[0] = '\0';
    const char *env = getenv("DBUS_SESSION_BUS_ADDRESS");
    if ((env && *env) || !dpy) return prefix;
    x_lock_guard lock;
    const Atom addr = XInternAtom(dpy, "_DBUS_SESSION_BUS_ADDRESS", True);
    const Atom pidatom = XInternAtom(dpy, "_DBUS_SESSION_BUS_PID", True);
    if (addr == None) return prefix;
    char value[1000];
    // The root window is asked first; its children are searched only if it gives no usable
    // address.
    get_prop(value, 999, addr, rootwin);
    if (*value && !strchr(value, '\'')) {
        snprintf(prefix, sizeof prefix, "env DBUS_SESSION_BUS_ADDRESS='%s'", value);
        return prefix;
    }
    Window r, p, *kids = nullptr;
    unsigned int nkids = 0;
    static const bool debug = getenv("TAMREL_DBUS_DEBUG") != nullptr;
    if (XQueryTree(dpy, rootwin, &r, &p, &kids, &nkids)) {
        // Starts below zero so that a window without a usable pid, scoring 0, is still better than
        // no address.
        long best = -1;
        for (unsigned int i = 0; i < nkids; i++) {
            get_prop(value, 999, addr, kids[i]);
            if (!*value || strchr(value, '\'')) continue;
            long score = 0;
            int pid = 0;
            if (pidatom != None) {
                Atom type;
                int format;
                unsigned long n = 0, after = 0;
                unsigned char *data = nullptr;
                if (XGetWindowProperty(dpy, kids[i], pidatom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                                       &data) == Success && data) {
                    if (format == 32 && n == 1) pid = (int)*(unsigned long *)data;
                    XFree(data);
                }
            }
            if (pid >= 2 && pid <= 9999999) {
                // A living process outranks any dead one: pid 1234 with a /proc entry scores
                // 10001234, while a dead 9999999 scores only 9999999. Among equals the higher pid
                // wins, and on a tie the first window stays.
                score = pid;
                char path[32];
                snprintf(path, sizeof path, "/proc/%d", pid);
                struct stat st;
                if (stat(path, &st) == 0) score += 10000000;
            }
            if (debug) fprintf(stderr, "win: 0x%lx  pid: %8d  score: %8d  str: %s\n", kids[i], pid, (int)score, value);
            if (score > best) {
                best = score;
                snprintf(prefix, sizeof prefix, "env DBUS_SESSION_BUS_ADDRESS='%s'", value);
            }
        }
        if (kids) XFree(kids);
    }
    return prefix;
}

// Returns the session option for dcop commands, or an empty string when SESSION_MANAGER is set, no
// X display is behind the raw framebuffer, or the user name is refused. The text is static and
// valid until the next call.
char *dcop_session(void) {
    static std::string result;
    result.clear();
    if (getenv("SESSION_MANAGER") || raw_without_display()) return (char *)result.c_str();
    const std::string user = user_name();
    if (has_quote(user)) {
        rfbLog("invalid user: %s\n", user.c_str());
        return (char *)result.c_str();
    }
    char cmd[512];
    snprintf(cmd, sizeof cmd, "dcop --user '%s' --list-sessions", user.c_str());
    const std::string out = cmd_output(cmd);
    // The open display comes first, then DISPLAY, then ":0", so dcop_pick_session has a display
    // number to look for.
    std::string display = dpy ? DisplayString(dpy) : "";
    if (display.empty() && getenv("DISPLAY")) display = getenv("DISPLAY");
    if (display.empty()) display = ":0";
    char *h = this_host();
    result = dcop_pick_session(out, display, h ? h : "");
    free(h);
    return (char *)result.c_str();
}

void gnome_no_animate(void) {}

// 1 while the animations are untouched, 0 once turning them off was attempted. It keeps both steps
// of kde_no_animate from running twice.
int kde_anim_state = 1;

void kde_no_animate(int restore) {
    // Keeping the animations forbids only turning them off.
    if (raw_without_display() || (!restore && ncache_keep_anims)) return;
    const std::string stars(56, '*');
    const std::string user = user_name();
    char cmd[2048];
    // The name goes into shell commands between single quotes: one with a
    // quote is refused, and a refused apply leaves nothing to restore.
    if (has_quote(user)) {
        rfbLog("invalid user: %s\n", user.c_str());
        return;
    }
    if (restore) {
        if (kde_anim_state != 0) return;
        rfbLog("\n");
        rfbLog("Restoring KDE kwinrc settings.\n");
        rfbLog("\n");
        // Makes kwin read kwinrc again. The background job started on apply has by then written
        // true back to the file, provided its roughly 15 seconds have passed.
        snprintf(cmd, sizeof cmd, "dcop --user '%s' %s kwin KWinInterface reconfigure", user.c_str(), dcop_session());
        run_dt(cmd);
        kde_anim_state = 1;
        return;
    }
    if (kde_anim_state != 1) return;
    kde_anim_state = 0;
    const std::string out = cmd_output((char *)"kreadconfig  --file kwinrc --group Windows --key AnimateMinimize");
    rfbLog("\n");
    rfbLog("%s\n", stars.c_str());
    // Already off, so nothing is written. The state stays 0 and a later restore only sends a
    // reconfigure.
    if (out.find("false") != std::string::npos) {
        rfbLog("KDE kwinrc AnimateMinimize is false. Good.\n");
        rfbLog("%s\n", stars.c_str());
        rfbLog("\n");
        return;
    }
    rfbLog("To improve the -ncache client-side caching performance\n");
    rfbLog("temporarily setting KDE kwinrc AnimateMinimize to false.\n");
    rfbLog("It will be reset for the next session or when VNC client\n");
    rfbLog("disconnects.  Or you can use the Control Center GUI to\n");
    rfbLog("change it now (toggle its setting a few times):\n");
    rfbLog("   Desktop -> Window Behavior -> Moving\n");
    rfbLog("%s\n", stars.c_str());
    rfbLog("\n");
    set_display_env();
    char reconf[1400];
    snprintf(reconf, sizeof reconf, "dcop --user '%s' %s kwin KWinInterface reconfigure", user.c_str(),
             dcop_session());
    // After 10 seconds the file is set to false and kwin told to read it; 5 seconds later the file
    // goes back to true without telling kwin. The running kwin thus keeps animations off, while a
    // new session or the restore finds true. The trailing ampersand lets dt_cmd return at once.
    snprintf(cmd, sizeof cmd, "(sleep 10; %s; %s; sleep 5; %s) &",
             "kwriteconfig --file kwinrc --group Windows --key AnimateMinimize --type bool false", reconf,
             "kwriteconfig --file kwinrc --group Windows --key AnimateMinimize --type bool true");
    run_dt(cmd);
}
