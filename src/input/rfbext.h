#ifndef TAMREL_INPUT_RFBEXT_H
#define TAMREL_INPUT_RFBEXT_H
// UltraVNC message hooks: single window, server input, text chat, keyboard
// LEDs and the file-transfer permission.  set_single_window, set_server_input,
// set_text_chat, get_file_transfer_permitted and get_keyboard_led_state_hook
// are declared in xevents.h.

#include <rfb/rfb.h>

#include <string>

extern int saw_ultra_chat, saw_ultra_file;
extern int wsock_timeout_sock;  // listening socket of the chat-window wait, -1 none

#define CHAT_MSG_MAX 4096  // longest chat message relayed

void wsock_timeout(int sig);

// Monitor power for the server-input lock ("enable", "off", ...).  It goes
// through this pointer so that a display without DPMS (and a test) can see
// the request; the default uses DPMS when the display offers it.
extern int (*ultra_dpms_mode)(const char *mode);

// The text-chat viewer's command for a loopback port.
std::string chat_window_command(int port);

#endif
