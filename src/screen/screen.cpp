/*
 * Builds the framebuffers that viewers are served from, describes their pixel format to
 * LibVNCServer, and runs the main loop that serves viewers and scans the display. A rebuild goes
 * through do_new_fb: free_old_fb lets go of the old buffers, initialize_xdisplay_fb makes a new
 * first image, and initialize_screen works out the served size, allocates the derived buffers and
 * switches the library over. With threads, buffers dropped under the send locks wait in
 * retired_buffers until that switch is done. watch_loop takes viewer input, runs the periodic
 * checks, scans when a viewer is connected, and then pauses for as long as choose_delay says.
 */
#include "screen.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#ifdef TAMREL_ALT
#include <X11/extensions/Xcomposite.h>
#endif
// The region header has no C++ linkage block of its own.
extern "C" {
#include <rfb/rfbregion.h>
}
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avahi.h"
#include "cleanup.h"
#include "connections.h"
#include "cursor.h"
#include "handoff.h"
#include "inet.h"
#include "keyboard.h"
#include "options.h"
#include "passstats.h"
#include "pm.h"
#include "pointer.h"
#include "rates.h"
#include "remote.h"
#include "scan.h"
#include "selection.h"
#include "sendpool.h"
#include "sslcmds.h"
#include "sslhelper.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "user.h"
#include "userinput.h"
#include "util.h"
#include "win_utils.h"
#include "xdamage.h"
#include "xevents.h"
#include "xinerama.h"
#include "xrandr.h"
#include "xrecord.h"
#include "xwrappers.h"

// The chain runs main_fb, then cmap8to24_fb, then rfb_fb, then rot_fb, with unused stages left
// null. Without scaling rfb_fb is no buffer of its own but the same address as cmap8to24_fb or
// main_fb, so code that frees these pointers must compare addresses first.
char *main_fb = nullptr, *rfb_fb = nullptr, *cmap8to24_fb = nullptr, *snap_fb = nullptr;
char *rot_fb = nullptr, *raw_fb = nullptr, *fake_fb = nullptr;
int main_bytes_per_line = 0, rfb_bytes_per_line = 0, rot_bytes_per_line = 0, raw_fb_bytes_per_line = 0;
// Raised by do_new_fb while a threaded rebuild runs. It has to come down again on each way out of
// the rebuild, which is why release_abandoned_locks clears it together with the input lock.
int threads_drop_input = 0;
// Whole seconds at the last install_padded_fb that got past its geometry check; check_padded_fb
// measures the life of the padding from it.
int pad_geometry_time = 0;

int scaling = 0;
double scale_fac_x = 1.0, scale_fac_y = 1.0;
int scale_numer = 0, scale_denom = 0;
int scaling_blend = 1, scaling_nomult4 = 0, scaling_pad = 0, scaling_interpolate = 0;
int scaled_x = 0, scaled_y = 0;
// Zero is no rotation, 1 to 3 keep width and height as they are, and 4 upwards swap them.
// rotating_same is 1 for the first two groups and 0 for the swapped one.
int rotating = 0, rotating_same = 1, rotating_cursors = 0;
int ncache_fb_bands = 0;

Visual *default_visual = nullptr;
// Zero means the default visual. Any other value makes initialize_xdisplay_fb start from a
// zero-filled image instead of reading the screen, and rules out a shared-memory framebuffer.
VisualID visual_id = 0;
int visual_depth = 0;
int set_visual_str_to_something = 0;
XImage *snap = nullptr;
int subwin_obscured = 0;
long xselectinput_rootwin = 0;
int subwin_trap_count = 0;
double last_subwin_trap = 0.0;
// Window to go back to when the one a viewer chose has vanished: -1 means there is none, 0 means
// the whole screen. wait_for_subwin uses it once and resets it to -1.
long subwin_viewer_fallback = -1;

int indexed_color = 0;
unsigned long main_red_mask = 0, main_green_mask = 0, main_blue_mask = 0;
unsigned short main_red_shift = 0, main_green_shift = 0, main_blue_shift = 0;
unsigned short main_red_max = 0, main_green_max = 0, main_blue_max = 0;
char vnc_desktop_name[256] = "unknown";

char *raw_fb_addr = nullptr;
int raw_fb_fd = -1, raw_fb_shm = 0, raw_fb_mmap = 0, raw_fb_seek = 0, raw_fb_offset = 0;
int raw_fb_native_bpp = 0, raw_fb_expand_bytes = 0;
unsigned long raw_fb_native_red_mask = 0, raw_fb_native_green_mask = 0, raw_fb_native_blue_mask = 0;
unsigned short raw_fb_native_red_shift = 100, raw_fb_native_green_shift = 100, raw_fb_native_blue_shift = 100;
unsigned short raw_fb_native_red_max = 0, raw_fb_native_green_max = 0, raw_fb_native_blue_max = 0;
char *raw_fb_pixfmt = nullptr;
int rawfb_vnc_reflect = 0;
int raw_fb_back_to_X = 0;

int started_rfbRunEventLoop = 0;
// Holds a time in whole seconds, not a byte count: the moment record_last_fb_update last saw the
// viewers' byte total change.
int last_fb_bytes_sent = 0;
// Adds up over passes while some viewer is still being set up, since check_cursor_changes returns
// before clearing it in that case.
int cursor_changes = 0;

namespace {

// The image whose pixel buffer is main_fb; its record is released at the
// next rebuild (the buffer itself goes with free_old_fb).
XImage *current_fb_image = nullptr;

// Framebuffers kept in shared memory the X server has attached too: a
// full-screen read then lands in the framebuffer itself, with no copy.
struct ShmFb {
    // Kept on the heap so that its address survives the vector growing or the entry moving to
    // shm_fb_detach; the image made by XShmCreateImage refers to this record by pointer.
    std::unique_ptr<XShmSegmentInfo> info;  // its shmaddr is the buffer
    bool display_lost = false;  // attached by an X server we lost
};
std::vector<ShmFb> shm_fbs;
// Segments let go of here, to be detached from the X server at the next
// rebuild (the X lock is not always held where a buffer is let go of).
std::vector<std::unique_ptr<XShmSegmentInfo>> shm_fb_detach;

// Frees a buffer of the framebuffer chain, shared-memory or not.
void release_fb_memory(char *p) {
    // The address alone decides how a buffer is freed: one that matches a segment is unmapped,
    // anything else came from the heap and goes to free(). Null finds no match and is harmless to
    // free().
    for (auto it = shm_fbs.begin(); it != shm_fbs.end(); ++it) {
        if (it->info->shmaddr != p) continue;
        shmdt(p);
        // The server still has the segment attached, so the record must outlive the buffer until
        // create_shm_fb can send the detach. After a lost display that attachment ended with its
        // connection, and the record is simply dropped.
        if (!it->display_lost) shm_fb_detach.push_back(std::move(it->info));
        shm_fbs.erase(it);
        return;
    }
    free(p);
}

// Buffers dropped by a threaded rebuild: viewer threads may read them until
// the library has switched to the new framebuffer.
std::vector<char *> retired_buffers;

// Must run only after the library has switched framebuffers; initialize_screen calls it directly
// after switch_library_framebuffer.
void release_retired_buffers() {
    for (char *b : retired_buffers) release_fb_memory(b);
    retired_buffers.clear();
}

void sleep_ms(int ms) {
    if (ms > 0) usleep((useconds_t)ms * 1000);
}

bool is_raw_fb_mode() { return raw_fb_str != nullptr && !raw_fb_back_to_X; }

// Logs a line even under -quiet.
void log_always(const char *msg) {
    // Logging is left on afterwards. The callers here use this for a last message before they
    // exit.
    log_enable(1);
    rfbLog("%s", msg);
}

}  // namespace

// ---------------------------------------------------------------------------
// X display framebuffer
// ---------------------------------------------------------------------------

void initialize_clipshift(void) {
    // Starts from "no clip", so an empty or refused -clip leaves dpy_x and dpy_y at the full
    // window size the caller has just stored. That is also why the caller must set wdpy_x and
    // wdpy_y first and call this again whenever they change.
    clipshift = 0;
    coff_x = coff_y = 0;
    cdpy_x = cdpy_y = 0;
    if (!clip_str || !*clip_str) return;
    int w = 0, h = 0, x = 0, y = 0;
    const int ok = parse_geom(clip_str, &w, &h, &x, &y, wdpy_x, wdpy_y);
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    // The origin is clamped before the size, so the size is cut to the room that is left: on a
    // 1920 wide window, 400 wide at x 1800 becomes 120. An origin at or past the edge leaves zero
    // or less and the clip is refused below.
    if (w > wdpy_x - x) w = wdpy_x - x;
    if (h > wdpy_y - y) h = wdpy_y - y;
    if (ok && w > 0 && h > 0) {
        cdpy_x = w;
        cdpy_y = h;
        dpy_x = w;
        dpy_y = h;
        coff_x = x;
        coff_y = y;
        clipshift = 1;
    } else {
        rfbLog("*** ignoring invalid -clip WxH+X+Y: %s\n", clip_str);
    }
}

namespace {

struct visual_class_name {
    const char *name;
    int cls;
};
const visual_class_name visual_classes[] = {
    {"StaticGray", StaticGray}, {"GrayScale", GrayScale},   {"StaticColor", StaticColor},
    {"PseudoColor", PseudoColor}, {"TrueColor", TrueColor}, {"DirectColor", DirectColor},
};

// Turns a -visual value into visual_id / visual_depth.  The caller holds the
// X lock; a bad value ends the program.
void set_visual(const char *wanted) {
    visual_id = 0;
    visual_depth = 0;
    if (!wanted || !*wanted || !strcmp(wanted, "ignore") || !strcmp(wanted, "default")) return;
    std::string s = wanted;
    const size_t colon = s.find(':');
    // A suffix after the colon is the depth, so "TrueColor:32" gives visual_depth 32 and leaves
    // "TrueColor" to match by name. Without a colon the depth stays 0 and the display's default
    // depth is used.
    if (colon != std::string::npos) {
        visual_depth = atoi(s.c_str() + colon + 1);
        s.resize(colon);
    }
    if (!quiet) {
        fprintf(stderr, "\nVisual Info:\n");
        fprintf(stderr, " set_visual(\"%s\")\n", wanted);
        fprintf(stderr, " visual_depth: %d\n", visual_depth);
    }
    for (const auto &vc : visual_classes) {
        if (s != vc.name) continue;
        if (!quiet) fprintf(stderr, " visual: %d\n", vc.cls);
        XVisualInfo vinfo;
        const int vdepth = visual_depth ? visual_depth : DefaultDepth(dpy, scr);
        // The wanted depth is tried first, then the default depth, so a class that exists only at
        // the default depth is still found. visual_depth keeps the requested value in both cases
        // and later overrides the depth of the visual.
        if (XMatchVisualInfo(dpy, scr, vdepth, vc.cls, &vinfo) ||
            XMatchVisualInfo(dpy, scr, DefaultDepth(dpy, scr), vc.cls, &vinfo)) {
            visual_id = vinfo.visualid;
            return;
        }
        rfbLog("could not find visual: %s\n", wanted);
        X_UNLOCK;
        clean_up_exit(1);
    }
    unsigned int id = 0;
    char extra;
    // The trailing %c catches leftover text: "0x21" converts one item and is accepted, "0x21z"
    // converts two and is refused. Hexadecimal is tried first, then plain decimal.
    if (sscanf(s.c_str(), "0x%x%c", &id, &extra) == 1 || sscanf(s.c_str(), "%u%c", &id, &extra) == 1) {
        visual_id = id;
        return;
    }
    rfbLog("invalid -visual arg: %s\n", wanted);
    X_UNLOCK;
    clean_up_exit(1);
}

void describe_visual(const XVisualInfo &v) {
    if (quiet) return;
    fprintf(stderr, " initialize_xdisplay_fb()\n");
    fprintf(stderr, " Visual*:    %p\n", (void *)v.visual);
    fprintf(stderr, " visualid:   0x%x\n", (int)v.visualid);
    fprintf(stderr, " screen:     %d\n", v.screen);
    fprintf(stderr, " depth:      %d\n", v.depth);
    fprintf(stderr, " class:      %d\n", v.c_class);
    fprintf(stderr, " red_mask:   0x%08lx  %s\n", v.red_mask, bitprint((unsigned)v.red_mask, 32));
    fprintf(stderr, " green_mask: 0x%08lx  %s\n", v.green_mask, bitprint((unsigned)v.green_mask, 32));
    fprintf(stderr, " blue_mask:  0x%08lx  %s\n", v.blue_mask, bitprint((unsigned)v.blue_mask, 32));
    fprintf(stderr, " cmap_size:  %d\n", v.colormap_size);
    fprintf(stderr, " bits b/rgb: %d\n", v.bits_per_rgb);
    fprintf(stderr, "\n");
}

// Waits (-waitmapped) for the shown window, then insists that it exists.
// The caller holds the X lock.
void wait_for_subwin() {
    // The 30 second limit applies only while the window does not exist. Once it exists but is not
    // viewable, the wait goes on until it is mapped or disappears.
    if (subwin_wait_mapped) {
        const double start = dnow();
        while (true) {
            XWindowAttributes a;
            if (valid_window(subwin, nullptr, 1)) {
                // The window can vanish between the two calls. The loop then ends as well, and the
                // checks below decide between the fallback and the exit.
                if (!valid_window(subwin, &a, 1) || a.map_state == IsViewable) break;
            } else if (dnow() > start + 30.0) {
                break;
            }
            // The lock is let go during the sleep so that other threads can use the display, which
            // also means the window must be looked up afresh on the next round.
            X_UNLOCK;
            sleep_ms(50);
            X_LOCK;
        }
    }
    if (!valid_window(subwin, nullptr, 1) && subwin_viewer_fallback >= 0) {
        // A viewer's choice that went away: its request is refused.
        rfbLog("set_single_window: window 0x%lx is gone, request refused.\n", subwin);
        // The fallback is consumed here, so a second missing window is not forgiven. A fallback
        // that has gone too becomes 0, and the caller then serves the whole screen.
        subwin = (unsigned long)subwin_viewer_fallback;
        subwin_viewer_fallback = -1;
        if (subwin && !valid_window(subwin, nullptr, 1)) subwin = 0;
        if (!subwin) return;
    }
    if (!valid_window(subwin, nullptr, 1)) {
        log_enable(1);
        rfbLog("invalid sub-window: 0x%lx\n", subwin);
        X_UNLOCK;
        clean_up_exit(1);
    }
}

// Brings the shown window fully onto the screen (resizing or moving it).
// Runs under the X error trap installed by the caller.
void fit_subwin_on_screen() {
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy, window, rootwin, 0, 0, &rx, &ry, &child);
    const int W = DisplayWidth(dpy, scr), H = DisplayHeight(dpy, scr);
    bool resize = false, move = false;
    int w = wdpy_x, h = wdpy_y, x = rx, y = ry;
    if (w > W) {
        // Size is settled before position, because the position test uses the new width. On a 1920
        // wide screen a 2000 wide window at x 100 is cut to 1916; 100 + 1916 is past the edge, so
        // x becomes 1920 - 1916 - 3 = 1.
        w = W - 4;
        resize = true;
    }
    if (h > H) {
        h = H - 4;
        resize = true;
    }
    if (x + w > W) {
        x = W - w - 3;
        move = true;
    }
    if (y + h > H) {
        y = H - h - 3;
        move = true;
    }
    if (x < 0) {
        x = 1;
        move = true;
    }
    if (y < 0) {
        y = 1;
        move = true;
    }
    if (resize) {
        XResizeWindow(dpy, window, (unsigned)w, (unsigned)h);
        wdpy_x = dpy_x = w;
        wdpy_y = dpy_y = h;
        // The clip rectangle is re-fitted to the new window size.
        initialize_clipshift();
    }
    if (move) {
        XMoveWindow(dpy, window, x, y);
        off_x = x;
        off_y = y;
    }
    XMapRaised(dpy, window);
    XRaiseWindow(dpy, window);
    XSync(dpy, False);
}

