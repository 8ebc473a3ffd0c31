/* Preloaded into tamrel to stand in for a display with DPMS, which Xvfb
 * lacks. The state ("enabled level") lives in the file $FAKE_DPMS_STATE, so
 * a test can set and read it; each request is appended to $FAKE_DPMS_LOG
 * before it takes effect, so a test that sees the new state finds it logged. */
#include <X11/Xlib.h>
#include <X11/Xmd.h>
#include <stdio.h>
#include <stdlib.h>

static void get_state(int *enabled, int *level) {
    const char *p = getenv("FAKE_DPMS_STATE");
    FILE *f = p ? fopen(p, "r") : NULL;
    *enabled = 1;
    *level = 0;
    if (f) {
        if (fscanf(f, "%d %d", enabled, level) != 2) {
            *enabled = 1;
            *level = 0;
        }
        fclose(f);
    }
}

static void put_state(int enabled, int level) {
    const char *p = getenv("FAKE_DPMS_STATE");
    FILE *f = p ? fopen(p, "w") : NULL;
    if (f) {
        fprintf(f, "%d %d\n", enabled, level);
        fclose(f);
    }
}

static void note(const char *what, int arg) {
    const char *p = getenv("FAKE_DPMS_LOG");
    FILE *f = p ? fopen(p, "a") : NULL;
    if (f) {
        fprintf(f, "%s %d\n", what, arg);
        fclose(f);
    }
}

Bool DPMSQueryExtension(Display *d, int *ev, int *err) {
    (void)d;
    *ev = 0;
    *err = 0;
    return True;
}

Bool DPMSCapable(Display *d) {
    (void)d;
    return True;
}

Status DPMSInfo(Display *d, CARD16 *level, BOOL *state) {
    int e, l;
    (void)d;
    get_state(&e, &l);
    *level = (CARD16)l;
    *state = e ? True : False;
    note("info", l);
    return 1;
}

Status DPMSEnable(Display *d) {
    int e, l;
    (void)d;
    get_state(&e, &l);
    note("enable", 1);
    put_state(1, l);
    return 1;
}

Status DPMSDisable(Display *d) {
    int e, l;
    (void)d;
    get_state(&e, &l);
    note("disable", 0);
    put_state(0, l);
    return 1;
}

Status DPMSForceLevel(Display *d, CARD16 level) {
    int e, l;
    (void)d;
    get_state(&e, &l);
    note("force", level);
    if (e) put_state(e, level);
    return 1;
}
