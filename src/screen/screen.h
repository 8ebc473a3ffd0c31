#ifndef TAMREL_SCREEN_SCREEN_H
#define TAMREL_SCREEN_SCREEN_H
// The RFB screen, the X display framebuffer, the framebuffer chain, the
// main loop, raw framebuffers and the VNC reflector.

#include <X11/Xlib.h>
#include <rfb/rfb.h>
#include <cstdint>

// Framebuffer chain (NULL while a buffer does not exist).
extern char *main_fb, *rfb_fb, *cmap8to24_fb, *snap_fb, *rot_fb, *raw_fb, *fake_fb;
extern int main_bytes_per_line, rfb_bytes_per_line, rot_bytes_per_line, raw_fb_bytes_per_line;
// Set while a threaded framebuffer rebuild runs: the input hooks drop events.
extern int threads_drop_input;
extern int pad_geometry_time;  // whole seconds, when the padding buffer was installed

// Served geometry (scaling and rotation).
extern int scaling;
extern double scale_fac_x, scale_fac_y;
extern int scale_numer, scale_denom;
extern int scaling_blend, scaling_nomult4, scaling_pad, scaling_interpolate;
extern int scaled_x, scaled_y;
extern int rotating, rotating_same, rotating_cursors;
// The pixel-cache bands the framebuffer image was made with (0: a plain
// screen-high image).  The rows below the screen exist only for these.
extern int ncache_fb_bands;

// Visual and window of the X display framebuffer.
extern Visual *default_visual;
extern VisualID visual_id;  // forced by -visual, 0 when none
extern int visual_depth;    // forced depth, 0 when none
extern int set_visual_str_to_something;
extern XImage *snap;        // the -snapfb snapshot image (its data is snap_fb)
extern int subwin_obscured;
extern long xselectinput_rootwin;  // the event mask selected on the root window
extern int subwin_trap_count;
extern double last_subwin_trap;
// While a rebuild serves a window a viewer chose: the window served before
// (0: the whole display), gone back to when the chosen one has vanished;
// -1 otherwise, when a vanished window ends the server.
extern long subwin_viewer_fallback;

// Pixel format of the served screen.
extern int indexed_color;
extern unsigned long main_red_mask, main_green_mask, main_blue_mask;
extern unsigned short main_red_shift, main_green_shift, main_blue_shift;
extern unsigned short main_red_max, main_green_max, main_blue_max;
extern char vnc_desktop_name[256];

// Raw framebuffer source (set up by initialize_raw_fb).
extern char *raw_fb_addr;
extern int raw_fb_fd, raw_fb_shm, raw_fb_mmap, raw_fb_seek, raw_fb_offset;
extern int raw_fb_native_bpp, raw_fb_expand_bytes;
extern unsigned long raw_fb_native_red_mask, raw_fb_native_green_mask, raw_fb_native_blue_mask;
extern unsigned short raw_fb_native_red_shift, raw_fb_native_green_shift, raw_fb_native_blue_shift;
extern unsigned short raw_fb_native_red_max, raw_fb_native_green_max, raw_fb_native_blue_max;
extern char *raw_fb_pixfmt;
extern int rawfb_vnc_reflect;
extern int raw_fb_back_to_X;

// Main loop.
extern int started_rfbRunEventLoop;
extern int last_fb_bytes_sent;  // whole seconds of the last change of the bytes sent
extern int cursor_changes;      // cursor-position changes not yet pushed

// X display framebuffer.
XImage *initialize_xdisplay_fb(void);
void initialize_clipshift(void);

// RFB screen.
void initialize_screen(int *argc, char **argv, XImage *fb);
// The program's own library hooks (new viewer, key, pointer, cut text ...)
// on screen.
void install_hooks(void);
rfbBool set_xlate_wrapper(rfbClientPtr cl);
void set_colormap(int reset);
void set_greyscale_colormap(void);
void set_hi240_colormap(void);
void unset_colormap(void);
void set_vnc_desktop_name(void);
void announce(int lport, int ssl, char *iface);
void announce_http(int lport, int ssl, char *iface, char *extra);
void do_announce_http(void);
void do_mention_java_urls(void);

// Framebuffer chain.
void do_new_fb(int reset_mem);
void free_old_fb(void);
// The framebuffer's own image when it lives in shared memory the X server
// can write (a full-screen read then needs no copy), else null.
XImage *shm_fb_image(void);
// After the X connection was lost: the segments are no longer the new
// connection's to detach.
void shm_fb_display_lost(void);
int lock_client_sends(int lock);
// For a handler that abandons the code it interrupted (the X I/O error's
// display reopen): lets go of the send locks, inputMutex and pointerMutex
// that this thread holds.
void release_abandoned_locks(void);
char *lcs(rfbClientPtr cl);
void install_padded_fb(char *geom);
void check_padded_fb(void);

// Main loop.
void watch_loop(void);
// Without threads: sleeps up to ms, serving viewers and sending due updates
// meanwhile; returns early when the X server has events for us (damage).
void wait_for_work(int ms);

// Raw framebuffers and -nofb.
XImage *initialize_raw_fb(int reset);
void set_raw_fb_params(int restore);
void set_nofb_params(int restore);
void nofb_hook(rfbClientPtr cl);

// VNC reflector.
void vnc_reflect_send_key(uint32_t key, rfbBool down);
void vnc_reflect_send_pointer(int x, int y, int mask);
void vnc_reflect_send_cuttext(char *str, int len);
void vnc_reflect_process_client(void);

#endif
