/*
 * Gathers helpers used across the program: clocks, the pumps that drive LibVNCServer, parsing of
 * text and numbers, window titles, rectangle overlap and the log writer. rfbPE and rfbCFD lead
 * into the library's event handling; both hold back while a viewer logs in, and both use
 * do_allinput when all_input is set, a mode check_allinput_rate can switch on. A log call runs
 * from tamrel_log through format_log_line, which passes %s and %c arguments to escape_log_text.
 * Several functions keep state or results in static variables, so earlier calls affect later ones.
 */
#include "util.h"

#include <pwd.h>
#include <stdarg.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <string>

#include <rfb/rfb.h>
// rfbregion.h carries no C++ linkage guard of its own.
extern "C" {
#include <rfb/rfbregion.h>
}

#include "cleanup.h"
#include "inet.h"
#include "options.h"
#include "outwait.h"
#include "screen.h"
#include "sendpool.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "win_utils.h"

// A zero in *t_old means there is no earlier mark, and the full time since the epoch comes back;
// otherwise the seconds since the mark. Either way the mark moves to now: with 100.0 stored and a
// clock at 102.5 the result is 2.5 and 102.5 is kept. This is the wall clock, so setting it back
// can make the difference negative.
double dtime(double *t_old) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    double t = now.tv_sec + now.tv_usec / 1000000.0;
    double diff = (*t_old == 0.0) ? t : t - *t_old;
    *t_old = t;
    return diff;
}

double dtime0(double *t_old) {
    *t_old = 0.0;
    return dtime(t_old);
}

// A fresh zero mark makes dtime return the absolute time.
double dnow(void) {
    double t = 0.0;
    return dtime(&t);
}

double dnowx(void) { return dnow() - tamrel_start; }

// Keeps the fraction of the current second, so a clock at 1000.25 gives 0.25.
double rnow(void) {
    double t = dnow();
    t = t - (double)(long long)t;
    if (t < 0.0) t = 0.0;
    if (t > 1.0) t = 1.0;
    return t;
}

// Seeds rand() on the first call only. RAND_SEED makes the sequence repeatable; otherwise the
// clock's fraction and the process id are mixed. The divisor is 2^31 - 1, glibc's RAND_MAX, so
// there the result runs from 0 to 1 with both ends possible.
double rfac(void) {
    static int first = 1;
    if (first) {
        unsigned int seed;
        if (getenv("RAND_SEED")) {
            seed = (unsigned int)atoi(getenv("RAND_SEED"));
        } else {
            seed = (unsigned int)(rnow() * 100000 + (int)getpid());
        }
        srand(seed);
        first = 0;
    }
    return (double)rand() / 2147483647.0;
}

namespace {
// Marks a library pump for the watcher of stuck viewers.
struct PumpMark {
    // Tied to a scope so that the mark ends on whichever path leaves the pump.
    PumpMark() { outwait_pump(true); }
    ~PumpMark() { outwait_pump(false); }
};
}  // namespace

// A pump called with unixpw_in_rfbPE set is let through even during a login.
static int login_panel_blocks_pump(void) {
    return unixpw && unixpw_in_progress && !unixpw_in_rfbPE;
}

