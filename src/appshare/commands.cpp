// The command channel: the control file, its one-shot ".cmd" file, the
// command property on the root window and the interactive prompt, all
// speaking one command language.

#include <X11/Xlib.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "appshare.h"
#include "appshare_state.h"
#include "remote_helpers.h"

namespace appshare {

namespace {

// How a table word is compared with the typed command: exact leaves no argument, prefix makes the
// text after the word the argument, and first_char looks at one byte, so "+host" is the word "+"
// with the argument "host".
enum class match { exact, prefix, first_char };
// The value wait makes process_control() stop reading its file and return 0; go_on moves on to the
// next line.
enum class verdict { go_on, wait };

// Holds references, so it must not outlive the call that runs the command. file is empty for a
// command typed at the prompt.
struct cmd_ctx {
    const std::string &file;
    source from;
    const std::string &line;  // from "cmd=" on, for messages
};

// act receives arg as a pointer into the caller's line buffer, so an action that keeps the text
// has to copy it.
struct cmd_row {
    const char *word;
    match how;
    std::function<verdict(cmd_ctx &, const char *arg)> act;
};

// Counts the messages printed over the whole run; nothing here sets it back.
int client_slots_full_msgs = 0;

// The word "all" is tried once parse_win() has given 0, and it works for deletion alone. Adding a
// window that is already watched changes nothing.
void add_or_del_win(const char *arg, bool add) {
    Window w = parse_win(arg);
    if (!w) {
        if (!add && !strcmp(arg, "all")) {
            for (int i = 0; i < WMAX; i++) {
                Window x = watch[i];
                if (!x) continue;
                // stop() looks the window up in the watch table and acts on state 1, so it has to
                // run while the slot still exists. With the order reversed the child would keep
                // running.
                stop(x);
                delete_win(x);
            }
        }
        return;
    }
    if (find_win(w) < 0) {
        // A window whose attributes cannot be read is not added, and no message is printed here.
        if (add && win_attr(w)) add_win(w);
        return;
    }
    if (!add) {
        stop(w);
        delete_win(w);
    }
}

void add_or_del_app(const char *arg, bool add) {
    Window w = parse_win(arg);
    if (!w) {
        if (!add && !strcmp(arg, "all")) {
            // The loop works on a copy of each entry, so del_app() may clear the slot behind it.
            for (Window a : apps) {
                if (a) del_app(a);
            }
        }
        return;
    }
    if (add) add_app(w);
    else del_app(w);
}

// The children are told first, because client() needs the host text for its "cmd=close:" line. The
// slot is freed even when there is no tracking directory and client() just reports an error.
void drop_client_slot(int slot) {
    client(clients[slot], false);
    clients[slot].clear();
}

void add_or_del_client(const char *arg, bool add) {
    if (control != "internal") return;  // the control file's lines decide
    std::string host = arg;
    if (add) {
        // client() writes the host unchanged into each child's connect file, where such a text
        // would be carried out as a request and not used as a host to connect to.
        if (is_request_target(host)) {
            err("refusing client target: %s\n", host.c_str());
            return;
        }
        for (int i = 0; i < CMAX; i++) {
            if (clients[i] == host && !host.empty()) {
                err("already tracking client: %s in slot %d\n", host.c_str(), i);
                return;
            }
        }
        if (add_client_slot(host, true) < 0) note_out_of_client_slots();
        return;
    }
    // A slot reference is tried before a host name: "#3" gives slot 2, and a free slot is left
    // alone. Text such as "#0" gives -1 and is compared with the host names below.
    int slot = client_slot_ref(arg);
    if (slot >= 0) {
        if (!clients[slot].empty()) drop_client_slot(slot);
        return;
    }
    // Does not end at the first hit, so "all" empties each used slot in one pass.
    for (int i = 0; i < CMAX; i++) {
        if (clients[i].empty()) continue;
        if (host == "all" || clients[i] == host) drop_client_slot(i);
    }
}

void list_windows(void) {
    int n = 0;
    for (int i = 0; i < WMAX; i++) {
        if (!watch[i]) continue;
        std::string name = get_wm_name(watch[i]);
        // The bracketed number is a running count and the slot is the array index: with slots 0
        // and 5 in use the lines read window[01] with slot 000 and window[02] with slot 005.
        out("window[%02d] 0x%08lx state: %d slot: %03d \"%s\"\n", ++n, watch[i], state[i], i, name.c_str());
    }
    out("total windows: %d\n", n);
}

void list_apps(void) {
    int n = 0;
    for (int i = 0; i < AMAX; i++) {
        if (!apps[i]) continue;
        // An application's state is that of its window in the watch table, or 0 when it is not
        // watched there. The slot printed below is the index into apps, not this one.
        int slot = find_win(apps[i]);
        std::string name = get_wm_name(apps[i]);
        out("app[%02d] 0x%08lx state: %d slot: %03d \"%s\"\n", ++n, apps[i], slot >= 0 ? state[slot] : 0, i,
            name.c_str());
    }
    out("total apps: %d\n", n);
}

void list_clients(void) {
    int n = 0;
    for (auto &c : clients) {
        if (!c.empty()) out("client[%02d] %s\n", ++n, c.c_str());
    }
    out("total clients: %d\n", n);
}

void print_logs(void) {
    if (trackdir.empty()) return;
    DIR *d = opendir(trackdir.c_str());
    if (!d) return;
    // The names are gathered and the directory closed before the first log is opened; the logs
    // come out in directory order, unsorted.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (!strncmp(e->d_name, "0x", 2) && strstr(e->d_name, ".log")) names.push_back(e->d_name);
    }
    closedir(d);
    for (auto &n : names) {
        std::string path = trackdir + "/" + n;
        err("===== tamrel log %s =====\n", path.c_str());
        if (FILE *f = fopen(path.c_str(), "r")) {
            char buf[4096];
            size_t k;
            while ((k = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, k, stderr);
            fclose(f);
        }
        err("\n");
    }
}

void restart(void) {
    std::vector<Window> launched;
    for (int i = 0; i < WMAX; i++) {
        if (watch[i] && state[i] == 1) {
            stop(watch[i]);
            launched.push_back(watch[i]);
        }
    }
    usleep(1500 * 1000);
    for (Window w : launched) launch(w);
}

// Any X client may write the command property: what it says must not
// reach a child's shell line or environment.
bool refused_from_property(cmd_ctx &c) {
    if (c.from != source::property) return false;
    err("refusing from the command property: %s\n", c.line.c_str());
    return true;
}

// Lets an action without a result serve as a table entry. f runs before this returns, so the
// lambdas passed in may capture their arguments by reference.
verdict go(std::function<void()> f) {
    f();
    return verdict::go_on;
}

// Built on the first call and then shared. The first matching row wins, so a longer word that
// starts with an existing prefix must come before it: a new "noop_x" placed after "noop" would not
// be reached.
const std::vector<cmd_row> &cmd_table() {
    static const std::vector<cmd_row> rows = {
        {"quit", match::exact, [](cmd_ctx &c, const char *) -> verdict {
             // appshare_cleanup() does not return, so process_channels() gets no chance to empty
             // the one-shot file itself. At the prompt the file name is empty and nothing is
             // written.
             if (c.from != source::control_file && c.file.find(".cmd") != std::string::npos) {
                 // So the next controller does not end at once on it.
                 if (FILE *f = fopen(c.file.c_str(), "w")) fclose(f);
             }
             appshare_cleanup(0);
         }},
        {"wait", match::exact, [](cmd_ctx &, const char *) { return verdict::wait; }},
        {"bcast:", match::prefix, [](cmd_ctx &, const char *) { return verdict::go_on; }},
        {"del_window:", match::prefix, [](cmd_ctx &, const char *a) { return go([&] { add_or_del_win(a, false); }); }},
        {"del:", match::prefix, [](cmd_ctx &, const char *a) { return go([&] { add_or_del_win(a, false); }); }},
        {"add_window:", match::prefix, [](cmd_ctx &, const char *a) { return go([&] { add_or_del_win(a, true); }); }},
        {"add:", match::prefix, [](cmd_ctx &, const char *a) { return go([&] { add_or_del_win(a, true); }); }},
        {"del_client:", match::prefix, [](cmd_ctx &, const char *a) { return go([&] { add_or_del_client(a, false); }); }},
        {"add_client:", match::prefix, [](cmd_ctx &, const char *a) { return go([&] { add_or_del_client(a, true); }); }},
        {"-", match::first_char, [](cmd_ctx &, const char *a) { return go([&] { add_or_del_client(a, false); }); }},
        {"+", match::first_char, [](cmd_ctx &, const char *a) { return go([&] { add_or_del_client(a, true); }); }},
        {"del_app:", match::prefix, [](cmd_ctx &, const char *a) { return go([&] { add_or_del_app(a, false); }); }},
        {"add_app:", match::prefix, [](cmd_ctx &, const char *a) { return go([&] { add_or_del_app(a, true); }); }},
        {"debug:", match::prefix, [](cmd_ctx &, const char *a) { return go([&] { appshare_debug = atoi(a); }); }},
        {"showmenus:", match::prefix, [](cmd_ctx &, const char *a) { return go([&] { skip_menus = atoi(a) == 0; }); }},
        {"noexit:", match::prefix, [](cmd_ctx &, const char *a) { return go([&] { exit_no_app_win = atoi(a) == 0; }); }},
        {"use_forever:", match::prefix, [](cmd_ctx &, const char *a) { return go([&] { use_forever = atoi(a); }); }},
        {"tree_depth:", match::prefix, [](cmd_ctx &, const char *a) { return go([&] { tree_depth = atoi(a); }); }},
        {"tamrel_args:", match::prefix, [](cmd_ctx &c, const char *a) {
             // launch() reads this setting when it builds a command line, so running children keep
             // their old arguments until they are restarted.
             return go([&] { if (!refused_from_property(c)) tamrel_args = a; });
         }},
        {"env:", match::prefix, [](cmd_ctx &c, const char *a) {
             // putenv() keeps the pointer it is given, so the copy becomes part of the environment
             // and must not be freed. Children started later through system() inherit it.
             return go([&] { if (!refused_from_property(c)) putenv(strdup(a)); });
         }},
        {"noop", match::prefix, [](cmd_ctx &, const char *) { return verdict::go_on; }},
        {"restart", match::exact, [](cmd_ctx &, const char *) { return go(restart); }},
        {"list_clients", match::exact, [](cmd_ctx &, const char *) { return go(list_clients); }},
        {"lc", match::exact, [](cmd_ctx &, const char *) { return go(list_clients); }},
        {"list_windows", match::exact, [](cmd_ctx &, const char *) { return go(list_windows); }},
        {"lw", match::exact, [](cmd_ctx &, const char *) { return go(list_windows); }},
        {"list_apps", match::exact, [](cmd_ctx &, const char *) { return go(list_apps); }},
        {"la", match::exact, [](cmd_ctx &, const char *) { return go(list_apps); }},
        {"list_all", match::exact, [](cmd_ctx &, const char *) { return go([] { list_windows(); list_apps(); list_clients(); }); }},
        {"ls", match::exact, [](cmd_ctx &, const char *) { return go([] { list_windows(); list_apps(); list_clients(); }); }},
        {"print_logs", match::exact, [](cmd_ctx &, const char *) { return go(print_logs); }},
        {"pl", match::exact, [](cmd_ctx &, const char *) { return go(print_logs); }},
        {"help", match::exact, [](cmd_ctx &, const char *) { return go(print_help); }},
        {"?", match::exact, [](cmd_ctx &, const char *) { return go(print_help); }},
        {"h", match::exact, [](cmd_ctx &, const char *) { return go(print_help); }},
    };
    return rows;
}

// For "add_app:pick" the word is 8 characters long and *arg points at "pick" inside cmd, so it is
// valid as long as cmd is. Without a match *arg is left as the caller set it.
const cmd_row *find_row(const char *cmd, const char **arg) {
    for (auto &r : cmd_table()) {
        size_t n = strlen(r.word);
        bool hit = false;
        switch (r.how) {
        case match::exact: hit = !strcmp(cmd, r.word); break;
        case match::prefix: hit = !strncmp(cmd, r.word, n); break;
        case match::first_char: hit = cmd[0] == r.word[0]; break;
        }
        if (hit) {
            *arg = r.how == match::exact ? "" : cmd + n;
            return &r;
        }
    }
    return nullptr;
}

// One file's line, with the trailing newline and the leading blanks gone.
const char *trimmed(char *line) {
    // Cutting at the first CR or LF also handles files with CRLF line ends. Trailing blanks stay,
    // so "host" and "host " count as different viewers.
    line[strcspn(line, "\r\n")] = '\0';
    while (*line == ' ' || *line == '\t') line++;
    return line;
}

// Runs one "cmd=..." line; 0 for "wait".
int run_command_text(const char *line, const std::string &file, source from) {
    const std::string whole = line;
    const char *arg = "";
    // Skips the four characters of "cmd=", which the caller must guarantee: process_control()
    // tests for them and shell_line() puts them in front.
    const cmd_row *row = find_row(line + 4, &arg);
    if (!row) {
        // An unknown command still returns 1, so the remaining lines of the file are run.
        err("unrecognized %s\n", whole.c_str());
        return 1;
    }
    cmd_ctx ctx{file, from, whole};
    return row->act(ctx, arg) == verdict::wait ? 0 : 1;
}

const char *help_lines[] = {
    "available commands:",
    "",
    "   quit restart noop tamrel help ? ! !!",
    "",
    "   add_window:win  (add:win, add:pick)",
    "   del_window:win  (del:win, del:pick, del:all)",
    "   add_app:win     (add_app:pick)",
    "   del_app:win     (del_app:pick, del_app:all)",
    "   add_client:host (+host)",
    "   del_client:host (-host, -all)",
    "",
    "   list_windows    (lw)",
    "   list_apps       (la)",
    "   list_clients    (lc)",
    "   list_all        (ls)",
    "   print_logs      (pl)",
    "",
    "   debug:n   showmenus:n   noexit:n",
};

// The starting values match no real file size, so the control file is read the first time it is
// found.
struct file_stamp {
    int size = -1;
    long mtime = -1;
};
file_stamp control_stamp;

// The last line handled at the prompt, which "!!" repeats.
std::string prompt_prev;
std::string scratch_file;  // the property's private file while it is read
// Bytes read from standard input that do not yet form a full line; they are kept from one
// handle_shell() call to the next.
std::string prompt_buf;

}  // namespace

// Looks a command up without running it. arg may be null; when nothing matches, *arg becomes
// empty.
const char *command_word(const char *cmd, std::string *arg) {
    const char *a = "";
    const cmd_row *r = find_row(cmd, &a);
    if (arg) *arg = a;
    return r ? r->word : nullptr;
}

int client_slot_ref(const char *text) {
    if (!text || (text[0] != '#' && text[0] != '%')) return -1;
    const char *p = text + 1;
    if (!*p) return -1;
    for (const char *q = p; *q; q++) {
        if (*q < '0' || *q > '9') return -1;
    }
    // A number too large for long is clamped by strtol() and then fails the range test. With CMAX
    // at 128, "#128" gives 127 and "#129" gives -1.
    long n = strtol(p, nullptr, 10);
    if (n < 1 || n > CMAX) return -1;
    return (int)n - 1;
}

bool is_request_target(const std::string &text) {
    // A child reads its connect file's first word (leading blanks skipped).
    size_t i = text.find_first_not_of(" \t\r\n\f\v");
    if (i == std::string::npos) return false;
    // Text shorter than four characters simply compares unequal. For " cmd=x" the comparison
    // starts at index 1 and succeeds.
    return text.compare(i, 4, "cmd=") == 0 || text.compare(i, 4, "qry=") == 0;
}

void note_out_of_client_slots(void) {
    // Goes silent after ten messages, so a control file that keeps listing too many viewers does
    // not flood the output.
    if (client_slots_full_msgs >= 10) return;
    client_slots_full_msgs++;
    out("ran out of client slots.\n");
}

// Takes the lowest free slot and does not look for duplicates, which is left to the callers. With
// announce false the slot is filled but no child is told.
int add_client_slot(const std::string &host, bool announce) {
    for (int i = 0; i < CMAX; i++) {
        if (clients[i].empty()) {
            clients[i] = host;
            if (announce) client(host, true);
            return i;
        }
    }
    return -1;
}

// With with_clients set, the file is the complete list of viewers: tracked ones it does not name
// are dropped and new ones added. Otherwise lines that are not commands are skipped. Commands run
// as they are read, while viewer changes wait for the end of the file. A file that cannot be
// opened counts as success.
int process_control(const std::string &file, bool with_clients, source from) {
    FILE *f = fopen(file.c_str(), "r");
    if (!f) return 1;
    std::vector<bool> seen(CMAX, false);
    std::vector<std::string> fresh;
    char buf[1024];
    while (fgets(buf, sizeof buf, f)) {
        if (!strchr(buf, '\n')) {
            // A longer line is its first piece: its rest names no viewer.
            int ch;
            // A last line without a newline comes here too, and the loop then ends at once on EOF.
            while ((ch = fgetc(f)) != EOF && ch != '\n') {
            }
        }
        const char *line = trimmed(buf);
        if (appshare_debug) err("check_control: %s\n", line);
        if (!*line || *line == '#') continue;
        if (strncmp(line, "cmd=", 4)) {
            if (!with_clients) continue;
            bool known = false;
            for (int i = 0; i < CMAX; i++) {
                if (!clients[i].empty() && clients[i] == line) seen[i] = known = true;
            }
            // Holds at most as many new names as there are slots, and a host listed twice is kept
            // once so that it takes a single slot.
            if (!known && fresh.size() < (size_t)CMAX) {
                bool dup = false;
                for (auto &c : fresh) dup = dup || c == line;
                if (!dup) fresh.push_back(line);
            }
            continue;
        }
        // A "wait" leaves before the comparison below, so no viewer is dropped or added from this
        // reading.
        if (!run_command_text(line, file, from)) {
            fclose(f);
            return 0;
        }
    }
    fclose(f);
    if (with_clients) {
        // Dropping comes before adding so that freed slots can be reused: with all 128 taken,
        // replacing one viewer by another still works.
        for (int i = 0; i < CMAX; i++) {
            if (!clients[i].empty() && !seen[i]) drop_client_slot(i);
        }
        for (auto &c : fresh) {
            if (add_client_slot(c, true) < 0) {
                note_out_of_client_slots();
                break;
            }
        }
    }
    return 1;
}

// The one-shot file goes first, and a "wait" in it has no effect on the result; the control file
// alone can make this return 0.
int process_channels(void) {
    const std::string cmd_file = control + ".cmd";
    struct stat sb;
    if (stat(cmd_file.c_str(), &sb) == 0) {
        if (sb.st_size > 0) process_control(cmd_file, false, source::cmd_file);
        // Emptied after its commands have run, so that they are not run again on the next pass.
        if (FILE *f = fopen(cmd_file.c_str(), "w")) fclose(f);
    }
    if (stat(control.c_str(), &sb) == 0) {
        file_stamp now_stamp{(int)sb.st_size, (long)sb.st_mtime};
        if (now_stamp.size != control_stamp.size || now_stamp.mtime != control_stamp.mtime) {
            // Stored before the file is read, so a change made during processing that alters size
            // or time is picked up on the next pass.
            control_stamp = now_stamp;
            if (!process_control(control, true, source::control_file)) return 0;
        }
    }
    return 1;
}

// The property's text goes through a private file, as a one-shot file would.
static void process_string(const std::string &text) {
    std::string path;
    if (!trackdir.empty()) {
        // The "0x" start matters: if a command ends the controller midway, appshare_cleanup()
        // sweeps up files with that prefix, except when debugging.
        path = trackdir + "/0xprop.cmd";
        FILE *f = fopen(path.c_str(), "w");
        if (!f) return;
        fputs(text.c_str(), f);
        fclose(f);
    } else {
        char tmpl[] = "/tmp/tamrel-appshare.cmd.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return;
        // Recorded before the commands run, because a quit among them goes straight to
        // appshare_cleanup(), which then removes the file through remove_scratch_file().
        path = scratch_file = tmpl;
        FILE *f = fdopen(fd, "w");
        if (!f) {
            // When fdopen() fails the descriptor is still ours to close.
            close(fd);
            unlink(tmpl);
            return;
        }
        fputs(text.c_str(), f);
        fclose(f);
    }
    // Marking the source as the property is what lets the tamrel_args and env commands refuse this
    // text. Viewer lines are ignored here.
    process_control(path, false, source::property);
    unlink(path.c_str());
    scratch_file.clear();
}

void remove_scratch_file(void) {
    // After a normal run the name has been cleared, so this does nothing.
    if (!scratch_file.empty()) unlink(scratch_file.c_str());
}

void handle_prop_cmd(void) {
    char *value = get_xprop((char *)cmd_atom_str.c_str(), root);
    if (!value) return;
    std::string text = value;
    free(value);
    size_t lead = text.find_first_not_of(" \t");
    if (lead == std::string::npos) return;
    text.erase(0, lead);
    // This is the marker written below once a command has been handled, so there is nothing new to
    // run.
    if (text == "DONE") return;
    // A quit on the first or a later line is handled before the other commands, which are then not
    // run. The marker must be written first, as the clean-up does not return and the quit would
    // stay on the root window for the next controller.
    if (text.rfind("cmd=quit", 0) == 0 || text.find("\ncmd=quit") != std::string::npos) {
        set_xprop((char *)cmd_atom_str.c_str(), root, (char *)"DONE");
        XFlush(adpy);
        appshare_cleanup(0);
    }
    process_string(text);
    set_xprop((char *)cmd_atom_str.c_str(), root, (char *)"DONE");
    XFlush(adpy);
}

void print_help(void) {
    for (const char *l : help_lines) err("%s\n", l);
}

void print_prompt(void) { err("\nappshare> "); }

static void shell_line(std::string line) {
    size_t lead = line.find_first_not_of(" \t");
    line.erase(0, lead == std::string::npos ? line.size() : lead);
    if (line.empty()) return;
    if (line == "!!") {
        // The earlier line replaces this one before the tests below, so a repeated "!" command
        // runs again as a shell command. With no earlier line it is empty and just brings a new
        // prompt.
        line = prompt_prev;
        err("%s\n", line.c_str());
    }
    if (line.empty()) {
    } else if (line[0] == '!') {
        // Puts our buffered output ahead of what the command prints.
        fflush(stdout);
        int rc = system(line.c_str() + 1);
        (void)rc;
    } else if (line == "tamrel" || line == "ps") {
        const char *ps = "ps -elf | egrep 'PID|tamrel' | grep -v egrep";
        err("%s\n", ps);
        fflush(stdout);
        int rc = system(ps);
        (void)rc;
    } else {
        // The result is dropped, so "wait" does nothing at the prompt. The empty file name keeps
        // "quit" from emptying a file.
        run_command_text(("cmd=" + line).c_str(), "", source::prompt);
    }
    // Stores the expanded line, not "!!", so that repeating can itself be repeated.
    prompt_prev = line;
    print_prompt();
}

void handle_shell(void) {
    // Read what is there without stdio, so lines that came together are all
    // handled now rather than hidden in a buffer the next poll cannot see.
    for (;;) {
        // A zero timeout makes select() a mere check, so the controller does not block when
        // nothing has been typed.
        struct timeval tv = {0, 0};
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(0, &fds);
        if (select(1, &fds, nullptr, nullptr, &tv) <= 0) break;
        char buf[4096];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) {
            // A read of 0 bytes is the end of input; an error just ends this round.
            if (n == 0) prompt_eof = true;
            break;
        }
        prompt_buf.append(buf, (size_t)n);
        // A short read means the waiting input is used up; a full 4096 bytes may have more behind
        // it.
        if (n < (ssize_t)sizeof buf) break;
    }
    size_t nl;
    while ((nl = prompt_buf.find('\n')) != std::string::npos) {
        std::string line = prompt_buf.substr(0, nl);
        // Taken out of the buffer before it runs, leaving the next line at the front.
        prompt_buf.erase(0, nl + 1);
        if (line.size() > 1000) line.resize(1000);
        shell_line(line);
    }
    // At the end of input a last line without a newline is still run.
    if (prompt_eof && !prompt_buf.empty()) {
        std::string last = prompt_buf.substr(0, 1000);
        prompt_buf.clear();
        shell_line(last);
    }
    // An endless line is kept to its first 1000 bytes until its newline comes.
    if (prompt_buf.size() > 1000 * 2) prompt_buf.erase(1000, prompt_buf.size() - 1000);
}

}  // namespace appshare
