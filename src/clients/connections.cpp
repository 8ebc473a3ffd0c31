/*
 * Decides which viewers may attach, keeps a ClientData record for each accepted one and undoes its
 * effects when it leaves. A connection enters through new_client, passes state, address and
 * accept-prompt checks, and is counted near the end of them; client_gone runs the reverse under
 * the same client lock. check_new_clients is called repeatedly and finishes the set-up once the
 * handshakes are over. With -threads these paths run on several threads, so viewer lists are
 * walked through HeldClients or the library's iterator. Prompts and notices come from a small X
 * window or from run_user_command, which checks the command's class before it forks a shell.
 */
#include "connections.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <X11/Xutil.h>
#include <X11/keysym.h>
// rfbregion.h carries no C++ linkage guard of its own.
extern "C" {
#include <rfb/rfbregion.h>
}

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cleanup.h"
#include "gui.h"
#include "handoff.h"
#include "inet.h"
#include "keyboard.h"
#include "keystate.h"
#include "options.h"
#include "outwait.h"
#include "pointer.h"
#include "rates.h"
#include "scan.h"
#include "screen.h"
#include "solid.h"
#include "sslhelper.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "user.h"
#include "userinput.h"
#include "util.h"
#include "xi2_devices.h"

// The first viewer seen in inetd mode. It is remembered before the checks in new_client_checked,
// and client_gone_locked ends the server when this same pointer leaves.
rfbClientPtr inetd_client = nullptr;
rfbClientPtr latest_client = nullptr;
rfbClientPtr chat_window_client = nullptr;
// Goes up for each viewer that passes the checks and is not lowered by an ordinary departure. It
// drops again only in connect_once mode when a viewer left before the normal state, so that the
// next try is not refused as an additional client.
int accepted_client = 0;
int client_normal_count = 0;
double last_new_client = 0.0;
double last_client_gone = 0.0;
// Set while screen->serverFormat holds the pretended truecolor values; turn_off_truecolor_ad
// clears it when it puts the indexed format back.
int turn_off_truecolor = 0;
int xi2_device_creation_in_progress = 0;

int unixpw_login_viewonly = 0;
int unixpw_file_xfer_save = 0;
int unixpw_tightvnc_xfer_save = 0;
time_t unixpw_last_try_time = 0;

// An extra allow-list entry for one check. check_access_list frees it, so it must be heap memory,
// and it is used up whether or not the viewer matched.
char *allow_once = nullptr;

static const char *chost(rfbClientPtr cl) { return (cl && cl->host) ? cl->host : ""; }

static ClientData *cdata(rfbClientPtr cl) { return cl ? (ClientData *)cl->clientData : nullptr; }

// A null s gives 0, so option strings that were never set can be passed without a test. The prefix
// itself must not be null.
static int starts_with(const char *s, const char *prefix) {
    return s && !strncmp(s, prefix, strlen(prefix));
}

// Takes a snapshot of the viewer pointers, so that a loop may close viewers without an open
// iterator on the list. A null screen gives an empty list. When the library's background loop
// runs, each record also gets a reference, which keeps it from being freed while the snapshot
// exists.
HeldClients::HeldClients(rfbScreenInfoPtr s) {
    if (!s) return;
    // Without the library's threads records are freed only inside our own
    // pumps, and a record freed there must not be touched again.
    held_ = s->backgroundLoop != FALSE;
    rfbClientIteratorPtr iter = rfbGetClientIterator(s);
    rfbClientPtr cl;
    while ((cl = rfbClientIteratorNext(iter))) {
        // The iterator holds this record while the reference is taken.
        if (held_) rfbIncrClientRef(cl);
        list_.push_back(cl);
    }
    rfbReleaseClientIterator(iter);
}

// Returns the references taken by the constructor, one per entry. held_ is the value read at that
// time, so takes and returns stay balanced. In a range-for over current_clients() the temporary
// lives until the loop ends, hence the records are held through the last pass.
HeldClients::~HeldClients() {
    if (!held_) return;
    for (rfbClientPtr cl : list_) rfbDecrClientRef(cl);
}

// The viewers of the screen at this moment.
static HeldClients current_clients(void) { return HeldClients(screen); }

// ===========================================================================
// Client life cycle.

void free_client_data(rfbClientPtr client) {
    // May be called twice for one viewer: the pointer is cleared at the end and a null record
    // returns at once. This happens when the first inetd viewer is refused, since its gone hook is
    // already installed and still runs after the refusal freed the record.
    ClientData *cd = cdata(client);
    if (!cd) return;
    free(cd->server_ip);
    free(cd->hostname);
    free(cd->username);
    free(cd->unixname);
    if (cd->cursor) rfbFreeCursor(cd->cursor);
    free(cd->under_cursor_buffer);
    if (cd->cursor_region) sraRgnDestroy(cd->cursor_region);
    free(cd);
    client->clientData = nullptr;
}

static ClientData *make_client_data(void) {
    ClientData *cd = (ClientData *)calloc(1, sizeof(ClientData));
    // calloc leaves zero in the other fields, but here zero could be a real value, so -1 stands
    // for not known yet. client_set_net works only while the port is negative, and
    // client_initialized only while login_viewonly is neither 0 nor 1.
    cd->client_port = -1;
    cd->username = strdup("");
    cd->unixname = strdup("");
    cd->cursor_x_saved = -1;
    cd->cursor_y_saved = -1;
    cd->ptr_id = -1;
    cd->kbd_id = -1;
    // A lone dash means that no input letters were chosen. set_client_input writes a leading
    // underscore, so client_initialized can tell a setting made during the handshake from the
    // default and leaves it alone.
    strcpy(cd->input, "-");
    cd->login_viewonly = -1;
    cd->login_time = time(nullptr);
    cd->ssl_helper_pid = 0;
    // The pid is handed over once and then zeroed. If it stayed, the next viewer would claim the
    // same helper, and its departure would send SIGTERM to a helper that belongs to somebody else.
    if (use_openssl && openssl_last_helper_pid) {
        cd->ssl_helper_pid = openssl_last_helper_pid;
        openssl_last_helper_pid = 0;
    }
    return cd;
}

// Installed as the screen's displayHook, which the library calls before it sends an update. The
// first call restores the indexed format and removes the hook, so the pretended format lasts just
// long enough to be announced in the handshake.
void turn_off_truecolor_ad(rfbClientPtr client) {
    (void)client;
    if (!turn_off_truecolor || !screen) return;
    rfbLog("turning off truecolor advertising.\n");
    turn_off_truecolor = 0;
    rfbPixelFormat *f = &screen->serverFormat;
    f->trueColour = FALSE;
    f->redShift = f->greenShift = f->blueShift = 0;
    f->redMax = f->greenMax = f->blueMax = 0;
    screen->displayHook = nullptr;
}

static void advertise_truecolor_format(rfbClientPtr client) {
    int bits = screen->serverFormat.bitsPerPixel;
    int max, rs, gs, bs;
    // Picks bits per channel by depth, red lowest. 32 bits give a maximum of 255 at shifts 0, 8
    // and 16; 16 bits give 31 at 0, 5 and 10; 8 bits give 3 at 0, 2 and 4.
    if (bits > 23) {
        max = 255, rs = 0, gs = 8, bs = 16;
    } else if (bits >= 16) {
        max = 31, rs = 0, gs = 5, bs = 10;
    } else {
        max = 3, rs = 0, gs = 2, bs = 4;
    }
    int bmax = getenv("ADVERT_BMSHIFT") ? max - 1 : max;
    rfbLog("advertising truecolor.\n");
    auto fill = [&](rfbPixelFormat *f) {
        f->trueColour = TRUE;
        f->redMax = max;
        f->greenMax = max;
        f->blueMax = bmax;
        f->redShift = rs;
        f->greenShift = gs;
        f->blueShift = bs;
    };
    if (use_threads) pthread_mutex_lock(&client->updateMutex);
    fill(&client->format);
    if (use_threads) pthread_mutex_unlock(&client->updateMutex);
    // The order matters. The translation is chosen from the client format and the server format,
    // so it must be set up while serverFormat still says indexed colour. Only then is serverFormat
    // overwritten, so that the library announces truecolor to the viewer.
    rfbSetTranslateFunction(client);
    turn_off_truecolor = 1;
    fill(&screen->serverFormat);
    screen->displayHook = turn_off_truecolor_ad;
}

static void start_login_panel(rfbClientPtr client) {
    unixpw_in_progress = 1;
    unixpw_client = client;
    unixpw_login_viewonly = 0;
    // File transfer is off until the login is decided. The old settings are kept in globals, and
    // client_gone_locked puts them back if the viewer leaves in the middle of the login.
    unixpw_file_xfer_save = screen->permitFileTransfer;
    screen->permitFileTransfer = FALSE;
    unixpw_tightvnc_xfer_save = tightfilexfer;
    tightfilexfer = 0;
#ifdef TAMREL_ALT
    rfbUnregisterTightVNCFileTransferExtension();
    rfbLog("rfbUnregisterTightVNCFileTransferExtension: 1\n");
#endif
    if (client->viewOnly) {
        unixpw_login_viewonly = 1;
        client->viewOnly = FALSE;  // the login needs keys
    }
    // Set ten seconds ahead, which gives the first prompt more time: check_new_clients denies the
    // login 45 seconds after this value. A panel opened at second 1000 stores 1010 and is given up
    // once the clock passes 1055.
    unixpw_last_try_time = time(nullptr) + 10;
    unixpw_screen(1);
    unixpw_keystroke(0, 0, 1);
    if (!unixpw_in_rfbPE) rfbLog("new client: %s in non-unixpw_in_rfbPE.\n", chost(client));
}

// A viewer came or went: the network rate and latency are measured anew.
static void reset_net_speeds(void) {
    speeds_net_rate_measured = 0;
    speeds_net_latency_measured = 0;
}

