/*
 * Stands between the program and Xlib for screen reads, injected input and some queries, adding
 * null-display answers, the -sid and -clip shift, an X error trap or a substitute for a missing X
 * server. Reads enter at copy_image, which picks the raw framebuffer, the snapshot, shared memory
 * or a plain X read; shm_get_rects batches many small ones. Input goes through the XTestFake
 * wrappers, which lift this program's grabs, send the event and restore them. Trapping relies on
 * the global trapped_xerror and Xlib's process-wide handler, so trapped sections must not overlap.
 */
#include "xwrappers.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/shm.h>
#ifdef TAMREL_ALT
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cleanup.h"
#include "connections.h"
#include "keystate.h"
#include "options.h"
#include "passstats.h"
#include "reflect.h"
#include "scan.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "util.h"
#include "xrecord.h"

// Indexed by keycode, 1 for down and 0 for up. It is loaded through get_keystate and then kept
// current by XTestFakeKeyEvent_wr for the keys it sends.
int keycode_state[256];
// The sign carries the direction: a press of keycode 38 stores -38, its release 38.
int last_keyboard_keycode = 0;

// These masks and the last_local values are refreshed by a successful XQueryPointer_wr; between
// queries they hold the previous answer.
int display_button_mask = 0;
int display_mod_mask = 0;
int last_local_button_mask = 0, last_local_mod_mask = 0;
int last_local_x = 0, last_local_y = 0;

// When set, XOpenDisplay_wr writes these bytes to a temporary authority file for the time of the
// connection attempt.
char *xauth_raw_data = nullptr;
int xauth_raw_len = 0;

namespace {

// Runs fn under the X error trap; true when no X error was trapped.
template <typename F>
bool trapped_call(Display *d, F fn, bool sync) {
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    trapped_xerror = 0;
    fn();
    // Xlib buffers requests and their errors arrive later. A request without a reply needs this
    // sync, or its error would reach the old handler after the trap is gone. Calls that wait for a
    // reply pass false and save a round trip.
    if (sync) XSync(d, False);
    XSetErrorHandler(old);
    bool ok = !trapped_xerror;
    trapped_xerror = 0;
    return ok;
}

// Moves a read of the shown window to where it really is read: the root
// window under -sid, shifted by the -clip offset.
void read_shift(Drawable &d, int &x, int &y) {
    // Both shifts can apply to one read, and they add up. For x = 10, off_x = 100 and coff_x = 50
    // the read starts at column 160 of the root window.
    if (rootshift && subwin) {
        x += off_x;
        y += off_y;
        d = rootwin;
    }
    if (clipshift) {
        x += coff_x;
        y += coff_y;
    }
}

#ifdef TAMREL_ALT
// Reads of the exported -id window come from its COMPOSITE pixmap, which
// holds the whole window even where it is covered or off the screen.
bool composite_read(Drawable d) { return use_xcomposite && subwin && !rootshift && d == (Drawable)subwin; }

// Runs read on the window's pixmap under the X error trap; false (nothing
// kept) when the pixmap could not be named or read. read must make a round
// trip, so that an error of the naming reaches the trap.
template <class Read>
bool pixmap_read(Display *disp, Drawable d, Read read) {
    trapped_xerror = 0;
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    const Pixmap pm = XCompositeNameWindowPixmap(disp, d);
    // Xlib hands out the pixmap id without waiting for the server, so a failed naming shows up no
    // earlier than during the round trip made by read. Hence the flag is tested after it.
    const bool ok = read(pm) && !trapped_xerror;
    // The read may fail after the naming worked (a window that just shrank):
    // the pixmap is freed then too, and a free of a pixmap the naming never
    // made is answered with an error before the trap goes.
    const bool failed = trapped_xerror;
    XFreePixmap(disp, pm);
    // After a failure the free may itself raise an error, which has to arrive while the trap is
    // still installed. On success this round trip is saved.
    if (failed) XSync(disp, False);
    XSetErrorHandler(old);
    const bool clean = ok && !trapped_xerror;
    trapped_xerror = 0;
    return clean;
}
#endif

int host_is_little_endian() {
    unsigned int one = 1;
    // The lowest-addressed byte of the integer 1 is 1 just on a little-endian host.
    return *(unsigned char *)&one == 1;
}

// Reads exactly n bytes unless end of file or an error stops it first.
void read_fully(int fd, char *buf, size_t n) {
    // read may deliver less than asked, so the loop continues from where it stopped. After end of
    // file or a hard error the rest of buf keeps its old content, and the caller is not told.
    size_t got = 0;
    while (got < n) {
        ssize_t k = read(fd, buf + got, n - got);
        if (k > 0) {
            got += (size_t)k;
        } else if (k < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            break;
        }
    }
}

int debug_copy_raw_fb() {
    // The environment is consulted once; a negative setting is stored as 0, since -1 marks "not
    // read yet".
    static int db = -1;
    if (db < 0) {
        const char *s = getenv("DEBUG_COPY_RAW_FB");
        db = s ? atoi(s) : 0;
        if (db < 0) db = 0;
    }
    return db;
}

}  // namespace

void raw_fb_mem_copy(char *dst, size_t off, size_t n) {
    size_t have = n;
    // A reflected framebuffer has a known size, so the copy is cut to it and the rest zeroed: size
    // 1000, off 900 and n 200 copy 100 bytes and clear 100. Testing off >= size first keeps the
    // unsigned subtraction from wrapping. For other sources the caller must keep the range inside
    // the mapping.
    if (rawfb_vnc_reflect) {
        const size_t size = vnc_reflect_fb_bytes(raw_fb_addr);
        have = off >= size ? 0 : std::min(n, size - off);
    }
    if (have) memcpy(dst, raw_fb_addr + off, have);
    if (have < n) memset(dst + have, 0, n - have);
}

