#include "sslcmds.h"
