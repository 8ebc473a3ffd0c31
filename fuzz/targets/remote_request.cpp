// Remote-control requests as a server receives them: "cmd=", "qry=",
// "script:" and every keyword with its value. The server here has no
// display, as with -rawfb.
#include <cstdlib>
#include <cstring>

#include "options.h"
#include "remote.h"
#include "support.h"
#include "tamrel_defs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    std::string req = fuzz_text(data, size);
    // The first byte picks the form, so that seeds need not spell it.
    static const char *const forms[] = {"", "cmd=", "qry=", "cmd=script:"};
    if (!req.empty() && (unsigned char)req[0] < 4) req = forms[(unsigned char)req[0]] + req.substr(1);
    reset_options_for_tests();
    no_external_cmds = 1;
    fuzz_exited([&] {
        char *res = process_remote_cmd(req.data(), 1);
        free(res);
    });
    shut_down = 0;
    reset_options_for_tests();
    return 0;
}