void read_raw_fb_whole(char *dst, size_t n) {
    // A seekable source is read through its descriptor, otherwise the mapped memory is used. With
    // neither, dst is left untouched.
    if (raw_fb_seek) {
        lseek(raw_fb_fd, raw_fb_offset, SEEK_SET);
        read_fully(raw_fb_fd, dst, n);
    } else if (raw_fb_addr) {
        raw_fb_mem_copy(dst, (size_t)raw_fb_offset, n);
    }
}

namespace {

// Source line length of the raw framebuffer for pixels of ps bytes.
// The source's own row length, also under -clip: a padded row given in the
// -rawfb string is longer than the full width times the pixel size.
int raw_line_length(int) { return raw_fb_bytes_per_line; }

// The 24-bit packed source served as 32 bits per pixel.
void copy_raw_fb_24to32(XImage *dest, int x, int y, unsigned int w, unsigned int h) {
    const int ps = 3;
    const int line = raw_line_length(ps);
    // The snapshot keeps the packed 3-byte pixels as they are; they are widened to 4 bytes later,
    // when a read from the snapshot fills another image. Widening in both places would garble the
    // picture.
    const bool filling_snap = use_snapfb && dest == snap;
    const bool from_snap = use_snapfb && snap && dest != snap;
    const int little = host_is_little_endian();
    std::vector<char> buf(12 * (size_t)w + 4000);
    const size_t want = (size_t)w * ps;

    if (!from_snap && raw_fb_seek) {
        lseek(raw_fb_fd, (off_t)y * line + raw_fb_offset + (off_t)x * ps, SEEK_SET);
    }
    for (unsigned int i = 0; i < h; i++) {
        const char *src;
        if (from_snap) {
            src = snap->data + (size_t)(y + (int)i) * snap->bytes_per_line + (size_t)x * ps;
        } else if (raw_fb_seek) {
            read_fully(raw_fb_fd, buf.data(), want);
            // After reading the wanted part of a row, skips to the same column of the next. With w
            // = 100 and a 5760-byte line, 300 bytes are read and 5460 skipped, so a single
            // absolute seek before the loop is enough.
            if ((int)want < line) lseek(raw_fb_fd, line - (off_t)want, SEEK_CUR);
            src = buf.data();
        } else {
            if (!raw_fb_addr) return;
            raw_fb_mem_copy(buf.data(), raw_fb_offset + (size_t)(y + (int)i) * line + (size_t)x * ps, want);
            src = buf.data();
        }
        char *dst = dest->data + (size_t)i * dest->bytes_per_line;
        if (filling_snap) {
            memcpy(dst, src, want);
            continue;
        }
        for (unsigned int j = 0; j < w; j++) {
            const char *s = src + 3 * j;
            char *o = dst + 4 * j;
            // The zero padding byte goes to the most significant end of the 32-bit pixel: last in
            // memory on a little-endian host, first on a big-endian one.
            if (little) {
                o[0] = s[0];
                o[1] = s[1];
                o[2] = s[2];
                o[3] = 0;
            } else {
                o[0] = 0;
                o[1] = s[0];
                o[2] = s[1];
                o[3] = s[2];
            }
        }
    }
}

unsigned long scale_component(unsigned long value, unsigned long mask, int shift, int max, int out_max,
                              int out_shift) {
    // Rescales one colour channel from 0..max to 0..out_max, rounding down: v = 2 with max 3 and
    // out_max 7 gives 14 / 3 = 4. A channel with no range yields 0 and avoids a division by zero.
    if (max <= 0) return 0;
    unsigned long v = (value & mask) >> shift;
    return ((unsigned long)out_max * v / (unsigned long)max) << out_shift;
}

// Sources of fewer than 8 bits per pixel, served as 8 bits per pixel.
void copy_raw_fb_low_bpp(XImage *dest, int x, int y, unsigned int w, unsigned int h) {
    static std::vector<unsigned char> buf;
    static int cga = -1;
    if (cga < 0) cga = getenv("RAWFB_CGA") ? 1 : 0;
    const int bits = raw_fb_native_bpp;
    if (bits <= 0) return;
    // Rows are read whole from column 0, since the first wanted pixel may start in the middle of a
    // byte. At 4 bits, a width of 640 makes 320 bytes.
    const int line = wdpy_x * bits / 8;
    if (line <= 0) return;
    if (buf.size() < (size_t)line + 1000) buf.resize((size_t)line + 1000);
    const unsigned int vmask = (1u << bits) - 1;

    for (unsigned int i = 0; i < h; i++) {
        const size_t start = (size_t)(y + (int)i) * line + raw_fb_offset;
        if (raw_fb_seek) {
            lseek(raw_fb_fd, (off_t)start, SEEK_SET);
            read_fully(raw_fb_fd, (char *)buf.data(), (size_t)line);
        } else {
            if (!raw_fb_addr) return;
            raw_fb_mem_copy((char *)buf.data(), start, (size_t)line);
        }
        unsigned char *dst = (unsigned char *)dest->data + (size_t)i * dest->bytes_per_line;
        for (unsigned int j = 0; j < w; j++) {
            // Finds the byte and the shift inside it, with the leftmost pixel in the lowest bits.
            // At 4 bits, column 3 has bit offset 12, so it is the upper half of byte 1.
            const int bitoff = (x + (int)j) * bits;
            const int pos = bitoff % 8;
            const unsigned int value = (buf[bitoff / 8] & (vmask << pos)) >> pos;
            unsigned long pixel;
            if (cga) {
                // Each channel is (2/3 C + 1/3 I) of its maximum, truncated; kept in
                // thirds so that full intensity comes out exact.
                const unsigned I = (value >> 3) & 1, R = (value >> 2) & 1, G = (value >> 1) & 1, B = value & 1;
                const unsigned long r = (2 * R + I) * main_red_max / 3;
                // Colour 6, red plus green without intensity, gets half the usual green, which
                // makes it brown instead of dark yellow. With a green maximum of 7 it is 14 / 6 =
                // 2, where the other colours get 14 / 3 = 4.
                const unsigned long g = (2 * G + I) * main_green_max / (value == 6 ? 6 : 3);
                const unsigned long b = (2 * B + I) * main_blue_max / 3;
                pixel = (r << main_red_shift) | (g << main_green_shift) | (b << main_blue_shift);
            } else {
                pixel = scale_component(value, raw_fb_native_red_mask, raw_fb_native_red_shift,
                                        raw_fb_native_red_max, main_red_max, main_red_shift) |
                        scale_component(value, raw_fb_native_green_mask, raw_fb_native_green_shift,
                                        raw_fb_native_green_max, main_green_max, main_green_shift) |
                        scale_component(value, raw_fb_native_blue_mask, raw_fb_native_blue_shift,
                                        raw_fb_native_blue_max, main_blue_max, main_blue_shift);
            }
            dst[j] = (unsigned char)pixel;
        }
    }
}

// Every other source: whole pixels of bpp / 8 bytes.
void copy_raw_fb_plain(XImage *dest, int x, int y, unsigned int w, unsigned int h) {
    const int ps = bpp / 8;
    if (ps <= 0) return;
    const int line = raw_line_length(ps);
    const size_t want = (size_t)w * ps;
    const int db = debug_copy_raw_fb();

    // When a snapshot is in use, images other than the snapshot itself are filled from it, so the
    // slower source is not touched here.
    if (use_snapfb && snap && dest != snap) {
        if (db) {
            fprintf(stderr,
                    "snap->bytes_per_line: %d, dest->bytes_per_line: %d, w: %d h: %d dpy_x: %d wdpy_x: %d "
                    "cdpy_x: %d bpp: %d pixelsize: %d\n",
                    snap->bytes_per_line, dest->bytes_per_line, w, h, dpy_x, wdpy_x, cdpy_x, bpp, ps);
        }
        for (unsigned int i = 0; i < h; i++) {
            memcpy(dest->data + (size_t)i * dest->bytes_per_line,
                   snap->data + (size_t)(y + (int)i) * snap->bytes_per_line + (size_t)x * ps, want);
        }
        return;
    }
    if (raw_fb_seek) {
        const off_t off = (off_t)y * line + raw_fb_offset + (off_t)x * ps;
        if (db) fprintf(stderr, "lseek 0 ps: %d  sz: %d off: %d bpl: %d\n", ps, (int)want, (int)off, line);
        // One absolute seek finds the first pixel; the relative seeks in the loop then step over
        // the rest of each line. This depends on each read delivering its full length.
        lseek(raw_fb_fd, off, SEEK_SET);
        for (unsigned int i = 0; i < h; i++) {
            read_fully(raw_fb_fd, dest->data + (size_t)i * dest->bytes_per_line, want);
            if ((int)want < line) lseek(raw_fb_fd, line - (off_t)want, SEEK_CUR);
        }
        return;
    }
    if (!raw_fb_addr) return;
    if (db) {
        fprintf(stderr,
                "bpl: %d, dest->bytes_per_line: %d, w: %d h: %d dpy_x: %d wdpy_x: %d cdpy_x: %d bpp: %d "
                "pixelsize: %d\n",
                line, dest->bytes_per_line, w, h, dpy_x, wdpy_x, cdpy_x, bpp, ps);
    }
    for (unsigned int i = 0; i < h; i++) {
        // Goes row by row because source and destination may have different line lengths; x is a
        // pixel offset and is scaled by ps.
        raw_fb_mem_copy(dest->data + (size_t)i * dest->bytes_per_line,
                        raw_fb_offset + (size_t)x * ps + (size_t)(y + (int)i) * line, want);
    }
}

// Takes the -grabkbd / -grabptr grabs off while an event is injected.
bool release_grabs(Display *d, bool keyboard_first) {
    // keyboard_first names the grab that belongs to the event being sent. The other one is lifted
    // too, but just when ungrab_both is set. The result must be passed to restore_grabs on each
    // path out of the caller.
    bool released = false;
    const int main_grab = keyboard_first ? grab_kbd : grab_ptr;
    const int other_grab = keyboard_first ? grab_ptr : grab_kbd;
    if (main_grab) {
        if (keyboard_first) XUngrabKeyboard(d, CurrentTime);
        else XUngrabPointer(d, CurrentTime);
        released = true;
    }
    if (other_grab && ungrab_both) {
        if (keyboard_first) XUngrabPointer(d, CurrentTime);
        else XUngrabKeyboard(d, CurrentTime);
        released = true;
    }
    return released;
}

void restore_grabs(bool released) {
    if (released) adjust_grabs(1, 1);
}

const char *keycode_name(Display *d, KeyCode key) {
    KeySym ks = XKeycodeToKeysym_wr(d, key, 0);
    const char *s = ks != NoSymbol ? XKeysymToString(ks) : nullptr;
    // The name goes straight into "%s" log formats, so a keycode without a symbol must give a
    // string and not a null pointer.
    return s ? s : "null";
}

// A device record for an XTEST device request: only the id is used.
XDevice device_record(int dev_id) {
    XDevice dev;
    dev.device_id = (XID)dev_id;
    dev.num_classes = 0;
    dev.classes = nullptr;
    return dev;
}

// Makes the first injected key load the real keyboard state before any tracking starts.
bool first_key_injection = true;
bool grab_msg_logged = false;

// The temporary authority file used while a display is opened with raw data.
std::string xauth_tmp_file;
std::string xauth_saved;
bool xauth_was_set = false;

bool xauth_raw(int on) {
    if (on) {
        // No raw data counts as success: the display is then opened with the authority settings
        // already in place. Turning it off afterwards finds no temporary file name and changes
        // nothing.
        if (!xauth_raw_data || xauth_raw_len <= 0) return true;
        char tmpl[] = "/tmp/tamrel-xauth.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) {
            rfbLog("could not create tmp xauth file: %s\n", tmpl);
            return false;
        }
        ssize_t left = xauth_raw_len;
        const char *p = xauth_raw_data;
        // write may take part of the data or be interrupted. If bytes are left over, the file is
        // removed and the call fails, so Xlib does not see a truncated authority file.
        while (left > 0) {
            ssize_t k = write(fd, p, (size_t)left);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            p += k;
            left -= k;
        }
        close(fd);
        if (left > 0) {
            rfbLog("could not create tmp xauth file: %s\n", tmpl);
            unlink(tmpl);
            return false;
        }
        const char *old = getenv("XAUTHORITY");
        xauth_was_set = old != nullptr;
        // The old value is copied into a string because the pointer from getenv may become invalid
        // once setenv replaces the variable.
        xauth_saved = old ? old : "";
        setenv("XAUTHORITY", tmpl, 1);
        xauth_tmp_file = tmpl;
        return true;
    }
    // Undoes the setup: the variable gets its old value back, or is removed if it was not set
    // before, since an empty value differs from an absent one. Clearing the name makes a second
    // call harmless.
    if (xauth_tmp_file.empty()) return true;
    if (xauth_was_set) setenv("XAUTHORITY", xauth_saved.c_str(), 1);
    else unsetenv("XAUTHORITY");
    unlink(xauth_tmp_file.c_str());
    xauth_tmp_file.clear();
    return true;
}

}  // namespace

