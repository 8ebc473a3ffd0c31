#include "pm.h"

void check_pm(void) {}
