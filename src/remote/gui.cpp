/*
 * Starts the Tcl/Tk control panel for the server and docks its icon in the system tray. Options
 * text becomes a gui_request in do_gui, which settles the display, tests it, and then asks for a
 * port, runs the panel in place, or forks a child for it. The child ends up in run_gui, which
 * waits for the server, packs its findings into environment variables and turns into wish with the
 * script on standard input. Settings pass between these steps in the icon_* globals, so they must
 * be filled before the fork. The tray functions at the end work on the server's own X connection.
 */
#include "gui.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <rfb/rfb.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channels.h"
#include "cleanup.h"
#include "connections.h"
#include "options.h"
#include "remote.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "tktamrel.h"
#include "util.h"
#include "win_utils.h"
#include "xevents.h"
#include "xwrappers.h"

pid_t gui_pid = 0;
// Gets the same value as gui_pid in the parent. The panel is normally exec'd in the forked child,
// so this is then the pid of wish itself.
pid_t run_gui_pid = 0;
int icon_mode = 0;
int icon_in_tray = 0;
char *icon_mode_params = nullptr;
char *icon_mode_font = nullptr;
char *icon_mode_embed_id = nullptr;
// Stays open for writing after do_gui returns. icon_mode_file holds the matching path, which
// reaches the panel as TAMREL_CLIENT_FILE.
FILE *icon_mode_fh = nullptr;
char *icon_mode_file = nullptr;
// Found by do_gui while its test connection is open and read later by run_gui, which then no
// longer needs a connection to the panel's display.
int tray_manager_ok = 0;
char *gui_geometry = nullptr;
// Written from a signal handler, hence volatile sig_atomic_t; the wait loop in run_gui must see
// the change.
volatile sig_atomic_t got_sigusr1 = 0;
Window tray_window = None;

