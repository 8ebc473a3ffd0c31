/*
 * Reads a comma-separated list of repair periods and, on each check, runs the repairs that have
 * fallen due. parse_fixscreen fills four periods, of which check_fixscreen uses V, C and X. It
 * compares them with the time each repair last ran, and does nothing without a client or during a
 * unixpw login. The copy-driven repairs also need a copy newer than last_copyrect_fix.
 */
#include "fixscreen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "clients/unixpw.h"
#include "copyrect.h"
#include "core/options.h"
#include "core/tamrel_defs.h"
#include "core/util.h"
#include "screen/scale.h"
#include "screen/screen.h"
#include "screen/xinerama.h"
#include "wireframe.h"

double screen_fixup_V = 0.0, screen_fixup_C = 0.0, screen_fixup_X = 0.0, screen_fixup_8 = 0.0;

namespace {
double last_X = 0.0, last_V = 0.0, last_C = 0.0, last_scaled = 0.0, last_truecolor = 0.0;
}

// "V=2.5,C=-1,X=4s" gives V 2.5 and C 0, while X stays 0 because of its trailing text. Malformed
// items are skipped without stopping the parse.
void parse_fixscreen(void) {
    screen_fixup_V = screen_fixup_C = screen_fixup_X = screen_fixup_8 = 0.0;
    if (!screen_fixup_str) return;
    std::string s = screen_fixup_str;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t end = s.find(',', pos);
        if (end == std::string::npos) end = s.size();
        const std::string item = s.substr(pos, end - pos);
        pos = end + 1;
        if (item.size() < 3 || item[1] != '=') continue;
        char *stop = nullptr;
        double t = strtod(item.c_str() + 2, &stop);
        if (stop == item.c_str() + 2 || *stop != '\0') continue;
        if (t < 0) t = 0;
        switch (item[0]) {
        case 'V': screen_fixup_V = t; break;
        case 'C': screen_fixup_C = t; break;
        case 'X': screen_fixup_X = t; break;
        case '8': screen_fixup_8 = t; break;
        default: break;
        }
    }
}

void check_fixscreen(void) {
    if (!client_count || unixpw_in_progress) return;
    const double now = dnow();
    // The periods count from the start of the process.
    static bool started = false;
    if (!started) {
        last_X = last_V = last_C = last_scaled = last_truecolor = tamrel_start;
        started = true;
    }
    // Once one repair has run, later ones that are due skip their repaint but still advance their
    // times, so one pass does not repaint twice.
    bool done = false;
    if (screen_fixup_X > 0.0 && now > last_X + screen_fixup_X) {
        do_copy_screen = 1;
        last_X = now;
        done = true;
    }
    if (screen_fixup_V > 0.0 && now > last_V + screen_fixup_V) {
        if (!done) refresh_screen(0);
        last_V = now;
        done = true;
    }
    if (screen_fixup_C > 0.0 && last_copyrect > last_copyrect_fix && now > last_copyrect + screen_fixup_C) {
        if (!done) refresh_screen(0);
        last_copyrect_fix = now;
        last_C = now;
        done = true;
    }
    // The C repair above moves last_copyrect_fix up to now, which keeps this one from running in
    // the same pass.
    if (scaling && last_copyrect > last_copyrect_fix && now > last_scaled + 3.0) {
        if (!done) scale_and_mark_rect(0, 0, dpy_x, dpy_y, 1);
        last_copyrect_fix = now;
        last_scaled = now;
    }
    if (advertise_truecolor && advertise_truecolor_reset && indexed_color) {
        const double since = (double)time(nullptr) - last_client;
        if (since > 1.0 && since < 3.0 && now > last_truecolor + 5.0) {
            rfbLog("advertise truecolor reset framebuffer\n");
            do_new_fb(1);
            last_truecolor = now;
        }
    }
}
