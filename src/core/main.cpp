// Thin shim: the real entry point lives in tamrel.cpp so tests can link the program's code.
#include "tamrel.h"

int main(int argc, char **argv) { return tamrel_main(argc, argv); }
