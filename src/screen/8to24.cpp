/*
 * Maintains cmap8to24_fb, a 32-bit TrueColor view of a screen on which windows differ from the
 * root in depth or colormap. check_for_multivis walks the window tree and records such windows in
 * windows_8bpp; get_8bpp_regions then works out the visible part of those records and the
 * colormaps they need. Polling compares window pixels with the values last drawn and marks the
 * differences as modified. bpp8to24 redraws a rectangle, first from main_fb and then with the
 * tracked windows on top. Clip regions and the colormap list must be rebuilt before windows are
 * drawn, and marking is done with the X lock released.
 */
#include "8to24.h"

#include <X11/Xutil.h>

// rfbregion.h carries no C++ linkage guard of its own.
extern "C" {
#include <rfb/rfbregion.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cleanup.h"
#include "cursor.h"
#include "keyboard.h"
#include "options.h"
#include "pointer.h"
#include "scan.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "userinput.h"
#include "util.h"
#include "win_utils.h"

// A slot whose win is 0 is free. A non-NULL clip_region is owned by its slot and stands for the
// part of the window that can be seen.
window8bpp_t windows_8bpp[MAX_8BPP_WINDOWS];
int multivis_count = 0, multivis_24count = 0;
int db24 = 0, xgetimage_8to24 = 1, level2_8to24 = 0;
double poll_8to24_delay = 0.05, cache_win = 0.0;
Colormap root_cmap = 0;

namespace {

// Runs fn with X errors trapped; false when one was raised.
template <class F>
bool trapped(F fn) {
    // Errors arrive asynchronously, so fn has to make a round trip to the server for its own
    // errors to be counted. Handler and flag are shared by the whole process, so calls must not be
    // nested: the inner one would clear what the outer one is collecting.
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    trapped_xerror = 0;
    fn();
    XSetErrorHandler(old);
    const bool ok = !trapped_xerror;
    trapped_xerror = 0;
    return ok;
}

int sys_attributes(Window win, XWindowAttributes *attr) {
    if (!dpy || win == None) return 0;
    Status st = 0;
    // A window can vanish at any moment, and Xlib's default handler would end the program on the
    // resulting error. The contents of attr count only when 1 is returned.
    return trapped([&] { st = XGetWindowAttributes(dpy, win, attr); }) && st ? 1 : 0;
}

int sys_sub_image(Window win, int x, int y, int w, int h, XImage *dest) {
    if (!dpy) return 0;
    XImage *r = nullptr;
    // The pixels are written into the existing image from its corner 0,0. A rectangle that reaches
    // outside the window raises a BadMatch error, which is why the callers cut it to the window
    // first.
    return trapped([&] { r = XGetSubImage(dpy, win, x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap, dest, 0, 0); }) &&
                   r
               ? 1
               : 0;
}

int sys_query_colors(Colormap cmap, XColor *colors, int n) {
    if (!dpy) return 0;
    return trapped([&] {
               XQueryColors(dpy, cmap, colors, n);
               // The sync brings in outstanding errors while the trap is still set.
               XSync(dpy, False);
           })
               ? 1
               : 0;
}

int sys_origin(Window win, int *x, int *y) {
    Window child;
    return xtranslate(win, window, 0, 0, x, y, &child, 1) ? 1 : 0;
}

}  // namespace

const cmap8to24_layer cmap8to24_io_system = {sys_attributes, sys_sub_image, sys_query_colors, sys_origin};
// The attribute, image, colour and origin reads below go through this writable copy, so another
// set of functions can take its place.
cmap8to24_layer cmap8to24_io = cmap8to24_io_system;

namespace {

bool no_display() { return !dpy; }

// A root position into framebuffer coordinates (-clip).
void clip_shift(int &x, int &y) {
    // With coff_x at 100, root position 150 becomes framebuffer column 50.
    if (clipshift) {
        x -= coff_x;
        y -= coff_y;
    }
}

// A window's origin in framebuffer coordinates.
bool fb_origin_of(Window win, int *x, int *y) {
    if (!cmap8to24_io.origin(win, x, y)) return false;
    clip_shift(*x, *y);
    return true;
}

// The served pixel of a colour cell, in the view's TrueColor layout.
uint32_t served_pixel(const XColor &c) {
    // X colour channels have 16 bits; the top 8 are scaled to the view's range and shifted into
    // place. With main_red_max at 31, a red of 0x8000 becomes 128 and then 128 * 31 / 255 = 15.
    const unsigned r = c.red >> 8, g = c.green >> 8, b = c.blue >> 8;
    return (uint32_t)((main_red_max * r / 255) << main_red_shift) | (uint32_t)((main_green_max * g / 255) << main_green_shift) |
           (uint32_t)((main_blue_max * b / 255) << main_blue_shift);
}

// Depth 12 has 4096 cells. Depths up to 8 get 256, and so do those above 16, where the tables
// serve windows of smaller depth.
int cell_count(int d) {
    if (d > 8 && d <= 16) return 1 << d;
    return 256;
}

// Served pixels of the root colormap, indexed by cell. It stays empty until set_root_cmap has read
// the colours on a screen of depth 16 or less.
std::vector<uint32_t> root_rgb;

// Window colormaps of the visible tracked windows.
Colormap cmaps[MAX_8BPP_WINDOWS];
// cmaps, rgb and cmap_failed share the index k, valid from 0 to ncmaps - 1. get_8bpp_regions
// rebuilds the list, and refresh_view then fills the tables and failure flags, so an index must
// not be kept across a rebuild.
int ncmaps = 0;
std::vector<uint32_t> rgb[MAX_8BPP_WINDOWS];
bool cmap_failed[MAX_8BPP_WINDOWS];

// Poll buffers at screen positions: 24-bit pixels and colour indices. The
// index buffer always holds 16 bits, so windows of either index class fit.
std::vector<uint32_t> poll24_fb;
std::vector<uint16_t> poll8_fb;
int poll_w = 0, poll_h = 0;

void clear_record(window8bpp_t &r) {
    // The region has to go before the memset wipes its pointer. Afterwards win is 0, which frees
    // the slot.
    if (r.clip_region) sraRgnDestroy(r.clip_region);
    memset(&r, 0, sizeof r);
    r.last_fetched = -1.0;
}

bool viewable(const window8bpp_t &r) { return r.win && r.map_state == IsViewable; }

// The main framebuffer uses 1, 2 or 4 bytes a pixel while the view uses 4, so a view row is this
// many times longer. At depth 8 a main row of 1000 bytes becomes 4000 in view_row.
int view_factor() { return depth <= 8 ? 4 : (depth <= 16 ? 2 : 1); }

uint32_t *view_row(int y) {
    return (uint32_t *)(cmap8to24_fb + (size_t)y * main_bytes_per_line * view_factor());
}

unsigned long pixel_at(const XImage *xi, int x, int y) {
    const char *row = xi->data + (size_t)y * xi->bytes_per_line;
    // The usual sizes are read straight from the row, which spares a library call per pixel in the
    // inner loops. Other sizes go through XGetPixel.
    switch (xi->bits_per_pixel) {
        case 8: return (unsigned char)row[x];
        case 16: return ((const uint16_t *)row)[x];
        case 32: return ((const uint32_t *)row)[x];
        default: return XGetPixel((XImage *)xi, x, y);
    }
}

// Images of one depth, reused while big enough (one row, or the screen).
struct image_slot {
    int depth = 0;
    XImage *im = nullptr;
};

XImage *image_for(std::vector<image_slot> &slots, Visual *visual, int d, int w, int h, bool exact) {
    // The slots own the returned image, and the next read at that depth overwrites it. With exact
    // set the size must match; otherwise a larger image also serves.
    if (!dpy || w <= 0 || h <= 0) return nullptr;
    for (image_slot &s : slots) {
        if (s.depth != d || !s.im) continue;
        const bool fits = exact ? (s.im->width == w && s.im->height == h) : (s.im->width >= w && s.im->height >= h);
        if (fits) return s.im;
        // An image of the right depth but the wrong size is dropped, so pointers from earlier
        // calls do not outlive a screen resize.
        XDestroyImage(s.im);
        s.im = nullptr;
    }
    // The image is created without data so that Xlib works out bytes_per_line, which the
    // allocation below needs.
    XImage *im = XCreateImage(dpy, visual, (unsigned)d, ZPixmap, 0, nullptr, (unsigned)w, (unsigned)h, 32, 0);
    if (!im) return nullptr;
    // The buffer comes from calloc because XDestroyImage releases it together with the image.
    im->data = (char *)calloc((size_t)im->bytes_per_line * h, 1);
    if (!im->data) {
        XDestroyImage(im);
        return nullptr;
    }
    // The slot emptied above is filled again, so resizes do not make the vector grow.
    for (image_slot &s : slots) {
        if (s.depth == d && !s.im) {
            s.im = im;
            return im;
        }
    }
    slots.push_back({d, im});
    return im;
}

// Kept for the whole run, as the images are.
std::vector<image_slot> &row_images = *new std::vector<image_slot>;
std::vector<image_slot> &full_images = *new std::vector<image_slot>;

// One row of full screen width holds any span already cut to the screen.
XImage *p_xi(Visual *visual, int d) { return image_for(row_images, visual, d, dpy_x, 1, false); }
XImage *cmap_xi(Visual *visual, int d) {
    // Depths above 16 other than 24 have neither a colour table nor a direct copy here.
    if (d > 16 && d != 24) return nullptr;
    return image_for(full_images, visual, d, dpy_x, dpy_y, true);
}

// Attribute cache for "cachewin".
struct cached_attr {
    Window win;
    XWindowAttributes attr;
};
std::vector<cached_attr> attr_cache;
double last_cache_purge = 0.0;

bool get_attrs(Window win, XWindowAttributes *a) {
    // Without "cachewin" the server is asked each time.
    if (cache_win <= 0.0) return cmap8to24_io.attributes(win, a) != 0;
    if (win == None) return false;
    const double now = dnow();
    // The cache is emptied as a whole, so with cachewin=5 a change of map state may be noticed
    // about 5 seconds late. The cache serves the tree walk through check_depth; polling and
    // drawing ask the server directly.
    if (now > last_cache_purge + cache_win) {
        attr_cache.clear();
        last_cache_purge = now;
    }
    for (const cached_attr &c : attr_cache) {
        if (c.win == win) {
            *a = c.attr;
            return true;
        }
    }
    if (!cmap8to24_io.attributes(win, a)) return false;
    // Beyond 1024 entries windows are still answered, just not remembered. Failures are not stored
    // either.
    if (attr_cache.size() < 1024) attr_cache.push_back({win, *a});
    return true;
}

void mark_clamped(int x1, int y1, int x2, int y2) {
    x1 = nfix(x1, dpy_x);
    y1 = nfix(y1, dpy_y);
    // The far corner is exclusive, so its limit is one higher and x2 may equal dpy_x. A rectangle
    // wholly off the screen comes out empty and is not marked.
    x2 = nfix(x2, dpy_x + 1);
    y2 = nfix(y2, dpy_y + 1);
    if (x2 > x1 && y2 > y1) mark_rect_as_modified(x1, y1, x2, y2, 0);
}

// Both ends of the id range are included. The tree walk skips these entries, and get_8bpp_regions
// gives them no border.
bool is_blackout_entry(Window w) { return w >= (Window)(get_boff() + 1) && w <= (Window)(get_boff() + get_bwin() - 1); }

std::vector<Window> viewable_stacking() {
    std::vector<Window> out;
    for (int i = 0; i < stack_list_num; i++) {
        if (stack_list[i].valid && stack_list[i].map_state == IsViewable) out.push_back(stack_list[i].win);
    }
    return out;
}

int last_mc = 0;  // viewable tracked windows at the last count

// Adds the rectangles of runs of differing 32-pixel segments on row y.
template <class Differs>
void add_runs(sraRegionPtr mark, int x1, int x2, int y, Differs differs) {
    // Neighbouring differing segments are joined into one rectangle. For x from 0 to 100 the
    // segments start at 0, 32, 64 and 96; if the second and third differ, a single rectangle from
    // 32 to 96 results. It reaches 16 rows up and down because a poll looks at one row in 32.
    int run = -1, run_end = -1;
    auto flush = [&] {
        if (run < 0) return;
        sraRegionPtr r = sraRgnCreateRect(run, nfix(y - 16, dpy_y), run_end, nfix(y + 16, dpy_y + 1));
        sraRgnOr(mark, r);
        sraRgnDestroy(r);
        run = -1;
    };
    for (int s = x1; s < x2; s += 32) {
        const int e = std::min(s + 32, x2);
        bool diff = false;
        // One differing pixel settles the segment, so the scan stops there.
        for (int x = s; x < e && !diff; x++) diff = differs(x);
        if (diff) {
            if (run < 0) run = s;
            run_end = e;
        } else {
            flush();
        }
    }
    flush();
}

// One span of record n on row y; false ends the poll pass.
bool poll_span(int n, int x1, int x2, int y, sraRegionPtr mark) {
    window8bpp_t &r = windows_8bpp[n];
    // A record that cannot be polled is passed over with true, so the pass goes on to the next
    // one. False is kept for failed reads and geometry that no longer fits.
    if (no_display() || !viewable(r) || !xgetimage_8to24) return true;
    static Window last_win = 0;
    static double last_time = 0.0;
    static XWindowAttributes last_attr;
    const double now = dnow();
    X_LOCK;
    // Consecutive spans usually belong to the same window, so its attributes are reused for up to
    // half a second instead of costing a round trip per span.
    if (r.win != last_win || now > last_time + 0.5) {
        if (!cmap8to24_io.attributes(r.win, &last_attr)) {
            last_win = 0;
            X_UNLOCK;
            return false;
        }
        last_win = r.win;
        last_time = now;
    }
    const XWindowAttributes &a = last_attr;
    if (a.depth > 16 && a.depth != 24) {
        X_UNLOCK;
        return true;
    }
    XImage *xi = p_xi(a.visual, a.depth);
    int wx = 0, wy = 0;
    const bool ok = fb_origin_of(r.win, &wx, &wy);
    const int sx = x1 - wx, sy = y - wy;
    // The stored geometry may be out of date. A span that starts before the window or runs past
    // its edge would make the image read fail, so the pass ends before asking.
    if (!xi || !ok || sx < 0 || sy < 0 || sx + (x2 - x1) > a.width || sy >= a.height) {
        if (db24 > 2) fprintf(stderr, "avoid bad match...\n");
        X_UNLOCK;
        return false;
    }
    if (!cmap8to24_io.sub_image(r.win, sx, sy, x2 - x1, 1, xi)) {
        X_UNLOCK;
        return false;
    }
    // The comparison needs no X calls, so the lock is given up before it.
    X_UNLOCK;
    if (a.depth == 24) {
        const uint32_t *buf = poll24_fb.data() + (size_t)y * poll_w;
        // Column 0 of the image is screen column x1, hence the x - x1. The buffer holds what
        // do_8bpp_region read when it last drew this place.
        add_runs(mark, x1, x2, y, [&](int x) { return (uint32_t)pixel_at(xi, x - x1, 0) != buf[x]; });
    } else {
        const uint16_t *buf = poll8_fb.data() + (size_t)y * poll_w;
        add_runs(mark, x1, x2, y, [&](int x) { return (uint16_t)pixel_at(xi, x - x1, 0) != buf[x]; });
    }
    return true;
}

// Marks every rectangle of the region (the X lock not held).
void mark_region(sraRegionPtr mark) {
    // The rectangles are copied out so that the iterator is finished before the marking calls
    // begin.
    std::vector<sraRect> rects;
    sraRectangleIterator *it = sraRgnGetIterator(mark);
    sraRect rect;
    while (sraRgnIteratorNext(it, &rect)) rects.push_back(rect);
    sraRgnReleaseIterator(it);
    long area = 0;
    for (const sraRect &q : rects) {
        area += (long)(q.x2 - q.x1) * (q.y2 - q.y1);
        mark_rect_as_modified(q.x1, q.y1, q.x2, q.y2, 0);
    }
    if (db24 > 1) fprintf(stderr, " mark_rgn_rects area: %ld\n", area);
}

// Calls fn(x1, x2) for each span of the region on row y.
template <class F>
bool for_spans(sraRegionPtr region, int y, F fn) {
    // Cutting the region with a strip one pixel high leaves its spans on that row. When fn returns
    // false the walk stops, but iterator and strip are still released, and the false is passed on.
    sraRegionPtr row = sraRgnCreateRect(0, y, dpy_x, y + 1);
    sraRgnAnd(row, region);
    bool go = true;
    sraRectangleIterator *it = sraRgnGetIterator(row);
    sraRect rect;
    while (go && sraRgnIteratorNext(it, &rect)) go = fn(rect.x1, rect.x2);
    sraRgnReleaseIterator(it);
    sraRgnDestroy(row);
    return go;
}

void poll_8bpp(int validate) {
    // This has to come first, as it builds the clip regions both loops below use.
    const int mc = get_8bpp_regions(validate);
    if (db24 > 1) fprintf(stderr, "poll_8bpp mc: %d\n", mc);
    sraRegionPtr mark = sraRgnCreate();
    if (mc) {
        set_poll_fb();
        static int count = 0;
        // A call samples one row in 32. An offset of 5 gives rows 5, 37, 69 and so on, and the
        // next call takes the next offset from scanlines.
        const int ysh = scanlines[count++ % 32];
        if (db24 > 2) fprintf(stderr, "poll_8bpp: ysh: %2d  %.4f\n", ysh, dnowx());
        bool go = true;
        for (int n = 0; n < MAX_8BPP_WINDOWS && go; n++) {
            if (!windows_8bpp[n].clip_region) continue;
            for (int y = ysh; y < dpy_y && go; y += 32) {
                go = for_spans(windows_8bpp[n].clip_region, y, [&](int x1, int x2) { return poll_span(n, x1, x2, y, mark); });
            }
        }
    }
    if (depth == 24 && xgetimage_8to24 && cmap8to24_fb && main_fb) {
        // What a window of another depth left behind shows only here.
        sraRegionPtr rest = sraRgnCreateRect(0, 0, dpy_x, dpy_y);
        // Outside the tracked windows the view should equal main_fb, so their visible parts are
        // taken out before the comparison.
        for (int n = 0; n < MAX_8BPP_WINDOWS; n++) {
            if (windows_8bpp[n].clip_region) sraRgnSubtract(rest, windows_8bpp[n].clip_region);
        }
        // The second counter is separate because the first advances only when there are windows to
        // poll.
        static int count2 = 0;
        const int ysh = scanlines[count2++ % 32];
        for (int y = ysh; y < dpy_y; y += 32) {
            const uint32_t *v = view_row(y);
            const uint32_t *m = (const uint32_t *)(main_fb + (size_t)y * main_bytes_per_line);
            for_spans(rest, y, [&](int x1, int x2) {
                add_runs(mark, x1, x2, y, [&](int x) { return v[x] != m[x]; });
                return true;
            });
        }
        sraRgnDestroy(rest);
    }
    mark_region(mark);
    sraRgnDestroy(mark);
}

void check_pointer_in_depth24() {
    const double now = dnow();
    // This goes on only if a key or pointer event came within the last second, when the window
    // under the pointer is likely to be changing.
    if (now > last_keyboard_time + 1.0 && now > last_pointer_time + 1.0) return;
    X_LOCK;
    Window w = window, found = None;
    // Goes down from the served window through at most three levels below the pointer and stops at
    // the first window of depth 24.
    for (int i = 0; i < 3; i++) {
        w = query_pointer(w);
        if (w == None) break;
        XWindowAttributes a;
        if (cmap8to24_io.attributes(w, &a) && a.depth == 24) {
            found = w;
            break;
        }
    }
    if (found == None) {
        X_UNLOCK;
        return;
    }
    XWindowAttributes a;
    int x = 0, y = 0;
    const bool ok = cmap8to24_io.attributes(found, &a) && fb_origin_of(found, &x, &y);
    // The lock goes before the marking, which may redraw and take it again.
    X_UNLOCK;
    if (!ok) return;
    mark_clamped(x, y, x + a.width, y + a.height);
    if (db24 > 1) fprintf(stderr, "check_pointer_in_depth24 %d %d %d %d\n", x, y, a.width, a.height);
}

bool get_cmap(int k, Colormap cmap) {
    const int cells = cell_count(depth);
    int n = 256;
    if (depth <= 16) {
        n = default_visual ? std::min(default_visual->map_entries, cells) : cells;
        // Where map_entries counts the levels of one channel, 8 is too few for the pixel values:
        // at depth 8 it is raised to 1 << 8 = 256.
        if (n == 8 && depth != 3) n = 1 << depth;
        n = std::min(n, cells);
    }
    if (n <= 0) return false;
    std::vector<XColor> colors((size_t)n);
    for (int i = 0; i < n; i++) {
        colors[i].pixel = (unsigned long)i;
        colors[i].flags = DoRed | DoGreen | DoBlue;
    }
    X_LOCK;
    const int ok = cmap8to24_io.query_colors(cmap, colors.data(), n);
    X_UNLOCK;
    if (!ok) return false;
    // The table has at least 256 entries, so an 8-bit index can be used without a test, as the
    // top-byte path in do_8bpp_region does. Cells that were not queried give 0.
    rgb[k].assign((size_t)std::max(n, 256), 0);
    for (int i = 0; i < n; i++) rgb[k][i] = served_pixel(colors[i]);
    if (db24 > 2) {
        for (int i = 0; i < n && i < 256; i++) {
            fprintf(stderr, " cmap[%02d][%03d]: %03d %03d %03d  0x%08x \n", k, i, colors[i].red >> 8,
                    colors[i].green >> 8, colors[i].blue >> 8, rgb[k][i]);
        }
    }
    return true;
}

}  // namespace

void parse_8to24(void) {
    if (cmap8to24_str && *cmap8to24_str) {
        // The options return to their defaults before the string is read. As check_for_multivis
        // parses it repeatedly, an item taken out of the string loses its effect.
        db24 = 0;
        poll_8to24_delay = 0.05;
        cache_win = 0.0;
        xgetimage_8to24 = 1;
        level2_8to24 = 0;
        std::string s = cmap8to24_str;
        size_t pos = 0;
        // The <= lets an empty string or a trailing comma end in one empty item, which matches
        // nothing. After the last item pos is size + 1 and the loop ends.
        while (pos <= s.size()) {
            size_t end = s.find(',', pos);
            if (end == std::string::npos) end = s.size();
            const std::string item = s.substr(pos, end - pos);
            if (item.compare(0, 4, "dbg=") == 0) db24 = atoi(item.c_str() + 4);
            else if (item.compare(0, 5, "poll=") == 0) poll_8to24_delay = atof(item.c_str() + 5);
            else if (item.compare(0, 9, "cachewin=") == 0) cache_win = atof(item.c_str() + 9);
            else if (item == "nogetimage") xgetimage_8to24 = 0;
            else if (item == "level2") level2_8to24 = 1;
            pos = end + 1;
        }
    } else {
        if (getenv("DEBUG_8TO24")) db24 = atoi(getenv("DEBUG_8TO24"));
        if (getenv("NOXGETIMAGE_8TO24")) xgetimage_8to24 = 0;
    }
    // Without window reads there is nothing to poll.
    if (!xgetimage_8to24) poll_8to24_delay = 0.0;
}

void set_poll_fb(void) {
    // Buffers of the right size are kept, since their contents are what polling compares with.
    if (poll_w == dpy_x && poll_h == dpy_y && !poll24_fb.empty()) return;
    poll_w = dpy_x;
    poll_h = dpy_y;
    // After a resize the buffers hold zeros, so pixels with another value count as changed in the
    // next poll and get drawn.
    poll24_fb.assign((size_t)dpy_x * dpy_y, 0);
    poll8_fb.assign((size_t)dpy_x * dpy_y, 0);
}

void set_root_cmap(void) {
    static time_t last = 0;
    const time_t now = time(nullptr);
    // Once the colormap is known it is read again after 10 seconds at the earliest; until then
    // each call tries.
    if (no_display() || (root_cmap && now < last + 10)) return;
    last = now;
    X_LOCK;
    XWindowAttributes a;
    if (!cmap8to24_io.attributes(window, &a)) {
        X_UNLOCK;
        return;
    }
    // The id is stored before the colours are read, because check_depth_win needs it for its
    // comparison. Above depth 16 no root table is used.
    root_cmap = a.colormap;
    if (depth > 16) {
        X_UNLOCK;
        return;
    }
    // Depth 12 asks for 4096 cells and depth 8 for 256; at depth 7 or less the visual tells the
    // count.
    int n = depth > 8 ? 1 << depth : (depth <= 7 && a.visual ? a.visual->map_entries : 256);
    if (n <= 0 || n > 65536) n = 256;
    std::vector<XColor> colors((size_t)n);
    for (int i = 0; i < n; i++) {
        colors[i].pixel = (unsigned long)i;
        colors[i].flags = DoRed | DoGreen | DoBlue;
    }
    const int ok = cmap8to24_io.query_colors(root_cmap, colors.data(), n);
    X_UNLOCK;
    // After a failed query the earlier table stays in use.
    if (!ok) return;
    root_rgb.assign((size_t)std::max(n, 256), 0);
    for (int i = 0; i < n; i++) root_rgb[i] = served_pixel(colors[i]);
}

int check_depth_win(Window win, Window top, XWindowAttributes *attr) {
    const int d = attr->depth;
    // Call this with the X lock held. It returns 1 for a window whose pixels need translating,
    // even if no slot could be found for it, and 0 for one that shares the screen's format.
    if (d <= 0) return 0;
    if (depth == 24) {
        if (d == 24) return 0;
    } else if (depth <= 16) {
        // On an indexed screen the colormap decides, not the depth. Until the root colormap is
        // known no window counts as different.
        if (!root_cmap || attr->colormap == root_cmap) return 0;
    } else {
        return 0;
    }
    const bool vis = attr->map_state == IsViewable;
    if (vis) {
        multivis_count++;
        if (depth <= 16 && d == 24) multivis_24count++;
    }
    int j = -1;
    for (int i = 0; i < MAX_8BPP_WINDOWS; i++) {
        if (windows_8bpp[i].win == win) {
            j = i;
            break;
        }
    }
    const bool is_new = j < 0;
    // A new window gets a slot only when it can be seen: first a free one, then one whose window
    // is not viewable, which is thereby forgotten. When neither exists, the window stays
    // untracked.
    if (is_new && vis) {
        for (int i = 0; i < MAX_8BPP_WINDOWS && j < 0; i++) {
            if (!windows_8bpp[i].win) j = i;
        }
        for (int i = 0; i < MAX_8BPP_WINDOWS && j < 0; i++) {
            if (windows_8bpp[i].map_state != IsViewable) j = i;
        }
    }
    if (j < 0) {
        if (is_new && vis && db24) fprintf(stderr, "multivis: CANNOT STORE 0x%lx j=%d\n", win, j);
        return 1;
    }
    window8bpp_t &r = windows_8bpp[j];
    // This must be taken before the record is cleared and its map_state overwritten, or a window
    // that has just been mapped would not be noticed.
    const bool now_vis = vis && r.map_state != IsViewable;
    if (is_new) clear_record(r);
    if (db24 > 1) fprintf(stderr, "multivis: STORE 0x%lx j: %3d ms: %d dep=%d\n", win, j, attr->map_state, d);
    r.win = win;
    r.top = top;
    r.depth = d;
    r.map_state = attr->map_state;
    r.cmap = attr->colormap;
    r.map_installed = attr->map_installed;
    r.w = attr->width;
    r.h = attr->height;
    r.fetched = 1;
    r.last_fetched = dnow();
    int x = 0, y = 0;
    // If the translation fails, the earlier position stays.
    if (fb_origin_of(win, &x, &y)) {
        r.x = x;
        r.y = y;
    }
    if (is_new || now_vis) {
        // The corners are copied because the lock is released for the marking, and a redraw in
        // that time may rewrite the record. The lock is taken back since the caller expects to
        // hold it.
        const int x1 = r.x, y1 = r.y, x2 = r.x + r.w, y2 = r.y + r.h;
        X_UNLOCK;
        mark_clamped(x1, y1, x2, y2);
        X_LOCK;
        if (db24) fprintf(stderr, "new/now_vis: 0x%lx %d/%d\n", win, is_new ? 1 : 0, now_vis ? 1 : 0);
    }
    return 1;
}

int check_depth(Window win, Window top, int doall) {
    XWindowAttributes attr;
    // 1 tells the tree walk not to look at the children. A window that has gone has none worth
    // visiting.
    if (!get_attrs(win, &attr)) return 1;
    if (doall || attr.map_state == IsViewable) return check_depth_win(win, top, &attr) ? 1 : 0;
    // An unmapped window is still passed on so that a known record learns its new state. Its
    // children cannot be seen, so the walk stops here unless doall is set.
    check_depth_win(win, top, &attr);
    return 1;
}

int get_8bpp_regions(int validate) {
    // Returns the number of viewable tracked windows, including fully covered ones, which get no
    // clip_region. The colormap list starts from nothing on each call.
    ncmaps = 0;
    int count = 0;
    for (int n = 0; n < MAX_8BPP_WINDOWS; n++) {
        window8bpp_t &r = windows_8bpp[n];
        if (r.clip_region) {
            sraRgnDestroy(r.clip_region);
            r.clip_region = nullptr;
        }
        if (!r.win) continue;
        // With validate set the server is asked for current attributes and lost windows are
        // dropped. Otherwise the stored geometry is used as it is, which saves the round trips.
        if (validate) {
            XWindowAttributes a;
            X_LOCK;
            if (!cmap8to24_io.attributes(r.win, &a)) {
                clear_record(r);
                X_UNLOCK;
                continue;
            }
            r.depth = a.depth;
            r.map_state = a.map_state;
            r.cmap = a.colormap;
            r.map_installed = a.map_installed;
            r.w = a.width;
            r.h = a.height;
            r.fetched = 1;
            r.last_fetched = dnow();
            int x = 0, y = 0;
            if (a.map_state == IsViewable && fb_origin_of(r.win, &x, &y)) {
                r.x = x;
                r.y = y;
            }
            X_UNLOCK;
        }
        if (r.map_state != IsViewable) continue;
        count++;
        if (db24 > 1) fprintf(stderr, "get_8bpp_regions: 0x%lx ms=%d dep=%d i=%d\n", r.win, r.map_state, r.depth, n);
        // Cut to the screen: a window parked beyond the right or lower edge
        // has no visible part (a clamped corner would give it a column whose
        // poll fails and ends the poll of every window after it).
        sraRegionPtr region = sraRgnCreateRect(r.x, r.y, r.x + r.w, r.y + r.h);
        sraRegionPtr scr = sraRgnCreateRect(0, 0, dpy_x, dpy_y);
        sraRgnAnd(region, scr);
        sraRgnDestroy(scr);
        // The list runs from bottom to top, so this goes down from the topmost window to the
        // record's own top-level one and takes away what lies above it. If that window is not in
        // the list, the viewable entries are all subtracted.
        for (int k = stack_list_num - 1; k >= 0; k--) {
            const winattr_t &e = stack_list[k];
            if (e.win == r.top) break;
            if (!e.valid || e.map_state != IsViewable) continue;
            // A window's size leaves out its border: width 100 with border 2 covers 104 columns.
            const int bw = is_blackout_entry(e.win) ? 0 : e.border_width;
            int ex = e.x, ey = e.y;
            clip_shift(ex, ey);
            sraRegionPtr above = sraRgnCreateRect(ex, ey, ex + e.width + 2 * bw, ey + e.height + 2 * bw);
            if (db24 > 1) fprintf(stderr, "subtract:  0x%lx %d -- %d %d %d %d\n", e.win, k, e.x, e.y, e.width, e.height);
            sraRgnSubtract(region, above);
            sraRgnDestroy(above);
            if (sraRgnEmpty(region)) break;
        }
        // A fully covered window was counted above, but it needs neither drawing nor a colormap.
        if (sraRgnEmpty(region)) {
            sraRgnDestroy(region);
            continue;
        }
        // A colormap shared by several windows is listed once, so its colours are queried once per
        // refresh. Windows of depth 24 hold direct pixels and need none.
        if (ncmaps < MAX_8BPP_WINDOWS && r.cmap && r.depth <= 16 &&
            std::find(cmaps, cmaps + ncmaps, r.cmap) == cmaps + ncmaps) {
            cmaps[ncmaps++] = r.cmap;
        }
        // The record owns the region from here on; the next call or clear_record destroys it.
        r.clip_region = region;
    }
    return count;
}

void do_8bpp_region(int n, sraRegionPtr mark) {
    window8bpp_t &r = windows_8bpp[n];
    if (!r.clip_region || !viewable(r) || !cmap8to24_fb) return;
    int k = -1;
    for (int i = 0; i < ncmaps; i++) {
        if (cmaps[i] == r.cmap) k = i;
    }
    // An indexed window cannot be drawn without its colour table, so the pixels of the background
    // pass stay in place.
    if (r.depth != 24 && (k < 0 || cmap_failed[k])) return;
    // The work is done on a copy, as the caller uses mark again for the other windows.
    sraRegionPtr todo = sraRgnCreateRgn(mark);
    sraRgnAnd(todo, r.clip_region);
    std::vector<sraRect> rects;
    sraRectangleIterator *it = sraRgnGetIterator(todo);
    sraRect q;
    while (sraRgnIteratorNext(it, &q)) rects.push_back(q);
    sraRgnReleaseIterator(it);
    sraRgnDestroy(todo);

    for (sraRect q0 : rects) {
        const int x1 = std::min(q0.x1, q0.x2), x2 = std::max(q0.x1, q0.x2);
        const int y1 = std::min(q0.y1, q0.y2), y2 = std::max(q0.y1, q0.y2);
        if (db24 > 1) fprintf(stderr, "transform %4d %4d %4d %4d cm: %d\n", x1, y1, x2, y2, k);
        if (depth == 24 && !xgetimage_8to24) {
            if (k < 0) return;
            for (int y = y1; y < y2; y++) {
                uint32_t *v = view_row(y);
                for (int x = x1; x < x2; x++) {
                    // Without image reads the index comes from the top byte of the pixel:
                    // 0x2a000000 selects cell 42. That byte is kept when the colour is written, so
                    // a second pass over the same pixel finds the index again.
                    const uint32_t idx = v[x] >> 24;
                    v[x] = (v[x] & 0xff000000u) | (rgb[k][idx] & 0x00ffffffu);
                }
            }
            continue;
        }
        X_LOCK;
        XWindowAttributes a;
        if (!cmap8to24_io.attributes(r.win, &a)) {
            // Gone between the count and the redraw: forget it.
            clear_record(r);
            X_UNLOCK;
            return;
        }
        XImage *xi = cmap_xi(a.visual, a.depth);
        if (!xi) {
            rfbLog("transform_rect: xi is NULL\n");
            clear_record(r);
            X_UNLOCK;
            return;
        }
        int wx = 0, wy = 0;
        const bool ok = fb_origin_of(r.win, &wx, &wy);
        const int sx = x1 - wx, sy = y1 - wy;
        // The size is cut to what the window has now: 100 columns asked from offset 0 of a window
        // 80 wide become 80. The test below skips a rectangle with nothing left.
        const int w = std::min(x2 - x1, a.width - sx), h = std::min(y2 - y1, a.height - sy);
        if (!ok || sx < 0 || sy < 0 || w <= 0 || h <= 0) {
            if (db24 > 1) fprintf(stderr, "skipping due to potential bad match...\n");
            X_UNLOCK;
            continue;
        }
        if (!cmap8to24_io.sub_image(r.win, sx, sy, w, h, xi)) {
            X_UNLOCK;
            continue;
        }
        X_UNLOCK;
        if (xi->depth > 16 && xi->depth != 24) {
            if (db24) fprintf(stderr, "xi: wrong depth: %d\n", xi->depth);
            continue;
        }
        // The buffers must fit the screen before rows are stored in them. Clip regions are cut to
        // the screen, so y stays inside.
        set_poll_fb();
        for (int j = 0; j < h; j++) {
            const int y = y1 + j;
            uint32_t *v = view_row(y);
            // The view gets the colour to serve and the poll buffer the raw window pixel. Both are
            // written together, so the next poll reports only what changed after this drawing.
            if (xi->depth == 24) {
                uint32_t *p = poll24_fb.data() + (size_t)y * poll_w;
                for (int i = 0; i < w; i++) {
                    const uint32_t px = (uint32_t)pixel_at(xi, i, j);
                    v[x1 + i] = px;
                    p[x1 + i] = px;
                }
            } else {
                uint16_t *p = poll8_fb.data() + (size_t)y * poll_w;
                const std::vector<uint32_t> &table = rgb[k];
                for (int i = 0; i < w; i++) {
                    const unsigned long idx = pixel_at(xi, i, j);
                    p[x1 + i] = (uint16_t)idx;
                    // The index is checked because a 16-bit pixel can exceed the table; such a
                    // pixel turns to 0.
                    v[x1 + i] = idx < table.size() ? table[idx] : 0;
                }
            }
        }
    }
}

namespace {
void refresh_view(int x1, int y1, int x2, int y2);
}

void bpp8to24(int x1, int y1, int x2, int y2) {
    // main_fb is the source of the background and cmap8to24_fb the target, so both are required.
    // During a wireframe the view is left as it is.
    if (no_display() || !cmap8to24 || !cmap8to24_fb || !main_fb || wireframe_in_progress) return;
    // The refresh takes the X lock itself; a caller that marks while holding
    // it would otherwise wait for ever.
    const bool held = x11_lock_held;
    if (held) X_UNLOCK;
    refresh_view(x1, y1, x2, y2);
    if (held) X_LOCK;
}

namespace {

void refresh_view(int x1, int y1, int x2, int y2) {
    // The rows the framebuffer was made with: the screen, the cache's bands
    // and its background band.
    const int maxy = ncache_fb_bands > 0 ? dpy_y * (ncache_fb_bands + 1 + (ncache_xrootpmap ? 1 : 0)) : dpy_y;
    // With dpy_y at 1000, two bands and the background band, maxy is 1000 * 4 = 4000. The far
    // edges are exclusive and so may equal the limit.
    x1 = nfix(x1, dpy_x);
    x2 = nfix(x2, dpy_x + 1);
    y1 = nfix(y1, maxy);
    y2 = nfix(y2, maxy + 1);
    // With the cache off, the rows below the screen are left alone even if the framebuffer still
    // has them.
    if (ncache <= 0) {
        y1 = nfix(y1, dpy_y);
        y2 = nfix(y2, dpy_y + 1);
    }
    if (x2 <= x1 || y2 <= y1) return;

    // The background comes first because the tracked windows are painted over it further down.
    if (depth == 24) {
        for (int y = y1; y < y2; y++) {
            memcpy(view_row(y) + x1, main_fb + (size_t)y * main_bytes_per_line + (size_t)x1 * 4, (size_t)(x2 - x1) * 4);
        }
    } else if (depth <= 16) {
        set_root_cmap();
        // Without a root table there is nothing to translate with, and the view keeps its earlier
        // pixels.
        if (root_cmap && !root_rgb.empty()) {
            for (int y = y1; y < y2; y++) {
                const char *m = main_fb + (size_t)y * main_bytes_per_line;
                uint32_t *v = view_row(y);
                for (int x = x1; x < x2; x++) {
                    const unsigned idx = depth <= 8 ? (unsigned char)m[x] : ((const uint16_t *)m)[x];
                    v[x] = idx < root_rgb.size() ? root_rgb[idx] : 0;
                }
            }
        }
    }

    static long calls = 0;
    calls++;
    int validate = 1;
    // Validation costs round trips for each window, so it is thinned out as their number grows:
    // every third call above 16 windows, every sixth above 32.
    if (last_mc > 32) validate = calls % 6 == 0;
    else if (last_mc > 16) validate = calls % 3 == 0;
    static double last_validate = 0.0, last_refresh = 0.0;
    const double now = dnow();
    // Within 3 ms of the last validation the existing regions are used again, which helps when
    // many small rectangles are marked in a row.
    if (now > last_validate + 0.003) {
        const double p = poll_8to24_delay < 0.05 ? 0.05 : poll_8to24_delay;
        if (now < last_validate + p) validate = 0;
        // With a poll delay of 0.05 the stacking order is read again after 0.1 seconds while
        // windows are tracked, and after 0.5 seconds otherwise. A cachewin above 1 doubles both.
        double refresh = last_mc ? 2 * p : 10 * p;
        if (cache_win > 1.0) refresh *= 2;
        if (now > last_refresh + refresh) {
            snapshot_stack_list(0, 0.0);
            update_stack_list();
            last_refresh = now;
        }
        last_mc = get_8bpp_regions(validate);
        if (validate) last_validate = now;
    }
    // With no tracked window in view the background pass was the whole job.
    if (!last_mc) return;
    if (depth > 16 && ncmaps == 0) return;
    // The colours are read again for this refresh, so a program that changes its colormap shows
    // correctly. A failed table is flagged and do_8bpp_region skips the windows that need it.
    for (int k = 0; k < ncmaps; k++) cmap_failed[k] = !get_cmap(k, cmaps[k]);

    sraRegionPtr rect = sraRgnCreateRect(x1, y1, x2, y2);
    std::vector<int> todo;
    for (int n = 0; n < MAX_8BPP_WINDOWS; n++) {
        if (!windows_8bpp[n].clip_region) continue;
        // The test runs on a copy, since the intersection would otherwise shrink the stored clip
        // region.
        sraRegionPtr t = sraRgnCreateRgn(windows_8bpp[n].clip_region);
        sraRgnAnd(t, rect);
        if (!sraRgnEmpty(t)) todo.push_back(n);
        sraRgnDestroy(t);
    }
    std::vector<bool> drawn(MAX_8BPP_WINDOWS, false);
    // Goes from bottom to top and draws at most one record for a stacking entry. Further records
    // under the same top-level window, or under one missing from the list, are drawn by the loop
    // after this.
    for (int i = 0; i < stack_list_num; i++) {
        for (int n : todo) {
            if (!drawn[n] && windows_8bpp[n].top == stack_list[i].win) {
                do_8bpp_region(n, rect);
                drawn[n] = true;
                break;
            }
        }
    }
    for (int n : todo) {
        if (!drawn[n]) do_8bpp_region(n, rect);
    }
    sraRgnDestroy(rect);
}

}  // namespace

void mark_8bpp(int mode) {
    if (no_display() || !cmap8to24) return;
    Window only = None;
    if (mode == MARK_8BPP_TOP) {
        // Finds the highest top-level window that has a viewable record; the records under it are
        // then the ones marked.
        for (int i = stack_list_num - 1; i >= 0 && only == None; i--) {
            for (const window8bpp_t &r : windows_8bpp) {
                if (viewable(r) && r.top == stack_list[i].win) {
                    only = r.top;
                    break;
                }
            }
        }
        if (only == None) return;
        if (db24 > 1) fprintf(stderr, "found top: 0x%lx\n", only);
    }
    bool marked = false;
    for (window8bpp_t &r : windows_8bpp) {
        if (!r.win) continue;
        if (only != None && r.top != only) continue;
        // The record may be older than the last mapping, so the server is asked before the window
        // is passed over.
        if (r.map_state != IsViewable) {
            XWindowAttributes a;
            X_LOCK;
            const int ok = cmap8to24_io.attributes(r.win, &a);
            X_UNLOCK;
            if (!ok || a.map_state != IsViewable) continue;
        }
        // A margin of 32 pixels counts as inside: for a window at x 100 with width 50, cursor
        // columns 68 to 181 match.
        if (mode == MARK_8BPP_POINTER &&
            (cursor_x < r.x - 32 || cursor_x >= r.x + r.w + 32 || cursor_y < r.y - 32 || cursor_y >= r.y + r.h + 32)) {
            continue;
        }
        if (db24 > 1) fprintf(stderr, "mark_8bpp: 0x%lx %d %d %d %d\n", r.win, r.x, r.y, r.x + r.w, r.y + r.h);
        mark_clamped(r.x, r.y, r.x + r.w, r.y + r.h);
        marked = true;
    }
    if (marked) rfbPE(-1);
}

void check_for_multivis(void) {
    if (no_display()) return;
    static double last_parse = 0.0, last_call = 0.0;
    double now = dnow();
    // Reading the options again once a second lets a changed option string take effect while the
    // program runs.
    if (now > last_parse + 1.0) {
        parse_8to24();
        last_parse = now;
    }
    if (db24 > 2) fprintf(stderr, " check_for_multivis: %.4f\n", now - last_call);
    last_call = now;

    static bool first = true;
    int doall = 0;
    if (first) {
        for (window8bpp_t &r : windows_8bpp) {
            // clear_record destroys a region it finds, so the pointer is set to NULL before the
            // first clearing.
            r.clip_region = nullptr;
            clear_record(r);
        }
        set_poll_fb();
        doall = 1;
    }
    if (wireframe_in_progress) {
        first = false;
        return;
    }
    // The root colormap must be known before the walk, as check_depth_win compares against it on
    // screens of depth 16 or less.
    set_root_cmap();

    const double p = poll_8to24_delay;
    // The order is noted before the refresh so that it can be compared with the order after it.
    const std::vector<Window> before = viewable_stacking();
    static double last_refresh = 0.0;
    if (first || now > last_refresh + (p < 0.05 ? 0.15 : 3 * p)) {
        snapshot_stack_list(0, 0.0);
        update_stack_list();
        last_refresh = now;
    }
    const std::vector<Window> after = viewable_stacking();
    bool changed = false;
    // Another window at the same place or a longer list counts as a change, so swapping {a, b} to
    // {b, a} is noticed.
    for (size_t i = 0; i < after.size() && !changed; i++) changed = i >= before.size() || after[i] != before[i];

    multivis_count = multivis_24count = 0;
    static double last_purge = 0.0;
    if (now > last_purge + 10.0) {
        X_LOCK;
        for (window8bpp_t &r : windows_8bpp) {
            XWindowAttributes a;
            // Destroyed windows would otherwise hold their slots, so about every 10 seconds the
            // records are checked and the dead ones freed.
            if (r.win && !cmap8to24_io.attributes(r.win, &a)) clear_record(r);
        }
        X_UNLOCK;
        last_purge = now;
    }

    static double last_walk = 0.0;
    const double gap = p < 0.05 ? 0.075 : 1.5 * p;
    if (first || now >= last_walk + gap) {
        // The lock covers the whole walk, though check_depth_win lets go of it briefly to mark a
        // window.
        X_LOCK;
        const Window lo = (Window)(get_boff() + 1);
        for (int i = 0; i < stack_list_num; i++) {
            const Window top = stack_list[i].win;
            if (!top || (top >= lo && is_blackout_entry(top))) continue;
            if (stack_list[i].map_state != IsViewable) {
                for (window8bpp_t &r : windows_8bpp) {
                    // When a top-level window is unmapped its subwindows can no longer be seen, so
                    // their records take over its state without a query for each.
                    if (r.win && r.top == top) r.map_state = stack_list[i].map_state;
                }
            }
            // A window that is itself tracked, gone or hidden ends the descent here. Otherwise its
            // children are examined, and their children too unless "level2" is set.
            if (check_depth(top, top, doall)) continue;
            Window rr, pp, *kids = nullptr;
            unsigned int nk = 0;
            // Xlib allocates the child array and leaves the pointer NULL when there are no
            // children. The array has to be handed back with XFree.
            if (!trapped([&] { XQueryTree(dpy, top, &rr, &pp, &kids, &nk); }) || !kids) continue;
            for (unsigned int c = 0; c < nk; c++) {
                if (check_depth(kids[c], top, doall) || level2_8to24) continue;
                Window *gk = nullptr;
                unsigned int ng = 0;
                if (!trapped([&] { XQueryTree(dpy, kids[c], &rr, &pp, &gk, &ng); }) || !gk) continue;
                for (unsigned int g = 0; g < ng; g++) check_depth(gk[g], top, doall);
                XFree(gk);
            }
            XFree(kids);
        }
        X_UNLOCK;
    }
    last_walk = dnow();
    first = false;

    static double last_fixup = 0.0, last_poll = 0.0, last_ptr = 0.0;
    now = dnow();
    // One of these branches runs per call. A due screen_fixup_8 marks all tracked windows and
    // takes the place of that call's poll.
    if (screen_fixup_8 > 0 && now > last_fixup + screen_fixup_8) {
        last_fixup = now;
        mark_8bpp(MARK_8BPP_ALL);
    } else if (p > 0) {
        // With polling on, the branches below are not reached, even when the poll is not due yet.
        // The records are validated only if the stacking order changed.
        if (now > last_poll + p) {
            last_poll = now;
            poll_8bpp(changed && multivis_count);
        }
    } else if (changed && multivis_count) {
        // Without polling, a change in the stacking order is the sign that windows may have been
        // uncovered, so their whole areas are marked.
        mark_8bpp(MARK_8BPP_ALL);
    } else if (depth <= 16 && multivis_24count && now > last_ptr + 0.4) {
        // On an indexed screen without polling, the depth 24 window under the pointer is the one
        // kept fresh, at most once in 0.4 seconds.
        last_ptr = now;
        check_pointer_in_depth24();
    }
}
