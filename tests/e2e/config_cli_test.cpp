// Option checks before the display is opened, the usage text, stored
// passwords, the restart supervisor, the ssh tunnel and the X extension probe.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// A private directory removed with its files when the test ends.
bool file_exists(const std::string &p) {
    // Any failure of stat counts as absent, and a symbolic link is judged by its target.
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Drops the file type and keeps the permission, setuid, setgid and sticky bits. The -1 for a
// missing file equals no real mode, so a comparison with 0600 fails then too.
int file_mode(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

// Ended: no such process, or only a zombie left for its new parent to reap.
bool process_gone(int pid) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled.
    if (kill(pid, 0) != 0) return true;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain some, so the last one is
    // taken. In "123 (sh) Z 1" the three characters from there are ") Z", which marks a zombie.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
}

// The search goes on one character after each hit, so overlapping matches count as well: "aa" is
// found twice in "aaa".
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// No X server answers here: a check that lets a bad combination through
// would go on to the display advice instead of its own message.
// An empty SSH_CONNECTION: -unixpw must not take the test run for an ssh login.
const std::map<std::string, std::string> no_display_env = {
    {"DISPLAY", ":31999"}, {"HOME", "/tmp"}, {"SSH_CONNECTION", ""}};

// The program with -norc first, so that no ~/.tamrelrc takes part.
std::vector<std::string> with_binary(std::vector<std::string> args) {
    // Both inserts go to the front, so the later one ends up first: {"-help"} becomes the program,
    // -norc, -help. The argument is a copy and the caller's list stays as it was.
    args.insert(args.begin(), "-norc");
    args.insert(args.begin(), tamrel_binary());
    return args;
}

}  // namespace

TEST(ConfigE2E, IncompatibleOptionsAreRefusedBeforeTheDisplay) {
    struct Case {
        std::vector<std::string> args;
        const char *message;  // nullptr: refused without a message of its own
    };
    // The named files need not exist, since the combination has to be refused whatever they hold.
    const Case cases[] = {
        {{"-rfbauth", "/tmp/nofile", "-passwd", "a"}, "option -rfbauth is incompatible with:"},
        {{"-rfbauth", "/tmp/nofile", "-viewpasswd", "a"}, "option -rfbauth is incompatible with:"},
        {{"-passwdfile", "/tmp/nofile", "-passwd", "a"}, "option -passwdfile is incompatible with:"},
        {{"-viewpasswd", "a"}, "-passwd must be supplied when using -viewpasswd"},
        {{"-sslverify", "/tmp/nofile"}, "SSL: Error: you did not supply the '-ssl ...' option even"},
        {{"-vencrypt", "support"}, "SSL: Restart with, for example, '-ssl SAVE' on the cmd line."},
        {{"-nossl", "-sslverify", "/tmp/nofile"}, "-sslverify must be used with -ssl or -stunnel"},
        {{"-nossl", "-https"}, "-https must be used with -ssl"},
        {{"-inetd", "-stunnel"}, nullptr},
    };
    for (const Case &c : cases) {
        // Reads two words of the row, so a row needs at least two arguments.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        CommandResult r = run_command(with_binary(c.args), no_display_env, 15000);
        EXPECT_EQ(r.status, 1);
        // A row without a message is judged by its exit status and by the absence of a display
        // attempt.
        if (c.message) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("XOpenDisplay failed"), std::string::npos) << r.err;
    }
}

