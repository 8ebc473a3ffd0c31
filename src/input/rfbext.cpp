#include "rfbext.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections.h"
#include "handoff.h"
#include "keyboard.h"
#include "options.h"
#include "pm.h"
#include "pointer.h"
#include "remote.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "util.h"
#include "win_utils.h"
#include "xevents.h"
#include "xwrappers.h"

int saw_ultra_chat = 0, saw_ultra_file = 0;
int wsock_timeout_sock = -1;

namespace {

int dpms_through_x(const char *mode) {
    rfbLog("set_server_input: monitor power %s\n", mode);
    if (!dpy) return 0;
    set_dpms_mode(mode);
    return 1;
}

// True when the client may drive the server: not view-only and with some
// input right (a watching viewer must not move, grab or blank anything).
bool may_drive(rfbClientPtr cl, bool need_motion) {
    if (view_only || !cl || cl->viewOnly) return false;
    ClientData *cd = (ClientData *)cl->clientData;
    if (!cd || cd->login_viewonly == 1) return false;  // -1: no login asked
    allowed_input_t input;
    get_allowed_input(cl, &input);
    if (need_motion) return input.motion != 0;
    return input.keystroke || input.motion || input.button;
}

// A shared application's viewers get only that window, and the sharer keeps
// the keyboard and pointer.
bool refused_in_appshare(const char *who) {
    if (!getenv("TAMREL_APPSHARE_ACTIVE")) return false;
    rfbLog("%s: refusing in appshare mode.\n", who);
    return true;
}

bool drop_during_login(rfbClientPtr cl, const char *who) {
    if (!unixpw_in_progress) return false;
    rfbLog("%s: unixpw_in_progress, dropping client.\n", who);
    if (cl) rfbCloseClient(cl);
    return true;
}

// The library takes the client's send lock itself.
void send_chat(rfbClientPtr cl, int len, char *text) { rfbSendTextChatMessage(cl, (uint32_t)len, text); }

// The chat viewer on the X display, connected back over a loopback port.
void open_chat_window(void) {
    int port = 0, sock = -1;
    for (int p = 7300; p <= 7389; p++) {
        sock = rfbListenOnTCPPort(p, htonl(INADDR_LOOPBACK));
        if (sock >= 0) {
            port = p;
            break;
        }
    }
    if (sock < 0) return;
    wsock_timeout_sock = sock;
    const std::string cmd = chat_window_command(port);
    const char *pw = new_chat_helper_password();
    const pid_t pid = fork();
    if (pid == 0) {
        for (int i = 3; i < 256; i++) close(i);
        setenv("VNCVIEWER_PASSWORD", pw, 1);
        if (dpy) setenv("DISPLAY", DisplayString(dpy), 1);
        execlp("/bin/sh", "/bin/sh", "-c", cmd.c_str(), (char *)nullptr);
        perror("exec");
        _exit(1);
    }
    if (pid < 0) {
        rfbLogPerror("fork");
        close(sock);
        wsock_timeout_sock = -1;
        return;
    }
    // Waited for by poll: an alarm may reach another thread and leave this
    // one in accept() for good.
    struct pollfd pfd = {sock, POLLIN, 0};
    int conn = -1;
    if (poll(&pfd, 1, 10000) > 0) conn = accept(sock, nullptr, nullptr);
    else wsock_timeout(SIGALRM);
    // The time-out may have closed it already: close it only once.
    if (wsock_timeout_sock >= 0) {
        close(wsock_timeout_sock);
        wsock_timeout_sock = -1;
    }
    if (conn < 0) return;

    rfbPasswordCheckProcPtr saved_check = screen->passwordCheck;
    const rfbBool saved_always = screen->alwaysShared, saved_never = screen->neverShared;
    screen->passwordCheck = password_check_chat_helper;
    screen->alwaysShared = TRUE;
    screen->neverShared = FALSE;
    // Only this thread's new client is the chat helper: the listener admits
    // others meanwhile through the ordinary hook.
    chat_helper_arriving = true;
    rfbClientPtr cl = create_new_client(conn, 0);
    chat_helper_arriving = false;
    chat_window_client = cl;
    if (cl && use_threads) {
        // Kept while it is watched; its thread starts only once it is known
        // as the chat window, so that its login is checked as such.
        rfbIncrClientRef(cl);
        rfbStartOnHoldClient(cl);
    }
    for (int i = 0; i < 30 && cl && chat_window_client == cl && cl->state != rfbClientRec::RFB_NORMAL; i++) {
        // With -threads its own thread logs it in: the passes wait for it.
        if (use_threads) usleep(100000);
        else rfbPE(100000);
    }
    if (cl && use_threads) rfbDecrClientRef(cl);
    screen->passwordCheck = saved_check;
    screen->alwaysShared = saved_always;
    screen->neverShared = saved_never;
}

// Serves window w alone (0: the whole display), as a viewer asked.
void serve_single_window(Window w) {
    if (w == (Window)subwin) return;
    if (w) {
        X_LOCK;
        const int ok = dpy && valid_window(w, nullptr, 1);
        X_UNLOCK;
        if (!ok) {
            rfbLog("set_single_window: window 0x%lx is gone, request refused.\n", w);
            return;
        }
    }
    subwin_viewer_fallback = (long)subwin;
    subwin = w;
    check_black_fb();
    do_new_fb(1);
    subwin_viewer_fallback = -1;
}

}  // namespace

