/*
 * Carries a changed rectangle from the screen copy to the viewers and parses the scale and rotate
 * options. mark_rect_as_modified converts depth if needed, then either marks directly or goes
 * through scale_and_mark_rect and scale_rect, which fill rfb_fb from main_fb or the 8-to-24-bit
 * view. scale_rect comes back into mark_rect_as_modified with force set, so the second visit goes
 * straight to mark_wrapper. That last step turns the rectangle into rot_fb and reports it to
 * LibVNCServer, so rotation works on scaled coordinates. The scaler's cached state and its column
 * buffer are shared between calls under scaler_mutex.
 */
#include "scale.h"

#include <rfb/rfb.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "8to24.h"
#include "cleanup.h"
#include "options.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "util.h"

int scaling_copyrect = 1;
int damage_time = 0, damage_delay = 0;

namespace {

// Where pixel (x, y) of a Dx x Dy framebuffer lands for rotation mode m.
inline void rot_map(int m, int x, int y, int Dx, int Dy, int &xo, int &yo) {
    // Modes 1 to 3 keep width and height, while 4 to 7 swap the axes, so xo then runs over Dy and
    // yo over Dx. In a 4 x 3 picture, mode 4 sends pixel (0, 0) to (2, 0).
    switch (m) {
    case 1: xo = Dx - x - 1; yo = y; break;
    case 2: xo = x; yo = Dy - y - 1; break;
    case 3: xo = Dx - x - 1; yo = Dy - y - 1; break;
    case 4: xo = Dy - y - 1; yo = x; break;
    case 5: xo = y; yo = x; break;
    case 6: xo = Dy - y - 1; yo = Dx - x - 1; break;
    case 7: xo = y; yo = Dx - x - 1; break;
    default: xo = x; yo = y; break;
    }
}

// Rotation follows scaling, so the unrotated size is the scaled one whenever scaling is on.
void default_size(int &Dx, int &Dy) {
    if (scaling) {
        Dx = scaled_x;
        Dy = scaled_y;
    } else {
        Dx = dpy_x;
        Dy = dpy_y;
    }
}

// Copies the rectangle of src (rows of src_bpl bytes) to its rotated place in
// dst (rows of dst_bpl bytes).  The mode is fixed for the whole rectangle, so
// the inner loop only steps two pointers.
template <typename P>
void rotate_block(int m, const char *src, int src_bpl, char *dst, int dst_bpl, int x1, int y1, int x2, int y2,
                  int Dx, int Dy) {
    const int ps = (int)sizeof(P);
    for (int y = y1; y < y2; y++) {
        const P *s = (const P *)(src + (size_t)y * src_bpl + (size_t)x1 * ps);
        // Mapping two neighbouring columns gives the direction of travel in dst. Column x1 + 1 may
        // lie outside the rectangle, which does no harm because rot_map is pure arithmetic and
        // nothing is read there. Mode 1 yields a step of minus one pixel, mode 4 a step of one
        // whole dst row.
        int xo, yo;
        rot_map(m, x1, y, Dx, Dy, xo, yo);
        int xo2, yo2;
        rot_map(m, x1 + 1, y, Dx, Dy, xo2, yo2);
        // The byte step in dst per source column.
        const long step = (long)(yo2 - yo) * dst_bpl + (long)(xo2 - xo) * ps;
        char *d = dst + (long)yo * dst_bpl + (long)xo * ps;
        for (int x = x1; x < x2; x++, d += step) *(P *)d = *s++;
    }
}

// A struct of three bytes has size 3 and no alignment need, so an assignment copies one packed
// 24-bit pixel without touching its neighbour.
struct Pix3 {
    unsigned char b[3];
};

// Common pixel sizes get a typed copy through rotate_block; other sizes map and memcpy each pixel
// separately.
void rotate_any(int m, int Bpp, const char *src, int src_bpl, char *dst, int dst_bpl, int x1, int y1, int x2,
                int y2, int Dx, int Dy) {
    switch (Bpp) {
    case 1: rotate_block<uint8_t>(m, src, src_bpl, dst, dst_bpl, x1, y1, x2, y2, Dx, Dy); break;
    case 2: rotate_block<uint16_t>(m, src, src_bpl, dst, dst_bpl, x1, y1, x2, y2, Dx, Dy); break;
    case 3: rotate_block<Pix3>(m, src, src_bpl, dst, dst_bpl, x1, y1, x2, y2, Dx, Dy); break;
    case 4: rotate_block<uint32_t>(m, src, src_bpl, dst, dst_bpl, x1, y1, x2, y2, Dx, Dy); break;
    default:
        for (int y = y1; y < y2; y++) {
            for (int x = x1; x < x2; x++) {
                int xo, yo;
                rot_map(m, x, y, Dx, Dy, xo, yo);
                memcpy(dst + (size_t)yo * dst_bpl + (size_t)xo * Bpp, src + (size_t)y * src_bpl + (size_t)x * Bpp,
                       (size_t)Bpp);
            }
        }
    }
}

// Shortcut state of the scaler, kept between calls.
double last_factor = -1.0;
int last_Nx = -1, last_Ny = -1;
// The value -1 means nothing has been worked out yet and forces scale_rect to do so on its first
// call.
int constant_weights = -1;  // 0 off, else the i of a 1/i shrink
int mag_int = 0;            // integer magnification factor, 0 none
int cw_logged = 0;
// Guards that state and the scratch row below: with -threads viewer threads
// scale cursor images while the main thread scales the framebuffer.
std::mutex scaler_mutex;

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Truncates, then steps up when a fraction was lost: 10.5 becomes 11 and 3.0 stays 3. This is a
// ceiling for values of zero and above.
inline int ceil_int(double t) {
    int r = (int)t;
    if ((double)r != t) r++;
    return r;
}

// The scratch row of per-column source ranges and weights, grown on demand
// and reused so that a scaled rectangle allocates nothing in the steady state.
struct ColInfo {
    int I1, I2;
    double x1, x2;
};
ColInfo *cols = nullptr;
size_t cols_cap = 0;

// The capacity grows but does not shrink. When realloc fails, the old buffer and its recorded size
// both stay valid, and the caller gives up the rectangle.
bool grow_cols(size_t n) {
    if (n <= cols_cap) return true;
    ColInfo *p = (ColInfo *)realloc(cols, n * sizeof(ColInfo));
    if (!p) return false;
    cols = p;
    cols_cap = n;
    return true;
}

inline uint32_t get_pix(const unsigned char *p, int Bpp) {
    switch (Bpp) {
    case 1: return p[0];
    case 2: return *(const uint16_t *)p;
    default: return *(const uint32_t *)p;
    }
}

bool valid_factor_text(double f, const char *what) {
    if (f < 0.01) {
        log_enable(1);
        rfbLog("-scale factor too small: %f\n", f);
        return false;
    }
    // A factor this large would ask for a framebuffer far beyond what RFB
    // can describe (16-bit sizes) or memory can hold.
    if (f > 100.0) {
        log_enable(1);
        rfbLog("invalid -scale arg: %s\n", what);
        return false;
    }
    return true;
}

}  // namespace

