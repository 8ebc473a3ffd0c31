#ifndef TAMREL_CORE_RECONCILE_H
#define TAMREL_CORE_RECONCILE_H
// Settling the options against each other after parsing.

#include <string>

// Set by the pixel-cache default rule: the pixel cache is tried out in
// this run, and whether the start-up advice about it is due.
extern int ncache_beta_tester;
extern int ncache_advice;

// 1 once a -passwdfile (or the one -usepw found) gave LibVNCServer a password.
extern int passwdfile_gave_passwd;

// Control panel refusals, the -rfbport prompt, TAMREL_GOT_RFBPORT_VAL and
// the -ultrafilexfer words (start-up, before the control panel starts).
void reconcile_options_early(void);
// -o/-oa: expand the file name, open it and send standard error there.
void open_logfile(void);
// Passwords, -safer, -users, SSL and -unixpw rules, -threads and the
// derived defaults (start-up, before the crash handler).
void reconcile_options(void);
// The -v settings summary on standard error.
void print_settings(void);

// 1 when the server runs with none of the password methods (-passwd,
// -rfbauth, a -passwdfile that gave passwords, -R/-Q, a -gui "setp" mode,
// -unixpw, -sslverify, -inetd, -tsd, -nopw).
int no_password_given(void);

// Appends a copy of word to the LibVNCServer words while there is room.
void argv_vnc_add(const char *word);

// A -logfile name with every "%VNCDISPLAY" replaced by host:port and every
// "%HOME" by home; a NULL host or home leaves that kind alone.
std::string expand_logfile_name(const std::string &name, const char *host, int port,
                                const char *home, bool *changed_display, bool *changed_home);

// A throw-away VNC password of decimal digits from the system's random
// source, for password sources that LibVNCServer cannot check itself.
std::string throwaway_password(void);

#endif
