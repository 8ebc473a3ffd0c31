#include "xi2_devices.h"

int createMD(Display *, char *) { return -1; }
int getPairedMD(Display *, int) { return -1; }
rfbCursorPtr setClientCursor(Display *, int, float, float, float, char *) { return nullptr; }
int removeMD(Display *, int) { return 0; }
void removeAllMDs(Display *) {}
