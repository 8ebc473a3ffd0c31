#include "selection.h"

#include <X11/Xatom.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include <poll.h>
#include <unistd.h>

#include "channels.h"
#include "cleanup.h"
#include "connections.h"
#include "handoff.h"
#include "keyboard.h"
#include "options.h"
#include "remote.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "util.h"
#include "win_utils.h"
#include "xwrappers.h"

char cutbuffer_str[SEL_MAX + 1], primary_str[SEL_MAX + 1], clipboard_str[SEL_MAX + 1];
int cutbuffer_len = 0, primary_len = 0, clipboard_len = 0;
char *xcut_str_primary = nullptr, *xcut_str_clipboard = nullptr;
int own_primary = 0, own_clipboard = 0;
int set_cutbuffer = 0;
Window selwin = 0;
Atom clipboard_atom = None;
int sel_waittime = 15;
int sel_sent_once = 0;

namespace {

double last_sel_request = 0.0;
int sel_request_count = 0;
int truncate_count = 0;
bool first_text_handled = false;
// Full copies of the last text read from each selection: a change anywhere
// in the text counts, not only in its length or its first bytes.
std::string last_primary, last_clipboard;
// A hash of the text last held back from viewers, so it is logged once.
size_t held_primary = 0, held_clipboard = 0;

// Reads a property in pieces of 65536 bytes into buf (SEL_MAX bytes plus
// NUL), appending after the first start bytes; returns the new length, sets
// *overflow when text was dropped and *type to the property's type.
int read_prop_pieces(Window w, Atom prop, Bool del, char *buf, bool *overflow, const char *dbg, Atom *type = nullptr,
                     int start = 0) {
    int len = start;
    long offset = 0;
    *overflow = false;
    buf[len] = '\0';
    if (type) *type = None;
    for (;;) {
        Atom t;
        int format = 0;
        unsigned long nitems = 0, after = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(dpy, w, prop, offset, 16384, del, AnyPropertyType, &t, &format, &nitems, &after,
                               &data) != Success) {
            break;
        }
        if (type && offset == 0) *type = t;
        if (!data) break;
        const size_t bytes = nitems * (size_t)(format == 32 ? sizeof(long) : (size_t)format / 8);
        if (dbg) {
            const std::string shown = escape_log_text((const char *)data, bytes);
            fprintf(stderr, "%s: data: '%s' dlen: %d nitems: %lu ba: %lu\n", dbg, shown.c_str(), (int)bytes, nitems,
                    after);
        }
        if (len + (long)bytes > SEL_MAX) {
            *overflow = true;
            XFree(data);
            break;
        }
        memcpy(buf + len, data, bytes);
        len += (int)bytes;
        buf[len] = '\0';
        XFree(data);
        offset += (long)((format == 32 ? nitems * 4 : bytes) / 4);
        if (!after || !nitems) break;
    }
    return len;
}

// Only text goes to viewers: an owner may answer with any type.
bool text_type(Atom type) {
    return type == XA_STRING || (type != None && (type == XInternAtom(dpy, "UTF8_STRING", True) ||
                                                  type == XInternAtom(dpy, "TEXT", True)));
}

// Waits for a new value of w's property prop reported after the request
// numbered since; false when none comes within timeout_ms.
bool wait_new_value(Window w, Atom prop, unsigned long since, int timeout_ms) {
    const double end = dnow() + timeout_ms / 1000.0;
    for (;;) {
        XEvent ev;
        while (XCheckTypedWindowEvent(dpy, w, PropertyNotify, &ev)) {
            if (ev.xproperty.atom == prop && ev.xproperty.state == PropertyNewValue && ev.xproperty.serial >= since) {
                return true;
            }
        }
        const double left = end - dnow();
        if (left <= 0) return false;
        XFlush(dpy);
        struct pollfd pfd = {ConnectionNumber(dpy), POLLIN, 0};
        poll(&pfd, 1, (int)(left * 1000) + 1);
        XEventsQueued(dpy, QueuedAfterReading);
    }
}

