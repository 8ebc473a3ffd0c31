// A -rawfb string from its source prefix to its geometry, offset and
// masks, set up in full.  The source is always one of this target's own (a
// memory file of the input's chosen size, or a private shared-memory
// segment): a fuzzed path could name any device.  First byte: the prefix;
// next two: the file size; the rest follows "@" as the suffixes.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

#include "options.h"
#include "screen.h"
#include "support.h"

namespace {
int own_segment() {
    static int id = -2;
    if (id == -2) {
        id = shmget(IPC_PRIVATE, 65536, IPC_CREAT | 0600);
        // Held by this process only, and gone with it.
        if (id >= 0 && shmat(id, nullptr, SHM_RDONLY) != (void *)-1) shmctl(id, IPC_RMID, nullptr);
    }
    return id;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size < 3) return 0;
    static const char *const prefixes[] = {"map:", "mmap:", "file:", "snap:", "+map:", "shm:"};
    const int which = data[0] % 6;
    const size_t file_size = ((size_t)data[1] << 8) | data[2];
    const std::string suffix = fuzz_text(data + 3, size - 3);
    if (suffix.find('@') != std::string::npos) return 0;
    std::string source;
    if (which == 5) {
        source = std::to_string(own_segment());
    } else {
        std::string bytes(file_size, '\0');
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)(i * 37);
        source = fuzz_memfile(bytes);
    }
    const std::string value = std::string(prefixes[which]) + source + "@" + suffix;
    raw_fb_str = strdup(value.c_str());
    fuzz_exited([] { initialize_raw_fb(0); });
    free(raw_fb_str);
    raw_fb_str = nullptr;
    fuzz_exited([] { initialize_raw_fb(0); });
    free(raw_fb);
    raw_fb = nullptr;
    free(snap_fb);
    snap_fb = nullptr;
    free(snap);
    snap = nullptr;
    use_snapfb = 0;
    return 0;
}
