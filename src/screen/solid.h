#ifndef TAMREL_SCREEN_SOLID_H
#define TAMREL_SCREEN_SOLID_H
// Solid background and desktop tweaks.

#include <X11/Xlib.h>

#include <string>

void solid_bg(int restore);
// 1 while KDE's animations are as found, 0 once they were turned off here.
extern int kde_anim_state;
void kde_no_animate(int restore);
void gnome_no_animate(void);
char *guess_desktop(void);
char *dbus_session(void);
char *dcop_session(void);
XImage *solid_image(char *color);
// With color == (char *)1 hands the background snapshot to the caller.
XImage *solid_root(char *color);
unsigned long get_pixel(char *color);
int dt_cmd(char *cmd);
char *cmd_output(char *cmd);
void usr_bin_path(int restore);

// Pure pieces, shared with the tests.
enum solid_desktop { SOLID_ROOT = 0, SOLID_GNOME = 1, SOLID_KDE = 2, SOLID_CDE = 3, SOLID_XFCE = 4, SOLID_GUESS = 5 };
// Splits a -solid string into its desktop method and colour (the default
// colour when empty after the prefix).
solid_desktop solid_parse(const std::string &str, const std::string &dflt, std::string *color);
// The desktop named by a -wmdt string.
const char *wmdt_desktop(const std::string &wmdt);
// The "--session" argument chosen from "dcop --list-sessions" output.
std::string dcop_pick_session(const std::string &output, const std::string &display, const std::string &host);

#endif
