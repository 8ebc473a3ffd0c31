#include "solid.h"
