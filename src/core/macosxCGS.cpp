/*
 * Defines one function with an empty body; calling it changes nothing.
 */
#include "macosxCGS.h"

void macosxCGS_unused(void) {}