int (*ultra_dpms_mode)(const char *mode) = dpms_through_x;

std::string chat_window_command(int port) {
    char buf[128];
    snprintf(buf, sizeof(buf), "pomfer -cmd VNC://localhost:%d -chatonly", port);
    return buf;
}

void wsock_timeout(int sig) {
    rfbLog("sig: %d, wsock_timeout.\n", sig);
    if (wsock_timeout_sock >= 0) close(wsock_timeout_sock);
    wsock_timeout_sock = -1;
}

void set_single_window(rfbClientPtr cl, int x, int y) {
    if (no_ultra_ext) return;
    if (drop_during_login(cl, "set_single_window")) return;
    if (refused_in_appshare("set_single_window")) return;
    if (!may_drive(cl, true) || (raw_fb && !dpy) || !dpy) return;
    Window child = 0;
    if (!(x == 1 && y == 1)) {
        // Moved and asked as the pointer hook would, on this thread.
        INPUT_LOCK;
        update_x11_pointer_position(x, y, cl);
        X_LOCK;
        XSync(dpy, False);
        Window r = 0;
        int rx, ry, wx, wy;
        unsigned int m;
        if (!XQueryPointer_wr(dpy, rootwin, &r, &child, &rx, &ry, &wx, &wy, &m)) child = 0;
        X_UNLOCK;
        INPUT_UNLOCK;
        if (!child) return;
    }
    // The rebuild is the main loop's: it frees what a scan is reading.
    run_in_main_loop([child] { serve_single_window(child); });
}

void set_server_input(rfbClientPtr cl, int status) {
    if (no_ultra_ext) return;
    if (drop_during_login(cl, "set_server_input")) return;
    if (refused_in_appshare("set_server_input")) return;
    if (!may_drive(cl, false) || (raw_fb && !dpy) || !dpy) return;
    // Remote commands and the monitor's power are the main loop's.
    run_in_main_loop([status] {
        if (status) {
            if (!no_ultra_dpms) {
                ultra_dpms_mode("enable");
                ultra_dpms_mode("off");
                force_dpms = 1;
            }
            process_remote_cmd((char *)"cmd=grabkbd", 0);
            process_remote_cmd((char *)"cmd=grabptr", 0);
        } else {
            process_remote_cmd((char *)"cmd=nograbkbd", 0);
            process_remote_cmd((char *)"cmd=nograbptr", 0);
            if (!no_ultra_dpms) force_dpms = 0;
        }
    });
}

void set_text_chat(rfbClientPtr cl, int len, char *text) {
    if (no_ultra_ext) return;
    if (drop_during_login(cl, "set_text_chat")) return;
    const int code = len;
    if (chat_window && code == (int)rfbTextChatOpen && !chat_window_client && screen) open_chat_window();
    saw_ultra_chat = 1;
    if (screen) {
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        rfbClientPtr other;
        while ((other = rfbClientIteratorNext(it))) {
            if (other == cl || other->state != rfbClientRec::RFB_NORMAL) continue;
            if (code == (int)rfbTextChatOpen || code == (int)rfbTextChatFinished) {
                send_chat(other, code, (char *)"");
            } else if (code == (int)rfbTextChatClose) {
                send_chat(other, (int)rfbTextChatClose, (char *)"");
                send_chat(other, (int)rfbTextChatFinished, (char *)"");
            } else if (code >= 0 && code <= CHAT_MSG_MAX && text) {
                send_chat(other, code, text);
            }
        }
        rfbReleaseClientIterator(it);
    }
    if (cl && code == (int)rfbTextChatClose) send_chat(cl, (int)rfbTextChatFinished, (char *)"");
}

int get_keyboard_led_state_hook(rfbScreenInfoPtr) {
    if (unixpw_in_progress) rfbLog("get_keyboard_led_state_hook: unixpw_in_progress, skipping.\n");
    return 0;
}

int get_file_transfer_permitted(rfbClientPtr cl) {
    if (unixpw_in_progress) {
        rfbLog("get_file_transfer_permitted: unixpw_in_progress, dropping client.\n");
        rfbCloseClient(cl);
        return FALSE;
    }
    if (view_only || !cl || cl->viewOnly) return FALSE;
    ClientData *cd = (ClientData *)cl->clientData;
    if (cd && cd->login_viewonly == 1) return FALSE;  // -1: no login asked
    allowed_input_t input;
    get_allowed_input(cl, &input);
    if (!input.files) return FALSE;
    const int ok = screen && screen->permitFileTransfer;
    if (ok) saw_ultra_file = 1;
    return ok;
}
