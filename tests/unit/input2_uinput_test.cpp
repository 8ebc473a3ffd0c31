/*
 * Drives the uinput injection code against a fake device layer, so no kernel device is touched.
 * The fixture swaps uinput_io for functions that record each open, ioctl and write under the
 * device path; init() parses an option string and opens the devices, and the tests then inject
 * input and compare the decoded events. The injection settings live in the process rather than in
 * the fixture, so the tests set the ones they depend on.
 */
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "uinput.h"

namespace {

// A fake device layer: every opened path gets a descriptor from 100 on and
// the events written to it are kept, decoded, per path.
struct FakeDevices {
    std::map<int, std::string> paths;
    std::map<std::string, std::vector<input_event>> events;
    std::map<std::string, std::vector<unsigned long>> ioctls;  // request numbers
    std::map<std::string, uinput_user_dev> records;
    int next = 100;
};
// The layer is filled with plain functions, which cannot capture a fixture, so they reach the
// current test's record through this pointer.
FakeDevices *fake = nullptr;

int fake_open(const char *path, int) {
    if (!strncmp(path, "/missing", 8)) return -1;
    fake->paths[fake->next] = path;
    return fake->next++;
}
int fake_ioctl(int fd, unsigned long req, unsigned long) {
    fake->ioctls[fake->paths[fd]].push_back(req);
    return 0;
}
ssize_t fake_write(int fd, const void *buf, size_t len) {
    const std::string &p = fake->paths[fd];
    // The length alone tells a device setup record from an event. The bytes are copied out with
    // memcpy, so the caller's buffer needs no particular alignment.
    if (len == sizeof(uinput_user_dev)) {
        memcpy(&fake->records[p], buf, len);
    } else if (len == sizeof(input_event)) {
        input_event ev;
        memcpy(&ev, buf, len);
        fake->events[p].push_back(ev);
    }
    return (ssize_t)len;
}
// Nothing is forgotten on close: numbers keep rising from 100, and a path opened again adds to its
// earlier event list.
int fake_close(int) { return 0; }

// (type, code, value) of the non-sync events written to one path.
std::vector<std::vector<int>> records(const std::string &path) {
    std::vector<std::vector<int>> out;
    for (const auto &e : fake->events[path]) {
        if (e.type != EV_SYN) out.push_back({e.type, e.code, e.value});
    }
    return out;
}

class Uinput : public ::testing::Test {
protected:
    void SetUp() override {
        fake = &devices;
        uinput_io = uinput_layer{fake_open, fake_ioctl, fake_write, fake_close};
    }
    void TearDown() override {
        // This must come first: closing while the fake layer is still installed keeps made-up
        // descriptors such as 100 away from the real close(), and the fakes still need the pointer
        // cleared last.
        shutdown_uinput();
        uinput_io = uinput_io_system;
        fake = nullptr;
    }
    void init(const char *opts) {
        std::string s(opts);
        parse_uinput_str(s.data());
        ASSERT_EQ(initialize_uinput(), 1);
    }
    FakeDevices devices;
};

TEST_F(Uinput, RelativeMotionCarriesTheCutOffFraction) {
    init("/dev/fakeuinput");
    // An acceleration of 2 halves the motion: 3 becomes 1.5, so two moves of 3 must add up to 3
    // pixels in total.
    set_uinput_accel_xy(2.0, 2.0);
    ptr_rel(3, 0);
    ptr_rel(3, 0);
    // 1 pixel and 0.5 carried, then 1 pixel and the carried pixel on its own.
    const std::vector<std::vector<int>> want = {{EV_REL, REL_Y, 0}, {EV_REL, REL_X, 1}, {EV_REL, REL_Y, 0},
                                                {EV_REL, REL_X, 1}, {EV_REL, REL_Y, 0}, {EV_REL, REL_X, 1}};
    EXPECT_EQ(records("/dev/fakeuinput"), want);
}

// The threshold scheme is chosen once per process: the test runs itself
// again in a fresh process with it switched on.
TEST_F(Uinput, ThresholdSchemeCarriesTheRestOfAScaledDownMove) {
    // Only the re-executed child takes this branch. Its move of 8 lies between the two thresholds,
    // 5 and 10.
    if (getenv("TAMREL_UINPUT_THRESHOLDS")) {
        init("/dev/fakeuinput");
        set_uinput_accel_xy(2.0, 2.0);  // threshold 5 by default: the high one is 10
        ptr_rel(8, 0);
        int sum = 0;
        for (const auto &r : records("/dev/fakeuinput")) sum += r[1] == REL_X ? r[2] : 0;
        EXPECT_EQ(sum, 8);  // 5 at once, and the 3 left over from the carried rest
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("TAMREL_UINPUT_THRESHOLDS", "1", 1);
        execl("/proc/self/exe", "unit_tests", "--gtest_filter=Uinput.ThresholdSchemeCarriesTheRestOfAScaledDownMove",
              (char *)nullptr);
        // Reached only if execl fails; _exit skips the parent's inherited exit handlers, and 127
        // makes the status check below fail.
        _exit(127);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Uinput, DirectKeyDeviceGetsKeysOnlyWithoutUinputDevice) {
    init("nouinput,direct_key=/dev/fakekbd");
    uinput_key_command(1, 'A', nullptr);
    // The release uses the other case on purpose: 'A' and 'a' share KEY_A, so press and release
    // still match.
    uinput_key_command(0, 'a', nullptr);
    uinput_key_command(1, XK_Cyrillic_a, nullptr);  // no code: nothing
    const std::vector<std::vector<int>> want = {{EV_KEY, KEY_A, 1}, {EV_KEY, KEY_A, 0}};
    EXPECT_EQ(records("/dev/fakekbd"), want);
    // Each event group ends with a synchronisation.
    ASSERT_EQ(devices.events["/dev/fakekbd"].size(), 4u);
    EXPECT_EQ(devices.events["/dev/fakekbd"][1].type, EV_SYN);
    // Looked up with find(), because operator[] would create the very entry whose absence is being
    // checked.
    EXPECT_TRUE(devices.ioctls.find("/dev/uinput") == devices.ioctls.end());
}

TEST_F(Uinput, LettersLimitWhatIsInjected) {
    init("/dev/fakeuinput,KM");
    // The list KM leaves out B, so this press must produce no event, while the motion after it
    // still does.
    button_click(1, 1);
    ptr_move(2, 3);
    const std::vector<std::vector<int>> want = {{EV_REL, REL_Y, 3}, {EV_REL, REL_X, 2}};
    EXPECT_EQ(records("/dev/fakeuinput"), want);
    init("/dev/fakeuinput");  // a new list restores all three kinds
    button_click(1, 3);
    // The events from before the second init are still in the list, so only the newest one is
    // compared.
    EXPECT_EQ(records("/dev/fakeuinput").back(), (std::vector<int>{EV_KEY, BTN_RIGHT, 1}));
}

TEST_F(Uinput, DeviceRecordAndAbsoluteAxes) {
    init("/dev/fakeuinput,abs=800x600");
    const uinput_user_dev &rec = devices.records["/dev/fakeuinput"];
    EXPECT_STREQ(rec.name, "tamrel injector");
    EXPECT_EQ(rec.absmax[ABS_X], 800);
    EXPECT_EQ(rec.absmax[ABS_Y], 600);
    const auto &reqs = devices.ioctls["/dev/fakeuinput"];
    // Creation has to be the last request, since uinput takes the event bits and the device record
    // only before UI_DEV_CREATE.
    EXPECT_EQ(reqs.back(), (unsigned long)UI_DEV_CREATE);
    EXPECT_NE(std::find(reqs.begin(), reqs.end(), (unsigned long)UI_SET_ABSBIT), reqs.end());
    ptr_abs(10, 20, 1);
    const std::vector<std::vector<int>> want = {
        {EV_ABS, ABS_Y, 20}, {EV_ABS, ABS_X, 10}, {EV_ABS, ABS_PRESSURE, 1}, {EV_KEY, BTN_TOUCH, 1}};
    EXPECT_EQ(records("/dev/fakeuinput"), want);
    init("/dev/fakeuinput");  // back to relative mode with the default acceleration
    EXPECT_EQ(get_uinput_abs(), 0);
}

TEST_F(Uinput, AlwaysOptionSurvivesTheFirstPointerEvent) {
    // Cleared so that a value inherited from the caller's environment cannot influence the result.
    unsetenv("RESET_ALWAYS");
    init("/dev/fakeuinput,always=1,reset=0");
    uinput_pointer_command(0, 5, 5, nullptr);
    EXPECT_EQ(get_uinput_always(), 1);
    EXPECT_EQ(get_uinput_reset(), 0);
}

TEST(UinputCodes, UsKeyboardTable) {
    // Shifted and unshifted symbols of one key share a code, as '0' and ')' do; keysyms without a
    // key give -1.
    const std::vector<std::pair<int, int>> table = {
        {'z', KEY_Z},          {'Q', KEY_Q},          {'0', KEY_0},           {')', KEY_0},
        {'?', KEY_SLASH},      {'~', KEY_GRAVE},      {' ', KEY_SPACE},       {XK_Return, KEY_ENTER},
        {XK_KP_7, KEY_KP7},    {XK_KP_Add, KEY_KPPLUS}, {XK_F12, KEY_F12},    {XK_F24, KEY_F24},
        {XK_Alt_R, KEY_RIGHTALT}, {XK_Prior, KEY_PAGEUP}, {0, -1},            {XK_eacute, -1},
    };
    for (const auto &[sym, code] : table) EXPECT_EQ(lookup_code(sym), code) << "keysym 0x" << std::hex << sym;
}

TEST(UinputSettings, AccelAndThresholdStrings) {
    char good[] = "2+4", bad[] = "x", th[] = "+7";
    EXPECT_EQ(set_uinput_accel(good), 1);
    EXPECT_STREQ(get_uinput_accel(), "2+4");
    // A rejected string returns 0 and must leave the previous value, 2+4, in force.
    EXPECT_EQ(set_uinput_accel(bad), 0);
    EXPECT_STREQ(get_uinput_accel(), "2+4");
    EXPECT_EQ(set_uinput_thresh(th), 1);
    EXPECT_STREQ(get_uinput_thresh(), "+7");
    set_uinput_reset(250);
    EXPECT_EQ(get_uinput_reset(), 250);
    // These settings outlast the test, so it ends on 2.0 and 150 instead of leaving its own trial
    // values behind.
    set_uinput_accel_xy(2.0, 2.0);
    set_uinput_reset(150);
}

}  // namespace