// The small addend saves products that land just under a whole number: 100 * 0.29 is
// 28.999999999999996 in a double and would truncate to 28 instead of 29. The result is at least 1,
// so a tiny factor cannot give an empty side.
int scale_round(int len, double fac) {
    int r = (int)(len * fac + 0.000001);
    return r < 1 ? 1 : r;
}

// A negative dxi selects the current output size, and dyi is then ignored.
void rotate_coords(int x, int y, int *xo, int *yo, int dxi, int dyi) {
    int Dx = dxi, Dy = dyi;
    if (dxi < 0) default_size(Dx, Dy);
    int a, b;
    rot_map(rotating, x, y, Dx, Dy, a, b);
    *xo = a;
    *yo = b;
}

// Takes a point in the rotated picture back to the unrotated one. dxi and dyi are the size before
// rotation, as in rotate_coords; dx and dy below are the size after it.
void rotate_coords_inverse(int x, int y, int *xo, int *yo, int dxi, int dyi) {
    int Dx = dxi, Dy = dyi;
    if (dxi < 0) default_size(Dx, Dy);
    const int dx = rotating_same ? Dx : Dy;
    const int dy = rotating_same ? Dy : Dx;
    int a = x, b = y;
    // Modes 4 and 7 undo each other and the rest undo themselves. For a 4 x 3 picture in mode 4,
    // (0, 0) went to (2, 0); here dx is 3, so a = 0 and b = 3 - 2 - 1 = 0.
    switch (rotating) {
    case 1: a = dx - x - 1; b = y; break;
    case 2: a = x; b = dy - y - 1; break;
    case 3: a = dx - x - 1; b = dy - y - 1; break;
    case 4: a = y; b = dx - x - 1; break;
    case 5: a = y; b = x; break;
    case 6: a = dy - y - 1; b = dx - x - 1; break;
    case 7: a = dy - y - 1; b = x; break;
    default: break;
    }
    *xo = a;
    *yo = b;
}

