// The -enc cipher relay.  OpenSSL 3 keeps RC4 and Blowfish in its legacy
// provider, and has no SHA-0 at all, so both are arranged here.
#include "enc.h"
#include "securevnc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

// Relays one viewer connection to one server connection through two processes, one for each
// direction, and encrypts or decrypts on the way. enc_do parses the cipher string into
// enc_settings, takes two or three open descriptors from its last argument and forks; the child
// carries viewer to server, the parent server to viewer. Each half runs enc_xfer, or enc_raw_xfer
// when no cipher is named. The settings must be complete before the fork, since from then on each
// process has its own copy. A half that ends closes its descriptors and sends SIGTERM to the
// other.
EncSettings enc_settings;

namespace {

// An alias, not a copy: a change made to enc_settings anywhere in the process is what the code
// below reads.
EncSettings &parsed = enc_settings;
// Stays 0 until enc_do has forked. kill() with 0 would signal the whole process group, so the
// users test for a positive value first.
pid_t partner_pid = 0;    // the other half of the relay
const char *const prog = "enc_helper";
constexpr double kHeadSecs = 5;  // for the rest of a peer's salt and IV

// Monotonic time, so a change of the wall clock can neither stretch nor cut a deadline computed
// from it.
double enc_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}


// n must lie in 1..31, as a shift by 32 is undefined for a 32-bit value; sha0 passes 5 and 30.
uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// SHA-0: SHA-1 without the one-bit rotation in the message schedule.
std::vector<unsigned char> sha0(const unsigned char *data, size_t len) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::vector<unsigned char> m(data, data + len);
    // Padding: one 0x80 byte, zeros up to 56 modulo 64, then the length in 8 bytes. A 3-byte input
    // fills one block of 64; a 56-byte input becomes 57 with the marker, is padded to 120 and ends
    // as two blocks, 128 bytes.
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    // The length counts bits of the input before padding and is stored with the high byte first.
    const uint64_t bits = (uint64_t)len * 8;
    for (int i = 7; i >= 0; i--) m.push_back((unsigned char)(bits >> (8 * i)));
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; i++) {
            const unsigned char *p = &m[off + 4 * i];
            w[i] = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        }
        // This is the line that sets SHA-0 apart: SHA-1 would rotate the XOR left by one. Adding a
        // rol() here would change each digest and break peers that use "sha".
        for (int i = 16; i < 80; i++) w[i] = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; i++) {
            uint32_t f, k;
            if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
            else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
            else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            else f = b ^ c ^ d, k = 0xCA62C1D6;
            uint32_t t = rol(a, 5) + f + e + k + w[i];
            e = d, d = c, c = rol(b, 30), b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    std::vector<unsigned char> out(20);
    // The five words go out high byte first: i = 5 takes word 1 and shifts it by 24 - 8 = 16, its
    // second byte.
    for (int i = 0; i < 20; i++) out[i] = (unsigned char)(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

// Fills key from "pw=text" or from a file and sets pw for the first form only. enc_xfer needs the
// difference in the msrc4 modes, where a password is hashed but file bytes are the key itself. On
// failure err holds the message and key may be partly filled.
bool read_key_source(const char *src, std::vector<unsigned char> &key, bool &pw, std::string &err) {
    if (!strncmp(src, "pw=", 3)) {
        // A password counts up to its first 102 bytes; the rest is dropped. A bare "pw=" gives an
        // empty key and still succeeds.
        size_t n = strnlen(src + 3, 102);
        key.assign(src + 3, src + 3 + n);
        pw = true;
        return true;
    }
    int fd = open(src, O_RDONLY);
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) != 0) {
        err = std::string(src) + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    if (sb.st_size > 1024) {
        close(fd);
        err = std::string(prog) + ": key file too big.";
        return false;
    }
    key.resize((size_t)sb.st_size);
    size_t got = 0;
    // read() may return less than asked, so it is repeated; a file that ends before the size fstat
    // reported leaves got short and is refused below.
    while (got < key.size()) {
        ssize_t r = read(fd, key.data() + got, key.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);
    if (got != key.size()) {
        err = std::string(src) + ", could not read key file.";
        return false;
    }
    // an RC4 .key file: a 23-byte header, then the key stored backwards
    static const struct {
        const char *tag;
        size_t n;
    } rc4[] = {{"128 bit", 16}, {" 56 bit", 7}, {" 40 bit", 5}};
    for (const auto &r : rc4) {
        // The first 7 bytes select the key length; a file with none of these tags is used whole,
        // as raw key bytes. For "128 bit" the file needs 23 + 16 = 39 bytes, and k[0] comes from
        // byte 38, k[15] from byte 23.
        if (key.size() >= 7 && !memcmp(key.data(), r.tag, 7)) {
            if (key.size() < 23 + r.n) {
                err = std::string(src) + ", could not read key file.";
                return false;
            }
            std::vector<unsigned char> k(r.n);
            for (size_t i = 0; i < r.n; i++) k[i] = key[23 + r.n - 1 - i];
            key = k;
            break;
        }
    }
    return true;
}

// Ends this direction. After the fork the other process may hold copies of the same descriptors,
// so closing them here need not end the connections; stopping the partner does. The pause, in
// seconds, is the time the partner gets to pass on what it still has: 2 after a normal run, 0
// after a failed start.
void end_half(int sock_fr, int sock_to, const char *what, double pause) {
    fprintf(stderr, "\n%s: %s - close sock_to\n", prog, what);
    close(sock_to);
    fprintf(stderr, "%s: %s - close sock_fr\n", prog, what);
    close(sock_fr);
    usleep((useconds_t)(pause * 1e6));
    if (partner_pid > 0 && kill(partner_pid, SIGTERM) == 0) {
        fprintf(stderr, "%s[%d]: %s - killed my partner: %d\n", prog, (int)getpid(), what, (int)partner_pid);
    }
}

// The key could not be derived: this direction ends instead of running
// under a key of zeros.
void no_digest_end(int sock_fr, int sock_to, const char *what, EVP_CIPHER_CTX *ctx, EVP_CIPHER *cipher) {
    fprintf(stderr, "%s: %s - digest %s not available: %s\n", prog, what, parsed.digest.c_str(),
            ERR_error_string(ERR_get_error(), nullptr));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    end_half(sock_fr, sock_to, what, 0);
}

}  // namespace

void enc_load_providers(void) {
    // loaded once for the life of the process
    static OSSL_PROVIDER *legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one.
    // Without this line AES and the SHA-1 digest would vanish as soon as the legacy provider is
    // loaded.
    static OSSL_PROVIDER *default_provider = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy_provider;
    (void)default_provider;
}

// Returns true only with all n bytes in buf. End of stream and errors both give false, and got
// then tells how many bytes did arrive.
bool enc_read_full(int fd, unsigned char *buf, size_t n, size_t &got) {
    got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

// Writes all n bytes or returns false. A descriptor in non-blocking mode may report EAGAIN; the
// write is then tried again after 10 ms, with no limit on the number of tries.
bool enc_write_full(int fd, const unsigned char *buf, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, buf, n);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (errno == EAGAIN) usleep(10 * 1000);
            continue;
        }
        if (w <= 0) return false;
        buf += w;
        n -= (size_t)w;
    }
    return true;
}

