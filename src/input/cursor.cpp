/*
 * Keeps the table of pointer shapes shown to viewers, decides which one fits the moment, and
 * passes on where the pointer is. setup_cursors_and_push fills the first slots with built-in
 * shapes; store_cursor converts X cursor images into the dynamic slots through pixels2curs.
 * check_x11_pointer drives a pass: it reads the pointer, hands the place to cursor_position, then
 * lets get_which_cursor pick a slot and set_cursor install it. With multiple pointers a client's
 * cursor is painted into the framebuffer, with the pixels beneath saved and put back. Slots are
 * shared between threads under slots_mutex, and must be set up before use.
 */
#include "cursor.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "cleanup.h"
#include "connections.h"
#include "options.h"
#include "pointer.h"
#include "scale.h"
#include "scan.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "util.h"
#include "xwrappers.h"

// Slots up to CURS_PLUS hold built-in shapes, CURS_DYN1 to CURS_DYN16 converted X cursors. Entries
// are null until setup_cursors_and_push has run. A slot owns its text and its rfb cursor, even
// while the screen points at the latter.
cursor_info_t *cursors[CURS_MAX];
// Time of last use in whole seconds. store_cursor recycles the dynamic slot with the smallest
// value, so an unused slot, at 0, goes first.
time_t curs_times[CURS_MAX];
// X serial of the image in a dynamic slot. It counts only while the slot's rfb is set, because 0
// is also the value of an unused slot.
uint32_t curs_index[CURS_MAX];
// Serial and slot of the latest X cursor. A last_index of 0 means there is none yet, and readers
// fall back to CURS_ARROW.
int last_cursor = 0, last_index = 0;

// Held in unscaled coordinates: cursor_position compares them with the position it was given
// before scaling.
int cursor_x = 0, cursor_y = 0;
int show_multiple_cursors = 0;
int alt_arrow_max = 6;
// Until initialize_xfixes sets this, get_exact_cursor asks the server for nothing and repeats the
// last shape.
int xfixes_first_initialized = 0;
// Above 0 when the X cursor may have changed since the last fetch. first_cursor raises it by hand
// to force a fetch.
int got_xfixes_cursor_notify = 0;
double scale_cursor_fac_x = 1.0, scale_cursor_fac_y = 1.0;
int scaling_cursor = 0, scaling_cursor_blend = 1, scaling_cursor_interpolate = 0;

namespace {

// Cursor images are copied several times on their way to the viewers: a
// larger one (an X client may make one of 65535 x 65535) is shown as the
// arrow instead.
constexpr int CURSOR_MAX_SIDE = 1024;

// The slots and their time stamps and serials, changed by the main thread
// and, with -threads, by viewer threads through the pointer hook.  Taken
// before the screen's cursorMutex.
std::mutex slots_mutex;

// A cursor we do not convert is shown as the arrow, also on the passes that
// follow until the X cursor changes again.  The caller holds slots_mutex.
int arrow_instead(int serial) {
    last_cursor = serial;
    last_index = CURS_ARROW;
    return CURS_ARROW;
}

// ---------------------------------------------------------------------------
// Built-in shapes.  Each row is a list of set column ranges ("1-3,7"); rows
// not listed are empty.  A shape without mask rows gets its data grown by
// one pixel in every direction as its mask.

struct art_t {
    // Size and hot spot in pixels. A nonzero reverse gives a black shape with a white edge, zero a
    // white shape with a black edge.
    int w, h, sx, sy, reverse;
    std::vector<const char *> data;
    std::vector<const char *> mask;
};

// Turns row lists into w * h characters, 'x' for set and a blank for clear, the form
// rfbMakeXCursor takes. The row "1-2,4-5" sets columns 1, 2, 4 and 5. Missing rows stay blank and
// surplus ones are ignored.
std::string rows_to_text(int w, int h, const std::vector<const char *> &rows) {
    std::string t((size_t)w * h, ' ');
    for (int r = 0; r < h && r < (int)rows.size(); r++) {
        const char *p = rows[r];
        while (p && *p) {
            char *end = nullptr;
            long a = strtol(p, &end, 10);
            // Without a number there is no progress, so the row ends here instead of looping
            // forever.
            if (end == p) break;
            // A lone number is a range of one: "8" gives a = b = 8.
            long b = a;
            p = end;
            if (*p == '-') {
                b = strtol(p + 1, &end, 10);
                p = end;
            }
            for (long c = a; c <= b; c++) {
                if (c >= 0 && c < w) t[(size_t)r * w + c] = 'x';
            }
            if (*p == ',') p++;
        }
    }
    return t;
}

// Reads d and writes a separate m, so a pixel that was just added does not grow again. One set
// pixel at (3,3) becomes the block from (2,2) to (4,4), and growth past the border is dropped.
std::string grow(const std::string &d, int w, int h) {
    std::string m((size_t)w * h, ' ');
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            if (d[(size_t)y * w + x] != 'x') continue;
            for (int dy = -1; dy <= 1; dy++) {
                for (int dx = -1; dx <= 1; dx++) {
                    const int X = x + dx, Y = y + dy;
                    if (X >= 0 && X < w && Y >= 0 && Y < h) m[(size_t)Y * w + X] = 'x';
                }
            }
        }
    }
    return m;
}

// Lists may be shorter than the art's height: these 15 rows serve an 18-row shape, and the last
// three stay blank.
const std::vector<const char *> big_arrow_data = {"",    "1",   "1-2", "1-3",      "1-4",  "1-5",
                                                  "1-6", "1-7", "1-8", "1-5",      "1-2,4-5", "1,5-6",
                                                  "5-6", "6-7", "6-7"};
const std::vector<const char *> big_arrow_mask = {"0-1", "0-2", "0-3", "0-4",     "0-5",     "0-6",
                                                  "0-7", "0-8", "0-9", "0-9",     "0-6",     "0-2,4-7",
                                                  "0-1,4-7", "5-8", "5-8", "6-7"};
const std::vector<const char *> slant_arrow = {"",    "1-6", "1-5",   "1-4",   "1-5",   "1-2,4-6", "1,5-7",
                                               "6-8", "7-9", "8-10", "9-11", "10-12", "11-13",  "12-13"};
const std::vector<const char *> thin_arrow = {"",  "1-5", "1-4", "1-3", "1-2,4", "1,5", "6", "7",
                                              "8", "9",   "10",  "11",  "12",    "13"};

