/*
 * Stores, prints and looks up VNC passwords kept in files. The -storepasswd and -showrfbauth paths
 * end the program with an exit status, while apply_usepw returns once it has a password source or
 * needs none. When neither home-directory file exists, apply_usepw runs this same program with
 * -storepasswd in a child, then looks for the file that child should have written. Its result
 * travels in got_rfbauth, got_passwdfile, passwdfile and the library's argument vector, so it has
 * to run before that vector is handed to the library.
 */
#include "storepasswd.h"

#include <rfb/rfb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections.h"
#include "options.h"
#include "reconcile.h"
#include "util.h"

namespace {

// Typed passwords: at most 31 characters, the newline included.
constexpr int pw_buf_len = 32;

// Terminal echo off while a password is typed; restored on every path.
class EchoOff {
public:
    // When standard input is not a terminal, or its settings can't be read, active_ stays false
    // and restore() does nothing, so piped input works too.
    EchoOff() {
        if (isatty(0) && tcgetattr(0, &saved_) == 0) {
            struct termios t = saved_;
            t.c_lflag &= ~(tcflag_t)ECHO;
            active_ = tcsetattr(0, TCSANOW, &t) == 0;
        }
    }
    ~EchoOff() { restore(); }
    // Clearing active_ makes a second call harmless: the explicit restore and the destructor can
    // both run.
    void restore() {
        if (active_) tcsetattr(0, TCSANOW, &saved_);
        active_ = false;
    }

private:
    struct termios saved_ {};
    bool active_ = false;
};

// Cuts at the first CR or LF. Without either, strcspn gives the string's length and the write
// lands on the existing terminator.
void chop_newlines(char *s) {
    s[strcspn(s, "\r\n")] = '\0';
}

// Blanks both buffers before leaving, because exit() does not unwind the stack and no destructor
// would do it.
[[noreturn]] void wipe_and_exit(char *a, char *b, int status) {
    strzero(a);
    strzero(b);
    exit(status);
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Setting got_rfbauth also makes a later apply_usepw call return at once, so the option is not
// added twice.
void use_rfbauth_file(const std::string &path) {
    if (!quiet) rfbLog("-usepw: found %s\n", path.c_str());
    // The library vector is kept small here, as for every -usepw addition.
    if (argc_vnc > 99) exit(1);
    argv_vnc_add("-rfbauth");
    argv_vnc_add(path.c_str());
    got_rfbauth = 1;
}

[[noreturn]] void no_password_to_use() {
    fprintf(stderr, "tamrel -usepw: could not find a password to use.\n");
    exit(1);
}

}  // namespace

void store_homedir_passwd(char *file) {
    char pw1[pw_buf_len] = "", pw2[pw_buf_len] = "";

    if (no_external_cmds || !cmd_ok("storepasswd")) {
        fprintf(stderr, "-nocmds cannot be used with -storepasswd\n");
        exit(1);
    }

    fprintf(stderr, "Enter VNC password: ");
    fflush(stderr);
    {
        EchoOff echo;
        // fgets leaves the excess of a long line unread. For 40 typed characters pw1 gets 31 and
        // the verify read takes the other 9 without waiting, so the comparison below rejects the
        // entry.
        bool ok = fgets(pw1, sizeof pw1, stdin) != nullptr;
        if (ok) {
            fprintf(stderr, "\nVerify password:    ");
            fflush(stderr);
            ok = fgets(pw2, sizeof pw2, stdin) != nullptr;
            fprintf(stderr, "\n");
        }
        // Needed before the failure branch: wipe_and_exit never returns, so the destructor would
        // not run and the terminal would stay without echo.
        echo.restore();
        if (!ok) {
            perror("fgets");
            wipe_and_exit(pw1, pw2, 1);
        }
    }
    chop_newlines(pw1);
    chop_newlines(pw2);
    if (strcmp(pw1, pw2) != 0) {
        fprintf(stderr, "** passwords differ.\n");
        wipe_and_exit(pw1, pw2, 1);
    }
    // Checked after the comparison, so two empty entries match and are refused here.
    if (pw1[0] == '\0') {
        fprintf(stderr, "** no password supplied.\n");
        wipe_and_exit(pw1, pw2, 1);
    }

    std::string path;
    if (file) {
        path = file;
    } else {
        const char *home = getenv("HOME");
        if (!home) {
            fprintf(stderr, "** $HOME not set.\n");
            wipe_and_exit(pw1, pw2, 1);
        }
        std::string dir = std::string(home) + "/.vnc";
        struct stat st;
        // A failed stat is taken to mean that the directory is absent; if the cause was something
        // else, mkdir fails as well and reports it.
        if (stat(dir.c_str(), &st) != 0) {
            if (mkdir(dir.c_str(), 0755) != 0) {
                fprintf(stderr, "** could not create directory %s\n", dir.c_str());
                perror("mkdir");
                wipe_and_exit(pw1, pw2, 1);
            }
        } else if (!S_ISDIR(st.st_mode)) {
            fprintf(stderr, "** not a directory %s\n", dir.c_str());
            wipe_and_exit(pw1, pw2, 1);
        }
        path = dir + "/passwd";
    }

    char answer[pw_buf_len];
    fprintf(stderr, "Write password to %s?  [y]/n ", path.c_str());
    fflush(stderr);
    if (fgets(answer, sizeof answer, stdin) == nullptr) {
        perror("fgets");
        wipe_and_exit(pw1, pw2, 1);
    }
    // Just a leading n or N declines; a bare Enter accepts, as the [y] in the prompt says.
    if (answer[0] == 'n' || answer[0] == 'N') {
        fprintf(stderr, "not creating password.\n");
        wipe_and_exit(pw1, pw2, 1);
    }

    // The library creates the file, sets it to mode 0600 and only then
    // writes the obscured password.
    if (rfbEncryptAndStorePasswd(pw1, (char *)path.c_str()) != 0) {
        fprintf(stderr, "** error creating password: %s\n", path.c_str());
        perror("storepasswd");
        wipe_and_exit(pw1, pw2, 1);
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "** error creating password: %s\n", path.c_str());
        perror("stat");
        wipe_and_exit(pw1, pw2, 1);
    }
    fprintf(stdout, "Password written to: %s\n", path.c_str());
    fflush(stdout);
    wipe_and_exit(pw1, pw2, 0);
}

