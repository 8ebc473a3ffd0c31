// The values of the window-move and scroll options; the first byte picks
// the parser: -wireframe, -scr_parms, -fixscreen, -wirecopyrect.
#include <cstdlib>
#include <cstring>

#include "fixscreen.h"
#include "options.h"
#include "scroll_options.h"
#include "support.h"
#include "wireframe.h"

// Hands the input after its first byte to one parser, either as an argument or through the global
// string that parser works from, inside the exit guard.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size == 0) return 0;
    // A lone selector byte gives an empty value, which still reaches the parser.
    std::string v = fuzz_text(data + 1, size - 1);
    fuzz_exited([&] {
        switch (data[0] % 4) {
        case 0:
            free(wireframe_str);
            wireframe_str = strdup(v.c_str());
            parse_wireframe();
            break;
        case 1:
            parse_scroll_copyrect_str(v.c_str());
            break;
        case 2:
            free(screen_fixup_str);
            screen_fixup_str = strdup(v.c_str());
            parse_fixscreen();
            break;
        default:
            set_wirecopyrect_mode(v.data());
            break;
        }
    });
    // Outside the guard, so both strings are released even when a parser called exit(), and
    // neither carries over into the next input.
    free(wireframe_str);
    wireframe_str = nullptr;
    free(screen_fixup_str);
    screen_fixup_str = nullptr;
    return 0;
}
