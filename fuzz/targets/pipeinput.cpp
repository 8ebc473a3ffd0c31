// A -pipeinput value: its options prefix, the built-in targets and the
// UINPUT options.  Devices are a sink here (no node is opened), commands
// cannot start, and the Linux console is left alone.
#include <cstdlib>
#include <cstring>

#include "options.h"
#include "pipeinput.h"
#include "pointer.h"
#include "support.h"
#include "uinput.h"

namespace {
int sink_open(const char *, int) { return 1000; }
int sink_ioctl(int, unsigned long, unsigned long) { return 0; }
ssize_t sink_write(int, const void *, size_t len) { return (ssize_t)len; }
int sink_close(int) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    uinput_io = uinput_layer{sink_open, sink_ioctl, sink_write, sink_close};
    std::string value = fuzz_text(data, size);
    // The console target opens a real terminal device.
    if (value.find("CONSOLE") != std::string::npos) return 0;
    // Bad UINPUT options end the process: unwound, so many such runs do not
    // pile up the parser's strings.
    fuzz_exited_unwinding([&] {
        pipeinput_str = strdup(value.c_str());
        initialize_pipeinput();
        check_pipeinput();
    });
    free(pipeinput_str);
    pipeinput_str = nullptr;
    fuzz_exited([] { initialize_pipeinput(); });
    return 0;
}
