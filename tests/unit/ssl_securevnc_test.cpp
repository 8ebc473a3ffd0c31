// The SecureVNC key exchange against a scripted peer on a socket pair: the
// exchange runs in a child process, so its exit status shows how it ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

#include "enc.h"
#include "securevnc.h"

namespace {

// Runs the SecureVNC key exchange against prepared bytes and judges it by exit status, log and
// output. peer_bytes builds all the peer will say: its public key, four flag bytes and some
// encrypted first data. exchange forks a child that parses the option and runs securevnc_setup
// between two socket pairs, while the parent sends the bytes, ends the stream and collects three
// outputs in an Outcome. session_key then opens the start of the reply with the peer's private
// key, so a test can check what was agreed. Key holds an RSA pair with both halves in DER form and
// frees it at the end.
struct Key {
    EVP_PKEY *pkey = nullptr;
    std::string pub_der, priv_der;  // PKCS #1
    explicit Key(unsigned bits) {
        pkey = EVP_RSA_gen(bits);
        unsigned char *p = nullptr;
        int n = i2d_PublicKey(pkey, &p);
        pub_der.assign((const char *)p, (size_t)n);
        OPENSSL_free(p);
        // With a null pointer i2d_PrivateKey allocates the buffer itself; a pointer left over from
        // the first call would be taken as the place to write to.
        p = nullptr;
        n = i2d_PrivateKey(pkey, &p);
        priv_der.assign((const char *)p, (size_t)n);
        OPENSSL_free(p);
    }
    ~Key() { EVP_PKEY_free(pkey); }
};

// Made on first use and shared by all tests, since generating a key is slow. session_key decrypts
// with this pair, so a reply can be opened only if the peer bytes carried its public half.
const Key &server_key() {
    static Key k(2048);
    return k;
}

// A scratch directory removed with the object.
struct Dir {
    std::string path;
    Dir() {
        char t[] = "/tmp/tamrel-securevnc.XXXXXX";
        // Empty when the directory could not be made.
        path = mkdtemp(t) ? t : "";
    }
    ~Dir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string file(const std::string &name, const std::string &data, mode_t mode = 0600) const {
        std::string p = path + "/" + name;
        FILE *f = fopen(p.c_str(), "w");
        if (f) {
            fwrite(data.data(), 1, data.size(), f);
            fclose(f);
        }
        // The mode fopen gives a new file depends on the umask and has no execute bit, which the
        // dialog scripts need.
        chmod(p.c_str(), mode);
        return p;
    }
};

// What the peer sends: its key, the flags, and first data under the
// key-derived RC4 key.
std::string peer_bytes(const std::string &der, unsigned char flag0, unsigned char flag3, const std::string &first) {
    // RC4 lives in OpenSSL's legacy provider, so providers must be loaded before the fetch below.
    enc_load_providers();
    unsigned char key[16];
    // The RC4 key is derived from the public key bytes with SHA1, without salt or IV; 16 bytes are
    // asked for.
    enc_bytes_to_key("SHA1", nullptr, 0, (const unsigned char *)der.data(), der.size(), key, 16, nullptr, 0);
    EVP_CIPHER *rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::string enc(first.size(), '\0');
    int outl = 0;
    EVP_CipherInit_ex(ctx, rc4, nullptr, key, nullptr, 1);
    EVP_CipherUpdate(ctx, (unsigned char *)enc.data(), &outl, (const unsigned char *)first.data(), (int)first.size());
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(rc4);
    // The key and flags go in the clear and only the first data is encrypted. The flags are built
    // from a list of characters because a C string would stop at the zero bytes.
    return der + std::string({(char)flag0, 0, 0, (char)flag3}) + enc;
}

struct Outcome {
    // Stays -1 if the sockets or the pipe could not be made.
    int status = -1;
    std::string log, reply, passed_on;  // stderr, to the peer, to the other side
};

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        // Gives up after 20 seconds of silence, so a stuck child cannot hold the read for ever.
        // The caller gets what had arrived, just as at the end of the stream.
        if (poll(&p, 1, 20000) <= 0) break;
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        out.append(buf, (size_t)r);
    }
    return out;
}

