/*
 * Runs the program under a restart loop, moves it into the background and opens an ssh remote
 * forward to it. The loop is held together by environment variables: the supervisor sets
 * TAMREL_LOOP_MODE, and a child that finds it skips check_loop_mode and carries on as a server.
 * TAMREL_LOOP_MODE_BG further tells fork_into_background to give up the listening sockets, since
 * the supervisor soon starts another run. The tunnel is separate: its target is parsed, ssh is
 * started as a direct child, and its output is read until a marker shows that the forward is up.
 */
#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <rfb/rfb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cleanup.h"
#include "connections.h"
#include "inet.h"
#include "options.h"
#include "sslhelper.h"
#include "tamrel_defs.h"
#include "util.h"

int ssh_pid = 0;

namespace {

// The remote side prints this once it runs the session command; sshd sets
// up the requested remote forward before it starts the command, so seeing
// it means the tunnel is listening.
const char *const tunnel_ready_marker = "tamrel-ssh-tunnel-up";

bool login_char_ok(char c) {
    return isalnum((unsigned char)c) || c == '.' || c == '_' || c == '-' || c == '@';
}

int to_int(const std::string &s) { return atoi(s.c_str()); }

// Splits the SSH value into words as a shell would: blanks separate,
// single quotes keep everything, double quotes keep all but \\ \" \$ \`
// escapes, a backslash outside quotes keeps the next character. Nothing is
// expanded: ssh still runs without a shell.
std::vector<std::string> split_words(const char *s) {
    // The flag word tells an empty quoted argument from no argument: '' yields an empty word,
    // while plain blanks yield none. An unclosed quote runs to the end of the text, and a null s
    // gives an empty list.
    std::vector<std::string> out;
    std::string cur;
    bool word = false;
    for (; s && *s; s++) {
        const char c = *s;
        if (c == '\'') {
            word = true;
            while (s[1] && s[1] != '\'') cur += *++s;
            if (s[1]) s++;
        } else if (c == '"') {
            word = true;
            for (; s[1] && s[1] != '"'; s++) {
                // Skips the backslash just before these four characters; in front of another
                // character it is kept, so "a\n" stays a, backslash, n.
                if (s[1] == '\\' && s[2] && strchr("\\\"$`", s[2])) s++;
                cur += s[1];
            }
            if (s[1]) s++;
        } else if (c == '\\' && s[1]) {
            word = true;
            cur += *++s;
        } else if (isspace((unsigned char)c)) {
            if (word) out.push_back(cur);
            cur.clear();
            word = false;
        } else {
            word = true;
            cur += c;
        }
    }
    if (word) out.push_back(cur);
    return out;
}

// For messages alone: quotes inside a word are not escaped, so the result must not be run as a
// command.
std::string shown_command(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args) {
        if (!s.empty()) s += ' ';
        if (a.find_first_of(" \t;") != std::string::npos) {
            s += "'" + a + "'";
        } else {
            s += a;
        }
    }
    return s;
}

// Storing -1 lets the same descriptor be passed again without closing a number that has since been
// reused.
void close_listener(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Reads ssh's standard output until the ready marker, its end, or the
// deadline.  1 when the marker came.
int wait_for_tunnel(int fd, int timeout_secs) {
    std::string buf;
    double deadline = dnow() + timeout_secs;
    while (true) {
        double left = deadline - dnow();
        if (left <= 0) return 0;
        struct pollfd p = {fd, POLLIN, 0};
        // The added millisecond keeps the timeout from rounding to 0 and spinning: 0.0004 s left
        // waits 1 ms, 2.5 s waits 2501 ms.
        int r = poll(&p, 1, (int)(left * 1000) + 1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (r == 0) continue;
        char chunk[512];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // End of output means that ssh has gone, so the caller learns of a failed start without
        // sitting out the deadline.
        if (n <= 0) return 0;
        buf.append(chunk, (size_t)n);
        size_t nl;
        // The marker must be a whole line by itself, so login banners before it are passed over,
        // and a line split between two reads is joined in buf.
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == tunnel_ready_marker) return 1;
        }
        // What remains here is an unfinished line; dropping it past 64 KiB bounds the memory used
        // by output without newlines.
        if (buf.size() > 65536) buf.clear();
    }
}

}  // namespace

