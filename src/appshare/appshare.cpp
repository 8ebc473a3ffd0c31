/*
 * Shares chosen applications by watching their X windows and calling launch() when one becomes
 * viewable and stop() when it is unmapped or goes away. The main function reads the options, may
 * fork a ticker child, opens the display, fills the application, window and client tables, and
 * then enters an event loop that does not return. X events add and drop table entries, and once
 * the queue is empty an update pass compares every entry with the window's real map state. A
 * window counts as part of an application when the client bits of its id match, so the mask must
 * be set before the tables are filled.
 */
#include "appshare.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <rfb/rfb.h>
#include <vector>

#include "appshare_state.h"
#include "tamrel_defs.h"
#include "util.h"
#include "win_utils.h"

namespace appshare {

// A zero entry is a free slot. The same index in state[] tells whether launch() was called for the
// window (1) or not (0), so both arrays change together.
Window watch[WMAX];
int state[WMAX];
// Main window of each tracked application, zero for a free slot; one entry stands for all windows
// of the same client.
Window apps[AMAX];
std::string clients[CMAX];

unsigned long cmask = 0x1fe00000;
// Number of levels below the root window that the search for related windows looks at.
int tree_depth = 3;
int skip_menus = 1;
int exit_no_app_win = 1;
int use_forever = 1;
// Seconds between two writes of the ticker child.
double helper_delay = 0.5;
std::string control;
int shell = 0;
std::string connect_to;
bool have_connect = false;
std::string id_list;
bool have_id = false;
std::string tamrel_args;
std::string id_opt = "-id";
std::string tamrel;
std::string trackdir = "unset";
std::string cmd_atom_str = "TAMREL_APPSHARE_COMMAND";
std::string ticker_atom_str = "TAMREL_APPSHARE_TICKER";
std::string unique_tag;
pid_t helper_pid = 0, parent_pid = 0;
int appshare_debug = 0;
double start_time = 0.0;
int last_event_type = 0;
Display *adpy = nullptr;
Window root = None;
XWindowAttributes attr;
Atom cmd_atom = None;
bool prompt_eof = false;

namespace {

std::string display_name;
// PropertyNotify events seen for the command property since the last pass; monitor() clears it.
int prop_count = 0;
// Self-pipe: on_signal() writes to end 1 and wait_for_input() polls end 0. It holds -1 until the
// pipe exists.
int sig_pipe[2] = {-1, -1};
volatile sig_atomic_t got_signal = 0;
// Set by trap_handler(). A caller clears it, makes its request, calls XSync() and then reads it.
bool trapped = false;

void vprint(FILE *f, const char *fmt, va_list ap) {
    vfprintf(f, fmt, ap);
    fflush(f);
}

}  // namespace

void out(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint(stdout, fmt, ap);
    va_end(ap);
}

void err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint(stderr, fmt, ap);
    va_end(ap);
}

