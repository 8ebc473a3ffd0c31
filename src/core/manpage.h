#ifndef TAMREL_CORE_MANPAGE_H
#define TAMREL_CORE_MANPAGE_H
// The manual page, made from the same rows as the usage text.

#include <string>

#include <vector>

// tamrel.1 in roff; library_usage is LibVNCServer's own option list as
// rfbUsage() prints it, line by line.
std::string man_page(const std::vector<std::string> &library_usage);

#endif
