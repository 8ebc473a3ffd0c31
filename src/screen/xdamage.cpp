#include "xdamage.h"