double now(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

// An explicit mask wins over a bit count, and without either the default applies. A count of 8
// gives 0xff << 21 = 0x1fe00000, the same as the default; 10 gives 0x3ff << 19 = 0x1ff80000.
unsigned long client_mask_from(const char *mask_env, const char *bits_env) {
    const unsigned long dflt = 0x1fe00000;
    if (mask_env) {
        unsigned long m = 0;
        // The text needs its 0x prefix: "1fe00000" does not match and yields the default.
        return sscanf(mask_env, "0x%lx", &m) == 1 ? m : dflt;
    }
    if (bits_env) {
        int n = atoi(bits_env);
        // Ids have 29 bits: a width outside 1..29 would shift by a negative count.
        if (n < 1 || n >= 30) n = 8;
        return ((1UL << n) - 1) << (29 - n);
    }
    return dflt;
}

// Tells whether the first rectangle lies in the second. The left, top and right edges may touch
// but the bottom may not, so two windows of equal geometry are not inside each other.
bool inside_rect(int x, int y, int w, int h, int X, int Y, int W, int H) {
    return x >= X && y >= Y && x + w <= X + W && y + h < Y + H;
}

// ---- options ----

namespace {

// One command line word. If value is set, the next argument is consumed and handed to act;
// otherwise act gets null. A nonzero result from act ends the parsing and becomes its result.
struct opt_row {
    const char *word;
    bool value;
    std::function<int(const char *word, const char *val, std::string *msg)> act;
};

const std::vector<opt_row> &opt_table() {
    static const std::vector<opt_row> rows = {
        {"-h", false, [](const char *, const char *, std::string *m) { *m = usage_text(); return 2; }},
        {"-help", false, [](const char *, const char *, std::string *m) { *m = usage_text(); return 2; }},
        {"-id", true, [](const char *w, const char *v, std::string *) { id_list = v; have_id = true; id_opt = w; return 0; }},
        {"-sid", true, [](const char *w, const char *v, std::string *) { id_list = v; have_id = true; id_opt = w; return 0; }},
        {"-connect", true, [](const char *, const char *v, std::string *) { connect_to = v; have_connect = true; return 0; }},
        {"-connect_or_exit", true, [](const char *, const char *v, std::string *) { connect_to = v; have_connect = true; return 0; }},
        {"-coe", true, [](const char *, const char *v, std::string *) { connect_to = v; have_connect = true; return 0; }},
        {"-control", true, [](const char *, const char *v, std::string *) {
             control = v;
             // "shell" is short for internal control plus the prompt; storing "internal" here lets
             // the later check for -shell pass.
             if (control == "shell") {
                 shell = 1;
                 control = "internal";
             }
             return 0;
         }},
        {"-trackdir", true, [](const char *, const char *v, std::string *) { trackdir = v; return 0; }},
        {"-display", true, [](const char *, const char *v, std::string *) { display_name = v; set_env("DISPLAY", v); return 0; }},
        {"-delay", true, [](const char *, const char *v, std::string *) { helper_delay = atof(v); return 0; }},
        {"-args", true, [](const char *, const char *v, std::string *) { tamrel_args = v; return 0; }},
        {"-env", true, [](const char *, const char *v, std::string *) {
             // setenv keeps its own copy; VAR alone removes VAR, as putenv does.
             const char *eq = strchr(v, '=');
             // Splits at the first equals sign, so A=b=c sets A to "b=c".
             if (eq) {
                 setenv(std::string(v, eq).c_str(), eq + 1, 1);
             } else {
                 unsetenv(v);
             }
             return 0;
         }},
        {"-debug", false, [](const char *, const char *, std::string *) { appshare_debug++; return 0; }},
        {"-showmenus", false, [](const char *, const char *, std::string *) { skip_menus = 0; return 0; }},
        {"-noexit", false, [](const char *, const char *, std::string *) { exit_no_app_win = 0; return 0; }},
        {"-shell", false, [](const char *, const char *, std::string *) { shell = 1; return 0; }},
        {"-nocmds", false, [](const char *w, const char *, std::string *) { err("ignoring %s in -appshare mode.\n", w); return 0; }},
        {"-safer", false, [](const char *w, const char *, std::string *) { err("ignoring %s in -appshare mode.\n", w); return 0; }},
        {"-appshare", false, [](const char *, const char *, std::string *) { return 0; }},
    };
    return rows;
}

}  // namespace

// Restores the defaults of the settings and empties the tables, so that a new run does not inherit
// values from an earlier one.
void reset_settings(void) {
    for (int i = 0; i < WMAX; i++) watch[i] = 0, state[i] = 0;
    for (auto &a : apps) a = 0;
    for (auto &c : clients) c.clear();
    cmask = 0x1fe00000;
    tree_depth = 3;
    skip_menus = 1;
    exit_no_app_win = 1;
    use_forever = 1;
    helper_delay = 0.5;
    control.clear();
    shell = 0;
    connect_to.clear();
    have_connect = false;
    id_list.clear();
    have_id = false;
    tamrel_args.clear();
    id_opt = "-id";
    trackdir = "unset";
    display_name.clear();
    appshare_debug = 0;
}

// Returns 0 when all words were accepted, 1 for an error and 2 for a help request, the last two
// with text in msg. Options before the failing word have already taken effect.
int parse_options(int argc, char **argv, std::string *msg) {
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        // Accepts --id as -id; the error text below still quotes the word as it was typed.
        if (w[0] == '-' && w[1] == '-') w++;
        const opt_row *row = nullptr;
        for (auto &r : opt_table()) {
            if (!strcmp(r.word, w)) {
                row = &r;
                break;
            }
        }
        if (!row) {
            *msg = std::string("unrecognized 'tamrel -appshare' option: ") + argv[i] + "\n";
            return 1;
        }
        const char *val = nullptr;
        if (row->value) {
            if (i + 1 >= argc) {
                // The three -connect spellings share one message.
                const char *name = row->word;
                if (!strcmp(name, "-connect_or_exit") || !strcmp(name, "-coe")) name = "-connect";
                *msg = std::string("no ") + name + " value supplied\n";
                return 1;
            }
            // The next word is taken whatever it looks like: "-id -debug" makes "-debug" the
            // window list.
            val = argv[++i];
        }
        // Passes the table's spelling, so id_opt holds a single dash even when the user typed two.
        int rc = row->act(row->word, val, msg);
        if (rc) return rc;
    }
    return 0;
}

