/*
 * Moves areas of pixels inside the framebuffers and tells viewers to do the same with CopyRect, so
 * a dragged or scrolled area need not be sent again. A region names the destination, and its
 * source lies at the region minus (dx, dy). try_copyrect works out which part of a moved window
 * can be copied and hands it to do_copyregion or stores it for batch_push. Both routes go through
 * move_region, which shifts the pixels of the buffers and gives the copy in served coordinates;
 * that is then scheduled with the library or written into the clients' output. Earlier pending
 * copies are pushed out first, because a viewer copies from the picture it already has.
 */
#include "copyrect.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "core/cleanup.h"
#include "core/options.h"
#include "core/tamrel_defs.h"
#include "core/util.h"
#include "screen/8to24.h"
#include "screen/scale.h"
#include "screen/scan.h"
#include "screen/screen.h"
#include "screen/solid.h"
#include "screen/win_utils.h"
#include "screen/xdamage.h"
#include "screen/xinerama.h"
#include "screen/xwrappers.h"
#include "userinput.h"

// Normal moves the pixels and schedules the copy with the library, FBOnly moves them in main_fb
// and cmap8to24_fb without telling viewers, and Direct writes the rectangles into the clients'
// output at once.
const int DCR_Normal = 0;
const int DCR_FBOnly = 1;
const int DCR_Direct = 2;

// The waiting batch: copy_or_batch fills entry *nbatch with a region of its own, and batch_push
// runs the entries and destroys them.
sraRegionPtr batch_reg[BATCH_MAX];
int batch_dxs[BATCH_MAX], batch_dys[BATCH_MAX];
double last_copyrect = 0.0;

