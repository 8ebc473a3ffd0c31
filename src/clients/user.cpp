/*
 * Takes the server from a root start with no known display to serving one display as an ordinary
 * user, and keeps the viewers' password list. For a WAIT: display, wait_for_client puts up a blank
 * placeholder screen, waits for a viewer and its login, then has do_run_cmd run the command that
 * finds or creates the display. User changes go through switch_user: user2uid resolves the name,
 * try_user_and_display tries the display in a child process, and switch_user_env gives up root;
 * started_as_root then becomes 2, which stops check_switched_user from trying again. Passwords go
 * from read_passwds into passwd_list, and install_passwds hands the library copies under
 * passwd_list_mutex, so a reload cannot free a list while a viewer is being checked.
 */
#include "user.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <sys/select.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <csignal>
#include <mutex>

#include "cleanup.h"
#include "connections.h"
#include "options.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "util.h"
#include "scan.h"
#include "screen.h"
#include "solid.h"
#include "sslhelper.h"
#include "xwrappers.h"
#include "cursor.h"
#include "inet.h"
#include "remote.h"
#include "keyboard.h"
#include "scale.h"
#include "ssltools.h"
#include "finddisplay.h"
#include "supervisor.h"
#include "reverse.h"
#include "userinput.h"
#include "avahi.h"

extern char **environ;

// Null-terminated array of "user.group" entries; user2uid lets a matching entry override the group
// it took from the account. Null means no overrides.
char **user2group = nullptr;

char *xdmcp_insert = nullptr;

// A null s gives 0, so an option that was not set can be passed straight in; p must be a real
// string.
static int begins(const char *s, const char *p) { return s && !strncmp(s, p, strlen(p)); }

// ===========================================================================
// User switching.

char **user_list(char *str) {
    // strtok_r writes terminators into str, so callers pass a copy or text they own. Empty items
    // vanish: "a,,b" gives a and b. The result is a real array ending in null even for null input,
    // with strings of its own, and is released with free_list.
    std::vector<char *> items;
    if (str) {
        char *save = nullptr;
        for (char *t = strtok_r(str, ",", &save); t; t = strtok_r(nullptr, ",", &save)) {
            if (*t) items.push_back(strdup(t));
        }
    }
    char **list = (char **)calloc(items.size() + 1, sizeof(char *));
    for (size_t i = 0; i < items.size(); i++) list[i] = items[i];
    return list;
}

// Stops at the first null entry, which is why user_list leaves no holes in its arrays.
static void free_list(char **list) {
    if (!list) return;
    for (char **p = list; *p; p++) free(*p);
    free(list);
}

// Whole-string, case-sensitive match; a null list counts as an empty one.
static int in_list(const char *name, char **list) {
    for (char **p = list; p && *p; p++) {
        if (!strcmp(*p, name)) return 1;
    }
    return 0;
}

// Fills name and home with copies the caller must free, even when it then refuses the user. gid is
// left alone when there is neither an account nor a matching group entry, so callers set it
// beforehand to a value they reject (0 or -1) and can tell that no group was found.
int user2uid(char *user, uid_t *uid, gid_t *gid, char **name, char **home) {
    *uid = (uid_t)-1;
    *name = nullptr;
    *home = nullptr;
    if (!user || !*user) return 0;
#ifndef TAMREL_ALT
    // A string is_decimal accepts is looked up as a uid, so "1000" means uid 1000 even if an
    // account carried that name.
    struct passwd *pw = is_decimal(user) ? getpwuid((uid_t)strtoul(user, nullptr, 10)) : getpwnam(user);
    if (pw) {
        *uid = pw->pw_uid;
        *gid = pw->pw_gid;
        *name = strdup(pw->pw_name);
        *home = strdup(pw->pw_dir ? pw->pw_dir : "/");
    }
#else
    if (is_decimal(user)) *uid = (uid_t)strtoul(user, nullptr, 10);
#endif
    // Keeps the entries already logged, as this lookup may run again every few seconds while a
    // switch is being retried.
    static std::vector<std::string> told;
    for (char **p = user2group; p && *p; p++) {
        const char *dot = strchr(*p, '.');
        // The split is at the first dot. For "alice.staff" the first 5 characters must equal user
        // and user[5] must be the terminator, so "alice2" does not match. The comparison uses the
        // text as given: an entry meant for a numeric user has to hold that number.
        if (!dot || strncmp(*p, user, (size_t)(dot - *p)) != 0 || user[dot - *p] != '\0') continue;
        struct group *gr = getgrnam(dot + 1);
        if (!gr) {
            rfbLog("Invalid group: %s\n", dot + 1);
            // A misspelt group ends the server; going on would leave the account's own group in
            // place, which is not what the entry asked for.
            clean_up_exit(1);
        }
        *gid = gr->gr_gid;
        if (std::find(told.begin(), told.end(), *p) == told.end()) {
            told.push_back(*p);
            rfbLog("user2uid: using group %s (%d) for %s\n", dot + 1, (int)gr->gr_gid, user);
        }
    }
    return *uid != (uid_t)-1;
}

// Hides XAUTHORITY from the X library and children when the switched user
// cannot read the file: the last letter of the name becomes "_".
static void hide_unreadable_xauthority(void) {
    const char *xa = getenv("XAUTHORITY");
    // access tests with the real uid, so this has to run after setuid; before it, root would be
    // found able to read the file.
    if (!xa || access(xa, R_OK) == 0) return;
    for (char **e = environ; e && *e; e++) {
        // Index 9 is the Y, which turns the variable into "XAUTHORIT_". The edit is made in place
        // in environ, so getenv no longer finds the name and programs started later inherit the
        // changed one.
        if (!strncmp(*e, "XAUTHORITY=", 11)) (*e)[9] = '_';
    }
}

// Shared-memory images made before the switch belong to root, and the
// switched process could not remove them at exit: they become the user's.
static void give_shm_to(uid_t uid, gid_t gid) {
    auto give = [&](XShmSegmentInfo *shm) {
        struct shmid_ds ds;
        // The current record is read first so that IPC_SET changes just the owner and keeps the
        // mode bits. Segments that are not attached (id -1) are passed over.
        if (!shm || shm->shmid == -1 || shmctl(shm->shmid, IPC_STAT, &ds) != 0) return;
        ds.shm_perm.uid = uid;
        ds.shm_perm.gid = gid;
        shmctl(shm->shmid, IPC_SET, &ds);
    };
    give(&scanline_shm);
    give(&fullscreen_shm);
    give(&snaprect_shm);
    give(&scan_rows_shm);
    give(&tile_fetch_shm);
    // Entries are used from index 1 up. The bound is the smaller of the present tile columns and
    // the number of segments in the array, so a screen that grew does not lead past its end.
    for (int i = 1; tile_row_shm && i <= nmin(ntiles_x, tile_shm_count); i++) give(&tile_row_shm[i]);
}

// Gives up root in a fixed order: groups, then shared memory, then setuid, since the first two
// need rights that setuid takes away. Returns 0 on failure, with USER, LOGNAME and HOME untouched.
// With fb_mode 1 and shared memory in use the images are dropped and made again after the switch,
// so they belong to the user from the start; otherwise existing segments are handed over.
int switch_user_env(uid_t uid, gid_t gid, char *name, char *home, int fb_mode) {
    int reset_fb = 0;
    if (fb_mode == 1 && using_shm && !xform24to32) {
        clean_shm(0);
        free_tiles();
        reset_fb = 1;
    }
    int ok = 1;
    int grouped = 0;
#ifndef TAMREL_ALT
    struct passwd *pw = getpwuid(uid);
    if (pw && !getenv("TAMREL_SINGLE_GROUP")) {
        // Copied because getpwuid returns storage that a later account lookup may overwrite.
        std::string pw_name = pw->pw_name;
        // initgroups gives the process the account's full group list. If either call fails, or
        // TAMREL_SINGLE_GROUP is set, the code below falls back to gid as the sole group.
        if (setgid(gid) == 0 && initgroups(pw_name.c_str(), gid) == 0) {
            grouped = 1;
        } else {
            rfbLogPerror("initgroups");
        }
    }
#endif
    if (!grouped && (setgroups(1, &gid) != 0 || setgid(gid) != 0)) {
        // Root may always drop its groups; anyone else keeps only its own.
        if (getuid() == 0 || geteuid() == 0 || getgid() != gid) ok = 0;
    }
    if (ok && !reset_fb && using_shm) give_shm_to(uid, gid);
    // Has to stay behind the group and segment changes: once the uid is an ordinary one the kernel
    // refuses them. It is skipped when the groups could not be set, so the process does not go on
    // as the user with root's groups.
    if (ok && setuid(uid) != 0) ok = 0;
    // Runs even when the switch failed, as the old images were already removed above and the
    // server would have no framebuffer otherwise.
    if (reset_fb) do_new_fb(2);
    if (!ok) return 0;
    hide_unreadable_xauthority();
    if (name) {
        set_env("USER", name);
        set_env("LOGNAME", name);
    }
    if (home) set_env("HOME", home);
    return 1;
}

#ifndef TAMREL_ALT
// The display test runs in a program of its own, beside this one: the child
// of a fork in a threaded process may only switch its rights and exec, as
// another thread may hold a library lock (the allocator's, Xlib's) it would
// wait on for ever.
static const char access_test_prog[] = "tamrel-xcheck";

// Entry point of the display test program: argv[1] is the display, and the answer is the exit
// status. 0 means the display opened, 2 that it did not, 1 that the arguments were wrong;
// try_user_and_display takes 0 as yes and anything else as no. Reading standard input to its end
// works because the server closed its writing end before the fork.
int access_test_main(int argc, char **argv) {
    if (argc != 2) return 1;
    // Raw authority data of the display, from the server, on standard input.
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = read(0, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        raw.append(buf, (size_t)n);
    }
    if (!raw.empty()) {
        xauth_raw_data = (char *)malloc(raw.size());
        memcpy(xauth_raw_data, raw.data(), raw.size());
        xauth_raw_len = (int)raw.size();
    }
    // With XAUTHORITY out of the way Xlib falls back to .Xauthority under HOME, which the server
    // set to the tested user's directory.
    hide_unreadable_xauthority();
    Display *d = XOpenDisplay_wr(argv[1]);
    // _exit leaves at once, without exit handlers.
    if (!d) _exit(2);
    XCloseDisplay(d);
    _exit(0);
}
#endif