// Runs with the client lock held. Refusals before make_client_data need no clean-up; each later
// one must call free_client_data first. The viewer is counted only after the last refusal, so a
// refused one leaves client_count and accepted_client as they were.
static enum rfbNewClientAction new_client_checked(rfbClientPtr client) {
    time_t now = time(nullptr);
    last_input = now;
    last_event = now;
    latest_client = client;

    if (inetd && !inetd_client) {
        inetd_client = client;
        // The hook is installed before any check because the server exists for this one
        // connection: if the viewer is refused, the hook still runs and ends the server.
        client->clientGoneHook = client_gone;
    }
    clients_served++;

    if ((use_openssl || use_stunnel) && !ssl_initialized) {
        rfbLog("denying additional client: %s ssl not setup yet.\n", chost(client));
        return RFB_CLIENT_REFUSE;
    }
    // One login at a time: unixpw_client and the saved file transfer settings are single globals,
    // and a second panel would overwrite the first one's values.
    if (unixpw_in_progress) {
        rfbLog("denying additional client: %s during -unixpw login.\n", chost(client));
        return RFB_CLIENT_REFUSE;
    }
    // A server meant for one unshared viewer turns away others once one was accepted. The count
    // falls back when that viewer left early, so a mistyped password does not lock the user out.
    if (connect_once && screen && screen->neverShared && screen->dontDisconnect && !shared && accepted_client) {
        rfbLog("denying additional client: %s:%d\n", chost(client), get_remote_port(client->sock));
        return RFB_CLIENT_REFUSE;
    }

    // Addresses that the library cannot know: an IPv6 peer handed over by our
    // own listener or connect, and the Unix-socket listener's viewers.
    const char *access_addr = nullptr;
    int as_given = 0;
    if (const char *ip = owned_ipv6_client_ip(client)) {
        rfbLog("renaming client->host from '%s' to '%s'\n", chost(client), ip);
        free(client->host);
        client->host = strdup(ip);
    }
    // Cleared even when it was not used. The system reuses descriptor numbers, so an address left
    // behind could be taken for that of a later viewer on the same number.
    clear_ipv6_client_ip(client->sock);
    if (unix_sock && unix_sock_client_fd >= 0 && client->sock == unix_sock_client_fd) {
        free(client->host);
        client->host = strdup(unix_sock);
        // Only local processes reach the socket: it counts as the loopback
        // address, checked against the list as given (the SSL helpers'
        // loopback exception is not for it).
        access_addr = "127.0.0.1";
        as_given = 1;
    }
    char *checked = (char *)(access_addr ? access_addr : chost(client));
    if (!(as_given ? check_access_as_given(checked) : check_access(checked))) {
        rfbLog("denying client: %s does not match %s\n", chost(client), allow_list ? allow_list : "(null)");
        return RFB_CLIENT_REFUSE;
    }
    if (use_multipointer && xi2_device_creation_in_progress) {
        rfbLog("denying additional client: %s during MD creation.\n", chost(client));
        return RFB_CLIENT_REFUSE;
    }

    ClientData *cd = make_client_data();
    client->clientData = cd;

    // clientData has to be in place by now, because an accept command gets its environment from
    // it. The call can last as long as the user takes to answer, and the client lock stays held
    // meanwhile.
    if (!accept_client(client)) {
        rfbLog("denying client: %s local user rejected connection.\n", chost(client));
        rfbLog("denying client: accept_cmd=\"%s\"\n", accept_cmd ? accept_cmd : "(null)");
        free_client_data(client);
        return RFB_CLIENT_REFUSE;
    }

    // The password source is read again at each connection, so a changed password counts from the
    // next viewer on. A result of zero or less ends the server, and the viewer is refused rather
    // than checked against old passwords.
    if (starts_with(passwdfile, "read:") || starts_with(passwdfile, "cmd:")) {
        const int got = read_passwds(passwdfile);
        if (got <= 0) {
            if (got == 0) rfbLog("problem reading: %s\n", passwdfile);
            // With -threads the main loop ends the server: this viewer is refused meanwhile.
            end_server(1);
            free_client_data(client);
            return RFB_CLIENT_REFUSE;
        }
        install_passwds();
    } else if (starts_with(passwdfile, "custom:")) {
        if (screen) screen->passwordCheck = custom_passwd_check;
    }

    cd->uid = clients_served;

    if (use_multipointer) {
        // The flag makes a connection that arrives while the device pair is being created be
        // refused. Both ways out, failure and success, must clear it, or later viewers would be
        // turned away for good.
        xi2_device_creation_in_progress = 1;
        char name[256];
        snprintf(name, sizeof(name), "tamrel %s", chost(client));
        int id = createMD(dpy, name);
        if (id < 0) {
            rfbLog("ERROR creating XInput2 MD for client %s, denying client.\n", chost(client));
            free_client_data(client);
            xi2_device_creation_in_progress = 0;
            return RFB_CLIENT_REFUSE;
        }
        cd->ptr_id = id;
        cd->kbd_id = getPairedMD(dpy, id);
        rfbLog("Created XInput2 MD %i %i for client %s.\n", cd->ptr_id, cd->kbd_id, chost(client));
        xi2_device_creation_in_progress = 0;
        char label[32];
        snprintf(label, sizeof(label), "%d", cd->uid);
        // The three numbers are derived from the device id so that neighbouring viewers get
        // different cursors. Id 14 gives 0.8, 0.8 and 0: 14 % 3 is 2, 14 % 5 is 4 and 14 % 2 is 0.
        // A combination returns after 30 ids.
        cd->cursor = setClientCursor(dpy, cd->ptr_id, (float)((cd->ptr_id % 3) * 0.4),
                                     (float)((cd->ptr_id % 5) * 0.2), (float)(cd->ptr_id % 2), label);
        if (!cd->cursor) rfbLog("Setting cursor for client %s failed.\n", chost(client));
        cd->cursor_region = sraRgnCreate();
    }

    client->clientGoneHook = client_gone;
    // Tested before the count goes up, so the measurements are thrown away only if somebody else
    // is already connected.
    if (client_count) reset_net_speeds();
    client_count++;

    last_pointer_input = now;
    last_keyboard_input = now;

    // Done for the first viewer alone. client_gone_locked turns autorepeat and the background back
    // when the count returns to zero.
    if (client_count == 1) {
        if (no_autorepeat && !view_only) autorepeat(0, 0);
        if (use_solid_bg) solid_bg(0);
    }
    if (pad_geometry) install_padded_fb(pad_geometry);

    cd->timer = dnow();
    cd->send_cmp_rate = cd->send_raw_rate = cd->latency = 0.0;
    cd->cmp_bytes_sent = cd->raw_bytes_sent = 0;
    last_new_client = cd->timer;

    outwait_watch(client);
    accepted_client++;
    rfbLog("incr accepted_client=%d for %s:%d  sock=%d\n", accepted_client, chost(client),
           get_remote_port(client->sock), client->sock);

    last_client = (int)time(nullptr);
    if (ncache > 0) check_ncache(1, 0);

    if (advertise_truecolor && indexed_color && screen) advertise_truecolor_format(client);

    if (!unixpw) return RFB_CLIENT_ACCEPT;
    start_login_panel(client);
    // Without threads the library must not go on serving this viewer by itself while the login
    // panel is up, so it is put on hold. With threads the viewer's own thread carries the login.
    return use_threads ? RFB_CLIENT_ACCEPT : RFB_CLIENT_ON_HOLD;
}

// Kept per thread: while one thread brings in the chat viewer, a viewer arriving on another thread
// still goes through the full checks.
thread_local bool chat_helper_arriving = false;

enum rfbNewClientAction new_client(rfbClientPtr client) {
    // The library accepts without close-on-exec: no command or helper the
    // server starts may hold a viewer's connection.
    if (client) cloexec_fd(client->sock);
    // The chat viewer branches off before the client lock and the checks. It is not counted and
    // gets its own gone hook.
    if (chat_helper_arriving) return new_client_chat_helper(client);
    CLIENT_LOCK;
    enum rfbNewClientAction r = new_client_checked(client);
    CLIENT_UNLOCK;
    return r;
}

static void stop_ssl_helper(ClientData *cd) {
    if (!cd || cd->ssl_helper_pid <= 0) return;
    pid_t pid = cd->ssl_helper_pid;
    rfbLog("sending SIGTERM to ssl_helper_pid: %d\n", (int)pid);
    kill(pid, SIGTERM);
    // The helper gets a fifth of a second to exit before it is reaped. WNOHANG keeps a helper that
    // ignores SIGTERM from blocking the departure, which runs under the client lock.
    usleep(200 * 1000);
    int status;
    waitpid(pid, &status, WNOHANG);
    ssl_helper_pid(pid, -1);
}

static void stop_gui(void) {
    if (gui_pid > 0) {
        rfbLog("killing gui_pid %d\n", (int)gui_pid);
        kill(gui_pid, SIGTERM);
    }
}

// The -gone "popup" forms show the built-in notice instead of a command.
static void gone_popup(rfbClientPtr client) {
    char *userhost = ident_username(client);
    // Defaults for a notice without numbers: 120 seconds, and a position so far off that
    // ugly_position centres the window. With "popup:60+10-20" the timeout is 60, since atoi stops
    // at the plus sign, and the position text is "+10-20".
    int timeout = 120;
    const char *colon = strchr(gone_cmd, ':');
    if (colon) timeout = atoi(colon + 1);
    int x = -64000, y = -64000;
    char *pos = strpbrk(gone_cmd, "+-");
    if (pos) ugly_geom(pos, &x, &y);
    const char *mode = starts_with(gone_cmd, "popupmouse") ? "mouse_only"
                       : starts_with(gone_cmd, "popupkey") ? "key_only"
                                                           : "both";
    ugly_window((char *)chost(client), userhost, x, y, timeout, (char *)mode, 0);
    free(userhost);
}

// With -threads the library marks every leaving viewer RFB_SHUTDOWN: there
// it reached the normal state when it sent any message of that state (only
// those are counted).
static bool left_before_normal(rfbClientPtr client) {
    if (client->state == rfbClientRec::RFB_NORMAL) return false;
    if (client->state != rfbClientRec::RFB_SHUTDOWN) return true;
    return rfbStatGetRcvdBytes(client) == 0;
}

