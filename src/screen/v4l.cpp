#include "v4l.h"

void v4l_key_command(rfbBool, rfbKeySym, rfbClientPtr) {}
void v4l_pointer_command(int, int, int, rfbClientPtr) {}
