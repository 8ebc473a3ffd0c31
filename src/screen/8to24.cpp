#include "8to24.h"

// Placeholders until the 8-to-24-bit view is built.
void bpp8to24(int, int, int, int) {}
void check_for_multivis(void) {}
