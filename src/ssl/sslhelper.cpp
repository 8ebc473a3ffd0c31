#include "sslhelper.h"
