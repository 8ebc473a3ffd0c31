#ifndef TAMREL_CLIENTS_AVAHI_H
#define TAMREL_CLIENTS_AVAHI_H
// Service announcement.

#include <cstdint>

void avahi_initialise(void);
void avahi_advertise(char *name, char *host, uint16_t port);
void avahi_reset(void);
void avahi_cleanup(void);

#endif
