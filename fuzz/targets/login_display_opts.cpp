// The login options that shape a found or created display ("name:opts"),
// the command lines built from them, and the user a viewer's certificate
// names. The first byte picks the parser; what reaches a shell is checked:
// every setting stays inside its own single quotes.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "finddisplay.h"
#include "support.h"

static void check(bool ok) {
    if (!ok) abort();
}

static bool quotes_balanced(const std::string &cmd) { return std::count(cmd.begin(), cmd.end(), '\'') % 2 == 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size == 0) return 0;
    const std::string text = fuzz_text(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        create_login_opts o = login_create_opts(text.c_str());
        check(o.geom.find_first_not_of("0123456789x") == std::string::npos && o.geom.size() < 32);
        check(o.tag.empty() || valid_session_tag(o.tag));
        std::string skip = login_skip_display(text.c_str());
        check(skip.find_first_of("[](){}`'\"$&*|<>") == std::string::npos);
        // The typed text also stands in for the user and the server list.
        check(quotes_balanced(create_display_command(text, "/tmp/f", text, o)));
        check(quotes_balanced(find_display_command(skip, o.tag, "/tmp/f")));
        break;
    }
    case 1: {
        std::string user = sslpeer_user(text.c_str(), data[0] & 4);
        check(std::all_of(user.begin(), user.end(), [](char c) { return isalnum((unsigned char)c); }));
        sslpeer_allowed(text.c_str(), user);
        break;
    }
    default:
        check(quotes_balanced(find_display_command(text, text, "/tmp/f")));
        break;
    }
    return 0;
}
