#include "pointer.h"

double last_pointer_time = 0.0;
FILE *pipeinput_fh = nullptr;
int pipeinput_int = 0;
int pipeinput_tee = 0;
int button_mask = 0;
int pipeinput_cons_fd = -1;
char *pipeinput_cons_dev = nullptr;

void pointer_event(int, int, int, rfbClientPtr) {}
void initialize_pipeinput(void) {}
void do_button_mask_change(int, int, rfbClientPtr) {}
void initialize_pointer_map(char *) {}