// ---- Screen reads ----

void copy_raw_fb(XImage *dest, int x, int y, unsigned int w, unsigned int h) {
    if (!dest) return;
    // A zero width or height stands for the full size of dest. Callers must keep w and h within
    // dest, because the row copies do not check them.
    if (w == 0) w = dest->width;
    if (h == 0) h = dest->height;
    // The -snapfb snapshot holds the clipped view: it is filled from the
    // clip window, and reads from it need no shift.
    if (clipshift && (!use_snapfb || dest == snap)) {
        x += coff_x;
        y += coff_y;
    }
    // The 24-to-32 case is tested first, so it wins over the source depth; then come pixels
    // smaller than a byte, then whole-byte pixels.
    if (xform24to32) {
        copy_raw_fb_24to32(dest, x, y, w, h);
    } else if (raw_fb_native_bpp > 0 && raw_fb_native_bpp < 8) {
        copy_raw_fb_low_bpp(dest, x, y, w, h);
    } else {
        copy_raw_fb_plain(dest, x, y, w, h);
    }
}

void copy_image(XImage *dest, int x, int y, unsigned int w, unsigned int h) {
    if (!dest) return;
    if (w == 0) w = dest->width;
    if (h == 0) h = dest->height;
    // The order sets the priority: a raw framebuffer replaces X altogether, then the snapshot,
    // then the live window. snaprect is exempt from the snapshot copy and is read from the window.
    if (raw_fb) {
        copy_raw_fb(dest, x, y, w, h);
        return;
    }
    if (use_snapfb && snap && snap_fb && dest != snaprect) {
        const int ps = bpp / 8;
        for (unsigned int i = 0; i < h; i++) {
            memcpy(dest->data + (size_t)i * dest->bytes_per_line,
                   snap->data + (size_t)(y + (int)i) * snap->bytes_per_line + (size_t)x * ps, (size_t)w * ps);
        }
        return;
    }
    if (!dpy) return;
    // Only an image made in shared memory (its obdata holds the segment) can
    // take the shared-memory read.
    if (using_shm && !xform24to32 && (int)w == dest->width && (int)h == dest->height && dest->obdata) {
        XShmGetImage_wr(dpy, window, dest, x, y, AllPlanes);
    } else {
        XGetSubImage_wr(dpy, window, x, y, w, h, AllPlanes, ZPixmap, dest, 0, 0);
    }
}