// With no words it prompts for the home file, with one word it prompts for that file, and with two
// it stores the first in the second without prompting. The first two calls never return, so
// args[1] exists wherever it is used below.
void storepasswd_oneshot(int nargs, char **args) {
    if (nargs <= 0) store_homedir_passwd(nullptr);
    if (nargs == 1) store_homedir_passwd(args[0]);
    if (nargs == 2 && rfbEncryptAndStorePasswd(args[0], args[1]) == 0) {
        fprintf(stderr, "stored passwd in file: %s\n", args[1]);
        exit(0);
    }
    // Extra words: store nothing, so a mistyped command line never leaves
    // a half-meant password file behind.
    if (nargs > 2) errno = EINVAL;
    perror("storepasswd");
    fprintf(stderr, "-storepasswd failed for file: %s\n", args[1]);
    exit(1);
}

void showrfbauth_oneshot(const char *file) {
    if (!file) exit(0);
    char *pw = rfbDecryptPasswdFromFile((char *)file);
    if (!pw) {
        perror("showrfbauth");
        fprintf(stderr, "rfbDecryptPasswdFromFile failed: %s\n", file);
        exit(1);
    }
    fprintf(stdout, "rfbDecryptPasswdFromFile file: %s\n", file);
    fprintf(stdout, "rfbDecryptPasswdFromFile pass: %s\n", pw);
    fflush(stdout);
    // The library returns an allocated copy, so the clear text is blanked before its memory is
    // released.
    strzero(pw);
    free(pw);
    exit(0);
}

void apply_usepw(void) {
    // An explicitly chosen password method wins over -usepw, whatever the files contain.
    if (!usepw || got_rfbauth || got_passwd || got_passwdfile) return;
    if (unixpw) return;  // the login panel replaces the VNC password

    const char *home = getenv("HOME");
    if (!home) {
        rfbLog("HOME unset in -usepw mode.\n");
        exit(1);
    }
    std::string pwfile = std::string(home) + "/.vnc/passwd";
    std::string listfile = std::string(home) + "/.vnc/passwdfile";

    // The single-password file has priority: listfile is not looked at when both exist.
    if (file_exists(pwfile)) {
        use_rfbauth_file(pwfile);
        return;
    }
    if (file_exists(listfile)) {
        if (!quiet) rfbLog("-usepw: found %s\n", listfile.c_str());
        // passwdfile owns its string, so the old value is released before the copy replaces it.
        free(passwdfile);
        passwdfile = strdup(listfile.c_str());
        got_passwdfile = 1;
        return;
    }

    // Nothing stored yet: ask for a new ~/.vnc/passwd in a copy of ourselves,
    // but only of a user at a terminal. Under -inetd standard input is the
    // viewer's socket: whoever connects would choose the password.
    if (!isatty(0)) no_password_to_use();
    const char *prog = (argv2 && argv2[0]) ? argv2[0] : "tamrel";
    // Flushed so that earlier messages appear before the child's prompts; text still buffered at
    // exec would be lost in the child.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        execlp(prog, prog, "-storepasswd", (char *)nullptr);
        // _exit skips the exit handlers and buffers inherited from the parent, which still needs
        // its own.
        _exit(1);
    }
    int status = 0;
    bool stored = false;
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        stored = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // The exit status alone is not enough: the file must also exist, because its path is about to
    // be given to the library.
    if (!stored || !file_exists(pwfile)) no_password_to_use();
    use_rfbauth_file(pwfile);
}
