#ifndef TAMREL_BENCH_SCROLL_H
#define TAMREL_BENCH_SCROLL_H
// The scroll figure: a 600x400 noise window that scrolls its body up by 16
// rows on each Down key (XCopyArea, then the new rows), scrolled 8 times 300 ms
// apart by the measuring viewer; what it costs in bytes, and how long after
// each key the viewer shows the scrolled window.

#include <string>

#include "viewer.h"

namespace bench {

struct ScrollSample {
    bool ok = false;
    double kb = 0;  // received from the first key until the last scroll was shown
    double ms = 0;  // median from a key until the viewer showed its scroll
};

// The scrolling window's client (a WindowMain for NoiseWindow::open).
[[noreturn]] void scroll_window_main(const std::string &display, int ready_fd);

ScrollSample scroll_once(Viewer &v);

}  // namespace bench

#endif