// Takes back what new_client_checked set up. The record must stay until the gone command has run
// and the pointer device is removed, as both read it; after free_client_data, client is used for
// its address, its state and its byte count.
static void client_gone_locked(rfbClientPtr client) {
    ClientData *cd = cdata(client);
    bool in_input = false;
    if (double waited = outwait_forget(client, &in_input); waited > 0) {
        if (in_input) rfbLog("client_gone: dropped %s: the rest of its message waited %.1f s\n", chost(client), waited);
        else rfbLog("client_gone: dropped %s: its output waited %.1f s with nothing read\n", chost(client), waited);
    }
    // The library never releases what a leaving viewer still holds down;
    // done before autorepeat comes back so that no held key repeats.
    kbd_release_client_keys(client);
    pointer_forget_client(client);

    // Stops at zero because the first inetd viewer may arrive here after a refusal, without ever
    // having been counted.
    client_count = client_count > 0 ? client_count - 1 : 0;
    reset_net_speeds();
    rfbLog("client_count: %d\n", client_count);
    last_client_gone = dnow();

    // The viewer left while its login was open. The flag must fall, or new_client_checked would
    // refuse later viewers as coming during a login, and the file transfer settings saved by
    // start_login_panel are put back.
    if (unixpw_in_progress && unixpw_client == client) {
        unixpw_in_progress = 0;
        unixpw_client = nullptr;
        if (screen) screen->permitFileTransfer = unixpw_file_xfer_save;
        tightfilexfer = unixpw_tightvnc_xfer_save;
#ifdef TAMREL_ALT
        if (tightfilexfer) {
            rfbRegisterTightVNCFileTransferExtension();
            rfbLog("rfbRegisterTightVNCFileTransferExtension: 3\n");
        }
#endif
        copy_screen();
    }

    if (client_count == 0) {
        autorepeat(1, 0);
        if (use_solid_bg) solid_bg(1);
        if (ncache > 0 || ncache0 > 0) kde_no_animate(1);
    }

    stop_ssl_helper(cd);

    if (gone_cmd && *gone_cmd) {
        if (starts_with(gone_cmd, "popup")) {
            gone_popup(client);
        } else {
            rfbLog("client_gone: using cmd: %s\n", chost(client));
            run_user_command(gone_cmd, client, "gone", nullptr, 0, nullptr);
        }
    }

    if (use_multipointer && cd) {
        if (removeMD(dpy, cd->ptr_id)) rfbLog("removed XInput2 MD for client %s.\n", chost(client));
    }

    free_client_data(client);

    if (inetd && client == inetd_client) {
        rfbLog("inetd viewer exited.\n");
        stop_gui();
        end_server(0);
        return;
    }

    if (!connect_once) return;
    // In connect_once mode a viewer that never got through the handshake does not use up the one
    // connection. The accepted count is lowered so that the next viewer passes, unless
    // connect_or_exit asks for the end after a failed try.
    if (left_before_normal(client) && accepted_client) {
        rfbLog("connect_once: invalid password or early disconnect.  %d\n", (int)client->state);
        rfbLog("connect_once: waiting for next connection.\n");
        accepted_client = accepted_client > 0 ? accepted_client - 1 : 0;
        if (connect_or_exit) end_server(1);
        return;
    }
    if (!shared || client_count == 0) {
        rfbLog("viewer exited.\n");
        if (client_connect || client_connect_file || connect_or_exit) stop_gui();
        end_server(0);
        return;
    }
    rfbLog("connect_once: other shared clients still connected, not exiting.\n");
}

void client_gone(rfbClientPtr client) {
    CLIENT_LOCK;
    client_gone_locked(client);
    CLIENT_UNLOCK;
}

// An empty list counts as ready, which lets check_new_clients handle the drop to zero viewers. The
// loop does not stop at the first unready viewer, as the count of normal ones is kept in the same
// pass.
int all_clients_initialized(void) {
    int ok = 1;
    if (!screen) return ok;
    // The iterator holds the record it stands on, so a leaving viewer's
    // thread cannot free it while it is read; nothing is held for longer.
    rfbClientIteratorPtr iter = rfbGetClientIterator(screen);
    rfbClientPtr cl;
    while ((cl = rfbClientIteratorNext(iter))) {
        if (cl->state != rfbClientRec::RFB_NORMAL) {
            ok = 0;
        } else {
            client_normal_count++;
        }
    }
    rfbReleaseClientIterator(iter);
    return ok;
}

// Counts the viewers that told the library they can follow a change of the framebuffer size; the
// others keep the size they were given at connection.
int new_fb_size_clients(rfbScreenInfoPtr s) {
    if (!s) return 0;
    int n = 0;
    rfbClientIteratorPtr iter = rfbGetClientIterator(s);
    rfbClientPtr cl;
    while ((cl = rfbClientIteratorNext(iter))) {
        if (cl->useNewFBSize) n++;
    }
    rfbReleaseClientIterator(iter);
    return n;
}

void client_set_net(rfbClientPtr client) {
    ClientData *cd = cdata(client);
    // Callers may call this freely: once the port is known the record is left alone. That matters
    // because ip2host may wait on a name server, which is also why the time taken is logged.
    if (!cd || cd->client_port >= 0) return;
    double start = dnow();
    cd->client_port = get_remote_port(client->sock);
    cd->server_port = get_local_port(client->sock);
    free(cd->server_ip);
    cd->server_ip = get_local_host(client->sock);
    free(cd->hostname);
    cd->hostname = ip2host(chost(client));
    rfbLog("client_set_net: %s  %.4f\n", chost(client), dnow() - start);
}

