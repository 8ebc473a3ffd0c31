// An HTTP request read after TLS: the start check, the WebSocket test, the
// port for the notice, the notice and the forwarded request (the first
// byte picks the redirect order).
#include "support.h"
#include "vencrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size == 0) return 0;
    const std::string req((const char *)data + 1, size - 1);
    const int redir = (int)(data[0] % 3) - 1;
    fuzz_exited([&] {
        if (req.size() >= 2) is_http_start(req.c_str());
        is_websocket_request(req);
        https_notice_port(req, redir);
        https_notice(req, redir, "RB=1234");
        https_forward_request(req, data[0] & 4 ? "Extra: yes\r\n" : nullptr);
    });
    return 0;
}