// Everything the test child needs is made before the fork; the child only
// switches to the user and runs the test program.
int try_user_and_display(uid_t uid, gid_t gid, char *dpystr) {
#ifndef TAMREL_ALT
    // Returns 1 if a process running as uid could open the display, 0 for no, for a failure to run
    // the test and for no answer in time. The server's own rights do not change, so it can be
    // called for one candidate after another.
    struct passwd *pw = getpwuid(uid);
    if (!pw) return 0;
    const std::string name = pw->pw_name, home = pw->pw_dir ? pw->pw_dir : "/";
    std::vector<gid_t> groups(1, gid);
    if (!getenv("TAMREL_SINGLE_GROUP")) {
        // 64 is a first guess. When it is too small getgrouplist fails and puts the needed count
        // in n: with 70 groups the first call sets n to 70 and the second, with room for 70,
        // succeeds. If that fails too, the list comes down to gid alone.
        int n = 64;
        groups.resize((size_t)n);
        if (getgrouplist(name.c_str(), gid, groups.data(), &n) < 0) {
            groups.resize((size_t)n);
            if (getgrouplist(name.c_str(), gid, groups.data(), &n) < 0) n = 0;
        }
        groups.resize((size_t)n);
        if (groups.empty()) groups.push_back(gid);
    }
    // The child's environment is ours with the three identity variables replaced. The pointers in
    // envp lead into the strings in env, so env must not change after they are taken.
    std::vector<std::string> env;
    for (char **e = environ; e && *e; e++) {
        if (strncmp(*e, "USER=", 5) && strncmp(*e, "LOGNAME=", 8) && strncmp(*e, "HOME=", 5)) env.push_back(*e);
    }
    env.push_back("USER=" + name);
    env.push_back("LOGNAME=" + name);
    env.push_back("HOME=" + home);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Opened here with our rights: the user need not reach the directory.
    char self[PATH_MAX] = "";
    // readlink adds no terminator; the length it returns is what bounds the string.
    const ssize_t sl = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string prog = sl > 0 ? std::string(self, (size_t)sl) : std::string();
    // Cuts the path after its last slash: "/usr/bin/tamrel" becomes "/usr/bin/tamrel-xcheck", so
    // the test program is expected in the server's own directory.
    prog = prog.substr(0, prog.find_last_of('/') + 1) + access_test_prog;
    const int exe = open(prog.c_str(), O_RDONLY | O_CLOEXEC);
    if (exe < 0) {
        rfbLog("try_user_and_display: cannot run %s: %s\n", prog.c_str(), strerror(errno));
        return 0;
    }
    std::string arg0 = access_test_prog, arg1 = dpystr ? dpystr : "";
    char *argv[] = {arg0.data(), arg1.data(), nullptr};
    // The authority data goes ahead into a pipe the test program reads.
    int in[2];
    // Non-blocking because the data is written before there is a reader: a write larger than the
    // pipe comes back short, which sent records, where a blocking one would hang the server.
    // Close-on-exec keeps both ends out of other programs started meanwhile.
    if (pipe2(in, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(exe);
        rfbLogPerror("pipe");
        return 0;
    }
    bool sent = true;
    if (xauth_raw_data && xauth_raw_len > 0) {
        // A Linux pipe holds 65536 bytes by default, so it is enlarged for bigger data. If the
        // kernel refuses, the short write below reports it.
        if (xauth_raw_len > 65536) fcntl(in[1], F_SETPIPE_SZ, xauth_raw_len);
        sent = write(in[1], xauth_raw_data, (size_t)xauth_raw_len) == (ssize_t)xauth_raw_len;
    }
    // Closed before the fork so that no process holds the writing end; the test program would
    // otherwise wait for more input instead of reaching the end.
    close(in[1]);
    const int nul = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Data that did not fit skips the fork and takes the same clean-up path as a failed fork; sent
    // tells the two apart for the message.
    pid_t pid = sent ? fork() : -1;
    if (pid < 0) {
        close(exe);
        close(in[0]);
        if (nul >= 0) close(nul);
        if (!sent) {
            rfbLog("try_user_and_display: authority data too large\n");
            return 0;
        }
        fprintf(stderr, "could not fork\n");
        rfbLogPerror("fork");
        return 0;
    }
    if (pid == 0) {
        // From the fork to the exec the child still has the server's handlers, which must not run
        // here, and signals set to be ignored would stay ignored in the new program.
        signal(SIGHUP, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        // Root may always drop its groups; anyone else keeps only its own.
        const bool grouped = setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0;
        if (!grouped && (getuid() == 0 || geteuid() == 0 || getgid() != gid)) _exit(1);
        if (setuid(uid) != 0) _exit(1);
        // The copy made by dup2 does not carry close-on-exec, so descriptor 0 survives the exec
        // while the pipe's original number does not.
        dup2(in[0], 0);
        // Quiet: the X library's messages are not the server's.
        if (nul >= 0) {
            dup2(nul, 2);
        } else {
            close(2);
        }
        // Marks the descriptors instead of closing them, because fexecve on the next line still
        // needs exe.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        fexecve(exe, argv, envp.data());
        // Reached when the exec failed. _exit keeps the server's exit handlers from running in the
        // child, and the non-zero status reads as "no".
        _exit(127);
    }
    close(exe);
    close(in[0]);
    if (nul >= 0) close(nul);
    // A display that never answers must not hold the server.
    int status = 0;
    pid_t w = 0;
    // 200 rounds of 50 ms give the test about ten seconds. An interrupted wait is set back to 0
    // and counts as one more round; another error leaves w at -1, which the final test turns into
    // "no".
    for (int i = 0; i < 200 && w == 0; i++) {
        w = waitpid(pid, &status, WNOHANG);
        if (w == 0) usleep(50 * 1000);
        if (w < 0 && errno == EINTR) w = 0;
    }
    if (w == 0) {
        rfbLog("try_user_and_display: no answer from %s, giving up.\n", dpystr);
        // SIGKILL cannot be held up by a hung connection, and the wait after it collects the child
        // so that no zombie is left.
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return 0;
    }
    return w == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
#else
    (void)uid;
    (void)gid;
    (void)dpystr;
    return 0;
#endif
}

// Takes the digits after the last colon, so "host:12.0" gives 12 because atoi stops at the dot. A
// null name, no colon or no digit after it gives -1.
static int display_number_of(const char *dpystr) {
    const char *c = dpystr ? strrchr(dpystr, ':') : nullptr;
    if (!c || !isdigit((unsigned char)c[1])) return -1;
    return atoi(c + 1);
}

// Returns 1 once the process runs as the wanted user. A plain name must first pass the display
// test; a leading "+" skips that test, for callers that know the user by other means; "guess="
// followed by names looks for the login on the display already open.
int switch_user(char *user, int fb_mode) {
    ssl_helper_pid(0, -2);
    if (!user) return 0;
    int plus = *user == '+';
    if (plus) user++;
    if (begins(user, "guess=")) {
        // Guessing needs an open display: without one there is no number to compare the logins
        // with, and the function gives up.
        char *dpystr = dpy ? DisplayString(dpy) : nullptr;
        int n = display_number_of(dpystr);
        if (n < 0) return 0;
        std::string names = user + 6;
        char **wanted = user_list(names.data());
        // The entries look like "alice:0". With display 0 open, "guess=bob" and the logins
        // "alice:0,bob:1", bob is passed over for his number and alice because she is not listed,
        // so nothing is switched. An empty name list accepts whoever is logged in on the display.
        char *logins = get_login_list(1);
        char **entries = user_list(logins);
        free(logins);
        int done = 0;
        for (char **e = entries; *e && !done; e++) {
            char *colon = strrchr(*e, ':');
            if (!colon || atoi(colon + 1) != n) continue;
            *colon = '\0';
            if (wanted[0] && !in_list(*e, wanted)) continue;
            // Goes back in with a plain name and no "+", so the guessed user still has to pass the
            // display test.
            if (switch_user(*e, fb_mode)) {
                rfbLog("switched to guessed user: %s\n", *e);
                done = 1;
            }
        }
        free_list(wanted);
        free_list(entries);
        return done;
    }
#ifdef TAMREL_ALT
    // This build looks up no accounts, so a number with "+" in front is the one form accepted, as
    // in "+1000".
    if (!plus || !is_decimal(user)) return 0;
    uid_t uid = (uid_t)strtoul(user, nullptr, 10);
    gid_t gid = (gid_t)-1;
    char *name = nullptr, *home = nullptr;
    user2uid(user, &uid, &gid, &name, &home);
    // The group can come from a user2group entry alone; without one gid is still -1 and the switch
    // is refused. Uid 0 and gid 0 are refused as well.
    if (uid == 0 || gid == 0 || gid == (gid_t)-1) return 0;
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 0;
    started_as_root = 2;
    return 1;
#else
    uid_t uid;
    // Starts at root's group, which the test below rejects, so a lookup that found no group cannot
    // lead to a switch.
    gid_t gid = 0;
    char *name = nullptr, *home = nullptr;
    int ok = 0;
    if (user2uid(user, &uid, &gid, &name, &home) && uid != 0 && gid != 0) {
        int can = plus;
        // Without "+" and with no display open there is nothing to test against, so can stays 0
        // and the user is not switched.
        if (!plus && dpy) can = try_user_and_display(uid, gid, DisplayString(dpy));
        if (can && switch_user_env(uid, gid, name, home, fb_mode)) {
            started_as_root = 2;
            ok = 1;
        }
    }
    free(name);
    free(home);
    return ok;
#endif
}

// Accepts ":12" and ":12.0", both as 12, and gives -1 for "tty1", ":x" or ":0abc". The limit is
// tested after each digit, long before n could overflow.
int login_display_number(const char *field) {
    if (!field || field[0] != ':' || !isdigit((unsigned char)field[1])) return -1;
    const char *p = field + 1;
    long n = 0;
    while (isdigit((unsigned char)*p)) {
        n = n * 10 + (*p - '0');
        if (n > 100000) return -1;
        p++;
    }
    if (*p && *p != '.') return -1;
    return (int)n;
}

// Returns a comma-separated string the caller frees, empty when nobody is logged in. with_display
// gives entries such as "alice:0"; without it they read "alice:DPY", a placeholder for callers
// that bring their own displays, and a user logged in twice appears once.
char *get_login_list(int with_display) {
    std::vector<std::string> entries;
    std::vector<int> seen_dpy;
    setutxent();
    struct utmpx *u;
    // The size is tested first, so reading stops at 200 entries however long the login records
    // are.
    while (entries.size() < 200 && (u = getutxent())) {
        if (u->ut_type != USER_PROCESS) continue;
        // Login record fields have no terminator when they are full, so strnlen bounds the copy by
        // the field's size.
        std::string name(u->ut_user, strnlen(u->ut_user, sizeof(u->ut_user)));
        size_t b = name.find_first_not_of(' ');
        name = b == std::string::npos ? "" : name.substr(b);
        // A comma inside a name would split the entry when the result is taken apart again.
        if (name.empty() || name.find(',') != std::string::npos) continue;
        if (with_display) {
            std::string line(u->ut_line, strnlen(u->ut_line, sizeof(u->ut_line)));
            std::string host(u->ut_host, strnlen(u->ut_host, sizeof(u->ut_host)));
            std::string id(u->ut_id, strnlen(u->ut_id, sizeof(u->ut_id)));
            int n = -1;
            // Which field holds the display differs between the programs that write these records,
            // so three are tried and the first that parses wins.
            for (const std::string *f : {&line, &host, &id}) {
                n = login_display_number(f->c_str());
                if (n >= 0) break;
            }
            if (n < 0 || n >= 1000) continue;
            // The first login found on a display claims it; later records with the same number are
            // dropped.
            if (std::find(seen_dpy.begin(), seen_dpy.end(), n) != seen_dpy.end()) continue;
            seen_dpy.push_back(n);
            entries.push_back(name + ":" + std::to_string(n));
        } else {
            std::string e = name + ":DPY";
            if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(e);
        }
    }
    endutxent();
    std::string out;
    for (const std::string &e : entries) {
        if (!out.empty()) out += ",";
        out += e;
    }
    return strdup(out.c_str());
}

int lurk_display_range(const char *item, int *lo, int *hi) {
    *lo = 0;
    *hi = -1;
    // Before this point the range was set to 0 and -1, so a caller that ignores the result loops
    // over nothing when the item is bad.
    int n, m;
    char dash, extra;
    // The trailing %c shows up leftover text. ":5-8" fills three fields and gives 5 to 8; ":5"
    // fills one in the second form and gives 5 to 5; ":5-" or ":5-8x" fits neither and is refused.
    if (sscanf(item, ":%d%c%d%c", &n, &dash, &m, &extra) == 3 && dash == '-') {
        if (n < 0 || n > m || m > 10000) return 0;
    } else if (sscanf(item, ":%d%c", &n, &extra) == 1) {
        if (n < 0 || n > 10000) return 0;
        m = n;
    } else {
        return 0;
    }
    *lo = n;
    *hi = m;
    return 1;
}

#ifndef TAMREL_ALT
// One pass of lurk=: 1 when it switched.
static int lurk_once(char **list) {
    // list is what followed "lurk=". A first item starting with a colon is a display range and the
    // rest are names; otherwise the items are names, and an empty list admits whoever is logged
    // in.
    int have_list = list[0] != nullptr;
    int ranged = have_list && list[0][0] == ':';
    int lo = 0, hi = -1;
    if (ranged) lurk_display_range(list[0], &lo, &hi);
    char *logins = get_login_list(ranged ? 0 : 1);
    std::vector<std::string> cands;
    char **entries = user_list(logins);
    free(logins);
    for (char **e = entries; *e; e++) cands.push_back(*e);
    free_list(entries);
    if (ranged) {
        // With a range, the named users are tried even if they have no login record, since the
        // displays come from the range and not from the records.
        for (char **p = list + 1; *p; p++) {
            std::string e = std::string(*p) + ":DPY";
            if (std::find(cands.begin(), cands.end(), e) == cands.end()) cands.push_back(e);
        }
    }
    for (const std::string &cand : cands) {
        size_t colon = cand.rfind(':');
        std::string name = cand.substr(0, colon), dpart = cand.substr(colon);
        // The range item sits in the same list, so a name that starts with a colon is turned away
        // before the list check.
        if (have_list && (name.empty() || name[0] == ':' || !in_list(name.c_str(), list))) continue;
        uid_t uid;
        gid_t gid = 0;
        char *uname = nullptr, *home = nullptr;
        if (!user2uid(name.data(), &uid, &gid, &uname, &home) || uid == 0 || gid == 0) {
            free(uname);
            free(home);
            continue;
        }
        std::vector<std::string> displays;
        if (ranged) {
            for (int d = lo; d <= hi; d++) displays.push_back(":" + std::to_string(d));
        } else {
            displays.push_back(dpart);
        }
        int switched = 0;
        // The first display the user can open decides: the loop ends there whether or not the
        // switch then works. DISPLAY is set so that later code opens that same display.
        for (std::string &d : displays) {
            if (!try_user_and_display(uid, gid, d.data())) continue;
            if (switch_user_env(uid, gid, uname, home, 0)) {
                rfbLog("lurk: now user: %s @ %s\n", name.c_str(), d.c_str());
                started_as_root = 2;
                set_env("DISPLAY", d.c_str());
                switched = 1;
            } else {
                set_env("DISPLAY", d.c_str());
            }
            break;
        }
        free(uname);
        free(home);
        if (switched) return 1;
    }
    return 0;
}
#endif

void lurk_loop(char *str) {
    if (!str || !begins(str, "lurk=")) exit(1);
    rfbLog("lurking for logins using: '%s'\n", str);
    // A copy, as user_list cuts up its input and str still belongs to the caller.
    std::string rest = strchr(str, '=') + 1;
    char **list = user_list(rest.data());
    while (true) {
#ifndef TAMREL_ALT
        // The function returns after a successful switch and in no other case; a shutdown request
        // or a wrong argument ends the process. Passes without a match are three seconds apart.
        if (lurk_once(list)) break;
#endif
        if (shut_down) clean_up_exit(0);
        sleep(3);
    }
    free_list(list);
}

int check_switched_user(void) {
    // Meant to be called again and again: the statics hold the time of the last try and a pending
    // background repaint. Returns 1 just on the call in which the switch happened. Nothing is done
    // while a login panel is up.
    static time_t last_try = 0;
    static double switched_at = 0.0;
    static int refresh_pending = 0;
    if (unixpw_in_progress) return 0;
    int just = 0;
    // These forms name whom a login or a certificate may become: they
    // switch after that login (unixpw_accept, do_run_cmd), never here.
    bool after_login = users_list && (begins(users_list, "unixpw=") || begins(users_list, "sslpeer="));
    if (started_as_root == 1 && users_list && !after_login) {
        // Without root there is nobody to switch to, so the state is marked finished and the user
        // list is not looked at again.
        if (getuid() != 0 && geteuid() != 0) {
            rfbLog("try_to_switch_users: not root\n");
            started_as_root = 2;
            just = 1;
        } else if (time(nullptr) - last_try > 2) {
            last_try = time(nullptr);
            // The commas in a "guess=" value separate its names, so it goes to switch_user in one
            // piece; other values are split and tried in order until one works.
            if (begins(users_list, "guess=")) {
                std::string v = users_list;
                if (switch_user(v.data(), 1)) just = 1;
            } else {
                std::string copy = users_list;
                char **items = user_list(copy.data());
                for (char **p = items; *p; p++) {
                    if (switch_user(*p, 1)) {
                        rfbLog("try_to_switch_users: now %s\n", *p);
                        just = 1;
                        break;
                    }
                }
                free_list(items);
            }
            if (just) started_as_root = 2;
        }
    }
    if (just) {
        switched_at = dnow();
        refresh_pending = 1;
    }
    if (!refresh_pending) return just;
    double since = dnow() - switched_at;
    // The desktop may take a while to start for the new user, so a repaint waits up to 15 seconds
    // for guess_desktop to stop answering "root". A "root:" background does not depend on the
    // desktop and waits two seconds. The return value is handed back in the meantime, so the
    // caller is not held up.
    if (since < 15.0) {
        if (solid_str && begins(solid_str, "root:")) {
            if (since <= 2.0) return just;
        } else {
            char *dt = guess_desktop();
            int still_root = dt && !strcmp(dt, "root");
            if (still_root) return just;
            sleep(1);
        }
    }
    refresh_pending = 0;
    if (use_solid_bg && client_count > 0) solid_bg(0);
    return just;
}

void path_lookup(const char *prog) {
    static const char extra[] =
        "/usr/X11R6/bin:/usr/bin/X11:/usr/openwin/bin:/usr/dt/bin:/opt/kde4/bin:/opt/kde3/bin:/opt/gnome/bin:"
        "/usr/bin:/bin:/usr/sfw/bin:/usr/local/bin";
    // PATH comes first, then the usual places for X programs. The function just warns: the caller
    // goes on whether or not the program is found.
    std::string dirs = getenv("PATH") ? std::string(getenv("PATH")) + ":" + extra : extra;
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        std::string d = dirs.substr(pos, end - pos);
        pos = end + 1;
        if (d.empty()) continue;
        struct stat sb;
        if (stat((d + "/" + prog).c_str(), &sb) == 0) return;
    }
    fprintf(stderr, "\n");
    fprintf(stderr, "The program \"%s\" could not be found in PATH and standard locations.\n", prog);
    fprintf(stderr, "You probably need to install a package that provides the \"%s\" program.\n", prog);
    fprintf(stderr, "Without it FINDCREATEDISPLAY mode may not be able to create an X display.\n");
    fprintf(stderr, "\n");
}

void do_chvt(int vt) {
    // The & lets system return at once instead of waiting for chvt, and the sleep gives the
    // console time to change before the display is opened. Callers check the range of vt.
    char cmd[64];
    snprintf(cmd, sizeof(cmd), "chvt %d >/dev/null 2>/dev/null &", vt);
    rfbLog("running: %s\n", cmd);
    close_exec_fds();
    if (system(cmd) != 0) { /* the console may not exist: nothing to undo */ }
    sleep(2);
}

// Runs as a signal handler, so it keeps to write and _exit, which may be called there; rfbLog or
// stdio could deadlock on a lock the interrupted code holds.
extern "C" void vnc_redirect_timeout(int) {
    static const char msg[] = "timeout: no clients connected.\n";
    (void)!write(2, msg, sizeof(msg) - 1);
    _exit(0);
}



// "unixpw=" alone, or name in the list after it.
static int listed_after_eq(const char *value, const char *name) {
    // "unixpw=" and a value with no "=" admit everyone; "unixpw=alice,bob" admits those two names.
    const char *eq = strchr(value, '=');
    if (!eq || !eq[1]) return 1;
    std::string list = eq + 1;
    char **items = user_list(list.data());
    int hit = in_list(name, items);
    free_list(items);
    return hit;
}

// Overwrites the text before freeing it, so that it does not linger in the heap. The pointer is
// taken by reference and set to null, which makes a second call harmless.
static void free_secret_text(char *&s) {
    if (!s) return;
    strzero(s);
    free(s);
    s = nullptr;
}

// ===========================================================================
// Running the display command for the waiting viewer.

int parse_display_reply(const std::string &out, int search, std::string *display, int *vt, int *xpid,
                        std::string *auth_path, std::string *raw) {
    *vt = *xpid = 0;
    display->clear();
    auth_path->clear();
    raw->clear();
    // Splits a reply such as "DISPLAY=:0,VT=7" followed by "XAUTHORITY=/home/a/.Xauthority" into
    // display ":0", vt 7 and the path. With search set, text ahead of "DISPLAY=" is skipped;
    // otherwise the reply must begin with it.
    size_t at = search ? out.find("DISPLAY=") : 0;
    std::string first, rest;
    if (at == std::string::npos) {
        first = out.substr(0, out.find('\n'));
    } else {
        size_t nl = out.find('\n', at);
        first = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
        if (first.size() > 1024) first.resize(1024);
        if (nl != std::string::npos) rest = out.substr(nl + 1);
    }
    // On a bad reply the offending first line is put in display, so the caller can log it, and 0
    // is returned.
    if (first.rfind("DISPLAY=", 0) != 0) {
        *display = first.substr(0, first.find_first_of("\r\n"));
        return 0;
    }
    std::string d;
    for (char c : first.substr(8)) {
        if (c != '\r' && c != '\n') d += c;
    }
    // ",VT=" is looked for first and ",XPID=" just when there is none, so a reply fills at most
    // one of the two. The offsets 4 and 6 step over these markers, and the display name is cut in
    // front of them.
    size_t comma = d.find(",VT=");
    if (comma != std::string::npos) {
        *vt = atoi(d.c_str() + comma + 4);
        d.resize(comma);
    } else if ((comma = d.find(",XPID=")) != std::string::npos) {
        *xpid = atoi(d.c_str() + comma + 6);
        d.resize(comma);
    }
    *display = d;
    std::string auth;
    // A terminal turns each newline into a carriage return and newline; this undoes it. Other
    // carriage returns stay, as raw authority data may contain them.
    for (size_t i = 0; i < rest.size(); i++) {
        if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') continue;
        auth += rest[i];
    }
    // What follows the first line is either a path after the 11 characters "XAUTHORITY=" or raw
    // authority bytes; at most one of the two outputs is filled.
    if (auth.rfind("XAUTHORITY=", 0) == 0) {
        *auth_path = auth.substr(11, auth.find('\n') == std::string::npos ? std::string::npos : auth.find('\n') - 11);
    } else if (!auth.empty()) {
        *raw = auth;
    }
    return 1;
}

// The console of an X server: its first descriptor from 3 to 10 on /dev/ttyN.
static int vt_of_pid(int pid) {
    for (int fd = 3; fd <= 10; fd++) {
        char path[64], link[256];
        snprintf(path, sizeof(path), "/proc/%d/fd/%d", pid, fd);
        ssize_t n = readlink(path, link, sizeof(link) - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        // "/dev/tty" is 8 characters, so "/dev/tty7" gives 7. "/dev/ttyS0" and plain "/dev/tty"
        // give 0 from atoi and the search goes on. The result 0 means that no console was found.
        if (!strncmp(link, "/dev/tty", 8) && atoi(link + 8) > 0) return atoi(link + 8);
    }
    return 0;
}

// started tells a command that could not be launched from one that printed nothing, as both return
// an empty string. status holds what pclose returned and is set just when the command was started.
static std::string run_shell_output(const std::string &cmd, int *status, bool *started) {
    close_exec_fds();
    *started = false;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "";
    *started = true;
    std::string out;
    char buf[4096];
    size_t n;
    // Read to the end: a command with more to say than is kept would block
    // on its full pipe while pclose waited for it.
    const size_t keep = 1024 + 16384;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        // At most 17408 bytes are kept. Once that is reached the rest is read and dropped, and the
        // size test also keeps the subtraction from going below zero.
        if (out.size() < keep) out.append(buf, std::min(n, keep - out.size()));
    }
    *status = pclose(p);
    return out;
}

// Tells a viewer at the login panel first, as the connection goes away with the process.
static void no_display(const char *cmd) {
    rfbLog("wait_for_client: cmd failed: %s\n", cmd);
    if (unixpw) unixpw_msg("No DISPLAY found.", 3);
    clean_up_exit(1);
}

static void replace_text(char *&var, const char *value);

// Writes a built-in script into the private temporary file.
static bool write_script(const std::string &file, const char *script) {
    // Opened without O_CREAT: the file must be the one mkstemp made earlier, and O_NOFOLLOW
    // refuses a symbolic link put in its place.
    int fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW);
    if (fd < 0) return false;
    // Readable by others because the command that runs the script may run as the logged-in user
    // while the file belongs to the server's user.
    fchmod(fd, 0644);
    size_t len = script ? strlen(script) : 0;
    bool ok = len == 0 || write(fd, script, len) == (ssize_t)len;
    close(fd);
    return ok;
}

