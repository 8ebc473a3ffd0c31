/*
 * Starts the server and carries it through to its end. tamrel_main merges the options, lets
 * one-shot and remote-control runs leave early, opens the X display, builds the framebuffer and
 * screen, and enters watch_loop. The steps pass their results on through globals such as use_dpy,
 * auth_file, dpy and the library words in argv_vnc, so their order matters: XAUTHORITY must be set
 * before the display is opened, and library words must be added before initialize_screen takes
 * them. A fatal problem ends the process inside the helper that finds it, so a helper that returns
 * has either succeeded or had nothing to do.
 */
#include "tamrel.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appshare.h"
#include "cleanup.h"
#include "connections.h"
#include "cursor.h"
#include "extensions.h"
#include "gui.h"
#include "help.h"
#include "inet.h"
#include "keyboard.h"
#include "options.h"
#include "pointer.h"
#include "rates.h"
#include "reconcile.h"
#include "remote.h"
#include "scan.h"
#include "screen.h"
#include "solid.h"
#include "sslhelper.h"
#include "supervisor.h"
#include "tamrel_defs.h"
#include "tsd.h"
#include "user.h"
#include "userinput.h"
#include "util.h"
#include "xdamage.h"
#include "xevents.h"
#include "xinerama.h"
#include "xwrappers.h"

// A null s counts as no match, which lets callers pass options that were never set, such as
// remote_cmd.
static int starts_with(const char *s, const char *prefix) {
    return s && strncmp(s, prefix, strlen(prefix)) == 0;
}

// Compares the raw words exactly, before any option parsing: a "--" spelling does not match, and a
// word that is another option's value does.
static int arg_present(int argc, char **argv, const char *word) {
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], word)) return 1;
    }
    return 0;
}


// Step 5: as root, a -users value that begins with "=" switches at once,
// before the run-control file is read.
static void immediate_user_switch(int argc, char **argv) {
    // The first -users word decides: the function returns or exits on it, and later ones are left
    // to the normal option parsing.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-users") != 0) continue;
        if (i == argc - 1) {
            fprintf(stderr, "not enough arguments for: -users\n");
            exit(1);
        }
        const char *val = argv[i + 1];
        if (val[0] != '=') return;

        std::string copy = val;
        // Example: =joe.staff stores joe.staff in user2group[0] and switches to +joe. The array
        // has two zeroed slots, so a null entry ends the list.
        copy[0] = '+';
        size_t dot = copy.find('.');
        if (dot != std::string::npos) {
            user2group = (char **)calloc(2, sizeof(char *));
            user2group[0] = strdup(val + 1);
            copy.resize(dot);
        }
        // Guessing a user is refused in this early form; the test runs after the "=" has become
        // "+", hence the prefix.
        if (starts_with(copy.c_str(), "+guess")) {
            fprintf(stderr, "invalid user: %s\n", copy.c_str());
            exit(1);
        }
        if (!switch_user((char *)copy.c_str(), 0)) {
            fprintf(stderr, "Could not switch to user: %s\n", copy.c_str());
            exit(1);
        }
        if (!arg_present(argc, argv, "-inetd") && !arg_present(argc, argv, "-quiet") &&
            !arg_present(argc, argv, "-q")) {
            fprintf(stderr, "Switched to user: %s\n", copy.c_str());
        }
        // Sets this case apart from the 1 that tamrel_main stores for a root start without an
        // immediate switch.
        started_as_root = 2;
        return;
    }
}

// Step 6: the command line as one text, values in {{ }}.  Children see it in
// their environment, so password values are shown masked.
std::string build_program_cmdline(int argc, char **argv) {
    // The word after one of these is masked. Options are written bare and values in braces, so
    // -rfbport 5901 becomes -rfbport {{5901}}.
    static const char *const secret_words[] = {"-passwd", "-viewpasswd", "-storepasswd"};
    std::string out;
    for (int i = 1; i < argc; i++) {
        if (i > 1) out += " ";
        const char *w = argv[i];
        const char *prev = i > 1 ? argv[i - 1] : "";
        // Both the - and -- spellings must lead to masking, so one dash of a double one is skipped
        // before comparing.
        if (prev[0] == '-' && prev[1] == '-') prev++;
        int secret = 0;
        for (const char *s : secret_words) {
            if (!strcmp(prev, s)) secret = 1;
        }
        // For -unixpw, just a value that starts with % is hidden; others are shown like ordinary
        // values.
        if (!strcmp(prev, "-unixpw") && w[0] == '%') secret = 1;

        // A password may begin with "-": the option takes it all the same.
        if (secret) {
            out += "{{********}}";
        } else if (w[0] == '-') {
            out += w;
        } else if (!strcmp(prev, "-enc") && strstr(w, "pw=")) {
            std::string v = w;
            // Everything from pw= to the end of the word is replaced, so text that follows the
            // password is dropped too: a,pw=b,c becomes a,pw=********.
            v = v.substr(0, v.find("pw=")) + "pw=********";
            out += "{{" + v + "}}";
        } else {
            out += std::string("{{") + w + "}}";
        }
    }
    return out;
}

