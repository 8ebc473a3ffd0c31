// The login panel's checks: the -unixpw list's per-user options (first line
// the user, the rest the list), the name and password screening, and the
// su output with the echoed password taken off (first line the password).
#include <cstring>

#include "support.h"
#include "unixpw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size == 0) return 0;
    const std::string text((const char *)data + 1, size - 1);
    std::vector<std::string> lines = fuzz_lines(data + 1, size - 1);
    std::string rest;
    for (size_t i = 1; i < lines.size(); i++) rest += (i > 1 ? "," : "") + lines[i];
    fuzz_exited([&] {
        switch (data[0] % 3) {
        case 0:
            unixpw_user_opts(rest.c_str(), lines[0].c_str());
            break;
        case 1: {
            std::string s = fuzz_text(data + 1, size - 1);
            scheck(s.c_str(), "username");
            scheck(s.c_str(), "password");
            break;
        }
        default: {
            size_t nl = text.find('\n');
            std::string pass = fuzz_text((const uint8_t *)text.data(), nl == std::string::npos ? text.size() : nl);
            std::string out = nl == std::string::npos ? "" : text.substr(nl + 1);
            std::vector<char> buf(out.begin(), out.end());
            buf.push_back('\0');
            strip_su_echo(buf.data(), (int)out.size(), pass.c_str());
            break;
        }
        }
    });
    return 0;
}
