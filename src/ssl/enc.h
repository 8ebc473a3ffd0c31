#ifndef TAMREL_SSL_ENC_H
#define TAMREL_SSL_ENC_H
// The -enc cipher relay: each direction of a connection goes through a
// symmetric stream cipher whose sender starts with a random salt and IV in
// clear.

#include <stddef.h>

#include <string>
#include <vector>

// The parsed cipher string [noultra:][rev:]name[@[digest+]salt[,iv]]
// and its key.
struct EncSettings {
    std::string cipher;  // OpenSSL cipher name, "" for the plain relay
    std::string name;    // the -enc name as chosen ("aesv2", "msrc4", "none" ...)
    std::string digest = "MD5";  // MD5, SHA0, SHA1, RIPEMD160
    bool noultra = false, rev = false, single_click = false, msrc4 = false;
    bool no_digest = false, pw_key = false, showcert = false, securevnc = false;
    int salt_len = 16, iv_len = 16;
    std::vector<unsigned char> key;
    // SecureVNC: the server key store (and client key) path, "" for none;
    // set when the server chose RC4 over AES
    std::string keystore;
    bool securevnc_rc4 = false;
};

// This connection's relay, set up by enc_do (and by the SecureVNC exchange).
extern EncSettings enc_settings;

// Parses ciph and loads the key from keysrc; false with *err set on bad input.
bool enc_parse(const char *ciph, const char *keysrc, EncSettings &out, std::string &err);

// Digest by name (see EncSettings::digest) of data; SHA0 is our own.
std::vector<unsigned char> enc_digest(const std::string &name, const unsigned char *data, size_t len);
// OpenSSL's EVP_BytesToKey with one iteration and any of the digests above;
// salt is used up to 8 bytes, none when salt_len is 0.  False when the
// digest cannot be had (key and iv are then left alone).
bool enc_bytes_to_key(const std::string &digest, const unsigned char *salt, size_t salt_len,
                      const unsigned char *data, size_t len, unsigned char *key, size_t key_len,
                      unsigned char *iv, size_t iv_len);

// OpenSSL's legacy (RC4, Blowfish) and default providers, loaded once.
void enc_load_providers(void);
// Reads exactly n bytes (got: how many came); false at the end of the stream.
bool enc_read_full(int fd, unsigned char *buf, size_t n, size_t &got);
// Writes all n bytes, retrying on EINTR and EAGAIN.
bool enc_write_full(int fd, const unsigned char *buf, size_t n);

// Runs the relay of one connection: rhp "fd=VIEWER,SERVER" with lport "-1".
void enc_do(const char *ciph, const char *keyfile, const char *lport, const char *rhp);
// One direction; encrypt is inverted by "rev:".
void enc_xfer(int sock_fr, int sock_to, int encrypt);
void enc_raw_xfer(int sock_fr, int sock_to);

#endif
