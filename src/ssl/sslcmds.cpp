// The certificate commands: each writes one of the embedded scripts to a
// private file, runs it with /bin/sh and its settings in the environment,
// and removes it.  Paths never pass through a shell command line.
#include "sslcmds.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "ssltools.h"
#include "tamrel_defs.h"
#include "tlsctx.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// stat follows symbolic links, so a dangling link counts as missing, as does a path that cannot be
// reached.
bool exists(const std::string &p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs argv (argv[0] looked up in PATH) with extra environment, optionally
// with standard error joined to standard output; the exit status, 128 +
// signal when it was killed.
int run_argv(const std::vector<std::string> &argv, const Env &env, bool join_stderr = false) {
    // Output buffered before the fork would otherwise be copied into the child. Flushing also
    // keeps this process's lines ahead of the child's, which list_certs needs when it mixes the
    // two.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        rfbLogPerror("fork");
        return 1;
    }
    if (pid == 0) {
        // The values replace inherited ones, and when a name occurs twice in env the later entry
        // wins.
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (join_stderr) dup2(1, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back((char *)a.c_str());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        fprintf(stderr, "could not run %s: %s\n", args[0], strerror(errno));
        // A program that cannot be run gives 127, as in a shell. _exit leaves the parent's exit
        // handlers alone.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    // A child killed by signal 2 gives 130, which keeps it distinct from the small exit codes.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

bool write_text(int fd, const char *text) {
    size_t n = strlen(text);
    // write may take part of the text; the pointer and the count move on together until nothing is
    // left.
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        text += w;
        n -= (size_t)w;
    }
    return true;
}

// Runs a script file with "/bin/sh file" and removes it.
int run_script_file(const std::string &path, const Env &env) {
    int rc = run_argv({"/bin/sh", path}, env);
    // The shell reads the file while it runs, so the removal waits until run_argv has reaped it.
    unlink(path.c_str());
    return rc;
}

// The openssl program and the certificate directory every command needs;
// false (after a message) when either is missing.
bool find_tools(const char *cdir, std::string &openssl, std::string &dir, std::string &tmp) {
    char *bin = find_openssl_bin();
    if (!bin) return false;
    openssl = bin;
    free(bin);
    char *t = nullptr;
    char *d = get_Cert_dir(cdir, &t);
    if (!d || !t) {
        free(d);
        free(t);
        fprintf(stderr, "could not find Cert dir\n");
        return false;
    }
    dir = d;
    tmp = t;
    free(d);
    free(t);
    return true;
}

// Runs one of the scripts from the certificate directory's tmp area.
int run_in_certdir(const char *cdir, const char *name, const char *script, Env env) {
    std::string openssl, dir, tmp;
    if (!find_tools(cdir, openssl, dir, tmp)) exit(1);
    char *path = getsslscript(tmp.c_str(), name, script);
    rfbLog("Using openssl:   %s\n", openssl.c_str());
    rfbLog("Using certs dir: %s\n", dir.c_str());
    fprintf(stderr, "\n");
    // Added in front so that an entry passed by the caller comes later and would win if it had the
    // same name.
    env.insert(env.begin(), {{"BASE_DIR", dir}, {"OPENSSL", openssl}});
    int rc = run_script_file(path, env);
    free(path);
    return rc;
}

// Runs the certificate script from a private temporary file.
int run_gencert_tmp(const Env &env) {
    // A writable array, because mkstemp replaces the X characters with the name it chose. It
    // creates the file exclusively with mode 0600.
    char path[] = "/tmp/tamrel-tmp.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        rfbLogPerror("mkstemp");
        return 1;
    }
    bool ok = write_text(fd, genCert);
    close(fd);
    if (!ok) {
        rfbLogPerror("write");
        unlink(path);
        return 1;
    }
    return run_script_file(path, env);
}

// nftw gives its callback no user argument, so the results pass through this variable. list_certs
// clears it before each walk.
std::vector<std::string> listing;

// Keeps the CA, tmp and clients directories and files with the four endings: "/c/CA/cacert.pem" is
// listed, "/c/CA/newcerts/01.pem" is not. Returning 0 tells nftw to go on.
int collect(const char *p, const struct stat *, int, struct FTW *) {
    static const std::regex wanted("/(CA|tmp|clients)$|\\.(crt|pem|key|req)$");
    std::string s = p;
    if (std::regex_search(s, wanted) && s.find("CA/newcerts") == std::string::npos) listing.push_back(s);
    return 0;
}

// The LIST, LS and ALL forms of -sslCertInfo.
int list_certs(const std::string &dir, bool longlist, bool all) {
    listing.clear();
    // FTW_PHYS stops the walk from following symbolic links; 16 is the number of directories it
    // may hold open at once.
    if (nftw(dir.c_str(), collect, 16, FTW_PHYS) != 0) {
        rfbLog("sslEncKey: %s\n", dir.c_str());
        rfbLogPerror("nftw");
        return 1;
    }
    for (const std::string &f : listing) {
        if (all) {
            struct stat sb;
            if (lstat(f.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) continue;
            // The CA's private key is left out of ALL. The length test keeps the subtraction from
            // wrapping on short paths; "private/cakey.pem" has 17 characters.
            if (f.size() >= 17 && f.compare(f.size() - 17, 17, "private/cakey.pem") == 0) continue;
            // Runs this same program once per file with -sslCertInfo, joining standard error so
            // that its messages stay in order with its output. Its exit status is not looked at,
            // so one bad file does not stop the listing.
            run_argv({program_name ? program_name : "tamrel", "-ssldir", dir, "-sslCertInfo", f}, {}, true);
        } else if (longlist) {
            run_argv({"ls", "-ld", f}, {});
        } else {
            printf("%s\n", f.c_str());
        }
    }
    fflush(stdout);
    return 0;
}

// The certificate file a -sslEncKey, -sslCertInfo or -sslDelCert name means.
std::string resolve_cert(const std::string &dir, const std::string &name, int mode) {
    if (exists(name)) return name;
    if (name.find("client") == std::string::npos && name.find('/') != std::string::npos) return name;
    std::vector<std::string> exts = {""};
    if (mode != 0) exts.push_back(".crt");
    exts.push_back(".pem");
    if (mode == 2) {
        exts.push_back(".req");
        exts.push_back(".key");
    }
    for (const char *prefix : {"/", "/clients/", "/server-"}) {
        for (const std::string &e : exts) {
            std::string p = dir + prefix + name + e;
            if (exists(p)) return p;
        }
    }
    // Nothing matched: the name goes back unchanged, and the caller's stat produces the error
    // message.
    return name;
}

bool has_cert_markers(const std::string &text) {
    return text.find("-----BEGIN CERTIFICATE-----") != std::string::npos &&
           text.find("-----END CERTIFICATE-----") != std::string::npos;
}

}  // namespace

char *getsslscript(const char *dir, const char *name, const char *script) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s.%d.sh", dir, name, (int)getpid());
    // Clears a leftover from an earlier process with the same pid; otherwise O_EXCL would make the
    // open fail.
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
        rfbLog("could not open: %s\n", path);
        rfbLogPerror("fopen");
        exit(1);
    }
    bool ok = write_text(fd, script);
    // Some write errors show up only at close, and a cut-off script must not be run.
    if (close(fd) != 0) ok = false;
    if (!ok) {
        rfbLog("could not open: %s\n", path);
        rfbLogPerror("fopen");
        unlink(path);
        exit(1);
    }
    // The caller frees this string and removes the file; run_in_certdir does both.
    return strdup(path);
}

