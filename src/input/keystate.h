#ifndef TAMREL_INPUT_KEYSTATE_H
#define TAMREL_INPUT_KEYSTATE_H
// Keyboard state kept sane while viewers type: held modifiers, stuck keys
// and locks, the autorepeat keeper, sloppy releases and keysym remapping.

#include <X11/Xlib.h>
#include <rfb/rfb.h>

// One entry of the remap list: before -> after (a keysym, or a button number).
typedef struct keyremap {
    KeySym before;
    KeySym after;
    int isbutton;
    struct keyremap *next;
} keyremap_t;

extern keyremap_t *keyremaps;
extern int save_auto_repeat;  // autorepeat mode saved before it was first turned off, -1 none

int track_mod_state(rfbKeySym keysym, rfbBool down, rfbBool set);
void get_keystate(int *keystate);
void clear_modifiers(int init);
void clear_keys(void);
void clear_locks(void);
int get_autorepeat_state(void);
int get_initial_autorepeat_state(void);
void autorepeat(int restore, int bequiet);
void check_autorepeat(void);
void check_keycode_state(void);
void kbd_release_all_keys(rfbClientPtr cl);
int sloppy_key_check(int key, rfbBool down, rfbKeySym keysym, int *new_kc);

// Remapping.  initialize_remap returns 0, or -1 when a value given at run
// time was refused (the previous list then stays in force).
int initialize_remap(char *infile);
int add_remap(char *line);
void add_dead_keysyms(char *str);
void apply_remap(rfbKeySym *keysym, int *isbutton);

// Parses a remap value (file contents or the inline a-b,c-d form already
// read into text) into a new list; 0 on success, -1 on an invalid line
// (the message is in err).  Does not touch keyremaps.
int parse_remap_text(const char *text, keyremap_t **list, char *err, int errlen);
void free_remap_list(keyremap_t *list);

#endif