// Returns 1 when process_events reports work, and 0 otherwise, which includes having no screen, a
// blocked login and threaded mode, where process_events is not called. The IPv6 and unix listeners
// are polled here in both modes.
int rfbPE(long usec) {
    static int check_rate = -1;
    int res = 0;

    if (!screen) return 0;
    // Sampled before the pump, so that a login begun during this very call can be told from one
    // already running.
    int uip0 = unixpw_in_progress;
    // While a viewer types its login, only the main loop serves the clients.
    if (login_panel_blocks_pump()) {
        rfbLog("unixpw_in_rfbPE: skipping rfbPE\n");
        return 0;
    }
    if (debug_tiles > 2) fprintf(stderr, "rfbPE(%d)  t: %.4f\n", (int)usec, dnowx());
    // 999999 is the most that the microseconds field of a timeval may hold.
    if (usec > 999999) usec = 999999;

    if (!use_threads) {
        PumpMark mark;
        res = process_events(screen, usec) ? 1 : 0;
    }

    if (unixpw && unixpw_in_progress && !uip0 && !unixpw_in_rfbPE) {
        rfbLog("rfbPE: got new client in non-rfbPE\n");
    }
    if (ipv6_listen) check_ipv6_listen(usec);
    if (unix_sock) check_unix_sock(usec);

    if (check_rate < 0) check_rate = getenv("CHECK_RATE") ? 1 : 0;
    // The probe runs only near a new admission: with last_client at 1000 it stops once
    // tamrel_current reaches 1045. It also needs CHECK_RATE in the environment, which is looked up
    // once.
    if (check_rate && !all_input && last_client + 45 > tamrel_current) check_allinput_rate();
    if (all_input) do_allinput(usec);
    // The loops that wait on the library (for a viewer, a login, a reverse
    // connection) end on a fatal signal too.
    if (pending_fatal_signal) run_pending_fatal_signal();
    return res;
}

// Does one library check per call, or a whole do_allinput drain when all_input is set, and reports
// nothing back. Unlike rfbPE it leaves the IPv6 and unix listeners alone.
void rfbCFD(long usec) {
    static int msgs = 0;
    static double window_start = 0.0;

    if (!screen) return;
    int uip0 = unixpw_in_progress;
    if (login_panel_blocks_pump()) {
        double now = dnow();
        // Limits the skip message to ten per window. A window opens at the first skipped call more
        // than five seconds after the previous one opened, and the tenth message is followed by
        // one ending in dots.
        if (now > window_start + 5.0) {
            window_start = now;
            msgs = 0;
        }
        if (msgs < 10) {
            rfbLog("unixpw_in_rfbPE: skipping rfbCFD\n");
            if (++msgs == 10) rfbLog("unixpw_in_rfbPE: skipping rfbCFD ...\n");
        }
        return;
    }
    if (usec > 999999) usec = 999999;
    if (debug_tiles > 2) fprintf(stderr, "rfbCFD(%d) t: %.4f\n", (int)usec, dnowx());

    if (!use_threads) {
        if (all_input) {
            do_allinput(usec);
        } else {
            // Copied on each call, so a change of the option takes effect at the next pump.
            screen->handleEventsEagerly = handle_events_eagerly ? TRUE : FALSE;
            PumpMark mark;
            rfbCheckFds(screen, usec);
        }
    }
    if (unixpw && unixpw_in_progress && !uip0 && !unixpw_in_rfbPE) {
        rfbLog("rfbCFD: got new client in non-rfbPE\n");
    }
}

// The zero waits keep the calling loop from being held up by a quiet listener.
void pump_side_listeners(void) {
    if (!screen || !use_threads) return;
    // The library's listener thread accepts viewers on its RFB sockets only:
    // the HTTP service and our own IPv6 and unix listeners are served here.
    if (screen->httpListenSock >= 0 || screen->httpListen6Sock >= 0 || screen->httpSock >= 0) {
        rfbHttpCheckFds(screen);
    }
    if (ipv6_listen) check_ipv6_listen(0);
    if (unix_sock) check_unix_sock(0);
}

// Repeats the library check until a round finds nothing, so that queued viewer messages are
// handled in one go. usec applies to each round, not to the whole call.
void do_allinput(long usec) {
    static double last_report = 0.0;
    static int events = 0;
    static int verb = -1;

    if (!screen || !screen->clientHead || use_threads) return;
    if (verb < 0) verb = getenv("RATE_VERB") ? 1 : 0;
    if (usec < 0) usec = 0;
    if (last_report == 0.0) last_report = dnow();

    int calls = 0, handled = 0;
    PumpMark mark;
    // The cap of 32 rounds gives control back even when a viewer sends without a pause.
    while (calls < 32) {
        int n = rfbCheckFds(screen, usec);
        calls++;
        if (n <= 0) break;
        if (verb && handled == 0) fprintf(stderr, " *");
        handled += n;
    }
    events += handled;
    if (verb) fprintf(stderr, "+%d/%d", calls, handled);

    double now = dnow();
    // Events add up over several calls: 500 of them in 2.5 seconds are reported as 200.00 per
    // second, and then a new period begins.
    if (now > last_report + 2.0) {
        if (verb) fprintf(stderr, "\n allinput rate: %.2f ", events / (now - last_report));
        events = 0;
        last_report = now;
    }
}

