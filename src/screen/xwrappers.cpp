#include "xwrappers.h"
