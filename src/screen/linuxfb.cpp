#include "linuxfb.h"
