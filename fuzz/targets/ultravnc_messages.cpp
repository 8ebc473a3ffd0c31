// What a viewer sends after the handshake, read by the library and handed
// to this program's UltraVNC hooks (single window, server input, text chat,
// file-transfer permission), with a second viewer to relay chat to.  The
// viewers' ends are closed once the input is written: the reader meets the
// end of the input, and a reply fails at once instead of filling a socket.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "connections.h"
#include "support.h"
#include "tamrel_defs.h"
#include "xevents.h"

namespace {
rfbScreenInfoPtr fuzz_screen() {
    static rfbScreenInfoPtr s = nullptr;
    if (s) return s;
    signal(SIGPIPE, SIG_IGN);
    int argc = 0;
    s = rfbGetScreen(&argc, nullptr, 64, 48, 8, 3, 4);
    s->frameBuffer = (char *)calloc(64 * 48, 4);
    s->setSingleWindow = set_single_window;
    s->setServerInput = set_server_input;
    s->setTextChat = set_text_chat;
    s->getFileTransferPermission = get_file_transfer_permitted;
    s->permitFileTransfer = FALSE;  // nothing here may touch files
    return s;
}

// A viewer past the handshake on one end of a socket pair; the other end
// gets the bytes and is closed.  The bytes are there before the library
// greets the viewer, so its wait for a web-socket start returns at once.
rfbClientPtr viewer(const std::string &bytes) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = write(sv[1], bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += (size_t)n;
    }
    rfbClientPtr cl = rfbNewClient(screen, sv[0]);
    close(sv[1]);
    if (!cl) {
        close(sv[0]);
        return nullptr;
    }
    cl->state = rfbClientRec::RFB_NORMAL;
    ClientData *cd = (ClientData *)calloc(1, sizeof(ClientData));
    strcpy(cd->input, "-");
    cl->clientData = cd;
    return cl;
}

void gone(rfbClientPtr cl) {
    if (!cl) return;
    if (cl->sock != RFB_INVALID_SOCKET) rfbCloseClient(cl);
    free(cl->clientData);
    cl->clientData = nullptr;
    rfbClientConnectionGone(cl);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    // Shorter inputs hold no whole message; these first bytes would start
    // a web-socket or TLS handshake instead of the RFB messages.
    if (size < 4 || size > 65536 || memchr("G<\x16\x80", data[0], 4)) return 0;
    screen = fuzz_screen();
    rfbClientPtr other = viewer(std::string(4, '\0'));
    rfbClientPtr cl = viewer(std::string((const char *)data, size));
    fuzz_exited([&] {
        for (int i = 0; cl && cl->sock != RFB_INVALID_SOCKET && i < 100000; i++) rfbProcessClientMessage(cl);
    });
    gone(cl);
    gone(other);
    screen = nullptr;
    return 0;
}