// Redraws one rectangle of rot_fb from rfb_fb. The coordinates are those before rotation, with x2
// and y2 exclusive, and are clamped because callers may reach past the edges.
void rotate_fb(int x1, int y1, int x2, int y2) {
    if (!rotating || !rot_fb || !rfb_fb) return;
    int Dx, Dy;
    default_size(Dx, Dy);
    x1 = clampi(x1, 0, Dx);
    x2 = clampi(x2, 0, Dx);
    y1 = clampi(y1, 0, Dy);
    y2 = clampi(y2, 0, Dy);
    if (x1 >= x2 || y1 >= y2) return;
    // The 8-to-24-bit view serves 4-byte pixels whatever the screen's depth.
    const int fac = cmap8to24 ? (depth <= 8 ? 4 : (depth <= 16 ? 2 : 1)) : 1;
    // Pixel size follows from bpp and fac: an 8-bit screen under the view gives 1 * 4 bytes and a
    // 16-bit one 2 * 2, so both rotate as 4-byte pixels.
    rotate_any(rotating, (bpp / 8) * fac, rfb_fb, rfb_bytes_per_line, rot_fb, rot_bytes_per_line, x1, y1, x2, y2, Dx,
               Dy);
}

// Both images are packed rows without padding. The destination row is Dy pixels long when the mode
// swaps the axes, and dst_0 must hold Dx * Dy * Bpp bytes apart from src_0.
void rotate_curs(char *dst_0, char *src_0, int Dx, int Dy, int Bpp) {
    if (!rotating || !dst_0 || !src_0 || Dx <= 0 || Dy <= 0 || Bpp <= 0) return;
    const int dst_bpl = (rotating_same ? Dx : Dy) * Bpp;
    rotate_any(rotating, Bpp, src_0, Dx * Bpp, dst_0, dst_bpl, 0, 0, Dx, Dy, Dx, Dy);
}

void mark_wrapper(int x1, int y1, int x2, int y2) {
    if (rotating) {
        int a1, b1, a2, b2;
        rotate_coords(x1, y1, &a1, &b1, -1, -1);
        rotate_coords(x2, y2, &a2, &b2, -1, -1);
        // The pixels must be in rot_fb before the region is reported, and this call needs the
        // unrotated corners, which the next lines overwrite.
        rotate_fb(x1, y1, x2, y2);
        // Mirroring turns the exclusive edge into an inclusive one, so the box is widened by one
        // on each side. With Dx 10 and mode 1, columns 2 to 4 arrive as x1 = 2, x2 = 5 and map to
        // 7 and 4; the marked range 3 to 8 covers the real columns 5 to 7.
        x1 = (a1 < a2 ? a1 : a2) - 1;
        y1 = (b1 < b2 ? b1 : b2) - 1;
        x2 = (a1 > a2 ? a1 : a2) + 1;
        y2 = (b1 > b2 ? b1 : b2) + 1;
    }
    if (!screen) return;
    rfbMarkRectAsModified(screen, x1, y1, x2, y2);
}

