#include "storepasswd.h"
