/*
 * Relays connections made to fixed loopback ports to whatever local port the desktop has last
 * published as decimal text in a root-window property. terminal_services is the daemon: it opens
 * one listener per list item, and its select loop passes each ready listener to tsdo, which
 * accepts the client and forks a child to carry the data. Each full pass of that loop ends by
 * writing the time to TS_REDIR. A server process calls check_redir_services, which reads that
 * heartbeat and TS_REDIR_PID and, when the daemon looks dead, has do_tsd start another from
 * TS_REDIR_LIST. The two processes talk through these properties, so names and text format must
 * stay in step on both sides.
 */
#include "tsd.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <rfb/rfb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "cleanup.h"
#include "inet.h"
#include "options.h"
#include "sslhelper.h"
#include "tamrel_defs.h"
#include "util.h"
#include "xevents.h"

extern char **environ;

namespace {

// Counts valid items only: parse_tsd_list stops once it has stored 32, and skipped entries do not
// use up the allowance.
constexpr int kMaxItems = 32;
constexpr int kSlots = 16;
constexpr int kTasks = 32;

// One listed service while it is being served. A 0 in ports is a free slot, and after compact the
// used slots sit at the front in the order they arrived, so the highest used index is the newest
// port. sock is -1 whenever no listener is open, and the loops skip such an item.
struct served_item {
    tsd_item item;
    int sock = -1;
    Atom atom = None;
    int ports[kSlots] = {};
};

// Written by the SIGALRM handler and read by tsdo, hence the type; tsdo clears it before arming
// each alarm.
volatile sig_atomic_t tsdo_timeout_flag = 0;

// Ring of relay pids with 0 for a free entry. The 33rd relay overwrites the first entry; reaping
// uses waitpid(-1), so a forgotten pid is still collected.
int ts_tasks[kTasks];
int ts_task_next = 0;

Window root_of_dpy() { return RootWindow(dpy, DefaultScreen(dpy)); }

// Replaces the whole property with the text, without a terminating NUL. Xlib only queues the
// request, so callers that need it on the server at once follow with XSync.
void set_root_string(Atom a, const std::string &value) {
    XChangeProperty(dpy, root_of_dpy(), a, XA_STRING, 8, PropModeReplace, (const unsigned char *)value.data(),
                    (int)value.size());
}

// The buffer starts zeroed and is one byte longer than the length given to get_prop, so the text
// is terminated, and a buffer that get_prop leaves alone reads as an empty string.
std::string get_root_string(Atom a, int len = 511) {
    std::vector<char> buf((size_t)len + 1, 0);
    get_prop(buf.data(), len, a, root_of_dpy());
    return buf.data();
}

// Ends the daemon when its display goes: Xlib would otherwise exit(1)
// behind the handler's back.
void io_exit(Display *, void *) {
    fprintf(stderr, "Xerror: %d/%d\n", trapped_xerror, trapped_xioerror);
    _exit(0);
}

// Closes the gaps that refused ports leave and keeps the order: 0, 6001, 0, 6002 becomes 6001,
// 6002, 0, 0. The search for a free slot in terminal_services relies on this, because a gap filled
// in the middle would make an old port look newer than the one just added.
void compact(served_item &s) {
    int out[kSlots] = {};
    int k = 0;
    for (int p : s.ports) {
        if (p) out[k++] = p;
    }
    memcpy(s.ports, out, sizeof out);
}

void show_list(const char *label, int i, const served_item &s) {
    for (int j = 0; j < kSlots; j++) {
        if (s.ports[j]) fprintf(stderr, "%s redir[%d][%d] = %d  %s\n", label, i, j, s.ports[j], s.item.tag.c_str());
    }
}

int connect_local(int port) {
    static char host[] = "127.0.0.1";
    return connect_tcp(host, port);
}

// Closes every listener, waits, and builds them all again (a connection
// flood from a misbehaving client).
void throttle(std::vector<served_item> &items, int rate) {
    rfbLog("terminal_services: throttling high connect rate %d/10s\n", rate);
    sleep(2);
    rfbLog("terminal_services: stopping ts services.\n");
    for (served_item &s : items) {
        if (s.sock < 0) continue;
        // Only the numeric port goes into the shell command, not the item's tag.
        const std::string cmd = "netstat -an | grep -w '" + std::to_string(s.item.listen) + "'";
        // Run before and after the close, so the log shows whether the port was really released.
        // Nothing is run when external commands are turned off.
        auto show = [&](const char *tag) {
            if (no_external_cmds) return;
            FILE *p = popen(cmd.c_str(), "r");
            if (!p) return;
            char line[512];
            while (fgets(line, sizeof line, p)) fprintf(stderr, "%s %s", tag, line);
            pclose(p);
        };
        rfbLog("terminal_services: closing listen=%d sock=%d.\n", s.item.listen, s.sock);
        show("#1");
        close(s.sock);
        // The cleanup at the end of the round in terminal_services closes every socket that is not
        // negative, so a closed one must read -1 here.
        s.sock = -1;
        sleep(2);
        show("#2");
    }
    sleep(10);
    rfbLog("terminal_services: restarting ts services\n");
}

}  // namespace

