/*
 * Relays one client connection between a plain local socket and the viewer's descriptors, over
 * TLS, through the -enc cipher, or as raw bytes. ssl_xfer makes the choice from enc_str. The TLS
 * path is a single poll loop with one buffer per direction, working on the global session ssl,
 * which has to be established beforehand. The raw path forks and runs one blocking copy loop in
 * each process. The TLS and raw paths close the descriptors they were given when they end. The
 * rest are exact-length reads and writes plus small helpers for files, prompts and fatal TLS
 * errors.
 */
#include "relay.h"
#include "enc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <rfb/rfb.h>

#include <cstdlib>
#include <string>

#include "cleanup.h"
#include "options.h"
#include "sslhelper.h"
#include "util.h"
#include "vencrypt.h"

SSL *ssl = nullptr;

namespace {

// Capacity of each direction's buffer. A full buffer stops reading from its source until the other
// side has taken some bytes, so a slow receiver holds back the sender.
constexpr int XFER_BUF = 16384;

// The handler only sets this flag, which is all that is done in signal context. A poll cut short
// by the signal returns EINTR, and the top of the loop then sees the flag.
volatile sig_atomic_t relay_stop_asked = 0;
void relay_stop(int) { relay_stop_asked = 1; }

// An unset variable gives dflt, but one that is set to something not numeric gives 0, since atoi
// does the parsing.
int env_int(const char *name, int dflt) {
    const char *v = getenv(name);
    return v ? atoi(v) : dflt;
}

// Whether the error queue's first entry is a peer that went away without a
// close notification (OpenSSL 3 reports it as a protocol error).
bool unexpected_eof(void) {
    // Peeking leaves the entry queued, so the caller has to clear the queue once it has accepted
    // this ending.
    unsigned long e = ERR_peek_error();
    return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

void tls_relay(int csock, int s_in, int s_out, int is_https) {
    static int early_timeouts = 0;  // per helper process
    const int pid = (int)getpid();
    const int debug = env_int("SSL_DEBUG", 0);
    if (getenv("SSL_DEBUG")) fprintf(stderr, "ssl_xfer begin\n");

    if (vencrypt_selected || anontls_selected) {
        // The library greets every new client; the viewer already had ours.
        char greeting[12];
        read_exact(csock, greeting, 12);
    }

    // A readable socket may carry only TLS housekeeping (a session ticket):
    // reads of the session must not block, or the other direction stalls.
    fcntl(s_in, F_SETFL, fcntl(s_in, F_GETFL) | O_NONBLOCK);
    if (s_out != s_in) fcntl(s_out, F_SETFL, fcntl(s_out, F_GETFL) | O_NONBLOCK);

    // The server stops a helper when its client goes, often right after the
    // library's last words to the viewer (a refusal reason): those bytes
    // still go out, within a short grace.
    struct sigaction sa{};
    sa.sa_handler = relay_stop;
    struct sigaction old_term{};
    sigaction(SIGTERM, &sa, &old_term);
    double stop_deadline = 0;

    // The first np bytes of p2s and the first ns bytes of s2p are waiting to go out. Reads append
    // behind them, and writes take from the front and move the rest down.
    static char p2s[XFER_BUF], s2p[XFER_BUF];  // plain-to-TLS, TLS-to-plain
    int np = 0, ns = 0;
    // c_ is the plain socket and s_ the TLS side; rd and wr say whether that side can still be
    // read or written. These flags go from true to false and are not set back, which is what lets
    // the loop finish.
    bool c_rd = true, s_rd = true, c_wr = true, s_wr = true;
    bool ssl_write_wants_read = false, ssl_read_wants_write = false, drained_full = false;
    long total = 0;
    double cutover = dnow() + 70;
    int tv = is_https ? 60 : 40;

    // Sends the close notification, after which nothing more may be written to the session. The
    // callers therefore wait until p2s is empty.
    auto tls_close = [&]() {
        SSL_shutdown(ssl);
        s_wr = false;
    };
    // Shuts down only the sending half, so bytes still coming from csock can be read and passed to
    // the viewer.
    auto plain_close = [&]() {
        shutdown(csock, SHUT_WR);
        c_wr = false;
    };

    for (;;) {
        if (relay_stop_asked) {
            // The deadline is set once, on the first pass after the signal. With the wait cut to
            // 50 ms below, the loop gets a few more passes in these 0.15 s.
            if (stop_deadline == 0) stop_deadline = dnow() + 0.15;
            if (dnow() > stop_deadline) break;
            s_rd = false;  // only what the server already sent still goes out
        }
        // Stop once no byte can go anywhere any more.
        const bool todo = (c_rd && s_wr) || (s_rd && c_wr) || (np > 0 && s_wr) || (ns > 0 && c_wr);
        if (!todo) break;

        // The idle limit changes once, 70 seconds in. With is_https 0 it goes from 40 seconds to
        // 43200 (12 hours); otherwise it drops from 60 to 20.
        if (cutover > 0 && dnow() > cutover) {
            rfbLog("SSL: ssl_xfer[%d]: tv_cutover: %d\n", pid, 70);
            cutover = 0;
            tv = is_https ? 20 : 43200;
        }
        // A positive ssl_timeout_secs replaces the built-in limits, a negative one keeps them, and
        // 0 makes poll wait without limit.
        int use = ssl_timeout_secs > 0 ? ssl_timeout_secs : tv;
        // One side has ended and nothing is buffered: the wait is then 60 seconds, even where
        // ssl_timeout_secs is some other positive value.
        const bool half = (!c_rd || !s_rd) && np == 0 && ns == 0;
        if (half) {
            use = 60;
            if (ssl_timeout_secs <= 0) tv = 60;
        }
        int wait_ms = ssl_timeout_secs == 0 ? -1 : use * 1000;
        if (stop_deadline > 0) wait_ms = 50;

        // Bytes the TLS library has already taken off the socket don't make poll report it
        // readable. Without the zero wait they could sit there until the viewer sends something
        // more.
        const bool pending = ns < XFER_BUF && s_rd && c_wr && (SSL_pending(ssl) > 0 || drained_full);
        if (pending) wait_ms = 0;

        struct pollfd pf[3];
        pf[0] = {csock, 0, 0};
        if (c_rd && s_wr && np < XFER_BUF) pf[0].events |= POLLIN;
        if (ns > 0 && c_wr) pf[0].events |= POLLOUT;
        pf[1] = {s_in, 0, 0};
        // TLS can need the opposite direction: a write may have to read first, and a read may have
        // to write. The two wants flags add those events, otherwise the stalled call would not be
        // retried.
        if ((s_rd && c_wr && ns < XFER_BUF) || (np > 0 && s_wr && ssl_write_wants_read)) pf[1].events |= POLLIN;
        short out_ev = 0;
        if ((np > 0 && s_wr) || (ssl_read_wants_write && ns < XFER_BUF)) out_ev = POLLOUT;
        int nfds = 2;
        // With a single descriptor both interests share one entry; a separate output descriptor
        // gets its own, and s_writable below is taken from the matching one.
        if (s_out == s_in) {
            pf[1].events |= out_ev;
        } else {
            pf[2] = {s_out, out_ev, 0};
            nfds = 3;
        }
        int nfd = poll(pf, nfds, wait_ms);
        if (debug > 1) fprintf(stderr, "nfd: %d\n", nfd);
        if (nfd < 0) {
            if (errno == EINTR) continue;
            rfbLog("SSL: ssl_xfer[%d]: select error: %d\n", pid, nfd);
            rfbLogPerror("select");
            break;
        }
        if (nfd == 0 && !pending) {
            if (stop_deadline > 0) continue;
            // Before the cutover, a connection that has moved more than 25000 bytes survives an
            // idle timeout as long as neither side has ended. early_timeouts only limits the log
            // to two such lines.
            if (cutover > 0 && total > 25000 && !half) {
                if (early_timeouts++ < 2) rfbLog("SSL: ssl_xfer[%d]: early timeout: %ld\n", pid, total);
                continue;
            }
            rfbLog("SSL: ssl_xfer[%d]: connection timedout. %ld  tv_use: %d\n", pid, total, use);
            break;
        }
        // Errors and hangups count as both readable and writable, so the read or write that
        // follows runs and finds out what happened.
        const short err_ev = POLLERR | POLLHUP;
        const bool c_readable = pf[0].revents & (POLLIN | err_ev);
        const bool c_writable = pf[0].revents & (POLLOUT | err_ev);
        const bool s_readable = pf[1].revents & (POLLIN | err_ev);
        const bool s_writable = nfds == 3 ? (pf[2].revents & (POLLOUT | err_ev)) : (pf[1].revents & (POLLOUT | err_ev));
        drained_full = false;

        if (c_writable && ns > 0 && c_wr) {
            ssize_t w = write(csock, s2p, ns);
            if (w < 0 && errno == EINTR) {
                // again on the next pass
            } else if (w <= 0) {
                break;
            } else {
                if (ns == XFER_BUF && w == ns) drained_full = true;
                // After a partial write the remainder moves to the front: with ns 100 and w 40, 60
                // bytes stay for the next pass.
                memmove(s2p, s2p + w, ns - w);
                ns -= (int)w;
                total += w;
                // The TLS side ended earlier while bytes were still buffered; the close put off
                // then happens now that the last of them is out.
                if (!s_rd && ns == 0) plain_close();
            }
        }

        if (np > 0 && s_wr && (s_writable || (ssl_write_wants_read && s_readable))) {
            // OpenSSL wants an unfinished write repeated with the same data at the same address.
            // That holds because p2s is only appended to until a write succeeds.
            int n = SSL_write(ssl, p2s, np);
            int err = SSL_get_error(ssl, n);
            ssl_write_wants_read = false;
            if (n > 0) {
                memmove(p2s, p2s + n, np - n);
                np -= n;
                total += n;
                if (np == 0 && !c_rd) tls_close();
            } else if (err == SSL_ERROR_WANT_READ) {
                ssl_write_wants_read = true;
            } else if (err == SSL_ERROR_WANT_WRITE) {
                // wait for the socket
            } else if (err == SSL_ERROR_ZERO_RETURN) {
                s_wr = false;
                s_rd = false;
            } else if (err == SSL_ERROR_SYSCALL && n < 0 && (errno == EINTR || errno == EAGAIN)) {
                // again
            } else {
                break;
            }
        }

        if (c_readable && c_rd && s_wr && np < XFER_BUF) {
            // Runs after the write step, so what is read here goes out on a later pass, when poll
            // reports the TLS side writable.
            ssize_t n = read(csock, p2s + np, XFER_BUF - np);
            if (n < 0 && errno == EINTR) {
                // again
            } else if (n < 0) {
                break;
            } else if (n == 0) {
                c_rd = false;
                if (np == 0 && s_wr) tls_close();
            } else {
                np += (int)n;
            }
        }

        if (ns < XFER_BUF && s_rd && c_wr && (s_readable || (ssl_read_wants_write && s_writable) || pending)) {
            int n = SSL_read(ssl, s2p + ns, XFER_BUF - ns);
            int err = SSL_get_error(ssl, n);
            ssl_read_wants_write = false;
            if (n > 0) {
                ns += n;
                total += n;
            } else if (err == SSL_ERROR_ZERO_RETURN) {
                // Each side is closed at once only if its buffer is empty. Otherwise the write
                // steps above close it after the last byte.
                if (np == 0 && s_wr) tls_close();
                if (ns == 0 && c_wr) plain_close();
                s_rd = false;
            } else if (err == SSL_ERROR_WANT_READ) {
                // wait for more
            } else if (err == SSL_ERROR_WANT_WRITE) {
                ssl_read_wants_write = true;
            } else if ((err == SSL_ERROR_SYSCALL && n == 0) || (err == SSL_ERROR_SSL && unexpected_eof())) {
                // The peer went away without a close notification.
                ERR_clear_error();
                // Nothing more can reach the viewer, so what is left in p2s is dropped, while
                // bytes already in s2p still go to csock.
                s_rd = false;
                s_wr = false;
                if (ns == 0 && c_wr) plain_close();
            } else if (err == SSL_ERROR_SYSCALL && (errno == EINTR || errno == EAGAIN)) {
                // again
            } else {
                break;
            }
        }
    }
    // Puts the caller's SIGTERM handling back before the descriptors are closed.
    sigaction(SIGTERM, &old_term, nullptr);
    rfbLog("SSL: ssl_xfer[%d]: closing sockets %d, %d, %d\n", pid, csock, s_in, s_out);
    close(csock);
    close(s_in);
    if (s_out != s_in) close(s_out);
}

// Copies from one descriptor to another until end of file, a read error or
// a failed write: a write that cannot go through ends the direction, since
// going on would drop bytes from the middle of the stream.
void raw_copy(int from, int to, bool towards_viewer, int csock, int s_in, int s_out, int db) {
    char buf[8192];
    long total = 0;
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (db > 1) (void)!write(2, buf, (size_t)n);
        if (!write_exact(to, buf, (int)n)) {
            if (db) {
                if (towards_viewer) {
                    rfbLog("raw_xfer bad write:  %d -> %d | %ld/%d  errno=%d\n", csock, s_out, total, (int)n, errno);
                } else {
                    rfbLog("raw_xfer bad write:  %d <- %d | %ld/%d errno=%d\n", csock, s_in, total, (int)n, errno);
                }
            }
            break;
        }
        total += n;
    }
}

}  // namespace

