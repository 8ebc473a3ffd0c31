/*
 * Builds the process-wide OpenSSL context that TLS sessions are made from, and settles which
 * certificate, key and verification data go into it. openssl_init drives the work: it seeds the
 * random generator, creates ctx, turns openssl_pem into a real file path (or switches to anonymous
 * Diffie-Hellman), loads the certificate and key, and then loads the revocation and verification
 * data. Certificates are made by running the openssl program in a child process, and the results
 * pass between steps as files. The steps share globals such as ctx, openssl_pem and
 * revocation_store, so their order matters: ctx must exist before a helper configures it, and a
 * temporary PEM may be deleted only once it has been loaded. During later handshakes OpenSSL calls
 * back into verify_callback, which reads the revocation store filled here.
 */
#include "tlsctx.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <rfb/rfb.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cleanup.h"
#include "connections.h"
#include "options.h"
#include "relay.h"
#include "sslcmds.h"
#include "tamrel_defs.h"
#include "util.h"

// Set by openssl_init and replaced by switch_to_anon_dh. The helpers that configure it use it
// without a null check, so it must be created first.
SSL_CTX *ctx = nullptr;
int ssl_client_mode = 0;
// Stays NULL unless load_crl runs. It is kept apart from the context's own trust store, and
// lookup_crl searches it during verification.
X509_STORE *revocation_store = nullptr;
char *new_dh_params = nullptr;
char *dhret = nullptr;
// This key and the next are freed and made again on each full openssl_init. Both start as NULL,
// which EVP_PKEY_free accepts.
EVP_PKEY *rsa_512 = nullptr;
EVP_PKEY *rsa_1024 = nullptr;

