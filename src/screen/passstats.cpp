/*
 * Keeps running totals of scans and sends and writes them to the log at intervals. Everything but
 * the round trip counter sits behind pass_stats_on, so the clocks are read only when the totals
 * are wanted. pass_stats_send_begin and pass_stats_send_end share one pair of start marks, so
 * calls must pair up without nesting, on one thread.
 */
#include "passstats.h"

#include <sys/resource.h>
#include <time.h>

#include <cstdlib>

#include "tamrel_defs.h"
#include "util.h"

unsigned long pass_x_round_trips = 0;

namespace {

double mono_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// RUSAGE_THREAD covers the calling thread alone; other threads' kernel time is left out.
double thread_sys_s() {
    rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) != 0) return 0.0;
    return (double)ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

unsigned long passes = 0, sends = 0;
double scan_s = 0.0, send_s = 0.0, send_sys_s = 0.0;
double send_t0 = 0.0, send_sys0 = 0.0;
double last_log = 0.0;

}  // namespace

bool pass_stats_on() {
    static const bool on = getenv("TAMREL_PASS_STATS") != nullptr;
    return on;
}

void pass_stats_scan(double secs) {
    if (!pass_stats_on()) return;
    passes++;
    scan_s += secs;
}

void pass_stats_send_begin() {
    if (!pass_stats_on()) return;
    send_t0 = mono_s();
    send_sys0 = thread_sys_s();
}

void pass_stats_send_end(bool sent) {
    if (!pass_stats_on()) return;
    sends += sent;
    send_s += mono_s() - send_t0;
    send_sys_s += thread_sys_s() - send_sys0;
}

void pass_stats_tick() {
    if (!pass_stats_on()) return;
    const double now = mono_s();
    if (now < last_log + 0.5) return;
    last_log = now;
    unsigned long requests = 0;
    if (dpy) {
        X_LOCK;
        // NextRequest gives the serial the next request will get.
        requests = NextRequest(dpy) - 1;
        X_UNLOCK;
    }
    rfbLog("pass stats: t %.6f passes %lu scan_s %.6f sends %lu send_s %.6f send_sys_s %.6f xreq %lu xrt %lu\n",
           now, passes, scan_s, sends, send_s, send_sys_s, requests, pass_x_round_trips);
}
