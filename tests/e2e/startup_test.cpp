#include <gtest/gtest.h>

#include "fixture.h"

using namespace e2e;

TEST(StartupE2E, VersionOneShot) {
    for (const char *w : {"-version", "-V", "--version"}) {
        auto r = run_command({tamrel_binary(), w});
        EXPECT_EQ(r.status, 0) << w;
        EXPECT_EQ(r.out, "tamrel: 0.9.16 lastmod: 2019-01-05\n") << w;
    }
}