// Callers hold the X lock. The results of the grab calls are not looked at; check_new_clients
// repeats the call instead, so a grab refused because another program held it is tried again.
// bequiet keeps these repeats out of the log.
void adjust_grabs(int grab, int bequiet) {
    if (!dpy) return;
    if (grab_kbd) {
        if (grab) {
            if (!bequiet) rfbLog("grabbing keyboard with XGrabKeyboard\n");
            XGrabKeyboard(dpy, window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        } else {
            if (!bequiet) rfbLog("ungrabbing keyboard with XUngrabKeyboard\n");
            XUngrabKeyboard(dpy, CurrentTime);
        }
    }
    if (grab_ptr) {
        if (grab) {
            if (!bequiet) rfbLog("grabbing pointer with XGrabPointer\n");
            XGrabPointer(dpy, window, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
        } else {
            if (!bequiet) rfbLog("ungrabbing pointer with XUngrabPointer\n");
            XUngrabPointer(dpy, CurrentTime);
        }
    }
}

// Applies the input defaults and the after-accept command to a viewer that
// has just finished its handshake.
static void client_initialized(rfbClientPtr cl, int run_afteraccept) {
    ClientData *cd = cdata(cl);
    // Makes the work happen once per viewer although check_new_clients walks the whole list at
    // each change: after the first visit login_viewonly is 0 or 1 and stays so.
    if (!cd || cd->login_viewonly == 0 || cd->login_viewonly == 1) return;
    // Noted before viewOnly may be cleared below. The client list and the user commands report
    // this value, so they still tell a view-only login from a normal one when the letters have
    // taken over.
    cd->login_viewonly = cl->viewOnly ? 1 : 0;
    if (!strcmp(cd->input, "-")) {
        const char *def = cl->viewOnly ? allowed_input_view_only : allowed_input_normal;
        if (def) {
            snprintf(cd->input, sizeof(cd->input), "%.9s", def);
            // From now on the letters alone decide what this viewer may do.
            if (cl->viewOnly) cl->viewOnly = FALSE;
        }
    }
    if (run_afteraccept) run_user_command(afteraccept_cmd, cl, "afteraccept", nullptr, 0, nullptr);
}

static int control_panel_listens(void) {
    if (icon_mode_fh) return 1;
    for (int s : icon_mode_socks) {
        if (s >= 0) return 1;
    }
    return 0;
}

// Does nothing but look after the panel while a login is open. Otherwise it renews the grabs and
// then waits for a change of the viewer count.
void check_new_clients(void) {
    static int last_count = -1;  // no count handled yet
    static double last_grab = 0.0;
    static int last_grab_count = -1;  // kept apart so a slow handshake does not repeat the logged grab
    static time_t last_keepalive = 0;

    if (unixpw_in_progress) {
        time_t now = time(nullptr);
        if (now - last_keepalive >= 5) {
            // A one-pixel rectangle is marked as changed every five seconds, so that the waiting
            // viewer still receives some updates during the login.
            mark_rect_as_modified(0, 0, 1, 1, 1);
            last_keepalive = now;
        }
        if (unixpw_client && unixpw_client->viewOnly) {
            unixpw_login_viewonly = 1;
            unixpw_client->viewOnly = FALSE;
        }
        if (now > unixpw_last_try_time + 45) {
            rfbLog("unixpw_deny: timed out waiting for reply.\n");
            unixpw_deny();
        }
        return;
    }

    if ((grab_kbd || grab_ptr) && !grab_always) {
        double now = dnow();
        if (client_count != last_grab_count) {
            X_LOCK;
            adjust_grabs(client_count > 0, 0);
            X_UNLOCK;
            last_grab = now;
            // The count is stored separately for the grabs because last_count below is updated
            // only after the handshakes. While the count stays the same, the grab or release is
            // repeated quietly, at most every quarter of a second.
            last_grab_count = client_count;
        } else if (now - last_grab > 0.25) {
            X_LOCK;
            adjust_grabs(client_count > 0, 1);
            X_UNLOCK;
            last_grab = now;
        }
    }

    if (client_count == last_count) return;
    // Leaves last_count untouched, so the same change is looked at again on the next call until
    // each viewer on the list has finished its handshake.
    if (!all_clients_initialized()) return;

    // The command runs when the count rose, not when somebody left. At the first change last_count
    // is still -1 and is read as 0: going to 1 viewer runs it, while a first look at 0 viewers
    // does not.
    int run_afteraccept = client_count > (last_count < 0 ? 0 : last_count) && afteraccept_cmd && *afteraccept_cmd;
    last_count = client_count;
    if (!screen) return;

    if (client_count == 0) {
        send_client_info((char *)"clients:none");
        return;
    }
    for (rfbClientPtr cl : current_clients()) {
        client_set_net(cl);
        client_initialized(cl, run_afteraccept);
    }
    // The list is built only if a control panel can receive it, since list_clients may look up the
    // viewers' user names.
    if (control_panel_listens()) {
        char *list = list_clients();
        std::string line = std::string("clients:") + list;
        free(list);
        send_client_info((char *)line.c_str());
    }
}

// Returns null without a screen, for a negative descriptor or when the viewer was refused. With
// threads, a caller that passes 0 for start_thread gets the record before its thread runs and can
// prepare it first.
rfbClientPtr create_new_client(int sock, int start_thread) {
    if (!screen || sock < 0) return nullptr;
    rfbClientPtr cl = rfbNewClient(screen, sock);
    // Whatever address was published for this socket has been used now.
    clear_ipv6_client_ip(sock);
    if (!cl) return nullptr;
    if (use_threads) {
        cl->onHold = FALSE;
        if (start_thread) rfbStartOnHoldClient(cl);
    }
    return cl;
}

static void close_one_client(rfbClientPtr cl) {
    rfbCloseClient(cl);
    // With -threads the client's own thread finishes the departure; doing it
    // here as well would free the record under that thread.
    if (!use_threads) rfbClientConnectionGone(cl);
}

void close_all_clients(void) {
    for (rfbClientPtr cl : current_clients()) close_one_client(cl);
}

// Takes "all", "*" or a text that client_match understands. The matches are collected before the
// first one is closed, because closing changes the library's list.
void close_clients(char *str) {
    if (!screen || !str) return;
    if (!strcmp(str, "all") || !strcmp(str, "*")) {
        close_all_clients();
        return;
    }
    rfbClientPtr *list = client_match(str);
    for (int i = 0; list[i]; i++) close_one_client(list[i]);
    free(list);
}

void set_client_input(char *str) {
    if (!screen || !str) return;
    // The last colon splits selection and letters, because the selection may hold a port itself:
    // "host:5501:KM" selects host:5501 and sets KM.
    char *colon = strrchr(str, ':');
    if (!colon) return;
    std::string sel(str, colon - str);
    char *letters = short_kmbcf(colon + 1);
    rfbClientPtr *list = client_match((char *)sel.c_str());
    for (int i = 0; list[i]; i++) {
        ClientData *cd = cdata(list[i]);
        if (cd) snprintf(cd->input, sizeof(cd->input), "_%s", letters ? letters : "");
    }
    free(list);
    free(letters);
}

// A client-list field: viewer-supplied text must not break the ':' and ','
// structure of the list.
static std::string list_field(const char *s, bool colon_as_hash) {
    // Colons become '#' for addresses and host names, where they carry meaning, and are dropped
    // elsewhere; commas and control characters are always dropped. The address "::1" turns into
    // "##1", while a user name "a:b,c" turns into "abc".
    std::string out;
    for (const char *p = s ? s : ""; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == ':' && colon_as_hash) {
            out += '#';
        } else if (c == ':' || c == ',' || c < 0x20 || c == 0x7f) {
            continue;
        } else {
            out += *p;
        }
    }
    return out;
}

// Returns heap text that the caller frees, empty when there is no screen. Viewers are joined by
// commas and their fields by colons, for example "0x2:##1:40000:user:none:box:KM:0:" followed by
// the login time. Viewers without a ClientData record, such as the chat helper, are left out.
char *list_clients(void) {
    if (!screen) return strdup("");
    std::string out;
    for (rfbClientPtr cl : current_clients()) {
        client_set_net(cl);
        ClientData *cd = cdata(cl);
        if (!cd) continue;
        // The returned string is not needed here and is freed at once; the name is read from the
        // record afterwards.
        if (!cd->username || !*cd->username) free(ident_username(cl));
        const char *user = cd->username ? cd->username : "";
        if (starts_with(user, "UNIX:")) user += 5;
        char num[64];
        if (!out.empty()) out += ",";
        snprintf(num, sizeof(num), "0x%x", cd->uid);
        out += num;
        out += ":" + list_field(cl->host, true);
        snprintf(num, sizeof(num), ":%d:", cd->client_port);
        out += num;
        out += list_field(user, false);
        out += ":" + (cd->unixname && *cd->unixname ? list_field(cd->unixname, false) : std::string("none"));
        out += ":" + list_field(cd->hostname, true);
        out += ":" + list_field(cd->input, false);
        snprintf(num, sizeof(num), ":%d:%d", cd->login_viewonly, (int)cd->login_time);
        out += num;
    }
    return strdup(out.c_str());
}

// ---------------------------------------------------------------------------
// The local text-chat viewer.

static char chat_helper_pw[9];

// Makes a new one-time password of eight characters, the length that VNC authentication uses. The
// alphabet leaves out look-alikes such as l, o, 0 and 1. It has 56 characters, so a random byte of
// 200 picks index 200 % 56 = 32, the letter J. The result points to the static buffer, which the
// check wipes.
const char *new_chat_helper_password(void) {
    static const char digits[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned char bytes[CHALLENGESIZE];
    rfbRandomBytes(bytes);
    for (int i = 0; i < 8; i++) chat_helper_pw[i] = digits[bytes[i] % (sizeof(digits) - 1)];
    chat_helper_pw[8] = '\0';
    return chat_helper_pw;
}

enum rfbNewClientAction new_client_chat_helper(rfbClientPtr client) {
    // This hook replaces client_gone, so the end of the chat window changes neither client_count
    // nor the connect_once decision.
    client->clientGoneHook = client_gone_chat_helper;
    rfbLog("new chat helper\n");
    return RFB_CLIENT_ACCEPT;
}

rfbBool password_check_chat_helper(rfbClientPtr client, const char *response, int len) {
    // A connection that fails this test or the address tests below returns before the wipe, so it
    // does not use up the password meant for the real chat window.
    if (client != chat_window_client) {
        rfbLog("invalid client during chat_helper login\n");
        return FALSE;
    }
    if (!client->host || !*client->host) {
        rfbLog("empty cl->host during chat_helper login\n");
        return FALSE;
    }
    if (strcmp(client->host, "127.0.0.1")) {
        rfbLog("invalid cl->host during chat_helper login: %s\n", client->host);
        return FALSE;
    }
    // The one-time password is checked like any other, then forgotten.
    int ok = 0;
    // The challenge is encrypted in a copy with the expected password and compared with the
    // answer, as in ordinary VNC authentication. An empty password fails outright, so once wiped
    // it cannot be answered.
    if (chat_helper_pw[0] && response && len == CHALLENGESIZE) {
        unsigned char expect[CHALLENGESIZE];
        memcpy(expect, client->authChallenge, CHALLENGESIZE);
        rfbEncryptBytes(expect, chat_helper_pw);
        ok = !memcmp(expect, response, CHALLENGESIZE);
    }
    memset(chat_helper_pw, 0, sizeof(chat_helper_pw));
    if (!ok) {
        rfbLog("invalid password during chat_helper login\n");
        return FALSE;
    }
    rfbLog("chat_helper login accepted\n");
    return TRUE;
}

void client_gone_chat_helper(rfbClientPtr client) {
    (void)client;
    rfbLog("finished chat helper\n");
    chat_window_client = nullptr;
}

// ===========================================================================
// Access lists.

static int allow_file_contents(const char *path, std::string &list) {
    struct stat sb;
    if (stat(path, &sb) != 0) {
        log_enable(1);
        rfbLog("check_access: failure stating file: %s\n", path);
        rfbLogPerror("stat");
        end_server(1);
        return 0;
    }
    FILE *f = fopen(path, "r");
    if (!f) {
        log_enable(1);
        rfbLog("check_access: cannot open: %s\n", path);
        rfbLogPerror("fopen");
        end_server(1);
        return 0;
    }
    // Whole lines, however long: the tail of an over-long comment is no entry.
    size_t limit = (size_t)sb.st_size;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) >= 0 && list.size() < limit) {
        char *hash = strchr(line, '#');
        if (hash) {
            // Keep the line end so the next line stays a separate entry.
            hash[0] = '\n';
            // At worst this overwrites the old terminator, as a '#' always has one character after
            // it in the buffer. "host #note" becomes "host " and a line end.
            hash[1] = '\0';
        }
        list += line;
    }
    free(line);
    fclose(f);
    return 1;
}

// An IPv6 prefix written as address/length.
static int is_prefix_entry(const std::string &piece);

// Tells whether the allow value is a file name: it is one as soon as a piece has a slash and is
// not an IPv6 prefix. "::1/128,box" is therefore a plain list, whereas "/etc/allow" is a file.
// Empty pieces between separators are ignored.
int allow_names_file(const char *allow) {
    if (!allow || !strchr(allow, '/')) return 0;
    std::string list = allow;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find_first_of(", \t\n\r", pos);
        if (end == std::string::npos) end = list.size();
        std::string piece = list.substr(pos, end - pos);
        pos = end + 1;
        if (piece.find('/') != std::string::npos && !is_prefix_entry(piece)) return 1;
    }
    return 0;
}

// An empty string is not a number. action_case relies on this: a word missing from the action line
// must not be read as exit status 0.
static int all_digits(const std::string &s) {
    if (s.empty()) return 0;
    for (char c : s) {
        if (!isdigit((unsigned char)c)) return 0;
    }
    return 1;
}