// Example: -loopbg700,3 is cut at the comma, giving max_runs 3, then background with a 500 ms
// pause, which the digits replace by 700. Plain -loop keeps 2000 ms and no limit, and -loop0
// becomes 20 ms. Matching is by prefix, and a later loop word overrides the values it sets.
loop_settings parse_loop_words(int argc, char **argv) {
    loop_settings ls;
    for (int i = 1; i < argc; i++) {
        char *a = argv[i];
        if (!a) continue;
        if (a[0] == '-' && a[1] == '-') a++;
        if (strncmp(a, "-loop", 5) != 0) continue;
        ls.wanted = true;
        char *comma = strchr(a, ',');
        if (comma) {
            ls.max_runs = atoi(comma + 1);
            *comma = '\0';
        }
        if (strncmp(a, "-loopbg", 7) == 0) {
            ls.background = true;
            ls.pause_ms = 500;
        }
        const char *d = strpbrk(a, "0123456789");
        if (d) {
            ls.pause_ms = atoi(d);
            if (ls.pause_ms <= 0) ls.pause_ms = 20;
        }
    }
    return ls;
}

void check_loop_mode(int argc, char **argv, int force) {
    loop_settings ls = parse_loop_words(argc, argv);
    if (ls.background) set_env("TAMREL_LOOP_MODE_BG", "1");
    // The variable is inherited by the children, which therefore return here although their
    // arguments still hold the loop word.
    if (!(ls.wanted || force) || getenv("TAMREL_LOOP_MODE")) return;

    set_env("TAMREL_LOOP_MODE", "1");
    std::vector<char *> copy;
    // Copied after parse_loop_words has cut the commas, so children get the loop word without its
    // run limit, and before hide_passwords alters argv.
    for (int i = 0; i < argc; i++) copy.push_back(strdup(argv[i] ? argv[i] : ""));
    copy.push_back(nullptr);
    // The supervisor lives as long as its children: the copy keeps the
    // passwords for them, its own command line must not show them.
    hide_passwords(argc, argv);

    for (int run = 1;; run++) {
        fprintf(stderr, "\n --- tamrel loop: %d ---\n\n", run);
        fflush(stderr);
        usleep(500 * 1000);
        pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "could not fork\n");
            perror("fork");
            exit(1);
        }
        if (pid == 0) {
            execvp(copy[0], copy.data());
            _exit(1);
        }
        fprintf(stderr, " --- tamrel loop: waiting for: %d\n\n", (int)pid);
        int status;
        // A signal may interrupt the wait without a child having ended. In -loopbg mode the wait
        // ends early by design, when the child's foreground process exits after its own fork.
        while (wait(&status) < 0 && errno == EINTR) {
        }
        // With max_runs 3, run 2 tests 3 > 3 and goes on; run 3 tests 4 > 3 and ends, without a
        // last pause.
        if (ls.max_runs > 0 && run + 1 > ls.max_runs) {
            fprintf(stderr, "\n --- tamrel loop: did %d done. ---\n\n", ls.max_runs);
            exit(0);
        }
        fprintf(stderr, "\n --- tamrel loop: sleeping %d ms ---\n\n", ls.pause_ms);
        sleep_secs(ls.pause_ms / 1000.0);
    }
}

void fork_into_background(void) {
    if (getenv("TAMREL_LOOP_MODE_BG")) {
        // The next supervised run listens on the same ports; this one keeps
        // only the viewers it already has.
        if (screen) {
            // Must come before the close, which replaces the number needed to take the socket out
            // of the library's select set.
            if (screen->listenSock >= 0) FD_CLR(screen->listenSock, &screen->allFds);
            close_listener(&screen->listenSock);
            close_listener(&screen->listen6Sock);
        }
        close_listener(&openssl_sock);
        close_listener(&https_sock);
        close_listener(&openssl_sock6);
        close_listener(&https_sock6);
        close_listener(&ipv6_listen_fd);
        close_listener(&ipv6_http_fd);
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        log_enable(1);
        rfbLog("could not fork\n");
        perror("fork");
        clean_up_exit(1);
    }
    // The parent leaves with _exit so that exit handlers do not tear down what the child goes on
    // using.
    if (pid > 0) _exit(0);
    start_signal_watchdog();  // the parent's did not come with the fork

    // Works because a freshly forked child is not a process group leader; it frees the server from
    // the terminal's session.
    if (setsid() < 0) {
        log_enable(1);
        rfbLog("setsid failed\n");
        perror("setsid");
        clean_up_exit(1);
    }
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        // With a log file, descriptor 2 is left as it is instead of being discarded.
        if (!logfile) dup2(fd, 2);
        if (fd > 2) close(fd);
    }
    // This process serves from now on: the crash shell's commands name it.
    program_pid = (int)getpid();
    initialize_crash_handler();
}

