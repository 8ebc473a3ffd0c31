/*
 * Interprets remote-control requests and also acts as the client that sends them. A request enters
 * through process_remote_cmd, which checks whether remote control is allowed, breaks scripts and
 * comma lists into single requests that re-enter it through run_request, and passes each plain one
 * to rc_dispatch. Replies travel back as an allocated string or through deliver, over the same
 * connect file or X property that send_remote_cmd writes and polls. The rest serves the keyword
 * handlers: comma-list edits and closing and reopening the RFB and HTTP listeners, which share the
 * library's screen record, so its socket fields must be kept in step with the descriptors held
 * here.
 */
#include "remote.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <rfb/rfb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "channels.h"
#include "cleanup.h"
#include "connections.h"
#include "inet.h"
#include "options.h"
#include "remote_keywords.h"
#include "screen.h"
#include "sslhelper.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "util.h"
#include "xevents.h"
#include "xinerama.h"

char *query_result = nullptr;
int remote_direct = 0;
int rc_npieces = 0;
unsigned long tray_request = 0;
int tray_unembed = 0;

namespace {

// Leaves room for one joining comma and the terminating NUL: 65,534 + 1 + 1 = 65,536.
constexpr std::size_t rc_reply_max = 65534;  // longest joined answer (buffer of 65,536)
constexpr std::size_t rc_item_max = 1000;   // longest script / query item kept

bool begins(const char *s, const char *prefix) { return s && !strncmp(s, prefix, strlen(prefix)); }

std::string trim_left(const std::string &s) {
    std::size_t i = 0;
    while (i < s.size() && isspace((unsigned char)s[i])) i++;
    return s.substr(i);
}

std::string trim_right(std::string s) {
    while (!s.empty() && isspace((unsigned char)s.back())) s.pop_back();
    return s;
}

// Runs one request through the whole interpreter and returns its reply text
// ("" when there was none).
std::string run_request(const std::string &req, int stringonly) {
    // The interpreter takes a writable char pointer, so the request is copied into a
    // NUL-terminated buffer. Asking with stringonly 1 makes the reply an allocated string that
    // must be freed here; with 0 the interpreter delivers it and this returns "".
    std::vector<char> buf(req.begin(), req.end());
    buf.push_back('\0');
    char *res = process_remote_cmd(buf.data(), stringonly);
    std::string out = res ? res : "";
    free(res);
    return out;
}

// Delivers a reply where a stringonly-0 request expects it.
void deliver(const std::string &reply) {
    // The connect file takes precedence over the X property when both exist. If the file cannot be
    // opened, the reply is dropped without a log line.
    if (client_connect_file) {
        FILE *f = fopen(client_connect_file, "w");
        if (!f) return;
        fprintf(f, "%s\n", reply.c_str());
        fclose(f);
        usleep(20 * 1000);
    } else if (dpy) {
        std::vector<char> buf(reply.begin(), reply.end());
        buf.push_back('\0');
        X_LOCK;
        set_tamrel_remote_prop(buf.data());
        XFlush(dpy);
        X_UNLOCK;
    }
}

// Reads a script file: comments cut at "#", never more text than the
// file's size.  Returns false (after logging) when it cannot be read.
bool read_script_file(const char *path, std::string &out) {
    rfbLog("reading script from file '%s'\n", path);
    struct stat sb;
    if (stat(path, &sb) != 0) {
        rfbLogPerror("stat");
        return false;
    }
    FILE *f = fopen(path, "r");
    if (!f) {
        rfbLogPerror("fopen");
        return false;
    }
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        // The "#" becomes a newline and the text ends right after it, so "a;b # note" is kept as
        // "a;b " plus a newline. Only ";" separates items later on; the newline is just white
        // space to be trimmed.
        if (char *q = strchr(line, '#')) {
            *q++ = '\n';
            *q = '\0';
        }
        if (out.size() + strlen(line) > (std::size_t)sb.st_size) break;
        out += line;
    }
    fclose(f);
    return true;
}

