#ifndef TAMREL_INPUT_MODTWEAK_H
#define TAMREL_INPUT_MODTWEAK_H
// Keysym to keycode mapping on the core keyboard map: Shift and AltGr are
// pressed around a key so that the X server produces the viewer's keysym,
// and keysyms missing from the map are bound to free keycodes.

#include <X11/Xlib.h>
#include <rfb/rfb.h>

// Indexed by a Latin-1 keysym (0x20..0xff): the keycode carrying it and the
// keymap column (0..3) it was found in (-1 none).
extern unsigned char keycodes[256];
extern signed char modifiers[256];
extern KeyCode left_shift_code, right_shift_code, altgr_code, iso_level3_code;
// What the viewers' own events hold down: 1 left Shift, 2 right Shift, 4 AltGr.
extern int mod_state;
// Keysyms this program bound to keycodes, indexed by keycode.
extern KeySym added_keysyms[256];

void initialize_modtweak(void);
void modifier_tweak_keyboard(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void tweak_mod(signed char mod, rfbBool down, int dev_id);
int add_keysym(KeySym keysym);
void delete_keycode(KeyCode kc, int bequiet);
void delete_added_keycodes(int bequiet);
int count_added_keycodes(void);
void check_add_keysyms(void);

// True for the modifier keysyms that are never bound to a free keycode:
// Shift_L..Hyper_R, ISO_Lock..ISO_Level5_Lock, Mode_switch, Num_Lock.
int is_unaddable_modifier(KeySym keysym);

#endif
