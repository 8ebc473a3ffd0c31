#include "handoff.h"

#include <pthread.h>

#include <deque>
#include <mutex>
#include <utility>

#include "options.h"

namespace {

// Set at start-up, on the thread that goes on to run the main loop.
const pthread_t main_thread = pthread_self();

std::mutex queue_mutex;
std::deque<std::function<void()>> queued;

}  // namespace

bool on_main_thread(void) { return pthread_equal(pthread_self(), main_thread) != 0; }

void defer_to_main_loop(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(queue_mutex);
    queued.push_back(std::move(fn));
}

void run_in_main_loop(std::function<void()> fn) {
    if (!use_threads || on_main_thread()) fn();
    else defer_to_main_loop(std::move(fn));
}

void run_deferred_work(void) {
    std::deque<std::function<void()>> now;
    {
        std::lock_guard<std::mutex> g(queue_mutex);
        now.swap(queued);
    }
    // Work queued by this work waits for the next pass.
    for (auto &fn : now) fn();
}
