#ifndef TAMREL_SCREEN_LINUXFB_H
#define TAMREL_SCREEN_LINUXFB_H
// Linux console and framebuffer devices.

#include <rfb/rfb.h>

void console_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void console_pointer_command(int mask, int x, int y, rfbClientPtr client);

#endif