TEST(ConfigE2E, HelpShowsTheSettingsGivenBeforeIt) {
    // The baseline with nothing set. The second run below puts options before -help and expects
    // the same lines to show the changed state.
    CommandResult plain = run_command(with_binary({"-help"}), no_display_env);
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.out.find("\ntamrel: allow VNC connections to real X11 displays. 0.9.16"), std::string::npos);
    EXPECT_NE(plain.out.find("can only watch (default off)."), std::string::npos);
    EXPECT_NE(plain.out.find("These options are passed to LibVNCServer:"), std::string::npos);
    // LibVNCServer's own list follows on the same stream.
    EXPECT_NE(plain.out.find("-rfbport"), std::string::npos);

    CommandResult set = run_command(with_binary({"-viewonly", "-shared", "-nowf", "-help"}), no_display_env);
    // Printing the help also ends with status 1, not 0.
    EXPECT_EQ(set.status, 1);
    EXPECT_NE(set.out.find("can only watch (default on)."), std::string::npos);
    EXPECT_NE(set.out.find("Default: -nowireframe"), std::string::npos);
}

TEST(ConfigE2E, DerivedSettingsShowInTheSummary) {
    struct Case {
        std::vector<std::string> args;
        std::vector<const char *> lines;
    };
    // The line breaks around most entries make them match whole lines, so a value of 4 is not
    // found in 40. The second row shows values being adjusted: -wait -5 is listed as 0 and -fuzz 0
    // as 1.
    const Case cases[] = {
        {{"-threads"}, {"\n xrandr:       1\n", "\n readtimeout:  604800\n"}},
        {{"-nofb", "-wait", "-5", "-fuzz", "0"}, {"\n defer:        4\n", "\n waitms:       0\n", "\n tile_fuzz:    1\n"}},
        {{"-unixpw", "-threads"}, {"set -ssl in -unixpw mode.", "disabling -threads under -unixpw", "\n threads:      0\n"}},
        {{"-localhost"}, {"\n allow:        127.0.0.1\n"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        // Added behind the row's own options, so args[0] still names the row in the trace below.
        args.push_back("-v");
        args.push_back("-nopw");
        SCOPED_TRACE(args[0]);
        // The status is not checked: these options are valid, and the run can still end at the
        // display that does not answer.
        CommandResult r = run_command(with_binary(args), no_display_env, 15000);
        for (const char *l : c.lines) EXPECT_NE(r.err.find(l), std::string::npos) << l << "\n" << r.err;
    }
}

TEST(ConfigE2E, LicenseIsTheGplVersion2) {
    // Like the help, the license goes to standard output and the run ends with status 1.
    CommandResult r = run_command(with_binary({"-license"}), no_display_env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("GNU GENERAL PUBLIC LICENSE"), std::string::npos);
    EXPECT_NE(r.out.find("Version 2, June 1991"), std::string::npos);
}

TEST(ConfigE2E, OptsListsThreeOptionFieldsPerLine) {
    CommandResult r = run_command(with_binary({"-opts"}), no_display_env);
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(r.out.rfind("tamrel: allow VNC connections to real X11 displays.", 0), 0u);
    size_t start = r.out.find("tamrel options:\n");
    ASSERT_NE(start, std::string::npos);
    // 16 is the length of "tamrel options:" with its line break, so the stream begins at the first
    // row of fields.
    std::istringstream in(r.out.substr(start + 16));
    std::string first;
    std::getline(in, first);
    // Three fields of "  " and 23 characters.
    EXPECT_EQ(first.size(), 3u * 25u) << first;
    EXPECT_EQ(first.rfind("  -display disp", 0), 0u) << first;
    EXPECT_NE(r.out.find("LibVNCServer options:"), std::string::npos);
}

TEST(ConfigE2E, StoredPasswordFilesAreReadableOnlyByTheOwner) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string pwfile = dir.file("pw");
    CommandResult st = run_command(with_binary({"-storepasswd", "s3cret", pwfile}));
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_NE(st.err.find("stored passwd in file: " + pwfile), std::string::npos);
    // An exact comparison: any bit for group or others fails, and so does a missing owner bit.
    EXPECT_EQ(file_mode(pwfile), 0600);

    // Reads the file back through the program itself, which proves that the stored form still
    // yields the same password.
    CommandResult show = run_command(with_binary({"-showrfbauth", pwfile}));
    EXPECT_EQ(show.status, 0);
    EXPECT_NE(show.out.find("rfbDecryptPasswdFromFile pass: s3cret\n"), std::string::npos);

    // A word too many stores nothing.
    std::string extra = dir.file("extra");
    CommandResult bad = run_command(with_binary({"-storepasswd", "pw", extra, "junk"}));
    EXPECT_EQ(bad.status, 1);
    EXPECT_FALSE(file_exists(extra));
}

TEST(ConfigE2E, InteractiveStoreUsesTheHomeDirectory) {
    TempDir home;
    std::map<std::string, std::string> env = {{"HOME", home.path}};

    // The input lines answer the prompts in order: the password, then its repetition. They differ
    // here, so the run ends before any question about writing.
    CommandResult differ = run_command(with_binary({"-storepasswd"}), env, 10000, "one\ntwo\n");
    EXPECT_EQ(differ.status, 1);
    EXPECT_NE(differ.err.find("** passwords differ."), std::string::npos);

    // The third line answers the question whether to write the file.
    CommandResult no = run_command(with_binary({"-storepasswd"}), env, 10000, "abc\nabc\nn\n");
    EXPECT_EQ(no.status, 1);
    EXPECT_NE(no.err.find("not creating password."), std::string::npos);
    // Both runs so far used this home, so this also shows that the differing passwords stored
    // nothing.
    EXPECT_FALSE(file_exists(home.file(".vnc/passwd")));

    // An empty third line counts as consent. The test has not made .vnc, so the program has to
    // create the directory as well as the file.
    CommandResult ok = run_command(with_binary({"-storepasswd"}), env, 10000, "abc\nabc\n\n");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("Password written to: " + home.file(".vnc/passwd")), std::string::npos);
    EXPECT_EQ(file_mode(home.file(".vnc/passwd")), 0600);

    // -usepw without a terminal and without stored passwords gives up.
    TempDir empty;
    // Needs another home, because the first one now holds a password that -usepw would find.
    CommandResult usepw = run_command(with_binary({"-usepw"}), {{"HOME", empty.path}, {"DISPLAY", ":31999"}},
                                      15000);
    EXPECT_EQ(usepw.status, 1);
    EXPECT_NE(usepw.err.find("tamrel -usepw: could not find a password to use."), std::string::npos) << usepw.err;
}

