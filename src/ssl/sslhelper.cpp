/*
 * Accepts TLS connections for the VNC server by forking one helper process per viewer: the helper
 * does the handshake and relays decrypted bytes over a loopback socket, so the parent handles a
 * plain RFB connection. accept_openssl checks the viewer, opens the loopback listener, forks
 * helper_main and fills a PendingHelper. step_pending takes that through the connect-back and the
 * first message, and finish_pending hands it over or refuses it. The first message must carry the
 * cookie made before the fork, which both processes know. check_pending_helpers has to run
 * regularly, as it both advances waiting connections and reaps stopped helpers.
 */
#include "sslhelper.h"
#include "user.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <rfb/rfb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "cleanup.h"
#include "connections.h"
#include "inet.h"
#include "options.h"
#include "relay.h"
#include "reverse.h"
#include "scan.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "tlsctx.h"
#include "util.h"
#include "vencrypt.h"

// finish_pending sets this just before it creates the client and clears it right after, so code
// reached from client creation can tell which helper the socket belongs to.
pid_t openssl_last_helper_pid = 0;
// Heap copy of a viewer's address. accept_openssl sets it, and finish_pending sets it again from
// the pending entry, because other viewers may have been accepted in between.
char *openssl_last_ip = nullptr;
int ssl_initialized = 0;
// The path of the certificate file is global only around the fork, where the child inherits it.
// The parent then moves it into the PendingHelper.
char *certret = nullptr;
char *certret_str = nullptr;
char *dhret_str = nullptr;
int certret_fd = -1;
int dhret_fd = -1;
int openssl_sock = -1, openssl_sock6 = -1, https_sock = -1, https_sock6 = -1;

