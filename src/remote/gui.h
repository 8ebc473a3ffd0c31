#ifndef TAMREL_REMOTE_GUI_H
#define TAMREL_REMOTE_GUI_H
// The control-panel launcher and its icon-mode channel.

#include <cstdio>
#include <sys/types.h>

extern pid_t gui_pid;
extern int icon_mode;
extern FILE *icon_mode_fh;
extern char *icon_mode_file;

char *get_gui_code(void);
void do_gui(char *opts, int sleep);

#endif
