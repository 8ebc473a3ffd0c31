#include "gui.h"

pid_t gui_pid = 0;
int icon_mode = 0;
FILE *icon_mode_fh = nullptr;
char *icon_mode_file = nullptr;

char *get_gui_code(void) { return (char *)""; }
void do_gui(char *, int) {}
