#ifndef TAMREL_INPUT_POINTER_H
#define TAMREL_INPUT_POINTER_H
// Viewer pointer events, button mapping and the input pipe.

#include <cstdio>
#include <rfb/rfb.h>

extern double last_pointer_time;
extern FILE *pipeinput_fh;
extern int pipeinput_int;       // 1 video device, 2 console, 3 uinput, 4 macOS, 5 reflected server
extern int pipeinput_tee;
extern int button_mask;
extern int pipeinput_cons_fd;
extern char *pipeinput_cons_dev;

void pointer_event(int mask, int x, int y, rfbClientPtr client);
void initialize_pipeinput(void);
void do_button_mask_change(int mask, int button, rfbClientPtr client);
void initialize_pointer_map(char *pointer_remap);

#endif