namespace {

// Order is preference within one directory only; find_wish tries the whole list in a directory
// before moving to the next.
const char *const wishes[] = {"wish8.4", "wish", "wish8.3", "wish8.5", "wish8.6", "wish8.7", "wishx", "wish8.0"};
// The leading colon lets it be appended straight to a PATH value; port_prompt skips that colon
// with + 1 because it adds its own.
const char *const extra_path = ":/usr/local/bin:/usr/bin/X11:/usr/sfw/bin:/usr/X11R6/bin:/usr/openwin/bin:/usr/dt/bin:"
                               "/opt/sfw/bin";

bool starts_with(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

// Takes ownership of var: it must be null or heap memory, never a literal, because the old value
// is freed here. Passing v as a std::string means a text taken from var itself has been copied
// before the free.
void replace_str(char *&var, const std::string &v) {
    free(var);
    var = strdup(v.c_str());
}

// XAUTHORITY as it was before the display tries changed it.
struct saved_xauth {
    // Keeps "unset" apart from "set but empty". Xlib falls back to the default authority file only
    // when the variable is unset, so restore() must not turn one state into the other.
    bool had = false;
    std::string value;
    saved_xauth() {
        if (const char *v = getenv("XAUTHORITY")) {
            had = true;
            // Copied, since a later setenv may invalidate the pointer that getenv returned.
            value = v;
        }
    }
    void restore() const {
        if (had) setenv("XAUTHORITY", value.c_str(), 1);
        else unsetenv("XAUTHORITY");
    }
};

// Opens name with the caller's XAUTHORITY, then the -auth file, then none.
Display *open_with_auth_tries(const char *name) {
    Display *d = XOpenDisplay_wr((char *)name);
    if (!d && auth_file) {
        setenv("XAUTHORITY", auth_file, 1);
        d = XOpenDisplay_wr((char *)name);
    }
    if (!d) {
        setenv("XAUTHORITY", "", 1);
        d = XOpenDisplay_wr((char *)name);
    }
    return d;
}

// The default serves only when PATH is unset; an empty PATH is kept as it is, and the extra
// directories are added in each case.
std::string search_path(const char *unset_default) {
    const char *p = getenv("PATH");
    return std::string(p ? p : unset_default) + extra_path;
}

// Runs the panel script as a blocking dialog and applies its one-line answer to the server's
// settings. If a temporary file can't be made, the script isn't fully written, or the dialog
// leaves no usable answer, the settings stay as they were.
void port_prompt(const std::string &gui_xdisplay) {
    const char *path_env = getenv("PATH");
    if (!cmd_ok("gui")) return;
    // Both texts go between single quotes in the shell command below, where a quote inside them
    // would end the quoting early.
    if (gui_xdisplay.find('\'') != std::string::npos || (path_env && strchr(path_env, '\''))) return;

    char answer[] = "/tmp/tamrel_port_prompt.1XXXXXX";
    char script[] = "/tmp/tamrel_port_prompt.2XXXXXX";
    // Only the name is needed: the shell's redirection writes this file and it is reopened by name
    // after the command ends.
    const int fa = mkstemp(answer);
    if (fa < 0) return;
    close(fa);
    const int fs = mkstemp(script);
    if (fs < 0) {
        unlink(answer);
        return;
    }
    const char *code = get_gui_code();
    const size_t n = strlen(code);
    const bool wrote = write(fs, code, n) == (ssize_t)n;
    close(fs);

    const std::string path = std::string(path_env ? path_env : "") + ":" + (extra_path + 1);
    const std::string wish = find_wish(path);
    // The dialog learns the current settings through these variables, so they must be set before
    // system() starts it.
    set_env("TAMREL_SSL_ENABLED", use_openssl ? "1" : "0");
    set_env("TAMREL_LOCALHOST_ENABLED", allow_list && !strcmp(allow_list, "127.0.0.1") ? "1" : "0");
    set_env("TAMREL_FILETRANSFER_ENABLED", got_ultrafilexfer ? "ultra" : tightfilexfer ? "tight" : "");
    std::string cmd = "env PATH='" + path + "'";
    if (!gui_xdisplay.empty()) cmd += " DISPLAY='" + gui_xdisplay + "'";
    cmd += " " + wish + " " + script + " -name tamrel_port_prompt -portprompt > " + answer;
    if (getenv("TAMREL_DEBUG_PORTPROMPT")) fprintf(stderr, "cmd=%s\n", cmd.c_str());
    // system() returns only once the dialog has closed, so the answer file is complete when it is
    // read below.
    if (wrote && system(cmd.c_str()) < 0) perror("system");

    char line[128] = "";
    if (FILE *f = fopen(answer, "r")) {
        if (!fgets(line, sizeof line, f)) line[0] = '\0';
        fclose(f);
    }
    port_answer a;
    if (parse_port_answer(line, a)) {
        got_rfbport_val = a.port;
        if (a.ssl == 0) {
            use_openssl = 0;
        } else if (a.ssl == 1) {
            // With SSL already on, the configured openssl_pem is kept; only switching it on here
            // picks the SAVE_NOPROMPT setting.
            if (!use_openssl) {
                use_openssl = 1;
                replace_str(openssl_pem, "SAVE_NOPROMPT");
            }
            set_env("TAMREL_GOT_SSL", "1");
        }
        // Drops the list only when it is exactly the loopback entry. Any other allow list was set
        // for another reason and survives a "no" to localhost, while a "yes" replaces whatever
        // list there is.
        if (a.localhost == 0 && allow_list && !strcmp(allow_list, "127.0.0.1")) {
            free(allow_list);
            allow_list = nullptr;
        } else if (a.localhost == 1) {
            replace_str(allow_list, "127.0.0.1");
        }
        if (a.ft == "ultra") {
            got_ultrafilexfer = 1;
            tightfilexfer = 0;
        } else if (a.ft == "tight") {
            got_ultrafilexfer = 0;
            tightfilexfer = 1;
        } else if (a.ft == "none") {
            got_ultrafilexfer = 0;
            tightfilexfer = 0;
        }
    }
    unlink(answer);
    unlink(script);
}

// Signal 0 delivers nothing and only checks the pid. EPERM also counts as alive: the process
// exists but belongs to another user.
bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

char *get_gui_code(void) { return (char *)tktamrel_code; }

// Only sets a flag, which is all that is wanted in a signal handler; run_gui polls it between
// short sleeps.
void sigusr1(int) { got_sigusr1 = 1; }

// Splits at commas and sorts each item by the first test that matches, so the order of tests
// matters. For example "tray=setpass,geom=+0+0" gives icon and tray true, params "setpass" and
// geometry "+0+0". Null or empty input gives a default request, and when an item is repeated the
// later value wins.
gui_request parse_gui_opts(const char *opts) {
    gui_request r;
    if (!opts) return r;
    std::string all = opts;
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t end = all.find(',', pos);
        if (end == std::string::npos) end = all.size();
        const std::string it = all.substr(pos, end - pos);
        pos = end + 1;
        if (it.empty()) continue;
        // Tested first, so an item with a colon is taken as a display name whatever else it
        // contains.
        if (it.find(':') != std::string::npos) r.display = it;
        else if (it == "wait") r.wait = true;
        else if (it == "none") r.none = true;
        else if (it == "portprompt") r.portprompt = true;
        else if (it == "conn" || it == "connect") r.conn = true;
        else if (it == "ez" || it == "simple") r.simple = true;
        else if (starts_with(it, "iconfont=")) r.font = it.substr(9);
        else if (starts_with(it, "full")) continue;
        else if (starts_with(it, "tray") || starts_with(it, "icon")) {
            r.icon = true;
            if (starts_with(it, "tray")) r.tray = true;
            size_t eq = it.find('=');
            if (eq != std::string::npos) r.params = it.substr(eq + 1);
        } else if (starts_with(it, "geom=")) {
            r.geometry = it.substr(5);
        } else {
            r.unknown.push_back(it);
        }
    }
    return r;
}

// Cuts at any of the separator characters and drops empty pieces: "setpass-0x1a++minimal" gives
// "setpass", "0x1a" and "minimal".
std::vector<std::string> icon_param_words(const std::string &params) {
    std::vector<std::string> out;
    std::string w;
    for (char c : params) {
        if (strchr(":-/,.+", c)) {
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) out.push_back(w);
    return out;
}

std::string embed_id_of(const std::string &params) {
    for (const std::string &w : icon_param_words(params)) {
        // Allows "0x" plus 1 to 16 digits, enough for a 64-bit value. The prefix is
        // case-sensitive; a word that fails is skipped and the search goes on.
        if (!starts_with(w, "0x") || w.size() < 3 || w.size() > 18) continue;
        bool hex = true;
        for (size_t i = 2; i < w.size(); i++) hex = hex && isxdigit((unsigned char)w[i]);
        if (hex) return w;  // only such a text may go on the panel's command line
    }
    return "";
}

// Reads a line such as "5900:ssl1:localhost0:ft_tight" into port 5900, ssl 1, localhost 0 and ft
// "tight". The answer is reset first, so words that are absent leave the defaults of port_answer,
// and port_prompt then changes nothing for them.
bool parse_port_answer(const char *line, port_answer &a) {
    a = port_answer();
    // Requiring a digit up front rejects an empty line, leading blanks and signs, which strtol
    // would otherwise accept or read as 0.
    if (!line || !isdigit((unsigned char)line[0])) return false;
    long port = strtol(line, nullptr, 10);
    // Also catches numbers too big for long, since strtol then returns LONG_MAX.
    if (port <= 0 || port > 65535) return false;
    a.port = (int)port;
    const std::string s = line;
    if (s.find("ssl0") != std::string::npos) a.ssl = 0;
    if (s.find("ssl1") != std::string::npos) a.ssl = 1;
    if (s.find("localhost0") != std::string::npos) a.localhost = 0;
    if (s.find("localhost1") != std::string::npos) a.localhost = 1;
    for (const char *ft : {"none", "ultra", "tight"}) {
        if (s.find(std::string("ft_") + ft) != std::string::npos) a.ft = ft;
    }
    return true;
}

// Directory order beats version order: wish8.0 in the first directory is chosen over wish8.4 in
// the second. Only existence is checked, not execute permission. With no match the bare name is
// returned, leaving the lookup to exec or the shell.
std::string find_wish(const std::string &path) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find(':', pos);
        if (end == std::string::npos) end = path.size();
        const std::string dir = path.substr(pos, end - pos);
        pos = end + 1;
        if (dir.empty()) continue;
        for (const char *w : wishes) {
            const std::string f = dir + "/" + w;
            if (access(f.c_str(), F_OK) == 0) return f;
        }
    }
    return "wish";
}