// Each character must be a digit, so signs, blanks and trailing text give 0. Testing the limit
// inside the loop stops a long run of digits before v can overflow. "0080" gives 80, while "0" and
// "65535" give 0.
int tsd_port(const char *text) {
    if (!text || !*text) return 0;
    long v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + (*p - '0');
        if (v > 65534) return 0;
    }
    return v >= 1 ? (int)v : 0;
}

// An entry has the form tag:listen:redir. "cups:6631:7000" gives tag cups, listen 6631 and redir
// 7000. Entries that do not fit are skipped without ending the parse.
std::vector<tsd_item> parse_tsd_list(const char *list, bool print) {
    std::vector<tsd_item> out;
    if (!list) return out;
    std::string all = list;
    size_t pos = 0;
    while (pos <= all.size() && (int)out.size() < kMaxItems) {
        size_t end = all.find(',', pos);
        if (end == std::string::npos) end = all.size();
        const std::string it = all.substr(pos, end - pos);
        pos = end + 1;
        if (it.empty() && end == all.size()) break;
        if (print) fprintf(stderr, "item: %s\n", it.c_str());
        // The first and last colon frame the listen port. With a third colon, as in
        // "a:b:6100:6200", the middle part is "b:6100", which tsd_port turns into 0, so the entry
        // is dropped.
        const size_t a = it.find(':'), b = it.rfind(':');
        // a == b means just one colon; a == 0 means an empty tag, which could not serve as a
        // property name.
        if (a == std::string::npos || a == b || a == 0) continue;
        const int listen = tsd_port(it.substr(a + 1, b - a - 1).c_str());
        const int redir = tsd_port(it.substr(b + 1).c_str());
        if (!listen || !redir) continue;
        out.push_back({it.substr(0, a), listen, redir});
        if (print) fprintf(stderr, "     %d %d %s\n", redir, listen, it.substr(0, a).c_str());
    }
    return out;
}

void tsdo_timeout(int) { tsdo_timeout_flag = 1; }

// conn carries an accepted client from one try to the next. With *conn at -1 a client is accepted
// first. Result 2 leaves that client open in *conn so the caller can offer it to another port;
// results 0, 1 and 3 set *conn to -1, because the socket is then closed or belongs to the relay
// child.
int tsdo(int port, int lsock, int *conn, int x) {
    int csock = *conn;
    if (csock < 0) {
        struct sigaction sa, old;
        // The zeroed flags leave out SA_RESTART, so the alarm makes a blocked accept fail instead
        // of resuming. This covers a client that vanishes between select and accept.
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = tsdo_timeout;
        sigaction(SIGALRM, &sa, &old);
        tsdo_timeout_flag = 0;
        alarm(10);
        csock = accept(lsock, nullptr, nullptr);
        alarm(0);
        sigaction(SIGALRM, &old, nullptr);
        rfbLog("tsdo: accept: lsock: %d, csock: %d, port: %d\n", lsock, csock, port);
        // The alarm may also go off just as accept succeeds. That client is closed and the try
        // counts as failed.
        if (csock < 0 || tsdo_timeout_flag) {
            if (csock >= 0) close(csock);
            *conn = -1;
            return 1;
        }
        *conn = csock;
    } else {
        rfbLog("tsdo: using existing csock: %d, port: %d\n", csock, port);
    }
    const int psock = connect_local(port);
    if (psock < 0) {
        rfbLog("tsdo: connect_tcp(port=%d) failed.\n", port);
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(csock);
        close(psock);
        *conn = -1;
        return 3;
    }
    if (pid == 0) {
        // The child inherits the daemon's listeners. Closing them keeps a long-lived relay from
        // holding the listening ports after the daemon has closed them; descriptor 2 stays open
        // for messages.
        for (int fd = 0; fd < 255; fd++) {
            if (fd != csock && fd != psock && fd != 2) close(fd);
        }
        if (setsid() == -1) {
            perror("setsid");
            exit(1);
        }
        raw_xfer(psock, csock, csock);
        close(csock);
        close(psock);
        exit(0);
    }
    (void)x;
    ts_tasks[ts_task_next] = pid;
    ts_task_next = (ts_task_next + 1) % kTasks;
    // The child holds its own copies. Were the parent to keep these, the peers would not see the
    // connection end when the relay exits.
    close(csock);
    close(psock);
    *conn = -1;
    return 0;
}

