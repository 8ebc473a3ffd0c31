/*
 * Runs the server against a display whose DPMS state lives in a file, so a test can set the
 * monitor's condition and read back what the server did to it. The fixture starts an Xvfb and
 * names a state file and a call log, and its start() passes both names to the server through the
 * environment. Tests write the state before starting the server, then connect a viewer where the
 * option under test depends on one, and poll until the state changes. The call log shows the order
 * and number of calls where the state alone cannot.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fixture.h"

using namespace e2e;

namespace {

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" occurs
// twice in "aaaa". An empty search string would loop forever, because the position would not
// advance.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t i = 0; (i = text.find(what, i)) != std::string::npos; i += what.size()) n++;
    return n;
}

// tamrel with a DPMS display stood in by a preloaded library whose state
// ("enabled level": 0 on, 3 off) is a file.
class PowerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok());
        // The pid keeps test processes running side by side apart. The port number serves here
        // only as a further part of the name.
        const std::string base = "/tmp/tamrel-dpms-" + std::to_string(getpid()) + "-" + std::to_string(free_port());
        state = base + ".state";
        calls = base + ".log";
    }
    void TearDown() override {
        unlink(state.c_str());
        unlink(calls.c_str());
    }
    // The temporary stream closes at the end of the statement, so the new state is on disk before
    // the caller goes on. get_state() strips the newline again, which lets tests compare with
    // plain strings such as "1 3".
    void set_state(const std::string &s) { std::ofstream(state) << s << "\n"; }
    std::string get_state() {
        std::string s = read_file(state);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    bool start(Server &s, const std::vector<std::string> &args) {
        return s.start(x.display(), args,
                       {{"LD_PRELOAD", FAKE_DPMS_LIB},
                        {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:verify_asan_link_order=0"},
                        {"FAKE_DPMS_STATE", state},
                        {"FAKE_DPMS_LOG", calls}});
    }
    Xvfb x;
    std::string state, calls;
};

}  // namespace

TEST_F(PowerE2E, ClientDpmsBlanksOnceAViewerConnectsAndNotBefore) {
    set_state("1 0");
    Server s;
    ASSERT_TRUE(start(s, {"-clientdpms", "-forever"})) << s.log();
    ASSERT_TRUE(log_has(s, "X display is capable of DPMS.")) << s.log();
    EXPECT_EQ(get_state(), "1 0");
    // Taken before the viewer connects, so the later wait for "client_count: 0" is tied to this
    // viewer's departure. The inner scope is what ends the viewer.
    const auto mark = s.log_mark();
    {
        Viewer v;
        ASSERT_TRUE(v.connect(s.port())) << s.log();
        EXPECT_TRUE(wait_until([&] { return get_state() == "1 3"; }, 5000)) << get_state() << read_file(calls);
    }
    // Once the server has seen the viewer go, the monitor is left as it is;
    // before that it may blank it again.
    EXPECT_TRUE(s.wait_log("client_count: 0", mark)) << s.log();
    set_state("1 0");
    // The state alone could not tell a fresh blanking from an old one, so the number of "force"
    // entries must also grow beyond this value.
    const size_t before = count(read_file(calls), "force");
    // A fresh viewer blanks it again, proving the loop ran after the first left.
    Viewer v2;
    ASSERT_TRUE(v2.connect(s.port())) << s.log();
    EXPECT_TRUE(wait_until([&] { return get_state() == "1 3"; }, 5000));
    EXPECT_GT(count(read_file(calls), "force"), before);
}

TEST_F(PowerE2E, NoDpmsWakesASleepingMonitorForAViewer) {
    set_state("1 3");
    Server s;
    ASSERT_TRUE(start(s, {"-nodpms", "-forever"})) << s.log();
    ASSERT_TRUE(log_has(s, "Preventing low-power DPMS modes when clients are connected.")) << s.log();
    // Starting the server must not wake the monitor by itself; the viewer below is what brings the
    // change to "1 0".
    EXPECT_EQ(get_state(), "1 3");
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    EXPECT_TRUE(wait_until([&] { return get_state() == "1 0"; }, 8000)) << get_state() << s.log();
    EXPECT_TRUE(log_has(s, "switching DPMS state from DPMSModeOff to DPMSModeOn")) << s.log();
}

TEST_F(PowerE2E, ForceDpmsEnablesDpmsThenBlanks) {
    set_state("0 0");
    Server s;
    ASSERT_TRUE(start(s, {"-forcedpms", "-forever"})) << s.log();
    // No viewer connects in this test: the blanking has to come without one.
    EXPECT_TRUE(wait_until([&] { return get_state() == "1 3"; }, 8000)) << get_state() << read_file(calls);
    // rfind with position 0 matches only at the start of the text, so this demands that enabling
    // was the first call logged, ahead of any that forced a level.
    EXPECT_EQ(read_file(calls).rfind("enable 1\n", 0), 0u) << read_file(calls);
}

TEST_F(PowerE2E, WithoutDpmsTheServerSaysSoOnce) {
    Server s;
    // Bypasses the fixture's start(), so the DPMS library is not preloaded and the server sees the
    // display as Xvfb offers it.
    ASSERT_TRUE(s.start(x.display(), {"-forcedpms", "-forever"})) << s.log();
    ASSERT_TRUE(log_has(s, "X display is not capable of DPMS.")) << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    // The fill has to travel through the server to the viewer. Once the green pixel arrives the
    // server has been at work with a viewer connected, and a message repeated on each pass would
    // show in the counts below.
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 50, 50, 0x00ff00));
    EXPECT_TRUE(v.wait_pixel(10, 10, 0x00ff00, 10000));  // many passes later
    EXPECT_EQ(count(s.log(), "X display is not capable of DPMS."), 1u) << s.log();
    EXPECT_EQ(count(s.log(), "X FBPM extension not supported."), 1u) << s.log();
}
