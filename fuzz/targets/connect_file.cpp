// The connect file as the server reads it: its first line's first word,
// shown in the log with a password masked, becomes the pending request, and
// the file is emptied (what the request then does is the connect_request
// target's).
#include <cstdlib>
#include <cstring>
#include <string>

#include "channels.h"
#include "options.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size > 65536) return 0;
    const std::string path = fuzz_memfile(std::string((const char *)data, size));
    reset_options_for_tests();
    fuzz_exited([&] { read_connect_file(path.c_str()); });
    free(client_connect);
    client_connect = nullptr;
    reset_options_for_tests();
    return 0;
}