TEST(ConfigE2E, UsepwNeverTakesANewPasswordFromANonTerminal) {
    // Under -inetd standard input is the viewer's connection: answers sent
    // there must not become the server's password.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-inetd", "-usepw"}, std::vector<std::string>{"-usepw"}}) {
        // A new home for each round, so that a file written in one could not be found in the next.
        TempDir empty;
        // The input would satisfy the prompts of an interactive store: the password, its
        // repetition and a yes.
        CommandResult r = run_command(with_binary(args), {{"HOME", empty.path}, {"DISPLAY", ":31999"}}, 15000,
                                      "attackpw\nattackpw\ny\n");
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find("tamrel -usepw: could not find a password to use."), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Password written"), std::string::npos) << r.out;
        // The prompt itself must not appear, so the refusal comes before any input is asked for.
        EXPECT_EQ(r.err.find("Enter VNC password"), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(empty.file(".vnc/passwd"))) << args[0];
    }
}

TEST(ConfigE2E, StoredPasswordAuthenticatesAViewer) {
    TempDir dir;
    std::string pwfile = dir.file("pw");
    // An ASSERT, since without the file the server below would have no password to check.
    ASSERT_EQ(run_command(with_binary({"-storepasswd", "okpass", pwfile})).status, 0);

    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    // -norc is given by hand here, as these options do not pass through with_binary.
    ASSERT_TRUE(s.start(x.display(), {"-rfbauth", pwfile, "-forever", "-shared", "-norc"})) << s.log();

    // The wrong password goes first, so the success after it also shows that a failed login leaves
    // the server serving.
    Viewer wrong;
    EXPECT_FALSE(wrong.connect(s.port(), "127.0.0.1", "badpass", 8000));
    Viewer right;
    EXPECT_TRUE(right.connect(s.port(), "127.0.0.1", "okpass", 8000)) << s.log();
}

