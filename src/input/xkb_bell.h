#ifndef TAMREL_INPUT_XKB_BELL_H
#define TAMREL_INPUT_XKB_BELL_H
// XKEYBOARD presence and the bell.

extern int xkb_base_event_type;

// Both take the X lock themselves.
void initialize_xkb(void);
void initialize_watch_bell(void);
void check_bell_event(void);

#endif
