#ifndef TAMREL_SCREEN_REFLECT_H
#define TAMREL_SCREEN_REFLECT_H
// The VNC reflector (-reflect, -rawfb vnc:); the input forwarding calls are
// declared in screen.h.
#include <string>

#include "screen.h"

// Connects to the other server on first use and returns the raw
// framebuffer string for its framebuffer, whose address goes to *addr.
std::string vnc_reflect_guess(const char *str, char **addr);
// The password TAMREL_REFLECT_PASSWORD stands for: "file:PATH" reads the
// first line of PATH, falling back to the value itself.
std::string reflect_password_from(const char *value);
// The raw string for a framebuffer of w x h x bits with the given channel
// maxima and shifts, or with the "@geometry" suffix when one was given.
std::string reflect_raw_string(int w, int h, int bits, int rmax, int rshift, int gmax, int gshift, int bmax,
                               int bshift, const char *geometry);

#endif