// Runs the exchange of "-enc securevnc:keystore" as the server's helper
// does, the peer sending bytes and then ending its stream.
Outcome exchange(const std::string &bytes, const std::string &keystore, const std::map<std::string, std::string> &env = {}) {
    // The parent keeps peer[0], other[1] and err[0]; the child works on peer[1], other[0] and
    // err[1].
    int peer[2], other[2], err[2];
    Outcome o;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, peer) || socketpair(AF_UNIX, SOCK_STREAM, 0, other) || pipe(err))
        return o;
    // Text still buffered at the fork would be written by both processes.
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(peer[0]);
        close(other[1]);
        close(err[0]);
        dup2(err[1], 2);
        // Set in the child alone, so one test's WISH does not reach the next.
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::string e;
        // Status 3 marks a refused option string, apart from the 1 with which a failed exchange
        // ends.
        if (!enc_parse("noultra:rev:securevnc", keystore.c_str(), enc_settings, e)) _exit(3);
        securevnc_setup(peer[1], other[0]);
        // Reached when securevnc_setup returns, which counts as success. _exit leaves out the exit
        // handlers and static destructors copied from the test process.
        _exit(0);
    }
    // While the parent held the child's ends open, the drains below would not see the end of the
    // streams.
    close(peer[1]);
    close(other[0]);
    close(err[1]);
    if (write(peer[0], bytes.data(), bytes.size()) != (ssize_t)bytes.size()) ADD_FAILURE() << "short write";
    // Closes the sending direction only: the child meets the end of its input, which the truncated
    // cases rely on, and its reply can still be read.
    shutdown(peer[0], SHUT_WR);
    // The log ends when the last holder of the child's stderr closes it. Until then the reply and
    // the passed-on data wait in their socket buffers.
    o.log = drain(err[0]);
    o.reply = drain(peer[0]);
    o.passed_on = drain(other[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal gives 128 plus the signal number, as in a shell, so a crash is
    // not taken for an ordinary failure.
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    close(peer[0]);
    close(other[1]);
    close(err[0]);
    return o;
}

// The session key the exchange sent, decrypted with the peer's key.
std::string session_key(const std::string &reply, size_t *used) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, server_key().pkey, nullptr);
    unsigned char out[512];
    size_t n = sizeof out;
    // An RSA ciphertext is as long as the modulus, 256 bytes for 2048 bits. The caller gets this
    // length as the place where the rest of the reply begins.
    const size_t len = (size_t)EVP_PKEY_get_size(server_key().pkey);
    bool ok = reply.size() >= len && EVP_PKEY_decrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, out, &n, (const unsigned char *)reply.data(), len) == 1;
    EVP_PKEY_CTX_free(ctx);
    *used = len;
    // A short reply or a failed decryption gives an empty string, which the tests catch by the
    // expected size of 16.
    return ok ? std::string((const char *)out, n) : "";
}

}  // namespace

