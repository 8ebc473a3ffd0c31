#include "v4l.h"
