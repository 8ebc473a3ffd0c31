// The login panel's key handling: a viewer's key events typed into the
// user name and password fields (three bytes a key: down flag, keysym low
// and high byte), drawn on a 640x480 screen that no viewer watches.
#include <dlfcn.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdlib>

#include <rfb/rfb.h>

#include "screen.h"
#include "support.h"
#include "tamrel_defs.h"
#include "unixpw.h"

// The panel paces its drawing for the viewer; nobody watches here.
extern "C" int usleep(useconds_t) { return 0; }
// Nor does it wait for a viewer's messages: the library's poll returns at once.
extern "C" int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *) {
    using select_fn = int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
    static select_fn real = (select_fn)dlsym(RTLD_NEXT, "select");
    struct timeval none = {0, 0};
    return real(n, r, w, e, &none);
}

namespace {

void make_screen() {
    if (screen) return;
    int argc = 1;
    char name[] = "fuzz";
    char *argv[] = {name, nullptr};
    screen = rfbGetScreen(&argc, argv, 640, 480, 8, 3, 4);
    screen->frameBuffer = (char *)calloc(640 * 480, 4);
    screen->deferUpdateTime = 0;
    dpy_x = 640;
    dpy_y = 480;
    bpp = 32;
    main_fb = rfb_fb = screen->frameBuffer;
    main_bytes_per_line = rfb_bytes_per_line = 640 * 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    make_screen();
    fuzz_exited([&] {
        unixpw_in_progress = 0;  // no login viewer: Enter on the password ends the login
        unixpw_keystroke(0, 0, 1);
        unixpw_screen(1);
        for (size_t i = 0; i + 3 <= size; i += 3) {
            rfbKeySym keysym = (rfbKeySym)data[i + 1] | (rfbKeySym)data[i + 2] << 8;
            unixpw_keystroke(data[i] & 1 ? TRUE : FALSE, keysym, 0);
        }
        unixpw_keystroke(0, 0, 1);
    });
    return 0;
}
