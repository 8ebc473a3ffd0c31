/*
 * Creates, looks up, focuses and removes XInput 2 master devices, and in the TAMREL_ALT build
 * draws a labelled cursor for a viewer's pointer. A master is known by its integer device id, with
 * -1 meaning none; createMD yields the pointer's id and the later calls work from it. Requests
 * that change the hierarchy, the client pointer or the focus go through trapped, which turns X's
 * late errors into a return value. The X lock is held for one step at a time, so a device can
 * vanish between its lookup and its use.
 */
#include "xi2_devices.h"

#include <X11/extensions/XInput2.h>
#ifdef TAMREL_ALT
#include <X11/Xcursor/Xcursor.h>
#include <cairo.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cleanup.h"
#include "connections.h"
#include "cursor.h"
#include "tamrel_defs.h"
#include "win_utils.h"
#include "xwrappers.h"

namespace {

// Runs fn under the X lock and the X error trap; false on an X error.
template <typename F>
bool trapped(Display *d, F fn) {
    // The error handler and trapped_xerror are process-wide, so the lock is held from before the
    // flag is cleared until the old handler is back. fn runs inside that lock and must not call
    // functions that take it themselves.
    X_LOCK;
    trapped_xerror = 0;
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    fn();
    // X reports errors asynchronously; without this round trip an error caused by fn could arrive
    // after the old handler is back and be missed here.
    XSync(d, False);
    const bool ok = !trapped_xerror;
    XSetErrorHandler(old);
    trapped_xerror = 0;
    X_UNLOCK;
    return ok;
}

// The window under the device's pointer, narrowed to its client window.
Window client_under(Display *d, int dev) {
    Window root = 0, child = 0;
    double rx, ry, wx, wy;
    XIButtonState buttons;
    XIModifierState mods;
    XIGroupState group;
    memset(&buttons, 0, sizeof(buttons));
    if (!XIQueryPointer(d, dev, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group)) {
        return None;
    }
    free(buttons.mask);
    // child is None when the pointer is over the bare root, and then no client is reported. Both
    // callers run this inside trapped, so the lock is already held.
    return child ? find_client(d, root, child) : None;
}

}  // namespace

// The server names the new pair after name: for "bob" it makes "bob pointer" and "bob keyboard".
// XIChangeHierarchy hands back no id, so the pointer is found by that name in a second query.
// Gives -1 on a null argument, an X error or no match.
int createMD(Display *d, char *name) {
    if (!d || !name) return -1;
    char expect[256];
    snprintf(expect, sizeof(expect), "%s pointer", name);
    XIAddMasterInfo add;
    add.type = XIAddMaster;
    add.name = name;
    add.send_core = True;
    add.enable = True;
    if (!trapped(d, [&] { XIChangeHierarchy(d, (XIAnyHierarchyChangeInfo *)&add, 1); })) return -1;
    int id = -1;
    X_LOCK;
    int n = 0;
    XIDeviceInfo *devs = XIQueryDevice(d, XIAllMasterDevices, &n);
    for (int i = 0; i < n; i++) {
        if (devs[i].name && !strcmp(devs[i].name, expect)) id = devs[i].deviceid;
    }
    if (devs) XIFreeDeviceInfo(devs);
    X_UNLOCK;
    return id;
}

int getPairedMD(Display *d, int dev_id) {
    if (!d || dev_id < 0) return -1;
    int paired = -1;
    X_LOCK;
    int n = 0;
    XIDeviceInfo *devs = XIQueryDevice(d, XIAllMasterDevices, &n);
    for (int i = 0; i < n; i++) {
        // For a master, attachment is the id of its partner, so a pointer id gives its keyboard
        // and a keyboard id its pointer.
        if (devs[i].deviceid == dev_id) paired = devs[i].attachment;
    }
    if (devs) XIFreeDeviceInfo(devs);
    X_UNLOCK;
    return paired;
}

#ifdef TAMREL_ALT
std::vector<uint32_t> client_cursor_image(int dev_id, float red, float green, float blue, const char *label, int *w,
                                          int *h) {
    char text[64];
    if (label) snprintf(text, sizeof text, "%s", label);
    else snprintf(text, sizeof text, "%i", dev_id);

    cairo_surface_t *arrow = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 24, 24);
    cairo_t *cr = cairo_create(arrow);
    cairo_move_to(cr, 1, 1);
    cairo_line_to(cr, 12, 8);
    cairo_line_to(cr, 5, 15);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, red, green, blue, 0.9);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.8);
    cairo_set_line_width(cr, 0.8);
    cairo_stroke(cr);

    // Shared by the measuring and the drawing context, so that the measured size fits the drawn
    // text.
    auto set_font = [](cairo_t *c) {
        cairo_select_font_face(c, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(c, 18);
    };
    cairo_surface_t *scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 500, 10);
    cairo_t *mc = cairo_create(scratch);
    set_font(mc);
    cairo_text_extents_t ext;
    // The label starts at x 11 with its baseline at y 25. y_bearing is negative for glyphs above
    // the baseline: height 13 with bearing -13 gives an image 25 high, and width 10 with x_bearing
    // 1 gives one 22 wide.
    cairo_text_extents(mc, text, &ext);
    *w = (int)(11 + ext.width + ext.x_bearing);
    *h = (int)(25 + ext.height + ext.y_bearing);
    if (*w < 1) *w = 1;
    if (*h < 1) *h = 1;

    cairo_surface_t *img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, *w, *h);
    cairo_t *ic = cairo_create(img);
    cairo_set_source_surface(ic, arrow, 0, 0);
    cairo_paint(ic);
    set_font(ic);
    cairo_set_source_rgba(ic, red, green, blue, 0.8);
    cairo_move_to(ic, 11, 25);
    cairo_show_text(ic, text);
    cairo_surface_flush(img);

    // Rows of w * 4 bytes.
    std::vector<uint32_t> px((size_t)*w * *h);
    const unsigned char *data = cairo_image_surface_get_data(img);
    const int stride = cairo_image_surface_get_stride(img);
    // The surface's stride is cairo's choice, so rows are copied one by one into a tightly packed
    // result.
    for (int y = 0; y < *h; y++) memcpy(px.data() + (size_t)y * *w, data + (size_t)y * stride, (size_t)*w * 4);
    cairo_destroy(ic);
    cairo_surface_destroy(img);
    cairo_destroy(mc);
    cairo_surface_destroy(scratch);
    cairo_destroy(cr);
    cairo_surface_destroy(arrow);
    return px;
}

