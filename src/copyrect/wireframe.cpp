/*
 * Follows a window that is moved or resized with a button held, showing an outline or copying the
 * window along, and at the end moves its pixels by a copy instead of having them read again.
 * wireframe_note_press records the frame under the pointer at a press, and check_wireframe uses
 * that as the starting place if it still fits. Its loop pumps input, asks where the frame is now
 * and calls draw_box or the cache's drag step until a time limit, a release or the loss of the
 * window. The outline lives in the framebuffer itself, so draw_box has to take it out before any
 * final copy. parse_wireframe sets the options that all of this reads.
 */
#include "wireframe.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "clients/unixpw.h"
#include "copyrect.h"
#include "ncache_alloc.h"
#include "ncache_drag.h"
#include "ncache_saves.h"
#include "ncache_table.h"
#include "core/options.h"
#include "core/tamrel_defs.h"
#include "core/util.h"
#include "input/cursor.h"
#include "input/keyboard.h"
#include "input/keystate.h"
#include "input/pointer.h"
#include "screen/8to24.h"
#include "screen/rates.h"
#include "screen/scale.h"
#include "screen/screen.h"
#include "screen/win_utils.h"
#include "screen/xdamage.h"
#include "screen/xwrappers.h"

const char wireframe_str_default[] = "0xff,2,0,32+8+8+8,all,0.15+0.30+5.0+0.125";
unsigned long wireframe_shade = 0xff;
int wireframe_lw = 2;
double wireframe_frac = 0.0;
int wireframe_top = 32, wireframe_bot = 8, wireframe_left = 8, wireframe_right = 8;
const char *wireframe_mods = "all";
// In seconds: t1 is the wait while at most one pointer event has come, t2 the wait with more
// events but no change, and also the base of the pause limit after a change. t3 bounds an episode
// in which the frame changed, and t4 is the least time between redraws while input comes in.
double wireframe_t1 = 0.15, wireframe_t2 = 0.30, wireframe_t3 = 5.0, wireframe_t4 = 0.125;

int wireframe_in_progress = 0;
double last_wireframe = 0.0;
Window last_get_wm_frame = None;
double last_get_wm_frame_time = 0.0;
double last_copyrect_fix = 0.0;

