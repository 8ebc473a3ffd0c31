/*
 * Negotiates VeNCrypt and ANONTLS with a viewer ahead of TLS, sorts what comes through the
 * finished TLS session into VNC or HTTP traffic, and completes the login of a VeNCrypt sub-type.
 * check_vnc_tls_mode runs first and leaves its result in vencrypt_selected and anontls_selected;
 * both at 0 with a return of 1 means ordinary TLS. helper_after_tls then sends the cookie, alone
 * or inside a notice, on vncsock before it relays, and ends the process. finish_vencrypt_auth
 * turns the sub-type into a login kind for finish_auth. The code here only reads last_https and
 * last_get, which lengthen the waits for silent viewers.
 */
#include "vencrypt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <string.h>

#include <cctype>
#include <unistd.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

#include "connections.h"
#include "inet.h"
#include "options.h"
#include "relay.h"
#include "sslhelper.h"
#include "tamrel_defs.h"
#include "tlsctx.h"
#include "unixpw.h"
#include "util.h"

int vencrypt_selected = 0;
int anontls_selected = 0;
double last_https = 0.0;
char last_get[256];

namespace {

const char *const INVALID_SECTYPE = "check_vnc_tls_mode: invalid security-type";

// Compared directly with vencrypt_mode and anontls_mode, so the order must keep matching the
// numbers those options hold, from 0 for MODE_NEVER to 3 for MODE_FORCE.
enum { MODE_NEVER, MODE_SUPPORT, MODE_ONLY, MODE_FORCE };

// Most significant byte first, the order RFB uses on the wire: 258 becomes 0, 0, 1, 2.
void put32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Each byte is widened to unsigned before its shift; as a plain int, a first byte of 128 or more
// would be shifted into the sign bit.
uint32_t get32(const unsigned char *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// A length-prefixed reason string, as RFB 3.8 sends after a refusal.
bool send_reason(int s_out, const char *reason) {
    unsigned char len[4];
    // The length leaves out the terminating NUL, which is not sent either.
    put32(len, (uint32_t)strlen(reason));
    return write_exact(s_out, (const char *)len, 4) && write_exact(s_out, reason, (int)strlen(reason));
}

// Returns 0 so that a caller can close and report failure in one statement. Both directions may
// share one descriptor, and closing it twice could hit a number already in use again.
int fail_close(int s_in, int s_out) {
    close(s_in);
    if (s_out != s_in) close(s_out);
    return 0;
}

}  // namespace

// Falls in steps with the age of the last download: 3 seconds ago gives 20, 12 seconds ago gives
// 10, and from one minute on the wait is 1.4 again, as if there had been none.
double pre_tls_wait(void) {
    if (last_https <= 0) return 1.4;
    double dt = dnow() - last_https;
    if (dt < 5) return 20;
    if (dt < 15) return 10;
    if (dt < 30) return 5;
    if (dt < 60) return 2.5;
    return 1.4;
}

namespace {

// With ms 0 this only looks and does not wait. A closed or broken connection also counts as
// readable, so the caller's next read has to deal with the end of the stream.
bool fd_readable(int fd, int ms) {
    struct pollfd pf = {fd, POLLIN, 0};
    for (;;) {
        int r = poll(&pf, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Runs the whole VeNCrypt exchange up to the point where TLS starts: versions, status byte,
// sub-type list, choice, acceptance. Returns 1 with the descriptors still open; every failure goes
// through fail_close, so the caller must not use them after a 0.
int vencrypt_negotiate(int s_in, int s_out) {
    const unsigned char version[2] = {0, 2};
    if (!write_exact(s_out, (const char *)version, 2)) return fail_close(s_in, s_out);
    unsigned char got[2];
    if (!read_exact(s_in, (char *)got, 2)) return fail_close(s_in, s_out);
    rfbLog("vencrypt: received %d.%d client version.\n", got[0], got[1]);
    // Version 0.0 means the viewer has given up, so it gets no status byte, while an unsupported
    // version below is answered with 255 first.
    if (got[0] == 0 && got[1] == 0) {
        rfbLog("vencrypt: received 0.0 version, closing connection.\n");
        return fail_close(s_in, s_out);
    }
    if (got[0] != 0 || got[1] != 2) {
        rfbLog("vencrypt: unsupported VeNCrypt version, closing connection.\n");
        const char no = (char)255;
        write_exact(s_out, &no, 1);
        return fail_close(s_in, s_out);
    }
    const char ok = 0;
    if (!write_exact(s_out, &ok, 1)) return fail_close(s_in, s_out);

    int plain = vencrypt_enable_plain_login;
    // When set, the variable overrides the option in both directions. Text that is not a number
    // reads as 0 and turns Plain off.
    if (getenv("TAMREL_ENABLE_VENCRYPT_PLAIN_LOGIN")) plain = atoi(getenv("TAMREL_ENABLE_VENCRYPT_PLAIN_LOGIN"));
    const int pw = screen && screen->authPasswdData ? 1 : 0;
    // Plain counts only together with unixpw, because plain_login refuses to run without it.
    std::vector<uint32_t> subs = vencrypt_subtype_offer(vencrypt_kx, ssl_verify != nullptr, pw, plain && unixpw);
    // One count byte, then four bytes for each sub-type. An offer of 257 and 260 makes nine bytes:
    // 2, then 0 0 1 1, then 0 0 1 4.
    std::string msg(1, (char)subs.size());
    for (uint32_t s : subs) {
        unsigned char b[4];
        put32(b, s);
        msg.append((const char *)b, 4);
    }
    if (!write_exact(s_out, msg.data(), (int)msg.size())) return fail_close(s_in, s_out);
    if (subs.empty()) {
        // Nothing the viewer could choose would be accepted.
        rfbLog("vencrypt: client selected invalid sub-type: %d\n", 0);
        return fail_close(s_in, s_out);
    }
    unsigned char cb[4];
    if (!read_exact(s_in, (char *)cb, 4)) return fail_close(s_in, s_out);
    const uint32_t choice = get32(cb);
    if (choice == 0) {
        rfbLog("vencrypt: client selected no sub-type, closing connection.\n");
        return fail_close(s_in, s_out);
    }
    // Only a number from the list just sent is accepted. Otherwise a viewer could pick 257, with
    // no login, where a VNC password calls for 258.
    bool offered = false;
    for (uint32_t s : subs) offered = offered || s == choice;
    if (!offered) {
        rfbLog("vencrypt: client selected invalid sub-type: %d\n", (int)choice);
        return fail_close(s_in, s_out);
    }
    rfbLog("vencrypt: client selected sub-type: %d (%s)\n", (int)choice, vencrypt_subtype_name((int)choice));
    vencrypt_selected = (int)choice;
    // The sense is the reverse of the version step: here 1 accepts, there 0 did.
    const char accepted = 1;
    if (!write_exact(s_out, &accepted, 1)) return fail_close(s_in, s_out);
    // 257 to 259 run TLS without a certificate, so the switch must come before the handshake. The
    // viewer has been told of the acceptance by now, so a failure can only close the connection.
    if (choice >= 257 && choice <= 259 && !switch_to_anon_dh()) {
        rfbLog("vencrypt: Anonymous Diffie-Hellman failed.\n");
        return fail_close(s_in, s_out);
    }
    return 1;
}

}  // namespace

// FORCE is looked at before ONLY, and VeNCrypt before ANONTLS at each of these levels. ANONTLS has
// no certificate to check, so verify takes it out of the ONLY and SUPPORT cases: with V at SUPPORT
// and A at ONLY the offer is ANONTLS, but VeNCrypt once verify is set.
std::vector<uint8_t> security_type_offer(int V, int A, int verify) {
    if (V == MODE_FORCE) return {SECTYPE_VENCRYPT};
    // verify is not tested here because check_vnc_tls_mode returns before it asks for an offer
    // when ANONTLS is forced, VeNCrypt is not, and ssl_verify is set.
    if (A == MODE_FORCE) return {SECTYPE_ANONTLS};
    if (V == MODE_ONLY) return {SECTYPE_VENCRYPT};
    if (A == MODE_ONLY) {
        if (!verify) return {SECTYPE_ANONTLS};
        // V can only be SUPPORT or NEVER at this point, since FORCE and ONLY have returned above.
        if (V == MODE_SUPPORT) return {SECTYPE_VENCRYPT};
        if (V == MODE_NEVER) return {};
    }
    if (V == MODE_SUPPORT) {
        if (A == MODE_SUPPORT && !verify) return {SECTYPE_VENCRYPT, SECTYPE_ANONTLS};
        return {SECTYPE_VENCRYPT};
    }
    if (A == MODE_SUPPORT && !verify) return {SECTYPE_ANONTLS};
    return {};
}

// A VNC password wins over Plain, and with neither the sub-type has no login. For example pw 0 and
// plain 1 give 262 with a certificate and 259 without. A kx of 1 keeps the first kind, 2 the
// second, and other values offer both with the anonymous one first.
std::vector<uint32_t> vencrypt_subtype_offer(int kx, int verify, int pw, int plain) {
    const uint32_t x509 = pw ? 261 : plain ? 262 : 260;
    const uint32_t anon = pw ? 258 : plain ? 259 : 257;
    if (verify) {
        // Verification needs a certificate and this kx allows only anonymous sub-types, so nothing
        // is left; vencrypt_negotiate then sends a count of 0 and closes.
        if (kx == 2) return {};
        return {x509};
    }
    if (kx == 1) return {x509};
    if (kx == 2) return {anon};
    return {anon, x509};
}

const char *vencrypt_subtype_name(int s) {
    switch (s) {
        case 257: return "rfbVencryptTlsNone";
        case 258: return "rfbVencryptTlsVnc";
        case 259: return "rfbVencryptTlsPlain";
        case 260: return "rfbVencryptX509None";
        case 261: return "rfbVencryptX509Vnc";
        case 262: return "rfbVencryptX509Plain";
        default: return "unknown!!";
    }
}

int check_vnc_tls_mode(int s_in, int s_out) {
    // Cleared on each call, before the early returns, so that a selection from an earlier
    // connection cannot be taken for this one's.
    vencrypt_selected = 0;
    anontls_selected = 0;
    if (vencrypt_mode == MODE_NEVER && anontls_mode == MODE_NEVER) return 1;
    // When the program itself connects out, the exchange is skipped unless one of the modes is
    // forced; a forced mode logs and carries on below.
    if (ssl_client_mode) {
        if (vencrypt_mode != MODE_FORCE && anontls_mode != MODE_FORCE) return 1;
        rfbLog("check_vnc_tls_mode: VENCRYPT_FORCE/ANONTLS_FORCE in client\n");
        rfbLog("check_vnc_tls_mode: connect mode.\n");
    }
    // Returning 1 with nothing selected goes on with ordinary TLS instead of the forced type.
    if (ssl_verify && vencrypt_mode != MODE_FORCE && anontls_mode == MODE_FORCE) {
        rfbLog("check_vnc_tls_mode: Cannot use ANONTLS_FORCE with -sslverify (Anon DH only)\n");
        return 1;
    }

    const double limit = pre_tls_wait();
    const double start = dnow();
    double waited = 0;
    bool input = false;
    // Looks every 10 ms and leaves at the first sign of input, so a viewer that starts TLS at once
    // is not held up. A viewer that expects RFB stays silent, and the full limit passes before the
    // greeting goes out.
    while (waited < limit) {
        if (fd_readable(s_in, 0)) {
            input = true;
            break;
        }
        usleep(10 * 1000);
        waited += 0.01;
    }
    if (input && vencrypt_mode != MODE_FORCE && anontls_mode != MODE_FORCE) {
        // Some viewers (gtk-vnc) start their version line when the server is
        // slow to greet: that is RFB, not a TLS ClientHello.
        char first[4];
        // Peeking leaves the bytes in the socket, so the TLS handshake or the version read below
        // still starts at the first one. A TLS handshake record begins with byte 22, never with
        // 'R'.
        ssize_t n = recv(s_in, first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 && first[0] == 'R') input = false;
    }
    if (input) {
        rfbLog("check_vnc_tls_mode: waited: %f / %.2f input: %s\n", dnow() - start, limit, "SSL Handshake");
        if (vencrypt_mode == MODE_FORCE || anontls_mode == MODE_FORCE) {
            rfbLog("check_vnc_tls_mode: VENCRYPT_FORCE/ANONTLS_FORCE prevents normal SSL\n");
            return 0;
        }
        return 1;
    }
    rfbLog("check_vnc_tls_mode: waited: %f / %.2f input: %s\n", dnow() - start, limit, "(future) RFB Handshake");

    if (!write_exact(s_out, "RFB 003.008\n", 12)) return fail_close(s_in, s_out);
    // One byte more than is read, so the text stays terminated for sscanf and the log.
    char ver[13] = {0};
    if (!read_exact(s_in, ver, 12)) return fail_close(s_in, s_out);
    int major = 0, minor = 0;
    if (sscanf(ver, "RFB %03d.%03d\n", &major, &minor) != 2) {
        rfbLog("check_vnc_tls_mode: abnormal handshake: '%s'\nbytes: ", ver);
        for (int i = 0; i < 12; i++) fprintf(stderr, "%d.", (unsigned char)ver[i]);
        fprintf(stderr, "\n");
        return fail_close(s_in, s_out);
    }
    rfbLog("check_vnc_tls_mode: version: %d.%d\n", major, minor);
    // The steps below follow 3.8, with a list of types and a reason after a refusal, so older
    // versions are turned away while a higher minor number passes.
    if (major != 3 || minor < 8) {
        rfbLog("check_vnc_tls_mode: invalid version: '%s'\n", ver);
        return fail_close(s_in, s_out);
    }

    std::vector<uint8_t> types = security_type_offer(vencrypt_mode, anontls_mode, ssl_verify != nullptr);
    // A count byte, then one byte for each type: with both offered, the bytes are 2, 19, 18.
    std::string offer(1, (char)types.size());
    offer.append(types.begin(), types.end());
    if (!write_exact(s_out, offer.data(), (int)offer.size())) return fail_close(s_in, s_out);
    if (types.empty()) {
        // RFB 3.8: a count of 0 is followed by the reason at once.
        rfbLog("%s: %d\n", INVALID_SECTYPE, 0);
        send_reason(s_out, INVALID_SECTYPE);
        return fail_close(s_in, s_out);
    }
    unsigned char choice = 0;
    if (!read_exact(s_in, (char *)&choice, 1)) return fail_close(s_in, s_out);
    rfbLog("check_vnc_tls_mode: reply: %d (%s)\n", choice,
           choice == SECTYPE_VENCRYPT ? "VeNCrypt" : choice == SECTYPE_ANONTLS ? "ANONTLS" : "unknown");
    bool offered = false;
    for (uint8_t t : types) offered = offered || t == choice;
    if (!offered) {
        rfbLog("%s: %d\n", INVALID_SECTYPE, choice);
        unsigned char result[4];
        // A wrong choice is answered with security result 1, meaning failed, and the reason
        // follows only if that result went out.
        put32(result, 1);
        if (write_exact(s_out, (const char *)result, 4)) send_reason(s_out, INVALID_SECTYPE);
        return fail_close(s_in, s_out);
    }
    if (choice == SECTYPE_ANONTLS) {
        anontls_selected = 1;
        // ANONTLS has no sub-types to agree on: the viewer starts TLS right after its choice, so
        // the anonymous setup must be in place before this returns.
        if (!switch_to_anon_dh()) {
            rfbLog("anontls: Anonymous Diffie-Hellman failed.\n");
            return fail_close(s_in, s_out);
        }
        return 1;
    }
    return vencrypt_negotiate(s_in, s_out);
}

// Two letters are enough for GET, HEAD, POST and CONNECT, and a viewer's "RFB" line matches none
// of them. Exactly two bytes are compared, so no terminator is needed.
bool is_http_start(const char *two) {
    static const char *const starts[] = {"GE", "HE", "PO", "CO"};
    for (const char *s : starts) {
        if (!strncmp(two, s, 2)) return true;
    }
    return false;
}

// Looks no further than the blank line that ends the headers, or through the whole text if it has
// not come yet. Lower case is used because header names may come in any case, and the leading
// newline ties the match to the start of a line.
bool is_websocket_request(const std::string &req) {
    std::string low = req.substr(0, req.find("\r\n\r\n"));
    for (char &c : low) c = (char)tolower((unsigned char)c);
    return low.rfind("get ", 0) == 0 && low.find("\nupgrade: websocket") != std::string::npos;
}

namespace {

// 0 stands for "no port" in the callers, so an out-of-range number is treated like a missing one.
int valid_port(long p) { return p >= 1 && p <= 65535 ? (int)p : 0; }

// Takes the first colon on the Host line that is followed by a valid number: "Host: myhost:5900"
// gives 5900, and a line without a port gives 0. The line must be complete, up to its newline.
int host_line_port(const std::string &req) {
    size_t h = req.find("Host:");
    if (h == std::string::npos) return 0;
    size_t eol = req.find('\n', h);
    if (eol == std::string::npos) return 0;
    // The start is held at the end of the line, so a bare "Host:" gives an empty string rather
    // than text from the next line.
    std::string line = req.substr(h + 6 < eol ? h + 6 : eol, eol - (h + 6 < eol ? h + 6 : eol));
    size_t c = 0;
    while ((c = line.find(':', c)) != std::string::npos) {
        int p = 0;
        if (sscanf(line.c_str() + c, ":%d", &p) == 1 && valid_port(p)) return p;
        // Steps past a colon with no usable number; without this the same colon would be found for
        // ever.
        c++;
    }
    return 0;
}

// The text must begin with the port and a comma must follow the digits: "PORT=5900,GET" gives
// 5900, "PORT=5900 GET" gives 0.
int request_start_port(const std::string &req) {
    int p = 0;
    char comma = 0;
    if ((sscanf(req.c_str(), "PORT=%d%c", &p, &comma) == 2 || sscanf(req.c_str(), "port=%d%c", &p, &comma) == 2) &&
        comma == ',') {
        return valid_port(p);
    }
    return 0;
}

}  // namespace

// Whichever source comes first, the other is still tried when it yields 0. With redir 0, a start
// of "PORT=5800," wins over a Host line that names 5900; any other redir, negative too, turns that
// round.
int https_notice_port(const std::string &req, int redir) {
    int a = redir ? host_line_port(req) : request_start_port(req);
    if (!a) a = redir ? request_start_port(req) : host_line_port(req);
    return a ? a : 443;
}

// Joins the marker, an optional port, the request up to "HTTP/" and the cookie. For "GET /x
// HTTP/1.0" with redir -1 and a Host port of 5900, the part after the marker is "HP=5900,GET /x "
// and then the cookie. Without "HTTP/" the request text is left out.
std::string https_notice(const std::string &req, int redir, const std::string &cookie) {
    std::string n = SSL_NOTICE_MARKER;
    if (redir < 0 || req.find("PORT=") != std::string::npos || req.find("port=") != std::string::npos) {
        n += "HP=" + std::to_string(https_notice_port(req, redir)) + ",";
    }
    size_t h = req.find("HTTP/");
    n += h == std::string::npos ? std::string() : req.substr(0, h);
    n += cookie;
    return n;
}

// Puts extra at the end of the path: "GET /a HTTP/1.0" with "?b=1" becomes "GET /a?b=1 HTTP/1.0".
// No separator is added, so extra must bring its own.
std::string https_forward_request(const std::string &req, const char *extra) {
    size_t h = req.find(" HTTP/");
    if (!extra || h == std::string::npos) return req;
    return req.substr(0, h) + extra + req.substr(h);
}

namespace {

// The cookie has to be the first thing on vncsock. extra holds bytes already taken from the
// viewer, which cannot be read a second time and so must be passed on here.
[[noreturn]] void send_cookie_and_relay(int vncsock, int s_in, int s_out, const std::string &cookie,
                                        const std::string &extra) {
    std::string first = cookie + extra;
    if (!write_exact(vncsock, first.data(), (int)first.size())) {
        close(vncsock);
        exit(1);
    }
    // Comes before the relay because the relay may run for as long as the viewer stays connected.
    helper_disarm_timeout();
    ssl_xfer(vncsock, s_in, s_out, 0);
    rfbLog("SSL: ssl_helper[%d]: exit case 7 (ssl_xfer done)\n", (int)getpid());
    usleep(50 * 1000);
    exit(0);
}

// Whether the viewer sends data within secs.  A readable socket may hold
// only TLS housekeeping (a session ticket), so the session is asked without
// blocking whether it really has data.
bool is_ssl_readable(int s_in, double secs) {
    // Data that OpenSSL has already decrypted no longer shows on the socket, so poll alone would
    // miss it.
    if (ssl && SSL_pending(ssl) > 0) return true;
    const double end = dnow() + secs;
    for (;;) {
        double left = end - dnow();
        if (left < 0 || !fd_readable(s_in, (int)(left * 1000))) return false;
        if (!ssl) return true;
        const int fl = fcntl(s_in, F_GETFL);
        fcntl(s_in, F_SETFL, fl | O_NONBLOCK);
        char c;
        // Peeking leaves the byte for the later read. The error is fetched before fcntl runs
        // again, since SSL_get_error must directly follow the call it explains. If only
        // housekeeping came in, the loop polls again for the time that is left.
        int n = SSL_peek(ssl, &c, 1);
        int err = SSL_get_error(ssl, n);
        fcntl(s_in, F_SETFL, fl);
        if (n > 0) return true;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return true;  // let the read see it
    }
}

// May return fewer bytes than asked for; 0 or less means the end or an error. A WANT result from
// TLS is not an error and is simply tried again.
int ssl_or_plain_read(int s_in, char *buf, int len) {
    for (;;) {
        int n = ssl ? SSL_read(ssl, buf, len) : (int)read(s_in, buf, len);
        if (n < 0 && !ssl && errno == EINTR) continue;
        if (n <= 0 && ssl) {
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
        }
        return n;
    }
}

int ssl_or_plain_write(int s_out, const char *buf, int len) {
    if (!ssl) return write_exact(s_out, buf, len);
    int done = 0;
    while (done < len) {
        // After a WANT result the loop repeats the call with the same pointer and length, as
        // SSL_write requires.
        int n = SSL_write(ssl, buf + done, len - done);
        if (n <= 0) {
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            return 0;
        }
        done += n;
    }
    return 1;
}

}  // namespace

// In RFB the server speaks first, so a viewer that stays silent is taken for VNC, while a browser
// sends its request at once. With https_mode set nothing is read here: the request stays empty and
// the HTTP relay carries it all.
void helper_after_tls(int vncsock, int s_in, int s_out, const std::string &cookie, int https_mode) {
    const int pid = (int)getpid();
    static char req_buf[16384 + 1];
    int nreq = 0;
    if (!https_mode) {
        double wait = inetd ? 4 : 2;
        // Soon after an HTTPS download a browser may open a connection and be slow to use it, so
        // the wait grows to 10 seconds, or 5 if the last notice mentions VncViewer.
        if (last_https > 0 && dnow() - last_https < 30) wait = strstr(last_get, "VncViewer") ? 5 : 10;
        if (getenv("TAMREL_HTTPS_VS_VNC_TIMEOUT")) wait = atoi(getenv("TAMREL_HTTPS_VS_VNC_TIMEOUT"));
        if (!is_ssl_readable(s_in, wait)) send_cookie_and_relay(vncsock, s_in, s_out, cookie, "");
        // A request that comes in bytes at a time still ends in time.
        alarm((unsigned)ssl_init_timeout());
        // The first read may bring a single byte, and is_http_start needs two.
        while (nreq < 2) {
            int n = ssl_or_plain_read(s_in, req_buf + nreq, 2 - nreq);
            if (n <= 0) break;
            nreq += n;
        }
        if (nreq < 2) send_cookie_and_relay(vncsock, s_in, s_out, cookie, std::string(req_buf, nreq));
        const bool http = is_http_start(req_buf);
        int n = ssl_or_plain_read(s_in, req_buf + nreq, 16384 - nreq);
        if (n > 0) nreq += n;
        // A WebSocket upgrade is a viewer (noVNC): the library speaks it.
        if (!http || is_websocket_request(std::string(req_buf, nreq))) {
            send_cookie_and_relay(vncsock, s_in, s_out, cookie, std::string(req_buf, nreq));
        }
    }
    req_buf[nreq] = '\0';
    std::string req(req_buf, nreq);

    if (req.find("/request.https.vnc.connection") != std::string::npos) {
        rfbLog("Handling VNC request via https GET. [%d]\n", pid);
        rfbLog("-- %s\n", req.c_str());
        // The proxy's first request gets a reply here, and the head of what follows is then
        // dropped. It is read a byte at a time, up to the blank line or 8192 bytes, so that no VNC
        // data behind it is swallowed.
        if (req.find("/reverse.proxy") != std::string::npos) {
            static const char reply[] =
                "HTTP/1.0 200 OK\r\nContent-Type: octet-stream\r\nConnection: Keep-Alive\r\n"
                "VNC-Server: tamrel\r\nPragma: no-cache\r\n\r\n";
            ssl_or_plain_write(s_out, reply, (int)strlen(reply));
            std::string head;
            char c;
            while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
                if (ssl_or_plain_read(s_in, &c, 1) <= 0) break;
                head += c;
            }
        }
        // The GET only opened the way: from here on the connection carries VNC, so the request
        // text is not passed on.
        send_cookie_and_relay(vncsock, s_in, s_out, cookie, "");
    }
    if (req.find("/check.https.proxy.connection") != std::string::npos) {
        rfbLog("Handling Check HTTPS request via https GET. [%d]\n", pid);
        rfbLog("-- %s\n", req.c_str());
        static const char reply[] =
            "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: octet-stream\r\n"
            "VNC-Server: tamrel\r\nPragma: no-cache\r\n\r\n";
        ssl_or_plain_write(s_out, reply, (int)strlen(reply));
        if (ssl) SSL_shutdown(ssl);
        // Nothing is relayed for this check, yet the parent still gets a notice with the cookie
        // before vncsock closes.
        std::string notice = std::string(SSL_NOTICE_MARKER) + cookie;
        write_exact(vncsock, notice.data(), (int)notice.size());
        close(vncsock);
        rfbLog("SSL: ssl_helper[%d]: exit case 4 (check.https.proxy.connection)\n", pid);
        exit(0);
    }

    std::string notice = https_notice(req, https_port_redir, cookie);
    write_exact(vncsock, notice.data(), (int)notice.size());
    usleep(150 * 1000);
    close(vncsock);

    std::string host = "127.0.0.1";
    // A wildcard is no address to connect to, so loopback serves then; a server bound to one
    // interface has to be reached at that address.
    if (screen && screen->listenInterface != htonl(INADDR_ANY) && screen->listenInterface != htonl(INADDR_NONE)) {
        struct in_addr a;
        a.s_addr = screen->listenInterface;
        host = inet_ntoa(a);
    }
    usleep(150 * 1000);
    int hsock = screen ? connect_tcp((char *)host.c_str(), screen->httpPort) : -1;
    if (hsock < 0) {
        rfbLog("Could not connect to httpd socket!\n");
        rfbLog("SSL: ssl_helper[%d]: exit case 5.\n", pid);
        exit(1);
    }
    // Bytes already read from the viewer must go to the HTTP server before the relay starts, or it
    // would see a request without its beginning.
    if (nreq > 0) {
        std::string fwd = https_forward_request(req, getenv("TAMREL_EXTRA_HTTPS_PARAMS"));
        write_exact(hsock, fwd.data(), (int)fwd.size());
    }
    helper_disarm_timeout();
    ssl_xfer(hsock, s_in, s_out, 1);
    rfbLog("SSL: ssl_helper[%d]: exit case 6 (https ssl_xfer done)\n", pid);
    exit(0);
}

// A sub-type with a certificate and its anonymous partner differ only in how TLS was set up, so
// they share one login: 258 and 261 both lead to "Vnc".
int finish_vencrypt_auth(rfbClientPtr client, int subtype) {
    switch (subtype) {
        case 257: case 260: return finish_auth(client, "None");
        case 258: case 261: return finish_auth(client, "Vnc");
        case 259: case 262: return finish_auth(client, "Plain");
        default:
            rfbLog("finish_vencrypt_auth: unknown sub-type: %d\n", subtype);
            return 0;
    }
}

namespace {

// Plain login lengths beyond what the login checks accept (99 characters,
// the password with its newline) are refused before anything is read.
constexpr uint32_t PLAIN_USER_MAX = 99, PLAIN_PASS_MAX = 98;

// A refused login: the security result, then the reason (RFB 3.8).
void plain_refuse(rfbClientPtr client) {
    unsigned char res[4];
    put32(res, 1);
    if (write_exact(client->sock, (const char *)res, 4)) send_reason(client->sock, "unixpw failed");
}

// The viewer sends two four-byte lengths, then the name and the password with nothing between
// them. Returns 1 only when the login passed and the result reached the viewer.
int plain_login(rfbClientPtr client) {
    const bool db = getenv("TAMREL_DEBUG_TLSPLAIN") != nullptr;
    if (db) {
        rfbLog("*Plain begin: onHold=%d client=%p unixpw_client=%p\n", client->onHold, (void *)client,
               (void *)unixpw_client);
    }
    if (!unixpw) {
        rfbLog("finish_auth: *Plain not allowed outside unixpw mode.\n");
        return 0;
    }
    // The parent waits for the whole login: one limit for all of it.
    const double until = dnow() + ssl_init_timeout();
    // Worked out anew for each read: if the limit is 20 seconds and the lengths took 5, the name
    // has 15000 ms left.
    auto left_ms = [&]() { return (int)((until - dnow()) * 1000); };
    unsigned char lens[8];
    if (!read_exact_timeout(client->sock, (char *)lens, 8, left_ms())) return 0;
    const uint32_t unlen = get32(lens), pwlen = get32(lens + 4);
    if (db) {
        rfbLog("unlen: %d\n", (int)unlen);
        rfbLog("pwlen: %d\n", (int)pwlen);
    }
    if (unlen > PLAIN_USER_MAX || pwlen > PLAIN_PASS_MAX) {
        plain_refuse(client);
        return 0;
    }
    // The password gets one more byte for the newline that unixpw_check_login is given, so 98
    // characters become 99.
    std::string user(unlen, '\0'), pass(pwlen + 1, '\0');
    int ok = read_exact_timeout(client->sock, user.data(), (int)unlen, left_ms()) &&
             read_exact_timeout(client->sock, pass.data(), (int)pwlen, left_ms());
    if (ok) {
        pass[pwlen] = '\n';
        if (db) rfbLog("*Plain: %d %d '%s' ... \n", (int)unlen, (int)pwlen, user.c_str());
        ok = unixpw_check_login(user.data(), pass.data()) ? 2 : 0;
        if (ok) {
            unsigned char res[4];
            put32(res, 0);
            // The viewer must hear that the login passed before the client moves on; in the new
            // state the library expects the viewer's initialisation message next.
            if (write_exact(client->sock, (const char *)res, 4)) {
                unixpw_verify_screen(user.data(), pass.data(), 1);
                client->onHold = FALSE;
                client->state = rfbClientRec::RFB_INITIALISATION;
            } else {
                ok = 0;
            }
        }
        if (!ok) plain_refuse(client);
    }
    // Wiped whether or not the login passed. OPENSSL_cleanse is used because a plain memset before
    // the strings go away may be optimised out.
    OPENSSL_cleanse(user.data(), user.size());
    OPENSSL_cleanse(pass.data(), pass.size());
    return ok ? 1 : 0;
}

}  // namespace

// "None" sends the OK result at once and goes on to initialisation. "Vnc" sends only the challenge
// and leaves the check of the answer to the library. "Plain" handles its whole exchange before it
// returns.
int finish_auth(rfbClientPtr client, const char *type) {
    if (getenv("TAMREL_DEBUG_TLSPLAIN")) rfbLog("finish_auth type=%s\n", type);
    if (!strcmp(type, "None")) {
        unsigned char res[4] = {0, 0, 0, 0};
        int ok = write_exact(client->sock, (const char *)res, 4);
        rfbLog("finish_auth: using auth 'None'\n");
        client->state = rfbClientRec::RFB_INITIALISATION;
        return ok;
    }
    if (!strcmp(type, "Vnc")) {
        // Kept in the client because the library needs the same bytes later to check the viewer's
        // response.
        RAND_bytes(client->authChallenge, CHALLENGESIZE);
        int ok = write_exact(client->sock, (const char *)client->authChallenge, CHALLENGESIZE);
        rfbLog("finish_auth: using auth 'Vnc', sent challenge.\n");
        client->state = rfbClientRec::RFB_AUTHENTICATION;
        return ok;
    }
    if (!strcmp(type, "Plain")) return plain_login(client);
    rfbLog("finish_auth: unknown sub-type: %s\n", type);
    return 0;
}