void ssl_xfer(int csock, int s_in, int s_out, int is_https) {
    if (!enc_str) {
        tls_relay(csock, s_in, s_out, is_https);
        return;
    }
    // Only the exact string "none" selects the raw copy; anything longer goes on to be split at
    // its colon.
    if (!strcmp(enc_str, "none")) {
        usleep(250 * 1000);
        rfbLog("doing '-enc none' raw transfer (no encryption)\n");
        raw_xfer(csock, s_in, s_out);
        return;
    }
    // "cipher:keysource"; the viewer encrypts first, so the server side runs reversed
    std::string ciph = enc_str, keysrc;
    // Splits at the first colon, so the key source may contain colons itself: "aesv2:a:b" gives
    // cipher "aesv2" and key source "a:b".
    size_t colon = ciph.find(':');
    if (colon == std::string::npos) {
        // No key part: nothing is relayed, least of all in clear.
        rfbLog("ssl_xfer: -enc %s has no ':keyfile' part: nothing relayed\n", enc_str);
        close(csock);
        close(s_in);
        if (s_out != s_in) close(s_out);
        return;
    }
    keysrc = ciph.substr(colon + 1);
    ciph.erase(colon);
    // The variable counts as soon as it is set, whatever its value. Without it "aesv2" becomes
    // "noultra:rev:aesv2"; with it, "rev:aesv2".
    ciph = (getenv("TAMREL_USE_ULTRADSM_IV") ? "rev:" : "noultra:rev:") + ciph;
    char rhp[64];
    // Under inetd the viewer is read on standard input, written on standard output.
    if (s_out != s_in) snprintf(rhp, sizeof rhp, "fd=%d,%d,%d", s_in, csock, s_out);
    else snprintf(rhp, sizeof rhp, "fd=%d,%d", s_in, csock);
    enc_do(ciph.c_str(), keysrc.c_str(), "-1", rhp);
}

