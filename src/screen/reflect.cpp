/*
 * Acts as a VNC client of another server: its screen becomes a raw framebuffer here, and pointer,
 * key and cut text input goes back to it. vnc_reflect_guess has to come first, since it creates
 * the one client record, installs the callbacks, connects, and hands out the pixel address with a
 * string describing the format. From then on each vnc_reflect_process_client call handles at most
 * one server message, during which the library runs the callbacks. The record is shared under
 * client_mutex with the send functions, which do nothing on the wire while it is null. A later
 * resize replaces the pixel memory and so leads to do_new_fb.
 */
#include "reflect.h"

#include <rfb/rfbclient.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "cleanup.h"
#include "connections.h"
#include "cursor.h"
#include "options.h"
#include "pointer.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "userinput.h"
#include "util.h"
#include "xdamage.h"

// rfbregion.h carries no C++ linkage guard of its own.
extern "C" {
#include <rfb/rfbregion.h>
}

namespace {

// Null until vnc_reflect_guess creates the record, and null again when rfbInitClient fails, so
// users test it under client_mutex.
rfbClient *client = nullptr;
bool client_started = false;
// True until the first framebuffer allocation, which belongs to connecting and therefore asks for
// no rebuild.
bool first_resize = true;
// Offset of the last copy passed on to the viewers; copies made while nothing is sent leave it
// alone.
int last_dx = 0, last_dy = 0;
bool got_update_before = false;
int cursor_serial = 1;
// A resize of the other server asks for a rebuild, which runs once the
// message is handled and the client lock is released: the rebuild waits for
// the viewer-input lock, which an input thread may hold while it waits for
// the client lock.
bool rebuild_pending = false;
// The client library does not serialise use of its record; forwarded input
// may come from client threads while the main loop pumps messages.
std::recursive_mutex client_mutex;

void handle_one_message();

// An unset or empty variable gives dflt, but text that is not a number gives 0, because atoi
// reports no error.
int env_int(const char *name, int dflt) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : dflt;
}

char *copy_env(const char *name) {
    const char *v = getenv(name);
    return v ? strdup(v) : nullptr;
}

// The library calls this when it needs pixel memory, both on connecting and on a size change. The
// old block is freed, so the address vnc_reflect_guess handed out no longer holds, and later calls
// set rebuild_pending to have it read again.
rfbBool vnc_reflect_resize(rfbClient *cl) {
    free(cl->frameBuffer);
    // The cast comes first so the whole product is computed in size_t; 800x600 at 32 bits gives
    // 1920000 bytes.
    const size_t size = (size_t)cl->width * cl->height * cl->format.bitsPerPixel / 8;
    // calloc(0) may return null, which the return below would report as failure, so an empty
    // screen still gets one byte.
    cl->frameBuffer = (uint8_t *)calloc(size ? size : 1, 1);
    rfbLog("vnc_reflect_resize: %dx%dx%d first=%d\n", cl->width, cl->height, cl->format.bitsPerPixel,
           first_resize ? 1 : 0);
    if (!first_resize) rebuild_pending = true;
    first_resize = false;
    return cl->frameBuffer ? TRUE : FALSE;
}

void vnc_reflect_got_update(rfbClient *, int x, int y, int w, int h) {
    if (!use_xdamage) return;
    // Made once, ahead of the first rectangle reported with xdamage on; got_update_before then
    // keeps it from running again.
    if (!got_update_before) collect_non_X_xdamage(-1, -1, -1, -1, 0);
    got_update_before = true;
    collect_non_X_xdamage(x, y, w, h, 1);
}

// Copies a rectangle within one buffer, where source and destination may overlap. Walking away
// from the direction of the move reads each pixel before it is overwritten: moving right by 1 goes
// from the last column to the first, since the other order would smear the first pixel along the
// row.
template <typename T>
void copy_pixels(uint8_t *fb, int stride, int sx, int sy, int w, int h, int dx, int dy) {
    const int step_y = dy >= sy ? -1 : 1;
    const int step_x = dx >= sx ? -1 : 1;
    for (int j = 0; j < h; j++) {
        const int r = step_y < 0 ? h - 1 - j : j;
        // stride counts bytes and is applied before the cast, whereas sx counts pixels and is
        // applied after it.
        T *src = (T *)(fb + (size_t)(sy + r) * stride) + sx;
        T *dst = (T *)(fb + (size_t)(dy + r) * stride) + dx;
        for (int i = 0; i < w; i++) {
            const int c = step_x < 0 ? w - 1 - i : i;
            dst[c] = src[c];
        }
    }
}