// Takes either the script text itself or "file=" and a path. Items without a "cmd=" or "qry="
// prefix count as commands. An unreadable file or a script with no items runs nothing and sends no
// reply.
void run_script(const char *script) {
    std::string text;
    if (begins(script, "file=")) {
        if (!read_script_file(script + 5, text)) return;
    } else {
        text = script;
    }
    std::vector<std::string> items;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ';')) {
        item = trim_left(item);
        if (item.empty()) continue;
        std::string prefix = "cmd=";
        if (begins(item.c_str(), "cmd=") || begins(item.c_str(), "qry=")) {
            prefix = item.substr(0, 4);
            item = item.substr(4);
        }
        // The length limit applies to the part after the prefix, so cutting an overlong item can
        // never damage its "cmd=" or "qry=".
        item = trim_right(prefix + item.substr(0, rc_item_max));
        items.push_back(item);
    }
    // All items but the last run with stringonly 1 and their replies are thrown away; the last
    // runs with 0 and delivers its own. The waiting client therefore sees one answer for the whole
    // script, that of the final item.
    for (std::size_t i = 0; i < items.size(); i++) run_request(items[i], i + 1 < items.size() ? 1 : 0);
}

// Splits on commas and asks for each keyword separately, so "bpp,depth" becomes "qry=bpp" and
// "qry=depth". The pieces hold no comma, which keeps them from coming back here through the
// interpreter. rc_npieces is nonzero only while the pieces are answered; the pointer queries read
// it to decide whether to log.
std::string multi_query(const char *list) {
    std::vector<std::string> items;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) items.push_back("qry=" + item.substr(0, rc_item_max));
    }
    std::string reply;
    rc_npieces = (int)items.size();
    for (std::size_t i = 0; i < items.size(); i++) {
        std::string ans = run_request(items[i], 1);
        // An answer that would pass the limit is left out whole and ends the loop. What was
        // collected so far is still returned, including the comma added after the previous answer.
        if (reply.size() + ans.size() > rc_reply_max) {
            rfbLog("overflow in process_remote_cmd: %s -- %s\n", reply.c_str(), ans.c_str());
            break;
        }
        reply += ans;
        if (i + 1 < items.size()) reply += ",";
    }
    rc_npieces = 0;
    return reply;
}

// The request as the interpreter logs it: anything that may carry a session
// password (also a malformed request) is shown as "*".
const char *loggable(const char *req) { return strstr(req, "passwd") ? "*" : req; }

}  // namespace

// Script items and query pieces come through here again, so each passes these checks anew. A
// refused request returns null and delivers nothing, not even "ack=1". With query_default set, the
// first check lets requests through although remote commands are off.
char *process_remote_cmd(char *cmd, int stringonly) {
    if (!cmd) return nullptr;
    if (!query_default && !accept_remote_cmds) {
        rfbLog("remote commands disabled: %s\n", loggable(cmd));
        return nullptr;
    }
    if (unixpw_in_progress) {
        rfbLog("skip remote command: %s unixpw_in_progress.\n", loggable(cmd));
        return nullptr;
    }
    if (priv_remote && !remote_control_access_ok()) {
        rfbLog("** Disabling remote commands in -privremote mode.\n");
        accept_remote_cmds = 0;
        return nullptr;
    }

    std::string reply;
    bool joined = false;
    if (begins(cmd, "cmd=") && begins(cmd + 4, "script:")) {
        run_script(cmd + 11);
        return nullptr;
    }
    if (begins(cmd, "qry=") && strchr(cmd, ',')) {
        reply = multi_query(cmd + 4);
        joined = true;
    } else if (begins(cmd, "cmd=") || begins(cmd, "qry=")) {
        bool query = cmd[0] == 'q';
        std::string body = cmd + 4;
        // Lets "scale=3/4" stand for "scale:3/4". Only the first "=" changes, and only if the body
        // has no ":" at all, so an "=" inside the value of "word:a=b" survives.
        if (body.find(':') == std::string::npos) {
            std::size_t eq = body.find('=');
            if (eq != std::string::npos) body[eq] = ':';
        }
        if (body.empty()) {
            if (query) {
                reply = "ans=:N/A";
            } else {
                rfbLog("remote_cmd: empty command.\n");
            }
        } else {
            rc_dispatch(body.c_str(), query, reply);
        }
    } else {
        rfbLog("ignoring malformed command: %s\n", loggable(cmd));
    }

    // A command that produced no text, even an unknown or malformed one, is acknowledged, so a
    // waiting client does not run into its timeout. A joined query with no usable pieces, such as
    // "qry=,", stays empty instead.
    if (reply.empty() && !joined) reply = "ack=1";
    if (stringonly) return strdup(reply.c_str());
    deliver(reply);
    return nullptr;
}

