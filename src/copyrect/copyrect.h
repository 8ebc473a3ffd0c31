#ifndef TAMREL_COPYRECT_COPYRECT_H
#define TAMREL_COPYRECT_COPYRECT_H
// The copy-rectangle engine: moves a region of every framebuffer buffer by an
// offset and tells viewers to do the same with CopyRect, alone or as a batch
// written straight into the clients' output buffers.

#include <rfb/rfb.h>
extern "C" {
#include <rfb/rfbregion.h>
}

#include <vector>

#include "winattr_t.h"

// Copy modes of do_copyregion.
extern const int DCR_Normal;  // move the served buffer too; the library's update flow sends it
extern const int DCR_FBOnly;  // move the program's own buffers only; the caller sends
extern const int DCR_Direct;  // move and write the copy into every client's output now

enum { BATCH_MAX = 1024 };
// Most copy rectangles one framebuffer update may carry: LibVNCServer
// appends them unchecked to a client's 32 KB output buffer, which may
// already hold a cursor shape.
enum { CR_PER_UPDATE = 1000 };

extern sraRegionPtr batch_reg[BATCH_MAX];
extern int batch_dxs[BATCH_MAX], batch_dys[BATCH_MAX];
extern double last_copyrect;

void do_copyregion(sraRegionPtr region, int dx, int dy, int mode);
void batch_copyregion(sraRegionPtr *region, int *dx, int *dy, int ncr, double delay);
void batch_push(int nreg, double delay);
void fb_push(void);
int fb_push_wait(double max_wait, int flags);
void get_client_regions(int *req, int *mod, int *cpy, int *num);
int try_copyrect(Window orig_frame, Window frame, int x, int y, int w, int h, int dx, int dy, int *obscured,
                 sraRegionPtr extra_clip, double max_wait, int *nbatch);
int direct_fb_copy(int x1, int y1, int x2, int y2, int mark);
void mark_for_xdamage(int x, int y, int w, int h);
void mark_region_for_xdamage(sraRegionPtr region);
void set_xdamage_mark(int x, int y, int w, int h);
void scale_mark(int x1, int y1, int x2, int y2);

// Where the framebuffer's origin lies in root coordinates (-clip, -id).
void fb_origin(int *tx, int *ty);

// Pure helpers (exposed for tests).
// The offset of a move as seen in the rotated framebuffer.
void rotate_offset(int rotation, int dx, int dy, int *rdx, int *rdy);
// The rotated place of the pixels x1..x2-1, y1..y2-1 of a Dx x Dy area.
void rotate_rect(int rotation, int Dx, int Dy, int *x1, int *y1, int *x2, int *y2);
// Moves rectangle r (destination) of a buffer by (dx, dy) row by row.
void move_rect_pixels(char *fb, int stride, int Bpp, const sraRect &r, int dx, int dy);
// Rectangles of a region in the order that keeps an overlapping move safe.
std::vector<sraRect> safe_order(sraRegionPtr region, int dx, int dy);

#endif