// ---- windows and applications ----

namespace {

// Other clients can destroy a window at any moment, and Xlib's default handler would end the
// process on the resulting error. This one records it and lets the caller go on.
int trap_handler(Display *, XErrorEvent *) {
    trapped = true;
    return 0;
}

int io_error_handler(Display *) {
    // The display is gone: nothing more can be watched.
    err("appshare: lost the X display.\n");
    // The ticker is stopped here because _exit() runs no exit handlers.
    kill_helper_pid();
    _exit(1);
}

}  // namespace

// Compares just the client bits. With the default mask 0x04a00007 and 0x04a00123 differ by 0x124,
// outside the mask, so they match; 0x04c00001 differs from both inside it.
bool same_app(Window a, Window b) { return ((a ^ b) & cmask) == 0; }

bool ours(Window win) {
    for (Window a : apps) {
        if (a && same_app(a, win)) return true;
    }
    return false;
}

// Also finds free slots: find_win(0) gives the first zero entry, or -1 when the table is full.
int find_win(Window win) {
    for (int i = 0; i < WMAX; i++) {
        if (watch[i] == win) return i;
    }
    return -1;
}

// True just for the main window itself, while ours() accepts any window of the same client.
static bool is_app(Window win) {
    for (Window a : apps) {
        if (a && a == win) return true;
    }
    return false;
}

// Leaves its result in the shared attr, which the next call overwrites: read or copy what you need
// before calling anything that uses it, such as check_inside().
int win_attr(Window win) {
    trapped = false;
    Status ok = XGetWindowAttributes(adpy, win, &attr);
    XSync(adpy, False);
    return ok && !trapped;
}

// Gives the window's top left corner in root coordinates, so windows with different parents can be
// compared.
int get_xy(Window win, int *x, int *y) {
    trapped = false;
    Window child;
    Bool ok = XTranslateCoordinates(adpy, win, root, 0, 0, x, y, &child);
    XSync(adpy, False);
    return ok && !trapped;
}

std::string get_wm_name(Window win) {
    trapped = false;
    char *name = nullptr;
    XFetchName(adpy, win, &name);
    XSync(adpy, False);
    std::string s = (name && !trapped) ? name : "unknown";
    if (name) XFree(name);
    return s;
}

// The parent is meaningful only if ok comes back true, since the window may have gone before the
// query.
static Window get_parent(Window win, bool *ok) {
    trapped = false;
    Window r = None, parent = None, *kids = nullptr;
    unsigned int n = 0;
    Status st = XQueryTree(adpy, win, &r, &parent, &kids, &n);
    XSync(adpy, False);
    if (kids) XFree(kids);
    *ok = st && !trapped;
    return parent;
}

