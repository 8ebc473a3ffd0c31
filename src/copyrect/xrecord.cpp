#include "xrecord.h"

#include <X11/keysym.h>

#include <cstdint>

#include "core/tamrel_defs.h"
#include "core/util.h"
#include "screen/win_utils.h"

int trapped_record_xerror = 0;
XErrorEvent *trapped_record_xerror_event = nullptr;
int xrecording = 0;
int xserver_grabbed = 0;
int use_xrecord = 0;
int xrecord_set_by_keys = 0, xrecord_set_by_mouse = 0;
KeySym xrecord_keysym = NoSymbol;

int check_xrecord(void) { return 0; }
void check_xrecord_reset(int) {}
void initialize_xrecord(void) {}
void zerodisp_xrecord(void) {}
void xrecord_watch(int, int) {}
int xrecord_skip_keysym(KeySym keysym) {
    if (scroll_key_list) {
        bool listed = false;
        for (int i = 1; scroll_key_list[i]; i++) listed = listed || scroll_key_list[i] == (uint64_t)keysym;
        return scroll_key_list[0] ? listed : !listed;
    }
    // Modifiers, group and level shifts, Mode_switch and Num_Lock.
    if ((keysym >= 0xFFE1 && keysym <= 0xFFEE) || (keysym >= 0xFE01 && keysym <= 0xFE13) || keysym == 0xFF7E ||
        keysym == 0xFF7F) {
        return 1;
    }
    // In a terminal the space bar types; it does not scroll.
    if (keysym == XK_space && scroll_term && dpy) {
        static Window last_top = None;
        static char names[256];
        bool term = false;
        X_LOCK;
        const Window top = query_pointer(rootwin);
        if (top != None && top != rootwin) {
            if (top != last_top) {
                names[0] = '\0';
                descend_pointer(6, top, names, (int)sizeof names);
                last_top = top;
            }
            term = match_str_list(names, scroll_term) != 0;
        }
        X_UNLOCK;
        if (term) return 1;
    }
    return 0;
}
int trap_record_xerror(Display *, XErrorEvent *error) {
    static XErrorEvent copy;  // the event itself is gone once Xlib returns
    trapped_record_xerror = 1;
    if (error) {
        copy = *error;
        trapped_record_xerror_event = &copy;
    } else {
        trapped_record_xerror_event = nullptr;
    }
    return 0;
}
