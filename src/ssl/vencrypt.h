#ifndef TAMREL_SSL_VENCRYPT_H
#define TAMREL_SSL_VENCRYPT_H
// VeNCrypt, ANONTLS and HTTPS on the RFB port: the helper's negotiation
// before and after TLS, and the parent's finishing of a VeNCrypt login.

#include <rfb/rfb.h>

#include <cstdint>
#include <string>
#include <vector>

#define SECTYPE_ANONTLS 18
#define SECTYPE_VENCRYPT 19

extern int vencrypt_selected;  // the chosen VeNCrypt sub-type, 0 none
extern int anontls_selected;   // 1 when the viewer chose ANONTLS
extern double last_https;      // time of the latest HTTPS download, 0 none
extern char last_get[256];     // the start of the latest HTTPS notice

// The security types offered before TLS (empty: none).
std::vector<uint8_t> security_type_offer(int vmode, int amode, int verify);
// The VeNCrypt sub-types offered; pw: a VNC password is set, plain: the
// Plain login is enabled.
std::vector<uint32_t> vencrypt_subtype_offer(int kx, int verify, int pw, int plain);
const char *vencrypt_subtype_name(int subtype);

// How long the helper waits for a viewer's first bytes before it speaks RFB
// itself: longer shortly after an HTTPS download.
double pre_tls_wait(void);

// The helper's negotiation on the viewer's descriptors before TLS: 1 go on
// with TLS (the selections say what was chosen), 0 failed.
int check_vnc_tls_mode(int s_in, int s_out);

// HTTP detection after TLS and what follows: the first message to the
// parent on vncsock, then the RFB or HTTPS relay.  Never returns.
[[noreturn]] void helper_after_tls(int vncsock, int s_in, int s_out, const std::string &cookie, int https_mode);

// HTTP request pieces (pure, for the tests).
bool is_http_start(const char *two);
// A GET that asks for a WebSocket upgrade: relayed to the library as a viewer.
bool is_websocket_request(const std::string &req);
// The port for "HP=": from the Host line and the request's own start, in
// the order redir asks for; 443 when neither gives one.
int https_notice_port(const std::string &req, int redir);
// The notice that tells the parent about an HTTP request.
std::string https_notice(const std::string &req, int redir, const std::string &cookie);
// The request as forwarded to the library's HTTP server.
std::string https_forward_request(const std::string &req, const char *extra);

int finish_vencrypt_auth(rfbClientPtr client, int subtype);
int finish_auth(rfbClientPtr client, const char *type);

#endif