// With force set the rectangle is already in output coordinates, so conversion and scaling are
// skipped and it goes to mark_wrapper as it stands.
void mark_rect_as_modified(int x1, int y1, int x2, int y2, int force) {
    if (damage_time != 0) {
        // Rectangles arriving during the pause are dropped, not queued. With a start of 1000 and a
        // delay of 5, a call at 1005 is still dropped, while one at 1006 ends the pause and is
        // marked itself.
        if (time(nullptr) <= damage_time + damage_delay) return;
        if (!quiet) rfbLog("damaging turned off.\n");
        damage_time = 0;
        damage_delay = 0;
    }
    if (!force && rfb_fb != main_fb) {
        // The conversion has to come first, because scale_and_mark_rect reads its source from the
        // converted view when there is one.
        if (cmap8to24) bpp8to24(x1, y1, x2, y2);
        if (scaling) {
            scale_and_mark_rect(x1, y1, x2, y2, 1);
            return;
        }
    }
    mark_wrapper(x1, y1, x2, y2);
}

void scale_and_mark_rect(int X1, int Y1, int X2, int Y2, int mark) {
    if (!screen || !rfb_fb || !main_fb) return;
    // This changes the global setting, so blending stays off for later calls too. A blend value of
    // 2, the "fb" option, is left alone and forces averaging even on a colour-mapped screen.
    if (!screen->serverFormat.trueColour && scaling_blend == 1 && default_visual &&
        default_visual->c_class != StaticGray) {
        scaling_blend = 0;  // averaging colour-map indices is meaningless
    }
    char *src = main_fb;
    int fac = 1;
    if (cmap8to24 && cmap8to24_fb) {
        // The view's pixels are fac times as wide as those of main_fb, so both the pixel size and
        // the row length passed on are multiplied by it.
        src = cmap8to24_fb;
        fac = depth <= 8 ? 4 : (depth <= 16 ? 2 : 1);
    }
    scale_rect(scale_fac_x, scale_fac_y, scaling_blend, scaling_interpolate, (bpp / 8) * fac, src,
               main_bytes_per_line * fac, rfb_fb, rfb_bytes_per_line, dpy_x, dpy_y, scaled_x, scaled_y, X1, Y1, X2,
               Y2, mark);
}

