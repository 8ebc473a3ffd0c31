#include "xevents.h"
