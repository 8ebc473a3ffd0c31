#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>

#include "cleanup.h"
#include "options.h"
#include "tamrel_defs.h"
#include "unit_xvfb.h"
#include "xwrappers.h"

namespace {

// A -rmflag file that the exit paths must remove (kept in a static buffer:
// the death tests end the process without freeing it).
std::string make_flag_file() {
    static char path[64];
    snprintf(path, sizeof path, "/tmp/tamrel-cleanup-test-XXXXXX");
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    rm_flagfile = path;
    return path;
}

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

void handler_of(int sig, void (**fn)(int)) {
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    *fn = sa.sa_handler;
}

// A private Xvfb for the one test that needs an X server.
struct TestXvfb {
    pid_t pid = -1;
    std::string display = unit::start_xvfb(&pid);
    ~TestXvfb() { unit::stop_xvfb(pid); }
};

}  // namespace

TEST(XErrors, NamesByCode) {
    struct Case {
        unsigned char code;
        const char *name;
    } cases[] = {{0, "Success"}, {3, "BadWindow"}, {8, "BadMatch"}, {17, "BadImplementation"}, {18, "unknown"},
                 {200, "unknown"}};
    for (const auto &c : cases) {
        XErrorEvent ev{};
        ev.error_code = c.code;
        EXPECT_STREQ(xerror_string(&ev), c.name) << (int)c.code;
    }
    EXPECT_STREQ(xerror_string(nullptr), "unknown");
}

TEST(XErrors, TrapsRecordTheError) {
    XErrorEvent ev{};
    ev.error_code = BadWindow;
    trapped_xerror = 0;
    EXPECT_EQ(trap_xerror(nullptr, &ev), 0);
    EXPECT_EQ(trapped_xerror, 1);
    // Xlib reuses the event's storage once the handler returns: the kept
    // event must be a copy.
    memset(&ev, 0, sizeof ev);
    ASSERT_NE(trapped_xerror_event, nullptr);
    EXPECT_STREQ(xerror_string(trapped_xerror_event), "BadWindow");
    trapped_getimage_xerror = 0;
    EXPECT_EQ(trap_getimage_xerror(nullptr, &ev), 0);
    EXPECT_EQ(trapped_getimage_xerror, 1);
    trapped_xioerror = 0;
    EXPECT_EQ(trap_xioerror(nullptr), 0);
    EXPECT_EQ(trapped_xioerror, 1);
    trapped_xerror = trapped_getimage_xerror = trapped_xioerror = 0;
}

TEST(Signals, KnownSigpipeModes) {
    struct Case {
        const char *s;
        int want;
    } cases[] = {{"skip", 1}, {"ignore", 1}, {"exit", 1}, {"ignore:", 1}, {"exit:USR1", 1},
                 {"foo", 0},  {"", 0},       {"Ignore", 0}, {"exits", 0}};
    for (const auto &c : cases) EXPECT_EQ(known_sigpipe_mode(c.s), c.want) << c.s;
    EXPECT_EQ(known_sigpipe_mode(nullptr), 0);
}

TEST(Signals, SignalListSetsDispositions) {
    ignore_sigs("ignore:INT,SIGTERM,exit:USR1");
    void (*h)(int);
    handler_of(SIGINT, &h);
    EXPECT_EQ(h, SIG_IGN);
    handler_of(SIGTERM, &h);
    EXPECT_EQ(h, SIG_IGN);
    handler_of(SIGUSR1, &h);
    EXPECT_EQ(h, interrupted);

    ignore_sigs("ignore:");  // changes nothing
    handler_of(SIGUSR1, &h);
    EXPECT_EQ(h, interrupted);

    unset_signals();
    handler_of(SIGINT, &h);
    EXPECT_EQ(h, SIG_DFL);
    handler_of(SIGTERM, &h);
    EXPECT_EQ(h, SIG_DFL);
    signal(SIGUSR1, SIG_DFL);
}

TEST(ChildHelpers, CloseExecFdsMarksDescriptors) {
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    ASSERT_LT(fd, 64);
    fcntl(fd, F_SETFD, 0);
    close_exec_fds();
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
}

TEST(Interrupted, SigintOnlyAsksTheMainLoopToStop) {
    exit_flag = 0;
    shut_down = 0;
    interrupted(SIGINT);
    EXPECT_EQ(shut_down, 1);
    EXPECT_EQ(exit_flag, 1);
    exit_flag = 0;
    shut_down = 0;
}

TEST(InterruptedDeathTest, ExitCodesAndFlagFile) {
    // A fatal signal: recorded by the handler, cleaned up by the main
    // thread's next pass with exit 2, and the -rmflag file is gone.
    std::string flag = make_flag_file();
    EXPECT_EXIT(
        {
            exit_flag = 0;
            dpy = nullptr;
            interrupted(SIGTERM);
            fprintf(stderr, "handler returned\n");
            run_pending_fatal_signal();
        },
        ::testing::ExitedWithCode(2), "caught signal: 15\nhandler returned\n$");
    EXPECT_FALSE(exists(flag));

    // A lost X connection: exit 3, no X call.
    flag = make_flag_file();
    EXPECT_EXIT(
        {
            exit_flag = 0;
            interrupted(-1);
        },
        ::testing::ExitedWithCode(3), "caught XIO error:");
    EXPECT_FALSE(exists(flag));

    // A second further signal while shutting down: exit 4; the first only pauses.
    flag = make_flag_file();
    EXPECT_EXIT(
        {
            exit_flag = 0;
            interrupted(SIGINT);
            interrupted(SIGTERM);
            interrupted(SIGTERM);
        },
        ::testing::ExitedWithCode(4), "extra\\[1\\] signal: 15\nextra\\[2\\] signal: 15");
    EXPECT_FALSE(exists(flag));
    rm_flagfile = nullptr;
}