// An IPv6 entry: "addr/len" compares the first len bits, an entry ending in
// ':' is a text prefix, and a full address must equal the viewer's exactly.
static int ipv6_entry_match(const char *addr, const std::string &value, int prefix_len) {
    struct in6_addr a, v;
    int a_ok = inet_pton(AF_INET6, addr, &a) == 1;
    int v_ok = inet_pton(AF_INET6, value.c_str(), &v) == 1;
    if (prefix_len >= 0) {
        if (!a_ok || !v_ok) return 0;
        // Whole bytes are compared first, then the remaining high bits. A length of 10 gives full
        // 1 and rest 2, so one byte must be equal and the mask 0xc0 tests two bits of the next.
        // For 128, full is 16 and rest 0, and the return above the mask step keeps the index
        // inside the sixteen bytes.
        int full = prefix_len / 8, rest = prefix_len % 8;
        if (memcmp(a.s6_addr, v.s6_addr, full)) return 0;
        if (!rest) return 1;
        unsigned char mask = (unsigned char)(0xff << (8 - rest));
        return (a.s6_addr[full] & mask) == (v.s6_addr[full] & mask);
    }
    if (!value.empty() && value.back() == ':') return !strncmp(addr, value.c_str(), value.size());
    // Compared as binary values, so two spellings of one address match, such as "::1" and
    // "0:0:0:0:0:0:0:1". Text that inet_pton does not accept falls through to a plain string
    // comparison.
    if (a_ok && v_ok) return !memcmp(&a, &v, sizeof(a));
    return value == addr;
}

// Accepts digits alone after the slash and at most 128, which is the range ipv6_entry_match needs
// to stay within an address.
static int is_prefix_entry(const std::string &piece) {
    size_t slash = piece.find('/');
    return slash != std::string::npos && ipv6_ip(piece.substr(0, slash).c_str()) &&
           all_digits(piece.substr(slash + 1)) && atoi(piece.c_str() + slash + 1) <= 128;
}

static int check_access_list(char *addr, int ssl_loopback);

int check_access(char *addr) { return check_access_list(addr, use_openssl || use_stunnel); }

int check_access_as_given(char *addr) { return check_access_list(addr, 0); }

// ssl_loopback: the SSL helpers' loopback connections are admitted too.
static int check_access_list(char *addr, int ssl_loopback) {
    if (deny_all) {
        rfbLog("check_access: new connections are currently blocked.\n");
        return 0;
    }
    if (!addr || !*addr) {
        rfbLog("check_access: denying empty host IP address string.\n");
        return 0;
    }
    const char *allow = allow_list ? allow_list : "";
    // Without any list each address is admitted. A pending allow_once alone is enough to turn the
    // check on: then its entry, and loopback for the SSL helpers, are the only ones that pass.
    if (!*allow && !allow_once) return 1;

    std::string list;
    if (allow_names_file(allow)) {
        // With -threads the main loop ends the server: the viewer is refused meanwhile.
        if (!allow_file_contents(allow, list)) return 0;
        if (allow_once) list += std::string(allow_once) + "\n";
        if (ssl_loopback) list += "127.0.0.1\n";
    } else {
        list = allow;
        if (allow_once) list += std::string(",") + allow_once;
        if (ssl_loopback) list += ",127.0.0.1";
    }
    // Used up from here on, even if the viewer turns out not to match. A failed read of the allow
    // file returns earlier and keeps it.
    free(allow_once);
    allow_once = nullptr;

    int addr6 = ipv6_ip(addr);
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find_first_of(", \t\n\r", pos);
        if (end == std::string::npos) end = list.size();
        std::string piece = list.substr(pos, end - pos);
        pos = end + 1;
        if (piece.empty()) continue;

        std::string value = piece;
        int prefix_len = -1;
        int from_name = 0;
        size_t slash = piece.find('/');
        if (is_prefix_entry(piece)) {
            value = piece.substr(0, slash);
            prefix_len = atoi(piece.c_str() + slash + 1);
        } else if (!ipv6_ip(piece.c_str()) && !dotted_ip(piece.c_str(), 1)) {
            char *ip = host2ip(piece.c_str());
            if (!ip) {
                rfbLog("check_access: bad lookup \"%s\"\n", piece.c_str());
                continue;
            }
            rfbLog("check_access: lookup %s -> %s\n", piece.c_str(), ip);
            value = ip;
            free(ip);
            from_name = 1;
        }
        if (getenv("TAMREL_DEBUG_ACCESS")) {
            fprintf(stderr, "chk: %s  part: %s  addr: %s\n", value.c_str(), piece.c_str(), addr);
        }
        if (addr6) {
            // A local viewer over IPv6 also matches the IPv4 loopback entry. The exception added
            // above for the SSL helpers is written in the IPv4 form, and without this line a
            // helper connecting from ::1 would be refused.
            if (!strcmp(addr, "::1") && (value == "::1" || value == "127.0.0.1")) {
                rfbLog("check_access: client addr %s is local.\n", addr);
                return 1;
            }
            if (ipv6_entry_match(addr, value, prefix_len)) {
                rfbLog("check_access: client %s matches pattern %s\n", addr, piece.c_str());
                return 1;
            }
        } else if (!value.empty() && value.back() == '.') {
            if (!strncmp(addr, value.c_str(), value.size())) {
                rfbLog("check_access: client %s matches pattern %s\n", addr, value.c_str());
                return 1;
            }
        } else if (value == addr) {
            if (from_name) {
                rfbLog("check_access: client %s matches host %s=%s\n", addr, value.c_str(), piece.c_str());
            } else {
                rfbLog("check_access: client %s matches host %s\n", addr, value.c_str());
            }
            return 1;
        }
    }
    return 0;
}

rfbClientPtr *client_match(char *str) {
    // The result is ended by a null pointer and freed by the caller. calloc sets the entries to
    // null and at most n - 1 are filled, so the end mark survives even if more viewers match than
    // the size allows for. Bad input gives a list with no entries, not a null pointer.
    int n = client_count + 10;
    rfbClientPtr *list = (rfbClientPtr *)calloc(n, sizeof(rfbClientPtr));
    if (!screen || !str) return list;
    int i = 0;
    if (!strncmp(str, "0x", 2)) {
        unsigned int id;
        char extra;
        // The extra %c catches trailing text. "0x1f" converts one item and is taken, "0x1fz"
        // converts two and is refused.
        if (sscanf(str, "0x%x%c", &id, &extra) != 1) {
            rfbLog("skipping invalid client hex id: %s\n", str);
            return list;
        }
        for (rfbClientPtr cl : current_clients()) {
            ClientData *cd = cdata(cl);
            if (cd && (unsigned int)cd->uid == id && i < n - 1) list[i++] = cl;
        }
        return list;
    }

    std::string host = str;
    int port = -1;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        std::string p = host.substr(colon + 1);
        host.erase(colon);
        // Small numbers count from port 5500: "0" gives 5500 and "5" gives 5505. From 200 upwards
        // the number is the port itself, and a minus sign forces that for small ones, so "-80"
        // means port 80. Without a usable number port stays -1 and any port matches.
        if (!p.empty() && p[0] == '0') {
            port = 5500;
        } else if (is_decimal(p.c_str()) && !p.empty() && p != "-") {
            int v = atoi(p.c_str());
            if (v < 0) {
                port = -v;
            } else if (v < 200) {
                port = 5500 + v;
            } else {
                port = v;
            }
        }
    }
    std::string ip = host;
    if (!ipv6_ip(host.c_str()) && !dotted_ip(host.c_str(), 0)) {
        char *r = host2ip(host.c_str());
        if (!r) {
            rfbLog("skipping bad lookup: \"%s\"\n", host.c_str());
            return list;
        }
        ip = r;
        free(r);
        rfbLog("lookup: %s -> %s port=%d\n", host.c_str(), ip.c_str(), port);
    }
    for (rfbClientPtr cl : current_clients()) {
        const char *h = chost(cl);
        // The viewer's address may equal the text as given or the address it was looked up to, so
        // names and addresses both work.
        if (host != h && ip != h) continue;
        if (port > 0) {
            ClientData *cd = cdata(cl);
            int cport = (cd && cd->client_port > 0) ? cd->client_port : get_remote_port(cl->sock);
            if (cport != port) continue;
        }
        if (i < n - 1) list[i++] = cl;
    }
    return list;
}

// ===========================================================================
// Accept prompts.

void ugly_geom(char *p, int *x, int *y) {
    int x1, y1;
    // A minus sign is kept as a negative number, which ugly_position measures from the right or
    // bottom edge: "+10-20" gives x 10 and y -20. Text in none of the four forms leaves the
    // caller's values as they were.
    if (!p) return;
    if (sscanf(p, "+%d+%d", &x1, &y1) == 2) {
        *x = x1, *y = y1;
    } else if (sscanf(p, "+%d-%d", &x1, &y1) == 2) {
        *x = x1, *y = -y1;
    } else if (sscanf(p, "-%d+%d", &x1, &y1) == 2) {
        *x = -x1, *y = y1;
    } else if (sscanf(p, "-%d-%d", &x1, &y1) == 2) {
        *x = -x1, *y = -y1;
    }
}

// The decision of an action line ("yes:0,no:*,view:3") for a status.
// 1 accept, 2 refuse, 3 view-only; -1 a malformed line, which ends the server
// (with -threads through the main loop).
static int action_case(const char *line, int rc) {
    static const char *const words[4] = {"", "yes", "no", "view"};
    std::string val[4];
    std::string l = line;
    size_t pos = 0;
    // The loop also visits the piece after a last comma. That piece is empty and has no known
    // word, so a line ending in a comma is rejected as malformed.
    while (pos <= l.size()) {
        size_t end = l.find(',', pos);
        if (end == std::string::npos) end = l.size();
        std::string item = l.substr(pos, end - pos);
        pos = end + 1;
        size_t colon = item.find(':');
        int which = 0;
        if (colon != std::string::npos) {
            for (int k = 1; k <= 3; k++) {
                if (!item.compare(0, strlen(words[k]), words[k])) which = k;
            }
        }
        std::string v = colon == std::string::npos ? "" : item.substr(colon + 1);
        if (!which || (v != "*" && !all_digits(v))) {
            log_enable(1);
            rfbLog("invalid action line: %s\n", line);
            end_server(1);
            return -1;
        }
        val[which] = v;
    }
    int dflt = 0;
    // The first star in the order yes, no, view becomes the default. A number that fits is
    // returned before it: with "yes:0,no:*,view:3", status 0 gives 1, status 3 gives 3 and status
    // 5 falls back to 2.
    for (int k = 1; k <= 3 && !dflt; k++) {
        if (val[k] == "*") dflt = k;
    }
    if (dflt) {
        rfbLog("accept_client: default action is case=%d %s\n", dflt, words[dflt]);
    } else {
        rfbLog("accept_client: no default action\n");
    }
    for (int k = 1; k <= 3; k++) {
        if (all_digits(val[k]) && atoi(val[k].c_str()) == rc) {
            rfbLog("accept_client: matched action is case=%d %s\n", k, words[k]);
            return k;
        }
    }
    return dflt;
}

