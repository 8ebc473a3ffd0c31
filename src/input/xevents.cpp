#include "xevents.h"

void check_xevents(int) {}
void get_prop(char *str, int len, Atom, Window) {
    if (str && len > 0) str[0] = '\0';
}
void initialize_vnc_connect_prop(void) {}
void initialize_tamrel_remote_prop(void) {}
void sync_tod_with_servertime(void) {}
void spawn_grab_buster(void) {}

void set_single_window(rfbClientPtr, int, int) {}
void set_server_input(rfbClientPtr, int) {}
void set_text_chat(rfbClientPtr, int, char *) {}
int get_file_transfer_permitted(rfbClientPtr) { return 0; }
