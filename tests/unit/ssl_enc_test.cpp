// The -enc cipher relay's pure parts: the cipher-ciph grammar, key sources
// and the key derivation.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "enc.h"

namespace {

// Checks a cipher relay's digests, key derivation and option parsing by direct calls, without
// opening a connection. Digests are compared with fixed vectors and derived keys with what the
// openssl command prints, both as the lower-case hex made here. The parser tests hand enc_parse a
// cipher string and a key source, which is either "pw=" text or a file, and read the EncSettings
// it fills or the error text it leaves. One settings object serves several parses in a row, so
// values from an earlier parse must not survive into the next.
std::string hex(const std::vector<unsigned char> &v) {
    std::string s;
    char b[3];
    for (unsigned char c : v) {
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

// A scratch key file removed with the object.
struct KeyFile {
    // The destructor unlinks whatever this names, so a test that renames the file must store the
    // new name here.
    std::string path;
    explicit KeyFile(const std::string &data) {
        // mkstemp writes the final name over the X's, so this has to be a writable array.
        char t[] = "/tmp/tamrel-enckey.XXXXXX";
        int fd = mkstemp(t);
        path = t;
        if (fd >= 0) {
            if (write(fd, data.data(), data.size()) != (ssize_t)data.size()) path.clear();
            close(fd);
        }
    }
    ~KeyFile() { unlink(path.c_str()); }
};

}  // namespace

TEST(EncDigest, ShaZeroMatchesTheStandardTestVector) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    // SHA-0 differs from SHA-1 by one rotation in the message schedule, so a fallback to SHA-1
    // would give another digest here.
    EXPECT_EQ(hex(enc_digest("SHA0", abc, 3)), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
    // two blocks: the 56-byte message of the standard's second vector
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // Padding adds at least one byte and an 8-byte length: 56 + 1 + 8 = 65, one more than a
    // 64-byte block holds.
    EXPECT_EQ(hex(enc_digest("SHA0", (const unsigned char *)two.data(), two.size())),
              "d2516ee1acfa5baf33dfc1c471e438449ef134c8");
}

TEST(EncDigest, KeyDerivationMatchesOpensslEnc) {
    // openssl enc derives key and IV with EVP_BytesToKey, one iteration
    struct Case {
        const char *cipher, *digest;
    } cases[] = {{"aes-128-ofb", "MD5"}, {"aes-256-cfb", "SHA1"}, {"bf-cfb", "RIPEMD160"}, {"des-ede3-cfb", "MD5"}};
    const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case &c : cases) {
        // -P prints the salt, key and IV and exits without encrypting. The -S value is the same
        // eight bytes as the salt array, and the legacy provider is needed for Blowfish.
        std::string cmd = std::string("openssl enc -") + c.cipher + " -provider legacy -provider default -md " +
                          c.digest + " -S 0102030405060708 -pass pass:s3cret -P 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[512];
        std::string out;
        while (fgets(line, sizeof line, p)) out += line;
        pclose(p);
        const EVP_CIPHER *ev = EVP_get_cipherbyname(c.cipher);
        // The lookup can return null for bf-cfb, whose sizes are then given by hand: a 16-byte key
        // and an 8-byte IV. The buffer sizes tell enc_bytes_to_key how much to derive.
        int kl = ev ? EVP_CIPHER_get_key_length(ev) : (std::string(c.cipher) == "bf-cfb" ? 16 : 0);
        int il = ev ? EVP_CIPHER_get_iv_length(ev) : 8;
        std::vector<unsigned char> key((size_t)kl), iv((size_t)il);
        ASSERT_TRUE(enc_bytes_to_key(c.digest, salt, 8, (const unsigned char *)"s3cret", 6, key.data(), key.size(),
                                     iv.data(), iv.size()));
        // openssl prints upper-case hex after these exact labels. The newline added in the search
        // makes sure the whole value matched and not just its beginning.
        std::string want_key = "key=", want_iv = "iv =";
        for (char ch : hex(key)) want_key += (char)toupper(ch);
        for (char ch : hex(iv)) want_iv += (char)toupper(ch);
        EXPECT_NE(out.find(want_key + "\n"), std::string::npos) << c.cipher << "\n" << out << want_key;
        EXPECT_NE(out.find(want_iv + "\n"), std::string::npos) << c.cipher << "\n" << out << want_iv;
    }
}

TEST(EncDigest, AKeyWithoutItsDigestIsRefusedNotZeros) {
    // Two different fill values show that a refusal leaves both buffers as they were.
    std::vector<unsigned char> key(16, 0xaa), iv(16, 0xbb);
    EXPECT_FALSE(enc_bytes_to_key("NO-SUCH-DIGEST", nullptr, 0, (const unsigned char *)"s3cret", 6, key.data(),
                                  key.size(), iv.data(), iv.size()));
    EXPECT_EQ(key, std::vector<unsigned char>(16, 0xaa));
    EXPECT_EQ(iv, std::vector<unsigned char>(16, 0xbb));
}

TEST(EncParse, CipherStringGrammar) {
    // The string reads as optional noultra: and rev:, the cipher, then @digest+salt,iv.
    // "noultra:rev:aes256@ripe+4" sets both flags, AES-256-CFB and RIPEMD160, a salt of 4, and
    // keeps the default IV of 16. Without these parts the digest is MD5 and both sizes are 16,
    // except that securevnc brings SHA1. "@-1" means no digest and no salt.
    struct Case {
        const char *ciph;
        const char *cipher, *digest;
        int salt, iv;
        bool noultra, rev, no_digest;
    } cases[] = {
        {"aesv2", "AES-128-OFB", "MD5", 16, 16, false, false, false},
        {"aes-ofb", "AES-128-OFB", "MD5", 16, 16, false, false, false},
        {"aes-cfb@sha1+8,16", "AES-128-CFB", "SHA1", 8, 16, false, false, false},
        {"noultra:rev:aes256@ripe+4", "AES-256-CFB", "RIPEMD160", 4, 16, true, true, false},
        {"rev:blowfish@ripemd160+0,8", "BF-CFB", "RIPEMD160", 0, 8, false, true, false},
        {"3des@sha+", "DES-EDE3-CFB", "SHA0", 16, 16, false, false, false},
        {"arc4@-1", "RC4", "MD5", 0, 16, false, false, true},
        {"MSRC4", "RC4", "MD5", 16, 16, false, false, false},
        {"msrc4_sc", "RC4", "MD5", 16, 16, false, false, false},
        {"securevnc", "AES-128-OFB", "SHA1", 16, 16, false, false, false},
        {"none", "", "MD5", 16, 16, false, false, false},
        {"relay", "", "MD5", 16, 16, false, false, false},
    };
    for (const Case &c : cases) {
        EncSettings s;
        std::string err;
        ASSERT_TRUE(enc_parse(c.ciph, "pw=k3y", s, err)) << c.ciph << ": " << err;
        EXPECT_EQ(s.cipher, c.cipher) << c.ciph;
        EXPECT_EQ(s.digest, c.digest) << c.ciph;
        EXPECT_EQ(s.salt_len, c.salt) << c.ciph;
        EXPECT_EQ(s.iv_len, c.iv) << c.ciph;
        EXPECT_EQ(s.noultra, c.noultra) << c.ciph;
        EXPECT_EQ(s.rev, c.rev) << c.ciph;
        EXPECT_EQ(s.no_digest, c.no_digest) << c.ciph;
    }
    EncSettings s;
    std::string err;
    ASSERT_TRUE(enc_parse("msrc4_sc", "pw=x", s, err));
    // The table cannot tell msrc4_sc from msrc4, since both give RC4 with equal sizes; these two
    // flags do.
    EXPECT_TRUE(s.single_click && s.msrc4);
    KeyFile k("k3y");
    const std::string named = k.path + ".aes256.key";
    ASSERT_EQ(rename(k.path.c_str(), named.c_str()), 0);
    k.path = named;
    // The cipher "." is taken from the key file's name, here the "aes256" before ".key".
    ASSERT_TRUE(enc_parse(".", named.c_str(), s, err)) << err;
    EXPECT_EQ(s.name, "aes256");

    // A bare number after '@' is read as the salt size. 17 is one above the 16 accepted earlier,
    // and -2 is refused although -1 has a meaning.
    struct Bad {
        const char *ciph, *key, *message;
    } bad[] = {
        {"aesv2@17", "pw=k", "enc_helper: invalid salt size: 17"},
        {"aesv2@-2", "pw=k", "enc_helper: invalid salt size: -2"},
        {"aesv2@8,17", "pw=k", "enc_helper: invalid IV size: 17"},
        {"twofish", "pw=k", "cannot figure out cipher, supply 'msrc4', 'arc4', or 'aesv2' ..."},
        {".", "/keys/plain.txt", "cannot figure out cipher"},
        {"aesv2", "/no/such/key/file", "/no/such/key/file: No such file or directory"},
    };
    for (const Bad &b : bad) {
        // Cleared so that a message from the previous row cannot satisfy this one.
        err.clear();
        EXPECT_FALSE(enc_parse(b.ciph, b.key, s, err)) << b.ciph;
        EXPECT_NE(err.find(b.message), std::string::npos) << b.ciph << ": " << err;
    }
}

TEST(EncParse, KeySources) {
    EncSettings s;
    std::string err;
    const std::string long_pw(150, 'p');
    ASSERT_TRUE(enc_parse("aesv2", ("pw=" + long_pw).c_str(), s, err));
    // A password key is cut to 102 bytes, without an error.
    EXPECT_EQ(s.key.size(), 102u);
    EXPECT_TRUE(s.pw_key);

    // The two files sit on either side of the limit: 1024 bytes are accepted and 1025 refused.
    KeyFile ok(std::string(1024, 'k')), big(std::string(1025, 'k'));
    ASSERT_TRUE(enc_parse("aesv2", ok.path.c_str(), s, err)) << err;
    EXPECT_EQ(s.key.size(), 1024u);
    // The same object held a password key before, so the parse must clear the flag.
    EXPECT_FALSE(s.pw_key);
    EXPECT_FALSE(enc_parse("aesv2", big.path.c_str(), s, err));
    EXPECT_EQ(err, "enc_helper: key file too big.");

    // an RC4 .key file: 23-byte header, then the key backwards
    struct Rc4 {
        // Each tag is seven characters, hence the leading space in the shorter ones; with 16
        // blanks that makes the 23-byte header. n is the key length in bytes, as 56 / 8 = 7.
        const char *tag;
        size_t n;
    } rc4[] = {{"128 bit", 16}, {" 56 bit", 7}, {" 40 bit", 5}};
    for (const Rc4 &r : rc4) {
        std::string data = std::string(r.tag) + std::string(16, ' ');
        for (size_t i = 0; i < r.n; i++) data += (char)('a' + i);
        KeyFile f(data);
        ASSERT_TRUE(enc_parse("msrc4", f.path.c_str(), s, err)) << err;
        std::string want;
        // For n = 5 the file holds "abcde" and the key must be "edcba". Counting down to 1 keeps
        // the unsigned index from wrapping below zero.
        for (size_t i = r.n; i > 0; i--) want += (char)('a' + i - 1);
        EXPECT_EQ(std::string(s.key.begin(), s.key.end()), want) << r.tag;
        // One byte short of the length its tag announces, the file is refused.
        KeyFile cut(data.substr(0, data.size() - 1));
        EXPECT_FALSE(enc_parse("msrc4", cut.path.c_str(), s, err)) << r.tag;
    }
}