TEST(ConfigE2E, UsepwFindsTheStoredPassword) {
    TempDir home;
    // The directory is made beforehand because the password is stored under an explicit path
    // inside it.
    ASSERT_EQ(run_command({"mkdir", "-p", home.file(".vnc")}).status, 0);
    ASSERT_EQ(run_command(with_binary({"-storepasswd", "homepw", home.file(".vnc/passwd")})).status, 0);

    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    // HOME must be the directory filled above, since -usepw is given no path and looks there.
    ASSERT_TRUE(s.start(x.display(), {"-usepw", "-forever", "-norc"}, {{"HOME", home.path}})) << s.log();
    EXPECT_NE(s.log().find("-usepw: found " + home.file(".vnc/passwd")), std::string::npos);
    Viewer v;
    EXPECT_TRUE(v.connect(s.port(), "127.0.0.1", "homepw", 8000)) << s.log();
}

TEST(ConfigE2E, LoopRunsTheProgramTheGivenNumberOfTimes) {
    // Means a pause of 50 ms and 3 runs. -version prints its line once a run and exits, so
    // counting that line counts the runs.
    CommandResult r = run_command(with_binary({"-loop50,3", "-version"}), no_display_env, 20000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "tamrel: 0.9.16"), 3) << r.out;
    EXPECT_NE(r.err.find(" --- tamrel loop: 3 ---"), std::string::npos);
    EXPECT_NE(r.err.find(" --- tamrel loop: sleeping 50 ms ---"), std::string::npos);
    EXPECT_NE(r.err.find(" --- tamrel loop: did 3 done. ---"), std::string::npos);
}

// Processes whose command line holds text, as ps would show them.
std::vector<int> pids_showing(const std::string &text) {
    std::vector<int> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        // atoi gives 0 for names such as "self" or "cpuinfo", so only the process directories pass
        // the next line.
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        // The arguments in cmdline are separated by NUL bytes, not spaces, so text is found only
        // if it lies within a single argument.
        std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmd.find(text) != std::string::npos) out.push_back(pid);
    }
    closedir(d);
    return out;
}

TEST(ConfigE2E, LoopSupervisorShowsNoPasswordToPs) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    TempDir dir;
    std::string rc = dir.file("rc");
    {
        // The enclosing block closes the stream, so the line is on disk before the server reads
        // the file.
        std::ofstream f(rc);
        f << "loop\n";
    }
    // Texts of this test process alone: copies of the suite running side by
    // side start servers with the same words, and ps shows every process.
    const std::string pw = "Zq7secretpw" + std::to_string(getpid());
    const std::string viewpw = "Zq7viewpw" + std::to_string(getpid());
    // -loop on the command line, and a loop line of the run-control file.
    for (const std::vector<std::string> &how : {std::vector<std::string>{"-norc", "-loop60000"},
                                               std::vector<std::string>{"-rc", rc}}) {
        std::vector<std::string> argv = {tamrel_binary()};
        argv.insert(argv.end(), how.begin(), how.end());
        argv.push_back("-passwd");
        const std::string port = std::to_string(free_port());
        for (const std::string &a : {pw, std::string("-viewpasswd"), viewpw, std::string("-display"),
                                     x.display(), std::string("-rfbport"), port})
            argv.push_back(a);
        // Started as a plain process with the full command line built above, since the arguments
        // of the supervisor itself are what is examined.
        Process sup;
        ASSERT_TRUE(sup.start(argv, {{"HOME", "/tmp"}}));
        std::string rest;
        // Waits until the child serves, so that the command lines are examined with both the
        // supervisor and its child running.
        bool served = sup.wait_line("PORT=", rest, 20000);
        int child = 0;
        const std::string log = sup.stderr_text();
        size_t at = log.find("tamrel loop: waiting for: ");
        // 26 is the length of the searched text, so atoi reads the process id right behind it.
        // Without a match child stays 0.
        if (at != std::string::npos) child = atoi(log.c_str() + at + 26);
        // These are EXPECTs so that a failure still reaches the code that ends the child and the
        // supervisor.
        EXPECT_TRUE(served) << log;
        EXPECT_GT(child, 0) << log;
        // The search covers all processes, so the supervisor and the child are both checked.
        EXPECT_TRUE(pids_showing(pw).empty()) << how[0];
        EXPECT_TRUE(pids_showing(viewpw).empty()) << how[0];
        // The guard matters: kill with process id 0 would signal the whole process group of the
        // test.
        if (child > 0) {
            kill(child, SIGTERM);
            EXPECT_TRUE(wait_until([&] { return process_gone(child); }, 10000));
        }
        // Comes after the child has ended. In the -loop60000 round the supervisor is then in its
        // pause of a minute and has started no new child.
        sup.stop(SIGTERM);
    }
}

