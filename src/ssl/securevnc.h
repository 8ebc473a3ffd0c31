#ifndef TAMREL_SSL_SECUREVNC_H
#define TAMREL_SSL_SECUREVNC_H
// The SecureVNC key exchange of "-enc securevnc": the peer's RSA key is
// checked against a key store (the user is asked to trust a new one), a
// random session key goes back encrypted with it, signed with a client key
// when the peer asks; the cipher relay then runs under that key.

#include <stddef.h>

#include <string>

// The length of the peer's RSA public key (PKCS #1 DER of a 2048-bit key).
constexpr size_t kSecureVncKeyLen = 270;

// MD5 of a kSecureVncKeyLen-byte public key, as 32 lower-case hex digits.
std::string rsa_md5_sum(const unsigned char *rsabuf);
// The exchange on the descriptor facing the peer (conn1, the viewer's, with
// "rev:"; else conn2); its first data, decrypted, go to the other one. Sets
// enc_settings's key and cipher for the relay; ends the process with status 1
// on any failure.
void securevnc_setup(int conn1, int conn2);
// Prints "msg: OpenSSL's latest error" and ends with status 1.
[[noreturn]] void sslexit(const char *msg);

// What the key-store argument names: the key store and the client key
// ("" where it names none).
struct SecureVncPaths {
    std::string store, client_key;
};
SecureVncPaths securevnc_paths(const std::string &arg);
// The path as the trust dialog shows it: the characters a Tcl or shell
// reader would take as syntax left out.
std::string securevnc_shown_path(const std::string &path);

#endif