// Takes pending XRANDR screen-change events while the first image fails.
void drain_xrandr_events(int tries) {
    XEvent ev;
    // Takes every queued size change so that the last one wins. XRRUpdateConfiguration refreshes
    // Xlib's own idea of the screen size, which the next try reads through DisplayWidth and
    // DisplayHeight.
    while (XCheckTypedEvent(dpy, xrandr_base_event_type + RRScreenChangeNotify, &ev)) {
        XRRScreenChangeNotifyEvent *rev = (XRRScreenChangeNotifyEvent *)&ev;
        rfbLog("initialize_xdisplay_fb: XRANDR event while redoing fb[%d]:\n", tries);
        xrandr_log_event(rev);
        rfbLog("previous WxH: %dx%d\n", wdpy_x, wdpy_y);
        XRRUpdateConfiguration(&ev);
        rfbLog("initialize_xdisplay_fb: updating XRANDR config...\n");
        xrandr_width = rev->width;
        xrandr_height = rev->height;
        xrandr_timestamp = rev->timestamp;
        xrandr_cfg_time = rev->config_timestamp;
        xrandr_rotation = (int)rev->rotation;
    }
}

void destroy_image(XImage *img) {
    if (!img) return;
    // A bitmap_unit of -1 marks a record that was allocated by hand, not by Xlib, so it has no
    // destroy function to call and its two blocks are freed here.
    if (img->bitmap_unit == -1) {
        free(img->data);
        free(img);
    } else {
        XDestroyImage(img);
    }
}

// The first image of the screen in a shared-memory segment the X server
// attaches too, read through it; null where that cannot be (the caller then
// reads a plain image).  The caller holds the X lock.
XImage *create_shm_fb() {
    // Runs before any early return, so waiting detach requests go out even when the new
    // framebuffer will be a plain image. The X lock needed for them is held at this point.
    for (auto &info : shm_fb_detach) XShmDetach_wr(dpy, info.get());
    shm_fb_detach.clear();
    // Any of these settings calls for a plain image. The pixel cache, for one, replaces the pixel
    // buffer with a larger one and passes the old block to free(), which must not happen to a
    // mapped segment.
    if (!using_shm || !xshm_present || xform24to32 || subwin || overlay || ncache > 0 || nofb || visual_id) {
        return nullptr;
    }
    auto info = std::make_unique<XShmSegmentInfo>();
    info->shmid = -1;
    info->shmaddr = (char *)-1;
    info->readOnly = False;
    XImage *img = XShmCreateImage_wr(dpy, default_visual, depth, ZPixmap, nullptr, info.get(), dpy_x, dpy_y);
    if (!img) return nullptr;
    // Owner-only, like the polling images.
    info->shmid = shmget(IPC_PRIVATE, (size_t)img->bytes_per_line * img->height, IPC_CREAT | 0600);
    if (info->shmid == -1) {
        XDestroyImage(img);
        return nullptr;
    }
    info->shmaddr = img->data = (char *)shmat(info->shmid, nullptr, 0);
    if (info->shmaddr == (char *)-1) {
        img->data = nullptr;
        XDestroyImage(img);
        shmctl(info->shmid, IPC_RMID, nullptr);
        return nullptr;
    }
    // A server that cannot share memory with us (a remote one) refuses the
    // attach with an error, not a status.
    trapped_xerror = 0;
    const XErrorHandler old = XSetErrorHandler(trap_xerror);
    const bool attached = XShmAttach_wr(dpy, info.get());
    if (attached) XShmGetImage_wr(dpy, window, img, 0, 0, AllPlanes);
    // X errors arrive asynchronously. Without this sync a refused attach or read would be reported
    // only after the handler had been put back, and trapped_xerror would still read 0 below.
    XSync(dpy, False);
    const bool failed = !attached || trapped_xerror;
    trapped_xerror = 0;
    if (failed && attached) {
        // A true attach status only says that the request was sent, so the detach may itself raise
        // an error. It is synced while the trap is still installed.
        XShmDetach_wr(dpy, info.get());
        XSync(dpy, False);
    }
    XSetErrorHandler(old);
    // The segment goes away once both sides have let go of it.
    shmctl(info->shmid, IPC_RMID, nullptr);
    if (failed) {
        shmdt(info->shmaddr);
        img->data = nullptr;
        XDestroyImage(img);
        return nullptr;
    }
    // From here on the buffer belongs to shm_fbs and is found by its address in release_fb_memory;
    // the image only borrows it. The failure paths above must therefore unmap it themselves.
    shm_fbs.push_back({std::move(info)});
    return img;
}

}  // namespace

// Makes the first image of the screen or shown window and sets window, size, clip, offsets, visual
// and depth to match it. These are worked out again on each try, since the size may change between
// tries. Returns with the X lock released and never returns null for an X display: without an
// image the program ends.
XImage *initialize_xdisplay_fb(void) {
    if (is_raw_fb_mode()) return initialize_raw_fb(0);
    if (!dpy) {
        log_always("initialize_xdisplay_fb: no X display is open.\n");
        clean_up_exit(1);
    }
    X_LOCK;
    if (subwin) wait_for_subwin();

    // The visual: chosen here for low-depth displays and -24to32, else -visual.
    std::string chosen;
    if (!xform24to32) {
        if (DefaultDepth(dpy, scr) <= 7) {
            // Depth does not tell how many bits a pixel takes in memory, so a 2x2 image is read
            // just to look at its bits_per_pixel. Only a result below 8 changes the visual and
            // turns shared memory off.
            XImage *t = XGetImage(dpy, RootWindow(dpy, scr), 0, 0, 2, 2, AllPlanes, ZPixmap);
            if (t && t->bits_per_pixel < 8) {
                const int lowbpp = t->bits_per_pixel;
                if (!visual_str) {
                    char buf[64];
                    // Names the default visual by its id with depth 8, for example "0x21:8", in
                    // the form set_visual parses. A -visual given by the user is kept instead.
                    snprintf(buf, sizeof buf, "0x%x:8", (int)XVisualIDFromVisual(DefaultVisual(dpy, scr)));
                    chosen = buf;
                    rfbLog("initialize_xdisplay_fb: low bpp[%d], vis_str set to: %s\n", lowbpp, chosen.c_str());
                }
                if (using_shm) {
                    using_shm = 0;
                    rfbLog("initialize_xdisplay_fb: low bpp[%d], disabling shm\n", lowbpp);
                }
                visual_id = 0;
                visual_depth = 0;
                set_visual_str_to_something = 1;
            }
            if (t) XDestroyImage(t);
        }
    } else if (DefaultDepth(dpy, scr) == 24) {
        chosen = "TrueColor:32";
        rfbLog("initialize_xdisplay_fb: vis_str set to: %s\n", chosen.c_str());
        visual_id = 0;
        visual_depth = 0;
        set_visual_str_to_something = 1;
    }
    // The choice made above wins over visual_str. When neither is set, set_visual is not called
    // and visual_id keeps its value.
    const char *vis = !chosen.empty() ? chosen.c_str() : visual_str;
    if (vis) set_visual(vis);

    XImage *fb = nullptr;
    // A whole screen gets five tries and a shown window three. After the third failed window try
    // the loop ends with whatever image there is, and a null one is fatal further down.
    for (int tries = 1; tries <= 5; tries++) {
        XErrorHandler old_handler = nullptr;
        if (subwin) {
            window = (Window)subwin;
            XWindowAttributes a;
            if (!valid_window(window, &a, 0)) {
                log_enable(1);
                rfbLog("invalid window: 0x%lx\n", window);
                X_UNLOCK;
                clean_up_exit(1);
            }
            wdpy_x = dpy_x = a.width;
            wdpy_y = dpy_y = a.height;
            default_visual = a.visual;
#ifdef TAMREL_ALT
            // The X server keeps the whole window in a pixmap of its own.
            if (use_xcomposite && !rootshift) {
                XErrorHandler old = XSetErrorHandler(trap_xerror);
                trapped_xerror = 0;
                XCompositeRedirectWindow(dpy, window, CompositeRedirectAutomatic);
                XCompositeRedirectSubwindows(dpy, window, CompositeRedirectAutomatic);
                // Errors from the two redirect requests must arrive while the trap is installed,
                // hence the sync before the old handler is restored. The result is then cleared,
                // since a refused redirect is not treated as a failure.
                XSync(dpy, False);
                XSetErrorHandler(old);
                trapped_xerror = 0;
            }
#endif
            X_UNLOCK;
            set_offset();
            X_LOCK;
        } else {
            window = rootwin;
            off_x = off_y = 0;
            wdpy_x = dpy_x = DisplayWidth(dpy, scr);
            wdpy_y = dpy_y = DisplayHeight(dpy, scr);
            default_visual = DefaultVisual(dpy, scr);
        }
        initialize_clipshift();

        depth = DefaultDepth(dpy, scr);
        if (visual_id) {
            XVisualInfo tmpl;
            tmpl.visualid = visual_id;
            int n = 0;
            XVisualInfo *vi = XGetVisualInfo(dpy, VisualIDMask, &tmpl, &n);
            if (!vi || n <= 0) {
                rfbLog("could not match visual_id: 0x%x\n", (int)visual_id);
                X_UNLOCK;
                clean_up_exit(1);
            }
            default_visual = vi->visual;
            depth = vi->depth;
            // A depth given with -visual overrides the depth the visual itself reports, and the
            // image created below uses it.
            if (visual_depth) depth = visual_depth;
            describe_visual(vi[0]);
            XFree(vi);
        }
        if (!quiet) rfbLog("Default visual ID: 0x%x\n", (int)XVisualIDFromVisual(default_visual));

        // A shown window is read under the X error trap: it may vanish or
        // be unreadable at any moment.
        if (subwin) {
            old_handler = XSetErrorHandler(trap_xerror);
            trapped_xerror = 0;
            // Skipped when the window is redirected through Composite and rootshift is off: the
            // server then keeps its whole content even where it is off the screen, so there is no
            // need to move or resize it.
            if (rootshift || !use_xcomposite) fit_subwin_on_screen();
        }

        if (nofb) {
            // With nofb only the record is wanted, for its size, masks and bits per pixel; its
            // data stays null and later code tests for that.
            fb = XCreateImage_wr(dpy, default_visual, depth, ZPixmap, 0, nullptr, dpy_x, dpy_y, BitmapPad(dpy), 0);
        } else if (visual_id) {
            fb = XCreateImage_wr(dpy, default_visual, depth, ZPixmap, 0, nullptr, dpy_x, dpy_y, BitmapPad(dpy), 0);
            if (fb) {
                fb->data = (char *)calloc((size_t)fb->bytes_per_line * fb->height, 1);
                if (!fb->data) {
                    destroy_image(fb);
                    fb = nullptr;
                }
            }
        } else {
            fb = create_shm_fb();
            if (!fb) fb = XGetImage_wr(dpy, window, 0, 0, dpy_x, dpy_y, AllPlanes, ZPixmap);
            if (!quiet) rfbLog("Read initial data from X display into framebuffer.\n");
        }

        if (subwin) {
            // Flushes out errors caused by the read before the handler is changed back, so that
            // the test of trapped_xerror below covers the whole try.
            XSync(dpy, False);
            XSetErrorHandler(old_handler);
            if (fb && !trapped_xerror) {
                trapped_xerror = 0;
                break;
            }
            // Between tries the lock is dropped for a quarter of a second, and a window whose size
            // can no longer be read ends the program. The next try fetches the window attributes
            // again, so a resize in the meantime is picked up.
            rfbLog("trapped GetImage at SUBWIN creation.\n");
            trapped_xerror = 0;
            if (tries >= 3) break;
            if (fb) {
                destroy_image(fb);
                fb = nullptr;
            }
            X_UNLOCK;
            sleep_ms(250);
            X_LOCK;
            if (!get_window_size((Window)subwin, &wdpy_x, &wdpy_y)) {
                rfbLog("could not get size of subwin 0x%lx\n", subwin);
                X_UNLOCK;
                clean_up_exit(1);
            }
            continue;
        }
        if (fb) break;
        rfbLog("initialize_xdisplay_fb: *** fb creation failed: 0x%x try: %d\n", 0, tries);
        if (xrandr_present) drain_xrandr_events(tries);
        if (tries == 5) break;
        XFlush(dpy);
        X_UNLOCK;
        sleep_ms(250);
        X_LOCK;
        // From the third failure on, the sync also throws away the queued events, not just waits
        // for the server.
        XSync(dpy, tries >= 3 ? True : False);
    }

    if (!fb) {
        // Nothing can be served without the first image.
        X_UNLOCK;
        log_always("initialize_xdisplay_fb: could not read the first image of the screen, exiting.\n");
        clean_up_exit(1);
    }

    if (use_snapfb) {
        if (snap) {
            // When the record and snap_fb point at the same pixels, destroy_image frees them.
            // Clearing snap_fb first keeps the free() below from releasing that block a second
            // time.
            if (snap->data == snap_fb) snap_fb = nullptr;
            destroy_image(snap);
            snap = nullptr;
        }
        free(snap_fb);
        snap_fb = nullptr;
        snap = XGetImage_wr(dpy, window, 0, 0, dpy_x, dpy_y, AllPlanes, ZPixmap);
        if (snap) snap_fb = snap->data;
    }
    X_UNLOCK;
    if (!quiet && fb->bits_per_pixel == 24) rfbLog("warning: 24 bpp may have poor performance.\n");
    return fb;
}

// ---------------------------------------------------------------------------
// RFB screen set-up and library hooks
// ---------------------------------------------------------------------------

