#include "cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/extensions/Xdamage.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections.h"
#include "gui.h"
#include "handoff.h"
#include "keyboard.h"
#include "options.h"
#include "pointer.h"
#include "remote.h"
#include "scan.h"
#include "screen.h"
#include "solid.h"
#include "sslcmds.h"
#include "sslhelper.h"
#include "supervisor.h"
#include "tamrel_defs.h"
#include "uinput.h"
#include "userinput.h"
#include "avahi.h"
#include "inet.h"
#include "util.h"
#include "xdamage.h"
#include "xevents.h"
#include "xi2_devices.h"
#include "xrecord.h"
#include "xwrappers.h"

// Last: its macros clash with the standard headers.
#include <X11/Xlibint.h>

int exit_flag = 0;
// Set when the clean-up of a fatal signal (or the orderly exit) begins: the
// watchdog then gives it time to end.
static volatile sig_atomic_t cleanup_started = 0;
int trapped_xerror = 0;
int trapped_getimage_xerror = 0;
int trapped_xioerror = 0;
XErrorEvent *trapped_xerror_event = nullptr;
XErrorHandler Xerror_def = nullptr;
XIOErrorHandler XIOerr_def = nullptr;

const char *const xerrors[18] = {
    "Success", "BadRequest", "BadValue", "BadWindow", "BadPixmap", "BadAtom",
    "BadCursor", "BadFont", "BadMatch", "BadDrawable", "BadAccess", "BadAlloc",
    "BadColor", "BadGC", "BadIDChoice", "BadName", "BadLength", "BadImplementation",
};

// The crash shell's commands, built once at start-up.  The stack traces are
// run from argument vectors (never through a shell or a temporary file); the
// text forms are only shown to the user.
static char crash_stack_command1[1000];
static char crash_stack_command2[1000];
static char crash_debug_command[1000];
static std::vector<std::string> crash_stack_argv1, crash_stack_argv2;

static void rm_flag(void) {
    if (rm_flagfile) {
        unlink(rm_flagfile);
        rm_flagfile = nullptr;  // removed once; the string is left to the exit
    }
}

// The handlers run in the middle of any code: release the X lock only when
// this thread holds it.
static void release_own_x_lock(void) {
    if (x11_lock_held) X_UNLOCK;
}

// Takes the X lock for the clean-up of a handler, giving up after about a
// second when another thread keeps it, so that a crash never hangs.
static int handler_x_lock(void) {
    for (int i = 0; i < 100; i++) {
        if (pthread_mutex_trylock(&x11Mutex) == 0) {
            x11_lock_held = 1;
            return 1;
        }
        usleep(10 * 1000);
    }
    return 0;
}

// Takes the X lock: in a handler only when it can be had (see above).
static int take_x_lock(int in_handler) {
    if (in_handler) return handler_x_lock();
    X_LOCK;
    return 1;
}

// For steps that take the X lock themselves: in a handler, only when no
// other thread keeps it.
static int x_lock_free(int in_handler) {
    if (!in_handler) return 1;
    if (!handler_x_lock()) return 0;
    X_UNLOCK;
    return 1;
}

// What the program changed on the X server (clean-up steps a to f).  In a
// handler, a step that needs the X lock is skipped when the lock cannot be had.
static void restore_x_side(int in_handler) {
    if (take_x_lock(in_handler)) {
        delete_added_keycodes(0);
        X_UNLOCK;
    }
    if (use_multipointer && x_lock_free(in_handler)) removeAllMDs(dpy);
    if (clear_mods && take_x_lock(in_handler)) {
        if (clear_mods == 1) {
            clear_modifiers(0);
        } else if (clear_mods == 2) {
            clear_keys();
        } else if (clear_mods == 3) {
            clear_keys();
            clear_locks();
        }
        X_UNLOCK;
    }
    if (no_autorepeat && x_lock_free(in_handler)) autorepeat(1, 0);
    if (use_solid_bg && x_lock_free(in_handler)) solid_bg(1);
    if ((ncache || ncache0) && x_lock_free(in_handler)) kde_no_animate(1);
}

