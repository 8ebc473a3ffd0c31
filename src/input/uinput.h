#ifndef TAMREL_INPUT_UINPUT_H
#define TAMREL_INPUT_UINPUT_H
// Linux uinput injector.

#include <rfb/rfb.h>

int check_uinput(void);
void shutdown_uinput(void);
void uinput_key_command(int down, int keysym, rfbClientPtr client);

#endif
