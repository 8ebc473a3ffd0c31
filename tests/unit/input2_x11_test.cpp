// The ticker and the input pipe against a private X server.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "grabbuster.h"
#include "options.h"
#include "pointer.h"
#include "tamrel_defs.h"
#include "unit_xvfb.h"
#include "xevents.h"

namespace {

std::string root_prop(Display *d, const char *name) {
    // With only_if_exists set, the lookup never creates the atom; a name nobody has interned
    // yields None and thus an empty string.
    const Atom a = XInternAtom(d, name, True);
    if (a == None) return "";
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char *data = nullptr;
    // The length is counted in 32-bit units, so up to 4096 bytes are read; n equals the byte count
    // only for 8-bit properties.
    XGetWindowProperty(d, DefaultRootWindow(d), a, 0, 1024, False, AnyPropertyType, &type, &format, &n, &after, &data);
    std::string s = data ? std::string((char *)data, n) : "";
    if (data) XFree(data);
    return s;
}

TEST(TickerX, WritesTextMeasuresAndLeavesOtherPropertyChangesQueued) {
    pid_t xvfb;
    const std::string display = unit::start_xvfb(&xvfb);
    ASSERT_FALSE(display.empty());
    Display *saved = dpy;
    dpy = XOpenDisplay(display.c_str());
    ASSERT_NE(dpy, nullptr);
    scr = DefaultScreen(dpy);
    XSelectInput(dpy, DefaultRootWindow(dpy), PropertyChangeMask);
    // The server must have handled the event selection before the second connection changes a
    // property, or no notice would be sent here.
    XSync(dpy, False);
    Display *other = XOpenDisplay(display.c_str());
    ASSERT_NE(other, nullptr);
    XChangeProperty(other, DefaultRootWindow(other), XA_CUT_BUFFER0, XA_STRING, 8, PropModeReplace,
                    (const unsigned char *)"x", 1);
    // Forces the cut-buffer change through first, so its notice comes ahead of the ticker's own
    // and must be passed over, not swallowed.
    XSync(other, False);

    sync_tod_with_servertime();
    char want[64];
    snprintf(want, sizeof(want), "%d/00000000/1/0.000000", (int)getpid());
    EXPECT_EQ(root_prop(other, "TAMREL_TICKER"), want);
    EXPECT_NE(servertime_diff, 0.0);  // the change notice was measured

    // The cut-buffer change is still there for the event pump.
    XEvent ev;
    bool cut = false;
    while (XCheckTypedEvent(dpy, PropertyNotify, &ev)) cut = cut || ev.xproperty.atom == XA_CUT_BUFFER0;
    EXPECT_TRUE(cut);

    sync_tod_with_servertime();
    const std::string second = root_prop(other, "TAMREL_TICKER");
    // The sequence has gone from 0 to 1, and the time field no longer holds the starting value 1.
    EXPECT_NE(second.find("/00000001/"), std::string::npos) << second;
    EXPECT_EQ(second.find("/00000001/1/"), std::string::npos) << second;  // server time of the first notice

    XCloseDisplay(other);
    XCloseDisplay(dpy);
    dpy = saved;
    unit::stop_xvfb(xvfb);
}

TEST(PipeinputInit, NewValueReplacesTheEarlierTarget) {
    char *saved = pipeinput_str;
    pipeinput_str = (char *)"VID";
    initialize_pipeinput();
    EXPECT_EQ(pipeinput_int, 1);
    // Going from VID to a command must clear pipeinput_int as well as open the pipe; cat discards
    // whatever it is sent.
    pipeinput_str = (char *)"tee:cat > /dev/null";
    initialize_pipeinput();
    EXPECT_EQ(pipeinput_int, 0);
    EXPECT_NE(pipeinput_fh, nullptr);
    EXPECT_EQ(pipeinput_tee, 1);
    EXPECT_EQ(check_pipeinput(), 1);
    // A null value closes the cycle: the handle and the tee flag must both be reset.
    pipeinput_str = nullptr;
    initialize_pipeinput();
    EXPECT_EQ(pipeinput_fh, nullptr);
    EXPECT_EQ(pipeinput_tee, 0);
    pipeinput_str = saved;
}

}  // namespace
