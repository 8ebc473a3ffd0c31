// Reads of the exported window through its COMPOSITE pixmap (tamrel-alt):
// a read that fails after the pixmap was named still frees it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <string>
#include <vector>

#include "../unit/unit_xvfb.h"
#include "options.h"
#include "tamrel_defs.h"
#include "xwrappers.h"

// Raw requests of an extension Xlib has no wrapper for here; its min/max
// macros would break the standard headers above.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace {

// The pixmaps every client holds in the X server, through the X-Resource
// extension (QueryClients, then QueryClientResources of each); -1 when the
// server lacks it.
long x_server_pixmaps(Display *d) {
    int major = 0, ev = 0, er = 0;
    if (!XQueryExtension(d, "X-Resource", &major, &ev, &er)) return -1;
    const Atom pixmap = XInternAtom(d, "PIXMAP", False);
    auto ask = [&](int minor, CARD32 id, std::vector<CARD32> &words) {
        LockDisplay(d);
        auto *req = (xResourceReq *)_XGetRequest(d, (CARD8)major, minor == 1 ? sizeof(xReq) : sizeof(xResourceReq));
        req->pad = (BYTE)minor;
        if (minor != 1) req->id = id;
        xGenericReply rep;
        bool ok = _XReply(d, (xReply *)&rep, 0, xFalse);
        if (ok) {
            words.resize(rep.length);
            if (rep.length) _XRead(d, (char *)words.data(), (long)rep.length * 4);
        }
        UnlockDisplay(d);
        return ok ? (long)rep.data00 : -1L;  // the number of entries
    };
    std::vector<CARD32> clients;
    long n = ask(1, 0, clients);
    if (n < 0) return -1;
    long total = 0;
    for (long i = 0; i < n; i++) {
        std::vector<CARD32> types;
        long k = ask(2, clients[2 * i], types);
        for (long j = 0; j < k; j++) {
            if (types[2 * j] == pixmap) total += types[2 * j + 1];
        }
    }
    return total;
}

int errors_seen = 0;
int count_error(Display *, XErrorEvent *) {
    errors_seen++;
    return 0;
}

TEST(AltCompositeRead, AFailedReadFreesTheNamedPixmap) {
    pid_t xpid = -1;
    const std::string name = unit::start_xvfb(&xpid);
    ASSERT_FALSE(name.empty());
    Display *d = XOpenDisplay(name.c_str());
    Display *counter = XOpenDisplay(name.c_str());
    ASSERT_TRUE(d && counter);
    const Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 150, 0, 0, 0x336699);
    XCompositeRedirectWindow(d, win, CompositeRedirectAutomatic);
    XMapWindow(d, win);
    XSync(d, False);

    Display *save_dpy = dpy;
    const unsigned long save_subwin = subwin;
    const int save_comp = use_xcomposite;
    dpy = d;
    subwin = win;
    use_xcomposite = 1;
    XErrorHandler old = XSetErrorHandler(count_error);

    const long before = x_server_pixmaps(counter);
    ASSERT_GE(before, 0);
    XImage *ok = XGetImage_wr(d, win, 0, 0, 100, 100, AllPlanes, ZPixmap);
    ASSERT_NE(ok, nullptr);
    XDestroyImage(ok);
    // Rectangles that reach outside the window (as after it shrank): the
    // pixmap read fails, and so does the window read it falls back to.
    for (int i = 0; i < 5; i++) {
        XImage *im = XGetImage_wr(d, win, 150, 100, 100, 100, AllPlanes, ZPixmap);
        if (im) XDestroyImage(im);
    }
    XSync(d, False);
    EXPECT_EQ(x_server_pixmaps(counter), before);
    EXPECT_GT(errors_seen, 0);  // the reads did fail

    XSetErrorHandler(old);
    dpy = save_dpy;
    subwin = save_subwin;
    use_xcomposite = save_comp;
    XCloseDisplay(counter);
    XCloseDisplay(d);
    unit::stop_xvfb(xpid);
}

}  // namespace
