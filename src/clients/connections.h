#ifndef TAMREL_CLIENTS_CONNECTIONS_H
#define TAMREL_CLIENTS_CONNECTIONS_H
// Client life cycle, access lists, accept prompts, user commands, reverse
// connections and control channels.

#include <X11/Xlib.h>
#include <rfb/rfb.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <vector>

// The program's record for one viewer, hung on LibVNCServer's client record.
typedef struct _ClientData {
    int uid;
    char *hostname;
    char *username;
    char *unixname;
    int client_port;
    int server_port;
    char *server_ip;
    char input[10];
    int login_viewonly;
    time_t login_time;
    pid_t ssl_helper_pid;
    int had_cursor_shape_updates;
    int had_cursor_pos_updates;
    double timer;
    double send_cmp_rate;
    double send_raw_rate;
    double latency;
    int cmp_bytes_sent;
    int raw_bytes_sent;
    int ptr_id;
    int kbd_id;
    int ptr_buttonmask;
    int cursor_x, cursor_y;
    int cursor_x_saved, cursor_y_saved;
    rfbCursorPtr cursor;
    unsigned char *under_cursor_buffer;
    int under_cursor_buffer_len;
    sraRegionPtr cursor_region;
} ClientData;

// Life-cycle state (client_count, clients_served and last_client are in tamrel_defs.h).
extern rfbClientPtr inetd_client;
extern rfbClientPtr latest_client;
extern rfbClientPtr chat_window_client;
extern int accepted_client;       // admissions that count for -once
extern int client_normal_count;
extern double last_new_client;
extern double last_client_gone;
extern int turn_off_truecolor;
extern int xi2_device_creation_in_progress;

// Login-panel hand-over values (their meaning during a login is the panel's).
extern int unixpw_login_viewonly;
extern int unixpw_file_xfer_save;
extern int unixpw_tightvnc_xfer_save;
extern time_t unixpw_last_try_time;

// A one-time extra access entry, consumed by the next check_access.
extern char *allow_once;

enum rfbNewClientAction new_client(rfbClientPtr client);
void client_gone(rfbClientPtr client);
void check_new_clients(void);
rfbClientPtr create_new_client(int sock, int start_thread);
void free_client_data(rfbClientPtr client);
void close_all_clients(void);
void close_clients(char *str);
void set_client_input(char *str);
char *list_clients(void);
void client_set_net(rfbClientPtr client);
void adjust_grabs(int grab, int bequiet);
int all_clients_initialized(void);

// A snapshot of a screen's viewers.  With the library's threads running, a
// leaving viewer's thread frees its record as soon as nobody holds a
// reference, so the snapshot holds one on each record until it goes.
class HeldClients {
public:
    explicit HeldClients(rfbScreenInfoPtr s);
    ~HeldClients();
    HeldClients(const HeldClients &) = delete;
    HeldClients &operator=(const HeldClients &) = delete;
    HeldClients(HeldClients &&o) noexcept : list_(std::move(o.list_)), held_(o.held_) { o.list_.clear(); }
    std::vector<rfbClientPtr>::const_iterator begin() const { return list_.begin(); }
    std::vector<rfbClientPtr>::const_iterator end() const { return list_.end(); }
    size_t size() const { return list_.size(); }

private:
    std::vector<rfbClientPtr> list_;
    bool held_ = false;
};
int new_fb_size_clients(rfbScreenInfoPtr s);
void turn_off_truecolor_ad(rfbClientPtr client);

// The local text-chat viewer's connection.  It logs in with a fresh random
// password; new_chat_helper_password() makes it (8 characters, static storage).
enum rfbNewClientAction new_client_chat_helper(rfbClientPtr client);
// Set by the chat window around making that connection: the new-client hook
// then admits the client made on the same thread as the chat helper.
extern thread_local bool chat_helper_arriving;
rfbBool password_check_chat_helper(rfbClientPtr client, const char *response, int len);
void client_gone_chat_helper(rfbClientPtr client);
const char *new_chat_helper_password(void);

// Access lists and accept prompts.
int check_access(char *addr);
// The same without the loopback entry that -ssl and -stunnel add.
int check_access_as_given(char *addr);
// 1 when an -allow value names a file rather than a list of entries.
int allow_names_file(const char *allow);
int accept_client(rfbClientPtr client);
int ugly_window(char *addr, char *userhost, int X, int Y, int timeout, char *mode, int accept);
void ugly_geom(char *p, int *x, int *y);
rfbClientPtr *client_match(char *str);  // ends with NULL; the caller frees the array

// User commands and the command gate.
// A command the gate refuses, or whose pipes or process cannot be made, ends
// the server; with -threads, off the main thread, the main loop ends it and
// the result is -1.
int run_user_command(char *cmd, rfbClientPtr client, const char *mode, char *input, int len, FILE *output);
int cmd_ok(const char *cmd);
// Logs that -nocmds (or -allowcmds) refuses the command shown, and exits.
[[noreturn]] void refuse_cmd_exit(const char *shown);
void set_child_info(void);

// Control channels live in channels.h.
#include "channels.h"

#endif
