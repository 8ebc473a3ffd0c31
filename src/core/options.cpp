/*
 * Turns the run-control file and the command line into the program's option variables.
 * read_rcfile_and_merge builds argv2 with the file's words ahead of the command line's,
 * parse_first_pass applies -ssldir and -env from it, and parse_options then walks it, looking up
 * each option word in options_table and copying LibVNCServer's words to argv_vnc. The three share
 * argv2 and argc2 and must run in that order. Several table actions do a single job and exit, so
 * parse_options may not return.
 */
#include "options.h"

#include <rfb/rfb.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cleanup.h"
#include "cursor.h"
#include "gui.h"
#include "help.h"
#include "sslcmds.h"
#include "ssltools.h"
#include "storepasswd.h"
#include "supervisor.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "user.h"
#include "userinput.h"
#include "util.h"
#include "win_utils.h"
#include "xrandr.h"
#include "xrecord.h"

namespace {

// String options own heap memory from the start, so set_text and the reset can free the old value
// without asking where it came from. A null default stays null.
char *default_copy(const char *s) { return s ? strdup(s) : nullptr; }

}  // namespace

// ---- The option variables ----

#define TAMREL_DEFINE_INT_OPTION(name, dflt) int name = dflt;
#define TAMREL_DEFINE_DOUBLE_OPTION(name, dflt) double name = dflt;
// The initialiser is a function call that runs at program start-up, so a static initialiser in
// another source file may still find the variable null.
#define TAMREL_DEFINE_STRING_OPTION(name, dflt) char *name = default_copy(dflt);
TAMREL_INT_OPTION_VARS(TAMREL_DEFINE_INT_OPTION)
TAMREL_DOUBLE_OPTION_VARS(TAMREL_DEFINE_DOUBLE_OPTION)
TAMREL_STRING_OPTION_VARS(TAMREL_DEFINE_STRING_OPTION)
#undef TAMREL_DEFINE_INT_OPTION
#undef TAMREL_DEFINE_DOUBLE_OPTION
#undef TAMREL_DEFINE_STRING_OPTION

unsigned long subwin = 0;

// The merged words, each a heap copy, with the program name in slot 0. Table actions may look
// ahead in it and may replace a word.
char **argv2 = nullptr;
int argc2 = 0;

// The words for LibVNCServer. Slot 0 is kept for the program name, which is why the count starts
// at 1 before anything has been stored.
char *argv_vnc[argv_vnc_slots];
int argc_vnc = 1;

// Expands the same lists that define the variables, so an option added to a list is reset here
// too. subwin is in none of the lists and is set by hand.
void reset_options_for_tests(void) {
#define TAMREL_RESET_NUMBER(name, dflt) name = dflt;
// Frees the old text first, so pointers taken from a string option before the reset are dead
// afterwards.
#define TAMREL_RESET_STRING(name, dflt) \
    free(name);                         \
    name = default_copy(dflt);
    TAMREL_INT_OPTION_VARS(TAMREL_RESET_NUMBER)
    TAMREL_DOUBLE_OPTION_VARS(TAMREL_RESET_NUMBER)
    TAMREL_STRING_OPTION_VARS(TAMREL_RESET_STRING)
#undef TAMREL_RESET_NUMBER
#undef TAMREL_RESET_STRING
    subwin = 0;
}

// Brings the parser back to its state before the first merge. Slot 0 of argv_vnc has to become
// null again, because parse_options stores the program name only when it finds it empty.
void reset_parse_for_tests(void) {
    reset_options_for_tests();
    for (int i = 0; i < argc2; i++) free(argv2[i]);
    free(argv2);
    argv2 = nullptr;
    argc2 = 0;
    for (char *&w : argv_vnc) {
        free(w);
        w = nullptr;
    }
    argc_vnc = 1;
}

namespace {

// ---- Small helpers ----

constexpr int max_words = argv2_slots - 1;  // words of argv2, program name included

// Both strings are handed to every format, and printf ignores surplus arguments, so a format may
// use none, one or two %s but no more.
[[noreturn]] void fail(const char *fmt, const char *a = "", const char *b = "") {
    fprintf(stderr, fmt, a, b);
    exit(1);
}

// Stores a copy of value (NULL clears) in an owned text variable.
void set_text(char **var, const char *value) {
    // The copy is made before the old text is freed, so value may point into the very text being
    // replaced.
    char *copy = value ? strdup(value) : nullptr;
    free(*var);
    *var = copy;
}

// One leading "-" is dropped from a word that begins with "--".
const char *dash_word(const char *w) { return (w[0] == '-' && w[1] == '-') ? w + 1 : w; }

bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The word after the option word, or NULL.
const char *next_word(const opt_ctx &c, int k = 1) {
    // k counts from the option word: 1 is its value and 2 the word after that. Past the end of
    // argv2 the result is null, which callers have to test.
    return c.i + k < argc2 ? argv2[c.i + k] : nullptr;
}

// Is word one of the merged words (for the "unless -inetd" rules)?
bool among_words(const char *word) {
    // Searches the whole vector, also the words not parsed yet, so the answer does not depend on
    // where the word stands relative to the option being handled.
    for (int i = 1; i < argc2; i++) {
        if (argv2[i] && strcmp(argv2[i], word) == 0) return true;
    }
    return false;
}

[[noreturn]] void not_enough(const char *word) {
    fprintf(stderr, "not enough arguments for: %s\n", word);
    exit(1);
}

// A custom option's required value.
const char *take_value(opt_ctx &c) {
    // The next word is taken whatever it begins with, so "-1" can be a value. Setting used to 2
    // makes parse_options step over it.
    const char *v = next_word(c);
    if (!v) not_enough(c.word);
    c.used = 2;
    return v;
}

// A custom option's optional value (a following word not beginning with "-").
const char *take_optional(opt_ctx &c) {
    const char *v = next_word(c);
    // In "-ssl -quiet" the second word is left for the next round: used stays 1 and the option
    // sees no value.
    if (!v || v[0] == '-') return nullptr;
    c.used = 2;
    return v;
}

// A decimal number with at least one digit ("" and "-" are not).
bool is_number(const char *s) { return is_decimal(s) && strpbrk(s, "0123456789"); }

// Makes no check for room; a caller has to compare argc_vnc with argc_vnc_max first.
void append_vnc(const char *word) { argv_vnc[argc_vnc++] = strdup(word); }

// ---- Run-control file ----

void add_word(const char *word) {
    // Stores first and tests afterwards. argv2 has one slot more than max_words, so the word that
    // breaks the limit still lands inside the array, and a vector filled up to the limit still
    // ends in a null slot.
    argv2[argc2++] = strdup(word);
    if (argc2 > max_words) {
        fprintf(stderr, "too many rcfile options\n");
        exit(1);
    }
}

// Reads the run-control file into argv2.
void read_rcfile(FILE *rc, int argc, char **argv) {
    struct stat sbuf;
    if (fstat(fileno(rc), &sbuf) != 0) {
        fprintf(stderr, "problem with %s\n", rc_rcfile);
        perror("fstat");
        exit(1);
    }
    // Only a starting capacity for the string, at least 1024 bytes; it grows by itself when a
    // logical line needs more.
    size_t sz = (size_t)sbuf.st_size + 1;
    if (sz < 1024) sz = 1024;
    std::string logical;
    logical.reserve(sz);
    char line[4096];

    while (fgets(line, sizeof(line), rc)) {
        // Blanking the line rather than skipping it lets it run through the code below, so a
        // comment line after a continued line ends that logical line.
        if (line[0] == '#') {
            line[0] = '\0';
        } else {
            for (char *p = line; *p; p++) {
                // A "#" behind a backslash is text and survives until the "\#" replacement further
                // down. Cutting at a real comment also removes the newline, so a backslash at the
                // end of a comment does not continue the line.
                if (*p == '#' && (p == line || p[-1] != '\\')) {
                    *p = '\0';
                    break;
                }
            }
        }
        size_t len = strlen(line);
        // A backslash right before the newline joins the next line on. A blank takes its place, so
        // the last word here and the first word there stay apart.
        if (len >= 2 && line[len - 1] == '\n' && line[len - 2] == '\\') {
            line[len - 2] = ' ';
            line[len - 1] = '\0';
            logical += lblanks(line);
            continue;
        }
        while (len > 0 && isspace((unsigned char)line[len - 1])) line[--len] = '\0';
        logical += lblanks(line);

        std::string whole;
        // The swap takes the finished logical line and leaves logical empty for the next one.
        whole.swap(logical);
        if (whole.empty()) continue;

        size_t wlen = 0;
        while (wlen < whole.size() && !isspace((unsigned char)whole[wlen])) wlen++;
        bool more = wlen < whole.size();
        if (wlen > (more ? 398u : 399u)) {
            std::string shown = whole.substr(0, 399);
            fail("invalid rcfile line: %s/%s\n", shown.c_str(), whole.c_str());
        }
        std::string word = whole.substr(0, wlen);
        // The dash is optional in the file: "forever" is stored as "-forever".
        if (word[0] != '-') word.insert(0, "-");

        // With TAMREL_LOOP_MODE unset the word goes to check_loop_mode together with the original
        // arguments and is not stored. With it set the word enters argv2, where the table's -loop
        // row accepts it without effect.
        if (starts_with(word.c_str(), "-loop") && !getenv("TAMREL_LOOP_MODE")) {
            check_loop_mode(argc, argv, 1);
        } else {
            add_word(word.c_str());
        }

        // The rest of the line becomes a single word, blanks included: "-accept cmd a b" gives
        // "-accept" and "cmd a b". A second option therefore needs its own line.
        std::string rest = lblanks(&whole[wlen]);
        if (!rest.empty()) {
            // Only the backslash is erased, so "a\#b" becomes "a#b"; the step of one then moves
            // the search past the "#".
            for (size_t p = 0; (p = rest.find("\\#", p)) != std::string::npos; p++) {
                rest.erase(p, 1);
            }
            add_word(rest.c_str());
        }
    }
    fclose(rc);
}

}  // namespace

