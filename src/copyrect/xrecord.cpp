#include "xrecord.h"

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
int xrecord_skip_keysym(KeySym) { return 0; }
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
