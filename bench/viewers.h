#ifndef TAMREL_BENCH_VIEWERS_H
#define TAMREL_BENCH_VIEWERS_H
// Many viewers on one tamrel: latency and server CPU with 1, 10 and 50
// viewers under the 400x300 rectangle load, and the server's memory before
// and after 200 viewers killed in the middle of an update.

#include <cstdio>
#include <string>
#include <vector>

#include "load.h"

namespace bench {

struct ViewersRow {
    int viewers = 0;
    double lat_median_ms = 0, lat_p95_ms = 0, cpu_percent = 0;
    size_t samples = 0;
};

struct ViewersResult {
    bool ok = false;
    bool cursor_shapes = false;
    bool killed = false;  // the 200 killed viewers were run
    std::vector<ViewersRow> rows;
    double rss_before_mb = 0, rss_after_mb = 0;
};

// With cursor_shapes the viewers take the cursor as shapes; with with_killed the
// 200 killed viewers follow the rows.
ViewersResult measure_viewers(const std::string &tamrel, const std::string &display, Load &load,
                              const std::string &encodings, double seconds, const std::string &log,
                              bool cursor_shapes, bool with_killed);
void print_viewers(FILE *out, const ViewersResult &r);

}  // namespace bench

#endif
