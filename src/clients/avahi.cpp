#include "avahi.h"