TEST(SecureVnc, KeyStoreArgumentNamesStoreAndClientKey) {
    // A path ending in ClientAuth.pkey names a client key and no store. With .rsa added, the full
    // path is the store and the path without .rsa the client key.
    struct Case {
        const char *arg, *store, *client;
    } cases[] = {
        {"/k/server.rsa", "/k/server.rsa", ""},
        {"/k/ClientAuth.pkey", "", "/k/ClientAuth.pkey"},
        {"/k/ClientAuth.pkey.rsa", "/k/ClientAuth.pkey.rsa", "/k/ClientAuth.pkey"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        SecureVncPaths p = securevnc_paths(c.arg);
        EXPECT_EQ(p.store, c.store) << c.arg;
        EXPECT_EQ(p.client_key, c.client) << c.arg;
    }
    // Brackets, quotes and shell characters are dropped for display, while the space stays.
    EXPECT_EQ(securevnc_shown_path("/a [b](c){d}`e'f\"g$h&i*j|k<l>m"), "/a bcdefghijklm");
}

TEST(SecureVnc, Md5SumOfTheKeyIsLowerCaseHex) {
    std::string k(kSecureVncKeyLen, 'k');
    // The function takes no length, so the buffer must hold kSecureVncKeyLen bytes.
    const std::string sum = rsa_md5_sum((const unsigned char *)k.data());
    EXPECT_EQ(sum.size(), 32u);
    EXPECT_EQ(sum.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(sum, rsa_md5_sum((const unsigned char *)std::string(kSecureVncKeyLen, 'j').data()));
}

TEST(SecureVnc, UnverifiedAesExchangeSendsTheSessionKeyAndPassesTheFirstDataOn) {
    // The exchange reads a key of fixed length, so the generated key must have exactly that size
    // or the flags would be read from the wrong place.
    ASSERT_EQ(server_key().pub_der.size(), kSecureVncKeyLen);
    Outcome o = exchange(peer_bytes(server_key().pub_der, 0x01, 0, "RFB 003.008\n"), "none");
    EXPECT_EQ(o.status, 0) << o.log;
    EXPECT_NE(o.log.find("securevnc_setup: RSA key has MD5 sum: " + rsa_md5_sum((const unsigned char *)server_key().pub_der.data())), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("ULTRAVNC SERVER RSA KEY NOT VERIFIED."), std::string::npos) << o.log;
    // The first flag byte sent is the lowest one of the number logged.
    EXPECT_NE(o.log.find("securevnc_setup: server_flags: 0x00000001"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("securevnc_setup: done."), std::string::npos) << o.log;
    size_t used = 0;
    EXPECT_EQ(session_key(o.reply, &used).size(), 16u);
    // The reply ends with the four flags; no signature follows, as none was asked for.
    EXPECT_EQ(o.reply.substr(used), std::string({1, 0, 0, 0}));
    EXPECT_EQ(o.passed_on, "RFB 003.008\n");
}

TEST(SecureVnc, RequiredSignatureIsMadeWithTheClientKey) {
    Key client(2048);
    Dir d;
    const std::string ck = d.file("ClientAuth.pkey", client.priv_der);
    // 0x10 in the fourth flag byte asks for a signature, and a zero first byte selects RC4 in
    // place of AES.
    Outcome o = exchange(peer_bytes(server_key().pub_der, 0x00, 0x10, "RFB 003.008\n"), ck);
    ASSERT_EQ(o.status, 0) << o.log;
    size_t used = 0;
    const std::string session = session_key(o.reply, &used);
    ASSERT_EQ(session.size(), 16u);
    // substr throws when it starts past the end, so a short reply has to stop the test here.
    ASSERT_GE(o.reply.size(), used + 4);
    EXPECT_EQ(o.reply.substr(used, 4), std::string({0, 0, 0, 0x10}));  // RC4, signed
    const std::string sig = o.reply.substr(used + 4);
    EXPECT_EQ(sig.size(), 256u);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // The signature is checked with SHA-1 over the 16 decrypted session key bytes, using the
    // client's key and not the server's.
    EXPECT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, client.pkey), 1);
    EXPECT_EQ(EVP_DigestVerify(md, (const unsigned char *)sig.data(), sig.size(),
                               (const unsigned char *)session.data(), session.size()), 1);
    EVP_MD_CTX_free(md);
    EXPECT_NE(o.log.find("man-in-the-middle attack."), std::string::npos) << o.log;
}

TEST(SecureVnc, KeyStoreIsSavedOnYesThenVerifiedAndRefusedOnNo) {
    Dir d;
    // Takes the place of the dialog program: it writes its arguments, one per line, to a file
    // named after itself and answers yes.
    const std::string yes = d.file("yes-wish", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\necho yes\n", 0700);
    const std::string no = d.file("no-wish", "#!/bin/sh\necho no\n", 0700);
    const std::string bytes = peer_bytes(server_key().pub_der, 0x01, 0, "RFB 003.008\n");
    // The space and parentheses check that the real file name is used unchanged although the
    // dialog shows a shortened one.
    const std::string store = d.path + "/my (server) key.rsa";

    // The three runs share one store path and depend on their order: the refusal must leave no
    // file, the second run creates it, and the third finds it.
    Outcome refused = exchange(bytes, store, {{"WISH", no}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.log.find("securevnc_setup: User cancelled the save and hence the connection."), std::string::npos);
    EXPECT_NE(access(store.c_str(), F_OK), 0);
    EXPECT_TRUE(refused.reply.empty());

    Outcome saved = exchange(bytes, store, {{"WISH", yes}});
    EXPECT_EQ(saved.status, 0) << saved.log;
    FILE *f = fopen(store.c_str(), "r");
    ASSERT_TRUE(f);
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), server_key().pub_der);
    // the dialog was given the sum and the path without the left-out characters
    f = fopen((yes + ".args").c_str(), "r");
    ASSERT_TRUE(f);
    n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    const std::string args(buf, n);
    EXPECT_NE(args.find(rsa_md5_sum((const unsigned char *)server_key().pub_der.data()) + "\n" + d.path + "/my server key.rsa\n"),
              std::string::npos) << args;

    // The dialog would answer no this time, so success shows that a matching stored key is enough
    // without a yes.
    Outcome verified = exchange(bytes, store, {{"WISH", no}});
    EXPECT_EQ(verified.status, 0) << verified.log;
    EXPECT_NE(verified.log.find("securevnc_setup: VERIFY SUCCESS: server rsa key matches the contents of:"), std::string::npos);
}

TEST(SecureVnc, BadInputEndsTheExchangeWithStatus1) {
    Dir d;
    Key other(2048);
    const std::string &der = server_key().pub_der;
    const std::string first = "RFB 003.008\n";
    // Has the right length, so it passes the length check and fails when it is parsed as a key.
    const std::string bad_der(kSecureVncKeyLen, '\x30');
    // The first three rows cut the stream inside the key, inside the flags and before the first
    // data. The 269-byte store holds a true beginning of the right key, so a matching prefix must
    // not be accepted. The last three ask for a signature with the client key not named,
    // unreadable or absent.
    struct Case {
        std::string name, bytes, keystore, message;
    } cases[] = {
        {"short key", der.substr(0, 100), "none", "securevnc_setup: fail read rsabuf: n=100 len=270"},
        {"no flags", der + std::string(2, '\1'), "none", "securevnc_setup: fail read server_flags: n=2"},
        {"no first data", der + std::string({1, 0, 0, 0}), "none", "securevnc_setup: fail read initial data: n=0"},
        {"not a key", peer_bytes(bad_der, 1, 0, first), "none", "securevnc_setup: failed to create rsa"},
        {"store of the wrong size", peer_bytes(der, 1, 0, first), d.file("short.rsa", der.substr(0, 269)),
         "securevnc_setup: VERIFY_ERROR: SERVER RSA KEY DID NOT MATCH:"},
        {"another key stored", peer_bytes(der, 1, 0, first), d.file("other.rsa", other.pub_der),
         "securevnc_setup: VERIFY_ERROR: SERVER RSA KEY DID NOT MATCH:"},
        {"signature without client key", peer_bytes(der, 1, 0x10, first), "none",
         "securevnc_setup: However, NO *ClientAuth.pkey keyfile was supplied on our"},
        {"unreadable client key", peer_bytes(der, 1, 0x10, first), d.file("ClientAuth.pkey", "not a DER key"),
         "securevnc_setup: problem reading rsa key from '" + d.path + "/ClientAuth.pkey'"},
        {"missing client key", peer_bytes(der, 1, 0x10, first), d.path + "/missing/ClientAuth.pkey",
         "securevnc_setup: problem reading rsa key from"},
    };
    for (const Case &c : cases) {
        Outcome o = exchange(c.bytes, c.keystore);
        EXPECT_EQ(o.status, 1) << c.name << "\n" << o.log;
        EXPECT_NE(o.log.find(c.message), std::string::npos) << c.name << "\n" << o.log;
        // Whatever the failure, no data may have reached the other side.
        EXPECT_TRUE(o.passed_on.empty()) << c.name;
    }
}
