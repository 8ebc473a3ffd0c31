#include "macosxCGP.h"
