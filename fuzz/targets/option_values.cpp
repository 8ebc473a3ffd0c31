// The values of options read by small parsers of their own; the first byte
// picks the parser: -scale, -rotate, -skip_keycodes, -remap, -clip and other
// geometries, the remote "cr" geometry, -rawfb suffixes and shorthands,
// -blackout items, -proxy items, the bcx_xattach options, -ssh, -buttonmap.
#include <cstring>

#include "keystate.h"
#include "pointer.h"
#include "rawfb.h"
#include "remote_helpers.h"
#include "remote_special.h"
#include "reverse.h"
#include "scale.h"
#include "supervisor.h"
#include "support.h"
#include "util.h"
#include "xinerama.h"
#include "xkb_inject.h"

// Runs one option parser on the input after its first byte, inside the exit guard, so a parser
// that ends the process on a bad value comes back here. What the parsers return or store in the
// locals is not checked: the run exercises only the parsing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size == 0) return 0;
    std::string v = fuzz_text(data + 1, size - 1);
    // Byte 14 gives 2, the keycode parser; byte 23 gives 11, which has no case of its own and
    // takes the default.
    const int which = data[0] % 12;
    // v is declared outside the lambda, so its memory is released on return even after an exit()
    // in a parser.
    fuzz_exited([&] {
        switch (which) {
        case 0: {
            double fx = 1, fy = 1;
            int scaling = 0, blend = 0, nomult4 = 0, pad = 0, interpolate = 0, numer = 0, denom = 0;
            parse_scale_string(v.data(), &fx, &fy, &scaling, &blend, &nomult4, &pad, &interpolate, &numer, &denom,
                               1280, 800);
            break;
        }
        case 1: {
            int mode = 0;
            parse_rotate_string(v.data(), &mode);
            break;
        }
        case 2: {
            unsigned char skip[256];
            char bad[64];
            // The size of bad is passed but that of skip is not, so skip must stay as large as the
            // parser expects.
            parse_skip_keycodes(v.c_str(), skip, bad, sizeof bad);
            break;
        }
        case 3: {
            // Null at the start, so free_remap_list gets a defined value even if the parser stores
            // no list.
            keyremap_t *list = nullptr;
            char err[256];
            parse_remap_text(v.c_str(), &list, err, sizeof err);
            free_remap_list(list);
            break;
        }
        case 4: {
            int w = 0, h = 0, x = 0, y = 0;
            parse_geom(v.c_str(), &w, &h, &x, &y, 1280, 800);
            break;
        }
        case 5: {
            int w, h, x, y, dx, dy;
            rc_parse_cr(v.c_str(), &w, &h, &x, &y, &dx, &dy);
            break;
        }
        case 6: {
            // The suffix parser works on the expanded string, not on the raw input.
            std::string s = expand_raw_fb_shorthand(v);
            raw_fb_geometry g;
            parse_raw_fb_suffixes(s, g);
            break;
        }
        case 7: {
            blackout_t b;
            blackout_item_rect(v.c_str(), &b);
            break;
        }
        case 8: {
            // The braces keep plain fields from starting as stack leftovers.
            proxy_hop hop{};
            parse_proxy_item(v, hop);
            break;
        }
        case 9:
            parse_bcx_opts(v.c_str());
            break;
        case 10: {
            ssh_tunnel_target t;
            parse_ssh_tunnel_target(v.c_str(), &t);
            break;
        }
        default:
            initialize_pointer_map(v.data());
            break;
        }
    });
    return 0;
}
