#include "inet.h"
