#ifndef TAMREL_SSL_SSLTOOLS_H
#define TAMREL_SSL_SSLTOOLS_H
// The embedded scripts: certificate scripts and the display-finding and
// display-creating scripts.

const char *find_display_script(void);
const char *create_display_script(void);

#endif
