#ifndef TAMREL_SCREEN_V4L_H
#define TAMREL_SCREEN_V4L_H
// Video capture devices.

#include <rfb/rfb.h>

void v4l_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void v4l_pointer_command(int mask, int x, int y, rfbClientPtr client);

#endif