namespace {

int ncolor = 0;
// Colours as last read from the display and as they were the time before; set_colormap compares
// the two to decide whether viewers need a new map. Both have ncolor entries.
std::vector<XColor> cmap_colors, cmap_prev;
bool cmap_first = true;
bool xlate_first = true;

// Position of the lowest set bit, which is the shift of a colour mask: 0x00ff00 gives 8. A zero
// mask gives 0 and does not loop.
int lowest_bit(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1UL)) {
        mask >>= 1;
        s++;
    }
    return s;
}

// Count and pointer are cleared together, so that the count does not promise entries that are
// gone.
void free_colour_map() {
    if (!screen) return;
    free(screen->colourMap.data.shorts);
    screen->colourMap.data.shorts = nullptr;
    screen->colourMap.count = 0;
}

// A fixed map of 256 16-bit entries, sent to every viewer.
void install_fixed_map(void (*fill)(int i, uint16_t rgb[3])) {
    if (!screen) return;
    free_colour_map();
    screen->colourMap.count = 256;
    screen->colourMap.is16 = TRUE;
    screen->serverFormat.trueColour = FALSE;
    screen->colourMap.data.shorts = (uint16_t *)calloc(256 * 3, sizeof(uint16_t));
    if (!screen->colourMap.data.shorts) return;
    // fill receives the address of the three values of entry i. The map is filled completely
    // before it is sent, and zeroed memory covers anything fill leaves alone.
    for (int i = 0; i < 256; i++) fill(i, screen->colourMap.data.shorts + 3 * i);
    rfbSetClientColourMaps(screen, 0, 256);
}

void print_verbose_fb_info(XImage *fb) {
    fprintf(stderr, "\n");
    fprintf(stderr, "FrameBuffer Info:\n");
    fprintf(stderr, " width:            %d\n", fb->width);
    fprintf(stderr, " height:           %d\n", fb->height);
    fprintf(stderr, " scaled_width:     %d\n", scaled_x);
    fprintf(stderr, " scaled_height:    %d\n", scaled_y);
    fprintf(stderr, " indexed_color:    %d\n", indexed_color);
    fprintf(stderr, " bits_per_pixel:   %d\n", fb->bits_per_pixel);
    fprintf(stderr, " depth:            %d\n", fb->depth);
    fprintf(stderr, " red_mask:         0x%08lx  %s\n", fb->red_mask, bitprint((unsigned)fb->red_mask, 32));
    fprintf(stderr, " green_mask:       0x%08lx  %s\n", fb->green_mask, bitprint((unsigned)fb->green_mask, 32));
    fprintf(stderr, " blue_mask:        0x%08lx  %s\n", fb->blue_mask, bitprint((unsigned)fb->blue_mask, 32));
    fprintf(stderr, " 8to24 mode:       %d\n", cmap8to24);
    fprintf(stderr, " 8to24 fb:         %p\n", (void *)cmap8to24_fb);
    fprintf(stderr, " red:   max: %3d  shift: %2d\n", main_red_max, main_red_shift);
    fprintf(stderr, " green: max: %3d  shift: %2d\n", main_green_max, main_green_shift);
    fprintf(stderr, " blue:  max: %3d  shift: %2d\n", main_blue_max, main_blue_shift);
    fprintf(stderr, " mainfb_bytes_per_line: %d\n", main_bytes_per_line);
    fprintf(stderr, " rfb_fb_bytes_per_line: %d\n", rfb_bytes_per_line);
    fprintf(stderr, " rot_fb_bytes_per_line: %d\n", rot_bytes_per_line);
    fprintf(stderr, " raw_fb_bytes_per_line: %d\n", raw_fb_bytes_per_line);
    fprintf(stderr, " format:           %s\n",
            fb->format == ZPixmap ? "ZPixmap" : fb->format == XYPixmap ? "XYPixmap" : "XYBitmap");
    fprintf(stderr, " byte_order:       %s\n", fb->byte_order == LSBFirst ? "LSBFirst" : "MSBFirst");
    fprintf(stderr, " bitmap_pad:       %d\n", fb->bitmap_pad);
    fprintf(stderr, " bitmap_unit:      %d\n", fb->bitmap_unit);
    fprintf(stderr, " bitmap_bit_order: %s\n", fb->bitmap_bit_order == LSBFirst ? "LSBFirst" : "MSBFirst");
    fprintf(stderr, "\n");
}

void print_cmap_histogram(XImage *fb) {
    if (!fb->data || !screen->colourMap.data.shorts) return;
    // Pixel values beyond the table are skipped, so a 16-bit image on a shallower map cannot index
    // past it. Two-byte pixels are read whole, other sizes by their first byte.
    std::vector<long> hist(ncolor > 0 ? ncolor : 256, 0);
    const int ps = fb->bits_per_pixel / 8;
    for (int y = 0; y < fb->height; y++) {
        for (int x = 0; x < fb->width; x++) {
            const unsigned char *p = (unsigned char *)fb->data + (size_t)y * fb->bytes_per_line + (size_t)x * ps;
            unsigned int v = ps == 2 ? *(const uint16_t *)p : *p;
            if (v < hist.size()) hist[v]++;
        }
    }
    fprintf(stderr, "\nColormap histogram for current screen contents:\n");
    const uint16_t *c = screen->colourMap.data.shorts;
    for (size_t i = 0; i < hist.size() && i < screen->colourMap.count; i++) {
        fprintf(stderr, "   %03d: %7ld %04x/%04x/%04x", (int)i, hist[i], c[3 * i], c[3 * i + 1], c[3 * i + 2]);
        if (i % 2 == 1) fprintf(stderr, "\n");
    }
    fprintf(stderr, "\n");
}

void log_unrecognized_options(int *argc, char **argv) {
    log_enable(1);
    rfbLog("*** unrecognized option(s) ***\n");
    for (int i = 1; i < *argc; i++) rfbLog("\t[%d]  %s\n", i, argv[i]);
    rfbLog("For a list of options run: tamrel -opts\n");
    rfbLog("or for the full help: tamrel -help\n");
    rfbLog("\n");
    rfbLog("Here is a list of removed or obsolete options:\n");
    rfbLog("\n");
    rfbLog("removed: -hints, -nohints\n");
    rfbLog("removed: -cursorposall\n");
    rfbLog("removed: -nofilexfer, now the default.\n");
    rfbLog("\n");
    rfbLog("renamed: -old_copytile, use -onetile\n");
    rfbLog("renamed: -mouse,   use -cursor\n");
    rfbLog("renamed: -mouseX,  use -cursor X\n");
    rfbLog("renamed: -X,       use -cursor X\n");
    rfbLog("renamed: -nomouse, use -nocursor\n");
    rfbLog("renamed: -old_pointer, use -pointer_mode 1\n");
}

// The served size of the framebuffer image after scaling and rotation;
// sets the scaling and rotation state and the served row lengths.
void compute_served_geometry(XImage *fb, int &width, int &height) {
    // The order of the steps matters: scaling sets the size, rotation may swap it, the pixel cache
    // then multiplies the height, and -8to24 last stretches the row lengths. main_bytes_per_line
    // must already be set, because an unscaled framebuffer serves rows of exactly that length.
    const int W = fb->width, H = fb->height;
    width = W;
    height = H;
    scaling = 0;
    scale_fac_x = scale_fac_y = 1.0;
    if (scale_str) {
        parse_scale_string(scale_str, &scale_fac_x, &scale_fac_y, &scaling, &scaling_blend, &scaling_nomult4,
                           &scaling_pad, &scaling_interpolate, &scale_numer, &scale_denom, W, H);
    }
    if (scaling) {
        scaled_x = scale_round(W, scale_fac_x);
        scaled_y = scale_round(H, scale_fac_y);
        const int n = scale_denom;
        if (scale_numer && n > 0 && scaling_pad) {
            rfbLog("width  %% denom: %d %% %d = %d\n", scaled_x, n, scaled_x % n);
            rfbLog("height %% denom: %d %% %d = %d\n", scaled_y, n, scaled_y % n);
            // Raises the width to a multiple of the denominator, then keeps adding the denominator
            // until it also divides by 4. With a denominator of 3, a width of 100 becomes 102,
            // then 105, then 108. The height is only made a multiple of the denominator.
            if (scaled_x % n) {
                scaled_x += n - scaled_x % n;
                if (!scaling_nomult4) {
                    for (int k = 0; k < 6 && scaled_x % 4; k++) scaled_x += n;
                }
                rfbLog("padded width  to: %d (mult of %d%s\n", scaled_x, n, scaling_nomult4 ? ")" : " and 4)");
            }
            if (scaled_y % n) {
                scaled_y += n - scaled_y % n;
                rfbLog("padded height to: %d (mult of %d)\n", scaled_y, n);
            }
        }
        if (!scaling_nomult4 && scaled_x > 2 && scaled_x % 4) {
            const int old = scaled_x, r = scaled_x % 4;
            // Goes to the nearest multiple of 4, with the tie going up: 801 becomes 800, 803
            // becomes 804 and 802 becomes 804. The test for more than 2 keeps a width of 1 from
            // shrinking to 0.
            if (r == 3) scaled_x += 1;
            else if (r == 1) scaled_x -= 1;
            else scaled_x += 2;
            rfbLog("reset scaled width %d -> %d to be a multiple of 4 (to\n", old, scaled_x);
            rfbLog("make vncviewers happy). use -scale m/n:n4 to disable.\n");
        }
        width = scaled_x;
        height = scaled_y;
        rfbLog("scaling screen: %dx%d -> %dx%d\n", W, H, scaled_x, scaled_y);
        rfbLog("scaling screen: scale_fac_x=%.5f scale_fac_y=%.5f\n", scale_fac_x, scale_fac_y);
        rfb_bytes_per_line = scaled_x * (fb->bits_per_pixel / 8);
    } else {
        scaled_x = W;
        scaled_y = H;
        rfb_bytes_per_line = main_bytes_per_line;
    }

    rotating_cursors = 1;
    char *rs = rotating_str;
    // An "nc:" prefix asks for rotation without rotated cursors; it is stripped before the rest is
    // parsed.
    if (rs && !strncmp(rs, "nc:", 3)) {
        rotating_cursors = 0;
        rs += 3;
    }
    rotating = parse_rotate_string(rs, nullptr);
    if (rotating == 0) {
        rotating_cursors = 0;
        rotating_same = 1;
    } else if (rotating <= 3) {
        rotating_same = 1;
        rot_bytes_per_line = rfb_bytes_per_line;
    } else {
        rotating_same = 0;
        // After a swap a served row is as long as the old height: 1920x1080 at 32 bits per pixel
        // is served as 1080x1920 with rows of 1080 * 4 = 4320 bytes. This must be computed before
        // width and height change places.
        rot_bytes_per_line = height * (fb->bits_per_pixel / 8);
        const int t = width;
        width = height;
        height = t;
    }

    // ncache0 keeps the size asked for last, so that switching the cache
    // back on restores it; only ncache_fb_bands says what the image holds.
    ncache_fb_bands = 0;
    if (ncache > 0 && !nofb && !is_raw_fb_mode() && fb->data) {
        // The image holds the screen itself, one more screen for each cache unit, and one for the
        // root pixmap if that is on: ncache 10 makes 11 or 12 screens. Image height and served
        // height are multiplied alike, and the real pixels stay at the top.
        const int factor = ncache + 1 + (ncache_xrootpmap ? 1 : 0);
        const size_t one = (size_t)fb->bytes_per_line * fb->height;
        char *bigger = (char *)calloc(one * factor, 1);
        if (bigger) {
            memcpy(bigger, fb->data, one);
            free(fb->data);
            fb->data = bigger;
            fb->height *= factor;
            height *= factor;
            ncache0 = ncache_fb_bands = ncache;
        } else {
            rfbLog("could not allocate the pixel cache framebuffer; -ncache is off.\n");
        }
    }

    if (cmap8to24) {
        // Bytes grow by this factor on the way to 32-bit pixels: one-byte pixels by 4, two-byte
        // pixels by 2, and 24-bit depth is already stored in 4 bytes. setup_buffers uses the same
        // rule for its allocation, so the two must change together.
        const int f = depth <= 8 ? 4 : (depth <= 16 ? 2 : 1);
        rfb_bytes_per_line *= f;
        rot_bytes_per_line *= f;
    }
}

// The buffers of the chain for the image just made; returns the one served.
char *setup_buffers(XImage *fb, int height) {
    // Needs the row lengths from compute_served_geometry and the served height, which includes
    // rotation and cache. The new buffers start zero-filled; only main_fb already has pixels in
    // it.
    main_fb = fb->data;
    if (cmap8to24) {
        const int f = depth <= 8 ? 4 : (depth <= 16 ? 2 : 1);
        cmap8to24_fb = (char *)calloc((size_t)fb->height * main_bytes_per_line * f, 1);
    }
    if (rotating) rot_fb = (char *)calloc((size_t)height * rot_bytes_per_line, 1);
    if (scaling) {
        // height is the served one, so with swapped sides it must be paired with the rotated row
        // length to give the right total. A scaled 800x600 image at 4 bytes per pixel gives 800 *
        // 2400, the same 1,920,000 bytes as 600 * 3200.
        const int bpl = rotating >= 4 ? rot_bytes_per_line : rfb_bytes_per_line;
        rfb_fb = (char *)calloc((size_t)height * bpl, 1);
    } else {
        rfb_fb = cmap8to24 ? cmap8to24_fb : main_fb;
    }
    if (verbose) {
        fprintf(stderr, " rfb_fb:      %p\n", (void *)rfb_fb);
        fprintf(stderr, " main_fb:     %p\n", (void *)main_fb);
        fprintf(stderr, " 8to24_fb:    %p\n", (void *)cmap8to24_fb);
        fprintf(stderr, " rot_fb:      %p\n", (void *)rot_fb);
        fprintf(stderr, " snap_fb:     %p\n", (void *)snap_fb);
        fprintf(stderr, " raw_fb:      %p\n", (void *)raw_fb);
        fprintf(stderr, " fake_fb:     %p\n", (void *)fake_fb);
    }
    // Rotation is the last stage, so its buffer is served when there is one.
    return rotating ? rot_fb : rfb_fb;
}

// Runs the library's framebuffer switch.  LibVNCServer takes every client's
// send lock itself for it, so send locks held here are let go around the
// call and taken again afterwards.
void switch_library_framebuffer(char *fbp, int width, int height, int bits_per_sample, int Bpp) {
    const bool held = use_threads && lock_client_sends(-1);
    if (held) lock_client_sends(0);
    rfbNewFramebuffer(screen, fbp, width, height, bits_per_sample, 1, Bpp);
    if (held) lock_client_sends(1);
}

}  // namespace