// Returns in the server process after a port prompt, after "none", or once the panel has been
// forked. With "wait" or "conn" it does not return, because run_gui takes over this process.
void do_gui(char *opts, int sleep_secs) {
    const gui_request r = parse_gui_opts(opts);
    for (const std::string &u : r.unknown) fprintf(stderr, "unrecognized gui opt: %s\n", u.c_str());
    if (r.icon) {
        icon_mode = 1;
        icon_in_tray = r.tray ? 1 : 0;
        if (!r.params.empty()) {
            replace_str(icon_mode_params, r.params);
            for (const std::string &w : icon_param_words(r.params)) {
                if (starts_with(w, "setp")) deny_all = 1;  // until the panel's password step
            }
        }
    }
    if (!r.font.empty()) replace_str(icon_mode_font, r.font);
    if (!r.geometry.empty()) replace_str(gui_geometry, r.geometry);

    // An explicit display wins. Otherwise DISPLAY beats use_dpy for a plain panel, while icon mode
    // prefers use_dpy: with use_dpy ":1" and DISPLAY ":0", the panel opens on :0 but the icon on
    // :1.
    std::string gui_xdisplay = use_dpy ? use_dpy : "";
    if (const char *d = getenv("DISPLAY")) gui_xdisplay = d;
    if (!r.display.empty()) gui_xdisplay = r.display;
    else if (icon_mode && use_dpy) gui_xdisplay = use_dpy;
    if (gui_xdisplay.empty()) {
        fprintf(stderr, "error: cannot determine X DISPLAY for gui to display on.\n");
        exit(1);
    }
    if (!r.portprompt && !quiet) fprintf(stderr, "starting gui, trying display: %s\n", gui_xdisplay.c_str());

    const saved_xauth saved;
    Display *test = open_with_auth_tries(gui_xdisplay.c_str());
    if (!test) {
        fprintf(stderr, "error: cannot connect to gui X DISPLAY: %s\n", gui_xdisplay.c_str());
        exit(1);
    }
    // Needs the test connection, so it must run before the close below.
    if (icon_mode && icon_in_tray) tray_manager_ok = tray_manager_running(test, nullptr);
    XCloseDisplay(test);
    saved.restore();

    if (r.portprompt) {
        port_prompt(gui_xdisplay);
        return;
    }
    if (r.wait || r.conn) {
        // Combined with "wait" or "conn", "none" ends the program once the display test has
        // passed.
        if (r.none) exit(0);
        run_gui(gui_xdisplay.data(), r.conn ? 1 : 0, 0, r.simple ? 1 : 0, 0, opts);
    }
    if (r.none) return;

    if (icon_mode) {
        char name[] = "/tmp/tamrel.tray.XXXXXX";
        const int fd = mkstemp(name);
        FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (!f) {
            if (fd >= 0) close(fd);
            // Without the file the panel still starts, but as an ordinary window: run_gui skips
            // its whole icon part when icon_mode is 0.
            icon_mode = 0;
        } else {
            // Permissions are checked at open time, so the descriptor already held can still write
            // while later opens by the owner are read-only.
            fchmod(fd, 0400);
            icon_mode_fh = f;
            replace_str(icon_mode_file, name);
            rfbLog("icon_mode_file=%s\n", icon_mode_file);
            fprintf(icon_mode_fh, "none\n");
            fprintf(icon_mode_fh, "none\n");
            // Flushed before the fork; text left in the stdio buffer would be copied into the
            // child and could be written twice.
            fflush(icon_mode_fh);
        }
        // An icon panel goes with a server that outlives its first client, unless the user asked
        // for single use or an outgoing connection was set up.
        if (!got_connect_once && !client_connect && !connect_or_exit) connect_once = 0;
    }
    // Taken before the fork so that the child can later tell whether this very process is still
    // alive.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "could not fork\n");
        perror("fork");
        clean_up_exit(1);
    }
    if (pid == 0) {
        // Catch the ready signal from the start: one that comes during the
        // start delay counts and must not end the panel.
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = sigusr1;
        sigaction(SIGUSR1, &sa, nullptr);
        if (sleep_secs > 0) sleep((unsigned)sleep_secs);
        run_gui(gui_xdisplay.data(), 1, 1, r.simple ? 1 : 0, parent, opts);
    }
    run_gui_pid = pid;
    gui_pid = pid;
}

