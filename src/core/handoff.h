#ifndef TAMREL_CORE_HANDOFF_H
#define TAMREL_CORE_HANDOFF_H
// Work handed from LibVNCServer's viewer and listener threads (-threads) to
// the main loop, which runs it between passes holding no lock: rebuilds,
// remote commands, cache resets and X calls that must not run beside a scan.

#include <functional>

// True on the thread that runs the main loop.
bool on_main_thread(void);
// Queues fn for the main loop's next pass, in either mode.
void defer_to_main_loop(std::function<void()> fn);
// Runs fn at once on the main thread (always so without -threads), else
// queues it for the main loop.
void run_in_main_loop(std::function<void()> fn);
// Runs what was queued, oldest first; the main loop calls it once a pass.
void run_deferred_work(void);

#endif
