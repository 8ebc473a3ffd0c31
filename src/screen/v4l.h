#ifndef TAMREL_SCREEN_V4L_H
#define TAMREL_SCREEN_V4L_H
// Video capture devices.

#include <rfb/rfb.h>

#include <cstdint>
#include <string>

extern uint64_t custom_freq[500];
extern uint64_t ntsc_cable[500];
extern uint64_t last_freq;
extern int v4l1_cap, v4l2_cap;

char *v4l_guess(char *str, int *fd);
void init_freqtab(char *file);
void init_ntsc_cable(void);
int colon_n(char *line);
void v4l_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void v4l_pointer_command(int mask, int x, int y, rfbClientPtr client);

// Reads a v4l-info report: "WxHxB" or "" after logging what is missing.
std::string v4l_info_geometry(FILE *report);

#endif