// Works over several calls. The first arms the probe and notes the time; the first one more than
// five seconds later counts what is still queued and disarms it, so that the next call starts
// another period.
void check_allinput_rate(void) {
    static int armed = 0;
    static double start = 0.0;
    static int verb = -1;

    if (use_threads || !screen) return;
    if (verb < 0) verb = getenv("RATE_VERB") ? 1 : 0;
    if (!armed) {
        armed = 1;
        start = tamrel_current;
        return;
    }
    if (tamrel_current > start + 5.0) {
        int total = 0;
        PumpMark mark;
        // bounded, so that a flood of messages cannot keep us here
        for (int i = 0; i < 10000; i++) {
            int n = rfbCheckFds(screen, 0);
            if (n <= 0) break;
            total += n;
        }
        if (verb) fprintf(stderr, "nqueued: %d\n", total);
        // 90 left over from five seconds makes 18 a second. The switch to all_input happens only
        // if CHECK_RATE contains "allinput" and neither all_input nor eager handling is on
        // already.
        if (total > 90) {
            if (verb) {
                rfbLog("check_allinput_rate:\n");
                rfbLog("Client is sending %.1f extra requests per second for the\n", (double)(total / 5));
                rfbLog("past %d seconds! (queued: %d)\n", 5, total);
            }
            const char *cr = getenv("CHECK_RATE");
            if (cr && strstr(cr, "allinput") && !all_input && !handle_events_eagerly) {
                rfbLog("Switching to -allpinput mode.\n");
                all_input = 1;
            }
        }
        armed = 0;
    }
}

// Reads WxH plus an offset, where a minus sign measures from the right or bottom edge of the W x H
// area. With W 1000, "200x100-10+5" gives x = 1000 - 10 - 200 = 790 and y = 5. The four outputs
// are written only on success.
int parse_geom(const char *str, int *wp, int *hp, int *xp, int *yp, int W, int H) {
    int w, h, x, y;
    if (!str) return 0;
    if (sscanf(str, "%dx%d+%d+%d", &w, &h, &x, &y) == 4) {
        ;
    } else if (sscanf(str, "%dx%d-%d+%d", &w, &h, &x, &y) == 4) {
        // The width must be positive before it is subtracted, or x would land beyond the right
        // edge.
        w = nabs(w);
        x = W - x - w;
    } else if (sscanf(str, "%dx%d+%d-%d", &w, &h, &x, &y) == 4) {
        h = nabs(h);
        y = H - y - h;
    } else if (sscanf(str, "%dx%d-%d-%d", &w, &h, &x, &y) == 4) {
        w = nabs(w);
        h = nabs(h);
        x = W - x - w;
        y = H - y - h;
    } else {
        return 0;
    }
    *wp = w;
    *hp = h;
    *xp = x;
    *yp = y;
    return 1;
}

// A null value stores an empty string; the variable is not removed.
void set_env(const char *name, const char *value) {
    if (!name) return;
    setenv(name, value ? value : "", 1);
}

// Splits at commas and drops empty items: "a,,b" allocates four pointers and fills two. calloc
// leaves the rest null, which ends the list. The caller owns the array and each string in it.
char **create_str_list(const char *cslist) {
    if (!cslist) return nullptr;
    int n = 1;
    for (const char *p = cslist; *p; p++) {
        if (*p == ',') n++;
    }
    char **list = (char **)calloc(n + 1, sizeof(char *));
    int i = 0;
    const char *p = cslist;
    while (true) {
        const char *q = strchr(p, ',');
        size_t len = q ? (size_t)(q - p) : strlen(p);
        if (len > 0 && i < n) list[i++] = strndup(p, len);
        if (!q) break;
        p = q + 1;
    }
    return list;
}

