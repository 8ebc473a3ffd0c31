#include "xi2_devices.h"