// The outer loop runs once per start of the services and the inner loop runs until throttle asks
// for a restart. The list is published before anything else, so that do_tsd can later read it back
// to start a replacement.
int terminal_services(char *list) {
    if (!dpy || !list) return 0;
    const Atom list_atom = XInternAtom(dpy, "TS_REDIR_LIST", False);
    set_root_string(list_atom, list);
    XSync(dpy, False);
    fprintf(stderr, "TS_REDIR_LIST Atom: %d.\n", (int)list_atom);
    XSetIOErrorExitHandler(dpy, io_exit, nullptr);

    const time_t started = time(nullptr);
    time_t last_clean = started;
    for (;;) {  // one round per (re)start of the services
        memset(ts_tasks, 0, sizeof ts_tasks);
        ts_task_next = 0;
        std::vector<served_item> items;
        for (const tsd_item &it : parse_tsd_list(list, true)) {
            served_item s;
            s.item = it;
            s.ports[0] = it.redir;
            items.push_back(s);
        }
        if (items.empty()) return 0;

        set_root_string(XInternAtom(dpy, "TS_REDIR_PID", False), std::to_string((int)getpid()));
        for (served_item &s : items) {
            s.atom = XInternAtom(dpy, s.item.tag.c_str(), False);
            fprintf(stderr, "tag: %s atom: %d\n", s.item.tag.c_str(), (int)s.atom);
            if (s.atom == None) continue;
            set_root_string(s.atom, std::to_string(s.item.redir));
            XSync(dpy, False);
            fprintf(stderr, "     listen: %d  redir: %s\n", s.item.listen, std::to_string(s.item.redir).c_str());
            // Five tries with pauses of 2, 4, 6 and 8 seconds, 20 in all, give an earlier holder
            // of the port time to go. If all fail, sock stays -1 and the other items are served
            // without this one.
            for (int k = 0; k < 5; k++) {
                s.sock = listen_tcp(s.item.listen, htonl(INADDR_LOOPBACK), 0);
                if (s.sock >= 0) break;
                fprintf(stderr, "     listen failed***: %d\n", s.item.listen);
                if (k < 4) sleep((unsigned)(2 * (k + 1)));
            }
            if (s.sock >= 0) fprintf(stderr, "     listen succeeded: %d\n", s.item.listen);
        }
        // do_tsd passes this setting to a replacement daemon. The item properties have just been
        // reset to the list's first ports, so the ports named in the environment are published
        // over them.
        const char *restart = getenv("TSD_RESTART");
        if (restart && !strcmp(restart, "1")) set_redir_properties();

        time_t rate_start = time(nullptr);
        int rate = 0;
        bool restart_services = false;
        while (!restart_services) {
            fd_set fds;
            FD_ZERO(&fds);
            int maxfd = -1;
            for (served_item &s : items) {
                if (s.sock >= 0 && s.sock < FD_SETSIZE) {
                    FD_SET(s.sock, &fds);
                    if (s.sock > maxfd) maxfd = s.sock;
                }
            }
            // Set up anew on each pass because select may change it. The 3 seconds also pace the
            // heartbeat on an idle daemon, well inside the 30 seconds check_redir_services allows.
            struct timeval tv = {3, 0};
            const int n = select(maxfd + 1, &fds, nullptr, nullptr, &tv);
            // After a failure, such as a signal, the contents of fds mean nothing, so the pass is
            // dropped.
            if (n < 0) {
                XSync(dpy, True);
                continue;
            }
            int tries = 0;
            if (n > 0) {
                for (size_t i = 0; i < items.size(); i++) {
                    compact(items[i]);
                    show_list("B", (int)i, items[i]);
                }
                for (size_t i = 0; i < items.size(); i++) {
                    served_item &s = items[i];
                    if (s.sock < 0 || !FD_ISSET(s.sock, &fds)) continue;
                    // Read when a connection arrives, so a newly attached desktop takes effect for
                    // the next client without any message to the daemon.
                    const int published = tsd_port(get_root_string(s.atom).c_str());
                    if (published) {
                        bool known = false;
                        for (int p : s.ports) known = known || p == published;
                        if (!known) {
                            int j = 0;
                            while (j < kSlots && s.ports[j]) j++;
                            // With all 16 slots in use the last one is overwritten. Either way the
                            // new port ends up at the highest used index and is tried first.
                            s.ports[j < kSlots ? j : kSlots - 1] = published;
                        }
                    }
                    int conn = -1;
                    // Goes from newest to oldest, with conn shared by the tries. With ports 6001
                    // and 6002 where 6002 refuses, tsdo returns 2, slot 1 is cleared and the same
                    // client is offered to 6001.
                    for (int j = kSlots - 1; j >= 0; j--) {
                        const int port = s.ports[j];
                        if (!port) continue;
                        if (port < 1 || port > 65534) {
                            s.ports[j] = 0;
                            continue;
                        }
                        // The window starts afresh once more than 10 seconds have passed. rate
                        // counts tries and not clients, so one client refused by two ports and
                        // taken by a third adds 3.
                        if (time(nullptr) - rate_start > 10) {
                            rate_start = time(nullptr);
                            rate = 0;
                        }
                        rate++;
                        tries++;
                        const int r = tsdo(port, s.sock, &conn, 0);
                        if (r == 0) {
                            fprintf(stderr, "tsdo[%d] OK: %d\n", (int)i, port);
                            // An older port took the client, so the property is corrected to name
                            // a port that works.
                            if (port != published) set_root_string(s.atom, std::to_string(port));
                            break;
                        }
                        if (r == 1) {
                            fprintf(stderr, "tsdo[%d] accept failed: %d, sleep 50ms\n", (int)i, port);
                            usleep(50 * 1000);
                            break;
                        }
                        if (r == 2) {
                            fprintf(stderr, "tsdo[%d] connect failed: %d, sleep 50ms  rate: %d/10s\n", (int)i, port,
                                    rate);
                            // Forgets the refused port. It returns to the slots if a later
                            // connection still finds it in the property.
                            s.ports[j] = 0;
                            usleep(50 * 1000);
                            continue;
                        }
                        usleep(500 * 1000);
                        break;
                    }
                    if (conn >= 0) close(conn);  // no port was left to take it
                    show_list("A", (int)i, s);
                }
            }
            // The test on tries makes sure this pass added to the count; a high count left over
            // from earlier traffic does not trigger a restart by itself.
            if (rate > 100 && tries > 0) {
                throttle(items, rate);
                restart_services = true;
            }
            // Any relay that ended: the ring forgets the older ones once
            // more than it holds run, and a throttle wipes it.
            for (pid_t done; (done = waitpid(-1, nullptr, WNOHANG)) > 0;) {
                for (int &pid : ts_tasks) {
                    if (pid == done) pid = 0;
                }
            }

            // The flags are cleared before the trap handlers go in and are read only after the
            // property writes below, so an X error in this stretch ends the daemon.
            trapped_xerror = 0;
            trapped_xioerror = 0;
            XErrorHandler old_err = XSetErrorHandler(trap_xerror);
            XIOErrorHandler old_io = XSetIOErrorHandler(trap_xioerror);
            XSync(dpy, True);
            // The heartbeat, in seconds since the epoch, which check_redir_services subtracts from
            // its own clock.
            set_root_string(XInternAtom(dpy, "TS_REDIR", False), std::to_string((long)time(nullptr)));
            XSync(dpy, False);

            // Every 20 minutes each remembered port is probed with a connection that is closed at
            // once. Ports that refuse are dropped even if no client ever asks for them.
            if (time(nullptr) - last_clean > 1200) {
                for (size_t i = 0; i < items.size(); i++) {
                    served_item &s = items[i];
                    bool written = false;
                    for (int j = kSlots - 1; j >= 0; j--) {
                        const int port = s.ports[j];
                        if (port < 1 || port > 65534) continue;
                        const int fd = connect_local(port);
                        if (fd < 0) {
                            fprintf(stderr, "tsdo[%d][%d] clean: connect failed: %d\n", (int)i, j, port);
                            s.ports[j] = 0;
                        } else {
                            close(fd);
                            // The loop runs from the newest slot down, so the first port that
                            // answers is the newest live one, and only that one is published.
                            if (!written) set_root_string(s.atom, std::to_string(port));
                            written = true;
                        }
                        usleep(500 * 1000);
                    }
                }
                last_clean = time(nullptr);
            }
            if (trapped_xerror || trapped_xioerror) {
                fprintf(stderr, "Xerror: %d/%d\n", trapped_xerror, trapped_xioerror);
                exit(0);
            }
            // Restored on each pass, so the next pass saves the real handlers and not its own
            // traps.
            XSetErrorHandler(old_err);
            XSetIOErrorHandler(old_io);
        }
        for (served_item &s : items) {
            if (s.sock >= 0) close(s.sock);
        }
    }
}

