#include "solid.h"

void solid_bg(int) {}
void kde_no_animate(int) {}
char *guess_desktop(void) { return (char *)"root"; }
int dt_cmd(char *) { return 0; }
char *cmd_output(char *) { return (char *)""; }