// Runs the display command and leaves its answer in use_dpy, auth_file or the xauth_raw data, then
// switches user. Returns 0 just when the viewer's certificate names no permitted account; a
// missing display or a bad reply ends the process. users_list_save is the "unixpw=" list that
// wait_for_client set aside, or null. db turns on extra output.
int do_run_cmd(char *cmd, char *users_list_save, int db) {
    if (getenv("DEBUG_RUN_CMD")) db = 1;

    // A viewer's certificate may name the account whose display is wanted.
    std::string peer;
    if (users_list && !strncmp(users_list, "sslpeer=", 8)) {
        peer = sslpeer_user(certret_str, getenv("TAMREL_SSLPEER_CN") != nullptr);
        if (peer.empty()) return 0;
        rfbLog("sslpeer unix username extracted from x509 cert: %s\n", peer.c_str());
        if (!sslpeer_allowed(users_list, peer)) {
            rfbLog("sslpeer cannot determine user: %s\n", peer.c_str());
            return 0;
        }
    }

    run_user_command((char *)"", latest_client, "env", nullptr, 0, nullptr);
    set_env("TAMREL_PROG", program_name ? program_name : "tamrel");

    const bool greeter = unixpw && unixpw_system_greeter_active == 2;
    const char *opts = unixpw && keep_unixpw_opts && *keep_unixpw_opts && !getenv("TAMREL_NO_UNIXPW_OPTS")
                           ? keep_unixpw_opts
                           : nullptr;
    bool builtin = !strcmp(cmd, "FINDDISPLAY") || !strncmp(cmd, "FINDCREATEDISPLAY", 17);
    // The first 17 characters are compared because "FINDCREATEDISPLAY" may be followed by a dash
    // and a list of what to create.
    bool creates = !strncmp(cmd, "FINDCREATEDISPLAY", 17);
    std::string find_cmd = cmd, file, create_cmd;
    // The certificate's account goes before the name typed at the login panel.
    std::string cmd_user = !peer.empty() ? peer : keep_unixpw_user ? keep_unixpw_user : "";
    if (builtin) {
        char tmpl[] = "/tmp/tamrel-find_display.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) {
            rfbLog("wait_for_client: open failed: %s\n", tmpl);
            rfbLogPerror("mkstemp");
            clean_up_exit(1);
        }
        fchmod(fd, 0644);
        // This setting makes the find step fail on purpose, which sends a creating command on to
        // its second step.
        const char *script = getenv("TAMREL_FINDDISPLAY_ALWAYS_FAILS") ? "#!/bin/sh\necho _FAIL_\nexit 1\n"
                                                                        : find_display_script();
        if (script && write(fd, script, strlen(script)) < 0) rfbLogPerror("write");
        close(fd);
        file = tmpl;

        create_login_opts lo = login_create_opts(opts);
        if (creates) {
            const char *dash = strchr(cmd, '-');
            std::string list = dash ? dash + 1 : "";
            // The command is built now but names the same temporary file. When the find step
            // fails, write_script puts the create script into that file, and create_cmd then runs
            // it.
            create_cmd = create_display_command(cmd_user, file, list, lo);
            if (db) fprintf(stderr, "create_cmd: %s\n", create_cmd.c_str());
            for (const char *prog : {"Xvfb", "Xvnc", "Torvak"}) {
                if (create_cmd.find(prog) != std::string::npos) path_lookup(prog);
            }
        }
        const char *skip = getenv("TAMREL_SKIP_DISPLAY");
        std::string s = skip ? skip : "";
        // A display-skipping option typed with the login wins over the environment variable.
        std::string nd = login_skip_display(opts);
        if (!nd.empty()) {
            s = nd;
            if (!quiet) rfbLog("set TAMREL_SKIP_DISPLAY: %s\n", s.c_str());
        }
        if (greeter) {
            if (!keep_unixpw_user || !getpwnam(keep_unixpw_user)) {
                rfbLog("unixpw_system_greeter: no such user: %s\n", keep_unixpw_user ? keep_unixpw_user : "");
                unlink(file.c_str());
                clean_up_exit(1);
            }
            // The greeter is to get a new display, so existing ones are ruled out.
            s = "all";
        }
        std::string tag = getenv("FD_TAG") ? getenv("FD_TAG") : "";
        // The other way round from the skip option: FD_TAG from the environment stays in force and
        // the login's tag fills in when it is empty.
        if (tag.empty() && !lo.tag.empty()) {
            tag = lo.tag;
            rfbLog("set FD_TAG: %s\n", tag.c_str());
        }
        find_cmd = find_display_command(s, tag, file);
    }
    rfbLog("wait_for_client: running: %s\n", find_cmd.c_str());

    std::string out;
    int ok = 0;
    bool created = false;
    // A command run as another user may name a file only that user could
    // read: a root server takes raw authority data from it, never a path.
    bool as_other_user = false;
    // The process ends in here, so the unlink after the commands would not be reached; the script
    // is removed first.
    auto fail_removing = [&](const std::string &what, const char *perror_of) {
        rfbLog("wait_for_client: %s\n", what.c_str());
        if (perror_of) rfbLogPerror(perror_of);
        if (!file.empty()) unlink(file.c_str());
        if (unixpw) unixpw_msg("No DISPLAY found.", 3);
        clean_up_exit(1);
    };
    // There are two ways to run the command. In this branch no typed password is needed: the
    // server runs it directly, or as root through su for the certificate's or login's account. The
    // other branch proves the typed name and password again and runs the command as that user.
    if (!unixpw || unixpw_nis) {
        const char *run_as = !peer.empty() ? peer.c_str() : unixpw_nis ? keep_unixpw_user : nullptr;
        auto run_one = [&](const std::string &c, int *status) {
            std::string run = c;
            if (run_as && getuid() == 0) {
                // The command line below wraps the name in single quotes and the command in double
                // quotes, so one that contains its own kind of quote would end the quoting early;
                // such a request fails as if no display were found.
                if (strchr(run_as, '\'') || strchr(c.c_str(), '"')) no_display(cmd);
                run = std::string("su - '") + run_as + "' -c \"" + c + "\"";
                as_other_user = true;
            }
            bool started;
            std::string o = run_shell_output(run, status, &started);
            if (!started) fail_removing("cmd failed: " + run, "popen");
            if (o.empty()) fail_removing("read failed: " + run, nullptr);
            return o;
        };
        int status = 0;
        out = run_one(find_cmd, &status);
        ok = status == 0;
        // The find step is judged by its exit status. After the create step ok is set without
        // looking at the status, and the reply's form decides further down.
        if (!ok && creates) {
            rfbLog("wait_for_client: find display cmd failed.\n");
            if (!write_script(file, create_display_script())) fail_removing("open failed: " + file, "fopen");
            rfbLog("wait_for_client: FINDCREATEDISPLAY cmd: %s\n", create_cmd.c_str());
            out = run_one(create_cmd, &status);
            ok = 1;
        }
    } else if (keep_unixpw_user && keep_unixpw_pass) {
        // One byte more than the 18000 offered, so the text stays terminated when the output fills
        // the buffer.
        std::vector<char> buf(18001, '\0');
        std::string user = keep_unixpw_user, pass = keep_unixpw_pass;
        // Uses the configured checking command when there is one and su otherwise. n goes in as
        // the room available and comes back as the bytes received; a negative count is taken as
        // nothing.
        auto run_as_login = [&](const std::string &c, int nodisp) {
            int n = 18000;
            std::string text = c;
            int r = unixpw_cmd && *unixpw_cmd ? unixpw_cmd_run(user.data(), pass.data(), text.data(), buf.data(), &n)
                                              : su_verify(user.data(), pass.data(), text.data(), buf.data(), &n, nodisp);
            out.assign(buf.data(), (size_t)std::max(n, 0));
            as_other_user = getuid() == 0 || geteuid() == 0;
            return r;
        };
        if (greeter) {
            rfbLog("unixpw_system_greeter: forcing find display failure.\n");
        } else {
            ok = run_as_login(find_cmd, builtin ? 1 : 0);
        }
        if (!ok && creates) {
            rfbLog("wait_for_client: find display cmd failed.\n");
            if (!write_script(file, create_display_script())) fail_removing("open failed: " + file, "fopen");
            rfbLog("wait_for_client: FINDCREATEDISPLAY cmd: %s\n", create_cmd.c_str());
            // A root server without a checking command runs the create script itself, with the
            // login's name already built into create_cmd. In the other cases the command runs as
            // the logged-in user, except that the greeter has no password check to go through.
            if ((unixpw_cmd && *unixpw_cmd) || (getuid() != 0 && !greeter)) {
                ok = run_as_login(create_cmd, 1);
            } else {
                if (greeter) {
                    rfbLog("unixpw_system_greeter: not trying su_verify() to run\n");
                    rfbLog("unixpw_system_greeter: create display command.\n");
                }
                rfbLog("wait_for_client: running: %s\n", create_cmd.c_str());
                int status = 0;
                bool started;
                out = run_shell_output(create_cmd, &status, &started);
                ok = started && status == 0 && !out.empty();
                created = ok;
                // This output comes from a command run under the server's own rights, so an
                // XAUTHORITY path in it is accepted below.
                as_other_user = false;
            }
        }
        // Wipes the local copy of the password; the global one is wiped near the end, after the
        // user switch.
        std::fill(pass.begin(), pass.end(), '\0');
    }
    // Neither command needs the script any longer, and the exits below would leave it behind.
    if (!file.empty()) unlink(file.c_str());
    if (!ok) {
        rfbLog("wait_for_client: find display cmd failed.\n");
        if (unixpw) no_display(cmd);
    }
    if (created && unixpw && !greeter && create_cmd.find("xdmcp") != std::string::npos && keep_unixpw_user) {
        // Keeps the login name for the XDMCP greeter on the new display; keep_unixpw_user itself
        // is wiped before this function returns.
        replace_text(xdmcp_insert, keep_unixpw_user);
    }
    std::string display, auth_path, raw;
    int vt = 0, xpid = 0;
    // Through su or the checking command the reply may follow other output.
    int search = unixpw && !unixpw_nis;
    if (!parse_display_reply(out, search, &display, &vt, &xpid, &auth_path, &raw)) {
        rfbLog("wait_for_client: bad reply '%s'\n", display.c_str());
        if (unixpw) unixpw_msg("No DISPLAY found.", 3);
        clean_up_exit(1);
    }
    if (vt >= 7 && vt <= 15) do_chvt(vt);
    if (xpid > 0) {
        int t = vt_of_pid(xpid);
        if (t >= 7 && t <= 12) do_chvt(t);
    }
    free(use_dpy);
    use_dpy = strdup(display.c_str());
    if (!auth_path.empty()) {
        if (as_other_user) {
            rfbLog("wait_for_client: ignoring XAUTHORITY path from a command run as %s\n",
                   keep_unixpw_user ? keep_unixpw_user : "another user");
        } else {
            free(auth_file);
            auth_file = strdup(auth_path.c_str());
        }
    } else if (!raw.empty()) {
        // Copied by length, as authority data may contain zero bytes and is no C string.
        free(xauth_raw_data);
        xauth_raw_data = (char *)malloc(raw.size());
        memcpy(xauth_raw_data, raw.data(), raw.size());
        xauth_raw_len = (int)raw.size();
    }
    if (db) fprintf(stderr, "do_run_cmd: DISPLAY=%s\n", use_dpy);

    if (greeter && keep_unixpw_user) {
        rfbLog("unixpw_system_greeter: not trying switch to user '%s'\n", keep_unixpw_user);
    } else if (!peer.empty()) {
        // The "+" skips the display test: the display was just found or created for this account.
        std::string plus = "+" + peer;
        if (switch_user(plus.data(), 0)) {
            rfbLog("sslpeer switched to user: %s\n", peer.c_str());
        } else {
            rfbLog("sslpeer failed to switch to user: %s\n", peer.c_str());
        }
    } else if (users_list_save && keep_unixpw_user) {
        // Puts the list back before it is used. The name must be on it, or the list be empty, for
        // the switch to happen; otherwise the server goes on under its present user.
        free(users_list);
        users_list = strdup(users_list_save);
        const char *name = keep_unixpw_user;
        if (listed_after_eq(users_list_save, name)) {
            std::string plus = std::string("+") + name;
            if (switch_user(plus.data(), 0)) {
                rfbLog("unixpw_accept switched to user: %s (drc)\n", name);
            } else {
                rfbLog("unixpw_accept failed to switch to user: %s (drc)\n", name);
            }
        } else {
            rfbLog("unixpw_accept skipping switch to user: %s (drc)\n", name);
        }
    }
    if (unixpw) {
        // The switch above still reads the name, so wiping has to come after it.
        free_secret_text(keep_unixpw_user);
        free_secret_text(keep_unixpw_pass);
        keep_unixpw = 0;
        std::string msg = (created ? "Created DISPLAY " : "Using DISPLAY ") + display.substr(0, 31);
        unixpw_msg(msg.c_str(), 2);
    }
    return 1;
}

