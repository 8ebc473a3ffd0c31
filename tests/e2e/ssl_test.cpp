// Built-in SSL end to end: TLS tunnels, viewer certificates and revocation,
// VeNCrypt and ANONTLS on the RFB port, bad input and stalled viewers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "novnc.h"

using namespace e2e;

namespace {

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

// A socket listening on 127.0.0.1:port (0: any free port), or -1.
int listen_loopback(int port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listening socket on a free loopback port, stored in *port.
int listen_local(int *port) {
    const int fd = listen_loopback(0, 1);
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, (sockaddr *)&a, &l);
    *port = ntohs(a.sin_port);
    return fd;
}

bool read_n(int fd, std::string &out, size_t n, int timeout_ms = 5000) {
    out.clear();
    while (out.size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char c[4096];
        ssize_t r = read(fd, c, std::min(sizeof(c), n - out.size()));
        if (r <= 0) return false;
        out.append(c, (size_t)r);
    }
    return true;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// True when the peer closes within the time limit (whatever it sent first).
bool closed_within(int fd, int timeout_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char c[4096];
            ssize_t r = read(fd, c, sizeof c);
            if (r <= 0) return true;
        }
    }
    return false;
}

// Starts tamrel the way inetd does, its standard input and output one
// connection to a port of ours; the connection, or -1.
int start_as_inetd(Process &server, const std::string &display, const std::string &home,
                   const std::vector<std::string> &args) {
    int lfd = -1;
    const int port = hold_port(&lfd);
    if (port <= 0) return -1;
    std::vector<std::string> argv = {"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/$0 && exec \"$@\" <&3 >&3 3>&-",
                                     std::to_string(port), tamrel_binary(), "-display", display, "-inetd"};
    argv.insert(argv.end(), args.begin(), args.end());
    int conn = -1;
    pollfd p = {lfd, POLLIN, 0};
    if (server.start(argv, {{"HOME", home}}) && poll(&p, 1, 20000) == 1) conn = accept(lfd, nullptr, nullptr);
    close(lfd);
    return conn;
}

bool openssl(const std::vector<std::string> &args, const std::string &cwd) {
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec openssl \"$@\"", cwd};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = run_command(argv, {}, 60000);
    if (r.status != 0) fprintf(stderr, "openssl %s failed: %s\n", args[0].c_str(), r.err.c_str());
    return r.status == 0;
}

// A CA, a client certificate it signed, a second one it revoked, and its CRL.
struct Pki {
    TempDir dir;
    bool ok = false;
    std::string p(const std::string &f) const { return dir.path + "/" + f; }
    Pki() {
        const std::string &d = dir.path;
        std::string cnf = "[ca]\ndefault_ca=c\n[c]\ndatabase=" + d + "/index.txt\ncrlnumber=" + d +
                          "/crlnumber\ndefault_md=sha256\ndefault_crl_days=30\n";
        FILE *f = fopen(p("ca.cnf").c_str(), "w");
        if (!f) return;
        fputs(cnf.c_str(), f);
        fclose(f);
        f = fopen(p("index.txt").c_str(), "w");
        fclose(f);
        f = fopen(p("crlnumber").c_str(), "w");
        fputs("01\n", f);
        fclose(f);
        ok = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days",
                      "5", "-subj", "/CN=test CA"}, d);
        for (const char *who : {"good", "bad"}) {
            std::string w = who;
            ok = ok && openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", w + ".key", "-out", w + ".csr",
                                "-subj", "/CN=" + w + " viewer"}, d);
            ok = ok && openssl({"x509", "-req", "-in", w + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-out",
                                w + ".crt", "-days", "5", "-set_serial", w == "good" ? "11" : "12"}, d);
        }
        f = fopen(p("san.ext").c_str(), "w");
        fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\n", f);
        fclose(f);
        ok = ok && openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                            "-subj", "/CN=127.0.0.1"}, d);
        ok = ok && openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-out",
                            "server.crt", "-days", "5", "-set_serial", "13", "-extfile", "san.ext"}, d);
        ok = ok && run_command({"sh", "-c", "cd \"$0\" && cat server.key server.crt > server.pem", d}, {}, 5000).status == 0;
        ok = ok && openssl({"ca", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.crt", "-revoke", "bad.crt"}, d);
        ok = ok && openssl({"ca", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.crt", "-gencrl", "-out",
                            "crl.pem"}, d);
    }
};

// A local plain port that carries one viewer through TLS to the server, the
// way an SSL tunnel on the viewer's side does.  With accept_tls the roles
// turn: the port takes the server's TLS reverse connection and hands it on
// in plain to target_port, where a listening viewer waits.
class TlsTunnel {
public:
    TlsTunnel(int target_port, const std::string &cert = "", const std::string &key = "", bool accept_tls = false,
              int tls_fd = -1)
        : accept_tls_(accept_tls), tls_fd_(tls_fd) {
        lfd_ = listen_local(&port_);
        ctx_ = SSL_CTX_new(accept_tls ? TLS_server_method() : TLS_client_method());
        if (!cert.empty()) {
            SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
        }
        thread_ = std::thread([this, target_port] { run(target_port); });
    }
    ~TlsTunnel() {
        stop_ = true;
        thread_.join();
        if (peer_) X509_free(peer_);
        SSL_CTX_free(ctx_);
        close(lfd_);
    }
    int port() const { return port_; }
    bool handshake_done() const { return handshake_ok_; }
    // The server certificate's common name and validity in days.
    std::string peer_cn() {
        if (!peer_) return "";
        char buf[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer_), NID_commonName, buf, sizeof buf);
        return buf;
    }
    int peer_days() {
        if (!peer_) return -1;
        int days = 0, secs = 0;
        ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(peer_), X509_get0_notAfter(peer_));
        return days;
    }

private:
    void run(int target_port) {
        pollfd lp = {lfd_, POLLIN, 0};
        while (!stop_ && poll(&lp, 1, 100) <= 0) {
        }
        if (stop_) return;
        int c = accept(lfd_, nullptr, nullptr);
        int s = tls_fd_ >= 0 ? tls_fd_ : connect_local(target_port);
        // A handshake that never comes must not hold the test up.
        struct timeval tv = {10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (s >= 0) setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const int plain = accept_tls_ ? s : c, tls = accept_tls_ ? c : s;
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, tls);
        if (s >= 0 && (accept_tls_ ? SSL_accept(ssl) : SSL_connect(ssl)) == 1) {
            handshake_ok_ = true;
            peer_ = SSL_get1_peer_certificate(ssl);
            relay(plain, tls, ssl);
        }
        SSL_free(ssl);
        if (s >= 0) close(s);
        close(c);
    }
    void relay(int c, int s, SSL *ssl) {
        char buf[16384];
        while (!stop_) {
            pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
            if (SSL_pending(ssl) == 0 && poll(p, 2, 100) <= 0) continue;
            if (SSL_pending(ssl) > 0 || (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) {
                    int e = SSL_get_error(ssl, n);
                    if (e == SSL_ERROR_WANT_READ) continue;
                    return;
                }
                if (write(c, buf, (size_t)n) != n) return;
            }
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0 || SSL_write(ssl, buf, (int)n) != n) return;
            }
        }
    }
    bool accept_tls_;
    int tls_fd_;  // a connection to the server made elsewhere, -1 none
    int lfd_ = -1;
    int port_ = 0;
    SSL_CTX *ctx_ = nullptr;
    X509 *peer_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> handshake_ok_{false};
};

class SslTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x.ok()); }
    bool start(const std::vector<std::string> &args, std::map<std::string, std::string> env = {},
               bool report = true) {
        env.emplace("HOME", home.path);
        // stunnel mode puts the library on the first free port of a fixed
        // range: such servers of parallel tests start one at a time.
        for (const std::string &a : args) {
            if ((a == "-stunnel" || a == "-stunnel3") && stunnel_lock.fd < 0) {
                stunnel_lock.fd = open("/tmp/tamrel-tests-stunnel.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
                if (stunnel_lock.fd >= 0) flock(stunnel_lock.fd, LOCK_EX);
            }
        }
        std::vector<std::string> a = {"-forever", "-shared"};
        a.insert(a.end(), args.begin(), args.end());
        const bool ok = server.start(x.display(), a, env);
        if (!ok && report) ADD_FAILURE() << "server did not start:\n" << server.log();
        return ok;
    }
    // Like start, for arguments that name free ports of their own: another
    // test may take one of them first, so they are made again and tried.
    bool start_on_free_ports(const std::function<std::vector<std::string>()> &args,
                             const std::map<std::string, std::string> &env = {}) {
        const bool ok = start_retrying(server, [&] { return start(args(), env, false); });
        if (!ok) ADD_FAILURE() << "server did not start:\n" << server.log();
        return ok;
    }
    // The server's log contains text within the time limit.
    bool logged(const std::string &text, int timeout_ms = 10000) {
        return wait_until([&] { return server.log().find(text) != std::string::npos; }, timeout_ms);
    }
    bool pixel_exact(Viewer &v) {
        if (!x_fill_rect(x.display(), 10, 10, 40, 30, 0x3366cc)) return false;
        return v.wait_pixel(20, 20, 0x3366cc, 10000) && v.wait_pixel(45, 35, 0x3366cc, 10000);
    }
    struct FileLock {
        int fd = -1;
        ~FileLock() {
            if (fd >= 0) close(fd);
        }
    };
    Xvfb x;
    TempDir home;
    FileLock stunnel_lock;  // let go after the server has stopped
    Server server;
};

TEST_F(SslTest, TlsTunnelServesExactPixelsWithTemporaryCertificate) {
    ASSERT_TRUE(start({"-ssl", "TMP"}));
    TlsTunnel tunnel(server.port());
    Viewer v;
    ASSERT_TRUE(v.connect(tunnel.port()));
    EXPECT_TRUE(pixel_exact(v));
    EXPECT_EQ(tunnel.peer_cn().rfind("tamrel-SELF-SIGNED-TEMPORARY-CERT-", 0), 0u) << tunnel.peer_cn();
    EXPECT_EQ(tunnel.peer_days(), 30);
    EXPECT_TRUE(logged("Proto: TLSv1.3"));
    EXPECT_TRUE(logged("SSL: handshake with helper process["));
}