// Works out which of the nx x ny destination pixels the source rectangle affects and recomputes
// just those. Each is a plain copy of one source pixel, an area average when shrinking, or a mix
// of four neighbours otherwise. N names source sizes and n destination sizes.
void scale_rect(double factor_x, double factor_y, int blend, int interpolate, int Bpp, char *src_fb,
                int src_bytes_per_line, char *dst_fb, int dst_bytes_per_line, int Nx, int Ny, int nx, int ny, int X1,
                int Y1, int X2, int Y2, int mark) {
    if (!src_fb || !dst_fb || Bpp <= 0 || Nx <= 0 || Ny <= 0 || nx <= 0 || ny <= 0) return;
    if (factor_x <= 0.0 || factor_y <= 0.0) return;
    // These are source pixels per destination pixel: a factor of 0.5 gives 2.0.
    const double dx = 1.0 / factor_x, dy = 1.0 / factor_y;
    const bool shrink = factor_x <= 1.0 && factor_y <= 1.0;
    std::unique_lock<std::mutex> scaler(scaler_mutex);

    if (factor_x != last_factor || Nx != last_Nx || Ny != last_Ny || constant_weights < 0) {
        constant_weights = 0;
        mag_int = 0;
        if (factor_x == factor_y) {
            for (int i = 2; i <= 128; i++) {
                if (fabs(factor_x - 1.0 / i) < 1e-7) {
                    // When both source sides divide evenly by i, each destination pixel covers
                    // exactly i x i whole source pixels, so the weights are all 1 and need no
                    // computing. A 1/4 shrink of 1024 x 768 qualifies; 1/5 does not.
                    if (blend && !interpolate && shrink && Nx % i == 0 && Ny % i == 0) {
                        constant_weights = i;
                        if (mark && !cw_logged) {
                            rfbLog("scale_and_mark_rect: using constant pixel weight speedup for 1/%d\n", i);
                            cw_logged = 1;
                        }
                    }
                    break;
                }
            }
            for (int j = 2; j <= 32; j++) {
                if (fabs(factor_x - j) < 1e-7) {
                    // Without blending, a whole-number enlargement just repeats each source pixel
                    // as a j x j block.
                    if (!blend && factor_x > 1.0) mag_int = j;
                    break;
                }
            }
        }
        last_factor = factor_x;
        last_Nx = Nx;
        last_Ny = Ny;
    }

    // An enlarged, blended pixel also draws on the source pixels to its right and below. A change
    // at X1 therefore shows in destination pixels based one column and one row earlier, and these
    // must be redone as well.
    if (mark && factor_x > 1.0 && blend) {
        if (X1 > 0) X1--;
        if (Y1 > 0) Y1--;
    }

    // The destination ranges are inclusive. With a factor of 0.5, X1 = 10 and X2 = 20 give i1 = 5
    // and i2 = ceil(10.5) - 1 = 10.
    const int i1 = clampi((int)(X1 / dx), 0, nx - 1);
    const int i2 = clampi(ceil_int((X2 + 1) / dx) - 1, 0, nx - 1);
    const int j1 = clampi((int)(Y1 / dy), 0, ny - 1);
    const int j2 = clampi(ceil_int((Y2 + 1) / dy) - 1, 0, ny - 1);

    const unsigned char *S = (const unsigned char *)src_fb;
    unsigned char *D = (unsigned char *)dst_fb;

    // This shortcut walks the source pixels and writes their blocks. The breaks on ny and nx keep
    // writes inside a destination smaller than m times the source.
    if (mag_int && !blend && mark && Bpp != 3) {
        const int m = mag_int;
        const int xa = clampi(X1, 0, Nx), xb = clampi(X2, 0, Nx);
        const int ya = clampi(Y1, 0, Ny), yb = clampi(Y2, 0, Ny);
        for (int y = ya; y < yb; y++) {
            const unsigned char *srow = S + (size_t)y * src_bytes_per_line;
            for (int r = 0; r < m; r++) {
                const int dyr = y * m + r;
                if (dyr >= ny) break;
                unsigned char *drow = D + (size_t)dyr * dst_bytes_per_line;
                for (int x = xa; x < xb; x++) {
                    const unsigned char *sp = srow + (size_t)x * Bpp;
                    for (int c = 0; c < m; c++) {
                        const int dxc = x * m + c;
                        if (dxc >= nx) break;
                        memcpy(drow + (size_t)dxc * Bpp, sp, (size_t)Bpp);
                    }
                }
            }
        }
        // The lock covers the scaling state and is not needed for marking, so it is released
        // before leaving the scaler.
        scaler.unlock();
        mark_rect_as_modified(i1, j1, i2 + 1, j2 + 1, 1);
        return;
    }

    // Averaging needs both directions to shrink; if either one enlarges, or interpolation was
    // asked for, blending uses the four nearest pixels.
    const bool area = blend && shrink && !interpolate;
    if (!grow_cols((size_t)(i2 - i1 + 1))) return;
    // Column ranges are the same for each row, so they are computed once. A range ending exactly
    // on a pixel boundary leaves that pixel out: with dx = 2.5, column 1 spans 2.5 to 5.0, giving
    // I1 = 2 and I2 = 4 with weights 0.5, 1 and 1.
    for (int i = i1; i <= i2; i++) {
        ColInfo &c = cols[i - i1];
        double x1 = i * dx;
        if (x1 > Nx - 1) x1 = Nx - 1;
        c.x1 = x1;
        c.x2 = x1 + dx;
        c.I1 = (int)x1;
        if (c.I1 > Nx - 1) c.I1 = Nx - 1;
        int I2 = (int)c.x2;
        if ((double)I2 == c.x2) I2--;
        if (I2 > Nx - 1) I2 = Nx - 1;
        c.I2 = I2 < c.I1 ? c.I1 : I2;
    }
    const unsigned long rm = main_red_mask, gm = main_green_mask, bm = main_blue_mask;
    // The sum array below has 16 entries, which bounds the bytes handled per pixel.
    const int nch = Bpp > 16 ? 16 : Bpp;

    for (int j = j1; j <= j2; j++) {
        double y1 = j * dy;
        if (y1 > Ny - 1) y1 = Ny - 1;
        const double y2 = y1 + dy;
        const int J1 = clampi((int)y1, 0, Ny - 1);
        unsigned char *drow = D + (size_t)j * dst_bytes_per_line;
        if (!blend) {
            const unsigned char *srow = S + (size_t)J1 * src_bytes_per_line;
            for (int i = i1; i <= i2; i++) {
                memcpy(drow + (size_t)i * Bpp, srow + (size_t)cols[i - i1].I1 * Bpp, (size_t)Bpp);
            }
            continue;
        }
        int J2 = J1;
        if (area) {
            J2 = (int)y2;
            if ((double)J2 == y2) J2--;
            if (J2 > Ny - 1) J2 = Ny - 1;
            if (J2 < J1) J2 = J1;
        }
        for (int i = i1; i <= i2; i++) {
            const ColInfo &c = cols[i - i1];
            double sum[16] = {0};
            double total = 0.0;
            auto add = [&](int I, int J, double w) {
                const unsigned char *p = S + (size_t)J * src_bytes_per_line + (size_t)I * Bpp;
                // In 16-bit pixels the colours share bytes, so each is summed in place under its
                // mask. In other sizes each byte is averaged on its own.
                if (Bpp == 2) {
                    const uint32_t v = get_pix(p, 2);
                    sum[0] += w * (double)(v & rm);
                    sum[1] += w * (double)(v & gm);
                    sum[2] += w * (double)(v & bm);
                } else {
                    for (int k = 0; k < nch; k++) sum[k] += w * p[k];
                }
                total += w;
            };
            if (area) {
                for (int J = J1; J <= J2; J++) {
                    // An edge row counts by the part of it that lies inside y1 to y2; rows in
                    // between count fully. The columns below work the same way.
                    double wy = 1.0;
                    if (!constant_weights) {
                        if (J == J1 && y1 > J) wy = J + 1 - y1;
                        else if (y2 < J + 1) wy = y2 - J;
                    }
                    for (int I = c.I1; I <= c.I2; I++) {
                        double wx = 1.0;
                        if (!constant_weights) {
                            if (I == c.I1 && c.x1 > I) wx = I + 1 - c.x1;
                            else if (c.x2 < I + 1) wx = c.x2 - I;
                        }
                        add(I, J, wx * wy);
                    }
                }
            } else {
                // fx and fy are the distances past the base pixel. Since x1 and y1 stop at the
                // last source pixel, a neighbour beyond the edge would have weight zero, so
                // breaking off there loses nothing.
                const double fy = y1 - J1, fx = c.x1 - c.I1;
                for (int b = 0; b < 2; b++) {
                    const int J = J1 + b;
                    if (J >= Ny) break;
                    const double wy = b ? fy : 1.0 - fy;
                    for (int a = 0; a < 2; a++) {
                        const int I = c.I1 + a;
                        if (I >= Nx) break;
                        add(I, J, (a ? fx : 1.0 - fx) * wy);
                    }
                }
            }
            // Dividing by the weight really gathered keeps the brightness right where the source
            // ends before the full area is covered.
            const double f = total > 0.0 ? 1.0 / total : 1.0;
            unsigned char *dp = drow + (size_t)i * Bpp;
            if (Bpp == 2) {
                // Masking again drops the fraction bits that the average leaves below each colour
                // field.
                const uint32_t v = ((uint32_t)(sum[0] * f) & rm) | ((uint32_t)(sum[1] * f) & gm) |
                                   ((uint32_t)(sum[2] * f) & bm);
                *(uint16_t *)dp = (uint16_t)v;
            } else {
                for (int k = 0; k < nch; k++) dp[k] = (unsigned char)(int)(sum[k] * f);
            }
        }
    }
    scaler.unlock();
    if (mark) mark_rect_as_modified(i1, j1, i2 + 1, j2 + 1, 1);
}