// The parent copies csock to s_out and the child s_in to csock. Whichever ends first waits 250 ms
// and then signals the other, which may be blocked in read and would not notice by itself. Only
// the parent can return to the caller.
void raw_xfer(int csock, int s_in, int s_out) {
    const int db = env_int("TAMREL_DEBUG_RAW_XFER", 1);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) exit(1);
    if (pid > 0) {
        if (db) rfbLog("raw_xfer start: %d -> %d/%d\n", csock, s_in, s_out);
        raw_copy(csock, s_out, true, csock, s_in, s_out, db);
        usleep(250 * 1000);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, WNOHANG);
        if (db) rfbLog("raw_xfer done:  %d -> %d\n", csock, s_out);
    } else {
        // The server knows only the first half: when it stops that one,
        // this one ends too, and the viewer sees its connection close.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come. The changed
        // parent id shows that case, which is why the pid is saved before the fork.
        if (getppid() != parent) _exit(0);
        usleep(50 * 1000);
        if (db) rfbLog("raw_xfer start: %d <- %d\n", csock, s_in);
        raw_copy(s_in, csock, false, csock, s_in, s_out, db);
        usleep(250 * 1000);
        kill(parent, SIGTERM);
        if (db) rfbLog("raw_xfer done:  %d <- %d\n", csock, s_in);
    }
    close(csock);
    close(s_in);
    if (s_out != s_in) close(s_out);
    // The child must end here, or it would carry on in the caller's code as a second copy of the
    // process.
    if (pid == 0) exit(0);
}

