// The child servers: their command line, start and stop, the tracking
// directory through which they hear of viewer changes, and the clean-up.

#include <X11/Xlib.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "appshare.h"
#include "appshare_state.h"

namespace appshare {

namespace {

const char *const default_trackdir = "/tmp/tamrel-appshare-trackdir-tmp";

std::string win_file(Window win, const char *kind) {
    char name[64];
    snprintf(name, sizeof name, "/0x%lx.%s", win, kind);
    return trackdir + name;
}

// A word that the shell reads back as itself needs no quotes.
bool plain_word(const std::string &s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!isalnum(c) && !strchr("_./:,@%+=-", c)) return false;
    }
    return true;
}

std::string word(const std::string &s) { return plain_word(s) ? s : shell_quote(s); }

void run(const std::string &cmd) {
    fflush(stdout);
    fflush(stderr);
    int rc = system(cmd.c_str());
    (void)rc;
}

// Whether pid is a process that carries this controller's tag, so a pid read
// from a log that another program could have written is never signalled.
bool has_our_tag(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\0', pos);
        if (end == std::string::npos) end = all.size();
        if (all.compare(pos, end - pos, unique_tag) == 0) return true;
        pos = end + 1;
    }
    return false;
}

std::string joined_clients(void) {
    std::string s;
    for (auto &c : clients) {
        if (c.empty()) continue;
        if (!s.empty()) s += ",";
        s += c;
    }
    return s;
}

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = fputs(text.c_str(), f) >= 0;
    return fclose(f) == 0 && ok;
}

void remove_noisily(const std::string &path) {
    if (appshare_debug) err("removing: %s\n", path.c_str());
    unlink(path.c_str());
}

// The follow-up SIGKILL for a stopped child, from 0.25 s later. It is a process
// of ours so that a new child of the same window (its command line matches
// the same pattern) is started only after it has run.
std::vector<pid_t> late_killers;

// pkill -SIG -f pattern, without a shell (whose own command line would
// match); its exit status, -1 when it could not run.
int pkill_f(const char *sig, const std::string &pattern) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execlp("pkill", "pkill", sig, "-f", pattern.c_str(), (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) < 0 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

void kill_later(const std::string &pattern) {
    std::erase_if(late_killers, [](pid_t p) { return waitpid(p, nullptr, WNOHANG) != 0; });
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
        // A child still busy with its own clean-up (releasing its shared
        // memory) after 0.25 s gets up to 3 s before it is killed, or the
        // segments it holds would be lost to the system.
        usleep(250 * 1000);
        for (int i = 0; i < 28 && pkill_f("-0", pattern) == 0; i++) usleep(100 * 1000);
        _exit(pkill_f("-KILL", pattern) < 0 ? 127 : 0);
    }
    late_killers.push_back(pid);
}

void wait_late_killers(void) {
    for (pid_t p : late_killers) {
        for (int i = 0; i < 400 && waitpid(p, nullptr, WNOHANG) == 0; i++) usleep(10 * 1000);
    }
    late_killers.clear();
}

}  // namespace

std::string regex_quote(const std::string &text) {
    std::string r;
    for (char c : text) {
        if (strchr(".[]{}()*+?^$|\\", c)) r += '\\';
        r += c;
    }
    return r;
}

std::string child_pattern(Window win) {
    char head[64];
    snprintf(head, sizeof head, " 0x%lx -bg", win);
    // The start of the child's command line, and this controller's tag: the
    // same window id on another display belongs to another controller.
    return regex_quote(tamrel + " " + id_opt + head) + " .* -env " + regex_quote(unique_tag) + " ";
}

