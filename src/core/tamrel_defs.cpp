#include "tamrel_defs.h"
