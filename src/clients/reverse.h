#ifndef TAMREL_CLIENTS_REVERSE_H
#define TAMREL_CLIENTS_REVERSE_H
// Reverse connections to listening viewers, repeater pre-strings and
// proxy chains (HTTP CONNECT/GET, SOCKS4/4a, SOCKS5, ssh).

#include <string>
#include <vector>

extern int pxy_get_sock;  // socket opened by an HTTP GET hop's redirect, -1 when none

void reverse_connect(char *str);
void reverse_connect_timeout(int sig);
// The pre-string of one list item (newly allocated, *len bytes), or NULL.
char *get_repeater_string(char *str, int *len);
int proxy_connect(char *host, int port);
int pconnect(int sock, char *host, int port, int type, char *http_path, char *gethost, int getport);
int socks_proxy(char *host, int port, int sock);
int socks5_proxy(char *host, int port, int sock);
// Runs client-message handling until the newest client is past its greeting.
void progress_client(void);

// The pieces below are the parsers the functions above use.

// Splits a target list at commas, blanks, tabs, CR and LF.
std::vector<std::string> split_reverse_list(const char *str);
// "host[:N]" into host and port (5500 by default; 0..19 add to 5500; -N is N).
void reverse_host_port(const std::string &target, std::string &host, int &port);
// The host[:N] text an item connects to (after a pre-string form's last '+').
std::string reverse_item_target(const std::string &item);
// Expands the pre-string escapes of text ("\c" is a comma).
std::string expand_prestring_escapes(const std::string &text);

enum proxy_kind { PXY_HTTP = 1, PXY_GET, PXY_SOCKS, PXY_SOCKS5, PXY_SSH };
struct proxy_hop {
    int kind;
    std::string host;
    int port;
    std::string path;  // HTTP GET only
};
// One item of a -proxy chain; 0 when it is skipped.
int parse_proxy_item(const std::string &item, proxy_hop &hop);

// The SOCKS request bytes for a target; empty when the host cannot be sent.
std::string socks4_request(const char *host, int port, int *is_4a);
std::string socks5_request(const char *host, int port);
// 1 when an HTTP proxy reply header means the tunnel is open.
int http_reply_ok(const std::string &reply);

#endif
