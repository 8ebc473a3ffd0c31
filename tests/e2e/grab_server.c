/* Holds the X server grabbed until killed: a client that keeps every other
 * client (tamrel too) waiting. Prints "grabbed" once the grab is in place. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
    Display *d = XOpenDisplay(argc > 1 ? argv[1] : NULL);
    if (!d) return 1;
    XGrabServer(d);
    XSync(d, False);
    printf("grabbed\n");
    fflush(stdout);
    for (;;) pause();
}