namespace {

// Fixed table of helpers: pid 0 marks a free slot and socket -1 means no socket. When no slot can
// be freed, a further helper goes unrecorded.
constexpr int HELPER_SLOTS = 256;
pid_t helper_pids[HELPER_SLOTS];
int helper_socks[HELPER_SLOTS];
int csock_timeout_sock = -1;

// Signal 0 only probes. An ended child that has not been reaped still counts as existing, which is
// why serve_download calls waitpid before it asks.
bool process_exists(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// The copy is made before the old text is freed, so value may point into *var itself. A null value
// just clears it.
void keep_text(char **var, const char *value) {
    char *copy = value ? strdup(value) : nullptr;
    free(*var);
    *var = copy;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_whole(const char *path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A failed connection: the server ends too under -sslnofail (and, where
// inetd_too, in inetd mode, where this connection was its only one).
void end_connection(bool inetd_too) {
    if (ssl_no_fail || (inetd_too && inetd)) clean_up_exit(1);
}

// On failure the path stays null and the descriptor -1, which the helper takes as no file to write
// and drop_tmp accepts. mkstemp fills in the X's in place, hence the writable, null-terminated
// buffer.
void make_tmp(char **path, int *fd, const char *tmpl) {
    free(*path);
    *path = nullptr;
    *fd = -1;
    std::string t = tmpl;
    std::vector<char> b(t.begin(), t.end());
    b.push_back('\0');
    // The mask keeps group and others out of the file whatever mode mkstemp asks for. It is
    // process-wide, so it is put back at once.
    mode_t old = umask(077);
    int f = mkstemp(b.data());
    umask(old);
    if (f < 0) return;
    *fd = f;
    *path = strdup(b.data());
}

// Copes with a file that was never made and can be called twice, since it resets both values.
void drop_tmp(char **path, int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
    if (*path) unlink(*path);
    free(*path);
    *path = nullptr;
}

// The returned text of a per-connection file, NULL when empty or "NOCERT".
void read_tmp_into(const char *path, char **dest) {
    // Cleared before anything can return, so one viewer's certificate text never stays on for the
    // next.
    keep_text(dest, nullptr);
    if (!path) return;
    std::string t = read_whole(path);
    if (t.empty() || t.rfind("NOCERT", 0) == 0) return;
    keep_text(dest, t.c_str());
}

// Helpers sent SIGTERM that had not ended yet: reaped on later passes, so
// no refused connection leaves a zombie behind.
std::vector<pid_t> stopped_helpers;

// A helper that has already ended is reaped here and not queued; one still running goes on the
// list for reap_stopped_helpers.
void reap_later(pid_t pid) {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) != pid) stopped_helpers.push_back(pid);
}

void reap_stopped_helpers(void) {
    for (size_t i = 0; i < stopped_helpers.size();) {
        pid_t r = waitpid(stopped_helpers[i], nullptr, WNOHANG);
        // ECHILD means the pid was already reaped elsewhere, so it is dropped as well. After an
        // erase the next entry slides into position i, so i moves on only when nothing was
        // removed.
        if (r == stopped_helpers[i] || (r < 0 && errno == ECHILD)) stopped_helpers.erase(stopped_helpers.begin() + (long)i);
        else i++;
    }
}

// Declared early because ssl_helper_pid, which stands before the pending list, has to stop those
// helpers too.
void stop_pending_helpers(void);

void stop_helper(pid_t pid) {
    kill(pid, SIGTERM);
    reap_later(pid);
}

int connect_back(const struct sockaddr *back, socklen_t len) {
    int fd = socket(back->sa_family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (connect(fd, back, len) == 0) return fd;
    close(fd);
    return -1;
}

std::string peer_ip6(int sock) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(sock, (struct sockaddr *)&ss, &len) != 0) return "unknown";
    char *ip = ipv6_getipaddr((struct sockaddr *)&ss, len);
    std::string r = ip ? ip : "unknown";
    free(ip);
    return r;
}

bool http_service_reachable(void) {
    if (!screen) return false;
    return (screen->httpListenSock >= 0 && screen->httpPort > 0) || ipv6_http_fd >= 0 || screen->httpListenSock == -2;
}

// Closes every descriptor of the process but those in keep.
void close_all_but(std::vector<int> keep) {
    // Sorting lets the gaps between kept numbers be closed as ranges. Keeping 2 and 7 closes 0 to
    // 1, 3 to 6, and then 8 upwards.
    std::sort(keep.begin(), keep.end());
    unsigned lo = 0;
    for (int k : keep) {
        // Skips negative numbers and duplicates. In inetd mode the list sorts to 0, 0, 1, 2: after
        // the first 0, lo is 1, so the second 0 is passed over.
        if (k < 0 || (unsigned)k < lo) continue;
        // Where close_range fails, for instance on a kernel without it, the descriptors of the gap
        // are closed one by one.
        if ((unsigned)k > lo && close_range(lo, (unsigned)k - 1, 0) != 0) {
            for (unsigned fd = lo; fd < (unsigned)k; fd++) close((int)fd);
        }
        lo = (unsigned)k + 1;
    }
    if (close_range(lo, ~0U, 0) != 0) {
        struct rlimit rl;
        // An unlimited or unknown descriptor limit would make the loop endless or undefined, so
        // 65536 is the bound then.
        const rlim_t top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
        for (rlim_t fd = lo; fd < top; fd++) close((int)fd);
    }
}

// Closing the loopback socket without sending anything is the refusal: the parent reads end of
// file, has zero bytes, and classify_first_message returns FIRST_BAD.
[[noreturn]] void helper_fail(int vncsock) {
    pr_ssl_info(1);
    close(vncsock);
    rfbLog("SSL: ssl_helper[%d]: exit case 2 (ssl_init failed)\n", (int)getpid());
    exit(1);
}

// Sends the message the parent is waiting for before any viewer data, because the parent takes the
// first bytes on this socket as the proof of identity.
[[noreturn]] void relay_rfb(int vncsock, int s_in, int s_out, const std::string &first) {
    if (!write_exact(vncsock, first.data(), (int)first.size())) exit(1);
    // The relay has no time limit of its own here, so an alarm left over from the negotiation must
    // not end it.
    helper_disarm_timeout();
    ssl_xfer(vncsock, s_in, s_out, 0);
    rfbLog("SSL: ssl_helper[%d]: exit case 7 (ssl_xfer done)\n", (int)getpid());
    usleep(50 * 1000);
    exit(0);
}

// Handshake, then the first message and the relay, in the forked helper.
[[noreturn]] void helper_main(int mode, int sock, const struct sockaddr *back, socklen_t back_len,
                             const std::string &cookie) {
    const int pid = (int)getpid();
    const bool is_inetd = mode == OPENSSL_INETD;
    const bool https_mode = mode == OPENSSL_HTTPS || mode == OPENSSL_HTTPS6;
    unset_signals();
    // A viewer that goes away mid-write is a failed write, handled and logged.
    signal(SIGPIPE, SIG_IGN);
    // The server's listeners and other viewers' sockets can have any number
    // (a starter that leaves descriptors open pushes them past 255): a
    // helper left behind must hold no port, nor accept on it.
    std::vector<int> keep = {2, sock};
    // In inetd mode the viewer is on descriptors 0 and 1, so these must survive as well.
    if (is_inetd) keep.insert(keep.end(), {0, 1});
    close_all_but(keep);
    // The helper never reads the screen.
    free_old_fb();
    free_tiles();

    const int port = ntohs(back->sa_family == AF_INET6 ? ((const struct sockaddr_in6 *)back)->sin6_port
                                                        : ((const struct sockaddr_in *)back)->sin_port);
    int vncsock = connect_back(back, back_len);
    if (vncsock < 0) {
        rfbLog("SSL: ssl_helper[%d]: could not connect back to: %d\n", pid, port);
        rfbLog("SSL: ssl_helper[%d]: exit case 1 (no local vncsock)\n", pid);
        exit(1);
    }
    const int s_in = is_inetd ? 0 : sock;
    const int s_out = is_inetd ? 1 : sock;

    // The limit covers the handshake alone: the waits for the viewer's first
    // bytes before and after it have bounds of their own.
    const int limit = ssl_init_timeout();
    // Only installs the handler. The alarm is armed separately for the RFB negotiation and again
    // for the handshake.
    signal(SIGALRM, ssl_timeout);
    // With enc_str set there is no TLS handshake at all; the code goes straight on to the first
    // message and the relay.
    if (!enc_str) {
        if (client_connect && strstr(client_connect, "repeater") && !getenv("SSL_INIT_TIMEOUT")) {
            rfbLog("SSL: ssl_init[%d]: detected 'repeater' in connect string.\n", pid);
            rfbLog("SSL: setting timeout to 1 hour: -env SSL_INIT_TIMEOUT=3600\n");
            rfbLog("SSL: use that option to set a different timeout value,\n");
            rfbLog("SSL: however note that with Windows UltraVNC repeater it\n");
            rfbLog("SSL: may timeout before your setting due to other reasons.\n");
        }
        const double start = dnow();
        usleep(100 * 1000);
        if (https_mode) {
            rfbLog("SSL: ssl_helper[%d]: HTTPS mode, skipping check_vnc_tls_mode()\n", pid);
        } else {
            // The RFB negotiation gets the whole limit after the wait for
            // the viewer's first bytes, however long that wait was.
            alarm((unsigned)(limit + pre_tls_wait() + 1));
            if (!check_vnc_tls_mode(s_in, s_out)) helper_fail(vncsock);
        }
        rfbLog("SSL: ssl_init[%d]: %d/%d initialization timeout: %d secs.\n", pid, s_in, s_out, limit);
        const int ssl_debug = getenv("SSL_DEBUG") ? atoi(getenv("SSL_DEBUG")) : 0;
        if (ssl_debug > 1) fprintf(stderr, "ssl_init: 1\n");
        ssl = SSL_new(ctx);
        if (!ssl) {
            fprintf(stderr, "SSL_new failed\n");
            helper_fail(vncsock);
        }
        if (ssl_debug > 1) fprintf(stderr, "ssl_init: 2\n");
        // 10 is the length of the text without its terminating null. OpenSSL wants a session
        // context on a server that asks for client certificates, or resumed sessions fail.
        SSL_set_session_id_context(ssl, (const unsigned char *)"tamrel SID", 10);
        // An inetd viewer reads and writes through two descriptors, which OpenSSL takes
        // separately.
        if (s_in == s_out) {
            if (!SSL_set_fd(ssl, s_in)) {
                fprintf(stderr, "SSL_set_fd failed\n");
                helper_fail(vncsock);
            }
        } else {
            if (!SSL_set_rfd(ssl, s_in)) {
                fprintf(stderr, "SSL_set_rfd failed\n");
                helper_fail(vncsock);
            }
            if (!SSL_set_wfd(ssl, s_out)) {
                fprintf(stderr, "SSL_set_wfd failed\n");
                helper_fail(vncsock);
            }
        }
        if (ssl_debug > 1) fprintf(stderr, "ssl_init: 3\n");
        // The TLS role follows ssl_client_mode and not the direction of the TCP connection, so a
        // reverse connection can still be the accepting side.
        if (ssl_client_mode) SSL_set_connect_state(ssl);
        else SSL_set_accept_state(ssl);
        if (ssl_debug > 1) fprintf(stderr, "ssl_init: 4\n");
        char *peer = get_remote_host(s_in);
        std::string name = peer ? peer : "unknown";
        free(peer);
        // When the socket gives no usable address, the one the parent stored before the fork is
        // used; the child inherited it.
        if ((name == "0.0.0.0" || name == "unknown") && openssl_last_ip) name = openssl_last_ip;
        const int peerport = get_remote_port(s_in);
        const char *fn = ssl_client_mode ? "SSL_connect" : "SSL_accept";
        const bool dbg = getenv("SSL_DEBUG") != nullptr;
        // alarm replaces whatever was still pending from the negotiation, so the handshake gets
        // the full limit, 20 seconds by default.
        alarm((unsigned)limit);
        for (;;) {
            if (dbg) fprintf(stderr, "calling %s...\n", fn);
            int rc = ssl_client_mode ? SSL_connect(ssl) : SSL_accept(ssl);
            int err = SSL_get_error(ssl, rc);
            if (dbg) fprintf(stderr, "%s %d/%d\n", fn, rc, err);
            if (rc == 1) break;
            if (dbg && err == SSL_ERROR_WANT_READ) fprintf(stderr, "got SSL_ERROR_WANT_READ\n");
            // These four results all end the helper, WANT_READ and WANT_WRITE included: they are
            // not retried as they would be on a non-blocking socket. The number only goes into the
            // log line.
            int which = err == SSL_ERROR_WANT_READ ? 1 : err == SSL_ERROR_WANT_WRITE ? 2
                      : err == SSL_ERROR_SYSCALL ? 3 : err == SSL_ERROR_ZERO_RETURN ? 4 : 0;
            if (which) {
                rfbLog("SSL: ssl_helper[%d]: %s() failed for: %s:%d %d\n", pid, fn, name.c_str(), peerport, which);
                helper_fail(vncsock);
            }
            // A negative result is fatal. The OpenSSL error queue is emptied into the log, up to
            // 102 entries, before the helper gives up.
            if (rc < 0) {
                rfbLog("SSL: ssl_helper[%d]: %s() *FATAL: %d SSL FAILED\n", pid, fn, rc);
                for (int i = 0; i < 102; i++) {
                    unsigned long e = ERR_get_error();
                    if (!e) break;
                    char buf[256];
                    ERR_error_string_n(e, buf, sizeof buf);
                    rfbLog("SSL: %s\n", buf);
                }
                helper_fail(vncsock);
            }
            // Only a zero result with some other error gets this far and is tried again every 10
            // ms. start was taken before the RFB negotiation, so the time spent there counts
            // towards the 3 seconds.
            if (dnow() - start > 3) {
                rfbLog("SSL: ssl_helper[%d]: timeout looping %s() fatal.\n", pid, fn);
                helper_fail(vncsock);
            }
            BIO *rb = SSL_get_rbio(ssl);
            if (!rb) {
                rfbLog("SSL: ssl_helper[%d]: ssl BIO is null. fatal.\n", pid);
                helper_fail(vncsock);
            }
            if (BIO_eof(rb)) {
                rfbLog("SSL: ssl_helper[%d]: ssl BIO is EOF. fatal.\n", pid);
                helper_fail(vncsock);
            }
            usleep(10 * 1000);
        }
        alarm(0);
        rfbLog("SSL: ssl_helper[%d]: %s() succeeded for: %s:%d\n", pid, fn, name.c_str(), peerport);
        pr_ssl_info(1);
        // The result is also X509_V_OK when the peer sent no certificate, so x can be null and
        // NOCERT is written. After a failed verification the file stays empty. read_tmp_into turns
        // both cases into no text.
        if (SSL_get_verify_result(ssl) == X509_V_OK) {
            X509 *x = SSL_get1_peer_certificate(ssl);
            if (x) rfbLog("SSL: ssl_helper[%d]: accepted client %s x509 cert is:\n", pid, name.c_str());
            else rfbLog("SSL: ssl_helper[%d]: accepted client %s x509 peer cert is null\n", pid, name.c_str());
            if (certret) {
                // The parent reads a verified viewer's certificate from here.
                FILE *f = fopen(certret, "w");
                if (f) {
                    // The classic "CN=name/emailAddress=..." subject form:
                    // the sslpeer= user and user commands read that.
                    if (x) X509_print_ex_fp(f, x, XN_FLAG_COMPAT, 0);
                    else fputs("NOCERT\n", f);
                    fclose(f);
                }
            }
            // X509_free accepts null, so a viewer without a certificate needs no branch of its
            // own.
            X509_free(x);
        }
    }

    // The message is cut to the cookie's length because the parent reads exactly that many bytes
    // before it decides. With a 20-character prefix and a 60-character cookie, it is the prefix
    // and the first 40 characters of the cookie. classify_first_message builds and cuts the same
    // text to compare.
    if (vencrypt_selected || anontls_selected) {
        char buf[1024];
        if (vencrypt_selected) snprintf(buf, sizeof buf, "%s,VENCRYPT=%d,%s", SSL_NOTICE_MARKER, vencrypt_selected, cookie.c_str());
        else snprintf(buf, sizeof buf, "%s,ANONTLS=%d,%s", SSL_NOTICE_MARKER, 1, cookie.c_str());
        relay_rfb(vncsock, s_in, s_out, std::string(buf, cookie.size()));
    }
    if (!screen) {
        close(vncsock);
        exit(1);
    }
    // a cipher relay has no TLS session to look for HTTP in
    const bool cipher_relay = enc_str && strcmp(enc_str, "none") != 0;
    if (http_service_reachable() && !cipher_relay) helper_after_tls(vncsock, s_in, s_out, cookie, https_mode);
    if (https_mode) {
        rfbLog("SSL: accept_openssl[%d]: no httpd socket for -https mode\n", pid);
        close(vncsock);
        rfbLog("SSL: ssl_helper[%d]: exit case 3 (no httpd sock)\n", pid);
        exit(1);
    }
    // An ordinary TLS viewer: the bare cookie comes first, then the relay.
    relay_rfb(vncsock, s_in, s_out, cookie);
}

// Serves the helper's HTTPS download by pumping the library until the
// helper ends or the download wait passes.
void serve_download(pid_t pid, const char *what) {
    double wait = 15;
    // atof gives 0 for text that is not a number, and then the loop below does not run at all.
    if (getenv("TAMREL_HTTPS_DOWNLOAD_WAIT_TIME")) wait = atof(getenv("TAMREL_HTTPS_DOWNLOAD_WAIT_TIME"));
    const double start = dnow();
    while (dnow() - start < wait) {
        rfbPE(10000);
        usleep(10 * 1000);
        // Reaps the helper if it has ended. Without this it would stay a zombie and process_exists
        // would remain true until the wait ran out.
        waitpid(pid, nullptr, WNOHANG);
        if (!process_exists(pid)) {
            rfbLog("SSL: helper[%d] pid finished\n", (int)pid);
            break;
        }
    }
    // what is a format string: it must take the pid as %d and then the elapsed seconds as %f, as
    // those of both callers do.
    rfbLog(what, (int)pid, dnow() - start);
    // A few more passes let the library deal with events still queued when the helper ended.
    for (int i = 0; i < 3; i++) rfbPE(10000);
}

void handle_https_notice(int mode, pid_t pid, const std::string &notice) {
    rfbLog("SSL: BUT WAIT! HTTPS for helper process[%d] succeeded. Good.\n", (int)pid);
    // In every mode but OPENSSL_HTTPS the time and the first 100 characters of the notice are
    // kept; the size 101 includes the terminating null.
    if (mode != OPENSSL_HTTPS) {
        last_https = dnow();
        snprintf(last_get, 101, "%s", notice.c_str());
    }
    if (notice.find("VncViewer.class") != std::string::npos) {
        std::string stars(59, '*');
        rfbLog("\n");
        rfbLog("helper[%d]:\n", (int)pid);
        rfbLog("%s\n", stars.c_str());
        rfbLog("SSL: WARNING CLIENT ASKED FOR NONEXISTENT 'VncViewer.class'\n");
        rfbLog("SSL: USER NEEDS TO MAKE SURE THE JAVA PLUGIN IS INSTALLED\n");
        rfbLog("SSL: AND WORKING PROPERLY (e.g. a test-java-plugin page.)\n");
        rfbLog("SSL: AND/OR USER NEEDS TO **RESTART** HIS WEB BROWSER.\n");
        rfbLog("SSL: SOMETIMES THE BROWSER 'REMEMBERS' FAILED APPLET DOWN-\n");
        rfbLog("SSL: LOADS AND RESTARTING IT IS THE ONLY WAY TO FIX THINGS.\n");
        rfbLog("%s\n", stars.c_str());
        rfbLog("\n");
    }
    // Records the helper with -2 for its socket. The loopback socket is already closed, and
    // stopping helpers later closes only sockets of 0 or more.
    ssl_helper_pid(pid, -2);
    if (https_port_redir && screen) {
        const int saved = screen->port;
        int port = https_port_redir;
        // A negative setting means the port is taken from the notice: "HP=5901," gives 5901, and a
        // notice without a readable HP= keeps the current port. A positive setting is used as it
        // is.
        if (port < 0) {
            port = saved;
            size_t hp = notice.find("HP=");
            int p = 0;
            if (hp != std::string::npos && sscanf(notice.c_str() + hp, "HP=%d,", &p) == 1) port = p;
        }
        screen->port = port;
        if (port != saved) rfbLog("SSL: -httpsredir guess port: %d  helper[%d]\n", port, (int)pid);
        serve_download(pid, "SSL: guessing child helper[%d] https finished. dt=%.6f\n");
        // The changed port holds only while the download is served and must be put back, since
        // screen is shared with all other clients.
        screen->port = saved;
        ssl_helper_pid(0, -2);
        if (inetd) clean_up_exit(1);
        return;
    }
    if (inetd && screen) {
        // Port 0 is filled in from the environment, or else from the local port of descriptor 0,
        // which is the viewer's connection in inetd mode.
        if (screen->port == 0) {
            int p = getenv("TAMREL_INETD_PORT") ? atoi(getenv("TAMREL_INETD_PORT")) : get_local_port(0);
            if (p > 0) screen->port = p;
        }
        rfbLog("SSL: screen->port %d for helper[%d]\n", screen->port, (int)pid);
        serve_download(pid, "SSL: OPENSSL_INETD guessing child helper[%d] https finished. dt=%.6f\n");
        ssl_helper_pid(0, -2);
        // The download was the one connection of this inetd process, so the server ends with it.
        clean_up_exit(1);
    }
    ssl_helper_pid(0, -2);
}

}  // namespace

// The random bytes are printed as decimal numbers without padding: 1, 2, 3, 4, 5, 6 gives
// "RB=123456/" and then the times and the address. The length therefore varies from one connection
// to the next, and callers must use the cookie's size.
std::string make_cookie(const unsigned char rnd[6], double since_start, double start, const void *addr) {
    char buf[256];
    snprintf(buf, sizeof buf, "RB=%d%d%d%d%d%d/%f%f/%p", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5], since_start,
             start, addr);
    return buf;
}