TEST(ConfigE2E, NegativeQueryDelayDoesNotSleep) {
    // A negative delay once became a sleep of more than an hour.
    Xvfb x;
    ASSERT_TRUE(x.ok());
    // One retry with a delay of -1. No server runs on this fresh display, so the ping gets no
    // answer and the retry is reached.
    CommandResult r = run_command(with_binary({"-display", x.display(), "-query_retries", "1:-1", "-Q", "ping"}),
                                  {{"HOME", "/tmp"}}, 60000);
    EXPECT_EQ(r.status, 1) << r.err;
    // The delay is logged as given, and exactly once for the single retry. The 60 second limit
    // above is what a real long sleep would run into.
    EXPECT_EQ(count_of(r.err, "sleep: -1.000"), 1) << r.err;
}

TEST(ConfigE2E, WindowIdMustBeANumber) {
    for (const char *opt : {"-id", "-sid"}) {
        // Two of these begin like a number: a parser that stopped at the first bad character would
        // take "12abc" as 12 and "0xfoo" as hexadecimal f.
        for (const char *bad : {"12abc", "-5", "0x", "0xfoo"}) {
            CommandResult r = run_command(with_binary({opt, bad}), no_display_env, 15000);
            EXPECT_EQ(r.status, 1) << opt << " " << bad;
            EXPECT_NE(r.err.find(std::string("invalid ") + opt + " arg: " + bad), std::string::npos) << r.err;
        }
    }
}

TEST(ConfigE2E, SshTunnelRunsSshWithoutAShellAndStopsIt) {
    TempDir dir;
    std::string fake = dir.file("fake-ssh");
    std::string argsfile = dir.file("args");
    std::string pidfile = dir.file("pid");
    {
        // Records its arguments one per line, prints what the remote
        // command would print first, then stays up like a tunnel.
        std::ofstream f(fake);
        // The last argument is the remote command. The script strips a leading "echo " and cuts at
        // the first semicolon, so "echo hi; sleep 30" prints "hi". As exec keeps the process id,
        // the number in the pid file remains that of the running sleep.
        f << "#!/bin/sh\n"
          << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << argsfile << "'\n"
          << "echo $$ > '" << pidfile << "'\n"
          << "for a in \"$@\"; do last=\"$a\"; done\n"
          << "m=${last#echo }; echo \"${m%%;*}\"\n"
          << "exec sleep 60\n";
    }
    // Done after the block has closed the stream, so the script is complete before anything runs
    // it.
    chmod(fake.c_str(), 0755);

    Xvfb x;
    ASSERT_TRUE(x.ok());
    Server s;
    // In the address, 1 is a display number and becomes remote port 5900 + 1 = 5901, while +30
    // turns up as "sleep 30" in the remote command.
    ASSERT_TRUE(s.start(x.display(), {"-ssh", "me@far.example:1+30", "-nopw", "-forever", "-norc"},
                        {{"SSH", fake + " -o 'ProxyCommand=nc -x proxy:1080 %h %p' -o\\ \"Cipher=a b\""}}))
        << s.log();
    std::string args = read_file(argsfile);
    // The SSH value is split as a shell would split it.
    EXPECT_EQ(args.rfind("-o\nProxyCommand=nc -x proxy:1080 %h %p\n-o Cipher=a b\n", 0), 0u) << args;
    // -R forwards the remote port to the port this server really listens on.
    EXPECT_NE(args.find("\n-R\n5901:localhost:" + std::to_string(s.port()) + "\nme@far.example\n"),
              std::string::npos)
        << args;
    EXPECT_NE(args.find("sleep 30"), std::string::npos) << args;
    int pid = atoi(read_file(pidfile).c_str());
    // atoi gives 0 for an empty file, and kill(0, 0) would succeed for the test's own process
    // group.
    ASSERT_GT(pid, 0);
    EXPECT_NE(s.log().find("ssh pid=" + std::to_string(pid)), std::string::npos) << s.log();
    // The tunnel must be alive now, or the last check would pass for one that had ended earlier.
    EXPECT_EQ(kill(pid, 0), 0);
    s.stop(SIGTERM);
    // The tunnel ends with the server.
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 5000));
}