// Overwrites the password values of the process's own arguments so that other
// users' process listings do not show them (argv2 keeps the copies).
void hide_passwords(int argc, char **argv) {
    // Works in place on the strings the system handed to main, as those are what a process listing
    // reads. It must run after the words have been copied to argv2, since the overwritten text
    // cannot be had back.
    for (int i = 1; i < argc; i++) {
        const char *w = dash_word(argv[i]);
        char *val = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(w, "-passwd") || !strcmp(w, "-viewpasswd")) {
            strzero(argv[i]);
            if (val) strzero(val);
        } else if (!strcmp(w, "-enc") && val) {
            // Overwrites from "pw=" to the end of the value; the part in front of it stays
            // readable.
            char *pw = strstr(val, "pw=");
            // The value of a -unixpw_cmd word is a command and not a password, so that word is
            // excluded although it shares the prefix.
            if (pw) strzero(pw);
        } else if (starts_with(w, "-unixpw") && !starts_with(w, "-unixpw_cmd") && val &&
                   val[0] == '%') {
            // the one-shot check's "%user:password" form
            char *colon = strchr(val, ':');
            // The user name stays visible. Forms without a colon, such as "%env", hold no password
            // and are left as they are.
            if (colon) strzero(colon + 1);
        } else if (!strcmp(w, "-storepasswd") && i + 2 < argc) {
            // "-storepasswd password file"
            strzero(argv[i + 1]);
        }
    }
}

