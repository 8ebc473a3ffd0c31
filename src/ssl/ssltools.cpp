#include "ssltools.h"
