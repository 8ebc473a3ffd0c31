#ifndef TAMREL_INPUT_KEYBOARD_H
#define TAMREL_INPUT_KEYBOARD_H
// Viewer key events, input rights, keyboard and pointer start-up and the
// typing rate.  The keysym mapping, keyboard state and XKB injection have
// headers of their own, included here so that callers need only this one.

#include <X11/Xlib.h>
#include <ctime>
#include <rfb/rfb.h>

#include "allowed_input_t.h"
#include "keystate.h"
#include "modtweak.h"
#include "xkb_inject.h"

// One entry of the key history.
typedef struct keyevent {
    rfbKeySym sym;
    rfbBool down;
    double time;
} keyevent_t;

#define KEY_HIST 256
extern keyevent_t key_history[KEY_HIST];
extern int key_history_idx;  // newest entry, -1 before the first event

// The scroll detection arms the key-rate limiter by setting this above 0.
extern double max_keyrepeat_time;

// Stamps of the latest key event that passed the drop filters.
extern rfbKeySym last_rfb_keysym;
extern rfbBool last_rfb_down;
extern double last_rfb_keytime;
extern rfbBool last_rfb_key_accepted;
extern double last_keyboard_time;
extern time_t last_keyboard_input;
extern double last_key_to_button_remap_time;

// Default input rights for normal and for view-only viewers.
extern char *allowed_input_normal;
extern char *allowed_input_view_only;

// Set once the keyboard start-up is done: later bad remap or skip_keycodes
// values are refused instead of ending the server.
extern int keyboard_initialized;

void keyboard(rfbBool down, rfbKeySym keysym, rfbClientPtr client);

// The device a viewer's keys are injected on: its own keyboard under
// -multiptr, -1 (the core keyboard) without a record.
int kbd_device(rfbClientPtr client);
// A keysym's name, or "null".
const char *keysym_name(KeySym ks);
// Releases, through the key path, the keys a leaving viewer still holds
// (LibVNCServer never calls its release-all-keys hook).
void kbd_release_client_keys(rfbClientPtr client);

// The viewer framebuffer position that the pointer hook maps back (through
// scaling and rotation) onto the screen point (x, y).
void screen_to_viewer_coords(int x, int y, int *vx, int *vy);

void initialize_allowed_input(void);
void get_allowed_input(rfbClientPtr client, allowed_input_t *input);
char *short_kmbcf(char *str);

void initialize_keyboard_and_pointer(void);
double typing_rate(double time_window, int *repeating);
int skip_cr_when_scaling(const char *mode);

#endif
