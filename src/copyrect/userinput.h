#ifndef TAMREL_COPYRECT_USERINPUT_H
#define TAMREL_COPYRECT_USERINPUT_H
// User-input pacing of the main loop, and the client-side pixel cache hook.
// The copy-rectangle engine, wireframe moves and screen repair have headers
// of their own, included here for the main loop's callers.

#include <rfb/rfb.h>

#include "copyrect.h"
#include "fixscreen.h"
#include "wireframe.h"

extern double last_bs_restore, last_su_restore;
extern int ncache0;
extern int drag_in_progress;  // schemes 3 and 4 eat input with a button held

// Scheme 4 tuning from SPIN, read at its first use.
extern double dt_cut, Tfac_r, Tfac_v, Tfac_n;

int check_user_input(double dt, double dtr, int tile_diffs, int *cnt);
void eat_viewonly_input(int max_eat, int keep);
int fb_update_sent(int *count);
int check_ncache(int reset, int mode);

// Reads "%lf,%lf,%lf,%lf" into dt_cut, Tfac_r, Tfac_v, Tfac_n (each optional).
void parse_spin(const char *s);

#endif