namespace {

// Cached answer of the desktop test in try_copyrect, with the time it was last asked.
int dt_bad = 0;
time_t dt_bad_check = 0;

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Per-client locks in threaded mode: the send lock before the update lock,
// as LibVNCServer's own sender takes them.
struct ClientLock {
    rfbClientPtr cl;
    bool send;
    ClientLock(rfbClientPtr c, bool with_send) : cl(c), send(with_send && use_threads) {
        // Without use_threads neither mutex is touched; the send field remembers whether the first
        // one was taken, so that the destructor releases the same set.
        if (send) pthread_mutex_lock(&cl->sendMutex);
        if (use_threads) pthread_mutex_lock(&cl->updateMutex);
    }
    ~ClientLock() {
        if (use_threads) pthread_mutex_unlock(&cl->updateMutex);
        if (send) pthread_mutex_unlock(&cl->sendMutex);
    }
    ClientLock(const ClientLock &) = delete;
    ClientLock &operator=(const ClientLock &) = delete;
};

// The callback returns false to end the walk early; the iterator is released either way. Without a
// screen the callback is not called.
template <class F> void for_each_client(F f) {
    if (!screen) return;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    rfbClientPtr cl;
    while ((cl = rfbClientIteratorNext(it))) {
        if (!f(cl)) break;
    }
    rfbReleaseClientIterator(it);
}

// The height of main_fb in rows (the pixel cache keeps bands below the
// screen, and its background band below those).
int fb_rows() { return dpy_y * (ncache_fb_bands > 0 ? ncache_fb_bands + 1 + (ncache_xrootpmap ? 1 : 0) : 1); }

// The served buffer's geometry.
struct Served {
    char *fb;
    int stride, Bpp, w, h;
};
Served served() {
    // Without a screen the buffer is null and the size zero, so move_region clips the copy to
    // nothing and skips the served buffer.
    Served s{nullptr, 0, bpp / 8, 0, 0};
    if (!screen) return s;
    s.fb = screen->frameBuffer;
    s.stride = screen->paddedWidthInBytes;
    s.Bpp = screen->serverFormat.bitsPerPixel / 8;
    s.w = screen->width;
    s.h = screen->height;
    return s;
}

// One region's copy in served coordinates, rectangles in safe order.
struct ServedCopy {
    // Destination rectangles, in an order in which each can be copied without spoiling the source
    // of a later one. The source is the rectangle minus (dx, dy).
    std::vector<sraRect> rects;
    int dx, dy;
};

// Screen rectangle -> served rectangle (scaling, rotation).
bool to_served(sraRect &r) {
    // Scaling comes before rotation, so the rotation works with the scaled size. Edges are
    // truncated: from 1000 to 500 columns, 101-103 becomes 50-51, while 100-101 becomes 50-50 and,
    // when not rotated, is reported as empty.
    if (scaling) {
        r.x1 = (int)((double)r.x1 / dpy_x * scaled_x);
        r.x2 = (int)((double)r.x2 / dpy_x * scaled_x);
        r.y1 = (int)((double)r.y1 / dpy_y * scaled_y);
        r.y2 = (int)((double)r.y2 / dpy_y * scaled_y);
    }
    if (rotating) {
        int Dx = scaling ? scaled_x : dpy_x, Dy = scaling ? scaled_y : dpy_y;
        rotate_rect(rotating, Dx, Dy, &r.x1, &r.y1, &r.x2, &r.y2);
    }
    if (r.x2 < 0) r.x2 = 0;
    if (r.y2 < 0) r.y2 = 0;
    if (r.x1 > r.x2) std::swap(r.x1, r.x2);
    if (r.y1 > r.y2) std::swap(r.y1, r.y2);
    return r.x1 < r.x2 && r.y1 < r.y2;
}

// The region clipped to the buffer and to the buffer shifted by the move,
// so that neither source nor destination leaves it.
sraRegionPtr clipped(sraRegionPtr region, int dx, int dy, int W, int H) {
    // Works on a copy, so the argument is untouched and the caller destroys the result. With W =
    // 100 and dx = 30 the shifted buffer spans 30-130, which leaves destinations 30-100, read from
    // 0-70.
    sraRegionPtr r = sraRgnCreateRgn(region);
    sraRegionPtr a = sraRgnCreateRect(0, 0, W, H);
    sraRegionPtr b = sraRgnCreateRect(dx, dy, W + dx, H + dy);
    sraRgnAnd(r, a);
    sraRgnAnd(r, b);
    sraRgnDestroy(a);
    sraRgnDestroy(b);
    return r;
}

// Moves the pixels of every buffer of the chain and returns the copy as the
// viewers will see it.  Returns false when nothing is left to move.
bool move_region(sraRegionPtr region, int dx, int dy, bool fb_only, ServedCopy &out) {
    out.rects.clear();
    if (!main_fb || !region || dpy_x <= 0 || dpy_y <= 0) return false;
    // The clip uses the full height of main_fb, so the rows below the screen can be source or
    // destination too.
    sraRegionPtr r = clipped(region, dx, dy, dpy_x, fb_rows());
    const std::vector<sraRect> rects = safe_order(r, dx, dy);
    sraRgnDestroy(r);
    if (rects.empty()) return false;
    const int Bpp = bpp / 8;
    // How many times wider a pixel of cmap8to24_fb is than one of main_fb. At depth 8 a 1-byte
    // pixel has a 4-byte partner, so pixel size and stride are both multiplied by 4.
    const int fac = depth <= 8 ? 4 : (depth <= 16 ? 2 : 1);
    for (const sraRect &q : rects) {
        move_rect_pixels(main_fb, main_bytes_per_line, Bpp, q, dx, dy);
        // A buffer reached under two names must be moved once only: a second pass would shift
        // pixels that are already in place.
        if (cmap8to24 && cmap8to24_fb && cmap8to24_fb != main_fb) {
            move_rect_pixels(cmap8to24_fb, main_bytes_per_line * fac, Bpp * fac, q, dx, dy);
        }
    }
    // The rectangles stay in screen coordinates here. batch_copyregion can send them as they are,
    // since it asks for this only when rfb_fb is main_fb and nothing is rotated.
    if (fb_only) {
        out.rects = rects;
        out.dx = dx;
        out.dy = dy;
        return true;
    }
    int sdx = dx, sdy = dy;
    if (scaling) {
        // The move is truncated toward zero: dx = -3 at half size is -1.5 and becomes -1.
        sdx = (int)(scaled_x * ((double)dx / dpy_x));
        sdy = (int)(scaled_y * ((double)dy / dpy_y));
    }
    // The scaled buffer, when it is not the one served (rotation), is moved too.
    const bool scaled_own = scaling && rfb_fb && rfb_fb != main_fb && rfb_fb != cmap8to24_fb;
    if (rotating) rotate_offset(rotating, sdx, sdy, &out.dx, &out.dy);
    else {
        out.dx = sdx;
        out.dy = sdy;
    }
    const Served s = served();
    // A separate served buffer is moved last, from the final rectangles, so that it changes
    // exactly as the viewers' pictures will.
    const bool move_served = s.fb && s.fb != main_fb && s.fb != cmap8to24_fb;
    sraRegionPtr sreg = sraRgnCreate();
    for (const sraRect &q : rects) {
        sraRect t = q;
        // With scaling and rotation both on, rfb_fb holds the scaled picture before it is turned,
        // so it is moved by the scaled but unrotated offset.
        if (scaled_own && rfb_fb != s.fb) {
            sraRect u = q;
            u.x1 = (int)((double)u.x1 / dpy_x * scaled_x);
            u.x2 = (int)((double)u.x2 / dpy_x * scaled_x);
            u.y1 = (int)((double)u.y1 / dpy_y * scaled_y);
            u.y2 = (int)((double)u.y2 / dpy_y * scaled_y);
            sraRegionPtr one = sraRgnCreateRect(u.x1, u.y1, u.x2, u.y2);
            sraRegionPtr c = clipped(one, sdx, sdy, scaled_x, scaled_y);
            for (const sraRect &v : safe_order(c, sdx, sdy)) {
                move_rect_pixels(rfb_fb, rfb_bytes_per_line, Bpp, v, sdx, sdy);
            }
            sraRgnDestroy(c);
            sraRgnDestroy(one);
        }
        if (!to_served(t)) continue;
        sraRegionPtr one = sraRgnCreateRect(t.x1, t.y1, t.x2, t.y2);
        sraRgnOr(sreg, one);
        sraRgnDestroy(one);
    }
    // Clipping and ordering are done afresh, because rotation can change the direction of the
    // move: rotation 4 turns (5, 0) into (0, 5), which needs the lowest pieces first instead of
    // the rightmost.
    sraRegionPtr c = clipped(sreg, out.dx, out.dy, s.w, s.h);
    sraRgnDestroy(sreg);
    out.rects = safe_order(c, out.dx, out.dy);
    sraRgnDestroy(c);
    if (move_served) {
        for (const sraRect &q : out.rects) move_rect_pixels(s.fb, s.stride, s.Bpp, q, out.dx, out.dy);
    }
    return !out.rects.empty();
}

// Joins the rectangles from index from up to, but not including, to. The caller destroys the
// region.
sraRegionPtr region_of(const std::vector<sraRect> &rects, size_t from, size_t to) {
    sraRegionPtr r = sraRgnCreate();
    for (size_t i = from; i < to; i++) {
        sraRegionPtr one = sraRgnCreateRect(rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2);
        sraRgnOr(r, one);
        sraRgnDestroy(one);
    }
    return r;
}

// A client's pending copies that outgrew one update become modified area:
// the framebuffer already holds the moved pixels, so that is always right.
void bound_pending_copies() {
    for_each_client([](rfbClientPtr cl) {
        ClientLock lk(cl, false);
        // Sending the area as ordinary pixels costs more but needs no source, so dropping the copy
        // loses nothing.
        if (sraRgnCountRects(cl->copyRegion) > CR_PER_UPDATE) {
            sraRgnOr(cl->modifiedRegion, cl->copyRegion);
            sraRgnMakeEmpty(cl->copyRegion);
        }
        return true;
    });
}

// The largest count of any one client, not a sum, because the limit applies to each client's
// update separately; 0 when there are no clients.
int pending_copy_rects() {
    int most = 0;
    for_each_client([&](rfbClientPtr cl) {
        ClientLock lk(cl, false);
        most = std::max(most, (int)sraRgnCountRects(cl->copyRegion));
        return true;
    });
    return most;
}

// Schedules the copy with the library's update flow, in pieces that fit one
// update each, every piece pushed before the next.
void schedule_copy(const ServedCopy &sc) {
    const size_t n = sc.rects.size();
    for (size_t from = 0; from < n; from += CR_PER_UPDATE) {
        const size_t to = std::min(n, from + (size_t)CR_PER_UPDATE);
        // Waits up to 0.1 seconds for pending copies to leave: before each later piece, and before
        // the first one when it would not fit beside what is queued.
        if (from > 0 || pending_copy_rects() + (int)(to - from) > CR_PER_UPDATE) fb_push_wait(0.1, 1);
        sraRegionPtr r = region_of(sc.rects, from, to);
        // The library only notes the copy for its clients here; move_region has already moved the
        // pixels.
        rfbScheduleCopyRegion(screen, r, sc.dx, sc.dy);
        sraRgnDestroy(r);
        bound_pending_copies();
        // The last piece is left for the next regular update or push.
        if (to < n) fb_push();
    }
}

// RFB sends numbers high byte first: 300 is written as 1, 44.
void put16(char *p, int v) {
    p[0] = (char)((v >> 8) & 0xff);
    p[1] = (char)(v & 0xff);
}

// Appends one CopyRect rectangle to a client's output buffer.
void append_copyrect(rfbClientPtr cl, const sraRect &r, int dx, int dy) {
    // Twelve bytes of rectangle header (position, size, 32-bit encoding) and four of source
    // position make 16. The header gives the destination; a rectangle at x = 130 moved by dx = 30
    // has source x = 100. The caller must hold the client's locks and flush before the buffer
    // fills, which send_copies does by counting rectangles.
    char *p = cl->updateBuf + cl->ublen;
    put16(p, r.x1);
    put16(p + 2, r.y1);
    put16(p + 4, r.x2 - r.x1);
    put16(p + 6, r.y2 - r.y1);
    p[8] = 0;
    p[9] = 0;
    p[10] = 0;
    p[11] = (char)rfbEncodingCopyRect;
    put16(p + 12, r.x1 - dx);
    put16(p + 14, r.y1 - dy);
    cl->ublen += 16;
    rfbStatRecordEncodingSent(cl, rfbEncodingCopyRect, 16, (r.x2 - r.x1) * (r.y2 - r.y1) * (bpp / 8));
}

// Adds the destinations, the places whose pixels changed, to the client's modified area. The
// caller holds the client's update lock.
void mark_client_modified(rfbClientPtr cl, const std::vector<ServedCopy> &copies) {
    for (const ServedCopy &sc : copies) {
        for (const sraRect &r : sc.rects) {
            sraRegionPtr one = sraRgnCreateRect(r.x1, r.y1, r.x2, r.y2);
            sraRgnOr(cl->modifiedRegion, one);
            sraRgnDestroy(one);
        }
    }
}

// Writes the copies as framebuffer updates of at most CR_PER_UPDATE
// rectangles straight into every client's output, each flushed before the
// next.  Viewers that did not ask for CopyRect, and clients whose output is
// busy, get the area marked modified instead.
void send_copies(const std::vector<ServedCopy> &copies) {
    size_t total = 0;
    for (const ServedCopy &sc : copies) total += sc.rects.size();
    // Returns early so that no message announcing zero rectangles is begun.
    if (total == 0) return;
    for_each_client([&](rfbClientPtr cl) {
        if (cl->sock < 0) return true;
        // The send lock is needed as well, since updateBuf and ublen are written here and the
        // client's own sender uses them.
        ClientLock lk(cl, true);
        // A nonzero ublen means bytes are still waiting in updateBuf, which a new message header
        // would overwrite.
        if (!cl->useCopyRect || cl->ublen != 0) {
            if (cl->ublen != 0) fprintf(stderr, "batch_copyregion: *** BAD-2 ublen != 0: %d\n", cl->ublen);
            mark_client_modified(cl, copies);
            return true;
        }
        size_t left = total;
        int in_msg = 0;
        // Opens a message, whose header must state the rectangle count in advance. If
        // CR_PER_UPDATE were 100, 250 rectangles would be announced as 100, 100 and 50.
        auto start = [&] {
            const int n = (int)std::min(left, (size_t)CR_PER_UPDATE);
            cl->updateBuf[0] = rfbFramebufferUpdate;
            cl->updateBuf[1] = 0;
            put16(cl->updateBuf + 2, n);
            cl->ublen = 4;
            in_msg = n;
            rfbStatRecordMessageSent(cl, rfbFramebufferUpdate, 0, 0);
        };
        bool ok = true;
        // A message may run across several copies, since each rectangle carries its own source.
        // The sequence has to match the one in which the pixels were moved, as a later copy may
        // read what an earlier one wrote.
        for (const ServedCopy &sc : copies) {
            for (const sraRect &r : sc.rects) {
                if (!ok) break;
                if (in_msg == 0) start();
                append_copyrect(cl, r, sc.dx, sc.dy);
                left--;
                // After a failed send nothing more is written for this client, but the walk goes
                // on with the next.
                if (--in_msg == 0) ok = rfbSendUpdateBuf(cl);
            }
        }
        return true;
    });
}

// fmt must take exactly three ints; the client count is dropped.
void print_client_regions(const char *fmt) {
    int req, mod, cpy, num;
    get_client_regions(&req, &mod, &cpy, &num);
    fprintf(stderr, fmt, req, mod, cpy);
}

}  // namespace

