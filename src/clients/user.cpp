#include "user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cleanup.h"
#include "connections.h"
#include "options.h"
#include "tamrel_defs.h"
#include "unixpw.h"
#include "util.h"

char **user2group = nullptr;

char *xdmcp_insert = nullptr;

int switch_user(char *, int) { return 0; }
int check_switched_user(void) { return 0; }
void lurk_loop(char *) {}
int wait_for_client(int *, char **, int) { return 0; }


// ===========================================================================
// Password files.

char **passwd_list = nullptr;
int begin_viewonly = -1;

// Lists this file handed to the library (freed when replaced); the library's
// own list from -passwd is never freed here.
static char **installed_list = nullptr;

static int begins(const char *s, const char *p) { return s && !strncmp(s, p, strlen(p)); }

static void free_passwd_array(char **list) {
    if (!list) return;
    for (char **p = list; *p; p++) {
        strzero(*p);
        free(*p);
    }
    free(list);
}

static char **make_passwd_array(const std::vector<const char *> &pws) {
    char **list = (char **)calloc(pws.size() + 1, sizeof(char *));
    for (size_t i = 0; i < pws.size(); i++) list[i] = strdup(pws[i] ? pws[i] : "");
    return list;
}

// Hands a new list to the library, freeing the one it replaces if it was ours.
static void give_library_list(char **list, int first_viewonly) {
    char **old = installed_list;
    screen->authPasswdData = (void *)list;
    screen->authPasswdFirstViewOnly = first_viewonly;
    screen->passwordCheck = rfbCheckPasswordByList;
    installed_list = list;
    if (old && old != list) free_passwd_array(old);
}

static const char *library_first_passwd(void) {
    if (!screen || screen->passwordCheck != rfbCheckPasswordByList || !screen->authPasswdData) return nullptr;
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
    char line[1024];
    while (fgets(line, sizeof(line), in)) {
        size_t n = strlen(line);
        if (n && line[n - 1] == '\n') line[--n] = '\0';
        if (!n || strstr(line, "__SKIP__") || begins(line, "__COMM__")) continue;
        if (!strcmp(line, "__BEGIN_VIEWONLY__")) {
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
    strzero(line);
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

int read_passwds(char *passfile) {
    static int max_passwds = -1;
    static time_t last_mtime = 0;
    static int read_count = 0;
    if (!passfile) return 0;
    if (max_passwds < 0) {
        const char *m = getenv("TAMREL_MAX_PASSWDS");
        max_passwds = (m && atoi(m) > 0) ? atoi(m) : 1000;
    }
    if (begins(passfile, "custom:")) return 1;

    const char *file = passfile;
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
            if (read_count > 0 && sb.st_mtime <= last_mtime) return 1;
            last_mtime = sb.st_mtime;
        }
    }

    FILE *in = nullptr;
    if (is_cmd) {
        in = tmpfile();
        if (!in) {
            rfbLog("run_user_command tmpfile() failed: %s\n", strerror(errno));
            clean_up_exit(1);
        }
        if (run_user_command((char *)file, latest_client, "read_passwds", nullptr, 0, in) != 0) {
            rfbLog("run_user_command command failed: %s\n", file);
            fclose(in);
            clean_up_exit(1);
        }
        rewind(in);
    } else {
        in = fopen(file, "r");
        if (!in) {
            rfbLog("cannot open passwdfile: %s\n", passfile);
            rfbLogPerror("fopen");
            if (rm) unlink(file);
            clean_up_exit(1);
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
        if (read_count == 0) clean_up_exit(1);
        return 0;
    }
    int read_before = read_count > 0;
    read_count++;

    if ((reread || is_cmd) && read_before && viewonly_passwd) {
        strzero(viewonly_passwd);
        free(viewonly_passwd);
        viewonly_passwd = nullptr;
    }

    std::vector<const char *> ptrs;
    for (const std::string &pw : kept) ptrs.push_back(pw.c_str());
    char **list = make_passwd_array(ptrs);

    begin_viewonly = begin_vo;
    if (begin_vo < 0 && kept.size() == 2) {
        if (getenv("DEBUG_PASSWDFILE")) fprintf(stderr, "read_passwds: linecount is 2.\n");
        free(viewonly_passwd);
        viewonly_passwd = strdup(kept[1].c_str());
        begin_viewonly = 1;
        if (library_first_passwd()) {
            char **lib = (char **)screen->authPasswdData;
            std::vector<const char *> now = {kept[0].c_str()};
            for (char **p = lib + 1; *p; p++) now.push_back(*p);
            give_library_list(make_passwd_array(now), screen->authPasswdFirstViewOnly);
        }
    }
    for (std::string &pw : kept) strzero(pw.data());

    free_passwd_array(passwd_list);
    passwd_list = list;
    return 1;
}

int install_passwds(void) {
    if (!screen) return 0;
    if (viewonly_passwd) {
        const char *first = library_first_passwd();
        if (!first && passwd_list) first = passwd_list[0];
        if (!first) return 0;
        give_library_list(make_passwd_array({first, viewonly_passwd}), 1);
        return 1;
    }
    if (!passwd_list) return 0;
    std::vector<const char *> pws;
    for (char **p = passwd_list; *p; p++) pws.push_back(*p);
    give_library_list(make_passwd_array(pws), begin_viewonly < 0 ? (int)pws.size() + 1 : begin_viewonly);
    return 1;
}

void check_new_passwds(int force) {
    static time_t last_check = 0;
    if (!begins(passwdfile, "read:") || unixpw_in_progress) return;
    time_t now = time(nullptr);
    if (!force && now - last_check <= 1) return;
    if (read_passwds(passwdfile) == 1) install_passwds();
    last_check = now;
}

rfbBool custom_passwd_check(rfbClientPtr cl, const char *response, int len) {
    rfbLog("custom_passwd_check: len=%d\n", len);
    if (!begins(passwdfile, "custom:") || !cl || len < 0) return FALSE;
    int clen = len < CHALLENGESIZE ? len : CHALLENGESIZE;
    std::string input = std::to_string(len) + "\n";
    input.append((const char *)cl->authChallenge, (size_t)clen);
    input.append((size_t)(len - clen), '\0');
    input.append(response, (size_t)len);
    int rc = run_user_command(passwdfile + strlen("custom:"), cl, "custom_passwd", input.data(), (int)input.size(),
                              nullptr);
    std::fill(input.begin(), input.end(), '\0');
    return rc == 0 ? TRUE : FALSE;
}
