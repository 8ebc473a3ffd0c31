/*
 * Takes in requests from outside the VNC connections: a connect file, two root-window properties
 * and the sockets of control panels. File and property requests pass through the single pointer
 * client_connect, and send_client_connect hands them to the command interpreter or to
 * reverse_connect. The property readers only fill two buffers, which check_connect_inputs empties
 * later. Panel sockets go their own way: check_gui_inputs cuts their input into lines, runs each
 * request and writes the answer back on the same socket. Both check functions do nothing while
 * unixpw_in_progress is set, and request text is wiped after use because it may hold a password.
 */
#include "channels.h"

#include "cleanup.h"

#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xatom.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connections.h"
#include "gui.h"
#include "inet.h"
#include "options.h"
#include "remote.h"
#include "reverse.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "util.h"

// Filled by read_vnc_connect_prop and emptied by check_connect_inputs; an empty string means no
// request. The extra byte holds the terminator of a text of full length, as in the buffer below.
char vnc_connect_str[16384 + 1];
Atom vnc_connect_prop = None;
char tamrel_remote_str[65536 + 1];
Atom tamrel_remote_prop = None;

// When each panel socket was opened, and what of its last read had no line
// end yet (joined to the next read so that a request is never cut in two).
static time_t icon_mode_sock_time[16];
static std::string icon_mode_pending[16];

static int begins(const char *s, const char *p) { return s && !strncmp(s, p, strlen(p)); }

// Text for the log: "cmd=passwd:abc" is shown as "*", and null as an empty string. Anything else
// is returned as the same pointer, not a copy, so it is valid only as long as the argument.
const char *masked_request(const char *text) {
    if (text && strstr(text, "cmd=") && strstr(text, "passwd")) return "*";
    return text ? text : "";
}

// ---------------------------------------------------------------------------
// The dispatcher.

void send_client_connect(void) {
    // Consumes client_connect, which must come from malloc or strdup. A reply (ans=, aro=, ack=)
    // is dropped, since treating it as a host would start a connection to it.
    if (!client_connect) return;
    char *text = client_connect;
    if (begins(text, "cmd=") || begins(text, "qry=")) {
        // The answer is freed unread, as these sources have no socket to send it back on.
        char *res = process_remote_cmd(text, 0);
        free(res);
    } else if (begins(text, "ans=") || begins(text, "aro=") || begins(text, "ack=")) {
        // A reply, most often our own read back from the property.
    } else {
        reverse_connect(text);
    }
    // reverse_connect or the interpreter may have put a new request here.
    if (client_connect == text) client_connect = nullptr;
    // Wiped and freed only now, because the calls above worked on this very buffer.
    strzero(text);
    free(text);
}

// The sources share one pointer, so each request is dispatched before the next source is looked
// at. A request already waiting goes first, then the file, VNC_CONNECT and TAMREL_REMOTE.
void check_connect_inputs(void) {
    // Nothing is lost by returning here: the file and both buffers keep their requests for a later
    // call.
    if (unixpw_in_progress) return;
    send_client_connect();
    if (client_connect_file) {
        check_connect_file(client_connect_file);
        send_client_connect();
    }
    if (vnc_connect && vnc_connect_str[0]) {
        client_connect = strdup(vnc_connect_str);
        // Emptied before the dispatch, so that one property change is acted on once.
        strzero(vnc_connect_str);
        send_client_connect();
    }
    if (vnc_connect && tamrel_remote_str[0]) {
        client_connect = strdup(tamrel_remote_str);
        strzero(tamrel_remote_str);
        send_client_connect();
    }
}

// ---------------------------------------------------------------------------
// The connect file.

void take_connect_file_line(const char *line) {
    // Only the first word of the line counts: "host1 host2" gives "host1", and a blank line gives
    // no request. The width 16383 leaves room for the terminator.
    char word[16384];
    if (sscanf(line, "%16383s", word) != 1) return;
    const char *shown = masked_request(word);
    if (strlen(shown) <= 38) {
        rfbLog("read connect file: %s\n", shown);
    } else {
        rfbLog("read connect file: %.38s ...\n", shown);
    }
    // A cmd=stop found while dnowx() is below 3.0 is taken as left over in the file and dropped,
    // as it would end the program right away.
    if (!strcmp(word, "cmd=stop") && dnowx() < 3.0) {
        rfbLog("ignoring stale cmd=stop\n");
    } else {
        // A request not yet dispatched is replaced by the newer one.
        free(client_connect);
        client_connect = strdup(word);
    }
    strzero(word);
}

