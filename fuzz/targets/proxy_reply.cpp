// What a proxy answers: the HTTP CONNECT reply header, and the SOCKS4/4a
// and SOCKS5 replies read from the proxy's socket.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "reverse.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size == 0) return 0;
    const std::string reply((const char *)data + 1, size - 1);
    const int kind = data[0] % 3;
    if (kind == 0) {
        http_reply_ok(reply);
        return 0;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    // More than a reply is never read: keep the write within the socket buffer.
    if (!reply.empty() && write(sv[1], reply.data(), std::min<size_t>(reply.size(), 4096)) < 0) {}
    shutdown(sv[1], SHUT_WR);
    char host[] = "viewer.example";
    int ok = 0;
    fuzz_exited([&] { ok = kind == 1 ? socks_proxy(host, 5500, sv[0]) : socks5_proxy(host, 5500, sv[0]); });
    if (ok) close(sv[0]);  // a failed handshake closes it itself
    close(sv[1]);
    return 0;
}