// Sorts the helper's first message into the bare cookie, a VENCRYPT or ANONTLS message, some other
// marked notice, or FIRST_BAD. *mode is non-zero only for the two selected modes. msg need not be
// null-terminated.
int classify_first_message(const char *msg, int n, const std::string &cookie, int *mode) {
    const int L = (int)cookie.size();
    *mode = 0;
    if (n == L && memcmp(msg, cookie.data(), (size_t)L) == 0) return FIRST_COOKIE;
    const size_t mlen = strlen(SSL_NOTICE_MARKER);
    // Anything shorter than the marker is bad, so an empty message is too. This also makes mlen a
    // valid position for the compare below, which throws beyond the end of the string.
    if (n < (int)mlen || memcmp(msg, SSL_NOTICE_MARKER, mlen) != 0) return FIRST_BAD;
    std::string got(msg, (size_t)n);
    static const struct {
        const char *key;
        int kind;
    } kinds[] = {{",VENCRYPT=", FIRST_VENCRYPT}, {",ANONTLS=", FIRST_ANONTLS}};
    for (const auto &k : kinds) {
        const size_t klen = strlen(k.key);
        if (got.compare(mlen, klen, k.key) != 0) continue;
        // A missing, unreadable or zero mode number is not a selection, and the message falls
        // through to FIRST_NOTICE.
        int v = atoi(got.c_str() + mlen + klen);
        if (v == 0) break;
        std::string expect = std::string(SSL_NOTICE_MARKER) + k.key + std::to_string(v) + "," + cookie;
        // Cuts the expected text just as the helper cut its own. The prefix makes it longer than
        // L, so this only ever shortens it.
        expect.resize((size_t)L);
        if (n == L && got == expect) {
            *mode = v;
            return k.kind;
        }
        break;
    }
    // The marker alone proves nothing. The caller still has to check the whole notice with
    // notice_ends_with_cookie, and a selection with a wrong cookie ends up here too.
    return FIRST_NOTICE;
}