// Turns the cursor the library decoded, in the server's pixel format, into 32-bit pixels with
// alpha on top, then red, green and blue. While a login panel runs or viewers are still
// initializing, the shape is dropped.
void vnc_reflect_got_cursorshape(rfbClient *cl, int xhot, int yhot, int width, int height, int bytesPerPixel) {
    if (unixpw_in_progress) return;
    if (!all_clients_initialized()) {
        rfbLog("vnc_reflect_got_copyshape: no send: uninitialized clients\n");
        return;
    }
    if (!cl->rcSource || !cl->rcMask || width <= 0 || height <= 0) return;
    if (bytesPerPixel != 1 && bytesPerPixel != 2 && bytesPerPixel != 4) return;
    const rfbPixelFormat &f = cl->format;
    std::vector<uint32_t> pixels((size_t)width * height);
    // Stretches a colour channel to 0..255. With max 31 and shift 11, a channel value of 16
    // becomes 16 * 255 / 31 = 131. A max of 0 means the channel is absent and avoids dividing by
    // zero.
    auto scale = [](uint32_t p, int max, int shift) -> uint32_t {
        if (!max) return 0;
        return (((p & ((uint32_t)max << shift)) >> shift) * 255) / max;
    };
    for (int i = 0; i < width * height; i++) {
        uint32_t p = 0;
        const uint8_t *s = cl->rcSource + (size_t)i * bytesPerPixel;
        if (bytesPerPixel == 1) p = *s;
        else if (bytesPerPixel == 2) p = *(const uint16_t *)s;
        else p = *(const uint32_t *)s;
        const uint32_t r = scale(p, f.redMax, f.redShift), g = scale(p, f.greenMax, f.greenShift),
                       b = scale(p, f.blueMax, f.blueShift);
        // rcMask holds one byte per pixel, not one bit; nonzero means opaque.
        const uint32_t a = cl->rcMask[i] ? 0xff : 0;
        pixels[i] = (a << 24) | (r << 16) | (g << 8) | b;
    }
    // Each shape is stored under a fresh serial number, even when its pixels equal the previous
    // ones.
    store_cursor(cursor_serial++, pixels.data(), width, height, 32, xhot, yhot);
    set_cursor(cursor_x, cursor_y, get_which_cursor());
}

rfbBool vnc_reflect_cursor_pos(rfbClient *, int x, int y) {
    if (debug_pointer) {
        rfbLog("vnc_reflect_cursor_pos: %d %d\n", x, y);
        if (unixpw_in_progress) rfbLog("vnc_reflect_cursor_pos: unixpw_in_progress%d\n", unixpw_in_progress);
    }
    // TRUE is returned even when the position is ignored, because the library takes FALSE as a
    // failed message, and handle_one_message would then set shut_down.
    if (unixpw_in_progress) return TRUE;
    if (all_clients_initialized()) {
        cursor_position(x, y, nullptr);
        set_cursor(x, y, get_which_cursor());
    } else {
        rfbLog("vnc_reflect_cursor_pos: no send: uninitialized clients\n");
    }
    return TRUE;
}

void vnc_reflect_bell(rfbClient *) {
    if (!sound_bell || unixpw_in_progress) return;
    if (!all_clients_initialized()) {
        rfbLog("vnc_reflect_bell: not sending bell: uninitialized clients\n");
    } else if (screen && client_count) {
        rfbSendBell(screen);
    }
}

void vnc_reflect_recv_cuttext(rfbClient *, const char *str, int len) {
    if (unixpw_in_progress || !watch_selection) return;
    if (!all_clients_initialized()) {
        rfbLog("vnc_reflect_recv_cuttext: no send: uninitialized clients\n");
        return;
    }
    if (screen) rfbSendServerCutText(screen, (char *)str, len);
}