int parse_ssh_tunnel_target(const char *instr, ssh_tunnel_target *out) {
    if (!instr || !out) return 0;
    // Filled locally and copied on success, so a refused value leaves *out untouched.
    ssh_tunnel_target sp;
    std::string s = instr;
    size_t plus = s.rfind('+');
    if (plus != std::string::npos) {
        sp.wait_secs = to_int(s.substr(plus + 1));
        if (sp.wait_secs <= 0) sp.wait_secs = 1;
        s.erase(plus);
    }
    // Parsed from the right: joe@host:2222:1+60 gives wait 60, display 1, ssh port 2222 and login
    // joe@host. A third colon stays in the login and is refused by the character check.
    size_t c1 = s.rfind(':');
    if (c1 == std::string::npos) return 0;
    int n = to_int(s.substr(c1 + 1));
    s.erase(c1);
    size_t c2 = s.rfind(':');
    if (c2 != std::string::npos) {
        sp.ssh_port = to_int(s.substr(c2 + 1));
        s.erase(c2);
    }
    // 0 to 200 counts as a display, so 1 means port 5901; 5910 is taken as a port, and -80 asks
    // for port 80, which would otherwise read as display 80.
    if (n >= 0 && n <= 200) {
        sp.remote_port = 5900 + n;
    } else if (n < 0) {
        sp.remote_port = -n;
    } else {
        sp.remote_port = n;
    }
    if (s.empty() || s[0] == '-') return 0;
    for (char c : s) {
        if (!login_char_ok(c)) return 0;
    }
    sp.login = s;
    *out = sp;
    return 1;
}

void ssh_remote_tunnel(char *instr, int lport) {
    ssh_tunnel_target sp;
    if (!parse_ssh_tunnel_target(instr, &sp)) {
        log_enable(1);
        rfbLog("invalid -ssh value: '%s' (use [user@]host:[sshport:]N[+secs])\n", instr ? instr : "");
        clean_up_exit(1);
    }

    // ssh runs from an argument vector, never through a shell, and stays our
    // child so that the exit clean-up stops exactly this process.
    std::vector<std::string> args = split_words(getenv("SSH"));
    if (args.empty()) args.push_back("ssh");
    if (sp.ssh_port > 0) {
        args.push_back("-p");
        args.push_back(std::to_string(sp.ssh_port));
    }
    args.push_back("-o");
    // Makes ssh quit when the remote port is taken; otherwise the session command would still
    // print the marker for a tunnel that does not exist.
    args.push_back("ExitOnForwardFailure=yes");
    args.push_back("-R");
    args.push_back(std::to_string(sp.remote_port) + ":localhost:" + std::to_string(lport));
    args.push_back(sp.login);
    // wait_secs is used twice: as the remote sleep that holds the session open, and as the limit
    // for the marker to arrive.
    args.push_back(std::string("echo ") + tunnel_ready_marker + "; sleep " + std::to_string(sp.wait_secs));
    std::string shown = shown_command(args);
    if (!cmd_ok("ssh")) refuse_cmd_exit(shown.c_str());

    close_exec_fds();
    fprintf(stderr, "\n");
    rfbLog("running: %s\n", shown.c_str());

    int out[2];
    // Close-on-exec removes both pipe ends from ssh; the copy made by dup2 on descriptor 1 does
    // not inherit the flag and stays.
    if (pipe2(out, O_CLOEXEC) < 0) {
        rfbLog("ssh remote listen failed.\n");
        clean_up_exit(1);
    }
    std::vector<char *> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the exec.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(out[1], 1);
        execvp(argv[0], argv.data());
        fprintf(stderr, "could not run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    // While the parent held the write end, the read would never see the end of ssh's output.
    close(out[1]);
    int up = pid > 0 ? wait_for_tunnel(out[0], sp.wait_secs) : 0;
    close(out[0]);
    if (!up) {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Collects the stopped child so that it does not remain a zombie.
            waitpid(pid, nullptr, 0);
        }
        rfbLog("ssh remote listen failed.\n");
        clean_up_exit(1);
    }
    ssh_pid = (int)pid;
    rfbLog("ssh pid=%d, will terminate it on exit.\n", ssh_pid);
}
