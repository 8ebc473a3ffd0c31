#include "appshare.h"