TEST_F(SslTest, SavedCertificateIsMadeOnceThenReused) {
    ASSERT_TRUE(start({"-ssl", "SAVE"}, {{"TAMREL_SSL_NO_PASSPHRASE", "1"}}));
    const std::string pem = home.path + "/.vnc/certs/server.pem";
    struct stat sb;
    ASSERT_EQ(stat(pem.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(access((home.path + "/.vnc/certs/server.crt").c_str(), R_OK), 0);
    {
        TlsTunnel tunnel(server.port());
        Viewer v;
        ASSERT_TRUE(v.connect(tunnel.port()));
        EXPECT_EQ(tunnel.peer_days(), 365);
        EXPECT_EQ(tunnel.peer_cn().rfind("tamrel-SELF-SIGNED-CERT-", 0), 0u);
    }
    server.stop();
    ASSERT_TRUE(start({"-ssl", "SAVE"}));
    EXPECT_TRUE(logged("Using SSL Certificate:"));
}

TEST_F(SslTest, VerifyAdmitsSignedViewerAndRefusesNoneAndRevoked) {
    Pki pki;
    ASSERT_TRUE(pki.ok);
    const std::string cert_text = home.path + "/viewer-cert.txt";
    ASSERT_TRUE(start({"-ssl", "TMP", "-sslverify", pki.p("ca.crt"), "-sslCRL", pki.p("crl.pem"), "-sslonly",
                       "-afteraccept", "printf '%s' \"$RFB_SSL_CLIENT_CERT\" > " + cert_text}));
    {
        TlsTunnel good(server.port(), pki.p("good.crt"), pki.p("good.key"));
        Viewer v;
        ASSERT_TRUE(v.connect(good.port()));
        EXPECT_TRUE(pixel_exact(v));
        // User commands see the verified viewer's certificate as text.
        std::string text;
        EXPECT_TRUE(wait_until([&] {
            text = run_command({"cat", cert_text}).out;
            return text.find("Subject: CN=good viewer") != std::string::npos;
        }, 10000)) << text;
    }
    struct Case {
        const char *name;
        std::string cert, key;
        const char *log;
    } cases[] = {
        {"no certificate", "", "", "SSL_accept() *FATAL"},
        {"revoked", pki.p("bad.crt"), pki.p("bad.key"), "revoked per CRL"},
    };
    for (const Case &c : cases) {
        TlsTunnel t(server.port(), c.cert, c.key);
        Viewer v;
        EXPECT_FALSE(v.connect(t.port(), "127.0.0.1", "", 5000)) << c.name;
        EXPECT_TRUE(logged(c.log)) << c.name;
    }
    // Still serving after the refusals.
    TlsTunnel again(server.port(), pki.p("good.crt"), pki.p("good.key"));
    Viewer v2;
    EXPECT_TRUE(v2.connect(again.port()));
}

TEST_F(SslTest, VerifyTokensBuildABundleFromTheCertificateDirectory) {
    Pki pki;
    ASSERT_TRUE(pki.ok);
    TempDir certs;
    ASSERT_EQ(run_command({"mkdir", "-p", certs.path + "/CA", certs.path + "/clients"}).status, 0);
    ASSERT_EQ(run_command({"cp", pki.p("ca.crt"), certs.path + "/CA/cacert.pem"}).status, 0);
    ASSERT_EQ(run_command({"cp", pki.p("good.crt"), certs.path + "/clients/good.crt"}).status, 0);
    ASSERT_TRUE(start({"-ssl", "TMP", "-ssldir", certs.path, "-sslverify", "CA,good", "-sslonly"}));
    EXPECT_TRUE(logged("sslverify: loaded " + certs.path + "/CA/cacert.pem"));
    EXPECT_TRUE(logged("sslverify: loaded " + certs.path + "/clients/good.crt"));
    EXPECT_TRUE(logged("sslverify: using 2 client certs in"));
    // The bundle is gone once loaded.
    EXPECT_EQ(run_command({"sh", "-c", "ls \"$0\"/tmp | wc -l", certs.path}).out, "0\n");
    TlsTunnel good(server.port(), pki.p("good.crt"), pki.p("good.key"));
    Viewer v;
    ASSERT_TRUE(v.connect(good.port()));
    EXPECT_TRUE(pixel_exact(v));
}

TEST_F(SslTest, SslTimeoutCutsAnIdleTunnel) {
    ASSERT_TRUE(start({"-ssl", "TMP", "-ssltimeout", "2"}));
    TlsTunnel tunnel(server.port());
    Viewer v;
    ASSERT_TRUE(v.connect(tunnel.port()));
    EXPECT_TRUE(pixel_exact(v));
    // Nothing changes on the screen: no byte moves and the relay ends.
    EXPECT_TRUE(logged("connection timedout.", 20000));
    EXPECT_TRUE(wait_until([&] { return v.dead(); }, 10000));
}

TEST_F(SslTest, VencryptViewerOnTheRfbPort) {
    ASSERT_TRUE(start({"-ssl", "TMP"}));
    Viewer v;  // libvncclient negotiates VeNCrypt with anonymous TLS
    ASSERT_TRUE(v.connect(server.port()));
    EXPECT_TRUE(pixel_exact(v));
    EXPECT_TRUE(logged("SSL: VENCRYPT mode=257 accepted."));
}

TEST_F(SslTest, AnonymousModeUsesA2048BitGroup) {
    ASSERT_TRUE(start({"-ssl", "ANON", "-vencrypt", "never"}));
    EXPECT_TRUE(logged("loaded Diffie Hellman 2048 bits"));
    Viewer v;  // ANONTLS, the only type left
    ASSERT_TRUE(v.connect(server.port()));
    EXPECT_TRUE(pixel_exact(v));
    EXPECT_TRUE(logged("SSL: ANONTLS mode=1 accepted."));
}

TEST_F(SslTest, FreshDhGroupIsMadeOnceAndReused) {
    ASSERT_TRUE(start({"-ssl", "TMP", "-vencrypt", "never", "-anontls", "support,newdh"}));
    for (int i = 0; i < 2; i++) {
        Viewer v;  // ANONTLS: the helper switches to anonymous Diffie-Hellman
        ASSERT_TRUE(v.connect(server.port(), "127.0.0.1", "", 20000)) << i;
        EXPECT_TRUE(pixel_exact(v)) << i;
    }
    EXPECT_EQ(count(server.log(), "add_anon_dh: created new DH params"), 1u);
    EXPECT_EQ(count(server.log(), "loaded Diffie Hellman 1024 bits"), 2u);
}

TEST_F(SslTest, StalledViewerIsDroppedWhileAnotherIsServed) {
    ASSERT_TRUE(start({"-ssl", "TMP"}, {{"SSL_INIT_TIMEOUT", "3"}}));
    int silent = connect_local(server.port());
    ASSERT_GE(silent, 0);
    std::string greeting;
    ASSERT_TRUE(read_n(silent, greeting, 12));  // the server speaks RFB first to a silent viewer
    EXPECT_EQ(greeting, "RFB 003.008\n");
    Viewer v;
    auto t0 = Clock::now();
    ASSERT_TRUE(v.connect(server.port(), "127.0.0.1", "", 15000));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count(), 12);
    EXPECT_TRUE(pixel_exact(v));
    EXPECT_TRUE(closed_within(silent, 10000));
    EXPECT_TRUE(logged("timed out."));
    close(silent);
}

TEST_F(SslTest, BadNegotiationClosesOnlyThatConnection) {
    ASSERT_TRUE(start({"-ssl", "TMP"}));
    struct Case {
        const char *name;
        std::string send;      // after the server's greeting
        std::string expect;    // bytes expected back before the close (prefix)
    } cases[] = {
        {"garbage greeting", std::string("GARBAGE!!!!\n"), ""},
        {"RFB 3.7", "RFB 003.007\n", ""},
        {"unknown security type", std::string("RFB 003.008\n") + '\x63', std::string("\x02\x13\x12\x00\x00\x00\x01", 7)},
        {"bad VeNCrypt version", std::string("RFB 003.008\n") + '\x13' + std::string("\x00\x01", 2),
         std::string("\x02\x13\x12\x00\x02\xff", 6)},
        {"no VeNCrypt sub-type", std::string("RFB 003.008\n") + '\x13' + std::string("\x00\x02\x00\x00\x00\x00", 6),
         ""},
    };
    for (const Case &c : cases) {
        int s = connect_local(server.port());
        ASSERT_GE(s, 0);
        std::string g;
        ASSERT_TRUE(read_n(s, g, 12)) << c.name;
        ASSERT_EQ(write(s, c.send.data(), c.send.size()), (ssize_t)c.send.size());
        if (!c.expect.empty()) {
            std::string got;
            EXPECT_TRUE(read_n(s, got, c.expect.size())) << c.name;
            EXPECT_EQ(got, c.expect) << c.name;
        }
        EXPECT_TRUE(closed_within(s, 10000)) << c.name;
        close(s);
    }
    EXPECT_TRUE(logged("check_vnc_tls_mode: abnormal handshake"));
    EXPECT_TRUE(logged("check_vnc_tls_mode: invalid version"));
    EXPECT_TRUE(logged("vencrypt: unsupported VeNCrypt version"));
    Viewer v;
    ASSERT_TRUE(v.connect(server.port()));
    EXPECT_TRUE(pixel_exact(v));
}

TEST_F(SslTest, EncNoneUsesThePlainRelay) {
    for (const char *opt : {"-enc", "-http_oneport"}) {
        std::vector<std::string> args = {opt};
        if (std::string(opt) == "-enc") args.push_back("none");
        ASSERT_TRUE(start(args)) << opt;
        Viewer v;  // plain RFB, through a helper and its raw relay
        ASSERT_TRUE(v.connect(server.port())) << opt;
        EXPECT_TRUE(pixel_exact(v)) << opt;
        EXPECT_TRUE(logged("doing '-enc none' raw transfer (no encryption)")) << opt;
        v.disconnect();
        server.stop();
    }
}

TEST_F(SslTest, ViewerDroppedByTheServerSeesThePlainRelayClose) {
    for (const char *opt : {"-enc", "-http_oneport"}) {
        std::vector<std::string> args = {opt};
        if (std::string(opt) == "-enc") args.push_back("none");
        ASSERT_TRUE(start(args)) << opt;
        Viewer v;
        ASSERT_TRUE(v.connect(server.port())) << opt;
        ASSERT_TRUE(logged("doing '-enc none' raw transfer (no encryption)")) << opt;
        // Both halves of the relay end, not only the one the server knows.
        tamrel_client(x.display(), {"-R", "disconnect:all", "-sync"});
        EXPECT_TRUE(wait_until([&] { return v.dead(); }, 10000)) << opt << "\n" << server.log();
        server.stop();
    }
}

TEST_F(SslTest, ViewerThatStartsItsVersionFirstIsStillRfb) {
    ASSERT_TRUE(start({"-ssl", "TMP"}));
    int s = connect_local(server.port());
    ASSERT_GE(s, 0);
    ASSERT_EQ(write(s, "RFB ", 4), 4);  // as gtk-vnc does when the greeting is slow
    std::string g, offer;
    ASSERT_TRUE(read_n(s, g, 12));
    EXPECT_EQ(g, "RFB 003.008\n");
    ASSERT_EQ(write(s, "003.008\n", 8), 8);
    ASSERT_TRUE(read_n(s, offer, 3));
    EXPECT_EQ(offer, "\x02\x13\x12");
    close(s);
}

TEST_F(SslTest, ForceModeRefusesAViewerThatSpeaksFirst) {
    ASSERT_TRUE(start({"-ssl", "TMP", "-vencrypt", "force"}));
    int s = connect_local(server.port());
    ASSERT_GE(s, 0);
    ASSERT_EQ(write(s, "RFB ", 4), 4);  // not negotiated: only VeNCrypt may follow our greeting
    EXPECT_TRUE(closed_within(s, 10000));
    close(s);
    EXPECT_TRUE(logged("check_vnc_tls_mode: VENCRYPT_FORCE/ANONTLS_FORCE prevents normal SSL"));
}

TEST_F(SslTest, EmptyOfferSendsTheReasonAtOnce) {
    Pki pki;
    ASSERT_TRUE(pki.ok);
    ASSERT_TRUE(start({"-ssl", "TMP", "-vencrypt", "never", "-anontls", "only", "-sslverify", pki.p("ca.crt")}));
    int s = connect_local(server.port());
    ASSERT_GE(s, 0);
    std::string g, got;
    ASSERT_TRUE(read_n(s, g, 12));
    ASSERT_EQ(write(s, "RFB 003.008\n", 12), 12);
    const std::string reason = "check_vnc_tls_mode: invalid security-type";
    ASSERT_TRUE(read_n(s, got, 5 + reason.size()));
    EXPECT_EQ(got, std::string("\x00\x00\x00\x00", 4) + (char)reason.size() + reason);
    EXPECT_TRUE(closed_within(s, 5000));
    close(s);
}

// Where the served pattern shows on another display: the first pixel of c1
// (in reading order) with c2 exactly (dx, dy) away from it.
bool x_find_pattern(const std::string &display, unsigned c1, unsigned c2, int dx, int dy) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    Window root = DefaultRootWindow(d);
    XWindowAttributes wa;
    XGetWindowAttributes(d, root, &wa);
    XImage *im = XGetImage(d, root, 0, 0, (unsigned)wa.width, (unsigned)wa.height, AllPlanes, ZPixmap);
    bool found = false;
    for (int y = 0; im && !found && y + dy < wa.height; y++) {
        for (int x = 0; x + dx < wa.width; x++) {
            if ((XGetPixel(im, x, y) & 0xffffff) != c1) continue;
            found = (XGetPixel(im, x + dx, y + dy) & 0xffffff) == c2;
            break;
        }
    }
    if (im) XDestroyImage(im);
    XCloseDisplay(d);
    return found;
}