// The remote-control client (steps 20 and 37): up to query_retries + 1 tries.
static int remote_client_run(void) {
    // Returns the result of the last try. With query_retries 2 there are up to three tries and two
    // pauses, because none follows the final one; a negative value makes no try and returns 1.
    int rc = 1;
    for (int i = 0; i <= query_retries; i++) {
        rc = do_remote_query(remote_cmd, query_cmd, remote_sync, query_default);
        // A query that worked but lacks the wanted text counts as failed, which turns the retries
        // into a wait for that text to appear.
        if (rc == 0 && query_match) {
            if (!query_result || !*query_result || !strstr(query_result, query_match)) rc = 1;
        }
        if (rc == 0) break;
        if (i < query_retries) {
            fprintf(stderr, "sleep: %.3f\n", query_delay);
            sleep_secs(query_delay);
        }
    }
    fflush(stderr);
    fflush(stdout);
    return rc;
}

// Step 12: the -findauth one-shot.
static void findauth_oneshot(void) {
    // The given display has to be exported first, since use_dpy is then replaced by the command
    // that wait_for_client is to run.
    if (use_dpy) set_env("DISPLAY", use_dpy);
    use_dpy = strdup("WAIT:cmd=FINDDISPLAY-run");
    const char *fa = getenv("FINDAUTH_DISPLAY");
    // FINDAUTH_DISPLAY, when not empty, overrides both -display and the inherited DISPLAY.
    if (fa && *fa) set_env("DISPLAY", fa);
    const char *d = getenv("DISPLAY");
    set_env("TAMREL_SKIP_DISPLAY", (d && *d) ? d : ":0");
    set_env("TAMREL_SKIP_DISPLAY_NEGATE", "1");
    set_env("FIND_DISPLAY_XAUTHORITY_PATH", "1");
    set_env("FIND_DISPLAY_NO_SHOW_XAUTH", "1");
    set_env("FIND_DISPLAY_NO_SHOW_DISPLAY", "1");
    wait_for_client(&argc_vnc, argv_vnc, 0);
    exit(0);
}