// Turns a move, not a position, so no buffer size enters. Each case has to agree with the same
// case in rotate_rect: where that one maps x to Dx - 1 - x, dx changes sign here.
void rotate_offset(int rotation, int dx, int dy, int *rdx, int *rdy) {
    int a = dx, b = dy;
    switch (rotation) {
    case 1: a = -dx; b = dy; break;
    case 2: a = dx; b = -dy; break;
    case 3: a = -dx; b = -dy; break;
    case 4: a = -dy; b = dx; break;
    case 5: a = dy; b = dx; break;
    case 6: a = -dy; b = -dx; break;
    case 7: a = dy; b = -dx; break;
    default: break;
    }
    *rdx = a;
    *rdy = b;
}

void rotate_rect(int rotation, int Dx, int Dy, int *x1, int *y1, int *x2, int *y2) {
    // Turn the first and the last pixel, not the exclusive corner: a
    // flipped axis would otherwise shift the result by one.
    int ax, ay, bx, by;
    // Dx and Dy are the size before turning; cases 4 to 7 swap the axes. With rotation 1 and Dx =
    // 100, columns 10-20 have first and last pixels 10 and 19, which become 89 and 80, giving
    // 80-90.
    auto turn = [&](int x, int y, int &ox, int &oy) {
        switch (rotation) {
        case 1: ox = Dx - 1 - x; oy = y; break;
        case 2: ox = x; oy = Dy - 1 - y; break;
        case 3: ox = Dx - 1 - x; oy = Dy - 1 - y; break;
        case 4: ox = Dy - 1 - y; oy = x; break;
        case 5: ox = y; oy = x; break;
        case 6: ox = Dy - 1 - y; oy = Dx - 1 - x; break;
        case 7: ox = y; oy = Dx - 1 - x; break;
        default: ox = x; oy = y; break;
        }
    };
    turn(*x1, *y1, ax, ay);
    turn(*x2 - 1, *y2 - 1, bx, by);
    *x1 = std::min(ax, bx);
    *x2 = std::max(ax, bx) + 1;
    *y1 = std::min(ay, by);
    *y2 = std::max(ay, by) + 1;
}

