#include "unixpw.h"