// ===========================================================================
// Waiting for a viewer on a WAIT: display.

int vnc_redirect = 0;
// The connected viewer's socket when it is to be relayed to another server, -1 while there is
// none. The SSL helper leaves its decrypted socket here as well.
int vnc_redirect_sock = -1;
// Static because initialize_screen is given its address and the image has to outlast the call that
// filled it.
static XImage ximage_struct;

// Frees the old text before copying, so value must not point into var.
static void replace_text(char *&var, const char *value) {
    free(var);
    var = value ? strdup(value) : nullptr;
}

int parse_wait_value(const char *value, int *w, int *h, std::string *rest) {
    *w = 640;
    *h = 480;
    // Returns 0 without the prefix, 1 for a value and 2 when it carries a size.
    // "WAIT:1024x768:cmd=FINDDISPLAY" gives 2, 1024 by 768 and "cmd=FINDDISPLAY". rest is left
    // alone when the result is 0.
    if (!value || strncmp(value, "WAIT:", 5) != 0) return 0;
    const char *after = value + 5;
    const char *colon = strchr(after, ':');
    int geom = 0;
    if (colon) {
        std::string g(after, (size_t)(colon - after));
        int gw, gh;
        char extra;
        // The %c catches text after the height, and zero or negative sizes are turned down; in
        // both cases the default of 640 by 480 stays.
        if (sscanf(g.c_str(), "%dx%d%c", &gw, &gh, &extra) == 2 && gw > 0 && gh > 0) {
            *w = gw;
            *h = gh;
            geom = 1;
        }
    } else {
        // Points at the colon of "WAIT:" itself, so a value without a second colon goes through
        // the same line below. There the colon is kept in front of a digit: "WAIT:0" and "WAIT::0"
        // both give ":0", a display name, while "WAIT:cmd=x" gives "cmd=x".
        colon = value + 4;
    }
    *rest = isdigit((unsigned char)colon[1]) ? std::string(colon) : std::string(colon + 1);
    return geom ? 2 : 1;
}