// A viewer's own cursor: an arrow in its device's colour with its label to
// the right, set as its master pointer's X cursor and returned for drawing.
rfbCursorPtr setClientCursor(Display *d, int dev_id, float red, float green, float blue, char *label) {
    if (dev_id < 0) return nullptr;
    int w = 0, h = 0;
    std::vector<uint32_t> px = client_cursor_image(dev_id, red, green, blue, label, &w, &h);
    XcursorImage *xi = nullptr;
    if (d) {
        X_LOCK;
        xi = XcursorImageCreate(w, h);
        if (xi) {
            xi->xhot = 0;
            xi->yhot = 0;
            memcpy(xi->pixels, px.data(), px.size() * 4);
        }
        X_UNLOCK;
    }
    rfbCursorPtr rc = pixels2curs(px.data(), w, h, 0, 0, bpp / 8);
    if (d && xi) {
        X_LOCK;
        const Cursor cur = XcursorImageLoadCursor(d, xi);
        if (cur) {
            XIDefineCursor(d, dev_id, RootWindow(d, DefaultScreen(d)), cur);
            // The server keeps the cursor alive while the device uses it, so the client's handle
            // can be dropped at once.
            XFreeCursor(d, cur);
        }
        XcursorImageDestroy(xi);
        X_UNLOCK;
    }
    return rc;
}
#else
// The plain build draws no per-client cursors.
rfbCursorPtr setClientCursor(Display *, int, float, float, float, char *) { return nullptr; }
#endif

int removeMD(Display *d, int dev_id) {
    if (!d || dev_id < 0) return 0;
    bool found = false;
    X_LOCK;
    int n = 0;
    XIDeviceInfo *devs = XIQueryDevice(d, XIAllMasterDevices, &n);
    for (int i = 0; i < n; i++) {
        if (devs[i].deviceid == dev_id) found = true;
    }
    if (devs) XIFreeDeviceInfo(devs);
    X_UNLOCK;
    // An id that is already gone gives 0 without sending a request. If it vanishes after this
    // check, trapped catches the error.
    if (!found) return 0;
    XIRemoveMasterInfo rem;
    rem.type = XIRemoveMaster;
    rem.deviceid = dev_id;
    // Slave devices of the removed pair are left floating instead of being attached to another
    // master.
    rem.return_mode = XIFloating;
    return trapped(d, [&] {
               XISetClientPointer(d, None, dev_id);
               XSync(d, False);
               XIChangeHierarchy(d, (XIAnyHierarchyChangeInfo *)&rem, 1);
           })
               ? 1
               : 0;
}

void removeAllMDs(Display *d) {
    if (!d || !screen) return;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    rfbClientPtr cl;
    while ((cl = rfbClientIteratorNext(it))) {
        ClientData *cd = (ClientData *)cl->clientData;
        if (cd && cd->ptr_id >= 0 && removeMD(d, cd->ptr_id)) {
            rfbLog("cleanup: removed XInput2 MD for client %s.\n", cl->host);
        }
    }
    rfbReleaseClientIterator(it);
}

// If no client is under the pointer the window is None, which XInput 2 takes to mean the calling
// client itself.
int setXIClientPointer(Display *d, int dev_id) {
    if (!d || dev_id < 0) return 0;
    const bool ok = trapped(d, [&] {
        const Window w = client_under(d, dev_id);
        XISetClientPointer(d, w, dev_id);
    });
    if (!ok) fprintf(stderr, "got x error\n");
    return ok ? 1 : 0;
}

int setDeviceFocus(Display *d, int ptr_id) {
    if (!d || ptr_id < 0) return 0;
    // Looked up before trapped because getPairedMD takes the X lock itself.
    const int kbd = getPairedMD(d, ptr_id);
    return trapped(d, [&] {
               const Window w = client_under(d, ptr_id);
               if (kbd >= 0) XISetFocus(d, kbd, w, CurrentTime);
           })
               ? 1
               : 0;
}
