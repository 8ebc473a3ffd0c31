#include "macosx.h"