namespace {

// ---- The one-shot password check of -unixpw %... ----

bool read_line(FILE *f, char *buf, int size) { return fgets(buf, size, f) != nullptr; }

// Gets "user:password" from one of five sources, checks it, prints Y or N with the user name and
// exits: 0 for a correct password, 1 for a wrong one, 2 when there is no text or no colon. The
// fixed words are tested before the path and literal forms, so "%env" is not read as a literal.
[[noreturn]] void unixpw_check(const char *arg_text) {
    char buf[1024] = "";
    std::string text;
    const char *src = arg_text + 1;
    if (!strcmp(arg_text, "%-") || !strcmp(arg_text, "%stdin")) {
        if (!read_line(stdin, buf, sizeof(buf))) exit(2);
        text = buf;
    } else if (!strcmp(arg_text, "%env")) {
        const char *e = getenv("UNIXPW");
        if (!e) exit(2);
        text = e;
    } else if (!strcmp(arg_text, "%") || !strcmp(arg_text, "%%")) {
        char user[128];
        fputs("username: ", stdout);
        // The prompt has no newline, so without the flush it could stay in the buffer while the
        // program already waits for input.
        fflush(stdout);
        if (!read_line(stdin, user, sizeof(user))) exit(2);
        char *nl = strchr(user, '\n');
        if (nl) *nl = '\0';
        fputs("password: ", stdout);
        fflush(stdout);
        if (system("stty -echo") != 0) { /* no terminal: read anyway */ }
        // The result is kept and tested only after the echo is back on, so a failed read does not
        // leave the terminal silent.
        bool ok = read_line(stdin, buf, sizeof(buf));
        if (system("stty echo") != 0) { /* nothing to restore */ }
        fputs("\n", stdout);
        if (!ok) exit(2);
        text = std::string(user) + ":" + buf;
    } else if (src[0] == '/' || src[0] == '.') {
        // Only the first line of the file is read.
        FILE *f = fopen(src, "r");
        if (!f) exit(2);
        bool ok = read_line(f, buf, sizeof(buf));
        fclose(f);
        if (!ok) exit(2);
        text = buf;
    } else {
        text = src;
    }
    // The text has been copied by now, so the buffer with the password is overwritten; text and
    // pass get the same treatment once they have served.
    strzero(buf);
    // All sources are brought to one form, a line as typed: "bob:pw" becomes "bob:pw" plus a
    // newline, and the password given to the verifier ends in that newline.
    if (text.empty() || text.back() != '\n') text += '\n';
    // Splits at the first colon, so a password may contain colons: "bob:a:b" is user "bob" with
    // password "a:b".
    size_t colon = text.find(':');
    if (colon == std::string::npos) exit(2);
    std::string user = text.substr(0, colon);
    std::string pass = text.substr(colon + 1);
    std::fill(text.begin(), text.end(), '\0');

    int ok;
    // An external command goes before NIS, and su is the fallback. The check runs as soon as its
    // option word is parsed, so a -unixpw_cmd has to stand earlier in argv2 to be used here.
    if (unixpw_cmd) {
        ok = cmd_verify(user.data(), pass.data());
    } else if (unixpw_nis) {
        ok = crypt_verify(user.data(), pass.data());
    } else {
        ok = su_verify(user.data(), pass.data(), getenv("UNIXPW_CMD"), nullptr, nullptr, 1);
    }
    std::fill(pass.begin(), pass.end(), '\0');
    printf("%s %s\n", ok ? "Y" : "N", user.c_str());
    fflush(stdout);
    exit(ok ? 0 : 1);
}

// ---- Values the parser interprets ----

void sleepin(const char *t) {
    double lo, hi;
    char dash;
    // The search starts at the second character, so a leading minus alone does not make a range.
    // "2-10" scans as 2, "-" and 10; a factor of 0.5 from rfac would then give 2 + 0.5 * 8 = 6
    // seconds.
    if (strchr(t + 1, '-') && sscanf(t, "%lf%c%lf", &lo, &dash, &hi) == 3 && dash == '-') {
        // "10-2" means the same range as "2-10".
        if (lo > hi) std::swap(lo, hi);
        double secs = lo + rfac() * (hi - lo);
        if (getenv("DEBUG_SLEEPIN")) fprintf(stderr, "sleepin: %f secs\n", secs);
        sleep_secs(secs);
        return;
    }
    // A single value counts in whole seconds, so "2.5" sleeps for 2. Zero, a negative number or
    // text without a number does not sleep.
    int n = atoi(t);
    if (getenv("DEBUG_SLEEPIN")) fprintf(stderr, "sleepin: %d secs\n", n);
    if (n > 0) sleep((unsigned)n);
}

// "never", "support", "only", "force" in that order of search; -1 for none.
int ssl_mode_word(const char *arg_text) {
    // The index is the mode number the callers store, and 0 is also what -sslonly sets. The words
    // are looked for anywhere in the text, so "support:nodh" gives 1, and with several mode words
    // the earliest in this list counts.
    static const char *const modes[] = {"never", "support", "only", "force"};
    for (int m = 0; m < 4; m++) {
        if (strstr(arg_text, modes[m])) return m;
    }
    return -1;
}

// Overwrites whatever display an earlier option chose, and a later -display overwrites this in
// turn.
void set_wait_display(const char *cmd) { set_text(&use_dpy, cmd); }

// "Torvak,Xvfb" gives "WAIT:cmd=FINDCREATEDISPLAY-Torvak,Xvfb".
void set_create_display(const char *servers) {
    std::string d = std::string("WAIT:cmd=FINDCREATEDISPLAY-") + servers;
    set_wait_display(d.c_str());
}

// -svc and its variants: a created display behind the login panel and SSL.
void service_mode(const char *servers) {
    // Replaces the display, the users list and the certificate choice at once. An -ssl with its
    // own file must therefore come after the service word; given before it, the file is replaced
    // by "SAVE".
    set_create_display(servers);
    unixpw = 1;
    set_text(&users_list, "unixpw=");
    use_openssl = 1;
    set_text(&openssl_pem, "SAVE");
}

// -finddpy [user] and the -listdpy words: report the user's displays and end.
[[noreturn]] void find_display_report(opt_ctx &c) {
    // The display and the environment variables have to be in place before wait_for_client is
    // called. The program ends here, so options further along argv2 are not parsed.
    set_wait_display("WAIT:cmd=FINDDISPLAY-run");
    const char *user = take_optional(c);
    if (user) {
        set_env("TAMREL_USER", user);
        printf("TAMREL_USER=%s\n", user);
    }
    // A prefix test, because the table sends any word that begins with -listdpy here, while
    // -finddpy has to stay without the variable.
    if (starts_with(c.word, "-listdpy")) set_env("FIND_DISPLAY_ALL", "1");
    wait_for_client(&argc_vnc, argv_vnc, 0);
    exit(0);
}

// Serves both -id and -sid. rootshift is set from the word on each call, so when both are given
// the last one decides the window as well as the shift.
void window_id(opt_ctx &c) {
    rootshift = !strcmp(c.word, "-sid");
    if (!strcmp(c.value, "pick")) {
        // Picking a window interactively is refused when the program was started as root; a window
        // number is still accepted then.
        if (started_as_root) fail("unsafe: %s pick\n", c.word);
        if (!pick_windowid(&subwin)) fail("invalid %s pick\n", c.word);
    } else if (!scan_hexdec(c.value, &subwin)) {
        fail("invalid %s arg: %s\n", c.word, c.value);
    }
}

// Takes "mode" or "mode:skip": "2:10" sets pointer_mode to 2 and ui_skip to 10.
void pointer_mode_value(opt_ctx &c) {
    std::string v = c.value;
    size_t colon = v.find(':');
    if (colon != std::string::npos) {
        ui_skip = atoi(v.c_str() + colon + 1);
        // ui_skip is kept from being zero, here and in -input_skip.
        if (ui_skip == 0) ui_skip = 1;
        v.resize(colon);
    }
    int n = atoi(v.c_str());
    // An unusable mode, also 0 from text without a number, leaves the earlier one in force and
    // got_pointer_mode untouched. It is not logged when -inetd is among the words, as inetd
    // connects standard error to the client's socket.
    if (n >= 1 && n <= pointer_mode_max) {
        pointer_mode = n;
        got_pointer_mode = 1;
    } else if (!among_words("-inetd")) {
        rfbLog("pointer_mode out of range 1-%d: %d\n", pointer_mode_max, n);
    }
}

// Accepts a command as one word or as two: "-remote scale 3/4" stores "scale:3/4" and uses three
// words, while "-remote scale:3/4" stores the same and uses two.
void remote_value(opt_ctx &c) {
    const char *v = c.value;
    if (v[0] == '-') v++;
    // ping expects an answer, so it is stored as a query and not as a command.
    if (!strcmp(v, "ping")) {
        set_text(&query_cmd, v);
    } else {
        std::string cmd = v;
        const char *more = next_word(c, 2);
        // A following word that begins with "-" is taken as the next option and not as the
        // command's value.
        if (!strchr(v, ':') && more && more[0] != '-') {
            cmd += ":";
            cmd += more;
            c.used = 3;
        }
        set_text(&remote_cmd, cmd.c_str());
    }
}

// -R and -Q run a client that should stay quiet and not touch XKEYBOARD.
void remote_client_mode() {
    if (!getenv("QUERY_VERBOSE")) quiet = 1;
    xkbcompat = 0;
}

void vencrypt_mode_words(opt_ctx &c, int *mode) {
    int m = ssl_mode_word(c.value);
    if (m < 0) fail("invalid %s arg: %s\n", c.word, c.value);
    *mode = m;
    if (strstr(c.value, "newdh")) create_fresh_dhparams = 1;
    // got_tls counts the TLS options seen. -nossl and -stunnel set it to -1000, so the increments
    // of later options still leave it below zero.
    got_tls++;
}

// Reads "retries:delay/match", where the last two parts may be missing. "5:1.5/abc" gives 5
// retries, a delay of 1.5 and the match text "abc".
void query_retries_value(opt_ctx &c) {
    std::string v = c.value;
    // The match text is cut off before the colon is looked for, so it may contain a colon itself.
    size_t slash = v.find('/');
    if (slash != std::string::npos) {
        set_text(&query_match, v.c_str() + slash + 1);
        v.resize(slash);
    }
    size_t colon = v.find(':');
    if (colon != std::string::npos) {
        query_delay = atof(v.c_str() + colon + 1);
        v.resize(colon);
    }
    query_retries = atoi(v.c_str());
}

// Every word that begins with "-unixpw" turns the login panel on.
void unixpw_enable(const char *word) {
    unixpw = 1;
    // The variants are recognised by substring and can be combined: "-unixpw_nis_unsafe" sets the
    // NIS flag and both environment variables.
    if (strstr(word, "-unixpw_nis")) unixpw_nis = 1;
    if (strstr(word, "_unsafe")) {
        set_env("UNIXPW_DISABLE_SSL", "1");
        set_env("UNIXPW_DISABLE_LOCALHOST", "1");
    }
}

void unixpw_word(opt_ctx &c) {
    // Has to come before the check below, which looks at unixpw_nis to choose its verifier.
    unixpw_enable(c.word);
    if (!c.value) return;
    // A value that begins with "%" asks for the one-shot check, which exits; any other value is
    // the user list.
    if (c.value[0] == '%') {
        set_text(&unixpw_list, nullptr);
        unixpw_check(c.value);
    }
    set_text(&unixpw_list, c.value);
}

void connect_value(opt_ctx &c) {
    if (strchr(c.value, '/') && !strstr(c.value, "repeater://")) {
        set_text(&client_connect_file, c.value);
        // Created empty when missing, so that a request written to a new
        // path is read (the check reads only a file that exists).
        int fd = open(c.value, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // O_EXCL makes the call fail when the path already exists; the descriptor is then negative
        // and the file is left as it was.
        if (fd >= 0) close(fd);
    } else {
        set_text(&client_connect, c.value);
    }
}

// ---- Row builders ----

constexpr opt_row row(const char *w, opt_arg arg, opt_kind kind, const char *a1, const char *a2,
                      const char *a3) {
    // The values are positional and have to follow the order of opt_row's members. The target
    // pointers start as null, and each builder sets the one that its kind writes through.
    return opt_row{w, {a1, a2, a3}, arg, kind, false, nullptr, nullptr, nullptr, 0, nullptr};
}

// Stores a fixed value and takes no word. Pairs such as -quiet and -noquiet point at one variable,
// so the one parsed last wins.
constexpr opt_row flag(const char *w, int *var, int val, const char *a1 = nullptr,
                       const char *a2 = nullptr, const char *a3 = nullptr) {
    opt_row r = row(w, opt_arg::none, opt_kind::set, a1, a2, a3);
    r.ivar = var;
    r.ival = val;
    return r;
}

// Adds one on each use, so giving the word twice raises the level by 2.
constexpr opt_row level(const char *w, int *var, const char *a1 = nullptr) {
    opt_row r = row(w, opt_arg::none, opt_kind::add, a1, nullptr, nullptr);
    r.ivar = var;
    return r;
}

// The value goes through atoi: trailing text is ignored, and a value without a leading number
// stores 0.
constexpr opt_row number(const char *w, int *var, const char *a1 = nullptr) {
    opt_row r = row(w, opt_arg::value, opt_kind::integer, a1, nullptr, nullptr);
    r.ivar = var;
    return r;
}

constexpr opt_row fraction(const char *w, double *var) {
    opt_row r = row(w, opt_arg::value, opt_kind::real, nullptr, nullptr, nullptr);
    r.dvar = var;
    return r;
}

// The value is copied by set_text, so the variable does not point into argv2.
constexpr opt_row text(const char *w, char **var, const char *a1 = nullptr,
                       const char *a2 = nullptr) {
    opt_row r = row(w, opt_arg::value, opt_kind::text, a1, a2, nullptr);
    r.svar = var;
    return r;
}

// A text option with a further effect.
constexpr opt_row text_then(const char *w, char **var, opt_action fn, const char *a1 = nullptr) {
    // parse_options stores the text before it calls the action, so the action may already read the
    // variable.
    opt_row r = text(w, var, a1);
    r.action = fn;
    return r;
}

// parse_options stores nothing for this kind; the action does all the work, and with a custom
// argument it also sets c.used itself.
constexpr opt_row act(const char *w, opt_arg arg, opt_action fn, const char *a1 = nullptr,
                      const char *a2 = nullptr, const char *a3 = nullptr) {
    opt_row r = row(w, arg, opt_kind::action, a1, a2, a3);
    r.action = fn;
    return r;
}

// A prefix row matches whatever begins with its word, so placed above a longer exact word it would
// hide that one.
constexpr opt_row prefix(const char *w, opt_arg arg, opt_action fn) {
    opt_row r = act(w, arg, fn);
    r.prefix = true;
    return r;
}

// A LibVNCServer word that the program also notes; with opt_arg::value its
// value is handed on with it.
constexpr opt_row library(const char *w, opt_arg arg, opt_action fn) {
    // For these rows the action runs before the words are copied to argv_vnc, and c.value is null
    // even with opt_arg::value, so an action reads its value with next_word.
    opt_row r = row(w, arg, opt_kind::library, nullptr, nullptr, nullptr);
    r.action = fn;
    return r;
}

using A = opt_arg;

}  // namespace

// clang-format off
const opt_row options_table[] = {
    // run-control file, environment, display
    act("-printgui", A::none, [](opt_ctx &) {}),  // acted on before the vector exists
    act("-rc", A::value, [](opt_ctx &) {}),
    act("-norc", A::none, [](opt_ctx &) {}),
    act("-env", A::value, [](opt_ctx &) {}),
    text("-ssldir", &ssl_certs_dir),
    act("-display", A::value, [](opt_ctx &c) {
        set_text(&use_dpy, c.value);
        if (!strstr(c.value, "WAIT")) return;
        // "WAIT:cmd=FINDDISPLAY-print" and its create form ask for the script itself: it goes to
        // standard output and the program ends. Other WAIT displays are just stored.
        const char *script = strstr(c.value, "cmd=FINDDISPLAY-print")         ? find_display_script()
                             : strstr(c.value, "cmd=FINDCREATEDISPLAY-print") ? create_display_script()
                                                                             : nullptr;
        if (script) {
            fputs(script, stdout);
            fflush(stdout);
            exit(0);
        }
    }),
    text("-auth", &auth_file, "-xauth"),
    act("-sleepin", A::value, [](opt_ctx &c) { sleepin(c.value); }),
    flag("-inetd", &inetd, 1),
    act("-prog", A::value, [](opt_ctx &c) { set_text(&program_name, c.value); }),
    act("-help", A::none, [](opt_ctx &) { print_help(0); }, "-h"),
    act("-opts", A::none, [](opt_ctx &) { print_help(1); }, "-?"),
    act("-version", A::none, [](opt_ctx &) { printf("tamrel: %s\n", lastmod); exit(0); }, "-V"),
    act("-license", A::none, [](opt_ctx &) { print_license(); }, "-copying", "-warranty"),
    flag("-quiet", &quiet, 1, "-q"),
    flag("-noquiet", &quiet, 0),
    flag("-verbose", &verbose, 1, "-v"),
    flag("-macnodim", &macosx_nodimming, 1),
    flag("-macnosleep", &macosx_nosleep, 1),
    flag("-macnosaver", &macosx_noscreensaver, 1),
    flag("-macnowait", &macosx_wait_for_switch, 0),
    number("-macwheel", &macosx_mouse_wheel_speed),
    flag("-macnoswap", &macosx_swap23, 0),
    flag("-macnoresize", &macosx_resize, 0),
    number("-maciconanim", &macosx_icon_anim_time),
    flag("-macmenu", &macosx_ncache_macmenu, 1),
    flag("-macuskbd", &macosx_us_kbd, 1),
    flag("-macnoopengl", &macosx_no_opengl, 1),
    flag("-macnorawfb", &macosx_no_rawfb, 1),

    // log file, passwords, shutdown, pumps, supervisor
    act("-logfile", A::value, [](opt_ctx &c) { set_text(&logfile, c.value); logfile_append = 0; }, "-o"),
    act("-logappend", A::value, [](opt_ctx &c) { set_text(&logfile, c.value); logfile_append = 1; }, "-oa"),
    flag("-nopw", &nopw, 1),
    flag("-usepw", &usepw, 1),
    act("-storepasswd", A::custom, [](opt_ctx &c) {
        // Hands over the number of words behind the option and a pointer to the first: with the
        // option at 1 and argc2 at 4 that is 2 words, starting at argv2[2].
        storepasswd_oneshot(argc2 - c.i - 1, argv2 + c.i + 1);
    }),
    act("-showrfbauth", A::custom, [](opt_ctx &c) { showrfbauth_oneshot(next_word(c)); }),
    flag("-dbg", &crash_debug, 1),
    flag("-nodbg", &crash_debug, 0),
    act("-sigpipe", A::value, [](opt_ctx &c) {
        // The mode is checked before it is stored, so sigpipe never receives an unknown word from
        // this option.
        if (!known_sigpipe_mode(c.value)) {
            fail("invalid -sigpipe arg: %s, must be \"ignore\" or \"exit\"\n", c.value);
        }
        set_text(&sigpipe, c.value);
    }, "-sig"),
    act("-reopen", A::none, [](opt_ctx &) {
        // A limit already set stays: a positive one is exported again, 0 or
        // below is left alone (no reopen at all).
        const char *had = getenv("TAMREL_REOPEN_DISPLAY");
        if (!had) set_env("TAMREL_REOPEN_DISPLAY", "1");
        else if (atoi(had) > 0) set_env("TAMREL_REOPEN_DISPLAY", had);
    }),
    text("-rmflag", &rm_flagfile),
    text("-flag", &flagfile),
    act("-allinput", A::none, [](opt_ctx &) { all_input = 1; handle_events_eagerly = 0; }),
    flag("-noallinput", &all_input, 0),
    act("-input_eagerly", A::none, [](opt_ctx &) { handle_events_eagerly = 1; all_input = 0; }),
    flag("-noinput_eagerly", &handle_events_eagerly, 0),
    flag("-threads", &use_threads, 1),
    flag("-nothreads", &use_threads, 0),
    act("-bg", A::none, [](opt_ctx &) { bg = 1; opts_bg = 1; }, "-background"),
    text("-ssh", &ssh_str),

    // main loop
    act("-wait", A::value, [](opt_ctx &c) { waitms = atoi(c.value); got_waitms = 1; }),
    fraction("-wait_ui", &wait_ui),
    flag("-nowait_bog", &wait_bog, 0),
    act("-defer", A::value, [](opt_ctx &c) { defer_update = atoi(c.value); got_defer = 1; }),
    number("-setdefer", &set_defer),
    number("-extra_fbur", &extra_fbur),
    flag("-nodragging", &show_dragging, 0),
    number("-timeout", &first_conn_timeout),

    // RFB screen
    number("-autoport", &auto_port),
    flag("-N", &display_N, 1),
    flag("-shared", &shared, 1),
    flag("-noshared", &shared, 0),
    flag("-avahi", &avahi, 1, "-mdns", "-zeroconf"),
    flag("-flashcmap", &flash_cmap, 1),
    number("-shiftcmap", &shift_cmap),
    flag("-notruecolor", &force_indexed_color, 1),
    act("-chatwindow", A::none, [](opt_ctx &) {
        chat_window = 1;
        // Two free slots are needed, one for the word and one for its value. With fewer the pair
        // is left out as a whole, though chat_window stays set.
        if (argc_vnc <= argc_vnc_max - 2) {
            append_vnc("-rfbversion");
            append_vnc("3.6");
            if (!among_words("-inetd")) rfbLog("setting '-rfbversion 3.6' for -chatwindow.\n");
        }
    }),
    act("-httpdir", A::value, [](opt_ctx &c) { set_text(&http_dir, c.value); got_httpdir = 1; }),
    flag("-ultrafilexfer", &got_ultrafilexfer, 1),

    // X display framebuffer and the framebuffer chain
    act("-id", A::value, window_id),
    act("-sid", A::value, window_id),
    flag("-waitmapped", &subwin_wait_mapped, 1),
    text("-clip", &clip_str),
    flag("-overlay", &overlay, 1),
    act("-overlay_nocursor", A::none, [](opt_ctx &) { overlay = 1; overlay_cursor = 0; }),
    act("-overlay_yescursor", A::none, [](opt_ctx &) { overlay = 1; overlay_cursor = 1; }),
    flag("-24to32", &xform24to32, 1),
    text("-visual", &visual_str),
    flag("-noshm", &using_shm, 0),
    flag("-xcomposite", &use_xcomposite, 1),
    flag("-noxcomposite", &use_xcomposite, 0),
    text("-padgeom", &pad_geometry, "-padgeometry"),
    flag("-snapfb", &use_snapfb, 1),

    // tile scan, polling, scaling, rates
    fraction("-fs", &fs_frac),
    number("-gaps", &gaps_fill),
    number("-grow", &grow_fill),
    number("-fuzz", &tile_fuzz),
    fraction("-slow_fb", &slow_fb),
    level("-debug_tiles", &debug_tiles, "-dbt"),
    flag("-onetile", &single_copytile, 1),
    flag("-nap", &take_naps, 1),
    flag("-nonap", &take_naps, 0),
    number("-sb", &screen_blank),
    number("-ping", &ping_interval),
    act("-readtimeout", A::value, [](opt_ctx &c) {
        // The option is in seconds and LibVNCServer's variable in milliseconds: 20 becomes 20000.
        rfbMaxClientWait = atoi(c.value) * 1000;
        got_readtimeout = 1;
    }),
    text("-scale", &scale_str, "-geometry"),
    text("-scale_cursor", &scale_cursor_str),
    text("-rotate", &rotating_str),
    flag("-xtrap", &xtrap_input, 1),
    flag("-ungrabboth", &ungrab_both, 1),
    text("-speeds", &speeds_str),

    // XDAMAGE, blackouts, Xinerama, XRANDR
    level("-xdamage", &use_xdamage),
    flag("-noxdamage", &use_xdamage, 0),
    number("-xd_area", &xdamage_max_area),
    act("-xd_mem", A::value, [](opt_ctx &c) {
        double f = atof(c.value);
        // A negative value is ignored and the earlier setting stays.
        if (f >= 0.0) xdamage_memory = f;
    }),
    level("-debug_xdamage", &debug_xdamage),
    text("-blackout", &blackout_str),
    flag("-xinerama", &xinerama, 1),
    flag("-noxinerama", &xinerama, 0),
    act("-xrandr", A::custom, [](opt_ctx &c) {
        xrandr = 1;
        const char *m = next_word(c);
        // The next word belongs to -xrandr only when it is a known mode; anything else is left to
        // be parsed on its own. -cursor works the same way.
        if (m && known_xrandr_mode((char *)m)) {
            set_text(&xrandr_mode, m);
            c.used = 2;
        }
    }),
    act("-noxrandr", A::none, [](opt_ctx &) { xrandr = 0; xrandr_maybe = 0; got_noxrandr = 1; }),

    // raw framebuffers, reflector, 8-to-24, video, solid background
    act("-rawfb", A::value, [](opt_ctx &c) {
        set_text(&raw_fb_str, c.value);
        if (starts_with(c.value, "vnc:")) shared = 1;
    }),
    act("-reflect", A::value, [](opt_ctx &c) {
        // "-reflect host:0" is stored exactly as "-rawfb vnc:host:0" would be, with sharing turned
        // on in both cases.
        set_text(&raw_fb_str, (std::string("vnc:") + c.value).c_str());
        shared = 1;
    }),
    act("-rand", A::none, [](opt_ctx &) { set_text(&raw_fb_str, "rand"); nopw = 1; }),
    flag("-nofb", &nofb, 1),
    flag("-flipbyteorder", &flip_byte_order, 1),
    act("-8to24", A::optional, [](opt_ctx &c) {
        cmap8to24 = 1;
        // Without a value an earlier string is kept, whereas -solid without one goes back to its
        // default.
        if (c.value) set_text(&cmap8to24_str, c.value);
    }),
    text("-freqtab", &freqtab),
    act("-solid", A::optional, [](opt_ctx &c) {
        use_solid_bg = 1;
        set_text(&solid_str, c.value ? c.value : solid_default);
    }),
    text("-wmdt", &wmdt_str),

    // clients and access
    act("-once", A::none, [](opt_ctx &) { connect_once = 1; got_connect_once = 1; }),
    flag("-forever", &connect_once, 0, "-many"),
    flag("-viewonly", &view_only, 1),
    act("-noviewonly", A::none, [](opt_ctx &) { view_only = 0; got_noviewonly = 1; }),
    flag("-grabkbd", &grab_kbd, 1),
    flag("-grabptr", &grab_ptr, 1),
    act("-grabalways", A::none, [](opt_ctx &) { grab_kbd = 1; grab_ptr = 1; grab_always = 1; }),
    text("-accept", &accept_cmd),
    text("-afteraccept", &afteraccept_cmd),
    text("-gone", &gone_cmd),
    act("-advertise_truecolor", A::optional, [](opt_ctx &c) {
        advertise_truecolor = 1;
        if (c.value && !strcmp(c.value, "reset")) advertise_truecolor_reset = 1;
    }),
    flag("-tightfilexfer", &tightfilexfer, 1),
    flag("-notightfilexfer", &tightfilexfer, 0),
    text("-allow", &allow_list),
    flag("-localhost", &got_localhost, 1),
    flag("-deny_all", &deny_all, 1),
    flag("-nocmds", &no_external_cmds, 1),
    text("-allowedcmds", &allowed_external_cmds),
    act("-6", A::none, [](opt_ctx &) { ipv6_listen = 1; got_ipv6_listen = 1; }),
    flag("-no6", &ipv6_listen, 0),
    text("-listen6", &listen_str6),
    flag("-noipv6", &noipv6, 1),
    flag("-noipv4", &noipv4, 1),
    flag("-nolookup", &host_lookup, 0),
    text("-unixsock", &unix_sock),
    act("-connect", A::value, connect_value),
    act("-connect_or_exit", A::value, [](opt_ctx &c) { connect_value(c); connect_or_exit = 1; }, "-coe"),
    text("-proxy", &connect_proxy),
    flag("-vncconnect", &vnc_connect, 1),
    flag("-novncconnect", &vnc_connect, 0),
    text("-users", &users_list),
    act("-passwdfile", A::value, [](opt_ctx &c) { set_text(&passwdfile, c.value); got_passwdfile = 1; }),
    act("-viewpasswd", A::value, [](opt_ctx &c) {
        set_text(&viewonly_passwd, c.value);
        got_viewpasswd = 1;
        // The position of the option word in argv2; the password itself is in the slot after it.
        vpw_loc = c.i;
    }),
    act("-unixpw_cmd", A::value, [](opt_ctx &c) { set_text(&unixpw_cmd, c.value); unixpw_enable(c.word); }, "-unixpw_cmd_unsafe"),
    flag("-unixpw_system_greeter", &unixpw_system_greeter, 1),
    text("-tsd", &tsd_str),
    flag("-dpms", &watch_dpms, 0),
    flag("-nodpms", &watch_dpms, 1),
    flag("-forcedpms", &force_dpms, 1),
    flag("-clientdpms", &client_dpms, 1),
    flag("-fbpm", &watch_fbpm, 0),
    flag("-nofbpm", &watch_fbpm, 1),

    // waiting for a viewer: rewrites into WAIT: displays
    act("-find", A::none, [](opt_ctx &) { set_wait_display("WAIT:cmd=FINDDISPLAY"); }),
    act("-finddpy", A::custom, [](opt_ctx &c) { find_display_report(c); }),
    act("-findauth", A::custom, [](opt_ctx &c) {
        got_findauth = 1;
        const char *d = take_optional(c);
        if (d) set_env("FINDAUTH_DISPLAY", d);
    }),
    act("-create", A::none, [](opt_ctx &) { set_create_display("Xvfb"); }),
    act("-create_xsrv", A::value, [](opt_ctx &c) { set_create_display(c.value); }),
    act("-torvak", A::none, [](opt_ctx &) { set_create_display("Torvak"); }),
    act("-torvak_xvfb", A::none, [](opt_ctx &) { set_create_display("Torvak,Xvfb"); }),
    act("-xvnc", A::none, [](opt_ctx &) { set_create_display("Xvnc"); }),
    act("-xvnc_redirect", A::none, [](opt_ctx &) { set_create_display("Xvnc.redirect"); }),
    act("-redirect", A::value, [](opt_ctx &c) {
        std::string v = c.value;
        // Only the last colon becomes a blank, so colons within the host part survive: "host:5900"
        // gives "WAIT:cmd=FINDDISPLAY-vnc_redirect=host 5900".
        size_t colon = v.rfind(':');
        if (colon != std::string::npos) v[colon] = ' ';
        set_wait_display(("WAIT:cmd=FINDDISPLAY-vnc_redirect=" + v).c_str());
    }),
    act("-svc", A::none, [](opt_ctx &) { service_mode("Xvfb"); }, "-service"),
    act("-svc_torvak", A::none, [](opt_ctx &) { service_mode("Torvak"); }),
    act("-svc_torvak_xvfb", A::none, [](opt_ctx &) { service_mode("Torvak,Xvfb"); }),
    act("-svc_xvnc", A::none, [](opt_ctx &) { service_mode("Xvnc"); }),
    act("-xdmsvc", A::none, [](opt_ctx &) { service_mode("Xvfb.xdmcp"); }, "-xdm_service"),
    act("-sshxdmsvc", A::none, [](opt_ctx &) {
        // Unlike the service modes this turns on neither the login panel nor SSL; it sets the
        // allow list to the loopback address instead, as connections are to arrive through an ssh
        // tunnel.
        set_create_display("Xvfb.xdmcp");
        set_text(&allow_list, "127.0.0.1");
    }),

    // keyboard
    flag("-modtweak", &use_modifier_tweak, 1),
    act("-nomodtweak", A::none, [](opt_ctx &) { use_modifier_tweak = 0; got_nomodtweak = 1; }),
    flag("-isolevel3", &use_iso_level3, 1),
    flag("-capslock", &watch_capslock, 1),
    flag("-add_keysyms", &add_keysyms, 1),
    flag("-noadd_keysyms", &add_keysyms, 0),
    flag("-skip_lockkeys", &skip_lockkeys, 1),
    flag("-noskip_lockkeys", &skip_lockkeys, 0),
    flag("-skip_dups", &skip_duplicate_key_events, 1),
    flag("-noskip_dups", &skip_duplicate_key_events, 0),
    level("-sloppy_keys", &sloppy_keys),
    level("-debug_keyboard", &debug_keyboard, "-dk"),
    act("-xkb", A::none, [](opt_ctx &) { use_modifier_tweak = 1; use_xkb_modtweak = 1; }),
    act("-noxkb", A::none, [](opt_ctx &) { use_xkb_modtweak = 0; got_noxkb = 1; }),
    flag("-xkbcompat", &xkbcompat, 1),
    text("-skip_keycodes", &skip_keycodes),
    text("-remap", &remap_file),
    act("-norepeat", A::custom, [](opt_ctx &c) {
        no_autorepeat = 1;
        const char *n = next_word(c);
        // The count may be negative, so the usual rule for optional values does not fit:
        // "-norepeat -1" takes the number, while "-norepeat -quiet" leaves the second word alone.
        if (n && isdigit((unsigned char)(n[0] == '-' ? n[1] : n[0]))) {
            no_repeat_countdown = atoi(n);
            c.used = 2;
        }
    }),
    flag("-repeat", &no_autorepeat, 0),
    flag("-clear_mods", &clear_mods, 1),
    flag("-clear_keys", &clear_mods, 2),
    flag("-clear_all", &clear_mods, 3),
    text("-input", &allowed_input_str),

    // pointer, bell, selections, extension hooks
    text("-buttonmap", &pointer_remap),
    flag("-xwarppointer", &use_xwarppointer, 1),
    act("-noxwarppointer", A::none, [](opt_ctx &) { use_xwarppointer = 0; got_noxwarppointer = 1; }),
    flag("-always_inject", &always_inject, 1),
    level("-debug_pointer", &debug_pointer, "-dp"),
    flag("-multiptr", &use_multipointer, 1),
    text("-pipeinput", &pipeinput_str),
    act("-nobell", A::none, [](opt_ctx &) { watch_bell = 0; sound_bell = 0; }),
    act("-nosel", A::none, [](opt_ctx &) { watch_selection = 0; watch_primary = 0; watch_clipboard = 0; }),
    flag("-noprimary", &watch_primary, 0),
    flag("-noclipboard", &watch_clipboard, 0),
    flag("-nosetprimary", &set_primary, 0),
    flag("-nosetclipboard", &set_clipboard, 0),
    text("-seldir", &sel_direction),
    flag("-debug_sel", &debug_sel, 1),
    fraction("-xrefresh", &xrefresh),
    level("-grab_buster", &grab_buster),
    flag("-nograb_buster", &grab_buster, 0),
    flag("-noultraext", &no_ultra_ext, 1),
    flag("-noserverdpms", &no_ultra_dpms, 1),

    // cursor
    number("-arrow", &alt_arrow),
    flag("-xfixes", &use_xfixes, 1),
    flag("-noxfixes", &use_xfixes, 0),
    number("-alphacut", &alpha_threshold),
    fraction("-alphafrac", &alpha_frac),
    flag("-alpharemove", &alpha_remove, 1),
    flag("-noalphablend", &alpha_blend, 0),
    act("-cursor", A::custom, [](opt_ctx &c) {
        show_cursor = 1;
        const char *m = next_word(c);
        if (m && known_cursors_mode((char *)m)) {
            set_text(&multiple_cursors_mode, m);
            // "none" is a known mode that turns the cursor off again, which makes "-cursor none"
            // the same as -nocursor.
            if (!strcmp(m, "none")) show_cursor = 0;
            c.used = 2;
        }
    }),
    act("-nocursor", A::none, [](opt_ctx &) { set_text(&multiple_cursors_mode, "none"); show_cursor = 0; }),
    flag("-cursor_drag", &cursor_drag_changes, 1),
    flag("-nocursor_drag", &cursor_drag_changes, 0),
    flag("-nocursorshape", &cursor_shape_updates, 0),
    act("-cursorpos", A::none, [](opt_ctx &) { cursor_pos_updates = 1; got_cursorpos = 1; }),
    flag("-nocursorpos", &cursor_pos_updates, 0),

    // copy-rectangle heuristics, pixel cache
    act("-pointer_mode", A::value, pointer_mode_value, "-pm"),
    act("-input_skip", A::value, [](opt_ctx &c) { ui_skip = atoi(c.value); if (ui_skip == 0) ui_skip = 1; }),
    act("-wireframe", A::optional, [](opt_ctx &c) {
        wireframe = 1;
        if (c.value) set_text(&wireframe_str, c.value);
    }, "-wf"),
    flag("-nowireframe", &wireframe, 0, "-nowf"),
    flag("-nowireframelocal", &wireframe_local, 0, "-nowfl"),
    act("-wirecopyrect", A::value, [](opt_ctx &c) {
        set_wirecopyrect_mode((char *)c.value);
        got_wirecopyrect = 1;
    }, "-wcr"),
    act("-nowirecopyrect", A::none, [](opt_ctx &) { set_wirecopyrect_mode((char *)"never"); }, "-nowcr"),
    level("-debug_wireframe", &debug_wireframe, "-dwf"),
    text("-fixscreen", &screen_fixup_str),
    act("-scrollcopyrect", A::value, [](opt_ctx &c) {
        set_scrollcopyrect_mode((char *)c.value);
        got_scrollcopyrect = 1;
    }, "-scr"),
    act("-noscrollcopyrect", A::none, [](opt_ctx &) { set_scrollcopyrect_mode((char *)"never"); }, "-noscr"),
    number("-scr_area", &scrollcopyrect_min_area),
    text("-scr_skip", &scroll_skip_str),
    text("-scr_inc", &scroll_good_str),
    text("-scr_keys", &scroll_key_list_str),
    text("-scr_term", &scroll_term_str),
    text("-scr_keyrepeat", &max_keyrepeat_str),
    text("-scr_parms", &scroll_copyrect_str),
    level("-debug_scroll", &debug_scroll, "-ds"),
    flag("-debug_grabs", &debug_grabs, 1),
    flag("-noxrecord", &noxrecord, 1),
    act("-ncache", A::optional, [](opt_ctx &c) {
        ncache = c.value ? atoi(c.value) : ncache_default;
        // The count is kept even by rounding up, so 9 becomes 10.
        if (ncache % 2 != 0) ncache++;
    }, "-nc"),
    flag("-noncache", &ncache, 0, "-nonc"),
    flag("-ncache_cr", &ncache_copyrect, 1, "-nc_cr"),
    flag("-ncache_no_moveraise", &ncache_wf_raises, 0, "-nc_no_moveraise"),
    flag("-ncache_no_dtchange", &ncache_dt_change, 0, "-nc_no_dtchange"),
    flag("-ncache_no_rootpixmap", &ncache_xrootpmap, 0, "-nc_no_rootpixmap"),
    flag("-ncache_keep_anims", &ncache_keep_anims, 1, "-nc_keep_anims"),
    flag("-ncache_old_wm", &ncache_old_wm, 1, "-nc_old_wm"),
    number("-ncache_pad", &ncache_pad, "-nc_pad"),
    level("-debug_ncache", &ncdb),

    // encryption
    act("-ssl", A::optional, [](opt_ctx &c) {
        use_openssl = 1;
        // Four cases: no value means "SAVE", "ADH" and "ANONDH" both become "ANON", "TMP" is
        // stored as null, and any other text is kept as given.
        if (!c.value) {
            set_text(&openssl_pem, "SAVE");
        } else if (!strcmp(c.value, "ADH") || !strcmp(c.value, "ANONDH")) {
            set_text(&openssl_pem, "ANON");
        } else {
            set_text(&openssl_pem, strcmp(c.value, "TMP") ? c.value : nullptr);
        }
    }),
    act("-nossl", A::none, [](opt_ctx &) { use_openssl = 0; set_text(&openssl_pem, nullptr); got_tls = -1000; }),
    act("-stunnel", A::optional, [](opt_ctx &c) {
        // Both spellings share this row, so the word that was matched decides between 3 and 1.
        use_stunnel = !strcmp(c.word, "-stunnel3") ? 3 : 1;
        if (!c.value) {
            set_text(&stunnel_pem, "SAVE");
        } else {
            set_text(&stunnel_pem, strcmp(c.value, "TMP") ? c.value : nullptr);
        }
        got_tls = -1000;
    }, "-stunnel3"),
    flag("-sslnofail", &ssl_no_fail, 1),
    act("-sslonly", A::none, [](opt_ctx &) { vencrypt_mode = 0; anontls_mode = 0; got_tls++; }),
    act("-vencrypt", A::value, [](opt_ctx &c) {
        vencrypt_mode_words(c, &vencrypt_mode);
        // The key-exchange words are searched as substrings and at most one takes effect.
        // "support:nox509:noplain" sets vencrypt_kx to 2 and turns the plain login off.
        if (strstr(c.value, "nodh")) {
            vencrypt_kx = 1;
        } else if (strstr(c.value, "nox509")) {
            vencrypt_kx = 2;
        }
        // "noplain" contains "plain", so it has to be tested first.
        if (strstr(c.value, "noplain")) {
            vencrypt_enable_plain_login = 0;
        } else if (strstr(c.value, "plain")) {
            vencrypt_enable_plain_login = 1;
        }
    }),
    act("-anontls", A::value, [](opt_ctx &c) { vencrypt_mode_words(c, &anontls_mode); }),
    text_then("-sslverify", &ssl_verify, [](opt_ctx &) { got_tls++; }),
    text_then("-sslCRL", &ssl_crl, [](opt_ctx &) { got_tls++; }),
    text_then("-dhparams", &dhparams_file, [](opt_ctx &) { got_tls++; }),
    number("-ssltimeout", &ssl_timeout_secs),
    act("-enc", A::value, [](opt_ctx &c) { use_openssl = 1; set_text(&enc_str, c.value); }),
    act("-http_oneport", A::none, [](opt_ctx &) {
        use_openssl = 1;
        set_text(&enc_str, "none");
        http_oneport_msg = 1;
    }),
    flag("-http", &try_http, 1),
    act("-http_ssl", A::none, [](opt_ctx &) { http_ssl = 1; try_http = 1; got_tls++; }),
    act("-https", A::optional, [](opt_ctx &c) {
        https_port_num = c.value ? atoi(c.value) : 0;
        try_http = 1;
        got_tls++;
    }),
    act("-httpsredir", A::optional, [](opt_ctx &c) {
        // A missing port is stored as -1 here but as 0 for -https.
        https_port_redir = c.value ? atoi(c.value) : -1;
        got_tls++;
    }),
    act("-sslGenCA", A::optional, [](opt_ctx &c) { sslGenCA((char *)c.value); exit(0); }),
    act("-sslGenCert", A::custom, [](opt_ctx &c) {
        const char *type = next_word(c);
        // The type must be exactly "server" or "client". The word after it may be missing, in
        // which case null is passed on.
        if (!type || (strcmp(type, "server") && strcmp(type, "client"))) {
            fprintf(stderr, "Must be:\n");
            fprintf(stderr, "          tamrel -sslGenCert server ...\n");
            fprintf(stderr, "or        tamrel -sslGenCert client ...\n");
            exit(1);
        }
        sslGenCert((char *)type, (char *)next_word(c, 2));
        exit(0);
    }),
    act("-sslEncKey", A::custom, [](opt_ctx &c) {
        static const char *const words[] = {"-sslEncKey", "-sslCertInfo", "-sslDelCert"};
        const char *path = next_word(c);
        if (!path) exit(0);  // nothing to do, and no server either
        // The position of the matched word in the list is the mode passed on, so -sslCertInfo
        // calls with 1. Any result other than 0 ends the program with status 1.
        for (int mode = 0; mode < 3; mode++) {
            if (!strcmp(c.word, words[mode]) && sslEncKey((char *)path, mode) != 0) exit(1);
        }
        exit(0);
    }, "-sslCertInfo", "-sslDelCert"),
    act("-sslScripts", A::none, [](opt_ctx &) { sslScripts(); exit(0); }),

    // remote control and the control panel
    act("-remote", A::value, [](opt_ctx &c) { remote_value(c); remote_client_mode(); }, "-R", "-r", "-remote-control"),
    act("-query", A::value, [](opt_ctx &c) { set_text(&query_cmd, c.value); remote_client_mode(); }, "-Q"),
    act("-QD", A::value, [](opt_ctx &c) { set_text(&query_cmd, c.value); query_default = 1; }),
    flag("-sync", &remote_sync, 1),
    flag("-nosync", &remote_sync, 0),
    act("-query_retries", A::value, query_retries_value),
    flag("-noremote", &accept_remote_cmds, 0),
    flag("-yesremote", &accept_remote_cmds, 1),
    flag("-unsafe", &safe_remote_only, 0),
    flag("-safer", &more_safe, 1),
    flag("-privremote", &priv_remote, 1),
    text("-remote_prefix", &remote_prefix),
    act("-gui", A::optional, [](opt_ctx &c) {
        launch_gui = 1;
        if (!c.value) return;
        set_text(&gui_str, c.value);
        if (strstr(c.value, "setp")) got_gui_pw = 1;
    }),

    // words handed on to LibVNCServer that the program notes
    library("-desktop", A::value, [](opt_ctx &c) {
        const char *name = next_word(c);
        if (name) set_text(&rfb_desktop_name, name);
        got_desktop = 1;
    }),
    library("-passwd", A::value, [](opt_ctx &c) { got_passwd = 1; pw_loc = c.i; }),
    library("-rfbauth", A::value, [](opt_ctx &) { got_rfbauth = 1; }),
    library("-rfbwait", A::value, [](opt_ctx &) { got_rfbwait = 1; }),
    library("-deferupdate", A::value, [](opt_ctx &) { got_deferupdate = 1; }),
    library("-nevershared", A::none, [](opt_ctx &) { got_nevershared = 1; }),
    library("-alwaysshared", A::none, [](opt_ctx &) { got_alwaysshared = 1; }),
    library("-listen", A::value, [](opt_ctx &c) { set_text(&listen_str, next_word(c)); }),
    library("-httpport", A::value, [](opt_ctx &c) {
        const char *port = next_word(c);
        int num;
        // A missing value is passed over, but a bad one ends the program at once through
        // clean_up_exit.
        if (port && !parse_port(port, &num)) {
            rfbLog("Invalid -httpport value: '%s'\n", port);
            clean_up_exit(1);
        }
    }),
    library("-rfbport", A::value, [](opt_ctx &c) {
        got_rfbport = 1;
        // Without a value there is nothing to check or record, though got_rfbport is already set.
        if (c.i + 1 >= argc2) return;
        const char *port = argv2[c.i + 1];
        int num;
        // above 65535 the library would listen on the port truncated to 16 bits
        bool too_big = is_number(port) && port[0] != '-' && !parse_port(port, &num);
        // "prompt" and negative numbers pass. Other text and numbers that are too large, such as
        // 70000, are replaced by "-1", unless -inetd is among the words.
        if (strcasecmp(port, "prompt") && (!is_number(port) || too_big) && !among_words("-inetd")) {
            rfbLog("Invalid -rfbport value: '%s'\n", port);
            rfbLog("setting it to '-1' to induce failure.\n");
            // The word is replaced in argv2 itself, because parse_options copies the value from
            // there after this action returns.
            free(argv2[c.i + 1]);
            argv2[c.i + 1] = strdup("-1");
            port = argv2[c.i + 1];
        }
        set_text(&got_rfbport_str, port);
        // The option word will be appended at argc_vnc and its value right after it, so with
        // argc_vnc at 1 the port text lands in slot 2.
        got_rfbport_pos = argc_vnc + 1;
        got_rfbport_val = atoi(port);
    }),

    // prefix words, tested after every exact word that shares their beginning
    prefix("-loop", A::none, [](opt_ctx &) {}),
    prefix("-appshare", A::none, [](opt_ctx &) {}),
    prefix("-freeze_when_obscured", A::none, [](opt_ctx &) { freeze_when_obscured = 1; }),
    prefix("-listdpy", A::custom, [](opt_ctx &c) { find_display_report(c); }),
    prefix("-unixpw", A::optional, unixpw_word),
    prefix("-nounixpw", A::none, [](opt_ctx &) {
        // Takes back what earlier -unixpw words stored in these four variables; one that comes
        // later turns the panel on again.
        unixpw = 0;
        unixpw_nis = 0;
        set_text(&unixpw_list, nullptr);
        set_text(&unixpw_cmd, nullptr);
    }),
};
// clang-format on

const std::size_t options_table_len = sizeof(options_table) / sizeof(options_table[0]);

// Exact rows compare the word and then the aliases, whose unused places are null. Prefix rows
// compare only the beginning and do not look at aliases.
bool opt_row_matches(const opt_row &row, const char *word) {
    if (row.prefix) return starts_with(word, row.word);
    if (!strcmp(word, row.word)) return true;
    for (const char *alias : row.aliases) {
        if (alias && !strcmp(word, alias)) return true;
    }
    return false;
}

// The first matching row wins, so the order of the table matters: "-unixpw_cmd" finds its exact
// row because that stands above the "-unixpw" prefix row. A null result marks a word for
// LibVNCServer.
const opt_row *find_option(const char *word) {
    for (const opt_row &row : options_table) {
        if (opt_row_matches(row, word)) return &row;
    }
    return nullptr;
}

// ---- The three steps start-up calls ----

void read_rcfile_and_merge(int argc, char **argv) {
    const char *rc_file = nullptr;
    bool norc = false;
    // Works on the original arguments, since argv2 cannot be built before it is known which file
    // to read.
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-printgui")) {
            fputs(get_gui_code(), stdout);
            fflush(stdout);
            exit(0);
        } else if (!strcmp(argv[i], "-norc")) {
            got_norc = 1;
            norc = true;
        } else if (!strcmp(argv[i], "-QD")) {
            // -QD leaves the run-control file out as well, but without setting got_norc.
            norc = true;
        } else if (!strcmp(argv[i], "-rc")) {
            if (i + 1 >= argc) fail("-rc option requires a filename\n");
            // Stepping over the file name keeps it from being tested as an option itself.
            rc_file = argv[++i];
        }
    }
    rc_norc = norc ? 1 : 0;
    // Holds an empty text until a file has been opened, then that file's path.
    set_text(&rc_rcfile, "");

    FILE *rc = nullptr;
    if (!norc && rc_file) {
        rc = fopen(rc_file, "r");
        // A file named with -rc has to open, or the program ends. The default file in the home
        // directory may be missing without any message.
        if (!rc) {
            fprintf(stderr, "could not open rcfile: %s\n", rc_file);
            perror("fopen");
            exit(1);
        }
        set_text(&rc_rcfile, rc_file);
    } else if (!norc) {
        char *home = get_home_dir();
        // At most 500 characters of the home directory are used. A null home counts as empty and
        // gives "/.tamrelrc".
        std::string path = std::string(home ? home : "").substr(0, 500) + "/.tamrelrc";
        free(home);
        rc = fopen(path.c_str(), "r");
        if (rc) {
            set_text(&rc_rcfile, path.c_str());
            rc_rcfile_default = 1;
        }
    }

    // calloc leaves the unused slots null, so the vector is terminated however many words follow.
    argv2 = (char **)calloc(argv2_slots, sizeof(char *));
    argc2 = 0;
    // The program name comes first, then the file's words, then the command line's. Parsed in that
    // order, a command-line setting replaces the same one from the file.
    add_word(argv[0]);
    if (rc) read_rcfile(rc, argc, argv);
    for (int i = 1; i < argc; i++) add_word(argv[i]);
    // Must stay last, as it overwrites words in argv that the loop above has just copied.
    hide_passwords(argc, argv);
}

