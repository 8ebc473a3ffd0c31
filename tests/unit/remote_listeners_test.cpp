/*
 * Checks port parsing, the guess of the applet directory and the refusals of the listener resets.
 * The directory tests build a scratch tree under /tmp, point program_name at a program in it and
 * call check_httpdir, then judge the result by http_dir and the log. Log lines are seen by
 * swapping rfbLog for a function that appends to g_log, so the old logger has to be put back
 * before a test ends.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <rfb/rfb.h>

#include "options.h"
#include "remote.h"
#include "tamrel_defs.h"
#include "util.h"

namespace {

std::vector<std::string> g_log;
void capture_log(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 1023 characters, so logged() can match only text within that
    // part.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_log.push_back(buf);
}

bool logged(const std::string &text) {
    for (auto &l : g_log)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// A scratch tree that the applet directory guess walks through.
class HttpdirGuess : public ::testing::Test {
protected:
    void SetUp() override {
        reset_options_for_tests();
        // mkdtemp writes the final name into this buffer, so it has to be a writable array.
        char tmpl[] = "/tmp/tamrel-httpdir-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        mk("/bin");
        std::ofstream(root + "/bin/tamrel") << "";
        saved_log = rfbLog;
        rfbLog = capture_log;
        g_log.clear();
        saved_prog = program_name;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd = cwd;
    }
    void TearDown() override {
        rfbLog = saved_log;
        // The tests point program_name at their own local buffers, which are gone by now.
        program_name = saved_prog;
        // Leaves the tree before it is deleted; a test may have changed into it.
        EXPECT_EQ(chdir(saved_cwd.c_str()), 0);
        run("rm -rf " + root);
        reset_options_for_tests();
    }
    void mk(const std::string &rel) { run("mkdir -p " + root + rel); }
    // A failed ASSERT returns from run() only; the calling test goes on.
    static void run(const std::string &cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }
    std::string root, saved_cwd;
    rfbLogProc saved_log = nullptr;
    char *saved_prog = nullptr;
};

}  // namespace

TEST(PortValues, OnlyDecimalPortNumbersAreTaken) {
    // 4294973196 is 2^32 + 5900, so a parser that wrapped to 32 bits would take it for 5900.
    const struct {
        const char *text;
        bool ok;
        int port;
    } cases[] = {
        {"5901", true, 5901}, {"0", true, 0},       {"65535", true, 65535}, {"05900", true, 5900},
        {"65536", false, 0},  {"70000", false, 0},  {"-1", false, 0},       {"-5900", false, 0},
        {"", false, 0},       {"abc", false, 0},    {"59x", false, 0},      {" 5900", false, 0},
        {"+5900", false, 0},  {"0x10", false, 0},   {"5900.5", false, 0},   {"4294973196", false, 0},
    };
    for (auto &c : cases) {
        // The -7 shows that a refused text leaves the output untouched, which a 0 could not, as 0
        // is a valid port.
        int port = -7;
        EXPECT_EQ(parse_port(c.text, &port) != 0, c.ok) << c.text;
        EXPECT_EQ(port, c.ok ? c.port : -7) << c.text;
    }
    int port = -7;
    EXPECT_EQ(parse_port(nullptr, &port), 0);
}

TEST_F(HttpdirGuess, TriesTheShareDirectoryBesideTheProgramFirst) {
    mk("/share/tamrel/classes");
    // Both candidates exist, so the result depends on the order in which they are tried.
    mk("/classes");
    ASSERT_EQ(chdir((root + "/bin").c_str()), 0);
    char name[] = "./tamrel";
    program_name = name;
    EXPECT_EQ(check_httpdir(), 1);
    ASSERT_NE(http_dir, nullptr);
    // the directory guessed is the share one, seen from the program's own directory
    struct stat a, b;
    // The guess may spell its path through "..", so inodes are compared instead of strings.
    ASSERT_EQ(stat(http_dir, &a), 0);
    ASSERT_EQ(stat((root + "/share/tamrel/classes").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << http_dir;
    EXPECT_TRUE(logged("check_httpdir: guessed directory:"));

    // a known directory is taken as it stands
    g_log.clear();
    EXPECT_EQ(check_httpdir(), 1);
    EXPECT_TRUE(g_log.empty());
}

TEST_F(HttpdirGuess, FallsBackToClassesAndTheSslSubdirectory) {
    mk("/classes/ssl");
    std::string prog = root + "/bin/tamrel";
    program_name = prog.data();
    use_openssl = 1;  // SSL viewers want the "ssl" subdirectory
    EXPECT_EQ(check_httpdir(), 1);
    ASSERT_NE(http_dir, nullptr);
    EXPECT_EQ(std::string(http_dir), root + "/bin/../classes/ssl");
}

TEST_F(HttpdirGuess, FindsTheProgramInPathAndReportsABadGuess) {
    // Copied, since setenv can invalidate the pointer getenv returned.
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    // The first PATH entry does not exist, so the search has to go on to the second.
    setenv("PATH", ("/nonexistent:" + root + "/bin").c_str(), 1);
    ASSERT_EQ(chdir(root.c_str()), 0);  // no "tamrel" in the current directory
    char name[] = "tamrel";
    program_name = name;
    EXPECT_EQ(check_httpdir(), 0);
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(http_dir, nullptr);
    EXPECT_TRUE(logged("check_httpdir: bad guess:"));
    EXPECT_TRUE(logged("   " + root + "/bin/../classes\n"));
    EXPECT_TRUE(logged("check_httpdir: *HTTP disabled*  Use -httpdir path"));

    g_log.clear();
    char bare[] = "no-such-tamrel-program";
    program_name = bare;
    EXPECT_EQ(check_httpdir(), 0);
    EXPECT_TRUE(logged("check_httpdir: bad program path: no-such-tamrel-program"));
}

TEST(ListenerReset, RefusalsWithoutAServingScreenChangeNothing) {
    reset_options_for_tests();
    rfbLogProc saved = rfbLog;
    rfbLog = capture_log;
    g_log.clear();
    reset_rfbport(5900, 5901);
    EXPECT_TRUE(logged("reset_rfbport: no screen."));
    inetd = 1;
    // There is still no screen, so this message shows that the inetd refusal does not wait behind
    // the screen check.
    reset_rfbport(5900, 5901);
    EXPECT_TRUE(logged("reset_rfbport: cannot set rfbport: 5901 in inetd."));
    g_log.clear();
    reset_httpport(5800, 5801);  // no HTTP service: nothing at all
    http_connections(1);
    EXPECT_TRUE(g_log.empty());
    rfbLog = saved;
    reset_options_for_tests();
}
