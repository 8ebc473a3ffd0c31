#ifndef TAMREL_CLIENTS_PM_H
#define TAMREL_CLIENTS_PM_H
// Power management: keeps the monitor on while viewers watch (-nodpms), or
// off (-forcedpms, -clientdpms), through the X server's DPMS extension.

#include <X11/Xlib.h>

// The DPMS requests, behind one thin layer so that a display without DPMS
// (Xvfb has none) can be stood in for; the default calls libXext.
struct dpms_ops {
    bool (*capable)(Display *d);  // the extension is there and the display can do DPMS
    bool (*info)(Display *d, int *level, bool *enabled);
    void (*enable)(Display *d);
    void (*disable)(Display *d);
    void (*force_level)(Display *d, int level);
};
extern const dpms_ops libxext_dpms_ops;
// Installs ops (nullptr: libXext's); for tests.
void set_dpms_ops(const dpms_ops *ops);
// Forgets what check_pm learnt and logged once (for tests).
void reset_pm_state(void);

// The DPMS levels, as the X server numbers them.
enum { DPMS_LEVEL_ON = 0, DPMS_LEVEL_STANDBY = 1, DPMS_LEVEL_SUSPEND = 2, DPMS_LEVEL_OFF = 3 };

void check_pm(void);
// "on", "off", "standby", "suspend": force that level; "enable"/"disable":
// switch DPMS itself; any other word does nothing.
void set_dpms_mode(const char *mode);

#endif
