#ifndef TAMREL_SCREEN_REFLECT_H
#define TAMREL_SCREEN_REFLECT_H
// The VNC reflector (-reflect, -rawfb vnc:); the input forwarding calls are
// declared in screen.h.
#include <rfb/rfbclient.h>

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
// The other server's copy rectangle: passed on to the viewers and made in
// the client's framebuffer; one reaching outside the framebuffer is ignored.
void vnc_reflect_got_copyrect(rfbClient *cl, int src_x, int src_y, int w, int h, int dest_x, int dest_y);
// Bytes the client library holds at addr (its current framebuffer), or 0
// when addr is not that framebuffer (none yet, or freed by a resize).
size_t vnc_reflect_fb_bytes(const char *addr);

#endif