namespace {

// One pipelined shared-memory read per rectangle, of drawable d (shifted as
// the wrappers shift) or, when given, of the pixmap pm at the same place.
bool shm_rects_of(xcb_connection_t *c, XImage *dest, const ShmRect *r, int n, Drawable d0, Pixmap pm) {
    const auto *shm = (const XShmSegmentInfo *)dest->obdata;
    static std::vector<xcb_shm_get_image_cookie_t> cookies;
    cookies.resize((size_t)n);
    // The requests are sent before the first reply is awaited, so n rectangles cost about one
    // round trip instead of n. Each reply's pixels land at byte r.off of the segment.
    for (int i = 0; i < n; i++) {
        Drawable d = d0;
        int x = r[i].x, y = r[i].y;
        read_shift(d, x, y);
        if (pm) d = pm;
        cookies[(size_t)i] = xcb_shm_get_image(c, (xcb_drawable_t)d, (int16_t)x, (int16_t)y, (uint16_t)r[i].w,
                                               (uint16_t)r[i].h, 0xffffffffu, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                               (xcb_shm_seg_t)shm->shmseg, (uint32_t)r[i].off);
    }
    bool ok = true;
    if (n > 0) note_x_round_trip();
    // Keeps collecting after an error: each cookie has a reply or an error pending, and skipping
    // one would leave it queued in xcb. Both are allocated by xcb and freed here. On failure the
    // other rectangles may already be written.
    for (int i = 0; i < n; i++) {
        xcb_generic_error_t *e = nullptr;
        free(xcb_shm_get_image_reply(c, cookies[(size_t)i], &e));
        if (e) {
            ok = false;
            free(e);
        }
    }
    return ok;
}

// Rectangles that continue one another downwards, their pixels following
// one another in the segment, go as one read: the X server writes each reply
// on its own, and each reply waited for is a wake-up.
int join_rects(const XImage *dest, const ShmRect *r, int n, std::vector<ShmRect> &out) {
    // out[k] is the rectangle being extended. At width 64, {y 0, h 8, off 0} and {y 8, h 8, off
    // 2048} join, because 8 * 64 * 4 = 2048, giving one read of height 16. Entries beyond the
    // returned count are leftovers and must not be used.
    out.assign(r, r + n);
    if (dest->bits_per_pixel != 32) return n;  // rows of other depths may be padded
    int k = 0;
    for (int i = 1; i < n; i++) {
        ShmRect &a = out[(size_t)k];
        const ShmRect &b = r[i];
        if (b.x == a.x && b.w == a.w && b.y == a.y + a.h && b.off == a.off + (size_t)a.h * (size_t)a.w * 4) {
            a.h += b.h;
        } else {
            out[(size_t)++k] = b;
        }
    }
    return k + 1;
}

}  // namespace

