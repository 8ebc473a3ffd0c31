#ifndef TAMREL_H
#define TAMREL_H
// The program's entry point, its start-up helpers and the terminal-services
// redirector.

#include <string>

int tamrel_main(int argc, char **argv);

// The command line as one text: the arguments after the first joined by
// blanks, each word that does not begin with "-" in "{{" "}}"; password
// values are masked.
std::string build_program_cmdline(int argc, char **argv);

// The pixel-cache size allowed on a screen of width x height while the
// cache is being tried out.
int ncache_cap_for_screen(int ncache_now, int width, int height);

// The -tsd redirector daemon's main loop; returns when no display is open
// or the list has no valid item.
int terminal_services(char *list);

// After a wait for a viewer: restarts the -tsd redirector daemon when its
// heartbeat is missing or stale, else republishes the service ports.
void check_redir_services(void);

#endif