Window parse_win(const char *str) {
    static double last_pick = 0.0;
    if (!str) return 0;
    if (!strcmp(str, "pick") || !strcmp(str, "p")) {
        double t = now();
        // Limits repeated picks once 15 seconds have passed since the start. With a start at 100,
        // a pick at 120 works, one at 121 returns 0 and one at 122.5 works again. Earlier picks
        // are not limited, so several can follow each other in the start-up list.
        if (t > start_time + 15.0 && t < last_pick + 2.0) return 0;
        last_pick = t;
        unsigned long w = 0;
        if (!pick_windowid(&w) || !w) {
            err("parse_win: bad window pick.\n");
            return 0;
        }
        if (w == root) {
            err("parse_win: ignoring pick of rootwin 0x%lx.\n", w);
            return 0;
        }
        return w;
    }
    unsigned long w = 0;
    if (!scan_hexdec(str, &w)) return 0;
    return w;
}

// Returns the slot, the existing one for a window already watched, or -1 when the table is full.
// It launches nothing: state 0 leaves that to the next update().
int add_win(Window win) {
    int slot = find_win(win);
    if (slot >= 0) {
        if (appshare_debug) err("already watching window: 0x%lx\n", win);
        return slot;
    }
    slot = find_win(0);
    if (slot < 0) {
        err("ran out of slots for window: 0x%lx\n", win);
        return -1;
    }
    watch[slot] = win;
    state[slot] = 0;
    if (appshare_debug) err("watching: 0x%lx at %d\n", win, slot);
    trapped = false;
    // If the window is already gone, the error is trapped and the entry stays until update() fails
    // to read its attributes and drops it.
    XSelectInput(adpy, win, SubstructureNotifyMask);
    XSync(adpy, False);
    return slot;
}

// Clears the table entry but does not call stop(); callers that may have launched the window do
// that first.
void delete_win(Window win) {
    for (int i = 0; i < WMAX; i++) {
        if (watch[i] == win) {
            if (appshare_debug) err("deleting: 0x%lx at %d\n", win, i);
            watch[i] = 0;
            state[i] = 0;
        }
    }
}

// Adds the related windows on one level, then descends. With a depth of 3 starting at the root it
// sees children, grandchildren and great-grandchildren. A window that vanishes during the search
// just ends its own branch.
static void recurse_search(int level, int level_max, Window top, Window app, int *count) {
    if (level >= level_max) return;
    trapped = false;
    Window r = None, parent = None, *kids = nullptr;
    unsigned int n = 0;
    Status st = XQueryTree(adpy, top, &r, &parent, &kids, &n);
    XSync(adpy, False);
    if (!st || trapped) {
        if (kids) XFree(kids);
        return;
    }
    // Copied so that Xlib's list is freed before the recursion; with no children both pointers are
    // null and the vector is empty.
    std::vector<Window> list(kids, kids + n);
    if (kids) XFree(kids);
    for (Window w : list) {
        if (find_win(w) < 0 && ours(w) && w != app) {
            if (add_win(w) >= 0) (*count)++;
        }
    }
    for (Window w : list) {
        // Goes down only through foreign windows, such as a window manager's frames. Inner windows
        // of the application itself are not watched separately.
        if (!ours(w)) recurse_search(level + 1, level_max, w, app, count);
    }
}

// Refuses a second window of a client already tracked, because ours() matches every window of that
// client through the first entry.
void add_app(Window app) {
    for (Window a : apps) {
        if (!a) continue;
        if (a == app) {
            err("already tracking app: 0x%lx\n", app);
            return;
        }
        if (same_app(a, app)) {
            err("already tracking app: 0x%lx via 0x%lx\n", app, a);
            return;
        }
    }
    int slot = -1;
    for (int i = 0; i < AMAX; i++) {
        if (!apps[i]) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        err("ran out of app slots.\n");
        return;
    }
    apps[slot] = app;
    // The main window goes in first; the search then skips it and counts only the others.
    add_win(app);
    int count = 0;
    recurse_search(0, tree_depth, root, app, &count);
    err("tracking %d windows related to app window 0x%lx\n", count, app);
}

