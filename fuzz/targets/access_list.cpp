// -allow lists and the address check: the first line is the viewer's
// address, the rest the list (commas, blanks or lines, as a file holds it).
#include <cstdlib>
#include <cstring>

#include "connections.h"
#include "options.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    std::vector<std::string> lines = fuzz_lines(data, size);
    std::string addr = lines[0];
    std::string list;
    for (size_t i = 1; i < lines.size(); i++) list += lines[i] + (i % 2 ? "," : "\n");
    host_lookup = 0;  // names are not looked up here
    char *saved = allow_list;
    // A list with a "/" names a file: give it one that holds the list.
    std::string file;
    if (list.find('/') != std::string::npos) file = fuzz_memfile(list);
    allow_list = strdup(file.empty() ? list.c_str() : file.c_str());
    fuzz_exited([&] { check_access(addr.data()); });
    free(allow_list);
    allow_list = saved;
    return 0;
}
