#include "xkb_bell.h"
