#ifndef TAMREL_CORE_TAMREL_DEFS_H
#define TAMREL_CORE_TAMREL_DEFS_H
// Process-wide run-time state shared by every subsystem (the option
// variables live in options.h).

#include <X11/Xlib.h>
#include <pthread.h>
#include <rfb/rfb.h>
#include <sys/utsname.h>
#include <ctime>

// The one version text: -version, the start-up log line, remote-control answers.
extern const char lastmod[];

// Identity of this process.
extern char *program_name;     // argv[0] (or -prog)
extern int program_pid;
extern char *program_cmdline;  // the arguments after the first, values in {{ }}
extern int started_as_root;    // 1 root at entry, 2 after an immediate -users switch
extern struct utsname UT;      // filled after the options are parsed

// Clocks.
extern double tamrel_start;    // start of the program
extern double tamrel_current;  // time of the current main-loop pass

// The X display and the RFB screen.
extern Display *dpy;           // NULL while serving a raw framebuffer without X
extern int scr;
extern Window rootwin;
extern Window window;          // the window that is read (root or -id)
extern int is_wayland_session;
extern double last_open_xdisplay;
extern rfbScreenInfoPtr screen;

// Served geometry.
extern int wdpy_x, wdpy_y;     // size of the read window
extern int dpy_x, dpy_y;       // size of the served area
extern int off_x, off_y;       // position of the window on the root window
extern int cdpy_x, cdpy_y, coff_x, coff_y;  // -clip rectangle inside the window
extern int clipshift;
extern int depth;
extern int bpp;

// Clients.
extern int client_count;
extern int clients_served;
extern int last_client;        // whole seconds of the last admission
extern int waited_for_client;  // result of the wait on a WAIT: display
extern int icon_mode_socks[16];  // control-panel sockets, -1 when unused

// Per-pass state of the main loop.
extern int got_user_input;
extern int got_pointer_input;
extern int got_local_pointer_input;
extern int got_pointer_calls;
extern int got_keyboard_input;
extern int got_keyboard_calls;
extern int urgent_update;
extern int fb_x, fb_y;         // raw framebuffer size, 0 until set

// Activity stamps of the viewer input and new-client paths.
extern time_t last_input;
extern time_t last_event;

// Ends the main loop in an orderly way (SIGINT, remote "stop", -timeout, ...).
extern volatile int shut_down;

// X extension probe results.
extern int xtest_present, xtrap_present, xrecord_present, xkb_present;
extern int xshm_present, xshm_opcode, xinerama_present, overlay_present;
extern int xfixes_present, xdamage_present, xrandr_present, xinput2_present;
extern int xcomposite_present;
extern int xfixes_base_event_type, xtest_base_event_type, xtrap_base_event_type;
extern int xdamage_base_event_type, xrandr_base_event_type;

// Locks.  The X lock is taken around every sequence of Xlib calls in both
// modes; the others only with -threads.  Each thread tracks whether it holds
// the X lock so that a signal or X error handler releases only its own.
extern pthread_mutex_t x11Mutex, scrollMutex, clientMutex, inputMutex, pointerMutex;
extern thread_local int x11_lock_held;
// Likewise for inputMutex, pointerMutex and clientMutex, so that the X I/O
// error's reopen lets go of those the code it abandons was holding.
extern thread_local int input_lock_held, pointer_lock_held, client_lock_held;

void init_mutexes(void);
void tamrel_x_lock(void);
void tamrel_x_unlock(void);
// Locks/unlocks m only when LibVNCServer runs threaded (-threads).
void tamrel_threaded_lock(pthread_mutex_t *m);
void tamrel_threaded_unlock(pthread_mutex_t *m);

// Holds inputMutex for a scope (with -threads), unless this thread holds it
// already (a rebuild does): the main thread replaces tables the input hooks
// read under it.  Taken before the X lock, like the hooks take it.
class InputHold {
public:
    InputHold();
    ~InputHold();
    InputHold(const InputHold &) = delete;
    InputHold &operator=(const InputHold &) = delete;

private:
    bool taken_;
};

#define X_LOCK tamrel_x_lock()
#define X_UNLOCK tamrel_x_unlock()
#define SCR_LOCK tamrel_threaded_lock(&scrollMutex)
#define SCR_UNLOCK tamrel_threaded_unlock(&scrollMutex)
#define CLIENT_LOCK tamrel_threaded_lock(&clientMutex)
#define CLIENT_UNLOCK tamrel_threaded_unlock(&clientMutex)
#define INPUT_LOCK tamrel_threaded_lock(&inputMutex)
#define INPUT_UNLOCK tamrel_threaded_unlock(&inputMutex)
#define POINTER_LOCK tamrel_threaded_lock(&pointerMutex)
#define POINTER_UNLOCK tamrel_threaded_unlock(&pointerMutex)

#endif