std::string shell_quote(const std::string &text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

std::string child_command(const child_line &c) {
    const bool stays = c.extra.find("-once") == std::string::npos && c.use_forever;
    const int timeout = (stays || c.targets.empty()) ? 0 : 30;
    char head[128];
    snprintf(head, sizeof head, " 0x%lx -bg -quiet %s -nopw -rfbport 0 -timeout %d", c.win,
             c.use_forever ? "-forever" : "-once", timeout);
    std::string cmd = word(c.program) + " " + c.id_opt + head +
                      " -noxdamage -noxinerama -norc -repeat -speeds dsl -env TAMREL_AVOID_WINDOWS=never"
                      " -env TAMREL_APPSHARE_ACTIVE=1 -env TAMREL_NO_CHECK_PM=1 -env " +
                      c.tag + " -novncconnect -shared -nonap -remote_prefix TAMREL_APPSHARE_CMD:";
    char name[64];
    std::string connect_opt = " -connect_or_exit ";
    if (!c.trackdir.empty()) {
        snprintf(name, sizeof name, "/0x%lx.log", c.win);
        cmd += " -noquiet -o " + word(c.trackdir + name);
        snprintf(name, sizeof name, "/0x%lx.connect", c.win);
        connect_opt += shell_quote(c.connect_file_written ? c.trackdir + name : c.targets);
    } else if (!c.targets.empty()) {
        connect_opt += shell_quote(c.targets);
    } else {
        connect_opt = " -connect " + shell_quote(c.targets);
    }
    // A child that should outlive its viewers gets a plain -connect.
    if (stays) {
        size_t at = connect_opt.find("_or_exit");
        if (at != std::string::npos) connect_opt.replace(at, 8, "        ");
    }
    return cmd + connect_opt + " " + c.extra;
}

void launch(Window win) {
    int w = 0, h = 0, x = 0, y = 0;
    if (win_attr(win)) {
        w = attr.width;
        h = attr.height;
    }
    get_xy(win, &x, &y);
    std::string name = get_wm_name(win);

    child_line c;
    c.program = tamrel;
    c.id_opt = id_opt;
    c.win = win;
    c.use_forever = use_forever;
    c.targets = control.empty() ? connect_to : joined_clients();
    c.tag = unique_tag;
    c.trackdir = trackdir;
    c.extra = tamrel_args;
    if (!trackdir.empty()) c.connect_file_written = write_file(win_file(win, "connect"), c.targets);
    std::string cmd = child_command(c);
    wait_late_killers();

    out("launching: tamrel for window 0x%08lx %dx%d+%d+%d \"%s\"\n", win, w, h, x, y, name.c_str());
    if (appshare_debug) err("\nrunning:   %s\n\n", cmd.c_str());
    run(cmd);
}

int trackdir_pid(Window win) {
    if (trackdir.empty()) return 0;
    FILE *f = fopen(win_file(win, "log").c_str(), "r");
    if (!f) return 0;
    int pid = 0;
    char line[1024];
    // The child logs its version line again once -bg has forked: the last
    // one names the process that serves (it comes after the set-up lines).
    for (int i = 0; i < 400 && fgets(line, sizeof line, f); i++) {
        const char *p = strstr(line, "pid:");
        if (strstr(line, "tamrel version:") && p) {
            if (sscanf(p, "pid: %d", &pid) != 1 || pid <= 0) pid = 0;
        }
    }
    fclose(f);
    return pid;
}

void stop(Window win) {
    int slot = find_win(win);
    if (slot < 0 || state[slot] != 1) return;
    int pid = -1;
    if (!trackdir.empty()) {
        int p = trackdir_pid(win);
        if (p > 0 && has_our_tag(p)) {
            if (appshare_debug) err("sending SIGTERM to: %d\n", p);
            kill(p, SIGTERM);
            pid = p;
        }
    }
    const std::string pattern = child_pattern(win);
    const std::string term = "pkill -TERM -f " + shell_quote(pattern);
    if (appshare_debug) err("stopping:  0x%08lx - %s\n", win, term.c_str());
    else out("stopping:  tamrel for window 0x%08lx  (pid: %d)\n", win, pid);
    run(term);
    kill_later(pattern);
    if (!trackdir.empty()) {
        std::string log = win_file(win, "log");
        if (appshare_debug) err("keeping:  %s\n", log.c_str());
        else remove_noisily(log);
        remove_noisily(win_file(win, "connect"));
    }
}

void client(const std::string &host, bool add) {
    if (trackdir.empty()) {
        err("no trackdir, cannot %s client: %s\n", add ? "add" : "disconnect", host.c_str());
        return;
    }
    out("%s client: %s\n", add ? "adding  " : "deleting", host.c_str());
    DIR *d = opendir(trackdir.c_str());
    if (!d) {
        err("could not opendir trackdir: %s\n", trackdir.c_str());
        return;
    }
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (strncmp(n, "0x", 2) || !strstr(n, ".connect")) continue;
        unsigned long twin = strtoul(n, nullptr, 16);
        int found = find_win(twin) >= 0;
        if (appshare_debug) err("twin: 0x%lx name=%s f=%d\n", twin, n, found);
        if (!found) continue;
        std::string path = trackdir + "/" + n;
        // The child empties the file once it has read the previous line.
        for (int i = 0; i < 20; i++) {
            struct stat sb;
            if (stat(path.c_str(), &sb) != 0 || sb.st_size == 0) break;
            usleep(50 * 1000);
        }
        write_file(path, add ? host + "\n" : "cmd=close:" + host + "\n");
    }
    closedir(d);
}

