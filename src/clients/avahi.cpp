#include "avahi.h"

void avahi_initialise(void) {}
void avahi_advertise(char *, char *, uint16_t) {}
void avahi_reset(void) {}
void avahi_cleanup(void) {}