// Never returns: each path ends in exit or in wish replacing the process. connect asks for a
// server to be contacted first, start says that the server is only now starting, and parent_pid 0
// means there is no parent to watch.
void run_gui(char *gui_xdisplay, int connect, int start, int simple, pid_t parent_pid, const char *gui_opts) {
    const char *code = get_gui_code();
    if (!code || !*code) {
        rfbLog("gui: gui not compiled into this program.\n");
        exit(0);
    }
    // The display being served, which may differ from gui_xdisplay, where the panel is shown. It
    // is copied now because DISPLAY is overwritten further down.
    std::string server_display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    if (use_dpy) server_display = use_dpy;

    if (connect) {
        log_enable(1);
        // The -auth file may be needed to reach the served display, but wish must get the original
        // XAUTHORITY for its own display, so it is restored after the contact step.
        const saved_xauth saved;
        bool ok = false;
        if (!client_connect_file) {
            Display *d = XOpenDisplay_wr((char *)server_display.c_str());
            if (!d && auth_file) {
                setenv("XAUTHORITY", auth_file, 1);
                d = XOpenDisplay_wr((char *)server_display.c_str());
            }
            if (!d && server_display.empty()) d = XOpenDisplay_wr((char *)":0");
            if (!d) {
                rfbLog("gui: could not open tamrel display: %s\n", server_display.c_str());
                exit(1);
            }
            // The remote-command code works on these globals, so they are set before the
            // properties are initialized and the ping is sent.
            dpy = d;
            scr = DefaultScreen(dpy);
            rootwin = RootWindow(dpy, scr);
            initialize_vnc_connect_prop();
            initialize_tamrel_remote_prop();
        }
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = sigusr1;
        sigaction(SIGUSR1, &sa, nullptr);
        // At 50 ms a poll this waits up to 3.5 seconds for a server that is starting, but only
        // 0.15 seconds for one that should already be up. The signal ends the wait early and makes
        // the ping unnecessary.
        const int polls = start ? 70 : 3;
        for (int i = 0; i < polls && !got_sigusr1; i++) usleep(50 * 1000);
        if (got_sigusr1) {
            if (!quiet) rfbLog("gui: got SIGUSR1\n");
            ok = true;
        } else {
            rfbLog("gui: trying to contact a tamrel server at X display %s ...\n", server_display.c_str());
            for (int i = 0; i < 4 && !ok; i++) {
                rfbLog("gui: pinging %s try=%d ...\n", server_display.c_str(), i + 1);
                ok = send_remote_cmd((char *)"qry=ping", 1, 1) == 0;
                if (ok) break;
                // Stops the retries early when the server that forked this panel has died. A
                // parent_pid of 0 skips the check.
                if (parent_pid > 0 && parent_pid != getpid() && !process_exists(parent_pid)) {
                    rfbLog("gui: parent process %d has gone away: bailing out.\n", (int)parent_pid);
                    break;
                }
                usleep(300 * 1000);
            }
        }
        set_env("TAMREL_XDISPLAY", server_display.c_str());
        if (saved.had) set_env("TAMREL_AUTH_FILE", saved.value.c_str());
        if (ok) {
            rfbLog("gui: ping succeeded.\n");
            set_env("TAMREL_CONNECT", "1");
        } else {
            // Not fatal: the panel still starts, just without TAMREL_CONNECT.
            rfbLog("gui: could not connect to: '%s', try again manually.\n", server_display.c_str());
        }
        if (client_connect_file) set_env("TAMREL_CONNECT_FILE", client_connect_file);
        if (dpy) {
            XCloseDisplay(dpy);
            dpy = nullptr;
        }
        saved.restore();
        log_enable(0);
    }

    const std::string path = search_path("/bin:/usr/bin:/usr/bin/X11");
    std::string wish = find_wish(path);
    if (const char *w = getenv("WISH")) {
        if (*w) wish = w;
    }
    if (getenv("DEBUG_WISH")) fprintf(stderr, "wish: %s\n", wish.c_str());

    // Set before the exec, so a bare "wish" from find_wish is looked up in the extended path too.
    set_env("PATH", path.c_str());
    set_env("DISPLAY", gui_xdisplay ? gui_xdisplay : "");
    set_env("TAMREL_PROG", program_name ? program_name : "tamrel");
    set_env("TAMREL_CMDLINE", program_cmdline ? program_cmdline : "");
    set_env("TAMREL_WISHCMD", wish.c_str());
    if (simple) set_env("TAMREL_SIMPLE_GUI", "1");
    if (gui_opts) set_env("TAMREL_GUI_PARAMS", gui_opts);
    if (gui_geometry) set_env("TAMREL_GUI_GEOM", gui_geometry);
    if (start) set_env("TAMREL_STARTED", "1");
    std::string embed;
    if (icon_mode) {
        // "TRAY:RUNNING" means a manager owned the tray selection when do_gui looked; "TRAY" means
        // the tray was requested but none was found then.
        set_env("TAMREL_ICON_MODE", icon_in_tray ? (tray_manager_ok ? "TRAY:RUNNING" : "TRAY") : "ICON");
        if (icon_mode_file) set_env("TAMREL_CLIENT_FILE", icon_mode_file);
        const std::string params = icon_mode_params ? icon_mode_params : "";
        for (const std::string &w : icon_param_words(params)) {
            if (starts_with(w, "setp")) {
                set_env("TAMREL_ICON_SETPASS", "1");
                // The contact step sets TAMREL_CONNECT on success, so if it is missing here the
                // panel is told that the password step failed.
                if (connect && !getenv("TAMREL_CONNECT")) set_env("TAMREL_SETPASS_FAIL", "1");
            }
            if (starts_with(w, "noadvanced")) set_env("TAMREL_ICON_NOADVANCED", "1");
            if (starts_with(w, "minimal")) set_env("TAMREL_ICON_MINIMAL", "1");
        }
        embed = embed_id_of(params);
        if (!embed.empty()) {
            replace_str(icon_mode_embed_id, embed);
            set_env("TAMREL_ICON_EMBED_ID", embed.c_str());
        }
        if (icon_mode_font) set_env("TAMREL_ICON_FONT", icon_mode_font);
    }

    if (!cmd_ok("gui")) {
        fprintf(stderr, "cannot run external commands in -nocmds mode:\n");
        fprintf(stderr, "   \"%s\"\n", "gui + wish");
        fprintf(stderr, "   exiting.\n");
        exit(1);
    }

    FILE *tmp = tmpfile();
    if (tmp) {
        const size_t n = strlen(code);
        if (fwrite(code, 1, n, tmp) == n && fflush(tmp) == 0) {
            // dup2 shares the file offset, so without the rewind wish would start reading at the
            // end of the script.
            rewind(tmp);
            dup2(fileno(tmp), 0);
            // No shell is involved here; the embed id travels as a separate argument.
            std::vector<char *> argv = {wish.data(), (char *)"-"};
            if (!embed.empty()) {
                argv.push_back((char *)"-use");
                argv.push_back(embed.data());
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            fprintf(stderr, "could not exec wish: %s -\n", wish.c_str());
            perror("execvp");
        }
        // Reached when the script couldn't be written or wish couldn't be run; this is the child
        // or a panel-only process, so it must not go on into server code.
        exit(0);
    }
    // No temporary file: feed the script through a pipe.
    std::string cmd = wish + " -";
    if (!embed.empty() && embed.size() <= 19) cmd += " -use " + embed;
    close_exec_fds();
    FILE *p = popen(cmd.c_str(), "w");
    if (!p) {
        fprintf(stderr, "could not run: %s\n", cmd.c_str());
        perror("popen");
        exit(0);
    }
    fputs(code, p);
    pclose(p);
    exit(0);
}

// Asks who owns the tray selection of the default screen, "_NET_SYSTEM_TRAY_S0" for screen 0.
// manager may be null; otherwise it receives the owner, or None on failure.
int tray_manager_running(Display *d, Window *manager) {
    if (manager) *manager = None;
    if (!d) return 0;
    char name[64];
    snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(d));
    // True means "only if it exists": an atom nobody has created can't have an owner, and the
    // query doesn't create it.
    const Atom sel = XInternAtom(d, name, True);
    if (sel == None) return 0;
    const Window owner = XGetSelectionOwner(d, sel);
    if (manager) *manager = owner;
    return owner != None;
}

