#ifndef TAMREL_BENCH_PROCS_H
#define TAMREL_BENCH_PROCS_H
// Child processes (Xvfb and the servers under test), ports and CPU time.
// Every child is registered so that a signal to the benchmark stops it too.

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// Monotonic seconds.
double now_s();
void sleep_s(double s);

// Starts argv with stdout and stderr appended to log_path.  keep_fd, when
// not -1, is passed to the child as fd 3.  Returns the pid or -1.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log_path, int keep_fd = -1);
// True while pid has not exited (reaps it when it has).
bool alive(pid_t pid);
// SIGTERM, then SIGKILL after timeout_s; always reaps.
void stop(pid_t pid, double timeout_s = 5.0);
// Stops every child still registered (used at exit and from signals).
void stop_all();
void install_signal_cleanup();

// A TCP port free on 127.0.0.1 at the time of asking, or -1.
int free_port();
// True when some socket listens on port (IPv4 or IPv6), from /proc/net.
bool port_listening(int port);

// User plus system CPU seconds used by pid so far; negative on error.
double cpu_seconds(pid_t pid);
// Context switches, voluntary and not, of every thread of pid so far: each
// is a wake-up of a thread that slept or was put aside.
unsigned long long context_switches(pid_t pid);

// Starts Xvfb with -displayfd; fills display (":N") and returns its pid, or -1.
pid_t start_xvfb(const std::string &screen, const std::string &log_path, std::string &display, double timeout_s);

}  // namespace bench

#endif