bool notice_ends_with_cookie(const std::string &notice, const std::string &cookie) {
    // Equivalent to requiring at least the marker's length plus the cookie's. It must come first,
    // because the subtraction in the compare would wrap round for a shorter notice.
    return notice.size() > cookie.size() + strlen(SSL_NOTICE_MARKER) - 1 &&
           notice.compare(notice.size() - cookie.size(), cookie.size(), cookie) == 0;
}

// A positive SSL_INIT_TIMEOUT wins. Zero, negative or unreadable values fall through to 3600
// seconds for a repeater connection and 20 otherwise.
int ssl_init_timeout(void) {
    if (getenv("SSL_INIT_TIMEOUT")) {
        int t = atoi(getenv("SSL_INIT_TIMEOUT"));
        if (t > 0) return t;
    }
    if (client_connect && strstr(client_connect, "repeater")) return 3600;
    return 20;
}

void helper_disarm_timeout(void) {
    // Cancelled before the handler is removed, because the default action of SIGALRM ends the
    // process.
    alarm(0);
    signal(SIGALRM, SIG_DFL);
}

// Shaped like a signal handler, but step_pending calls it directly once the connect-back time is
// over. Setting the number to -1 keeps a second call from closing a descriptor that may have been
// reused.
void csock_timeout(int sig) {
    rfbLog("sig: %d, csock_timeout.\n", sig);
    if (csock_timeout_sock >= 0) close(csock_timeout_sock);
    csock_timeout_sock = -1;
}

