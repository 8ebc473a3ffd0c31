// The SecureVNC exchange's incoming bytes, through a socket pair: the first
// byte picks the key-store argument (none, a key store, a client key, a
// ClientAuth.pkey.rsa store), the next two the length of that file's
// contents (big-endian), then the contents; the rest is what the peer sends.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "enc.h"
#include "securevnc.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size < 3 || size > 60000) return 0;
    static const std::string dir = "/tmp/tamrel-fuzz-securevnc-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const size_t len = std::min(size - 3, (size_t)(data[1] << 8 | data[2]));
    const std::string contents((const char *)data + 3, len);
    const std::string stream((const char *)data + 3 + len, size - 3 - len);
    static const char *const names[] = {nullptr, "/server.rsa", "/ClientAuth.pkey", "/ClientAuth.pkey.rsa"};
    const char *name = names[data[0] % 4];
    std::string keystore = "none";
    if (name) {
        keystore = dir + name;
        std::ofstream(keystore, std::ios::binary) << contents;
    }
    std::string err;
    int peer[2] = {-1, -1}, other[2] = {-1, -1};
    if (enc_parse("noultra:rev:securevnc", keystore.c_str(), enc_settings, err) &&
        !socketpair(AF_UNIX, SOCK_STREAM, 0, peer) && !socketpair(AF_UNIX, SOCK_STREAM, 0, other) &&
        enc_write_full(peer[0], (const unsigned char *)stream.data(), stream.size())) {
        shutdown(peer[0], SHUT_WR);
        fuzz_exited([&] { securevnc_setup(peer[1], other[0]); });
    }
    for (int fd : {peer[0], peer[1], other[0], other[1]})
        if (fd >= 0) close(fd);
    // nothing of this input is left for the next one
    if (name) unlink(keystore.c_str());
    rmdir(dir.c_str());
    return 0;
}