// ---- the client ----

int send_remote_cmd(char *cmd, int query, int wait) {
    // The previous answer is dropped before anything can fail, so query_result is null after every
    // unsuccessful return.
    free(query_result);
    query_result = nullptr;
    const char *shown = masked_request(cmd);

    if (client_connect_file) {
        // If fopen creates the connect file, this mask gives access to its owner alone. The umask
        // belongs to the whole process and is put back at once.
        mode_t old = umask(077);
        FILE *f = fopen(client_connect_file, "w");
        umask(old);
        if (!f) {
            fprintf(stderr, "send_remote_cmd: could not open connect file \"%s\" for writing\n", client_connect_file);
            perror("fopen");
            return 1;
        }
        fprintf(stderr, ">>> sending remote command: \"%s\"\n  via connect file: %s\n", shown,
                client_connect_file);
        fprintf(f, "%s\n", cmd);
        fclose(f);
    } else {
        if (tamrel_remote_prop == None && dpy) initialize_tamrel_remote_prop();
        if (tamrel_remote_prop == None || !dpy) {
            fprintf(stderr, "send_remote_cmd: could not obtain TAMREL_REMOTE X property\n");
            return 1;
        }
        fprintf(stderr, ">>> sending remote command: \"%s\" via TAMREL_REMOTE X property.\n", shown);
        set_tamrel_remote_prop(cmd);
        XFlush(dpy);
    }
    // The channel gives back at most this much: a longer request is cut, and
    // what is read back of it is still the request, not an answer.
    const size_t channel_limit = client_connect_file ? 65535 : 65536;
    const std::string own = std::string(cmd).substr(0, channel_limit);
    if (strlen(cmd) > channel_limit) {
        fprintf(stderr, "warning: truncating large %s string > %d bytes.\n",
                client_connect_file ? "connect file" : "TAMREL_REMOTE", (int)channel_limit);
    }
    if (!query && !wait) return 0;

    // The first pause is 10 ms and later ones 25 ms, so 140 polls wait about 3.5 seconds, 40 about
    // 1 second and 400 about 10 seconds.
    int polls = 140;
    if (!strcmp(cmd, "cmd=stop")) {
        polls = 40;
    } else if (strstr(cmd, "script:") || strstr(cmd, "bcx_xattach:")) {
        polls = 400;
    }
    // The variable is in seconds and replaces every count chosen above: 2 gives 2000 / 25 = 80
    // polls. With 0 the loop never runs and the call goes straight to the error below.
    if (const char *t = getenv("TAMREL_SYNC_TIMEOUT")) polls = (int)(atof(t) * 1000.0 / 25.0);

    for (int i = 0; i < polls; i++) {
        usleep(i == 0 ? 10 * 1000 : 25 * 1000);
        std::string got;
        bool have = false;
        if (client_connect_file) {
            FILE *f = fopen(client_connect_file, "r");
            if (!f) {
                fprintf(stderr, "send_remote_cmd: could not open connect file \"%s\" for writing\n",
                        client_connect_file);
                perror("fopen");
                return 1;
            }
            std::vector<char> line(65536);
            if (fgets(line.data(), (int)line.size(), f)) {
                got = line.data();
                if (!got.empty() && got.back() == '\n') got.pop_back();
                have = !got.empty();  // an emptied file holds no reply yet
            }
            fclose(f);
        } else {
            read_tamrel_remote_prop(1);
            got = tamrel_remote_str;
            have = true;
        }
        // Request and reply share one channel, so a reply is recognised only by differing from
        // what was sent. Text equal to the request means the server has not answered yet.
        if (have && got != own) {
            query_result = strdup(got.c_str());
            fprintf(stdout, "%s\n", got.c_str());
            fflush(stdout);
            return 0;
        }
    }
    const char *where = client_connect_file ? client_connect_file : (dpy ? DisplayString(dpy) : "");
    fprintf(stderr, "error: could not connect to an tamrel server at %s  (rc=%d)\n", where, 1);
    return 1;
}

