/*
 * Tests connections that the server opens itself: straight to a listening viewer, through HTTP and
 * SOCKS5 proxies, or to a repeater. The tests play the far end. A Listener takes a loopback port
 * from the kernel, and as that number goes into the server's arguments, the Listener must exist
 * first. TestProxy runs a thread that accepts a connection, lets a handshake function name the
 * target port and then copies bytes both ways. Where a whole session matters, the listening socket
 * goes to a Viewer; where the order of bytes or the number of attempts matters, the test accepts
 * and reads by itself.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// A listening socket on 127.0.0.1; closed with the object.
struct Listener {
    int fd = -1;
    // Stays 0 if bind() or listen() fails, so a positive port means that the socket is listening.
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && listen(fd, 8) == 0) {
            socklen_t l = sizeof(a);
            getsockname(fd, (sockaddr *)&a, &l);
            port = ntohs(a.sin_port);
        }
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    // Returns -1 on a timeout as well as on an error, which lets a test assert that nobody calls.
    // The caller owns the accepted descriptor.
    int accept_one(int timeout_ms) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return -1;
        return accept(fd, nullptr, nullptr);
    }
};

int connect_local(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(s, (sockaddr *)&a, sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Reads exactly n bytes within the time limit.
bool read_n(int fd, std::string &out, size_t n, int timeout_ms = 5000) {
    out.clear();
    while (out.size() < n) {
        pollfd p = {fd, POLLIN, 0};
        // The limit applies to each wait, so it starts anew after every chunk that arrives.
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char c[4096];
        // Never asks for more than is still missing, so bytes of the next message stay in the
        // socket for the next call. With n = 12 and 4 bytes in hand, it asks for 8.
        ssize_t r = read(fd, c, std::min(sizeof(c), n - out.size()));
        // 0 means that the peer closed early; out then holds the part that did arrive.
        if (r <= 0) return false;
        out.append(c, (size_t)r);
    }
    return true;
}

bool read_until(int fd, std::string &out, const std::string &end, int timeout_ms = 5000) {
    out.clear();
    // The size test comes first because out.size() - end.size() would wrap around while out is
    // still shorter than end. Reading single bytes leaves whatever follows the end marker to the
    // relay.
    while (out.size() < 8192 && (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end))) {
        std::string c;
        if (!read_n(fd, c, 1, timeout_ms)) return false;
        out += c;
    }
    return true;
}

// Copies until either side closes or fails, or until stop is set, which the 100 ms poll notices.
// It closes neither socket; TestProxy keeps both in fds_.
void relay(int a, int b, std::atomic<bool> &stop) {
    while (!stop) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(p, 2, 100) < 0) break;
        for (int i = 0; i < 2; i++) {
            // A hang-up or error also goes on to read(), whose result of 0 or less ends the relay.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[16384];
            ssize_t n = read(p[i].fd, buf, sizeof(buf));
            // i ^ 1 is the other side: 0 gives 1 and 1 gives 0.
            if (n <= 0 || write(p[i ^ 1].fd, buf, (size_t)n) != n) return;
        }
    }
}

// A one-connection-at-a-time proxy written for the tests.  handshake()
// speaks the proxy's protocol on the accepted socket and returns the target
// port to relay to (-1 to drop, 0 to hang without answering).
class TestProxy {
public:
    using Handshake = std::function<int(int fd, std::string &seen)>;
    explicit TestProxy(Handshake h) : hs_(std::move(h)) {
        // Started in the body, not in the initializer list: run() uses fds_, mu_ and seen_, which
        // are declared after thread_ and would not be constructed yet.
        thread_ = std::thread([this] { run(); });
    }
    ~TestProxy() {
        stop_ = true;
        // Joining comes before closing, as the thread still uses these sockets and appends to fds_
        // without a lock. The join may have to wait for a read in the handshake to time out.
        thread_.join();
        for (int fd : fds_) close(fd);
    }
    int port() const { return l_.port; }
    std::string seen() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }

private:
    void run() {
        while (!stop_) {
            int c = l_.accept_one(100);
            if (c < 0) continue;
            fds_.push_back(c);
            std::string s;
            // The handshake fills a local string without holding the lock, so seen() doesn't block
            // while a client is slow.
            int target = hs_(c, s);
            {
                std::lock_guard<std::mutex> g(mu_);
                // Text of successive connections is appended, so a test notes the length
                // beforehand and looks only at what follows.
                seen_ += s;
            }
            // The socket stays open in fds_, so the client gets neither an answer nor an end of
            // file.
            if (target == 0) continue;  // leave it hanging
            int t = target > 0 ? connect_local(target) : -1;
            if (t < 0) continue;
            fds_.push_back(t);
            // Blocks until this connection ends; further clients wait in the listen backlog
            // meanwhile.
            relay(c, t, stop_);
        }
    }
    Listener l_;
    Handshake hs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> fds_;
    std::mutex mu_;
    std::string seen_;
};

int http_connect_handshake(int fd, std::string &seen, int hang_port) {
    std::string req;
    if (!read_until(fd, req, "\r\n\r\n")) return -1;
    seen = req;
    // 8 is the length of "CONNECT ", so the search starts at the host. In "CONNECT localhost:5901
    // HTTP/1.1" the colon is at 17, and atoi() reads 5901 and stops at the blank. The host itself
    // is not used: the relay goes to loopback.
    size_t colon = req.find(':', 8);
    int port = colon == std::string::npos ? -1 : atoi(req.c_str() + colon + 1);
    if (port == hang_port) return 0;
    std::string ok = "HTTP/1.0 200 Connection established\r\n\r\n";
    if (write(fd, ok.data(), ok.size()) != (ssize_t)ok.size()) return -1;
    return port;
}

int socks5_handshake(int fd, std::string &seen) {
    std::string g, head, name, port;
    // The explicit length is needed because the last byte is NUL, which would end a plain C
    // string.
    if (!read_n(fd, g, 3) || g != std::string("\x05\x01\x00", 3)) return -1;
    if (write(fd, "\x05\x00", 2) != 2) return -1;
    // Accepts only a connect request that carries a host name (type 3), so a client that sends a
    // resolved address fails here. The fifth byte is the length of the name: 9 for "localhost".
    if (!read_n(fd, head, 5) || head.compare(0, 4, std::string("\x05\x01\x00\x03", 4))) return -1;
    if (!read_n(fd, name, (unsigned char)head[4]) || !read_n(fd, port, 2)) return -1;
    seen = "SOCKS5 " + name;
    if (write(fd, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10) != 10) return -1;
    // The port comes high byte first: 0x17 0x0d gives 5901. The casts keep bytes from 0x80 up from
    // turning negative.
    return ((unsigned char)port[0] << 8) | (unsigned char)port[1];
}

class ReverseE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x.ok()); }
    Xvfb x;
};

}  // namespace

TEST_F(ReverseE2E, ListeningViewerReceivesTheConnection) {
    Listener viewer_port;
    ASSERT_GT(viewer_port.port, 0);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-connect", "localhost:" + std::to_string(viewer_port.port)})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.accept_reverse(viewer_port.fd)) << s.log();
    EXPECT_EQ(v.width(), 640);
    EXPECT_TRUE(log_has(s, "reverse_connect: localhost:" + std::to_string(viewer_port.port) + "/")) << s.log();
    // An update shows that the connection carries screen contents, not just a finished handshake.
    EXPECT_TRUE(wait_until([&] { return v.updates() > 0; }, 5000));
}

TEST_F(ReverseE2E, ProxyChainsRelayTheConnection) {
    TestProxy http([](int fd, std::string &seen) { return http_connect_handshake(fd, seen, -1); });
    TestProxy socks5(socks5_handshake);
    const std::string hp = "127.0.0.1:" + std::to_string(http.port());
    const std::string sp = "127.0.0.1:" + std::to_string(socks5.port());
    // In the last case the HTTP proxy is asked for the SOCKS5 proxy's port, and only the SOCKS5
    // proxy is asked for the viewer. The entry without a colon must not stop the rest of the chain
    // from being used.
    const struct {
        std::string chain;
        bool via_http, via_socks5;
    } cases[] = {
        {"http://" + hp, true, false},
        {"socks5://" + sp, false, true},
        {"nocolon,http://" + hp + ",socks5://" + sp, true, true},
    };
    for (auto &c : cases) {
        Listener viewer_port;
        std::string http0 = http.seen(), socks0 = socks5.seen();
        Server s;
        std::string target = "localhost:" + std::to_string(viewer_port.port);
        ASSERT_TRUE(s.start(x.display(), {"-proxy", c.chain, "-connect", target})) << s.log();
        Viewer v;
        ASSERT_TRUE(v.accept_reverse(viewer_port.fd)) << c.chain << "\n" << s.log();
        EXPECT_EQ(v.width(), 640);
        // No wait is needed: run() stores the handshake text before it starts the relay, and the
        // viewer could not have been reached without the relay.
        std::string h = http.seen().substr(http0.size()), so = socks5.seen().substr(socks0.size());
        if (c.via_http && !c.via_socks5) {
            EXPECT_NE(h.find("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"), std::string::npos)
                << h;
        }
        if (c.via_http && c.via_socks5) {
            EXPECT_NE(h.find("CONNECT 127.0.0.1:" + std::to_string(socks5.port())), std::string::npos) << h;
        }
        EXPECT_EQ(c.via_socks5, so.find("SOCKS5 localhost") != std::string::npos) << so;
    }
}

TEST_F(ReverseE2E, RepeaterSeesItsIdBeforeTheGreeting) {
    const char *forms[] = {"repeater=ID:1234+localhost:%d", "repeater://localhost:%d+ID:1234"};
    for (const char *form : forms) {
        Listener repeater;
        char item[128];
        snprintf(item, sizeof(item), form, repeater.port);
        Server s;
        ASSERT_TRUE(s.start(x.display(), {"-connect", item})) << s.log();
        int fd = repeater.accept_one(10000);
        ASSERT_GE(fd, 0) << s.log();
        std::string id, greeting;
        EXPECT_TRUE(read_n(fd, id, 250));
        // The id is padded with NULs to a block of 250 bytes: 7 for "ID:1234" and 243 zeros.
        // read_n() takes exactly that many, so the greeting is still unread.
        EXPECT_EQ(id, std::string("ID:1234") + std::string(243, '\0')) << item;
        EXPECT_TRUE(read_n(fd, greeting, 12));
        EXPECT_EQ(greeting.compare(0, 4, "RFB "), 0) << greeting;
        close(fd);
    }
}

TEST_F(ReverseE2E, ConnectOrExitEndsTheServerWhenNothingConnects) {
    Listener closed;
    int port = closed.port;
    // Having been bound a moment ago, the port is a valid number, and with the socket closed
    // nothing listens on it. Setting fd to -1 keeps the destructor from closing a descriptor
    // number that may be in use again by then.
    close(closed.fd);
    closed.fd = -1;
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-connect_or_exit", "127.0.0.1:" + std::to_string(port)})) << s.log();
    EXPECT_EQ(s.proc().wait_exit(15000), 1) << s.log();
    EXPECT_NE(s.log().find("exiting under -connect_or_exit"), std::string::npos) << s.log();
}

// A second target that hangs past -timeout fails on its own; the viewer that
// the first target brought stays served.
TEST_F(ReverseE2E, HangingAttemptDoesNotEndAServerWithViewers) {
    Listener viewer_port, hang;
    // An attempt on hang.port gets no answer either way: it waits in the backlog while the proxy
    // relays for the viewer, and if accepted, the matching port makes the handshake return 0.
    TestProxy http([&](int fd, std::string &seen) { return http_connect_handshake(fd, seen, hang.port); });
    std::string list = "localhost:" + std::to_string(viewer_port.port) + ",localhost:" + std::to_string(hang.port);
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-timeout", "2", "-proxy", "http://127.0.0.1:" + std::to_string(http.port()),
                                      "-connect", list}))
        << s.log();
    Viewer v;
    ASSERT_TRUE(v.accept_reverse(viewer_port.fd)) << s.log();
    EXPECT_TRUE(log_has(s, "attempt timed out", 10000)) << s.log();
    // Checked after the timeout has been logged, so it covers the state that the failed attempt
    // leaves behind.
    EXPECT_TRUE(s.proc().running()) << s.log();
    EXPECT_TRUE(v.connected());
}

// A refusal by the new-client hook (here the -accept command's "no") is final:
// the viewer is not connected to and asked a second time.
TEST_F(ReverseE2E, RefusedReverseConnectionIsNotMadeAgain) {
    Listener viewer_port;
    char tmpl[] = "/tmp/tamrel-refuse-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string runs = std::string(tmpl) + "/runs";
    Server s;
    // Each run of the command adds one line to the file, so its content counts how often the hook
    // was asked; exit status 1 is the refusal.
    ASSERT_TRUE(s.start(x.display(), {"-accept", "echo run >> " + runs + "; exit 1", "-connect",
                                      "localhost:" + std::to_string(viewer_port.port)}))
        << s.log();
    int first = viewer_port.accept_one(10000);
    ASSERT_GE(first, 0) << s.log();
    ASSERT_TRUE(log_has(s, "local user rejected connection", 10000)) << s.log();
    // Three seconds without a call count as "not tried again". The first socket stays open during
    // that time, so this end has not hung up and given a reason to reconnect.
    int second = viewer_port.accept_one(3000);
    EXPECT_LT(second, 0) << s.log();
    if (second >= 0) close(second);
    close(first);
    std::string text;
    FILE *f = fopen(runs.c_str(), "r");
    // If the file could not be opened, the loop ends at once and the comparison fails on an empty
    // text.
    for (int c; f && (c = fgetc(f)) != EOF;) text += (char)c;
    if (f) fclose(f);
    EXPECT_EQ(text, "run\n");
    unlink(runs.c_str());
    rmdir(tmpl);
}

// A listening viewer that sends its version at once still meets the password
// check, also when the client's thread starts at once (-threads).
TEST_F(ReverseE2E, EagerListeningViewerMeetsThePassword) {
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "-threads" : "single-threaded");
        Listener viewer_port;
        std::vector<std::string> args = {"-passwd", "Sec-1", "-connect",
                                         "localhost:" + std::to_string(viewer_port.port)};
        if (threads) args.push_back("-threads");
        Server s;
        ASSERT_TRUE(s.start(x.display(), args)) << s.log();
        int fd = viewer_port.accept_one(10000);
        ASSERT_GE(fd, 0) << s.log();
        // Sent before anything is read, so the client's version may already be waiting when the
        // server begins its handshake.
        ASSERT_EQ(write(fd, "RFB 003.008\n", 12), 12);
        std::string greeting, count, types;
        ASSERT_TRUE(read_n(fd, greeting, 12)) << s.log();
        ASSERT_TRUE(read_n(fd, count, 1)) << s.log();
        // A count of 0 would announce a refusal instead of a list of security types, and there
        // would be nothing to check.
        ASSERT_GT((unsigned char)count[0], 0);
        ASSERT_TRUE(read_n(fd, types, (unsigned char)count[0])) << s.log();
        EXPECT_EQ(types.find('\x01'), std::string::npos) << "security type None offered";
        EXPECT_NE(types.find('\x02'), std::string::npos) << "no VNC password check";
        close(fd);
    }
}

// A -connect file that does not exist yet is made at start-up, and a target
// written into it later makes the reverse connection.
TEST_F(ReverseE2E, NewConnectFileIsCreatedAndRead) {
    char tmpl[] = "/tmp/tamrel-connectfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string file = std::string(tmpl) + "/connect";
    Listener viewer_port;
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever", "-connect", file})) << s.log();
    // Checked without waiting: the file has to exist by the time start() returns.
    ASSERT_EQ(access(file.c_str(), F_OK), 0) << s.log();
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "localhost:%d\n", viewer_port.port);
    // Closing flushes the buffered line; before that the server might find the file still empty.
    fclose(f);
    Viewer v;
    EXPECT_TRUE(v.accept_reverse(viewer_port.fd, "", 15000)) << s.log();
    unlink(file.c_str());
    rmdir(tmpl);
}
