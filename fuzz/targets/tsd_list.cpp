// The -tsd list: "tag:listen:redir" items, with the port check of each.
#include "support.h"
#include "tsd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    std::string list = fuzz_text(data, size);
    fuzz_exited([&] {
        for (const tsd_item &t : parse_tsd_list(list.c_str(), false)) tsd_port(t.tag.c_str());
        tsd_port(list.c_str());
    });
    return 0;
}
