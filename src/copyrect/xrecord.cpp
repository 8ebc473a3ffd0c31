#include "xrecord.h"