// Any window of the client will do as the argument, since matching goes by client bits in both
// tables.
void del_app(Window app) {
    for (int i = 0; i < WMAX; i++) {
        Window w = watch[i];
        if (w && same_app(w, app)) {
            stop(w);
            delete_win(w);
        }
    }
    for (auto &a : apps) {
        if (a && same_app(a, app)) a = 0;
    }
}

// Returns the launched window that encloses win, or 0. A menu of 200x300 at 50,60 lies inside a
// launched 800x600 window at 0,0 and gives that window.
Window check_inside(Window win) {
    if (!win_attr(win)) return 0;
    // Copied now because win_attr(c) in the loop overwrites attr.
    int w = attr.width, h = attr.height, x = 0, y = 0;
    if (!get_xy(win, &x, &y)) return 0;
    for (int i = 0; i < WMAX; i++) {
        Window c = watch[i];
        // Windows that are not launched cannot hide another one, as nothing is showing their
        // contents.
        if (!c || state[i] != 1 || c == win) continue;
        int X = 0, Y = 0;
        if (!win_attr(c) || !get_xy(c, &X, &Y)) continue;
        if (inside_rect(x, y, w, h, X, Y, attr.width, attr.height)) return c;
    }
    return 0;
}

// Ends the program with status 1, stopping the ticker first so that it does not run on.
void exiter(const char *msg) {
    err("%s", msg);
    kill_helper_pid();
    exit(1);
}

// ---- the ticker child ----

namespace {

// Forks a child that keeps rewriting a property on the root window. Only the parent returns; if
// the fork fails, it goes on without a ticker and helper_pid stays 0.
void be_helper_pid(void) {
    parent_pid = getpid();
    // Text still buffered at the fork would otherwise be printed by both processes.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid > 0) {
        helper_pid = pid;
        return;
    }
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    Display *d = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!d) _exit(1);
    Atom a = XInternAtom(d, ticker_atom_str.c_str(), False);
    Window r = DefaultRootWindow(d);
    // 0.5 becomes 500 ms; 0.01 would be 10 ms and is raised to 50, so the child never spins.
    int ms = (int)(helper_delay * 1000);
    if (ms < 50) ms = 50;
    double last_check = 0.0;
    for (int cnt = 0;; cnt++) {
        char text[64];
        snprintf(text, sizeof text, "HELPER_CNT_%08d", cnt);
        // The write raises a PropertyNotify in the parent, which wakes its poll() and leads to an
        // update() even when no window event arrives.
        XChangeProperty(d, r, a, XA_STRING, 8, PropModeReplace, (unsigned char *)text, (int)strlen(text));
        XFlush(d);
        usleep((useconds_t)ms * 1000);
        double t = now();
        if (t > last_check + 1.0) {
            last_check = t;
            // Signal 0 delivers nothing and only tests that the process exists. The child thus
            // ends by itself if the parent died without stopping it.
            if (kill(parent_pid, 0) != 0) {
                fprintf(stderr, "be_helper_pid: parent %d is gone.\n", (int)parent_pid);
                _exit(0);
            }
        }
    }
}

// Does only what is allowed in a signal handler. The byte in the pipe covers a signal that lands
// between the test of got_signal and poll(), which would otherwise sleep on.
void on_signal(int sig) {
    got_signal = sig;
    if (sig_pipe[1] >= 0) {
        char c = 1;
        ssize_t n = write(sig_pipe[1], &c, 1);
        (void)n;
    }
}

