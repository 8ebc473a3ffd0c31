#ifndef TAMREL_INPUT_KEY_STANDINS_H
#define TAMREL_INPUT_KEY_STANDINS_H
// Temporary stand-ins for services of other facilities that are not
// declared yet; each is replaced by the real call once it exists.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <ctime>
#include <rfb/rfb.h>

#include "tamrel_defs.h"

static inline void kb_do_button_mask_change(int mask, int button, rfbClientPtr) {
    if (dpy) XTestFakeButtonEvent(dpy, button, (mask & (1 << (button - 1))) ? True : False, CurrentTime);
}
static inline void kb_initialize_pointer_map(char *) {}
static inline int kb_pipeinput_tee(void) { return 0; }
static inline int kb_check_pipeinput(void) { return 1; }
static inline int kb_use_xrecord(void) { return 0; }
static inline int kb_xrecord_skip_keysym(rfbKeySym) { return 0; }
static inline void kb_set_xrecord_by_keys(rfbKeySym) {}
static inline void kb_uinput_key_command(int, int, rfbClientPtr) {}
static inline void kb_stamp_input(time_t) {}

#endif
