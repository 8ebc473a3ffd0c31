// What a viewer sends after the handshake, read by the library and handed
// to this program's own hooks, as the server installs them: keys, pointer,
// cut text (with the remote-control prefix), pixel formats and the UltraVNC
// ones (single window, server input, text chat, file-transfer permission),
// with a second viewer to relay chat to.  There is no display, as with
// -rawfb; viewers are set up here, not by the new-viewer hook.
#include <cstdlib>
#include <cstring>

#include "connections.h"
#include "options.h"
#include "screen.h"
#include "support.h"
#include "tamrel_defs.h"

namespace {
rfbScreenInfoPtr hooked_screen() {
    static rfbScreenInfoPtr s = nullptr;
    if (s) return s;
    s = fuzz_rfb_screen();
    const rfbNewClientHookPtr accept_all = s->newClientHook;
    screen = s;
    install_hooks();
    s->newClientHook = accept_all;
    s->permitFileTransfer = FALSE;  // nothing here may touch files
    return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    // Shorter inputs hold no whole message; these first bytes would start
    // a web-socket or TLS handshake instead of the RFB messages.
    if (size < 4 || size > 65536 || memchr("G<\x16\x80", data[0], 4)) return 0;
    screen = hooked_screen();
    // Cut text that starts with the prefix is a remote-control request.
    reset_options_for_tests();
    no_external_cmds = 1;
    remote_prefix = strdup("_R_");
    rfbClientPtr other = fuzz_viewer(std::string(4, '\0'));
    rfbClientPtr cl = fuzz_viewer(std::string((const char *)data, size));
    fuzz_exited([&] {
        for (int i = 0; cl && cl->sock != RFB_INVALID_SOCKET && i < 100000; i++) rfbProcessClientMessage(cl);
    });
    fuzz_viewer_gone(cl);
    fuzz_viewer_gone(other);
    screen = nullptr;
    shut_down = 0;
    reset_options_for_tests();
    return 0;
}
