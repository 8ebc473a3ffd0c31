/*
 * Steers the monitor's power state through a replaceable table of DPMS calls. check_pm is the
 * repeated entry point: its first pass with a display probes and logs what the server can do, and
 * later passes rely on the answers kept in st. It then pushes the level to off through
 * set_dpms_mode, or brings a sleeping monitor back through keep_on. Levels are forced only while
 * DPMS is enabled and the current level differs from the wanted one.
 */
#include "pm.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <rfb/rfb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cleanup.h"
#include "options.h"
#include "screen.h"
#include "tamrel_defs.h"

namespace {

bool x_capable(Display *d) {
    int ev = 0, err = 0;
    // The order matters: DPMSCapable is asked only once the extension is known to exist.
    return DPMSQueryExtension(d, &ev, &err) && DPMSCapable(d);
}

bool x_info(Display *d, int *level, bool *enabled) {
    CARD16 lev = 0;
    BOOL on = False;
    // On failure level and enabled are left as they were, so callers must test the result first.
    if (!DPMSInfo(d, &lev, &on)) return false;
    *level = lev;
    *enabled = on != False;
    return true;
}

void x_enable(Display *d) { DPMSEnable(d); }
void x_disable(Display *d) { DPMSDisable(d); }
void x_force(Display *d, int level) { DPMSForceLevel(d, (CARD16)level); }

const dpms_ops *ops = &libxext_dpms_ops;

struct pm_state {
    bool checked_off = false;  // decided at the first call
    bool first = true;
    bool fbpm_said = false;
    bool probed = false;
    bool capable = false;
    int debug = 0;
    time_t last_enable = 0;
    time_t last_keep_on = 0;
};
pm_state st;

// The caller supplies the text for a level outside 0 to 3, as the two log messages word it
// differently.
const char *level_name(int level, const char *unknown) {
    switch (level) {
    case DPMS_LEVEL_ON: return "DPMSModeOn";
    case DPMS_LEVEL_STANDBY: return "DPMSModeStandby";
    case DPMS_LEVEL_SUSPEND: return "DPMSModeSuspend";
    case DPMS_LEVEL_OFF: return "DPMSModeOff";
    default: return unknown;
    }
}

// Forces a level with X errors caught and ignored (the caller holds the X lock).
void force_trapped(int level) {
    trapped_xerror = 0;
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    ops->force_level(dpy, level);
    // X errors arrive asynchronously; the sync makes an error from the request come in while
    // trap_xerror is still installed.
    XSync(dpy, False);
    XSetErrorHandler(old);
    trapped_xerror = 0;
}

// Takes the X lock itself, so set_dpms_mode calls it before locking. It doesn't store the answer;
// check_pm does.
bool display_capable() {
    if (!dpy) return false;
    if (st.probed) return st.capable;  // asked once: it does not change
    X_LOCK;
    const bool ok = ops->capable(dpy);
    X_UNLOCK;
    return ok;
}

void keep_on() {
    const time_t now = time(nullptr);
    // Times are whole seconds: after a query at 100, calls up to 104 return here and 105 asks
    // again. The stamp is set before the query, so a failed one waits as long.
    if (now - st.last_keep_on <= 4) return;
    st.last_keep_on = now;
    int level = 0;
    bool enabled = false;
    X_LOCK;
    const bool ok = ops->info(dpy, &level, &enabled);
    if (!ok) {
        if (st.debug) fprintf(stderr, "DPMSInfo failed.\n");
    } else {
        if (st.debug) fprintf(stderr, "DPMSInfo level: %d enabled: %d\n", level, enabled ? 1 : 0);
        if (enabled && level != DPMS_LEVEL_ON) {
            rfbLog("switching DPMS state from %s to DPMSModeOn\n", level_name(level, "unknown-dpms-state"));
            force_trapped(DPMS_LEVEL_ON);
        }
    }
    X_UNLOCK;
}

}  // namespace

// The entries are positional and must follow the field order of dpms_ops.
const dpms_ops libxext_dpms_ops = {x_capable, x_info, x_enable, x_disable, x_force};

// Only the pointer is kept, so the table must outlive its use.
void set_dpms_ops(const dpms_ops *o) { ops = o ? o : &libxext_dpms_ops; }

void reset_pm_state(void) { st = pm_state(); }

void set_dpms_mode(const char *mode) {
    if (!mode || !dpy || !display_capable()) return;
    if (!strcmp(mode, "enable") || !strcmp(mode, "disable")) {
        X_LOCK;
        // Just the two words get here, so the first letter decides.
        if (mode[0] == 'e') ops->enable(dpy);
        else ops->disable(dpy);
        XFlush(dpy);
        X_UNLOCK;
        return;
    }
    int want;
    if (!strcmp(mode, "on")) want = DPMS_LEVEL_ON;
    else if (!strcmp(mode, "standby")) want = DPMS_LEVEL_STANDBY;
    else if (!strcmp(mode, "suspend")) want = DPMS_LEVEL_SUSPEND;
    else if (!strcmp(mode, "off")) want = DPMS_LEVEL_OFF;
    else return;
    int level = 0;
    bool enabled = false;
    X_LOCK;
    // With DPMS disabled nothing is forced, whatever the level; "off" on a monitor already at
    // level 3 sends no request either.
    if (ops->info(dpy, &level, &enabled) && enabled && level != want) {
        rfbLog("DPMSInfo level: %d enabled: %d\n", level, enabled ? 1 : 0);
        rfbLog("switching DPMS state from %s to %s\n", level_name(level, "unk"), mode);
        force_trapped(want);
    }
    X_UNLOCK;
}

void check_pm(void) {
    if (st.first) {
        st.first = false;
        st.checked_off = getenv("TAMREL_NO_CHECK_PM") != nullptr;
    }
    if (st.checked_off) return;
    if (raw_fb && !dpy) return;
    if (!dpy) return;
    if (!st.fbpm_said) {
        st.fbpm_said = true;
        if (!raw_fb_str) rfbLog("X FBPM extension not supported.\n");
    }
    if (!st.probed) {
        const char *dbg = getenv("DPMS_DEBUG");
        st.debug = dbg ? atoi(dbg) : 0;
        // Must come before probed is set, or display_capable would return the still unset
        // st.capable.
        st.capable = display_capable();
        st.probed = true;
        if (st.capable) {
            rfbLog("X display is capable of DPMS.\n");
            if (watch_dpms) rfbLog("Preventing low-power DPMS modes when clients are connected.\n");
        } else if (!raw_fb_str) {
            rfbLog("X display is not capable of DPMS.\n");
        }
    } else {
        st.debug = 0;  // the debug level is for the probing pass only
    }
    if (!st.capable) return;
    if (force_dpms || (client_dpms && client_count > 0)) {
        const time_t now = time(nullptr);
        // Enabling goes first because "off" has no effect while DPMS is disabled. It is repeated
        // at most once per clock second, whereas "off" is tried on each pass.
        if (now > st.last_enable) {
            set_dpms_mode("enable");
            st.last_enable = now;
        }
        set_dpms_mode("off");
    }
    if (watch_dpms && client_count > 0) keep_on();
}
