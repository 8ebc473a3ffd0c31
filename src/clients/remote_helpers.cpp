/*
 * Carries out X work for remote-control commands: moving the pointer, testing grabs, reading and
 * writing properties, describing windows, and walking the pointer over a screen edge to hand
 * control between two sides. For the hand-over, bcx_xattach_retry repeats bcx_xattach, which
 * parses its options, probes the grabs, plays the path from bcx_walk through pmove and probes
 * again to judge the outcome. The functions that touch the display take the X lock themselves.
 * Text results are allocated with strdup and belong to the caller.
 */
#include "remote_helpers.h"

#include <unistd.h>

#include <X11/Xatom.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options.h"
#include "pointer.h"
#include "tamrel_defs.h"
#include "util.h"
#include "win_utils.h"

// The number of keywords of the query being answered; owned by the
// remote-control interpreter, absent from builds without it.
extern int rc_npieces __attribute__((weak));

// Zero or negative times return at once, so a negative dt in the options just means no pause.
static void sleep_ms(int ms) {
    if (ms > 0) usleep((useconds_t)ms * 1000);
}

void pmove(int x, int y) {
    if (x < 0 || y < 0) {
        rfbLog("pmove: skipping negative x or y: %d %d\n", x, y);
        return;
    }
    rfbLog("pmove: x y: %d %d\n", x, y);
    // Called before the X lock is taken; the flush below then sends out whatever requests are
    // still buffered.
    pointer_event(0, x, y, nullptr);
    X_LOCK;
    if (dpy) XFlush(dpy);
    X_UNLOCK;
}

// Just these two statuses mean that another client is in the way; a grab refused for another
// reason, such as a window that isn't viewable, counts as not grabbed.
static int grabbed(int status) { return status == AlreadyGrabbed || status == GrabFrozen; }

