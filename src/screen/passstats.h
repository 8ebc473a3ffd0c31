#ifndef TAMREL_SCREEN_PASSSTATS_H
#define TAMREL_SCREEN_PASSSTATS_H
// What the polling passes cost, for judging a change by the benchmark: with
// TAMREL_PASS_STATS set in the environment the main loop logs the running
// totals twice a second on a "pass stats:" line, stamped with the monotonic
// clock; unset, nothing is counted but the round trips.

// X replies waited for (a pipelined batch waits once).
extern unsigned long pass_x_round_trips;
inline void note_x_round_trip() { pass_x_round_trips++; }

// Whether the totals are kept (read once from the environment).
bool pass_stats_on();
// Seconds spent in one scan of the screen.
void pass_stats_scan(double secs);
// Marks the start and end of sending the updates due in one pump; sent
// when it sent or deferred one.
void pass_stats_send_begin();
void pass_stats_send_end(bool sent);
// Once per pass: logs the totals when half a second has gone by.
void pass_stats_tick();

#endif
