// The SSL helpers' pure pieces: the first-message classifier, the offers,
// the -vencrypt words, the HTTP request pieces and the TLS relay.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "relay.h"
#include "sslcmds.h"
#include "sslhelper.h"
#include "tlsctx.h"
#include "vencrypt.h"

namespace {

const std::string kCookie = "RB=1234567890123456/12.345678001234567.000000/0x7ffc1234abcd";

std::string cut(const std::string &s) { return s.substr(0, kCookie.size()); }

TEST(SslFirstMessage, OnlyTheExactExpectedTextCounts) {
    struct Case {
        const char *name;
        std::string msg;
        int kind, mode;
    } cases[] = {
        {"cookie", kCookie, FIRST_COOKIE, 0},
        {"cookie one byte short", kCookie.substr(0, kCookie.size() - 1), FIRST_BAD, 0},
        {"cookie, one character wrong", "X" + kCookie.substr(1), FIRST_BAD, 0},
        {"vencrypt notice", cut("_evilrats_,VENCRYPT=261," + kCookie), FIRST_VENCRYPT, 261},
        {"anontls notice", cut("_evilrats_,ANONTLS=1," + kCookie), FIRST_ANONTLS, 1},
        {"vencrypt notice cut short", cut("_evilrats_,VENCRYPT=261," + kCookie).substr(0, 30), FIRST_NOTICE, 0},
        {"vencrypt notice, wrong cookie", cut("_evilrats_,VENCRYPT=261,RB=9" + kCookie.substr(4)), FIRST_NOTICE, 0},
        {"vencrypt notice, a mere prefix", cut("_evilrats_,VENCRYPT=261,RB="), FIRST_NOTICE, 0},
        {"vencrypt mode 0", cut("_evilrats_,VENCRYPT=0," + kCookie), FIRST_NOTICE, 0},
        {"https notice start", cut("_evilrats_GET / " + kCookie), FIRST_NOTICE, 0},
        {"garbage", std::string(kCookie.size(), 'x'), FIRST_BAD, 0},
        {"nothing", "", FIRST_BAD, 0},
    };
    for (const Case &c : cases) {
        int mode = -1;
        EXPECT_EQ(classify_first_message(c.msg.data(), (int)c.msg.size(), kCookie, &mode), c.kind) << c.name;
        EXPECT_EQ(mode, c.mode) << c.name;
    }
    EXPECT_TRUE(notice_ends_with_cookie("_evilrats_GET / " + kCookie, kCookie));
    EXPECT_FALSE(notice_ends_with_cookie("_evilrats_GET / " + kCookie.substr(0, 20), kCookie));
    EXPECT_FALSE(notice_ends_with_cookie(kCookie, kCookie));
}

TEST(SslFirstMessage, CookieFormat) {
    const unsigned char rnd[6] = {1, 22, 233, 4, 5, 6};
    int x = 0;
    std::string c = make_cookie(rnd, 1.5, 100.25, &x);
    char addr[32];
    snprintf(addr, sizeof addr, "%p", (void *)&x);
    EXPECT_EQ(c, std::string("RB=122233456/1.500000100.250000/") + addr);
}

TEST(SslOffers, SecurityTypes) {
    enum { N, S, O, F };
    struct Case {
        int v, a, verify;
        std::vector<uint8_t> types;
    } cases[] = {
        {S, S, 0, {19, 18}}, {S, S, 1, {19}}, {F, F, 0, {19}}, {N, F, 0, {18}}, {O, S, 0, {19}},
        {S, O, 0, {18}},     {S, O, 1, {19}}, {N, O, 1, {}},   {N, S, 0, {18}}, {N, S, 1, {}},
        {N, N, 0, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(security_type_offer(c.v, c.a, c.verify), c.types) << c.v << " " << c.a << " " << c.verify;
    }
}

TEST(SslOffers, VencryptSubtypes) {
    struct Case {
        int kx, verify, pw, plain;
        std::vector<uint32_t> subs;
    } cases[] = {
        {0, 0, 0, 0, {257, 260}}, {0, 0, 1, 0, {258, 261}}, {0, 0, 0, 1, {259, 262}}, {0, 0, 1, 1, {258, 261}},
        {1, 0, 0, 0, {260}},      {2, 0, 0, 0, {257}},      {0, 1, 1, 0, {261}},      {2, 1, 0, 0, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vencrypt_subtype_offer(c.kx, c.verify, c.pw, c.plain), c.subs) << c.kx << c.verify << c.pw << c.plain;
    }
    EXPECT_STREQ(vencrypt_subtype_name(262), "rfbVencryptX509Plain");
    EXPECT_STREQ(vencrypt_subtype_name(300), "unknown!!");
}

class SslWords : public ::testing::Test {
protected:
    void TearDown() override { clear(); }
    // Puts the options and both word vectors back to their start-up state.
    static void clear() {
        reset_parse_for_tests();
    }
    void parse(std::vector<std::string> args) {
        clear();
        args.insert(args.begin(), {"tamrel", "-norc"});
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        read_rcfile_and_merge((int)args.size(), argv.data());
        parse_first_pass();
        parse_options();
    }
};

TEST_F(SslWords, VencryptAndAnontlsWords) {
    struct Case {
        const char *opt, *value;
        int vmode, amode, kx, plain, newdh;
    } cases[] = {
        {"-vencrypt", "force", 3, 1, 0, 0, 0},
        {"-vencrypt", "nodh:only", 2, 1, 1, 0, 0},
        {"-vencrypt", "nox509,newdh,plain,support", 1, 1, 2, 1, 1},
        {"-vencrypt", "never:noplain", 0, 1, 0, 0, 0},
        {"-anontls", "newdh-only", 1, 2, 0, 0, 1},
    };
    for (const Case &c : cases) {
        parse({"-ssl", "TMP", c.opt, c.value});
        EXPECT_EQ(vencrypt_mode, c.vmode) << c.value;
        EXPECT_EQ(anontls_mode, c.amode) << c.value;
        EXPECT_EQ(vencrypt_kx, c.kx) << c.value;
        EXPECT_EQ(vencrypt_enable_plain_login, c.plain) << c.value;
        EXPECT_EQ(create_fresh_dhparams, c.newdh) << c.value;
    }
    parse({"-ssl", "TMP", "-sslonly"});
    EXPECT_EQ(vencrypt_mode, 0);
    EXPECT_EQ(anontls_mode, 0);
}

TEST(SslHttp, DetectionAndNotice) {
    for (const char *s : {"GE", "HE", "PO", "CO"}) EXPECT_TRUE(is_http_start(s)) << s;
    for (const char *s : {"RF", "\x16\x03", "ge"}) EXPECT_FALSE(is_http_start(s)) << s;

    EXPECT_TRUE(is_websocket_request("GET /websockify HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n"));
    EXPECT_TRUE(is_websocket_request("GET / HTTP/1.1\r\nupgrade: WebSocket\r\n\r\n"));
    EXPECT_FALSE(is_websocket_request("GET / HTTP/1.1\r\nHost: h\r\n\r\nUpgrade: websocket\r\n"));
    EXPECT_FALSE(is_websocket_request("POST / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"));

    const std::string req = "GET /index.vnc HTTP/1.1\r\nHost: example:5901\r\n\r\n";
    struct Case {
        std::string req;
        int redir, port;
    } ports[] = {
        {req, -1, 5901},
        {req, 0, 5901},
        {"PORT=6001,GET / HTTP/1.1\r\nHost: h:5901\r\n\r\n", 0, 6001},
        {"PORT=6001,GET / HTTP/1.1\r\nHost: h:5901\r\n\r\n", -1, 5901},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", -1, 443},
        {"GET / HTTP/1.1\r\nHost: h:99999\r\n\r\n", -1, 443},
        {"GET / HTTP/1.1\r\nHost: h:5901", -1, 443},
    };
    for (const Case &c : ports) EXPECT_EQ(https_notice_port(c.req, c.redir), c.port) << c.req << c.redir;

    EXPECT_EQ(https_notice(req, 0, kCookie), "_evilrats_GET /index.vnc " + kCookie);
    EXPECT_EQ(https_notice(req, -1, kCookie), "_evilrats_HP=5901,GET /index.vnc " + kCookie);
    EXPECT_EQ(https_forward_request(req, "?GET=1"), "GET /index.vnc?GET=1 HTTP/1.1\r\nHost: example:5901\r\n\r\n");
    EXPECT_EQ(https_forward_request(req, nullptr), req);
    EXPECT_EQ(https_forward_request("GET /", "?x"), "GET /");
}

TEST(SslCerts, CertificateBlocksAndSavedNames) {
    const std::string pem =
        "-----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----\n"
        "-----BEGIN CERTIFICATE-----\nBBB\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(pem_cert_blocks(pem), "-----BEGIN CERTIFICATE-----\nBBB\n-----END CERTIFICATE-----\n");
    struct Case {
        const char *save, *name;
    } cases[] = {
        {"SAVE", "server.pem"},           {"SAVE-home", "server-home.pem"},
        {"SAVE_PROMPT", "server.pem"},    {"SAVE_NOPROMPT-x", "server-x.pem"},
        {"SAVE-a/b", ""},                 {"TMP", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(saved_pem_name(c.save), c.name) << c.save;
}

// A self-signed server context made in memory.
SSL_CTX *server_ctx() {
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, (const unsigned char *)"t", -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    SSL_CTX *c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(c, x);
    SSL_CTX_use_PrivateKey(c, key);
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
}

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    return out;
}

TEST(SslRelay, TlsRelayOverSocketpairs) {
    int viewer[2], plain[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, viewer), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, plain), 0);
    SSL_CTX *sctx = server_ctx();
    ssl = SSL_new(sctx);
    SSL_set_fd(ssl, viewer[0]);
    SSL_set_accept_state(ssl);

    // Big enough to fill the relay's buffers several times over.
    std::string up(200000, '\0'), down(150000, '\0');
    for (size_t i = 0; i < up.size(); i++) up[i] = (char)(i * 7);
    for (size_t i = 0; i < down.size(); i++) down[i] = (char)(i * 13);

    std::string got_up, got_down;
    std::thread server_side([&] { got_up = read_all(plain[1]); });
    std::thread plain_writer([&] {
        write_exact(plain[1], down.data(), (int)down.size());
        shutdown(plain[1], SHUT_WR);  // the server side is done sending
    });
    std::thread viewer_side([&] {
        SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
        SSL *c = SSL_new(cctx);
        SSL_set_fd(c, viewer[1]);
        ASSERT_EQ(SSL_connect(c), 1);
        // One thread writes and reads: an SSL object must not be used by two
        // at once. The reading ends at the relay's close notification.
        fcntl(viewer[1], F_SETFL, fcntl(viewer[1], F_GETFL) | O_NONBLOCK);
        auto would_block = [&](int n) {
            const int e = SSL_get_error(c, n);
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        };
        size_t off = 0;
        bool closed = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((off < up.size() || !closed) && std::chrono::steady_clock::now() < end) {
            bool moved = false;
            if (off < up.size()) {
                int n = SSL_write(c, up.data() + off, (int)std::min<size_t>(8000, up.size() - off));
                if (n > 0) off += (size_t)n, moved = true;
                else ASSERT_TRUE(would_block(n));
            }
            if (!closed) {
                char buf[16384];
                int n = SSL_read(c, buf, sizeof buf);
                if (n > 0) got_down.append(buf, (size_t)n), moved = true;
                else if (SSL_get_error(c, n) == SSL_ERROR_ZERO_RETURN) closed = true;
                else ASSERT_TRUE(would_block(n));
            }
            if (moved) continue;
            struct pollfd p = {viewer[1], (short)(POLLIN | (off < up.size() ? POLLOUT : 0)), 0};
            poll(&p, 1, 100);
        }
        EXPECT_TRUE(closed);
        SSL_shutdown(c);
        SSL_free(c);
        SSL_CTX_free(cctx);
        close(viewer[1]);
    });
    ssl_xfer(plain[0], viewer[0], viewer[0], 0);
    viewer_side.join();
    plain_writer.join();
    server_side.join();
    EXPECT_EQ(got_down.size(), down.size());
    EXPECT_TRUE(got_down == down);
    EXPECT_EQ(got_up.size(), up.size());
    EXPECT_TRUE(got_up == up);
    close(plain[1]);
    SSL_free(ssl);
    ssl = nullptr;
    SSL_CTX_free(sctx);
}

TEST(SslRelay, RawRelayEndsBothWaysWhenTheViewerCloses) {
    int viewer[2], plain[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, viewer), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, plain), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(viewer[1]);
        close(plain[1]);
        raw_xfer(plain[0], viewer[0], viewer[0]);
        _exit(0);
    }
    close(viewer[0]);
    close(plain[0]);
    ASSERT_EQ(write(viewer[1], "ping", 4), 4);
    char buf[8] = {0};
    ASSERT_TRUE(read_exact_timeout(plain[1], buf, 4, 5000));
    EXPECT_STREQ(buf, "ping");
    ASSERT_EQ(write(plain[1], "pong", 4), 4);
    memset(buf, 0, sizeof buf);
    ASSERT_TRUE(read_exact_timeout(viewer[1], buf, 4, 5000));
    EXPECT_STREQ(buf, "pong");
    close(viewer[1]);
    // The server direction ends too: the plain side sees end of file.
    pollfd pf = {plain[1], POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 5000), 1);
    EXPECT_EQ(read(plain[1], buf, 1), 0);
    close(plain[1]);
    int st = 0;
    waitpid(pid, &st, 0);
}

}  // namespace

