#include "xkb_bell.h"

void initialize_xkb(void) {}
void initialize_watch_bell(void) {}
void check_bell_event(void) {}
