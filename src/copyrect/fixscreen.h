#ifndef TAMREL_COPYRECT_FIXSCREEN_H
#define TAMREL_COPYRECT_FIXSCREEN_H
// Screen repair: periodic resends and rereads (-fixscreen), the scaled
// repaint after copies, the true-colour rebuild after a connection.

// Periods in seconds, 0 = off.
extern double screen_fixup_V, screen_fixup_C, screen_fixup_X, screen_fixup_8;

void parse_fixscreen(void);
void check_fixscreen(void);

#endif