bool shm_get_rects(XImage *dest, const ShmRect *given, int given_n) {
    if (!dpy || !dest || !dest->obdata || given_n <= 0) return false;
    xcb_connection_t *c = XGetXCBConnection(dpy);
    if (!c) return false;
    // This static buffer, like the cookies and rows, saves an allocation per call but is shared
    // between calls, so two threads must not be in here at once.
    static std::vector<ShmRect> joined;
    const int n = join_rects(dest, given, given_n, joined);
    const ShmRect *rects = joined.data();
#ifdef TAMREL_ALT
    if (composite_read(window)) {
        const bool ok = pixmap_read(dpy, window, [&](Pixmap pm) {
            // Pushes out Xlib's buffered naming request ahead of the xcb reads that refer to the
            // pixmap.
            XFlush(dpy);
            const bool got = shm_rects_of(c, dest, rects, n, window, pm);
            // Takes in an error of the naming, which came before the replies.
            XEventsQueued(dpy, QueuedAfterReading);
            return got;
        });
        if (ok) return true;
    }
#endif
    // The plain window read, also the fallback when the pixmap could not be used. It overwrites
    // whatever a failed attempt left in dest.
    return shm_rects_of(c, dest, rects, n, window, 0);
}

bool shm_get_rows(XImage *dest, const int *ys, int n) {
    if (!dest || n <= 0 || n > dest->height) return false;
    static std::vector<ShmRect> rows;
    rows.resize((size_t)n);
    // Gathers scattered screen rows into consecutive image rows: row ys[i] lands in image row i.
    // With ys = 10, 11, 12 and unpadded 32-bit rows, join_rects turns them into a single read.
    for (int i = 0; i < n; i++) rows[(size_t)i] = {0, ys[i], dest->width, 1, (size_t)i * (size_t)dest->bytes_per_line};
    return shm_get_rects(dest, rows.data(), n);
}

int XFlush_wr(Display *d) {
    if (!d) return 1;
    return XFlush(d);
}

Bool XShmGetImage_wr(Display *disp, Drawable d, XImage *image, int x, int y, unsigned long mask) {
    if (!disp) return False;
    // The shift comes first because it may replace d by the root window, and the composite test
    // below must look at the final drawable. The other read wrappers keep the same order.
    read_shift(d, x, y);
#ifdef TAMREL_ALT
    Bool got = False;
    if (composite_read(d) && pixmap_read(disp, d, [&](Pixmap pm) { return (got = XShmGetImage(disp, pm, image, x, y, mask)); }))
        return got;
#endif
    note_x_round_trip();
    return XShmGetImage(disp, d, image, x, y, mask);
}

XImage *XGetImage_wr(Display *disp, Drawable d, int x, int y, unsigned int width, unsigned int height,
                     unsigned long plane_mask, int format) {
    if (!disp) return nullptr;
    read_shift(d, x, y);
    if (overlay) return nullptr;
#ifdef TAMREL_ALT
    XImage *got = nullptr;
    if (composite_read(d)) {
        const bool ok = pixmap_read(disp, d, [&](Pixmap pm) {
            got = XGetImage(disp, pm, x, y, width, height, plane_mask, format);
            return got != nullptr;
        });
        if (ok) return got;
        // XGetImage allocates its result, so an image that arrived although an error was trapped
        // is released before the direct read replaces it.
        if (got) XDestroyImage(got);
    }
#endif
    note_x_round_trip();
    return XGetImage(disp, d, x, y, width, height, plane_mask, format);
}

XImage *XGetSubImage_wr(Display *disp, Drawable d, int x, int y, unsigned int width, unsigned int height,
                        unsigned long plane_mask, int format, XImage *dest_image, int dest_x, int dest_y) {
    if (!disp) return nullptr;
    read_shift(d, x, y);
    if (overlay && dest_x == 0 && dest_y == 0) return nullptr;
#ifdef TAMREL_ALT
    XImage *got = nullptr;
    if (composite_read(d) && pixmap_read(disp, d, [&](Pixmap pm) {
            // Here the pixels go into the caller's dest_image, so a failed attempt leaves nothing
            // to free, unlike in XGetImage_wr.
            got = XGetSubImage(disp, pm, x, y, width, height, plane_mask, format, dest_image, dest_x, dest_y);
            return got != nullptr;
        }))
        return got;
#endif
    note_x_round_trip();
    return XGetSubImage(disp, d, x, y, width, height, plane_mask, format, dest_image, dest_x, dest_y);
}

XImage *xreadscreen(Display *, Drawable, int, int, unsigned int, unsigned int, Bool) { return nullptr; }