namespace {

// A fixed 2048-bit group with generator 2, made once for this program.
const char *const builtin_dh =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIIBCAKCAQEAxhQCyVWTD1zV6U+/FbGWCMVG2PDe0xle69YsNvoCLs8YDdzlwyl+\n"
    "M/X3w0/oXiyGM/2e9VSFG/Lpa03NDtlZ0eM87qFhNoFzt0Pye6UHVGd5zbbPk/cT\n"
    "uRGGshuKLfK66bDftBQvlGRnk5alSP6OV5zkb71bCG3RRoiAeioIN1JRjWHi8OR6\n"
    "7YxMf1z/WozYYDWP/FwgSLNcC5VBf5u5ed062K4Hzl0R47ob7DyvTHCXnpQPYimh\n"
    "srnNlNFCjiZLE8GI4EqZKH0Kpt28neIUbBOaRpMYd7NyYjONIdX7uzKFxyfpt5VN\n"
    "B55AoQ1R2BsQvx12a3ss48NpZXwfOrQP/wIBAg==\n"
    "-----END DH PARAMETERS-----\n";

// The six %s slots must stay in the same order as the fields array in create_tmp_pem: country,
// locality, unit, organization, common name, email.
const char *const req_template =
    "[ req ]\nprompt = no\ndefault_bits = 2048\nencrypt_key = yes\ndistinguished_name = req_dn\n"
    "x509_extensions = cert_type\n\n[ req_dn ]\ncountryName=%s\nlocalityName=%s\n"
    "organizationalUnitName=%s\norganizationName=%s\ncommonName=%s\nemailAddress=%s\n\n"
    "[ cert_type ]\nnsCertType = server\n";

// pem_cert_blocks matches both markers at the very start of a line, so an indented marker does not
// count.
const char *const CERT_BEGIN = "-----BEGIN CERTIFICATE-----";
const char *const CERT_END = "-----END CERTIFICATE-----";

// Stores a copy of value (NULL clears) in an owned text variable.
void keep_text(char **var, const char *value) {
    // The copy is taken before the old text is freed, so value may point into the very string that
    // *var holds.
    char *copy = value ? strdup(value) : nullptr;
    free(*var);
    *var = copy;
}

// Empty pieces are kept: "CA," gives "CA" and "", and an empty text gives one empty piece. Both
// callers therefore skip empty entries themselves.
std::vector<std::string> split_list(const std::string &text, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    // The test is <= so that a separator at the very end still yields its final empty piece. With
    // "a," pos reaches 2, equal to the size, and one more round runs.
    while (pos <= text.size()) {
        size_t end = text.find(sep, pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

bool file_exists(const std::string &p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0;
}

bool is_dir(const std::string &p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// A file that cannot be opened gives an empty string, just as an empty file does. Callers test for
// empty where the difference from real content matters.
std::string read_file(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs argv in a child with every descriptor but (optionally) standard
// error closed; the exit status, or -1 when it died of a signal.
int run_closed(const std::vector<std::string> &argv, bool keep_stderr) {
    // execv does no PATH search, so argv[0] must be a usable path. A failed fork or waitpid also
    // gives -1, while a program that could not be started shows up as exit status 1.
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The child must not hold on to the viewer's socket or other inherited descriptors. As
        // standard input and output go too, programs run this way have to exchange data through
        // files named in argv.
        for (int fd = 0; fd < 256; fd++) {
            if (keep_stderr && fd == 2) continue;
            close(fd);
        }
        std::vector<char *> args;
        // The pointers borrow the strings in argv, which stay alive until execv replaces the
        // process image.
        for (const std::string &a : argv) args.push_back((char *)a.c_str());
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit is used rather than exit so that the child does not run the parent's exit handlers
        // or flush its copied stdio buffers a second time.
        _exit(1);
    }
    int status = 0;
    // A signal can interrupt the wait before the child is done, so EINTR simply waits again. Other
    // errors end it with -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFSIGNALED(status)) return -1;
    return WEXITSTATUS(status);
}

bool cmds_refused(void) { return no_external_cmds || !cmd_ok("ssl"); }

// Writes the certificate blocks of a PEM text to standard error.
void print_cert_blocks(const std::string &pem) { fprintf(stderr, "%s", pem_cert_blocks(pem).c_str()); }

void ctx_common_settings(void) {
    // Partial writes let SSL_write report progress after part of a large buffer. The moving-buffer
    // mode lets a retry pass the same data from a different address, which OpenSSL otherwise
    // rejects as a bad write retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// Installs a DH group in ctx and returns 1, or 0 on failure. The source is the configured file,
// else the built-in group, else (when fresh parameters are wanted) the cached new_dh_params or a
// newly generated group. All but the configured file go through a temporary file so that one
// loading path serves every case.
int add_anon_dh(void) {
    std::string path;
    bool made = false;
    if (dhparams_file) {
        rfbLog("add_anon_dh: using %s\n", dhparams_file);
        path = dhparams_file;
    } else {
        char tmpl[] = "/tmp/tamrel-dh.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return 0;
        path = tmpl;
        made = true;
        std::string text;
        if (!create_fresh_dhparams) {
            text = builtin_dh;
        } else if (new_dh_params) {
            text = new_dh_params;
        } else {
            // The openssl child writes to the file by name, so this descriptor is closed first.
            // Setting fd to -1 also stops the later write step from touching the generated file.
            close(fd);
            fd = -1;
            char *bin = cmds_refused() ? nullptr : find_openssl_bin();
            if (cmds_refused()) rfbLog("add_anon_dh: cannot run external commands.\n");
            double t0 = dnow();
            // Standard error stays open so the program's messages remain visible. With no program
            // found, or commands refused, rc is -1 and the temporary file is removed below.
            int rc = bin ? run_closed({bin, "dhparam", "-out", path, "1024"}, true) : -1;
            free(bin);
            if (rc != 0) {
                unlink(path.c_str());
                return 0;
            }
            rfbLog("add_anon_dh: created new DH params in %.3f secs\n", dnow() - t0);
            std::string got = read_file(path);
            if (!got.empty()) {
                // Keeping the text lets the next call in this process skip the slow generation.
                // The optional dhret file receives the same text so that it can be used outside
                // this process.
                keep_text(&new_dh_params, got.c_str());
                if (dhret) {
                    FILE *f = fopen(dhret, "w");
                    if (f) {
                        fputs(got.c_str(), f);
                        fclose(f);
                    }
                }
            }
        }
        if (fd >= 0) {
            write_exact(fd, text.data(), (int)text.size());
            close(fd);
        }
    }
    double t0 = dnow();
    FILE *in = fopen(path.c_str(), "r");
    // Removing the name right after opening is fine on Unix: the open stream keeps the data
    // readable, and no later return path has to clean up. A file given by the user is left alone.
    if (made) unlink(path.c_str());
    if (!in) {
        rfbLogPerror("fopen");
        return 0;
    }
    // BIO_CLOSE hands the stream to the BIO, so BIO_free also closes the file. Only when no BIO
    // was made must fclose be called here.
    BIO *bio = BIO_new_fp(in, BIO_CLOSE);
    if (!bio) {
        fclose(in);
        rfbLog("openssl_init: BIO_new_fp() failed.\n");
        return 0;
    }
    EVP_PKEY *dh = PEM_read_bio_Parameters(bio, nullptr);
    BIO_free(bio);
    // The PEM reader accepts parameters of other key types as well, so the type is checked before
    // the key is handed to the context.
    if (!dh || !EVP_PKEY_is_a(dh, "DH")) {
        EVP_PKEY_free(dh);
        rfbLog("openssl_init: PEM_read_bio_DHparams() failed.\n");
        return 0;
    }
    // Read before the handover, because ctx owns the key once the next call succeeds. On failure
    // ownership stays here and the key must be freed.
    const int bits = EVP_PKEY_get_bits(dh);
    if (!SSL_CTX_set0_tmp_dh_pkey(ctx, dh)) {
        EVP_PKEY_free(dh);
        return 0;
    }
    rfbLog("loaded Diffie Hellman %d bits, %.3fs\n", bits, dnow() - t0);
    return 1;
}

EVP_PKEY *make_rsa(int bits, const char *fail) {
    double t0 = dnow();
    EVP_PKEY *k = EVP_RSA_gen((unsigned)bits);
    if (!k) {
        rfbLog("%s\n", fail);
        sslerrexit();
    }
    rfbLog("created %4d bit temporary RSA key: %.3fs\n", bits, dnow() - t0);
    return k;
}

void load_crl(void) {
    struct stat sb;
    if (stat(ssl_crl, &sb) != 0) {
        rfbLog("openssl_init: -sslCRL does not exist %s.\n", ssl_crl);
        rfbLogPerror("stat");
        clean_up_exit(1);
    }
    revocation_store = X509_STORE_new();
    if (!revocation_store) {
        rfbLog("openssl_init: X509_STORE_new failed.\n");
        sslerrexit();
    }
    const bool dir = S_ISDIR(sb.st_mode);
    // A directory is searched on demand through OpenSSL's hashed file names, while a single file
    // is read in full now. The lookup type chosen here must match the loading call below.
    X509_LOOKUP *lk = X509_STORE_add_lookup(revocation_store, dir ? X509_LOOKUP_hash_dir() : X509_LOOKUP_file());
    if (!lk) {
        rfbLog("openssl_init: X509_STORE_add_lookup failed.\n");
        sslerrexit();
    }
    if (dir ? !X509_LOOKUP_add_dir(lk, ssl_crl, X509_FILETYPE_PEM) : !X509_load_crl_file(lk, ssl_crl, X509_FILETYPE_PEM)) {
        rfbLog(dir ? "openssl_init: X509_LOOKUP_add_dir failed.\n" : "openssl_init: X509_LOOKUP_load_file failed.\n");
        sslerrexit();
    }
    rfbLog("loaded CRL file: %s\n", ssl_crl);
}

void load_verify(void) {
    // The result is an owned string that names either what the user gave or a bundle put together
    // for this call.
    char *file = get_ssl_verify_file(ssl_verify);
    struct stat sb;
    if (stat(file, &sb) != 0) {
        rfbLog("openssl_init: -sslverify does not exist %s.\n", file);
        rfbLogPerror("stat");
        clean_up_exit(1);
    }
    int ok = S_ISDIR(sb.st_mode) ? SSL_CTX_load_verify_locations(ctx, nullptr, file)
                                 : SSL_CTX_load_verify_locations(ctx, file, nullptr);
    if (!ok) {
        rfbLog("openssl_init: SSL_CTX_load_verify_locations() failed.\n");
        sslerrexit();
    }
    // A peer that sends no certificate is refused, not just one with a bad certificate. Without a
    // CRL no callback is installed, so OpenSSL's own chain result stands.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, ssl_crl ? verify_callback : nullptr);
    // The name fragment marks a bundle made by get_ssl_verify_file, whose contents are already in
    // ctx by now. The fragment must stay the same in both places, or bundles would pile up in the
    // tmp directory.
    if (strstr(file, "/sslverify-tmp-load-")) unlink(file);
    free(file);
}

std::string x509_name_line(X509_NAME *n) {
    char buf[1024];
    // Names longer than the buffer are cut short, which is acceptable as the text is used for log
    // lines.
    X509_NAME_oneline(n, buf, sizeof buf);
    return buf;
}

std::string asn1_time_text(const ASN1_TIME *t) {
    if (!t) return "(none)";
    BIO *b = BIO_new(BIO_s_mem());
    ASN1_TIME_print(b, t);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The memory belongs to the BIO and has no terminating NUL, so it is copied by length before
    // the BIO is freed.
    std::string s(data, (size_t)n);
    BIO_free(b);
    return s;
}

// Finds the CRL issued under the given name. The returned CRL is borrowed from *obj_out, so the
// caller must finish with it before freeing that object, and must free the object even when the
// result is NULL.
X509_CRL *lookup_crl(X509_NAME *issuer, X509_OBJECT **obj_out) {
    X509_STORE_CTX *sc = X509_STORE_CTX_new();
    X509_OBJECT *obj = X509_OBJECT_new();
    X509_CRL *crl = nullptr;
    if (sc && obj && X509_STORE_CTX_init(sc, revocation_store, nullptr, nullptr) &&
        X509_STORE_CTX_get_by_subject(sc, X509_LU_CRL, issuer, obj) > 0) {
        crl = X509_OBJECT_get0_X509_CRL(obj);
    }
    X509_STORE_CTX_free(sc);
    *obj_out = obj;
    // The search context can be freed already because the match is held by obj, not by the
    // context.
    return crl;
}

}  // namespace

std::string pem_cert_blocks(const std::string &pem) {
    std::string out;
    std::istringstream in(pem);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line.rfind(CERT_BEGIN, 0) == 0) inside = true;
        // A key header inside an unfinished certificate block ends the block, so neither that line
        // nor the key body after it is copied. Output resumes at the next certificate begin
        // marker.
        if (inside && line.find("PRIVATE KEY-----") != std::string::npos) {
            inside = false;
            continue;
        }
        if (inside) out += line + "\n";
        // Tested after the line is appended so that the end marker itself is part of the output.
        if (inside && line.rfind(CERT_END, 0) == 0) inside = false;
    }
    return out;
}

std::string saved_pem_name(const char *save) {
    if (!save) return "";
    const char *rest = nullptr;
    // The longer forms are tested first because plain SAVE is a prefix of both. "SAVE_PROMPT-bob"
    // gives "server-bob.pem"; with SAVE tested first it would give "server_PROMPT-bob.pem". Plain
    // "SAVE" gives "server.pem".
    if (!strncmp(save, "SAVE_PROMPT", 11)) rest = save + 11;
    else if (!strncmp(save, "SAVE_NOPROMPT", 13)) rest = save + 13;
    else if (!strncmp(save, "SAVE", 4)) rest = save + 4;
    // A slash is refused so that the result stays a plain file name inside the certificate
    // directory.
    if (!rest || strchr(rest, '/')) return "";
    return std::string("server") + rest + ".pem";
}

int openssl_present(void) { return 1; }

// Returns an owned path to the first match, searching PATH before the extra directories, or NULL.
// An unset PATH fails at once, without trying the extras.
char *find_openssl_bin(void) {
    const char *path = getenv("PATH");
    const char *extra = ":/usr/bin:/bin:/usr/sbin:/usr/local/bin:/usr/local/sbin:/usr/sfw/bin";
    if (!path) {
        fprintf(stderr, "could not find openssl(1) program in PATH. (null)\n");
        return nullptr;
    }
    for (const std::string &dir : split_list(std::string(path) + extra, ':')) {
        // An empty PATH entry would otherwise turn into "/openssl" in the root directory.
        if (dir.empty()) continue;
        std::string p = dir + "/openssl";
        if (file_exists(p) && !is_dir(p)) return strdup(p.c_str());
    }
    fprintf(stderr, "could not find openssl(1) program in PATH.\n");
    fprintf(stderr, "PATH=%s\n", path);
    fprintf(stderr, "(also checked: %s)\n", extra);
    return nullptr;
}

void init_prng(void) {
    char fname[1024];
    const char *rf = RAND_file_name(fname, sizeof fname);
    rfbLog("RAND_file_name: %s\n", rf ? rf : "(null)");
    // The -1 asks for the whole file. The byte counts from here and from /dev/urandom are used
    // below to decide whether more seeding is needed.
    int from_file = rf ? RAND_load_file(rf, -1) : 0;
    int from_urandom = RAND_load_file("/dev/urandom", 64);
    if (from_file < 0) from_file = 0;
    if (from_urandom < 0) from_urandom = 0;
    char tmpl[64];
    snprintf(tmpl, sizeof tmpl, "/tmp/p%.8f.XXXXXX", dnow());
    // The file itself is not wanted, just the characters that mkstemp puts into the name, so it is
    // removed immediately.
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
        close(fd);
        unlink(tmpl);
    }
    // The entropy estimate is 0: the text is stirred in but does not count towards the generator
    // being seeded. The process id and time below are treated the same way.
    RAND_add(tmpl, (int)strlen(tmpl), 0);
    char more[64];
    snprintf(more, sizeof more, "%d-%.8f", (int)getpid(), dnow());
    RAND_add(more, (int)strlen(more), 0);
    bool polled = false;
    if (!RAND_status()) {
        rfbLog("calling RAND_poll()\n");
        RAND_poll();
        polled = true;
    }
    unsigned int seed = 0;
    RAND_bytes((unsigned char *)&seed, sizeof seed);
    // Also seeds the C library's rand(), which is separate from OpenSSL's generator.
    srand(seed);
    // Reached when neither the seed file nor /dev/urandom gave a single byte. /dev/random can
    // block, so only 8 bytes are asked for.
    if (from_file + from_urandom == 0) {
        RAND_load_file("/dev/random", 8);
        RAND_poll();
        polled = true;
    }
    if (!quiet) rfbLog("initialized PRNG with %d random bytes.\n", from_file + from_urandom);
    // The seed file is rewritten only if more than 32 bytes came from /dev/urandom and no polling
    // was needed, and then just when rnow() falls below 0.25, so most of the cost of rewriting is
    // avoided.
    if (rf && from_urandom > 32 && !polled && rnow() < 0.25) RAND_write_file(rf);
}

// OpenSSL calls this when a PEM key is encrypted. It expects the passphrase length as the result,
// and 0 makes the key load fail.
int pem_passwd_callback(char *buf, int size, int, void *) {
    if (inetd) {
        // Standard input and output are the viewer's connection here.
        rfbLog("pem_passwd_callback: cannot ask for a passphrase in -inetd mode.\n");
        return 0;
    }
    fprintf(stderr, "\nA passphrase is needed to unlock an OpenSSL private key (PEM file).\n");
    fprintf(stderr, "Enter passphrase> ");
    if (system("stty -echo") < 0) {
        // echo stays on
    }
    char line[1024];
    char *got = buf ? fgets(line, sizeof line, stdin) : nullptr;
    // Echo is restored before the result is examined, so the exit on end of input does not leave
    // the terminal silent.
    if (system("stty echo") < 0) {
        // nothing more to do
    }
    fprintf(stdout, "\n\n");
    if (!got) {
        fprintf(stderr, "\n");
        exit(1);
    }
    line[strcspn(line, "\n")] = '\0';
    int n = (int)strlen(line);
    // One byte is reserved for the NUL. With size 8, a passphrase of 10 characters is cut to 7.
    if (n > size - 1) n = size - 1;
    memcpy(buf, line, (size_t)n);
    buf[n] = '\0';
    // OPENSSL_cleanse is used because a plain memset on a buffer that is about to go out of scope
    // may be optimized away.
    OPENSSL_cleanse(line, sizeof line);
    return n;
}

// Both results are owned by the caller. *tmp is set only on success, so callers start it as NULL
// and may test it.
char *get_Cert_dir(const char *dir, char **tmp) {
    std::string d;
    auto ensure = [](const std::string &p, mode_t mode) {
        struct stat sb;
        if (stat(p.c_str(), &sb) == 0) {
            if (!S_ISDIR(sb.st_mode)) {
                rfbLog("not a directory: %s\n", p.c_str());
                return false;
            }
            return true;
        }
        rfbLog("creating dir: %s\n", p.c_str());
        if (mkdir(p.c_str(), mode) != 0) {
            rfbLog("could not create directory %s\n", p.c_str());
            rfbLogPerror("mkdir");
            return false;
        }
        // mkdir applies the umask to the mode, so it is set again explicitly. A directory that
        // already existed keeps its own permissions.
        chmod(p.c_str(), mode);
        return true;
    };
    if (dir) {
        d = dir;
    } else if (ssl_certs_dir) {
        d = ssl_certs_dir;
    } else {
        char *home = get_home_dir();
        if (!home) return nullptr;
        std::string h = home;
        free(home);
        // mkdir creates one level at a time, so the parents have to come first in this list.
        for (const char *sub : {"/.vnc", "/.vnc/certs", "/.vnc/certs/CA"}) {
            if (!ensure(h + sub, 0755)) return nullptr;
        }
        d = h + "/.vnc/certs";
    }
    // The tmp part is 0700 because working files are put there, while the certificate directories
    // may be read by others.
    if (!ensure(d, 0755) || !ensure(d + "/CA", 0755) || !ensure(d + "/tmp", 0700)) return nullptr;
    if (tmp) *tmp = strdup((d + "/tmp").c_str());
    return strdup(d.c_str());
}

// With a pathin the certificate lasts 365 days and is stored there with a .crt companion; without
// one it lasts 30 days and stays in /tmp. Returns an owned path, or NULL on failure. In the
// temporary case the file still exists afterwards, and removing it is up to the caller.
char *create_tmp_pem(char *pathin, int prompt) {
    if (cmds_refused()) {
        rfbLog("create_tmp_pem: cannot run external commands.\n");
        return nullptr;
    }
    if (inetd) prompt = 0;  // the terminal is the viewer's connection
    const bool saved = pathin != nullptr;
    rfbLog("\n");
    rfbLog(saved ? "Creating a self-signed PEM certificate...\n" : "Creating a temporary, self-signed PEM certificate...\n");
    rfbLog("\n");
    rfbLog("This will NOT prevent Man-In-The-Middle attacks UNLESS you\n");
    rfbLog("get the certificate information to the VNC viewers SSL\n");
    rfbLog("tunnel configuration or you take the extra steps to sign it\n");
    rfbLog("with a CA key. However, it will prevent passive network\n");
    rfbLog("sniffing.\n");
    rfbLog("\n");
    rfbLog("The cert inside -----BEGIN CERTIFICATE-----\n");
    rfbLog("                           ....\n");
    rfbLog("                -----END CERTIFICATE-----\n");
    rfbLog("printed below may be used on the VNC viewer-side to\n");
    rfbLog("authenticate this server for this session.  See the -ssl\n");
    rfbLog("help output and the FAQ for how to create a permanent\n");
    rfbLog("server certificate.\n");
    rfbLog("\n");

    char *bin = find_openssl_bin();
    if (!bin) return nullptr;
    std::string openssl_bin = bin;
    free(bin);

    struct utsname ut;
    uname(&ut);
    char ou[512], cn[128];
    // The host name and a microsecond time stamp make the subject differ from one generated
    // certificate to the next.
    snprintf(ou, sizeof ou, "%s-%.6f", ut.nodename, dnow());
    snprintf(cn, sizeof cn, saved ? "tamrel-SELF-SIGNED-CERT-%d" : "tamrel-SELF-SIGNED-TEMPORARY-CERT-%d",
             (int)getpid());
    // Each entry is a heap copy so that the prompt loop can replace it and one loop can free all
    // six.
    char *fields[6] = {strdup("AU"), strdup(ut.sysname), strdup(ou), strdup("tamrel"), strdup(cn),
                       strdup("tamrel@server.nowhere")};
    if (prompt) {
        static const char *const tags[6] = {"CountryName", "LocalityName", "OrganizationalUnitName",
                                            "OrganizationalName", "CommonName", "EmailAddress"};
        fprintf(stderr, "\nReply to the following prompts to set your Certificate parameters.\n");
        fprintf(stderr, "(press Enter to accept the default in [...], or type in the value you want)\n\n");
        for (int i = 0; i < 6; i++) {
            char *ans = get_input(tags[i], &fields[i]);
            // get_input may hand back the default pointer itself. Freeing the old value then would
            // leave fields[i] pointing at released memory, so only a different pointer replaces
            // it.
            if (ans && ans != fields[i]) {
                free(fields[i]);
                fields[i] = ans;
            }
        }
    }
    std::vector<char> cnf(strlen(req_template) + 4096);
    snprintf(cnf.data(), cnf.size(), req_template, fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]);
    for (char *f : fields) free(f);

    char cnf_path[] = "/tmp/tamrel-cnf.XXXXXX";
    char pem_path[] = "/tmp/tamrel-pem.XXXXXX";
    int cfd = mkstemp(cnf_path);
    if (cfd < 0) return nullptr;
    int pfd = mkstemp(pem_path);
    if (pfd < 0) {
        close(cfd);
        unlink(cnf_path);
        return nullptr;
    }
    close(pfd);
    write_exact(cfd, cnf.data(), (int)strlen(cnf.data()));
    close(cfd);
    // The same path is given for -out and -keyout, so certificate and key end up in one PEM file.
    // -nodes leaves the key unencrypted, which is what lets a temporary certificate load without a
    // passphrase prompt.
    int rc = run_closed({openssl_bin, "req", "-new", "-x509", "-nodes", "-days", saved ? "365" : "30", "-config",
                         cnf_path, "-out", pem_path, "-keyout", pem_path},
                        false);
    unlink(cnf_path);
    if (rc != 0) {
        unlink(pem_path);
        return nullptr;
    }
    std::string pem = read_file(pem_path);

    if (saved) {
        std::string target = pathin;
        size_t slash = target.rfind('/');
        // The search starts at the last slash so that a directory with ".pem" in its name is not
        // taken for the extension. "/a.pem/server-x.pem" becomes "/a.pem/server-x.crt".
        size_t dot = target.find(".pem", slash == std::string::npos ? 0 : slash);
        if (dot == std::string::npos) {
            rfbLog("could not open: %s\n", target.c_str());
            rfbLogPerror("fopen");
            unlink(pem_path);
            return nullptr;
        }
        std::string crt = target.substr(0, dot) + ".crt" + target.substr(dot + 4);
        FILE *fc = fopen(crt.c_str(), "w");
        // Created with mode 0600 from the start, because this file holds the private key.
        int tfd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        FILE *ft = tfd >= 0 ? fdopen(tfd, "w") : nullptr;
        if (!fc || !ft || pem.empty()) {
            rfbLog("could not open: %s\n", !fc ? crt.c_str() : !ft ? target.c_str() : pem_path);
            rfbLogPerror("fopen");
            if (fc) fclose(fc);
            if (ft) fclose(ft);
            if (pem.empty()) {
                unlink(crt.c_str());
                unlink(target.c_str());
            }
            unlink(pem_path);
            return nullptr;
        }
        // The mode given to open applies only to a new file, so a file that was already there is
        // tightened here before the key is written.
        fchmod(tfd, 0600);
        fputs(pem.c_str(), ft);
        fclose(ft);
        // The .crt companion gets the certificate blocks without the key, so it can be given to
        // viewers.
        std::string blocks = pem_cert_blocks(pem);
        fputs(blocks.c_str(), fc);
        fclose(fc);
        if (!quiet) fprintf(stderr, "%s", blocks.c_str());
    }

    if (openssl_bin.size() + strlen(pem_path) < 4000) {
        char cmd[4200];
        // In inetd mode standard output is the viewer's connection, so the listing is sent to
        // standard error to keep it out of the protocol stream.
        snprintf(cmd, sizeof cmd, inetd ? "%s x509 -text -in '%s' 1>&2" : "%s x509 -text -in '%s'",
                 openssl_bin.c_str(), pem_path);
        fprintf(stderr, "\n");
        // Output already buffered here is flushed first so that it appears before what the child
        // prints.
        fflush(stdout);
        if (system(cmd) < 0) rfbLogPerror("system");
        fprintf(stderr, "\n");
    }
    if (saved) {
        // The content now lives in the target file, so the working copy with its private key is
        // removed.
        unlink(pem_path);
        return strdup(pathin);
    }
    return strdup(pem_path);
}

// Turns a SAVE form into an owned path in the certificate directory. If the file is missing it is
// created when create is nonzero, otherwise NULL is returned.
char *get_saved_pem(char *save, int create) {
    if (!save) {
        rfbLog("get_saved_pem: save string is null.\n");
        clean_up_exit(1);
    }
    std::string name = saved_pem_name(save);
    if (name.empty()) {
        rfbLog("get_saved_pem: invalid save string: %s\n", save);
        clean_up_exit(1);
    }
    const bool prompt = !strncmp(save, "SAVE_PROMPT", 11);
    if (!strncmp(save, "SAVE_NOPROMPT", 13)) set_env("GENCERT_NOPROMPT", "1");
    char *dir = get_Cert_dir(nullptr, nullptr);
    if (!dir) {
        rfbLog("get_saved_pem: could not find Cert dir.\n");
        clean_up_exit(1);
    }
    std::string path = std::string(dir) + "/" + name;
    free(dir);
    if (!file_exists(path)) {
        if (!create) return nullptr;
        // An inetd or background process has no terminal user to answer questions.
        if (inetd || opts_bg) set_env("GENCERT_NOPROMPT", "1");
        char *made = create_tmp_pem((char *)path.c_str(), prompt);
        if (!made) return nullptr;
        free(made);
        // The new key is still unencrypted at this point. sslEncKey is called on it only when
        // there is a foreground session and the environment does not opt out.
        if (!getenv("TAMREL_SSL_NO_PASSPHRASE") && !inetd && !opts_bg) sslEncKey((char *)path.c_str(), 0);
        return strdup(path.c_str());
    }
    if (!quiet) {
        rfbLog("\n");
        rfbLog("Using SSL Certificate:\n");
        fprintf(stderr, "\n%s\n", pem_cert_blocks(read_file(path)).c_str());
    }
    return strdup(path.c_str());
}

// An existing path is returned as it is. Otherwise the text is a comma list resolved in the
// certificate directory: "CA,alice" joins CA/cacert.pem and clients/alice.crt into one bundle,
// falling back to clients/alice if the .crt is absent. The result is owned by the caller; failures
// end the process.
char *get_ssl_verify_file(char *str_in) {
    if (!str_in) {
        rfbLog("get_ssl_verify_file: no filename\n");
        exit(1);
    }
    if (file_exists(str_in)) return strdup(str_in);
    char *tmp = nullptr;
    char *cdir = get_Cert_dir(nullptr, &tmp);
    if (!cdir || !tmp) {
        rfbLog("get_ssl_verify_file: invalid cert-dir.\n");
        exit(1);
    }
    std::string dir = cdir, tdir = tmp;
    free(cdir);
    free(tmp);
    std::string bundle = tdir + "/sslverify-tmp-load-" + std::to_string(getpid()) + ".crts.XXXXXX";
    // mkstemp rewrites the X characters in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> b(bundle.begin(), bundle.end());
    b.push_back('\0');
    int fd = mkstemp(b.data());
    if (fd < 0) {
        rfbLog("get_ssl_verify_file: %s\n", b.data());
        rfbLogPerror("mkstemp");
        exit(1);
    }
    fchmod(fd, 0600);
    FILE *out = fdopen(fd, "w");
    if (!out) {
        rfbLog("get_ssl_verify_file: %s\n", b.data());
        rfbLogPerror("fopen");
        unlink(b.data());
        exit(1);
    }
    int count = 0;
    // A listed certificate that cannot be added is fatal: the half-built bundle is removed and the
    // process exits, instead of going on with a shorter list than was asked for.
    auto add = [&](const std::string &f) {
        if (!appendfile(out, f.c_str())) {
            fclose(out);
            unlink(b.data());
            exit(1);
        }
        rfbLog("sslverify: loaded %s\n", f.c_str());
        count++;
    };
    for (const std::string &tok : split_list(str_in, ',')) {
        if (tok.empty()) continue;
        if (tok.size() > 512) {
            fclose(out);
            unlink(b.data());
            exit(1);
        }
        if (tok == "CA") {
            add(dir + "/CA/cacert.pem");
        } else if (tok == "clients") {
            std::string cd = dir + "/clients";
            DIR *d = opendir(cd.c_str());
            if (!d) {
                rfbLog("get_ssl_verify_file: %s\n", cd.c_str());
                rfbLogPerror("opendir");
                fclose(out);
                unlink(b.data());
                exit(1);
            }
            std::vector<std::string> names;
            while (struct dirent *e = readdir(d)) {
                std::string n = e->d_name;
                // The length must exceed 4 so that a file called just ".crt" is ignored. Names are
                // gathered first, which lets the directory be closed before add can exit.
                if (n.size() > 4 && n.size() <= 512 && n.compare(n.size() - 4, 4, ".crt") == 0) names.push_back(n);
            }
            closedir(d);
            for (const std::string &n : names) add(cd + "/" + n);
        } else {
            std::string f = dir + "/clients/" + tok + ".crt";
            add(file_exists(f) ? f : dir + "/clients/" + tok);
        }
    }
    // Closing flushes the stdio buffer, so the whole bundle is on disk before its name is handed
    // out.
    fclose(out);
    rfbLog("sslverify: using %d client certs in\n", count);
    rfbLog("sslverify: %s\n", b.data());
    return strdup(b.data());
}

// OpenSSL calls this for the certificates of a chain, with its own verdict in ok. Each one is
// checked in two roles: as a CRL issuer, whose list must be properly signed and current, and as a
// subject, whose serial must not be on its issuer's list. Returning 0 fails the handshake.
int verify_callback(int ok, X509_STORE_CTX *callback_ctx) {
    if (!ssl_verify || !ssl_crl) {
        rfbLog("CRL_check: skipped.\n");
        return ok;
    }
    if (!ok) {
        rfbLog("CRL_check: client cert is already rejected.\n");
        return ok;
    }
    if (!revocation_store) return 1;
    X509 *cert = X509_STORE_CTX_get_current_cert(callback_ctx);
    X509_NAME *subject = X509_get_subject_name(cert);
    X509_NAME *issuer = X509_get_issuer_name(cert);

    X509_OBJECT *obj = nullptr;
    // First role: a CRL issued under this certificate's own name, so the certificate's public key
    // must verify its signature.
    X509_CRL *crl = lookup_crl(subject, &obj);
    if (crl) {
        rfbLog("CA CRL: Issuer: %s, %s%s%s%s\n", x509_name_line(subject).c_str(), "lastUpdate: ",
               asn1_time_text(X509_CRL_get0_lastUpdate(crl)).c_str(), ", nextUpdate: ",
               asn1_time_text(X509_CRL_get0_nextUpdate(crl)).c_str());
        EVP_PKEY *pk = X509_get_pubkey(cert);
        int sig = pk ? X509_CRL_verify(crl, pk) : 0;
        EVP_PKEY_free(pk);
        int err = 0;
        if (sig <= 0) {
            rfbLog("Invalid signature on CRL\n");
            err = X509_V_ERR_CRL_SIGNATURE_FAILURE;
        } else if (!X509_CRL_get0_nextUpdate(crl)) {
            rfbLog("Found CRL has invalid nextUpdate field\n");
            err = X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD;
        } else if (X509_cmp_current_time(X509_CRL_get0_nextUpdate(crl)) < 0) {
            rfbLog("Found CRL is expired - revoking all certificates until you get updated CRL\n");
            err = X509_V_ERR_CRL_HAS_EXPIRED;
        }
        if (err) {
            // The error is recorded in the OpenSSL context so that the failed handshake reports
            // the CRL as the reason.
            X509_STORE_CTX_set_error(callback_ctx, err);
            X509_OBJECT_free(obj);
            rfbLog("CRL_check: did not pass.\n");
            return 0;
        }
    }
    X509_OBJECT_free(obj);

    // Second role. The signature is not checked here; OpenSSL walks the chain from the root end
    // towards the leaf, so an issuer's list is examined when the issuer itself is visited. The old
    // crl pointer died with its object above.
    crl = lookup_crl(issuer, &obj);
    if (crl) {
        const ASN1_INTEGER *serial = X509_get0_serialNumber(cert);
        STACK_OF(X509_REVOKED) *revoked = X509_CRL_get_REVOKED(crl);
        // A CRL with no entries may give a NULL stack. Its count is then -1 and the loop does not
        // run.
        for (int i = 0; i < sk_X509_REVOKED_num(revoked); i++) {
            X509_REVOKED *r = sk_X509_REVOKED_value(revoked, i);
            if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(r), serial) == 0) {
                // The long value is just for the log; the match above compares the full serial
                // number.
                long sn = ASN1_INTEGER_get(serial);
                X509_STORE_CTX_set_error(callback_ctx, X509_V_ERR_CERT_REVOKED);
                rfbLog("Certificate with serial %ld (0x%lX) revoked per CRL from issuer %s\n", sn,
                       (unsigned long)sn, x509_name_line(issuer).c_str());
                X509_OBJECT_free(obj);
                rfbLog("CRL_check: did not pass.\n");
                return 0;
            }
        }
    }
    X509_OBJECT_free(obj);
    rfbLog("CRL_check: succeeded.\n");
    return 1;
}

