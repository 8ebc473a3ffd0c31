#ifndef TAMREL_SSL_TLSCTX_H
#define TAMREL_SSL_TLSCTX_H
// The TLS context the SSL helpers use: server or client role, the server
// certificate (given, saved, temporary or none), viewer-certificate
// verification with revocation lists, and the certificate directory.

#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;
typedef struct x509_store_ctx_st X509_STORE_CTX;

extern SSL_CTX *ctx;
extern int ssl_client_mode;
extern X509_STORE *revocation_store;
extern char *new_dh_params;  // a freshly made DH group (PEM), reused by later helpers
extern char *dhret;          // this connection's DH return file, NULL none

void openssl_init(int isclient);
int switch_to_anon_dh(void);
char *create_tmp_pem(char *pathin, int prompt);
char *get_saved_pem(char *save, int create);
char *get_ssl_verify_file(char *str_in);
int verify_callback(int ok, X509_STORE_CTX *callback_ctx);
int pem_passwd_callback(char *buf, int size, int rwflag, void *userdata);
void init_prng(void);
char *find_openssl_bin(void);
void pr_ssl_info(int verbose);
int openssl_present(void);

// The certificate directory (dir, else -ssldir, else ~/.vnc/certs), made
// sure of with its CA and tmp parts; *tmp gets "<dir>/tmp".  NULL on failure.
char *get_Cert_dir(const char *dir, char **tmp);

// The certificate blocks of a PEM text (begin to end marker lines).
std::string pem_cert_blocks(const std::string &pem);
// "server%s.pem" for a SAVE form's rest, "" when the form is invalid.
std::string saved_pem_name(const char *save);

#endif
