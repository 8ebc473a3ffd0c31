#include "8to24.h"
