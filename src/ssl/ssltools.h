#ifndef TAMREL_SSL_SSLTOOLS_H
#define TAMREL_SSL_SSLTOOLS_H
// The embedded scripts: certificate scripts and the display-finding and
// display-creating scripts.

// genCA makes the certificate authority of a certificate directory; genCert
// makes, signs, encrypts, describes and deletes certificates in it.
extern const char *genCA;
extern const char *genCert;

const char *find_display_script(void);
const char *create_display_script(void);

#endif
