#ifndef TAMREL_INPUT_SELECTION_H
#define TAMREL_INPUT_SELECTION_H
// Clipboard and selections.

#include <rfb/rfb.h>

void xcut_receive(char *text, int len, rfbClientPtr cl);

#endif