// Takes the text from "cmd=" on and returns the command. redirect becomes 1 when the display found
// is to be reached through its own VNC port, 2 when host and port are spelled out, and is
// otherwise left as it was. The -print and -run forms do their work here and end the process, as
// do a forbidden or malformed command.
std::string setup_cmd(const char *str, int *redirect, std::string *host, int *port, int db) {
    *host = "localhost";
    *port = 0;
    if (no_external_cmds || !cmd_ok("WAIT")) {
        rfbLog("wait_for_client external cmds not allowed: %s\n", use_dpy ? use_dpy : str);
        clean_up_exit(1);
    }
    std::string cmd = str + 4;  // after "cmd="
    if (cmd == "FINDDISPLAY-print" || cmd == "FINDCREATEDISPLAY-print") {
        const char *script = cmd == "FINDDISPLAY-print" ? find_display_script() : create_display_script();
        fprintf(stdout, "%s", script ? script : "");
        fflush(stdout);
        clean_up_exit(0);
    }
    if (cmd == "FINDDISPLAY-run") {
        char tmpl[] = "/tmp/fd.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) {
            rfbLogPerror("mkstemp");
            clean_up_exit(1);
        }
        const char *script = find_display_script();
        if (script && write(fd, script, strlen(script)) < 0) rfbLogPerror("write");
        close(fd);
        set_env("FINDDISPLAY_run", "1");
        std::string run = std::string("/bin/sh ") + tmpl + " -n";
        close_exec_fds();
        int rc = system(run.c_str());
        // If the search failed, a root server that was asked to find authority data tries once
        // more with FD_XDM set, unless the variable was there already.
        if (rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) != 0 && got_findauth && !getenv("FD_XDM") &&
            (getuid() == 0 || geteuid() == 0)) {
            set_env("FD_XDM", "1");
            if (system(run.c_str()) != 0) { /* the report is all there is */ }
        }
        unlink(tmpl);
        clean_up_exit(0);
    }
    if (db) fprintf(stderr, "cmd: %s\n", cmd.c_str());
    if ((cmd.find("FINDCREATEDISPLAY") != std::string::npos || cmd.find("FINDDISPLAY") != std::string::npos) &&
        (cmd.find("Xvnc.redirect") != std::string::npos || cmd.find("X.redirect") != std::string::npos)) {
        *redirect = 1;
    }
    if (cmd.rfind("FINDDISPLAY-vnc_redirect", 0) == 0) {
        // Keeps the command below 256 characters, so the host name read by %255s fits into h.
        if (cmd.size() >= 256) {
            rfbLog("wait_for_client string too long: %s\n", str);
            clean_up_exit(1);
        }
        int p;
        char h[256], extra;
        const char *v = cmd.c_str() + strlen("FINDDISPLAY-vnc_redirect");
        // "=5901" sets the port and leaves the host at localhost; "=somehost 1" sets both. The
        // extra %c makes trailing text fail both forms.
        if (sscanf(v, "=%d%c", &p, &extra) == 1) {
            *port = p;
        } else if (sscanf(v, "=%255s %d%c", h, &p, &extra) == 2 && strlen(h) < 100) {
            *host = h;
            *port = p;
        } else {
            // A host of 100 characters or more is refused too.
            rfbLog("wait_for_client bad string: %s\n", str);
            clean_up_exit(1);
        }
        *redirect = 2;
        rfbLog("wait_for_client: vnc_redirect: %s:%d\n", host->c_str(), *port);
    }
    return cmd;
}

// Builds the blank picture that stands in for a display during the wait and sets the screen size
// globals to it. At 640 by 480 and 32 bits a line is 2560 bytes and the picture 1228800. The
// previous picture is freed, so ximage_struct must be filled again before it is used, as is done
// here.
static void make_placeholder(int w, int h, int bits) {
    // As the image below describes it: bits x width / 8 bytes per line
    // (12 bits per pixel is a byte and a half, not one).
    size_t size = (size_t)std::max(bits * w / 8, 1) * (size_t)h;
    free(fake_fb);
    fake_fb = (char *)calloc(size ? size : 1, 1);
    memset(&ximage_struct, 0, sizeof(ximage_struct));
    XImage &x = ximage_struct;
    x.width = w;
    x.height = h;
    x.format = ZPixmap;
    x.data = fake_fb;
    x.byte_order = LSBFirst;
    x.bitmap_unit = -1;
    x.bits_per_pixel = bits;
    x.bytes_per_line = bits * w / 8;
    if (bits >= 24) {
        x.depth = 24;
        x.red_mask = 0xff0000;
        x.green_mask = 0x00ff00;
        x.blue_mask = 0x0000ff;
    } else if (bits >= 16) {
        x.depth = 16;
        x.red_mask = 0x3f;
        x.green_mask = 0x7c0;
        x.blue_mask = 0xf800;
    } else if (bits >= 2) {
        x.depth = 8;
        x.red_mask = 0x07;
        x.green_mask = 0x38;
        x.blue_mask = 0xc0;
    } else {
        x.depth = 1;
        x.red_mask = x.green_mask = x.blue_mask = 1;
    }
    dpy_x = wdpy_x = w;
    dpy_y = wdpy_y = h;
    off_x = off_y = 0;
}

// The client is not held once the iterator is released and may go away under -threads, so the
// callers here just test the result for null.
static rfbClientPtr first_client(void) {
    if (!screen) return nullptr;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    rfbClientPtr cl = rfbClientIteratorNext(it);
    rfbReleaseClientIterator(it);
    return cl;
}

// One step of waiting. Without threads it lets the library handle network events, with
// unixpw_in_rfbPE set for just that time; with threads another loop does so and this sleeps 10 ms.
// A fatal signal noted earlier is dealt with here, outside the signal handler.
static void wait_pump(void) {
    if (pending_fatal_signal) run_pending_fatal_signal();
    if (use_threads) {
        usleep(10 * 1000);
        return;
    }
    unixpw_in_rfbPE = 1;
    rfbPE(-1);
    unixpw_in_rfbPE = 0;
}

static void check_wait_timeout(time_t start) {
    // A limit of 0 means no limit. Running out of time sets shut_down and so leaves by the same
    // exit as a requested shutdown.
    if (first_conn_timeout > 0 && time(nullptr) - start > first_conn_timeout) {
        rfbLog("no client connect after %d seconds.\n", first_conn_timeout);
        shut_down = 1;
    }
    if (shut_down) clean_up_exit(shut_down_status);
}

// A viewer that logs in is held back by the library until its panel can be served. With unixpw on
// and no panel running, the server ends here instead of letting a viewer in without a login.
static void release_login_hold(const char *msg) {
    // A VeNCrypt Plain login may have ended already: accepted, no panel.
    if (unixpw && !unixpw_in_progress && !vencrypt_enable_plain_login) {
        rfbLog("unixpw but no unixpw_in_progress\n");
        clean_up_exit(1);
    }
    if (unixpw_client && unixpw_client->onHold) {
        rfbLog("%s", msg);
        unixpw_client->onHold = FALSE;
    }
}

// One reverse connection from -connect during the wait; 1 when it was made.
static int wait_connect(void) {
    if (!client_connect || !*client_connect) return 0;
    std::string c = client_connect;
    if (inetd) {
        rfbLog("wait_for_client: -connect disallowed in inetd mode: %s\n", c.c_str());
    } else if (first_client()) {
        rfbLog("wait_for_client: -connect disallowed: client exists: %s\n", c.c_str());
    } else if (c.find('=') != std::string::npos) {
        rfbLog("wait_for_client: invalid -connect string: %s\n", c.c_str());
    } else {
        size_t comma = c.find(',');
        if (comma != std::string::npos) {
            rfbLog("wait_for_client: only using first connect host in: %s\n", c.c_str());
            // For "a,b" the connection goes to a and "b" is put back in client_connect. In the
            // refused cases above the whole string is dropped by the last lines.
            replace_text(client_connect, c.substr(comma + 1).c_str());
            c.resize(comma);
        } else {
            replace_text(client_connect, nullptr);
        }
        rfbLog("wait_for_client: reverse_connect(%s)\n", c.c_str());
        reverse_connect(c.data());
        return 1;
    }
    replace_text(client_connect, nullptr);
    return 0;
}

// Encrypted viewers (and HTTPS fetches) come in through the SSL helper,
// not the library's listener.
static void wait_accept_ssl(void) {
    if (use_openssl && inetd) {
        check_openssl();
        return;
    }
    const bool plain_relay = enc_str && !strcmp(enc_str, "none");
    // The helper is polled for -ssl without stunnel, and for either of them when the encryption is
    // "none". In inetd mode the one connection was already handed over, so checking its helper is
    // enough.
    if ((use_openssl && !use_stunnel) || ((use_openssl || use_stunnel) && plain_relay)) {
        check_openssl();
        check_https();
    }
}

// Passes until a viewer is there.
static void wait_loop(time_t start) {
    // With -threads the library's own loop serves (and takes) the viewers:
    // the waits here only sleep.
    if (use_threads && !started_rfbRunEventLoop && screen) {
        // Set before the call so that a second loop is not started for the same screen.
        started_rfbRunEventLoop = 1;
        rfbRunEventLoop(screen, -1, TRUE);
    }
    // A negative limit is turned positive, which makes it count in check_wait_timeout; that
    // function ignores values below 1.
    if (first_conn_timeout < 0) first_conn_timeout = -first_conn_timeout;
    // The inetd connection is the viewer: under -ssl it goes through a helper.
    if (inetd && use_openssl) accept_openssl(OPENSSL_INETD, -1);
    const int reversed = wait_connect();
    for (int pass = 0;; pass++) {
        check_wait_timeout(start);
        // On the first pass the accept and the event step are skipped when a viewer is already
        // there or on its way: a reverse connection, the inetd connection or an early client.
        if (pass > 0 || !(reversed || inetd || first_client())) {
            wait_accept_ssl();
            wait_pump();
        }
        if (first_client()) {
            release_login_hold("taking unixpw_client off hold\n");
            // Up to ten short rounds let the viewer's login get going, and they end early when the
            // login is over or the viewer has left.
            for (int i = 0; i < 10; i++) {
                if (shut_down) clean_up_exit(shut_down_status);
                usleep(20 * 1000);
                if (!use_threads) wait_pump();
                if (unixpw && !unixpw_in_progress) break;
                if (!first_client()) break;
            }
        }
        // One more step before the last look, so a viewer that hung up in the meantime is not
        // reported as present.
        wait_pump();
        if (first_client()) {
            rfbLog("wait_for_client: got client\n");
            return;
        }
        usleep(100 * 1000);
    }
}

// Runs the login panel of the waiting viewer to its end.
static void wait_for_login(void) {
    // Returns when unixpw_in_progress drops, whether the login was accepted or refused; the caller
    // finds out which by looking for a kept name and a client.
    release_login_hold("taking unixpw_client off hold.\n");
    time_t last_mark = 0;
    while (true) {
        if (shut_down) clean_up_exit(shut_down_status);
        wait_pump();
        if (!unixpw_in_progress) {
            rfbLog("wait_for_client: unixpw finished.\n");
            return;
        }
        time_t now = time(nullptr);
        if (now - last_mark >= 5) {
            // Marks one pixel as changed every five seconds, which gives the library something to
            // send while nothing on the panel moves.
            mark_rect_as_modified(0, 0, 1, 1, 1);
            last_mark = now;
        }
        // 45 seconds without another try end the login. unixpw_deny is called from here and the
        // loop then sees the panel go.
        if (now > unixpw_last_try_time + 45) {
            rfbLog("unixpw_deny: timed out waiting for reply.\n");
            unixpw_deny();
        }
        usleep(20 * 1000);
    }
}

