#ifndef TAMREL_E2E_LOGIN_ACCOUNTS_H
#define TAMREL_E2E_LOGIN_ACCOUNTS_H
// Throw-away accounts for login and user-switch tests. The machine's own
// account files are never touched: private copies of /etc/passwd, shadow
// and group, with the test users added, are bind-mounted over the real ones
// in a mount namespace of their own (unshare -m) where tamrel and su run.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace e2e {

inline std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

struct TestAccounts {
    std::string dir;
    std::string user = "tamrelpw";
    std::string password = "Right-1";
    std::string root_password = "Root-9";
    std::string home;
    int uid = 4242, gid = 4242;
    std::string group2 = "tamrelg2";  // a second group the user belongs to
    int gid2 = 4250;

    // extra_passwd: more passwd lines ("name:x:uid:gid::home:/bin/sh"),
    // each given the user's password.
    bool make(const std::vector<std::string> &extra_passwd = {}, const std::vector<std::string> &extra_group = {}) {
        char tmpl[] = "/tmp/tamrel-accounts-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        home = dir + "/home";
        mkdir(home.c_str(), 0755);
        if (chown(home.c_str(), (uid_t)uid, (gid_t)gid) != 0) return false;
        std::string hash = hash_of(password), root_hash = hash_of(root_password);
        if (hash.empty() || root_hash.empty()) return false;

        std::string passwd = slurp("/etc/passwd"), shadow, group = slurp("/etc/group");
        std::istringstream sh(slurp("/etc/shadow"));
        for (std::string line; std::getline(sh, line);) {
            // root gets a known password: the "-" name test types it.
            if (line.rfind("root:", 0) == 0) {
                size_t c = line.find(':', 5);
                line = "root:" + root_hash + line.substr(c);
            }
            shadow += line + "\n";
        }
        passwd += user + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::" + home + ":/bin/sh\n";
        shadow += user + ":" + hash + ":19000:0:99999:7:::\n";
        group += user + ":x:" + std::to_string(gid) + ":\n";
        group += group2 + ":x:" + std::to_string(gid2) + ":" + user + "\n";
        for (const std::string &p : extra_passwd) {
            passwd += p + "\n";
            shadow += p.substr(0, p.find(':')) + ":" + hash + ":19000:0:99999:7:::\n";
        }
        for (const std::string &g : extra_group) group += g + "\n";
        spit(dir + "/passwd", passwd);
        spit(dir + "/shadow", shadow, 0640);
        spit(dir + "/group", group);
        spit(dir + "/ns.sh",
             "#!/bin/sh\n"
             "D=" + dir + "\n"
             "mount --bind $D/passwd /etc/passwd || exit 97\n"
             "mount --bind $D/shadow /etc/shadow || exit 97\n"
             "mount --bind $D/group /etc/group || exit 97\n"
             "if [ -f $D/su ]; then mount --bind $D/su /usr/bin/su || exit 97; fi\n"
             "if [ -f $D/utmp ]; then mount -t tmpfs tmpfs /run && cp $D/utmp /run/utmp || exit 97; fi\n"
             "exec \"$@\"\n",
             0755);
        return true;
    }

    ~TestAccounts() {
        if (!dir.empty()) run_command({"rm", "-rf", dir});
    }

    static std::string hash_of(const std::string &pw) {
        CommandResult r = run_command({"openssl", "passwd", "-6", "-stdin"}, {}, 10000, pw + "\n");
        std::string h = r.out.substr(0, r.out.find('\n'));
        return r.status == 0 ? h : "";
    }

    // argv run inside the namespace.
    std::vector<std::string> wrap(const std::vector<std::string> &argv) const {
        std::vector<std::string> w = {"unshare", "-m", "/bin/sh", dir + "/ns.sh"};
        w.insert(w.end(), argv.begin(), argv.end());
        return w;
    }

    // Starts tamrel in the namespace on display; *port gets its port.
    bool start(Process &p, const std::string &display, const std::vector<std::string> &args,
               const std::map<std::string, std::string> &env, int *port) const {
        std::map<std::string, std::string> e = {{"HOME", "/tmp"}, {"UNIXPW_DISABLE_SSL", "1"}};
        for (auto &kv : env) e[kv.first] = kv.second;
        *port = start_on_free_port(
            p,
            [&](const std::string &n) {
                std::vector<std::string> argv = {tamrel_binary()};
                if (!display.empty()) argv.insert(argv.end(), {"-display", display});
                argv.insert(argv.end(), {"-rfbport", n});
                argv.insert(argv.end(), args.begin(), args.end());
                return wrap(argv);
            },
            e);
        return *port > 0;
    }
};

}  // namespace e2e

#endif
