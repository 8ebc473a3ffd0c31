// The SecureVNC key exchange in front of the cipher relay.
#include "securevnc.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "enc.h"
#include "options.h"
#include "sslhelper.h"
#include "tamrel_defs.h"
#include "util.h"

namespace {

const char *const me = "securevnc_setup";

// The peer has the helper's negotiation limit (disarmed by then) for each
// stage of the exchange, the user this long to answer.
constexpr int kDialogSecs = 120;

// Whether fd turns readable before until (a dnow() time).
bool readable_until(int fd, double until) {
    // The time left is worked out afresh on each pass, so a signal that interrupts poll does not
    // push the deadline back. A deadline 1.5 s ahead gives poll 1500 ms; less than 1 ms left
    // truncates to 0 and counts as expired, even if data are waiting.
    for (;;) {
        const int left = (int)((until - dnow()) * 1000);
        if (left <= 0) return false;
        struct pollfd pf = {fd, POLLIN, 0};
        int r = poll(&pf, 1, left);
        if (r < 0 && errno == EINTR) continue;
        // A hangup or error on fd also makes poll return a positive count. True therefore means
        // that a read will not wait, not that bytes are there, and callers still have to handle a
        // read of 0.
        return r > 0;
    }
}

// enc_read_full with a deadline.
bool read_full_until(int fd, unsigned char *buf, size_t n, size_t &got, double until) {
    // got is kept current while reading, so after a false return it holds the number of bytes that
    // did arrive; securevnc_setup prints it in its failure message.
    got = 0;
    while (got < n) {
        // The deadline covers the whole buffer, not a single read: a peer that sends one byte at a
        // time gets no extra time.
        if (!readable_until(fd, until)) return false;
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

// The deleters below let unique_ptr release OpenSSL handles on normal returns. Paths that leave
// through fail or sslexit end the process without running the destructors of locals.
struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
// EVP_CIPHER_fetch hands back a reference the caller owns, so a fetched cipher needs this release,
// unlike the built-in object that EVP_sha1 returns.
struct CipherFree {
    void operator()(EVP_CIPHER *p) const { EVP_CIPHER_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends the whole process rather than returning an error, so code after a failed check can rely on
// the check having held. The attribute on the declaration makes the compiler match arguments to
// the format.
void fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

bool ends_with(const std::string &s, const std::string &tail) {
    // The size test has to come first: with a tail longer than s the unsigned subtraction would
    // wrap to a huge position and compare would throw.
    return s.size() >= tail.size() && !s.compare(s.size() - tail.size(), tail.size(), tail);
}

std::string md5_hex(const unsigned char *data, size_t len) {
    std::vector<unsigned char> d = enc_digest("MD5", data, len);
    std::string out;
    // Two hex digits and the terminating zero. The 02 width keeps leading zeros, so byte 0x0a
    // gives "0a" and a 16-byte digest gives 32 digits.
    char h[3];
    for (unsigned char c : d) {
        snprintf(h, sizeof h, "%02x", c);
        out += h;
    }
    return out;
}

// A whole file of at most max bytes; false with errno set (EFBIG when larger).
bool read_file(const std::string &path, std::vector<unsigned char> &out, size_t max) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    unsigned char buf[4096];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // close may change errno, so the read error is put back for the caller's message.
            int e = errno;
            close(fd);
            errno = e;
            return false;
        }
        if (r == 0) break;
        out.insert(out.end(), buf, buf + r);
        // The limit is tested after the append, so on EFBIG out still holds what was read, up to
        // one buffer more than max. check_key_store relies on this to report an oversized store as
        // a mismatch.
        if (out.size() > max) {
            close(fd);
            errno = EFBIG;
            return false;
        }
    }
    close(fd);
    return true;
}

// A Tcl script. The sum and the path arrive as argv words instead of being pasted into the script
// text, so their characters are not parsed as Tcl. The raw string leaves \n and the line-ending
// backslashes for Tcl to interpret. No is the preselected button.
const char *const trust_dialog = R"(wm withdraw .
lassign $argv sum path
set ans [tk_messageBox -type yesno -icon question -default no \
    -title "Save and Trust UltraVNC RSA Key?" \
    -message "Save and Trust UltraVNC RSA Key?\n\nThe server's RSA key has the MD5 sum:\n\n$sum\n\nSave it in\n\n$path\n\nand trust this server from now on?"]
puts $ans
exit 0
)";

// Asks the user through wish (or WISH) whether to trust the key; true on "yes".
bool ask_trust(const std::string &sum, const std::string &path) {
    const char *wish = getenv("WISH");
    if (!wish || !*wish) wish = "wish";
    int script = memfd_create("securevnc-dialog", 0);  // inherited by wish
    int out[2];
    if (script < 0 || write(script, trust_dialog, strlen(trust_dialog)) < 0 || pipe2(out, O_CLOEXEC) != 0) {
        fprintf(stderr, "%s: cannot start the dialog: %s\n", me, strerror(errno));
        if (script >= 0) close(script);
        return false;
    }
    const std::string shown = securevnc_shown_path(path);
    // the dialog belongs on the display being served when none is set
    std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    // The DISPLAY variable wins, then the name of the display already open, then the configured
    // name. If all are empty, the child's environment is left as it is.
    if (display.empty() && dpy) display = DisplayString(dpy);
    if (display.empty() && use_dpy) display = use_dpy;
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // this process may run with its standard streams closed: move both
        // descriptors clear of them first
        int s = fcntl(script, F_DUPFD, 3), o = fcntl(out[1], F_DUPFD, 3);
        int null_fd = open("/dev/null", O_RDONLY);
        // If standard input was closed, open already returned 0 and nothing needs moving. This has
        // to follow the duplication above, since descriptor 0 could have been the script or the
        // pipe.
        if (null_fd >= 0 && null_fd != 0) dup2(null_fd, 0);
        dup2(o, 1);
        if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
        // Opening the /proc path makes a new open file that starts at offset 0, whereas the
        // inherited descriptor stands at the end of the script just written. F_DUPFD leaves
        // close-on-exec off, so s is still open after the exec.
        const std::string script_path = "/proc/self/fd/" + std::to_string(s);
        const char *argv[] = {wish, script_path.c_str(), sum.c_str(), shown.c_str(), nullptr};
        execvp(wish, (char *const *)argv);
        fprintf(stderr, "%s: cannot run %s: %s\n", me, wish, strerror(errno));
        // _exit skips the exit handlers and stdio buffers copied from the parent. The parent then
        // sees the pipe close with no answer, which means no.
        _exit(127);
    }
    // The parent's copy of the write end must go, or the read loop would not see end of file when
    // the dialog exits.
    close(out[1]);
    close(script);
    std::string answer;
    char buf[256];
    const double until = dnow() + kDialogSecs;
    for (;;) {
        if (pid > 0 && !readable_until(out[0], until)) {
            // No answer in time counts as no.
            fprintf(stderr, "%s: no answer from the dialog in %d seconds.\n", me, kDialogSecs);
            kill(pid, SIGTERM);
            answer.clear();
            break;
        }
        // After a failed fork r is 0, so the loop ends at once and the pipe is closed before the
        // error is reported below.
        ssize_t r = pid > 0 ? read(out[0], buf, sizeof buf) : 0;
        if (r < 0 && errno == EINTR) continue;
        // The size test bounds how much output is collected from a program that keeps writing.
        if (r <= 0 || answer.size() > 4096) break;
        answer.append(buf, (size_t)r);
    }
    // Closed before waiting, so a child still writing gets a broken pipe instead of blocking on a
    // full one while this process waits for it.
    close(out[0]);
    if (pid < 0) {
        fprintf(stderr, "%s: cannot start the dialog: %s\n", me, strerror(errno));
        return false;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    size_t b = answer.find_first_not_of(" \t\r\n");
    // Leading white space is skipped and three characters are compared, so "yes\n" is accepted,
    // while "no\n" and an empty answer are not.
    return b != std::string::npos && !answer.compare(b, 3, "yes");
}

// The key store: verified against, or saved after the user agreed. True
// when the received key matched a stored one.
bool check_key_store(const std::string &store, const unsigned char *rsabuf, const std::string &sum) {
    std::vector<unsigned char> kept;
    struct stat sb;
    // One dialog at a time: the others wait for its answer, and find the
    // key saved once the user agreed.
    std::string dir = store.substr(0, store.rfind('/') == std::string::npos ? 0 : store.rfind('/'));
    // The lock is taken on the directory because the store itself may not exist yet. "certs/a.rsa"
    // locks "certs"; a bare "a.rsa" locks ".". If the directory cannot be opened, lock is negative
    // and the code goes on without locking.
    int lock = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Longer than a single dialog may last, so a waiting process outlives the one in front of it.
    // A holder that exits through fail drops its lock with its descriptors.
    const double until = dnow() + kDialogSecs + ssl_init_timeout();
    while (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (dnow() > until) fail("%s: another trust dialog is still open.\n", me);
        usleep(100 * 1000);
    }
    // The test comes after the lock is held: a process that waited sees the file its predecessor
    // saved and goes on to compare keys instead of asking again. Errors other than ENOENT fall
    // through to read_file, which reports them.
    if (stat(store.c_str(), &sb) != 0 && errno == ENOENT) {
        if (!ask_trust(sum, store)) fail("%s: User cancelled the save and hence the connection.\n", me);
        // O_EXCL refuses to replace a file that appeared since the stat, and mode 0600 keeps the
        // new one to its owner.
        int fd = open(store.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || !enc_write_full(fd, rsabuf, kSecureVncKeyLen) || close(fd) != 0)
            fail("%s: could not save the server rsa key in '%s': %s\n", me, store.c_str(), strerror(errno));
        fprintf(stderr, "%s: saved the server rsa key in:\n%s: %s\n", me, me, store.c_str());
        if (lock >= 0) close(lock);
        // A key saved just now was accepted by the user but not compared with an earlier copy, so
        // it does not count as verified. The caller uses this to choose whether to warn after
        // signing.
        return false;
    }
    if (lock >= 0) close(lock);
    // EFBIG is let through on purpose: the oversized content cannot have the expected length, so
    // it ends in the mismatch report below.
    if (!read_file(store, kept, 64 * 1024) && errno != EFBIG)
        fail("%s: cannot read the key store '%s': %s\n", me, store.c_str(), strerror(errno));
    if (kept.size() == kSecureVncKeyLen && !memcmp(kept.data(), rsabuf, kSecureVncKeyLen)) {
        fprintf(stderr, "%s: VERIFY SUCCESS: server rsa key matches the contents of:\n%s: %s\n", me, me,
                store.c_str());
        return true;
    }
    fprintf(stderr, "%s: server rsa key MD5 sum:    %s\n", me, sum.c_str());
    fprintf(stderr, "%s: key store (%zu bytes) MD5 sum: %s\n", me, kept.size(), md5_hex(kept.data(), kept.size()).c_str());
    fprintf(stderr, "%s: VERIFY_ERROR: SERVER RSA KEY DID NOT MATCH:\n%s: %s\n", me, me, store.c_str());
    exit(1);
}

// The client's private RSA key (DER), checked.
Pkey read_client_key(const std::string &path) {
    std::vector<unsigned char> der;
    Pkey key;
    if (read_file(path, der, 64 * 1024)) {
        // d2i_AutoPrivateKey advances the pointer it is given, so it gets a separate one. If the
        // file could not be read, key stays null and shares the error message with a bad or
        // non-RSA key.
        const unsigned char *p = der.data();
        key.reset(d2i_AutoPrivateKey(nullptr, &p, (long)der.size()));
    }
    bool ok = key && EVP_PKEY_is_a(key.get(), "RSA");
    if (ok) {
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        ok = ctx && EVP_PKEY_private_check(ctx.get()) == 1;
    }
    if (!ok) fail("%s: problem reading rsa key from '%s'\n", me, path.c_str());
    return key;
}

// RC4 under key over n bytes of data, in place.
void rc4_in_place(const unsigned char *key, unsigned char *data, int n) {
    std::unique_ptr<EVP_CIPHER, CipherFree> rc4(EVP_CIPHER_fetch(nullptr, "RC4", nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!rc4 || !ctx || EVP_CipherInit_ex(ctx.get(), rc4.get(), nullptr, key, nullptr, 0) != 1)
        sslexit("securevnc_setup: EVP_CipherInit_ex(init_ctx) failed");
    int outl = 0;
    if (EVP_CipherUpdate(ctx.get(), data, &outl, data, n) != 1)
        sslexit("securevnc_setup: EVP_CipherUpdate(init_ctx) failed");
}

}  // namespace

void sslexit(const char *msg) {
    // ERR_get_error removes and returns the oldest queued error. The null buffer makes
    // ERR_error_string use its static one, which is good enough here because the process ends.
    fprintf(stderr, "%s: %s\n", msg, ERR_error_string(ERR_get_error(), nullptr));
    exit(1);
}

std::string rsa_md5_sum(const unsigned char *rsabuf) { return md5_hex(rsabuf, kSecureVncKeyLen); }

// The ending decides the case. "me_ClientAuth.pkey" is a client key with no store;
// "me_ClientAuth.pkey.rsa" is a store whose client key is the same name less the 4 characters of
// ".rsa"; "host.rsa" is a store alone. An empty argument leaves both empty, and the exchange then
// goes on without verification.
SecureVncPaths securevnc_paths(const std::string &arg) {
    SecureVncPaths p;
    if (ends_with(arg, "ClientAuth.pkey")) {
        p.client_key = arg;
    } else if (ends_with(arg, "ClientAuth.pkey.rsa")) {
        p.store = arg;
        p.client_key = arg.substr(0, arg.size() - 4);
    } else {
        p.store = arg;
    }
    return p;
}

// For display only: the file is opened under its unfiltered name. "/tmp/a[b]$c" is shown as
// "/tmp/abc".
std::string securevnc_shown_path(const std::string &path) {
    std::string out;
    for (char c : path)
        if (!strchr("[](){}`'\"$&*|<>", c)) out += c;
    return out;
}

// The order follows the wire: read the public key, check it, read 4 flag bytes, read and decrypt
// the first data, send the session key, then pass the first data on. The key store is settled
// before the flags are read, so a rejected key ends the process before anything is sent to the
// peer.
void securevnc_setup(int conn1, int conn2) {
    EncSettings &s = enc_settings;
    const int peer = s.rev ? conn1 : conn2, other = s.rev ? conn2 : conn1;
    const SecureVncPaths paths = securevnc_paths(s.keystore);
    enc_load_providers();

    unsigned char rsabuf[kSecureVncKeyLen];
    size_t got = 0;
    if (!read_full_until(peer, rsabuf, sizeof rsabuf, got, dnow() + ssl_init_timeout()))
        fail("%s: fail read rsabuf: n=%d len=%d\n", me, (int)got, (int)sizeof rsabuf);
    const std::string sum = rsa_md5_sum(rsabuf);
    fprintf(stderr, "%s: RSA key has MD5 sum: %s\n", me, sum.c_str());

    bool verified = false;
    if (!paths.store.empty()) {
        verified = check_key_store(paths.store, rsabuf, sum);
    } else {
        fprintf(stderr, "%s: ** WARNING: ULTRAVNC SERVER RSA KEY NOT VERIFIED.   **\n", me);
        fprintf(stderr, "%s: ** WARNING: A MAN-IN-THE-MIDDLE ATTACK IS POSSIBLE. **\n", me);
    }

    unsigned char flags[4];
    // A new deadline, started after the key check because the user may have spent up to two
    // minutes in the dialog. The flags and the initial data share it.
    const double until = dnow() + ssl_init_timeout();
    for (int i = 0; i < 4; i++)
        if (!read_full_until(peer, flags + i, 1, got, until)) fail("%s: fail read server_flags: n=%d\n", me, i);
    uint32_t shown;
    // Copied in host byte order for the log alone; the tests below look at single bytes. On a
    // little-endian machine the bytes 01 00 00 10 print as 0x10000001 and mean AES with a client
    // signature.
    memcpy(&shown, flags, sizeof shown);
    fprintf(stderr, "%s: server_flags: 0x%08x\n", me, (unsigned)shown);
    const bool aes = flags[0] & 0x01, signature = flags[3] & 0x10;
    // For AES the cipher already in the settings is left alone; a cleared bit overrides it with
    // RC4.
    if (!aes) {
        s.cipher = "RC4";
        s.securevnc_rc4 = true;
    }
    fprintf(stderr, "%s: the server chose %s%s\n", me, aes ? "AES" : "RC4",
            signature ? " and requires a client signature" : "");
    Pkey client_key;
    if (signature) {
        // Checked before the reply is built, so a missing or unreadable client key stops the
        // exchange before a session key goes out.
        if (paths.client_key.empty()) {
            fail("%s: However, NO *ClientAuth.pkey keyfile was supplied on our\n"
                 "%s: command line (-enc securevnc:.../ClientAuth.pkey), exiting.\n", me, me);
        }
        client_key = read_client_key(paths.client_key);
    }

    // The peer's first data come under RC4 with a key from its public key.
    unsigned char init_key[16];
    if (!enc_bytes_to_key("SHA1", nullptr, 0, rsabuf, sizeof rsabuf, init_key, sizeof init_key, nullptr, 0))
        sslexit("securevnc_setup: SHA1 digest not available");
    // The decoder moves the pointer it is given, and an array cannot be moved, hence p.
    const unsigned char *p = rsabuf;
    Pkey server_key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, (long)sizeof rsabuf));
    if (!server_key) sslexit("securevnc_setup: failed to create rsa");
    std::vector<unsigned char> initial(8192);
    ssize_t n;
    do {
        // A timeout is turned into 0 and so is reported in the same way as a closed connection.
        n = readable_until(peer, until) ? read(peer, initial.data(), initial.size()) : 0;
    } while (n < 0 && errno == EINTR);
    if (n <= 0) fail("%s: fail read initial data: n=%d\n", me, (int)n);
    initial.resize((size_t)n);
    rc4_in_place(init_key, initial.data(), (int)n);
    const std::string first = escape_log_text((const char *)initial.data(), std::min(initial.size(), (size_t)12));
    fprintf(stderr, "%s: initial data: %s\n", me, first.c_str());

    // A fresh session key, sent encrypted with the peer's public key.
    std::vector<unsigned char> keydata(1024);
    // These bytes are key material, not the key itself: the peer gets the 16-byte key derived from
    // them, while the relay gets the bytes and repeats the derivation.
    if (RAND_bytes(keydata.data(), (int)keydata.size()) != 1) sslexit("securevnc_setup: RAND_bytes failed");
    unsigned char session[16];
    if (!enc_bytes_to_key("SHA1", nullptr, 0, keydata.data(), keydata.size(), session, sizeof session, nullptr, 0))
        sslexit("securevnc_setup: SHA1 digest not available");
    PkeyCtx ectx(EVP_PKEY_CTX_new_from_pkey(nullptr, server_key.get(), nullptr));
    // The call with a null output asks for the size needed, and the second call updates elen to
    // the size used. For a 2048-bit key that is 256 bytes.
    size_t elen = 0;
    if (!ectx || EVP_PKEY_encrypt_init(ectx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ectx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ectx.get(), nullptr, &elen, session, sizeof session) != 1)
        sslexit("securevnc_setup: RSA_public_encrypt() failed");
    std::vector<unsigned char> reply(elen);
    if (EVP_PKEY_encrypt(ectx.get(), reply.data(), &elen, session, sizeof session) != 1)
        sslexit("securevnc_setup: RSA_public_encrypt() failed");
    reply.resize(elen);
    // Answers the two choices in the positions where the peer sent them, with other bits zero.
    // With 2048-bit keys the reply is 256 + 4 = 260 bytes, or 516 with a signature.
    const unsigned char tail[4] = {(unsigned char)(aes ? 1 : 0), 0, 0, (unsigned char)(signature ? 0x10 : 0)};
    reply.insert(reply.end(), tail, tail + 4);
    if (signature) {
        unsigned char digest[20];
        // EVP_PKEY_sign takes a finished digest rather than the message. The 20 bytes are SHA-1's
        // output size and must agree with the digest set on sctx.
        EVP_Digest(session, sizeof session, digest, nullptr, EVP_sha1(), nullptr);
        PkeyCtx sctx(EVP_PKEY_CTX_new_from_pkey(nullptr, client_key.get(), nullptr));
        size_t slen = 0;
        if (!sctx || EVP_PKEY_sign_init(sctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(sctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(sctx.get(), EVP_sha1()) != 1 ||
            EVP_PKEY_sign(sctx.get(), nullptr, &slen, digest, sizeof digest) != 1)
            sslexit("securevnc_setup: RSA_sign() failed");
        std::vector<unsigned char> sig(slen);
        if (EVP_PKEY_sign(sctx.get(), sig.data(), &slen, digest, sizeof digest) != 1)
            sslexit("securevnc_setup: RSA_sign() failed");
        reply.insert(reply.end(), sig.begin(), sig.begin() + (long)slen);
        if (!verified) {
            fprintf(stderr, "%s: WARNING: the client signature proves who we are to the server,\n", me);
            fprintf(stderr, "%s: WARNING: but the server's rsa key was not verified against a key\n", me);
            fprintf(stderr, "%s: WARNING: store: this first version of the protocol remains open\n", me);
            fprintf(stderr, "%s: WARNING: to a man-in-the-middle attack.\n", me);
        }
    }
    // From here the reply holds the session key in encrypted form only, and this copy has no
    // further use.
    OPENSSL_cleanse(session, sizeof session);
    if (!enc_write_full(peer, reply.data(), reply.size())) fail("%s: fail write session key: %s\n", me, strerror(errno));

    // The relay derives the same session key from the key data.
    s.key = keydata;
    s.pw_key = s.no_digest = false;
    s.digest = "SHA1";
    OPENSSL_cleanse(keydata.data(), keydata.size());
    fprintf(stderr, "%s: done.\n", me);
    // The decrypted data are held back until the peer has its key, so the other side sees nothing
    // of an exchange that failed earlier.
    if (!enc_write_full(other, initial.data(), initial.size())) fail("%s: fail write initial data: %s\n", me, strerror(errno));
}