namespace {

const char *const kMods[] = {"Alt", "Shift", "Control", "Meta", "Super", "Hyper"};

// Splits at commas as strtok does (a run of commas is one separator), except
// that a leading comma keeps an empty first field.
std::vector<std::string> split_fields(const char *s) {
    std::vector<std::string> out;
    // The empty first field lets ",3" set the line width and leave the shade alone. Without it the
    // 3 would be taken as the shade.
    if (*s == ',') out.emplace_back();
    std::string cur;
    for (const char *p = s;; p++) {
        if (*p == ',' || *p == '\0') {
            if (!cur.empty() && out.size() < 16) out.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return out;
}

bool shade_from_colour(const char *s, unsigned long *pix) {
    if (!dpy || (bpp != 16 && bpp != 32)) return false;
    XColor c;
    X_LOCK;
    Colormap cmap = DefaultColormap(dpy, scr);
    bool ok = XParseColor(dpy, cmap, s, &c) && XAllocColor(dpy, cmap, &c);
    X_UNLOCK;
    if (!ok) return false;
    unsigned long r = c.red >> 8, g = c.green >> 8, b = c.blue >> 8;
    // Keeps the value above 255 when blue is in the low byte, since draw_box takes anything up to
    // 255 as a fill byte. Blue 0xff with green in the second byte becomes 0x1ff, or 511.
    if (r == 0 && g == 0) g = 1;
    *pix = (r << main_red_shift) | (g << main_green_shift) | (b << main_blue_shift);
    return true;
}

// Four values joined by "+": taken only when all four parse.
template <class T> void take4(const std::string &field, const char *fmt, T &a, T &b, T &c, T &d) {
    T v[4];
    // A field such as "32+8+8" yields three values and leaves all four targets as they were.
    if (sscanf(field.c_str(), fmt, &v[0], &v[1], &v[2], &v[3]) != 4) return;
    a = v[0];
    b = v[1];
    c = v[2];
    d = v[3];
}

void parse_fields(const char *str, bool user) {
    const std::vector<std::string> f = split_fields(str);
    if (f.size() > 0 && !f[0].empty()) {
        const char *s = f[0].c_str();
        unsigned long v;
        // A colour name is tried first, then 0x hex, decimal and bare hex. Because sscanf accepts
        // a leading part, bare hex is reached only if the text does not start with a number: "ff"
        // gives 255, while "80ff" gives 80.
        if (shade_from_colour(s, &v) || sscanf(s, "0x%lx", &v) == 1 || sscanf(s, "%lu", &v) == 1 ||
            sscanf(s, "%lx", &v) == 1) {
            wireframe_shade = v;
        }
    }
    // The upper limit also keeps the saved edges within the buffers of draw_box, which are sized
    // for no more than nine rows of 4-byte pixels.
    if (f.size() > 1) wireframe_lw = std::clamp(atoi(f[1].c_str()), 1, 8);
    if (f.size() > 2) {
        const double v = atof(f[2].c_str());
        // A point marks a fraction and its absence a percentage, so "0.05" and "5" both mean 0.05
        // of the screen.
        wireframe_frac = strchr(f[2].c_str(), '.') ? v : v / 100.0;
    }
    if (f.size() > 3) take4(f[3], "%d+%d+%d+%d", wireframe_top, wireframe_bot, wireframe_left, wireframe_right);
    if (f.size() > 4) {
        const std::string &m = f[4];
        // An unknown name leaves this null, so no modifier starts an episode and the pointer has
        // to be near an edge.
        wireframe_mods = nullptr;
        if (m == "1" || m == "all") wireframe_mods = "all";
        for (const char *name : kMods) {
            if (m == name) wireframe_mods = name;
        }
    } else if (user) {
        // A user string that stops before the fifth field turns the modifiers off, although the
        // defaults parsed before it had set "all".
        wireframe_mods = nullptr;
    }
    if (f.size() > 5) take4(f[5], "%lf+%lf+%lf+%lf", wireframe_t1, wireframe_t2, wireframe_t3, wireframe_t4);
}

bool modifier_down() {
    if (!wireframe_mods) return false;
    if (strcmp(wireframe_mods, "all") == 0) return track_mod_state(0, FALSE, FALSE) > 0;
    static const struct {
        const char *name;
        KeySym l, r;
    } pairs[] = {{"Alt", XK_Alt_L, XK_Alt_R},       {"Shift", XK_Shift_L, XK_Shift_R},
                 {"Control", XK_Control_L, XK_Control_R}, {"Meta", XK_Meta_L, XK_Meta_R},
                 {"Super", XK_Super_L, XK_Super_R}, {"Hyper", XK_Hyper_L, XK_Hyper_R}};
    for (const auto &p : pairs) {
        if (strcmp(wireframe_mods, p.name) == 0) {
            return track_mod_state(p.l, FALSE, FALSE) == 1 || track_mod_state(p.r, FALSE, FALSE) == 1;
        }
    }
    return false;
}

// The outline's saved edges: 0 top, 1 bottom, 2 left, 3 right.
saveline_t save[4];
int save_len = 0;
// Line width in force when the edges were saved. Restoring must use it, as wireframe_lw may have
// changed since.
int save_lw = 0;
char *save_fb = nullptr;

struct Canvas {
    char *fb;
    int stride, ps;
};
// Picks the buffer that the outline is drawn in: the 32-bit one if 8to24 is active, otherwise
// main_fb. Its stride follows from the main one by pixel size, so 1024 bytes at depth 8 become
// 4096.
Canvas canvas() {
    if (cmap8to24 && cmap8to24_fb) {
        const int fac = depth <= 8 ? 4 : (depth <= 16 ? 2 : 1);
        return {cmap8to24_fb, main_bytes_per_line * fac, 4};
    }
    return {main_fb, main_bytes_per_line, bpp / 8};
}

// The rows of an edge: horizontal edges lw rows from y0 - shift * lw,
// vertical edges between the horizontal ones.
void edge_rows(const saveline_t &s, int lw, int &first, int &end) {
    // With y0 = 100, height 50 and lw 2, the top edge has rows 100 and 101, the bottom one 148 and
    // 149, and the sides 102 to 147. Edges that do not overlap keep one from saving the pixels
    // another has just painted.
    if (s.vert) {
        first = s.y0 + lw;
        end = s.y1 - lw;
    } else {
        first = s.y0 - s.shift * lw;
        end = first + lw;
    }
}

// Only rows on the screen are saved, counted from the first visible one: a
// side edge of a frame reaching far above the screen would otherwise index
// past the buffer.
char *saved_row(const saveline_t &s, int row, int first, int lw, int ps) {
    const int max = std::max(dpy_x, dpy_y);
    return s.data + (size_t)(row - std::max(first, 0)) * (s.vert ? lw * ps : max * ps);
}

void mark_edge(const saveline_t &s, int first, int end) {
    int lo = std::max(first, 0), hi = std::min(end, dpy_y);
    if (lo < hi && s.x0 != s.x1) mark_rect_as_modified(s.x0, lo, s.x1, hi, 0);
}

void put_pixel(char *p, int ps, unsigned long v) {
    switch (ps) {
    case 1: *(uint8_t *)p = (uint8_t)v; break;
    case 2: *(uint16_t *)p = (uint16_t)v; break;
    default: *(uint32_t *)p = (uint32_t)v; break;
    }
}

}  // namespace

// The defaults are parsed first, so fields missing from the user's string fall back to them, apart
// from the modifiers. A null wireframe_str is then filled with the default text, which
// check_wireframe compares against to decide whether the times may be stretched.
void parse_wireframe(void) {
    parse_fields(wireframe_str_default, false);
    if (wireframe_str && *wireframe_str && strcmp(wireframe_str, wireframe_str_default) != 0) {
        parse_fields(wireframe_str, true);
    } else if (!wireframe_str) {
        wireframe_str = strdup(wireframe_str_default);
    }
}

void set_wirecopyrect_mode(char *str) {
    const char *dflt = wireframe_copyrect_default ? wireframe_copyrect_default : "always";
    const char *mode = nullptr;
    if (!str || !*str) mode = dflt;
    else if (!strcmp(str, "always") || !strcmp(str, "all")) mode = "always";
    else if (!strcmp(str, "top")) mode = "top";
    else if (!strcmp(str, "never") || !strcmp(str, "none")) mode = "never";
    if (!mode) {
        // An unknown mode keeps the current one. In that case mode points at wireframe_copyrect
        // itself, and the comparison below returns before that string is freed.
        const char *keep = wireframe_copyrect ? wireframe_copyrect : dflt;
        rfbLog("unknown -wirecopyrect mode: %s, using: %s\n", str, keep);
        mode = keep;
    }
    if (wireframe_copyrect && !strcmp(wireframe_copyrect, mode)) return;
    char *copy = strdup(mode);
    free(wireframe_copyrect);
    wireframe_copyrect = copy;
}

// Distances count on both sides of an edge: with y = 100 and a top margin of 32, pointer rows 69
// to 131 match. Four zero margins make any position count as an edge.
int near_wm_edge(int x, int y, int w, int h, int px, int py) {
    if (!wireframe_top && !wireframe_bot && !wireframe_left && !wireframe_right) return 1;
    if (abs(y + h - py) < wireframe_bot) return 1;
    if (abs(y - py) < wireframe_top) return 1;
    if (abs(x - px) < wireframe_left) return 1;
    if (abs(x + w - px) < wireframe_right) return 1;
    return 0;
}

// Looks up the child of the root window under the pointer. px, py and frame are filled even when
// the pointer is over the root and the result is 0; x, y, w and h are set on success only and may
// not be null. Sizes include the border on both sides. The callers here hold X_LOCK around the
// call.
int get_wm_frame_pos(int *px, int *py, int *x, int *y, int *w, int *h, Window *frame, Window *win) {
    if (!dpy) return 0;
    Window r, c = None;
    int rx, ry, wx, wy;
    unsigned int m;
    if (!XQueryPointer_wr(dpy, rootwin, &r, &c, &rx, &ry, &wx, &wy, &m)) return 0;
    if (px) *px = rx;
    if (py) *py = ry;
    if (frame) *frame = c;
    if (c == None || c == rootwin) return 0;
    XWindowAttributes a;
    if (!valid_window(c, &a, 1)) return 0;
    *x = a.x;
    *y = a.y;
    *w = a.width + 2 * a.border_width;
    *h = a.height + 2 * a.border_width;
    if (win) *win = descend_pointer(5, c, nullptr, 0);
    return 1;
}

// Puts back the pixels under the previous outline, then saves and paints the four edges of the new
// one. With restore set it stops after the first part, so the coordinates do not matter.
void draw_box(int x, int y, int w, int h, int restore) {
    const Canvas cv = canvas();
    if (!cv.fb || dpy_x <= 0 || dpy_y <= 0) return;
    const int max = std::max(dpy_x, dpy_y);
    // A rebuilt framebuffer invalidates what was saved from the old one.
    if (max * 36 > save_len || save_fb != cv.fb) {
        for (saveline_t &s : save) {
            free(s.data);
            s = saveline_t{};
        }
        // Bytes per edge. The largest need is 8 lines of 4-byte pixels along the longer screen
        // side, or 32 bytes per pixel of that side, which 36 covers.
        save_len = max * 36;
        for (saveline_t &s : save) s.data = (char *)calloc((size_t)save_len, 1);
        save_fb = cv.fb;
    }
    // Turns root window coordinates into framebuffer coordinates when a clip region is in use.
    if (clipshift) {
        x -= coff_x;
        y -= coff_y;
    }
    // All four old edges are restored before any new one is saved. Otherwise a new edge crossing
    // an old one would save outline pixels and later paint them back as screen content.
    for (saveline_t &s : save) {
        if (!s.saved) continue;
        int first, end;
        edge_rows(s, save_lw, first, end);
        if (s.x0 != s.x1) {
            for (int row = first; row < end; row++) {
                if (row < 0 || row >= dpy_y) continue;
                memcpy(cv.fb + (size_t)row * cv.stride + (size_t)s.x0 * cv.ps, saved_row(s, row, first, save_lw, cv.ps),
                       (size_t)(s.x1 - s.x0) * cv.ps);
            }
            mark_edge(s, first, end);
        }
        s.saved = 0;
    }
    if (restore) return;

    const int lw = wireframe_lw;
    save_lw = lw;
    // An edge wholly off one side collapses to x0 == x1 and is skipped: on a screen 1280 wide, x =
    // 1300 and x + w = 1500 both become 1279.
    auto cx = [](int v) { return std::clamp(v, 0, dpy_x - 1); };
    for (int i = 0; i < 4; i++) {
        saveline_t &s = save[i];
        s.vert = i >= 2;
        s.shift = i % 2;
        if (!s.vert) {
            s.x0 = cx(x);
            s.x1 = cx(x + w);
            s.y0 = y + h * s.shift;
            s.y1 = s.y0 + lw;
        } else {
            s.x0 = cx(x + s.shift * (w - lw));
            s.x1 = cx(x + s.shift * (w - lw) + lw);
            s.y0 = y;
            s.y1 = y + h;
        }
        int first, end;
        edge_rows(s, lw, first, end);
        if (s.x0 == s.x1) continue;
        const int n = s.x1 - s.x0;
        for (int row = first; row < end; row++) {
            if (row < 0 || row >= dpy_y) continue;
            char *p = cv.fb + (size_t)row * cv.stride + (size_t)s.x0 * cv.ps;
            memcpy(saved_row(s, row, first, lw, cv.ps), p, (size_t)n * cv.ps);
            // Set only once a visible row has been stored, so an edge above or below the screen is
            // not restored.
            s.saved = 1;
            // A shade up to 255 fills each byte, so 0xff sets all bits at any pixel size. Larger
            // shades are whole pixel values and are written one pixel at a time.
            if (wireframe_shade <= 255) {
                memset(p, (int)wireframe_shade, (size_t)n * cv.ps);
            } else {
                for (int k = 0; k < n; k++) put_pixel(p + (size_t)k * cv.ps, cv.ps, wireframe_shade);
            }
            if (lw < 2) continue;
            // A black outer line keeps the outline visible on light backgrounds.
            if (!s.vert) {
                const bool outer = (s.shift == 0 && row == first) || (s.shift == 1 && row == end - 1);
                if (outer) memset(p, 0, (size_t)n * cv.ps);
                // The end pixels of the horizontal edges are black too, to join the black outer
                // columns of the sides.
                memset(p, 0, (size_t)cv.ps);
                memset(p + (size_t)(n - 1) * cv.ps, 0, (size_t)cv.ps);
            } else {
                memset(s.shift ? p + (size_t)(n - 1) * cv.ps : p, 0, (size_t)cv.ps);
            }
        }
        mark_edge(s, first, end);
    }
}

namespace {

// The follow-up loop's state of one episode.
struct Episode {
    // True when the episode was started by the display's own buttons and no client button was
    // down.
    bool local = false;
    Window frame = None, orig_frame = None;
    int x0 = 0, y0 = 0, w0 = 0, h0 = 0;  // the frame at the start
    int x = 0, y = 0, w = 0, h = 0;      // the frame now
    int bx = 0, by = 0, bw = 0, bh = 0;  // the box drawn last
    int boxes = 0;
    bool changed = false, gone = false;
    // Why the loop ended: 1 total time, 2 a pause after a change, 3 several events without a
    // change, 4 at most one event, 5 frame gone, 6 button released.
    int reason = 0;
};

// Dialup gets both factors and broadband the first: 5.0 s with 2.0 and 1.2 becomes 12 s on dialup
// and 10 s on broadband.
double slow_link_factor(double t, double broadband, double dialup, int link) {
    if (link == LR_DIALUP) return t * broadband * dialup;
    if (link == LR_BROADBAND) return t * broadband;
    return t;
}

// The frame under the pointer at the latest button press.  A pump may
// inject the press and the first motions together, so that the window has
// already moved when the check first looks: the copy must start from where
// the window was (and still is in the framebuffer).
struct Press {
    Window frame = None;
    int x = 0, y = 0, w = 0, h = 0;
    double time = 0.0;
} press;

bool any_button(const Episode &e) {
    if (button_mask) return true;
    return (e.local || wireframe_local) && display_button_mask;
}

}  // namespace

void wireframe_note_press(void) {
    // Cleared before the lookup, so that a failed one leaves no older press to be matched by
    // mistake.
    press.frame = None;
    if (!dpy || wireframe_in_progress) return;
    int px, py;
    Press p;
    X_LOCK;
    const int ok = get_wm_frame_pos(&px, &py, &p.x, &p.y, &p.w, &p.h, &p.frame, nullptr);
    X_UNLOCK;
    if (!ok) return;
    p.time = dnow();
    press = p;
}

// Runs a whole episode before returning. The result is 1 if at least one box or copy step was
// shown, and 0 if the conditions did not hold or the frame never changed while it was watched.
int check_wireframe(void) {
    if (unixpw_in_progress || (raw_fb && !dpy) || !dpy || nofb || subwin) return 0;
    Episode e;
    if (button_mask) {
        // Without threads an episode needs fresh client pointer input, unless a local button is
        // held and local wireframes are on.
        if (!use_threads && !got_pointer_input && !(wireframe_local && display_button_mask)) return 0;
    } else {
        if (!(wireframe_local && display_button_mask)) return 0;
        e.local = true;
    }
    int px, py;
    X_LOCK;
    const int found = get_wm_frame_pos(&px, &py, &e.x0, &e.y0, &e.w0, &e.h0, &e.frame, nullptr);
    X_UNLOCK;
    if (!found) return 0;
    last_get_wm_frame_time = dnow();
    last_get_wm_frame = e.frame;
    // Ignores frames below the given share of the screen: 0.05 of 1280x1024 is 65536 pixels. The
    // default fraction of 0 lets all sizes through.
    if ((double)dpy_x * dpy_y * wireframe_frac > (double)e.w0 * e.h0) return 0;
    if (!near_wm_edge(e.x0, e.y0, e.w0, e.h0, px, py) && !modifier_down()) return 0;
    if (clipshift) {
        const int cx = coff_x + off_x, cy = coff_y + off_y;
        if (e.x0 + e.w0 <= cx || e.x0 >= cx + dpy_x || e.y0 + e.h0 <= cy || e.y0 >= cy + dpy_y) return 0;
    }
    wireframe_in_progress = 1;
    const bool already_down = button_mask_prev != 0;
    // The noted press counts for one second and only for the same frame at the same size. If it
    // was at x = 100 and the frame is now at 130, starting from 100 makes the first look see a
    // move of 30.
    if (!e.local && press.frame == e.frame && press.w == e.w0 && press.h == e.h0 && dnow() < press.time + 1.0) {
        e.x0 = press.x;
        e.y0 = press.y;
    }
    press.frame = None;

    double t1 = wireframe_t1, t2 = wireframe_t2, t3 = wireframe_t3, t4 = wireframe_t4;
    // Only the default times are stretched for a slow link; times the user chose stay as given.
    if (wireframe_str && !strcmp(wireframe_str, wireframe_str_default)) {
        int latency = 0, netrate = 0;
        const int link = link_rate(&latency, &netrate);
        if (link == LR_DIALUP || link == LR_BROADBAND) {
            static bool told = false;
            t1 = slow_link_factor(t1, 2.0, 1.0, link);
            t2 = slow_link_factor(t2, 2.0, 1.0, link);
            t3 = slow_link_factor(t3, 2.0, 1.2, link);
            t4 = slow_link_factor(t4, 1.5, 1.7, link);
            if (!told) {
                rfbLog("increased wireframe timeouts for slow network connection.\n");
                rfbLog("netrate: %d KB/sec, latency: %d ms\n", netrate, latency);
                told = true;
            }
        }
    }

    const char *mode = wireframe_copyrect ? wireframe_copyrect : wireframe_copyrect_default;
    const bool never = mode && !strcmp(mode, "never");
    // The stacking list is taken only when a copy may follow, which mode "never" rules out.
    if (!never) {
        if (already_down && stack_list_num > 0) {
            bool in = false;
            for (int k = 0; k < stack_list_num; k++) in = in || stack_list[k].win == e.frame;
            snapshot_stack_list(0, in ? 1.0 : 0.0);
        }
        if (stack_list_num <= 0) snapshot_stack_list(0, 0);
    }

    e.orig_frame = e.frame;
    e.x = e.x0;
    e.y = e.y0;
    e.w = e.w0;
    e.h = e.h0;
    const double start = dnow();
    if (use_threads) pointer_event(-1, 0, 0, nullptr);
    // A batch goes out as one update, which a viewer that needs the cursor
    // drawn into the framebuffer cannot take.
    const int try_batch = !rotating && !cursor_noshape_updates_clients(screen) && !(use_threads && ncache_copyrect);
    const int drag_batch = try_batch && !use_threads;
    // With the pixel cache a covered window comes on top at once, and with
    // -ncache_cr it is dragged opaquely by copies through its store.
    int nidx = -1;
    bool opaque = ncache_drag_begin(e.orig_frame, &nidx, drag_batch);
    // Remembers that the drag began as copies even if a resize clears opaque later; the choice of
    // the final step depends on it.
    const bool dragged = opaque;
    if (opaque) t4 *= 0.66;
    // Where the last copy step left the window. Each step starts here and not at x0, as the pixels
    // have already moved.
    int cx = e.x0, cy = e.y0;

    int g = got_pointer_input, gl = got_local_pointer_input;
    int iter = 0, events = 0, last_draw_iter = 0;
    double spin = 0.0, last_draw = 0.0, last_ptr = 0.0;
    bool moved = false, resized = false;
    for (;;) {
        X_LOCK;
        XFlush_wr(dpy);
        X_UNLOCK;
        if (use_threads) usleep(1000);
        else if (e.boxes && !opaque) rfbPE(1000);
        else rfbCFD(1000);
        if (e.local) check_x11_pointer();
        iter++;
        spin = dnow() - start;

        if (e.changed) {
            if (spin > t3) { e.reason = 1; break; }
            // With t2 at 0.30 the pointer may rest for 0.6 s after a change, and for 0.9 s once
            // the episode is older than 0.9 s.
            const double lim = spin > 3 * t2 ? 3 * t2 : 2 * t2;
            if (spin > last_ptr + lim) { e.reason = 2; break; }
        } else if (events > 1 ? spin > t2 : spin > t1) {
            e.reason = events > 1 ? 3 : 4;
            break;
        }

        const bool input = got_pointer_input > g || (wireframe_local && got_local_pointer_input > gl);
        bool draw = false;
        if (input) {
            g = got_pointer_input;
            gl = got_local_pointer_input;
            events++;
            X_LOCK;
            XFlush_wr(dpy);
            X_UNLOCK;
            // Until a change is seen, the window manager gets time to react before the position is
            // asked for: 50 ms at the first event, then 25 ms at events 5, 9, 13 and so on.
            if (!e.changed) {
                if (events == 1) usleep(50 * 1000);
                else if (events % 4 == 1) usleep(25 * 1000);
            }
            int nx, ny, nw, nh;
            Window f = None;
            X_LOCK;
            const int ok = get_wm_frame_pos(&px, &py, &nx, &ny, &nw, &nh, &f, nullptr);
            if (ok && f == e.frame) {
                e.x = nx;
                e.y = ny;
                e.w = nw;
                e.h = nh;
            } else if (e.frame != None) {
                // The pointer may have run ahead onto another window or the root, so the frame is
                // asked for directly. One that is invalid or no longer viewable ends the episode.
                XWindowAttributes a;
                if (!valid_window(e.frame, &a, 1) || a.map_state != IsViewable) {
                    e.gone = true;
                } else {
                    e.x = a.x;
                    e.y = a.y;
                    e.w = a.width + 2 * a.border_width;
                    e.h = a.height + 2 * a.border_width;
                }
            }
            X_UNLOCK;
            if (e.gone) { e.reason = 5; break; }
            last_ptr = dnow() - start;
            if (!e.changed) {
                if (e.w != e.w0 || e.h != e.h0) resized = true;
                else if (e.x != e.x0 || e.y != e.y0) moved = true;
                e.changed = moved || resized;
                // This also passes over the button test at the bottom, which is reached on the
                // next pass without input.
                if (!e.changed) continue;
            }
            const bool differs = e.x != e.bx || e.y != e.by || e.w != e.bw || e.h != e.bh;
            // The first box appears at once; later ones wait until t4 has passed since the last.
            draw = differs && (!e.boxes || spin > last_draw + t4);
        } else if (e.changed) {
            const bool differs = e.x != e.bx || e.y != e.by || e.w != e.bw || e.h != e.bh;
            // When input stops, a position held back by t4 is drawn without further waiting.
            draw = differs && e.boxes && iter > last_draw_iter;
        }
        if (draw) {
            // A size change ends the drag by copies: the store holds the old size.
            if (opaque && (e.w != e.w0 || e.h != e.h0)) opaque = false;
            if (!opaque) {
                draw_box(e.x, e.y, e.w, e.h, 0);
            } else {
                do_copyrect_drag_move(e.orig_frame, e.frame, &nidx, drag_batch, cx, cy, e.w0, e.h0, e.x, e.y, e.w,
                                      e.h, e.boxes ? 0.04 : -1.0);
                cx = e.x;
                cy = e.y;
            }
            fb_push();
            rfbPE(1000);
            last_wireframe = dnow();
            last_draw = dnow() - start;
            last_draw_iter = iter;
            e.bx = e.x;
            e.by = e.y;
            e.bw = e.w;
            e.bh = e.h;
            e.boxes++;
        }
        // Tested after drawing, so the last motion before the release can still be shown.
        if (!any_button(e)) { e.reason = 6; break; }
    }
    if (debug_wireframe) {
        fprintf(stderr, "wireframe: reason %d, %d boxes, %d events, %.3fs, %dx%d+%d+%d -> %dx%d+%d+%d\n", e.reason,
                e.boxes, events, spin, e.w0, e.h0, e.x0, e.y0, e.w, e.h, e.x, e.y);
    }
    // Nothing was painted, so there is no outline to remove and no copy to make.
    if (!e.boxes) {
        snapshot_stack_list(1, 0);
        wireframe_in_progress = 0;
        return 0;
    }
    if (opaque && (e.w != e.w0 || e.h != e.h0)) opaque = false;  // resized after the last step
    if (opaque) {
        if (!e.gone) {
            do_copyrect_drag_move(e.orig_frame, e.frame, &nidx, drag_batch, cx, cy, e.w0, e.h0, e.x, e.y, e.w, e.h,
                                  -1.0);
            cx = e.x;
            cy = e.y;
        }
        fb_push_wait(0.15, 3);
    } else {
        // The outline has to go before the copy below, which would otherwise carry its pixels
        // along with the window.
        draw_box(0, 0, 0, 0, 1);
        fb_push();
    }

    const int dx = e.x - e.x0, dy = e.y - e.y0;
    const bool copy = !never && !e.gone && !skip_cr_when_scaling("wireframe");
    // A resized window has new content, so it is not copied as a whole. Just the pixel cache is
    // adjusted, and only if it has bands.
    if (copy && (e.w != e.w0 || e.h != e.h0)) {
        if (ncache_bands() > 0) {
            // After some steps by copies the store stands where they left it.
            try_to_fix_resize_su(e.orig_frame, cx, cy, e.w0, e.h0, e.x, e.y, e.w, e.h, try_batch);
            X_LOCK;
            clear_win_events(e.orig_frame, 1);
            if (e.frame != e.orig_frame) clear_win_events(e.frame, 1);
            X_UNLOCK;
        }
    } else if (copy && dragged && (dx || dy)) {
        X_LOCK;
        clear_win_events(NPP_nwin, 0);
        X_UNLOCK;
    } else if (copy && (dx || dy)) {
        // CopyRect makes a viewer copy from its own screen, so pending updates, the erased outline
        // among them, should reach it first. A failed wait is tried once more.
        if (!fb_push_wait(0.15, 3)) fb_push_wait(0.15, 3);
        int obscured = 0, use_batch = 0;
        const double ntim = dnow();
        ncache_pre_portions(e.orig_frame, e.frame, &nidx, try_batch, &use_batch, e.x0, e.y0, e.w0, e.h0, e.x, e.y,
                            e.w, e.h, ntim);
        const int copied = try_copyrect(e.orig_frame, e.frame, e.x, e.y, e.w, e.h, dx, dy, &obscured, nullptr, 0.15,
                                        use_batch ? &NPP_nreg : nullptr);
        // The portions prepared above are dropped if the copy failed and completed if it
        // succeeded, so each outcome has its matching call.
        if (!copied) {
            ncache_drop_portions(nidx, use_batch);
        } else {
            if (!use_batch) fb_push_wait(0.1, 1);
            ncache_post_portions(nidx, use_batch, e.x0, e.y0, e.w0, e.h0, e.x, e.y, e.w, e.h, -1.0, ntim);
            X_LOCK;
            clear_win_events(NPP_nwin, 0);
            X_UNLOCK;
        }
        if (copied && !use_batch) {
            if (scaling) {
                static double last_fix = 0.0;
                fb_push_wait(0.1, 1);
                // When scaling, the destination is marked again after the copy, but not within
                // 0.35 s of the last time. The origin is subtracted because e.x and e.y are root
                // coordinates.
                if (dnow() > last_fix + 0.35) {
                    int tx, ty;
                    fb_origin(&tx, &ty);
                    scale_mark(e.x - tx, e.y - ty, e.x - tx + e.w, e.y - ty + e.h);
                    last_fix = last_copyrect_fix = dnow();
                }
            }
        }
    }
    // After a time limit the button may still be down and the drag may go on, so the stacking list
    // is kept for the next episode.
    if (e.reason != 1 && e.reason != 2) snapshot_stack_list(1, 0);
    rfbPE(1000);
    wireframe_in_progress = 0;

    if (e.changed && cmap8to24 && cmap8to24_fb) {
        // Covers the starting frame and the last box with a margin of 16: x0 = 100, w0 = 200 and a
        // box of equal width at 160 give 84 to 376, then clamped to the screen.
        int x1 = std::min(e.x0, e.bx) - 16, y1 = std::min(e.y0, e.by) - 16;
        int x2 = std::max(e.x0 + e.w0, e.bx + e.bw) + 16, y2 = std::max(e.y0 + e.h0, e.by + e.bh) + 16;
        bpp8to24(std::clamp(x1, 0, dpy_x), std::clamp(y1, 0, dpy_y), std::clamp(x2, 0, dpy_x), std::clamp(y2, 0, dpy_y));
    }
    urgent_update = 1;
    if (use_xdamage) {
        clear_xdamage_mark_region(nullptr, 1);
        xdamage_scheduled_mark = dnow() + 2.0;
    }
    return 1;
}
