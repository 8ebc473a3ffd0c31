#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "fixture.h"

using namespace e2e;

namespace {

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
std::string fetch(int port) {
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

std::string root_prop(const std::string &display, const std::string &name) {
    auto r = run_command({"xprop", "-display", display, "-root", "-notype", name});
    // NAME = "value"
    size_t q = r.out.find('"');
    if (q == std::string::npos) return "";
    return r.out.substr(q + 1, r.out.rfind('"') - q - 1);
}

}  // namespace

// The daemon relays each connection to the newest published port that
// answers, falling back to older ones, and ends when its display goes.
TEST(TsdE2E, RelaysToThePublishedPortAndFallsBack) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TagService first("first"), second("second");
    const int listen_port = free_port();
    const std::string list = "TSD_TEST_REDIR:" + std::to_string(listen_port) + ":" + std::to_string(first.port()) +
                             ",bad:0:1,worse:12";
    Process d;
    ASSERT_TRUE(d.start({tamrel_binary(), "-display", x.display(), "-tsd", list}, {{"HOME", "/tmp"}}));
    ASSERT_TRUE(wait_until([&] { return d.stderr_text().find("listen succeeded: " + std::to_string(listen_port)) !=
                                        std::string::npos; }, 15000))
        << d.stderr_text();
    EXPECT_EQ(root_prop(x.display(), "TS_REDIR_LIST"), list);
    EXPECT_EQ(root_prop(x.display(), "TS_REDIR_PID"), std::to_string(d.pid()));
    EXPECT_EQ(root_prop(x.display(), "TSD_TEST_REDIR"), std::to_string(first.port()));
    EXPECT_NE(d.stderr_text().find("item: bad:0:1"), std::string::npos);

    EXPECT_EQ(fetch(listen_port), "first");
    // A desktop publishes its own port: the next connection goes there.
    run_command({"xprop", "-display", x.display(), "-root", "-f", "TSD_TEST_REDIR", "8s", "-set", "TSD_TEST_REDIR",
                 std::to_string(second.port())});
    EXPECT_EQ(fetch(listen_port), "second");
    // It goes away: the same connection is handed to the older port.
    second.close_now();
    EXPECT_EQ(fetch(listen_port), "first") << d.stderr_text();
    EXPECT_NE(d.stderr_text().find("tsdo[0] connect failed: " + std::to_string(second.port())), std::string::npos)
        << d.stderr_text();
    EXPECT_TRUE(wait_until([&] { return root_prop(x.display(), "TSD_TEST_REDIR") == std::to_string(first.port()); },
                           5000));
    EXPECT_FALSE(root_prop(x.display(), "TS_REDIR").empty());  // the heartbeat

    x.kill_server();
    EXPECT_EQ(d.wait_exit(15000), 0) << d.stderr_text();
    EXPECT_NE(d.stderr_text().find("Xerror:"), std::string::npos) << d.stderr_text();
}

TEST(TsdE2E, RestartedDaemonPublishesTheDesktopPorts) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    const int listen_port = free_port();
    Process d;
    ASSERT_TRUE(d.start({tamrel_binary(), "-display", x.display(), "-tsd", "T:" + std::to_string(listen_port) + ":631"},
                        {{"HOME", "/tmp"}, {"TSD_RESTART", "1"}, {"FD_CUPS", "DAEMON-3631"}, {"FD_SMB", "3632"}}));
    EXPECT_TRUE(wait_until([&] { return root_prop(x.display(), "TS_CUPS_REDIR") == "3631"; }, 15000))
        << d.stderr_text();
    EXPECT_EQ(root_prop(x.display(), "TS_SMB_REDIR"), "");  // not a DAEMON- value
    d.stop();
}

TEST(TsdE2E, ListWithoutValidItemsEndsAtOnce) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    auto r = run_command({tamrel_binary(), "-display", x.display(), "-tsd", "a:0:5,b:70000:6,c"}, {{"HOME", "/tmp"}},
                         15000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("item: c"), std::string::npos) << r.err;
}