void move_rect_pixels(char *fb, int stride, int Bpp, const sraRect &r, int dx, int dy) {
    // r is the destination; the caller must have clipped it so that r and its source both lie in
    // the buffer.
    if (!fb || r.x1 >= r.x2 || r.y1 >= r.y2) return;
    const size_t width = (size_t)(r.x2 - r.x1) * Bpp;
    auto row = [&](int y) {
        char *dst = fb + (size_t)y * stride + (size_t)r.x1 * Bpp;
        const char *src = fb + (size_t)(y - dy) * stride + (size_t)(r.x1 - dx) * Bpp;
        memmove(dst, src, width);
    };
    // Moving up, the top row goes first: with dy = -1 row 5 reads row 6 before row 6 is
    // overwritten. Moving down runs the other way. For dy = 0 the order does not matter, as
    // memmove copes with overlap inside a row.
    if (dy < 0) {
        for (int y = r.y1; y < r.y2; y++) row(y);
    } else {
        for (int y = r.y2 - 1; y >= r.y1; y--) row(y);
    }
}

std::vector<sraRect> safe_order(sraRegionPtr region, int dx, int dy) {
    std::vector<sraRect> out;
    // For dx = 10 and pieces 10-20 and 20-30, the second reads 10-20, so it must be copied before
    // the first is written.
    if (!region) return out;
    // A move right must write the rightmost pieces first, a move down the
    // lowest, so that no piece overwrites another's source before it is read.
    sraRectangleIterator *it = sraRgnGetReverseIterator(region, dx > 0, dy > 0);
    sraRect r;
    while (sraRgnIteratorNext(it, &r)) out.push_back(r);
    sraRgnReleaseIterator(it);
    return out;
}

