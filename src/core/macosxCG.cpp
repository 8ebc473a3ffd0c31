/*
 * Defines one function with an empty body; calling it changes nothing.
 */
#include "macosxCG.h"

void macosxCG_dummy(void) {}
