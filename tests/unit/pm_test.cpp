/*
 * Drives the monitor power checks against a fake DPMS backend, so no real monitor state matters.
 * The fixture opens a connection to a private Xvfb shared by the suite, installs the fake's
 * function table and clears the option flags and viewer count. Tests then set those globals, call
 * check_pm() or set_dpms_mode(), and look at the fake's level and its log of requests. The log
 * matters as much as the level, because several tests require that nothing was asked at all.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "options.h"
#include "pm.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "unit_xvfb.h"

namespace {

// A DPMS display that lives in this test: its state and every request.
struct fake_dpms {
    bool capable = true;
    bool enabled = true;
    int level = DPMS_LEVEL_ON;
    std::vector<std::string> calls;
};
// Global because the lambdas below capture nothing and need somewhere to reach the state.
fake_dpms fake;

// The entries are matched by position to the members of dpms_ops, so their order must follow it.
// The capability query isn't logged, which lets a test demand an empty log on a display without
// DPMS.
const dpms_ops fake_ops = {
    [](Display *) { return fake.capable; },
    [](Display *, int *level, bool *enabled) {
        fake.calls.push_back("info");
        *level = fake.level;
        *enabled = fake.enabled;
        return true;
    },
    [](Display *) {
        fake.calls.push_back("enable");
        fake.enabled = true;
    },
    [](Display *) {
        fake.calls.push_back("disable");
        fake.enabled = false;
    },
    [](Display *, int level) {
        fake.calls.push_back("force " + std::to_string(level));
        // A level forced while DPMS is disabled is logged but has no effect, so code that forgets
        // to enable it first is caught.
        if (fake.enabled) fake.level = level;
    },
};

class PowerManagement : public ::testing::Test {
protected:
    // The server is started once for the suite; each test opens and closes its own connection.
    static void SetUpTestSuite() { display_name = unit::start_xvfb(&xvfb_pid); }
    static void TearDownTestSuite() { unit::stop_xvfb(xvfb_pid); }
    void SetUp() override {
        ASSERT_FALSE(display_name.empty());
        dpy = XOpenDisplay(display_name.c_str());
        ASSERT_NE(dpy, nullptr);
        fake = fake_dpms();
        set_dpms_ops(&fake_ops);
        // Clears what check_pm() remembers between calls, or a recent check in one test could
        // suppress the first in the next.
        reset_pm_state();
        watch_dpms = force_dpms = client_dpms = 0;
        client_count = 0;
    }
    void TearDown() override {
        set_dpms_ops(nullptr);
        reset_pm_state();
        XCloseDisplay(dpy);
        dpy = nullptr;
        watch_dpms = force_dpms = client_dpms = 0;
        client_count = 0;
    }
    static std::string display_name;
    static pid_t xvfb_pid;
};
std::string PowerManagement::display_name;
pid_t PowerManagement::xvfb_pid = -1;

}  // namespace

TEST_F(PowerManagement, ClientDpmsBlanksWhileViewersWatchAndLeavesItAfter) {
    client_dpms = 1;
    check_pm();  // no viewer: nothing
    EXPECT_EQ(fake.level, DPMS_LEVEL_ON);
    client_count = 1;
    check_pm();
    EXPECT_EQ(fake.level, DPMS_LEVEL_OFF);
    client_count = 0;
    // Emptied so that the log holds only what the check without a viewer asks for.
    fake.calls.clear();
    check_pm();
    EXPECT_EQ(fake.level, DPMS_LEVEL_OFF);  // nothing switches it back on
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(PowerManagement, ForceDpmsEnablesDpmsFirst) {
    force_dpms = 1;
    fake.enabled = false;
    check_pm();
    ASSERT_GE(fake.calls.size(), 3u);
    // Order matters: the fake would ignore a level forced before this.
    EXPECT_EQ(fake.calls[0], "enable");
    EXPECT_EQ(fake.level, DPMS_LEVEL_OFF);
    fake.calls.clear();
    check_pm();  // the same second: no second enable, the level is already off
    for (auto &c : fake.calls) EXPECT_NE(c, "enable");
}

TEST_F(PowerManagement, NoDpmsWakesTheMonitorAtMostEveryFiveSeconds) {
    watch_dpms = 1;
    fake.level = DPMS_LEVEL_SUSPEND;
    check_pm();  // no viewer: the monitor may sleep
    EXPECT_EQ(fake.level, DPMS_LEVEL_SUSPEND);
    client_count = 1;
    check_pm();
    EXPECT_EQ(fake.level, DPMS_LEVEL_ON);
    // Changes the level behind the code's back. The empty log below shows that not even the state
    // was read, so the change goes unnoticed for now.
    fake.level = DPMS_LEVEL_OFF;
    fake.calls.clear();
    check_pm();  // checked a moment ago: not read again yet
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(fake.level, DPMS_LEVEL_OFF);
}

// force_dpms acts without a viewer, so only the missing capability can keep the log empty here.
TEST_F(PowerManagement, WithoutDpmsNothingIsAsked) {
    fake.capable = false;
    force_dpms = 1;
    check_pm();
    check_pm();
    set_dpms_mode("off");
    EXPECT_TRUE(fake.calls.empty());
}

// Unknown and empty words leave the level alone. The "off" row would end at DPMS_LEVEL_OFF if the
// function enabled DPMS by itself.
TEST_F(PowerManagement, SetDpmsModeTakesOnlyItsWords) {
    const struct {
        const char *mode;
        bool enabled;
        int level_before, level_after;
    } cases[] = {
        {"standby", true, DPMS_LEVEL_ON, DPMS_LEVEL_STANDBY},
        {"suspend", true, DPMS_LEVEL_ON, DPMS_LEVEL_SUSPEND},
        {"on", true, DPMS_LEVEL_OFF, DPMS_LEVEL_ON},
        {"off", false, DPMS_LEVEL_ON, DPMS_LEVEL_ON},  // DPMS disabled: no level forced
        {"sleep", true, DPMS_LEVEL_ON, DPMS_LEVEL_ON},
        {"", true, DPMS_LEVEL_ON, DPMS_LEVEL_ON},
    };
    for (auto &c : cases) {
        fake.enabled = c.enabled;
        fake.level = c.level_before;
        set_dpms_mode(c.mode);
        EXPECT_EQ(fake.level, c.level_after) << c.mode;
    }
    set_dpms_mode("disable");
    EXPECT_FALSE(fake.enabled);
    set_dpms_mode("enable");
    EXPECT_TRUE(fake.enabled);
}