const char *event_name(int type) {
    static const char *names[] = {"", "", "KeyPress", "KeyRelease", "ButtonPress", "ButtonRelease",
                                  "MotionNotify", "EnterNotify", "LeaveNotify", "FocusIn", "FocusOut",
                                  "KeymapNotify", "Expose", "GraphicsExpose", "NoExpose", "VisibilityNotify",
                                  "CreateNotify", "DestroyNotify", "UnmapNotify", "MapNotify", "MapRequest",
                                  "ReparentNotify", "ConfigureNotify", "ConfigureRequest", "GravityNotify",
                                  "ResizeRequest", "CirculateNotify", "CirculateRequest", "PropertyNotify",
                                  "SelectionClear", "SelectionRequest", "SelectionNotify", "ColormapNotify",
                                  "ClientMessage", "MappingNotify"};
    // Extension events have numbers beyond the core names and would index past the array.
    if (type < 0 || type >= (int)(sizeof names / sizeof names[0])) return "Unknown";
    return names[type];
}

// ---- the update pass and the event loop ----

void update(void) {
    // With an external control channel, a zero result from process_channels() skips the window
    // pass this time.
    if (!control.empty() && control != "internal") {
        if (!process_channels()) return;
    }
    int app_count = 0;
    for (int i = 0; i < WMAX; i++) {
        Window w = watch[i];
        if (!w) continue;
        // The window no longer exists, so its viewers are stopped before the entry goes.
        if (!win_attr(w)) {
            stop(w);
            delete_win(w);
            continue;
        }
        if (is_app(w)) app_count++;
        // Both map_state tests read attr as filled for this window, so they must come before
        // check_inside().
        if (state[i] == 1 && attr.map_state != IsViewable) {
            stop(w);
            state[i] = 0;
        } else if (state[i] == 0 && attr.map_state == IsViewable) {
            Window in = skip_menus ? check_inside(w) : 0;
            if (in) {
                if (appshare_debug) err("skip_menus: window 0x%lx is inside of 0x%lx, not tracking it.\n", w, in);
                // The window leaves the table instead of being tested on each pass; a later
                // MapNotify can bring it back.
                delete_win(w);
                continue;
            }
            launch(w);
            state[i] = 1;
        }
    }
    // Counts main windows only: leftover dialogs of the application do not keep the program
    // running unless -noexit was given.
    if (!app_count && exit_no_app_win) {
        for (Window a : apps) {
            if (a) out("main application window is gone: 0x%lx\n", a);
        }
        appshare_cleanup(0);
    }
}

void stop_and_forget(Window w) {
    stop(w);
    delete_win(w);
}

// Keeps the tables in step with the server. It stops windows at once but launches none; that waits
// for update(), when the burst of events is over.
void handle_event(XEvent &ev) {
    switch (ev.type) {
    case CreateNotify: {
        Window w = ev.xcreatewindow.window;
        // Watched windows report the creation of their children too; the parent test keeps those
        // inner windows out.
        if (ev.xcreatewindow.parent == root && ours(w)) {
            // An entry with this id belongs to an earlier window whose id was used again, so it is
            // dropped and the new one starts with state 0.
            if (find_win(w) >= 0) stop_and_forget(w);
            add_win(w);
        }
        break;
    }
    case DestroyNotify:
        if (ours(ev.xdestroywindow.window)) stop_and_forget(ev.xdestroywindow.window);
        break;
    case UnmapNotify: {
        Window w = ev.xunmap.window;
        int slot = find_win(w);
        if (ours(w) && slot >= 0) {
            stop(w);
            // The slot is kept, so mapping the window again launches it on the next pass.
            state[slot] = 0;
        }
        break;
    }
    case MapNotify: {
        Window w = ev.xmap.window;
        // Picks up windows not in the table, for instance one that update() dropped for lying
        // inside another. The parent is asked from the server, and only top-level windows are
        // added.
        if (ours(w) && find_win(w) < 0 && win_attr(w)) {
            bool ok = false;
            Window parent = get_parent(w, &ok);
            if (ok && parent == root) add_win(w);
        }
        break;
    }
    case ReparentNotify:
        // A window moved into another window of tracked applications becomes an inner part and is
        // dropped. Moving into a window manager's frame has a foreign parent and changes nothing.
        if (ours(ev.xreparent.window) && ours(ev.xreparent.parent)) stop_and_forget(ev.xreparent.window);
        break;
    case PropertyNotify:
        if (cmd_atom != None && ev.xproperty.atom == cmd_atom) prop_count++;
        break;
    default:
        break;
    }
}