XImage *XShmCreateImage_wr(Display *disp, Visual *vis, unsigned int depth_, int format, char *data,
                           XShmSegmentInfo *shminfo, unsigned int width, unsigned int height) {
    if (!disp) return nullptr;
    return XShmCreateImage(disp, vis, depth_, format, data, shminfo, width, height);
}

Status XShmAttach_wr(Display *disp, XShmSegmentInfo *shminfo) {
    if (!disp) return 0;
    return XShmAttach(disp, shminfo);
}

Status XShmDetach_wr(Display *disp, XShmSegmentInfo *shminfo) {
    if (!disp) return 0;
    if (getenv("TAMREL_SHM_DEBUG")) {
        fprintf(stderr, "XShmDetach_wr: %p disp: %p\n", (void *)shminfo, (void *)disp);
    }
    return XShmDetach(disp, shminfo);
}

Bool XShmQueryExtension_wr(Display *display) {
    if (!display) return False;
    return XShmQueryExtension(display);
}

int XShmGetEventBase_wr(Display *disp) {
    if (!disp) return 0;
    return XShmGetEventBase(disp);
}

XImage *XCreateImage_wr(Display *disp, Visual *visual, unsigned int depth_, int format, int offset, char *data,
                        unsigned int width, unsigned int height, int bitmap_pad, int bytes_per_line) {
    if (disp && !raw_fb_str) {
        if (overlay) return nullptr;
        return XCreateImage(disp, visual, depth_, format, offset, data, width, height, bitmap_pad,
                            bytes_per_line);
    }
    // No X server: the record is built here and freed by the program itself.
    XImage *img = (XImage *)calloc(1, sizeof(XImage));
    // calloc leaves the image's function pointers null, so Xlib macros that call through them,
    // such as XDestroyImage and XPutPixel, must not be used on this record.
    if (!img) return nullptr;
    img->depth = (int)depth_;
    // Depth 24 is stored in 32 bits, whereas depths 17 to 23 take 24.
    if (depth_ <= 8) img->bits_per_pixel = 8;
    else if (depth_ <= 16) img->bits_per_pixel = 16;
    else if (depth_ < 24) img->bits_per_pixel = 24;
    else img->bits_per_pixel = 32;
    img->format = format;
    img->xoffset = offset;
    img->data = data;
    img->width = (int)width;
    img->height = (int)height;
    img->bitmap_pad = bitmap_pad;
    // A given line length is kept; otherwise rows are packed tightly: width 100 at 24 bits gives
    // 300 bytes, with no rounding to bitmap_pad.
    img->bytes_per_line = bytes_per_line ? bytes_per_line : (int)(width * img->bits_per_pixel / 8);
    img->bitmap_unit = -1;
    return img;
}

// ---- Input injection ----

void XTRAP_FakeKeyEvent_wr(Display *, KeyCode, Bool, unsigned long) {
    // The three XTRAP stubs drop the event and log it in debug mode. Their callers return right
    // afterwards, so with xtrap_input set nothing is injected through XTEST either.
    if (debug_keyboard) rfbLog("skipped input: %s\n", "keyboard: no-XTRAP");
}

void XTRAP_FakeButtonEvent_wr(Display *, unsigned int, Bool, unsigned long) {
    if (debug_keyboard) rfbLog("skipped input: %s\n", "button: no-XTRAP");
}

void XTRAP_FakeMotionEvent_wr(Display *, int, int, int, unsigned long) {
    if (debug_keyboard) rfbLog("skipped input: %s\n", "motion: no-XTRAP");
}

void XTestFakeKeyEvent_wr(Display *display, int device, KeyCode key, Bool down, unsigned long delay) {
    if (!display) return;
    if (debug_keyboard) {
        rfbLog("XTestFakeKeyEvent(dpy, keycode=0x%x \"%s\", %s)\n", key, keycode_name(display, key),
               down ? "down" : "up");
    }
    if (first_key_injection) {
        // Has to happen before the event is sent, so that the table shows the keyboard as it was
        // before this program touched it.
        get_keystate(keycode_state);
        first_key_injection = false;
    }
    last_keyboard_keycode = down ? -(int)key : (int)key;

    const bool released = release_grabs(display, true);
    if (xtrap_input) {
        XTRAP_FakeKeyEvent_wr(display, key, down, delay);
        restore_grabs(released);
        return;
    }
    if (!xtest_present) {
        if (debug_keyboard) rfbLog("skipped input: %s\n", "keyboard: no-XTEST");
        // A skipped event returns before keycode_state is updated, so the table does not record a
        // press that was not sent; the grabs are restored all the same.
        restore_grabs(released);
        return;
    }
    if (debug_keyboard) rfbLog("calling XTestFakeKeyEvent(%d, %d)  %.4f\n", key, down, dnowx());
    if (use_multipointer && device >= 0) {
        XDevice dev = device_record(device);
        // The device id may no longer exist, and without the trap the resulting X error would go
        // to the normal handler. The sync makes it arrive in time.
        trapped_call(display, [&] { XTestFakeDeviceKeyEvent(display, &dev, key, down, nullptr, 0, delay); },
                     true);
    } else {
        XTestFakeKeyEvent(display, key, down, delay);
    }
    restore_grabs(released);

    const int state = down ? 1 : 0;
    // A repeated press or release is reported, not suppressed: the event has already gone out at
    // this point. KeyCode is 8 bits wide, so the index stays within the 256 entries.
    if (debug_keyboard && keycode_state[key] == state) {
        rfbLog("XTestFakeKeyEvent: keycode=0x%x \"%s\" is *already* %s\n", key, keycode_name(display, key),
               down ? "down" : "up");
    }
    keycode_state[key] = state;
}