// Finds out whether another client holds the pointer or keyboard by trying to grab each one. The
// results are 1 for held, 0 for not held and -1 for both when there is no display.
void grab_state(int *ptr_grabbed, int *kbd_grabbed) {
    *ptr_grabbed = *kbd_grabbed = -1;
    if (!dpy) return;
    X_LOCK;
    double t0 = dnow();
    XSync(dpy, False);
    // A probe of a grab this server holds itself (-grabkbd, -grabptr) only
    // renews it: releasing it afterwards would drop the server's own grab.
    const bool holds = grab_always || client_count > 0;
    // The window the server's own grab belongs on. A successful probe moves that grab to window,
    // so when this is the root window the grab is made again there.
    const Window held_on = grab_always ? rootwin : window;
    int st = XGrabPointer(dpy, window, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (!(grab_ptr && holds)) XUngrabPointer(dpy, CurrentTime);
    else if (st == GrabSuccess && held_on != window)
        XGrabPointer(dpy, held_on, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    double t1 = dnow();
    *ptr_grabbed = grabbed(st);
    st = XGrabKeyboard(dpy, window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (!(grab_kbd && holds)) XUngrabKeyboard(dpy, CurrentTime);
    else if (st == GrabSuccess && held_on != window)
        XGrabKeyboard(dpy, held_on, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    *kbd_grabbed = grabbed(st);
    XSync(dpy, False);
    double t2 = dnow();
    X_UNLOCK;
    // A weak symbol without a definition has a null address, so the address is tested before the
    // value is read; without it the count is 0 and the result is logged.
    int pieces = &rc_npieces ? rc_npieces : 0;
    if (pieces < 10) {
        rfbLog("grab_state: checked %d,%d in %.6f sec (%.6f %.6f)\n", *ptr_grabbed, *kbd_grabbed, t2 - t0, t1 - t0,
               t2 - t1);
    }
}

// Returns nullptr for a missing display, name or atom, or on an X error, but an empty string when
// the atom exists and the window lacks the property.
char *get_xprop(char *prop, Window win) {
    if (!dpy || !prop || !*prop) return nullptr;
    X_LOCK;
    // True means look up only: a query must not create the atom. set_xprop passes False because it
    // may introduce a new name.
    Atom atom = XInternAtom(dpy, prop, True);
    if (atom == None) {
        X_UNLOCK;
        return nullptr;
    }
    if (win == None) win = DefaultRootWindow(dpy);
    const size_t limit = 16384;
    std::string value;
    for (;;) {
        Atom type;
        int format;
        unsigned long nitems = 0, after = 0;
        unsigned char *data = nullptr;
        int st = BadImplementation;
        // The offset and length count 32-bit units, so one read brings up to 4096 bytes. For a
        // 5000-byte text the second read starts at unit 1024 and fetches the remaining 904 bytes.
        if (!x_trapped([&] { st = XGetWindowProperty(dpy, win, atom, (long)(value.size() / 4), 1024, False,
                                                    AnyPropertyType, &type, &format, &nitems, &after, &data); },
                      false)) {
            if (data) XFree(data);
            X_UNLOCK;
            return nullptr;
        }
        if (st != Success) break;
        if (!data) break;
        size_t n = nitems * (size_t)(format / 8);
        // A chunk that would pass the limit is dropped whole. A 20000-byte text thus ends after
        // four chunks, at exactly 16384 bytes.
        if (value.size() + n > limit) {
            rfbLog("get_xprop: warning: truncating large '%s' string > %d bytes.\n", prop, (int)limit);
            XFree(data);
            break;
        }
        value.append((const char *)data, n);
        XFree(data);
        // An empty chunk also ends the loop, since the offset would not advance and the same read
        // would repeat forever.
        if (after == 0 || n == 0) break;
    }
    X_UNLOCK;
    rfbLog("get_prop: read: '%s' = '%s'\n", prop, value.c_str());
    return strdup(value.c_str());
}

// Replaces the property with value as 8-bit text, without its terminating zero. A window of None
// means the root window; -1 reports failure.
int set_xprop(char *prop, Window win, char *value) {
    if (!dpy || !prop || !value) return -1;
    X_LOCK;
    Atom atom = XInternAtom(dpy, prop, False);
    if (atom == None) {
        X_UNLOCK;
        return -1;
    }
    if (win == None) win = DefaultRootWindow(dpy);
    int rc = 0;
    bool ok = x_trapped([&] { rc = XChangeProperty(dpy, win, atom, XA_STRING, 8, PropModeReplace,
                                                  (unsigned char *)value, (int)strlen(value)); },
                       true);
    X_UNLOCK;
    return ok ? rc : -1;
}

// Adds an entry unless the text would then pass 65535 characters.
static bool add_entry(std::string &out, const std::string &entry, bool comma) {
    // The comma is counted before anything is appended, so a refused entry leaves out unchanged.
    size_t add = entry.size() + (comma ? 1 : 0);
    if (out.size() + add > 65535) return false;
    if (comma) out += ",";
    out += entry;
    return true;
}

// Gives one line of attributes, or with show_children a comma-separated list of child window ids.
// A window without children yields an empty string, a bad one "Invalid".
char *wininfo(Window win, int show_children) {
    if (!dpy) return nullptr;
    if (win == None) return strdup("None");
    std::string out;
    char tmp[512];
    X_LOCK;
    XWindowAttributes attr;
    if (!valid_window(win, &attr, 1)) {
        X_UNLOCK;
        return strdup("Invalid");
    }
    if (show_children) {
        Window root_ret, parent_ret, *children = nullptr;
        unsigned int n = 0;
        Status st = 0;
        // The window can vanish after the validity check; a trapped error is treated as a failed
        // query, so the unset results are not read.
        if (!x_trapped([&] { st = XQueryTree(dpy, win, &root_ret, &parent_ret, &children, &n); }, false)) st = 0;
        if (st) {
            for (unsigned int i = 0; i < n; i++) {
                XWindowAttributes ca;
                // A child may be gone by now; "Invalid" keeps its place in the list.
                if (valid_window(children[i], &ca, 1)) snprintf(tmp, sizeof(tmp), "0x%lx", children[i]);
                else snprintf(tmp, sizeof(tmp), "Invalid");
                if (!add_entry(out, tmp, i > 0)) break;
            }
            if (children) XFree(children);
        }
    } else {
        snprintf(tmp, sizeof(tmp), "0x%lx:%dx%dx%d+%d+%d-map:%d-bw:%d-cl:%d-vis:%d-bs:%d/%d", win, attr.width,
                 attr.height, attr.depth, attr.x, attr.y, attr.map_state, attr.border_width, attr.c_class,
                 attr.visual ? (int)XVisualIDFromVisual(attr.visual) : 0, attr.backing_store, attr.save_under);
        add_entry(out, tmp, false);
    }
    X_UNLOCK;
    rfbLog("wininfo computed: %s\n", out.c_str());
    return strdup(out.c_str());
}

// ---------------------------------------------------------------------------
// The pointer hand-over.

bcx_opts parse_bcx_opts(const char *str) {
    // Words are found anywhere in the text and the first match in the order tested wins.
    // "left,M2S,shift=20" gives edge 'l', m2s 1 and shift 20; whatever isn't named keeps its
    // default.
    bcx_opts o;
    if (!str) return o;
    if (strstr(str, "up")) o.edge = 'u';
    else if (strstr(str, "down")) o.edge = 'd';
    else if (strstr(str, "left")) o.edge = 'l';
    else if (strstr(str, "right")) o.edge = 'r';
    if (strstr(str, "master_to_slave") || strstr(str, "M2S")) o.m2s = 1;
    else if (strstr(str, "slave_to_master") || strstr(str, "S2M")) o.m2s = 0;
    if (strstr(str, "nograbcheck")) o.grab_check = 0;
    if (strstr(str, "ifneeded")) o.if_needed = 1;
    const char *p;
    // sscanf leaves a field alone when no number follows the keyword.
    if ((p = strstr(str, "shift="))) sscanf(p, "shift=%d", &o.shift);
    if ((p = strstr(str, "final="))) sscanf(p, "final=%d+%d", &o.final_x, &o.final_y);
    if ((p = strstr(str, "extra_move="))) sscanf(p, "extra_move=%d+%d", &o.extra_x, &o.extra_y);
    if ((p = strstr(str, "dt="))) sscanf(p, "dt=%d", &o.dt);
    if ((p = strstr(str, "retry="))) {
        sscanf(p, "retry=%d", &o.retry);
        // Keeps the attempt count, retry + 1, at one or more.
        if (o.retry < 0) o.retry = 0;
    }
    return o;
}

// Lists the pointer positions for a hand-over at the chosen edge; shift is the distance along that
// edge. The list is empty when edge or direction is unset.
std::vector<std::pair<int, int>> bcx_walk(const bcx_opts &o, int W, int H) {
    const int s = o.shift;
    // Towards the slave, two neighbouring points on the edge are enough: right edge, 1000 wide,
    // shift 20 gives (999,20) and (999,21).
    if (o.m2s == 1) {
        switch (o.edge) {
        case 'u': return {{s, 0}, {s + 1, 0}};
        case 'd': return {{s, H - 1}, {s + 1, H - 1}};
        case 'l': return {{0, s}, {0, s + 1}};
        case 'r': return {{W - 1, s}, {W - 1, s + 1}};
        }
    } else if (o.m2s == 0) {
        // The way back steps up to the edge, jumps to one pixel short of the opposite edge, then
        // returns to one pixel short of the first. For the right edge at width 1000, x runs 997,
        // 998, 999, 999, 1, 1, 998, 998.
        switch (o.edge) {
        case 'u': return {{s, 2}, {s, 1}, {s, 0}, {s + 1, 0}, {s + 1, H - 2}, {s, H - 2}, {s, 1}, {s + 1, 1}};
        case 'd':
            return {{s, H - 3}, {s, H - 2}, {s, H - 1}, {s + 1, H - 1}, {s + 1, 1}, {s, 1}, {s, H - 2}, {s + 1, H - 2}};
        case 'l': return {{2, s}, {1, s}, {0, s}, {0, s + 1}, {W - 2, s + 1}, {W - 2, s}, {1, s}, {1, s + 1}};
        case 'r':
            return {{W - 3, s}, {W - 2, s}, {W - 1, s}, {W - 1, s + 1}, {1, s + 1}, {1, s}, {W - 2, s}, {W - 2, s + 1}};
        }
    }
    return {};
}

// Makes one hand-over attempt and reports it as text. pg_init and kg_init carry the grab state
// seen before the first attempt into later ones; negative values mean not yet probed.
char *bcx_xattach(char *str, int *pg_init, int *kg_init) {
    bcx_opts o = parse_bcx_opts(str);
    if (!o.edge) return strdup("FAIL,NO_DIRECTION_SPECIFIED");
    if (o.m2s < 0) return strdup("FAIL,NO_MODE_CHANGE_SPECIFIED");
    const char *tag = o.m2s ? "M2S" : "S2M";
    // Going to the slave should start with both grabs free and end with both held; coming back is
    // the reverse.
    const int want_init = o.m2s ? 0 : 1, want_fini = o.m2s ? 1 : 0;
    const int dt = o.dt;

    int pg = -1, kg = -1;
    if (o.grab_check) {
        int first = !(*pg_init >= 0 && *kg_init >= 0);
        if (first) {
            grab_state(&pg, &kg);
        } else {
            pg = *pg_init;
            kg = *kg_init;
        }
        if (o.if_needed && pg == want_fini && kg == want_fini) {
            rfbLog("bcx_xattach: %s grab state is already what we want, skipping moves:  %d,%d\n", tag, pg, kg);
            return strdup("DONE,GRAB_OK");
        }
        if (first) {
            // A wrong starting state gets one more look after 2 * dt ms. It doesn't stop the walk;
            // the last reading is kept for the verdict.
            if (pg != want_init || kg != want_init) {
                rfbLog("bcx_xattach: %s init grab state incorrect:  %d,%d\n", tag, pg, kg);
                sleep_ms(2 * dt);
                grab_state(&pg, &kg);
                rfbLog("bcx_xattach: slept and retried, grab is now: %d,%d\n", pg, kg);
            }
            *pg_init = pg;
            *kg_init = kg;
        }
    }

    // The way back has eight points instead of two, so its steps are quicker: with dt=40, seven
    // gaps of 20 ms against one of 40 ms.
    int pause = o.m2s ? dt : dt / 2;
    std::vector<std::pair<int, int>> walk = bcx_walk(o, dpy_x, dpy_y);
    for (size_t i = 0; i < walk.size(); i++) {
        if (i) sleep_ms(pause);
        pmove(walk[i].first, walk[i].second);
    }
    sleep_ms(dt);
    pmove(o.final_x, o.final_y);
    sleep_ms(dt);
    if (o.extra_x >= 0 && o.extra_y >= 0) {
        pmove(o.extra_x, o.extra_y);
        sleep_ms(dt);
    }
    if (!o.grab_check) return strdup("DONE");

    // Gives the other side time to take or release its grabs before they are probed.
    sleep_ms(3 * dt);
    int pf = -1, kf = -1;
    grab_state(&pf, &kf);
    if (pf != want_fini || kf != want_fini) {
        rfbLog("bcx_xattach: %s fini grab state incorrect:  %d,%d\n", tag, pf, kf);
        sleep_ms(2 * dt);
        grab_state(&pf, &kf);
        rfbLog("bcx_xattach: slept and retried, grab is now: %d,%d\n", pf, kf);
    }
    char st[128];
    snprintf(st, sizeof(st), ":%d,%d-%d,%d", pg, kg, pf, kf);
    // Logs n further probes for diagnosis; the verdict below still uses pf and kf.
    if (const char *loop = getenv("GRAB_CHECK_LOOP")) {
        rfbLog("grab st: %s\n", st);
        int n = atoi(loop);
        for (int i = 0; i < n; i++) {
            sleep_ms(dt);
            int a, b;
            grab_state(&a, &b);
            char st2[128];
            snprintf(st2, sizeof(st2), ":%d,%d-%d,%d", pg, kg, a, b);
            rfbLog("grab st: %s\n", st2);
        }
    }
    int init_ok = pg == want_init && kg == want_init;
    int fini_ok = pf == want_fini && kf == want_fini;
    if (init_ok && fini_ok) return strdup("DONE,GRAB_OK");
    rfbLog("bcx_xattach: %s grab state incorrect: %d,%d -> %d,%d\n", tag, pg, kg, pf, kf);
    // FAIL_INIT means that only the start was wrong, FAIL_FINAL only the end, plain GRAB_FAIL
    // both. The states are appended: a walk to the slave that grabbed nothing gives
    // "DONE,GRAB_FAIL_FINAL:0,0-0,0".
    const char *what = !init_ok && fini_ok ? "DONE,GRAB_FAIL_INIT" : (init_ok ? "DONE,GRAB_FAIL_FINAL" : "DONE,GRAB_FAIL");
    return strdup((std::string(what) + st).c_str());
}

// Repeats the hand-over while its final grab state is wrong, at most retry + 1 times, and returns
// the last result.
char *bcx_xattach_retry(char *str) {
    int pg = -1, kg = -1;
    bcx_opts o = parse_bcx_opts(str);
    int attempts = o.retry + 1;
    char *res = nullptr;
    for (int n = 1; n <= attempts; n++) {
        free(res);
        res = bcx_xattach(str, &pg, &kg);
        if (!res) return nullptr;
        // Tested first because this text also contains "GRAB_FAIL", which would otherwise cause a
        // retry although the end state is right.
        if (strstr(res, "GRAB_FAIL_INIT")) {
            rfbLog("bcx_xattach: failed grab check for '%s': %s.  Final state OK, not Retrying.\n", str, res);
            break;
        }
        if (!strstr(res, "GRAB_FAIL") || n == attempts) break;
        rfbLog("bcx_xattach: failed grab check for '%s': %s.  Retrying[%d]...\n", str, res, n);
        // Brings the pointer back near the middle before the next walk, at a spot that shifts with
        // n so that it differs each time.
        pointer_event(0, dpy_x / 2 + n, dpy_y / 2 + n, nullptr);
        X_LOCK;
        if (dpy) {
            XFlush(dpy);
            // The second failure waits for the server to catch up; the third also discards the
            // events queued on this connection.
            if (n == 2) XSync(dpy, False);
            else if (n == 3) XSync(dpy, True);
        }
        X_UNLOCK;
        // The waits grow from 250 ms to 800, 1200 and 1600, then stay at 2000.
        if (n == 1) sleep_ms(250);
        else if (n <= 4) sleep_ms(n * 400);
        else sleep_ms(2000);
    }
    return res;
}