// Waits until an X event is queued, a signal came or (in shell mode) the
// prompt has input; runs the clean-up for a signal.
void wait_for_input(bool *stdin_ready) {
    *stdin_ready = false;
    for (;;) {
        if (got_signal) appshare_cleanup(got_signal);
        // Xlib may already have read events into its own queue, which poll() on the socket would
        // not show.
        if (XPending(adpy)) return;
        struct pollfd p[3];
        int n = 0;
        p[n++] = {ConnectionNumber(adpy), POLLIN, 0};
        // If the pipe could not be made, the descriptor is -1 and poll() ignores it.
        p[n++] = {sig_pipe[0], POLLIN, 0};
        if (shell && !prompt_eof) p[n++] = {0, POLLIN, 0};
        int rc = poll(p, (nfds_t)n, -1);
        if (rc < 0 && errno != EINTR) return;
        // An interrupted poll() starts the loop again, where got_signal is tested.
        if (rc <= 0) continue;
        if (p[1].revents) {
            char buf[16];
            // Empties the pipe; a byte left behind would make each later poll() return at once.
            ssize_t r = read(sig_pipe[0], buf, sizeof buf);
            (void)r;
        }
        if (n == 3 && p[2].revents) {
            // A hang-up without data means the prompt's input has ended. Polling it further would
            // return at once each time, so it is left out from now on.
            if (p[2].revents & (POLLHUP | POLLERR | POLLNVAL) && !(p[2].revents & POLLIN)) prompt_eof = true;
            *stdin_ready = true;
            return;
        }
        if (p[0].revents) return;
    }
}

[[noreturn]] void monitor(void) {
    for (;;) {
        // Queued events are handled first, so a burst of them costs one pass over the windows
        // rather than one each.
        if (!XPending(adpy)) {
            update();
            if (prop_count) handle_prop_cmd();
            if (shell) handle_shell();
            prop_count = 0;
        }
        bool stdin_ready = false;
        wait_for_input(&stdin_ready);
        // Only the prompt has input: go back for handle_shell(), since XNextEvent() would block
        // with an empty queue.
        if (stdin_ready && !XPending(adpy)) continue;
        XEvent ev;
        XNextEvent(adpy, &ev);
        last_event_type = ev.type;
        if (appshare_debug) err("  %8.2f  0x%08lx : %s\n", now() - start_time, ev.xany.window, event_name(ev.type));
        handle_event(ev);
    }
}

// An unset variable leaves the value alone; text that is not a number gives 0.
void env_int(const char *name, int *var) {
    if (const char *s = getenv(name)) *var = atoi(s);
}

void env_str(const char *name, std::string *var) {
    if (const char *s = getenv(name)) *var = s;
}

}  // namespace

}  // namespace appshare