static int accept_popup(rfbClientPtr client, const char *addr) {
    char *userhost = ident_username(client);
    int timeout = 120;
    const char *colon = strchr(accept_cmd, ':');
    if (colon) timeout = atoi(colon + 1);
    int x = -64000, y = -64000;
    char *pos = strpbrk(accept_cmd, "+-");
    if (pos) ugly_geom(pos, &x, &y);
    const char *mode = starts_with(accept_cmd, "popupmouse") ? "mouse_only"
                       : starts_with(accept_cmd, "popupkey") ? "key_only"
                                                             : "both";
    if (!dpy && starts_with(use_dpy, "WAIT:")) {
        rfbLog("accept_client: warning allowing client under conditions:\n");
        rfbLog("  -display WAIT:, dpy == NULL, -accept popup.\n");
        rfbLog("   There will be another popup.\n");
        free(userhost);
        return 1;
    }
    rfbLog("accept_client: using builtin popup for: %s\n", addr);
    int r = ugly_window((char *)addr, userhost, x, y, timeout, (char *)mode, 1);
    free(userhost);
    if (r == 0) {
        rfbLog("accept_client: popup rejected: %s\n", addr);
        return 0;
    }
    // Setting viewOnly here, before the handshake, is enough: client_initialized later records it
    // and picks the view-only input letters.
    if (r == 2) {
        rfbLog("accept_client: viewonly: %s\n", addr);
        client->viewOnly = TRUE;
    }
    rfbLog("accept_client: popup accepted: %s\n", addr);
    return 1;
}

// Returns 1 to let the viewer in and 0 to refuse it; without an accept command everybody is let
// in. The popup forms use the built-in window, and other values become a shell command whose exit
// status decides, either directly or through an action line.
int accept_client(rfbClientPtr client) {
    const char *addr = (client && client->host && *client->host) ? client->host : "unknown-host";
    if (!accept_cmd || !*accept_cmd) return 1;
    if (starts_with(accept_cmd, "popup")) return accept_popup(client, addr);

    std::string cmd, action;
    if (!strcmp(accept_cmd, "xmessage")) {
        // A view-only server has no third choice to offer. The action stays empty, so the plain
        // rule below applies: Yes exits with 0 and is accepted, No exits with 2 and is refused.
        if (view_only) {
            cmd = std::string("xmessage -buttons yes:0,no:2 -center 'tamrel: accept connection from ") + addr + "?'";
        } else {
            cmd = std::string("xmessage -buttons yes:0,no:2,view-only:3 -center 'tamrel: accept connection from ") +
                  addr + "?'";
            action = "yes:0,no:*,view:3";
        }
    } else if (starts_with(accept_cmd, "yes:") && strpbrk(accept_cmd, " \t")) {
        // Splits the action line from the command at the first blank. In "yes:0,no:* ask" the
        // blank is at 10, so the action is "yes:0,no:*" and the command is " ask", whose leading
        // blank means nothing to the shell.
        size_t blank = strcspn(accept_cmd, " \t");
        action.assign(accept_cmd, blank < 199 ? blank : 199);
        cmd = accept_cmd + blank;
    } else {
        cmd = accept_cmd;
    }

    rfbLog("accept_client: using cmd for: %s\n", addr);
    int rc = run_user_command((char *)cmd.c_str(), client, "accept", nullptr, 0, nullptr);
    if (action.empty()) {
        if (rc == 0) {
            rfbLog("accept_client: accepted: %s\n", addr);
            return 1;
        }
        rfbLog("accept_client: rejected: %s\n", addr);
        return 0;
    }
    // A negative result means that the command was not run or could not be waited for. It must not
    // reach the default of the action line, which might be yes.
    if (rc < 0) {
        rfbLog("accept_client: cannot use negative rc: %d, action %s\n", rc, action.c_str());
        return 0;
    }
    rfbLog("accept_client: process action line: %s\n", action.c_str());
    int which = action_case(action.c_str(), rc);
    if (which < 0) return 0;
    if (!which) {
        rfbLog("no action match: %s rc=%d set to no\n", action.c_str(), rc);
        return 0;
    }
    if (which == 2) {
        rfbLog("accept_client: rejected: %s\n", addr);
        return 0;
    }
    if (which == 3) {
        rfbLog("accept_client: viewonly: %s\n", addr);
        client->viewOnly = TRUE;
    }
    rfbLog("accept_client: accepted: %s\n", addr);
    return 1;
}

// ---------------------------------------------------------------------------
// The built-in prompt window.

namespace {

// One button: its left edge, its text and the value ugly_window returns when it is clicked, which
// is 1 for yes or OK, 0 for no and 2 for view only.
struct UglyBox {
    int left;
    const char *label;
    int answer;
};

// The finished layout of one prompt. Drawing and click testing both read box_top and the box edges
// from here, so the visible buttons and the clickable areas cannot drift apart.
struct UglyDialog {
    int width = 345, height = 0;
    bool accept = true, key_only = false, mouse_only = false, three = true;
    std::vector<std::string> instructions;
    std::vector<UglyBox> boxes;
    int box_top = 0, box_base = 0;
    std::string line1, line2;
};

UglyDialog ugly_layout(const char *addr, const char *userhost, const char *mode, int accept) {
    UglyDialog d;
    d.accept = accept != 0;
    d.key_only = !strcmp(mode, "key_only");
    d.mouse_only = !strcmp(mode, "mouse_only");
    d.three = !view_only;
    char buf[100];
    if (!accept) {
        d.height = 110;
        snprintf(buf, sizeof(buf), "tamrel: client disconnected from %s", addr);
        d.line1 = buf;
        if (!d.key_only) d.boxes.push_back({20, "OK", 1});
        d.box_top = 70;
        d.box_base = 85;
    } else {
        d.height = d.key_only ? 155 : 175;
        if (d.key_only) {
            d.instructions = {"To accept: press \"y\"", "To reject: press \"n\"", "View only: press \"v\""};
        } else if (d.mouse_only) {
            d.instructions = {"To accept: click the \"Yes\" button", "To reject: click the \"No\" button",
                              "View only: click the \"View\" button"};
        } else {
            d.instructions = {"To accept: press \"y\" or click the \"Yes\" button",
                              "To reject: press \"n\" or click the \"No\" button",
                              "View only: press \"v\" or click the \"View\" button"};
        }
        // A view-only server drops the third line of text and the View button. The window and the
        // button row move up by the 20 pixels of one text line: the row starts at 110 instead of
        // 130.
        if (!d.three) {
            d.height -= 20;
            d.instructions.pop_back();
        }
        if (!d.key_only) {
            d.boxes.push_back({20, "Yes", 1});
            d.boxes.push_back({75, "No", 0});
            if (d.three) d.boxes.push_back({130, "View", 2});
        }
        d.box_top = d.three ? 130 : 110;
        d.box_base = d.three ? 145 : 125;
        const char *word = "accept";
        const char *shown = addr;
        if (unixpw && !starts_with(userhost, "UNIX:")) {
            word = "UNIXPW";
            if (openssl_last_ip) shown = openssl_last_ip;
        }
        snprintf(buf, sizeof(buf), "tamrel: %s connection from %s?", word, shown);
        d.line1 = buf;
    }
    snprintf(buf, sizeof(buf), "        (%s)", userhost ? userhost : "");
    d.line2 = buf;
    return d;
}

// Turns a requested position into a real one. For a 345 wide window on a 1024 wide screen, -64000
// is centred at (1024 - 345) / 2 = 339, -10 gives 1024 - 345 - 10 = 669, and 10 stays 10. A window
// larger than the screen starts at 0 when centred.
int ugly_position(int pos, int size, int screen_size) {
    if (pos < -screen_size) return nmax((screen_size - size) / 2, 0);
    if (pos < 0) return screen_size - size + pos;
    return pos;
}

void ugly_draw(Display *d, Window w, GC gc, XFontStruct *font, const UglyDialog &dlg) {
    XDrawString(d, w, gc, 20, 30, dlg.line1.c_str(), (int)dlg.line1.size());
    XDrawString(d, w, gc, 20, 50, dlg.line2.c_str(), (int)dlg.line2.size());
    for (size_t i = 0; i < dlg.instructions.size(); i++) {
        const std::string &s = dlg.instructions[i];
        XDrawString(d, w, gc, 20, 70 + 20 * (int)i, s.c_str(), (int)s.size());
    }
    for (const UglyBox &b : dlg.boxes) {
        XDrawRectangle(d, w, gc, b.left, dlg.box_top, 45, 20);
        int len = (int)strlen(b.label);
        // Centres the label in the 45 pixel wide box. A label wider than the box starts one pixel
        // inside the left edge instead of to the left of it.
        int half = (45 - XTextWidth(font, b.label, len)) / 2;
        int tx = half < 0 ? b.left + 1 : b.left + half;
        XDrawString(d, w, gc, tx, dlg.box_base, b.label, len);
    }
}

}  // namespace

