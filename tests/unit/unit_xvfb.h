#ifndef TAMREL_TESTS_UNIT_XVFB_H
#define TAMREL_TESTS_UNIT_XVFB_H
// A private Xvfb for the few unit tests that need an X server.

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace unit {

// Starts Xvfb through -displayfd; returns its display name ("" on failure)
// and its process id in *pid.
// With auth, the server admits only clients with a cookie from that file.
inline std::string start_xvfb(pid_t *pid, const char *screen = "640x480x24", const char *auth = nullptr) {
    int fds[2];
    *pid = -1;
    if (pipe(fds)) return "";
    *pid = fork();
    if (*pid == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        if (auth) {
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                   "-auth", auth, (char *)nullptr);
        }
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
               (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string num;
    struct pollfd p = {fds[0], POLLIN, 0};
    while (num.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
        char buf[16];
        ssize_t k = read(fds[0], buf, sizeof buf);
        if (k <= 0) break;
        num.append(buf, (size_t)k);
    }
    close(fds[0]);
    while (!num.empty() && (num.back() == '\n' || num.back() == ' ')) num.pop_back();
    return num.empty() ? "" : ":" + num;
}

inline void stop_xvfb(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace unit

#endif
