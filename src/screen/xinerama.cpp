#include "xinerama.h"
