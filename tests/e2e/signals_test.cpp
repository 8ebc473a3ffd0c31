// How a running server ends on a fatal signal: wherever the signal finds
// its main thread, the clean-up runs once and the exit status is the same.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// The end of a log that may run to megabytes.
std::string tail(const std::string &log) { return log.size() > 6000 ? log.substr(log.size() - 6000) : log; }

// The process id of this test's child process of that name; -1 if none.
pid_t child_named(const std::string &name) {
    DIR *d = opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (struct dirent *e = readdir(d)) {
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        // "pid (comm) state ppid ..."
        const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(0, close, std::to_string(pid) + " (" + name) != 0) continue;
        if (atoi(stat.c_str() + close + 4) == getpid()) found = pid;
    }
    closedir(d);
    return found;
}

// Ends on SIGTERM with status 2 within the bound, its clean-up run by the
// server itself; the log is the message otherwise.
void expect_ends_on_sigterm(Server &s, int timeout_ms, const std::string &what) {
    const LogMark mark = s.log_mark();
    kill(s.proc().pid(), SIGTERM);
    const int status = s.proc().wait_exit(timeout_ms);
    EXPECT_EQ(status, 2) << what << "\n" << tail(s.log());
    EXPECT_TRUE(s.wait_log("caught signal: 15", mark, 1000)) << what << "\n" << tail(s.log());
    EXPECT_EQ(s.log().find("the clean-up did not end in time"), std::string::npos) << what << "\n" << tail(s.log());
}

}  // namespace

// A single-threaded server busy logging every pointer event and scanning a
// changing screen: the signal lands in the allocator, in the log's
// formatting or in Xlib, and one SIGTERM still ends it each time.
TEST(SignalsE2E, BusyServerEndsOnEachSigterm) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    for (int round = 0; round < 8; round++) {
        Server s;
        ASSERT_TRUE(s.start(x.display(), {"-shared", "-forever", "-debug_pointer"})) << s.log();
        std::vector<std::unique_ptr<Viewer>> viewers;
        for (int i = 0; i < 3; i++) {
            viewers.push_back(std::make_unique<Viewer>());
            ASSERT_TRUE(viewers.back()->connect(s.port())) << s.log();
        }
        std::atomic<bool> stop{false};
        std::thread mover([&] {
            for (int i = 0; !stop; i++) viewers[i % 3]->pointer(10 + i % 600, 10 + (i * 7) % 440, 0);
        });
        std::thread painter([&] {
            for (unsigned i = 0; !stop; i++) x_fill_rect(x.display(), 0, (i * 40) % 440, 640, 40, 0x010101 * (i % 200));
        });
        const LogMark busy = s.log_mark();
        const bool logging = s.wait_log("pointer(mask: ", busy, 10000);
        if (logging) expect_ends_on_sigterm(s, 10000, "round " + std::to_string(round));
        stop = true;
        mover.join();
        painter.join();
        ASSERT_TRUE(logging) << tail(s.log());
        if (HasFailure()) break;
    }
}

// Where the main thread waits long (for a first viewer on a WAIT: display,
// on a viewer's -accept command), SIGTERM ends the server promptly, through
// its own clean-up.
TEST(SignalsE2E, SigtermDuringALongWait) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    const std::string number = x.display().substr(x.display().find(':') + 1);
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool viewer;            // a viewer connects first
        const char *waiting;    // the log line that shows the wait has begun
    } cases[] = {
        {"WAIT: display, no viewer yet", {"-display", "WAIT:" + number}, false, "possible aliases:"},
        {"viewer's -accept command running", {"-display", x.display(), "-accept", "sleep 30"}, true,
         "accept_client: using cmd for:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Server s;
        ASSERT_TRUE(s.start("", c.args)) << s.log();
        std::unique_ptr<Viewer> v;
        if (c.viewer) {
            v = std::make_unique<Viewer>();
            std::thread knock([&] { v->connect(s.port(), "127.0.0.1", "", 20000); });
            const bool began = log_has(s, c.waiting, 15000);
            if (began) expect_ends_on_sigterm(s, 3000, c.name);
            knock.join();
            ASSERT_TRUE(began) << s.log();
        } else {
            ASSERT_TRUE(log_has(s, c.waiting, 15000)) << s.log();
            expect_ends_on_sigterm(s, 3000, c.name);
        }
    }
}

