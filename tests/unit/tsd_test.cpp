#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "tamrel_defs.h"
#include "tsd.h"
#include "unit_xvfb.h"

TEST(TsdList, ItemsArePortsOrSkipped) {
    const struct {
        const char *list;
        std::vector<std::string> want;  // "tag listen redir"
    } cases[] = {
        {"TS_CUPS_REDIR:6631:631", {"TS_CUPS_REDIR 6631 631"}},
        {"x:0:631,x:6631:65535,x:6631:65534", {"x 6631 65534"}},
        {"nocolon,one:5,:1:2,a:1:2:3,a:-5:6,a: 7:8,a:9:1x", {}},
        {"a:1:2,,b:3:4", {"a 1 2", "b 3 4"}},
        {"", {}},
        {"t;rm -rf /:10:20", {"t;rm -rf / 10 20"}},  // only ever an atom name
    };
    for (auto &c : cases) {
        std::vector<std::string> got;
        for (auto &it : parse_tsd_list(c.list, false))
            got.push_back(it.tag + " " + std::to_string(it.listen) + " " + std::to_string(it.redir));
        EXPECT_EQ(got, c.want) << c.list;
    }
    std::string forty;
    for (int i = 1; i <= 40; i++) forty += (i > 1 ? "," : "") + std::string("t:") + std::to_string(i) + ":9";
    auto items = parse_tsd_list(forty.c_str(), false);
    ASSERT_EQ(items.size(), 32u);
    EXPECT_EQ(items.back().listen, 32);
}

TEST(TsdList, PortText) {
    EXPECT_EQ(tsd_port("631"), 631);
    EXPECT_EQ(tsd_port("65534"), 65534);
    for (const char *bad : {"", "0", "65535", "99999999999", "-1", "12a", " 5", "0x10"}) EXPECT_EQ(tsd_port(bad), 0) << bad;
}

namespace {

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class TsdSupervisor : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_name = unit::start_xvfb(&xvfb_pid); }
    static void TearDownTestSuite() { unit::stop_xvfb(xvfb_pid); }
    void SetUp() override {
        ASSERT_FALSE(display_name.empty());
        dpy = XOpenDisplay(display_name.c_str());
        ASSERT_NE(dpy, nullptr);
        char t[] = "/tmp/tamrel-tsd-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        // A stand-in for the program: records how the new daemon is started.
        prog = dir + "/prog";
        std::ofstream(prog) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir << "/args\n";
        chmod(prog.c_str(), 0755);
        saved_program_name = program_name;
        program_name = (char *)prog.c_str();
    }
    void TearDown() override {
        program_name = saved_program_name;
        for (const char *p : {"TS_REDIR", "TS_REDIR_PID", "TS_REDIR_LIST", "TS_CUPS_REDIR"})
            XDeleteProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, p, False));
        XCloseDisplay(dpy);
        dpy = nullptr;
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str())) {
        }
        unsetenv("FD_CUPS");
    }
    void set(const char *prop, const std::string &v) {
        XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, prop, False), XA_STRING, 8, PropModeReplace,
                        (const unsigned char *)v.data(), (int)v.size());
        XSync(dpy, False);
    }
    std::string get(const char *prop) {
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char *data = nullptr;
        std::string v;
        if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, prop, False), 0, 100, False,
                               AnyPropertyType, &type, &format, &n, &after, &data) == Success && data) {
            v.assign((char *)data, n);
            XFree(data);
        }
        return v;
    }
    // Runs the supervisor as an ordinary user (a root one never starts the
    // daemon from the display's list): in a child with nobody's rights and a
    // connection of its own.
    void check_as_user() {
        if (getuid() != 0 && geteuid() != 0) return check_redir_services();
        chmod(dir.c_str(), 0777);
        const pid_t c = fork();
        if (c == 0) {
            if (setgroups(0, nullptr) || setgid(65534) || setuid(65534)) _exit(2);
            dpy = XOpenDisplay(display_name.c_str());
            if (!dpy) _exit(3);
            check_redir_services();
            _exit(0);
        }
        int st = -1;
        ASSERT_EQ(waitpid(c, &st, 0), c);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    static std::string display_name;
    static pid_t xvfb_pid;
    std::string dir, prog;
    char *saved_program_name = nullptr;
};
std::string TsdSupervisor::display_name;
pid_t TsdSupervisor::xvfb_pid = -1;

}  // namespace

// A stale heartbeat restarts the daemon from the list on the display; the
// recorded pid is signalled only when it is this display's redirector.
TEST_F(TsdSupervisor, StaleHeartbeatRestartsButLeavesAForeignPidAlone) {
    pid_t foreign = fork();
    if (foreign == 0) {
        execlp("sleep", "sleep", "30", (char *)nullptr);
        _exit(127);
    }
    set("TS_REDIR_LIST", "TS_CUPS_REDIR:6631:631,x;$(touch " + dir + "/ran):1:2");
    set("TS_REDIR_PID", std::to_string(foreign));
    set("TS_REDIR", std::to_string((long)time(nullptr) - 31));
    check_as_user();
    ASSERT_TRUE([&] {
        for (int i = 0; i < 100; i++) {
            if (!read_file(dir + "/args").empty()) return true;
            usleep(50 * 1000);
        }
        return false;
    }());
    EXPECT_EQ(kill(foreign, 0), 0) << "a process that is not the redirector was signalled";
    const std::string want = "-display\n" + std::string(DisplayString(dpy)) + "\n-tsd\nTS_CUPS_REDIR:6631:631,x;$(touch " +
                             dir + "/ran):1:2\n-env\nTSD_RESTART=1\n";
    EXPECT_EQ(read_file(dir + "/args").substr(0, want.size()), want);
    struct stat st;
    EXPECT_NE(stat((dir + "/ran").c_str(), &st), 0) << "the list reached a shell";
    kill(foreign, SIGKILL);
    waitpid(foreign, nullptr, 0);
}

TEST_F(TsdSupervisor, LiveDaemonGetsTheServicePortsRepublished) {
    set("TS_REDIR_LIST", "TS_CUPS_REDIR:6631:631");
    set("TS_REDIR_PID", std::to_string(getpid()));
    set("TS_REDIR", std::to_string((long)time(nullptr)));
    setenv("FD_CUPS", "DAEMON-3631", 1);
    check_redir_services();
    EXPECT_EQ(get("TS_CUPS_REDIR"), "3631");
    usleep(200 * 1000);
    EXPECT_EQ(read_file(dir + "/args"), "");  // nothing restarted
}

// Any client of the display may write the list: a server with root rights
// does not start a daemon from it.
TEST_F(TsdSupervisor, RootStartsNoDaemonFromTheDisplaysList) {
    if (getuid() != 0 && geteuid() != 0) GTEST_SKIP() << "needs root";
    set("TS_REDIR_LIST", "TS_CUPS_REDIR:631:6631");
    set("TS_REDIR", std::to_string((long)time(nullptr) - 31));
    check_redir_services();
    usleep(500 * 1000);
    EXPECT_EQ(read_file(dir + "/args"), "");
}

TEST_F(TsdSupervisor, NoListStartsNothing) {
    check_redir_services();
    usleep(200 * 1000);
    EXPECT_EQ(read_file(dir + "/args"), "");
}

TEST(TsdRedirector, OnlyThisProgramsDaemonOfThisDisplayCounts) {
    EXPECT_FALSE(is_our_redirector(getpid(), ":0"));  // no -tsd on this command line
    EXPECT_FALSE(is_our_redirector(1, ":0"));
    EXPECT_FALSE(is_our_redirector(-5, ":0"));
}
