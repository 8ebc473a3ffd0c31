#include "xi2_devices.h"

#include <X11/extensions/XInput2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "connections.h"
#include "tamrel_defs.h"
#include "win_utils.h"
#include "xwrappers.h"

namespace {

// Runs fn under the X lock and the X error trap; false on an X error.
template <typename F>
bool trapped(Display *d, F fn) {
    X_LOCK;
    trapped_xerror = 0;
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    fn();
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
    return child ? find_client(d, root, child) : None;
}

}  // namespace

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
        if (devs[i].deviceid == dev_id) paired = devs[i].attachment;
    }
    if (devs) XIFreeDeviceInfo(devs);
    X_UNLOCK;
    return paired;
}

// The drawn per-client cursors of the variant build replace this.
rfbCursorPtr setClientCursor(Display *, int, float, float, float, char *) { return nullptr; }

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
    if (!found) return 0;
    XIRemoveMasterInfo rem;
    rem.type = XIRemoveMaster;
    rem.deviceid = dev_id;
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
    const int kbd = getPairedMD(d, ptr_id);
    return trapped(d, [&] {
               const Window w = client_under(d, ptr_id);
               if (kbd >= 0) XISetFocus(d, kbd, w, CurrentTime);
           })
               ? 1
               : 0;
}
