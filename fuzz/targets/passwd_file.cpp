// Password files in the forms a server reads itself: a plain file, "read:"
// (read again when it changes) and "rm:" (removed once read: here a copy).
#include <fstream>

#include "support.h"
#include "user.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size == 0) return 0;
    const std::string bytes((const char *)data + 1, size - 1);
    std::string source;
    switch (data[0] % 3) {
    case 0:
        source = fuzz_memfile(bytes);
        break;
    case 1:
        source = "read:" + fuzz_memfile(bytes);
        break;
    default: {
        static const std::string copy = "/tmp/tamrel-fuzz-passwd-" + std::to_string(getpid());
        std::ofstream(copy, std::ios::binary) << bytes;
        source = "rm:" + copy;
        break;
    }
    }
    fuzz_exited([&] { read_passwds(source.data()); });
    return 0;
}
