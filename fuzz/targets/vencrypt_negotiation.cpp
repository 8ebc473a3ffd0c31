// The helper's negotiation before TLS, as a viewer answers it: the RFB
// version, the security type (VeNCrypt or ANONTLS), then the VeNCrypt
// version and sub-type. The first byte picks the server's modes (-vencrypt,
// -anontls, their key exchange, the Plain login); the rest is the viewer's.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "options.h"
#include "support.h"
#include "tlsctx.h"
#include "vencrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    // Without a byte from the viewer the negotiation waits for one.
    if (size < 2 || size > 4096) return 0;
    reset_options_for_tests();
    const uint8_t m = data[0];
    vencrypt_mode = m & 3;
    anontls_mode = (m >> 2) & 3;
    vencrypt_kx = (m >> 4) % 3;
    unixpw = (m >> 6) & 1;
    vencrypt_enable_plain_login = (m >> 7) & 1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    const ssize_t n = write(sv[1], data + 1, size - 1);
    (void)n;
    shutdown(sv[1], SHUT_WR);
    // A refusal closes the viewer's descriptors itself.
    const int r = check_vnc_tls_mode(sv[0], sv[0]);
    if (r && fcntl(sv[0], F_GETFD) != -1) close(sv[0]);
    close(sv[1]);
    if (ctx) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
    reset_options_for_tests();
    return 0;
}
