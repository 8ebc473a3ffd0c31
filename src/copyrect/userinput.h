#ifndef TAMREL_COPYRECT_USERINPUT_H
#define TAMREL_COPYRECT_USERINPUT_H
// The copy-rectangle engine, user-input pacing, wireframe moves, screen
// repair and the client-side pixel cache.

#include <rfb/rfb.h>

extern int wireframe_in_progress;
extern double last_bs_restore, last_su_restore, last_copyrect, last_copyrect_fix;
extern int ncache0;
extern int screen_fixup_8;

int check_user_input(double dt, double dtr, int tile_diffs, int *cnt);
void eat_viewonly_input(int max_eat, int keep);
int fb_update_sent(int *count);
int fb_push_wait(double max_wait, int flags);
void do_copyregion(sraRegionPtr region, int dx, int dy, int mode);
int check_wireframe(void);
void set_wirecopyrect_mode(char *str);
void parse_wireframe(void);
void parse_fixscreen(void);
void check_fixscreen(void);
int check_ncache(int reset, int mode);
int direct_fb_copy(int x1, int y1, int x2, int y2, int mark);
void mark_for_xdamage(int x, int y, int w, int h);
void mark_region_for_xdamage(sraRegionPtr region);
void set_xdamage_mark(int x, int y, int w, int h);

#endif