// The returned reference stays valid for the life of the program, since the shapes are static. The
// arrow number counts from 1: 1, 3 and 5 are the black variants, 2, 4 and 6 the white ones, and a
// number outside 1 to 6 gives the first. A slot without art of its own gets a blank 2 x 2 shape.
const art_t &art_for(int slot, int arrow) {
    static const art_t empty{2, 2, 0, 0, 0, {}, {}};
    static const art_t dot{2, 2, 0, 0, 0, {"", "1"}, {"", "1"}};
    static const art_t arrows[6] = {
        {18, 18, 0, 0, 1, big_arrow_data, big_arrow_mask}, {18, 18, 0, 0, 0, big_arrow_data, big_arrow_mask},
        {16, 16, 0, 0, 1, slant_arrow, {}},                {16, 16, 0, 0, 0, slant_arrow, {}},
        {15, 15, 0, 0, 1, thin_arrow, {}},                 {15, 15, 0, 0, 0, thin_arrow, {}},
    };
    static const art_t warrow{18, 18, 0, 0, 0, big_arrow_data, big_arrow_mask};
    static const art_t root{18, 18, 8, 8, 1,
                            {"", "", "2-4,13-15", "2-5,12-15", "2-6,11-15", "3-7,10-14", "4-13", "5-12", "6-11",
                             "6-11", "5-12", "4-13", "3-7,10-14", "2-6,11-15", "2-5,12-15", "2-4,13-15"},
                            {"", "1-4,13-16", "1-5,12-16", "1-6,11-16", "1-7,10-16", "2-15", "3-14", "4-13",
                             "5-12", "5-12", "4-13", "3-14", "2-15", "1-7,10-16", "1-6,11-16", "1-5,12-16",
                             "1-4,13-16"}};
    static const art_t fleur{16, 16, 8, 8, 1,
                             {"", "8", "7-9", "6-10", "8", "8", "3,8,13", "2-3,8,13-14", "1-15", "2-3,8,13-14",
                              "3,8,13", "8", "8", "6-10", "7-9", "8"},
                             {}};
    static const art_t ibeam{16, 16, 8, 8, 1,
                             {"", "5-7,9-11", "8", "8", "8", "8", "8", "8", "8", "8", "8", "8", "8", "8",
                              "5-7,9-11"},
                             {}};
    static const art_t plus{12, 12, 5, 6, 1,
                            {"", "5-6", "5-6", "5-6", "5-6", "1-10", "1-10", "5-6", "5-6", "5-6", "5-6"},
                            {}};
    switch (slot) {
    case CURS_DOT: return dot;
    case CURS_ARROW: return arrows[(arrow >= 1 && arrow <= 6 ? arrow : 1) - 1];
    case CURS_WARROW: return warrow;
    case CURS_ROOT: return root;
    case CURS_WM: return fleur;
    case CURS_TERM: return ibeam;
    case CURS_PLUS: return plus;
    default: return empty;
    }
}

// ---------------------------------------------------------------------------
// Small helpers.

bool rotate_cursors_now(void) { return rotating && rotating_cursors; }

// Rotates a w x h image of Bpp bytes per pixel from src into dst (which
// has the rotated size); *w and *h become the rotated size.
void rotate_image(unsigned char *dst, const unsigned char *src, int *w, int *h, int Bpp) {
    // The original size is kept because *w and *h change at the end while the loops still need it.
    // src and dst must be separate buffers.
    const int W = *w, H = *h;
    // Row length of the result. Unless rotating_same is set the sides swap: a 16 x 10 image yields
    // rows of 10 pixels.
    const int dw = rotating_same ? W : H;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            int xo = 0, yo = 0;
            rotate_coords(x, y, &xo, &yo, W, H);
            memcpy(dst + ((size_t)yo * dw + xo) * Bpp, src + ((size_t)y * W + x) * Bpp, (size_t)Bpp);
        }
    }
    if (!rotating_same) {
        *w = H;
        *h = W;
    }
}

// w and h are the size before rotation, so this has to come before the caller takes over the
// rotated size.
void rotate_hotspot(int *sx, int *sy, int w, int h) {
    int xo = 0, yo = 0;
    rotate_coords(*sx, *sy, &xo, &yo, w, h);
    *sx = xo;
    *sy = yo;
}

