#include "uinput.h"
