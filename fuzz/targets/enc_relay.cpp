// The -enc relay's reading side: what the peer sends, its salt and IV in
// clear and then the cipher text, decrypted with the key and cipher the
// first line names (as -enc spells it; "rev:" turns the side around). The
// plain text goes to a socket nobody reads, up to its end.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "enc.h"
#include "support.h"

// The relay pauses before it closes, and before a single-click greeting:
// not in a fuzzer.
extern "C" int usleep(useconds_t) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size > 65536) return 0;
    const std::string all((const char *)data, size);
    const size_t nl = all.find('\n');
    if (nl == std::string::npos) return 0;
    const std::string cipher = fuzz_text(data, nl);
    std::string err;
    enc_settings = EncSettings();
    if (!enc_parse(cipher.c_str(), "pw=fuzz-relay-key", enc_settings, err) || enc_settings.cipher.empty()) return 0;
    int in[2], out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, in) != 0) return 0;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, out) != 0) {
        close(in[0]);
        close(in[1]);
        return 0;
    }
    int big = 1 << 20;
    setsockopt(in[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(out[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    enc_write_full(in[1], data + nl + 1, size - nl - 1);
    close(in[1]);
    // Closes both of its ends.
    enc_xfer(in[0], out[0], 0);
    close(out[1]);
    enc_settings = EncSettings();
    return 0;
}