void kill_helper_pid(void) {
    if (helper_pid <= 0) return;
    err("stopping: helper_pid: %d\n", (int)helper_pid);
    kill(helper_pid, SIGTERM);
    usleep(50 * 1000);
    kill(helper_pid, SIGKILL);
    usleep(25 * 1000);
    waitpid(helper_pid, nullptr, WNOHANG);
    helper_pid = 0;
}

void set_trackdir(void) {
    if (trackdir == "none") {
        trackdir.clear();
        return;
    }
    if (trackdir == "unset") {
        std::string tmpl = std::string(default_trackdir) + ".XXXXXX";
        // mkdtemp makes the directory (0700) under its unique name in one step.
        if (!mkdtemp(tmpl.data())) exiter((tmpl + ": failed to create dir.\n").c_str());
        trackdir = tmpl;
        return;
    }
    struct stat sb;
    if (stat(trackdir.c_str(), &sb) != 0) {
        if (mkdir(trackdir.c_str(), 0700) != 0) exiter("could not make trackdir.\n");
    } else if (!S_ISDIR(sb.st_mode)) {
        exiter("trackdir not a directory.\n");
    }
}

void appshare_cleanup(int) {
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    if (use_forever) {
        std::string cmd = "(sleep 3; pkill -TERM -f " + shell_quote(unique_tag) + ") &";
        if (appshare_debug) err("%s\n", cmd.c_str());
        run(cmd);
    }
    for (int i = 0; i < WMAX; i++) {
        if (watch[i]) stop(watch[i]);
    }
    if (!trackdir.empty()) {
        if (DIR *d = opendir(trackdir.c_str())) {
            while (struct dirent *e = readdir(d)) {
                const char *n = e->d_name;
                if (!strcmp(n, ".") || !strcmp(n, "..")) continue;
                std::string path = trackdir + "/" + n;
                if (strncmp(n, "0x", 2)) {
                    err("skipping: %s\n", path.c_str());
                } else if (appshare_debug) {
                    err("keeping:  %s\n", path.c_str());
                } else {
                    err("removing: %s\n", path.c_str());
                    unlink(path.c_str());
                }
            }
            closedir(d);
        }
        if (!appshare_debug && trackdir.rfind(default_trackdir, 0) == 0) rmdir(trackdir.c_str());
    }
    remove_scratch_file();
    kill_helper_pid();
    if (adpy) {
        XCloseDisplay(adpy);
        adpy = nullptr;
    }
    out("done.\n");
    exit(0);
}

}  // namespace appshare
