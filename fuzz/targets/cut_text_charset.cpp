// The cut-text conversions between Latin-1 (what RFB carries) and UTF-8,
// both ways, and back again.
#include "selection.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    const char *in = (const char *)data;
    fuzz_exited([&] {
        std::string u = latin1_to_utf8(in, (int)size);
        utf8_to_latin1(u.data(), (int)u.size());
        std::string l = utf8_to_latin1(in, (int)size);
        latin1_to_utf8(l.data(), (int)l.size());
    });
    return 0;
}