// setup_client_record installs this only when TAMREL_REFLECT_PASSWORD is set, so the prompt is
// reached just when that variable is set but empty.
char *vnc_reflect_get_password(rfbClient *) {
    const char *v = getenv("TAMREL_REFLECT_PASSWORD");
    std::string pw;
    if (v && *v) {
        pw = reflect_password_from(v);
    } else {
        fprintf(stderr, "VNC Reflect Password: ");
        char line[1024] = "";
        if (fgets(line, sizeof line, stdin)) pw = line;
        // For an empty line or one of newlines only, find_last_not_of returns npos, and npos + 1
        // wraps to 0, so the whole string is erased.
        pw.erase(pw.find_last_not_of("\r\n") + 1);
    }
    // The library takes over this malloc'd copy and frees it; the local string is wiped once the
    // copy exists.
    char *r = strdup(pw.c_str());
    explicit_bzero(pw.data(), pw.size());
    return r;
}

// Answers the library's request from the environment. Null means nothing was configured for that
// type; otherwise the record and its strings come from malloc because the library frees them.
rfbCredential *vnc_reflect_get_credential(rfbClient *, int type) {
    if (type == rfbCredentialTypeUser) {
        const char *u = getenv("TAMREL_REFLECT_USER"), *p = getenv("TAMREL_REFLECT_PASSWORD");
        if (!u && !p) return nullptr;
        rfbCredential *c = (rfbCredential *)calloc(1, sizeof(rfbCredential));
        // When just one of the two is set, the other becomes an empty string rather than null.
        c->userCredential.username = strdup(u ? u : "");
        c->userCredential.password = strdup(p ? p : "");
        return c;
    }
    if (type == rfbCredentialTypeX509) {
        char *ca = copy_env("TAMREL_REFLECT_CACERT"), *crl = copy_env("TAMREL_REFLECT_CACRL");
        char *cert = copy_env("TAMREL_REFLECT_CLIENTCERT"), *key = copy_env("TAMREL_REFLECT_CLIENTKEY");
        if (!ca && !crl && !cert && !key) return nullptr;
        rfbCredential *c = (rfbCredential *)calloc(1, sizeof(rfbCredential));
        c->x509Credential.x509CACertFile = ca;
        c->x509Credential.x509CACrlFile = crl;
        c->x509Credential.x509ClientCertFile = cert;
        c->x509Credential.x509ClientKeyFile = key;
        c->x509Credential.x509CrlVerifyMode = rfbX509CrlVerifyNone;
        return c;
    }
    return nullptr;
}

// Has to run before rfbInitClient, which already allocates the framebuffer and may ask for a
// password through these hooks. Repeating it on later vnc_reflect_guess calls sets the same hooks
// again.
void setup_client_record() {
    client->appData.useRemoteCursor = TRUE;
    client->canHandleNewFBSize = TRUE;
    client->HandleCursorPos = vnc_reflect_cursor_pos;
    client->GotFrameBufferUpdate = vnc_reflect_got_update;
    client->MallocFrameBuffer = vnc_reflect_resize;
    client->Bell = vnc_reflect_bell;
    client->GotXCutText = vnc_reflect_recv_cuttext;
    client->GotCursorShape = vnc_reflect_got_cursorshape;
    client->GotCopyRect = vnc_reflect_got_copyrect;
    if (getenv("TAMREL_REFLECT_PASSWORD")) client->GetPassword = vnc_reflect_get_password;
    // The variable acts as a switch: its presence counts, not its value.
    client->GetCredential = getenv("LIBVNCCLIENT_GET_CREDENTIAL") ? vnc_reflect_get_credential : nullptr;
}

}  // namespace