// The login options that concern the served screen, in the order a word is
// looked for; the "skip-" words never match.
static const char *const login_opt_words[] = {
    "skip-display", "skip-auth", "skip-shared", "scale", "scale_cursor", "sc", "solid", "so",
    "id", "clear_mods", "cm", "clear_keys", "ck", "repeat", "clear_all", "ca",
    "speeds", "sp", "readtimeout", "rd", "rotate", "ro", "geometry", "geom",
    "ge", "noncache", "nc", "nodisplay", "nd", "viewonly", "vo", "tag"};

void user_supplied_opts(const char *opts) {
    // Applies what the user typed after the name at login, such as "viewonly,scale=3/4", to the
    // server's settings. The whole step can be turned off with TAMREL_NO_UNIXPW_OPTS.
    if (!opts || getenv("TAMREL_NO_UNIXPW_OPTS")) return;
    std::string text = opts;
    char **items = user_list(text.data());
    for (char **p = items; *p; p++) {
        std::string it = *p;
        // The key must be followed directly by "=", so "sc=1" is matched by "sc" and not by
        // "scale". v is written just when a key matched.
        auto value_of = [&](std::initializer_list<const char *> keys, std::string *v) {
            for (const char *k : keys) {
                std::string key = std::string(k) + "=";
                if (it.rfind(key, 0) == 0) {
                    *v = it.substr(key.size());
                    return true;
                }
            }
            return false;
        };
        bool selected = false;
        for (const char *w : login_opt_words) {
            // Compares by prefix and merely decides whether the item is a known option. A known
            // word that no branch below handles, such as "geom=800x600" or "tag=x", is passed over
            // without a message; an unknown one is logged.
            if (strncmp(w, "skip-", 5) != 0 && it.rfind(w, 0) == 0) {
                selected = true;
                break;
            }
        }
        std::string v;
        if (!selected) {
            int a, b;
            // A bare fraction such as "3/4" is taken as a scale, without the option's name.
            if (isdigit((unsigned char)it[0]) && sscanf(it.c_str(), "%d/%d", &a, &b) == 2) {
                replace_text(scale_str, it.c_str());
            } else {
                rfbLog("skipping option: %s\n", it.c_str());
            }
        } else if (value_of({"scale"}, &v)) {
            replace_text(scale_str, v.c_str());
        } else if (value_of({"scale_cursor", "sc"}, &v)) {
            replace_text(scale_cursor_str, v.c_str());
        } else if (value_of({"rotate", "ro"}, &v)) {
            replace_text(rotating_str, v.c_str());
        } else if (it == "solid" || it == "so") {
            use_solid_bg = 1;
            // A colour the server was started with is kept; the default is used when there was
            // none.
            if (!solid_str) replace_text(solid_str, solid_default);
        } else if (value_of({"solid", "so"}, &v)) {
            use_solid_bg = 1;
            replace_text(solid_str, v == "R" ? "root:" : v.c_str());
        } else if (it == "viewonly" || it == "vo") {
            view_only = 1;
        } else if (value_of({"id"}, &v)) {
            unsigned long id;
            // "pick" would need someone at the display to click a window, so it is refused, and
            // text that is no number leaves the window unchanged.
            if (v != "pick" && scan_hexdec(v.c_str(), &id)) subwin = id;
        } else if (it == "clear_mods" || it == "cm") {
            clear_mods = 1;
        } else if (it == "clear_keys" || it == "ck") {
            clear_mods = 2;
        } else if (it == "clear_all" || it == "ca") {
            clear_mods = 3;
        } else if (it == "noncache" || it == "nc") {
            ncache = ncache0 = 0;
        } else if (value_of({"nc"}, &v)) {
            int n = abs(atoi(v.c_str()));
            // A login may lower the cache size but not raise it, and the sign is kept: with ncache
            // at -10, "nc=4" gives -4 and "nc=20" changes nothing.
            if (n < abs(ncache)) ncache = ncache < 0 ? -n : n;
        } else if (it == "repeat") {
            no_autorepeat = 0;
        } else if (value_of({"speeds", "sp"}, &v)) {
            // Commas separate the options themselves, so the speeds are typed with dashes:
            // "sp=100-50-10" becomes "100,50,10".
            std::replace(v.begin(), v.end(), '-', ',');
            replace_text(speeds_str, v.c_str());
        } else if (value_of({"readtimeout", "rd"}, &v)) {
            int n = atoi(v.c_str());
            // Seconds become the library's milliseconds; zero, negative or non-numeric text keeps
            // the present limit.
            if (n > 0) rfbMaxClientWait = n * 1000;
        }
    }
    free_list(items);
}

// Copies bytes both ways until the server side closes.
static void relay_fds(int viewer, int server) {
    // Returns when the server side closes, on a write or select error, or at shutdown. Both
    // descriptors stay open for the caller.
    char buf[8192];
    bool viewer_open = true;
    while (true) {
        fd_set fds;
        FD_ZERO(&fds);
        // After the viewer's end of file it is no longer watched, as select would report it ready
        // on every pass and the loop would spin.
        if (viewer_open) FD_SET(viewer, &fds);
        FD_SET(server, &fds);
        // Woken now and then: this loop never returns to the main loop, and
        // a fatal signal's clean-up (or SIGINT's orderly exit) must still run.
        if (pending_fatal_signal) run_pending_fatal_signal();
        if (shut_down) return;
        // Set anew on each pass because select on Linux changes the timeout it is given.
        struct timeval tv = {0, 100 * 1000};
        const int ready = select(std::max(viewer, server) + 1, &fds, nullptr, nullptr, &tv);
        if (ready == 0) continue;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int from : {server, viewer}) {
            if (!FD_ISSET(from, &fds)) continue;
            int to = from == server ? viewer : server;
            ssize_t n = read(from, buf, sizeof(buf));
            if (n <= 0) {
                if (from == server) return;
                // Closing just the sending half tells the server that no more input comes, while
                // its remaining output can still reach the viewer.
                shutdown(server, SHUT_WR);  // the viewer is done sending
                viewer_open = false;
                continue;
            }
            // write may take part of the buffer, so the loop goes on from where it stopped.
            for (ssize_t off = 0; off < n;) {
                ssize_t w = write(to, buf + off, (size_t)(n - off));
                if (w <= 0) return;
                off += w;
            }
        }
    }
}

// Waits for one connection on the RFB listening socket.
static int accept_one(int lsock) {
    // Returns the new socket, or -1 on an error or at shutdown. select wakes ten times a second so
    // that a pending fatal signal or a shutdown is noticed.
    while (true) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(lsock, &fds);
        if (pending_fatal_signal) run_pending_fatal_signal();
        struct timeval tv = {0, 100 * 1000};
        const int ready = select(lsock + 1, &fds, nullptr, nullptr, &tv);
        if (ready == 0 && !shut_down) continue;
        if (ready <= 0) {
            if (errno == EINTR && !shut_down) continue;
            return -1;
        }
        int s = accept(lsock, nullptr, nullptr);
        // A connection can disappear between select and accept; these errors mean there is nothing
        // to take yet, so the wait goes on.
        if (s >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return s;
    }
}

// cmd=HTTPONCE: the applet page is served for one HTTP connection (under
// -inetd, for the connection on standard input) and the server ends.
[[noreturn]] static void handle_one_http_request(void) {
    rfbLog("handle_one_http_request: begin.\n");
    if (!screen) clean_up_exit(1);
    // In inetd mode the child below connects to our own HTTP port, so a listener is needed even
    // though the browser's connection already exists. A free port from 5800 to 5860 is chosen for
    // it.
    if (inetd || screen->httpPort == 0) {
        // A listener the screen already opened would stay on its old port.
        if (screen->httpListenSock >= 0 || screen->httpListen6Sock >= 0) http_connections(0);
        int port = find_free_port(5800, 5860);
        if (!port) {
            rfbLog("handle_one_http_request: no http port.\n");
            clean_up_exit(1);
        }
        screen->httpPort = port;
    }
    // Only HTTP is served: the RFB port goes.
    for (int *fd : {&screen->listenSock, &screen->listen6Sock}) {
        if (*fd >= 0) {
            // Taken out of the library's watch set before closing, as its select would fail on a
            // closed descriptor.
            FD_CLR(*fd, &screen->allFds);
            close(*fd);
        }
        *fd = -1;
    }
    screen->port = 0;
    http_connections(1);
    pid_t child = -1;
    if (inetd) {
        int in = screen->inetdSock;
        if (in < 0) {
            rfbLog("handle_one_http_request: inetdSock not set up.\n");
            clean_up_exit(1);
        }
        // The child copies bytes between the inetd connection and the local HTTP port, so the
        // library serves the browser as it would a network connection.
        child = fork();
        if (child < 0) {
            rfbLog("handle_one_http_request: could not fork.\n");
            clean_up_exit(1);
        }
        if (child == 0) {
            char lo[] = "127.0.0.1";
            int sock = connect_tcp(lo, screen->httpPort);
            if (sock >= 0) relay_fds(in, sock);
            // Leaves without the clean-up that belongs to the parent.
            _exit(0);
        }
        // The parent serves HTTP only; the child holds the viewer's side.
        // The library must stop watching the closed socket: its select
        // would fail on it and serve nothing.
        FD_CLR(in, &screen->allFds);
        screen->inetdSock = -1;
        close(in);
    }
    bool seen = false;
    while (true) {
        // Ends when no HTTP socket is left at all, when the relaying child has finished, or,
        // without a child, when a connection was seen and is gone again.
        if (screen->httpListenSock < 0 && screen->httpListen6Sock < 0 && screen->httpSock < 0) break;
        rfbProcessEvents(screen, 10000);
        if (pending_fatal_signal) run_pending_fatal_signal();
        if (screen->httpSock >= 0) seen = true;
        if (child > 0) {
            if (waitpid(child, nullptr, WNOHANG) == child) break;
        } else if (seen && screen->httpSock < 0) {
            break;
        }
    }
    rfbLog("handle_one_http_request: finished.\n");
    clean_up_exit(0);
}

// While the relay waits for its viewer, a child serves the HTTP port on
// its own: the parent's accept never pumps the library.  -1 when none.
static pid_t start_http_child(void) {
    if (!screen || screen->httpListenSock < 0) return -1;
    const pid_t parent = getpid();
    // Text still buffered at the fork would be written by both processes.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        unset_signals();
        // It must not outlive the server, whichever way that ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before the prctl call took effect, in which case no signal
        // would come; a changed parent id shows that.
        if (getppid() != parent) _exit(0);
        // The child must not take viewers, so it lets go of the RFB and SSL listeners. Holding
        // them would also keep the ports occupied after the parent closes its own.
        for (int *fd : {&screen->listenSock, &screen->listen6Sock, &ipv6_listen_fd, &openssl_sock, &openssl_sock6,
                        &https_sock, &https_sock6}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
        while (true) {
            rfbHttpCheckFds(screen);
            check_ipv6_listen(0);
            usleep(10 * 1000);
        }
    }
    if (pid < 0) return -1;
    // The child takes every HTTP connection from now on.  The library must
    // never select on the mark, so it gets no directory to serve here.
    close(screen->httpListenSock);
    screen->httpListenSock = -2;
    if (ipv6_http_fd >= 0) close(ipv6_http_fd);
    ipv6_http_fd = -1;
    screen->httpListen6Sock = -1;
    screen->httpDir = nullptr;
    usleep(500 * 1000);
    return pid;
}

// Sends SIGTERM once, then looks for the child's end for up to two rounds of 100 times 10 ms,
// about two seconds. Zero or negative ids, meaning no child, are ignored.
static void stop_http_child(pid_t pid) {
    if (pid <= 0) return;
    rfbLog("wait_for_client: kill TERM: %d\n", (int)pid);
    kill(pid, SIGTERM);
    for (int round = 0; round < 2; round++) {
        bool reaped = false;
        for (int i = 0; i < 100 && !reaped; i++) {
            reaped = waitpid(pid, nullptr, WNOHANG) == pid;
            if (!reaped) usleep(10 * 1000);
        }
        if (reaped) break;
    }
    // Turns the mark that start_http_child left into the usual value for "no listener".
    if (screen && screen->httpListenSock == -2) screen->httpListenSock = -1;
}

