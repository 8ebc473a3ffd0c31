#ifndef TAMREL_BENCH_CACHE_H
#define TAMREL_BENCH_CACHE_H
// The pixel-cache figure: a 300x200 noise window, once saved, is covered by
// another window, then raised, unmapped, mapped again and dragged by its
// title strip; for each step the bytes received and the time until the
// viewer shows the result.

#include <string>

#include "viewer.h"

namespace bench {

enum { kCacheSteps = 4 };
extern const char *const cache_step_names[kCacheSteps];

struct CacheSample {
    bool ok = false;
    double kb[kCacheSteps] = {};  // received from the step until it was shown, and 0.5 s more
    double ms[kCacheSteps] = {};  // from the step until the viewer showed it
};

// The noise window's own client (see NoiseWindow in drag.h).
void cache_window_main(const std::string &display, int ready_fd);

CacheSample cache_once(Viewer &v, const std::string &display);

}  // namespace bench

#endif