// The region remains the caller's. The pixels are moved before viewers are told, since the library
// may send from the buffer as soon as the copy is noted.
void do_copyregion(sraRegionPtr region, int dx, int dy, int mode) {
    last_copyrect = dnow();
    if (!screen || !region) return;
    // Only decides whether the debug counts are printed; the copy itself does not depend on it.
    const bool simple = rfb_fb == main_fb && !rotating && mode == DCR_Normal;
    if (simple && debug_scroll > 1) print_client_regions(">>>-rfbDoCopyRect req: %d mod: %d cpy: %d\n");
    ServedCopy sc;
    if (!move_region(region, dx, dy, mode == DCR_FBOnly, sc)) return;
    if (mode == DCR_FBOnly) return;
    if (mode == DCR_Direct) {
        send_copies({sc});
        return;
    }
    schedule_copy(sc);
    if (simple && debug_scroll > 1) print_client_regions("<<<-rfbDoCopyRect req: %d mod: %d cpy: %d\n");
}

// Runs several moves as one, in index order. The checks and waits come before the first pixel is
// moved, so a batch turned down by them leaves the framebuffer as it was. The regions remain the
// caller's.
void batch_copyregion(sraRegionPtr *region, int *dx, int *dy, int ncr, double delay) {
    if (ncr < 1 || !screen) return;
    int count = 0;
    bool bad = false;
    // With dpy_y = 1000, two cache bands and the background band, the limit is 1000 * (2 + 1 + 1)
    // = 4000 rows.
    const int ymax = fb_rows();
    for (int k = 0; k < ncr; k++) {
        if (!region[k]) continue;
        sraRectangleIterator *it = sraRgnGetIterator(region[k]);
        sraRect r;
        while (sraRgnIteratorNext(it, &r)) {
            // Edges equal to the size are allowed, as x2 and y2 are exclusive. One bad rectangle
            // drops the whole batch.
            if (r.x1 < 0 || r.y1 < 0 || r.x2 < 0 || r.y2 < 0 || r.x1 > dpy_x || r.x2 > dpy_x || r.y1 > ymax ||
                r.y2 > ymax) {
                if (ncdb) fprintf(stderr, "batch_copyregion: BAD RECTANGLE: %d,%d %d,%d\n", r.x1, r.y1, r.x2, r.y2);
                bad = true;
            }
            count++;
        }
        sraRgnReleaseIterator(it);
    }
    if (count == 0 || bad) return;

    // Flag 3 waits for pending copies and modified areas alike: the rectangles written below copy
    // from the viewer's own picture, which should be up to date first. A negative delay means 0.1
    // seconds, and zero means one push without waiting.
    if (!fb_push_wait(delay < 0 ? 0.1 : delay, 3)) {
        usleep(100 * 1000);
        fb_push_wait(0.75, 3);
    }
    bool busy = false;
    // Looks for unsent output before anything is moved, because moved pixels cannot be put back.
    // One such client is enough to give up the batch.
    for_each_client([&](rfbClientPtr cl) {
        ClientLock lk(cl, true);
        if (cl->ublen != 0) {
            fprintf(stderr, "batch_copyregion: *** BAD ublen != 0: %d\n", cl->ublen);
            busy = true;
        }
        return !busy;
    });
    if (busy) return;

    const bool fb_only = rfb_fb == main_fb && !rotating;
    std::vector<ServedCopy> copies;
    for (int k = 0; k < ncr; k++) {
        ServedCopy sc;
        // A move that is clipped away entirely adds nothing to the list.
        if (region[k] && move_region(region[k], dx[k], dy[k], fb_only, sc)) copies.push_back(std::move(sc));
    }
    send_copies(copies);
    last_copyrect = dnow();
}

// With nreg = 0 this is a plain push. The stored regions are destroyed even when batch_copyregion
// turned the batch down, so the slots are free again afterwards.
void batch_push(int nreg, double delay) {
    if (nreg > BATCH_MAX) nreg = BATCH_MAX;
    if (nreg > 0) batch_copyregion(batch_reg, batch_dxs, batch_dys, nreg, delay);
    fb_push();
    for (int k = 0; k < nreg; k++) {
        if (batch_reg[k]) sraRgnDestroy(batch_reg[k]);
        batch_reg[k] = nullptr;
    }
}

// Sums rectangle counts, not areas, over the clients. Pointers may be null, and without clients
// the counts are 0.
void get_client_regions(int *req, int *mod, int *cpy, int *num) {
    int r = 0, m = 0, c = 0, n = 0;
    for_each_client([&](rfbClientPtr cl) {
        ClientLock lk(cl, false);
        r += sraRgnCountRects(cl->requestedRegion);
        m += sraRgnCountRects(cl->modifiedRegion);
        c += sraRgnCountRects(cl->copyRegion);
        n++;
        return true;
    });
    if (req) *req = r;
    if (mod) *mod = m;
    if (cpy) *cpy = c;
    if (num) *num = n;
}

