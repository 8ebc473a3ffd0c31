#ifndef TAMREL_SCREEN_XDAMAGE_H
#define TAMREL_SCREEN_XDAMAGE_H
// XDAMAGE polling hints.

#include <X11/extensions/Xdamage.h>
#include <rfb/rfb.h>

extern Damage xdamage;  // 0 when there is no damage object

void initialize_xdamage(void);
void create_xdamage_if_needed(int force);
void add_region_xdamage(sraRegionPtr region);
void check_xdamage_state(void);
void clear_xdamage_mark_region(sraRegionPtr markregion, int flush);
void destroy_xdamage_if_needed(void);

#endif