class SslPeerTest : public SslTest {
protected:
    // Draws the pattern on the served screen and waits for it on the
    // viewer's own display, pixel for pixel.
    bool pattern_shows(int timeout_ms = 20000) {
        if (!x_fill_rect(x.display(), 10, 10, 40, 30, 0x3366cc) || !x_fill_rect(x.display(), 60, 50, 20, 20, 0xcc6633)) {
            return false;
        }
        return wait_until([&] { return x_find_pattern(vx.display(), 0x3366cc, 0xcc6633, 50, 40); }, timeout_ms);
    }
    bool start_viewer(const std::vector<std::string> &argv) {
        return viewer.start(argv, {{"DISPLAY", vx.display()}, {"HOME", home.path}});
    }
    Xvfb vx{"800x600x24"};
    Process viewer;
};

TEST_F(SslPeerTest, TigerVncOverVencrypt) {
    Pki pki;
    ASSERT_TRUE(pki.ok);
    ASSERT_TRUE(vx.ok());
    const std::string pw = home.path + "/passwd";
    ASSERT_EQ(run_command({tamrel_binary(), "-storepasswd", "secret", pw}).status, 0);
    struct Case {
        const char *type;
        std::vector<std::string> server, viewer;
        const char *log;
    } cases[] = {
        {"X509Vnc", {"-ssl", pki.p("server.pem"), "-passwd", "secret"},
         {"-SecurityTypes", "X509Vnc", "-X509CA", pki.p("ca.crt"), "-passwd", pw}, "SSL: VENCRYPT mode=261 accepted."},
        {"TLSNone", {"-ssl", "TMP"}, {"-SecurityTypes", "TLSNone"}, "SSL: VENCRYPT mode=257 accepted."},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(start(c.server)) << c.type;
        std::vector<std::string> argv = {"vncviewer"};
        argv.insert(argv.end(), c.viewer.begin(), c.viewer.end());
        argv.push_back("127.0.0.1::" + std::to_string(server.port()));
        ASSERT_TRUE(start_viewer(argv)) << c.type;
        EXPECT_TRUE(pattern_shows()) << c.type << "\n" << viewer.stderr_text();
        EXPECT_TRUE(logged(c.log)) << c.type;
        viewer.stop();
        server.stop();
        x_fill_rect(x.display(), 0, 0, 640, 480, 0);
    }
}

TEST_F(SslPeerTest, GvncviewerOverAnontls) {
    ASSERT_TRUE(vx.ok());
    int port = -1;
    ASSERT_TRUE(start_on_free_ports([&] {
        port = free_display_port();
        return std::vector<std::string>{"-ssl", "TMP", "-vencrypt", "never", "-rfbport", std::to_string(port)};
    }));
    ASSERT_GT(port, 0);
    ASSERT_TRUE(start_viewer({"gvncviewer", "127.0.0.1:" + std::to_string(port - 5900)}));
    EXPECT_TRUE(pattern_shows(30000)) << viewer.stderr_text() << "\nviewer running: " << viewer.running() << "\n"
                                      << server.log();
    EXPECT_TRUE(logged("SSL: ANONTLS mode=1 accepted."));
}

// noVNC over wss:// with a page served over HTTPS, through the server's
// own TLS with its WebSocket path.
TEST_F(SslTest, NovncInChromiumOverWss) {
    if (!Novnc::missing().empty()) GTEST_SKIP() << Novnc::missing();
    Pki pki;
    ASSERT_TRUE(pki.ok);
    ASSERT_TRUE(start({"-ssl", "TMP"}));
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 100, 100, 0x3366cc));
    Novnc browser;
    Novnc::Options o;
    o.port = server.port();
    o.tls_pem = pki.p("server.pem");
    o.path = "/websockify";
    o.points = {{20, 20}};
    ASSERT_TRUE(browser.start(o)) << browser.reports();
    EXPECT_TRUE(browser.wait_pixel_near(20, 20, 0x3366cc, 12, 40000)) << browser.reports();
    EXPECT_TRUE(logged("SSL: handshake with helper process["));
}

TEST_F(SslTest, BadFilesAtStartUpEndWithExitCode1) {
    TempDir d;
    const std::string junk = d.path + "/junk.pem";
    FILE *f = fopen(junk.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n", f);
    fclose(f);
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-ssl", d.path + "/missing.pem"}, "SSL_CTX_use_certificate_chain_file() failed"},
        {{"-ssl", junk}, "ssl error: "},
        {{"-ssl", "TMP", "-sslCRL", d.path + "/missing.crl", "-sslverify", junk}, "-sslCRL does not exist"},
        {{"-ssl", "TMP", "-sslverify", junk, "-sslCRL", junk}, "X509_LOOKUP_load_file failed"},
        {{"-ssl", "ANON", "-dhparams", junk}, "Anonymous Diffie-Hellman setup failed"},
        {{"-ssl", "ANON", "-sslverify", junk}, "cannot be used in -sslverify mode"},
        {{"-ssl", "SAVE-a/b"}, "get_saved_pem: invalid save string: SAVE-a/b"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {tamrel_binary(), "-display", x.display(), "-rfbport",
                                         std::to_string(free_port())};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandResult r = run_command(argv, {{"HOME", home.path}, {"ASAN_OPTIONS", "detect_leaks=0"}}, 30000);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
}

TEST_F(SslTest, SslNoFailEndsTheServerOnAFailedConnection) {
    ASSERT_TRUE(start({"-ssl", "TMP", "-sslnofail"}));
    int s = connect_local(server.port());
    ASSERT_GE(s, 0);
    std::string g;
    ASSERT_TRUE(read_n(s, g, 12));
    ASSERT_EQ(write(s, "RFB 003.003\n", 12), 12);
    EXPECT_EQ(server.proc().wait_exit(20000), 1);
    close(s);
}

// A VeNCrypt viewer that chose TLS with the Plain login, after the handshake.
struct PlainViewer {
    int fd = -1;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    bool negotiate(int port, int greeting_ms = 5000) {
        fd = connect_local(port);
        std::string b;
        if (fd < 0 || !read_n(fd, b, 12, greeting_ms) || write(fd, "RFB 003.008\n", 12) != 12) return false;
        if (!read_n(fd, b, 3) || b != "\x02\x13\x12" || write(fd, "\x13", 1) != 1) return false;
        if (!read_n(fd, b, 2) || write(fd, "\x00\x02", 2) != 2 || !read_n(fd, b, 2) || b[0] != 0) return false;
        const int n = (unsigned char)b[1];
        if (!read_n(fd, b, 4 * (size_t)n) || b.find(std::string("\x00\x00\x01\x03", 4)) == std::string::npos) {
            return false;
        }
        if (write(fd, "\x00\x00\x01\x03", 4) != 4 || !read_n(fd, b, 1) || b[0] != 1) return false;
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, "ADH:@SECLEVEL=0");
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_connect(ssl) == 1;
    }
    // What the server sends until it closes.
    std::string rest(int timeout_ms) {
        std::string out;
        auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        char buf[512];
        while (Clock::now() < end) {
            pollfd p = {fd, POLLIN, 0};
            if (SSL_pending(ssl) == 0 && poll(&p, 1, 100) <= 0) continue;
            int r = SSL_read(ssl, buf, sizeof buf);
            if (r <= 0) break;
            out.append(buf, (size_t)r);
        }
        return out;
    }
    ~PlainViewer() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) close(fd);
    }
};

TEST_F(SslTest, VencryptPlainLoginRefusals) {
    ASSERT_TRUE(start({"-ssl", "TMP", "-unixpw", "-vencrypt", "support,plain"}));
    // The security result "failed", then the reason.
    const std::string refusal = std::string("\x00\x00\x00\x01\x00\x00\x00\x0d", 8) + "unixpw failed";
    struct Case {
        const char *name;
        std::string login;
    } cases[] = {
        {"huge user name", std::string("\xff\xff\xff\xff\x00\x00\x00\x04", 8)},
        {"huge password", std::string("\x00\x00\x00\x04\x00\x00\x04\x01", 8)},
        {"password longer than a login check takes", std::string("\x00\x00\x00\x04\x00\x00\x00\x63", 8)},
        {"wrong password", std::string("\x00\x00\x00\x0a\x00\x00\x00\x05", 8) + "nosuchuser" + "wrong"},
    };
    size_t gone = 0;
    for (const Case &c : cases) {
        PlainViewer v;
        ASSERT_TRUE(v.negotiate(server.port())) << c.name;
        ASSERT_EQ(SSL_write(v.ssl, c.login.data(), (int)c.login.size()), (int)c.login.size());
        EXPECT_EQ(v.rest(20000), refusal) << c.name << "\n" << server.log();
        // One login at a time: the next one waits until this viewer is gone.
        gone++;
        EXPECT_TRUE(wait_until([&] { return count(server.log(), "Client 127.0.0.1 gone") >= gone; }, 10000));
    }
    PlainViewer again;  // each refusal closed only its own connection
    EXPECT_TRUE(again.negotiate(server.port()));
}