void vnc_reflect_got_copyrect(rfbClient *cl, int src_x, int src_y, int w, int h, int dest_x, int dest_y) {
    // A rectangle reaching outside the framebuffer would read or write past it.
    if (w <= 0 || h <= 0 || src_x < 0 || src_y < 0 || dest_x < 0 || dest_y < 0 || src_x + w > cl->width ||
        src_y + h > cl->height || dest_x + w > cl->width || dest_y + h > cl->height) {
        rfbLog("vnc_reflect_got_copyrect: ignoring copy %dx%d from %d,%d to %d,%d outside %dx%d\n", w, h, src_x,
               src_y, dest_x, dest_y, cl->width, cl->height);
        return;
    }
    const int bpp_c = cl->format.bitsPerPixel;
    if (bpp_c != 8 && bpp_c != 16 && bpp_c != 32) {
        rfbClientLog("Unsupported bitsPerPixel: %d\n", bpp_c);
        return;
    }
    // While a login panel runs nothing goes to the viewers, but the copy is
    // still made below: the other server will not send that area again.
    if (unixpw_in_progress) {
    } else if (!all_clients_initialized()) {
        rfbLog("vnc_reflect_got_copyrect: no send: uninitialized clients\n");
    } else {
        const int dx = dest_x - src_x, dy = dest_y - src_y;
        // Waits only when the offset differs from the last one sent, so a run of copies with the
        // same offset, as in scrolling, goes through without pausing.
        if (dx != last_dx || dy != last_dy) fb_push_wait(0.05, 3);
        // The region is the destination, with exclusive right and bottom edges, and dx, dy lead to
        // it from the source: a copy from 0,100 to 0,80 has dy = -20.
        sraRegionPtr reg = sraRgnCreateRect(dest_x, dest_y, dest_x + w, dest_y + h);
        do_copyregion(reg, dx, dy, 0);
        sraRgnDestroy(reg);
        last_dx = dx;
        last_dy = dy;
    }
    const int stride = cl->width * bpp_c / 8;
    if (bpp_c == 8) copy_pixels<uint8_t>(cl->frameBuffer, stride, src_x, src_y, w, h, dest_x, dest_y);
    else if (bpp_c == 16) copy_pixels<uint16_t>(cl->frameBuffer, stride, src_x, src_y, w, h, dest_x, dest_y);
    else copy_pixels<uint32_t>(cl->frameBuffer, stride, src_x, src_y, w, h, dest_x, dest_y);
}

// Gives the size only when addr is the current client framebuffer. Null, a foreign address or no
// client gives 0.
size_t vnc_reflect_fb_bytes(const char *addr) {
    std::lock_guard<std::recursive_mutex> lock(client_mutex);
    if (!client || !addr || addr != (const char *)client->frameBuffer) return 0;
    return (size_t)client->width * client->height * client->format.bitsPerPixel / 8;
}

std::string reflect_password_from(const char *value) {
    if (!value) return "";
    if (!strncmp(value, "file:", 5)) {
        FILE *f = fopen(value + 5, "r");
        if (f) {
            // fgets leaves room for the terminator, so at most 99 characters of the first line are
            // used.
            char line[100] = "";
            const bool got = fgets(line, sizeof line, f) != nullptr;
            fclose(f);
            std::string s = got ? line : "";
            s.erase(s.find_last_not_of("\r\n") + 1);
            explicit_bzero(line, sizeof line);
            if (!s.empty()) return s;
        }
    }
    std::string s(value, strnlen(value, 100));
    s.erase(s.find_last_not_of("\r\n") + 1);
    return s;
}

// A given geometry replaces the size, depth and masks taken from the client. Otherwise each mask
// is max << shift: 1024x768 at 32 bits with max 255 and shifts 16, 8, 0 gives
// "map:/dev/null@1024x768x32:0xff0000/0xff00/0xff".
std::string reflect_raw_string(int w, int h, int bits, int rmax, int rshift, int gmax, int gshift, int bmax,
                               int bshift, const char *geometry) {
    char buf[256];
    if (geometry && *geometry) {
        snprintf(buf, sizeof buf, "map:/dev/null@%s", geometry);
    } else {
        snprintf(buf, sizeof buf, "map:/dev/null@%dx%dx%d:0x%lx/0x%lx/0x%lx", w, h, bits,
                 (unsigned long)rmax << rshift, (unsigned long)gmax << gshift, (unsigned long)bmax << bshift);
    }
    return buf;
}