void clean_up_exit(int ret) {
    static int depth = 0;

    exit_flag = 1;
    cleanup_started = 1;
    depth++;
    if (depth >= 4) exit(ret);

    if (icon_mode) clean_icon_mode();
    clean_shm(0);
    stop_stunnel();
    if (use_openssl) ssl_helper_pid(0, 0);
    if (ssh_pid > 0) {
        kill(ssh_pid, SIGTERM);
        ssh_pid = 0;
    }
    if (pipeinput_fh) {
        pclose(pipeinput_fh);
        pipeinput_fh = nullptr;
    }
    shutdown_uinput();
    if (unix_sock && unix_sock_fd >= 0) {
        rfbLog("deleting unix sock: %s\n", unix_sock);
        close(unix_sock_fd);
        unix_sock_fd = -1;
        unlink(unix_sock);
    }

    if (dpy) {
        restore_x_side(0);
        X_LOCK;
        XTestDiscard_wr(dpy);
        destroy_xdamage_object();
        XCloseDisplay_wr(dpy);
        dpy = nullptr;
        X_UNLOCK;
        fflush(stderr);
        rm_flag();
        if (avahi) {
            avahi_cleanup();
            fflush(stderr);
        }
    } else {
        rm_flag();
    }
    exit(ret);
}

volatile sig_atomic_t shut_down_status = 0;

void end_server(int ret) {
    if (!use_threads || on_main_thread()) clean_up_exit(ret);
    if (!shut_down) shut_down_status = ret;
    shut_down = 1;
}

