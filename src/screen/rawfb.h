#ifndef TAMREL_SCREEN_RAWFB_H
#define TAMREL_SCREEN_RAWFB_H
// Raw framebuffers (-rawfb) and no-framebuffer mode (-nofb); the main entry
// points are declared in screen.h.
#include <string>

#include "screen.h"

extern char *raw_fb_full_str;
extern char *raw_fb_orig_dpy;
extern int rawfb_dev_video;

// The suffixes of a raw framebuffer string, cut off from the right.
struct raw_fb_geometry {
    int offset = 0;          // "+N"
    bool have_masks = false; // ":R/G/B"
    unsigned long red = 0, green = 0, blue = 0;
    int width = 0, height = 0, bits = 0;  // "@WxHxB"
    int row_length = 0;      // "-N" inside the geometry, 0 when not given
};

// Cuts the offset, masks and geometry suffixes off s into g; 0 when no
// geometry can be read.
int parse_raw_fb_suffixes(std::string &s, raw_fb_geometry &g);
// The -rawfb shorthands ("null", "rand", ...), or s itself.
std::string expand_raw_fb_shorthand(const std::string &s);
// Bytes in one source row: the given row length, else width times the
// source pixel size.
long raw_fb_source_row(const raw_fb_geometry &g, bool packed24);
void linux_dev_fb_msg(char *path);

#endif