void ssl_timeout(int sig) {
    // Only async-signal-safe calls: the helper is stopped mid-negotiation.
    char buf[160];
    int n = snprintf(buf, sizeof buf, "sig: %d, ssl_init[%d] timed out.\n", sig, (int)getpid());
    (void)!write(2, buf, (size_t)n);
    static const char more[] =
        "To increase the SSL initialization timeout use, e.g.:\n"
        "   -env SSL_INIT_TIMEOUT=120        (for 120 seconds)\n";
    (void)!write(2, more, sizeof more - 1);
    for (int fd = 0; fd < 256; fd++) close(fd);
    // _exit skips the exit handlers and the flushing of buffers, which the helper inherited from
    // the parent through fork.
    _exit(1);
}

// The arguments select the action. A pid with a socket or -2 records the helper, and a pid with -1
// forgets it and sees that it is reaped. Pid 0 with -2 reaps those that have ended and leaves the
// others running; pid 0 with anything else stops all of them.
void ssl_helper_pid(pid_t pid, int sock) {
    // Helpers still waiting for their first message are not in the table, so stopping all has to
    // signal them separately.
    if (pid == 0 && sock != -2) stop_pending_helpers();
    // The table needs one explicit set-up: static storage starts at zero, and 0 would be a valid
    // socket number.
    static bool first = true;
    const bool db = getenv("SSL_HELPER_PID_DB") != nullptr;
    if (first) {
        for (int i = 0; i < HELPER_SLOTS; i++) {
            helper_pids[i] = 0;
            helper_socks[i] = -1;
        }
        first = false;
    }
    if (db) fprintf(stderr, "ssl_helper_pid(%d, %d)\n", (int)pid, sock);
    if (pid > 0 && sock != -1) {
        int free_slot = -1;
        for (int i = 0; i < HELPER_SLOTS; i++) {
            // A helper already in the table only gets its socket changed, so a pid never takes two
            // slots.
            if (helper_pids[i] == pid) {
                helper_socks[i] = sock;
                return;
            }
            if (free_slot < 0 && helper_pids[i] == 0) free_slot = i;
        }
        // All slots are taken, so every pid here is non-zero. Those that have ended are reaped and
        // freed, and the first freed slot goes to the new helper.
        if (free_slot < 0) {
            for (int i = 0; i < HELPER_SLOTS; i++) {
                if (waitpid(helper_pids[i], nullptr, WNOHANG) == helper_pids[i] || !process_exists(helper_pids[i])) {
                    helper_pids[i] = 0;
                    helper_socks[i] = -1;
                    if (free_slot < 0) free_slot = i;
                }
            }
        }
        if (free_slot >= 0) {
            helper_pids[free_slot] = pid;
            helper_socks[free_slot] = sock;
        }
        return;
    }
    if (pid > 0) {
        for (int i = 0; i < HELPER_SLOTS; i++) {
            if (helper_pids[i] != pid) continue;
            if (db) fprintf(stderr, "waitpid(%d)\n", (int)pid);
            int r = (int)waitpid(pid, nullptr, WNOHANG);
            if (db) fprintf(stderr, "  waitret1=%d\n", r);
            // Still running and not signalled here: it moves to stopped_helpers, to be reaped once
            // it ends.
            if (r == 0) stopped_helpers.push_back(pid);
            helper_pids[i] = 0;
            helper_socks[i] = -1;
            return;
        }
        // Not in the table (it was full): still reaped once it ends.
        reap_later(pid);
        return;
    }
    for (int i = 0; i < HELPER_SLOTS; i++) {
        pid_t p = helper_pids[i];
        if (p == 0) continue;
        if (!process_exists(p)) {
            helper_pids[i] = 0;
            helper_socks[i] = -1;
            continue;
        }
        // The sweep only collects helpers that have ended, without waiting, and touches no running
        // one.
        if (sock == -2) {
            int r = (int)waitpid(p, nullptr, WNOHANG);
            if (db) fprintf(stderr, "  waitret1=%d\n", r);
            if (r == p) {
                helper_pids[i] = 0;
                helper_socks[i] = -1;
            }
            continue;
        }
        if (helper_socks[i] >= 0) close(helper_socks[i]);
        if (kill(p, SIGTERM) == 0) {
            // Waits for the helper to end, at most 10 times 120 ms, or 1.2 seconds for each
            // helper. After that its slot is cleared anyway.
            for (int k = 0; k < 10; k++) {
                usleep(20 * 1000);
                int r = (int)waitpid(p, nullptr, WNOHANG);
                if (db) fprintf(stderr, "  waitret2=%d\n", r);
                if (r == p) break;
                usleep(100 * 1000);
            }
        }
        helper_pids[i] = 0;
        helper_socks[i] = -1;
    }
    if (sock != -2) {
        for (int i = 0; i < HELPER_SLOTS; i++) {
            helper_pids[i] = 0;
            helper_socks[i] = -1;
        }
    }
}