// Runs this program's own -findauth for a display from an argument vector
// (no shell) and returns its output, at most 4096 bytes, cut at the last
// newline.  ok is cleared when the program could not be run.
static std::string run_findauth(const std::string &disp, const char *envword, int *ok) {
    *ok = 0;
    int fds[2];
    if (pipe(fds) < 0) return "";
    std::vector<std::string> args = {program_name, "-findauth"};
    if (!disp.empty()) args.push_back(disp);
    args.push_back("-env");
    args.push_back(envword);

    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "";
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        // If the pipe already sits on descriptor 1, closing it would throw away the output
        // channel.
        if (fds[1] != 1) close(fds[1]);
        close_exec_fds();
        std::vector<char *> av;
        for (auto &a : args) av.push_back((char *)a.c_str());
        av.push_back(nullptr);
        execvp(av[0], av.data());
        _exit(127);
    }
    // The read loop ends at end of file, which can't come while this process still holds a write
    // end.
    close(fds[1]);
    std::string out;
    char buf[4096];
    while (out.size() < 4096) {
        // Asks for no more than the room left under the 4096-byte limit, so buf can't overflow and
        // out never exceeds it.
        ssize_t n = read(fds[0], buf, 4096 - out.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // 127 is the child's own status after a failed exec. With output present it is accepted as a
    // result, since something evidently ran.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && out.empty()) return "";
    *ok = 1;
    // Drops the final newline, or an incomplete last line after it; output without a newline is
    // kept whole.
    size_t nl = out.rfind('\n');
    if (nl != std::string::npos) out.resize(nl);
    return out;
}

// Step 30: -auth guess.
static void auth_guess(void) {
    std::string disp = use_dpy ? use_dpy : "";
    if (!program_name) {
        rfbLog("-auth guess: no program_name found.\n");
        clean_up_exit(1);
    }
    // The name goes to exec as one word, but the command text built below for messages joins words
    // with blanks, where such a name would be ambiguous.
    if (strpbrk(program_name, " \t\r\n")) {
        rfbLog("-auth guess: whitespace in program_name '%s'\n", program_name);
        clean_up_exit(1);
    }
    if (no_external_cmds || !cmd_ok("findauth")) {
        rfbLog("-auth guess: cannot run external commands in -nocmds mode:\n");
        clean_up_exit(1);
    }

    int ok = 0;
    std::string cmdtext = std::string(program_name) + " -findauth " + disp + " -env _D_XDM=1";
    std::string out = run_findauth(disp, "_D_XDM=1", &ok);
    if (!ok) {
        rfbLog("-auth guess: could not run cmd '%s'\n", cmdtext.c_str());
        clean_up_exit(1);
    }

    std::string shown = disp;
    if (shown.empty()) shown = getenv("DISPLAY") ? getenv("DISPLAY") : "unset";

    // The second attempt is for root alone, and is skipped when FD_XDM is already in the
    // environment or the display itself comes from a FIND command.
    if (!starts_with(out.c_str(), "XAUTHORITY=") && !getenv("FD_XDM") &&
        !(use_dpy && strstr(use_dpy, "cmd=FIND")) && (getuid() == 0 || geteuid() == 0)) {
        rfbLog("-auth guess: failed for display='%s'\n", shown.c_str());
        rfbLog("-auth guess: since we are root, retrying with FD_XDM=1\n");
        cmdtext = std::string(program_name) + " -findauth " + disp + " -env FD_XDM=1";
        out = run_findauth(disp, "FD_XDM=1", &ok);
        if (!ok) {
            rfbLog("-auth guess: could not run cmd '%s'\n", cmdtext.c_str());
            clean_up_exit(1);
        }
    }

    if (out.empty()) {
        rfbLog("-auth guess: failed for display='%s'\n", shown.c_str());
        clean_up_exit(1);
    } else if (!starts_with(out.c_str(), "XAUTHORITY=")) {
        rfbLog("-auth guess: failed. '%s' for display='%s'\n", out.c_str(), shown.c_str());
        clean_up_exit(1);
    } else if (out == "XAUTHORITY=") {
        // An answer with nothing after the equals sign means the default file: the variable is
        // removed and auth_file cleared, so tamrel_main does not set it again.
        rfbLog("-auth guess: using default XAUTHORITY for display='%s'\n", shown.c_str());
        unsetenv("XAUTHORITY");
        auth_file = nullptr;
    } else {
        std::string path = out.substr(strlen("XAUTHORITY="));
        rfbLog("-auth guess: using '%s' for disp='%s'\n", path.c_str(), shown.c_str());
        auth_file = strdup(path.c_str());
    }
}

// Display opening, items 1 to 4.
static void open_display_first(void) {
    if (use_dpy && *use_dpy) {
        dpy = XOpenDisplay_wr(use_dpy);
    } else if (raw_fb_str && raw_fb_str[0] != '+' && !got_noviewonly) {
        rfbLog("Not opening DISPLAY in -rawfb mode (force via -rawfb +str)\n");
    } else {
        const char *d = getenv("DISPLAY");
        // Copied because later changes to the environment may overwrite or free the string that
        // getenv returned.
        use_dpy = d ? strdup(d) : nullptr;
        if (use_dpy) {
            if (starts_with(use_dpy, "localhost")) {
                rfbLog("\n");
                rfbLog("WARNING: DISPLAY starts with localhost: '%s'\n", use_dpy);
                rfbLog("WARNING: Is this an SSH X11 port forwarding?  You most\n");
                rfbLog("WARNING: likely don't want tamrel to use that DISPLAY.\n");
                rfbLog("WARNING: You probably should supply something\n");
                rfbLog("WARNING: like: -display :0  to access the physical\n");
                rfbLog("WARNING: X display on the machine where tamrel is running.\n");
                rfbLog("\n");
                usleep(500 * 1000);
            } else if (using_shm && use_dpy[0] != ':') {
                rfbLog("\n");
                rfbLog("WARNING: DISPLAY might not be local: '%s'\n", use_dpy);
                rfbLog("WARNING: Is this the DISPLAY of another machine?  Usually,\n");
                rfbLog("WARNING: tamrel is run on the same machine with the\n");
                rfbLog("WARNING: physical X display to be exported by VNC.  If\n");
                rfbLog("WARNING: that is what you really meant, supply something\n");
                rfbLog("WARNING: like: -display :0  on the tamrel command line.\n");
                rfbLog("\n");
                usleep(250 * 1000);
            }
            dpy = XOpenDisplay_wr(use_dpy);
        } else {
            dpy = XOpenDisplay_wr((char *)"");
        }
    }
    // Recorded for failed and skipped attempts as well, so it marks the last try and not the last
    // success.
    last_open_xdisplay = dnow();
}

// Display opening, items 5 and 6: the ":0" retry, or the end.
static void open_display_retry_or_fail(void) {
    // Display :0 is tried just when nobody named one; a named display that fails goes straight to
    // the error below.
    if (!(use_dpy && *use_dpy) && !getenv("DISPLAY")) {
        log_enable(1);
        rfbLog("\a\n");
        rfbLog("*** XOpenDisplay failed. No -display or DISPLAY.\n");
        rfbLog("*** Trying \":0\" in %d seconds.  Press Ctrl-C to abort.\n", 4);
        rfbLog("*** ");
        for (int i = 1; i <= 4; i++) {
            fprintf(stderr, "%d ", i);
            fflush(stderr);
            sleep(1);
        }
        fprintf(stderr, "\n");
        use_dpy = strdup(":0");
        dpy = XOpenDisplay_wr(use_dpy);
        last_open_xdisplay = dnow();
        if (dpy) {
            rfbLog("*** XOpenDisplay of \":0\" successful.\n");
            rfbLog("\n");
        }
        // The messages above were forced on, so a quiet run is silenced again; if the retry failed
        // too, the next block turns them back on.
        if (quiet) log_enable(0);
    }
    if (!dpy) {
        const char *name = use_dpy ? use_dpy : (getenv("DISPLAY") ? getenv("DISPLAY") : "null");
        log_enable(1);
        fprintf(stderr, "\n");
        rfbLog("***************************************\n");
        rfbLog("*** XOpenDisplay failed (%s)\n", name);
        xopen_display_fail_message((char *)name);
        exit(1);
    }
}

// Step 36: the pixel cache is capped by the screen size while it is tried out.
int ncache_cap_for_screen(int ncache_now, int width, int height) {
    // Counts the screen in units of 250000 pixels and keeps (ncache + 2) times that within 96.
    // 1920x1080 gives 8, so 10 passes as 12 * 8 = 96. 2560x1440 gives 14, so 10 drops to 96 / 14 -
    // 2 = 4. 3840x2160 gives 33 and a cap of 0. Odd caps are rounded down to even ones.
    int m = (width * height) / 250000;
    int cap;
    if (m > 0) {
        if ((ncache_now + 2) * m <= 96) return ncache_now;
        cap = 96 / m - 2;
        if (cap < 0) cap = 0;
        cap -= cap % 2;
    } else {
        // Below 250000 pixels the unit count is 0 and can't be a divisor; 94 is what the formula
        // would give for one unit.
        cap = 94;
    }
    return ncache_now > cap ? cap : ncache_now;
}

// The keysym of a printable ASCII character: as in the key path, the
// Latin-1 keysyms are the character codes ("." is period, "@" is at, which
// XStringToKeysym of the bare character does not find).
static KeySym greeter_keysym(unsigned char c) { return c == 127 ? XK_Delete : (KeySym)c; }

// Step 45: types a login name into a display manager's greeter.
static void type_greeter_login(void) {
    if (!dpy || !xdmcp_insert) return;
    const char *s = xdmcp_insert;
    // The whole name is checked before the first key is sent, so a character without a key can't
    // leave half a name in the greeter.
    int valid = 1;
    for (const char *p = s; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 32 || c > 127) {
            valid = 0;
            break;
        }
        KeySym ks = greeter_keysym(c);
        if (XKeysymToKeycode(dpy, ks) == 0) {
            valid = 0;
            break;
        }
    }
    if (valid) {
        XFlush(dpy);
        usleep(2 * 1000 * 1000);
        if (!quiet) rfbLog("sending XDM '%s'\n", s);
        auto tap = [](KeyCode kc, Bool down) {
            // The X lock covers the event and its flush but not the pause, so other threads can
            // use the display between keys.
            X_LOCK;
            XTestFakeKeyEvent_wr(dpy, -1, kc, down, 0);
            XFlush(dpy);
            X_UNLOCK;
            usleep(100 * 1000);
        };
        KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
        for (const char *p = s; *p; p++) {
            KeySym ks = greeter_keysym((unsigned char)*p);
            KeyCode kc = XKeysymToKeycode(dpy, ks);
            // Upper-case letters, and "@" or "_" on most layouts, sit on the
            // shifted level of their key.
            int upper = XKeycodeToKeysym_wr(dpy, kc, 0) != ks;
            // Shift is held around the one key that needs it. For A, the unshifted level of the
            // key gives a, which differs, so Shift goes down, the key is tapped and Shift is
            // released.
            if (upper) tap(shift, True);
            tap(kc, True);
            tap(kc, False);
            if (upper) tap(shift, False);
        }
        KeyCode tab = XKeysymToKeycode(dpy, XK_Tab);
        tap(tab, True);
        tap(tab, False);
    }
    // Freed even when the name was refused, so it is not tried again.
    free(xdmcp_insert);
    xdmcp_insert = nullptr;
}

