#ifndef TAMREL_INPUT_XI2_DEVICES_H
#define TAMREL_INPUT_XI2_DEVICES_H
// Multi-pointer devices.

#include <X11/Xlib.h>
#include <rfb/rfb.h>

int createMD(Display *dpy, char *name);
int getPairedMD(Display *dpy, int dev_id);
rfbCursorPtr setClientCursor(Display *dpy, int dev_id, float r, float g, float b, char *label);
int removeMD(Display *dpy, int dev_id);
void removeAllMDs(Display *dpy);

#endif
