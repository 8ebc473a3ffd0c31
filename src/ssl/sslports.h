#ifndef TAMREL_SSL_SSLPORTS_H
#define TAMREL_SSL_SSLPORTS_H
// The SSL listening ports: the RFB port taken over from the library and the
// separate HTTPS port; openssl_port, https_port, check_openssl and
// check_https are declared in sslhelper.h.

extern int openssl_port_num;
extern int https_port_num_open;  // the HTTPS port actually listened on, 0 none

#endif
