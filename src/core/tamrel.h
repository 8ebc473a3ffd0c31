#ifndef TAMREL_H
#define TAMREL_H
// Shared declarations of the program.

int tamrel_main(int argc, char **argv);

#endif