// One connection through the SSL helper; its decrypted socket, or -1 when
// that connection was refused, failed or only fetched a page.
static int accept_ssl_once(void) {
    if (openssl_sock < 0 && openssl_sock6 < 0) return -1;
    // poll skips entries with a negative descriptor, so a missing IPv4 or IPv6 listener needs no
    // special case. When both are ready the IPv4 one is taken.
    struct pollfd p[2] = {{openssl_sock, POLLIN, 0}, {openssl_sock6, POLLIN, 0}};
    while (!shut_down) {
        if (pending_fatal_signal) run_pending_fatal_signal();
        int r = poll(p, 2, 100);
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        if (r <= 0) return -1;
        accept_openssl(p[0].revents ? OPENSSL_VNC : OPENSSL_VNC6, -1);
        return vnc_redirect_sock;
    }
    return -1;
}

// The viewer's connection handed on to another VNC server.
[[noreturn]] static void redirect_viewer(char *cmd, std::string host, int port, int db) {
    // The relay passes bytes straight through, so there would be no login panel to answer; the
    // combination is refused. A reverse connection is refused as well, because the viewer must
    // come in through a listener or inetd.
    if (unixpw) {
        rfbLog("wait_for_client: -unixpw and Xvnc.redirect not allowed\n");
        clean_up_exit(1);
    }
    if (client_connect) {
        rfbLog("wait_for_client: -connect and Xvnc.redirect not allowed\n");
        clean_up_exit(1);
    }
    if (inetd && use_openssl) {
        // The SSL helper leaves its decrypted socket in vnc_redirect_sock.
        accept_openssl(OPENSSL_INETD, -1);
    } else if (inetd || !screen || (!use_openssl && screen->listenSock < 0)) {
        if (!inetd) {
            rfbLog("wait_for_client: Xvnc.redirect not listening... sock=%d port=%d\n", screen ? screen->listenSock : -1,
                   screen ? screen->port : 0);
        } else {
            rfbLog("wait_for_client: vnc_redirect failed.\n");
        }
        clean_up_exit(1);
    }
    // Started ahead of the wait for the viewer, since this process stops serving HTTP while it
    // waits in accept or poll.
    const pid_t http_child = inetd ? -1 : start_http_child();
    if (first_conn_timeout < 0) first_conn_timeout = -first_conn_timeout;
    if (first_conn_timeout > 0) {
        // The waits below can last until a viewer comes, so an alarm enforces the limit. It is
        // cancelled as soon as they are over, or it would cut off a running session.
        signal(SIGALRM, vnc_redirect_timeout);
        alarm((unsigned)first_conn_timeout);
    }
    if (!inetd && !use_openssl) {
        vnc_redirect_sock = accept_one(screen->listenSock);
    } else if (!inetd) {
        // Page fetches through the SSL port take a try each; past the
        // tries the wait ends.
        const int tries = http_child > 0 ? 16 : 1;
        for (int i = 0; i < tries && vnc_redirect_sock < 0; i++) {
            accept_ssl_once();
            if (http_child > 0) rfbLog("iter %d: vnc_redirect_sock: %d\n", i, vnc_redirect_sock);
        }
    }
    alarm(0);
    signal(SIGALRM, SIG_DFL);
    stop_http_child(http_child);
    if (shut_down) clean_up_exit(shut_down_status);
    if (vnc_redirect_sock < 0) {
        rfbLog("wait_for_client: vnc_redirect failed.\n");
        clean_up_exit(1);
    }
    // A byte the viewer sent before the relay began: it goes on to the server.
    std::string early;
    if (use_openssl && !inetd) {
        // A first connection that only fetched the certificate ends here.
        usleep(300 * 1000);
        struct pollfd p = {vnc_redirect_sock, POLLIN, 0};
        int nfds = poll(&p, 1, 200);
        rfbLog("wait_for_client: vnc_redirect nfds: %d\n", nfds);
        char c;
        // A waiting byte means a real viewer, and it is kept to be passed on. Readable with
        // nothing to read means the other end has closed, so a second connection is awaited; the
        // socket is set to -1 first because accept_ssl_once reports whatever stands there.
        if (nfds > 0 && read(vnc_redirect_sock, &c, 1) == 1) {
            early.assign(1, c);
        } else if (nfds > 0) {
            close(vnc_redirect_sock);
            vnc_redirect_sock = -1;
            rfbLog("wait_for_client: waiting for 2nd connection (Fetch Cert?)\n");
            if (accept_ssl_once() < 0) {
                rfbLog("wait_for_client: vnc_redirect failed.\n");
                clean_up_exit(1);
            }
        }
    }
    if (vnc_redirect == 1) {
        if (!do_run_cmd(cmd, nullptr, db)) clean_up_exit(1);
        const char *c = strrchr(use_dpy, ':');
        if (!c || !isdigit((unsigned char)c[1])) {
            rfbLog("wait_for_client: can't find number in X display: %s\n", use_dpy);
            clean_up_exit(1);
        }
        // Display ":3" becomes port 5903.
        port = 5900 + atoi(c + 1);
    } else {
        port = abs(port);
        // Small numbers are display numbers: 1 becomes 5901, while 5901 stays as it is.
        if (port <= 199) port += 5900;
    }
    int sock = -1;
    // A server that was just started may not listen yet, so up to 20 tries are made half a second
    // apart, ten seconds in all.
    for (int i = 0; i < 20 && sock < 0; i++) {
        sock = connect_tcp(host.data(), port);
        if (sock < 0) {
            rfbLog("wait_for_client: ...\n");
            usleep(500 * 1000);
        }
    }
    if (sock < 0) {
        rfbLog("wait_for_client: could not connect to a VNC Server at %s:%d\n", host.c_str(), port);
        clean_up_exit(1);
    }
    rfbLog("wait_for_client: switching control to VNC Server at %s:%d\n", host.c_str(), port);
    if (!early.empty() && write(sock, early.data(), early.size()) != (ssize_t)early.size()) clean_up_exit(1);
    relay_fds(vnc_redirect_sock, sock);
    close(sock);
    clean_up_exit(0);
}

// Returns 1 when a viewer is connected and use_dpy names the display to open, and 0 when there was
// no WAIT: value or the viewer's certificate was refused. A redirect, a single HTTP request and a
// failed login end the process in here. argv must have room for two more entries, as "-desktop"
// and a title may be appended.
int wait_for_client(int *argc, char **argv, int http) {
    vnc_redirect = 0;
    if (!use_dpy || strncmp(use_dpy, "WAIT:", 5) != 0) return 0;
    int db = getenv("WAIT_FOR_CLIENT_DB") != nullptr;
    int had_desktop = 0;
    for (int i = 0; i < *argc; i++) {
        if (db) fprintf(stderr, "args %d %s\n", i, argv[i]);
        if (argv[i] && !strcmp(argv[i], "-desktop")) had_desktop = 1;
    }
    // A copy, as use_dpy is replaced while the value is still being worked on.
    std::string value = use_dpy;
    if (!quiet && value.find("FINDDISPLAY-run") == std::string::npos) {
        rfbLog("\n");
        rfbLog("wait_for_client: %s\n", value.c_str());
        rfbLog("\n");
    }
    int w, h, bits = 32;
    std::string rest;
    int geom = parse_wait_value(value.c_str(), &w, &h, &rest) == 2;
    if (geom) rfbLog("wait_for_client set: w=%d h=%d\n", w, h);
    if (db) fprintf(stderr, "str: %s\n", rest.c_str());
    // A size inside the WAIT: value goes before the padding geometry. "once:800x600x16" gives 800
    // by 600 at 16 bits; without a third number the depth stays 32. The setting is used up here.
    if (!geom && pad_geometry) {
        const char *g = pad_geometry;
        if (!strncmp(g, "once:", 5)) g += 5;
        int pw, ph, pb;
        if (sscanf(g, "%dx%dx%d", &pw, &ph, &pb) == 3) {
            w = abs(pw);
            h = abs(ph);
            bits = abs(pb);
        } else if (sscanf(g, "%dx%d", &pw, &ph) == 2) {
            w = abs(pw);
            h = abs(ph);
        }
        free(pad_geometry);
        pad_geometry = nullptr;
    }
    std::string cmd, host = "localhost";
    int port = 0;
    int have_cmd = rest.rfind("cmd=", 0) == 0;
    if (have_cmd) cmd = setup_cmd(rest.c_str(), &vnc_redirect, &host, &port, db);

    make_placeholder(w, h, bits);
    if (!had_desktop) {
        std::string title;
        if (have_cmd) {
            // The display is not known yet, so a title is made for ":0" and that part is cut out
            // again.
            title = choose_title(":0");
            size_t at = title.rfind(":0");
            if (at != std::string::npos) title.erase(at, 2);
        } else {
            title = choose_title(rest.c_str());
        }
        argv[(*argc)++] = strdup("-desktop");
        argv[(*argc)++] = strdup(title.c_str());
        replace_text(rfb_desktop_name, title.c_str());
    }
    int saved_ncache = ncache;
    // The placeholder is served without the client-side cache area; the saved value comes back
    // before the real display is opened.
    ncache = 0;
    initialize_allowed_input();
    if (!multiple_cursors_mode) multiple_cursors_mode = strdup("default");
    initialize_cursors_mode();
    initialize_screen(argc, argv, &ximage_struct);

    if (!inetd && !use_openssl) {
        int no_port = !screen || screen->port == 0 || screen->listenSock < 0;
        // Having no RFB port is fatal unless port 0 was asked for or an IPv6 listener is open.
        // With inetd or -ssl the viewers do not come through this port, so the check is skipped.
        if (no_port && !(got_rfbport && got_rfbport_val == 0)) {
            if (!(ipv6_listen && ipv6_listen_fd >= 0)) {
                rfbLog("Error: could not obtain listening port.  (wait for client)\n");
                if (!got_rfbport && !got_ipv6_listen) rfbLog("If this system is IPv6-only, use the -6 option.\n");
                clean_up_exit(1);
            }
            rfbLog("Info: listening on IPv6 interface only.  (wait for client)\n");
        }
    }
    initialize_signals();
    // The tunnel leads to the port the viewer is waited for on.
    if (ssh_str) ssh_remote_tunnel(ssh_str, screen ? screen->port : 0);
    int marked_raw = 0;
    // Tells the rest of the server that there is no X display for now. marked_raw remembers that
    // the text was put here, so a real raw framebuffer setting is not removed afterwards.
    if (!raw_fb_str) {
        raw_fb_str = strdup("WAIT");
        marked_raw = 1;
    }
    // One HTTP request is all this process serves: no port to announce.
    if (cmd == "HTTPONCE") handle_one_http_request();
    if (http && check_httpdir()) http_connections(1);
    // Has to be set before the login: do_run_cmd needs the name and password kept to run the
    // command as that user.
    if (have_cmd && unixpw) keep_unixpw = 1;
    set_vnc_desktop_name();
    if (inetd && !use_openssl && avahi && !remote_direct && screen) {
        // The inetd connection is served, but the service still is what a
        // browser of the network should find.
        char *me = this_host();
        avahi_initialise();
        avahi_advertise(rfb_desktop_name ? rfb_desktop_name : use_dpy, me, (uint16_t)screen->port);
        free(me);
    }

    if (getenv("WAITBG")) fork_into_background();
    // Does not return: the relay runs to its end and the process exits with it.
    if (vnc_redirect) redirect_viewer(cmd.data(), host, port, db);

    // With a created display the login's user switch waits for the display.
    std::string users_save;
    // Creating a display from a root server may need root, so the "unixpw=" list is hidden from
    // the login code and given to do_run_cmd, which switches once the display exists.
    int set_aside = unixpw && cmd.find("FINDCREATEDISPLAY") != std::string::npos && users_list &&
                    !strncmp(users_list, "unixpw=", 7);
    if (set_aside) {
        users_save = users_list;
        free(users_list);
        users_list = nullptr;
    }
    wait_loop(time(nullptr));
    if (unixpw) wait_for_login();
    // A panel that closed without leaving a name has no user to run the command for.
    if (unixpw && (!keep_unixpw_user || !*keep_unixpw_user) && have_cmd) clean_up_exit(1);
    if (unixpw && !first_client()) {
        // The viewer was denied or left: nothing to serve.
        clean_up_exit(1);
    }
    if (have_cmd) {
        if (!unixpw && !use_threads) progress_client();
        if (!do_run_cmd(cmd.data(), set_aside ? users_save.data() : nullptr, db)) {
            // The wait is over: the server no longer stands in for a display.
            if (marked_raw) {
                free(raw_fb_str);
                raw_fb_str = nullptr;
            }
            ncache = saved_ncache;
            return 0;
        }
    } else {
        // Without a command the rest of the value is the display itself, such as ":0".
        replace_text(use_dpy, rest.c_str());
    }
    if (marked_raw) {
        free(raw_fb_str);
        raw_fb_str = nullptr;
    }
    ncache = saved_ncache;
    // Comes after ncache is restored, because an "nc" option among these changes that same
    // variable.
    if (unixpw && keep_unixpw_opts && *keep_unixpw_opts) user_supplied_opts(keep_unixpw_opts);
    return 1;
}


