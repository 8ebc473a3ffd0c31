// Built-in SSL end to end: TLS tunnels, viewer certificates and revocation,
// VeNCrypt and ANONTLS on the RFB port, bad input and stalled viewers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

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

// A scratch directory removed with the object.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/tamrel-ssltest.XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~TempDir() {
        if (!path.empty()) run_command({"rm", "-rf", path});
    }
};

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
        ok = ok && openssl({"ca", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.crt", "-revoke", "bad.crt"}, d);
        ok = ok && openssl({"ca", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.crt", "-gencrl", "-out",
                            "crl.pem"}, d);
    }
};

// A local plain port that carries one viewer through TLS to the server, the
// way an SSL tunnel on the viewer's side does.
class TlsTunnel {
public:
    TlsTunnel(int server_port, const std::string &cert = "", const std::string &key = "") {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, (sockaddr *)&a, sizeof a);
        listen(lfd_, 1);
        socklen_t l = sizeof a;
        getsockname(lfd_, (sockaddr *)&a, &l);
        port_ = ntohs(a.sin_port);
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!cert.empty()) {
            SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
        }
        thread_ = std::thread([this, server_port] { run(server_port); });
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
    void run(int server_port) {
        pollfd lp = {lfd_, POLLIN, 0};
        while (!stop_ && poll(&lp, 1, 100) <= 0) {
        }
        if (stop_) return;
        int c = accept(lfd_, nullptr, nullptr);
        int s = connect_local(server_port);
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, s);
        if (s >= 0 && SSL_connect(ssl) == 1) {
            handshake_ok_ = true;
            peer_ = SSL_get1_peer_certificate(ssl);
            relay(c, s, ssl);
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
    bool start(const std::vector<std::string> &args, std::map<std::string, std::string> env = {}) {
        env.emplace("HOME", home.path);
        std::vector<std::string> a = {"-forever", "-shared"};
        a.insert(a.end(), args.begin(), args.end());
        return server.start(x.display(), a, env);
    }
    // The server's log contains text within the time limit.
    bool logged(const std::string &text, int timeout_ms = 10000) {
        return wait_until([&] { return server.log().find(text) != std::string::npos; }, timeout_ms);
    }
    bool pixel_exact(Viewer &v) {
        if (!x_fill_rect(x.display(), 10, 10, 40, 30, 0x3366cc)) return false;
        return v.wait_pixel(20, 20, 0x3366cc, 10000) && v.wait_pixel(45, 35, 0x3366cc, 10000);
    }
    Xvfb x;
    TempDir home;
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
    ASSERT_TRUE(start({"-ssl", "TMP", "-sslverify", pki.p("ca.crt"), "-sslCRL", pki.p("crl.pem"), "-sslonly"}));
    {
        TlsTunnel good(server.port(), pki.p("good.crt"), pki.p("good.key"));
        Viewer v;
        ASSERT_TRUE(v.connect(good.port()));
        EXPECT_TRUE(pixel_exact(v));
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

}  // namespace