// A "DIRECT:" prefix on either argument makes both run in this process. Otherwise qdefault answers
// the query locally and ignores the command, and without it the requests go through the channel.
int do_remote_query(char *remote_cmd_in, char *query_cmd_in, int sync, int qdefault) {
    bool direct = false;
    std::string rcmd, qcmd;
    if (remote_cmd_in) {
        const char *t = remote_cmd_in;
        if (begins(t, "DIRECT:")) {
            t += 7;
            direct = true;
        }
        rcmd = std::string("cmd=") + t;
    }
    if (query_cmd_in) {
        const char *t = query_cmd_in;
        if (begins(t, "DIRECT:")) {
            t += 7;
            direct = true;
        }
        qcmd = std::string("qry=") + t;
    }

    auto run_local = [](const std::string &req) {
        std::string ans = run_request(req, 1);
        free(query_result);
        query_result = strdup(ans.c_str());
        fprintf(stdout, "%s\n", ans.c_str());
        fflush(stdout);
    };
    if (direct) {
        if (remote_cmd_in) run_local(rcmd);
        if (query_cmd_in) run_local(qcmd);
        return 0;
    }
    if (qdefault) {
        if (!query_cmd_in) return 1;
        run_local(qcmd);
        return 0;
    }

    std::vector<char> rbuf(rcmd.begin(), rcmd.end()), qbuf(qcmd.begin(), qcmd.end());
    rbuf.push_back('\0');
    qbuf.push_back('\0');
    if (remote_cmd_in && query_cmd_in) {
        // The command is sent with wait set whatever sync says. The query overwrites the same file
        // or property, so it must not go out before the command has been taken and answered.
        if (send_remote_cmd(rbuf.data(), 0, 1) != 0) return 1;
        return send_remote_cmd(qbuf.data(), 1, 1);
    }
    if (query_cmd_in) return send_remote_cmd(qbuf.data(), 1, 1);
    if (remote_cmd_in) return send_remote_cmd(rbuf.data(), 0, sync);
    return 1;
}

// ---- the -privremote access test ----

namespace {

// 0 when path is writable (or, with check_read, readable) by group/others.
int file_perms_ok(const char *path, bool check_read, const char *what_other_w, const char *what_group_w,
                  const char *what_other_r, const char *what_group_r) {
    // A file that cannot be examined passes. The tests run from write by others to read by group,
    // and the first hit is logged. The two read messages may be null only when check_read is
    // false, because a null message would count as a pass.
    struct stat sb;
    if (stat(path, &sb) != 0) return 1;
    const char *why = nullptr;
    if (sb.st_mode & S_IWOTH) {
        why = what_other_w;
    } else if (sb.st_mode & S_IWGRP) {
        why = what_group_w;
    } else if (check_read && (sb.st_mode & S_IROTH)) {
        why = what_other_r;
    } else if (check_read && (sb.st_mode & S_IRGRP)) {
        why = what_group_r;
    }
    if (!why) return 1;
    rfbLog("%s", why);
    rfbLog("   %s\n", path);
    return 0;
}

}  // namespace

