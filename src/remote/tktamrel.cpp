#include "tktamrel.h"