// Limits how often the file is read. Normally the first call only starts the clock, and reads
// follow at least 0.5 seconds apart. With TAMREL_APPSHARE_ACTIVE set the clock counts from 0
// instead and the gap is 0.25 seconds.
void check_connect_file(char *file) {
    static double last_time = 0.0, period = 0.5;
    static int first = 1;
    if (!file) return;
    double now = dnow();
    if (first) {
        if (getenv("TAMREL_APPSHARE_ACTIVE")) {
            period = 0.25;
            last_time = 0.0;
        } else {
            last_time = now;
        }
        first = 0;
    }
    if (now - last_time < period) return;
    last_time = now;
    read_connect_file(file);
}

// Takes the first line as the request and then empties the file, which drops any further lines.
void read_connect_file(const char *file) {
    static int truncate_ok = 1, warn_open = 1;
    // After a failed truncation the old request is still in the file and would run again at every
    // check, so reading pauses until the file is writable.
    if (!truncate_ok) {
        if (access(file, W_OK) != 0) return;
        truncate_ok = 1;
    }
    struct stat sb;
    // A missing file does not return here but goes on to fopen, whose failure is logged once.
    if (stat(file, &sb) == 0 && sb.st_size == 0) return;

    FILE *in = fopen(file, "r");
    if (!in) {
        if (warn_open) {
            rfbLog("check_connect_file: fopen failure: %s\n", file);
            rfbLogPerror("fopen");
            warn_open = 0;
        }
        return;
    }
    static char line[16384];
    line[0] = '\0';
    if (fgets(line, sizeof(line), in)) take_connect_file_line(line);
    strzero(line);
    fclose(in);

    // Opening for writing is what empties the file and marks the request as taken.
    FILE *out = fopen(file, "w");
    if (!out) {
        rfbLog("check_connect_file: could not truncate %s, disabling checking.\n", file);
        truncate_ok = 0;
        return;
    }
    fclose(out);
}

// ---------------------------------------------------------------------------
// Root-window properties.

// Reads the whole property in chunks into buf (limit bytes at most).
static void read_root_prop(Atom atom, char *buf, size_t limit, long chunk_units, const char *name, bool warn) {
    // Counts the bytes stored so far and also gives the next offset, which the X protocol wants in
    // units of 4 bytes. A chunk of 1024 units is 4096 bytes, so only the last chunk can end off
    // such a boundary.
    size_t have = 0;
    buf[0] = '\0';
    // A value replaced between two chunks would read as a mix of both: each
    // chunk must agree with the first on the whole length, else read anew.
    // A shorter new value makes the next offset an error (BadValue): trapped.
    unsigned long total = 0;
    // Shared by both reasons to start over. After five restarts the chunks are taken as they come,
    // so a property that keeps changing cannot hold the loop forever.
    int restarts = 0;
    XErrorHandler old_handler = XSetErrorHandler(trap_xerror);
    for (;;) {
        Atom type;
        int format;
        unsigned long nitems = 0, after = 0;
        unsigned char *data = nullptr;
        trapped_xerror = 0;
        if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), atom, (long)(have / 4), chunk_units, False,
                               AnyPropertyType, &type, &format, &nitems, &after, &data) != Success) {
            // A failure after the first chunk means the value probably shrank, so it is read anew;
            // a failure on the first chunk gives up with an empty buffer.
            if (have > 0 && restarts < 5) {
                restarts++;
                have = 0;
                buf[0] = '\0';
                continue;
            }
            break;
        }
        if (!data) break;
        size_t n = nitems * (size_t)(format / 8);
        if (have == 0) {
            // For 10000 bytes in chunks of 4096 the first gives 4096 + 5904 = 10000. The second
            // must agree: 4096 stored + 4096 read + 1808 left = 10000.
            total = n + after;
        } else if (have + n + after != total && restarts < 5) {
            XFree(data);
            restarts++;
            have = 0;
            buf[0] = '\0';
            continue;
        }
        // A chunk that does not fit is dropped whole, and the earlier ones stay. With a limit of
        // 16384 and chunks of 4096, a property of 20000 bytes leaves its first 16384.
        if (have + n > limit) {
            if (warn) rfbLog("warning: truncating large %s string > %d bytes.\n", name, (int)limit);
            XFree(data);
            break;
        }
        memcpy(buf + have, data, n);
        have += n;
        buf[have] = '\0';
        XFree(data);
        // An empty chunk ends the loop as well, since the offset would no longer advance.
        if (after == 0 || n == 0) break;
    }
    // Every way out of the loop is a break that leads here, so the previous error handler is
    // always put back.
    trapped_xerror = 0;
    XSetErrorHandler(old_handler);
}