// Runs once, on the first initialisation, and before open_listeners, so no viewer can arrive while
// the library's default hooks are still in place. Rebuilds keep the hooks.
void install_hooks() {
    screen->newClientHook = new_client;
    screen->kbdAddEvent = keyboard;
    screen->ptrAddEvent = pointer_event;
    screen->setXCutText = xcut_receive;
    screen->setXCutTextUTF8 = xcut_receive_utf8;
    screen->setTranslateFunction = set_xlate_wrapper;
    screen->kbdReleaseAllKeys = kbd_release_all_keys;
    screen->setSingleWindow = set_single_window;
    screen->setServerInput = set_server_input;
    screen->setTextChat = set_text_chat;
    screen->getKeyboardLedStateHook = get_keyboard_led_state_hook;
    screen->getFileTransferPermission = get_file_transfer_permitted;
}

namespace {

// The listening ports, on the first call only.
void open_listeners() {
    if (inetd) {
        if (!use_openssl) {
            // Under inetd the viewer's socket is descriptor 0. The library gets a close-on-exec
            // copy, and stdin and stdout are closed afterwards so that no stray print ends up in
            // the protocol stream. With SSL this is skipped and the descriptors stay open.
            const int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                log_enable(1);
                rfbLog("dup(0) = %d failed.\n", fd);
                rfbLogPerror("dup");
                clean_up_exit(1);
            }
            fclose(stdin);
            fclose(stdout);
            screen->inetdSock = fd;
        }
        screen->port = 0;
    } else if (!got_rfbport) {
        if (auto_port > 0) {
            screen->autoPort = FALSE;
            screen->port = find_free_port(auto_port, auto_port + 200);
        } else {
            screen->autoPort = TRUE;
        }
    } else if (got_rfbport_val == 0) {
        screen->autoPort = FALSE;
        screen->port = 0;
    }

    // With neither sharing option given, -shared picks one of the two. dontDisconnect makes the
    // library turn away a new unshared viewer rather than drop the one already connected.
    if (!got_alwaysshared && !got_nevershared) {
        if (shared) screen->alwaysShared = TRUE;
        else screen->neverShared = TRUE;
        screen->dontDisconnect = TRUE;
    }
    if (got_deferupdate) defer_update = screen->deferUpdateTime;
    else screen->deferUpdateTime = defer_update;

    const bool ipv4_fails = getenv("IPV4_FAILS") != nullptr;
    if (ipv4_fails) rfbLog("TESTING: IPV4_FAILS for rfbInitServer()\n");
    const rfbBool save_auto = screen->autoPort;
    const int save_port = screen->port;
    // Port 0 with automatic choice off makes rfbInitServer open no IPv4 listener. The real values
    // are put back afterwards, because the IPv6 listener below and the announcements still use
    // screen->port.
    if (noipv4 || ipv4_fails) {
        screen->autoPort = FALSE;
        screen->port = 0;
    }
    // The program runs its own IPv6 listener.
    screen->ipv6port = 0;
    rfbInitServer(screen);
    cloexec_screen_sockets();
    if (noipv4 || ipv4_fails) {
        screen->autoPort = save_auto;
        screen->port = save_port;
    }

    if (use_openssl) {
        openssl_port(0);
        if (https_port_num >= 0) https_port(0);
    } else if (ipv6_listen) {
        int port = screen->port;
        if (port < 1) {
            if (got_rfbport) port = got_rfbport_val;
            else if (auto_port > 0) port = find_free_port6(auto_port, auto_port + 200);
            else port = find_free_port6(5900, 6100);
        }
        // A port of 0 or less counts as a failed listen, so IPv6 is turned off instead of being
        // bound to an arbitrary port.
        ipv6_listen_fd = port > 0 ? listen6(port) : -1;
        if (ipv6_listen_fd < 0) {
            ipv6_listen = 0;
            rfbLog("Not listening on IPv6 interface.\n");
        } else {
            rfbLog("Listening %s on IPv6 port %d (socket %d)\n", screen->listenSock >= 0 ? "also" : "only", port,
                   ipv6_listen_fd);
            // When the library has no port of its own, the IPv6 port is stored there, because the
            // announcements and the PORT lines read screen->port.
            if (screen->port < 1) screen->port = port;
        }
    }
    install_passwds();
}

}  // namespace

// Takes over fb as the current image. The first call creates the library screen from argc and argv
// and opens the ports; later calls pass null for both and switch the existing screen to new
// buffers. Code that runs in both cases must therefore not touch argc or argv.
void initialize_screen(int *argc, char **argv, XImage *fb) {
    if (!fb) {
        log_always("initialize_screen: no framebuffer image.\n");
        clean_up_exit(1);
    }
    if (current_fb_image && current_fb_image != fb && current_fb_image->bitmap_unit != -1) {
        // Its pixel buffer went with free_old_fb.
        current_fb_image->data = nullptr;
        XDestroyImage(current_fb_image);
    }
    current_fb_image = fb;

    rfbLog("initialize_screen: fb_depth/fb_bpp/fb_Bpl %d/%d/%d\n", fb->depth, fb->bits_per_pixel, fb->bytes_per_line);
    main_bytes_per_line = fb->bytes_per_line;
    bpp = fb->bits_per_pixel;

    if (cmap8to24) {
        if (is_raw_fb_mode()) {
            if (!quiet) rfbLog("disabling -8to24 mode in raw_fb mode.\n");
            // The conversion is kept only where it has a defined result: depths up to 16, or depth
            // 24 stored in 32 bits. It is switched off before the served format and the row
            // lengths are worked out from it.
            cmap8to24 = 0;
        } else if (depth == 24) {
            if (bpp != 32) {
                if (!quiet) rfbLog("disabling -8to24 mode: bpp != 32 with depth == 24\n");
                cmap8to24 = 0;
            }
        } else if (depth > 16) {
            if (!quiet) rfbLog("disabling -8to24 mode: default depth not 16 or less\n");
            cmap8to24 = 0;
        }
    }
    int served_bpp = bpp, served_depth = fb->depth, Bpp = bpp / 8;
    if (cmap8to24) {
        served_bpp = 32;
        served_depth = depth == 24 ? fb->depth : 24;
        Bpp = 4;
    }
    // Formats with less than 8 bits per pixel would divide down to 0 bytes; the library is told 1.
    if (Bpp < 1) Bpp = 1;

    int width = 0, height = 0;
    compute_served_geometry(fb, width, height);
    const int bits_per_sample = guess_bits_per_color(served_bpp);

    int locked_here = 0;
    // If this thread already holds the send locks, as do_new_fb does, they are left to their
    // owner. locked_here records that the release at the end is ours.
    if (use_threads && screen && !lock_client_sends(-1)) {
        lock_client_sends(1);
        locked_here = 1;
    }

    const bool first = screen == nullptr;
    if (first) {
        if (use_stunnel) setup_stunnel(0, argc, argv);
        if (use_openssl && !(use_stunnel && enc_str && !strcmp(enc_str, "none"))) openssl_init(0);
        screen = rfbGetScreen(argc, argv, width, height, bits_per_sample, 1, Bpp);
        if (screen) screen->ipv6port = 0;
        if (screen && http_dir) http_connections(1);
        if (unix_sock) unix_sock_fd = listen_unix(unix_sock);
        if (!screen) {
            rfbLog("\n");
            rfbLog("failed to create rfb screen.\n");
            for (int i = 0; argc && argv && i < *argc; i++) rfbLog("\t[%d]  %s\n", i, argv[i]);
            clean_up_exit(1);
        }
        // rfbGetScreen removes the options it knows from argv, so whatever follows the program
        // name here was recognised by nobody.
        if (argc && *argc > 1) {
            log_unrecognized_options(argc, argv);
            clean_up_exit(1);
        }
    } else {
        // The new buffers exist before the library switches to them, so a
        // viewer thread never reads a missing or freed framebuffer.
        char *served = nofb ? nullptr : setup_buffers(fb, height);
        rfbLog("rfbNewFramebuffer(0x%x, 0x%x, %d, %d, %d, %d, %d)\n", (unsigned)(uintptr_t)screen,
               (unsigned)(uintptr_t)served, width, height, bits_per_sample, 1, Bpp);
        screen->bitsPerPixel = served_bpp;
        screen->depth = served_depth;
        switch_library_framebuffer(served, width, height, bits_per_sample, Bpp);
        release_retired_buffers();
    }
    // Set again after the library call, because rfbGetScreen and rfbNewFramebuffer derive these
    // values from the bytes per pixel they are given. The row length is overridden for the same
    // reason: real rows may be padded beyond width times pixel size.
    screen->bitsPerPixel = served_bpp;
    screen->depth = served_depth;
    screen->paddedWidthInBytes = rotating >= 4 ? rot_bytes_per_line : rfb_bytes_per_line;

    // The pixel format told to viewers.
    rfbPixelFormat &sf = screen->serverFormat;
    sf.trueColour = TRUE;
    sf.redShift = sf.greenShift = sf.blueShift = 0;
    sf.redMax = sf.greenMax = sf.blueMax = 0;
    sf.bitsPerPixel = (uint8_t)served_bpp;
    sf.depth = (uint8_t)served_depth;
    main_red_mask = fb->red_mask;
    main_green_mask = fb->green_mask;
    main_blue_mask = fb->blue_mask;
    bool true_color;
    bool via_8to24 = false;
    // Viewers see the converted 32-bit picture, so the masks must describe that and not the
    // indexed image. They come from the server's 24-bit TrueColor visual, or from a layout chosen
    // by byte order when there is none. Depth 24 goes the other way, since the masks of its image
    // already fit.
    if (cmap8to24 && depth <= 16 && dpy) {
        XVisualInfo vinfo;
        X_LOCK;
        const Status found = XMatchVisualInfo(dpy, scr, 24, TrueColor, &vinfo);
        X_UNLOCK;
        if (found) {
            main_red_mask = vinfo.red_mask;
            main_green_mask = vinfo.green_mask;
            main_blue_mask = vinfo.blue_mask;
        } else if (fb->byte_order == MSBFirst) {
            main_red_mask = 0x0000ff;
            main_green_mask = 0x00ff00;
            main_blue_mask = 0xff0000;
        } else {
            main_red_mask = 0xff0000;
            main_green_mask = 0x00ff00;
            main_blue_mask = 0x0000ff;
        }
        true_color = true;
        via_8to24 = true;
    } else {
        // An image without any colour masks has indexed pixels; force_indexed_color treats it as
        // such even with masks.
        true_color = !force_indexed_color && (main_red_mask || main_green_mask || main_blue_mask);
    }

    if (is_raw_fb_mode() && raw_fb_pixfmt) {
        if (strcasestr(raw_fb_pixfmt, "GREY")) set_greyscale_colormap();
        else if (strcasestr(raw_fb_pixfmt, "HI240")) set_hi240_colormap();
        else unset_colormap();
    }

    const char *dpy_name = dpy ? DisplayString(dpy) : "";
    if (!true_color && served_bpp <= 16 && dpy && default_visual && default_visual->map_entries > 0) {
        if (!quiet) {
            rfbLog("\n");
            rfbLog("X display %s is %dbpp indexed color, depth=%d\n", dpy_name, bpp, depth);
            if (!flash_cmap && !overlay) {
                rfbLog("\n");
                rfbLog("In 8bpp PseudoColor mode if you experience color\n");
                rfbLog("problems you may want to enable following the\n");
                rfbLog("changing colormap by using the -flashcmap option.\n");
                rfbLog("\n");
            }
        }
        if (sf.depth < 8) {
            rfbLog("resetting serverFormat.depth %d -> 8.\n", sf.depth);
            // Both a depth and a pixel size of 8 are announced for shallower displays.
            rfbLog("resetting serverFormat.bpp   %d -> 8.\n", sf.bitsPerPixel);
            sf.depth = 8;
            sf.bitsPerPixel = 8;
        } else if (sf.depth > 8) {
            rfbLog("WARNING: indexed color depth > 8, Tight encoding will crash.\n");
        }
        sf.trueColour = FALSE;
        indexed_color = 1;
        set_colormap(1);
        static int debug_cmap = -1;
        if (debug_cmap < 0) debug_cmap = getenv("DEBUG_CMAP") ? 1 : 0;
        if (debug_cmap && fb->bits_per_pixel <= 16) print_cmap_histogram(fb);
    } else {
        indexed_color = 0;
        if (!quiet) {
            rfbLog("\n");
            if (is_raw_fb_mode()) rfbLog("Raw fb at addr %p is %dbpp depth=%d true color\n", (void *)raw_fb_addr, bpp, depth);
            else if (via_8to24) rfbLog("X display %s is %dbpp depth=%d indexed color (-8to24 mode)\n", dpy_name, bpp, depth);
            else rfbLog("X display %s is %dbpp depth=%d true color\n", dpy_name, bpp, depth);
        }
        if (!true_color) {
            int B = bits_per_sample;
            // Makes up three equal fields that fit the pixel. With 3 bits per sample in an 8-bit
            // pixel, 9 bits do not fit, so B drops to 2 and the masks become blue 0x03, green 0x0c
            // and red 0x30. If nothing is left, each colour gets a single bit.
            if (served_bpp < 3 * B) B--;
            unsigned long blue, green, red;
            if (B < 1) {
                blue = 1;
                green = 2;
                red = 4;
                B = 1;
            } else {
                blue = (1UL << B) - 1;
                green = blue << B;
                red = blue << (2 * B);
            }
            main_red_mask = red;
            main_green_mask = green;
            main_blue_mask = blue;
            rfbLog("WARNING: all TrueColor RGB masks are zero!\n");
            rfbLog("WARNING: cooking something up for VNC fb...  B=%d M=%d\n", B, (int)blue);
            rfbLog(" red_mask:   0x%08lx  %s\n", red, bitprint((unsigned)red, 32));
            rfbLog(" green_mask: 0x%08lx  %s\n", green, bitprint((unsigned)green, 32));
            rfbLog(" blue_mask:  0x%08lx  %s\n", blue, bitprint((unsigned)blue, 32));
        }
        // Shifts and maxima of the served true-colour format (also for the
        // 8-to-24 view, whose conversion tables are built from them).
        if (main_red_mask) {
            // A mask is split into shift and maximum: 0xf800 has shift 11 and maximum 31. A zero
            // mask leaves the previous values untouched.
            main_red_shift = (unsigned short)lowest_bit(main_red_mask);
            main_red_max = (unsigned short)(main_red_mask >> main_red_shift);
        }
        if (main_green_mask) {
            main_green_shift = (unsigned short)lowest_bit(main_green_mask);
            main_green_max = (unsigned short)(main_green_mask >> main_green_shift);
        }
        if (main_blue_mask) {
            main_blue_shift = (unsigned short)lowest_bit(main_blue_mask);
            main_blue_max = (unsigned short)(main_blue_mask >> main_blue_shift);
        }
        sf.redShift = (uint8_t)main_red_shift;
        sf.greenShift = (uint8_t)main_green_shift;
        sf.blueShift = (uint8_t)main_blue_shift;
        sf.redMax = main_red_max;
        sf.greenMax = main_green_max;
        sf.blueMax = main_blue_max;
    }

    if (verbose) print_verbose_fb_info(fb);
    if (overlay && !quiet) {
        rfbLog("\n");
        rfbLog("Overlay mode enabled:  If you experience color\n");
        rfbLog("problems when popup menus are on the screen, try\n");
        rfbLog("disabling SaveUnders in your X server, one way is\n");
        rfbLog("to start the X server with the '-su' option, e.g.:\n");
        rfbLog("Xsun -su ... see Xserver(1), xinit(1) for more info.\n");
        rfbLog("\n");
    }

    if (nofb) {
        main_fb = rfb_fb = cmap8to24_fb = rot_fb = nullptr;
        screen->frameBuffer = nullptr;
        screen->displayHook = nofb_hook;
    } else if (first) {
        // On the first call the buffers come after the screen, which is harmless because no port
        // is open yet. In a rebuild they were already made before the switch above.
        screen->frameBuffer = setup_buffers(fb, height);
    }
    if (use_multipointer) screen->deferPtrUpdateTime = 0;

    parse_wireframe();
    parse_scroll_copyrect();
    setup_cursors_and_push();
    // The derived buffers have just been allocated zero-filled, so the whole screen is marked, not
    // only what a later scan finds different.
    if (scaling || rotating || cmap8to24) mark_rect_as_modified(0, 0, dpy_x, dpy_y, 0);

    if (first) {
        install_hooks();
        open_listeners();
    } else {
        // The translation tables of the connected viewers were built from the old server format,
        // so the hook is run again for each of them. The new format must be complete by now.
        if (!quiet) rfbLog("calling setTranslateFunction()...\n");
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        rfbClientPtr cl;
        while ((cl = rfbClientIteratorNext(it)) != nullptr) screen->setTranslateFunction(cl);
        rfbReleaseClientIterator(it);
        if (!quiet) rfbLog("  done.\n");
        // Makes the next periodic_checks read the whole screen once, so the new framebuffer does
        // not depend on tile differences to become current.
        do_copy_screen = 1;
    }
    if (locked_here) lock_client_sends(0);
}

