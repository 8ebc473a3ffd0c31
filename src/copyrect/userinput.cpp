#include "userinput.h"

int wireframe_in_progress = 0;
double last_bs_restore = 0.0, last_su_restore = 0.0, last_copyrect = 0.0, last_copyrect_fix = 0.0;
int ncache0 = 0;
int screen_fixup_8 = 0;

int check_user_input(double, double, int, int *) { return 0; }
void eat_viewonly_input(int, int) {}
int fb_update_sent(int *) { return 0; }
int fb_push_wait(double, int) { return 0; }
void do_copyregion(sraRegionPtr, int, int, int) {}
int check_wireframe(void) { return 0; }
void set_wirecopyrect_mode(char *) {}
void parse_wireframe(void) {}
void parse_fixscreen(void) {}
void check_fixscreen(void) {}
int check_ncache(int, int) { return 0; }
int direct_fb_copy(int, int, int, int, int) { return 0; }
void mark_for_xdamage(int, int, int, int) {}
void mark_region_for_xdamage(sraRegionPtr) {}
void set_xdamage_mark(int, int, int, int) {}