// Returns the digest cut to its real length, or an empty vector when the name is unknown or
// hashing fails. Callers must test for empty. "SHA0" is handled before OpenSSL is asked, which
// does not know it.
std::vector<unsigned char> enc_digest(const std::string &name, const unsigned char *data, size_t len) {
    if (name == "SHA0") return sha0(data, len);
    enc_load_providers();
    EVP_MD *md = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (!md || !EVP_Digest(data, len, out.data(), &n, md, nullptr)) n = 0;
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

// Derives key and IV as EVP_BytesToKey does with one iteration: each round hashes the previous
// digest, the data and the salt, and the digests are joined. The key is cut from the front and the
// IV follows it. Both ends must agree on digest, salt and lengths. A null salt is left out of the
// hash.
bool enc_bytes_to_key(const std::string &digest, const unsigned char *salt, size_t salt_len,
                      const unsigned char *data, size_t len, unsigned char *key, size_t key_len,
                      unsigned char *iv, size_t iv_len) {
    // Just the first 8 salt bytes are hashed, even when 16 were exchanged.
    if (salt_len > 8) salt_len = 8;
    std::vector<unsigned char> prev, out;
    // With MD5, 16 bytes a round, a 32-byte key and a 16-byte IV take three rounds. With SHA-1, 20
    // bytes a round, a 16-byte key and a 16-byte IV take two, and the IV is bytes 16 to 31, across
    // both digests.
    while (out.size() < key_len + iv_len) {
        std::vector<unsigned char> in = prev;
        in.insert(in.end(), data, data + len);
        if (salt) in.insert(in.end(), salt, salt + salt_len);
        prev = enc_digest(digest, in.data(), in.size());
        // No digest, no key: zeros would be a key anyone knows.
        if (prev.empty()) return false;
        out.insert(out.end(), prev.begin(), prev.end());
    }
    if (key_len) memcpy(key, out.data(), key_len);
    if (iv && iv_len) memcpy(iv, out.data() + key_len, iv_len);
    OPENSSL_cleanse(out.data(), out.size());
    return true;
}

// Reads [noultra:][rev:]name[@[digest+][salt][,iv]] into s, which is reset first. For example
// "rev:aesv2@md5+8,16" swaps the directions and sets MD5, 8 salt bytes and 16 IV bytes. Returns
// false with a message in err; s may then be half filled.
bool enc_parse(const char *ciph, const char *keysrc, EncSettings &s, std::string &err) {
    s = EncSettings();
    std::string c = ciph ? ciph : "";
    // The prefixes are taken in either order, until neither matches.
    for (;;) {
        if (!c.compare(0, 8, "noultra:")) {
            s.noultra = true;
            c.erase(0, 8);
        } else if (!c.compare(0, 4, "rev:")) {
            s.rev = true;
            c.erase(0, 4);
        } else {
            break;
        }
    }
    std::string params;
    size_t at = c.find('@');
    if (at != std::string::npos) {
        params = c.substr(at + 1);
        c.erase(at);
    }
    std::string name = c;
    // A name that starts with a dot asks for the cipher to be found from the key source's name.
    if (!name.empty() && name[0] == '.') {
        static const struct {
            const char *file, *name;
        } guess[] = {{"arc4.key", "arc4"},   {"rc4.key", "msrc4"},       {"aesv2.key", "aesv2"},
                     {"aes-cfb.key", "aes-cfb"}, {"aes256.key", "aes256"}, {"blowfish.key", "blowfish"},
                     {"3des.key", "3des"},   {"securevnc.", "securevnc"}};
        // The order of the table matters: "rc4.key" is also part of "arc4.key", so "arc4.key" has
        // to be tried first. With no match the name stays empty and is refused below.
        name.clear();
        for (const auto &g : guess) {
            if (keysrc && strstr(keysrc, g.file)) {
                name = g.name;
                break;
            }
        }
    }
    static const struct {
        const char *prefix, *cipher;
        bool whole;
    } names[] = {{"msrc4_sc", "RC4", true}, {"msrc4", "RC4", true},       {"arc4", "RC4", false},
                 {"aesv2", "AES-128-OFB", false}, {"aes-ofb", "AES-128-OFB", false},
                 {"aes-cfb", "AES-128-CFB", false}, {"aes256", "AES-256-CFB", false},
                 {"blowfish", "BF-CFB", false},  {"3des", "DES-EDE3-CFB", false},
                 {"securevnc", "AES-128-OFB", false}, {"none", "", false}, {"relay", "", false},
                 {"showcert", "", false}};
    bool found = false;
    // The msrc4 names must match whole, in upper or lower case; the others match as case-sensitive
    // prefixes, so "arc4-x" is still arc4. s.name takes the table's spelling, which lets the tests
    // below compare exactly.
    for (const auto &n : names) {
        bool m = n.whole ? !strcasecmp(name.c_str(), n.prefix) : !name.compare(0, strlen(n.prefix), n.prefix);
        if (!m) continue;
        s.name = n.prefix;
        s.cipher = n.cipher;
        found = true;
        break;
    }
    if (!found) {
        err = "cannot figure out cipher, supply 'msrc4', 'arc4', or 'aesv2' ...";
        return false;
    }
    s.msrc4 = s.name == "msrc4" || s.name == "msrc4_sc";
    s.single_click = s.name == "msrc4_sc";
    s.securevnc = s.name == "securevnc";
    s.showcert = s.name == "showcert";
    // Set before the parameters are read, so a digest given after "@" still replaces it.
    if (s.securevnc) s.digest = "SHA1";
    if (!params.empty()) {
        size_t plus = params.find('+');
        if (plus != std::string::npos) {
            std::string d = params.substr(0, plus);
            params.erase(0, plus + 1);
            if (d == "md5") s.digest = "MD5";
            else if (d == "sha") s.digest = "SHA0";
            else if (d == "sha1") s.digest = "SHA1";
            else if (d == "ripe" || d == "ripemd160") s.digest = "RIPEMD160";
            else {
                err = std::string(prog) + ": invalid digest: " + d;
                return false;
            }
        }
        // Either number may be missing and then keeps its default: "@,12" sets just the IV length,
        // "@8" just the salt length. With no comma, the whole rest is the salt.
        size_t comma = params.find(',');
        std::string salt = params.substr(0, comma);
        if (!salt.empty()) s.salt_len = atoi(salt.c_str());
        if (comma != std::string::npos && comma + 1 < params.size()) s.iv_len = atoi(params.substr(comma + 1).c_str());
    }
    // The upper limit of 16 for both lengths is what keeps them inside the fixed salt, ivec and
    // head buffers of enc_xfer.
    if (s.salt_len < -1 || s.salt_len > 16) {
        err = std::string(prog) + ": invalid salt size: " + std::to_string(s.salt_len);
        return false;
    }
    if (s.iv_len < 0 || s.iv_len > 16) {
        err = std::string(prog) + ": invalid IV size: " + std::to_string(s.iv_len);
        return false;
    }
    // A salt size of -1 is a switch, not a length: the key bytes are used unhashed. It becomes 0
    // here so that later sums of lengths hold.
    if (s.salt_len == -1) {
        s.no_digest = true;
        s.salt_len = 0;
    }
    if (s.securevnc) {
        // not key data: the server key store (and client key), unless "none"
        if (keysrc && *keysrc && strcmp(keysrc, "none")) s.keystore = keysrc;
        return true;
    }
    // The plain relay names have no cipher and need no key, so keysrc may be null for them.
    if (s.cipher.empty()) return true;
    if (!keysrc || !read_key_source(keysrc, s.key, s.pw_key, err)) {
        if (err.empty()) err = "no key";
        return false;
    }
    return true;
}

// Copies bytes unchanged until end of stream or an error, then ends like end_half with a pause of
// one second.
void enc_raw_xfer(int sock_fr, int sock_to) {
    unsigned char buf[8192];
    ssize_t n;
    for (;;) {
        n = read(sock_fr, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !enc_write_full(sock_to, buf, (size_t)n)) break;
    }
    fprintf(stderr, "%s: input stream finished: n=%d, err=%d\n", prog, (int)n, errno);
    fprintf(stderr, "\n%s: close sock_to\n", prog);
    close(sock_to);
    fprintf(stderr, "%s: close sock_fr\n", prog);
    close(sock_fr);
    sleep(1);
    if (partner_pid > 0 && kill(partner_pid, SIGTERM) == 0) {
        fprintf(stderr, "%s[%d]: killed my partner: %d\n", prog, (int)getpid(), (int)partner_pid);
    }
}

// Runs one direction to its end. The order is fixed: salt and IV are exchanged first, because the
// key may depend on the salt; then the key is derived, the cipher set up and the stream copied.
// encrypt is the role before "rev:" is applied.
void enc_xfer(int sock_fr, int sock_to, int encrypt) {
    enc_load_providers();
    // Swapped before anything else, so that the head exchange, the cipher direction and the log
    // lines all follow the real role.
    if (parsed.rev) encrypt = !encrypt;
    const char *what = encrypt ? "encrypt" : "decrypt";
    const bool verbose = getenv("ENCRYPT_VERBOSE") != nullptr;
    // The msrc4 modes have an 11-byte salt whatever was configured. It is exchanged but never
    // enters the key.
    int salt_len = parsed.msrc4 ? 11 : parsed.salt_len;
    int iv_len = parsed.iv_len;
    if (parsed.securevnc) salt_len = iv_len = 0;
    // Freed on every way out, the early ones included.
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher_owner(
        EVP_CIPHER_fetch(nullptr, parsed.cipher.c_str(), nullptr), EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_owner(EVP_CIPHER_CTX_new(),
                                                                             EVP_CIPHER_CTX_free);
    EVP_CIPHER *cipher = cipher_owner.get();
    EVP_CIPHER_CTX *ctx = ctx_owner.get();
    if (!cipher || !ctx) {
        fprintf(stderr, "%s: %s - cipher %s not available: %s\n", prog, what, parsed.cipher.c_str(),
                ERR_error_string(ERR_get_error(), nullptr));
        end_half(sock_fr, sock_to, what, 0);
        return;
    }
    unsigned char salt[16] = {0}, ivec[EVP_MAX_IV_LENGTH] = {0};
    std::vector<unsigned char> first;  // cipher text read along with salt and IV
    // True when the encrypting side sends salt and IV ahead of its data. In single-click mode it
    // sends none, though the decrypting side still looks for them.
    bool clear_head = !parsed.single_click && !parsed.securevnc;
    if (encrypt) {
        if ((salt_len > 0 && RAND_bytes(salt, salt_len) != 1) || (iv_len > 0 && RAND_bytes(ivec, iv_len) != 1)) {
            // no weaker randomness: without it the key stream may repeat
            fprintf(stderr, "%s: %s - RAND_bytes failed: %s\n", prog, what, ERR_error_string(ERR_get_error(), nullptr));
            end_half(sock_fr, sock_to, what, 0);
            return;
        }
        // Sent in clear and before any cipher text, since the peer needs the salt to derive the
        // same key.
        if (clear_head) {
            std::vector<unsigned char> head(salt, salt + salt_len);
            head.insert(head.end(), ivec, ivec + iv_len);
            if (!head.empty() && !enc_write_full(sock_to, head.data(), head.size())) {
                end_half(sock_fr, sock_to, what, 0);
                return;
            }
        }
    } else if (parsed.single_click || clear_head) {
        // The peer's salt and IV come first, in one read after a short
        // pause; a UltraVNC single-click server sends its 12-byte greeting
        // with neither in front.
        const size_t need = (size_t)(salt_len + iv_len);
        // Room for the largest head, 16 + 16 bytes, and for the 96 bytes the first read may take
        // beyond it.
        unsigned char head[32 + 96];
        usleep(100 * 1000);
        ssize_t r;
        do {
            r = read(sock_fr, head, need + 96);
        } while (r < 0 && errno == EINTR);
        size_t got = r > 0 ? (size_t)r : 0;
        if (got == 0) {
            fprintf(stderr, "%s: decrypt finished.\n", prog);
            end_half(sock_fr, sock_to, what, 0);
            return;
        }
        // With an 11-byte salt and a 16-byte IV, need is 27; exactly 12 bytes after the pause mean
        // the greeting. These bytes are cipher text already, so salt and IV stay zero.
        const bool uvnc = got < need && parsed.single_click && got == 12;
        // A head split on the way still comes whole; one that stays short
        // ends this direction.
        const double until = enc_now() + kHeadSecs;
        // Asks for just the missing bytes, so cipher text beyond the head can come from the first
        // read alone. The deadline covers the whole loop, not each wait.
        while (!uvnc && got < need) {
            const int left = (int)((until - enc_now()) * 1000);
            struct pollfd pf = {sock_fr, POLLIN, 0};
            if (left <= 0 || poll(&pf, 1, left) <= 0) break;
            do {
                r = read(sock_fr, head + got, need - got);
            } while (r < 0 && errno == EINTR);
            if (r <= 0) break;
            got += (size_t)r;
        }
        if (uvnc) {
            fprintf(stderr, "%s: only %d bytes read. Assuming UVNC Single Click server.\n", prog, 12);
            first.assign(head, head + 12);
        } else if (got < need) {
            fprintf(stderr, "%s: could not read enough for salt and ivec: n=%d\n", prog, (int)got);
            end_half(sock_fr, sock_to, what, 0);
            return;
        } else {
            memcpy(salt, head, (size_t)salt_len);
            // An IV shorter than the cipher's keeps zeros at its end, as ivec was cleared.
            memcpy(ivec, head + salt_len, (size_t)iv_len);
            // What follows the head belongs to the stream and has to go through the cipher first,
            // or the key stream would be out of step from the start.
            if (got > need) first.assign(head + need, head + got);
        }
    }

    const int need_key = EVP_CIPHER_get_key_length(cipher);
    const int need_iv = EVP_CIPHER_get_iv_length(cipher);
    std::vector<unsigned char> key;
    bool var_key = false;
    if (parsed.msrc4) {
        fprintf(stderr, "%s: %s - WARNING: MSRC4 mode and IGNORING random salt\n", prog, what);
        fprintf(stderr, "%s: %s - WARNING: and initialization vector!!\n", prog, what);
        if (parsed.pw_key) {
            key.resize((size_t)need_key);
            if (!enc_bytes_to_key(parsed.digest, nullptr, 0, parsed.key.data(), parsed.key.size(), key.data(),
                                  key.size(), nullptr, 0)) {
                no_digest_end(sock_fr, sock_to, what, ctx, cipher);
                return;
            }
        } else {
            // File bytes are the key as they stand, so its length may differ from the cipher's
            // default and has to be set explicitly below.
            key = parsed.key;
            var_key = true;
        }
        memset(ivec, 0, sizeof ivec);
    } else {
        const bool use_salt = !parsed.securevnc && salt_len > 0;
        if (!use_salt) fprintf(stderr, "%s: %s - WARNING: no salt\n", prog, what);
        if (!parsed.securevnc && iv_len < need_iv) {
            fprintf(stderr, "%s: %s - WARNING: short IV %d < %d\n", prog, what, iv_len, need_iv);
        }
        // The zero fill matters for the unhashed case: "pw=abc" with a 16-byte key gives those
        // three bytes and 13 zeros. There the exchanged IV is used as it is.
        key.assign((size_t)need_key, 0);
        if (parsed.no_digest) {
            fprintf(stderr, "%s: %s - WARNING: no-md5 specified: ignoring salt & hash\n", prog, what);
            // An empty key copies nothing (and no null pointer to memcpy).
            std::copy_n(parsed.key.begin(), std::min(parsed.key.size(), std::min(key.size(), (size_t)64)), key.begin());
        } else {
            // the SecureVNC peer learns only the session key: no IV there
            const bool derive_iv = !parsed.securevnc && !(parsed.noultra && iv_len > 0);
            unsigned char derived[EVP_MAX_IV_LENGTH] = {0};
            if (!enc_bytes_to_key(parsed.digest, use_salt ? salt : nullptr, use_salt ? (size_t)salt_len : 0,
                                  parsed.key.data(), parsed.key.size(), key.data(), key.size(), derived,
                                  (size_t)need_iv)) {
                no_digest_end(sock_fr, sock_to, what, ctx, cipher);
                return;
            }
            // In the default mode the derived IV replaces the exchanged one; with "noultra:" and
            // an IV length above 0 the exchanged one stays. The key is the same either way, as it
            // comes before the IV in the derived bytes.
            if (derive_iv) memcpy(ivec, derived, (size_t)need_iv);
        }
    }
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt) == 1;
    // The length has to be set between the two init calls: the first selects the cipher, the
    // second loads the key and reads as many bytes as the context's key length says.
    if (ok && var_key) ok = EVP_CIPHER_CTX_set_key_length(ctx, (int)key.size()) == 1;
    if (ok) ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), need_iv > 0 ? ivec : nullptr, encrypt) == 1;
    // The context has its own key schedule by now, so the local copy can be wiped.
    OPENSSL_cleanse(key.data(), key.size());
    if (ok && parsed.securevnc_rc4) {
        // RC4's first key stream bytes are weak; both ends drop 3072 of them
        unsigned char drop[3072] = {0}, sink[3072];
        int outl = 0;
        // Running zeros through the cipher moves its state on by 3072 bytes; the output is thrown
        // away.
        ok = EVP_CipherUpdate(ctx, sink, &outl, drop, (int)sizeof drop) == 1;
    }
    if (!ok) {
        fprintf(stderr, "%s: %s - EVP_CipherInit_ex failed: %s\n", prog, what,
                ERR_error_string(ERR_get_error(), nullptr));
        end_half(sock_fr, sock_to, what, 0);
        return;
    }

    unsigned char in[8192], out[8192 + EVP_MAX_BLOCK_LENGTH];
    ssize_t n = 0;
    for (;;) {
        // Used at most once, before the first read of the loop. It holds at most 128 bytes, so it
        // fits into in.
        if (!first.empty()) {
            // cipher text that came in with the salt and IV
            n = (ssize_t)first.size();
            memcpy(in, first.data(), first.size());
            first.clear();
        } else {
            n = read(sock_fr, in, sizeof in);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        int outl = 0;
        // The ciphers enc_parse selects all work as streams: as many bytes come out as went in,
        // nothing is held back, and no final call is needed at the end.
        if (EVP_CipherUpdate(ctx, out, &outl, in, (int)n) != 1) {
            fprintf(stderr, "%s: enc_xfer EVP_CipherUpdate failed.\n", prog);
            break;
        }
        if (verbose) fprintf(stderr, "%s: %s - %d bytes\n", prog, what, outl);
        if (!enc_write_full(sock_to, out, (size_t)outl)) break;
    }
    fprintf(stderr, "%s: %s - input stream finished: n=%d, err=%d\n", prog, what, (int)n, errno);
    // Freed before end_half, which waits two seconds, during which the partner's SIGTERM may end
    // this process.
    ctx_owner.reset();
    cipher_owner.reset();
    end_half(sock_fr, sock_to, what, 2.0);
}

