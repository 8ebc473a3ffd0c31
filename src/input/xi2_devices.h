#ifndef TAMREL_INPUT_XI2_DEVICES_H
#define TAMREL_INPUT_XI2_DEVICES_H
// Multi-pointer devices: one XInput 2 master pointer and keyboard per viewer.
// Every function takes the X lock itself and must be called without it.

#include <X11/Xlib.h>
#include <rfb/rfb.h>

#include <cstdint>
#include <vector>

int createMD(Display *dpy, char *name);
int getPairedMD(Display *dpy, int dev_id);
rfbCursorPtr setClientCursor(Display *dpy, int dev_id, float r, float g, float b, char *label);
#ifdef TAMREL_ALT
// The drawn cursor's ARGB pixels (cairo's premultiplied layout), w by h.
std::vector<uint32_t> client_cursor_image(int dev_id, float red, float green, float blue, const char *label, int *w,
                                          int *h);
#endif
int removeMD(Display *dpy, int dev_id);
void removeAllMDs(Display *dpy);
int setDeviceFocus(Display *dpy, int ptr_id);
int setXIClientPointer(Display *dpy, int dev_id);

#endif