// An owner with more text than one request can carry answers INCR and then
// writes the text in chunks, each after we delete the previous one; an empty
// chunk ends it.  The INCR property itself was deleted by the first read
// (made after the request numbered since).  Chunks past SEL_MAX are still
// taken and dropped, so the owner can finish.
int read_incr(Atom prop, char *buf, bool *overflow, Atom *type, unsigned long since, const char *dbg) {
    int len = 0;
    *overflow = false;
    *type = None;
    buf[0] = '\0';
    const double give_up = dnow() + 10.0;
    while (dnow() < give_up) {
        if (!wait_new_value(selwin, prop, since, 2000)) break;
        since = NextRequest(dpy);
        Atom t = None;
        bool over = false;
        const int before = len;
        if (*overflow) {
            Atom t2;
            int f;
            unsigned long n, after = 0;
            unsigned char *d = nullptr;
            XGetWindowProperty(dpy, selwin, prop, 0, 0, True, AnyPropertyType, &t2, &f, &n, &after, &d);
            if (d) XFree(d);
            if (!after) break;  // the empty chunk, deleted by that read
            XDeleteProperty(dpy, selwin, prop);
            continue;
        }
        len = read_prop_pieces(selwin, prop, True, buf, &over, dbg, &t, len);
        if (*type == None) *type = t;
        if (over) {
            *overflow = true;
            XDeleteProperty(dpy, selwin, prop);
            continue;
        }
        if (len == before) break;  // the empty chunk
    }
    return len;
}

// Extended-clipboard viewers get the text as UTF-8, the others as Latin-1.
// The library's UTF-8 sender puts the UTF-8 length into the header of the
// Latin-1 message it sends the other viewers, which desynchronises them when
// the two lengths differ: such text goes to everyone as Latin-1 while a
// viewer without the extended clipboard is connected.
void send_to_viewers(const char *label, char *text, int len, bool utf8) {
    if (!check_sel_direction("send", label, text, len)) return;
    // Extended-clipboard text has CRLF line ends.
    std::string u = x_text_to_extended(utf8 ? std::string(text, (size_t)len) : latin1_to_utf8(text, len));
    std::string l = utf8 ? utf8_to_latin1(text, len) : std::string(text, (size_t)len);
    bool plain_viewer = false;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    for (rfbClientPtr cl; (cl = rfbClientIteratorNext(it));) {
        if (!cl->enableExtendedClipboard) plain_viewer = true;
    }
    rfbReleaseClientIterator(it);
    if (plain_viewer && u.size() != l.size()) rfbSendServerCutText(screen, l.data(), (int)l.size());
    else rfbSendServerCutTextUTF8(screen, u.data(), (int)u.size(), l.data(), (int)l.size());
}

// Whether a prefixed request is a single id_cmd request.
bool appshare_window_request(const std::string &cmd) {
    return cmd.compare(4, 7, "id_cmd:") == 0 && cmd.find(',') == std::string::npos;
}
// Whether the text last read from each selection came as UTF8_STRING.
bool primary_utf8 = false, clipboard_utf8 = false;
// The owner that refused UTF8_STRING, asked for STRING until the owner changes.
Window primary_no_utf8 = None, clipboard_no_utf8 = None;

Atom utf8_atom() { return XInternAtom(dpy, "UTF8_STRING", False); }

// Runs a remote-control command that came as viewer cut text.
void prefixed_cut_text(const char *text, int len) {
    const int plen = (int)strlen(remote_prefix);
    std::string cmd(text + plen, (size_t)(len - plen));
    cmd = std::string(cmd.c_str());  // stop at an embedded NUL
    if (cmd.compare(0, 4, "cmd=") && cmd.compare(0, 4, "qry=")) cmd = "qry=" + cmd;
    rfbLog("remote_prefix command: '%s'\n", masked_request(cmd.c_str()));
    if (getenv("TAMREL_APPSHARE_ACTIVE") && !appshare_window_request(cmd)) {
        // A shared window's viewers may only move and stack that window.
        rfbLog("remote_prefix: refusing non-window command in appshare mode: '%s'\n", masked_request(cmd.c_str()));
        return;
    }
    if (use_threads) {
        if (client_connect_file) {
            FILE *f = fopen(client_connect_file, "w");
            if (f) {
                fprintf(f, "%s\n", cmd.c_str());
                fclose(f);
                return;
            }
        }
        if (vnc_connect) {
            snprintf(tamrel_remote_str, sizeof(tamrel_remote_str), "%s", cmd.c_str());
            return;
        }
    }
    char *res = process_remote_cmd((char *)cmd.c_str(), 1);
    std::string answer = res ? (*res ? res : "none") : "null";
    free(res);
    rfbLog("remote_prefix result:  '%s'\n", answer.c_str());
    std::string out = std::string(remote_prefix) + answer;
    rfbSendServerCutText(screen, (char *)out.c_str(), (int)out.size());
}

