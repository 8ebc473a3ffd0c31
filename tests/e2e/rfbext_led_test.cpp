// The keyboard-LED pseudo-encoding: a viewer that asks for it is told the state.

#include <gtest/gtest.h>

#include <rfb/rfbclient.h>

#include <atomic>
#include <cstring>

#include "fixture.h"

using namespace e2e;

namespace {

std::atomic<int> led_reports{0};
void on_led(rfbClient *, int, int) { led_reports++; }

TEST(KeyboardLeds, ViewerAskingForTheStateGetsIt) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server server;
    ASSERT_TRUE(server.start(x.display(), {}));
    rfbClient *c = rfbGetClient(8, 3, 4);
    c->serverHost = strdup("127.0.0.1");
    c->serverPort = server.port();
    c->HandleKeyboardLedState = on_led;  // libvncclient then asks for the pseudo-encoding
    int argc = 0;
    ASSERT_TRUE(rfbInitClient(c, &argc, nullptr)) << server.log();  // frees c when it fails
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!c->KeyboardLedStateEnabled && Clock::now() < end) {
        const int n = WaitForMessage(c, 100000);
        if (n < 0 || (n > 0 && !HandleRFBServerMessage(c))) break;
    }
    EXPECT_TRUE(c->KeyboardLedStateEnabled) << server.log();
    EXPECT_GT(led_reports.load(), 0);
    EXPECT_EQ(c->CurrentKeyboardLedState, 0);
    rfbClientCleanup(c);
}

}  // namespace