void sslScripts(void) {
    const std::string line(54, '=');
    printf("%s\n", line.c_str());
    printf("genCA script for '-sslGenCA':\n\n");
    printf("%s\n", genCA);
    printf("%s\n", line.c_str());
    printf("genCert script for '-sslGenCert', etc.:\n\n");
    printf("%s\n", genCert);
}

void sslGenCA(char *cdir) {
    int rc = run_in_certdir(cdir, "genca", genCA, {});
    if (rc != 0) exit(rc);
}

// "SAVE" and a null name give an empty NAME, "SAVE-joe" gives "joe", and other names pass
// unchanged. A nonzero script status becomes the exit status of the process.
void sslGenCert(char *ty, char *nm) {
    std::string name;
    if (nm && strcmp(nm, "SAVE") != 0) name = strncmp(nm, "SAVE-", 5) == 0 ? nm + 5 : nm;
    int rc = run_in_certdir(nullptr, "gencert", genCert, {{"TYPE", ty ? ty : ""}, {"NAME", name}});
    if (rc != 0) exit(rc);
}

// Mode 0 encrypts the key, 1 shows information and 2 deletes. The listing and hash words are
// recognised in mode 1 alone; in other modes they are looked up as certificate names.
int sslEncKey(char *path, int mode) {
    // A call made while another is in progress returns 0 without doing anything; the flag is
    // cleared at the end.
    static bool running = false;
    if (running || !path) return 0;
    std::string openssl, dir, tmp;
    if (!find_tools(nullptr, openssl, dir, tmp)) exit(1);
    running = true;
    std::string name = path;
    bool longlist = false;
    if (!strcasecmp(path, "LL") || !strcasecmp(path, "LISTL")) {
        name = "LIST";
        longlist = true;
    }
    int rc = 0;
    const Env base = {{"OPENSSL", openssl}, {"TYPE", "server"}};
    if (!strncmp(path, "SAVE", 4)) {
        char *p = get_saved_pem(path, 0);
        if (!p) {
            fprintf(stderr, "could not find saved pem matching: %s\n", path);
            exit(1);
        }
        name = p;
        free(p);
    } else if (name == "CA") {
        name = dir + "/CA/cacert.pem";
    }
    const char *n = name.c_str();
    if (mode == 1 && (!strcasecmp(n, "LIST") || !strcasecmp(n, "LS") || !strcasecmp(n, "ALL"))) {
        rc = list_certs(dir, longlist, !strcasecmp(n, "ALL"));
    } else if (mode == 1 && (!strcasecmp(n, "HASHON") || !strcasecmp(n, "HASHOFF"))) {
        Env env = base;
        env.push_back({"BASE_DIR", dir});
        env.push_back({strcasecmp(n, "HASHON") ? "HASHOFF" : "HASHON", "1"});
        rc = run_gencert_tmp(env);
    } else {
        name = resolve_cert(dir, name, mode);
        struct stat sb;
        if (stat(name.c_str(), &sb) != 0) {
            rfbLog("sslEncKey: %s\n", name.c_str());
            rfbLogPerror("stat");
            exit(1);
        }
        static const char *const what[] = {"ENCRYPT_ONLY", "INFO_ONLY", "DELETE_ONLY"};
        Env env = base;
        env.push_back({"BASE_DIR", "/no/such/dir"});
        // A mode outside 0 to 2 falls back to INFO_ONLY, so the array is not read out of bounds
        // and an unknown mode does not change the file.
        env.push_back({what[mode < 0 || mode > 2 ? 1 : mode], name});
        // the key tool rewrites the file with the key alone
        const std::string kept = mode == 1 ? "" : pem_cert_blocks(slurp(name));
        rc = run_gencert_tmp(env);
        // The certificate blocks were saved before the script ran. They are appended only if the
        // rewritten file has lost them, so a file that still has its certificate does not get a
        // second copy.
        if (mode == 0 && !kept.empty() && !has_cert_markers(slurp(name))) {
            FILE *f = fopen(name.c_str(), "a");
            bool put = f && fputs(kept.c_str(), f) >= 0;
            // The text may still be in stdio's buffer until fclose, so a full disk can show up
            // here first and has to count as a failure.
            if (f && fclose(f) != 0) put = false;
            if (!put) {
                rfbLog("sslEncKey: could not put the certificate back into %s\n", name.c_str());
                rc = 1;
            }
        }
    }
    running = false;
    return rc;
}
