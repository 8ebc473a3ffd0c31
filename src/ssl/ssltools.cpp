#include "ssltools.h"

const char *find_display_script(void) { return ""; }
const char *create_display_script(void) { return ""; }