TEST(ConfigE2E, SshLoginWithShellCharactersIsRefused) {
    TempDir dir;
    std::string marker = dir.file("ran");
    std::string fake = dir.file("fake-ssh");
    {
        std::ofstream f(fake);
        // The marker appears as soon as this program is run at all, whatever its arguments.
        f << "#!/bin/sh\ntouch '" << marker << "'\n";
    }
    chmod(fake.c_str(), 0755);
    Xvfb x;
    ASSERT_TRUE(x.ok());
    // Within single quotes in a shell, the first quote of this value would end the quoting and let
    // "touch x" run as a command.
    CommandResult r = run_command(with_binary({"-display", x.display(), "-rfbport", std::to_string(free_port()),
                                               "-ssh", "far';touch x;':1", "-nopw"}),
                                  {{"SSH", fake}, {"HOME", "/tmp"}}, 20000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid -ssh value"), std::string::npos) << r.err;
    // The refusal comes before ssh is started, not from ssh itself.
    EXPECT_FALSE(file_exists(marker));
}

TEST(ConfigE2E, MissingMitShmNeedsNoshm) {
    // Xvfb switches off the extension named after -extension.
    Xvfb x("640x480x24", {"-extension", "MIT-SHM"});
    ASSERT_TRUE(x.ok());
    CommandResult r = run_command(with_binary({"-display", x.display(), "-rfbport", std::to_string(free_port()),
                                               "-nopw"}),
                                  {{"HOME", "/tmp"}}, 20000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("warning: XShm extension is not available."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Restart with -noshm to override this."), std::string::npos);

    // The same display, so -noshm alone makes the difference between giving up and serving.
    Server s;
    ASSERT_TRUE(s.start(x.display(), {"-noshm", "-nopw", "-norc"})) << s.log();
    EXPECT_NE(s.log().find("info: display does not support XShm."), std::string::npos);
}

TEST(ConfigE2E, MissingXtestSwitchesToWarpPointer) {
    Xvfb x("640x480x24", {"-extension", "XTEST"});
    ASSERT_TRUE(x.ok());
    Server s;
    // No extra option is needed here: unlike missing shared memory, missing XTEST does not stop
    // the start.
    ASSERT_TRUE(s.start(x.display(), {"-nopw", "-norc"})) << s.log();
    EXPECT_NE(s.log().find("WARNING: XTEST extension not available"), std::string::npos) << s.log();
    EXPECT_NE(s.log().find("No XTEST extension, switching to -xwarppointer mode for"), std::string::npos);
    // The information block of the probe is closed.
    EXPECT_NE(s.log().find("--------------------------------------------------------"), std::string::npos);
}
