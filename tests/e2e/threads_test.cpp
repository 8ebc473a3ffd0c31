// The -threads mode: the library serves each viewer from a thread of its
// own while the main loop scans, so viewers come and go under its feet.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// A bare TCP connection to 127.0.0.1:port; -1 on failure.
int tcp_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Viewers that leave while the main loop walks the viewer list (half-greeted
// ones included) must not take the server down or stall the one that stays.
TEST(ThreadsE2E, ViewersComingAndGoingLeaveTheServerServing) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, 0x0000ff));
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-threads", "-forever", "-shared"})) << s.log();
    Viewer stays;
    ASSERT_TRUE(stays.connect(s.port()));
    ASSERT_TRUE(stays.wait_pixel(100, 100, 0x0000ff, 5000)) << s.log();

    for (int round = 0; round < 8; round++) {
        std::vector<std::unique_ptr<Viewer>> passing;
        for (int i = 0; i < 4; i++) {
            passing.push_back(std::make_unique<Viewer>());
            EXPECT_TRUE(passing.back()->connect(s.port())) << "round " << round << "\n" << s.log();
        }
        // Ones that hang up in the middle of the greeting, once the server
        // has counted them.
        std::vector<int> fds;
        for (int i = 0; i < 12; i++) {
            int fd = tcp_connect(s.port());
            if (fd >= 0) fds.push_back(fd);
        }
        for (int fd : fds) {
            struct pollfd p = {fd, POLLIN, 0};
            char version[12];
            if (poll(&p, 1, 5000) > 0) (void)!read(fd, version, sizeof version);
            close(fd);
        }
        passing.clear();
        ASSERT_TRUE(s.proc().running()) << "round " << round << "\n" << s.log();
    }
    const unsigned colours[] = {0xff0000u, 0x00ff00u};
    for (unsigned rgb : colours) {
        ASSERT_TRUE(x_fill_rect(x.display(), 80, 80, 60, 60, rgb));
        EXPECT_TRUE(stays.wait_pixel(100, 100, rgb, 10000)) << std::hex << stays.pixel(100, 100) << "\n" << s.log();
    }
    EXPECT_TRUE(s.proc().running());
    EXPECT_EQ(s.log().find("AddressSanitizer"), std::string::npos) << s.log();
}