// Installed as the library's translate hook and also called by initialize_screen for each viewer
// after a rebuild. The very first call only clears xlate_first and skips the cache reset, as there
// is nothing cached yet.
rfbBool set_xlate_wrapper(rfbClientPtr cl) {
    if (xlate_first) {
        xlate_first = false;
    } else if (ncache > 0) {
        rfbLog("set_xlate_wrapper: clearing -ncache for new pixel format.\n");
        auto reset = [] {
            INPUT_LOCK;
            // The root pixmap setting is turned off just for this call and put back, so only the
            // reset itself runs without it.
            const int save = ncache_xrootpmap;
            ncache_xrootpmap = 0;
            check_ncache(1, 0);
            ncache_xrootpmap = save;
            INPUT_UNLOCK;
        };
        // The cache belongs to the main loop: a viewer's thread hands the
        // reset over.  On the main thread with -threads this is a rebuild,
        // which holds inputMutex and resets the cache itself when done.
        if (!use_threads) reset();
        else if (!on_main_thread()) defer_to_main_loop(reset);
    }
    if (!use_threads || on_main_thread()) return rfbSetTranslateFunction(cl);
    // A viewer's thread builds its tables from the screen's format, which a
    // rebuild on the main thread rewrites while holding inputMutex.
    INPUT_LOCK;
    const rfbBool ok = rfbSetTranslateFunction(cl);
    INPUT_UNLOCK;
    return ok;
}

// Reads the display's colours into cmap_colors, copies them into the library's map and sends that
// to viewers if anything changed. With reset, or on first use, the arrays are allocated anew for
// the current depth and nothing is sent. Does nothing before the screen exists.
void set_colormap(int reset) {
    if (!screen) return;
    if (reset) {
        free_colour_map();
        cmap_colors.clear();
        cmap_prev.clear();
        cmap_first = true;
    }
    if (cmap_first) {
        // One entry for each pixel value at depths 9 to 16, so depth 12 gives 4096; any other
        // depth gets 256.
        ncolor = (depth > 8 && depth <= 16) ? (1 << depth) : 256;
        free_colour_map();
        screen->colourMap.count = (uint32_t)ncolor;
        screen->colourMap.is16 = TRUE;
        screen->serverFormat.trueColour = FALSE;
        screen->colourMap.data.shorts = (uint16_t *)calloc((size_t)ncolor * 3, sizeof(uint16_t));
        cmap_colors.assign((size_t)ncolor, XColor{});
        cmap_prev.assign((size_t)ncolor, XColor{});
    }
    // Must come before the query below overwrites cmap_colors, or no change would ever be seen.
    cmap_prev = cmap_colors;
    if (!dpy) return;

    X_LOCK;
    Colormap cmap = DefaultColormap(dpy, scr);
    Visual *vis = DefaultVisual(dpy, scr);
    int ncells = vis->map_entries;
    XWindowAttributes a;
    if (subwin && valid_window((Window)subwin, &a, 1)) {
        cmap = a.colormap;
        vis = a.visual;
        ncells = vis->map_entries;
    }
    if (ncells != ncolor && !shift_cmap) {
        // Never announce more entries than the map holds.
        screen->colourMap.count = (uint32_t)(ncells < ncolor ? ncells : ncolor);
    }
    if (cmap_first) {
        if (!quiet) rfbLog("set_colormap: number of cells: %d, ncolor(%d) is %d.\n", ncells, depth, ncolor);
    } else if (flash_cmap) {
        // Follows the windows under the pointer downwards, starting at the shown one, and takes
        // the first whose colour map is installed. The limit of 16 levels bounds the walk, and an
        // invalid window ends it with the colour map chosen above.
        Window c = window;
        for (int level = 0; level < 16 && c != None; level++) {
            XWindowAttributes wa;
            if (!valid_window(c, &wa, 1)) break;
            if (wa.map_installed) {
                cmap = wa.colormap;
                vis = wa.visual;
                ncells = vis->map_entries;
                break;
            }
            c = query_pointer(c);
        }
    }
    if (ncells > ncolor && !quiet) rfbLog("set_colormap: big problem: ncells=%d > %d\n", ncells, ncolor);
    // An 8-bit TrueColor visual reports entries per colour component, not per pixel value, so 8
    // here does not mean 8 pixels. All ncolor values are asked for unless a shift is in use.
    if ((vis->c_class == TrueColor || vis->c_class == DirectColor) && ncells == 8) {
        ncells = shift_cmap ? 8 : ncolor;
    }
    // The arrays hold ncolor entries; never read or copy more than that.
    const int n = ncells < ncolor ? (ncells > 0 ? ncells : 0) : ncolor;
    for (int i = 0; i < n; i++) {
        cmap_colors[(size_t)i].pixel = (unsigned long)i;
        cmap_colors[(size_t)i].flags = DoRed | DoGreen | DoBlue;
    }
    if (n > 0) XQueryColors(dpy, cmap, cmap_colors.data(), n);
    X_UNLOCK;

    uint16_t *map = screen->colourMap.data.shorts;
    int diffs = 0;
    for (int i = 0; map && i < n; i++) {
        const XColor &c = cmap_colors[(size_t)i];
        map[3 * i] = c.red;
        map[3 * i + 1] = c.green;
        map[3 * i + 2] = c.blue;
        // Each colour is written a second time shift_cmap places further on: with 8 cells and a
        // shift of 8, entries 8 to 15 repeat 0 to 7. Targets outside the map are skipped.
        if (shift_cmap && i + shift_cmap >= 0 && i + shift_cmap < ncolor) {
            const int j = i + shift_cmap;
            map[3 * j] = c.red;
            map[3 * j + 1] = c.green;
            map[3 * j + 2] = c.blue;
        }
        const XColor &p = cmap_prev[(size_t)i];
        if (p.red != c.red || p.green != c.green || p.blue != c.blue) diffs++;
    }
    if (diffs && !cmap_first) {
        if (!all_clients_initialized()) rfbLog("set_colormap: warning: sending cmap with uninitialized clients.\n");
        // With a shift the copies lie beyond the first n entries, so the whole map is sent.
        rfbSetClientColourMaps(screen, 0, shift_cmap ? ncolor : n);
    }
    cmap_first = false;
}

void set_greyscale_colormap(void) {
    // Colour map values are 16 bits wide, so the 8-bit level goes into the high byte: entry 255
    // becomes 65280.
    install_fixed_map([](int i, uint16_t rgb[3]) { rgb[0] = rgb[1] = rgb[2] = (uint16_t)(i * 256); });
}

void set_hi240_colormap(void) {
    install_fixed_map([](int i, uint16_t rgb[3]) {
        rgb[0] = rgb[1] = rgb[2] = 0;
        if (i < 16 || i > 240) return;
        // Entries 16 to 240 form a 5 x 9 x 5 cube with green changing slowest, then red, then
        // blue. Entry 17 has k 1, so only blue is set, to level 1 of 4, which is 64 in the high
        // byte. Entry 240 has k 224, giving red 4, green 8 and blue 4, which is white. Entries
        // outside the cube are black.
        const int k = i - 16;
        const int r = (k / 5) % 5, g = k / 25, b = k % 5;
        auto level = [](int v, int steps) { return (uint16_t)((int)(v * 255.0 / steps + 0.5) << 8); };
        rgb[0] = level(r, 4);
        rgb[1] = level(g, 8);
        rgb[2] = level(b, 4);
    });
}

void unset_colormap(void) {
    if (!screen) return;
    free_colour_map();
    screen->serverFormat.trueColour = TRUE;
}

// ---- Announcements ----

namespace {

bool enc_is_none() { return enc_str && !strcmp(enc_str, "none"); }

std::string announce_host(const char *iface) {
    // An empty name and "any" are not addresses a viewer could connect to, so the machine's own
    // name is used for them. this_host returns a string that is freed here; without one the result
    // is empty and the callers announce nothing.
    if (iface && *iface && strcmp(iface, "any")) return iface;
    char *h = this_host();
    std::string s = h ? h : "";
    free(h);
    return s;
}

}  // namespace

void announce(int lport, int ssl, char *iface) {
    const char *label = "The VNC desktop is:     ";
    if (ssl) {
        if (enc_str && !enc_is_none()) label = "The ENC VNC desktop is: ";
        else if (!enc_str) label = "The SSL VNC desktop is: ";
    }
    const std::string host = announce_host(iface);
    if (remote_direct || host.empty() || inetd) return;
    // Ports from 5900 up are shown as display numbers, so 5901 becomes host:1, while a lower port
    // is shown as it is. The text is stored in vnc_desktop_name, so the last announce call decides
    // that name.
    snprintf(vnc_desktop_name, sizeof vnc_desktop_name, "%s:%d", host.c_str(), lport < 5900 ? lport : lport - 5900);
    if (avahi) {
        avahi_initialise();
        avahi_advertise(vnc_desktop_name, (char *)host.c_str(), (uint16_t)lport);
        usleep(1000000);
    }
    fprintf(stderr, "\n%s %s\n", label, vnc_desktop_name);
    if (!quiet) {
        if (lport < 5900) rfbLog("possible alias:    %s::%d\n", host.c_str(), lport);
        else if (lport >= 6000) rfbLog("possible aliases:  %s:%d, %s::%d\n", host.c_str(), lport, host.c_str(), lport);
    }
}

void announce_http(int lport, int ssl, char *iface, char *extra) {
    if (inetd) return;
    const char *label;
    // ssl is 1 for a page that is itself fetched over https, and 2 for a page fetched over plain
    // http whose viewer then connects with SSL.
    if (enc_is_none() && !stunnel_port) label = "Java viewer URL:         http";
    else if (ssl == 1) label = "Java SSL viewer URL:     https";
    else if (ssl == 2) label = "Java SSL viewer URL:     http";
    else label = "Java viewer URL:         http";
    std::string host = announce_host(iface);
    if (ssl != 1 && getenv("TAMREL_HTTP_LISTEN_LOCALHOST")) host = "localhost";
    if (host.empty()) return;
    fprintf(stderr, "%s://%s:%d/%s\n", label, host.c_str(), lport, extra ? extra : "");
}

void do_announce_http(void) {
    if (!screen || remote_direct) return;
    if (screen->httpListenSock < 0 && ipv6_http_fd < 0) return;
    if (screen->httpPort == 0) return;
    char empty[] = "";
    char single[] = "   (single port)";
    if (enc_is_none() && !stunnel_port) {
        announce_http(screen->httpPort, 0, listen_str, empty);
        announce_http(screen->port, 1, nullptr, single);
    } else if (use_openssl) {
        announce_http(screen->port, 1, listen_str, single);
        if (https_port_num > 0) announce_http(https_port_num, 1, listen_str, empty);
        announce_http(screen->httpPort, 2, listen_str, empty);
    } else if (stunnel_port) {
        char extra[64] = "";
        snprintf(extra, sizeof extra, "?PORT=%d", stunnel_port);
        // The page comes from the plain HTTP port, so the viewer has to be told in the URL to
        // connect to the stunnel port instead.
        announce_http(screen->httpPort, 2, listen_str, extra);
        if (stunnel_http_port > 0) announce_http(stunnel_http_port, 1, nullptr, extra);
        if (enc_is_none()) {
            std::string e = std::string(extra) + "   (single port)";
            announce_http(stunnel_port, 1, nullptr, (char *)e.c_str());
        }
    } else {
        announce_http(screen->httpPort, 0, listen_str, empty);
    }
}

void do_mention_java_urls(void) {
    if (quiet || !screen) return;
    if (screen->httpListenSock < 0 || screen->httpPort <= 0) return;
    rfbLog("\n");
    rfbLog("The URLs printed out below ('Java ... viewer URL') can\n");
    rfbLog("be used for Java enabled Web browser connections.\n");
    if (!(enc_is_none() && !stunnel_port) && (stunnel_port || use_openssl)) {
        rfbLog("Here are some additional possibilities:\n");
        rfbLog("\n");
        rfbLog("https://host:port/proxy.vnc (MUST be used if Web Proxy used)\n");
        rfbLog("\n");
        rfbLog("https://host:port/ultra.vnc (Use UltraVNC Java Viewer)\n");
        rfbLog("https://host:port/ultraproxy.vnc (Web Proxy with UltraVNC)\n");
        rfbLog("https://host:port/ultrasigned.vnc (Signed UltraVNC Filexfer)\n");
        rfbLog("\n");
        rfbLog("Where you replace \"host:port\" with that printed below, or\n");
        rfbLog("whatever is needed to reach the host e.g. Internet IP number\n");
        rfbLog("\n");
        rfbLog("Append ?GET=1 to a URL for faster loading or supply:\n");
        rfbLog("-env TAMREL_EXTRA_HTTPS_PARAMS='?GET=1' to cmdline.\n");
    }
    rfbLog("\n");
}

