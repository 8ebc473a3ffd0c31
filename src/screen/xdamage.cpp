#include "xdamage.h"

Damage xdamage = 0;

void initialize_xdamage(void) {}
void create_xdamage_if_needed(int) {}
void add_region_xdamage(sraRegionPtr) {}
void check_xdamage_state(void) {}
void clear_xdamage_mark_region(sraRegionPtr, int) {}
void destroy_xdamage_if_needed(void) {}