void read_vnc_connect_prop(int nomsg) {
    // Cleared before any test, so an unset property or a closed display cannot leave an old
    // request behind.
    vnc_connect_str[0] = '\0';
    if (!vnc_connect || vnc_connect_prop == None || !dpy) return;
    read_root_prop(vnc_connect_prop, vnc_connect_str, 16384, 1024, "VNC_CONNECT", !nomsg);
    if (!nomsg && vnc_connect_str[0]) rfbLog("read VNC_CONNECT: %s\n", masked_request(vnc_connect_str));
}

void read_tamrel_remote_prop(int nomsg) {
    tamrel_remote_str[0] = '\0';
    if (!vnc_connect || tamrel_remote_prop == None || !dpy) return;
    // A remote-control client reads its own request back many times: it warns
    // once itself.
    read_root_prop(tamrel_remote_prop, tamrel_remote_str, 65536, 4096, "TAMREL_REMOTE", !nomsg);
    const char *s = tamrel_remote_str;
    if (nomsg || !s[0]) return;
    // These texts are only kept out of the log: bulk queries and their answers, acknowledgements
    // and, when quiet, pings. The buffer still holds them for check_connect_inputs.
    if (strstr(s, "ans=stop:N/A,ans=quit:N/A,ans=") || strstr(s, "qry=stop,quit,exit") || begins(s, "ack=") ||
        (quiet && begins(s, "qry=ping"))) {
        return;
    }
    const char *shown = masked_request(s);
    if (strlen(shown) <= 36) rfbLog("read TAMREL_REMOTE: %s\n", shown);
    else rfbLog("read TAMREL_REMOTE: %.36s ...\n", shown);
}

// The length leaves out the terminator, which read_root_prop adds again. The change is only queued
// by Xlib, so others see it after the next flush.
static void set_root_prop(Atom atom, char *str) {
    if (atom == None || !dpy || !str) return;
    XChangeProperty(dpy, DefaultRootWindow(dpy), atom, XA_STRING, 8, PropModeReplace, (unsigned char *)str,
                    (int)strlen(str));
}

void set_tamrel_remote_prop(char *str) { set_root_prop(tamrel_remote_prop, str); }
void set_vnc_connect_prop(char *str) { set_root_prop(vnc_connect_prop, str); }

// ---------------------------------------------------------------------------
// Control-panel sockets.

static void close_panel_slot(int i) {
    // Socket, time and pending text are reset together; a leftover half line would otherwise be
    // joined to the first input of the next panel in this slot.
    if (icon_mode_socks[i] >= 0) close(icon_mode_socks[i]);
    icon_mode_socks[i] = -1;
    icon_mode_sock_time[i] = 0;
    icon_mode_pending[i].clear();
}

