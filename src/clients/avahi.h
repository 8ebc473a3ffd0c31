#ifndef TAMREL_CLIENTS_AVAHI_H
#define TAMREL_CLIENTS_AVAHI_H
// Service announcement: the RFB service as "_rfb._tcp" by multicast DNS
// service discovery, through the Avahi client library (tamrel) or an
// external announcing program (tamrel-alt).

#include <cstdint>

void avahi_initialise(void);
void avahi_advertise(char *name, char *host, uint16_t port);
void avahi_reset(void);
void avahi_cleanup(void);

// The port a request names is announced as: the Avahi build takes a number
// below 5900 as a display number; the helper build announces it as given.
uint16_t avahi_published_port(uint16_t port);

#ifndef TAMREL_AVAHI
// The running announcement helper, 0 when none; stopped with SIGTERM.
extern int avahi_pid;
void kill_avahi_pid(void);
#endif

#endif
