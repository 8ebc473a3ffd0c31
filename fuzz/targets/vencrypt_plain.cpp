// The VeNCrypt Plain login as a viewer sends it after TLS: the user and
// password lengths, then both. Logins are checked by su, which cannot run
// here, so every login fails after its text was read.
#include <unistd.h>

#include <cstring>

#include "options.h"
#include "support.h"
#include "tamrel_defs.h"
#include "vencrypt.h"

// A refused login waits before it answers: not in a fuzzer.
extern "C" unsigned int sleep(unsigned int) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size > 8192) return 0;
    reset_options_for_tests();
    unixpw = 1;
    screen = fuzz_rfb_screen();
    rfbClientPtr cl = fuzz_viewer(std::string((const char *)data, size));
    fuzz_exited([&] {
        if (cl) finish_auth(cl, "Plain");
    });
    fuzz_viewer_gone(cl);
    screen = nullptr;
    reset_options_for_tests();
    return 0;
}