void XTestFakeButtonEvent_wr(Display *display, int device, unsigned int button, Bool is_press,
                             unsigned long delay) {
    if (!display) return;
    // For buttons and motion the pointer grab is the main one and the keyboard grab the optional
    // one, the reverse of key events.
    const bool released = release_grabs(display, false);
    if (xtrap_input) {
        XTRAP_FakeButtonEvent_wr(display, button, is_press, delay);
        restore_grabs(released);
        return;
    }
    if (!xtest_present) {
        if (debug_keyboard) rfbLog("skipped input: %s\n", "button: no-XTEST");
        restore_grabs(released);
        return;
    }
    if (debug_pointer) rfbLog("calling XTestFakeButtonEvent(%d, %d)  %.4f\n", button, is_press, dnowx());
    if (use_multipointer && device >= 0) {
        XDevice dev = device_record(device);
        trapped_call(display,
                     [&] { XTestFakeDeviceButtonEvent(display, &dev, button, is_press, nullptr, 0, delay); }, true);
    } else {
        XTestFakeButtonEvent(display, button, is_press, delay);
    }
    restore_grabs(released);
}

void XTestFakeMotionEvent_wr(Display *display, int device, int screen_num, int x, int y, unsigned long delay) {
    if (!display) return;
    const bool released = release_grabs(display, false);
    if (xtrap_input) {
        XTRAP_FakeMotionEvent_wr(display, screen_num, x, y, delay);
        restore_grabs(released);
        return;
    }
    if (debug_pointer) rfbLog("calling XTestFakeMotionEvent(%d, %d)  %.4f\n", x, y, dnowx());
    if (use_multipointer && device >= 0) {
        XDevice dev = device_record(device);
        // The coordinates are passed as axes 0 and 1 of the device, and False marks them as
        // absolute positions.
        int axes[2] = {x, y};
        trapped_call(display, [&] { XTestFakeDeviceMotionEvent(display, &dev, False, 0, axes, 2, delay); },
                     true);
    } else {
        XTestFakeMotionEvent(display, screen_num, x, y, delay);
    }
    restore_grabs(released);
}

Bool XTestCompareCurrentCursorWithWindow_wr(Display *display, Window w) {
    if (!display || !xtest_present) return False;
    return XTestCompareCurrentCursorWithWindow(display, w);
}

Bool XTestCompareCursorWithWindow_wr(Display *display, Window w, Cursor cursor) {
    if (!display || !xtest_present) return False;
    return XTestCompareCursorWithWindow(display, w, cursor);
}

Bool XTestQueryExtension_wr(Display *display, int *event_base, int *error_base, int *major, int *minor) {
    if (!display) return False;
    return XTestQueryExtension(display, event_base, error_base, major, minor);
}

Bool XRecordQueryVersion_wr(Display *display, int *major, int *minor) {
    if (!display) return False;
    return XRecordQueryVersion(display, major, minor);
}

Bool XTestDiscard_wr(Display *display) {
    if (!display || !xtest_present) return False;
    return XTestDiscard(display);
}

int XTestGrabControl_wr(Display *display, Bool impervious) {
    if (!display || !xtest_present) return 0;
    // The result just says that the request was made; the server's answer is not checked.
    XTestGrabControl(display, impervious);
    return 1;
}

Bool XETrapQueryExtension_wr(Display *, int *, int *, int *) { return False; }

int XTRAP_GrabControl_wr(Display *, Bool) { return 0; }

int XInputQueryVersion_wr(Display *display, int *major, int *minor) {
    if (!display) return 0;
    int opcode, event, error;
    // Asks for the extension first, so that a server without XInput gives 0 before any XInput 2
    // request is made. major and minor go in as the wanted version and come back as the supported
    // one.
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return 0;
    return XIQueryVersion(display, major, minor) == Success ? 1 : 0;
}

void disable_grabserver(Display *in_dpy, int) {
    if (!in_dpy) return;
    if (debug_grabs) {
        fprintf(stderr, "disable_grabserver/%d %.5f\n", xserver_grabbed, dnowx());
        grab_msg_logged = false;
    }
    bool ok = false;
    // Makes the server go on serving this connection while another client holds XGrabServer.
    // Otherwise a window manager that grabs the server and waits for a button release could wait
    // for an event this program is unable to deliver.
    if (xtest_present && XTestGrabControl_wr(in_dpy, True)) {
        ok = true;
        if (!grab_msg_logged && !raw_fb_str) {
            if (xtrap_input) rfbLog("DEC-XTRAP XGrabServer protection not available, using XTEST.\n");
            else rfbLog("GrabServer control via XTEST.\n");
            grab_msg_logged = true;
        }
    }
    if (!ok && !grab_msg_logged) {
        rfbLog("*********************************************************\n");
        rfbLog("* No XTEST or DEC-XTRAP protection from XGrabServer !!! *\n");
        rfbLog("* DEADLOCK if your window manager calls XGrabServer !!! *\n");
        rfbLog("*********************************************************\n");
    }
    // Without the flush the request could sit in Xlib's buffer while another client grabs the
    // server.
    XFlush_wr(in_dpy);
}

// ---- Connections and queries ----

Display *XOpenDisplay_wr(char *display_name) {
    if (!xauth_raw(1)) return nullptr;
    Display *d = XOpenDisplay(display_name);
    if (!d && !getenv("NO_XAUTHLOCALHOSTNAME")) {
        // Must be read before setenv below, after which the variable exists in any case.
        const bool was_set = getenv("XAUTHLOCALHOSTNAME") != nullptr;
        rfbLog("XOpenDisplay(\"%s\") failed.\n", display_name ? display_name : "");
        rfbLog("Trying again with XAUTHLOCALHOSTNAME=localhost ...\n");
        setenv("XAUTHLOCALHOSTNAME", "localhost", 1);
        d = XOpenDisplay(display_name);
        // The third attempt makes sense just when the variable had a value at first; if it had
        // none, the first attempt already ran without it.
        if (!d && was_set) {
            unsetenv("XAUTHLOCALHOSTNAME");
            rfbLog("XOpenDisplay(\"%s\") failed.\n", display_name ? display_name : "");
            rfbLog("Trying again with unset XAUTHLOCALHOSTNAME ...\n");
            d = XOpenDisplay(display_name);
        }
    }
    // Undone after the last attempt, because each attempt reads the authority file again, and
    // before the result is looked at, so the file goes away on failure too.
    xauth_raw(0);
    // Replaces Xlib's default of ending the process when this connection breaks.
    if (d) XSetIOErrorExitHandler(d, XIOerr_exit, nullptr);
    return d;
}