// ===========================================================================
// Password files.

char **passwd_list = nullptr;
// Index in passwd_list of the first view-only password; -1 when the file set none apart.
int begin_viewonly = -1;

// Lists this file handed to the library (freed when replaced); the library's
// own list from -passwd is never freed here.
static char **installed_list = nullptr;

// Wipes each password before freeing it, and accepts null.
static void free_passwd_array(char **list) {
    if (!list) return;
    for (char **p = list; *p; p++) {
        strzero(*p);
        free(*p);
    }
    free(list);
}

// Copies the strings, so the result does not depend on where they came from and the source can be
// wiped at once. A null entry becomes an empty string, as null ends the array.
static char **make_passwd_array(const std::vector<const char *> &pws) {
    char **list = (char **)calloc(pws.size() + 1, sizeof(char *));
    for (size_t i = 0; i < pws.size(); i++) list[i] = strdup(pws[i] ? pws[i] : "");
    return list;
}

// Held while a viewer's response is checked and while the list is replaced. It is not recursive: a
// function passed to with_passwd_list_locked must not replace the list or run a check itself.
static std::mutex passwd_list_mutex;

// Installed as the library's passwordCheck, so that checking goes through the lock.
rfbBool check_passwd_list(rfbClientPtr cl, const char *response, int len) {
    std::lock_guard<std::mutex> hold(passwd_list_mutex);
    return rfbCheckPasswordByList(cl, response, len);
}

void with_passwd_list_locked(const std::function<void()> &fn) {
    std::lock_guard<std::mutex> hold(passwd_list_mutex);
    fn();
}

// Hands a new list to the library, freeing the one it replaces if it was ours.
static void give_library_list(char **list, int first_viewonly) {
    // The old list is freed under the same lock, after the library points to the new one, so no
    // check can still be reading it. The list passed in belongs to this code from here on.
    with_passwd_list_locked([&] {
        char **old = installed_list;
        screen->authPasswdData = (void *)list;
        screen->authPasswdFirstViewOnly = first_viewonly;
        screen->passwordCheck = check_passwd_list;
        installed_list = list;
        if (old && old != list) free_passwd_array(old);
    });
}

// The first password of the list the library uses now, or null if passwords are not checked from a
// list. The pointer leads into that list and must be copied before the list is replaced.
static const char *library_first_passwd(void) {
    if (!screen || screen->passwordCheck != check_passwd_list || !screen->authPasswdData) return nullptr;
    return ((char **)screen->authPasswdData)[0];
}

static int only_blanks(const char *s) {
    for (; *s; s++) {
        if (!isspace((unsigned char)*s)) return 0;
    }
    return 1;
}

std::vector<std::string> parse_passwd_lines(FILE *in, int limit, int *begin_vo, int *hit_max) {
    std::vector<std::string> kept;
    *begin_vo = -1;
    *hit_max = 0;
    static const int debug = getenv("DEBUG_PASSWDFILE") != nullptr;
    // Whole lines (a longer one is cut at 1023 characters, never split: the
    // tail of a long comment must not become a password).
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, in) >= 0) {
        size_t n = strlen(line);
        if (n && line[n - 1] == '\n') line[--n] = '\0';
        if (n > 1023) line[n = 1023] = '\0';
        // "__SKIP__" drops a line wherever it stands, while "__COMM__" does so just at the start;
        // further along it cuts off a comment in the second pass below.
        if (!n || strstr(line, "__SKIP__") || begins(line, "__COMM__")) continue;
        if (!strcmp(line, "__BEGIN_VIEWONLY__")) {
            // Records how many passwords came before the marker, which is the index of the first
            // view-only one: after two passwords it is 2. A second marker changes nothing.
            if (*begin_vo < 0) *begin_vo = (int)kept.size();
            continue;
        }
        if (line[0] == '#' || only_blanks(line)) continue;
        if ((int)kept.size() >= limit) {
            rfbLog("read_passwds: hit max passwd: %d\n", limit);
            *hit_max = 1;
            break;
        }
        kept.push_back(line);
        if (debug) fprintf(stderr, "read_passwds: begin_vo: %d\n", *begin_vo);
    }
    if (line) {
        // The buffer still holds text from the file, so its full capacity is wiped.
        memset(line, 0, cap);
        free(line);
    }
    // Done after the reading so that "__EMPTY__" can stand for an empty password without being
    // dropped as an empty line. "secret__COMM__mine" is cut to "secret", and the cut part is
    // zeroed because resize would leave it in memory.
    for (std::string &pw : kept) {
        if (pw == "__EMPTY__") {
            pw.clear();
            continue;
        }
        size_t c = pw.find("__COMM__");
        if (c != std::string::npos) {
            std::fill(pw.begin() + (long)c, pw.end(), '\0');
            pw.resize(c);
        }
    }
    return kept;
}

// Loads the passwords into passwd_list without giving them to the library; install_passwds does
// that. Returns 1 when a list is ready, nothing has changed or the check is a custom command, 0
// for a null name or a later read with no password in it, and -1 after end_server was called for a
// failure.
int read_passwds(char *passfile) {
    static int max_passwds = -1;
    static struct stat last_sb;
    static int read_count = 0;
    if (!passfile) return 0;
    if (max_passwds < 0) {
        const char *m = getenv("TAMREL_MAX_PASSWDS");
        max_passwds = (m && atoi(m) > 0) ? atoi(m) : 1000;
    }
    if (begins(passfile, "custom:")) return 1;

    const char *file = passfile;
    // The prefix says how to treat the rest: "rm:" deletes the file after reading, "read:" reads
    // it again when it changes, and "cmd:" takes the output of a command.
    int rm = 0, reread = 0, is_cmd = 0;
    if (begins(passfile, "rm:")) {
        file += 3;
        rm = 1;
    } else if (begins(passfile, "read:")) {
        file += 5;
        reread = 1;
    } else if (begins(passfile, "cmd:")) {
        file += 4;
        is_cmd = 1;
    }

    if (reread) {
        struct stat sb;
        if (stat(file, &sb) == 0) {
            // Any change: a rewrite in the same second as the last read, or a
            // file moved in place with an older time, is read again too.
            bool same = sb.st_mtim.tv_sec == last_sb.st_mtim.tv_sec && sb.st_mtim.tv_nsec == last_sb.st_mtim.tv_nsec &&
                        sb.st_ctim.tv_sec == last_sb.st_ctim.tv_sec && sb.st_ctim.tv_nsec == last_sb.st_ctim.tv_nsec &&
                        sb.st_ino == last_sb.st_ino && sb.st_dev == last_sb.st_dev && sb.st_size == last_sb.st_size;
            // An unchanged file is not parsed again; the first read goes ahead whatever the times
            // say.
            if (read_count > 0 && same) return 1;
            last_sb = sb;
        }
    }

    FILE *in = nullptr;
    if (is_cmd) {
        in = tmpfile();
        if (!in) {
            rfbLog("run_user_command tmpfile() failed: %s\n", strerror(errno));
            end_server(1);
            return -1;
        }
        if (run_user_command((char *)file, latest_client, "read_passwds", nullptr, 0, in) != 0) {
            rfbLog("run_user_command command failed: %s\n", file);
            fclose(in);
            end_server(1);
            return -1;
        }
        // The command wrote through the same stream, which now stands at its end.
        rewind(in);
    } else {
        in = fopen(file, "r");
        if (!in) {
            rfbLog("cannot open passwdfile: %s\n", passfile);
            rfbLogPerror("fopen");
            if (rm) unlink(file);
            end_server(1);
            return -1;
        }
        struct stat sb;
        // A file's lines are never cut by the limit.
        if (fstat(fileno(in), &sb) == 0 && sb.st_size > 0) max_passwds = (int)sb.st_size;
    }

    int begin_vo = -1, hit_max = 0;
    std::vector<std::string> kept = parse_passwd_lines(in, max_passwds, &begin_vo, &hit_max);
    fclose(in);
    if (rm) unlink(file);

    if (kept.empty()) {
        rfbLog("cannot read a valid line from passwdfile: %s\n", passfile);
        // With nothing loaded before, a file without passwords ends the server. On a later read it
        // returns 0 and the earlier list stays in force, for instance when the file is caught half
        // written.
        if (read_count == 0) {
            end_server(1);
            return -1;
        }
        return 0;
    }
    int read_before = read_count > 0;
    read_count++;

    // A view-only password taken from the previous contents would otherwise outlive them, and
    // install_passwds prefers it to the list.
    if ((reread || is_cmd) && read_before && viewonly_passwd) {
        strzero(viewonly_passwd);
        free(viewonly_passwd);
        viewonly_passwd = nullptr;
    }

    std::vector<const char *> ptrs;
    for (const std::string &pw : kept) ptrs.push_back(pw.c_str());
    char **list = make_passwd_array(ptrs);

    begin_viewonly = begin_vo;
    // Without a marker, exactly two lines mean a full-access password followed by a view-only one.
    if (begin_vo < 0 && kept.size() == 2) {
        if (getenv("DEBUG_PASSWDFILE")) fprintf(stderr, "read_passwds: linecount is 2.\n");
        free(viewonly_passwd);
        viewonly_passwd = strdup(kept[1].c_str());
        begin_viewonly = 1;
        if (library_first_passwd()) {
            char **lib = (char **)screen->authPasswdData;
            // If the library already checks against a list, its first entry is replaced and the
            // others are kept, with the same view-only limit.
            std::vector<const char *> now = {kept[0].c_str()};
            for (char **p = lib + 1; *p; p++) now.push_back(*p);
            give_library_list(make_passwd_array(now), screen->authPasswdFirstViewOnly);
        }
    }
    // Wipes the parsed copies; the array was made from them above and has strings of its own.
    for (std::string &pw : kept) strzero(pw.data());

    free_passwd_array(passwd_list);
    passwd_list = list;
    return 1;
}

int install_passwds(void) {
    if (!screen) return 0;
    // A separate view-only password gives a list of two: full access at index 0, view-only from
    // index 1. The first one comes from the library's present list if there is one, else from
    // passwd_list; with neither, nothing is installed and 0 is returned.
    if (viewonly_passwd) {
        const char *first = library_first_passwd();
        if (!first && passwd_list) first = passwd_list[0];
        if (!first) return 0;
        // The array is built, and first copied, before the old list it points into is replaced.
        give_library_list(make_passwd_array({first, viewonly_passwd}), 1);
        return 1;
    }
    if (!passwd_list) return 0;
    std::vector<const char *> pws;
    for (char **p = passwd_list; *p; p++) pws.push_back(*p);
    // Without a view-only mark the limit is set past the end: three passwords give 4, so none of
    // them is view-only. The library gets copies, and passwd_list stays with this code.
    give_library_list(make_passwd_array(pws), begin_viewonly < 0 ? (int)pws.size() + 1 : begin_viewonly);
    return 1;
}

void check_new_passwds(int force) {
    static time_t last_check = 0;
    // Reloading is for "read:" files and waits while a login panel is up.
    if (!begins(passwdfile, "read:") || unixpw_in_progress) return;
    time_t now = time(nullptr);
    // Unless forced, the file is looked at no more than once in two seconds.
    if (!force && now - last_check <= 1) return;
    // An unchanged file also gives 1, in which case the library just receives fresh copies of the
    // same list.
    if (read_passwds(passwdfile) == 1) install_passwds();
    last_check = now;
}

rfbBool custom_passwd_check(rfbClientPtr cl, const char *response, int len) {
    rfbLog("custom_passwd_check: len=%d\n", len);
    if (!begins(passwdfile, "custom:") || !cl || len < 0) return FALSE;
    int clen = len < CHALLENGESIZE ? len : CHALLENGESIZE;
    // The command reads the length on a line, then the challenge, then the response, both of that
    // length. For the usual 16 bytes this is "16", a newline, 16 and 16 bytes: 35 in total.
    std::string input = std::to_string(len) + "\n";
    input.append((const char *)cl->authChallenge, (size_t)clen);
    // A response longer than the challenge gets the challenge filled up with zeros, so the command
    // can split its input by the one length.
    input.append((size_t)(len - clen), '\0');
    input.append(response, (size_t)len);
    int rc = run_user_command(passwdfile + strlen("custom:"), cl, "custom_passwd", input.data(), (int)input.size(),
                              nullptr);
    std::fill(input.begin(), input.end(), '\0');
    // Exit status 0 accepts the viewer; a refusal and a command that could not be run both turn it
    // away.
    return rc == 0 ? TRUE : FALSE;
}
