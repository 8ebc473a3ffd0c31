#ifndef TAMREL_APPSHARE_APPSHARE_STATE_H
#define TAMREL_APPSHARE_APPSHARE_STATE_H
// The controller's process-wide state and the calls its three parts (the
// window watcher, the command channel, the child servers) make of each other.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <string>

namespace appshare {

constexpr int WMAX = 192;  // watched windows
constexpr int AMAX = 32;   // applications
constexpr int CMAX = 128;  // viewer targets

extern Window watch[WMAX];
extern int state[WMAX];
extern Window apps[AMAX];
extern std::string clients[CMAX];

extern unsigned long cmask;
extern int tree_depth;
extern int skip_menus;
extern int exit_no_app_win;
extern int use_forever;
extern double helper_delay;
extern std::string control;  // empty: no control channel
extern int shell;
extern std::string connect_to;
extern bool have_connect;
extern std::string id_list;  // the -id/-sid value
extern std::string tamrel_args;
extern std::string id_opt;
extern std::string tamrel;
extern std::string trackdir;  // after set-up: empty for none
extern std::string cmd_atom_str;
extern std::string ticker_atom_str;
extern std::string unique_tag;
extern pid_t helper_pid, parent_pid;
extern int appshare_debug;
extern double start_time;
extern int last_event_type;
extern Display *adpy;
extern Window root;
extern XWindowAttributes attr;
extern Atom cmd_atom;
extern bool prompt_eof;  // standard input has ended

// Printing: every line is flushed at once, as files and pipes read it live.
void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The window watcher.
Window parse_win(const char *str);
int add_win(Window win);
void delete_win(Window win);
int find_win(Window win);  // slot, or -1
void add_app(Window app);
void del_app(Window app);
bool ours(Window win);
bool same_app(Window a, Window b);
Window check_inside(Window win);
int win_attr(Window win);
int get_xy(Window win, int *x, int *y);
std::string get_wm_name(Window win);
[[noreturn]] void exiter(const char *msg);
double now(void);

// The command channel.
enum class source { control_file, cmd_file, property, prompt };
int process_control(const std::string &file, bool with_clients, source from);
int process_channels(void);  // 0 when the control file says "wait"
void handle_prop_cmd(void);
void remove_scratch_file(void);
void handle_shell(void);
void print_help(void);
void print_prompt(void);
int add_client_slot(const std::string &host, bool announce);  // slot or -1
void note_out_of_client_slots(void);

// The child servers.
void launch(Window win);
void stop(Window win);
void client(const std::string &host, bool add);
int trackdir_pid(Window win);
std::string child_pattern(Window win);  // what pkill -f finds a window's child by
void kill_helper_pid(void);
void set_trackdir(void);
[[noreturn]] void appshare_cleanup(int sig);
std::string usage_text(void);

}  // namespace appshare

#endif