// The whole word has to match. An unknown word is logged and gives mode 0, no rotation; mode may
// be null because the result is also returned.
int parse_rotate_string(char *str, int *mode) {
    static const struct {
        const char *word;
        int mode;
    } modes[] = {{"0", 0},   {"x", 1},    {"y", 2},    {"xy", 3},   {"yx", 3},   {"+180", 3}, {"-180", 3},
                 {"180", 3}, {"+90", 4},  {"90", 4},   {"+90x", 5}, {"90x", 5},  {"+90y", 6}, {"90y", 6},
                 {"-90", 7}, {"+270", 7}, {"270", 7}};
    int m = 0;
    if (str && *str) {
        bool found = false;
        for (const auto &e : modes) {
            if (!strcmp(str, e.word)) {
                m = e.mode;
                found = true;
                break;
            }
        }
        if (!found) rfbLog("invalid -rotate mode: %s\n", str);
    }
    if (mode) *mode = m;
    return m;
}

// Reads FACTOR, M/N or WxH, with options after a colon, as in "0.5:nb,pad". The outputs are set to
// their defaults first, so an empty string means no scaling. scaling_copyrect is a global and
// keeps its value unless "cr" or "nocr" appears.
void parse_scale_string(char *str, double *factor_x, double *factor_y, int *scaling_, int *blend, int *nomult4,
                        int *pad, int *interpolate, int *numer, int *denom, int w_in, int h_in) {
    *factor_x = 1.0;
    *factor_y = 1.0;
    *scaling_ = 0;
    *blend = 1;
    *nomult4 = 0;
    *pad = 0;
    *interpolate = 0;
    *numer = 0;
    *denom = 0;
    if (!str || !*str) return;

    std::string s(str);
    const size_t colon = s.find(':');
    if (colon != std::string::npos) {
        const std::string opts = s.substr(colon + 1);
        auto has = [&](const char *w) { return opts.find(w) != std::string::npos; };
        if (has("nb")) *blend = 0;
        if (has("fb")) *blend = 2;
        if (has("n4")) *nomult4 = 1;
        if (has("in")) *interpolate = 1;
        if (has("pad")) *pad = 1;
        // Options are found as substrings, so "nocr" must be tested before the "cr" it contains.
        if (has("nocr")) scaling_copyrect = 0;
        else if (has("cr")) scaling_copyrect = 1;
        s.resize(colon);
    }
    const char *v = s.c_str();
    double fx = 1.0, fy = 1.0;
    int m = 0, n = 0, W = 0, H = 0;
    bool ok = true;
    if (strchr(v, '.')) {
        if (sscanf(v, "%lfx%lf", &fx, &fy) == 2) {
        } else if (sscanf(v, "%lf", &fx) == 1) {
            fy = fx;
        } else {
            ok = false;
        }
        // Equal decimal factors are also given as a fraction where one with a denominator up to 10
        // fits. Denominators are tried upwards, so the result is in lowest terms: 0.75 becomes
        // 3/4, not 6/8.
        if (ok && fx == fy) {
            for (int d = 2; d <= 10 && !*denom; d++) {
                for (int i = 1; i < d; i++) {
                    if (fabs(fx - (double)i / d) < 1e-7) {
                        *numer = i;
                        *denom = d;
                        break;
                    }
                }
            }
        }
    } else if (w_in > 0 && h_in > 0 && sscanf(v, "%dx%d", &W, &H) == 2) {
        // A size must be a real one; anything else would divide by nothing
        // or ask for an empty framebuffer.
        if (W < 1 || H < 1) ok = false;
        else {
            fx = (double)W / w_in;
            fy = (double)H / h_in;
        }
    } else if (sscanf(v, "%d/%d", &m, &n) == 2 || (n = 1, sscanf(v, "%d", &m) == 1)) {
        if (m < 1 || n < 1) ok = false;
        else {
            // A plain integer arrives here with n = 1, so "2" means 2/1 and "2/3" stays as
            // written.
            fx = fy = (double)m / n;
            *numer = m;
            *denom = n;
        }
    } else {
        ok = false;
    }
    if (!ok) {
        log_enable(1);
        rfbLog("invalid -scale arg: %s\n", v);
        clean_up_exit(1);
    }
    // Both factors are checked, also when they differ: a tiny or absurd one
    // would make an empty or gigantic framebuffer.
    if (!valid_factor_text(fx, v) || !valid_factor_text(fy, v)) clean_up_exit(1);
    // A factor within its own limits can still give too large a picture: 20 times a width of 1920
    // is 38400, above the 32767 allowed.
    if (w_in > 0 && h_in > 0 && ((double)w_in * fx > 32767.0 || (double)h_in * fy > 32767.0)) {
        log_enable(1);
        rfbLog("invalid -scale arg: %s\n", v);
        clean_up_exit(1);
    }
    *factor_x = fx;
    *factor_y = fy;
    if (fx != 1.0 || fy != 1.0) *scaling_ = 1;
    else if (!quiet) rfbLog("scaling disabled for factor %f %f\n", fx, fy);
}