// The first call creates the record and connects; later ones keep the connection and just describe
// its present framebuffer. The lock is held throughout, and handle_one_message takes it again,
// which is why the mutex is recursive.
std::string vnc_reflect_guess(const char *str, char **addr) {
    std::lock_guard<std::recursive_mutex> lock(client_mutex);
    const bool first = client == nullptr;
    if (first) {
        const int bps = env_int("TAMREL_REFLECT_bitsPerSample", 8);
        const int spp = env_int("TAMREL_REFLECT_samplesPerPixel", 3);
        const int bypp = env_int("TAMREL_REFLECT_bytesPerPixel", 4);
        rfbLog("rfbGetClient(bitsPerSample=%d, samplesPerPixel=%d, bytesPerPixel=%d)\n", bps, spp, bypp);
        client = rfbGetClient(bps, spp, bypp);
        if (!client) {
            log_enable(1);
            rfbLog("vnc_reflector failed for: %s\n", str);
            clean_up_exit(1);
        }
    }
    rfbLog("rawfb: %s\n", str);
    std::string rest = !strncmp(str, "vnc:", 4) ? str + 4 : str;
    std::string geometry;
    // "vnc:host:1@800x600x32" splits into "host:1" for the connection and "800x600x32" for the
    // geometry.
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        geometry = rest.substr(at + 1);
        rest.erase(at);
    }
    setup_client_record();
    if (!client_started) {
        std::string arg = rest;
        if (!rest.compare(0, 6, "listen")) {
            const size_t c = rest.rfind(':');
            // "listen:5501" waits on port 5501, plain "listen" on 5500.
            client->listenPort = c == std::string::npos ? 5500 : atoi(rest.c_str() + c + 1);
            arg = "-listen";
        }
        char *argv[] = {(char *)"tamrel_rawfb_vnc", arg.data(), nullptr};
        int argc = 2;
        if (!rfbInitClient(client, &argc, argv)) {
            // rfbInitClient frees the record when it fails.
            client = nullptr;
            log_enable(1);
            rfbLog("vnc_reflector failed for: %s\n", str);
            clean_up_exit(1);
        }
    }
    if (!client_started) {
        client_started = true;
        setup_cursors_and_push();
        // Lets early messages, such as a resize, take effect before the size and address are read
        // below.
        for (int i = 0; i < 10; i++) handle_one_message();
    }
    // This call reads the size and address afresh, so an early resize needs
    // no rebuild of its own.
    rebuild_pending = false;
    const rfbPixelFormat &f = client->format;
    std::string raw = reflect_raw_string(client->width, client->height, f.bitsPerPixel, f.redMax, f.redShift,
                                         f.greenMax, f.greenShift, f.blueMax, f.blueShift, geometry.c_str());
    *addr = (char *)client->frameBuffer;
    return raw;
}

void vnc_reflect_process_client(void) {
    handle_one_message();
    if (rebuild_pending) {
        // Cleared before the rebuild, so that a request raised while it runs is kept for the next
        // call.
        rebuild_pending = false;
        do_new_fb(1);
    }
}

namespace {

void handle_one_message() {
    std::lock_guard<std::recursive_mutex> lock(client_mutex);
    if (!client) return;
    // Messages the library already read ahead sit in its buffer, where a
    // wait on the socket would not see them.
    const int n = client->buffered > 0 ? 1 : WaitForMessage(client, 1000);
    if (n > 0 && !HandleRFBServerMessage(client)) {
        rfbLog("vnc_reflect_process_client: read failure to server\n");
        // Losing the server only sets the flag, so the callers return normally.
        shut_down = 1;
    } else if (n < 0) {
        rfbLog("vnc_reflect_process_client: read failure to server\n");
        shut_down = 1;
    }
}

}  // namespace

// Moves the local cursor as well as the remote one, and does the local part even without a client.
// A negative mask leaves the user input counters and time untouched.
void vnc_reflect_send_pointer(int x, int y, int mask) {
    std::lock_guard<std::recursive_mutex> lock(client_mutex);
    if (mask >= 0) {
        got_user_input++;
        got_pointer_input++;
        last_pointer_time = dnow();
    }
    // Shifts from clip to full screen coordinates before anything uses them: x = 10 with coff_x =
    // 100 becomes 110.
    if (clipshift) {
        x += coff_x;
        y += coff_y;
    }
    cursor_x = x;
    cursor_y = y;
    cursor_position(x, y, nullptr);
    cursor_changes += set_cursor(x, y, get_which_cursor());
    if (client) SendPointerEvent(client, x, y, mask);
}

void vnc_reflect_send_key(uint32_t key, rfbBool down) {
    std::lock_guard<std::recursive_mutex> lock(client_mutex);
    if (client) SendKeyEvent(client, key, down);
}

void vnc_reflect_send_cuttext(char *str, int len) {
    std::lock_guard<std::recursive_mutex> lock(client_mutex);
    if (client) SendClientCutText(client, str, len);
}
