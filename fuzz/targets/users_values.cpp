// The -users values: the comma list of names, the login records' display
// fields and the lurk= display ranges.
#include <cstdlib>

#include "support.h"
#include "user.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    std::string v = fuzz_text(data, size);
    fuzz_exited([&] {
        std::string copy = v;
        char **list = user_list(copy.data());
        for (char **p = list; *p; p++) {
            int lo = 0, hi = 0;
            lurk_display_range(*p, &lo, &hi);
            login_display_number(*p);
            free(*p);
        }
        free(list);
        login_display_number(v.c_str());
    });
    return 0;
}