void fb_push(void) {
    // In threaded mode updates are left to the library's client threads.
    if (use_threads || !screen) return;
    const bool dbg = debug_scroll || debug_wireframe;
    int req0 = 0, mod0 = 0, cpy0 = 0;
    const double t0 = dnow();
    if (dbg) get_client_regions(&req0, &mod0, &cpy0, nullptr);
    for_each_client([](rfbClientPtr cl) {
        // Skips clients that are closed, on hold or still in the handshake.
        if (cl->sock < 0 || cl->onHold || cl->state != rfbClientRec::RFB_NORMAL) return true;
        // A viewer's first update is left to the library's own flow: pushed
        // from here, a new viewer would at times never show its first frame.
        rfbStatList *st = rfbStatLookupMessage(cl, rfbFramebufferUpdate);
        if (!st || st->sentCount == 0) return true;
        const bool pending = (cl->enableCursorShapeUpdates && cl->cursorWasChanged) ||
                             (!cl->enableCursorShapeUpdates && cl->cursorWasMoved) || cl->newFBSizePending ||
                             (cl->enableCursorPosUpdates && cl->cursorWasMoved) || !sraRgnEmpty(cl->copyRegion) ||
                             !sraRgnEmpty(cl->modifiedRegion);
        // RFB viewers ask for updates, so nothing is sent to one with no request outstanding, even
        // if changes are pending.
        if (!pending || sraRgnEmpty(cl->requestedRegion)) return true;
        if (!rfbSendFramebufferUpdate(cl, cl->modifiedRegion)) {
            fprintf(stderr, "*** rfbSendFramebufferUpdate *FAILED* #1\n");
            if (cl->ublen) fprintf(stderr, "*** fb_push ublen not zero: %d\n", cl->ublen);
            // A failed send ends the walk, leaving the remaining clients for a later push.
            return false;
        }
        if (cl->ublen) fprintf(stderr, "*** fb_push ublen NOT ZERO: %d\n", cl->ublen);
        return true;
    });
    if (dbg) {
        int req, mod, cpy;
        get_client_regions(&req, &mod, &cpy, nullptr);
        fprintf(stderr, "\nFB_push: req: %d/%d  mod: %d/%d  cpy: %d/%d  %.4f\n", req0, req, mod0, mod, cpy0, cpy,
                dnow() - t0);
    }
}

// The flags name what must be gone: 1 pending copies, 2 modified areas, 4 outstanding requests.
// Returns 1 once those are empty in every client, 0 when max_wait seconds have passed. Without
// clients it succeeds at once, and a max_wait of zero or less allows a single push.
int fb_push_wait(double max_wait, int flags) {
    double waited = 0.0;
    double t = dnow();
    for (int i = 0;; i++) {
        fb_push();
        int req, mod, cpy;
        get_client_regions(&req, &mod, &cpy, nullptr);
        bool clear = true;
        if ((flags & 1) && cpy) clear = false;
        if ((flags & 2) && mod) clear = false;
        if ((flags & 4) && req) clear = false;
        if (clear) return 1;
        if (max_wait <= 0) return 0;
        // The second push follows without a pause; sleeping starts only after that one has failed
        // to clear the regions too.
        if (i == 0) continue;
        rfbCFD(0);
        usleep(1000);
        const double now = dnow();
        waited += now - t;
        t = now;
        if (waited >= max_wait) return 0;
    }
}

namespace {

// Clamps to [0, size-1] for a left or top edge and [0, size] for the other.
void clamp_box(int &x1, int &y1, int &x2, int &y2) {
    x1 = clampi(x1, 0, dpy_x - 1);
    y1 = clampi(y1, 0, dpy_y - 1);
    x2 = clampi(x2, 0, dpy_x);
    y2 = clampi(y2, 0, dpy_y);
}

// Takes away rectangle (x1, y1)-(x2, y2) and its place before the move.
void cut_window(sraRegionPtr moved, int x1, int y1, int x2, int y2, int dx, int dy, int *obscured) {
    // moved is in coordinates before the move. For a window at 50-60 and dx = 20, sources 50-60 go
    // because they show that window, and sources 30-40 go because they would land on it. *obscured
    // is set only for the first kind of overlap.
    int a1 = x1, b1 = y1, a2 = x2, b2 = y2;
    clamp_box(a1, b1, a2, b2);
    if (a1 >= a2 || b1 >= b2) return;
    sraRegionPtr w = sraRgnCreateRect(a1, b1, a2, b2);
    sraRegionPtr t = sraRgnCreateRgn(moved);
    sraRgnAnd(t, w);
    if (!sraRgnEmpty(t)) *obscured = 1;
    sraRgnDestroy(t);
    sraRgnSubtract(moved, w);
    sraRgnDestroy(w);
    int c1 = x1 - dx, d1 = y1 - dy, c2 = x2 - dx, d2 = y2 - dy;
    clamp_box(c1, d1, c2, d2);
    if (c1 >= c2 || d1 >= d2) return;
    sraRegionPtr s = sraRgnCreateRect(c1, d1, c2, d2);
    sraRgnSubtract(moved, s);
    sraRgnDestroy(s);
}

// Expects the region in destination coordinates. A batch gets its own copy, so the caller destroys
// r in both cases; *nbatch must be below BATCH_MAX on entry.
void copy_or_batch(sraRegionPtr r, int dx, int dy, int *nbatch) {
    if (nbatch) {
        batch_reg[*nbatch] = sraRgnCreateRgn(r);
        batch_dxs[*nbatch] = dx;
        batch_dys[*nbatch] = dy;
        (*nbatch)++;
    } else {
        do_copyregion(r, dx, dy, DCR_Normal);
    }
}

}  // namespace

