// A request as the connect file or the VNC_CONNECT property delivers it:
// shown in the log with its password masked, then dispatched (remote
// control, a reply to ignore, or viewers to connect to; this server has no
// screen, so none is dialled), and each viewer item's target, port and
// repeater pre-string.
#include <cstdlib>
#include <cstring>

#include "channels.h"
#include "options.h"
#include "reverse.h"
#include "support.h"
#include "tamrel_defs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    setenv("TAMREL_REVERSE_SLEEP_BETWEEN_HOST", "0", 1);  // no pause between the items
    std::string text = fuzz_text(data, size);
    reset_options_for_tests();
    no_external_cmds = 1;
    fuzz_exited([&] {
        masked_request(text.c_str());
        for (const std::string &item : split_reverse_list(text.c_str())) {
            std::string copy = item, host;
            int len = 0, port = 0;
            char *pre = get_repeater_string(copy.data(), &len);
            free(pre);
            reverse_host_port(reverse_item_target(item), host, port);
            expand_prestring_escapes(item);
        }
        client_connect = strdup(text.c_str());
        send_client_connect();
    });
    free(client_connect);
    client_connect = nullptr;
    shut_down = 0;
    reset_options_for_tests();
    return 0;
}
