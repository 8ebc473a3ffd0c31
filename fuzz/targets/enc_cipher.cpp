// The -enc cipher string and its key source: the first byte picks a key
// file (the rest after the first line) or a "pw=" key, the first line is the
// cipher string.
#include <string>

#include "enc.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size == 0) return 0;
    const std::string rest((const char *)data + 1, size - 1);
    const size_t nl = rest.find('\n');
    const std::string cipher = fuzz_text((const uint8_t *)rest.data(), std::min(nl, rest.size()));
    const std::string key = nl == std::string::npos ? "" : rest.substr(nl + 1);
    const std::string source = data[0] & 1 ? "pw=" + fuzz_text((const uint8_t *)key.data(), key.size())
                                           : fuzz_memfile(key);
    EncSettings parsed;
    std::string err;
    if (enc_parse(cipher.c_str(), source.c_str(), parsed, err) && !parsed.key.empty()) {
        unsigned char k[32], iv[16], salt[16] = {0};
        enc_bytes_to_key(parsed.digest, salt, (size_t)parsed.salt_len, parsed.key.data(),
                         parsed.key.size(), k, sizeof k, iv, sizeof iv);
    }
    return 0;
}