// Serves lport "-1" with rhp "fd=VIEWER,SERVER" or "fd=VIEWER,SERVER,VIEWER_OUT". With "fd=5,6,7"
// the viewer is read from 5 and written to 7; with "fd=5,6" descriptor 5 does both. Bad arguments
// end the process with status 1.
void enc_do(const char *ciph, const char *keyfile, const char *lport, const char *rhp) {
    std::string err;
    if (!enc_parse(ciph, keyfile, parsed, err)) {
        fprintf(stderr, "%s\n", err.c_str());
        exit(1);
    }
    int viewer = -1, server = -1, viewer_out = -1;
    if (!lport || strcmp(lport, "-1") || !rhp || sscanf(rhp, "fd=%d,%d,%d", &viewer, &server, &viewer_out) < 2) {
        fprintf(stderr, "%s: only the fd=VIEWER,SERVER form is served: %s\n", prog, rhp ? rhp : "");
        exit(1);
    }
    if (parsed.showcert) {
        close(server);
        exit(0);
    }
    // Has to run before the fork, so that whatever it leaves in enc_settings reaches both halves.
    if (parsed.securevnc) securevnc_setup(viewer, server);
    // Taken before the fork, so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        close(viewer);
        close(server);
        exit(1);
    }
    if (viewer_out < 0) viewer_out = viewer;
    const bool plain = parsed.cipher.empty();
    if (pid == 0) {
        // The server knows only the first half: when it stops that one,
        // this one ends too, and the viewer sees its connection close.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. One that died earlier shows
        // up as a changed parent pid, and the child leaves at once.
        if (getppid() != parent) _exit(0);
        partner_pid = parent;
        // Each half drops the viewer descriptor it does not use, so that it does not hold that end
        // open after the other half has closed it.
        if (viewer_out != viewer) close(viewer_out);
        if (plain) enc_raw_xfer(viewer, server);
        else enc_xfer(viewer, server, 1);
    } else {
        partner_pid = pid;
        if (viewer_out != viewer) close(viewer);
        if (plain) enc_raw_xfer(server, viewer_out);
        else enc_xfer(server, viewer_out, 0);
    }
}