// Entries match anywhere inside str, so "term" matches "xterm"; an entry that is exactly "*"
// matches everything.
int match_str_list(const char *str, char **list) {
    if (!str || !list) return 0;
    for (int i = 0; list[i]; i++) {
        if (!strcmp(list[i], "*")) return 1;
        if (strstr(str, list[i])) return 1;
    }
    return 0;
}

// The result points into str, so it must not be freed and lives only as long as str does.
char *lblanks(char *str) {
    char *p = str;
    while (*p && isspace((unsigned char)*p)) p++;
    return p;
}

// Stops at the first zero byte; anything stored behind it stays.
void strzero(char *str) {
    if (!str) return;
    // volatile so that wiping a password is not optimised away
    volatile char *p = str;
    while (*p) *p++ = '\0';
}

void lowercase(char *str) {
    if (!str) return;
    for (char *p = str; *p; p++) *p = (char)tolower((unsigned char)*p);
}

void uppercase(char *str) {
    if (!str) return;
    for (char *p = str; *p; p++) *p = (char)toupper((unsigned char)*p);
}

int is_decimal(const char *str) {
    if (!str) return 0;
    const char *p = str;
    if (*p == '-') p++;
    for (; *p; p++) {
        if (!isdigit((unsigned char)*p)) return 0;
    }
    return 1;
}

// The range is checked after each digit, so v cannot overflow on long input: "70000" fails at its
// fifth digit. Port 0 is accepted, and *port is left alone on failure.
int parse_port(const char *str, int *port) {
    if (!str || !*str) return 0;
    long v = 0;
    for (const char *p = str; *p; p++) {
        if (!isdigit((unsigned char)*p)) return 0;
        v = v * 10 + (*p - '0');
        if (v > 65535) return 0;
    }
    *port = (int)v;
    return 1;
}

