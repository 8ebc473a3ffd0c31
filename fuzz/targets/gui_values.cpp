// The -gui items with the icon parameters and embed id they carry, and the
// port prompt's answer.
#include "gui.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size == 0) return 0;
    std::string v = fuzz_text(data + 1, size - 1);
    fuzz_exited([&] {
        if (data[0] % 2 == 0) {
            gui_request r = parse_gui_opts(v.c_str());
            icon_param_words(r.params);
            embed_id_of(r.params);
            return;
        }
        port_answer a;
        parse_port_answer(v.c_str(), a);
    });
    return 0;
}