// The offset to subtract from window positions to get framebuffer positions: with a clip shift of
// 100 and a subwindow offset of 200, x = 350 becomes 50.
void fb_origin(int *tx, int *ty) {
    *tx = (clipshift ? coff_x : 0) + (subwin ? off_x : 0);
    *ty = (clipshift ? coff_y : 0) + (subwin ? off_y : 0);
}

// (x, y, w, h) is the window after the move by (dx, dy). Starts from its old place, cuts away what
// windows above it cover, then shifts the rest to the new place. Returns 1 when something was
// copied or stored in the batch, 0 when nothing was.
int try_copyrect(Window orig_frame, Window frame, int x, int y, int w, int h, int dx, int dy, int *obscured,
                 sraRegionPtr extra_clip, double max_wait, int *nbatch) {
    int dummy = 0;
    if (!obscured) obscured = &dummy;
    // Waits at most 1.5 times max_wait for older copies to leave. In batch mode this is skipped,
    // because batch_copyregion waits for itself.
    if (!nbatch) {
        int cpy = 0;
        get_client_regions(nullptr, nullptr, &cpy, nullptr);
        if (cpy && !fb_push_wait(max_wait, 1) && !fb_push_wait(max_wait * 0.5, 1)) return 0;
    }
    *obscured = 0;
    const time_t now = time(nullptr);
    // The desktop is asked about again only after more than five seconds: checked at 100, next at
    // 106 or later.
    if (now > dt_bad_check + 5) {
        const char *dt = guess_desktop();
        dt_bad = dt && strcmp(dt, "xfce") == 0;
        dt_bad_check = now;
    }
    int tx, ty;
    fb_origin(&tx, &ty);
    x -= tx;
    y -= ty;

    // This branch ignores the stacking list: the whole window is copied apart from the blackouts,
    // and it is reported as obscured.
    if (dt_bad && wireframe_in_progress) {
        // Moves an edge so that both it and its source lie on the screen. For size 1000, v = 10
        // with d = 30 becomes 30, read from 0; a right edge of 990 with d = -30 becomes 970, read
        // from 1000.
        auto edge = [](int v, int d, int size, bool low) {
            v = clampi(v, 0, low ? size - 1 : size);
            if (d < 1) {
                if (low ? v - d >= size : v - d > size) v = low ? size - 1 + d : size + d;
            } else if (v - d < 0) {
                v = d;
            }
            return v;
        };
        int x1 = edge(x, dx, dpy_x, true), x2 = edge(x + w, dx, dpy_x, false);
        int y1 = edge(y, dy, dpy_y, true), y2 = edge(y + h, dy, dpy_y, false);
        sraRegionPtr r = sraRgnCreateRect(x1, y1, x2, y2);
        for (int i = 0; i < blackouts; i++) {
            sraRegionPtr b = sraRgnCreateRect(blackr[i].x1, blackr[i].y1, blackr[i].x2, blackr[i].y2);
            sraRgnSubtract(r, b);
            sraRgnDestroy(b);
        }
        copy_or_batch(r, dx, dy, nbatch);
        sraRgnDestroy(r);
        *obscured = 1;
        return 1;
    }
    // Without a stacking list there is no telling what covers the window, so no copy is tried.
    if (!dt_bad && stack_list_num <= 0) return 0;

    int m1 = x - dx, n1 = y - dy, m2 = x + w - dx, n2 = y + h - dy;
    clamp_box(m1, n1, m2, n2);
    sraRegionPtr moved = sraRgnCreateRect(m1, n1, std::max(m1, m2), std::max(n1, n2));

    X_LOCK;
    const int boff = get_boff(), bwin = get_bwin();
    // Goes down from the end of the list and stops at the window itself, since those further down
    // do not cover it.
    for (int k = stack_list_num - 1; k >= 0; k--) {
        winattr_t &e = stack_list[k];
        if (e.win == frame || e.win == orig_frame) break;
        if (e.win == None) continue;
        // Ids in this range are not looked up at the X server; their entry is used as it stands.
        const bool pseudo = (long)e.win >= boff && (long)e.win <= boff + bwin;
        // Attributes are fetched on first need and kept in the entry, which saves a round trip to
        // the X server on later calls.
        if (!pseudo && !e.fetched) {
            XWindowAttributes a;
            e.valid = valid_window(e.win, &a, 1) ? 1 : 0;
            if (e.valid) store_winattr(&e, &a);
            e.fetched = 1;
            e.time = dnow();
        }
        if (!e.valid || e.map_state != IsViewable) continue;
        const int wx = e.x - tx, wy = e.y - ty;
        // X counts width and height without the border: width 100 with border 2 covers 104 pixels.
        const int ww = e.width + 2 * e.border_width, wh = e.height + 2 * e.border_width;
        cut_window(moved, wx, wy, wx + ww, wy + wh, dx, dy, obscured);
    }
    X_UNLOCK;

    if (extra_clip && !sraRgnEmpty(extra_clip)) {
        // The caller's region itself is shifted, so after the call it is in framebuffer
        // coordinates.
        sraRgnOffset(extra_clip, -tx, -ty);
        sraRectangleIterator *it = sraRgnGetIterator(extra_clip);
        sraRect r;
        while (sraRgnIteratorNext(it, &r)) cut_window(moved, r.x1, r.y1, r.x2, r.y2, dx, dy, obscured);
        sraRgnReleaseIterator(it);
    }

    const char *mode = wireframe_copyrect ? wireframe_copyrect : wireframe_copyrect_default;
    // In "top" mode a window whose old place was partly covered is not copied at all.
    if (*obscured && mode && strcmp(mode, "top") == 0) {
        sraRgnDestroy(moved);
        return 0;
    }
    // From here on moved is the destination, cut to the visible screen without the cache rows.
    sraRgnOffset(moved, dx, dy);
    sraRegionPtr scr = sraRgnCreateRect(0, 0, dpy_x, dpy_y);
    sraRgnAnd(moved, scr);
    sraRgnDestroy(scr);
    int rc = 0;
    if (!sraRgnEmpty(moved)) {
        copy_or_batch(moved, dx, dy, nbatch);
        rc = 1;
    }
    sraRgnDestroy(moved);
    return rc;
}