static void ncache_beta_tester_message(void) {
    const char *stars =
        "******************************************************************************\n";
    // These runs return before ncache is touched, so the cache setting is kept although nothing is
    // printed.
    if (raw_fb_str || quiet || remote_direct || nofb) return;
    if (ncache) {
        fprintf(stderr, "\n%s", stars);
        fprintf(stderr, "This run tries out the client-side pixel cache: window contents are\n");
        fprintf(stderr, "kept in the framebuffer below the visible screen, so that viewers can\n");
        fprintf(stderr, "repaint moved, raised and restored windows without new pixel data.\n");
        fprintf(stderr, "To refuse it, run with -noncache.  The current setting is:\n");
        fprintf(stderr, "\n    -ncache %d\n\n", ncache);
        fprintf(stderr, "It uses much memory on both the server and the viewer side, and\n");
        fprintf(stderr, "viewers that do not hide it show the cached pixels below the screen.\n");
        fprintf(stderr, "See the description of -ncache in the -help output for more.\n");
        fprintf(stderr, "%s\n", stars);
        fprintf(stderr, "waiting for connections:\n");
    } else {
        fprintf(stderr, "\n%s", stars);
        fprintf(stderr, "Try the client-side pixel cache: it makes window moves, raises and\n");
        fprintf(stderr, "restores faster for viewers.  Run with -ncache 10 (and -ncache_cr for\n");
        fprintf(stderr, "smoother window drags).  See -ncache in the -help output for more.\n");
        fprintf(stderr, "%s\n", stars);
        ncache = 0;
        ncache0 = 0;
    }
}