// A signal that lands while its thread holds the X lock (perhaps inside
// Xlib) cleans up only once the lock is released.
TEST(InterruptedDeathTest, SignalUnderTheXLockWaitsForItsRelease) {
    std::string flag = make_flag_file();
    EXPECT_EXIT(
        {
            exit_flag = 0;
            dpy = nullptr;
            X_LOCK;
            interrupted(SIGTERM);
            fprintf(stderr, "still running\n");
            X_UNLOCK;
            fprintf(stderr, "not reached\n");
        },
        ::testing::ExitedWithCode(2), "caught signal: 15\nstill running\n$");
    EXPECT_FALSE(exists(flag));
    rm_flagfile = nullptr;
}

// An X error outside a trap ends the server with status 1 after restoring
// the X state: the restore must not wait on the display that Xlib keeps
// locked while its error handler runs.
TEST(InterruptedDeathTest, UntrappedXErrorEndsWithStatusOne) {
    TestXvfb x;
    if (x.display.empty()) GTEST_SKIP() << "no Xvfb";
    EXPECT_EXIT(
        {
            alarm(20);  // a hang ends by SIGALRM, not with status 1
            exit_flag = 0;
            dpy = XOpenDisplay(x.display.c_str());
            if (!dpy) _exit(9);
            scr = DefaultScreen(dpy);
            rootwin = RootWindow(dpy, scr);
            no_autorepeat = 1;
            clear_mods = 1;
            initialize_signals();
            X_LOCK;
            XMapWindow(dpy, 0x1234567);
            XSync(dpy, False);
            _exit(8);
        },
        ::testing::ExitedWithCode(1), "caught X11 error:");
}

// With -threads and a reopen asked for, a viewer thread that meets the lost
// connection returns to its hook, which goes on calling Xlib on the dead
// display until the main loop has reopened it (and so may the main loop's
// pass under way).  Xlib no longer sends on it: the requests used to fill its
// buffer, and then come back null.  When the connection breaks while xcb holds
// the socket (as after the scan's pipelined reads), the buffer has no room at
// all: the very first request came back null.
TEST(InterruptedDeathTest, ViewerThreadGoesOnCallingXlibOnTheLostDisplay) {
    TestXvfb x;
    if (x.display.empty()) GTEST_SKIP() << "no Xvfb";
    for (bool xcb_holds_socket : {false, true}) {
        SCOPED_TRACE(xcb_holds_socket ? "xcb holds the socket" : "Xlib holds the socket");
        EXPECT_EXIT(
            {
                alarm(20);
                setenv("TAMREL_REOPEN_DISPLAY", "1", 1);
                use_threads = 1;
                Display *d = XOpenDisplay_wr((char *)x.display.c_str());
                if (!d) _exit(9);
                dpy = d;
                XSetIOErrorHandler(XIOerr);
                XkbStateRec st;
                if (XkbGetState(d, XkbUseCoreKbd, &st) != Success) _exit(11);
                shutdown(ConnectionNumber(d), SHUT_RDWR);
                if (xcb_holds_socket) {
                    xcb_connection_t *c = XGetXCBConnection(d);
                    xcb_no_operation(c);
                    xcb_flush(c);
                    if (!xcb_connection_has_error(c)) _exit(10);
                }
                std::thread viewer([d] {
                    X_LOCK;
                    // As the key hook does; more than a buffer's worth.
                    for (int i = 0; i < 3000; i++) {
                        XkbStateRec s;
                        XkbGetState(d, XkbUseCoreKbd, &s);
                    }
                    XSync(d, False);
                    X_UNLOCK;
                });
                viewer.join();
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "display lost on a viewer thread");
    }
}

TEST(InterruptedDeathTest, CleanUpExitWithoutDisplay) {
    std::string flag = make_flag_file();
    EXPECT_EXIT(
        {
            dpy = nullptr;
            clean_up_exit(7);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_FALSE(exists(flag));
    rm_flagfile = nullptr;
}

TEST(Crash, ShellCommandsNeedNoTemporaryFile) {
    program_name = (char *)"/usr/bin/tamrel";
    program_pid = 4242;
    initialize_crash_handler();
    // The shell quits on "q"; its help shows the debugger command.
    testing::internal::CaptureStderr();
    FILE *saved = stdin;
    no_external_cmds = 1;
    char input[] = "s\nq\n";
    stdin = fmemopen(input, strlen(input), "r");
    crash_shell();
    fclose(stdin);
    stdin = saved;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("gdb /usr/bin/tamrel 4242"), std::string::npos);
    EXPECT_NE(err.find("\nno_external_cmds=1\n"), std::string::npos);
    EXPECT_NE(err.find("quiting.\n"), std::string::npos);
    EXPECT_EQ(err.find("/tmp/gdb"), std::string::npos);
    program_name = nullptr;
    program_pid = 0;
    no_external_cmds = 0;
}