// Writes all of the text or returns 0. One write may take only a part, so the rest is sent in
// further rounds, and an interrupted call is repeated. The caller supplies the line end.
static int write_line(int sock, const std::string &line) {
    const char *p = line.data();
    size_t n = line.size();
    while (n > 0) {
        ssize_t w = write(sock, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

void start_client_info_sock(char *host_port_cookie) {
    if (!host_port_cookie) return;
    int slot = -1;
    for (int i = 0; i < 16; i++) {
        if (icon_mode_socks[i] < 0) {
            slot = i;
            break;
        }
    }
    // With all 16 slots in use, the panel opened longest ago has to give way.
    if (slot < 0) {
        slot = 0;
        for (int i = 1; i < 16; i++) {
            if (icon_mode_sock_time[i] < icon_mode_sock_time[slot]) slot = i;
        }
    }
    std::vector<std::string> fields;
    std::string cur;
    // Splits "host:port:cookie" at the colons. Empty fields are skipped, so "a::5:c" gives a, 5
    // and c. The loop also visits the terminator, because that is where the last field is stored.
    for (const char *p = host_port_cookie;; p++) {
        if (!*p || *p == ':') {
            if (!cur.empty()) fields.push_back(cur);
            cur.clear();
            if (!*p) break;
        } else {
            cur += *p;
        }
    }
    // atoi gives 0 for text that is not a number, which the next test rejects along with a missing
    // field.
    int port = fields.size() >= 3 ? atoi(fields[1].c_str()) : 0;
    if (fields.size() < 3 || port <= 0) {
        rfbLog("malformed client_info_sock: %s\n", host_port_cookie);
        return;
    }
    std::string host = fields[0];
    int sock = connect_tcp((char *)host.c_str(), port);
    // One more try after 0.2 seconds helps a panel that is not listening yet.
    if (sock < 0) {
        usleep(200 * 1000);
        sock = connect_tcp((char *)host.c_str(), port);
    }
    if (sock < 0) {
        rfbLog("failed client_info_sock: %s:%d\n", host.c_str(), port);
        return;
    }
    // The old panel is closed only once the new connection stands, so a failed request costs
    // nobody a slot.
    close_panel_slot(slot);
    icon_mode_socks[slot] = sock;
    icon_mode_sock_time[slot] = time(nullptr);
    char *list = list_clients();
    std::string greeting = "COOKIE:" + fields[2] + "\nnone\nnone\n" + (list ? list : "") + "\n";
    free(list);
    // The result is not needed: a broken socket is noticed, and its slot freed, at the next write
    // in send_client_info or read in check_gui_inputs.
    write_line(sock, greeting);
    rfbLog("client_info_sock to: %s:%d\n", host.c_str(), port);
}

void send_client_info(char *str) {
    if (!str || !*str) return;
    std::string line = std::string(str) + "\n";
    if (icon_mode_fh) {
        fputs(line.c_str(), icon_mode_fh);
        // Without the flush the line could sit in the stdio buffer and reach the panel late.
        fflush(icon_mode_fh);
    }
    for (int i = 0; i < 16; i++) {
        if (icon_mode_socks[i] < 0) continue;
        if (!write_line(icon_mode_socks[i], line)) close_panel_slot(i);
    }
}

// Removes the complete lines from pending and leaves the unfinished rest. From "cmd=a\r\nqry=b" it
// returns "cmd=a" and keeps "qry=b"; the \n right after the \r yields no empty line.
std::vector<std::string> take_panel_lines(std::string &pending) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < pending.size(); i++) {
        if (pending[i] != '\r' && pending[i] != '\n') continue;
        if (i > start) lines.push_back(pending.substr(start, i - start));
        start = i + 1;
    }
    pending.erase(0, start);
    return lines;
}

void check_gui_inputs(void) {
    if (unixpw_in_progress) return;
    fd_set fds;
    FD_ZERO(&fds);
    int nmax = -1;
    for (int s : icon_mode_socks) {
        // FD_SET with a descriptor of FD_SETSIZE or more would write outside the set, so such a
        // socket is not watched.
        if (s < 0 || s >= FD_SETSIZE) continue;
        FD_SET(s, &fds);
        if (s > nmax) nmax = s;
    }
    if (nmax < 0) return;
    // A zero timeout makes select a mere look, so the caller is not held up when no panel has sent
    // anything.
    struct timeval tv = {0, 0};
    if (select(nmax + 1, &fds, nullptr, nullptr, &tv) <= 0) return;

    static char buf[65536 + 1];
    for (int i = 0; i < 16; i++) {
        int s = icon_mode_socks[i];
        if (s < 0 || s >= FD_SETSIZE || !FD_ISSET(s, &fds)) continue;
        ssize_t n = read(s, buf, 65536);
        // Zero means that the panel closed its end; this and an error both free the slot.
        if (n <= 0) {
            close_panel_slot(i);
            continue;
        }
        std::string &pending = icon_mode_pending[i];
        pending.append(buf, (size_t)n);
        memset(buf, 0, (size_t)n);
        std::vector<std::string> lines = take_panel_lines(pending);
        // Tested after the complete lines were taken out, so only an unfinished line is dropped
        // and the lines before it still run.
        if (pending.size() > 65536) {
            rfbLog("check_gui_inputs: dropping over-long line from control panel.\n");
            pending.clear();
        }
        for (std::string &line : lines) {
            // Lines of another kind get no answer at all, while each request gets one, in the
            // order sent.
            if (!begins(line.c_str(), "cmd=") && !begins(line.c_str(), "qry=")) continue;
            char *res = process_remote_cmd(line.data(), 1);
            std::string reply = std::string(res ? res : "") + "\n";
            free(res);
            // Once the panel is gone, its remaining lines are not run.
            if (!write_line(s, reply)) {
                close_panel_slot(i);
                break;
            }
        }
        // Wipes the lines that were skipped or not run as well as those that were.
        for (std::string &line : lines) strzero(line.data());
    }
}
