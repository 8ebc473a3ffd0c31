#ifndef TAMREL_INPUT_POINTER_H
#define TAMREL_INPUT_POINTER_H
// Viewer pointer events, button mapping and the input pipe.

#include <X11/Xlib.h>
#include <cstdio>
#include <ctime>
#include <rfb/rfb.h>

extern double last_pointer_time;
extern double last_pointer_click_time;
extern time_t last_pointer_input;
extern rfbClientPtr last_pointer_client;  // none for internal calls
extern FILE *pipeinput_fh;
extern int pipeinput_int;       // 1 video device, 2 console, 3 uinput, 4 macOS, 5 reflected server
extern int pipeinput_tee;
extern int button_mask, button_mask_prev;
extern int pipeinput_cons_fd;
extern char *pipeinput_cons_dev;

// Set above 0 by the scroll detection to hold pointer events back.
extern double pointer_flush_delay;
// Held-back events sent since the scroll detection last reset it.
extern int pointer_queued_sent;
// The X server's button count (-1 before initialize_pointer_map).
extern int num_buttons;

// One event of a -buttonmap target.
typedef struct ptrremap {
    KeySym keysym;
    KeyCode keycode;
    int end;     // the list ends here
    int button;  // X button to send; 0 for a key event
    int down;    // send a key press
    int up;      // send a key release
} prtremap_t;

#define PTR_MAP_EVENTS 50
extern prtremap_t pointer_map[6][PTR_MAP_EVENTS];

void pointer_event(int mask, int x, int y, rfbClientPtr client);
// A leaving viewer's held-back events no longer name its record.
void pointer_forget_client(rfbClientPtr client);
void update_x11_pointer_position(int x, int y, rfbClientPtr client);
void update_x11_pointer_mask(int mask, rfbClientPtr client);
void initialize_pipeinput(void);
// 1 while the input pipe is usable (or absent), 0 once it closed.
int check_pipeinput(void);
void do_button_mask_change(int mask, int button, rfbClientPtr client);
void initialize_pointer_map(char *pointer_remap);

#endif
