#include "selection.h"

void xcut_receive(char *, int, rfbClientPtr) {}
