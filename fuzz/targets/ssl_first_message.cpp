// The first message an SSL helper sends its parent: the cookie, a VeNCrypt
// or anonymous-TLS notice, or the start of an HTTP notice, checked against
// a fixed cookie; and the whole-notice check.
#include "sslhelper.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    static const std::string cookie = "RB=1234567890123456/12.345678001234567.000000/0x7ffc1234abcd";
    const std::string msg((const char *)data, size);
    fuzz_exited([&] {
        int mode = 0;
        classify_first_message(msg.data(), (int)msg.size(), cookie, &mode);
        notice_ends_with_cookie(msg, cookie);
    });
    return 0;
}
