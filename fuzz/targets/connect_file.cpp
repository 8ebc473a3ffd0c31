// A line as the connect file holds it: its first word, shown in the log
// with a password masked, becomes the pending request (what the request
// then does is the connect_request target's).
#include <cstdlib>
#include <cstring>
#include <string>

#include "channels.h"
#include "options.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    // As the file reader sees it: one line of at most 16383 bytes.
    std::string line = fuzz_text(data, size);
    const size_t nl = line.find('\n');
    if (nl != std::string::npos) line.resize(nl + 1);
    if (line.size() > 16383) line.resize(16383);
    reset_options_for_tests();
    fuzz_exited([&] { take_connect_file_line(line.c_str()); });
    free(client_connect);
    client_connect = nullptr;
    reset_options_for_tests();
    return 0;
}