// FD_CUPS=DAEMON-6631 puts "6631" in TS_CUPS_REDIR. A variable that is unset, lacks the DAEMON-
// prefix or has no valid port leaves its property as it was.
void set_redir_properties(void) {
    if (!dpy) return;
    static const char *const pairs[][2] = {
        {"FD_CUPS", "TS_CUPS_REDIR"}, {"FD_SMB", "TS_SMB_REDIR"}, {"FD_ESD", "TS_ESD_REDIR"}, {"FD_NAS", "TS_NAS_REDIR"}};
    for (auto &p : pairs) {
        const char *v = getenv(p[0]);
        if (!v || strncmp(v, "DAEMON-", 7)) continue;
        const int port = tsd_port(v + 7);
        if (port <= 0) continue;
        fprintf(stderr, "Set: %s %s %s -> %d\n", p[0], p[1], v, port);
        set_root_string(XInternAtom(dpy, p[1], False), std::to_string(port));
        XSync(dpy, False);
    }
}

// The arguments and file actions are prepared first; then a short-lived child starts the daemon
// and exits. The daemon is thereby orphaned and is not left for this server to reap.
void do_tsd(void) {
    const bool debug = getenv("TS_REDIR_DEBUG") != nullptr;
    if (debug) fprintf(stderr, "do_tsd() in.\n");
    if (!dpy) return;
    const Atom a = XInternAtom(dpy, "TS_REDIR_LIST", False);
    const std::string list = get_root_string(a);
    if (debug) fprintf(stderr, "TS_REDIR_LIST Atom: %d = '%s'\n", (int)a, list.c_str());
    if (list.empty()) return;
    // Any client of the display can write the list: root rights never go with it.
    if (getuid() == 0 || geteuid() == 0) {
        rfbLog("do_tsd: not starting a redirector with root rights from the display's list.\n");
        return;
    }

    // The new daemon must not fail on an authority file it cannot read.
    const char *xa = getenv("XAUTHORITY");
    if (xa && (!*xa || access(xa, R_OK) != 0)) {
        // Copied before unsetenv, since the pointer from getenv need not stay valid once the
        // environment changes. The old value is kept under XAUTHORIT_.
        const std::string v = xa;
        unsetenv("XAUTHORITY");
        setenv("XAUTHORIT_", v.c_str(), 1);
    }
    const std::string prog = program_name ? program_name : "tamrel";
    // Passed as separate arguments with no shell between, so the list stays one argument whatever
    // characters it holds.
    std::vector<std::string> args = {prog, "-display", DisplayString(dpy), "-tsd", list, "-env", "TSD_RESTART=1"};
    if (ipv6_listen) args.push_back("-6");
    std::string shown;
    for (const std::string &w : args) shown += (shown.empty() ? "" : " ") + w;
    rfbLog("running: %s\n", shown.c_str());
    const char *lf = getenv("TS_REDIR_LOGFILE");
    const std::string logfile = lf && *lf ? lf : "/dev/null";

    // argv points into the strings of args, so args must not change from here until the spawn.
    std::vector<char *> argv;
    for (std::string &w : args) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order added: descriptor 1 has to be open on the log file before it is
    // copied to 2.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The daemon outlives the server: none of the server's sockets go with it.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    auto spawn = [&]() {
        pid_t pid = -1;
        return posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0 ? pid : -1;
    };

    const pid_t child = fork();
    if (child == 0) {
        // Detached, so the daemon outlives this server.
        setsid();
        const int nul = open("/dev/null", O_RDWR);
        if (nul >= 0) {
            dup2(nul, 0);
            dup2(nul, 1);
            dup2(nul, 2);
            if (nul > 2) close(nul);
        }
        spawn();
        _exit(0);
    } else if (child > 0) {
        // Waits at most 1.5 seconds to reap the short-lived child, then carries on so the server
        // is not held up.
        for (int i = 0; i < 15; i++) {
            if (waitpid(child, nullptr, WNOHANG) == child) break;
            usleep(100 * 1000);
        }
    } else {
        spawn();
    }
    posix_spawn_file_actions_destroy(&fa);
}

