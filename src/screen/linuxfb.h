#ifndef TAMREL_SCREEN_LINUXFB_H
#define TAMREL_SCREEN_LINUXFB_H
// Linux console and framebuffer devices.

#include <rfb/rfb.h>
#include <sys/types.h>

#include <string>

// The thin layer between this code and the device nodes (framebuffer,
// vcsa, tty); tests replace it with fake devices.
struct linuxfb_layer {
    int (*open)(const char *path, int flags);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    ssize_t (*read)(int fd, void *buf, size_t len);
    off_t (*lseek)(int fd, off_t off, int whence);
    int (*close)(int fd);
    int (*exists)(const char *path);
};
extern linuxfb_layer linuxfb_io;
extern const linuxfb_layer linuxfb_io_system;

extern int fb_b;  // bits per pixel of the console geometry, 0 until set

char *console_guess(char *str, int *fd);
void snap_vcsa_rawfb(void);
void console_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void console_pointer_command(int mask, int x, int y, rfbClientPtr client);

// The input target ("CONSOLEn", "UINPUT" or none) of a console form's name;
// *tty gets the terminal number or -1.
std::string console_input_target(const std::string &name, bool uinput_usable, int *tty);

// The byte a key press sends to the terminal, or -1 for none; ctrl and alt
// count the held modifiers and are updated for their own keys.
int console_key_byte(int down, rfbKeySym keysym, int *ctrl, int *alt);

#endif