void parse_first_pass(void) {
    // Two walks over argv2, first for -ssldir and then for -env, so these are in effect before
    // parse_options runs. The -reopen action, for one, reads a variable that -env may have set.
    // With several -ssldir words the last one stays.
    for (int pass = 0; pass < 2; pass++) {
        const char *want = pass == 0 ? "-ssldir" : "-env";
        for (int i = 1; i < argc2; i++) {
            const char *w = dash_word(argv2[i]);
            if (strcmp(w, want)) continue;
            if (i + 1 >= argc2) not_enough(w);
            const char *v = argv2[++i];
            if (pass == 0) {
                set_text(&ssl_certs_dir, v);
                continue;
            }
            // Splits at the first "=", so "A=b=c" sets A to "b=c", and "A=" sets it to an empty
            // text. The name is copied because it has no terminator of its own inside the word.
            const char *eq = strchr(v, '=');
            if (!eq) fail("no -env '=' found: %s\n", v);
            std::string name(v, eq - v);
            set_env(name.c_str(), eq + 1);
        }
    }
}

void parse_options(void) {
    // Filled only while empty, so another call keeps the name already there.
    if (!argv_vnc[0] && argc2 > 0) argv_vnc[0] = strdup(argv2[0]);
    for (int i = 1; i < argc2;) {
        const char *w = dash_word(argv2[i]);
        const opt_row *r = find_option(w);
        if (!r || r->kind == opt_kind::library) {
            // LibVNCServer's word.  The value of a known one goes with it, so
            // that a password like "-q" is not taken for an option.
            opt_ctx c{i, w, nullptr, 1};
            if (r) r->action(c);
            // A known library word takes its value along when there is one. An unknown word
            // travels alone, and the word behind it is looked up in the next round.
            int n = (r && r->arg == opt_arg::value && i + 1 < argc2) ? 2 : 1;
            for (int k = 0; k < n; k++) {
                // Tested for each word and not for each pair, so the limit also holds between an
                // option and its value.
                if (argc_vnc > argc_vnc_max - 1) {
                    rfbLog("too many arguments.\n");
                    exit(1);
                }
                // The option goes on with a doubled dash reduced to one, while the value is copied
                // unchanged from argv2 as the action left it.
                append_vnc(k == 0 ? w : argv2[i + k]);
            }
            i += n;
            continue;
        }
        opt_ctx c{i, w, nullptr, 1};
        // Custom rows get no value here; their actions look ahead themselves and set c.used.
        if (r->arg == opt_arg::value) {
            c.value = take_value(c);
        } else if (r->arg == opt_arg::optional) {
            c.value = take_optional(c);
        }
        // Stores by kind before the action runs. The kinds that read c.value are built with a
        // required value, so it is not null in those cases.
        switch (r->kind) {
        case opt_kind::set: *r->ivar = r->ival; break;
        case opt_kind::add: (*r->ivar)++; break;
        case opt_kind::integer: *r->ivar = atoi(c.value); break;
        case opt_kind::real: *r->dvar = atof(c.value); break;
        case opt_kind::text: set_text(r->svar, c.value); break;
        case opt_kind::action:
        case opt_kind::library: break;
        }
        if (r->action) r->action(c);
        // Moves on by the option word plus the words it took: 1 for a flag, 2 with a value, 3 for
        // a remote command given as two words.
        i += c.used;
    }
}
