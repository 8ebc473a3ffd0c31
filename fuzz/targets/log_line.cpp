// The log's escaping of outside text, through the same formatter the log uses.
#include <cstdarg>
#include <cstring>

#include "support.h"
#include "util.h"

namespace {

std::string line(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string s = format_log_line(format, ap);
    va_end(ap);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    const std::string text((const char *)data, size);
    const std::string esc = escape_log_text(text.data(), text.size(), true);
    // Nothing below a blank survives but the final newline.
    for (size_t i = 0; i < esc.size(); i++) {
        const unsigned char c = (unsigned char)esc[i];
        if ((c < 0x20 || c == 0x7f) && !(c == '\n' && i + 1 == esc.size())) abort();
    }
    const std::string c_text = fuzz_text(data, size);
    const std::string out = line("read: %s|%.7s|%-12s|%c\n", c_text.c_str(), c_text.c_str(), c_text.c_str(),
                                 size ? data[0] : 'x');
    if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) abort();
    return 0;
}