// The server's children that have ended and were never reaped.
int zombie_children(pid_t parent) {
    int n = 0;
    DIR *d = opendir("/proc");
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        if (!isdigit((unsigned char)e->d_name[0])) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(f, line);
        size_t paren = line.rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(line.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state == 'Z') n++;
    }
    closedir(d);
    return n;
}

// A connection to the server from a chosen loopback address.
int connect_from(const char *from, int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(s, (sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A TLS viewer through a tunnel whose connection to the server is fd.
struct TlsViewer {
    TlsTunnel tunnel;
    Viewer v;
    bool served;
    explicit TlsViewer(int fd, int timeout_ms = 15000) : tunnel(0, "", "", false, fd) {
        served = v.connect(tunnel.port(), "127.0.0.1", "", timeout_ms) && tunnel.handshake_done();
    }
};

TEST_F(SslTest, ConnectionsThatCloseAtOnceLeaveNoZombieHelper) {
    ASSERT_TRUE(start({"-ssl", "TMP"}));
    std::vector<int> socks;
    for (int i = 0; i < 24; i++) {
        int s = connect_local(server.port());
        ASSERT_GE(s, 0);
        if (i % 3 == 1) (void)!write(s, "GARBAGE!", 8);  // not TLS, not RFB
        socks.push_back(s);
    }
    for (int s : socks) close(s);
    EXPECT_TRUE(wait_until([&] { return count(server.log(), "SSL: helper for peerport") >= 24; }, 40000));
    EXPECT_TRUE(wait_until([&] { return zombie_children(server.proc().pid()) == 0; }, 10000))
        << zombie_children(server.proc().pid()) << " zombies";
    TlsViewer t(connect_local(server.port()));
    ASSERT_TRUE(t.served);
    EXPECT_TRUE(pixel_exact(t.v));
    EXPECT_EQ(zombie_children(server.proc().pid()), 0);
}

TEST_F(SslTest, SilentConnectionHoldsUpNoOtherViewer) {
    ASSERT_TRUE(start({"-ssl", "TMP"}));
    int silent = connect_local(server.port());
    ASSERT_GE(silent, 0);
    usleep(1500 * 1000);
    auto t0 = Clock::now();
    TlsViewer t(connect_local(server.port()));
    ASSERT_TRUE(t.served);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count(), 10);
    EXPECT_TRUE(pixel_exact(t.v));
    close(silent);
}

TEST_F(SslTest, SlowPlainLoginIsCutAtOneLimitWhileOthersAreServed) {
    ASSERT_TRUE(start({"-ssl", "TMP", "-unixpw", "-vencrypt", "support,plain"}, {{"SSL_INIT_TIMEOUT", "3"}}));
    PlainViewer slow;
    ASSERT_TRUE(slow.negotiate(server.port()));
    // One byte every 1.5 s: each came well inside the limit of one read.
    const std::string login = std::string("\x00\x00\x00\x04\x00\x00\x00\x05", 8) + "userpass1";
    struct Drip {
        std::atomic<bool> stop{false};
        std::thread t;
        ~Drip() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } drip;
    drip.t = std::thread([&] {
        for (char c : login) {
            if (SSL_write(slow.ssl, &c, 1) != 1) return;
            for (int i = 0; i < 15 && !drip.stop; i++) usleep(100 * 1000);
            if (drip.stop) return;
        }
    });
    EXPECT_TRUE(logged("SSL: VENCRYPT mode=259 accepted."));
    PlainViewer other;  // accepted once the slow login is cut
    ASSERT_TRUE(other.negotiate(server.port(), 15000));
    const std::string wrong = std::string("\x00\x00\x00\x0a\x00\x00\x00\x05", 8) + "nosuchuser" + "wrong";
    ASSERT_EQ(SSL_write(other.ssl, wrong.data(), (int)wrong.size()), (int)wrong.size());
    auto t0 = Clock::now();
    const std::string refused = other.rest(20000);
    EXPECT_NE(refused.find("unixpw failed"), std::string::npos);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count(), 9) << server.log();
}

TEST_F(SslTest, AllowListChecksTheViewersRealAddress) {
    ASSERT_TRUE(start({"-ssl", "TMP", "-allow", "127.0.0.2"}));
    {
        TlsViewer refused(connect_local(server.port()), 5000);
        EXPECT_FALSE(refused.served);
        EXPECT_TRUE(logged("SSL: accept_openssl: denying client 127.0.0.1"));
    }
    int fd = connect_from("127.0.0.2", server.port());
    ASSERT_GE(fd, 0);
    TlsViewer t(fd);
    ASSERT_TRUE(t.served);
    EXPECT_TRUE(pixel_exact(t.v));
}

TEST_F(SslTest, ViewerWaitingForTheGreetingAfterAnHttpsDownloadGetsIt) {
    ASSERT_TRUE(start({"-ssl", "TMP", "-httpdir", home.path}));
    {
        // A browser's request over TLS on the RFB port.
        int fd = connect_local(server.port());
        ASSERT_GE(fd, 0);
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ASSERT_EQ(SSL_connect(ssl), 1);
        const char req[] = "GET /check.https.proxy.connection HTTP/1.0\r\n\r\n";
        SSL_write(ssl, req, (int)strlen(req));
        char b[512];
        while (SSL_read(ssl, b, sizeof b) > 0) {
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    }
    ASSERT_TRUE(logged("SSL: BUT WAIT! HTTPS for helper process")) << server.log();
    // A VeNCrypt viewer that waits for the server to speak first.
    int s = connect_local(server.port());
    ASSERT_GE(s, 0);
    std::string g;
    EXPECT_TRUE(read_n(s, g, 12, 30000));
    EXPECT_EQ(g, "RFB 003.008\n");
    close(s);
}

TEST_F(SslTest, HelpersConnectBackOnlyToTheParentsOwnListener) {
    // Loopback listeners another user could plant where a helper looks
    // when the parent's listener is on [::1].
    std::map<int, int> planted;  // port, listener
    std::vector<int> blocked;
    for (int port = 20000; port < 20300; port++) {
        int fd = listen_loopback(port, 4);
        if (fd >= 0) {
            planted[port] = fd;
            continue;
        }
        // Taken on 127.0.0.1 by someone else: kept from the server's IPv6
        // search too, which then lands on a planted port.
        const int one = 1;
        fd = socket(AF_INET6, SOCK_STREAM, 0);
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_port = htons((uint16_t)port);
        if (bind(fd, (sockaddr *)&b, sizeof b) == 0 && listen(fd, 1) == 0) blocked.push_back(fd);
        else close(fd);
    }
    const int port = free_port();
    Process p;
    ASSERT_TRUE(p.start({tamrel_binary(), "-display", x.display(), "-rfbport", std::to_string(port), "-6", "-noipv4",
                         "-ssl", "TMP", "-forever"},
                        {{"HOME", home.path}}));
    ASSERT_TRUE(wait_until([&] { return p.stderr_text().find("(ipv6)") != std::string::npos; }, 20000))
        << p.stderr_text();
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons((uint16_t)port);
    ASSERT_EQ(connect(fd, (sockaddr *)&a6, sizeof a6), 0);
    TlsViewer t(fd, 20000);
    EXPECT_TRUE(t.served) << p.stderr_text();
    for (auto &pl : planted) {
        pollfd pf = {pl.second, POLLIN, 0};
        EXPECT_EQ(poll(&pf, 1, 0), 0) << "a helper connected to the planted listener at " << pl.first;
        close(pl.second);
    }
    const std::string log = p.stderr_text();
    const size_t at = log.find("SSL: accept_openssl: IPv6 port: ");
    ASSERT_NE(at, std::string::npos) << log;
    for (int b : blocked) close(b);
    if (!planted.count(atoi(log.c_str() + at + 32))) GTEST_SKIP() << "another process holds the helper's port";
}

// A starter that leaves descriptors open pushes the server's sockets past
// 255: a helper still holds only its viewer and its loopback connection,
// so one left behind keeps no port of the server's and cannot accept on it.
TEST_F(SslTest, HelperHoldsNoneOfTheServersSocketsWhateverTheirNumbers) {
    const int port = free_port();
    Process p;
    ASSERT_TRUE(p.start({"bash", "-c", "for i in $(seq 3 299); do eval \"exec $i</dev/null\"; done; exec \"$@\"",
                         "bash", tamrel_binary(), "-display", x.display(), "-rfbport", std::to_string(port), "-ssl",
                         "TMP", "-forever", "-6", "-unixsock", home.file("u.sock")},
                        {{"HOME", home.path}}));
    std::string rest;
    ASSERT_TRUE(p.wait_line("PORT=", rest, 30000)) << p.stderr_text();
    const LogMark mark = p.log_mark();
    TlsViewer t(connect_local(port));
    ASSERT_TRUE(t.served) << p.stderr_text();
    ASSERT_TRUE(p.wait_log("SSL: handshake with helper process[", mark));
    const std::string log = p.stderr_text();
    const size_t at = log.find(" is pid ", mark);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string dir = "/proc/" + std::to_string(atoi(log.c_str() + at + 8)) + "/fd";
    std::vector<std::string> sockets;
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (dirent *e = readdir(d)) {
        char target[256] = "";
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, (size_t)n).rfind("socket:", 0) == 0) sockets.push_back(e->d_name);
    }
    closedir(d);
    EXPECT_EQ(sockets.size(), 2u) << "the helper's sockets: " << testing::PrintToString(sockets);
    EXPECT_TRUE(pixel_exact(t.v));
}

TEST_F(SslTest, CertificateCommandsWithoutAValueDoNothing) {
    for (const char *cmd : {"-sslEncKey", "-sslCertInfo", "-sslDelCert"}) {
        CommandResult r = run_command({tamrel_binary(), cmd}, {{"HOME", home.path}}, 5000);
        EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
    }
}

// A correct Plain login on a WAIT: display under -unixpw is the login: the
// server goes on to the display (no exit for a missing login panel), and the
// password is checked once.
TEST_F(SslTest, VencryptPlainLoginOnAWaitDisplayIsCheckedOnce) {
    const std::string calls = std::string(home.path) + "/checker-calls";
    const std::string checker = "echo call >> " + calls + "; read u; read p; [ \"$u\" = fred ] && [ \"$p\" = Sec-5 ]";
    const std::string number = x.display().substr(x.display().find(':') + 1);
    ASSERT_TRUE(server.start("", {"-display", "WAIT::" + number, "-ssl", "TMP", "-unixpw_cmd", checker, "-vencrypt",
                                  "support,plain"},
                             {{"HOME", home.path}}))
        << server.log();
    PlainViewer v;
    ASSERT_TRUE(v.negotiate(server.port())) << server.log();
    const std::string login = std::string("\x00\x00\x00\x04\x00\x00\x00\x05", 8) + "fred" + "Sec-5";
    ASSERT_EQ(SSL_write(v.ssl, login.data(), (int)login.size()), (int)login.size());
    char result[4];
    ASSERT_EQ(SSL_read(v.ssl, result, 4), 4) << server.log();
    EXPECT_EQ(std::string(result, 4), std::string(4, '\0'));
    ASSERT_EQ(SSL_write(v.ssl, "\x01", 1), 1);  // ClientInit, shared
    char init[24];
    ASSERT_EQ(SSL_read(v.ssl, init, sizeof init), (int)sizeof init) << server.log();  // ServerInit
    EXPECT_TRUE(logged("wait_for_client: unixpw finished.")) << server.log();
    EXPECT_TRUE(logged("apply_opts: set unixname to: fred")) << server.log();
    EXPECT_TRUE(logged("Using X display")) << server.log();  // the wait is over: the desktop is served
    EXPECT_TRUE(server.proc().running()) << server.log();
    EXPECT_EQ(server.log().find("unixpw but no unixpw_in_progress"), std::string::npos) << server.log();
    std::string text;
    FILE *f = fopen(calls.c_str(), "r");
    for (int c; f && (c = fgetc(f)) != EOF;) text += (char)c;
    if (f) fclose(f);
    EXPECT_EQ(text, "call\n");
}