static int client_count_on_screen(rfbClientPtr *only) {
    int n = 0;
    if (!screen) return 0;
    rfbClientIteratorPtr iter = rfbGetClientIterator(screen);
    rfbClientPtr cl;
    while ((cl = rfbClientIteratorNext(iter)) != nullptr) {
        // Ends up holding the last viewer visited, so it identifies the viewer when the returned
        // count is 1. With no viewers the caller's value is unchanged.
        if (only) *only = cl;
        n++;
    }
    rfbReleaseClientIterator(iter);
    return n;
}

// Steps 43 to 46: after a viewer waited on a WAIT: display.
static void after_waited_client(void) {
    // tamrel_main calls this after initialize_screen, when the screen has been set up with the
    // real image.
    free(fake_fb);
    fake_fb = nullptr;
    if (use_solid_bg && client_count) solid_bg(0);
    // The popup needs the real display, so the viewer is asked about here. Exactly one viewer must
    // be present, otherwise the answer could not be tied to it.
    if (accept_cmd && starts_with(accept_cmd, "popup")) {
        rfbClientPtr cl = nullptr;
        int n = client_count_on_screen(&cl);
        if (n > 1) {
            rfbLog("WAIT popup: too many clients\n");
            clean_up_exit(1);
        } else if (n == 0) {
            rfbLog("WAIT popup: no clients.\n");
            clean_up_exit(1);
        }
        if (!accept_client(cl)) {
            rfbLog("WAIT popup: denied.\n");
            clean_up_exit(1);
        }
        rfbLog("waited_for_client: popup accepted.\n");
        // Lifted last: until the popup is accepted, the library does not process this viewer's
        // messages.
        cl->onHold = FALSE;
    }
    type_greeter_login();
    check_redir_services();
}

// Step 52: a server must listen somewhere.
static void check_listening_port(void) {
    if (inetd || use_openssl) return;
    int no_port = !screen || screen->port == 0 || screen->listenSock < 0;
    // An explicit -rfbport 0 asks for no port, so its absence is then not an error.
    if (!no_port || (got_rfbport && got_rfbport_val == 0)) return;
    // An open IPv6 listener is enough for the server to be reachable, so the run continues without
    // an IPv4 port.
    if (ipv6_listen && ipv6_listen_fd >= 0) {
        rfbLog("Info: listening only on IPv6 interface.\n");
        return;
    }
    log_enable(1);
    rfbLog("Error: could not obtain listening port.\n");
    if (!got_rfbport && !got_ipv6_listen) rfbLog("If this system is IPv6-only, use the -6 option.\n");
    clean_up_exit(1);
}

// Step 49: a fast screen read allows shorter waits.
static void fast_read_tuning(void) {
    if (speeds_read_rate_measured <= 80) return;
    int old_waitms = waitms;
    if (!got_waitms) {
        // Halved with a floor of 5: 20 becomes 10, and 8 becomes 5. A -wait value given by the
        // user is left alone.
        waitms = nmax(waitms / 2, 5);
        if (!quiet) rfbLog("fast read: reset -wait  ms to: %d\n", waitms);
    }
    if (!got_deferupdate && !got_defer && defer_update > 10) {
        // A deferral equal to the old wait keeps following it: 40 and 40 become 20 and 20. A
        // different one above 10 is cut to 10. The screen already exists at this point, so its own
        // copy is updated too.
        defer_update = (defer_update == old_waitms) ? waitms : 10;
        if (screen) screen->deferUpdateTime = defer_update;
        rfbLog("fast read: reset -defer ms to: %d\n", defer_update);
    }
}