// Tk puts a toplevel inside a wrapper window of its own, and that wrapper is what has to be
// docked. The parent is used only if its name contains "wish" or "tamrel" in any case; otherwise
// win comes back unchanged.
Window tweak_tk_window_id(Window win) {
    if (getenv("NO_TWEAK_TK_WINDOW_ID")) return win;
    char *name = nullptr;
    const Window parent = parent_window(win, &name);
    Window out = win;
    if (parent != None && name) {
        std::string lower = name;
        for (char &c : lower) c = (char)tolower((unsigned char)c);
        if (lower.find("wish") != std::string::npos || lower.find("tamrel") != std::string::npos) {
            rfbLog("tray_embed: using parent: %s\n", name);
            out = parent;
        }
    }
    if (name) XFree(name);
    return out;
}

// Docks iconwin in the tray, or with remove set moves it back to the root window. Returns 1 when
// the requests raised no X error, which doesn't prove that the manager has actually shown the
// icon.
int tray_embed(Window iconwin, int remove) {
    if (!dpy) return 0;
    if (remove) {
        if (!valid_window(iconwin, nullptr, 1)) return 0;
        iconwin = tweak_tk_window_id(iconwin);
        trapped_xerror = 0;
        XErrorHandler old = XSetErrorHandler(trap_xerror);
        XReparentWindow(dpy, iconwin, rootwin, 0, 0);
        // X errors arrive asynchronously; the sync forces them in while trap_xerror is still
        // installed and before the flag is read.
        XSync(dpy, False);
        const int ok = !trapped_xerror;
        XSetErrorHandler(old);
        trapped_xerror = 0;
        return ok;
    }
    const Atom xembed_info = XInternAtom(dpy, "_XEMBED_INFO", False);
    Window manager = None;
    if (xembed_info == None || !tray_manager_running(dpy, &manager)) return 0;
    if (!valid_window(iconwin, nullptr, 1)) return 0;
    iconwin = tweak_tk_window_id(iconwin);
    XUnmapWindow(dpy, iconwin);

    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = manager;
    ev.xclient.message_type = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = 0;  // request dock
    ev.xclient.data.l[2] = (long)iconwin;
    trapped_xerror = 0;
    // The manager or the icon window can disappear between the checks and these requests, and the
    // default Xlib handler would then end the server.
    XErrorHandler old = XSetErrorHandler(trap_xerror);
    // With an empty event mask, the event goes to the client that created the manager window.
    XSendEvent(dpy, manager, False, NoEventMask, &ev);
    XSync(dpy, False);
    int ok = 0;
    if (!trapped_xerror) {
        // XEMBED protocol version 0 and the "mapped" flag, asking the embedder to map the window
        // that was unmapped above. Format 32 data must be an array of long, even where long has 64
        // bits.
        const long info[2] = {0, 1};
        XChangeProperty(dpy, iconwin, xembed_info, xembed_info, 32, PropModeReplace, (const unsigned char *)info, 2);
        const Atom kwm = XInternAtom(dpy, "KWM_DOCKWINDOW", False);
        const long zero = 0;
        // The two KDE properties mark the window for older KDE trays that look for these instead
        // of the docking message.
        XChangeProperty(dpy, iconwin, kwm, kwm, 32, PropModeReplace, (const unsigned char *)&zero, 1);
        XChangeProperty(dpy, iconwin, XInternAtom(dpy, "_KDE_NET_WM_SYSTEM_TRAY_WINDOW_FOR", False), XA_WINDOW, 32,
                        PropModeReplace, (const unsigned char *)&zero, 1);
        XSync(dpy, False);
        ok = !trapped_xerror;
    }
    XSetErrorHandler(old);
    trapped_xerror = 0;
    return ok;
}