namespace {

// A connection whose helper has been forked and not yet heard from.  The
// parent serves everyone else meanwhile: each step below only does what
// can be done without waiting.
struct PendingHelper {
    // Entries are copied by value and nothing is freed on destruction, so only one copy may go on
    // to release the sockets and files. check_pending_helpers keeps to this by erasing the entry
    // before stepping its copy.
    int mode = 0;
    pid_t pid = 0;
    int listener = -1;  // until the helper connects back
    // -1 until the helper has connected back. step_pending tells its two stages apart by whether
    // listener is still open.
    int vncsock = -1;
    std::string cookie, ip, msg;
    bool notice = false;  // msg is the start of a longer notice
    bool reaped = false;  // the helper has ended and been reaped
    // Absolute times on the dnow() clock, not durations.
    double connect_until = 0, message_until = 0, notice_until = 0;
    // Each connection has files of its own, since accept_openssl reuses the globals for the next
    // viewer while this one waits.
    char *certret = nullptr, *dhret = nullptr;
    int certret_fd = -1, dhret_fd = -1;
};

std::vector<PendingHelper> pending_helpers;

void stop_pending_helpers(void) {
    // Only signals. The entries stay in the list, and a later step finds the helper gone and
    // cleans up after it.
    for (PendingHelper &h : pending_helpers) kill(h.pid, SIGTERM);
}

// Releases all that the entry still holds and only then calls end_connection, which may end the
// program and so must come last.
void refuse_pending(PendingHelper &h, bool inetd_too) {
    if (h.listener >= 0) close(h.listener);
    if (h.vncsock >= 0) close(h.vncsock);
    h.listener = h.vncsock = -1;
    // Once a helper has been reaped its pid may belong to another process, so it must not be
    // signalled.
    if (!h.reaped) stop_helper(h.pid);
    drop_tmp(&h.certret, &h.certret_fd);
    drop_tmp(&h.dhret, &h.dhret_fd);
    end_connection(inetd_too);
}

// What the helper sent: the client for the library, an HTTPS download, or
// a refusal.
void finish_pending(PendingHelper &h) {
    const int mode = h.mode;
    const pid_t pid = h.pid;
    int vncsock = h.vncsock;
    // Ownership of the socket leaves the entry here, so that a later refuse_pending cannot close
    // it a second time. The refusal of a bad message hands it back first.
    h.vncsock = -1;
    keep_text(&openssl_last_ip, h.ip.c_str());
    // The files must be read before drop_tmp unlinks them, and before the client is created, so
    // that certret_str belongs to this viewer.
    read_tmp_into(h.certret, &certret_str);
    read_tmp_into(h.dhret, &dhret_str);
    // Parameters already present are kept; text from a helper is taken only when there are none.
    if (dhret_str && !new_dh_params) new_dh_params = strdup(dhret_str);
    drop_tmp(&h.certret, &h.certret_fd);
    drop_tmp(&h.dhret, &h.dhret_fd);
    const std::string &cookie = h.cookie;
    // A long notice is classified by its first L bytes, just as step_pending did, and so gives
    // FIRST_NOTICE again. With a 60-byte cookie and a 200-byte notice, 60 bytes are classified and
    // notice_ends_with_cookie then looks at all 200.
    const int got = h.notice ? (int)std::min(h.msg.size(), cookie.size()) : (int)h.msg.size();

    int sel = 0;
    int kind = classify_first_message(h.msg.data(), got, cookie, &sel);
    if (kind == FIRST_VENCRYPT) rfbLog("SSL: VENCRYPT mode=%d accepted. helper[%d]\n", sel, (int)pid);
    if (kind == FIRST_ANONTLS) rfbLog("SSL: ANONTLS mode=%d accepted. helper[%d]\n", sel, (int)pid);
    if (kind == FIRST_BAD || kind == FIRST_NOTICE) {
        rfbLog("SSL: accept_openssl: cookie from ssl_helper[%d] FAILED. %d\n", (int)pid, got);
        if (kind == FIRST_NOTICE && notice_ends_with_cookie(h.msg, cookie)) {
            // The loopback socket has served its purpose, but the helper is not stopped: it is
            // still serving the browser.
            close(vncsock);
            handle_https_notice(mode, pid, h.msg);
            return;
        }
        h.vncsock = vncsock;
        refuse_pending(h, true);
        return;
    }

    rfbLog("SSL: handshake with helper process[%d] succeeded.\n", (int)pid);
    openssl_last_helper_pid = pid;
    // The helper leaves the pending list with this connection, so from here on the table is what
    // lets it be found and stopped.
    ssl_helper_pid(pid, vncsock);
    if (vnc_redirect) {
        // The relay to another VNC server takes the decrypted connection.
        openssl_last_helper_pid = 0;
        vnc_redirect_sock = vncsock;
        return;
    }
    rfbClientPtr client = create_new_client(vncsock, 0);
    openssl_last_helper_pid = 0;
    if (!client) {
        rfbLog("SSL: accept_openssl: rfbNewClient failed.\n");
        // Takes the helper out of the table, so that stopping all helpers later does not close a
        // socket number the library has already given up.
        ssl_helper_pid(pid, -1);
        refuse_pending(h, true);  // the library closed the socket
        return;
    }
    const bool v6 = mode == OPENSSL_VNC6 || (mode == OPENSSL_REVERSE && ipv6_client_ip_str);
    // The library sees a connection from the loopback address, so the host is replaced by the
    // viewer's own. For IPv4 this is done only if the text starts with a digit, which leaves the
    // host alone when the address is "unknown".
    if (v6 || isdigit((unsigned char)openssl_last_ip[0])) {
        free(client->host);
        client->host = strdup(openssl_last_ip);
    }
    if (mode == OPENSSL_INETD) {
        inetd_client = client;
        client->clientGoneHook = client_gone;
    }
    if (kind == FIRST_VENCRYPT) {
        // The helper settled the security type with the viewer before TLS started, so the version
        // is set by hand and the client goes straight to authentication.
        client->protocolMajorVersion = 3;
        client->protocolMinorVersion = 8;
        if (!finish_vencrypt_auth(client, sel)) {
            rfbCloseClient(client);
            return;
        }
    } else if (kind == FIRST_ANONTLS) {
        client->protocolMajorVersion = 3;
        client->protocolMinorVersion = 8;
        rfbAuthNewClient(client);
    }
    // Started last, so the client's thread does not run before its host, hook and authentication
    // state are set.
    if (use_threads) rfbStartOnHoldClient(client);
    progress_client();
}

// One step of a pending connection, waiting at most ms: true once it is
// over (handed over or refused).
bool accept_debug(void) { return getenv("ACCEPT_OPENSSL_DEBUG") && atoi(getenv("ACCEPT_OPENSSL_DEBUG")) > 0; }

// Two stages, told apart by h.listener: accept the helper's connect-back, then collect its first
// message with at most one read per call. Once this returns true, h must not be stepped again.
bool step_pending(PendingHelper &h, int ms) {
    const double now = dnow();
    if (h.listener >= 0) {
        struct pollfd pf = {h.listener, POLLIN, 0};
        int pr = poll(&pf, 1, ms);
        if (pr > 0) {
            h.vncsock = accept(h.listener, nullptr, nullptr);
        } else {
            // A helper that ended without connecting back is refused at once.
            h.reaped = waitpid(h.pid, nullptr, WNOHANG) == h.pid;
            // Neither ended nor out of time: the entry is left unchanged for the next call.
            if (!h.reaped && now < h.connect_until) return false;
            if (!h.reaped) {
                // Out of time: csock_timeout closes the listener, so h.listener is set to -1 here
                // to keep the close below from doing it again.
                csock_timeout_sock = h.listener;
                csock_timeout(SIGALRM);
                h.listener = -1;
            }
        }
        if (h.listener >= 0) close(h.listener);
        h.listener = -1;
        if (accept_debug()) fprintf(stderr, "accept_openssl: helper[%d] connected back: sock=%d\n", (int)h.pid, h.vncsock);
        // A failed accept, a helper that ended early and a timeout all arrive here with vncsock
        // still negative.
        if (h.vncsock < 0) {
            rfbLog("SSL: accept_openssl: connection from ssl_helper[%d] FAILED.\n", (int)h.pid);
            rfbLogPerror("accept");
            refuse_pending(h, true);
            return true;
        }
        return false;
    }
    const size_t L = h.cookie.size();
    // The first stage reads exactly the cookie's length. Only after the message has proved to be a
    // notice does the limit rise to 32768 bytes.
    const size_t want = h.notice ? 32768 : L;
    struct pollfd pf = {h.vncsock, POLLIN, 0};
    int pr = poll(&pf, 1, ms);
    bool ended = false;
    if (pr > 0) {
        char buf[4096];
        // Never reads past want: what follows the cookie is the viewer's RFB data, which must stay
        // in the socket for the library.
        ssize_t n = read(h.vncsock, buf, std::min(sizeof buf, want - h.msg.size()));
        if (n < 0 && errno == EINTR) return false;
        if (n < 0 && !h.notice) rfbLogPerror("read");
        if (n <= 0) ended = true;
        else h.msg.append(buf, (size_t)n);
    } else if (dnow() > (h.notice ? h.notice_until : h.message_until)) {
        // Running out of time is treated like a closed connection: finish_pending judges whatever
        // has arrived, and an incomplete cookie is refused.
        ended = true;
    }
    if (!ended && h.msg.size() < want) return false;
    if (!h.notice && h.msg.size() == L) {
        int sel = 0;
        if (classify_first_message(h.msg.data(), (int)L, h.cookie, &sel) == FIRST_NOTICE) {
            // The rest of the notice follows until the helper closes.
            h.notice = true;
            h.notice_until = dnow() + 5;
            if (!ended) return false;
        }
    }
    if (accept_debug()) fprintf(stderr, "accept_openssl: helper[%d] first message: %d bytes\n", (int)h.pid, (int)h.msg.size());
    finish_pending(h);
    return true;
}

}  // namespace