// Returns 1 only if each test passes: the connect file's permissions, the authority file's
// permissions, host-based access and finally a trial connection. Without a display only the
// connect file matters.
int remote_control_access_ok(void) {
    if (client_connect_file &&
        !file_perms_ok(client_connect_file, false, "connect file is writable by others.\n",
                       "connect file is writable by group.\n", nullptr, nullptr)) {
        return 0;
    }
    if (!dpy) return 1;

    std::string xauth;
    if (const char *e = getenv("XAUTHORITY")) {
        xauth = e;
    } else if (const char *home = getenv("HOME")) {
        xauth = std::string(home) + "/.Xauthority";
    } else {
        rfbLog("cannot determine default XAUTHORITY.\n");
        return 0;
    }
    if (!file_perms_ok(xauth.c_str(), true, "XAUTHORITY is writable by others!!\n",
                       "XAUTHORITY is writable by group!!\n", "XAUTHORITY is readable by others.\n",
                       "XAUTHORITY is readable by group.\n")) {
        return 0;
    }

    int nhosts = 0;
    Bool enabled = True;
    X_LOCK;
    XHostAddress *hosts = XListHosts(dpy, &nhosts, &enabled);
    X_UNLOCK;
    if (!enabled) {
        rfbLog("X access control is disabled, X clients can\n");
        rfbLog("   connect from any host.  Run 'xhost -'\n");
        if (hosts) XFree(hosts);
        return 0;
    }
    // A single listed host is enough to refuse, since it may connect without a cookie. The loop
    // only logs the entries; those that are not IPv4 appear by their index.
    if (nhosts > 0) {
        rfbLog("The following hosts can connect w/o X11 auth:\n");
        for (int i = 0; i < nhosts; i++) {
            if (hosts[i].family == FamilyInternet && hosts[i].length == 4) {
                const unsigned char *a = (const unsigned char *)hosts[i].address;
                char addr[32];
                snprintf(addr, sizeof addr, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
                rfbLog("  %s/%s\n", addr, addr);
            } else {
                rfbLog("  unknown-%d\n", i);
            }
        }
        if (hosts) XFree(hosts);
        return 0;
    }
    if (hosts) XFree(hosts);

    const char *dname = DisplayString(dpy);
    // The value is copied because the setenv below may invalidate the pointer getenv returned.
    // XAUTHORITY then names a path meant not to exist, and a display that still opens needs no
    // authority file. The old value, or its absence, is restored before either return.
    char *saved = getenv("XAUTHORITY") ? strdup(getenv("XAUTHORITY")) : nullptr;
    setenv("XAUTHORITY", "/impossible/xauthfile", 1);
    fprintf(stderr, "\nChecking if display %s requires XAUTHORITY\n", dname);
    fprintf(stderr, "   -- (ignore any Xlib: errors that follow) --\n");
    Display *d2 = XOpenDisplay(dname);
    fprintf(stderr, "   -- (done checking) --\n\n");
    if (saved) {
        setenv("XAUTHORITY", saved, 1);
        free(saved);
    } else {
        unsetenv("XAUTHORITY");
    }
    if (d2) {
        rfbLog("XAUTHORITY is not required on display.\n");
        rfbLog("   %s\n", dname);
        XCloseDisplay(d2);
        return 0;
    }
    return 1;
}

// ---- list helpers ----

namespace {

std::vector<std::string> split_items(const char *list) {
    std::vector<std::string> out;
    if (!list) return out;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

char *join_items(const std::vector<std::string> &items) {
    std::string s;
    for (std::size_t i = 0; i < items.size(); i++) s += (i ? "," : "") + items[i];
    return strdup(s.c_str());
}

}  // namespace

// Returns a new string and leaves list to the caller. The first copy of item stays in place and
// later ones go, while repeats of other items remain: "a,b,a" plus "a" gives "a,b", and "a,,b"
// plus "c" gives "a,b,c".
char *add_item(char *list, const char *item) {
    if (!list || !*list) return strdup(item ? item : "");
    std::vector<std::string> out;
    bool seen = false;
    for (auto &it : split_items(list)) {
        if (item && it == item) {
            if (seen) continue;
            seen = true;
        }
        out.push_back(it);
    }
    if (!seen && item && *item) out.push_back(item);
    return join_items(out);
}

// Drops every copy of item: "a,b,a" without "a" is "b". Removing the last item yields an allocated
// empty string, not null.
char *delete_item(char *list, const char *item) {
    std::vector<std::string> out;
    for (auto &it : split_items(list)) {
        if (!item || it != item) out.push_back(it);
    }
    return join_items(out);
}

// ---- framebuffer helpers of the keywords ----

void check_black_fb(void) {
    // Called before a change of framebuffer size. If some clients cannot follow a size change, the
    // two counts differ and a black screen is pushed while the old framebuffer is still in place.
    if (!screen) return;
    int n = new_fb_size_clients(screen);
    if (n != client_count) {
        rfbLog("trying to send a black fb for non-newfbsize clients %d != %d\n", client_count, n);
        push_black_screen(4);
    }
}

void if_8bpp_do_new_fb(void) {
    if (bpp == 8) {
        do_new_fb(0);
    } else {
        rfbLog("  bpp(%d) is not 8bpp, not resetting fb\n", bpp);
    }
}

// ---- listener reset and HTTP applet service ----

namespace {

bool ipv4_fails(const char *who) {
    if (!getenv("IPV4_FAILS")) return false;
    rfbLog("TESTING: IPV4_FAILS for %s()\n", who);
    return true;
}

// Stores -1 after closing, so a second call on the same field does nothing and cannot close a
// descriptor number that has since been reused.
void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The library's HTTP check tests its IPv6 listening socket with FD_ISSET
// even when it is -1, which a fortified C library turns into an abort.
// While the service runs it is pointed at a real socket: ours, else the
// IPv4 one (the library then simply accepts there).
void sync_http6_sock(void) {
    if (!screen) return;
    // The screen field only borrows a descriptor owned elsewhere. Paths that close the owner set
    // it to -1 or run this again, and never close it through this field.
    if (ipv6_http_fd >= 0) {
        screen->httpListen6Sock = ipv6_http_fd;
    } else {
        screen->httpListen6Sock = screen->httpListenSock;
    }
}

// The program's IPv6 HTTP socket; loopback only with TAMREL_HTTP_LISTEN_LOCALHOST.
int listen6_http(int port) {
    // listen_str6 is swapped only for the duration of this one call, so that the RFB listener's
    // own use of listen6 keeps the configured address.
    char *save = listen_str6;
    if (getenv("TAMREL_HTTP_LISTEN_LOCALHOST")) listen_str6 = (char *)"localhost";
    int fd = listen6(port);
    listen_str6 = save;
    return fd;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Where the program was started from, as check_httpdir looks for it.
std::string program_path(void) {
    std::string name = program_name ? program_name : "";
    if (name.empty() || name[0] == '/') return name;
    char cwd[4096];
    // A relative name is tried under the current directory first, then its last component in each
    // PATH directory. With "bin/prog" started from /opt, that means /opt/bin/prog and then "prog"
    // along PATH. If nothing matches, the name comes back unchanged.
    if (getcwd(cwd, sizeof cwd)) {
        std::string p = std::string(cwd) + "/" + name;
        if (exists(p)) return p;
    }
    std::string base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    const char *path = getenv("PATH");
    std::stringstream ss(path ? path : "");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        std::string p = dir + "/" + base;
        if (exists(p)) return p;
    }
    return name;
}

bool take_httpdir(const std::string &dir) {
    if (!exists(dir)) return false;
    rfbLog("check_httpdir: guessed directory:\n");
    rfbLog("   %s\n", dir.c_str());
    free(http_dir);
    http_dir = strdup(dir.c_str());
    return true;
}

}  // namespace

// An http_dir that is already set is accepted without looking at the disk. Otherwise two
// directories relative to the program and then two fixed ones are tried, and the first that exists
// is stored in http_dir.
int check_httpdir(void) {
    if (http_dir && *http_dir) return 1;
    rfbLog("check_httpdir: trying to guess httpdir... %s\n", program_name ? program_name : "");
    std::string prog = program_path();
    std::size_t slash = prog.rfind('/');
    if (slash == std::string::npos) {
        rfbLog("check_httpdir: bad program path: %s\n", prog.c_str());
        rfbLog("check_httpdir: *HTTP disabled*  Use -httpdir path\n");
        return 0;
    }
    std::string dir = prog.substr(0, slash);
    // With enc_str set, the "/ssl" classes are used only when both use_stunnel and http_ssl are
    // on; without it, any one of the three SSL settings is enough. A program in /opt/t/bin then
    // tries /opt/t/bin/../share/tamrel/classes/ssl first.
    bool want_ssl = (use_stunnel && http_ssl) || (!enc_str && (use_stunnel || use_openssl || http_ssl));
    const char *sub = want_ssl ? "/ssl" : "";
    std::string last;
    for (const char *rel : {"/../share/tamrel/classes", "/../classes"}) {
        last = dir + rel + sub;
        if (take_httpdir(last)) return 1;
    }
    for (const char *fixed : {"/usr/local/share/tamrel/classes", "/usr/share/tamrel/classes"}) {
        if (take_httpdir(std::string(fixed) + sub)) return 1;
    }
    rfbLog("check_httpdir: bad guess:\n");
    rfbLog("   %s\n", last.c_str());
    rfbLog("check_httpdir: *HTTP disabled*  Use -httpdir path\n");
    return 0;
}

void rfb_http_init_sockets(void) {
    if (!screen) return;
    // The RFB listener uses the same listenInterface field, so a loopback override for HTTP must
    // be undone before returning.
    in_addr_t save = screen->listenInterface;
    if (getenv("TAMREL_HTTP_LISTEN_LOCALHOST")) {
        rfbLog("http_connections: HTTP listen on localhost only. (not HTTPS)\n");
        screen->listenInterface = htonl(INADDR_LOOPBACK);
    }
    // The library's own rfbHttpInitSockets, less the IPv6 socket it would
    // open beside ours; a port outside 1-65535 is never handed to bind,
    // which would truncate it or let the system pick one.
    if (!screen->httpInitDone && screen->httpDir && screen->httpListenSock < 0) {
        screen->httpInitDone = TRUE;
        // An unset port follows the RFB port: 5900 gives 5800. An RFB port of 0 gives -100, which
        // the range test below rejects, so no socket is opened.
        if (screen->httpPort == 0) screen->httpPort = screen->port - 100;
        if (screen->httpPort > 0 && screen->httpPort <= 65535) {
            screen->httpListenSock = rfbListenOnTCPPort(screen->httpPort, screen->listenInterface);
            if (screen->httpListenSock < 0) {
                rfbLogPerror("ListenOnTCPPort");
            } else {
                rfbLog("Listening for HTTP connections on TCP port %d\n", screen->httpPort);
            }
        }
    }
    if ((noipv4 || ipv4_fails("rfb_http_init_sockets")) && screen->httpListenSock >= 0) {
        close_fd(&screen->httpListenSock);
    }
    screen->listenInterface = save;
    cloexec_screen_sockets();
    sync_http6_sock();
}

// Turning the service off closes both listeners and clears httpDir, which other functions read as
// "service off". Turning it on needs a directory, and a port that cannot be opened on IPv4 ends
// the program unless IPv6 listening is enabled and succeeds.
void http_connections(int on) {
    if (!screen) return;
    if (!on) {
        rfbLog("http_connections: turning off http service.\n");
        close_fd(&screen->httpListenSock);
        // a half-served request would never be read again
        close_fd(&screen->httpSock);
        screen->httpDir = nullptr;
        close_fd(&ipv6_http_fd);
        screen->httpListen6Sock = -1;
        return;
    }
    rfbLog("http_connections: turning on http service.\n");
    if (inetd && use_openssl && screen->httpPort == 0) {
        int port = find_free_port(5800, 5850);
        if (port) screen->httpPort = port;
    }
    // rfb_http_init_sockets opens a socket only while this is FALSE, so it has to be cleared for
    // the service to start again.
    screen->httpInitDone = FALSE;
    if (!check_httpdir()) return;
    screen->httpDir = http_dir;
    rfb_http_init_sockets();
    int port = screen->httpPort;  // below 1 (the default under -rfbport 0): no HTTP port
    if (port > 0 && screen->httpListenSock < 0) {
        rfbLog("http_connections: failed to listen on http port: %d\n", port);
        if (!ipv6_listen) clean_up_exit(1);
        close_fd(&ipv6_http_fd);
        ipv6_http_fd = listen6_http(port);
        if (ipv6_http_fd < 0) clean_up_exit(1);
        rfbLog("http_connections: trying IPv6 only mode.\n");
    }
    if (ipv6_listen && port > 0) {
        // The fallback above may already have opened the IPv6 socket; a second one would leak the
        // first.
        if (ipv6_http_fd < 0) ipv6_http_fd = listen6_http(port);
        rfbLog("http_connections: Listening %s on IPv6 port %d (socket %d)\n",
               screen->httpListenSock >= 0 ? "also" : "only", port, ipv6_http_fd);
    }
    sync_http6_sock();
}

// An old_port of -1 means "reopen even if the port is the same": it gets past the unchanged test
// and is logged as the new port. All refusals come before screen->port is written, so a rejected
// port leaves the listeners alone.
void reset_rfbport(int old_port, int new_port) {
    if (inetd) {
        rfbLog("reset_rfbport: cannot set rfbport: %d in inetd.\n", new_port);
        return;
    }
    if (!screen) {
        rfbLog("reset_rfbport: no screen.\n");
        return;
    }
    if (new_port < 0 || new_port > 65535) {
        rfbLog("reset_rfbport: invalid rfbport: %d\n", new_port);
        return;
    }
    if (new_port == old_port) {
        rfbLog("reset_rfbport: unchanged rfbport: %d\n", new_port);
        return;
    }
    rfbLog("reset_rfbport: setting rfbport %d -> %d.\n", old_port == -1 ? new_port : old_port, new_port);
    screen->port = new_port;
    // In SSL mode the port belongs to the openssl sockets, so they are reopened and the plain
    // listener code below is skipped.
    if (use_openssl) {
        openssl_port(1);
        if (openssl_sock < 0 && openssl_sock6 < 0) {
            rfbLog("reset_rfbport: warning could not listen on port: %d\n", new_port);
        } else {
            set_vnc_desktop_name();
        }
        if (https_port_num >= 0) https_port(1);
        return;
    }
    if (screen->listenSock >= 0) {
        // The descriptor must leave the library's select set before it is closed. The close also
        // has to come before listen_tcp, because a forced reopen binds the very same port.
        FD_CLR(screen->listenSock, &screen->allFds);
        close_fd(&screen->listenSock);
    }
    if (!noipv4 && !ipv4_fails("reset_rfbport")) {
        // listen_tcp refuses port 0: -rfbport 0 means no TCP listener at all
        screen->listenSock = listen_tcp(new_port, screen->listenInterface, 0);
        if (screen->listenSock >= 0) {
            FD_SET(screen->listenSock, &screen->allFds);
            if (screen->listenSock > screen->maxFd) screen->maxFd = screen->listenSock;
        }
    }
    if (use_threads && started_rfbRunEventLoop && screen->pipe_notify_listener_thread[1] >= 0) {
        // the library's listener thread sleeps on the old socket; a byte on
        // its wake-up pipe makes it take the listening sockets afresh
        if (write(screen->pipe_notify_listener_thread[1], "", 1) != 1) rfbLogPerror("reset_rfbport: write");
    }
    close_fd(&ipv6_listen_fd);
    if (ipv6_listen && new_port > 0) {
        ipv6_listen_fd = listen6(new_port);
        rfbLog("reset_rfbport: ipv6_listen_fd: %d  port: %d\n", ipv6_listen_fd, new_port);
    }
    if (screen->listenSock < 0 && ipv6_listen_fd < 0) {
        if (new_port > 0) rfbLog("reset_rfbport: warning could not listen on port: %d\n", new_port);
    } else {
        set_vnc_desktop_name();
    }
}

// Does nothing while the service is off, which a null httpDir shows. An old_port of -1 forces a
// reopen on the same port, as in reset_rfbport.
void reset_httpport(int old_port, int new_port) {
    if (!screen || !screen->httpDir) return;
    if (inetd) {
        rfbLog("reset_httpport: cannot set httpport: %d in inetd.\n", new_port);
        return;
    }
    if (new_port < 0 || new_port > 65535) {
        rfbLog("reset_httpport: invalid httpport: %d\n", new_port);
        return;
    }
    if (new_port == old_port) {
        rfbLog("reset_httpport: unchanged httpport: %d\n", new_port);
        return;
    }
    close_fd(&screen->httpListenSock);
    screen->httpListen6Sock = -1;
    screen->httpPort = new_port;
    screen->httpInitDone = FALSE;
    rfbLog("reset_httpport: setting httpport %d -> %d.\n", old_port == -1 ? new_port : old_port, new_port);
    // Port 0 must not reach rfb_http_init_sockets, which would read it as unset and replace it
    // with the RFB port less 100.
    if (!noipv4 && !ipv4_fails("reset_httpport") && new_port != 0) {
        rfb_http_init_sockets();
        if (screen->httpListenSock < 0) rfbLog("reset_httpport: failed to listen on http port: %d\n", new_port);
    }
    // nothing may listen on port 0: the service stays on, unreachable
    screen->httpInitDone = TRUE;
    close_fd(&ipv6_http_fd);
    if (ipv6_listen && new_port > 0) {
        ipv6_http_fd = listen6_http(new_port);
        rfbLog("reset_httpport: ipv6_http_fd: %d  port: %d\n", ipv6_http_fd, new_port);
    }
    sync_http6_sock();
}
