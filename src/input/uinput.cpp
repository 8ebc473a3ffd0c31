#include "uinput.h"

int check_uinput(void) { return 0; }
void shutdown_uinput(void) {}
void uinput_key_command(int, int, rfbClientPtr) {}