int XCloseDisplay_wr(Display *display) {
    if (!display) return 0;
    return XCloseDisplay(display);
}

Bool XQueryPointer_wr(Display *display, Window w, Window *root_return, Window *child_return, int *root_x_return,
                      int *root_y_return, int *win_x_return, int *win_y_return, unsigned int *mask_return) {
    if (!display) return False;
    note_x_round_trip();
    Window r, c;
    int rx, ry, wx, wy;
    unsigned int m;
    // Xlib writes through each of these pointers, so results the caller does not want are pointed
    // at locals.
    if (!root_return) root_return = &r;
    if (!child_return) child_return = &c;
    if (!root_x_return) root_x_return = &rx;
    if (!root_y_return) root_y_return = &ry;
    if (!win_x_return) win_x_return = &wx;
    if (!win_y_return) win_y_return = &wy;
    if (!mask_return) mask_return = &m;
    Bool rc = False;
    bool ok = trapped_call(display,
                           [&] {
                               rc = XQueryPointer(display, w, root_return, child_return, root_x_return,
                                                  root_y_return, win_x_return, win_y_return, mask_return);
                           },
                           false);
    if (!ok) return False;
    // False also comes back when the pointer is on another screen; the masks and the last position
    // are then left as they were.
    if (rc) {
        const unsigned int buttons = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;
        display_button_mask = (int)(*mask_return & buttons);
        // The low 8 bits of the state are the modifiers Shift to Mod5; the five buttons sit just
        // above them.
        display_mod_mask = (int)(*mask_return & 0xff);
        // Counts a change of button or position since the previous query. A change of modifiers
        // alone is stored but not counted.
        if (display_button_mask != last_local_button_mask || *root_x_return != last_local_x ||
            *root_y_return != last_local_y) {
            got_local_pointer_input++;
        }
        last_local_button_mask = display_button_mask;
        last_local_mod_mask = display_mod_mask;
        last_local_x = *root_x_return;
        last_local_y = *root_y_return;
    }
    return rc;
}

Bool XIQueryPointer_wr(Display *display, int deviceid, Window win, Window *root_return, Window *child_return,
                       double *root_x_return, double *root_y_return, double *win_x_return, double *win_y_return,
                       XIButtonState *buttons_return, XIModifierState *modifiers_return,
                       XIGroupState *group_return) {
    if (!display) return False;
    Bool rc = False;
    bool ok = trapped_call(display,
                           [&] {
                               rc = XIQueryPointer(display, deviceid, win, root_return, child_return, root_x_return,
                                                   root_y_return, win_x_return, win_y_return, buttons_return,
                                                   modifiers_return, group_return);
                           },
                           false);
    return ok ? rc : False;
}

Bool XIWarpPointer_wr(Display *display, int deviceid, Window src_win, Window dst_win, double src_x, double src_y,
                      unsigned int src_width, unsigned int src_height, double dst_x, double dst_y) {
    if (!display) return False;
    // A warp has no reply, so it must sync for an error such as a missing device to be seen,
    // whereas the query above passes false.
    bool ok = trapped_call(display,
                           [&] {
                               XIWarpPointer(display, deviceid, src_win, dst_win, src_x, src_y, src_width,
                                             src_height, dst_x, dst_y);
                           },
                           true);
    return ok ? True : False;
}

Status XQueryTree_wr(Display *display, Window w, Window *root_return, Window *parent_return,
                     Window **children_return, unsigned int *nchildren_return) {
    if (!display) return 0;
    return XQueryTree(display, w, root_return, parent_return, children_return, nchildren_return);
}

int XFree_wr(void *data) {
    if (!data || !dpy) return 1;
    return XFree(data);
}

int XSelectInput_wr(Display *display, Window w, long event_mask) {
    if (!display || w == None) return 0;
    int rc = 0;
    // Selecting events can fail because the window is gone or another client holds an exclusive
    // mask. Both are trapped and give 0.
    bool ok = trapped_call(display, [&] { rc = XSelectInput(display, w, event_mask); }, true);
    return ok ? rc : 0;
}

KeySym XKeycodeToKeysym_wr(Display *display, KeyCode keycode, int index) {
    if (!display) return NoSymbol;
    // Looks in keyboard group 0 whatever group is active; index is the shift level.
    return XkbKeycodeToKeysym(display, keycode, 0, index);
}

void init_track_keycode_state(void) {
    // Clears the table first, then loads the present state. The first injected key loads it once
    // more through first_key_injection.
    for (int &k : keycode_state) k = 0;
    get_keystate(keycode_state);
}

int guess_bits_per_color(int bits_per_pixel) {
    switch (bits_per_pixel) {
    case 8:
        return 2;
    case 15:
    case 16:
        return 5;
    case 24:
    case 32:
        return 8;
    default: {
        // Splits other depths evenly among three channels, with at least one bit each: 12 gives 4,
        // 30 gives 10 and 2 gives 1. Depth 16 counts as 5 although one channel may have 6.
        int b = bits_per_pixel / 3;
        return b < 1 ? 1 : b;
    }
    }
}

// Deliberately returns to its caller: despite the name, nothing exits here.
void nox11_exit(int) {}