// Compares the owner of the /proc entry, the executable link and the command line. Anything that
// cannot be read counts as a mismatch, so without /proc the answer is false.
bool is_our_redirector(int pid, const char *display) {
    if (pid <= 1 || !display) return false;
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != getuid()) return false;
    // readlink adds no terminator; the zeroed arrays and the byte held back in each call provide
    // it.
    char self[PATH_MAX] = "", other[PATH_MAX] = "";
    const ssize_t a = readlink("/proc/self/exe", self, sizeof self - 1);
    const ssize_t b = readlink((dir + "/exe").c_str(), other, sizeof other - 1);
    if (a <= 0 || b <= 0 || strcmp(self, other) != 0) return false;
    std::ifstream f(dir + "/cmdline");
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string all = ss.str();
    std::vector<std::string> words;
    // The kernel separates the arguments with NUL bytes, so each piece is one argument exactly as
    // passed. Word 0 is the program name and is left out of the search below.
    for (size_t p = 0; p < all.size();) {
        size_t e = all.find('\0', p);
        if (e == std::string::npos) e = all.size();
        words.push_back(all.substr(p, e - p));
        p = e + 1;
    }
    bool tsd = false, same_display = false;
    for (size_t i = 1; i < words.size(); i++) {
        if (words[i] == "-tsd") tsd = true;
        if (words[i] == "-display" && i + 1 < words.size() && words[i + 1] == display) same_display = true;
    }
    return tsd && same_display;
}