// Puts a new context in ctx, which inherits nothing from the earlier one, so modes, cache, timeout
// and password callback are set again. A client returns early with the default settings. Returns
// 1, or 0 on failure.
int switch_to_anon_dh(void) {
    rfbLog("Using Anonymous Diffie-Hellman mode.\n");
    rfbLog("WARNING: Anonymous Diffie-Hellman uses encryption but is\n");
    rfbLog("WARNING: susceptible to a Man-In-The-Middle attack.\n");
    SSL_CTX *c = SSL_CTX_new(ssl_client_mode ? TLS_client_method() : TLS_server_method());
    if (!c) return 0;
    ctx = c;
    if (ssl_client_mode) return 1;
    // Anonymous suites need security level 0 and exist up to TLS 1.2 only.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (!SSL_CTX_set_cipher_list(ctx, "ADH:@STRENGTH")) return 0;
    if (!add_anon_dh()) return 0;
    ctx_common_settings();
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_BOTH);
    SSL_CTX_set_timeout(ctx, 300);
    SSL_CTX_set_default_passwd_cb(ctx, pem_passwd_callback);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return 1;
}

void openssl_init(int isclient) {
    static bool first = true;
    // With enc_str set no TLS context is built. Only the random generator is prepared, once per
    // process.
    if (enc_str) {
        if (first) init_prng();
        first = false;
        return;
    }
    if (!quiet) {
        rfbLog("\n");
        rfbLog("Initializing SSL (%s connect mode).\n", isclient ? "client" : "server");
    }
    if (first) {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        init_prng();
        first = false;
    }
    // Set before the PEM handling because switch_to_anon_dh reads it to choose the client or
    // server method.
    ssl_client_mode = isclient;
    ctx = SSL_CTX_new(isclient ? TLS_client_method() : TLS_server_method());
    if (!ctx) {
        rfbLog("openssl_init: SSL_CTX_new failed.\n");
        sslerrexit();
    }
    // Made and logged; TLS as built here has no temporary RSA key to install.
    EVP_PKEY_free(rsa_512);
    EVP_PKEY_free(rsa_1024);
    rsa_512 = make_rsa(512, "openssl_init: RSA_generate_key(512) failed.");
    rsa_1024 = make_rsa(1024, "openssl_init: RSA_generate_key(1024) failed.");
    ctx_common_settings();
    // Sessions are not cached in the certificate modes. The anonymous mode replaces this context
    // and turns caching on with a 300 second timeout.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_timeout(ctx, 1);

    double t0 = dnow();
    bool tmp_pem = false;
    if (!openssl_pem) {
        char *p = create_tmp_pem(nullptr, 0);
        if (!p) {
            rfbLog("openssl_init: could not create temporary, self-signed PEM.\n");
            clean_up_exit(1);
        }
        // openssl_pem is replaced by the real path, so the loading steps below need not know
        // whether it was given, saved or temporary.
        keep_text(&openssl_pem, p);
        free(p);
        tmp_pem = true;
    } else if (!strcmp(openssl_pem, "ANON")) {
        if (ssl_verify) {
            rfbLog("openssl_init: Anonymous Diffie-Hellman cannot be used in -sslverify mode.\n");
            clean_up_exit(1);
        }
        if (ssl_crl) {
            rfbLog("openssl_init: Anonymous Diffie-Hellman cannot be used in -sslCRL mode.\n");
            clean_up_exit(1);
        }
        if (!switch_to_anon_dh()) {
            rfbLog("openssl_init: Anonymous Diffie-Hellman setup failed.\n");
            clean_up_exit(1);
        }
    } else if (!strncmp(openssl_pem, "SAVE", 4)) {
        char *p = get_saved_pem(openssl_pem, 1);
        if (!p) {
            rfbLog("openssl_init: could not create or open saved PEM: %s\n", openssl_pem);
            clean_up_exit(1);
        }
        keep_text(&openssl_pem, p);
        free(p);
    }
    rfbLog("using PEM %s  %.3fs\n", openssl_pem, dnow() - t0);
    SSL_CTX_set_default_passwd_cb(ctx, pem_passwd_callback);

    // Anonymous mode has no certificate or key to load.
    if (strcmp(openssl_pem, "ANON") != 0) {
        if (SSL_CTX_use_certificate_chain_file(ctx, openssl_pem) <= 0) {
            rfbLog("openssl_init: SSL_CTX_use_certificate_chain_file() failed.\n");
            sslerrexit();
        }
        if (SSL_CTX_use_PrivateKey_file(ctx, openssl_pem, SSL_FILETYPE_PEM) <= 0) sslerrexit();
        // Confirms that the private key belongs to the certificate, since the two were loaded by
        // separate calls.
        if (!SSL_CTX_check_private_key(ctx)) sslerrexit();
    }
    if (tmp_pem && !getenv("TAMREL_KEEP_TMP_PEM")) {
        if (getenv("TAMREL_SHOW_TMP_PEM")) {
            fprintf(stderr, "\n");
            print_cert_blocks(read_file(openssl_pem));
            fprintf(stderr, "\n");
        }
        // Certificate and key are in memory by now, so the file is no longer needed. Clearing
        // openssl_pem makes a later openssl_init create a new one instead of opening a deleted
        // path.
        unlink(openssl_pem);
        keep_text(&openssl_pem, nullptr);
    }
    if (ssl_crl) load_crl();
    if (ssl_verify) load_verify();
    rfbLog("\n");
}

// Logs what the current session negotiated. Without a session it does nothing, and before a cipher
// is agreed it reports the protocol alone.
void pr_ssl_info(int) {
    if (!ssl) return;
    const int pid = (int)getpid();
    // The session's own name for its protocol ("TLSv1.3", ...).
    const char *proto = SSL_get_version(ssl);
    const SSL_CIPHER *c = SSL_get_current_cipher(ssl);
    if (c) {
        rfbLog("SSL: ssl_helper[%d]: Cipher: %s %s Proto: %s\n", pid, SSL_CIPHER_get_version(c), SSL_CIPHER_get_name(c),
               proto ? proto : "nosession");
    } else {
        rfbLog("SSL: ssl_helper[%d]: Proto: %s\n", pid, proto ? proto : "nosession");
    }
}