int appshare_main(int argc, char **argv) {
    using namespace appshare;
    reset_settings();
    tamrel = argc > 0 ? argv[0] : "tamrel";

    std::string msg;
    int rc = parse_options(argc, argv, &msg);
    if (rc == 2) {
        fputs(msg.c_str(), stdout);
        fflush(stdout);
        exit(0);
    }
    if (rc) exiter(msg.c_str());

    // Read after the options, so the variable overrides -debug, and before the fork, so the child
    // knows the ticker's property name.
    env_int("TAMREL_APPSHARE_DEBUG", &appshare_debug);
    env_str("TAMREL_APPSHARE_COMMAND_PROPNAME", &cmd_atom_str);
    env_str("TAMREL_APPSHARE_TICKER_PROPNAME", &ticker_atom_str);

    if (shell && control != "internal") exiter("mode -shell requires '-control internal'\n");

    // Without -connect, the control file supplies the first viewers. Lines "a:0", "# note" and
    // "b:1" give "a:0,b:1"; a file that cannot be opened is passed over.
    if (!have_connect && !control.empty() && control != "internal") {
        if (FILE *f = fopen(control.c_str(), "r")) {
            char line[1024];
            while (fgets(line, sizeof line, f)) {
                char *p = line;
                while (*p == ' ' || *p == '\t') p++;
                p[strcspn(p, "\r\n")] = '\0';
                // Comments, empty lines and commands name no viewer.
                if (*p == '#' || !*p || !strncmp(p, "cmd=", 4)) continue;
                if (!connect_to.empty()) connect_to += ",";
                connect_to += p;
            }
            fclose(f);
            err("set -connect to: %s\n", connect_to.c_str());
        }
    }

    // Must come before XOpenDisplay(): the child opens its own connection, and two processes
    // sharing one would garble the protocol.
    if (!control.empty()) be_helper_pid();

    XSetErrorHandler(trap_handler);
    XSetIOErrorHandler(io_error_handler);
    adpy = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!adpy) exiter("cannot open display\n");
    dpy = adpy;  // the shared property helpers work on the program's display
    root = DefaultRootWindow(adpy);
    // Property changes are requested only with a ticker running, since without it they would wake
    // the loop for nothing.
    XSelectInput(adpy, root, SubstructureNotifyMask | (helper_pid > 0 ? PropertyChangeMask : 0));
    cmd_atom = XInternAtom(adpy, cmd_atom_str.c_str(), False);
    // Needed before the first ours() or add_app() below, which compare ids through this mask.
    cmask = client_mask_from(getenv("TAMREL_APPSHARE_CLIENT_MASK"), getenv("TAMREL_APPSHARE_CLIENT_BITS"));
    err("client_mask: 0x%08lx\n", cmask);

    char tag[101];
    snprintf(tag, sizeof tag, "TAMREL_APPSHARE_TAG=%d-tag", (int)getpid());
    unique_tag = tag;
    start_time = now();

    if (!have_id) exiter("no -id/-sid window specified.\n");
    std::vector<std::string> items;
    {
        size_t pos = 0;
        // Empty parts are kept: "0x1,,0x2" gives three items, and all three count against the
        // limit below.
        for (;;) {
            size_t c = id_list.find(',', pos);
            items.push_back(id_list.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
            if (c == std::string::npos) break;
            pos = c + 1;
        }
    }
    if (items.size() > (size_t)AMAX) exiter(("ran out of app slots: " + id_list + "\n").c_str());
    for (auto &it : items) {
        Window w = parse_win(it.c_str());
        // A second window of a client already tracked is skipped without the message add_app()
        // would print.
        if (w && !ours(w)) add_app(w);
    }

    set_trackdir();

    if (pipe(sig_pipe) == 0) {
        // Close-on-exec keeps the pipe out of programs started later. Non-blocking keeps the
        // handler's write from hanging on a full pipe.
        for (int fd : sig_pipe) fcntl(fd, F_SETFD, FD_CLOEXEC), fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Installed after the pipe was made, so the handler finds its write end ready.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    log_enable(0);  // the program's own log too, not only the library's

    {
        // Targets beyond the table are dropped with one message.
        bool full = false;
        size_t pos = 0;
        while (!connect_to.empty()) {
            size_t c = connect_to.find(',', pos);
            std::string item = connect_to.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
            // After the first failure the remaining names are still walked through but no longer
            // added.
            if (!item.empty() && !full && add_client_slot(item, false) < 0) {
                full = true;
                note_out_of_client_slots();
            }
            if (c == std::string::npos) break;
            pos = c + 1;
        }
    }

    for (Window a : apps) {
        if (a) out("Using app win: 0x%08lx  root: 0x%08lx\n", a, root);
    }
    out("\n");

    if (shell) {
        // Launches windows that are already visible before the help and prompt appear; monitor()
        // then finds them with state 1 and does not launch them twice.
        update();
        err("\n\n");
        print_help();
        print_prompt();
    }
    monitor();
}
