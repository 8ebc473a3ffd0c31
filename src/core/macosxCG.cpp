#include "macosxCG.h"
