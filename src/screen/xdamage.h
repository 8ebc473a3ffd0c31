#ifndef TAMREL_SCREEN_XDAMAGE_H
#define TAMREL_SCREEN_XDAMAGE_H
// XDAMAGE polling hints.

#include <X11/extensions/Xdamage.h>
#include <rfb/rfb.h>
// rfbregion.h carries no C++ linkage guard of its own.
extern "C" {
#include <rfb/rfbregion.h>
}

extern Damage xdamage;  // 0 when there is no damage object
extern int xdamage_ticker;
extern int xdamage_direct_count;
extern double xdamage_scheduled_mark;
extern sraRegionPtr xdamage_scheduled_mark_region;
extern double xdamage_crazy_time;
extern int xdamage_crazy_delay;
extern sraRegionPtr *xdamage_regions;
// Statistics of the current report period.
extern int XD_tot, XD_skip, XD_des;

void initialize_xdamage(void);
void create_xdamage_if_needed(int force);
void destroy_xdamage_if_needed(void);
// Destroys the damage object with the caller holding the X lock; it may have
// died with an exported window, so errors are trapped.
void destroy_xdamage_object(void);
void check_xdamage_state(void);
void collect_xdamage(int scancnt, int call);
void collect_non_X_xdamage(int x, int y, int w, int h, int call);
int record_desired_xdamage_rect(int x, int y, int w, int h);
void add_region_xdamage(sraRegionPtr region);
void clear_xdamage_mark_region(sraRegionPtr markregion, int flush);
int xdamage_hint_skip(int y);

#endif
