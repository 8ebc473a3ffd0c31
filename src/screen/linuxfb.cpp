#include "linuxfb.h"

void console_key_command(rfbBool, rfbKeySym, rfbClientPtr) {}
void console_pointer_command(int, int, int, rfbClientPtr) {}