// Reads the box from the display row by row into main_fb. With mark set, only changed pieces are
// written and their bounding box is marked modified. Returns 1 also for an empty box, 0 when a
// buffer is missing or a read fails.
int direct_fb_copy(int x1, int y1, int x2, int y2, int mark) {
    if (!main_fb || !scanline) return 0;
    x1 = clampi(x1, 0, dpy_x - 1);
    y1 = clampi(y1, 0, dpy_y - 1);
    x2 = clampi(x2, 0, dpy_x);
    y2 = clampi(y2, 0, dpy_y);
    if (x1 >= x2 || y1 >= y2) return 1;
    const int Bpp = bpp / 8, width = x2 - x1;
    int left = -1, right = -1, top = -1, bottom = -1;
    bool ok = true;
    X_LOCK;
    for (int row = y1; row < y2 && ok; row++) {
        if (!guarded_read("direct_fb_copy", scanline, x1, row, width, 1)) {
            ok = false;
            break;
        }
        char *dst = main_fb + (size_t)row * main_bytes_per_line + (size_t)x1 * Bpp;
        const char *src = scanline->data;
        if (!mark) {
            memcpy(dst, src, (size_t)width * Bpp);
            continue;
        }
        // Compares in pieces of 32 pixels: a width of 70 gives 32, 32 and 6.
        for (int p = 0; p < width; p += 32) {
            const int n = std::min(32, width - p);
            const size_t off = (size_t)p * Bpp;
            if (memcmp(dst + off, src + off, (size_t)n * Bpp) == 0) continue;
            memcpy(dst + off, src + off, (size_t)n * Bpp);
            const int ps = x1 + p, pe = x1 + p + n;
            if (left < 0 || ps < left) left = ps;
            // The exclusive end of a piece that reaches x2 is x2 itself.
            const int r = pe == x2 ? pe - 1 : pe;
            if (r > right) right = r;
            if (top < 0) top = row;
            bottom = row;
        }
    }
    X_UNLOCK;
    // For a box of 0-70, a change in the middle piece marks 32-65 and one in the last piece 64-70,
    // so the mark does not pass x2. Rows copied before a failed read are marked too.
    if (mark && left >= 0) mark_rect_as_modified(left, top, right + 1, bottom + 1, 0);
    return ok ? 1 : 0;
}

void mark_for_xdamage(int x, int y, int w, int h) {
    if (!use_xdamage) return;
    // Both edges are clamped to the same range, so a box wholly off the screen becomes empty and
    // is dropped.
    int x1 = clampi(x, 0, dpy_x), y1 = clampi(y, 0, dpy_y);
    int x2 = clampi(x + w, 0, dpy_x), y2 = clampi(y + h, 0, dpy_y);
    if (x1 >= x2 || y1 >= y2) return;
    sraRegionPtr r = sraRgnCreateRect(x1, y1, x2, y2);
    add_region_xdamage(r);
    sraRgnDestroy(r);
}

void mark_region_for_xdamage(sraRegionPtr region) {
    if (!use_xdamage || !region) return;
    sraRectangleIterator *it = sraRgnGetIterator(region);
    sraRect r;
    while (sraRgnIteratorNext(it, &r)) mark_for_xdamage(r.x1, r.y1, r.x2 - r.x1, r.y2 - r.y1);
    sraRgnReleaseIterator(it);
}

// Marks the area now and again about two seconds later through the scheduled region.
void set_xdamage_mark(int x, int y, int w, int h) {
    if (!use_xdamage) return;
    mark_for_xdamage(x, y, w, h);
    sraRegionPtr r = sraRgnCreateRect(x, y, x + w, y + h);
    // The global takes over the first region; later ones are merged into it and destroyed.
    if (!xdamage_scheduled_mark_region) {
        xdamage_scheduled_mark_region = r;
    } else {
        sraRgnOr(xdamage_scheduled_mark_region, r);
        sraRgnDestroy(r);
    }
    // 0.0 means nothing is scheduled. A time already set is kept, so repeated calls do not
    // postpone the mark.
    if (xdamage_scheduled_mark == 0.0) xdamage_scheduled_mark = dnow() + 2.0;
}

void scale_mark(int x1, int y1, int x2, int y2) {
    // Widens the box by two pixels on each side before scaling: 10-20 becomes 8-22, and an edge at
    // 0 stays there.
    x1 = clampi(x1 - 2, 0, dpy_x - 1);
    y1 = clampi(y1 - 2, 0, dpy_y - 1);
    x2 = clampi(x2 + 2, 0, dpy_x);
    y2 = clampi(y2 + 2, 0, dpy_y);
    scale_and_mark_rect(x1, y1, x2, y2, 1);
}
