// The drawn per-viewer cursor of the tamrel-alt build: its colours, its size
// with the label, and the cases that draw nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xi2_devices.h"

namespace {

// A channel of a premultiplied ARGB pixel, unpremultiplied, 0..255.
int channel(uint32_t px, int shift) {
    const int a = (int)(px >> 24);
    return a ? (int)((px >> shift) & 0xff) * 255 / a : 0;
}

TEST(AltCursor, DeviceColoursInsideTheArrow) {
    struct Case {
        int dev;
        int r, g, b;  // in 255ths
    } cases[] = {{2, 204, 102, 0}, {3, 0, 153, 255}, {4, 102, 204, 0}};
    for (const Case &c : cases) {
        const int d = c.dev;
        int w = 0, h = 0;
        std::vector<uint32_t> px = client_cursor_image(d, (float)((d % 3) * 0.4), (float)((d % 5) * 0.2),
                                                       (float)(d % 2), "1", &w, &h);
        ASSERT_GE(w, 13);
        ASSERT_GE(h, 16);
        const uint32_t inner = px[(size_t)6 * w + 5];
        EXPECT_NEAR((int)(inner >> 24), 230, 3) << d;
        EXPECT_NEAR(channel(inner, 16), c.r, 3) << d;
        EXPECT_NEAR(channel(inner, 8), c.g, 3) << d;
        EXPECT_NEAR(channel(inner, 0), c.b, 3) << d;
        // Nothing above or left of the tip at (1, 1) but its edge's smoothing.
        EXPECT_EQ(px[10], 0u) << d;
        EXPECT_EQ(px[(size_t)10 * w], 0u) << d;
        EXPECT_LT((int)(px[0] >> 24), 128) << d;
    }
}

TEST(AltCursor, LabelWidensTheImageAndIsCut) {
    int w1 = 0, h1 = 0, w2 = 0, h2 = 0, w3 = 0, h3 = 0;
    client_cursor_image(5, 1, 0, 0, "1", &w1, &h1);
    client_cursor_image(5, 1, 0, 0, "10", &w2, &h2);
    client_cursor_image(5, 1, 0, 0, nullptr, &w3, &h3);  // the device id, "5"
    EXPECT_GT(w2, w1);
    EXPECT_EQ(w3, w1);
    EXPECT_GE(h1, 25);
    // A label longer than its 64-byte buffer is cut to 63 characters.
    const std::string cut(63, 'W'), longer(300, 'W');
    int wc = 0, hc = 0, wl = 0, hl = 0;
    std::vector<uint32_t> a = client_cursor_image(5, 1, 0, 0, cut.c_str(), &wc, &hc);
    std::vector<uint32_t> b = client_cursor_image(5, 1, 0, 0, longer.c_str(), &wl, &hl);
    EXPECT_EQ(wl, wc);
    EXPECT_EQ(hl, hc);
    EXPECT_EQ(a, b);
}

TEST(AltCursor, NegativeDeviceMakesNothing) {
    // Any X call on this display would crash.
    Display *fake = reinterpret_cast<Display *>(0x10);
    char label[] = "1";
    EXPECT_EQ(setClientCursor(fake, -1, 1, 0, 0, label), nullptr);
    EXPECT_EQ(setClientCursor(fake, -7, 1, 0, 0, nullptr), nullptr);
}

}  // namespace