// Shows the prompt and blocks until it is answered, closed or timed out. Returns 1 for yes, 2 for
// view only and 0 for the rest, including a missing display, so no answer means refusal. The X
// lock is held throughout, and other threads that need the display wait.
int ugly_window(char *addr, char *userhost, int X, int Y, int timeout, char *mode, int accept) {
    if (!dpy) return 0;
    UglyDialog dlg = ugly_layout(addr ? addr : "", userhost, mode ? mode : "both", accept);

    // The icon and font are kept between prompts but belong to one X connection. When dpy changes
    // they are made again, as the old ids mean nothing to the new connection. They are used under
    // the X lock.
    static Display *made_for = nullptr;
    static Pixmap icon = None;
    static XFontStruct *font = nullptr;

    X_LOCK;
    int dw = DisplayWidth(dpy, scr), dh = DisplayHeight(dpy, scr);
    int x = ugly_position(X, dlg.width, dw);
    int y = ugly_position(Y, dlg.height, dh);
    Window parent = window ? window : rootwin;
    Window awin = XCreateSimpleWindow(dpy, parent, x, y, dlg.width, dlg.height, 4, BlackPixel(dpy, scr),
                                      WhitePixel(dpy, scr));
    Atom wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    Atom wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    // With this registered, closing the window arrives as a message and is taken as 0. Otherwise a
    // window manager may cut the whole X connection to get rid of the window.
    XSetWMProtocols(dpy, awin, &wm_delete, 1);

    if (made_for != dpy) {
        static unsigned char bits[32];
        for (int row = 0; row < 16; row++) {
            unsigned char v = (row / 2) % 2 ? 0x33 : 0xff;
            bits[2 * row] = bits[2 * row + 1] = v;
        }
        icon = XCreateBitmapFromData(dpy, awin, (char *)bits, 16, 16);
        font = nullptr;
        made_for = dpy;
    }
    XSizeHints hints;
    memset(&hints, 0, sizeof(hints));
    hints.flags = PPosition | PSize | PMinSize;
    hints.x = x;
    hints.y = y;
    hints.width = hints.min_width = dlg.width;
    hints.height = hints.min_height = dlg.height;
    const char *title = accept ? "new tamrel client" : "tamrel client disconnected";
    XSetStandardProperties(dpy, awin, title, "tamrel query", icon, nullptr, 0, &hints);
    long mask = KeyPressMask | ButtonPressMask | ExposureMask | StructureNotifyMask;
    XSelectInput(dpy, awin, mask);
    if (!font && !(font = XLoadQueryFont(dpy, "fixed"))) {
        log_enable(1);
        rfbLog("ugly_window: cannot locate font fixed.\n");
        XDestroyWindow(dpy, awin);
        X_UNLOCK;
        // On the listener thread the main loop ends the server; the viewer is refused.
        end_server(1);
        return 0;
    }
    GC gc = XCreateGC(dpy, awin, 0, nullptr);
    XSetFont(dpy, gc, font->fid);
    XSetForeground(dpy, gc, BlackPixel(dpy, scr));
    XSetLineAttributes(dpy, gc, 1, LineSolid, CapButt, JoinMiter);
    XMapWindow(dpy, awin);
    XFlush(dpy);

    // Keys are compared by key code, not by character, so Shift or Caps Lock makes no difference:
    // "Y" answers like "y".
    KeyCode key_o = XKeysymToKeycode(dpy, XK_o), key_y = XKeysymToKeycode(dpy, XK_y);
    KeyCode key_n = XKeysymToKeycode(dpy, XK_n), key_v = XKeysymToKeycode(dpy, XK_v);

    int answer = -1;
    double waited = 0.0;
    while (answer < 0) {
        XEvent ev;
        // Two calls are needed because client messages have no bit in the event mask, and the
        // first call would never return the close request.
        if (!XCheckWindowEvent(dpy, awin, mask, &ev) && !XCheckTypedWindowEvent(dpy, awin, ClientMessage, &ev)) {
            // Lost on this thread, it can never be answered, and its reopen
            // waits for the X lock held here.
            if (display_lost(dpy)) {
                answer = 0;
                continue;
            }
            usleep(100 * 1000);
            // Only idle rounds are added up, a tenth of a second each. A timeout of zero or less
            // waits without limit.
            waited += 0.1;
            if (timeout > 0 && (int)waited >= timeout) {
                rfbLog("ugly_window: popup timed out after %d seconds.\n", timeout);
                answer = 0;
            }
            continue;
        }
        switch (ev.type) {
        case Expose:
            // Takes the remaining expose events off the queue, so that several uncovered areas
            // lead to one redraw.
            while (XCheckTypedWindowEvent(dpy, awin, Expose, &ev)) {
            }
            ugly_draw(dpy, awin, gc, font, dlg);
            break;
        case KeyPress:
            if (dlg.mouse_only) break;
            if (!accept) {
                if (ev.xkey.keycode == key_o || ev.xkey.keycode == key_y) answer = 1;
            } else if (ev.xkey.keycode == key_y) {
                answer = 1;
            } else if (ev.xkey.keycode == key_n) {
                answer = 0;
            } else if (ev.xkey.keycode == key_v && dlg.three) {
                answer = 2;
            }
            break;
        case ButtonPress:
            if (dlg.key_only) break;
            for (const UglyBox &b : dlg.boxes) {
                int bx = ev.xbutton.x, by = ev.xbutton.y;
                // The frame itself does not count as a hit. For the Yes box at 20 with a top of
                // 130, x must be 21 to 64 and y 131 to 149.
                if (bx >= b.left + 1 && bx <= b.left + 44 && by > dlg.box_top && by < dlg.box_top + 20) {
                    answer = b.answer;
                }
            }
            break;
        case ClientMessage:
            if (ev.xclient.message_type == wm_protocols && (Atom)ev.xclient.data.l[0] == wm_delete) answer = 0;
            break;
        default:
            break;
        }
    }
    XSelectInput(dpy, awin, 0);
    XUnmapWindow(dpy, awin);
    XFreeGC(dpy, gc);
    XDestroyWindow(dpy, awin);
    XFlush(dpy);
    X_UNLOCK;
    return answer;
}

// ===========================================================================
// User commands and the command gate.

int cmd_ok(const char *cmd) {
    // The argument is the class name of a command, such as "accept", not its text.
    // no_external_cmds overrules the list, and a null list permits each class.
    if (!cmd || !*cmd || no_external_cmds) return 0;
    if (!allowed_external_cmds) return 1;
    std::string list = allowed_external_cmds;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        // Compares the whole item, so an item "afteraccept" does not permit "accept", nor the
        // other way round.
        if (list.compare(pos, end - pos, cmd) == 0) return 1;
        pos = end + 1;
    }
    return 0;
}

static void log_cmd_refusal(const char *shown) {
    log_enable(1);
    rfbLog("cannot run external commands in -nocmds mode:\n");
    rfbLog("   \"%s\"\n", shown);
    rfbLog("   exiting.\n");
}

// Ends the process right here, unlike run_user_command, which goes through end_server because it
// may be on a viewer's thread.
void refuse_cmd_exit(const char *shown) {
    log_cmd_refusal(shown);
    clean_up_exit(1);
}

// Puts these values into the server's own environment. child_environment copies that environment,
// so user commands receive them as well.
void set_child_info(void) {
    char pid[32];
    snprintf(pid, sizeof(pid), "%d", (int)getpid());
    set_env("TAMREL_PID", pid);
    if (program_name) set_env("TAMREL_PROG", program_name);
    if (program_cmdline) set_env("TAMREL_CMDLINE", program_cmdline);
    set_env("TAMREL_RAWFB_STR", raw_fb_str ? raw_fb_str : "");
}

static const char *rfb_state_name(rfbClientPtr cl) {
    switch (cl->state) {
    case rfbClientRec::RFB_PROTOCOL_VERSION:
        return "PROTOCOL_VERSION";
    case rfbClientRec::RFB_SECURITY_TYPE:
        return "SECURITY_TYPE";
    case rfbClientRec::RFB_AUTHENTICATION:
        return "AUTHENTICATION";
    case rfbClientRec::RFB_INITIALISATION:
        return "INITIALISATION";
    case rfbClientRec::RFB_NORMAL:
        return "NORMAL";
    default:
        return "UNKNOWN";
    }
}

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The viewer's description for a user command: set in the child only, as
// commands of several viewer threads may run at once.
static EnvList user_command_env(rfbClientPtr client, const char *mode) {
    EnvList env;
    // These two hide the global function of the same name: the calls below only collect pairs and
    // leave the server's environment alone.
    auto set_env = [&](const char *name, const char *value) { env.emplace_back(name, value ? value : ""); };
    auto set_env_int = [&](const char *name, long v) { env.emplace_back(name, std::to_string(v)); };
    if (client) client_set_net(client);
    ClientData *cd = cdata(client);
    const char *addr = (client && client->host && *client->host) ? client->host : "unknown-host";
    int sock = client ? client->sock : -1;
    char buf[64];

    // While the accept command runs, the uid is not assigned yet. clients_served was already
    // raised for this viewer and becomes its uid later, so the command sees the same id before and
    // after acceptance.
    snprintf(buf, sizeof(buf), "0x%x", (cd && cd->uid) ? cd->uid : clients_served);
    set_env("RFB_CLIENT_ID", buf);
    set_env("RFB_CLIENT_IP", addr);
    set_env_int("RFB_TAMREL_PID", (long)getpid());
    if (client) set_env("RFB_STATE", rfb_state_name(client));
    set_env("RFB_SSL_CLIENT_CERT", certret_str ? certret_str : "");
    set_env_int("RFB_CLIENT_PORT", (cd && cd->client_port > 0) ? cd->client_port : get_remote_port(sock));
    set_env("RFB_MODE", mode);
    if (client) {
        if (cd && cd->server_ip) {
            set_env("RFB_SERVER_IP", cd->server_ip);
        } else {
            char *ip = get_local_host(sock);
            set_env("RFB_SERVER_IP", ip);
            free(ip);
        }
    }
    set_env_int("RFB_SERVER_PORT", (cd && cd->server_port > 0) ? cd->server_port : get_local_port(sock));
    set_env_int("RFB_LOGIN_VIEWONLY", cd ? cd->login_viewonly : -1);
    if (cd) {
        set_env_int("RFB_LOGIN_TIME", (long)cd->login_time);
    } else {
        // Without a record the login time is unknown. The current time is given with a leading '>'
        // to mark it as not being a real login time.
        snprintf(buf, sizeof(buf), ">%ld", (long)time(nullptr));
        set_env("RFB_LOGIN_TIME", buf);
    }
    set_env_int("RFB_CURRENT_TIME", (long)time(nullptr));
    set_env("RFB_USERNAME", (cd && cd->username && *cd->username) ? cd->username : "unknown-user");
    if (dpy) {
        set_env("DISPLAY", DisplayString(dpy));
    } else if (raw_fb) {
        set_env("DISPLAY", "rawfb");
    }
    set_env_int("RFB_CLIENT_COUNT", client_count);
    return env;
}