void check_redir_services(void) {
    const bool debug = getenv("TS_REDIR_DEBUG") != nullptr;
    if (debug) fprintf(stderr, "check_redir_services in.\n");
    if (!dpy) return;
    const Atom pid_atom = XInternAtom(dpy, "TS_REDIR_PID", False);
    const std::string pid_text = get_root_string(pid_atom);
    if (debug) fprintf(stderr, "TS_REDIR_PID Atom: %d = '%s'\n", (int)pid_atom, pid_text.c_str());
    const char *tag = getenv("FD_TAG");
    if (tag && *tag) {
        const Atom ta = XInternAtom(dpy, "FD_TAG", False);
        set_root_string(ta, tag);
        XSync(dpy, False);
        if (debug) fprintf(stderr, "FD_TAG Atom: %d = '%s'\n", (int)ta, tag);
    }
    const Atom beat_atom = XInternAtom(dpy, "TS_REDIR", False);
    const std::string beat = get_root_string(beat_atom);
    if (debug) fprintf(stderr, "TS_REDIR Atom: %d = '%s'\n", (int)beat_atom, beat.c_str());

    // Empty or non-numeric text gives 0. The tests below keep 0, 1 and negative values away from
    // kill, where 0 and -1 would address whole groups of processes.
    const int pid = atoi(pid_text.c_str());
    // A beat 4 seconds old passes. At 8 seconds the pid is probed with signal 0, and past 30 the
    // daemon counts as dead even if the process exists.
    const long age = beat.empty() ? 0 : (long)time(nullptr) - atol(beat.c_str());
    bool restart = false;
    if (beat.empty()) {
        rfbLog("TS_REDIR is empty, restarting...\n");
        restart = true;
    } else if (age > 30) {
        rfbLog("TS_REDIR seems dead for: %d sec, restarting...\n", (int)age);
        restart = true;
    } else if (pid > 0 && age > 6 && kill(pid, 0) != 0) {
        rfbLog("TS_REDIR seems dead via kill(%d, 0), restarting...\n", pid);
        restart = true;
    }
    if (!restart) {
        if (debug) fprintf(stderr, "check_redir_services, no restart, calling set_redir_properties.\n");
        set_redir_properties();
        return;
    }
    if (pid > 1) {
        // Any X client can write the property: signal only our own daemon.
        if (is_our_redirector(pid, DisplayString(dpy))) {
            rfbLog("killing TS_REDIR_PID: %d\n", pid);
            // The old daemon must be gone before do_tsd runs, because its replacement listens on
            // the same ports. It gets half a second to end by itself.
            kill(pid, SIGTERM);
            usleep(500 * 1000);
            kill(pid, SIGKILL);
        } else {
            rfbLog("TS_REDIR_PID: %d is not this display's redirector, leaving it alone.\n", pid);
        }
    }
    do_tsd();
    if (debug) fprintf(stderr, "check_redir_services restarted.\n");
}