void set_vnc_desktop_name(void) {
    // Reset first, so that a call which announces nothing leaves "unknown" and not a stale name.
    // Under inetd the name is set here, because announce does nothing in that mode.
    snprintf(vnc_desktop_name, sizeof vnc_desktop_name, "unknown");
    if (inetd) {
        char *h = this_host();
        snprintf(vnc_desktop_name, sizeof vnc_desktop_name, "%s/inetd-no-further-clients", h ? h : "");
        free(h);
    }
    if (remote_direct || !screen || screen->port == 0) return;
    if (!quiet) do_mention_java_urls();
    announce(screen->port, use_openssl, listen_str);
    // Comes after the plain port, so with stunnel the desktop name ends up naming the encrypted
    // one.
    if (stunnel_port) announce(stunnel_port, 1, nullptr);
    do_announce_http();
    fflush(stderr);

    // The lines on stdout are meant to be read by other programs and are flushed at once. Under
    // inetd stdout may be closed or be the viewer's connection, so nothing is printed there.
    if (!inetd) {
        fprintf(stdout, "PORT=%d\n", screen->port);
        if (stunnel_port) {
            fprintf(stdout, "SSLPORT=%d\n", stunnel_port);
        } else if (use_openssl) {
            if (!enc_str) fprintf(stdout, "SSLPORT=%d\n", screen->port);
            else if (!enc_is_none()) fprintf(stdout, "ENCPORT=%d\n", screen->port);
        }
        fflush(stdout);
    }
    if (flagfile) {
        FILE *f = fopen(flagfile, "w");
        if (!f) {
            rfbLog("could not open flag file: %s\n", flagfile);
        } else {
            fprintf(f, "PORT=%d\n", screen->port);
            if (stunnel_port) fprintf(f, "SSL_PORT=%d\n", stunnel_port);
            fclose(f);
        }
    }
    if (rm_flagfile) {
        int mode = 0;  // 1 always create, -1 never, 0 when missing
        const char *name = rm_flagfile;
        if (!strncmp(name, "create:", 7)) {
            mode = 1;
            name += 7;
        } else if (!strncmp(name, "nocreate:", 9)) {
            mode = -1;
            name += 9;
        }
        if (name != rm_flagfile) {
            // The exit path removes the file by this name.
            char *plain = strdup(name);
            // name points into the old string, so the copy has to be made before that string is
            // freed.
            free(rm_flagfile);
            rm_flagfile = plain;
        }
        // Without a prefix an existing file is left alone and a missing one is created with our
        // process id. "create:" overwrites the file and "nocreate:" leaves it to someone else, but
        // the name is stored without the prefix either way.
        if (mode == 1 || (mode == 0 && access(rm_flagfile, F_OK) != 0)) {
            FILE *f = fopen(rm_flagfile, "w");
            if (f) {
                fprintf(f, "%d\n", (int)getpid());
                fclose(f);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Framebuffer chain and rebuild
// ---------------------------------------------------------------------------

namespace {

// The send locks the calling thread holds, in the order it took them: only
// the thread that took them may answer for them or release them.
thread_local bool sends_locked = false;
thread_local std::vector<rfbClientPtr> locked_clients;

double threads_pause(double secs) {
    static int env_ms = -2;
    // -2 means the environment has not been read yet and -1 that the variable is unset. A value of
    // 0 or more is in milliseconds and replaces whatever pause the caller asked for, so 0 removes
    // these pauses.
    if (env_ms == -2) {
        const char *s = getenv("TAMREL_THREADS_NEW_FB_SLEEP");
        env_ms = s ? atoi(s) : -1;
    }
    return env_ms >= 0 ? env_ms / 1000.0 : secs;
}

void pause_secs(double secs) {
    if (secs > 0) usleep((useconds_t)(secs * 1000000));
}

HeldClients client_list() { return HeldClients(screen); }

// After a threaded rebuild: waits for every viewer to take the new size
// and to be sent the new frame.
void settle_threaded_clients(const std::vector<std::pair<rfbClientPtr, int>> &sent_before) {
    // Must run without the send locks, since it waits for viewers to be sent data. It makes two
    // bounded waits of up to five rounds, first for the new size and then for the bytes of a
    // frame, and carries on if a viewer does not get there.
    const double P = threads_pause(subwin ? 0.5 : 1.0);
    pause_secs(P);
    for (int round = 0; round < 5; round++) {
        int pending = 0;
        for (rfbClientPtr cl : client_list()) {
            if (cl->newFBSizePending) {
                pending++;
                rfbLog("pending fb size: %p  %.6f %s\n", (void *)cl, dnowx(), lcs(cl));
            }
        }
        if (!pending) break;
        rfbLog("do_new_fb: newFBSizePending extra -threads sleep (%d)\n", round);
        pause_secs(P);
    }
    for (int round = 0; round < 5; round++) {
        int stuck = 0, all = 0;
        for (rfbClientPtr cl : client_list()) {
            if (all >= 128) break;
            int before = 0;
            for (const auto &pr : sent_before) {
                if (pr.first == cl) before = pr.second;
            }
            const int now = rfbStatGetSentBytesIfRaw(cl);
            const int added = now - before;
            rfbLog("addl bytes sent: %p  %.6f %s  %d  %d\n", (void *)cl, dnowx(), lcs(cl), added, before);
            const long frame = (long)(cl->format.bitsPerPixel / 8) * dpy_x * dpy_y;
            // The bar gets lower each round: a full raw frame first, then half of one, then any
            // data at all. For 1920x1080 at 32 bits that is 8,294,400 bytes and then 4,147,200, so
            // a viewer showing a still picture does not hold things up for long.
            const bool is_stuck = round == 0 ? added < frame : (round == 1 ? added < frame / 2 : added == 0);
            if (is_stuck) stuck++;
            all++;
        }
        if (!stuck) break;
        rfbLog("clients stuck:  %d/%d  sleep(%d)\n", stuck, all, round);
        pause_secs(2 * P);
    }
}

// fake_fb changes hands between the listener thread, where a viewer that
// arrives puts up its padding, and the main loop, which takes it down.
std::mutex fake_fb_mutex;

// Reads "WxH" with both sizes in range; false for anything else.
bool parse_pad_geometry(const char *geom, int *w, int *h) {
    if (!geom || !*geom) return false;
    char *end = nullptr;
    // strtol reports a number out of range only by setting errno, so it is cleared first and
    // tested after each number.
    errno = 0;
    long W = strtol(geom, &end, 10);
    if (end == geom || *end != 'x' || errno) return false;
    const char *p = end + 1;
    long H = strtol(p, &end, 10);
    if (end == p || errno) return false;
    // Signs are dropped and tiny sizes raised, so "-800x3" gives 800x5, while more than 65535
    // either way is refused.
    W = W < 0 ? -W : W;
    H = H < 0 ? -H : H;
    if (W > 65535 || H > 65535) return false;
    if (W <= 4) W = 5;
    if (H <= 4) H = 5;
    *w = (int)W;
    *h = (int)H;
    return true;
}

}  // namespace

char *lcs(rfbClientPtr cl) {
    // One static buffer serves each call, so the text has to be used before the next one. Each
    // region is shown as 0 when it has content, 1 when it is empty and 2 when it is null.
    static char buf[64];
    auto state = [](sraRegionPtr r) { return r ? (sraRgnEmpty(r) ? 1 : 0) : 2; };
    snprintf(buf, sizeof buf, "%d/%d/%d/%d/%d-%d/%d/%d", cl->newFBSizePending, cl->cursorWasChanged, cl->cursorWasMoved,
             cl->reverseConnection, (int)cl->state, state(cl->modifiedRegion), state(cl->requestedRegion),
             state(cl->copyRegion));
    return buf;
}

namespace {

// Locks (or releases, in the order taken) every client's send lock; the
// rebuild logs each one, the per-pass scan does it quietly.
int set_send_locks(int lock, bool log) {
    // A negative argument only asks, returning 1 if this thread holds the locks; zero releases
    // them and a positive value takes them. Without threads or a screen the answer is 0 and
    // nothing is locked.
    if (!use_threads || !screen) return 0;
    if (lock < 0) return sends_locked ? 1 : 0;
    if (lock) {
        // Taking them twice would deadlock: the locks are not recursive.
        if (sends_locked) return 1;
        sends_locked = true;
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        rfbClientPtr cl;
        while ((cl = rfbClientIteratorNext(it)) != nullptr) {
            // No reference is kept: a leaving client takes its send lock before
            // the library frees it, so it waits for the release below, and a
            // kept reference would make it wait for us instead (deadlock).
            pthread_mutex_lock(&cl->sendMutex);
            if (log) rfbLog("locked client:   %p  %.6f %s\n", (void *)cl, dnowx(), lcs(cl));
            locked_clients.push_back(cl);
        }
        rfbReleaseClientIterator(it);
        return 1;
    }
    sends_locked = false;
    for (rfbClientPtr cl : locked_clients) {
        // Logged first: once released, a leaving client may be freed.
        if (log) rfbLog("unlocked client: %p  %.6f %s\n", (void *)cl, dnowx(), lcs(cl));
        pthread_mutex_unlock(&cl->sendMutex);
    }
    locked_clients.clear();
    return 0;
}

}  // namespace

int lock_client_sends(int lock) { return set_send_locks(lock, true); }

void release_abandoned_locks(void) {
    // For work that was broken off before it reached its own unlocks. The send locks go before the
    // input lock, the reverse of the order in which do_new_fb takes them, and each lock is
    // released only when its flag says it is held.
    if (set_send_locks(-1, false)) set_send_locks(0, false);
    if (pointer_lock_held) POINTER_UNLOCK;
    if (input_lock_held) {
        INPUT_UNLOCK;
        threads_drop_input = 0;
    }
    // A new-viewer hook of the main thread's own (a reverse connection).
    if (client_lock_held) CLIENT_UNLOCK;
}

void shm_fb_display_lost(void) {
    // Nothing may be sent about segments of a connection that has ended, so waiting detaches are
    // dropped. Buffers still in use are flagged, and release_fb_memory will later only unmap them.
    shm_fb_detach.clear();
    for (auto &f : shm_fbs) f.display_lost = true;
}

XImage *shm_fb_image(void) {
    // Returns the image only if a full-screen read may land directly in main_fb: the image must
    // still own that buffer, carry its segment record, have the current display size and be listed
    // in shm_fbs. In any other case callers get null.
    if (!main_fb || !current_fb_image || current_fb_image->data != main_fb || !current_fb_image->obdata) return nullptr;
    if (current_fb_image->width != dpy_x || current_fb_image->height != dpy_y) return nullptr;
    for (const auto &f : shm_fbs) {
        if (f.info->shmaddr == main_fb) return current_fb_image;
    }
    return nullptr;
}

void free_old_fb(void) {
    char **bufs[] = {&main_fb, &rfb_fb, &cmap8to24_fb, &snap_fb, &rot_fb, &raw_fb};
    std::vector<char *> freed;
    for (char **b : bufs) {
        char *p = *b;
        bool done = false;
        // Several of these pointers may hold the same address, so each address is released once
        // while each pointer is cleared.
        for (char *f : freed) done = done || f == p;
        // Values below 16 are markers, not buffers.
        if (!done && (uintptr_t)p >= 16) {
            // The image records outlive their pixels here. Without this, destroying the records
            // later would free the same memory again.
            if (snap && snap->data == p) snap->data = nullptr;
            if (current_fb_image && current_fb_image->data == p) current_fb_image->data = nullptr;
            // With the send locks held the library still points at this buffer, so it is only
            // queued; initialize_screen frees it once the switch is done.
            if (use_threads && screen && sends_locked) retired_buffers.push_back(p);
            else release_fb_memory(p);
            freed.push_back(p);
        }
        *b = nullptr;
    }
}

void do_new_fb(int reset_mem) {
    const double subpause = subwin ? 0.5 : 1.0;
    if (use_threads) {
        rfbLog("Warning: changing framebuffers in threaded mode may be unstable.\n");
        // Raised before the pause, so viewer threads have time to notice it before the rebuild
        // takes the input lock.
        threads_drop_input = 1;
        pause_secs(threads_pause(subpause));
        INPUT_LOCK;
    }
    // A rebuild from inside a scan finds the send locks already held.
    const bool locked_here = use_threads && screen && !lock_client_sends(-1);
    if (locked_here) lock_client_sends(1);

    std::vector<std::pair<rfbClientPtr, int>> sent_before;
    if (use_threads && screen) {
        for (rfbClientPtr cl : client_list()) {
            // The counts are compared in settle_threaded_clients after the rebuild. A viewer
            // beyond the first 128 has no entry and is treated there as having started from 0.
            if (sent_before.size() >= 128) break;
            sent_before.emplace_back(cl, rfbStatGetSentBytesIfRaw(cl));
        }
        pause_secs(threads_pause(subwin ? 0.25 : 0.5));
    }

    // Only the value 1 frees the polling images and tiles first; any other non-zero value just
    // sets them up anew. With 0 both are kept, so the screen size must not have changed.
    if (reset_mem == 1) {
        clean_shm(0);
        free_tiles();
    }
    free_old_fb();
    // The arguments are evaluated first, so the new image exists and dpy_x and dpy_y are current
    // before initialize_screen looks at them. The tiles and polling images below depend on those
    // sizes.
    initialize_screen(nullptr, nullptr, initialize_xdisplay_fb());
    if (reset_mem) {
        initialize_tiles();
        initialize_blackouts_and_xinerama();
        initialize_polling_images();
    }
    if (ncache > 0) check_ncache(1, 0);

    if (use_threads) {
        for (rfbClientPtr cl : client_list()) {
            if (!cl->newFBSizePending) rfbLog("** set_new_fb_size_pending client:   %p\n", (void *)cl);
            // Marks each viewer as due for the new size, and drops cursor updates left over from
            // the old framebuffer. This is done while the send locks still keep updates from going
            // out.
            cl->newFBSizePending = TRUE;
            cl->cursorWasChanged = FALSE;
            cl->cursorWasMoved = FALSE;
        }
    }
    if (locked_here) lock_client_sends(0);
    if (use_threads) {
        INPUT_UNLOCK;
        // Skipped when the caller already held the send locks: they are then still locked, so no
        // viewer could be sent anything and the wait would be in vain.
        if (locked_here) settle_threaded_clients(sent_before);
    }
    threads_drop_input = 0;
}

void install_padded_fb(char *geom) {
    int w = 0, h = 0;
    if (!parse_pad_geometry(geom, &w, &h)) {
        rfbLog("skipping invalid pad geometry: '%s'\n", geom ? geom : "");
        return;
    }
    if (screen) {
        // The library switches under every client's send lock; the old
        // padding buffer is freed only once nobody can be reading it.
        const int ps = bpp / 8 > 0 ? bpp / 8 : 1;
        char *fresh = (char *)calloc((size_t)w * (size_t)h * (size_t)ps, 1);
        if (!fresh) {
            // The library may still show the old one: it stays.
            rfbLog("could not create fake fb: %dx%d %d\n", w, h, bpp);
        } else {
            const int bps = guess_bits_per_color(bpp);
            rfbLog("installing fake fb: %dx%d %d\n", w, h, bpp);
            rfbLog("rfbNewFramebuffer(0x%x, 0x%x, %d, %d, %d, %d, %d)\n", (unsigned)(uintptr_t)screen,
                   (unsigned)(uintptr_t)fresh, w, h, bps, 1, ps);
            // The library is moved to the new padding before the old one is freed below. The mutex
            // guards just the exchange of the pointer, not the switch.
            switch_library_framebuffer(fresh, w, h, bps, ps);
            char *old = nullptr;
            {
                std::lock_guard<std::mutex> g(fake_fb_mutex);
                old = fake_fb;
                fake_fb = fresh;
            }
            free(old);
        }
    }
    pad_geometry_time = (int)time(nullptr);
}

void check_padded_fb(void) {
    char *served = nullptr;
    {
        std::lock_guard<std::mutex> g(fake_fb_mutex);
        served = fake_fb;
    }
    if (!served || unixpw_in_progress || !screen) return;
    // Keeps the padding up for more than a full second, so that the viewer has been given its
    // size: installed at second 100, it can go from second 102 on.
    if (time(nullptr) <= pad_geometry_time + 1) return;
    if (!all_clients_initialized()) return;
    rfbLog("removing fake fb: 0x%x\n", (unsigned)(uintptr_t)served);
    // This takes the library off the padding but does not free it, as fake_fb is not among the
    // buffers free_old_fb handles. It is freed below, and only if it is still the one that was
    // seen at the start.
    do_new_fb(1);
    {
        // A viewer that arrived meanwhile put up padding of its own (and
        // freed this one): it is served until its own turn.
        std::lock_guard<std::mutex> g(fake_fb_mutex);
        if (fake_fb != served) return;
        fake_fb = nullptr;
    }
    free(served);
}

// ---------------------------------------------------------------------------
// Main loop
// ---------------------------------------------------------------------------

namespace {

// Kept across passes and entries of the loop.
double scan_history[8] = {0, 0, 0, 0, 0, 0, 0, 0};
bool delay_first_call = true;
double choice_last = 0.0, choice_prev = 0.0;
int ptr_last_x = 0, ptr_last_y = 0, ptr_prev_x = 0, ptr_prev_y = 0;
// Link speed measurements are reused for 30 seconds by choose_delay; LR_UNSET forces the first
// one.
int cached_link = LR_UNSET, cached_latency = -1, cached_rate = -1;
double cached_link_time = 0.0;
// Set when choose_delay has changed the library's update deferral for one pass; its next call
// restores defer_update.
bool loop_changed_defer = false;
double last_cursor_push = 0.0;
time_t last_filexfer_check = 0;
bool record_first = true;
time_t record_last_run = 0;
int record_last_sum = -1;
time_t last_reflect_poll = 0;
// Duration of the last scan made while nap_ok was off; the loop uses it to decide whether
// collected damage is out of date.
double last_scan_without_nap = 0.0;
int debug_delay = 0;

void select_sleep_ms(int ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

bool have_clients() { return screen && screen->clientHead; }

void add_fd(int fd, fd_set &set, int &maxfd) {
    // FD_SET with a descriptor outside this range would write beyond the set, so such sockets are
    // left out and are not waited on.
    if (fd < 0 || fd >= FD_SETSIZE) return;
    FD_SET(fd, &set);
    if (fd > maxfd) maxfd = fd;
}

// The sockets new viewers arrive on.
void add_listen_fds(fd_set &set, int &maxfd) {
    if (!screen) return;
    add_fd(screen->listenSock, set, maxfd);
    add_fd(screen->listen6Sock, set, maxfd);
    add_fd(screen->httpListenSock, set, maxfd);
    add_fd(screen->httpSock, set, maxfd);
    add_fd(ipv6_listen_fd, set, maxfd);
    add_fd(ipv6_http_fd, set, maxfd);
    add_fd(unix_sock_fd, set, maxfd);
}

// Sleeps up to ms with no viewer connected, waking as soon as one knocks so
// it is greeted at once.
void wait_for_viewer(int ms) {
    fd_set set;
    FD_ZERO(&set);
    int maxfd = -1;
    add_listen_fds(set, maxfd);
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    // With no listening socket the set is left out and this is a plain timed sleep. An
    // interrupting signal ends the wait early, while any other error falls back to a sleep so that
    // the loop does not spin.
    if (select(maxfd + 1, maxfd >= 0 ? &set : nullptr, nullptr, nullptr, &tv) < 0 && errno != EINTR) {
        select_sleep_ms(ms);
    }
}

// Microseconds until the deferral of a pending update to some viewer is
// over: 0 when one is due now or its deferral has not started, -1 when
// nothing waits to be sent.
long update_due_us() {
    if (!screen) return -1;
    long due = -1;
    const long defer = screen->deferUpdateTime;
    struct timeval now;
    gettimeofday(&now, nullptr);
    for (rfbClientPtr cl : client_list()) {
        if (cl->sock < 0 || cl->onHold || cl->state != rfbClientRec::RFB_NORMAL) continue;
        // A viewer that has not asked for an update cannot be sent one, so changes waiting for it
        // do not count. The smallest remaining time among the others is the result.
        if (!FB_UPDATE_PENDING(cl) || sraRgnEmpty(cl->requestedRegion)) continue;
        // The pump sends it the moment its deferral is over.
        const long left = std::max(0L, deferral_left_us(cl, defer, now));
        if (due < 0 || left < due) due = left;
    }
    return due;
}

}  // namespace

// The pause between passes without threads: sleeps up to ms, but sends a
// pending update the moment its deferral ends, serves viewer messages as
// they come, and returns early when the X server has events for us (screen
// damage, cursor changes), so a change is scanned right away instead of a
// whole pause later.
void wait_for_work(int ms) {
    // A viewer's first passes come at the usual pace: it is counted, the
    // XDAMAGE object is made and its cursor set up by them.  A dozen
    // do it; an idle viewer then costs only the pauses the options ask for.
    const double newest = last_new_client;
    static double counted_for = 0.0;
    static int passes_since_new = 0;
    if (newest != counted_for) {
        counted_for = newest;
        passes_since_new = 0;
    }
    passes_since_new++;
    // Twelve pauses of at most 20 ms after a viewer arrives, and only within its first two
    // seconds. The counter starts over whenever last_new_client changes.
    if (passes_since_new <= 12 && dnow() < newest + 2.0 && ms > 20) ms = 20;
    const double end = dnow() + ms / 1000.0;
    const int input = got_user_input;
    int due_now_pumps = 0;
    for (int round = 0; round < 1000; round++) {
        // After two pumps in a row for an update that stays due, the update is ignored for one
        // round, so the loop reaches select() and does not spin on it.
        const long due = due_now_pumps < 2 ? update_due_us() : -1;
        if (due == 0) {
            // Starts the deferral or sends; a second "due now" that sends
            // nothing (e.g. the viewer asked for another area) is not retried.
            due_now_pumps++;
            rfbPE(0);
            continue;
        }
        due_now_pumps = 0;
        const double left = end - dnow();
        if (left <= 0) return;
        // Rounded up, so a rest below a microsecond does not become a zero timeout: 0.0000002
        // seconds gives 0.2 + 0.999, which truncates to 1.
        long wait = (long)(left * 1e6 + 0.999);
        if (due > 0 && due < wait) wait = due;
        if (dpy) {
            X_LOCK;
            // Reads what the server sent, so select() below does not wake
            // again for data that is already waiting.
            const int queued = XEventsQueued(dpy, QueuedAfterReading);
            X_UNLOCK;
            if (queued) return;
        }
        fd_set set;
        FD_ZERO(&set);
        int maxfd = -1;
        const int xfd = dpy ? ConnectionNumber(dpy) : -1;
        add_fd(xfd, set, maxfd);
        add_listen_fds(set, maxfd);
        for (rfbClientPtr cl : client_list()) {
            if (!cl->onHold) add_fd(cl->sock, set, maxfd);
        }
        struct timeval tv = {wait / 1000000, wait % 1000000};
        const int n = select(maxfd + 1, &set, nullptr, nullptr, &tv);
        if (n < 0) {
            // Going round again works out the remaining time afresh, so signals do not lengthen
            // the pause.
            if (errno == EINTR) continue;
            select_sleep_ms((int)(wait / 1000));
            return;
        }
        // A timeout means either that a deferral has ended or that the pause is over; the top of
        // the loop tells which.
        if (n == 0) continue;
        // Data from the X server ends the pause without being read here; the next pass handles it.
        if (xfd >= 0 && FD_ISSET(xfd, &set)) return;
        rfbPE(0);
        // Viewer input is acted on by the pass it may have changed.
        if (got_user_input != input || last_new_client != newest) return;
    }
}

namespace {

void release_held_login_client() {
    if (unixpw_in_progress && unixpw_client && unixpw_client->onHold) {
        rfbLog("new client: %s taking unixpw client off hold.\n", unixpw_client->host ? unixpw_client->host : "");
        unixpw_client->onHold = FALSE;
    }
}

// Serves a file transfer in progress with extra client-message reads.
void check_filexfer() {
    const time_t now = time(nullptr);
    // The check is made at most once a second while nothing is being transferred. During a
    // transfer the time is not stored, so each periodic check spends about half a second reading
    // viewer messages.
    if (now <= last_filexfer_check) return;
    bool busy = false;
    for (rfbClientPtr cl : client_list()) {
        if (cl->fileTransfer.receiving || cl->fileTransfer.sending) busy = true;
    }
    if (!busy) {
        last_filexfer_check = now;
        return;
    }
    const double start = dnow();
    while (dnow() < start + 0.5) {
        rfbCFD(5000);
        rfbCFD(1000);
        rfbCFD(0);
    }
}

// Notes when the raw-equivalent bytes sent to the viewers last changed.
void record_last_fb_update() {
    const time_t now = time(nullptr);
    if (record_first) {
        record_first = false;
        last_fb_bytes_sent = (int)now;
        record_last_run = now;
        return;
    }
    if (now < record_last_run + 2 || unixpw_in_progress || !screen) return;
    record_last_run = now;
    // Starts at -1 each time, which does not matter because only sums made the same way are
    // compared. A viewer that leaves changes the sum too and so also counts as activity.
    int sum = -1;
    for (rfbClientPtr cl : client_list()) sum += rfbStatGetSentBytesIfRaw(cl);
    if (sum != record_last_sum) {
        if (debug_tiles > 1) fprintf(stderr, "record_last_fb_update: %d %d\n", (int)now, last_fb_bytes_sent);
        record_last_sum = sum;
        last_fb_bytes_sent = (int)now;
    }
}

// Pushes cursor-position changes at a pace the link allows.
void check_cursor_changes() {
    cursor_changes += check_x11_pointer();
    if (cursor_changes == 0) return;
    if (!all_clients_initialized()) return;
    const double now = dnow();
    int latency = 0, rate = 0;
    const int link = link_rate(&latency, &rate);
    // The gap limits how often cursor moves are pushed, and push_wait is how long a push may take.
    // Dial-up allows about 5 a second and a LAN up to 100.
    double max_gap = 0.125, push_wait = 0.02;
    if (link == LR_DIALUP) {
        max_gap = 0.2;
        push_wait = 0.05;
    } else if (link == LR_BROADBAND) {
        max_gap = 0.075;
        push_wait = 0.05;
    } else if (link == LR_LAN || (latency <= 4 && rate > 200)) {
        max_gap = 0.01;
        push_wait = 0.02;
    }
    // More than one collected change shortens the gap to a hundredth of a second on any link.
    // Otherwise the viewers are just pumped, and the count is cleared in either case.
    if (now > last_cursor_push + max_gap || (cursor_changes > 1 && now > last_cursor_push + 0.01)) {
        // Marks a single pixel so that there is an update to send, which can carry the cursor
        // position along.
        mark_rect_as_modified(0, 0, 1, 1, 1);
        fb_push_wait(push_wait, 2);
        last_cursor_push = now;
    } else {
        rfbPE(0);
    }
    cursor_changes = 0;
}

// The larger of the two axis distances: from 10,10 to 13,50 is 40.
int move_size(int x1, int y1, int x2, int y2) {
    const int dx = x1 > x2 ? x1 - x2 : x2 - x1;
    const int dy = y1 > y2 ? y1 - y2 : y2 - y1;
    return dx > dy ? dx : dy;
}

// The pause before the next pass, in milliseconds.
int choose_delay(double scan_dt) {
    // Picks the pause from three cases: a long one when scans keep being slow, a shortened one
    // while the user moves the pointer or types, and waitms otherwise. A temporary deferral from
    // the previous call is undone first, before any of the early returns.
    if (loop_changed_defer && screen) {
        screen->deferUpdateTime = defer_update;
        loop_changed_defer = false;
    }
    if (waitms == 0) return 0;
    if (nofb) return waitms;
    if (delay_first_call) {
        delay_first_call = false;
        for (double &d : scan_history) d = 0.0;
        const char *s = getenv("DEBUG_DELAY");
        debug_delay = s ? atoi(s) : 0;
        if (getenv("SET_DEFER")) set_defer = atoi(getenv("SET_DEFER"));
    }
    const double now = dnow();
    if (cached_link == LR_UNSET || now > cached_link_time + 30.0) {
        cached_link = link_rate(&cached_latency, &cached_rate);
        cached_link_time = now;
    }
    // While naps are allowed a scan counts as taking no time, so it cannot contribute to the
    // slow-scan case.
    const double dt = nap_ok ? 0.0 : scan_dt;

    bool bogged = false;
    double avg = 0.0;
    if (wait_bog && !button_mask && now > last_keyboard_time + 0.5 && dt > 0.0) {
        const double d6 = scan_history[6], d7 = scan_history[7];
        if (d6 < 0.25) {
            avg = (d6 + dt) / 2.0;
        } else {
            avg = (d6 + d7 + dt) / 3.0;
            // Three slow scans in a row are needed. With 0.3, 0.4 and now 0.5 seconds the average
            // is 0.4, giving a pause of about 700 ms. Recent typing or a held button turns the
            // whole test off.
            bogged = d7 >= 0.25 && dt >= 0.25;
        }
    }
    for (int i = 0; i < 7; i++) scan_history[i] = scan_history[i + 1];
    scan_history[7] = dt;

    if (bogged) {
        if (use_xdamage) clear_xdamage_mark_region(nullptr, 0);
        int pause = (int)(1750 * avg);
        // After the shift above, entry 4 is the scan three before the current one. If that was
        // slow too, the pause grows by half, about 700 to 1050 ms, and the whole screen is marked
        // so that changes missed meanwhile are looked for.
        if (scan_history[4] > 0.75 * avg) {
            pause = (int)(pause * 1.5);
            set_xdamage_mark(0, 0, dpy_x, dpy_y);
        }
        if (pause > 1500) pause = 1500;
        if (pause < waitms) pause = waitms;
        if (debug_delay || debug_tiles) {
            fprintf(stderr, "bogg[%d] %.3f %.3f %.3f %.3f\n", pause, scan_history[4], scan_history[5], scan_history[6],
                    scan_history[7]);
        }
        return pause;
    }

    const int this_move = move_size(cursor_x, cursor_y, ptr_last_x, ptr_last_y);
    const int prev_move = move_size(ptr_last_x, ptr_last_y, ptr_prev_x, ptr_prev_y);
    double fac = 1.0;
    // Two moves in a row, close together in time or with a large last step, count as steady motion
    // and get the stronger factor. One big jump after standing still gets the plain one.
    if (this_move && prev_move && (now < choice_prev + 0.15 || now < choice_last + 0.075 || this_move > 20)) {
        fac = 1.5 * wait_ui;
    } else if (!prev_move && this_move > 40) {
        fac = wait_ui;
    }
    if (fac == 1.0 && now < last_keyboard_time + 0.25 && wait_ui != 1.0) fac = wait_ui;
    if (!(fac > 0.0)) fac = 1.0;  // -wait_ui 0 or below: no division by it

    int pause;
    if (fac == 1.0) {
        pause = waitms;
    } else {
        if (cached_link == LR_LAN || (cached_latency >= 0 && cached_latency <= 3)) fac *= 1.5;
        // With waitms 20 and wait_ui 2, steady motion gives a factor of 3, a LAN raises it to 4.5,
        // and 20 / 4.5 truncates to 4 ms. The result is never below 1 ms.
        pause = (int)(waitms / fac);
        if (pause < 1) pause = 1;
        if (set_defer && screen) {
            // A positive set_defer makes the deferral as long as the pause and a negative one
            // removes it; 2 and -2 also make the pass urgent.
            screen->deferUpdateTime = set_defer > 0 ? pause : 0;
            if (set_defer == 2 || set_defer == -2) urgent_update = 1;
            loop_changed_defer = true;
        }
    }
    choice_prev = choice_last;
    choice_last = now;
    ptr_prev_x = ptr_last_x;
    ptr_prev_y = ptr_last_y;
    ptr_last_x = cursor_x;
    ptr_last_y = cursor_y;
    if (debug_delay >= 2) {
        fprintf(stderr, "wait: %2d defer[%02d]: %2d\n", pause, defer_update, screen ? screen->deferUpdateTime : 0);
    }
    return pause;
}

void periodic_checks(time_t &start) {
    if (do_copy_screen) {
        // Cleared before the copy, so a request raised during copy_screen is kept for the next
        // pass.
        do_copy_screen = 0;
        copy_screen();
    }
    check_new_clients();
    check_ncache(0, 0);
    check_xevents(0);
    check_autorepeat();
    check_pm();
    check_filexfer();
    check_keycode_state();
    check_connect_inputs();
    check_gui_inputs();
    check_stunnel();
    check_openssl();
    check_https();
    record_last_fb_update();
    check_padded_fb();
    check_fixscreen();
    check_xdamage_state();
    check_xrecord_reset(0);
    check_add_keysyms();
    check_new_passwds(0);
    if (started_as_root) check_switched_user();
    // A negative timeout means that the clock starts here and not at program start: -60 becomes
    // 60, counted from this first round of checks.
    if (first_conn_timeout < 0) {
        start = time(nullptr);
        first_conn_timeout = -first_conn_timeout;
    }
}

void debug_scan_line(int tile_diffs, double dt) {
    static int tilecut = -1;
    if (tilecut < 0) {
        const char *s = getenv("TILECUT");
        tilecut = s ? atoi(s) : 4;
        if (tilecut < 0) tilecut = 4;
    }
    if (!(debug_tiles || debug_scroll > 1 || debug_wireframe > 1)) return;
    if (tile_diffs > tilecut || debug_tiles > 1) {
        // Bytes in the changed tiles per second, in millions: 100 tiles of 32x32 at 4 bytes in
        // 0.01 seconds is 40.96.
        const double rate = dt > 0 ? tile_x * tile_y * (bpp / 8) * tile_diffs / dt / 1000000.0 : 0.0;
        fprintf(stderr, "============================= TILES: %d  dt: %.4f  t: %.4f  %.2f MB/s nap_ok: %d\n", tile_diffs, dt,
                dnowx(), rate, nap_ok);
    }
}

// Before the scan: keeps the X server's RANDR state current.
void xrandr_before_scan() {
    if (!xrandr_present || !dpy) return;
    if (!xrandr && xrandr_maybe) {
        const double now = dnow();
        // Screen-change events are most likely to matter soon after start-up or a new viewer.
        // Within the shorter span a full round trip is made so that they have arrived before the
        // check below; up to 180 seconds only a flush is made, which does not wait.
        if (now < tamrel_start + 180 || now < last_client + 180) {
            const int N = auth_file ? 120 : 20;
            X_LOCK;
            if (now < tamrel_start + N || now < last_client + N) {
                XSync(dpy, False);
                note_x_round_trip();
            } else {
                XFlush_wr(dpy);
            }
            X_UNLOCK;
        }
    }
    X_LOCK;
    check_xrandr_event((char *)"before-scan");
    X_UNLOCK;
}

}  // namespace

// Does not return; the program leaves through clean_up_exit or a fatal signal. In a pass without
// threads, viewer messages are pumped first so that input is acted on before the screen is
// scanned. With threads the library serves viewers by itself and this loop scans and does the work
// handed to it.
void watch_loop(void) {
    time_t start = time(nullptr);
    int tile_diffs = 0;
    double dt = 0.0;
    bool skip_pumps = false;
    bool waited_for_work = false;
    int cnt = 0;

    if (use_threads && !started_rfbRunEventLoop && screen) {
        started_rfbRunEventLoop = 1;
        rfbRunEventLoop(screen, -1, TRUE);
    }

    while (true) {
        // The input counters describe a single pass. wait_for_work relies on that when it compares
        // got_user_input with the value it saw on entry.
        got_user_input = 0;
        got_pointer_input = 0;
        got_local_pointer_input = 0;
        got_pointer_calls = 0;
        got_keyboard_input = 0;
        got_keyboard_calls = 0;
        urgent_update = 0;
        tamrel_current = dnow();

        if (!use_threads) {
            double tm = 0.0;
            dtime0(&tm);
            if (!skip_pumps) {
                if (unixpw_in_progress) release_held_login_client();
                else measure_send_rates(1);
                // Set just around the pumps, so code called from inside them can tell it is
                // running there. It must be cleared before the login check below can restart the
                // pass.
                unixpw_in_rfbPE = 1;
                // A viewer that just connected sends its set-up messages back
                // to back: take them all in one pump, not one per pass.
                const bool greeting = tamrel_current < last_new_client + 0.5;
                if (greeting) screen->handleEventsEagerly = TRUE;
                if (tm < last_keyboard_time + 0.2) {
                    // Recent typing: pump around the deferral wait for prompt echo.
                    rfbPE(0);
                    rfbPE(0);
                    rfbPE(-1);
                    rfbPE(0);
                    rfbPE(0);
                } else {
                    for (int i = 0; i < extra_fbur; i++) rfbPE(0);
                    // After a pause that already served the viewers and sent
                    // what was due, there is nothing to wait for here.
                    rfbPE(waited_for_work ? 0 : -1);
                }
                waited_for_work = false;
                if (greeting) screen->handleEventsEagerly = handle_events_eagerly ? TRUE : FALSE;
                // Urgent passes skip the periodic checks and the normal pause, so a new viewer
                // gets its first picture sooner.
                if (tamrel_current < last_new_client + 0.5) urgent_update = 1;
                unixpw_in_rfbPE = 0;
                // While a login is going on, the pass goes no further than the new-client check,
                // so nothing is scanned for the viewer that is logging in.
                if (unixpw_in_progress) {
                    check_new_clients();
                    continue;
                }
                measure_send_rates(0);
                fb_update_sent(nullptr);
            } else if (unixpw_in_progress) {
                check_new_clients();
                skip_pumps = false;
                continue;
            }
            const double dtr = dtime(&tm);
            if (!cursor_shape_updates) disable_cursor_shape_updates(screen);
            if (have_clients()) {
                const int rc = check_user_input(dt, dtr, tile_diffs, &cnt);
                // A non-zero result means input handling has already done the work of this pass,
                // so the loop starts over. With 2 the next pass leaves out the pumps as well.
                if (rc) {
                    if (rc == 2) skip_pumps = true;
                    if (debug_scroll) fprintf(stderr, "watch_loop: LOOP-BACK: %d\n", rc);
                    continue;
                }
            }
            if (got_pointer_calls > got_pointer_input || got_keyboard_calls > got_keyboard_input) {
                eat_viewonly_input(10, 3);
            }
        } else {
            pump_side_listeners();
            release_held_login_client();
            if (use_xrecord) check_xrecord();
            if (wireframe && button_mask) check_wireframe();
        }

        if (shut_down) clean_up_exit(shut_down_status);
        if (pending_fatal_signal) run_pending_fatal_signal();
        reopen_lost_display();

        if (unixpw_in_progress) {
            check_new_clients();
            skip_pumps = false;
            continue;
        }

        // Work that viewer threads handed over with defer_to_main_loop, such as the cache reset in
        // set_xlate_wrapper, runs here on the main thread. It is done in urgent passes too.
        run_deferred_work();
        if (!urgent_update) periodic_checks(start);

        if (rawfb_vnc_reflect && time(nullptr) > last_reflect_poll + 10) {
            last_reflect_poll = time(nullptr);
            vnc_reflect_process_client();
        }

        if (first_conn_timeout > 0) {
            const time_t now = time(nullptr);
            // Two limits: no viewer at all within the timeout, or three seconds more for one that
            // connected but never finished its set-up. Raising shut_down lets the next pass do the
            // exit in its usual place.
            if (!clients_served) {
                if (now - start > first_conn_timeout) {
                    rfbLog("No client after %d secs.\n", first_conn_timeout);
                    shut_down = 1;
                }
            } else if (!client_normal_count && now - start > first_conn_timeout + 3) {
                rfbLog("No valid client after %d secs.\n", first_conn_timeout + 3);
                shut_down = 1;
            }
        }

        // With nobody watching there is no scan; the loop looks after its housekeeping about five
        // times a second and wakes at once for a connection.
        if (!have_clients()) {
            wait_for_viewer(200);
            skip_pumps = false;
            continue;
        }

        // A viewer has been fully set up, so the timeout is switched off for good.
        if (first_conn_timeout && all_clients_initialized()) first_conn_timeout = 0;

        if (nofb) {
            if (cursor_pos_updates) check_x11_pointer();
            skip_pumps = false;
            continue;
        }

        if (last_new_client + 0.5 > tamrel_current && !all_clients_initialized()) {
            // The library's threads greet the viewer; spinning here would
            // only keep them from the client records.
            if (use_threads) select_sleep_ms(10);
            skip_pumps = false;
            continue;
        }

        bool do_scan = true;
        if (subwin && freeze_when_obscured) {
            X_LOCK;
            XFlush_wr(dpy);
            X_UNLOCK;
            check_xevents(0);
            if (subwin_obscured) do_scan = false;
        }
        if (do_scan && nofb) do_scan = false;
        // While a button is held and dragging is not to be shown, the screen is not scanned.
        // Requests are still flushed so that the drag itself reaches the X server, and dt is
        // zeroed so that choose_delay sees no slow scan.
        if (do_scan && button_mask && !(show_dragging && pointer_mode)) {
            X_LOCK;
            XFlush_wr(dpy);
            X_UNLOCK;
            dt = 0.0;
            do_scan = false;
        }

        if (do_scan) {
            // After a scan of more than 0.4 seconds the collected damage is probably out of date,
            // so it is dropped and gathered anew.
            if (use_xdamage && last_scan_without_nap > 0.4) clear_xdamage_mark_region(nullptr, 0);
            if (unixpw_in_progress) {
                skip_pumps = false;
                continue;
            }
            if (rawfb_vnc_reflect) vnc_reflect_process_client();
            double tm = 0.0;
            dtime0(&tm);
            struct timeval scan_start;
            gettimeofday(&scan_start, nullptr);
            xrandr_before_scan();

            // The send locks are released exactly as they were taken.
            const bool locked_here = use_threads && !set_send_locks(-1, false);
            if (locked_here) set_send_locks(1, false);
            if (use_snapfb) {
                copy_snap();
                // All three scans work on the snapshot just taken, and the count from the last one
                // is used for this pass.
                for (int i = 0; i < 3; i++) tile_diffs = scan_for_updates(0);
            } else {
                tile_diffs = scan_for_updates(0);
            }
            dt = dtime(&tm);
            pass_stats_scan(dt);
            if (!nap_ok) last_scan_without_nap = dt;
            debug_scan_line(tile_diffs, dt);
            if (!unixpw_in_progress) check_cursor_changes();
            if (locked_here) set_send_locks(0, false);
            // Viewer threads hold pointer events back while the screen copy
            // changes; this sends what they kept.
            if (use_threads) pointer_event(-1, 0, 0, nullptr);
            // The deferral of what the scan found runs from when it began
            // looking, so the time spent reading is part of the wait.
            else start_deferrals_at(screen, scan_start);
        }

        const int pause = choose_delay(dt);
        if (!urgent_update) {
            // Pauses this long come from the slow-scan case in choose_delay, so they are slept
            // through nap_sleep and not in one stretch.
            if (pause > 2 * waitms) {
                nap_sleep(pause, 10);
            } else {
                if (extra_fbur > 0) {
                    for (int i = 0; i < extra_fbur + 1; i++) {
                        if (!rfbPE(0)) break;
                    }
                }
                if (!use_threads && screen) {
                    wait_for_work(pause);
                    waited_for_work = true;
                } else {
                    double ts = 0.0;
                    dtime0(&ts);
                    select_sleep_ms(pause);
                    // A signal can end select() early; the rest of the pause is then slept once
                    // more.
                    const int slept = (int)(1000 * dtime(&ts));
                    if (slept > 0 && slept < pause) select_sleep_ms(pause - slept);
                }
            }
        } else if (!use_threads && screen && screen->deferUpdateTime == 0 && tamrel_current < last_new_client + 0.5) {
            // A new viewer's urgent passes: with no deferral the pump above
            // waited for nothing, and back-to-back scans of an unchanged
            // screen would spin for the whole half second.  Its messages,
            // damage and due updates still end this wait at once.
            wait_for_work(std::min(pause, 20));
            waited_for_work = true;
        }
        cnt++;
        skip_pumps = false;
        pass_stats_tick();
    }
}

// Raw framebuffers, -nofb and the VNC reflector live in rawfb.cpp and reflect.cpp.
