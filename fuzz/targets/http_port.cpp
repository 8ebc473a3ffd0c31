// A port value as the HTTP applet service takes it from remote control
// ("httpport:N"): a decimal port, or a refusal.
#include "support.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    std::string v = fuzz_text(data, size);
    fuzz_exited([&] {
        int port = -7;
        parse_port(v.c_str(), &port);
    });
    return 0;
}
