/*
 * Gives the process-wide state declared in tamrel_defs.h its storage and start values, and
 * implements the locking around it. The X lock works in both modes, while the threaded lock calls
 * do nothing unless use_threads is set. Thread-local flags beside the mutexes record what the
 * current thread holds, and InputHold reads one of them so as not to lock inputMutex twice.
 */
#include "tamrel_defs.h"

#include "cleanup.h"
#include "options.h"

const char lastmod[] = "0.9.16 lastmod: 2019-01-05";

char *program_name = nullptr;
int program_pid = 0;
char *program_cmdline = nullptr;
int started_as_root = 0;
struct utsname UT;

double tamrel_start = 0.0;
double tamrel_current = 0.0;

Display *dpy = nullptr;
int scr = 0;
Window rootwin = None;
Window window = None;
int is_wayland_session = 0;
double last_open_xdisplay = 0.0;
rfbScreenInfoPtr screen = nullptr;

int wdpy_x = 0, wdpy_y = 0;
int dpy_x = 0, dpy_y = 0;
int off_x = 0, off_y = 0;
int cdpy_x = 0, cdpy_y = 0, coff_x = 0, coff_y = 0;
int clipshift = 0;
int depth = 0;
int bpp = 0;

int client_count = 0;
int clients_served = 0;
int last_client = 0;
int waited_for_client = 0;
// Starts at -1 throughout because 0 is a valid descriptor.
int icon_mode_socks[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

int got_user_input = 0;
int got_pointer_input = 0;
int got_local_pointer_input = 0;
int got_pointer_calls = 0;
int got_keyboard_input = 0;
int got_keyboard_calls = 0;
int urgent_update = 0;
int fb_x = 0, fb_y = 0;

time_t last_input = 0;
time_t last_event = 0;

volatile int shut_down = 0;

int xtest_present = 0, xtrap_present = 0, xrecord_present = 0, xkb_present = 0;
int xshm_present = 0, xshm_opcode = 0, xinerama_present = 0, overlay_present = 0;
int xfixes_present = 0, xdamage_present = 0, xrandr_present = 0, xinput2_present = 0;
int xcomposite_present = 0;
int xfixes_base_event_type = 0, xtest_base_event_type = 0, xtrap_base_event_type = 0;
int xdamage_base_event_type = 0, xrandr_base_event_type = 0;

pthread_mutex_t x11Mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t scrollMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t clientMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t inputMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t pointerMutex = PTHREAD_MUTEX_INITIALIZER;
thread_local int x11_lock_held = 0;
thread_local int input_lock_held = 0, pointer_lock_held = 0, client_lock_held = 0;

// Default attributes make these plain mutexes: a thread must not lock one it already holds, and
// none may be in use when this runs.
void init_mutexes(void) {
    pthread_mutex_init(&x11Mutex, nullptr);
    pthread_mutex_init(&scrollMutex, nullptr);
    pthread_mutex_init(&clientMutex, nullptr);
    pthread_mutex_init(&inputMutex, nullptr);
    pthread_mutex_init(&pointerMutex, nullptr);
}

void tamrel_x_lock(void) {
    pthread_mutex_lock(&x11Mutex);
    x11_lock_held = 1;
}

void tamrel_x_unlock(void) {
    // Cleared while the mutex is still held, so that a handler interrupting between the two lines
    // does not unlock what this thread has already given up.
    x11_lock_held = 0;
    pthread_mutex_unlock(&x11Mutex);
    // Comes after the unlock, so the deferred signal is not acted on with the X lock held.
    if (pending_fatal_signal) run_pending_fatal_signal();
}

// Gives null for a mutex without a flag, such as scrollMutex; the callers then skip the
// bookkeeping.
static int *held_flag(pthread_mutex_t *m) {
    if (m == &clientMutex) return &client_lock_held;
    return m == &inputMutex ? &input_lock_held : (m == &pointerMutex ? &pointer_lock_held : nullptr);
}

void tamrel_threaded_lock(pthread_mutex_t *m) {
    if (!use_threads) return;
    pthread_mutex_lock(m);
    if (int *held = held_flag(m)) *held = 1;
}

void tamrel_threaded_unlock(pthread_mutex_t *m) {
    if (!use_threads) return;
    if (int *held = held_flag(m)) *held = 0;
    pthread_mutex_unlock(m);
}

// The decision is stored because the flag changes during the scope: a nested hold finds it set,
// takes nothing, and leaves the unlock to the outer holder.
InputHold::InputHold() : taken_(use_threads && !input_lock_held) {
    if (taken_) tamrel_threaded_lock(&inputMutex);
}

InputHold::~InputHold() {
    if (taken_) tamrel_threaded_unlock(&inputMutex);
}