// The copy must come from malloc because free_slot releases it with free.
char *dup_text(const std::string &s) {
    char *p = (char *)malloc(s.size() + 1);
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// dest must be a fresh, zeroed slot: its old data and mask pointers are overwritten, not freed.
void curs_copy(cursor_info_t *dest, const art_t &src) {
    std::string data = rows_to_text(src.w, src.h, src.data);
    std::string mask = src.mask.empty() ? grow(data, src.w, src.h) : rows_to_text(src.w, src.h, src.mask);
    dest->wx = src.w;
    dest->wy = src.h;
    dest->sx = src.sx;
    dest->sy = src.sy;
    dest->reverse = src.reverse;
    if (rotate_cursors_now()) {
        // The copies serve as destination buffers of the right size, as rotation keeps the number
        // of pixels.
        std::string rd = data, rm = mask;
        int w = src.w, h = src.h;
        rotate_hotspot(&dest->sx, &dest->sy, w, h);
        rotate_image((unsigned char *)rd.data(), (const unsigned char *)data.data(), &w, &h, 1);
        // The first rotation may have swapped w and h, and the mask has to start from the original
        // size again.
        w = src.w;
        h = src.h;
        rotate_image((unsigned char *)rm.data(), (const unsigned char *)mask.data(), &w, &h, 1);
        dest->wx = w;
        dest->wy = h;
        data = rd;
        mask = rm;
    }
    dest->data = dup_text(data);
    dest->mask = dup_text(mask);
}

// With no screen yet there is nothing to guard, so a null pointer makes both lock and unlock do
// nothing.
void lock_cursor(rfbScreenInfoPtr s) {
    if (s) pthread_mutex_lock(&s->cursorMutex);
}
void unlock_cursor(rfbScreenInfoPtr s) {
    if (s) pthread_mutex_unlock(&s->cursorMutex);
}

// The screen must not be showing this slot's cursor any more, as it would be left pointing at
// freed memory.
void free_slot(cursor_info_t *ci) {
    if (!ci) return;
    free_rfb_cursor(ci->rfb);
    free(ci->data);
    free(ci->mask);
    free(ci);
}

// Screen pixel format, or the X display's when there is no screen yet.
struct fmt_t {
    // Per channel, the largest value and the number of bits it is shifted left within a pixel.
    int rmax, gmax, bmax, rshift, gshift, bshift;
};
fmt_t screen_format(void) {
    if (screen) {
        const rfbPixelFormat &f = screen->serverFormat;
        return {f.redMax, f.greenMax, f.blueMax, f.redShift, f.greenShift, f.blueShift};
    }
    return {main_red_max, main_green_max, main_blue_max, main_red_shift, main_green_shift, main_blue_shift};
}

// p may be unaligned, hence memcpy for the 2 and 4 byte cases, which use the machine's byte order.
// Sizes other than 1, 2 and 3 write four bytes.
void store_pixel(unsigned char *p, uint32_t v, int Bpp) {
    switch (Bpp) {
    case 1: p[0] = (unsigned char)v; break;
    case 2: {
        uint16_t s = (uint16_t)v;
        memcpy(p, &s, 2);
        break;
    }
    // Three-byte pixels are stored low byte first: 0x112233 becomes 33 22 11.
    case 3:
        p[0] = v & 0xff;
        p[1] = (v >> 8) & 0xff;
        p[2] = (v >> 16) & 0xff;
        break;
    default: memcpy(p, &v, 4); break;
    }
}

// Inverse of store_pixel: what that wrote with the same Bpp comes back, with the unused upper bits
// zero.
uint32_t load_pixel(const unsigned char *p, int Bpp) {
    switch (Bpp) {
    case 1: return p[0];
    case 2: {
        uint16_t s;
        memcpy(&s, p, 2);
        return s;
    }
    case 3: return p[0] | (p[1] << 8) | (p[2] << 16);
    default: {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    }
}

// Display pixel values for black and white, fetched once by pixels2curs. Without a display the
// defaults 0 and 1 stay in use.
unsigned long black_pix = 0, white_pix = 1;
bool got_bw = false;

// An X-style cursor from a built-in shape.
rfbCursorPtr make_builtin(cursor_info_t *ci) {
    // A scaled shape needs in-between tones, so it goes through pixels2curs as full colour pixels.
    // Unscaled, the two-colour X form is enough.
    const bool scaled = scaling_cursor && (scale_cursor_fac_x != 1.0 || scale_cursor_fac_y != 1.0);
    // Before the screen depth is known bpp is 0, and four bytes per pixel are assumed.
    const int Bpp = bpp > 0 ? bpp / 8 : 4;
    if (scaled) {
        std::vector<uint32_t> px((size_t)ci->wx * ci->wy);
        for (size_t i = 0; i < px.size(); i++) {
            const bool d = ci->data[i] == 'x', m = ci->mask[i] == 'x';
            // Opaque ARGB values: data pixels take the foreground colour, the ones set just in the
            // mask form the edge, and the rest are fully transparent.
            if (d) px[i] = ci->reverse ? 0xff000000u : 0xffffffffu;
            else if (m) px[i] = ci->reverse ? 0xffffffffu : 0xff000000u;
            else px[i] = 0;
        }
        return pixels2curs(px.data(), ci->wx, ci->wy, ci->sx, ci->sy, Bpp);
    }
    // The library builds its own bitmaps from the two texts, so data and mask remain the slot's to
    // free.
    rfbCursorPtr c = rfbMakeXCursor(ci->wx, ci->wy, ci->data, ci->mask);
    if (!c) return nullptr;
    c->xhot = (unsigned short)ci->sx;
    c->yhot = (unsigned short)ci->sy;
    if (ci->reverse) {
        c->foreRed = c->foreGreen = c->foreBlue = 0;
        c->backRed = c->backGreen = c->backBlue = 0xffff;
    }
    // Viewers with a colour map need map entries instead of colours, so the shape also gets
    // one-byte pixels holding the display's own black and white entries.
    if (bpp == 8 && indexed_color) {
        unsigned long black = 0, white = 1;
        if (dpy) {
            X_LOCK;
            black = BlackPixel(dpy, scr);
            white = WhitePixel(dpy, scr);
            X_UNLOCK;
        }
        const size_t n = (size_t)ci->wx * ci->wy;
        c->richSource = (unsigned char *)calloc(n, 1);
        // If the allocation failed the loop does not run, and the cursor stays usable in its
        // two-colour form.
        for (size_t i = 0; i < n && c->richSource; i++) {
            if (ci->data[i] == 'x') c->richSource[i] = (unsigned char)(ci->reverse ? black : white);
            else if (ci->mask[i] == 'x') c->richSource[i] = (unsigned char)(ci->reverse ? white : black);
        }
    }
    // The flags stop the library from freeing the cursor when another is installed. The slot keeps
    // it for reuse, and free_rfb_cursor releases it.
    c->cleanup = c->cleanupSource = c->cleanupMask = c->cleanupRichSource = FALSE;
    return c;
}

// The cursor's own scale string wins over the screen's. The screen's is used just when the former
// is null, so an empty cursor string leaves the cursor unscaled on a scaled screen. The result
// must be in place before the shapes are built.
void setup_cursor_scaling(void) {
    scaling_cursor = 0;
    scale_cursor_fac_x = scale_cursor_fac_y = 1.0;
    char *str = scale_cursor_str;
    if (!str && scaling) str = scale_str;
    if (!str || !*str) return;
    int w = 0, h = 0, n = 0;
    char c = 0;
    // Two conversions mean a plain size such as "800x600" with nothing after it. The parser then
    // also needs the display size to work out factors; for other forms it gets 0 and 0.
    if (sscanf(str, "%dx%d%c", &w, &h, &c) == 2) {
        w = wdpy_x > 0 ? wdpy_x : dpy_x;
        h = wdpy_y > 0 ? wdpy_y : dpy_y;
    } else {
        w = h = 0;
    }
    int nomult4 = 0, pad = 0, numer = 0, denom = 0;
    (void)n;
    // The factors, scaling_cursor, the blend flag and the interpolate flag are kept. The remaining
    // outputs are there because the parser wants somewhere to put them.
    parse_scale_string(str, &scale_cursor_fac_x, &scale_cursor_fac_y, &scaling_cursor, &scaling_cursor_blend,
                       &nomult4, &pad, &scaling_cursor_interpolate, &numer, &denom, w, h);
}

// ---------------------------------------------------------------------------
// The chooser's kept state.

int last_choice = -1;
// How many levels below the start window still count as root. -1 means not read yet;
// choose_by_window takes it from a mode such as "X2", and uses 0 when there is no number.
int root_depth = -1;
// Lets one thread at a time walk the window tree in choose_by_window. It is taken before the X
// lock.
pthread_mutex_t chooser_mutex = PTHREAD_MUTEX_INITIALIZER;

// A null mode matches no name, so callers need no check of their own.
bool mode_is(const char *m) { return multiple_cursors_mode && !strcmp(multiple_cursors_mode, m); }

// Detaches the slot's cursor from the screen, which has to happen before that slot may be freed.
void clear_screen_cursor(void) {
    if (screen) rfbSetCursor(screen, nullptr);
}

// Collects the first non-empty window name, resource name and class while
// walking back from the deepest window; caller holds the X lock.
void window_names(const Window *wins, int depth_reached, std::string &name, std::string &res, std::string &cls) {
    // wins[0] is the start window and higher entries lie deeper, so an inner window's name beats
    // that of the window around it. The three strings are filled independently and may come from
    // different windows.
    for (int i = depth_reached; i >= 0; i--) {
        if (name.empty()) {
            char *n = nullptr;
            if (XFetchName(dpy, wins[i], &n) && n) {
                // Names are set by other programs and can be of any length; at most 1023 bytes are
                // kept. An empty name leaves the string empty, and the walk goes on outwards.
                name.assign(n, strnlen(n, 1023));
                XFree(n);
            }
        }
        if (res.empty() || cls.empty()) {
            XClassHint hint{nullptr, nullptr};
            if (XGetClassHint(dpy, wins[i], &hint)) {
                if (res.empty() && hint.res_name && *hint.res_name) res.assign(hint.res_name, strnlen(hint.res_name, 1023));
                if (cls.empty() && hint.res_class && *hint.res_class)
                    cls.assign(hint.res_class, strnlen(hint.res_class, 1023));
                // Both strings belong to the caller after XGetClassHint and are freed whether or
                // not they were used.
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
            }
        }
    }
}

// Follows the pointer down the window tree and picks a shape from where it ends. Kind 0 tells root
// from the rest; kinds 2 and 3 also look at the window's proportions and names. Without a display,
// or when nothing fits, the answer is the arrow.
int choose_by_window(int kind) {
    if (root_depth < 0) {
        int d = 0;
        root_depth = (multiple_cursors_mode && sscanf(multiple_cursors_mode, "X%d", &d) == 1) ? d : 0;
    }
    if (!dpy) return CURS_ARROW;
    Window wins[10];
    int reached = 0;
    std::string name, res, cls;
    int which = CURS_ARROW;

    X_LOCK;
    trapped_xerror = 0;
    // Windows of other programs can vanish between two calls, and Xlib's default handler would end
    // the program on the resulting error. The old handler is put back before the X lock is
    // released.
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    wins[0] = window;
    // Nine rounds at most, so reached ends at 9 or less, the last index of wins. The walk stops
    // early when the XTest comparison matches or there is no child under the pointer.
    for (int d = 0; d <= 8; d++) {
        if (XTestCompareCurrentCursorWithWindow_wr(dpy, wins[d])) break;
        Window r = None, child = None;
        int rx, ry, wx, wy;
        unsigned int m;
        if (!XQueryPointer_wr(dpy, wins[d], &r, &child, &rx, &ry, &wx, &wy, &m) || child == None) break;
        wins[++reached] = child;
    }
    if (kind != 0) window_names(wins, reached, name, res, cls);
    // With root_depth 0 this means the pointer is over the start window itself; with "X2" windows
    // up to two levels down count as well. When subwin is set the start window is not treated as
    // root.
    if (reached <= root_depth && !subwin) {
        which = CURS_ROOT;
    } else if (kind == 2 || kind == 3) {
        Window r;
        int gx, gy;
        unsigned int gw = 0, gh = 0, bw, gd;
        // A window more than ten times as long as it is wide, either way round, is taken for a
        // frame or handle: for 400 x 20, 20 * 10 = 200 is below 400. If the size could not be
        // read, the names decide.
        if (XGetGeometry(dpy, wins[reached], &r, &gx, &gy, &gw, &gh, &bw, &gd) && !trapped_xerror &&
            (gh * 10 < gw || gh > gw * 10)) {
            which = CURS_WM;
        } else {
            // Lowercased in place, so the fragments below match whatever case the program used;
            // "onsole" fits both "console" and "konsole".
            lowercase(res.data());
            lowercase(cls.data());
            for (const char *w : {"term", "text", "onsole", "cmdtool", "shelltool"}) {
                if (res.find(w) != std::string::npos || cls.find(w) != std::string::npos) which = CURS_TERM;
            }
        }
    }
    // Errors arrive late. The sync brings in those still on their way while the trap is set;
    // without it they would reach the restored handler.
    XSync(dpy, False);
    XSetErrorHandler(old);
    trapped_xerror = 0;
    X_UNLOCK;
    return which;
}

// Installs without comparing to the last choice. That matters after the slots were rebuilt, when
// the same slot number holds a new cursor.
void install_now(int which) {
    last_choice = which;
    set_rfb_cursor(which);
}

// The result can be null even for a valid client, so callers test it before use.
ClientData *client_data(rfbClientPtr cl) { return cl ? (ClientData *)cl->clientData : nullptr; }

// A return inside f just moves on to the next client. The iterator must be released at the end, so
// f must not leave the loop by other means such as an exception. A null screen visits no one.
template <class F> void for_each_client(rfbScreenInfoPtr s, F f) {
    if (!s) return;
    rfbClientIteratorPtr it = rfbGetClientIterator(s);
    rfbClientPtr cl;
    while ((cl = rfbClientIteratorNext(it))) f(cl);
    rfbReleaseClientIterator(it);
}

// Separate counters, so that sampling the clients' pointers does not disturb the rhythm for the
// main pointer.
int clip_skip_core = 0, clip_skip_client = 0;

// Clip rule: an outside sample is passed on only every fourth time.
bool skip_outside_clip(int x, int y, int *counter) {
    if (!clipshift) return false;
    if (x >= 0 && x < dpy_x && y >= 0 && y < dpy_y) return false;
    // The count is tested before it goes up: the first outside sample passes, the next three are
    // held back, the fifth passes. Samples inside the area do not advance it.
    const bool pass = (*counter % 4) == 0;
    (*counter)++;
    if (!pass && debug_pointer) rfbLog("Skipping cursor_position() outside our clipshift\n");
    return !pass;
}

// The clipped rectangle of a client's drawn cursor at (x, y).
bool cursor_rect(rfbClientPtr cl, int x, int y, int *x1, int *y1, int *x2, int *y2) {
    // Saving, drawing and restoring all take their rectangle from here, so the same position and
    // cursor give the same area each time. x2 and y2 are exclusive. False means there is nothing
    // to paint, and the outputs are then not to be used.
    ClientData *cd = client_data(cl);
    if (!cd || !cd->cursor || !screen) return false;
    rfbCursorPtr c = cd->cursor;
    *x1 = x - c->xhot;
    *y1 = y - c->yhot;
    *x2 = *x1 + c->width;
    *y2 = *y1 + c->height;
    if (*x1 < 0) *x1 = 0;
    if (*y1 < 0) *y1 = 0;
    if (*x2 > screen->width - 1) *x2 = screen->width - 1;
    if (*y2 > screen->height - 1) *y2 = screen->height - 1;
    return *x1 < *x2 && *y1 < *y2;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shapes.

void free_rfb_cursor(rfbCursorPtr c) {
    // Frees the parts and the structure whatever the cleanup flags say. Parts that were never made
    // are null, which free accepts. The caller makes sure the screen no longer uses the cursor.
    if (!c) return;
    free(c->richSource);
    free(c->alphaSource);
    free(c->source);
    free(c->mask);
    free(c);
}

// Rebuilds the whole table, so options such as arrow, scaling or rotation take effect. Dynamic
// slots come out empty and refill as X cursors are stored.
void setup_cursors_and_push(void) {
    InputHold hold;  // the pointer hook reads the slots under it
    if (verbose || use_threads) rfbLog("setting up %d cursors...\n", CURS_MAX);
    // The screen may still point at a slot's cursor, so it is detached before the slots are freed
    // below.
    clear_screen_cursor();
    std::unique_lock<std::mutex> slots(slots_mutex);
    lock_cursor(screen);
    for (int i = 0; i < CURS_MAX; i++) {
        free_slot(cursors[i]);
        cursors[i] = (cursor_info_t *)calloc(1, sizeof(cursor_info_t));
        curs_times[i] = 0;
        curs_index[i] = 0;
    }
    last_cursor = last_index = 0;
    if (alt_arrow < 1 || alt_arrow > alt_arrow_max) alt_arrow = 1;
    // make_builtin reads the scale factors, so they have to be known before the loop that builds
    // the shapes.
    setup_cursor_scaling();
    for (int i = 0; i <= CURS_PLUS; i++) {
        curs_copy(cursors[i], art_for(i, alt_arrow));
        cursors[i]->rfb = make_builtin(cursors[i]);
    }
    unlock_cursor(screen);
    // Released before first_cursor, which ends in set_rfb_cursor. That takes slots_mutex again,
    // and a std::mutex locked twice by one thread would hang.
    slots.unlock();
    if (verbose) rfbLog("  done.\n");
    rfbLog("\n");
    first_cursor();
}

// The one way a slot reaches the screen. A slot that is out of range or has no cursor, such as a
// dynamic one not yet filled, is logged and the present cursor stays.
void set_rfb_cursor(int which) {
    if (!show_cursor || !screen) return;
    // A viewer thread's store_cursor must not free the slot's cursor while
    // it is being installed.
    std::lock_guard<std::mutex> slots(slots_mutex);
    if (which < 0 || which >= CURS_MAX || !cursors[which] || !cursors[which]->rfb) {
        rfbLog("non-existent cursor: which=%d\n", which);
        return;
    }
    rfbSetCursor(screen, cursors[which]->rfb);
}

// Installs a blank 2 x 2 shape, so viewers do get a cursor, unlike clear_screen_cursor, which
// leaves the screen with none.
void set_no_cursor(void) { set_rfb_cursor(CURS_EMPTY); }
void set_warrow_cursor(void) { set_rfb_cursor(CURS_WARROW); }

// A mask of 0 cancels the notifications. The flag is set in both cases: it says the request was
// made, not that events will come.
void initialize_xfixes(void) {
    if (!xfixes_present || !dpy) return;
    X_LOCK;
    XFixesSelectCursorInput(dpy, rootwin, use_xfixes ? XFixesDisplayCursorNotifyMask : 0);
    X_UNLOCK;
    xfixes_first_initialized = 1;
}

// Fetches the real X cursor image, but not more than once per change notice, since the image has
// to travel from the server. Without a new notice the slot found last is returned again.
int get_exact_cursor(void) {
    const int last = last_index ? last_index : CURS_ARROW;
    if (!xfixes_present || !dpy) return CURS_ARROW;
    if (!xfixes_first_initialized) return last;
    X_LOCK;
    if (!got_xfixes_cursor_notify) {
        XEvent ev;
        // Extension events are numbered from a base the server assigns. This takes one waiting
        // notice from the queue, if there is one.
        if (XCheckTypedEvent(dpy, xfixes_base_event_type + XFixesCursorNotify, &ev)) got_xfixes_cursor_notify++;
    }
    if (!got_xfixes_cursor_notify) {
        X_UNLOCK;
        return last;
    }
    // Cleared before the fetch, so a change noted afterwards leads to another fetch on the next
    // pass.
    got_xfixes_cursor_notify = 0;
    XFixesCursorImage *img = XFixesGetCursorImage(dpy);
    X_UNLOCK;
    // The fetch can fail (the server went away, a grab): keep the last shape.
    if (!img || !img->pixels || img->width == 0 || img->height == 0 || img->width > CURSOR_MAX_SIDE ||
        img->height > CURSOR_MAX_SIDE) {
        // Tells a real image that is too large from a failed fetch. The former is remembered by
        // serial and shown as the arrow; the latter changes nothing.
        const bool huge = img && img->pixels && img->width && img->height;
        const int serial = huge ? (int)img->cursor_serial : 0;
        if (img) {
            X_LOCK;
            XFree(img);
            X_UNLOCK;
        }
        if (!huge) return last;
        std::lock_guard<std::mutex> slots(slots_mutex);
        return arrow_instead(serial);
    }
    std::vector<uint32_t> px((size_t)img->width * img->height);
    // XFixes delivers each 32-bit pixel in an unsigned long, eight bytes wide on many 64-bit
    // systems, so a plain block copy would not do.
    for (size_t i = 0; i < px.size(); i++) px[i] = (uint32_t)img->pixels[i];
    const int which = store_cursor((int)img->cursor_serial, px.data(), img->width, img->height, 32, img->xhot,
                                   img->yhot);
    X_LOCK;
    XFree(img);
    X_UNLOCK;
    return which;
}

// Returns the slot for an X cursor, converting the image only if its serial is not in the table
// yet. Otherwise it recycles the least recently used dynamic slot, sparing the one on screen. The
// data is copied, so the caller may free it on return.
int store_cursor(int serial, uint32_t *data, int w, int h, int cbpp, int xhot, int yhot) {
    (void)cbpp;
    if (!data || w <= 0 || h <= 0) return last_index ? last_index : CURS_ARROW;
    std::lock_guard<std::mutex> slots(slots_mutex);
    if (w > CURSOR_MAX_SIDE || h > CURSOR_MAX_SIDE) return arrow_instead(serial);
    lock_cursor(screen);  // the screen's cursor stays put while it is compared and freed
    rfbCursorPtr on_screen = screen ? screen->cursor : nullptr;
    auto is_shown = [&](int i) { return cursors[i] && cursors[i]->rfb && cursors[i]->rfb == on_screen; };
    // The starting candidate must not be the shown slot either, as the loop only ever replaces it
    // by something older.
    int cand = is_shown(CURS_DYN1) ? CURS_DYN1 + 1 : CURS_DYN1;
    for (int i = CURS_DYN1; i <= CURS_DYN16; i++) {
        if (!cursors[i]) continue;
        // The rfb test matters: an empty slot has serial 0, and a slot whose conversion failed
        // still carries its old serial.
        if (cursors[i]->rfb && curs_index[i] == (uint32_t)serial) {
            curs_times[i] = time(nullptr);
            last_cursor = serial;
            last_index = i;
            unlock_cursor(screen);
            return i;
        }
        // With times 50, 0 and 70 in slots not shown, the one at 0 is chosen. On equal times the
        // earlier candidate stays.
        if (!is_shown(i) && curs_times[i] < curs_times[cand]) cand = i;
    }
    if (!cursors[cand]) {
        unlock_cursor(screen);
        return last_index ? last_index : CURS_ARROW;
    }
    // Freed under the cursor lock, then set to null so nothing can pick up the old pointer. The
    // slow conversion below runs with just slots_mutex held.
    free_rfb_cursor(cursors[cand]->rfb);
    cursors[cand]->rfb = nullptr;
    unlock_cursor(screen);

    std::vector<uint32_t> px(data, data + (size_t)w * h);
    if (rotate_cursors_now()) {
        std::vector<uint32_t> tmp(px);
        int rw = w, rh = h;
        // The hot spot is turned using the original w and h, which are replaced a few lines down.
        rotate_hotspot(&xhot, &yhot, w, h);
        rotate_image((unsigned char *)px.data(), (const unsigned char *)tmp.data(), &rw, &rh, 4);
        w = rw;
        h = rh;
    }
    const int Bpp = bpp > 0 ? bpp / 8 : 4;
    cursors[cand]->rfb = pixels2curs(px.data(), w, h, xhot, yhot, Bpp);
    if (!cursors[cand]->rfb) return arrow_instead(serial);  // too large once scaled, or out of memory
    // This is the size after rotation but before scaling; pixels2curs scales its own copies of the
    // numbers.
    cursors[cand]->wx = w;
    cursors[cand]->wy = h;
    cursors[cand]->sx = xhot;
    cursors[cand]->sy = yhot;
    // Recorded after the conversion succeeded, so a serial is matched only when there is a cursor
    // to go with it.
    curs_index[cand] = (uint32_t)serial;
    curs_times[cand] = time(nullptr);
    last_cursor = serial;
    last_index = cand;
    return cand;
}

// Builds a colour cursor from w x h pixels with alpha in the top byte, then red, green and blue.
// The source pixels are not changed, and the caller owns the result. Null comes back for bad
// sizes, a scaled size of zero or above the limit, and lack of memory.
rfbCursorPtr pixels2curs(uint32_t *pixels, int w, int h, int xhot, int yhot, int Bpp) {
    if (!pixels || w <= 0 || h <= 0) return nullptr;
    if (!got_bw && dpy) {
        X_LOCK;
        black_pix = BlackPixel(dpy, scr);
        white_pix = WhitePixel(dpy, scr);
        X_UNLOCK;
        got_bw = true;
    }
    // With the 8to24 framebuffer in use, the cursor takes four-byte pixels even though the
    // display's own are narrower.
    if (cmap8to24 && cmap8to24_fb && Bpp <= 2 && depth <= 16) Bpp = 4;

    std::vector<uint32_t> scaled;
    if (scaling_cursor && (scale_cursor_fac_x != 1.0 || scale_cursor_fac_y != 1.0)) {
        const int nw = scale_round(w, scale_cursor_fac_x), nh = scale_round(h, scale_cursor_fac_y);
        if (nw <= 0 || nh <= 0 || nw > CURSOR_MAX_SIDE || nh > CURSOR_MAX_SIDE) return nullptr;
        scaled.assign((size_t)nw * nh, 0);
        scale_rect(scale_cursor_fac_x, scale_cursor_fac_y, scaling_cursor_blend, scaling_cursor_interpolate, 4,
                   (char *)pixels, w * 4, (char *)scaled.data(), nw * 4, w, h, nw, nh, 0, 0, w, h, 0);
        // From here on pixels points into scaled, which is why that vector is declared outside
        // this block. Hot spot and size change along with it.
        pixels = scaled.data();
        xhot = scale_round(xhot, scale_cursor_fac_x);
        yhot = scale_round(yhot, scale_cursor_fac_y);
        w = nw;
        h = nh;
    }
    const size_t n = (size_t)w * h;

    int hist[256] = {};
    int n_alpha = 0, n_opaque = 0;
    for (size_t i = 0; i < n; i++) {
        const int a = (pixels[i] >> 24) & 0xff;
        hist[a]++;
        if (a > 0) n_alpha++;
        if (a >= alpha_threshold) n_opaque++;
    }
    int cut = alpha_threshold;
    // A faint cursor could lose most of its shape at the fixed threshold, so the cut is lowered
    // until enough pixels are in. Say alpha_frac is 0.5 and 100 pixels are not fully transparent:
    // 10 at alpha 250, 60 at 100, 30 at 20, with a threshold of 240. Since 10 is below 50, the sum
    // runs down from 255, reaches 10 at 250 and 70 at 100, and cut becomes 100.
    if (n_opaque < n_alpha * alpha_frac) {
        const double want = n_alpha * alpha_frac;
        int sum = 0;
        cut = 0;
        for (int a = 255; a >= 0; a--) {
            sum += hist[a];
            if (sum >= want) {
                cut = a;
                break;
            }
        }
    }
    const fmt_t f = screen_format();
    // Alpha is put inside the pixel only when it has four bytes; narrower pixels have no spare
    // byte for it.
    const bool blend = alpha_blend && Bpp == 4;
    // Alpha goes into the top byte, unless a colour channel already sits there; then it takes the
    // lowest.
    const int alpha_shift = (f.rshift == 24 || f.gshift == 24 || f.bshift == 24) ? 0 : 24;

    std::string shape(n, ' ');
    unsigned char *rich = (unsigned char *)calloc(n, (size_t)Bpp);
    unsigned char *alpha = (unsigned char *)calloc(n, 1);
    if (!rich || !alpha) {
        free(rich);
        free(alpha);
        return nullptr;
    }
    for (size_t i = 0; i < n; i++) {
        const uint32_t p = pixels[i];
        const int a = (p >> 24) & 0xff;
        int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        // This decides the on/off mask for viewers and drawing without alpha. The alpha plane is
        // kept apart from it.
        if (a >= cut) shape[i] = 'x';
        // Undoes colours that were multiplied by their alpha: 64 at alpha 128 becomes 64 * 255 /
        // 128 = 127. Values above 255 are cut off, and a = 0 is left out, as it would divide by
        // zero.
        if (alpha_remove && a > 0) {
            r = nmin(255, r * 255 / a);
            g = nmin(255, g * 255 / a);
            b = nmin(255, b * 255 / a);
        }
        uint32_t v;
        if (indexed_color) {
            // The three channels add up to 765 at most, so the split lies near the middle: grey
            // 127 sums to 381 and turns black, grey 128 sums to 384 and turns white.
            v = (uint32_t)(r + g + b < 384 ? black_pix : white_pix);
        } else {
            // Each channel is brought from 0..255 to its own range before shifting: 200 with a
            // maximum of 31 gives 200 * 31 / 255 = 24.
            v = ((uint32_t)(r * f.rmax / 255) << f.rshift) | ((uint32_t)(g * f.gmax / 255) << f.gshift) |
                ((uint32_t)(b * f.bmax / 255) << f.bshift);
            if (blend) v |= (uint32_t)a << alpha_shift;
        }
        store_pixel(rich + i * Bpp, v, Bpp);
        alpha[i] = (unsigned char)a;
    }
    // The one shape serves as bitmap and mask. The bitmap is dropped again below, since richSource
    // carries the real colours.
    rfbCursorPtr c = rfbMakeXCursor(w, h, shape.data(), shape.data());
    if (!c) {
        free(rich);
        free(alpha);
        return nullptr;
    }
    c->xhot = (unsigned short)nfix(xhot, w);
    c->yhot = (unsigned short)nfix(yhot, h);
    c->foreRed = c->foreGreen = c->foreBlue = 0;
    c->backRed = c->backGreen = c->backBlue = 0;
    free(c->source);
    c->source = nullptr;
    c->richSource = rich;
    // Either the cursor takes over the alpha plane or it is freed here, so it has one owner in
    // both cases.
    if (blend && !indexed_color) {
        c->alphaSource = alpha;
        c->alphaPreMultiplied = TRUE;
    } else {
        free(alpha);
    }
    c->cleanup = c->cleanupSource = c->cleanupMask = c->cleanupRichSource = FALSE;
    return c;
}

// A nonzero mode asks for the slot, 0 for the X serial of the latest cursor.
int get_cursor_serial(int mode) { return mode ? last_index : last_cursor; }

// ---------------------------------------------------------------------------
// Choice and modes.

int known_cursors_mode(char *s) {
    if (!s) return 0;
    static const char *const modes[] = {"default", "arrow", "some", "most", "none"};
    for (const char *m : modes) {
        if (!strcmp(s, m)) return 1;
    }
    // "X" may be followed by a depth, as in "X2", so the first letter is enough.
    return s[0] == 'X';
}

// Settles the mode string and the flags that follow from it. The string must be heap memory,
// because it is freed and replaced here.
void initialize_cursors_mode(void) {
    InputHold hold;  // the pointer hook reads the mode under it
    if (!multiple_cursors_mode || !known_cursors_mode(multiple_cursors_mode)) {
        rfbLog("unknown cursors mode: %s\n", multiple_cursors_mode ? multiple_cursors_mode : "(null)");
        rfbLog("resetting cursors mode to \"default\"\n");
        free(multiple_cursors_mode);
        multiple_cursors_mode = strdup("default");
    }
    // With show_cursor at 0, set_rfb_cursor refuses later installs too, so the cursor stays away.
    if (mode_is("none")) {
        show_cursor = 0;
        show_multiple_cursors = 0;
        clear_screen_cursor();
        set_cursor_was_changed(screen);
        return;
    }
    show_multiple_cursors = 0;
    if (!show_cursor) {
        clear_screen_cursor();
    } else {
        // "default" is rewritten as "X", so later tests need to know one name for it.
        if (mode_is("default")) {
            free(multiple_cursors_mode);
            multiple_cursors_mode = strdup("X");
        }
        // These modes choose anew on each pass, so nothing is installed yet. "arrow" has a fixed
        // answer and is installed at once.
        if (multiple_cursors_mode[0] == 'X' || mode_is("some") || mode_is("most")) {
            show_multiple_cursors = 1;
        } else if (mode_is("arrow")) {
            install_now(CURS_ARROW);
        }
    }
    set_cursor_was_changed(screen);
}

// Returns a slot, or -1 for "keep the present one", which set_cursor and first_cursor replace by
// the last choice.
int get_which_cursor(void) {
    if (!show_multiple_cursors) return CURS_ARROW;
    // While a button is held the shape stays put, unless changes during a drag were asked for.
    if (button_mask && !cursor_drag_changes) return -1;
    if (mode_is("arrow")) return CURS_ARROW;
    int kind = 0;
    if (mode_is("some")) {
        kind = 2;
    } else if (mode_is("most")) {
        if (rawfb_vnc_reflect) return last_index ? last_index : CURS_ARROW;
        // The real cursor image is the better source. Guessing from the window under the pointer
        // is the fallback when XFIXES is missing or switched off.
        if (xfixes_present && use_xfixes) return get_exact_cursor();
        kind = 3;
    } else if (!multiple_cursors_mode || multiple_cursors_mode[0] != 'X') {
        return CURS_ARROW;
    }
    if (rawfb_vnc_reflect) return last_index ? last_index : CURS_ARROW;
    pthread_mutex_lock(&chooser_mutex);
    const int which = choose_by_window(kind);
    pthread_mutex_unlock(&chooser_mutex);
    return which;
}

// Installs a slot if it differs from the last choice and returns 1 when it did. Comparing,
// installing and remembering happen under one lock, so two threads cannot leave last_choice out of
// step with the screen.
int set_cursor(int x, int y, int which) {
    (void)x;
    (void)y;
    // The pointer hook reaches this from client threads with -threads.
    static pthread_mutex_t choice_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&choice_mutex);
    // -1 turns into the last choice, which then compares equal and installs nothing. With no
    // choice made yet it stays -1, and nothing happens either.
    if (which < 0) which = last_choice;
    int ret = 0;
    if (which >= 0 && (last_choice == -1 || which != last_choice)) {
        set_rfb_cursor(which);
        ret = 1;
    }
    if (which >= 0) last_choice = which;
    pthread_mutex_unlock(&choice_mutex);
    return ret;
}

void first_cursor(void) {
    if (!screen) return;
    if (show_cursor) {
        // Pretends a change notice came in, so an exact cursor is fetched now instead of at the
        // next change.
        got_xfixes_cursor_notify++;
        int which = get_which_cursor();
        // A button held at this moment gives -1, yet the screen needs some cursor, so the last
        // choice or the arrow is taken.
        if (which < 0) which = last_choice >= 0 ? last_choice : CURS_ARROW;
        install_now(which);
        set_cursor_was_changed(screen);
    } else {
        clear_screen_cursor();
    }
}

// Marks the shape as due for sending again to each client, under the lock that guards the screen's
// cursor.
void set_cursor_was_changed(rfbScreenInfoPtr s) {
    if (!s) return;
    lock_cursor(s);
    for_each_client(s, [](rfbClientPtr cl) { cl->cursorWasChanged = TRUE; });
    unlock_cursor(s);
}

// Switches the clients to a cursor drawn into the picture. What each had enabled is noted in its
// record, so restore_cursor_shape_updates can bring it back.
void disable_cursor_shape_updates(rfbScreenInfoPtr s) {
    if (!s || unixpw_in_progress) return;
    for_each_client(s, [](rfbClientPtr cl) {
        ClientData *cd = client_data(cl);
        if (cl->enableCursorShapeUpdates) {
            if (cd) cd->had_cursor_shape_updates = 1;
            if (debug_pointer) rfbLog("%s disable HCSU\n", cl->host);
        }
        if (cl->enableCursorPosUpdates) {
            if (cd) cd->had_cursor_pos_updates = 1;
            if (debug_pointer) rfbLog("%s disable HCPU\n", cl->host);
        }
        cl->enableCursorShapeUpdates = FALSE;
        cl->enableCursorPosUpdates = FALSE;
        cl->cursorWasChanged = FALSE;
    });
}

// Turns on again just what a client had before; one that never asked for these updates is left
// alone. Marking the cursor as changed makes the shape go out anew.
void restore_cursor_shape_updates(rfbScreenInfoPtr s) {
    for_each_client(s, [](rfbClientPtr cl) {
        ClientData *cd = client_data(cl);
        if (!cd) return;
        bool changed = false;
        if (cd->had_cursor_shape_updates) {
            rfbLog("restoring enableCursorShapeUpdates for client 0x%lx\n", (unsigned long)(uintptr_t)cl);
            cl->enableCursorShapeUpdates = TRUE;
            changed = true;
        }
        if (cd->had_cursor_pos_updates) {
            rfbLog("restoring enableCursorPosUpdates for client 0x%lx\n", (unsigned long)(uintptr_t)cl);
            cl->enableCursorPosUpdates = TRUE;
            changed = true;
        }
        if (changed) cl->cursorWasChanged = TRUE;
    });
}

// This and the next two count clients by flag. For a null screen the answer is 0, as no client is
// visited.
int cursor_noshape_updates_clients(rfbScreenInfoPtr s) {
    int n = 0;
    for_each_client(s, [&](rfbClientPtr cl) { n += cl->enableCursorShapeUpdates ? 0 : 1; });
    return n;
}

int cursor_shape_updates_clients(rfbScreenInfoPtr s) {
    int n = 0;
    for_each_client(s, [&](rfbClientPtr cl) { n += cl->enableCursorShapeUpdates ? 1 : 0; });
    return n;
}

int cursor_pos_updates_clients(rfbScreenInfoPtr s) {
    int n = 0;
    for_each_client(s, [&](rfbClientPtr cl) { n += cl->enableCursorPosUpdates ? 1 : 0; });
    return n;
}

// ---------------------------------------------------------------------------
// Position and drawn cursors.

int check_x11_pointer(void) {
    // Reads the pointer from the X server once per call and returns 1 when a different shape was
    // installed. Nothing is done during a login prompt or without a display.
    if (unixpw_in_progress) return 0;
    if (raw_fb && !dpy) return 0;
    if (!dpy) return 0;

    if (use_multipointer && screen) {
        // Each record is used while the iterator stands on it: that keeps a
        // leaving viewer's thread from freeing it meanwhile.
        for_each_client(screen, [&](rfbClientPtr cl) {
            ClientData *cd = client_data(cl);
            if (!cd) return;
            Window r, c;
            double rx, ry, wx, wy;
            XIButtonState bs{};
            XIModifierState ms{};
            XIGroupState gs{};
            X_LOCK;
            Bool ok = XIQueryPointer_wr(dpy, cd->ptr_id, rootwin, &r, &c, &rx, &ry, &wx, &wy, &bs, &ms, &gs);
            X_UNLOCK;
            // The button mask is allocated by the library and is ours to free, also when the query
            // reports failure. bs starts zeroed so that the test holds if nothing was filled in.
            if (bs.mask) free(bs.mask);
            if (!ok) return;
            if (debug_pointer) rfbLog("XIQueryPointer:     x:%4f, y:%4f)\n", rx, ry);
            // From root window to framebuffer coordinates: with rx 500, off_x 100 and coff_x 50
            // the result is 350.
            const int x = (int)(rx - off_x - coff_x), y = (int)(ry - off_y - coff_y);
            if (skip_outside_clip(x, y, &clip_skip_client)) return;
            INPUT_LOCK;
            cursor_position(x, y, cl);
            INPUT_UNLOCK;
        });
    }

    Window r, c;
    int rx, ry, wx, wy;
    unsigned int mask;
    X_LOCK;
    Bool ok = XQueryPointer_wr(dpy, rootwin, &r, &c, &rx, &ry, &wx, &wy, &mask);
    X_UNLOCK;
    if (!ok) return 0;
    // Kept between calls so the debug log gets a line only when the pointer has moved.
    static int logged_x = -1, logged_y = -1;
    if (debug_pointer && (rx != logged_x || ry != logged_y)) {
        rfbLog("XQueryPointer:     x:%4d, y:%4d)\n", rx, ry);
        logged_x = rx;
        logged_y = ry;
    }
    const int x = rx - off_x - coff_x, y = ry - off_y - coff_y;
    // A skipped sample leaves both position and shape as they were.
    if (skip_outside_clip(x, y, &clip_skip_core)) return 0;
    cursor_position(x, y, nullptr);
    return set_cursor(x, y, get_which_cursor());
}

// Without a client this moves the screen's shared pointer position. With one, it redraws that
// client's own cursor in the framebuffer, which needs use_multipointer.
void cursor_position(int x, int y, rfbClientPtr client) {
    if (!screen) return;
    const int ux = x, uy = y;
    if (scaling && dpy_x > 0 && dpy_y > 0) {
        // With dpy_x 1000 and scaled_x 500, x = 300 becomes 150.
        x = nfix((int)((double)x / dpy_x * scaled_x), scaled_x);
        y = nfix((int)((double)y / dpy_y * scaled_y), scaled_y);
    }
    if (clipshift) {
        if (x < 0) x = 0;
        if (y < 0) y = 0;
        if (x >= dpy_x) x = dpy_x - 1;
        if (y >= dpy_y) y = dpy_y - 1;
    }
    if (client) {
        ClientData *cd = client_data(client);
        if (!cd || !use_multipointer) return;
        // This client's cursor is about to be painted into the picture, so its viewer must not
        // draw a second one. The earlier settings are noted first for a later restore.
        if (client->enableCursorShapeUpdates) {
            cd->had_cursor_shape_updates = 1;
            if (debug_pointer) rfbLog("%s disable HCSU\n", client->host);
        }
        if (client->enableCursorPosUpdates) {
            cd->had_cursor_pos_updates = 1;
            if (debug_pointer) rfbLog("%s disable HCPU\n", client->host);
        }
        client->enableCursorShapeUpdates = FALSE;
        client->enableCursorPosUpdates = FALSE;
        client->cursorWasChanged = FALSE;
        // The order matters: put back the old background, save the new one, then draw. Saving
        // first would store bits of the old cursor where the two places overlap and leave a trail.
        // Negative saved values mean there is nothing to put back yet.
        if (cd->cursor_x_saved >= 0 && cd->cursor_y_saved >= 0) restore_under_cursor_buffer(client);
        cd->cursor_x = x;
        cd->cursor_y = y;
        save_under_cursor_buffer(client);
        cd->cursor_x_saved = x;
        cd->cursor_y_saved = y;
        draw_cursor(client);
        if (debug_pointer) rfbLog("cursor_position: set client pos x=%3d y=%d\n", x, y);
        return;
    }
    if (debug_pointer) rfbLog("cursor_position: set screen pos x=%3d y=%d\n", x, y);
    if (x == screen->cursorX && y == screen->cursorY) return;
    lock_cursor(screen);
    screen->cursorX = x;
    screen->cursorY = y;
    unlock_cursor(screen);

    int count = 0;
    for_each_client(screen, [&](rfbClientPtr cl) {
        if (!cl->enableCursorPosUpdates || !cursor_pos_updates) return;
        // The viewer that moves the pointer already knows where it is, so its own position is not
        // echoed. A different place means a program moved the pointer, and then this viewer is
        // told as well.
        if (cl == last_pointer_client) {
            if (cursor_x == ux && cursor_y == uy) {
                cl->cursorWasMoved = FALSE;
                return;
            }
            if (debug_pointer) rfbLog("cursor_position: warp detected dx=%3d dy=%3d\n", cursor_x - x, cursor_y - y);
        }
        cl->cursorWasMoved = TRUE;
        count++;
    });
    if (debug_pointer && count) rfbLog("cursor_position: sent position x=%3d y=%3d to %d clients\n", x, y, count);
}

void save_under_cursor_buffer(rfbClientPtr cl) {
    ClientData *cd = client_data(cl);
    int x1, y1, x2, y2;
    if (!cd || !cursor_rect(cl, cd->cursor_x, cd->cursor_y, &x1, &y1, &x2, &y2)) return;
    const int Bpp = screen->serverFormat.bitsPerPixel / 8;
    // Sized for the whole cursor, so a rectangle clipped at an edge always fits. The buffer grows
    // when needed and is otherwise reused.
    const int need = cd->cursor->width * cd->cursor->height * Bpp;
    LOCK(cl->updateMutex);
    if (cd->under_cursor_buffer_len < need) {
        unsigned char *p = (unsigned char *)realloc(cd->under_cursor_buffer, (size_t)need);
        if (!p) {
            UNLOCK(cl->updateMutex);
            return;
        }
        cd->under_cursor_buffer = p;
        cd->under_cursor_buffer_len = need;
    }
    // Rows are packed at the clipped width. restore_under_cursor_buffer works out the same length,
    // so the client's cursor must not change size or hot spot in between.
    const int rowlen = (x2 - x1) * Bpp;
    for (int y = y1; y < y2; y++) {
        memcpy(cd->under_cursor_buffer + (size_t)(y - y1) * rowlen,
               screen->frameBuffer + (size_t)y * screen->paddedWidthInBytes + (size_t)x1 * Bpp, (size_t)rowlen);
    }
    UNLOCK(cl->updateMutex);
}

void draw_cursor(rfbClientPtr cl) {
    ClientData *cd = client_data(cl);
    int x1, y1, x2, y2;
    if (!cd || !cursor_rect(cl, cd->cursor_x, cd->cursor_y, &x1, &y1, &x2, &y2)) return;
    rfbCursorPtr c = cd->cursor;
    if (!c->richSource) return;
    const int Bpp = screen->serverFormat.bitsPerPixel / 8;
    const rfbPixelFormat &f = screen->serverFormat;
    // The unclipped corner, which may lie off screen. With cursor_x 2 and xhot 8, ox is -6, so
    // screen column 0 correctly reads cursor column 6.
    const int ox = cd->cursor_x - c->xhot, oy = cd->cursor_y - c->yhot;
    // Mask rows are padded to whole bytes: a width of 18 takes (18 + 7) / 8 = 3.
    const int mask_row = (c->width + 7) / 8;
    lock_cursor(screen);
    for (int y = y1; y < y2; y++) {
        for (int x = x1; x < x2; x++) {
            const int cx = x - ox, cy = y - oy;
            unsigned char *fb = (unsigned char *)screen->frameBuffer + (size_t)y * screen->paddedWidthInBytes +
                                (size_t)x * Bpp;
            const unsigned char *src = c->richSource + ((size_t)cy * c->width + cx) * Bpp;
            if (c->alphaSource) {
                const int a = c->alphaSource[(size_t)cy * c->width + cx];
                if (a <= 0) continue;
                const uint32_t fp = load_pixel(fb, Bpp), cp = load_pixel(src, Bpp);
                const int shifts[3] = {f.redShift, f.greenShift, f.blueShift};
                const int maxes[3] = {f.redMax, f.greenMax, f.blueMax};
                uint32_t out = 0;
                for (int k = 0; k < 3; k++) {
                    int cc = (int)((cp >> shifts[k]) & maxes[k]);
                    const int fc = (int)((fp >> shifts[k]) & maxes[k]);
                    // Colours already multiplied by alpha must not be multiplied again, or the
                    // cursor would come out too dark.
                    if (!c->alphaPreMultiplied) cc = cc * a / 255;
                    // Cursor over background, per channel: cc 100, fc 200 and a 128 give 100 + 200
                    // * 127 / 255 = 199. The limit keeps a sum from spilling into the neighbouring
                    // channel.
                    const int res = nmin(maxes[k], cc + fc * (255 - a) / 255);
                    out |= (uint32_t)res << shifts[k];
                }
                store_pixel(fb, out, Bpp);
            } else if (c->mask && (c->mask[cy * mask_row + cx / 8] & (0x80 >> (cx % 8)))) {
                // Without an alpha plane the mask decides, highest bit first: column 10 is tested
                // in byte 1 with 0x80 >> 2 = 0x20.
                memcpy(fb, src, (size_t)Bpp);
            }
        }
    }
    unlock_cursor(screen);
    mark_rect_as_modified(x1, y1, x2, y2, 1);
}

// Undoes draw_cursor at the place saved last, not at the current one. Without a saved buffer it
// does nothing.
void restore_under_cursor_buffer(rfbClientPtr cl) {
    ClientData *cd = client_data(cl);
    int x1, y1, x2, y2;
    if (!cd || !cd->under_cursor_buffer ||
        !cursor_rect(cl, cd->cursor_x_saved, cd->cursor_y_saved, &x1, &y1, &x2, &y2))
        return;
    const int Bpp = screen->serverFormat.bitsPerPixel / 8;
    const int rowlen = (x2 - x1) * Bpp;
    lock_cursor(screen);
    for (int y = y1; y < y2; y++) {
        memcpy(screen->frameBuffer + (size_t)y * screen->paddedWidthInBytes + (size_t)x1 * Bpp,
               cd->under_cursor_buffer + (size_t)(y - y1) * rowlen, (size_t)rowlen);
    }
    unlock_cursor(screen);
    // The area reported as changed reaches half a cursor further on each side, kept within the
    // screen: columns 100 to 116 are marked as 92 to 124.
    const int hw = (x2 - x1) / 2, hh = (y2 - y1) / 2;
    mark_rect_as_modified(nmax(0, x1 - hw), nmax(0, y1 - hh), nmin(screen->width, x2 + hw),
                          nmin(screen->height, y2 + hh), 1);
}
