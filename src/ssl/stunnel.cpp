// The stunnel front end: stunnel runs as a child on the public port and
// forwards each connection in the clear to the library on an internal port.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "cleanup.h"
#include "connections.h"
#include "inet.h"
#include "options.h"
#include "sslcmds.h"
#include "sslhelper.h"
#include "tlsctx.h"
#include "util.h"

// Public port, set by setup_stunnel only after start_stunnel has succeeded.
int stunnel_port = 0;
int stunnel_http_port = 0;
// Positive while a child is believed to be running and 0 otherwise. start_stunnel, check_stunnel
// and stop_stunnel all rely on that, because kill with pid 0 would signal the whole process group.
pid_t stunnel_pid = 0;

namespace {

bool is_dir(const char *p) {
    struct stat sb;
    return stat(p, &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool exists(const char *p) {
    struct stat sb;
    return stat(p, &sb) == 0;
}

// Walks PATH plus three sbin directories from left to right, so an earlier directory wins, and
// within one directory stunnel4 wins over stunnel. Empty PATH entries are skipped. An empty result
// means that nothing was found.
std::string find_stunnel(void) {
    const char *path = getenv("PATH");
    std::string all = path ? std::string(path) + ":/usr/sbin:/usr/local/sbin:/dist/sbin" : "/usr/sbin:/usr/local/sbin:/dist/sbin";
    std::string found;
    size_t pos = 0;
    while (found.empty() && pos <= all.size()) {
        size_t end = all.find(':', pos);
        // The last entry has no colon after it, so it ends at the string's end; pos then becomes
        // size + 1, which stops the loop.
        if (end == std::string::npos) end = all.size();
        std::string dir = all.substr(pos, end - pos);
        pos = end + 1;
        for (const char *name : {"stunnel4", "stunnel"}) {
            std::string p = dir + "/" + name;
            if (!dir.empty() && exists(p.c_str()) && !is_dir(p.c_str())) {
                found = p;
                break;
            }
        }
    }
    // The environment variable replaces whatever the search found, with no check here that the
    // file exists.
    if (getenv("STUNNEL_PROG")) found = getenv("STUNNEL_PROG");
    return found;
}

// The value after the last exact "-rfbport" (or other word) of the library's
// arguments, -1 when there is none.
int arg_value(int argc, char **argv, const char *word, bool last) {
    int v = -1;
    // The bound i + 1 < argc leaves out an option that is the last word and so has no value.
    for (int i = 1; i + 1 < argc; i++) {
        if (argv[i] && !strcmp(argv[i], word) && argv[i + 1]) {
            v = atoi(argv[i + 1]);
            if (!last) break;
        }
    }
    return v;
}

}  // namespace

// Builds the configuration text with one service, or two when both HTTP ports are positive. With
// port 5900, internal port 5950 and no listen address, it writes "accept = 5900" and "connect =
// 5950".
std::string stunnel_config(const char *pem, const char *crl, const char *verify, const char *listen, int port,
                           int internal_port, int https_port, int internal_https_port) {
    std::string c = "foreground = yes\npid =\n";
    if (pem) c += std::string("cert = ") + pem + "\n";
    // stunnel has separate keywords for a directory and a single file, so the path is tested on
    // disk; a path that cannot be read by stat counts as a file.
    if (crl) c += std::string(is_dir(crl) ? "CRLpath = " : "CRLfile = ") + crl + "\n";
    if (verify) {
        c += std::string(is_dir(verify) ? "CApath = " : "CAfile = ") + verify + "\n";
        // Level 2 makes stunnel demand a client certificate and check it against the CA file or
        // directory above.
        c += "verify = 2\n";
    }
    c += ";debug = 7\n\n[tamrel_stunnel]\n";
    const std::string addr = listen ? std::string(listen) + ":" : "";
    c += "accept = " + addr + std::to_string(port) + "\n";
    c += "connect = " + std::to_string(internal_port) + "\n";
    if (https_port > 0 && internal_https_port > 0) {
        c += "\n[tamrel_http]\naccept = " + addr + std::to_string(https_port) + "\n";
        c += "connect = " + std::to_string(internal_https_port) + "\n";
    }
    return c;
}

// Expresses the main service as command-line options, for the old stunnel that takes no
// configuration file.
std::vector<std::string> stunnel3_args(const std::string &prog, const char *pem, const char *verify, int port,
                                       int internal_port) {
    std::vector<std::string> a = {prog, "-f", "-d", std::to_string(port), "-r", std::to_string(internal_port), "-P",
                                  "none"};
    if (pem) {
        a.push_back("-p");
        a.push_back(pem);
    }
    if (verify) {
        a.push_back(is_dir(verify) ? "-a" : "-A");
        a.push_back(verify);
        a.push_back("-v");
        a.push_back("2");
    }
    return a;
}

// Returns 1 when the child is still alive after the start-up waits, and 0 when no program is
// found, fork fails or the child has gone. Unusable certificate or CRL settings end the whole
// program instead.
int start_stunnel(int port, int internal_port, int https_port, int internal_https_port) {
    // An earlier child has to go first, since it may still hold the public port and its pid is
    // about to be overwritten.
    stop_stunnel();
    const std::string prog = find_stunnel();
    if (prog.empty()) return 0;
    if (no_external_cmds || !cmd_ok("stunnel")) {
        log_enable(1);
        rfbLog("start_stunnel: cannot run external commands in -nocmds mode:\n");
        rfbLog("   \"%s\"\n", prog.c_str());
        rfbLog("   exiting.\n");
        clean_up_exit(1);
    }
    if (!quiet) {
        rfbLog("\n");
        rfbLog("starting ssl tunnel: %s  %d -> %d\n", prog.c_str(), port, internal_port);
    }
    char *pem = nullptr;
    bool tmp_pem = false;
    // The certificate comes from one of three places: a saved PEM for a value starting with SAVE,
    // a temporary one when the option is unset, or the named file. Each leaves pem as a heap
    // string, so one free at the end fits all.
    if (stunnel_pem && !strncmp(stunnel_pem, "SAVE", 4)) {
        pem = get_saved_pem(stunnel_pem, 1);
        if (!pem) {
            rfbLog("start_stunnel: could not create or open saved PEM.\n");
            clean_up_exit(1);
        }
    } else if (!stunnel_pem) {
        pem = create_tmp_pem(nullptr, 0);
        if (!pem) {
            rfbLog("start_stunnel: could not create temporary, self-signed PEM.\n");
            clean_up_exit(1);
        }
        tmp_pem = true;
        if (getenv("TAMREL_SHOW_TMP_PEM")) {
            FILE *f = fopen(pem, "r");
            if (f) {
                std::string text;
                char line[1024];
                while (fgets(line, sizeof line, f)) text += line;
                fclose(f);
                fprintf(stderr, "\n%s\n", pem_cert_blocks(text).c_str());
            }
        }
    } else {
        pem = strdup(stunnel_pem);
    }
    char *verify = ssl_verify ? get_ssl_verify_file(ssl_verify) : nullptr;
    for (const char *p : {(const char *)verify, (const char *)ssl_crl}) {
        if (p && !exists(p)) {
            rfbLog("stunnel: %s does not exist.\n", p);
            clean_up_exit(1);
        }
    }

    pid_t pid = fork();
    if (pid < 0) {
        free(pem);
        free(verify);
        return 0;
    }
    if (pid == 0) {
        // Drops the descriptors inherited from the parent, such as its sockets. This must come
        // before tmpfile, whose descriptor has to stay open across execvp.
        for (int fd = 3; fd < 256; fd++) close(fd);
        std::vector<std::string> args;
        if (use_stunnel == 3) {
            if (ssl_crl) {
                rfbLog("stunnel: stunnel3 does not support CRL. %s\n", ssl_crl);
                clean_up_exit(1);
            }
            args = stunnel3_args(prog, pem, verify, port, internal_port);
        } else {
            std::string cfg = stunnel_config(pem, ssl_crl, verify, getenv("STUNNEL_LISTEN"), port, internal_port,
                                             https_port, internal_https_port);
            FILE *f = tmpfile();
            if (!f) _exit(1);
            fputs(cfg.c_str(), f);
            // stunnel reads through the descriptor, not this FILE, so the text must leave the
            // stdio buffer before exec and the shared offset must return to the start; otherwise
            // it would find an empty or already consumed file.
            fflush(f);
            rewind(f);
            if (getenv("STUNNEL_DEBUG")) fprintf(stderr, "\nstunnel config contents:\n\n%s\n", cfg.c_str());
            args = {prog, "-fd", std::to_string(fileno(f))};
        }
        std::vector<char *> av;
        // The pointers borrow the strings in args, so args must not change between here and
        // execvp.
        for (std::string &a : args) av.push_back(a.data());
        av.push_back(nullptr);
        execvp(av[0], av.data());
        // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(1);
    }
    stunnel_pid = pid;
    usleep(750 * 1000);
    // Reaps a child that died at once; as a zombie it would still answer the kill(pid, 0) probe
    // below.
    waitpid(pid, nullptr, WNOHANG);
    // Temporary files are removed only after stunnel has had time to read them. With both kinds
    // present, the CA file goes after about 1.75 seconds and the PEM after about 3.25.
    if (verify && strstr(verify, "/sslverify-tmp-load-")) {
        usleep(1000 * 1000);
        unlink(verify);
    }
    if (tmp_pem) {
        usleep(1500 * 1000);
        unlink(pem);
    }
    free(pem);
    free(verify);
    if (kill(pid, 0) != 0) {
        waitpid(pid, nullptr, WNOHANG);
        stunnel_pid = 0;
        return 0;
    }
    if (!quiet) rfbLog("stunnel pid is: %d\n", (int)pid);
    return 1;
}

// Replaces the value after the first opt in the library's arguments with
// port, or appends opt and port; true when it replaced one.
static bool set_library_port(int *argc, char **argv, const char *opt, int port) {
    const std::string p = std::to_string(port);
    for (int i = 1; i + 1 < *argc; i++) {
        if (argv[i] && !strcmp(argv[i], opt)) {
            // The old value is freed, so the entries of argv must be heap strings; the replacement
            // and appended words are made with strdup for the same reason.
            free(argv[i + 1]);
            argv[i + 1] = strdup(p.c_str());
            return true;
        }
    }
    // Keeps at least one slot free after the two new words: with argc 10, at least 13 slots are
    // needed.
    if (*argc + 2 < argv_vnc_slots) {
        argv[(*argc)++] = strdup(opt);
        argv[(*argc)++] = strdup(p.c_str());
    }
    return false;
}

// The first free port from start to end that none of the ports already
// chosen takes: a trial listen leaves nothing bound, so the same port would
// be found free again.
static int free_port_besides(int start, int end, std::initializer_list<int> taken) {
    // If find_free_port returns 5950 and 5950 is taken, the search resumes at 5951. A start of
    // zero or less gives 0 at once.
    for (int p = start; p > 0 && p <= end; p++) {
        p = find_free_port(p, end);
        if (p <= 0) return 0;
        if (std::find(taken.begin(), taken.end(), p) == taken.end()) return p;
    }
    return 0;
}

// Moves the library behind the tunnel: stunnel gets the public port and the library's arguments
// are rewritten to an internal one. For "-rfbport 5900" with 5950 free, stunnel accepts on 5900
// and the arguments become "-rfbport 5950". The public ports must therefore be read before the
// rewriting below. Any failure ends the program.
void setup_stunnel(int rport, int *argc, char **argv) {
    int port = rport > 0 ? rport : arg_value(*argc, argv, "-rfbport", true);
    if (port <= 0) port = find_free_port(5900, 5999);
    // The public port may itself lie in 5950 to 5999, so it is excluded explicitly.
    const int internal = free_port_besides(5950, 5999, {port});
    if (port <= 0 || internal <= 0) {
        rfbLog("failed to start stunnel.\n");
        clean_up_exit(1);
    }
    // An explicit setting wins over -httpport; a search is made only if neither gives a port and
    // http_try_it is set. For port 5900 that search covers 5800 to 5899.
    int https = https_port_num > 0 ? https_port_num : arg_value(*argc, argv, "-httpport", false);
    if (https <= 0 && http_try_it) {
        https = free_port_besides(port - 100, port - 1, {port, internal});
        if (https <= 0) {
            rfbLog("failed to start stunnel.\n");
            clean_up_exit(1);
        }
    }
    int internal_http = 0;
    if (https > 0) {
        internal_http = free_port_besides(5850, 5899, {port, internal, https});
        if (internal_http <= 0) {
            rfbLog("failed to start stunnel.\n");
            clean_up_exit(1);
        }
        stunnel_http_port = https;
    }
    if (!start_stunnel(port, internal, https > 0 ? https : 0, internal_http)) {
        rfbLog("failed to start stunnel.\n");
        clean_up_exit(1);
    }
    if (!set_library_port(argc, argv, "-rfbport", internal)) {
        // No existing -rfbport was replaced, so the internal port is also recorded in the option
        // globals.
        got_rfbport = 1;
        got_rfbport_val = internal;
    }
    // the library's HTTP server sits behind stunnel's second service
    if (internal_http > 0) set_library_port(argc, argv, "-httpport", internal_http);
    stunnel_port = port;
    ssl_initialized = 1;
}

// Meant to be called repeatedly: it does its work at most once in about three seconds, and ends
// the program if the tunnel child has died.
void check_stunnel(void) {
    static double last = 0;
    const double now = dnow();
    if (now - last <= 3) return;
    last = now;
    if (stunnel_pid <= 0) return;
    // Reaping comes before the probe, because kill with signal 0 succeeds on a zombie and would
    // hide the death.
    waitpid(stunnel_pid, nullptr, WNOHANG);
    if (kill(stunnel_pid, 0) != 0) {
        waitpid(stunnel_pid, nullptr, WNOHANG);
        rfbLog("stunnel subprocess %d died.\n", (int)stunnel_pid);
        // Cleared before exiting, so that a later stop_stunnel returns at once and does not signal
        // a pid the system may have reused.
        stunnel_pid = 0;
        clean_up_exit(1);
    }
}

// Asks with SIGTERM, allows 150 ms, then forces with SIGKILL. The child is not reaped here until
// after both signals, so its pid stays reserved even if it exits on the first. Without a child,
// the call does nothing.
void stop_stunnel(void) {
    if (stunnel_pid <= 0) return;
    kill(stunnel_pid, SIGTERM);
    usleep(150 * 1000);
    kill(stunnel_pid, SIGKILL);
    usleep(50 * 1000);
    waitpid(stunnel_pid, nullptr, WNOHANG);
    stunnel_pid = 0;
}
