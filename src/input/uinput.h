#ifndef TAMREL_INPUT_UINPUT_H
#define TAMREL_INPUT_UINPUT_H
// Linux uinput injector: viewer keys and pointer into the kernel's input
// layer through a virtual device or existing event devices.

#include <rfb/rfb.h>
#include <sys/types.h>

// The thin layer between the injector and the device nodes; tests replace it
// with a fake device.
struct uinput_layer {
    int (*open)(const char *path, int flags);
    int (*ioctl)(int fd, unsigned long request, unsigned long arg);
    ssize_t (*write)(int fd, const void *buf, size_t len);
    int (*close)(int fd);
};
extern uinput_layer uinput_io;
extern const uinput_layer uinput_io_system;

void parse_uinput_str(char *opts);
int initialize_uinput(void);
int check_uinput(void);
void shutdown_uinput(void);
void uinput_key_command(int down, int keysym, rfbClientPtr client);
int uinput_pointer_command(int mask, int x, int y, rfbClientPtr client);
int lookup_code(int keysym);

void ptr_move(int dx, int dy);
void ptr_rel(int dx, int dy);
void ptr_abs(int x, int y, int p);
void button_click(int down, int btn);

// The remote-control keywords' setters and getters.
int set_uinput_accel(char *str);
void set_uinput_accel_xy(double fx, double fy);
int set_uinput_thresh(char *str);
void set_uinput_reset(int ms);
void set_uinput_always(int v);
void set_uinput_touchscreen(int v);
void set_uinput_abs(int v);
char *get_uinput_accel(void);
char *get_uinput_thresh(void);
int get_uinput_reset(void);
int get_uinput_always(void);
int get_uinput_touchscreen(void);
int get_uinput_abs(void);

#endif