void sleep_secs(double secs) {
    // Written as a negation so that NaN returns here too.
    if (!(secs > 0)) return;
    // usleep's microseconds overflow after 71 minutes; nanosleep's seconds do not.
    struct timespec left;
    // The cap keeps the cast within time_t. A time of 2.25 splits into 2 seconds and 250000000
    // nanoseconds.
    left.tv_sec = secs >= 1e9 ? (time_t)1e9 : (time_t)secs;
    left.tv_nsec = (long)((secs - (double)left.tv_sec) * 1e9);
    // Above the cap the remainder exceeds a second, which nanosleep would reject, so it is
    // dropped.
    if (left.tv_nsec < 0 || left.tv_nsec > 999999999) left.tv_nsec = 0;
    // An interrupted nanosleep stores the time left, and the loop sleeps on for just that.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Takes "31" or "0x1F", both giving 31; the prefix must have a small x. *num is written only on
// success.
int scan_hexdec(const char *str, unsigned long *num) {
    if (!str) return 0;
    const bool hex = strncmp(str, "0x", 2) == 0;
    const char *digits = hex ? str + 2 : str;
    // Digits only, and all of them: sscanf takes "12abc" as 12 and "-5" as a huge number.
    if (!*digits || digits[strspn(digits, hex ? "0123456789abcdefABCDEF" : "0123456789")] != '\0') return 0;
    // strtoul sets errno on overflow but does not clear it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    const unsigned long v = strtoul(digits, nullptr, hex ? 16 : 10);
    if (errno == ERANGE) return 0;
    *num = v;
    return 1;
}

// Writes the lowest nbits bits, highest first: bitprint(5, 4) gives "0101". The next call
// overwrites the static text, whose 33 bytes hold 32 digits and the terminator.
char *bitprint(unsigned int st, int nbits) {
    static char str[33];
    if (nbits > 32) nbits = 32;
    if (nbits < 0) nbits = 0;
    for (int i = 0; i < nbits; i++) {
        unsigned int bit = 1u << (nbits - 1 - i);
        str[i] = (st & bit) ? '1' : '0';
    }
    str[nbits] = '\0';
    return str;
}

// Builds the title in a static buffer that the next call overwrites. A display starting with ":"
// gets the host name in front, so ":0" on host box becomes "box:0"; when no display is known the
// title stays "tamrel".
char *choose_title(const char *display) {
    static char title[256 + 1];
    snprintf(title, sizeof(title), "%s", "tamrel");
    if (!display) display = getenv("DISPLAY");
    if (!display) return title;
    title[0] = '\0';
    if (display[0] == ':') {
        char *th = this_host();
        if (th) {
            snprintf(title, sizeof(title), "%s", th);
            free(th);
        }
    }
    size_t used = strlen(title);
    // snprintf keeps the text shorter than the buffer, so the remaining size cannot drop below one
    // and longer titles are cut.
    snprintf(title + used, sizeof(title) - used, "%s", display);

    if (subwin && dpy) {
        X_LOCK;
        // Checked under the X lock, since the window belongs to another program and may have gone.
        if (valid_window(subwin, nullptr, 0)) {
            char *name = nullptr;
            if (XFetchName(dpy, subwin, &name) && name) {
                used = strlen(title);
                snprintf(title + used, sizeof(title) - used, "%s%s", used ? " " : "", name);
                XFree(name);
            }
            if (getenv("TAMREL_APPSHARE_ACTIVE")) {
                int x = 0, y = 0;
                Window c;
                if (xtranslate(subwin, rootwin, 0, 0, &x, &y, &c, 1)) {
                    // Turns the position into scaled pixels: x 200 with a factor of 0.5 is shown
                    // as 100.
                    if (scaling) {
                        x = (int)(x * scale_fac_x);
                        y = (int)(y * scale_fac_y);
                    }
                    used = strlen(title);
                    snprintf(title + used, sizeof(title) - used, " XY=%d,%d", x, y);
                }
                rfbLog("appshare title: %s\n", title);
            }
        }
        X_UNLOCK;
    }
    return title;
}

// The environment comes first, then the password entry where compiled in, then a fixed text. Each
// path returns a fresh copy for the caller to free; get_home_dir and get_shell work the same way.
char *get_user_name(void) {
    if (getenv("USER")) return strdup(getenv("USER"));
    if (getenv("LOGNAME")) return strdup(getenv("LOGNAME"));
#ifndef TAMREL_ALT
    struct passwd *pw = getpwuid(getuid());
    if (pw && pw->pw_name) return strdup(pw->pw_name);
#endif
    return strdup("unknown-user");
}

char *get_home_dir(void) {
    if (getenv("HOME")) return strdup(getenv("HOME"));
#ifndef TAMREL_ALT
    struct passwd *pw = getpwuid(getuid());
    if (pw && pw->pw_dir) return strdup(pw->pw_dir);
#endif
    return strdup("/");
}

char *get_shell(void) {
    if (getenv("SHELL")) return strdup(getenv("SHELL"));
#ifndef TAMREL_ALT
    struct passwd *pw = getpwuid(getuid());
    if (pw && pw->pw_shell) return strdup(pw->pw_shell);
#endif
    return strdup("/bin/sh");
}

// The caller frees the result. The fallback reads UT, which is filled only after the options are
// parsed.
char *this_host(void) {
    char host[256 + 1];
    if (gethostname(host, 256) == 0) {
        // gethostname need not terminate a name that it had to cut.
        host[255] = '\0';
        return strdup(host);
    }
    return strdup(UT.nodename);
}

// Clamps an index to 0..n-1: with n 5, 7 becomes 4 and -2 becomes 0. n must be at least 1, as 0
// would yield -1.
int nfix(int i, int n) {
    if (i < 0) i = 0;
    else if (i >= n) i = n - 1;
    return i;
}

int nmin(int n, int m) { return n < m ? n : m; }
int nmax(int n, int m) { return n > m ? n : m; }
int nabs(int n) { return n < 0 ? -n : n; }
double dabs(double x) { return x < 0.0 ? -x : x; }

// Gives the shared area as a fraction of the smaller rectangle. For 0,0-10,10 and 5,5-20,20 the
// shared area is 25 and the smaller one 100, so the result is 0.25.
double rect_overlap(int x1, int y1, int x2, int y2, int X1, int Y1, int X2, int Y2) {
    double a = nabs((x2 - x1) * (y2 - y1));
    double b = nabs((X2 - X1) * (Y2 - Y1));
    // An empty rectangle leaves here, before the division by the smaller area and before any
    // region needs freeing.
    if (a == 0.0 || b == 0.0) return 0.0;
    sraRegionPtr r = sraRgnCreateRect(x1, y1, x2, y2);
    sraRegionPtr R = sraRgnCreateRect(X1, Y1, X2, Y2);
    // The intersection replaces r, while R stays as it was.
    sraRgnAnd(r, R);
    double ov = 0.0;
    sraRectangleIterator *iter = sraRgnGetIterator(r);
    sraRect rt;
    while (sraRgnIteratorNext(iter, &rt)) {
        ov += nabs((rt.x2 - rt.x1) * (rt.y2 - rt.y1));
    }
    sraRgnReleaseIterator(iter);
    sraRgnDestroy(r);
    sraRgnDestroy(R);
    return ov / (a < b ? a : b);
}

// The library's own logger holds a mutex while it writes: a fatal signal
// taken by a thread in the middle of a log line would wait on that mutex
// for ever when the clean-up logs.  This one locks only stderr (which the
// same thread may take again), and a fatal signal that comes mid-line is
// acted on when the line is done.
thread_local volatile sig_atomic_t log_depth = 0;

// Makes control characters visible, so that an argument cannot start a line of its own or send
// terminal sequences; byte 0x1b becomes \x1b. Bytes from 0x80 up pass unchanged, which keeps UTF-8
// text readable.
std::string escape_log_text(const char *text, size_t len, bool keep_final_newline) {
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; i++) {
        // As a signed char, a byte from 0x80 up would be negative and fall into the control range.
        const unsigned char c = (unsigned char)text[i];
        if (c == '\n' && keep_final_newline && i + 1 == len) {
            out += '\n';
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

namespace {

// One conversion of a log format, with its * width and precision if any.
template <typename T>
std::string format_one(const std::string &directive, const int *stars, int nstars, T value) {
    // printf takes the * values before the value itself. The lambda is run a second time when the
    // small buffer is too short.
    auto run = [&](char *buf, size_t size) {
        if (nstars == 0) return snprintf(buf, size, directive.c_str(), value);
        if (nstars == 1) return snprintf(buf, size, directive.c_str(), stars[0], value);
        return snprintf(buf, size, directive.c_str(), stars[0], stars[1], value);
    };
    char small[256];
    int n = run(small, sizeof small);
    if (n < 0) return "";
    if ((size_t)n < sizeof small) return std::string(small, (size_t)n);
    // n is the full length snprintf asked for; the extra byte takes its terminator and is trimmed
    // afterwards.
    std::string big((size_t)n + 1, '\0');
    run(big.data(), big.size());
    big.resize((size_t)n);
    return big;
}

}  // namespace

// Expands the format one directive at a time, so that arguments can be escaped while the format's
// own text is kept. Each va_arg type must match what the caller passed, or all later arguments are
// misread. The caller's ap_in is left untouched by working on a copy.
std::string format_log_line(const char *format, va_list ap_in) {
    va_list ap;
    va_copy(ap, ap_in);
    std::string out;
    if (strchr(format, '$')) {  // numbered arguments: never used for outside text
        // The walk below takes arguments strictly in order, so such a format goes to vsnprintf
        // whole and is cut at 4095 characters.
        char buf[4096];
        vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        return buf;
    }
    const char *p = format;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            out += '%';
            p++;
            continue;
        }
        int stars[2] = {0, 0}, nstars = 0;
        while (*p && strchr("-+ #0'", *p)) p++;
        if (*p == '*') {
            stars[nstars++] = va_arg(ap, int);
            p++;
        }
        while (isdigit((unsigned char)*p)) p++;
        if (*p == '.') {
            p++;
            if (*p == '*') {
                stars[nstars++] = va_arg(ap, int);
                p++;
            }
            while (isdigit((unsigned char)*p)) p++;
        }
        int longs = 0;
        char size = 0;
        while (*p && strchr("hlLqjzt", *p)) {
            // An h needs no case of its own: short and char arguments arrive as int, and the
            // directive still carries the h to snprintf.
            if (*p == 'l' || *p == 'q') longs++;
            else size = *p;
            p++;
        }
        const char conv = *p;
        // The format ended inside a directive, so its text is copied as written.
        if (!conv) {
            out += start;
            break;
        }
        p++;
        const std::string directive(start, p);
        switch (conv) {
        case 'd':
        case 'i':
            if (size == 'j') out += format_one(directive, stars, nstars, va_arg(ap, intmax_t));
            else if (size == 'z' || size == 't') out += format_one(directive, stars, nstars, va_arg(ap, ssize_t));
            else if (longs >= 2) out += format_one(directive, stars, nstars, va_arg(ap, long long));
            else if (longs == 1) out += format_one(directive, stars, nstars, va_arg(ap, long));
            else out += format_one(directive, stars, nstars, va_arg(ap, int));
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            if (size == 'j') out += format_one(directive, stars, nstars, va_arg(ap, uintmax_t));
            else if (size == 'z' || size == 't') out += format_one(directive, stars, nstars, va_arg(ap, size_t));
            else if (longs >= 2) out += format_one(directive, stars, nstars, va_arg(ap, unsigned long long));
            else if (longs == 1) out += format_one(directive, stars, nstars, va_arg(ap, unsigned long));
            else out += format_one(directive, stars, nstars, va_arg(ap, unsigned));
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            // A long double is passed differently from a double, so the L must be honoured here.
            if (size == 'L') out += format_one(directive, stars, nstars, va_arg(ap, long double));
            else out += format_one(directive, stars, nstars, va_arg(ap, double));
            break;
        case 'p':
            out += format_one(directive, stars, nstars, va_arg(ap, void *));
            break;
        case 'c': {
            const std::string c = format_one(directive, stars, nstars, va_arg(ap, int));
            out += escape_log_text(c.data(), c.size());
            break;
        }
        case 's': {
            const char *arg = va_arg(ap, const char *);
            // Formatting comes before escaping, so a precision counts the original characters:
            // "%.3s" may yield more than three once a newline is written out.
            const std::string text = format_one(directive, stars, nstars, arg ? arg : "(null)");
            // A text that ends the format may end the line itself.
            out += escape_log_text(text.data(), text.size(), *p == '\0');
            break;
        }
        // The argument is consumed to keep the later ones in step, but nothing is stored through
        // it.
        case 'n':
            (void)va_arg(ap, void *);
            break;
        // An unknown conversion is printed as it stands and takes no argument, since its type is
        // not known.
        default:
            out += directive;
            break;
        }
    }
    va_end(ap);
    return out;
}

namespace {
int log_on = 1;

// Writes the time stamp and the finished line under one stderr lock, so that lines from different
// threads do not mix.
void tamrel_log(const char *format, ...) {
    if (!log_on) return;
    log_depth = log_depth + 1;
    char stamp[64];
    const time_t now = time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm) || !strftime(stamp, sizeof stamp, "%d/%m/%Y %X ", &tm)) stamp[0] = '\0';
    flockfile(stderr);
    fputs(stamp, stderr);
    va_list ap;
    va_start(ap, format);
    const std::string line = format_log_line(format, ap);
    va_end(ap);
    // Written as plain data, so a percent sign in the finished line is not taken for a directive.
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
    funlockfile(stderr);
    log_depth = log_depth - 1;
    // Only the outermost call acts on the signal, after stderr has been unlocked.
    if (log_depth == 0 && pending_fatal_signal) run_pending_fatal_signal();
}
}  // namespace

// Both switches are needed: tamrel_log looks at log_on, the library's own logger at its private
// flag.
void log_enable(int on) {
    log_on = on;
    rfbLogEnable(on);
}

// Errors and ordinary messages share one writer from here on, so log_enable(0) silences both.
void install_logger(void) {
    rfbLog = tamrel_log;
    rfbErr = tamrel_log;
}
