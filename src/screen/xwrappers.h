#ifndef TAMREL_SCREEN_XWRAPPERS_H
#define TAMREL_SCREEN_XWRAPPERS_H
// Wrappers around X calls; the caller holds the X lock.  While a raw
// framebuffer is served without a display they make no X call and return
// 0 / NULL.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>

#include <cstddef>

// Key state as the program believes it (1 while down), filled from the X
// keyboard at the first injection.
extern int keycode_state[256];
extern int last_keyboard_keycode;  // negative for a press

// Local-pointer watch kept by XQueryPointer_wr.
extern int display_button_mask;  // Button1..Button5 bits of the X state
extern int display_mod_mask;     // low 8 bits of the X state
extern int last_local_button_mask, last_local_mod_mask;
extern int last_local_x, last_local_y;

// Raw X authority data received for a display that was found for a user;
// XOpenDisplay_wr uses it through a temporary authority file.
extern char *xauth_raw_data;
extern int xauth_raw_len;

// Screen reads.
void copy_image(XImage *dest, int x, int y, unsigned int w, unsigned int h);
void copy_raw_fb(XImage *dest, int x, int y, unsigned int w, unsigned int h);
// Copies n bytes of the raw framebuffer's memory from offset off. The
// reflector's memory is the client library's buffer, which can be smaller
// than the geometry asked for, or shrink later: what lies past it reads as 0.
void raw_fb_mem_copy(char *dst, size_t off, size_t n);
// The first n bytes of the raw framebuffer from its offset, in one read.
void read_raw_fb_whole(char *dst, size_t n);
// A rectangle of the screen and the byte offset in a shared-memory image
// where its rows go, packed (row length rounded up to 32 bits).
struct ShmRect {
    int x, y, w, h;
    size_t off;
};
// Reads rects[0..n) into the segment of a shared-memory image, all requests
// sent before the first reply is awaited.  False when any read was refused.
bool shm_get_rects(XImage *dest, const ShmRect *rects, int n);

// Reads full-width screen rows ys[0..n) into rows 0..n-1 of a shared-memory
// image, all requests sent before the first reply is awaited: one round trip
// for the lot.  False when the image cannot take it or the X server refused
// a read (the rows then hold nothing usable).
bool shm_get_rows(XImage *dest, const int *ys, int n);

int XFlush_wr(Display *d);

// XCheckTypedEvent on what Xlib has already queued: no socket read and no
// flush when the queue is empty.  For checks made after one read of the
// connection per pass (XEventsQueued with QueuedAfterReading).
inline Bool check_queued_event(Display *d, int type, XEvent *ev) {
    return XEventsQueued(d, QueuedAlready) > 0 && XCheckTypedEvent(d, type, ev);
}
Bool XShmGetImage_wr(Display *disp, Drawable d, XImage *image, int x, int y, unsigned long mask);
XImage *XGetImage_wr(Display *disp, Drawable d, int x, int y, unsigned int width, unsigned int height,
                     unsigned long plane_mask, int format);
XImage *XGetSubImage_wr(Display *disp, Drawable d, int x, int y, unsigned int width, unsigned int height,
                        unsigned long plane_mask, int format, XImage *dest_image, int dest_x, int dest_y);
XImage *xreadscreen(Display *disp, Drawable d, int x, int y, unsigned int width, unsigned int height,
                    Bool show_cursor);
XImage *XShmCreateImage_wr(Display *disp, Visual *vis, unsigned int depth, int format, char *data,
                           XShmSegmentInfo *shminfo, unsigned int width, unsigned int height);
Status XShmAttach_wr(Display *disp, XShmSegmentInfo *shminfo);
Status XShmDetach_wr(Display *disp, XShmSegmentInfo *shminfo);
Bool XShmQueryExtension_wr(Display *display);
int XShmGetEventBase_wr(Display *disp);
XImage *XCreateImage_wr(Display *disp, Visual *visual, unsigned int depth, int format, int offset, char *data,
                        unsigned int width, unsigned int height, int bitmap_pad, int bytes_per_line);

// Input injection.
void XTestFakeKeyEvent_wr(Display *display, int device, KeyCode key, Bool down, unsigned long delay);
void XTestFakeButtonEvent_wr(Display *display, int device, unsigned int button, Bool is_press,
                             unsigned long delay);
void XTestFakeMotionEvent_wr(Display *display, int device, int screen_num, int x, int y, unsigned long delay);
void XTRAP_FakeKeyEvent_wr(Display *display, KeyCode key, Bool down, unsigned long delay);
void XTRAP_FakeButtonEvent_wr(Display *display, unsigned int button, Bool is_press, unsigned long delay);
void XTRAP_FakeMotionEvent_wr(Display *display, int screen_num, int x, int y, unsigned long delay);
Bool XTestCompareCurrentCursorWithWindow_wr(Display *display, Window w);
Bool XTestCompareCursorWithWindow_wr(Display *display, Window w, Cursor cursor);
Bool XTestQueryExtension_wr(Display *display, int *event_base, int *error_base, int *major, int *minor);
Bool XRecordQueryVersion_wr(Display *display, int *major, int *minor);
Bool XTestDiscard_wr(Display *display);
int XTestGrabControl_wr(Display *display, Bool impervious);
Bool XETrapQueryExtension_wr(Display *display, int *event_base, int *error_base, int *opcode);
int XTRAP_GrabControl_wr(Display *display, Bool impervious);
int XInputQueryVersion_wr(Display *display, int *major, int *minor);
void disable_grabserver(Display *in_dpy, int change);

// Connections and queries.
Display *XOpenDisplay_wr(char *display_name);
int XCloseDisplay_wr(Display *display);
Bool XQueryPointer_wr(Display *display, Window w, Window *root_return, Window *child_return, int *root_x_return,
                      int *root_y_return, int *win_x_return, int *win_y_return, unsigned int *mask_return);
Bool XIQueryPointer_wr(Display *display, int deviceid, Window win, Window *root_return, Window *child_return,
                       double *root_x_return, double *root_y_return, double *win_x_return, double *win_y_return,
                       XIButtonState *buttons_return, XIModifierState *modifiers_return,
                       XIGroupState *group_return);
Bool XIWarpPointer_wr(Display *display, int deviceid, Window src_win, Window dst_win, double src_x, double src_y,
                      unsigned int src_width, unsigned int src_height, double dst_x, double dst_y);
Status XQueryTree_wr(Display *display, Window w, Window *root_return, Window *parent_return,
                     Window **children_return, unsigned int *nchildren_return);
int XFree_wr(void *data);
int XSelectInput_wr(Display *display, Window w, long event_mask);
KeySym XKeycodeToKeysym_wr(Display *display, KeyCode keycode, int index);
void init_track_keycode_state(void);

int guess_bits_per_color(int bits_per_pixel);
void nox11_exit(int rc);

#endif
