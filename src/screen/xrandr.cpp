#include "xrandr.h"
