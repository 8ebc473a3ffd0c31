#ifndef TAMREL_INPUT_XKB_INJECT_H
#define TAMREL_INPUT_XKB_INJECT_H
// Keysym injection through the full XKEYBOARD map: scored candidates,
// modifier keys pressed and released around the key, and the automatic
// switch to this method when the core map lacks common keysyms.

#include <X11/Xlib.h>
#include <rfb/rfb.h>

void initialize_xkb_modtweak(void);
void xkb_tweak_keyboard(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void switch_to_xkb_if_better(void);

// Parses a -skip_keycodes value into 256 flags.  0 on success; -1 on a bad
// word, which is copied into bad (at most badlen bytes).
int parse_skip_keycodes(const char *str, unsigned char *skip, char *bad, int badlen);
// Takes the -skip_keycodes value into use.  A bad value ends the server at
// start-up; later it is refused (-1) and the previous value is put back.
int apply_skip_keycodes(void);

#endif
