#ifndef TAMREL_CORE_CLEANUP_H
#define TAMREL_CORE_CLEANUP_H
// The orderly exit, fatal signals, X error handling and child-process helpers.

#include <X11/Xlib.h>

#include <csignal>

extern int exit_flag;  // 0 running; 1 shutting down; then counts further signals

// X error traps: install the trap handler, clear the flag, make the calls,
// XSync, test the flag, restore the previous handler, clear the flag.
extern int trapped_xerror;
extern int trapped_getimage_xerror;
extern int trapped_xioerror;
extern XErrorEvent *trapped_xerror_event;

extern XErrorHandler Xerror_def;
extern XIOErrorHandler XIOerr_def;
extern const char *const xerrors[18];

[[noreturn]] void clean_up_exit(int ret);
// Ends the server with status ret; with -threads, off the main thread, it
// asks the main loop to (shut_down, shut_down_status) and returns: the
// clean-up takes away the images and the display its scan is using.
void end_server(int ret);
extern volatile sig_atomic_t shut_down_status;  // the status the main loop's shut_down ends with
void interrupted(int sig);
// A fatal signal recorded by its handler; the main thread runs its clean-up
// at its next pass (main loop, library pump, log line, X lock release).
extern volatile sig_atomic_t pending_fatal_signal;
void run_pending_fatal_signal(void);
// The fallback that ends the process when that clean-up does not come in
// time; once per process (a server that forks into the background starts
// its own).
void start_signal_watchdog(void);
int Xerror(Display *d, XErrorEvent *error);
int XIOerr(Display *d);
// Every display's exit handler: ends the program unless XIOerr chose to
// return (a viewer thread under -threads leaving the reopen to the main loop).
void XIOerr_exit(Display *d, void *);
// Reopens a display that a viewer thread found lost; the main loop calls it
// once a pass.
void reopen_lost_display(void);
// Whether d's connection was found lost.
bool display_lost(Display *d);
int trap_xerror(Display *d, XErrorEvent *error);
int trap_getimage_xerror(Display *d, XErrorEvent *error);
int trap_xioerror(Display *d);
const char *xerror_string(XErrorEvent *error);

void initialize_crash_handler(void);
void initialize_signals(void);
void unset_signals(void);
void close_exec_fds(void);
void crash_shell(void);
void crash_shell_help(void);

int known_sigpipe_mode(const char *s);
void ignore_sigs(const char *list);
void clean_shm(int quick);
void clean_icon_mode(void);

#endif
