#include "remote.h"

char *query_result = nullptr;
int remote_direct = 0;

char *process_remote_cmd(char *, int) { return nullptr; }
int do_remote_query(char *, char *, int, int) { return 1; }
int remote_control_access_ok(void) { return 1; }
int check_httpdir(void) { return 0; }
void http_connections(int) {}
void check_black_fb(void) {}