TEST_F(SslTest, ReverseConnectionIsEncrypted) {
    Pki pki;
    ASSERT_TRUE(pki.ok);
    int lfd = -1;
    const int viewer_port = hold_port(&lfd);
    ASSERT_GT(viewer_port, 0);
    TlsTunnel listening(viewer_port, pki.p("server.pem"), pki.p("server.pem"), true);
    ASSERT_TRUE(start({"-ssl", "TMP", "-connect", "127.0.0.1:" + std::to_string(listening.port())}));
    Viewer v;
    ASSERT_TRUE(v.accept_reverse(lfd, "", 20000));
    EXPECT_TRUE(listening.handshake_done());
    EXPECT_TRUE(pixel_exact(v));
    EXPECT_TRUE(logged("SSL: ssl_helper[") && logged("SSL_connect() succeeded"));
    close(lfd);
}

TEST_F(SslTest, ReverseConnectionThatAsksForAPageGetsItFromTheHttpServer) {
    Pki pki;
    ASSERT_TRUE(pki.ok);
    {
        std::ofstream page(home.path + "/probe.html");
        page << "reverse-probe-page\n";
    }
    int port = 0;
    const int lfd = listen_local(&port);
    ASSERT_GE(lfd, 0);
    // The listening side takes the server's TLS connection and, once it is
    // up, asks for a page the way a browser does.
    std::string reply;
    std::thread peer([&] {
        pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return;
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, pki.p("server.pem").c_str());
        SSL_CTX_use_PrivateKey_file(ctx, pki.p("server.pem").c_str(), SSL_FILETYPE_PEM);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        timeval tv = {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (SSL_accept(ssl) == 1) {
            const char req[] = "GET /probe.html HTTP/1.0\r\n\r\n";
            SSL_write(ssl, req, (int)strlen(req));
            char b[1024];
            int n;
            while (reply.find("reverse-probe-page") == std::string::npos && (n = SSL_read(ssl, b, sizeof b)) > 0)
                reply.append(b, (size_t)n);
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    });
    const bool started = start({"-ssl", "TMP", "-httpdir", home.path, "-connect", "127.0.0.1:" + std::to_string(port)});
    peer.join();
    close(lfd);
    ASSERT_TRUE(started);
    EXPECT_NE(reply.find("reverse-probe-page"), std::string::npos) << reply << server.log();
}

TEST_F(SslTest, InetdConnectionIsEncrypted) {
    Process inetd_server;
    int conn = start_as_inetd(inetd_server, x.display(), home.path, {"-ssl", "TMP"});
    ASSERT_GE(conn, 0);
    TlsTunnel tunnel(0, "", "", false, conn);
    Viewer v;
    ASSERT_TRUE(v.connect(tunnel.port(), "127.0.0.1", "", 20000)) << inetd_server.stderr_text();
    EXPECT_TRUE(tunnel.handshake_done());
    EXPECT_TRUE(pixel_exact(v));
    EXPECT_NE(inetd_server.stderr_text().find("SSL: (inetd) spawning helper process"), std::string::npos);
    v.disconnect();
    EXPECT_NE(inetd_server.wait_exit(20000), -2);  // the server ends with its only viewer
}

TEST_F(SslTest, StunnelCarriesViewersAndItsDeathEndsTheServer) {
    int pub = -1;
    ASSERT_TRUE(start_on_free_ports([&] {
        pub = free_port();
        return std::vector<std::string>{"-stunnel", "TMP", "-rfbport", std::to_string(pub)};
    }));
    std::string rest;
    ASSERT_TRUE(server.proc().wait_line("SSLPORT=", rest, 10000));
    EXPECT_EQ(atoi(rest.c_str()), pub);
    EXPECT_GE(server.port(), 5950);  // the library listens on an internal port
    EXPECT_LE(server.port(), 5999);
    {
        TlsTunnel tunnel(pub);
        Viewer v;
        ASSERT_TRUE(v.connect(tunnel.port(), "127.0.0.1", "", 15000)) << server.log();
        EXPECT_TRUE(pixel_exact(v));
        EXPECT_EQ(tunnel.peer_days(), 30);
    }
    const std::string log = server.log();
    size_t at = log.find("stunnel pid is: ");
    ASSERT_NE(at, std::string::npos);
    const int pid = atoi(log.c_str() + at + 16);
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    EXPECT_EQ(server.proc().wait_exit(15000), 1);
    EXPECT_NE(server.log().find("stunnel subprocess " + std::to_string(pid) + " died."), std::string::npos);
}

// A public port that is the first free one of the internal range: the
// internal port is then another one, not the same port twice.
TEST_F(SslTest, StunnelPublicPortFirstInTheInternalRange) {
    int pub = -1;
    ASSERT_TRUE(start_on_free_ports([&] {
        pub = -1;
        for (int p = 5950; p <= 5999 && pub < 0; p++) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)p);
            if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0) pub = p;
            close(fd);
        }
        return std::vector<std::string>{"-stunnel", "TMP", "-rfbport", std::to_string(pub)};
    }));
    std::string rest;
    ASSERT_TRUE(server.proc().wait_line("SSLPORT=", rest, 10000)) << server.log();
    EXPECT_EQ(atoi(rest.c_str()), pub);
    EXPECT_NE(server.port(), pub);
    TlsTunnel tunnel(pub);
    Viewer v;
    ASSERT_TRUE(v.connect(tunnel.port(), "127.0.0.1", "", 15000)) << server.log();
    EXPECT_TRUE(pixel_exact(v));
}

// Behind stunnel the library's HTTP server listens on the internal HTTP
// port, which stunnel's second service serves on the public -httpport.
TEST_F(SslTest, StunnelServesTheAppletDirectoryOverHttps) {
    TempDir web;
    FILE *f = fopen((web.path + "/t.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("behind stunnel\n", f);
    fclose(f);
    int hp = -1;
    ASSERT_TRUE(start_on_free_ports(
        [&] {
            hp = free_port();
            return std::vector<std::string>{"-stunnel", "TMP", "-rfbport", std::to_string(free_port()),
                                            "-httpdir", web.path, "-httpport", std::to_string(hp)};
        },
        {{"STUNNEL_DEBUG", "1"}}));
    ASSERT_TRUE(logged("stunnel pid is: "));
    EXPECT_TRUE(logged("[tamrel_http]\naccept = " + std::to_string(hp) + "\n")) << server.log();
    std::string body;
    EXPECT_TRUE(wait_until([&] {
        body = run_command({"curl", "-sk", "--max-time", "5", "https://127.0.0.1:" + std::to_string(hp) + "/t.txt"},
                           {}, 10000)
                   .out;
        return body == "behind stunnel\n";
    }, 15000)) << body << server.log();
}

TEST_F(SslTest, Stunnel3CommandLine) {
    TempDir d;
    const std::string fake = d.path + "/fake-stunnel", args = d.path + "/args";
    FILE *f = fopen(fake.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\necho \"$@\" > '%s'\nexec sleep 60\n", args.c_str());
    fclose(f);
    chmod(fake.c_str(), 0755);
    const int pub = free_port();
    ASSERT_TRUE(start({"-stunnel3", d.path + "/given.pem", "-rfbport", std::to_string(pub)},
                      {{"STUNNEL_PROG", fake}}));
    std::string line;
    ASSERT_TRUE(wait_until([&] { return !(line = run_command({"cat", args}).out).empty(); }, 10000));
    EXPECT_EQ(line, "-f -d " + std::to_string(pub) + " -r " + std::to_string(server.port()) + " -P none -p " +
                        d.path + "/given.pem\n");
    server.stop();

    // stunnel 3 takes no revocation list: the server does not start.
    std::vector<std::string> argv = {tamrel_binary(), "-display", x.display(), "-rfbport", std::to_string(free_port()),
                                     "-stunnel3", d.path + "/given.pem", "-sslverify", fake, "-sslCRL", fake};
    CommandResult r = run_command(argv, {{"HOME", home.path}, {"STUNNEL_PROG", fake}}, 30000);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("stunnel3 does not support CRL"), std::string::npos) << r.err;
}

}  // namespace