void keep_text(char **slot, const char *text, int len) {
    free(*slot);
    *slot = (char *)malloc((size_t)len + 1);
    memcpy(*slot, text, (size_t)len);
    (*slot)[len] = '\0';
}

// text is UTF-8: kept as such for UTF8_STRING requests, Latin-1 for the rest.
void claim_and_store(const char *text, int len) {
    const std::string latin1 = utf8_to_latin1(text, len);
    X_LOCK;
    // Owns the selection (once) and keeps the text it is asked for.
    auto claim = [&](Atom sel, int &owned, char **slot, const char *name) {
        if (!owned && selwin) {
            XSetSelectionOwner(dpy, sel, selwin, CurrentTime);
            XFlush(dpy);
            owned = 1;
            if (debug_sel) rfbLog("Own %s.\n", name);
        }
        keep_text(slot, text, len);
        if (debug_sel) rfbLog("Set %-9s '%s'\n", name, *slot);
    };
    if (set_primary) claim(XA_PRIMARY, own_primary, &xcut_str_primary, "PRIMARY");
    if (set_clipboard && clipboard_atom != None) claim(clipboard_atom, own_clipboard, &xcut_str_clipboard, "CLIPBOARD");
    XChangeProperty(dpy, RootWindow(dpy, scr), XA_CUT_BUFFER0, XA_STRING, 8, PropModeReplace,
                    (const unsigned char *)latin1.data(), (int)latin1.size());
    XFlush(dpy);
    set_cutbuffer = 1;
    X_UNLOCK;
}

}  // namespace