// A main thread stuck in an X call (its X server stopped) cannot come back
// to the clean-up: the server still ends with status 2 within the bound,
// after the steps that need no X.
TEST(SignalsE2E, SigtermWhileTheXServerHangs) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    const pid_t xpid = child_named("Xvfb");
    ASSERT_GT(xpid, 0);
    TempDir dir;
    const std::string flag = dir.file("rmflag");
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-forever", "-rmflag", flag})) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(wait_until([&] { return v.updates() > 0; }, 10000)) << s.log();
    kill(xpid, SIGSTOP);
    const LogMark mark = s.log_mark();
    kill(s.proc().pid(), SIGTERM);
    const int status = s.proc().wait_exit(15000);
    kill(xpid, SIGCONT);
    EXPECT_EQ(status, 2) << s.log();
    EXPECT_TRUE(s.wait_log("the clean-up did not end in time", mark, 1000)) << s.log();
    EXPECT_NE(access(flag.c_str(), F_OK), 0) << "the -rmflag file is left";
}

// A server gone into the background (-bg) cleans up on SIGTERM like one in
// the foreground: the -rmflag file is removed by its own clean-up.
TEST(SignalsE2E, BackgroundServerCleansUpOnSigterm) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir dir;
    const std::string log = dir.file("log"), flag = dir.file("rmflag");
    const CommandResult r = run_command({tamrel_binary(), "-display", x.display(), "-rfbport",
                                         std::to_string(free_port()), "-forever", "-bg", "-o", log, "-rmflag", flag},
                                        {{"HOME", "/tmp"}}, 20000);
    ASSERT_EQ(r.status, 0) << r.err << read_file(log);
    // The process that serves logs its own pid once it is in the background.
    pid_t pid = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string text = read_file(log);
            const size_t at = text.rfind("pid: ");
            if (at == std::string::npos || text.find("pid: ") == at) return false;
            pid = atoi(text.c_str() + at + 5);
            return pid > 0 && access(flag.c_str(), F_OK) == 0;
        },
        10000))
        << read_file(log);
    kill(pid, SIGTERM);
    // Not a child of ours: ended once gone or a zombie.
    auto ended = [&] {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
    };
    EXPECT_TRUE(wait_until(ended, 3000)) << read_file(log);
    if (!ended()) kill(pid, SIGKILL);
    EXPECT_NE(read_file(log).find("caught signal: 15"), std::string::npos) << read_file(log);
    EXPECT_NE(access(flag.c_str(), F_OK), 0) << read_file(log);
}

// A relay (-redirect) waits for its viewer and then copies bytes between it
// and the other server in loops of its own, never back in the main loop:
// SIGTERM still ends it promptly through its own clean-up, in both, and
// SIGINT through the orderly exit.
TEST(SignalsE2E, SignalsEndARelay) {
    const unsigned red = 0xc03020;
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, red));
    Server target;
    ASSERT_TRUE(target.start(x.display(), {"-forever"})) << target.log();
    const struct {
        const char *name;
        bool relaying;  // a viewer is being relayed, else none came yet
        int sig, status;
    } cases[] = {
        {"SIGTERM, waiting for its viewer", false, SIGTERM, 2},
        {"SIGTERM, relaying a viewer", true, SIGTERM, 2},
        {"SIGINT, relaying a viewer", true, SIGINT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Server relay;
        ASSERT_TRUE(relay.start("", {"-redirect", "127.0.0.1:" + std::to_string(target.port())})) << relay.log();
        Viewer v;
        if (c.relaying) {
            ASSERT_TRUE(v.connect(relay.port())) << relay.log();
            ASSERT_TRUE(v.wait_pixel(600, 400, red, 15000)) << relay.log();
        } else {
            ASSERT_TRUE(log_has(relay, "possible aliases:", 15000)) << relay.log();
        }
        const LogMark mark = relay.log_mark();
        kill(relay.proc().pid(), c.sig);
        EXPECT_EQ(relay.proc().wait_exit(3000), c.status) << tail(relay.log());
        EXPECT_TRUE(relay.wait_log("caught signal: " + std::to_string(c.sig), mark, 1000)) << tail(relay.log());
        EXPECT_EQ(relay.log().find("the clean-up did not end in time"), std::string::npos) << tail(relay.log());
    }
}
