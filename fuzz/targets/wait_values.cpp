// The "WAIT:" values, and the reply of a display-finding command (the first
// byte picks which, and for the reply whether to search for DISPLAY=).
#include "support.h"
#include "user.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size == 0) return 0;
    fuzz_exited([&] {
        if (data[0] % 3 == 0) {
            std::string v = fuzz_text(data + 1, size - 1);
            int w = 0, h = 0;
            std::string rest;
            parse_wait_value(v.c_str(), &w, &h, &rest);
            return;
        }
        std::string out((const char *)data + 1, size - 1);
        std::string display, auth, raw;
        int vt = 0, xpid = 0;
        parse_display_reply(out, data[0] % 3 == 2, &display, &vt, &xpid, &auth, &raw);
    });
    return 0;
}