// HTTPS on the RFB port and on the separate -https port serve the applet
// directory, and both follow the RFB port when remote control moves it.
TEST_F(SslTest, HttpsOnTheRfbPortAndTheHttpsPortFollowAPortReset) {
    TempDir web;
    FILE *f = fopen((web.path + "/t.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("served over tls\n", f);
    fclose(f);
    int hs = -1;
    ASSERT_TRUE(start_on_free_ports(
        [&] {
            hs = free_port();
            return std::vector<std::string>{"-ssl", "TMP", "-httpdir", web.path, "-httpport",
                                            std::to_string(free_port()), "-https", std::to_string(hs)};
        },
        // a viewer right after a download need not wait out the HTTP detection
        {{"TAMREL_HTTPS_VS_VNC_TIMEOUT", "1"}}));
    ASSERT_TRUE(logged("https_port: listen on port/sock " + std::to_string(hs) + "/"));
    auto fetch = [](int port) {
        return run_command({"curl", "-sk", "--max-time", "10", "https://127.0.0.1:" + std::to_string(port) + "/t.txt"},
                           {}, 15000)
            .out;
    };
    EXPECT_EQ(fetch(server.port()), "served over tls\n") << server.log();
    EXPECT_EQ(fetch(hs), "served over tls\n") << server.log();
    ASSERT_TRUE(wait_until([&] { return tamrel_client(x.display(), {"-Q", "ping"}).status == 0; }, 15000));

    const int np = free_port();
    CommandResult r = tamrel_client(x.display(), {"-R", "rfbport:" + std::to_string(np), "-sync"});
    ASSERT_EQ(r.out, "ack=1\n") << r.err;
    ASSERT_TRUE(logged("openssl_port: listen on port/sock " + std::to_string(np) + "/"));
    EXPECT_EQ(fetch(np), "served over tls\n") << server.log();
    // the HTTPS listener was reopened on its own port
    const std::string log = server.log();
    EXPECT_NE(log.find("https_port: listen on port/sock " + std::to_string(hs) + "/", log.find("reset_rfbport: setting")),
              std::string::npos)
        << log;
    EXPECT_EQ(fetch(hs), "served over tls\n") << server.log();
    TlsTunnel tunnel(np);
    Viewer v;
    ASSERT_TRUE(v.connect(tunnel.port())) << server.log();
    EXPECT_TRUE(pixel_exact(v));
}

// The certificate kit, driven as a user without a terminal would: settings
// in the environment, answers on standard input.
class CertKitTest : public SslTest {
protected:
    // A certificate directory whose name needs quoting in any shell.
    std::string certs() const { return home.path + "/my certs 'x'"; }
    CommandResult kit(const std::vector<std::string> &args, const std::string &answers = "",
                      std::map<std::string, std::string> env = {}) {
        // setsid: no controlling terminal, so every question reads standard input
        std::vector<std::string> argv = {"setsid", "-w", tamrel_binary(), "-ssldir", certs()};
        argv.insert(argv.end(), args.begin(), args.end());
        env.emplace("HOME", home.path);
        env.emplace("ASAN_OPTIONS", "detect_leaks=0");
        return run_command(argv, env, 60000, answers);
    }
    // Makes the CA and, signed by it, the certificates names[i] of types[i].
    void make_pki(const std::vector<std::pair<std::string, std::string>> &certs_wanted) {
        CommandResult r = kit({"-sslGenCA"}, "", {{"REQ_ARGS", "-batch -nodes"}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const auto &[type, name] : certs_wanted) {
            std::vector<std::string> a = {"-sslGenCert", type};
            if (!name.empty()) a.push_back(name);
            // no pass phrase, sign, commit
            r = kit(a, "n\ny\ny\n", {{"REQ_ARGS", "-batch"}});
            ASSERT_EQ(r.status, 0) << type << " " << name << "\n" << r.out << r.err;
        }
    }
    bool verifies(const std::string &crt) {
        CommandResult r = run_command({"openssl", "verify", "-CAfile", certs() + "/CA/cacert.pem", crt}, {}, 20000);
        CommandResult t = run_command({"openssl", "x509", "-noout", "-text", "-in", crt}, {}, 20000);
        return r.status == 0 && t.out.find("Signature Algorithm: sha256WithRSAEncryption") != std::string::npos;
    }
};

TEST_F(CertKitTest, CaSignsServerClientAndSavedCertificatesThatSslSaveServes) {
    make_pki({{"server", ""}, {"client", ""}, {"client", "alice"}, {"server", "SAVE-home"}});
    for (const char *f : {"/CA/cacert.pem", "/server.crt", "/clients/nobody.crt", "/clients/alice.crt",
                          "/server-home.crt"}) {
        EXPECT_TRUE(verifies(certs() + f)) << f;
    }
    for (const char *f : {"/server.pem", "/clients/nobody.pem", "/server-home.pem"}) {
        struct stat sb;
        ASSERT_EQ(stat((certs() + f).c_str(), &sb), 0) << f;
        EXPECT_EQ(sb.st_mode & 077, 0u) << f;
        EXPECT_TRUE(verifies(certs() + f)) << f;
    }
    struct stat sb;
    ASSERT_EQ(stat((certs() + "/tmp").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    EXPECT_NE(access((certs() + "/server-home.key").c_str(), F_OK), 0);  // folded into the .pem

    ASSERT_TRUE(start({"-ssldir", certs(), "-ssl", "SAVE-home"}));
    TlsTunnel tunnel(server.port());
    Viewer v;
    ASSERT_TRUE(v.connect(tunnel.port())) << server.log();
    EXPECT_TRUE(pixel_exact(v));
    EXPECT_EQ(tunnel.peer_cn(), "tamrel server home");
    EXPECT_EQ(tunnel.peer_days(), 730);
}

// A pass phrase typed differently the second time fails the encryption, and
// the key file is left as it was: openssl writes into a file of its own.
TEST_F(CertKitTest, EncKeyWithAMistypedPassPhraseKeepsTheKey) {
    make_pki({{"server", "SAVE-home"}});
    const std::string pem = certs() + "/server-home.pem";
    const std::string before = run_command({"cat", pem}).out;
    ASSERT_NE(before.find("PRIVATE KEY-----"), std::string::npos) << before;
    CommandResult r = kit({"-sslEncKey", "SAVE-home"}, "y\nsecret99\nsecret98\n");
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(run_command({"cat", pem}).out, before);
    CommandResult left = run_command({"sh", "-c", "ls " + certs() + " | grep -c 'server-home.pem.' || true"});
    EXPECT_EQ(left.out, "0\n");  // no temporary file left behind
}

TEST_F(CertKitTest, EncKeyKeepsTheCertificateAndInfoListsDescribesAndDeletes) {
    make_pki({{"server", "SAVE-home"}, {"client", "bob"}});
    const std::string pem = certs() + "/server-home.pem";
    CommandResult r = kit({"-sslEncKey", "SAVE-home"}, "y\nsecret99\nsecret99\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    CommandResult text = run_command({"cat", pem});
    EXPECT_NE(text.out.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("-----BEGIN CERTIFICATE-----"), std::string::npos) << text.out;
    EXPECT_TRUE(verifies(pem));
    EXPECT_EQ(run_command({"openssl", "rsa", "-check", "-noout", "-passin", "pass:secret99", "-in", pem}).status, 0);

    r = kit({"-sslCertInfo", "LIST"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(certs() + "/server-home.pem\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(certs() + "/clients/bob.crt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(certs() + "/CA/cacert.pem\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("newcerts"), std::string::npos) << r.out;
    r = kit({"-sslCertInfo", "ALL"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "VNC Certificate file:"), 5u) << r.out;  // CA, server-home .crt/.pem, bob .crt/.pem
    EXPECT_EQ(r.out.find("cakey.pem"), std::string::npos) << r.out;
    r = kit({"-sslCertInfo", "bob"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Subject: C = AU, ST = mystate, O = tamrel client bob, CN = tamrel client bob"),
              std::string::npos)
        << r.out;

    r = kit({"-sslCertInfo", "HASHON"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "creating: "), 2u) << r.out;
    // the hash links let OpenSSL find the client certificate by its subject
    EXPECT_EQ(run_command({"openssl", "verify", "-partial_chain", "-CApath", certs() + "/clients/HASH",
                           certs() + "/clients/bob.crt"})
                  .status,
              0);
    // keep the .crt, delete the .pem; its hash link goes with the .crt only
    r = kit({"-sslDelCert", "bob"}, "n\nn\ny\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(access((certs() + "/clients/bob.crt").c_str(), F_OK), 0);
    EXPECT_NE(access((certs() + "/clients/bob.pem").c_str(), F_OK), 0);
    r = kit({"-sslCertInfo", "HASHOFF"});
    EXPECT_EQ(count(r.out, "deleting: "), 2u) << r.out;
    EXPECT_NE(access((certs() + "/HASH").c_str(), F_OK), 0);
    // without answers nothing is deleted
    r = kit({"-sslDelCert", "CA"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("CA/private/cakey.pem'?"), std::string::npos) << r.out;
    EXPECT_EQ(access((certs() + "/CA/cacert.pem").c_str(), F_OK), 0);
    EXPECT_EQ(access((certs() + "/CA/private/cakey.pem").c_str(), F_OK), 0);
}

TEST_F(CertKitTest, FailuresEndTheCommandWithANonZeroStatus) {
    struct Case {
        std::vector<std::string> args;
        std::string answers;
        std::map<std::string, std::string> env;
        const char *message;  // on standard output or error
        bool ca_first;
    } cases[] = {
        {{"-sslGenCert", "server"}, "", {}, "You need first to run:", false},
        {{"-sslGenCert", "desktop"}, "", {}, "Must be:", false},
        {{"-sslGenCA"}, "", {{"REQ_ARGS", "-batch -nodes -no-such-flag"}}, "openssl failed.", false},
        {{"-sslGenCA"}, "n\n", {}, "Continue? [y]/n ", true},
        {{"-sslGenCert", "server"}, "", {{"REQ_ARGS", "-batch -no-such-flag"}}, "openssl 'req' command failed", true},
        // refusing to sign leaves no certificate
        {{"-sslGenCert", "client", "carol"}, "n\nn\nn\n", {{"REQ_ARGS", "-batch"}}, "openssl 'ca' command failed", true},
        {{"-sslCertInfo", "nosuch"}, "", {}, "sslEncKey: nosuch", true},
        {{"-sslEncKey", "SAVE-none"}, "", {}, "could not find saved pem matching: SAVE-none", true},
    };
    for (Case &c : cases) {
        run_command({"rm", "-rf", certs()});
        if (c.ca_first) {
            ASSERT_EQ(kit({"-sslGenCA"}, "", {{"REQ_ARGS", "-batch -nodes"}}).status, 0);
        }
        CommandResult r = kit(c.args, c.answers, c.env);
        EXPECT_NE(r.status, 0) << c.message << "\n" << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.message << "\n" << r.out << r.err;
    }
    EXPECT_NE(access((certs() + "/clients/carol.pem").c_str(), F_OK), 0);
}

// The -enc cipher relay end to end: a small viewer-side peer of the test's
// own encrypts what a libvncclient viewer sends and decrypts what the server
// sends, deriving keys as `openssl enc` does (EVP_BytesToKey, one round).
namespace {

bool read_all(int fd, unsigned char *b, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= (size_t)r;
    }
    return true;
}

bool write_all(int fd, const unsigned char *b, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, b, n);
        if (w <= 0) return false;
        b += w;
        n -= (size_t)w;
    }
    return true;
}

struct PeerCipher {
    const char *cipher;  // OpenSSL name
    const char *md = "MD5";
    int salt = 16, iv = 16;
    bool msrc4 = false;       // the raw key, salt and IV ignored
    bool split_head = false;  // salt and IV in two writes
    bool no_head = false;     // no salt or IV at all (single-click)
};

// Passes what from sends through ctx to to, the first skip bytes of the
// result dropped, until either end closes or stop is set.
void pump_through(int from, int to, EVP_CIPHER_CTX *ctx, const std::atomic<bool> &stop, size_t skip = 0) {
    unsigned char in[8192], out[8192 + 32];
    for (;;) {
        pollfd p = {from, POLLIN, 0};
        if (stop) break;
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = read(from, in, sizeof in);
        if (n <= 0) break;
        int ol = 0;
        EVP_CipherUpdate(ctx, out, &ol, in, (int)n);
        const size_t drop = std::min(skip, (size_t)ol);
        skip -= drop;
        if (!write_all(to, out + drop, (size_t)ol - drop)) break;
    }
    shutdown(to, SHUT_RDWR);
    shutdown(from, SHUT_RDWR);
}

// A peer in front of the server: in its own thread it waits on a loopback
// port for one viewer, connects to the server and serves the two sockets.
class RelayPeer {
public:
    // server_fd: a connection from the server made elsewhere (inetd), or -1.
    explicit RelayPeer(int server_port, int server_fd = -1) : s_(server_fd), server_port_(server_port) {
        static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        static OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
        (void)legacy;
        (void)deflt;
        lfd_ = listen_local(&port_);
    }
    virtual ~RelayPeer() {
        stop();
        close(lfd_);
        if (v_ >= 0) close(v_);
        if (s_ >= 0) close(s_);
    }
    int port() const { return port_; }

protected:
    // The last step of a derived constructor.
    void start() {
        thread_ = std::thread([this] {
            pollfd p = {lfd_, POLLIN, 0};
            while (!stop_ && poll(&p, 1, 200) <= 0) {
            }
            if (stop_) return;
            v_ = accept(lfd_, nullptr, nullptr);
            if (s_ < 0) s_ = connect_local(server_port_);
            if (v_ >= 0 && s_ >= 0) serve();
        });
    }
    // The first step of a derived destructor.
    void stop() {
        stop_ = true;
        if (v_ >= 0) shutdown(v_, SHUT_RDWR);
        if (s_ >= 0) shutdown(s_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    virtual void serve() = 0;
    int v_ = -1, s_ = -1;  // the viewer's socket and the server's
    std::atomic<bool> stop_{false};

private:
    int server_port_, lfd_ = -1, port_ = 0;
    std::thread thread_;
};

// Relays one viewer to the server through the cipher.
class EncPeer : public RelayPeer {
public:
    EncPeer(int server_port, PeerCipher how, std::string key, int server_fd = -1)
        : RelayPeer(server_port, server_fd), peer_cfg_(how), key_(std::move(key)) {
        start();
    }
    ~EncPeer() override { stop(); }

private:
    EVP_CIPHER_CTX *make_ctx(const unsigned char *salt, const unsigned char *iv, int enc) {
        EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, peer_cfg_.cipher, nullptr);
        EVP_MD *md = EVP_MD_fetch(nullptr, peer_cfg_.md, nullptr);
        if (!c || !md) return nullptr;
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        unsigned char key[64], div[16];
        EVP_CipherInit_ex(ctx, c, nullptr, nullptr, nullptr, enc);
        if (peer_cfg_.msrc4) {
            EVP_CIPHER_CTX_set_key_length(ctx, (int)key_.size());
            EVP_CipherInit_ex(ctx, nullptr, nullptr, (const unsigned char *)key_.data(), nullptr, enc);
        } else {
            EVP_BytesToKey(c, md, peer_cfg_.salt > 0 ? salt : nullptr, (const unsigned char *)key_.data(),
                           (int)key_.size(), 1, key, div);
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, enc);
        }
        EVP_CIPHER_free(c);
        EVP_MD_free(md);
        return ctx;
    }
    void pump(int from, int to, EVP_CIPHER_CTX *ctx) { pump_through(from, to, ctx, stop_); }
    void serve() override {
        const int salt_len = peer_cfg_.no_head ? 0 : peer_cfg_.msrc4 ? 11 : peer_cfg_.salt;
        if (peer_cfg_.no_head) peer_cfg_.iv = 0;
        std::thread up([this, salt_len] {
            unsigned char salt[16] = {0}, iv[16] = {0};
            RAND_bytes(salt, sizeof salt);
            RAND_bytes(iv, sizeof iv);
            write_all(s_, salt, (size_t)salt_len);
            if (peer_cfg_.split_head) usleep(300 * 1000);
            write_all(s_, iv, (size_t)peer_cfg_.iv);
            EVP_CIPHER_CTX *ctx = make_ctx(salt, iv, 1);
            if (ctx) pump(v_, s_, ctx);
            EVP_CIPHER_CTX_free(ctx);
        });
        unsigned char head[32] = {0};
        if (read_all(s_, head, (size_t)(salt_len + peer_cfg_.iv))) {
            EVP_CIPHER_CTX *ctx = make_ctx(head, head + salt_len, 0);
            if (ctx) pump(s_, v_, ctx);
            EVP_CIPHER_CTX_free(ctx);
        }
        shutdown(v_, SHUT_RDWR);
        up.join();
    }
    PeerCipher peer_cfg_;
    std::string key_;
};

// The viewer sees a filled rectangle exactly, and its pointer comes back
// through the other direction.
void expect_pixels_and_input(const Xvfb &x, Viewer &v, unsigned rgb, const std::string &what) {
    ASSERT_TRUE(x_fill_rect(x.display(), 10, 10, 40, 30, rgb));
    EXPECT_TRUE(v.wait_pixel(20, 20, rgb, 10000)) << what;
    EXPECT_TRUE(v.wait_pixel(45, 35, rgb, 10000)) << what;
    const int px = 30 + (int)(rgb % 50), py = 40 + (int)(rgb % 37);
    v.pointer(px, py, 0);
    const std::string at = "x:" + std::to_string(px) + " y:" + std::to_string(py) + " ";
    EXPECT_TRUE(wait_until([&] {
        return run_command({"xdotool", "getmouselocation"}, {{"DISPLAY", x.display()}}).out.find(at) !=
               std::string::npos;
    }, 10000)) << what;
}

// A key file in dir.
std::string key_file(const TempDir &dir, const std::string &name, const std::string &data) {
    std::string p = dir.path + "/" + name;
    FILE *f = fopen(p.c_str(), "w");
    if (f) {
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    return p;
}

}  // namespace

TEST(EncRelay, EveryCipherCarriesExactPixels) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir d;
    const std::string key = "a shared secret of the viewer and the server";
    const std::string keyfile = key_file(d, "k.key", key);
    const std::string rc4raw = "0123456789abcdef";
    struct Case {
        std::string enc;
        PeerCipher peer;
        std::string peer_key;
        const char *logged = nullptr;
    } cases[] = {
        {"aesv2:" + keyfile, {"AES-128-OFB"}, key},
        {"aes-cfb:" + keyfile, {"AES-128-CFB"}, key},
        {"aes256:pw=letmein", {"AES-256-CFB"}, "letmein"},
        {"blowfish:" + keyfile, {"BF-CFB"}, key},
        {"3des:" + keyfile, {"DES-EDE3-CFB"}, key},
        {"arc4:" + keyfile, {"RC4"}, key},
        {"msrc4:" + key_file(d, "raw.key", rc4raw), {"RC4", "MD5", 16, 16, true}, rc4raw},
        // a single-click peer sends no salt or IV: its 12-byte version comes alone
        {"msrc4_sc:" + key_file(d, "raw.key", rc4raw), {"RC4", "MD5", 16, 16, true, false, true}, rc4raw,
         "enc_helper: only 12 bytes read. Assuming UVNC Single Click server."},
        {"aesv2@sha1+8,16:" + keyfile, {"AES-128-OFB", "SHA1", 8, 16, false, true}, key},
        {"aes-cfb@ripe+16,16:" + keyfile, {"AES-128-CFB", "RIPEMD160", 16, 16, false, true}, key},
    };
    unsigned rgb = 0x102030;
    for (const Case &c : cases) {
        Server server;
        ASSERT_TRUE(server.start(x.display(), {"-forever", "-shared", "-enc", c.enc}, {{"HOME", d.path}})) << c.enc << "\n" << server.log();
        EncPeer peer(server.port(), c.peer, c.peer_key);
        Viewer v;
        ASSERT_TRUE(v.connect(peer.port(), "127.0.0.1", "", 20000)) << c.enc << "\n" << server.log();
        rgb = (rgb + 0x1d0b07) & 0xffffff;
        expect_pixels_and_input(x, v, rgb, c.enc);
        if (c.logged) {
            EXPECT_NE(server.log().find(c.logged), std::string::npos) << c.enc << "\n" << server.log();
        }
    }
}

TEST(EncRelay, InetdServerRelaysItsStandardInputAndOutput) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir d;
    Process inetd_server;
    int conn = start_as_inetd(inetd_server, x.display(), d.path, {"-enc", "aesv2:pw=inetd secret"});
    ASSERT_GE(conn, 0);
    EncPeer peer(0, {"AES-128-OFB"}, "inetd secret", conn);
    Viewer v;
    ASSERT_TRUE(v.connect(peer.port(), "127.0.0.1", "", 20000)) << inetd_server.stderr_text();
    expect_pixels_and_input(x, v, 0x5a3c1e, "inetd");
    v.disconnect();
    EXPECT_NE(inetd_server.wait_exit(20000), -2);  // the server ends with its only viewer
}

TEST(EncRelay, BadCipherStringsAndShortHeadsEndTheConnection) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir d;
    const std::string big = key_file(d, "big.key", std::string(1025, 'k'));
    struct Case {
        std::string enc;
        std::string head;  // sent by the viewer before it hangs up
        const char *message;
    } cases[] = {
        {"twofish:pw=x", "", "cannot figure out cipher, supply 'msrc4', 'arc4', or 'aesv2' ..."},
        {"aesv2@17:pw=x", "", "enc_helper: invalid salt size: 17"},
        {"aesv2:" + big, "", "enc_helper: key file too big."},
        {"aesv2:" + d.path + "/missing.key", "", "missing.key: No such file or directory"},
        {"aesv2:pw=x", "0123456789", "enc_helper: could not read enough for salt and ivec: n=10"},
        // no key part: no relay at all, least of all a plain one
        {"relay", "RFB 003.008\n", "ssl_xfer: -enc relay has no ':keyfile' part: nothing relayed"},
    };
    for (const Case &c : cases) {
        Server server;
        ASSERT_TRUE(server.start(x.display(), {"-forever", "-shared", "-enc", c.enc}, {{"HOME", d.path}})) << c.enc;
        int s = connect_local(server.port());
        ASSERT_GE(s, 0);
        if (!c.head.empty()) {
            ASSERT_EQ(write(s, c.head.data(), c.head.size()), (ssize_t)c.head.size());
            shutdown(s, SHUT_WR);
        }
        // the server's side of the connection closes
        bool closed = wait_until([&] {
            pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) return false;
            char b[256];
            return read(s, b, sizeof b) <= 0;
        }, 20000);
        EXPECT_TRUE(closed) << c.enc;
        close(s);
        EXPECT_TRUE(wait_until([&] { return server.log().find(c.message) != std::string::npos; }, 10000))
            << c.enc << "\n" << server.log();
        EXPECT_TRUE(server.proc().running()) << c.enc;
    }
}

// The SecureVNC exchange end to end: a stand-in for the peer sends its RSA
// key and flags, takes the session key (checking the client's signature
// when it asked for one) and then relays a libvncclient viewer under it.
namespace {

struct RsaKey {
    EVP_PKEY *pkey = EVP_RSA_gen(2048);
    std::string pub_der, priv_der;  // PKCS #1
    RsaKey() {
        unsigned char *p = nullptr;
        int n = i2d_PublicKey(pkey, &p);
        pub_der.assign((const char *)p, (size_t)std::max(n, 0));
        OPENSSL_free(p);
        p = nullptr;
        n = i2d_PrivateKey(pkey, &p);
        priv_der.assign((const char *)p, (size_t)std::max(n, 0));
        OPENSSL_free(p);
    }
    ~RsaKey() { EVP_PKEY_free(pkey); }
};

class SecureVncPeer : public RelayPeer {
public:
    // client: the key whose signature the peer asks for, or none.
    SecureVncPeer(int server_port, const RsaKey &key, bool aes, const RsaKey *client)
        : RelayPeer(server_port), key_(key), aes_(aes), client_(client) {
        start();
    }
    ~SecureVncPeer() override { stop(); }
    // The answer after the session key was as asked (and the signature good).
    bool answer_ok() const { return answer_ok_; }

private:
    EVP_CIPHER_CTX *cipher(const char *name, const unsigned char *key, int enc) {
        EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        const unsigned char iv[16] = {0};
        EVP_CipherInit_ex(ctx, c, nullptr, key, iv, enc);
        EVP_CIPHER_free(c);
        return ctx;
    }
    EVP_CIPHER_CTX *session_cipher(const unsigned char *key, int enc) {
        EVP_CIPHER_CTX *ctx = cipher(aes_ ? "AES-128-OFB" : "RC4", key, enc);
        if (!aes_) {
            unsigned char z[3072] = {0}, o[3072];
            int ol = 0;
            EVP_CipherUpdate(ctx, o, &ol, z, (int)sizeof z);
        }
        return ctx;
    }
    bool exchange(unsigned char *session) {
        const unsigned char flags[4] = {(unsigned char)(aes_ ? 1 : 0), 0, 0, (unsigned char)(client_ ? 0x10 : 0)};
        std::string head = key_.pub_der + std::string((const char *)flags, 4);
        if (!write_all(s_, (const unsigned char *)head.data(), head.size())) return false;
        // The first data come from our side under RC4 keyed by the public
        // key: the viewer's version, so we greet the viewer ourselves.
        const char greeting[] = "RFB 003.008\n";
        unsigned char version[12], k[16];
        if (!write_all(v_, (const unsigned char *)greeting, 12) || !read_all(v_, version, 12)) return false;
        EVP_BytesToKey(EVP_rc4(), EVP_sha1(), nullptr, (const unsigned char *)key_.pub_der.data(),
                       (int)key_.pub_der.size(), 1, k, nullptr);
        EVP_CIPHER_CTX *rc4 = cipher("RC4", k, 1);
        int ol = 0;
        EVP_CipherUpdate(rc4, version, &ol, version, 12);
        EVP_CIPHER_CTX_free(rc4);
        if (!write_all(s_, version, 12)) return false;
        const size_t len = (size_t)EVP_PKEY_get_size(key_.pkey);
        std::vector<unsigned char> sealed(len), opened(len);
        unsigned char tail[4];
        if (!read_all(s_, sealed.data(), len) || !read_all(s_, tail, 4)) return false;
        EVP_PKEY_CTX *d = EVP_PKEY_CTX_new_from_pkey(nullptr, key_.pkey, nullptr);
        size_t n = opened.size();
        bool ok = EVP_PKEY_decrypt_init(d) == 1 && EVP_PKEY_CTX_set_rsa_padding(d, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(d, opened.data(), &n, sealed.data(), len) == 1 && n == 16;
        EVP_PKEY_CTX_free(d);
        if (!ok) return false;
        memcpy(session, opened.data(), 16);
        if (memcmp(tail, flags, 4)) return false;
        if (client_) {
            std::vector<unsigned char> sig((size_t)EVP_PKEY_get_size(client_->pkey));
            if (!read_all(s_, sig.data(), sig.size())) return false;
            EVP_MD_CTX *md = EVP_MD_CTX_new();
            ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, client_->pkey) == 1 &&
                 EVP_DigestVerify(md, sig.data(), sig.size(), session, 16) == 1;
            EVP_MD_CTX_free(md);
        }
        return ok;
    }
    void serve() override {
        unsigned char session[16];
        if (!exchange(session)) {
            shutdown(v_, SHUT_RDWR);
            return;
        }
        answer_ok_ = true;
        EVP_CIPHER_CTX *up = session_cipher(session, 1), *down = session_cipher(session, 0);
        std::thread t([&] { pump_through(v_, s_, up, stop_); });
        // the server's version: the viewer had ours already
        pump_through(s_, v_, down, stop_, 12);
        shutdown(v_, SHUT_RDWR);
        t.join();
        EVP_CIPHER_CTX_free(up);
        EVP_CIPHER_CTX_free(down);
    }
    const RsaKey &key_;
    bool aes_;
    const RsaKey *client_;
    std::atomic<bool> answer_ok_{false};
};

}  // namespace

TEST(SecureVncRelay, AesAndRc4CarryExactPixels) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir d;
    RsaKey server_key, client_key;
    const std::string client_file = key_file(d, "ClientAuth.pkey", client_key.priv_der);
    struct Case {
        const char *name;
        bool aes;
        std::string keystore;
        const RsaKey *signer;
        const char *logged;
    } cases[] = {
        {"aes", true, "none", nullptr, "securevnc_setup: ** WARNING: ULTRAVNC SERVER RSA KEY NOT VERIFIED.   **"},
        {"rc4 signed", false, client_file, &client_key, "securevnc_setup: server_flags: 0x10000000"},
    };
    unsigned rgb = 0x405060;
    for (const Case &c : cases) {
        Server server;
        ASSERT_TRUE(server.start(x.display(), {"-forever", "-shared", "-enc", "securevnc:" + c.keystore},
                                 {{"HOME", d.path}})) << c.name;
        SecureVncPeer peer(server.port(), server_key, c.aes, c.signer);
        Viewer v;
        ASSERT_TRUE(v.connect(peer.port(), "127.0.0.1", "", 20000)) << c.name << "\n" << server.log();
        EXPECT_TRUE(peer.answer_ok()) << c.name;
        rgb = (rgb + 0x2b1d0f) & 0xffffff;
        expect_pixels_and_input(x, v, rgb, c.name);
        const std::string log = server.log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
        EXPECT_NE(log.find("securevnc_setup: done."), std::string::npos) << c.name;
    }
}

TEST(SecureVncRelay, KeyStoreSavedOnYesVerifiedNextTimeAndAnotherKeyRefused) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir d;
    const std::string wish = key_file(d, "wish", "#!/bin/sh\necho yes\n");
    chmod(wish.c_str(), 0700);
    const std::string store = d.path + "/server key.rsa";
    Server server;
    ASSERT_TRUE(server.start(x.display(), {"-forever", "-shared", "-enc", "securevnc:" + store},
                             {{"HOME", d.path}, {"WISH", wish}}));
    RsaKey server_key, impostor;
    for (const char *step : {"saved", "verified"}) {
        SecureVncPeer peer(server.port(), server_key, true, nullptr);
        Viewer v;
        ASSERT_TRUE(v.connect(peer.port(), "127.0.0.1", "", 20000)) << step << "\n" << server.log();
        expect_pixels_and_input(x, v, step[0] == 's' ? 0x11aa44 : 0x44aa11, step);
    }
    EXPECT_NE(server.log().find("securevnc_setup: VERIFY SUCCESS: server rsa key matches the contents of:"),
              std::string::npos) << server.log();
    std::string kept;
    int fd = open(store.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(read_n(fd, kept, server_key.pub_der.size()));
    close(fd);
    EXPECT_EQ(kept, server_key.pub_der);

    SecureVncPeer peer(server.port(), impostor, true, nullptr);
    Viewer v;
    EXPECT_FALSE(v.connect(peer.port(), "127.0.0.1", "", 20000));
    EXPECT_TRUE(wait_until([&] {
        return server.log().find("securevnc_setup: VERIFY_ERROR: SERVER RSA KEY DID NOT MATCH:") != std::string::npos;
    }, 10000)) << server.log();
    EXPECT_TRUE(server.proc().running());
}

TEST(SecureVncRelay, SilentPeersAreCutAndOneTrustDialogAnswersForAll) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir d;
    const std::string asked = d.path + "/asked";
    // A user who takes a while to say yes.
    const std::string wish = key_file(d, "wish", "#!/bin/sh\necho asked >> '" + asked + "'\nsleep 2\necho yes\n");
    chmod(wish.c_str(), 0700);
    const std::string store = d.path + "/server key.rsa";
    Server server;
    ASSERT_TRUE(server.start(x.display(), {"-forever", "-shared", "-enc", "securevnc:" + store},
                             {{"HOME", d.path}, {"WISH", wish}, {"SSL_INIT_TIMEOUT", "2"}}));
    int silent = connect_local(server.port());
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(closed_within(silent, 15000));
    close(silent);
    EXPECT_TRUE(wait_until([&] { return server.log().find("securevnc_setup: fail read rsabuf") != std::string::npos; },
                           5000)) << server.log();

    RsaKey server_key;
    SecureVncPeer first(server.port(), server_key, true, nullptr), second(server.port(), server_key, true, nullptr);
    Viewer a, b;
    std::thread other([&] { EXPECT_TRUE(b.connect(second.port(), "127.0.0.1", "", 20000)) << server.log(); });
    EXPECT_TRUE(a.connect(first.port(), "127.0.0.1", "", 20000)) << server.log();
    other.join();
    CommandResult dialogs = run_command({"cat", asked});
    EXPECT_EQ(dialogs.out, "asked\n");
    EXPECT_NE(server.log().find("securevnc_setup: VERIFY SUCCESS"), std::string::npos) << server.log();
}

TEST(SecureVncRelay, TheTrustDialogOfWishDecides) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir d;
    const std::string store = d.path + "/key store.rsa";
    Server server;
    ASSERT_TRUE(server.start(x.display(), {"-forever", "-shared", "-enc", "securevnc:" + store}, {{"HOME", d.path}}));
    RsaKey server_key;
    // the dialog's keyboard short cuts: Alt-N refuses, Alt-Y trusts
    auto answer = [&](const char *keys) {
        int wx, wy;
        if (!x_wait_viewable(x.display(), "Save and Trust UltraVNC RSA Key?", 15000, &wx, &wy)) return false;
        const std::string id =
            run_command({"xdotool", "search", "--name", "Save and Trust UltraVNC RSA Key?"}, {{"DISPLAY", x.display()}}).out;
        return run_command({"xdotool", "windowfocus", "--sync", id.substr(0, id.find('\n')), "key", keys},
                           {{"DISPLAY", x.display()}}).status == 0;
    };
    {
        SecureVncPeer peer(server.port(), server_key, true, nullptr);
        Viewer v;
        std::thread refuse([&] { EXPECT_TRUE(answer("alt+n")); });
        EXPECT_FALSE(v.connect(peer.port(), "127.0.0.1", "", 20000));
        refuse.join();
        EXPECT_TRUE(wait_until([&] {
            return server.log().find("securevnc_setup: User cancelled the save and hence the connection.") !=
                   std::string::npos;
        }, 10000)) << server.log();
        EXPECT_NE(access(store.c_str(), F_OK), 0);
    }
    SecureVncPeer peer(server.port(), server_key, true, nullptr);
    Viewer v;
    std::thread trust([&] { EXPECT_TRUE(answer("alt+y")); });
    EXPECT_TRUE(v.connect(peer.port(), "127.0.0.1", "", 20000)) << server.log();
    trust.join();
    expect_pixels_and_input(x, v, 0x5a3c1e, "trusted");
    EXPECT_EQ(access(store.c_str(), F_OK), 0);
}
