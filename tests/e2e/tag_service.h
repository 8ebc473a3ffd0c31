#ifndef TAMREL_E2E_TAG_SERVICE_H
#define TAMREL_E2E_TAG_SERVICE_H
// Peers of relay tests: a loopback service that names itself, a client that
// reads what a port answers, and root-window properties read back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "fixture.h"

namespace e2e {

// A loopback service that answers every connection with its tag.
class TagService {
public:
    explicit TagService(const std::string &tag) : tag_(tag) {
        // Not inherited by the daemon, and holding the port on IPv6 loopback
        // too: the relay falls back to ::1, where another test's server
        // could otherwise answer once this one has closed.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr *)&a, sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, (sockaddr *)&a, &n);
        port_ = ntohs(a.sin_port);
        listen(fd_, 8);
        fd6_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        a6.sin6_port = htons((uint16_t)port_);
        bind(fd6_, (sockaddr *)&a6, sizeof a6);
        listen(fd6_, 8);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p[2] = {{fd_, POLLIN, 0}, {fd6_, POLLIN, 0}};
                if (poll(p, 2, 100) <= 0) continue;
                for (auto &q : p) {
                    if (!(q.revents & POLLIN)) continue;
                    int c = accept(q.fd, nullptr, nullptr);
                    if (c < 0) continue;
                    if (write(c, tag_.data(), tag_.size()) < 0) {
                    }
                    close(c);
                }
            }
        });
    }
    ~TagService() { close_now(); }
    void close_now() {
        if (fd_ < 0) return;
        stop_ = true;
        thread_.join();
        close(fd_);
        close(fd6_);
        fd_ = fd6_ = -1;
    }
    int port() const { return port_; }

private:
    std::string tag_;
    int fd_ = -1, fd6_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What a connection to 127.0.0.1:port reads before the other side closes.
inline std::string fetch(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    std::string got;
    if (connect(fd, (sockaddr *)&a, sizeof a) == 0) {
        char buf[256];
        pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, 5000) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
    }
    close(fd);
    return got;
}

// A root-window property of display as text; empty when unset.
inline std::string root_prop(const std::string &display, const std::string &name,
                             const std::map<std::string, std::string> &env = {}) {
    auto r = run_command({"xprop", "-display", display, "-root", "-notype", name}, env);
    // NAME = "value"
    size_t q = r.out.find('"');
    if (q == std::string::npos) return "";
    return r.out.substr(q + 1, r.out.rfind('"') - q - 1);
}

}  // namespace e2e

#endif