// Step 27: -N serves display :N on port 5900 + N.
static void apply_display_N(void) {
    if (!display_N || got_rfbport) return;
    const char *d = use_dpy ? use_dpy : getenv("DISPLAY");
    // A cmd= value names a command that has yet to find the display, so there is no number to read
    // from it.
    if (!d || strstr(d, "cmd=")) return;
    const char *colon = strrchr(d, ':');
    if (!colon) return;
    int n = atoi(colon + 1);  // stops at a following "."
    if (argc_vnc <= 1022) {
        char port[32];
        // Display :2.0 gives port 5902; the remainder keeps large display numbers within 16 bits.
        // Both words are added together or not at all.
        snprintf(port, sizeof(port), "%d", (5900 + n) % 65536);
        argv_vnc_add("-rfbport");
        argv_vnc_add(port);
        got_rfbport = 1;
    }
}

// Step 14: a supervisor's child.
static void loop_mode_adjustments(void) {
    if (!getenv("TAMREL_LOOP_MODE")) return;
    // The supervisor waits for this process. If it went into the background, that wait would end
    // at once and a second run would start beside it; -loopbg wants exactly that, so there bg is
    // switched on instead.
    if (bg && !getenv("TAMREL_LOOP_MODE_BG")) {
        if (!quiet) fprintf(stderr, "disabling -bg in -loop mode\n");
        bg = 0;
    } else if (!bg && getenv("TAMREL_LOOP_MODE_BG")) {
        if (!quiet) fprintf(stderr, "enabling -bg in -loopbg mode\n");
        bg = 1;
    }
    if (inetd) {
        if (!quiet) fprintf(stderr, "disabling -inetd in -loop mode\n");
        inetd = 0;
    }
}

// Step 36: first use of the open display.
static void first_display_setup(void) {
    if (!quiet) {
        if (use_dpy) {
            rfbLog("Using X display %s\n", use_dpy);
        } else {
            rfbLog("Using default X display.\n");
        }
    }
    // scr and rootwin are set first because the window creation and the grab below use them.
    scr = DefaultScreen(dpy);
    rootwin = RootWindow(dpy, scr);
    if (clip_str) check_xinerama_clip();

    // Never mapped: its id is written to the log, then it is destroyed, and XSync waits until the
    // server has handled the requests.
    Window reswin = XCreateSimpleWindow(dpy, rootwin, 0, 0, 1, 1, 0, 0, 0);
    if (!quiet) {
        rfbLog("rootwin: 0x%lx reswin: 0x%lx dpy: 0x%x\n", rootwin, reswin, (unsigned)(uintptr_t)dpy);
    }
    XDestroyWindow(dpy, reswin);
    XSync(dpy, False);

    if (ncache_beta_tester) {
        ncache = ncache_cap_for_screen(ncache, DisplayWidth(dpy, scr), DisplayHeight(dpy, scr));
    }
    if (grab_always) {
        // The grab is made with the global window pointing at the root, and the previous value is
        // put back afterwards.
        Window save = window;
        window = rootwin;
        adjust_grabs(1, 0);
        window = save;
    }
}

