#ifndef TAMREL_REMOTE_GUI_H
#define TAMREL_REMOTE_GUI_H
// The control-panel launcher (-gui, the port prompt, the panel child and
// its ready signal) and tray docking of the panel's icon.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

extern pid_t gui_pid;
extern pid_t run_gui_pid;
extern int icon_mode;
extern int icon_in_tray;
extern char *icon_mode_params;
extern char *icon_mode_font;
extern char *icon_mode_embed_id;
extern FILE *icon_mode_fh;
extern char *icon_mode_file;
extern int tray_manager_ok;
extern char *gui_geometry;
extern volatile sig_atomic_t got_sigusr1;
extern Window tray_window;

char *get_gui_code(void);
void do_gui(char *opts, int sleep);
[[noreturn]] void run_gui(char *gui_xdisplay, int connect, int start, int simple, pid_t parent_pid,
                          const char *gui_opts);
void sigusr1(int sig);

// What a -gui value asks for (items of the list, in order; empty skipped).
struct gui_request {
    std::string display;  // an item holding ":"
    bool wait = false, none = false, portprompt = false, conn = false, simple = false;
    bool icon = false, tray = false;
    std::string params, font, geometry;
    std::vector<std::string> unknown;
};
gui_request parse_gui_opts(const char *opts);
// The words of the icon parameters (split at ":-/,.+").
std::vector<std::string> icon_param_words(const std::string &params);
// An embed id is "0x" and hex digits, else empty.
std::string embed_id_of(const std::string &params);
// The port-prompt answer "port:sslN:localhostN:ft_X" as parts; false when
// it names no positive port.
struct port_answer {
    int port = 0;
    int ssl = -1, localhost = -1;  // -1: not said
    std::string ft;                // "", "none", "ultra", "tight"
};
bool parse_port_answer(const char *line, port_answer &a);
// The first of `wishes` found along path, directory by directory, else "wish".
std::string find_wish(const std::string &path);

// Tray docking.
int tray_manager_running(Display *d, Window *manager);
Window tweak_tk_window_id(Window win);
int tray_embed(Window iconwin, int remove);

#endif
