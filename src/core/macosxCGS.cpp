#include "macosxCGS.h"
