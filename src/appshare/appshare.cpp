#include "appshare.h"

int appshare_main(int, char **) { return 0; }