// The server's environment with env on top, made before the fork: the child
// of a threaded process must not allocate.
static std::vector<std::string> child_environment(const EnvList &env) {
    std::vector<std::string> out;
    for (char **e = environ; e && *e; e++) {
        const char *eq = strchr(*e, '=');
        const std::string name = eq ? std::string(*e, (size_t)(eq - *e)) : std::string(*e);
        bool replaced = false;
        // An inherited variable that the list also sets is left out. With two entries of one name,
        // the command would usually find the first, which is the old value.
        for (const auto &kv : env) replaced = replaced || kv.first == name;
        if (!replaced) out.push_back(*e);
    }
    for (const auto &kv : env) out.push_back(kv.first + "=" + kv.second);
    return out;
}

// Maps the mode of a call to the class name that cmd_ok looks up; cmd_verify, for instance, is
// permitted under "unixpw". A mode missing from the table gives null, and run_user_command refuses
// it.
static const char *user_command_class(const char *mode) {
    static const char *const table[][2] = {
        {"accept", "accept"},         {"afteraccept", "afteraccept"},    {"gone", "gone"},
        {"cmd_verify", "unixpw"},     {"read_passwds", "passwdfile"},    {"custom_passwd", "custom_passwd"},
    };
    for (auto &row : table) {
        if (!strcmp(mode, row[0])) return row[1];
    }
    return nullptr;
}

namespace {

// Signals of the waiting thread around a child: its own mask only, since
// several threads may run commands at once (process-wide handlers changed
// and put back by each would cross).  SIGCHLD waits for our waitpid, and a
// command that exits without reading gives this thread's write EPIPE: the
// SIGPIPE it raises is taken back before the mask is.
struct ChildSignals {
    sigset_t old_mask;
    void hold() {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    }
    // Must follow each hold, in the child too: a blocked signal mask survives exec, and the
    // command would start with SIGPIPE and SIGCHLD blocked. The zero timeout takes a pending
    // SIGPIPE without waiting for one.
    void release() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        const struct timespec now = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
};

int wait_child(pid_t pid) {
    // A fatal signal must reach its clean-up while the command runs: a
    // handler restarts waitpid, but never poll, and the signal may also have
    // come just before the wait.
    const int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
    struct pollfd p = {pfd, POLLIN, 0};
    int r;
    while (pfd >= 0 && (r = poll(&p, 1, 100)) <= 0 && (r == 0 || errno == EINTR)) {
        if (pending_fatal_signal) run_pending_fatal_signal();
    }
    if (pfd >= 0) close(pfd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

[[noreturn]] void exec_shell(const char *cmd, char *const envp[]) {
    const char *const argv[] = {"sh", "-c", cmd, nullptr};
    execve("/bin/sh", (char *const *)argv, envp);
    // Reached only when the shell could not be started. _exit skips the exit handlers and the
    // copied stdio buffers of the server, which must not run or be written a second time in the
    // child.
    _exit(1);
}

// Runs cmd with its standard input fed from input (when given) and its
// standard output copied to output (when given), both through pipes.
int run_piped(const char *cmd, const char *input, int len, FILE *output, char *const envp[]) {
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    // A command that cannot start ends the server; off the main thread
    // under -threads the main loop ends it and the command did not run.
    auto fail = [&] {
        rfbLog("popen(%s) failed", cmd);
        rfbLogPerror("popen");
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) {
            if (fd >= 0) close(fd);
        }
        end_server(1);
        return -1;
    };
    if ((input && pipe(in_pipe) < 0) || (output && pipe(out_pipe) < 0)) return fail();
    ChildSignals sigs;
    sigs.hold();
    pid_t pid = fork();
    if (pid < 0) {
        sigs.release();
        return fail();
    }
    if (pid == 0) {
        sigs.release();
        if (input) {
            dup2(in_pipe[0], 0);
            close(in_pipe[0]);
            close(in_pipe[1]);
        }
        if (output) {
            dup2(out_pipe[1], 1);
            close(out_pipe[0]);
            close(out_pipe[1]);
        }
        // Done after the pipes were moved to 0 and 1. It keeps viewers' sockets and other
        // descriptors below 256 out of the command, which could otherwise hold a connection open
        // after the server closed it.
        for (int fd = 3; fd < 256; fd++) close(fd);
        exec_shell(cmd, envp);
    }

    int wfd = -1, rfd = -1;
    if (input) {
        close(in_pipe[0]);
        wfd = in_pipe[1];
        // A full pipe must not block this write. The command may itself be stuck until its output
        // is read, and then both sides would wait for each other.
        fcntl(wfd, F_SETFL, O_NONBLOCK);
    }
    if (output) {
        // The parent must give up its copy of the write end, or the read below would never see the
        // end of the output.
        close(out_pipe[1]);
        rfd = out_pipe[0];
    }
    int written = 0;
    // With nothing to send, the pipe is closed at once, so that a command reading its input sees
    // the end and does not wait.
    if (wfd >= 0 && len <= 0) {
        close(wfd);
        wfd = -1;
    }
    while (wfd >= 0 || rfd >= 0) {
        struct pollfd p[2];
        int n = 0, wi = -1, ri = -1;
        // wi and ri remember which slot belongs to which pipe, since a closed pipe is left out and
        // the other may then sit in slot 0.
        if (wfd >= 0) p[wi = n++] = {wfd, POLLOUT, 0};
        if (rfd >= 0) p[ri = n++] = {rfd, POLLIN, 0};
        // Woken now and then: a fatal signal must reach its clean-up.
        const int ready = poll(p, n, 100);
        if (ready <= 0) {
            // Saved first, because the handling of a pending signal may change errno before it is
            // tested.
            const int err = errno;
            if (pending_fatal_signal) run_pending_fatal_signal();
            if (ready == 0 || err == EINTR) continue;
            break;
        }
        if (wi >= 0 && p[wi].revents) {
            ssize_t k = write(wfd, input + written, len - written);
            if (k > 0) written += (int)k;
            // The pipe is closed after the last byte, which tells the command that its input is
            // over, or after a real error such as EPIPE when the command stopped reading. Reading
            // its output goes on in either case.
            if ((k < 0 && errno != EAGAIN && errno != EINTR) || written >= len) {
                close(wfd);
                wfd = -1;
            }
        }
        if (ri >= 0 && p[ri].revents) {
            char buf[1024];
            ssize_t k = read(rfd, buf, sizeof(buf) - 1);
            if (k > 0) {
                fwrite(buf, 1, (size_t)k, output);
            } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(rfd);
                rfd = -1;
            }
        }
    }
    if (wfd >= 0) close(wfd);
    if (rfd >= 0) close(rfd);
    if (output) fflush(output);
    int status = wait_child(pid);
    sigs.release();
    return status;
}

int run_system(const char *cmd, int detach, char *const envp[]) {
    ChildSignals sigs;
    // Blocked before the fork, so that a command that ends at once cannot have its status
    // collected by a SIGCHLD handler on this thread before wait_child asks for it.
    sigs.hold();
    pid_t pid = fork();
    if (pid == 0) {
        sigs.release();
        for (int fd = 3; fd < 256; fd++) close(fd);
        // A new session takes the command out of the server's terminal and process group, so
        // signals sent to that group do not hit it. The server still waits for it to finish.
        if (detach) setsid();
        exec_shell(cmd, envp);
    }
    if (pid < 0) {
        sigs.release();
        fprintf(stderr, "could not fork\n");
        rfbLogPerror("fork");
        return system(cmd);
    }
    int status = wait_child(pid);
    sigs.release();
    return status;
}

}  // namespace

// Runs cmd through the shell with the viewer's description in its environment and returns the exit
// status, or -1 if it was not run. The mode names the purpose and selects the class that is
// checked. Input and output are optional; a non-null input must hold len bytes.
int run_user_command(char *cmd, rfbClientPtr client, const char *mode, char *input, int len, FILE *output) {
    if (!cmd || !mode) return -1;
    const EnvList env = user_command_env(client, mode);
    // Runs nothing: it sets the description in the server's own environment and leaves before the
    // check on command classes.
    if (!strcmp(mode, "env")) {
        for (const auto &kv : env) set_env(kv.first.c_str(), kv.second.c_str());
        return 1;
    }
    const std::vector<std::string> child_env = child_environment(env);
    std::vector<char *> envp;
    // The array points into the strings of child_env, so that vector must stay unchanged until the
    // child has started. The null at the end is what execve needs.
    for (const std::string &e : child_env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    const char *cls = user_command_class(mode);
    if (!cls || !cmd_ok(cls)) {
        // A viewer or listener thread leaves the ending to the main loop
        // and its caller takes the command as one that could not run.
        log_cmd_refusal(cmd);
        end_server(1);
        return -1;
    }

    rfbLog("running command:\n");
    if (!quiet) fprintf(stderr, "\n  %s\n\n", cmd);
    close_exec_fds();

    int rc;
    if (output || input) {
        rc = run_piped(cmd, input, len, output, envp.data());
    } else {
        rc = run_system(cmd, !strcmp(mode, "gone"), envp.data());
    }
    // Turns a wait status into an exit code: exit 3 arrives as 768, and 768 >> 8 is 3. A command
    // killed by a signal has a status below 256, which stays as it is and so is not taken for
    // success.
    if (rc > 255) rc = rc >> 8;
    rfbLog("command returned: %d\n", rc);
    return rc;
}