namespace {

TEST(SslRelay, RawRelayEndsOnAFailedWriteInsteadOfDroppingBytes) {
    int viewer[2], plain[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, viewer), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, plain), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGPIPE, SIG_IGN);
        close(viewer[1]);
        close(plain[1]);
        raw_xfer(plain[0], viewer[0], viewer[0]);
        _exit(0);
    }
    close(viewer[0]);
    close(plain[0]);
    // The server side takes no more bytes but is still there to send.
    shutdown(plain[1], SHUT_RD);
    ASSERT_EQ(write(viewer[1], "lost", 4), 4);
    char buf[8];
    pollfd pf = {viewer[1], POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 5000), 1);
    EXPECT_EQ(read(viewer[1], buf, 1), 0);
    close(viewer[1]);
    close(plain[1]);
    int st = 0;
    waitpid(pid, &st, 0);
}

}  // namespace

namespace {

// Under -inetd standard input is the viewer's connection: the pass-phrase
// prompt must leave it alone.
TEST(SslPassphrase, InetdPromptLeavesTheViewerSocketAlone) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "viewer bytes\n", 13), 13);
    int saved = dup(0);
    dup2(p[0], 0);
    inetd = 1;
    char buf[64] = "";
    int n = pem_passwd_callback(buf, sizeof buf, 0, nullptr);
    inetd = 0;
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(n, 0);
    char left[32] = "";
    EXPECT_EQ(read(p[0], left, sizeof left), 13);
    close(p[0]);
    close(p[1]);
}

}  // namespace

namespace {

TEST(SslStunnel, ConfigurationAndCommandLine) {
    EXPECT_EQ(stunnel_config("/c/s.pem", nullptr, nullptr, nullptr, 5900, 5950, 0, 0),
              "foreground = yes\npid =\ncert = /c/s.pem\n;debug = 7\n\n[tamrel_stunnel]\naccept = 5900\n"
              "connect = 5950\n");
    EXPECT_EQ(stunnel_config(nullptr, "/nonexistent.crl", "/tmp", "127.0.0.1", 443, 5951, 8443, 5850),
              "foreground = yes\npid =\nCRLfile = /nonexistent.crl\nCApath = /tmp\nverify = 2\n;debug = 7\n\n"
              "[tamrel_stunnel]\naccept = 127.0.0.1:443\nconnect = 5951\n\n[tamrel_http]\n"
              "accept = 127.0.0.1:8443\nconnect = 5850\n");
    EXPECT_EQ(stunnel3_args("stunnel", nullptr, "/ca.crt", 5900, 5950),
              (std::vector<std::string>{"stunnel", "-f", "-d", "5900", "-r", "5950", "-P", "none", "-A", "/ca.crt",
                                        "-v", "2"}));
}

}  // namespace
