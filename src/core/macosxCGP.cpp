/*
 * Defines one function with an empty body; calling it changes nothing.
 */
#include "macosxCGP.h"

void macosxCGP_unused(void) {}
