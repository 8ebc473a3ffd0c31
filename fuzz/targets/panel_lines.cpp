// What the control panel's socket delivers: reads (split at NUL bytes) cut
// into request lines, each shown in the log with its password masked.
#include "channels.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    std::string pending;
    fuzz_exited([&] {
        size_t start = 0;
        for (size_t i = 0; i <= size; i++) {
            if (i < size && data[i] != 0) continue;
            pending.append((const char *)data + start, i - start);
            start = i + 1;
            for (const std::string &line : take_panel_lines(pending)) masked_request(line.c_str());
        }
    });
    return 0;
}
