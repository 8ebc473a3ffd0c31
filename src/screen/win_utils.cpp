#include "win_utils.h"
