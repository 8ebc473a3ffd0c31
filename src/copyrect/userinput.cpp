#include "userinput.h"