std::string latin1_to_utf8(const char *in, int len) {
    std::string out;
    out.reserve((size_t)len);
    for (int i = 0; i < len; i++) {
        const unsigned char c = (unsigned char)in[i];
        if (c < 0x80) {
            out += (char)c;
        } else {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string utf8_to_latin1(const char *in, int len) {
    std::string out;
    out.reserve((size_t)len);
    const unsigned char *p = (const unsigned char *)in;
    int i = 0;
    while (i < len) {
        const unsigned char c = p[i];
        int n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool whole = n > 0 && i + n <= len;
        for (int k = 1; whole && k < n; k++) whole = (p[i + k] & 0xC0) == 0x80;
        if (!whole) {  // a stray byte: keep it, it was probably Latin-1 already
            out += (char)c;
            i++;
            continue;
        }
        unsigned cp = n == 1 ? c : c & (0xFF >> (n + 1));
        for (int k = 1; k < n; k++) cp = (cp << 6) | (p[i + k] & 0x3F);
        out += cp < 0x100 ? (char)cp : '?';
        i += n;
    }
    return out;
}

std::string extended_text_to_x(const char *in, int len) {
    std::string out;
    out.reserve((size_t)len);
    for (int i = 0; i < len && in[i]; i++) {
        if (in[i] == '\r' && i + 1 < len && in[i + 1] == '\n') continue;
        out += in[i];
    }
    return out;
}

std::string x_text_to_extended(const std::string &in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out += '\r';
        out += in[i];
    }
    return out;
}

int check_sel_direction(const char *dir, const char *label, const char *sel, int len) {
    if (!sel_direction) return 1;
    const bool dbg = debug_sel || strstr(sel_direction, "debug");
    if (dbg) {
        const int n = len < 0 ? 0 : (len > 39 ? 39 : len);
        std::string head = sel ? std::string(sel, strnlen(sel, (size_t)n)) : std::string();
        rfbLog("%s: '%s'\n", label, head.c_str());
    }
    int ok = !strcmp(sel_direction, "debug") || strstr(sel_direction, dir) != nullptr;
    if (dbg) {
        if (ok) rfbLog("%s: %s-ing it.\n", label, dir);
        else rfbLog("%s: NOT %s-ing it.\n", label, dir);
    }
    return ok;
}

namespace {

// Both cut-text hooks end here; utf8 tells how the library delivered the text.
void receive_cut_text(char *text, int len, rfbClientPtr cl, bool utf8) {
    if (threads_drop_input) return;
    std::string x_text;
    if (utf8 && text && len > 0) {
        x_text = extended_text_to_x(text, len);
        text = x_text.data();
        len = (int)x_text.size();
    }
    if (unixpw_in_progress) {
        rfbLog("xcut_receive: unixpw_in_progress, skipping.\n");
        return;
    }
    if (!watch_selection || view_only || !text || len <= 0 || !*text) return;
    allowed_input_t input;
    get_allowed_input(cl, &input);
    if (!input.clipboard) return;

    INPUT_LOCK;
    // The library's buffer need not end with a NUL: compare within len.
    if (remote_prefix && *remote_prefix && len >= (int)strlen(remote_prefix) &&
        !strncmp(text, remote_prefix, strlen(remote_prefix))) {
        // Run by the main loop once the library is done with this viewer's
        // message: a command may rebuild, close this viewer or stop.
        std::string copy(text, (size_t)len);
        defer_to_main_loop([copy] { prefixed_cut_text(copy.data(), (int)copy.size()); });
        INPUT_UNLOCK;
        return;
    }
    if (!check_sel_direction("recv", "xcut_receive", text, len)) {
        INPUT_UNLOCK;
        return;
    }
    if (rawfb_vnc_reflect) {
        std::string latin1 = utf8 ? utf8_to_latin1(text, len) : std::string(text, (size_t)len);
        vnc_reflect_send_cuttext(latin1.data(), (int)latin1.size());
        INPUT_UNLOCK;
        return;
    }
    if (!dpy) {
        INPUT_UNLOCK;
        return;
    }
    const std::string u = utf8 ? std::string(text, (size_t)len) : latin1_to_utf8(text, len);
    claim_and_store(u.c_str(), (int)u.size());
    INPUT_UNLOCK;
}

}  // namespace

void xcut_receive(char *text, int len, rfbClientPtr cl) { receive_cut_text(text, len, cl, false); }

void xcut_receive_utf8(char *text, int len, rfbClientPtr cl) { receive_cut_text(text, len, cl, true); }

void initialize_clipboard_atom(void) {
    if (!dpy) return;
    X_LOCK;
    clipboard_atom = XInternAtom(dpy, "CLIPBOARD", False);
    X_UNLOCK;
    if (clipboard_atom == None) {
        if (!quiet) rfbLog("could not find atom CLIPBOARD\n");
        watch_clipboard = 0;
        set_clipboard = 0;
    }
}

void initialize_selwin(void) {
    if (!dpy || selwin) return;
    X_LOCK;
    selwin = XCreateSimpleWindow(dpy, rootwin, 3, 2, 1, 1, 0, 0, 0);
    // Incremental (INCR) answers come as property changes of selwin; the
    // pump's property step takes the notices that nobody waits for.
    XSelectInput(dpy, selwin, PropertyChangeMask);
    X_UNLOCK;
    if (!quiet) rfbLog("created selwin: 0x%lx\n", selwin);
}

void selection_send(XEvent *ev) {
    const Atom sel = ev->xselection.selection;
    const bool is_primary = sel == XA_PRIMARY;
    if (is_primary ? !watch_primary : !watch_clipboard) return;
    if (debug_sel) {
        if (is_primary) {
            rfbLog("selection_send: event PRIMARY   prop: %d  requestor: 0x%x  atom: %d\n",
                   (int)ev->xselection.property, (unsigned)ev->xselection.requestor, (int)sel);
        } else {
            rfbLog("selection_send: event CLIPBOARD prop: %d  requestor: 0x%x atom: %d\n",
                   (int)ev->xselection.property, (unsigned)ev->xselection.requestor, (int)sel);
        }
    }
    char *buf = is_primary ? primary_str : clipboard_str;
    int *sent_len = is_primary ? &primary_len : &clipboard_len;
    std::string &last = is_primary ? last_primary : last_clipboard;
    bool overflow = false;
    Atom type = None;
    const char *dbg = debug_sel ? "selection_send" : nullptr;
    const unsigned long since = NextRequest(dpy);
    int len = read_prop_pieces(selwin, ev->xselection.property, True, buf, &overflow, dbg, &type);
    const Atom incr = XInternAtom(dpy, "INCR", True);
    if (incr != None && type == incr) len = read_incr(ev->xselection.property, buf, &overflow, &type, since, dbg);
    if (!text_type(type)) {
        if (debug_sel) rfbLog("selection_send: not text (type %d), ignored.\n", (int)type);
        memcpy(buf, last.data(), last.size());
        buf[last.size()] = '\0';
        return;
    }
    const bool utf8 = type == utf8_atom();
    if (overflow) {
        if (truncate_count % 5 == 0) {
            rfbLog("warning: truncating large PRIMARY/CLIPBOARD selection > %d bytes.\n", SEL_MAX);
        }
        truncate_count++;
    } else {
        truncate_count = 0;
    }
    if (debug_sel) rfbLog("selection_send:  %s '%s'\n", is_primary ? "PRIMARY  " : "CLIPBOARD", buf);

    const bool changed = !first_text_handled || last.size() != (size_t)len || memcmp(last.data(), buf, (size_t)len);
    first_text_handled = true;
    if (!changed) {
        if (debug_sel) rfbLog("selection_send:  no change.\n");
        return;
    }
    // Text that cannot go out yet is not recorded as seen: the next poll
    // brings it again and it is sent once nothing holds it back.
    if (len != 0 && (!all_clients_initialized() || unixpw_in_progress)) {
        const size_t h = std::hash<std::string_view>{}(std::string_view(buf, (size_t)len));
        size_t &held_back = is_primary ? held_primary : held_clipboard;
        if (!unixpw_in_progress && held_back != h) rfbLog("selection_send: no send: uninitialized clients\n");
        held_back = h;
        return;
    }
    (is_primary ? held_primary : held_clipboard) = 0;
    last.assign(buf, (size_t)len);
    (is_primary ? primary_utf8 : clipboard_utf8) = utf8;
    if (len == 0) return;
    *sent_len = len;
    send_to_viewers("selection_send", buf, len, utf8);
}

void cutbuffer_send(void) {
    bool overflow = false;
    Atom type = None;
    std::string old(cutbuffer_str, (size_t)cutbuffer_len);
    const int len =
        read_prop_pieces(RootWindow(dpy, scr), XA_CUT_BUFFER0, False, cutbuffer_str, &overflow, nullptr, &type);
    if (type != None && !text_type(type)) {
        if (debug_sel) rfbLog("cutbuffer_send: not text (type %d), ignored.\n", (int)type);
        memcpy(cutbuffer_str, old.data(), old.size() + 1);
        return;
    }
    if (overflow) rfbLog("warning: truncating large CUT_BUFFER0 selection > %d bytes.\n", SEL_MAX);
    if (debug_sel) rfbLog("cutbuffer_send: '%s'\n", cutbuffer_str);
    if (!all_clients_initialized()) {
        rfbLog("cutbuffer_send: no send: uninitialized clients\n");
        return;
    }
    if (unixpw_in_progress) return;
    cutbuffer_len = len;
    send_to_viewers("cutbuffer_send", cutbuffer_str, len, false);
}

// Text targets we can answer; anything else (images, files) is refused.
static int text_target(Atom target) {
    if (target == None) return 0;  // an atom that is not interned looks up as None
    if (target == XA_STRING) return 1;
    if (target == XInternAtom(dpy, "TEXT", True)) return 1;
    if (target == XInternAtom(dpy, "UTF8_STRING", True)) return 2;
    return 0;
}

void selection_request(XEvent *ev, const char *type) {
    static double last_check = 0.0;
    static bool sync_mode = getenv("TAMREL_SENDEVENT_SYNC") != nullptr;
    if (!dpy) return;
    XSelectionRequestEvent *req = &ev->xselectionrequest;
    const char *kept = !strcmp(type, "PRIMARY") ? xcut_str_primary : xcut_str_clipboard;
    const std::string utf8 = kept ? kept : "";
    const std::string latin1 = utf8_to_latin1(utf8.data(), (int)utf8.size());
    const int len = (int)latin1.size();
    if (debug_sel) {
        rfbLog("%s\trequest event:   owner=0x%x requestor=0x%x sel=%03d targ=%d prop=%d\n", type,
               (unsigned)req->owner, (unsigned)req->requestor, (int)req->selection, (int)req->target,
               (int)req->property);
    }
    XEvent notify;
    memset(&notify, 0, sizeof(notify));
    notify.xselection.type = SelectionNotify;
    notify.xselection.display = req->display;
    notify.xselection.requestor = req->requestor;
    notify.xselection.selection = req->selection;
    notify.xselection.target = req->target;
    notify.xselection.time = req->time;
    const Atom prop = req->property != None ? req->property : req->target;
    notify.xselection.property = prop;

    trapped_xerror = 0;
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    const Atom length_atom = XInternAtom(dpy, "LENGTH", True);
    const Atom targets_atom = XInternAtom(dpy, "TARGETS", False);
    int kind = 0;
    if (length_atom != None && req->target == length_atom) {
        long n = len;
        const int rc = XChangeProperty(dpy, req->requestor, prop, length_atom, 32, PropModeReplace,
                                       (unsigned char *)&n, 1);
        if (debug_sel) rfbLog("LENGTH: XChangeProperty() -> %d\n", rc);
    } else if (req->target == targets_atom) {
        // UTF8_STRING too: programs that pick from this list would otherwise
        // take STRING and lose what Latin-1 cannot hold.
        long targets[3] = {(long)targets_atom, (long)XA_STRING, (long)utf8_atom()};
        const int rc = XChangeProperty(dpy, req->requestor, prop, targets_atom, 32, PropModeReplace,
                                       (unsigned char *)targets, 3);
        if (debug_sel) rfbLog("TARGETS: XChangeProperty() -> %d -- sz1: %d  sz2: %d\n", rc, 8, 3);
    } else if ((kind = text_target(req->target)) != 0) {
        const std::string &data = kind == 2 ? utf8 : latin1;
        const int rc = XChangeProperty(dpy, req->requestor, prop, req->target, 8, PropModeReplace,
                                       (const unsigned char *)data.data(), (int)data.size());
        if (debug_sel) rfbLog("DATA: XChangeProperty() -> %d\n", rc);
    } else {
        // A target we cannot produce: refuse instead of mislabelling text.
        notify.xselection.property = None;
        if (debug_sel) rfbLog("selection_request: refusing target %d\n", (int)req->target);
    }

    // The requestor may be gone or may have named a bad property: its errors
    // must arrive while the trap is in place, not later at the fatal handler.
    XSync(dpy, False);
    if (trapped_xerror) {
        rfbLog("selection_request: ignored XError while sending %s selection to 0x%x.\n", type,
               (unsigned)req->requestor);
        sync_mode = true;
    } else {
        bool send = true;
        if (dnow() > last_check + 0.2) {
            last_check = dnow();
            XFlush(dpy);
            if (!valid_window(req->requestor, nullptr, 1)) {
                if (debug_sel) rfbLog("selection_request: not a valid window: 0x%x\n", (unsigned)req->requestor);
                send = false;
                sync_mode = true;
                usleep(10 * 1000);
            }
        }
        if (send) {
            const Status rc = XSendEvent(dpy, req->requestor, False, 0, &notify);
            if (debug_sel) rfbLog("XSendEvent() -> %d\n", (int)rc);
        }
        if (sync_mode) usleep(10 * 1000);
        XSync(dpy, False);
    }
    XSetErrorHandler(old);
    trapped_xerror = 0;
}

void selection_after_connect(void) {
    if (sel_sent_once || !client_count) return;
    if (time(nullptr) <= last_client + sel_waittime) return;
    if (watch_selection && XGetSelectionOwner(dpy, XA_PRIMARY) == None) cutbuffer_send();
    sel_sent_once = 1;
}

void cutbuffer_changed(void) {
    if (client_count && watch_selection && !set_cutbuffer) {
        cutbuffer_send();
        sel_sent_once = 1;
    }
    set_cutbuffer = 0;
}

void selection_events(void) {
    // Unwatched selections are still set from viewers: requests for them and
    // their loss are handled below either way.
    const bool watched = watch_primary || watch_clipboard;
    XEvent ev;
    if (watched && check_queued_event(dpy, SelectionNotify, &ev)) {
        const XSelectionEvent &s = ev.xselection;
        const bool text = s.target == XA_STRING || s.target == utf8_atom();
        const bool ours = selwin && s.requestor == selwin && text &&
                          (s.selection == XA_PRIMARY || (clipboard_atom != None && s.selection == clipboard_atom));
        if (ours && s.property == None && s.target != XA_STRING) {
            // An owner without UTF8_STRING: ask it for STRING from now on, at once.
            Window &refused = s.selection == XA_PRIMARY ? primary_no_utf8 : clipboard_no_utf8;
            refused = XGetSelectionOwner(dpy, s.selection);
            XConvertSelection(dpy, s.selection, XA_STRING, XA_STRING, selwin, CurrentTime);
        } else if (ours && s.property != None && (sel_sent_once || time(nullptr) > last_client + sel_waittime)) {
            selection_send(&ev);
        }
    }

    if (watched && client_count) {
        const bool both = watch_primary && watch_clipboard;
        const double interval = both && !own_primary && !own_clipboard ? 0.6 : 1.0;
        if (dnow() > last_sel_request + interval) {
            Atom which;
            if (!both) which = watch_primary ? XA_PRIMARY : clipboard_atom;
            else if (own_primary) which = clipboard_atom;
            else if (own_clipboard) which = XA_PRIMARY;
            else which = (sel_request_count++ % 3 == 0) ? clipboard_atom : XA_PRIMARY;
            const bool owned = which == XA_PRIMARY ? own_primary : own_clipboard;
            const Window owner = which != None ? XGetSelectionOwner(dpy, which) : None;
            if (which != None && !owned && selwin && owner != None && owner != selwin) {
                const Window refused = which == XA_PRIMARY ? primary_no_utf8 : clipboard_no_utf8;
                XConvertSelection(dpy, which, owner == refused ? XA_STRING : utf8_atom(), XA_STRING, selwin,
                                  CurrentTime);
                if (debug_sel) rfbLog("request %s\n", which == XA_PRIMARY ? "PRIMARY" : "CLIPBOARD");
            }
            last_sel_request = dnow();
        }
    }

    if (!own_primary && !own_clipboard) return;
    trapped_xerror = 0;
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    if (check_queued_event(dpy, SelectionRequest, &ev)) {
        const Atom s = ev.xselectionrequest.selection;
        if (s == XA_PRIMARY && own_primary) selection_request(&ev, "PRIMARY");
        else if (clipboard_atom != None && s == clipboard_atom && own_clipboard) selection_request(&ev, "CLIPBOARD");
    }
    if (check_queued_event(dpy, SelectionClear, &ev)) {
        const Atom s = ev.xselectionclear.selection;
        if (s == XA_PRIMARY && own_primary) {
            own_primary = 0;
            free(xcut_str_primary);
            xcut_str_primary = nullptr;
            if (debug_sel) rfbLog("Released PRIMARY.\n");
        } else if (clipboard_atom != None && s == clipboard_atom && own_clipboard) {
            own_clipboard = 0;
            free(xcut_str_clipboard);
            xcut_str_clipboard = nullptr;
            if (debug_sel) rfbLog("Released CLIPBOARD.\n");
        }
    }
    XSetErrorHandler(old);
    trapped_xerror = 0;
}

void resend_selection(const char *type) {
    if (raw_fb && !dpy) return;
    if (unixpw_in_progress || !screen) return;
    if (!all_clients_initialized()) {
        rfbLog("selection_send: no send: uninitialized clients\n");
        return;
    }
    char empty[1] = {0};
    if (!strcmp(type, "cutbuffer")) send_to_viewers("selection_send", cutbuffer_str, cutbuffer_len, false);
    else if (!strcmp(type, "clipboard")) send_to_viewers("selection_send", clipboard_str, clipboard_len, clipboard_utf8);
    else if (!strcmp(type, "primary")) send_to_viewers("selection_send", primary_str, primary_len, primary_utf8);
    else send_to_viewers("selection_send", empty, 0, false);
}
