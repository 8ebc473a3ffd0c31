#include "xrandr.h"

#include <cstring>
#include <initializer_list>

int xrandr_width = -1, xrandr_height = -1;
int xrandr_rotation = 0;
Time xrandr_timestamp = 0, xrandr_cfg_time = 0;

void initialize_xrandr(void) {}

int known_xrandr_mode(char *s) {
    if (!s) return 0;
    for (const char *m : {"default", "resize", "exit", "newfbsize"}) {
        if (!strcmp(s, m)) return 1;
    }
    return 0;
}

int check_xrandr_event(char *) { return 0; }