static void handler_exit(int code) {
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

// A fatal signal only records itself: the handler may have interrupted the
// main thread anywhere, in malloc, in stdio or inside Xlib, where a clean-up
// of its own would wait for ever on the lock the interrupted code holds.
// The main thread runs the clean-up at its next pass (the main loop, the
// library pump, a log line or the release of the X lock); with -threads it
// runs there only, since it takes away the polling images and shared memory
// that the main loop's scan is reading.
volatile sig_atomic_t pending_fatal_signal = 0;

static int deferrable(int sig) {
    return sig > 0 && sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE && sig != SIGABRT && sig != SIGILL;
}

// A line for standard error from a signal handler: no stdio, no allocation;
// written when the statement ends.
struct SignalNote {
    char buf[128];
    size_t len = 0;
    SignalNote &operator<<(const char *t) {
        while (*t && len < sizeof buf) buf[len++] = *t++;
        return *this;
    }
    SignalNote &operator<<(int v) {
        char digits[12];
        int k = 0;
        unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
        do {
            digits[k++] = (char)('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) *this << "-";
        while (k > 0 && len < sizeof buf) buf[len++] = digits[--k];
        return *this;
    }
    ~SignalNote() {
        ssize_t w = write(2, buf, len);
        (void)w;
    }
};

static void handler_pause_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The fallback for a main thread that does not come back to run the
// clean-up (blocked in a child wait, a sleep or an X call): a thread with
// every signal blocked, woken by the handler (sem_post is async-signal-safe).
// After a bound it ends the process without the X-side restore, which needs
// the main thread.  Not with -dbg: the crash shell waits for its user.
static sem_t watchdog_sem;
static pid_t watchdog_pid = 0;        // the process whose watchdog runs
static volatile sig_atomic_t forced_exit = 0;  // the exit status a further signal asked for
static const long kCleanupStartMs = 4000, kCleanupRunMs = 4000;

// Marks the polling images' shared memory for removal without detaching it
// from under a scan that may still read it: it goes at the exit.
static void release_shm_at_exit(void) {
    XShmSegmentInfo *segs[] = {&scanline_shm, &fullscreen_shm, &snaprect_shm, &scan_rows_shm, &tile_fetch_shm};
    for (XShmSegmentInfo *s : segs)
        if (s->shmid != -1) shmctl(s->shmid, IPC_RMID, nullptr);
    if (tile_row_shm) {
        for (int i = 1; i <= nmin(ntiles_x, tile_shm_count); i++)
            if (tile_row_shm[i].shmid != -1) shmctl(tile_row_shm[i].shmid, IPC_RMID, nullptr);
    }
}

static void watchdog_forced_exit(int code) {
    // Not from inside Xlib: only when no thread keeps the X lock.
    if (use_multipointer && dpy && pthread_mutex_trylock(&x11Mutex) == 0) {
        removeAllMDs(dpy);
        pthread_mutex_unlock(&x11Mutex);
    }
    _exit(code);
}

static void *signal_watchdog(void *) {
    while (sem_wait(&watchdog_sem) != 0) {
    }
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    long ms = kCleanupStartMs;
    bool extended = false;
    while (true) {
        until.tv_sec += ms / 1000;
        until.tv_nsec += (ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        ms = 0;
        if (sem_clockwait(&watchdog_sem, CLOCK_MONOTONIC, &until) == 0 || errno == EINTR) {
            if (forced_exit) watchdog_forced_exit(forced_exit);
            continue;
        }
        if (cleanup_started && !extended) {
            extended = true;
            ms = kCleanupRunMs;
            continue;
        }
        if (crash_debug) {
            sem_wait(&watchdog_sem);
            if (forced_exit) watchdog_forced_exit(forced_exit);
            continue;
        }
        break;
    }
    SignalNote() << "the clean-up did not end in time: exiting\n";
    rm_flag();
    release_shm_at_exit();
    _exit(2);
}

void start_signal_watchdog(void) {
    if (watchdog_pid == getpid()) return;
    if (watchdog_pid == 0 && sem_init(&watchdog_sem, 0, 0) != 0) return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_t t;
    if (pthread_create(&t, nullptr, signal_watchdog, nullptr) == 0) {
        pthread_detach(t);
        watchdog_pid = getpid();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The clean-up after a fatal signal (or X error, sig 0; XIO error, sig -1).
static void fatal_cleanup(int sig) {
    if (crash_debug) crash_shell();

    release_own_x_lock();
    if (icon_mode) clean_icon_mode();
    clean_shm(1);

    if (sig == -1) {
        rm_flag();
        handler_exit(3);
    }

    if (dpy && sig == 0) {
        // Inside an X error handler Xlib keeps the display locked, and a
        // request on it would wait for ever: restore through a connection
        // of our own to the same display.
        Display *failed = dpy;
        const char *name = DisplayString(failed);
        Display *side = name ? XOpenDisplay(name) : nullptr;
        if (side) {
            dpy = side;
            restore_x_side(1);
            XCloseDisplay(side);
        }
        dpy = failed;
    } else if (dpy) {
        restore_x_side(1);
    }
    stop_stunnel();
#ifndef TAMREL_AVAHI
    // An announcement helper would stand for a server that is gone.
    kill_avahi_pid();
#endif

    if (crash_debug) crash_shell();

    if (sig == 0) return;
    rm_flag();
    handler_exit(2);
}

void run_pending_fatal_signal(void) {
    int sig = pending_fatal_signal;
    if (sig && !x11_lock_held && log_depth == 0 && on_main_thread()) {
        pending_fatal_signal = 0;
        cleanup_started = 1;
        fatal_cleanup(sig);
    }
}

// The handler of fatal signals; also called by the X error handlers (sig 0
// and -1), which are no signal handlers and clean up at once.
void interrupted(int sig) {
    const bool watched = watchdog_pid != 0 && watchdog_pid == getpid();  // getpid is async-signal-safe
    if (exit_flag) {
        SignalNote() << "extra[" << exit_flag << "] signal: " << sig << "\n";
        exit_flag++;
        handler_pause_ms(250);
        if (exit_flag >= 3) {
            rm_flag();
            if (watched && use_multipointer) {
                // The devices go through Xlib: the watchdog removes them.
                forced_exit = 4;
                sem_post(&watchdog_sem);
                handler_pause_ms(1000);
            }
            _exit(4);
        }
        return;
    }

    exit_flag = 1;
    if (sig == 0) {
        SignalNote() << "caught X11 error:\n";
        if (crash_debug) crash_shell();
    } else if (sig == -1) {
        SignalNote() << "caught XIO error:\n";
    } else {
        SignalNote() << "caught signal: " << sig << "\n";
    }
    if (sig == SIGINT) {
        shut_down = 1;
        if (watched) sem_post(&watchdog_sem);
        return;
    }
    if (deferrable(sig)) {
        // A forked helper has neither the main loop nor a watchdog.
        if (watchdog_pid != 0 && !watched) _exit(2);
        pending_fatal_signal = sig;
        if (watched) sem_post(&watchdog_sem);
        return;
    }
    fatal_cleanup(sig);
}

int Xerror(Display *d, XErrorEvent *error) {
    release_own_x_lock();

    if (getenv("TAMREL_PRINT_XERROR")) {
        fprintf(stderr, "Xerror: major_opcode: %d minor_opcode: %d error_code: %d\n",
                error->request_code, error->minor_code, error->error_code);
    }
    if (xshm_opcode > 0 && error->request_code == xshm_opcode && error->minor_code == 1) {
        Display *named = dpy ? dpy : d;
        const char *dstr = named ? DisplayString(named) : "";
        if (!dstr) dstr = "";
        fprintf(stderr, "\nX11 MIT Shared Memory Attach failed:\n");
        fprintf(stderr, "  Is your DISPLAY=%s on a remote machine?\n", dstr);
        if (strstr(dstr, "localhost:")) {
            fprintf(stderr, "  Note:   DISPLAY=localhost:N suggests a SSH X11 redir to a remote machine.\n");
        } else if (dstr[0] != ':') {
            fprintf(stderr, "  Note:   DISPLAY=hostname:N suggests a remote display.\n");
        }
        fprintf(stderr, "  Suggestion, use: tamrel -display :0 ... for local display :0\n\n");
    }

    interrupted(0);

    if (Xerror_def) return Xerror_def(d, error);
    handler_exit(1);
    return 0;
}

// A display that a viewer thread found lost, for the main loop to reopen.
static std::atomic<Display *> lost_display{nullptr};
// Set while this thread's XIOerr returns to Xlib instead of ending.
static thread_local bool xio_returns = false;

// Drops the request just queued on a dead connection: Xlib calls it after
// every request.
static int drop_dead_request(Display *d) {
    reinterpret_cast<_XDisplay *>(d)->bufptr = reinterpret_cast<_XDisplay *>(d)->buffer;
    return 0;
}

// Xlib gave this thread the lost display's lock for the I/O error handler:
// let go of it, so that other threads' calls on the dead connection return.
// Xlib no longer sends on a dead connection: requests stay in its buffer, and
// one that finds no room is handed back null, which extension requests then
// write through.  While xcb holds the socket (after the scan's pipelined
// reads) the buffer has no room at all, and each request asks for the socket
// again and meets the error again.  So the dead display becomes a sink until
// nobody uses it any more: its buffer gets room and is emptied after every
// request.
static void let_go_of_lost_display(Display *d) {
    _XDisplay *x = reinterpret_cast<_XDisplay *>(d);
    x->bufptr = x->buffer;
    if (x->bufmax == x->buffer) x->bufmax = x->buffer + BUFSIZE;  // Xlib's smallest buffer
    x->synchandler = drop_dead_request;
    x->savedsynchandler = nullptr;
    XUnlockDisplay(d);
}

void XIOerr_exit(Display *d, void *) {
    if (!xio_returns) exit(1);  // as Xlib's own
    xio_returns = false;
    let_go_of_lost_display(d);
}

static void reopen_display(Display *d);

// Xlib's own mark: it stays after the main loop took up the reopen.
bool display_lost(Display *d) { return d && (reinterpret_cast<_XDisplay *>(d)->flags & XlibDisplayIOError); }

void reopen_lost_display(void) {
    // One already replaced (dpy is another connection now) is done with.
    Display *d = lost_display.exchange(nullptr);
    if (d && d == dpy) reopen_display(d);
}

int XIOerr(Display *d) {
    const char *lim = getenv("TAMREL_REOPEN_DISPLAY");
    if (lim && use_threads && !on_main_thread()) {
        // Reopening rebuilds and runs the main loop: the main thread's work,
        // at its next pass.  Xlib has marked the connection dead and answers
        // further calls on it at once: this viewer's hook goes on and lets
        // go of its locks itself; new input is dropped until the rebuild.
        Display *none = nullptr;
        if (d && d == dpy && lost_display.compare_exchange_strong(none, d)) {
            rfbLog("*** XIO error: display lost on a viewer thread: the main loop reopens it.\n");
        }
        threads_drop_input = 1;
        xio_returns = true;
        return 0;
    }

    release_own_x_lock();
    // Threads waiting on the lost connection go on before the reopen takes
    // the X lock.
    if (lim && use_threads && d) let_go_of_lost_display(d);
    reopen_display(d);
    if (getenv("TAMREL_REOPEN_DEBUG")) rfbLog("*** XIO error: watch_loop\n");
    watch_loop();
    clean_up_exit(1);
}

static void reopen_display(Display *d) {
    static int reopen = 0;
    static int rmax = 1;

    const char *lim = getenv("TAMREL_REOPEN_DISPLAY");
    if (lim) rmax = atoi(lim);
    if (!lim || reopen >= rmax) {
        interrupted(-1);
        if (XIOerr_def) XIOerr_def(d);
        handler_exit(3);
    }

    reopen++;
    const char *ds = d ? DisplayString(d) : nullptr;
    std::string dstr = ds ? ds : "";

    int sleepmax = 10;
    if (getenv("TAMREL_REOPEN_SLEEP_MAX")) sleepmax = atoi(getenv("TAMREL_REOPEN_SLEEP_MAX"));
    int debug = getenv("TAMREL_REOPEN_DEBUG") != nullptr;

    rfbLog("*** XIO error: Trying to reopen[%d/%d] display '%s'\n", reopen, rmax, dstr.c_str());
    rfbLog("*** XIO error: Note the reopened state may be unstable.\n");
    // The interrupted scan or rebuild never resumes: its locks go with it.
    release_abandoned_locks();
    threads_drop_input = 1;  // until the rebuild below

    // The lost connection is abandoned: Xlib cannot close it cleanly.  The
    // X lock is kept across the switch, so that no other thread's X call
    // meets the old connection or none.
    X_LOCK;
    dpy = nullptr;
    shm_fb_display_lost();
    for (int i = 0; i < sleepmax; i++) {
        usleep(1000 * 1000);
        dpy = XOpenDisplay_wr((char *)dstr.c_str());
        rfbLog("dpy[%d/%d]: %p\n", i + 1, sleepmax, (void *)dpy);
        if (dpy) break;
    }
    last_open_xdisplay = dnow();

    if (!dpy) {
        X_UNLOCK;
        interrupted(-1);
        if (XIOerr_def) XIOerr_def(d);
        handler_exit(3);
    }
    rfbLog("*** XIO error: Reopened display '%s' successfully.\n", dstr.c_str());
    if (debug) rfbLog("*** XIO error: '%s' 0x%x\n", dstr.c_str(), (unsigned)(uintptr_t)dpy);

    scr = DefaultScreen(dpy);
    rootwin = RootWindow(dpy, scr);
    X_UNLOCK;
    if (debug) rfbLog("*** XIO error: disable_grabserver\n");
    X_LOCK;
    disable_grabserver(dpy, 0);
    X_UNLOCK;
    if (debug) rfbLog("*** XIO error: xrecord\n");
    zerodisp_xrecord();
    initialize_xrecord();
    if (debug) rfbLog("*** XIO error: xdamage\n");
    create_xdamage_if_needed(1);  // takes the X lock itself
    if (using_shm) {
        if (debug) rfbLog("*** XIO error: clean_shm\n");
        clean_shm(1);
    }
    if (debug) rfbLog("*** XIO error: do_new_fb\n");
    do_new_fb(1);
    if (debug) rfbLog("*** XIO error: check_xevents\n");
    check_xevents(1);
}

// Xlib's error event lives in its own stack frame: keep a copy that is
// still valid after the handler has returned.
static XErrorEvent trapped_event_copy;

static void keep_trapped_event(XErrorEvent *error) {
    if (error) {
        trapped_event_copy = *error;
        trapped_xerror_event = &trapped_event_copy;
    } else {
        trapped_xerror_event = nullptr;
    }
}

int trap_xerror(Display *, XErrorEvent *error) {
    trapped_xerror = 1;
    keep_trapped_event(error);
    return 0;
}

int trap_getimage_xerror(Display *, XErrorEvent *error) {
    trapped_getimage_xerror = 1;
    keep_trapped_event(error);
    return 0;
}

int trap_xioerror(Display *) {
    trapped_xioerror = 1;
    return 0;
}

const char *xerror_string(XErrorEvent *error) {
    if (!error || error->error_code > 17) return "unknown";
    return xerrors[error->error_code];
}

void initialize_crash_handler(void) {
    int pid = program_pid ? program_pid : (int)getpid();
    const char *prog = program_name ? program_name : "tamrel";

    snprintf(crash_stack_command1, sizeof(crash_stack_command1),
             "env PATH=$PATH:/usr/local/bin:/usr/sfw/bin:/usr/bin gdb -batch -n -ex where %s %d", prog, pid);
    snprintf(crash_stack_command2, sizeof(crash_stack_command2), "pstack %d", pid);
    snprintf(crash_debug_command, sizeof(crash_debug_command), "gdb %s %d", prog, pid);

    std::string spid = std::to_string(pid);
    crash_stack_argv1 = {"gdb", "-batch", "-n", "-ex", "where", prog, spid};
    crash_stack_argv2 = {"pstack", spid};
}

// Starts one stack-trace command in the background from its argument vector.
static void run_stack_command(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
        const char *path = getenv("PATH");
        std::string p = std::string(path ? path : "") + ":/usr/local/bin:/usr/sfw/bin:/usr/bin";
        setenv("PATH", p.c_str(), 1);
        std::vector<char *> av;
        for (const auto &a : args) av.push_back((char *)a.c_str());
        av.push_back(nullptr);
        execvp(av[0], av.data());
        _exit(1);
    }
#ifdef PR_SET_PTRACER
    prctl(PR_SET_PTRACER, (unsigned long)pid, 0, 0, 0);  // let the debugger attach to us
#endif
    usleep(1000 * 1000);
    waitpid(pid, nullptr, WNOHANG);
}

void crash_shell_help(void) {
    fprintf(stderr, "\n");
    fprintf(stderr, "   *** Welcome to the tamrel crash shell! ***\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "PROGRAM: %s  PID: %d\n", program_name ? program_name : "", program_pid);
    fprintf(stderr, "\n");
    fprintf(stderr, "POSSIBLE DEBUGGER COMMAND:\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "  %s\n", crash_debug_command);
    fprintf(stderr, "\n");
    fprintf(stderr, "Press \"q\" to quit.\n");
    fprintf(stderr, "Press \"h\" or \"?\" for this help.\n");
    fprintf(stderr, "Press \"s\" to try to run some commands to show a stack trace (gdb/pstack).\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "Anything else is passed to -Q query function.\n");
    fprintf(stderr, "\n");
}

void crash_shell(void) {
    char line[1000];
    crash_shell_help();
    fprintf(stderr, "\ncrash> ");
    while (fgets(line, sizeof(line), stdin) != nullptr) {
        char *str = lblanks(line);
        char *nl = strchr(str, '\n');
        if (nl) *nl = '\0';
        if (!strcmp(str, "q")) {
            fprintf(stderr, "quiting.\n");
            return;
        } else if (!strcmp(str, "h") || !strcmp(str, "?")) {
            crash_shell_help();
        } else if (!strcmp(str, "s")) {
            if (no_external_cmds || !cmd_ok("crash")) {
                fprintf(stderr, "\nno_external_cmds=%d\n", no_external_cmds);
            } else {
                fprintf(stderr, "\nrunning:\n\t%s\n\n", crash_stack_command1);
                run_stack_command(crash_stack_argv1);
                fprintf(stderr, "\nrunning:\n\t%s\n\n", crash_stack_command2);
                run_stack_command(crash_stack_argv2);
            }
        } else {
            char qry[1000 + 5];
            snprintf(qry, sizeof(qry), "qry=%s", str);
            char *res = process_remote_cmd(qry, 1);
            fprintf(stderr, "\n\nresult:\n%s\n", res ? res : "");
            free(res);
        }
        fprintf(stderr, "crash> ");
    }
}

static void set_handler(int sig, void (*fn)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    // A further signal must reach the handler while it cleans up, so that
    // repeated signals can end a clean-up that hangs.
    sa.sa_flags = SA_NODEFER | SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void initialize_signals(void) {
    start_signal_watchdog();
    const int sigs[] = {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGBUS, SIGSEGV, SIGFPE};
    for (int s : sigs) set_handler(s, interrupted);

    if (!sigpipe || *sigpipe == '\0' || !strcmp(sigpipe, "skip")) {
        ;
    } else if (strstr(sigpipe, "ignore:") == sigpipe || strstr(sigpipe, "exit:") == sigpipe) {
        ignore_sigs(sigpipe);
    } else if (!strcmp(sigpipe, "ignore")) {
        set_handler(SIGPIPE, SIG_IGN);
    } else if (!strcmp(sigpipe, "exit")) {
        rfbLog("initialize_signals: will exit on SIGPIPE\n");
        set_handler(SIGPIPE, interrupted);
    }

    X_LOCK;
    // Keep the previous handlers only once: a second call must not make our
    // own handlers their own fallbacks.
    XErrorHandler old = XSetErrorHandler(Xerror);
    if (old != Xerror) Xerror_def = old;
    XIOErrorHandler oldio = XSetIOErrorHandler(XIOerr);
    if (oldio != XIOerr) XIOerr_def = oldio;
    X_UNLOCK;
}

void unset_signals(void) {
    const int sigs[] = {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGBUS, SIGSEGV, SIGFPE, SIGPIPE};
    for (int s : sigs) signal(s, SIG_DFL);
}

void close_exec_fds(void) {
    // Every descriptor, not only the low ones: a busy server's sockets can
    // sit above 63.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = 3; fd < 64; fd++) {
        int flags = fcntl(fd, F_GETFD);
        if (flags != -1) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

int known_sigpipe_mode(const char *s) {
    if (!s) return 0;
    if (strstr(s, "ignore:") == s || strstr(s, "exit:") == s) return 1;
    if (!strcmp(s, "skip") || !strcmp(s, "ignore") || !strcmp(s, "exit")) return 1;
    return 0;
}

void ignore_sigs(const char *list) {
    static const struct {
        const char *name;
        int sig;
    } names[] = {
        {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"TRAP", SIGTRAP}, {"ABRT", SIGABRT},
        {"BUS", SIGBUS},   {"FPE", SIGFPE},   {"SEGV", SIGSEGV}, {"PIPE", SIGPIPE}, {"TERM", SIGTERM},
        {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"CONT", SIGCONT}, {"STOP", SIGSTOP}, {"TSTP", SIGTSTP},
    };
    if (!list) return;
    std::string copy = list;
    int ignore = 1;
    size_t pos = 0;
    while (pos <= copy.size()) {
        size_t end = copy.find_first_of(":,", pos);
        if (end == std::string::npos) end = copy.size();
        std::string item = copy.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) continue;
        if (item == "ignore") {
            ignore = 1;
        } else if (item == "exit") {
            ignore = 0;
        } else {
            for (const auto &n : names) {
                if (item.find(n.name) != std::string::npos) set_handler(n.sig, ignore ? SIG_IGN : interrupted);
            }
        }
    }
}

void clean_shm(int quick) {
    int cnt = 0;
    if (quick) {
        shm_delete(&scanline_shm);
        shm_delete(&fullscreen_shm);
        shm_delete(&snaprect_shm);
        shm_delete(&scan_rows_shm);
        shm_delete(&tile_fetch_shm);
    } else {
        X_LOCK;
        if (scanline) shm_clean(&scanline_shm, scanline);
        if (fullscreen) shm_clean(&fullscreen_shm, fullscreen);
        if (snaprect) shm_clean(&snaprect_shm, snaprect);
        if (scan_rows) shm_clean(&scan_rows_shm, scan_rows);
        if (tile_fetch) shm_clean(&tile_fetch_shm, tile_fetch);
        scanline = fullscreen = snaprect = scan_rows = tile_fetch = nullptr;
        X_UNLOCK;
    }

    if (tile_row && tile_row_shm) {
        int n = nmin(ntiles_x, tile_shm_count);
        if (!quick) X_LOCK;
        for (int i = 1; i <= n; i++) {
            if (single_copytile_count && i >= single_copytile_count) break;
            if (quick) {
                shm_delete(&tile_row_shm[i]);
            } else if (tile_row[i]) {
                shm_clean(&tile_row_shm[i], tile_row[i]);
                tile_row[i] = nullptr;
            }
            cnt++;
        }
        if (!quick) X_UNLOCK;
    }
    if (!quiet && cnt > 0) rfbLog("deleted %d tile_row polling images.\n", cnt);
}

void clean_icon_mode(void) {
    if (icon_mode && icon_mode_fh) {
        fprintf(icon_mode_fh, "quit\n");
        fflush(icon_mode_fh);
        fclose(icon_mode_fh);
        icon_mode_fh = nullptr;
        if (icon_mode_file) {
            unlink(icon_mode_file);
            icon_mode_file = nullptr;
        }
    }
}
