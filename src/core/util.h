#ifndef TAMREL_CORE_UTIL_H
#define TAMREL_CORE_UTIL_H

#include <cstdarg>
#include <string>
#include <csignal>
// Clocks, the library pumps and small utilities.

// Clocks: wall-clock seconds with microsecond resolution.
double dtime(double *t_old);   // seconds since *t_old (absolute time when 0); stamps now
double dtime0(double *t_old);  // stamps now and returns it
double dnow(void);
double dnowx(void);            // seconds since tamrel_start
double rnow(void);             // fractional part of now, 0..1
double rfac(void);             // pseudo-random 0..1
// Sleeps secs seconds, however long; nothing for 0, negative or not-a-number.
void sleep_secs(double secs);

// Library pumps.
int rfbPE(long usec);
void rfbCFD(long usec);
// With -threads: serves what the library's threads leave to the main loop.
void pump_side_listeners(void);
void do_allinput(long usec);
void check_allinput_rate(void);

// Strings, geometry and environment.
int parse_geom(const char *str, int *wp, int *hp, int *xp, int *yp, int W, int H);
void set_env(const char *name, const char *value);
char **create_str_list(const char *cslist);
int match_str_list(const char *str, char **list);
char *lblanks(char *str);
void strzero(char *str);
void lowercase(char *str);
void uppercase(char *str);
int is_decimal(const char *str);
int scan_hexdec(const char *str, unsigned long *num);
// A TCP port number: decimal digits only, 0 to 65535; 1 and *port set when it is one.
int parse_port(const char *str, int *port);
char *bitprint(unsigned int st, int nbits);
char *choose_title(const char *display);

// User and host (newly allocated; the caller frees).
char *get_user_name(void);
char *get_home_dir(void);
char *get_shell(void);
char *this_host(void);

// Numbers.
int nfix(int i, int n);
int nmin(int n, int m);
int nmax(int n, int m);
int nabs(int n);
double dabs(double x);
double rect_overlap(int x1, int y1, int x2, int y2, int X1, int Y1, int X2, int Y2);

// Replaces the library's logger with one a fatal signal cannot deadlock;
// log_depth is above 0 while this thread writes a log line.
extern thread_local volatile sig_atomic_t log_depth;
void install_logger(void);
// Outside text as the log shows it: printable characters as they are,
// control characters escaped ("\n", "\x1b"); a final newline is kept when
// keep_final_newline says the text ends the line.
std::string escape_log_text(const char *text, size_t len, bool keep_final_newline = false);
// A log line as printf would make it, with every %s and %c argument escaped.
std::string format_log_line(const char *format, va_list ap);
// Turns logging off (0) or on; the library's own switch follows.
void log_enable(int on);

#endif
