#ifndef TAMREL_SCREEN_SOLID_H
#define TAMREL_SCREEN_SOLID_H
// Solid background and desktop tweaks.

void solid_bg(int restore);
void kde_no_animate(int restore);
char *guess_desktop(void);
int dt_cmd(char *cmd);
char *cmd_output(char *cmd);

#endif
