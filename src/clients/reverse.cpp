/*
 * Makes outgoing connections to listening viewers named in a list, directly or through a chain of
 * up to three proxies, and turns each one that succeeds into a server client. reverse_connect
 * splits the list, derives a host, a port and an optional block of opening bytes from an item, and
 * hands them to the TLS or the plain path. Both paths get a socket from connect_tcp or
 * proxy_connect, write the block first, then pass the socket to accept_openssl or
 * create_new_client. The alarm handler and the I/O loops share reverse_timed_out, which stops them
 * from retrying an interrupted call. Between attempts the code keeps pumping library events so
 * that connected viewers are served.
 */
#include "reverse.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "connections.h"
#include "gui.h"
#include "inet.h"
#include "options.h"
#include "sslhelper.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "util.h"
#include "xrandr.h"

// Socket opened to the address a GET proxy named in its reply, or -1. pconnect resets it before a
// hop; proxy_connect then takes it over or closes it and sets it back to -1, so the descriptor has
// one owner at a time.
int pxy_get_sock = -1;

// Set by the alarm handler when an attempt ran out of time while viewers are
// connected: the attempt fails, the server goes on serving them.
static volatile sig_atomic_t reverse_timed_out = 0;

// compare clips the range to the string's length, so a string shorter than the prefix is simply
// unequal.
static int begins(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

// ---------------------------------------------------------------------------
// Target lists.

std::vector<std::string> split_reverse_list(const char *str) {
    std::vector<std::string> items;
    if (!str) return items;
    std::string cur;
    // The loop has no condition because the terminating NUL must also end an item: it is handled
    // like a separator and only then breaks. Empty pieces are dropped, so "a, b,,c" gives a, b and
    // c, and a blank string gives an empty list.
    for (const char *p = str;; p++) {
        if (!*p || strchr(", \t\r\n", *p)) {
            if (!cur.empty()) items.push_back(cur);
            cur.clear();
            if (!*p) break;
        } else {
            cur += *p;
        }
    }
    return items;
}

// Splits at the last colon; without one the whole text is the host and the port is 5500. Numbers
// from 0 to 19 are display numbers: "h:1" gives 5501, while "h:20" stays port 20.
void reverse_host_port(const std::string &target, std::string &host, int &port) {
    size_t colon = target.rfind(':');
    host = target.substr(0, colon);
    port = 5500;
    if (colon == std::string::npos) return;
    // Read wide: a port beyond 65535 (or an INT_MIN to negate) is refused
    // with -1, never truncated into another port; strtol's LONG_MIN for a
    // huge negative value is not negated.
    long n = strtol(target.c_str() + colon + 1, nullptr, 10);
    // A minus sign asks for the literal port, which is how ports below 20 are reached: "h:-5"
    // gives 5. Values under -65535 become 65536 so that the range check below turns them into -1.
    if (n < 0) n = n < -65535 ? 65536 : -n;
    else if (n < 20) n += 5500;
    port = n > 65535 ? -1 : (int)n;
}

// A loose test for "pre=TEXT+host", "preN=TEXT+host" and "repeater=TEXT+host". The number N and
// the order of '=' and '+' are checked later, in get_repeater_string.
static int is_prestring_form(const std::string &item) {
    return item.find('=') != std::string::npos && item.find('+') != std::string::npos &&
           (begins(item, "pre") || begins(item, "repeater="));
}

// "repeater://host[:N]+ID" is "repeater=ID+host[:N]".
static std::string rewrite_repeater_url(const std::string &item) {
    if (!begins(item, "repeater://")) return item;
    size_t plus = item.rfind('+');
    if (plus == std::string::npos) return item;
    const size_t skip = strlen("repeater://");
    if (plus < skip) return item;
    return "repeater=" + item.substr(plus + 1) + "+" + item.substr(skip, plus - skip);
}

// Cuts at the last '+', the same one get_repeater_string uses, so the text may itself contain '+':
// "pre=a+b+h:1" has the target "h:1" and the text "a+b".
std::string reverse_item_target(const std::string &item0) {
    std::string item = is_prestring_form(item0) ? item0 : rewrite_repeater_url(item0);
    if (!is_prestring_form(item)) return item;
    return item.substr(item.rfind('+') + 1);
}

std::string expand_prestring_escapes(const std::string &text) {
    // The two tables are read in step: a letter's position here selects the byte in the other, so
    // they must keep the same length and order. "\c" gives a comma, which cannot be written
    // directly because the list is split at commas.
    static const char from[] = "\\abcfnrtv";
    static const char to[] = "\\\a\b,\f\n\r\t\v";
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char *e = strchr(from, text[i + 1]);
            // strchr also finds the table's terminating NUL, so a NUL after the backslash has to
            // be excluded here. An unknown letter, or a backslash at the very end, is copied
            // unchanged.
            if (e && text[i + 1]) {
                out += to[e - from];
                i++;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

char *get_repeater_string(char *str, int *len) {
    *len = 0;
    // Null means that there is no block to send. Otherwise the caller frees the result and must
    // take its size from *len, since a padded block contains NULs that would stop strlen early.
    if (!str) return nullptr;
    std::string item = str;
    if (!is_prestring_form(item)) {
        if (!begins(item, "repeater://") || item.find('+') == std::string::npos) return nullptr;
        item = rewrite_repeater_url(item);
    }
    // An '=' behind the last '+' belongs to the host part, as in "prefix+a=b", and leaves no text
    // to cut out.
    size_t eq = item.find('='), plus = item.rfind('+');
    if (eq == std::string::npos || plus == std::string::npos || plus < eq) return nullptr;
    std::string text = item.substr(eq + 1, plus - eq - 1);

    std::string block;
    if (begins(item, "pre=")) {
        block = expand_prestring_escapes(text);
    } else {
        int size = 0;
        if (begins(item, "repeater=")) {
            size = 250;
        } else {
            // The digits between "pre" and '=', so "pre12=" gives "12". Limiting them to six keeps
            // atoi within int before the range is checked.
            std::string num = item.substr(3, eq - 3);
            if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos || num.size() > 6) {
                return nullptr;
            }
            size = atoi(num.c_str());
            if (size < 1 || size > 16384) return nullptr;
        }
        // Only what fits before the block's last byte counts, escapes included.
        block = expand_prestring_escapes(text.substr(0, (size_t)size - 1));
        // Pads with NULs to the exact size. An escape turns two characters into one, so the
        // expansion cannot outgrow size - 1 and at least one NUL remains: "pre8=ab+h" sends 'a',
        // 'b' and six NULs.
        block.resize((size_t)size, '\0');
    }
    // The extra byte holds a NUL so that the block can be logged as a string; it is not counted in
    // *len.
    char *out = (char *)malloc(block.size() + 1);
    if (!out) return nullptr;
    memcpy(out, block.data(), block.size());
    out[block.size()] = '\0';
    *len = (int)block.size();
    if (!quiet) rfbLog("-connect prestring: '%s'\n", out);
    return out;
}

// ---------------------------------------------------------------------------
// Proxy hops.

int parse_proxy_item(const std::string &item0, proxy_hop &hop) {
    std::string item = item0;
    hop = proxy_hop();
    if (begins(item, "socks5://")) hop.kind = PXY_SOCKS5;
    else if (begins(item, "socks://") || begins(item, "socks4://")) hop.kind = PXY_SOCKS;
    else if (begins(item, "ssh://")) hop.kind = PXY_SSH;
    else hop.kind = PXY_HTTP;
    size_t sep = item.find("://");
    if (sep != std::string::npos) item.erase(0, sep + 3);

    if (!item.empty() && item[0] == '-') {
        // ssh would read it as an option ("-oProxyCommand=...").
        rfbLog("proxy_connect: refusing host beginning with '-': %s\n", item.c_str());
        return 0;
    }
    size_t colon = item.find(':');
    if (colon == std::string::npos) {
        if (hop.kind != PXY_SSH || item.empty()) return 0;
        hop.host = item;
        // Ports below 2 make start_ssh_tunnel leave out -p, so ssh picks the port itself.
        hop.port = 1;  // the ssh default
        return 1;
    }
    hop.host = item.substr(0, colon);
    std::string rest = item.substr(colon + 1);
    // strtol stops at the first character that is not a digit, so a path behind the port does no
    // harm here.
    long port = strtol(rest.c_str(), nullptr, 10);
    if (port <= 0 || port > 65535 || hop.host.empty()) return 0;
    hop.port = (int)port;
    if (hop.kind == PXY_HTTP) {
        size_t slash = rest.find('/');
        if (slash != std::string::npos) {
            hop.kind = PXY_GET;
            hop.path = rest.substr(slash);
        }
    }
    return 1;
}

// Continues after short writes and returns 1 only when all n bytes are out. EINTR is retried
// unless the alarm handler set the flag; then the interrupted write ends the attempt.
static int write_all(int sock, const char *buf, size_t n) {
    while (n > 0) {
        ssize_t w = write(sock, buf, n);
        if (w < 0 && errno == EINTR && !reverse_timed_out) continue;
        if (w <= 0) return 0;
        buf += w;
        n -= (size_t)w;
    }
    return 1;
}

// One byte per read as the proxies' replies are followed by the RFB stream.
static int read_reply_bytes(int sock, unsigned char *buf, int n) {
    // Returns the number of bytes received, which is short after end of file, an error or a
    // timeout, so callers compare it with n. An interrupted read is retried only within the first
    // 100 calls.
    int got = 0, reads = 0;
    while (got < n) {
        ssize_t r = read(sock, buf + got, 1);
        reads++;
        if (r < 0 && errno == EINTR && reads <= 100 && !reverse_timed_out) continue;
        if (r <= 0) break;
        got++;
    }
    return got;
}

// Looks just behind the first space and wants a space after the code too: "HTTP/1.0 200 OK"
// passes, while "HTTP/1.1 2000" does not.
int http_reply_ok(const std::string &reply) {
    if (!begins(reply, "HTTP/")) return 0;
    size_t sp = reply.find(' ');
    return sp != std::string::npos && reply.compare(sp + 1, 4, "200 ") == 0;
}

// Asks the proxy for host:port and reads its reply header. Unlike the SOCKS functions it leaves
// sock open on failure; closing it is the caller's task.
static int http_proxy(int sock, char *host, int port, int type, char *http_path, char *gethost, int getport) {
    std::string req;
    char line[8192];
    if (type == PXY_GET) {
        std::string path = http_path ? http_path : "";
        size_t end = path.find("__END__");
        // A path containing the marker is sent up to it with nothing added. Otherwise the target
        // is appended: path "/v?" with host h and port 5500 requests "/v?host=h&port=5500".
        if (end != std::string::npos) {
            snprintf(line, sizeof(line), "GET %s HTTP/1.1\r\n", path.substr(0, end).c_str());
        } else {
            snprintf(line, sizeof(line), "GET %shost=%s&port=%d HTTP/1.1\r\n", path.c_str(), host, port);
        }
        rfbLog("http proxy: %s", line);
        req = line;
        req += "Connection: close\r\n";
        snprintf(line, sizeof(line), "Host: %s:%d\r\n\r\n", gethost, getport);
    } else {
        snprintf(line, sizeof(line), "CONNECT %s:%d HTTP/1.1\r\n", host, port);
        rfbLog("http proxy: %s", line);
        req = line;
        snprintf(line, sizeof(line), "Host: %s:%d\r\n\r\n", host, port);
    }
    rfbLog("http proxy: %s", line);
    req += line;
    if (!write_all(sock, req.data(), req.size())) return 0;

    std::string reply;
    int ok = 0, ended = 0;
    // Reads single bytes so that nothing behind the blank line is taken from the stream that
    // follows. A header that has not ended after 4096 reads, interrupted ones included, or at 4095
    // bytes counts as a failure.
    for (int reads = 0; reads < 4096; reads++) {
        char c;
        ssize_t r = read(sock, &c, 1);
        if (r < 0 && errno == EINTR && !reverse_timed_out) continue;
        if (r <= 0) break;
        reply += c;
        if (reply.size() >= 4 && !reply.compare(reply.size() - 4, 4, "\r\n\r\n")) {
            ended = 1;
            break;
        }
        if (reply.size() >= 4095) break;
    }
    if (ended) ok = http_reply_ok(reply);

    if (type == PXY_GET) {
        fprintf(stderr, "%s", reply.c_str());
        // The reply may name another address to use, as in "VNC-IP-Port: h:5901". The connection
        // to it is made whatever the status was, so a failed hop can still leave a socket in
        // pxy_get_sock, which proxy_connect closes.
        size_t at = reply.find("VNC-IP-Port: ");
        size_t skip = strlen("VNC-IP-Port: ");
        if (at == std::string::npos) {
            at = reply.find("VNC-Host-Port: ");
            skip = strlen("VNC-Host-Port: ");
        }
        if (at != std::string::npos) {
            std::string rest = reply.substr(at + skip);
            size_t colon = rest.find(':');
            if (colon != std::string::npos) {
                std::string h = rest.substr(0, colon);
                long p = strtol(rest.c_str() + colon + 1, nullptr, 10);
                if (p > 0 && p <= 65535) {
                    rfbLog("proxy GET reconnect to: %s:%d\n", h.c_str(), (int)p);
                    pxy_get_sock = connect_tcp((char *)h.c_str(), (int)p);
                }
            }
        }
    }
    return ok;
}

// Builds version 4, command 1, the port with its high byte first, four address bytes and a user
// name ended by NUL. Port 5500 travels as 0x15 0x7c. An empty result means that the host is longer
// than 256 characters.
std::string socks4_request(const char *host, int port, int *is_4a) {
    *is_4a = 0;
    std::string req;
    if (strlen(host) > 256) return req;
    req += (char)4;
    req += (char)1;
    req += (char)((port >> 8) & 0xff);
    req += (char)(port & 0xff);
    unsigned a[4];
    // Catches text behind the fourth number: sscanf then returns 5 instead of 4 and the host is
    // treated as a name. The strspn test rejects the signs and blanks that %u would accept.
    char tail;
    if (!strcmp(host, "localhost") || !strcmp(host, "127.0.0.1")) {
        // The explicit length is needed because the bytes contain NULs, at which a plain C string
        // would end.
        req += std::string("\x7f\x00\x00\x01", 4);
    } else if (sscanf(host, "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) == 4 &&
               strspn(host, "0123456789.") == strlen(host)) {
        for (unsigned v : a) req += (char)(v & 0xff);
    } else {
        // An address of three zeros and a nonzero byte is the SOCKS4a mark: the proxy resolves the
        // name that follows the user name.
        req += std::string("\x00\x00\x00\x03", 4);
        *is_4a = 1;
    }
    req += "nobody";
    req += '\0';
    if (*is_4a) {
        req += host;
        req += '\0';
    }
    return req;
}

// Takes over sock on failure: each path that returns 0 has closed it, so the caller must not.
int socks_proxy(char *host, int port, int sock) {
    int is_4a = 0;
    std::string req = socks4_request(host, port, &is_4a);
    if (req.empty()) {
        rfbLog("socks_proxy: hostname too long: %s\n", host);
        close(sock);
        return 0;
    }
    // The reply has a fixed eight bytes, of which the second is 0x5a when the request was granted.
    // The last six are not examined but must be consumed, or they would be taken for the start of
    // the next data.
    unsigned char reply[8];
    int ok = write_all(sock, req.data(), req.size()) && read_reply_bytes(sock, reply, 8) == 8 && reply[0] == 0 &&
             reply[1] == 0x5a;
    const char *kind = is_4a ? "SOCKS4a" : "SOCKS4 ";
    if (ok) {
        rfbLog("%s connect OK to %s:%d sock=%d\n", kind, host, port, sock);
        return 1;
    }
    rfbLog("%s error to %s:%d sock=%d\n", kind, host, port, sock);
    close(sock);
    return 0;
}

// The host goes out as a name (address type 3) even when it is numeric, so the proxy does the
// resolving. For h and port 5500 the bytes are 05 01 00 03 01, 'h', 15 7c.
std::string socks5_request(const char *host, int port) {
    std::string req;
    size_t n = strlen(host);
    // The name's length travels in one byte.
    if (n > 255) return req;
    req += std::string("\x05\x01\x00\x03", 4);
    req += (char)n;
    req += host;
    req += (char)((port >> 8) & 0xff);
    req += (char)(port & 0xff);
    return req;
}

int socks5_proxy(char *host, int port, int sock) {
    std::string req = socks5_request(host, port);
    if (req.empty()) {
        rfbLog("socks5_proxy: hostname too long: %s\n", host);
        close(sock);
        return 0;
    }
    // The greeting offers a single method, 0 for no authentication, so an answer choosing another
    // one is refused below. Its length is given as a number because the last byte is a NUL.
    if (!write_all(sock, "\x05\x01\x00", 3)) {
        close(sock);
        return 0;
    }
    unsigned char ans[2];
    ssize_t r = read(sock, ans, 2);
    if (r != 2) {
        rfbLog("socks5_proxy: read error: %d\n", (int)r);
        close(sock);
        return 0;
    }
    if (ans[0] != 5 || ans[1] != 0) {
        rfbLog("socks5_proxy: handshake error: %d %d\n", ans[0], ans[1]);
        close(sock);
        return 0;
    }
    unsigned char reply[4] = {0, 0, 0, 0};
    int ok = write_all(sock, req.data(), req.size()) && read_reply_bytes(sock, reply, 4) == 4;
    if (ok) {
        // What is left depends on the address type: 4 + 2 port bytes for IPv4, 16 + 2 for IPv6,
        // and for a name its length byte and then l + 2, at most 257, which fits drain. These
        // bytes must be gone before the socket is used for the next hop or the viewer.
        int more = 0;
        if (reply[3] == 1) more = 6;
        else if (reply[3] == 4) more = 18;
        else if (reply[3] == 3) {
            unsigned char l = 0;
            if (read_reply_bytes(sock, &l, 1) == 1) more = l + 2;
        }
        unsigned char drain[300];
        if (more > 0) read_reply_bytes(sock, drain, more);
        ok = reply[0] == 5 && reply[1] == 0 && reply[2] == 0;
    }
    if (ok) {
        rfbLog("SOCKS5 connect OK to %s:%d sock=%d\n", host, port, sock);
        return 1;
    }
    rfbLog("SOCKS5 error to %s:%d sock=%d\n", host, port, sock);
    close(sock);
    return 0;
}

// Does one hop's handshake on an already connected socket. An ssh hop needs none, since its
// forward was set up before the socket was connected.
int pconnect(int sock, char *host, int port, int type, char *http_path, char *gethost, int getport) {
    pxy_get_sock = -1;
    switch (type) {
    case PXY_HTTP:
    case PXY_GET:
        return http_proxy(sock, host, port, type, http_path, gethost, getport);
    case PXY_SOCKS:
        return socks_proxy(host, port, sock);
    case PXY_SOCKS5:
        return socks5_proxy(host, port, sock);
    case PXY_SSH:
        return 1;
    }
    return 0;
}

// Runs ssh in its background mode with a local forward; no shell sees the
// host texts, so none of their characters can change the command.
static int start_ssh_tunnel(const proxy_hop &hop, int local_port, const std::string &fwd_host, int fwd_port) {
    // The value goes to execvp as a single argument, so it must be one program name or path
    // without options.
    const char *ssh = getenv("SSH");
    if (!ssh || !*ssh) ssh = "ssh";
    std::vector<std::string> args = {ssh, "-f"};
    if (hop.port >= 2) {
        args.push_back("-p");
        args.push_back(std::to_string(hop.port));
    }
    args.push_back("-L");
    // The IPv4 loopback only: that is the port found free, and the one connected to.
    args.push_back("127.0.0.1:" + std::to_string(local_port) + ":" + fwd_host + ":" + std::to_string(fwd_port));
    // Ends the options, so the host behind it is read as a host.
    args.push_back("--");
    args.push_back(hop.host);
    // The remote command keeps the session open long enough for the first connection through the
    // forward; ssh then stays until the forwarded connections are closed.
    args.push_back("sleep 20");
    // A joined copy for the log and the refusal message only; what runs is the args vector.
    std::string shown;
    for (const std::string &a : args) shown += (shown.empty() ? "" : " ") + a;
    if (!cmd_ok("ssh")) refuse_cmd_exit(shown.c_str());
    close_exec_fds();
    fprintf(stderr, "\n");
    rfbLog("running: %s\n", shown.c_str());
    pid_t pid = fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        std::vector<char *> av;
        for (std::string &a : args) av.push_back(a.data());
        av.push_back(nullptr);
        execvp(av[0], av.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, and the nonzero
        // status makes the parent report a failed tunnel.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // With -f the process waited for ends when ssh goes into the background, so exit status 0 is
    // taken to mean that the tunnel is ready.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns a socket that leads to host:port through the hops, or -1. The caller owns the socket.
int proxy_connect(char *host, int port) {
    if (!connect_proxy) return -1;
    std::vector<proxy_hop> hops;
    std::string chain = connect_proxy, item;
    size_t pos = 0;
    // After the last item pos is set one past the end, which stops the loop. Items that do not
    // parse are skipped without counting towards the three hops, and anything after the third good
    // one is ignored.
    while (pos <= chain.size() && hops.size() < 3) {
        size_t comma = chain.find(',', pos);
        item = chain.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? chain.size() + 1 : comma + 1;
        if (hops.empty()) fprintf(stderr, "\n");
        rfbLog("proxy_connect[%d]: %s\n", (int)hops.size() + 1, item.c_str());
        proxy_hop hop;
        if (!parse_proxy_item(item, hop)) continue;
        // The ssh program dials for itself and could not use a socket opened by an earlier hop.
        if (hop.kind == PXY_SSH && !hops.empty()) {
            rfbLog("ssh:// proxy must be the first one\n");
            clean_up_exit(1);
        }
        hops.push_back(hop);
    }
    if (hops.empty()) return -1;

    int sock = -1;
    if (hops[0].kind == PXY_SSH) {
        int local = find_free_port(7300, 8000);
        // The forward leads to the next hop if there is one, otherwise straight to the target.
        std::string fh = hops.size() > 1 ? hops[1].host : std::string(host);
        int fp = hops.size() > 1 ? hops[1].port : port;
        if (local <= 0 || !start_ssh_tunnel(hops[0], local, fh, fp)) return -1;
        sock = connect_tcp((char *)"127.0.0.1", local);
    } else {
        sock = connect_tcp((char *)hops[0].host.c_str(), hops[0].port);
    }
    if (sock < 0) return -1;
    rfbLog("opened socket to proxy: %s:%d\n", hops[0].host.c_str(), hops[0].port);

    for (size_t i = 0; i < hops.size(); i++) {
        // A hop is asked to reach its successor, and the last one the target: for "a:1,b:2" and
        // target t, a is asked for b, then b is asked for t over the same socket.
        bool last = i + 1 == hops.size();
        char *nh = last ? host : (char *)hops[i + 1].host.c_str();
        int np = last ? port : hops[i + 1].port;
        // SOCKS hops close the socket themselves when they fail.
        int closes = hops[i].kind == PXY_SOCKS || hops[i].kind == PXY_SOCKS5;
        if (!pconnect(sock, nh, np, hops[i].kind, (char *)hops[i].path.c_str(), (char *)hops[i].host.c_str(),
                      hops[i].port)) {
            if (!closes) close(sock);
            if (pxy_get_sock >= 0) close(pxy_get_sock);
            pxy_get_sock = -1;
            return -1;
        }
        // The GET hop led to another connection, so the old socket is dropped and any remaining
        // hops talk over the new one.
        if (pxy_get_sock >= 0) {
            close(sock);
            sock = pxy_get_sock;
            pxy_get_sock = -1;
        }
    }
    return sock;
}

// ---------------------------------------------------------------------------
// Reverse connections.

void reverse_connect_timeout(int sig) {
    if (client_count > 0) {
        // An attempt that hangs must not end the service of viewers already
        // connected: the interrupted call returns EINTR, which ends the
        // attempt (connect_tcp tries no further address after it).
        reverse_timed_out = 1;
        return;
    }
    // Without a connected viewer the timeout ends the whole program, with status 0.
    rfbLog("sig: %d, reverse_connect_timeout.\n", sig);
    clean_up_exit(0);
}

static void arm_reverse_alarm(void) {
    // Cleared even when no timeout is configured, because the I/O loops and the callers' checks
    // would otherwise see an earlier attempt's timeout.
    reverse_timed_out = 0;
    if (first_conn_timeout <= 0) return;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = reverse_connect_timeout;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the blocked connect or read returns EINTR
    sigaction(SIGALRM, &sa, nullptr);
    rfbLog("reverse_connect: using alarm() timeout of %d seconds.\n", first_conn_timeout);
    alarm((unsigned)first_conn_timeout);
}

static void disarm_reverse_alarm(void) {
    if (first_conn_timeout <= 0) return;
    // Cancel first, then restore the default: SIGALRM's default action would kill the process. The
    // flag stays set for the caller to test.
    alarm(0);
    signal(SIGALRM, SIG_DFL);
    if (reverse_timed_out) rfbLog("reverse_connect: attempt timed out after %d seconds.\n", first_conn_timeout);
}

// Compares pointers only and does not look inside cl, which may have been freed while events were
// pumped. Callers must ask again after a pump before they use cl.
static int client_present(rfbClientPtr cl) {
    if (!screen || !cl) return 0;
    int found = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    rfbClientPtr c;
    while ((c = rfbClientIteratorNext(it))) {
        if (c == cl) found = 1;
    }
    rfbReleaseClientIterator(it);
    return found;
}

void progress_client(void) {
    if (!screen || !latest_client) return;
    rfbClientPtr cl = latest_client;
    const bool db = getenv("PROGRESS_CLIENT_DBG") != nullptr;
    if (db) rfbLog("progress_client: begin\n");
    const double start = dnow();
    auto pump = [&](int round, int i) {
        if (db) rfbLog("progress_client: pump %d/%d\n", round, i);
        rfbCFD(1);
    };
    // Pumps until the newest client has left the protocol version state, at most 15 * (10 + 1) =
    // 165 times. If the client disappears the inner loop is skipped, and the remaining rounds pump
    // once each.
    for (int round = 0; round < 15; round++) {
        int i = 0;
        for (; i < 10 && client_present(cl) && cl->state == rfbClientRec::RFB_PROTOCOL_VERSION; i++) pump(round, i);
        if (client_present(cl) && cl->state != rfbClientRec::RFB_PROTOCOL_VERSION) {
            if (!quiet) rfbLog("client progressed=%d in %d/%d %.6f s\n", 1, round, i, dnow() - start);
            return;
        }
        pump(round, i);
    }
    if (!quiet) rfbLog("client progressed=%d in %d/%d %.6f s\n", 0, 15, 0, dnow() - start);
}

// Time spent serving the viewers: eight library passes per step, then 100 ms.
static void reverse_pause(int ms, int double_first) {
    // Time spent in the passes counts towards ms, so a busy server does not wait longer. If the
    // passes took no time, 300 ms would mean four sets of passes with three sleeps between them.
    if (ms <= 0) return;
    double total = 0.0;
    for (int step = 0;; step++) {
        int passes = (step == 0 && double_first) ? 16 : 8;
        double t0 = dnow();
        for (int i = 0; i < passes; i++) rfbPE(-1);
        total += (dnow() - t0) * 1000.0;
        if (total >= ms) break;
        usleep(100 * 1000);
        total += 100;
    }
}

// A comparison of text only, nothing is resolved: other names for the loopback count as remote.
static int is_localhost(const std::string &h) { return h == "localhost" || h == "127.0.0.1"; }

static void success_steps(rfbClientPtr cl, const std::string &target) {
    // The TLS path passes null because it has no client pointer. cl must be used before the pumps
    // below, which may end the client.
    if (cl) {
        rfbLog("reverse_connect: %s/%s OK\n", target.c_str(), cl->host ? cl->host : "");
        if (!getenv("TAMREL_REVERSE_CONNECTION_NO_AUTH")) {
            rfbLog("reverse_connect: turning on auth for %s\n", cl->host ? cl->host : "");
            cl->reverseConnection = FALSE;
        }
    }
    progress_client();
    for (int i = 0; i < 3; i++) rfbPE(-1);
}

static int reverse_connect_ssl(const std::string &target, const std::string &host, int port, const char *pre,
                               int prelen) {
    int sock = connect_proxy ? proxy_connect((char *)host.c_str(), port) : connect_tcp((char *)host.c_str(), port);
    if (sock < 0) {
        rfbLog("reverse_connect: failed to connect to: %s\n", target.c_str());
        return 0;
    }
    // Written before the TLS handshake, so the block goes out unencrypted ahead of it. A short
    // write fails the attempt.
    if (pre && prelen > 0 && write(sock, pre, (size_t)prelen) != prelen) {
        rfbLog("reverse_connect: failed to connect to: %s\n", target.c_str());
        close(sock);
        return 0;
    }
    int client_mode = !getenv("TAMREL_DISABLE_SSL_CLIENT_MODE");
    if (client_mode) openssl_init(1);
    // accept_openssl's outcome is read from whether this counter moved. The socket is left to that
    // call; nothing here closes it afterwards.
    int served = clients_served;
    arm_reverse_alarm();
    accept_openssl(OPENSSL_REVERSE, sock);
    disarm_reverse_alarm();
    if (client_mode) openssl_init(0);
    // Made only when the TLS side came through and handed a client over.
    if (clients_served == served || reverse_timed_out) {
        rfbLog("reverse_connect: %s failed\n", target.c_str());
        return 0;
    }
    success_steps(nullptr, target);
    return 1;
}

static int reverse_connect_plain(const std::string &target, const std::string &host, int port, const char *pre,
                                 int prelen) {
    int was_localhost = 0;
    // The host rules for stunnel and unixpw are checked before a socket is opened, so a refused
    // target is not contacted.
    if (use_stunnel) {
        if (!is_localhost(host) && !getenv("STUNNEL_DISABLE_LOCALHOST")) {
            rfbLog("reverse_connect: error host not localhost in -stunnel mode.\n");
            return 0;
        }
        was_localhost = is_localhost(host);
    }
    if (unixpw && !was_localhost && !is_localhost(host)) {
        if (getenv("UNIXPW_DISABLE_LOCALHOST")) {
            rfbLog("reverse_connect: warning disabling localhost constraint in -unixpw\n");
        } else {
            rfbLog("reverse_connect: error not localhost in -unixpw\n");
            return 0;
        }
    }

    // One connection, made here: the new-client hook runs on it once, and
    // its refusal (an accept prompt's "No") is final, never a reason to
    // connect again.
    rfbClientPtr cl = nullptr;
    arm_reverse_alarm();
    int sock = connect_proxy ? proxy_connect((char *)host.c_str(), port) : connect_tcp((char *)host.c_str(), port);
    disarm_reverse_alarm();
    // A socket can still come back although the alarm fired on the way; it is dropped so that the
    // attempt fails as the log says.
    if (sock >= 0 && reverse_timed_out) {
        close(sock);
        sock = -1;
    }
    if (sock >= 0 && pre && prelen > 0 && write(sock, pre, (size_t)prelen) != prelen) {
        close(sock);
        sock = -1;
    }
    if (sock >= 0) cl = create_new_client(sock, 0);
    if (cl) {
        // Set before the client's thread starts: a listening viewer that
        // speaks at once must still meet the password check.
        if (!getenv("TAMREL_REVERSE_CONNECTION_NO_AUTH")) cl->reverseConnection = FALSE;
        else cl->reverseConnection = TRUE;
        if (use_threads && !cl->onHold) rfbStartOnHoldClient(cl);
    }
    clear_ipv6_client_ip(-1);
    if (!cl) {
        if (quiet && connect_or_exit) log_enable(1);
        rfbLog("reverse_connect: %s failed\n", target.c_str());
        return 0;
    }
    success_steps(cl, target);
    return 1;
}

static void refresh_appshare_title(void) {
    if (!screen || !dpy) return;
    char *t = choose_title(DisplayString(dpy));
    if (!t) return;
    // The screen keeps t itself, so it must not be freed here; rfb_desktop_name gets its own copy.
    screen->desktopName = t;
    rfb_desktop_name = strdup(t);
}

void reverse_connect(char *str) {
    if (unixpw_in_progress || !str) return;
    // Baseline for the exit test at the end: a viewer that connected and left again does not raise
    // client_count above it.
    int count0 = client_count;
    const char *env = getenv("TAMREL_REVERSE_SLEEP_BETWEEN_HOST");
    int appshare = subwin && getenv("TAMREL_APPSHARE_ACTIVE");
    int between = env ? atoi(env) : (appshare ? 0 : 300);
    int low = 500, high = 2500;
    if (getenv("TAMREL_REVERSE_USE_OLD_SLEEP")) {
        low = 1500;
        high = 4500;
    }
    const char *max_env = getenv("TAMREL_REVERSE_SLEEP_MAX");
    if (appshare) refresh_appshare_title();

    std::vector<std::string> items = split_reverse_list(str);
    int successes = 0;
    for (size_t i = 0; i < items.size(); i++) {
        const std::string &item = items[i];
        int ok = 0;
        if (item.size() > 1024) {
            rfbLog("reverse_connect: string too long: %d bytes\n", (int)item.size());
        } else if (!screen) {
            rfbLog("reverse_connect: screen not setup yet.\n");
        } else if (!unixpw_in_progress) {
            // The login state was tested again for this item because the pauses between items
            // serve viewers, during which a login may have begun.
            int prelen = 0;
            char *pre = get_repeater_string((char *)item.c_str(), &prelen);
            std::string target = reverse_item_target(item), host;
            int port;
            reverse_host_port(target, host, port);
            clear_ipv6_client_ip(-1);
            if (port < 0) rfbLog("reverse_connect: bad port in: %s\n", target.c_str());
            else if (use_openssl) ok = reverse_connect_ssl(target, host, port, pre, prelen);
            else ok = reverse_connect_plain(target, host, port, pre, prelen);
            if (pre) {
                memset(pre, 0, (size_t)prelen);
                free(pre);
            }
        }
        successes += ok;
        if (i + 1 < items.size()) reverse_pause(between, appshare);
    }

    if (successes > 0) {
        // Grows with the successes and stops growing at five: with the default limits one gives
        // 500 ms, two 1000 ms, five or more 2500 ms.
        int pause;
        if (max_env) pause = atoi(max_env);
        else if (appshare) pause = 0;
        else pause = low + ((high - low) * (successes - 1 < 4 ? successes - 1 : 4)) / 4;
        reverse_pause(pause, 1);

        // A last wait of about one second, still pumping events, before a missing viewer leads to
        // the exit below.
        if (connect_or_exit && client_count <= count0) {
            for (int i = 0; i < 10; i++) {
                for (int j = 0; j < 3; j++) rfbPE(-1);
                usleep(100 * 1000);
            }
        }
    }
    if (connect_or_exit && (successes == 0 || client_count <= count0)) {
        log_enable(1);
        rfbLog("exiting under -connect_or_exit\n");
        // The gui process is stopped first, since clean_up_exit ends this one.
        if (gui_pid > 0) {
            rfbLog("killing gui_pid %d\n", (int)gui_pid);
            kill(gui_pid, SIGTERM);
        }
        clean_up_exit(1);
    }
    if (xrandr || xrandr_maybe) {
        // It lets the X lock go around a rebuild and takes it back.
        X_LOCK;
        check_xrandr_event((char *)(successes ? "reverse_connect2" : "reverse_connect1"));
        X_UNLOCK;
    }
}
