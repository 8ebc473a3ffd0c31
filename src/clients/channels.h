#ifndef TAMREL_CLIENTS_CHANNELS_H
#define TAMREL_CLIENTS_CHANNELS_H
// Control channels: the connect file, the VNC_CONNECT and remote-control
// root-window properties, and the control-panel sockets.

#include <X11/Xlib.h>

#include <string>
#include <vector>

// Pending texts of VNC_CONNECT and the remote-control property.
extern char vnc_connect_str[16384 + 1];
extern Atom vnc_connect_prop;
extern char tamrel_remote_str[65536 + 1];
extern Atom tamrel_remote_prop;

void check_connect_inputs(void);
void send_client_connect(void);
void check_connect_file(char *file);
// The first word of a line read from the connect file becomes the pending
// request (a "cmd=stop" in the first seconds is taken as stale).
void take_connect_file_line(const char *line);
// One look at the connect file (done at most every half second by
// check_connect_file): its first line becomes the pending request and the
// file is emptied.
void read_connect_file(const char *file);
void read_vnc_connect_prop(int nomsg);
void read_tamrel_remote_prop(int nomsg);
void set_tamrel_remote_prop(char *str);
void set_vnc_connect_prop(char *str);
void start_client_info_sock(char *host_port_cookie);
void send_client_info(char *str);
void check_gui_inputs(void);

// The log text of a request read from a channel: "*" when it would show a
// password set by remote control, else the request itself.
const char *masked_request(const char *text);

// Cuts complete lines (at CR or LF, empty ones dropped) off the front of
// pending; what follows the last line end stays for the next read.
std::vector<std::string> take_panel_lines(std::string &pending);

#endif