int tamrel_main(int argc, char **argv) {
    install_logger();
    // The restart supervisor and application sharing take over early.
    check_loop_mode(argc, argv, 0);
    // Scanned before normal parsing because appshare_main takes the untouched argument vector and
    // replaces the rest of this function.
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (w[0] == '-' && w[1] == '-') w++;
        if (starts_with(w, "-appshare")) {
            appshare_main(argc, argv);
            exit(0);
        }
    }

    dtime0(&tamrel_start);
    if (arg_present(argc, argv, "-inetd")) got_inetd = 1;
    if (getuid() == 0 || geteuid() == 0) {
        started_as_root = 1;
        // Runs before the run-control file is read, so that file is opened with the rights of the
        // new user.
        immediate_user_switch(argc, argv);
    }

    program_name = strdup(argv[0]);
    program_pid = (int)getpid();
    // solid_default is already a private copy (every text option is).
    program_cmdline = strdup(build_program_cmdline(argc, argv).c_str());
    // 0 is a valid descriptor, so unused slots need -1.
    for (int &s : icon_mode_socks) s = -1;

    // The run-control file and the options.
    read_rcfile_and_merge(argc, argv);
    parse_first_pass();
    parse_options();

    if (!getenv("NO_LIBXCB_ALLOW_SLOPPY_LOCK")) set_env("LIBXCB_ALLOW_SLOPPY_LOCK", "1");
    if (!getenv("PATH") || !*getenv("PATH")) set_env("PATH", "/bin:/usr/bin");

    // Placed after parsing because it uses the display from the options, and before the server
    // set-up, which this one-shot does not need.
    if (got_findauth) findauth_oneshot();

    uname(&UT);
    // Kept because the setting may be changed later; the raw framebuffer case for vnc sources
    // restores it.
    orig_use_xdamage = use_xdamage;
    if (auto_port == 0 && getenv("AUTO_PORT")) auto_port = atoi(getenv("AUTO_PORT"));
    loop_mode_adjustments();

    reconcile_options_early();
    if (launch_gui) do_gui(gui_str, no_password_given() ? 1 : 0);
    open_logfile();
    if (inetd) {
        ipv6_listen = 0;
        if (quiet && !logfile) {
            int fd = open("/dev/null", O_WRONLY);
            if (fd >= 0) {
                // Under inetd, standard error can be the viewer's own connection, where a stray
                // message would break into the protocol stream.
                dup2(fd, 2);
                if (fd > 2) close(fd);
            }
        }
    }
    if (!quiet && !inetd) {
        if (http_oneport_msg) rfbLog("setting '-enc none' for -http_oneport mode.\n");
        for (int i = 1; i < argc_vnc; i++) {
            // Skips the word after -passwd, so the password does not reach the log.
            if (i > 1 && argv_vnc[i - 1] && !strcmp(argv_vnc[i - 1], "-passwd")) continue;
            rfbLog("passing arg to libvncserver: %s\n", argv_vnc[i]);
        }
    }

    // A remote-control client that needs no display.
    if ((remote_cmd || query_cmd) && (client_connect_file || query_default)) exit(remote_client_run());

    reconcile_options();
    initialize_crash_handler();
    if (!quiet) {
        if (verbose) print_settings();
        rfbLog("tamrel version: %s  pid: %d\n", lastmod, (int)getpid());
    } else {
        log_enable(0);
    }
    init_mutexes();
    if (xkbcompat) {
        // Has to be called before the display is opened, because Xlib decides on the extension at
        // that moment. The bell is watched through the same extension and is switched off with it.
        Bool rc = XkbIgnoreExtension(True);
        if (!quiet) rfbLog("Disabling xkb XKEYBOARD extension. rc=%d\n", rc);
        if (watch_bell) {
            watch_bell = 0;
            if (!quiet) rfbLog("Disabling bell.\n");
        }
    }
    setup_tightfilexfer();
    add_keysym(0);
    initialize_allowed_input();

    apply_display_N();
    if (users_list && strstr(users_list, "lurk=")) {
        if (use_dpy) rfbLog("warning: -display does not make sense in \"lurk=\" mode...\n");
        // Set ahead of lurk_loop, as the normal handling of auth_file comes further down. The word
        // guess is not a file name and is left out.
        if (auth_file && strcasecmp(auth_file, "guess")) set_env("XAUTHORITY", auth_file);
        lurk_loop(users_list);
    }
    if (use_dpy && starts_with(use_dpy, "WAIT:")) {
        if (strstr(use_dpy, "Torvak") && !got_noxrandr && !xrandr) {
            xrandr = 1;
            if (!quiet) rfbLog("Enabling -xrandr for possible use of Torvak server.\n");
        }
        // Remembers whether the user chose a cursor mode; one that appears during the wait is
        // dropped again, so the later set-up makes its own choice.
        int had_cursor_mode = multiple_cursors_mode != nullptr;
        waited_for_client = wait_for_client(&argc_vnc, argv_vnc, (try_http && !got_httpdir) ? 1 : 0);
        if (!had_cursor_mode && multiple_cursors_mode) multiple_cursors_mode = nullptr;
    }
    if (auth_file) {
        if (!strcasecmp(auth_file, "guess")) auth_guess();
        // Tested a second time because auth_guess clears auth_file when the default applies. It
        // must be exported before the display is opened, since Xlib reads it then.
        if (auth_file) set_env("XAUTHORITY", auth_file);
    }

    // The display.
    open_display_first();
    if (getenv("WAYLAND_DISPLAY")) {
        is_wayland_session = 1;
        rfbLog("Wayland display server detected.\n");
        if (!raw_fb_str) {
            rfbLog("Wayland sessions are as of now only supported via -rawfb and the bundled vistrope "
                   "utility. Exiting.\n");
            exit(1);
        }
    }
    if (tsd_str) exit(terminal_services(tsd_str));
    if (dpy && !xrandr && !got_noxrandr) {
        // True asks for the atom only if it already exists, so the test does not create the mark
        // it is looking for.
        if (XInternAtom(dpy, "TAMREL_TRAP_XRANDR", True) != None) {
            xrandr = 1;
            if (!quiet) rfbLog("Enabling -xrandr due to TAMREL_TRAP_XRANDR atom.\n");
        }
    }
    if (!dpy && raw_fb_str) {
        rfbLog("Continuing without X display in -rawfb mode.\n");
        use_multipointer = 0;
    } else {
        // Returns only with an open display and otherwise ends the program, so the calls below can
        // rely on dpy. A display opened alongside a raw framebuffer also takes this branch.
        if (!dpy) open_display_retry_or_fail();

        first_display_setup();
        // A DIRECT: request is served by this process itself: it goes on through the screen set-up
        // and is answered near the end. Other requests are sent to a running server and exit here.
        if (starts_with(remote_cmd, "DIRECT:") || starts_with(query_cmd, "DIRECT:")) {
            if (getenv("QUERY_VERBOSE")) {
                quiet = 0;
            } else {
                quiet = 1;
                remote_direct = 1;
            }
            if (auto_port == 0) auto_port = 5970;
        } else if (remote_cmd || query_cmd) {
            int rc = remote_client_run();
            XFlush(dpy);
            fflush(stderr);
            fflush(stdout);
            usleep(30 * 1000);
            XCloseDisplay(dpy);
            exit(rc);
        }
        if (!quiet && !raw_fb_str) {
            rfbLog("\n");
            rfbLog("------------------ USEFUL INFORMATION ------------------\n");
        }
        if (priv_remote && !remote_control_access_ok()) {
            rfbLog("** Disabling remote commands in -privremote mode.\n");
            accept_remote_cmds = 0;
        }
        sync_tod_with_servertime();
        if (grab_buster) spawn_grab_buster();
        probe_x_extensions();
    }

    if (starts_with(raw_fb_str, "vnc")) {
        // A cursor mode picked by the user is kept; most is just the default for this source.
        if (!multiple_cursors_mode) multiple_cursors_mode = strdup("most");
        initialize_cursors_mode();
        use_xdamage = orig_use_xdamage;
        if (use_xdamage) {
            xdamage_present = 1;
            initialize_xdamage();
        }
    }
    if (!got_desktop) {
        // The title is added as a library word, so it must be chosen before initialize_screen
        // receives the vector.
        char *title = choose_title(use_dpy);
        argv_vnc_add("-desktop");
        argv_vnc_add(title);
        rfb_desktop_name = strdup(title);
    }

    // Framebuffer, screen and listeners.
    XImage *fb = initialize_xdisplay_fb();
    initialize_pipeinput();
    initialize_screen(&argc_vnc, argv_vnc, fb);
    if (waited_for_client) after_waited_client();
    if (try_http && !got_httpdir && check_httpdir()) http_connections(1);
    // A wait for the viewer opened the tunnel to this port already.
    if (ssh_str && !ssh_pid) ssh_remote_tunnel(ssh_str, screen ? screen->port : 0);

    initialize_tiles();
    initialize_blackouts_and_xinerama();
    initialize_polling_images();
    initialize_signals();
    initialize_speeds();
    fast_read_tuning();
    initialize_keyboard_and_pointer();
    if (inetd && use_openssl && !waited_for_client) accept_openssl(OPENSSL_INETD, -1);
    // Made after the listeners have been set up, so that a run with no way in stops here instead
    // of idling in watch_loop.
    check_listening_port();

    if (!quiet) {
        rfbLog("screen setup finished.\n");
        if (no_password_given()) {
            rfbLog("\n");
            rfbLog("WARNING: You are running tamrel WITHOUT a password.  See\n");
            rfbLog("WARNING: the warning message printed above for more info.\n");
        }
    }
    set_vnc_desktop_name();
    if (ncache_beta_tester && (ncache_advice || ncache)) ncache_beta_tester_message();
    // Reached by DIRECT: requests, and by requests in raw framebuffer runs without a display; the
    // rest have exited above.
    if (remote_cmd || query_cmd) {
        do_remote_query(remote_cmd, query_cmd, remote_sync, query_default);
        if (getenv("SLEEP")) sleep((unsigned)atoi(getenv("SLEEP")));
        clean_up_exit(0);
    }

    if (bg) {
        // Left until the set-up is complete, so start-up errors still reach the terminal and the
        // caller gets its prompt back once the server is ready.
        fork_into_background();
        // The process that serves from now on: the pid logged above has ended.
        rfbLog("tamrel version: %s  pid: %d\n", lastmod, (int)getpid());
    }
    // Select the root-window property events now, so a VNC_CONNECT or remote
    // request made right after start-up is not missed.
    check_xevents(1);
    watch_loop();
    // Leaves through the common clean-up when watch_loop returns, so tamrel_main itself returns no
    // value.
    clean_up_exit(0);
}

