#ifndef TAMREL_SCREEN_XRANDR_H
#define TAMREL_SCREEN_XRANDR_H
// XRANDR screen changes.

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

// The screen size, rotation and RANDR time stamps last seen.
extern int xrandr_width, xrandr_height;
extern int xrandr_rotation;
extern Time xrandr_timestamp, xrandr_cfg_time;

void initialize_xrandr(void);
// The fields of a screen-change event, one log line each, and a blank line.
void xrandr_log_event(const XRRScreenChangeNotifyEvent *ev);
// 1 for a mode word -xrandr knows ("default", "resize", "exit", "newfbsize").
int known_xrandr_mode(char *s);
// 1 when a screen or subwindow size change was seen and handled; the caller
// holds the X lock.
int check_xrandr_event(char *msg);
// Applies the -xrandr mode to a change of the screen to new_x x new_y.
void handle_xrandr_change(int new_x, int new_y);

#endif