// Moves exactly len bytes with op (read or write): end of file or a hard
// error is 0, a busy socket is retried after 10 ms.
template <typename Op>
int move_exact(int sock, int len, Op op) {
    // A negative descriptor fails at once. With len 0 the loop is skipped and the result is 1
    // without any call to op.
    if (sock < 0) return 0;
    int done = 0;
    while (done < len) {
        ssize_t n = op(done);
        if (n > 0) {
            done += (int)n;
        } else if (n == 0) {
            return 0;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            usleep(10 * 1000);
        } else if (errno != EINTR) {
            return 0;
        }
    }
    return 1;
}

// Has no time limit: on a silent peer it waits until len bytes, end of file or a hard error.
// read_exact_timeout is the bounded form.
int read_exact(int sock, char *buf, int len) {
    return move_exact(sock, len, [&](int done) { return read(sock, buf + done, (size_t)(len - done)); });
}

int read_exact_timeout(int sock, char *buf, int len, int timeout_ms) {
    if (sock < 0) return 0;
    // One deadline covers the whole read, so a peer sending single bytes cannot stretch it: with
    // 500 ms allowed and 300 used, the next poll waits at most 200. On failure, bytes already read
    // are gone from the socket.
    const double until = dnow() + timeout_ms / 1000.0;
    int got = 0;
    while (got < len) {
        const int left = (int)((until - dnow()) * 1000);
        if (left <= 0) return 0;
        struct pollfd pf = {sock, POLLIN, 0};
        int r = poll(&pf, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        ssize_t n = read(sock, buf + got, (size_t)(len - got));
        if (n > 0) {
            got += (int)n;
        } else if (n == 0) {
            return 0;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return 0;
        }
    }
    return 1;
}

int write_exact(int sock, const char *buf, int len) {
    return move_exact(sock, len, [&](int done) { return write(sock, buf + done, (size_t)(len - done)); });
}

// Copies text in pieces of up to 1023 characters, so a longer line takes several rounds and comes
// out unbroken. out stays open for the caller.
int appendfile(FILE *out, const char *infile) {
    if (!infile) {
        rfbLog("appendfile: null infile.\n");
        return 0;
    }
    if (!out) {
        rfbLog("appendfile: null out handle.\n");
        return 0;
    }
    FILE *in = fopen(infile, "r");
    if (!in) {
        rfbLog("appendfile: %s\n", infile);
        rfbLogPerror("fopen");
        return 0;
    }
    char line[1024];
    while (fgets(line, sizeof line, in)) fputs(line, out);
    fclose(in);
    return 1;
}

// A blank answer returns the pointer *in itself, any other a strdup copy that the caller owns.
// Compare the result with *in before freeing either. Leading blanks in a real answer are kept.
char *get_input(const char *tag, char **in) {
    if (!tag || !in || !*in) return nullptr;
    fprintf(stderr, "%s:\n     [%s] ", tag, *in);
    char line[1024];
    if (!fgets(line, sizeof line, stdin)) {
        rfbLog("could not read stdin!\n");
        rfbLogPerror("fgets");
        clean_up_exit(1);
    }
    line[strcspn(line, "\n")] = '\0';
    if (line[strspn(line, " \t")] == '\0') return *in;
    return strdup(line);
}

// Prints the oldest queued OpenSSL error, if there is one, and exits with status 1 through
// clean_up_exit either way.
void sslerrexit(void) {
    unsigned long e = ERR_get_error();
    if (e) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        fprintf(stderr, "ssl error: %s\n", buf);
    }
    clean_up_exit(1);
}