void check_pending_helpers(void) {
    reap_stopped_helpers();
    // finish_pending may start another connection (a reverse one): take
    // the ones that are over out of the list before the next step.
    for (size_t i = 0; i < pending_helpers.size();) {
        PendingHelper h = pending_helpers[i];
        pending_helpers.erase(pending_helpers.begin() + (long)i);
        // An unfinished entry goes back to its old place and i moves past it. For a finished one i
        // stays, because the next entry has moved into that position.
        if (!step_pending(h, 0)) pending_helpers.insert(pending_helpers.begin() + (long)i++, h);
    }
}

// Runs once for each new connection. presock is used only by OPENSSL_REVERSE, as the socket
// already connected, and this function takes over closing it.
void accept_openssl(int mode, int presock) {
    static bool first = true;
    static char *saved_allow_once = nullptr;
    static double saved_allow_time = 0;
    if (first) {
        last_get[0] = '\0';
        first = false;
    }
    openssl_last_helper_pid = 0;

    int sock = -1;
    const char *what = "accept";
    switch (mode) {
        case OPENSSL_INETD:
            ssl_initialized = 1;
            // An inetd viewer is already connected on descriptor 0, so there is nothing to accept.
            sock = 0;
            break;
        case OPENSSL_VNC: sock = accept(openssl_sock, nullptr, nullptr); break;
        case OPENSSL_VNC6: sock = accept(openssl_sock6, nullptr, nullptr); break;
        case OPENSSL_HTTPS: sock = accept(https_sock, nullptr, nullptr); break;
        case OPENSSL_HTTPS6: sock = accept(https_sock6, nullptr, nullptr); break;
        case OPENSSL_REVERSE:
            sock = presock;
            what = nullptr;
            break;
        default: return;
    }
    if (sock < 0) {
        if (what) {
            rfbLog("SSL: accept_openssl: accept connection failed\n");
            rfbLogPerror(what);
        } else {
            rfbLog("SSL: accept_openssl: connection failed\n");
        }
        end_connection(false);
        return;
    }
    auto close_viewer = [&]() {
        // Descriptor 0 of an inetd server is not closed; in every other mode the socket is this
        // function's to close.
        if (mode != OPENSSL_INETD) close(sock);
    };

    std::string ip;
    if (mode == OPENSSL_VNC6 || mode == OPENSSL_HTTPS6) {
        ip = peer_ip6(sock);
    } else if (mode == OPENSSL_REVERSE && ipv6_client_ip_str) {
        if (getenv("OPENSSL_REVERSE_DEBUG")) fprintf(stderr, "OPENSSL_REVERSE: ipv6_client_ip_str: %s\n", ipv6_client_ip_str);
        ip = ipv6_client_ip_str;
    } else {
        char *h = get_remote_host(sock);
        ip = h ? h : "unknown";
        free(h);
    }
    keep_text(&openssl_last_ip, ip.c_str());
    if (accept_debug()) fprintf(stderr, "accept_openssl: mode=%d sock=%d peer=%s\n", mode, sock, ip.c_str());

    // Remembers the allowed address for one repeat. If allow_once has been cleared when the next
    // connection comes, it is put back within 29 seconds, and the saved copy is dropped either
    // way. Allowed at 0 s, a connection at 10 s is let in again, but one at 15 s finds nothing
    // saved if allow_once was cleared once more.
    if (allow_once) {
        keep_text(&saved_allow_once, allow_once);
        saved_allow_time = dnow();
    } else if (saved_allow_once) {
        if (!getenv("TAMREL_NO_SSL_ALLOW_TWICE") && dnow() - saved_allow_time <= 29) {
            allow_once = strdup(saved_allow_once);
            rfbLog("SSL: Permitting 30 sec grace period for allowonce.\n");
            rfbLog("SSL: Set TAMREL_NO_SSL_ALLOW_TWICE=1 to disable.\n");
        }
        keep_text(&saved_allow_once, nullptr);
    }

    // The viewer's real address, against the list as the user gave it.
    if (!check_access_as_given(openssl_last_ip)) {
        rfbLog("SSL: accept_openssl: denying client %s\n", openssl_last_ip);
        rfbLog("SSL: accept_openssl: does not match -allow or other reason.\n");
        close_viewer();
        end_connection(false);
        return;
    }

    // Another server on this machine may take a port between the search
    // and the listen: search on from the next one a few times.
    int port = 0, listener = -1;
    // If port 20000 is found free but the listen fails, the next search starts at 20001. It ends
    // after 10 tries, past 22000, or when no port is found.
    for (int from = 20000, tries = 0; tries < 10 && listener < 0 && from <= 22000; tries++, from = port + 1) {
        port = find_free_port(from, 22000);
        if (port <= 0 && ipv6_listen) {
            rfbLog("SSL: accept_openssl: seeking IPv6 port.\n");
            port = find_free_port6(from, 22000);
            rfbLog("SSL: accept_openssl: IPv6 port: %d\n", port);
        }
        if (port <= 0) break;
        // Bound to the loopback address, with room for one waiting connection, as only the helper
        // is expected.
        listener = listen_tcp(port, htonl(INADDR_LOOPBACK), 1);
    }
    if (port <= 0) {
        rfbLog("SSL: accept_openssl: could not find open port.\n");
        close_viewer();
        end_connection(true);
        return;
    }
    // The helper connects back to exactly where the listener is: a listener
    // that fell back to [::1] leaves 127.0.0.1 at that port to anyone.
    struct sockaddr_storage back{};
    socklen_t back_len = sizeof back;
    if (listener >= 0 && getsockname(listener, (struct sockaddr *)&back, &back_len) != 0) {
        close(listener);
        listener = -1;
    }
    if (accept_debug()) fprintf(stderr, "accept_openssl: loopback port=%d listener=%d\n", port, listener);
    if (listener < 0) {
        rfbLog("SSL: accept_openssl: could not listen on port %d.\n", port);
        close_viewer();
        end_connection(true);
        return;
    }

    fflush(stderr);
    unsigned char rnd[6];
    RAND_bytes(rnd, sizeof rnd);
    const std::string cookie = make_cookie(rnd, dnow() - tamrel_start, tamrel_start, (const void *)rnd);
    const int peerport = get_remote_port(sock);
    rfbLog(mode == OPENSSL_INETD ? "SSL: (inetd) spawning helper process to handle: %s:%d\n"
                                 : "SSL: spawning helper process to handle: %s:%d\n",
           openssl_last_ip, peerport);

    // Created before the fork so that the child inherits the path it has to write to.
    make_tmp(&certret, &certret_fd, "/tmp/tamrel-certret.XXXXXX");
    make_tmp(&dhret, &dhret_fd, "/tmp/tamrel-dhret.XXXXXX");
    keep_text(&certret_str, nullptr);
    keep_text(&dhret_str, nullptr);

    // Text still buffered at the fork would exist in both processes and could be written twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        rfbLog("SSL: accept_openssl: could not fork.\n");
        rfbLogPerror("fork");
        close_viewer();
        close(listener);
        drop_tmp(&certret, &certret_fd);
        drop_tmp(&dhret, &dhret_fd);
        end_connection(true);
        return;
    }
    // helper_main never returns, so everything below runs in the parent alone.
    if (pid == 0) helper_main(mode, sock, (const struct sockaddr *)&back, back_len, cookie);

    rfbLog("SSL: helper for peerport %d is pid %d: \n", peerport, (int)pid);
    // The helper has its own copy of the viewer's socket. If the parent kept this one open, the
    // viewer would not see the connection close when the helper ends.
    close_viewer();

    PendingHelper h;
    h.mode = mode;
    h.pid = pid;
    h.listener = listener;
    h.cookie = cookie;
    h.ip = ip;
    // The helper connects back before it negotiates anything; its own
    // limits end every later stage, this is only the backstop.
    h.connect_until = dnow() + 20;
    // With the default limit of 20 seconds this is 3 * 20 + 60 = 120 seconds from now, and 10860
    // for a repeater connection.
    h.message_until = dnow() + 3 * ssl_init_timeout() + 60;
    // The swaps move the paths and descriptors into the entry and leave null and -1 in the
    // globals, so the make_tmp for the next viewer does not free these paths.
    std::swap(h.certret, certret);
    std::swap(h.dhret, dhret);
    std::swap(h.certret_fd, certret_fd);
    std::swap(h.dhret_fd, dhret_fd);
    // The only connection of an inetd server, a reverse connection and the
    // one a redirect waits for are finished before returning, as their
    // callers expect; the listeners' viewers go on in the main loop.
    if (mode == OPENSSL_INETD || mode == OPENSSL_REVERSE || vnc_redirect) {
        // Polls in steps of 50 ms, so that a fatal signal noted meanwhile is acted on between two
        // steps.
        while (!step_pending(h, 50)) {
            if (pending_fatal_signal) run_pending_fatal_signal();
        }
        return;
    }
    pending_helpers.push_back(h);
    // Steps the list once without waiting, in case the helper has already connected back.
    check_pending_helpers();
}
