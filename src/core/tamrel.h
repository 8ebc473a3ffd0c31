#ifndef TAMREL_H
#define TAMREL_H
// The program's entry point and its start-up helpers.

#include <string>

int tamrel_main(int argc, char **argv);

// The command line as one text: the arguments after the first joined by
// blanks, each word that does not begin with "-" in "{{" "}}"; password
// values are masked.
std::string build_program_cmdline(int argc, char **argv);

// The pixel-cache size allowed on a screen of width x height while the
// cache is being tried out.
int ncache_cap_for_screen(int ncache_now, int width, int height);

#endif
