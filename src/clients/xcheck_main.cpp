// tamrel-xcheck: whether the user it runs as can open a display. The server
// runs it beside itself after switching to that user.
#include "user.h"

int main(int argc, char **argv) { return access_test_main(argc, argv); }
