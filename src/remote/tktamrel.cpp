#include "tktamrel.h"

// Generated at build time from tktamrel.tcl: defines the script as a raw
// string literal.
#include "tktamrel_code.inc"
