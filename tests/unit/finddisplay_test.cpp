// The pieces of finding or creating a user's display that need no X server:
// login options for a created session, the skip list, the create and find
// command lines, the user a certificate names, and the embedded scripts'
// syntax and refusals.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "finddisplay.h"
#include "ssltools.h"

namespace {

// Runs a script text with /bin/sh (dash); its standard output and exit status.
std::string run_script(const char *text, const std::string &env_args, int *status, const std::string &args = "") {
    char tmpl[] = "/tmp/tamrel-fdtest-XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    std::string body = text;
    EXPECT_EQ(write(fd, body.data(), body.size()), (ssize_t)body.size());
    close(fd);
    std::string cmd = "env " + env_args + " /bin/sh " + tmpl + " " + args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = p ? pclose(p) : -1;
    unlink(tmpl);
    return out;
}

}  // namespace

TEST(FindDisplayUnit, LoginOptionsForACreatedSession) {
    const struct {
        const char *opts, *sess, *geom, *tag;
        int cups, esd;
    } cases[] = {
        {"3/4,geom=1024x768x16,kde,nd=0+1", "kde", "1024x768x16", "", 0, 0},
        {"ge=800x600,twm", "twm", "800x600", "", 0, 0},
        {"geometry=big,xfce", "xfce", "", "", 0, 0},
        {"geom=1x1$(id)", "", "", "", 0, 0},
        {"geom=11111111111111111111111111111111x1", "", "", "", 0, 0},
        // A server no viewer may ask for before its password.
        {"geom=32768x32768x32", "", "", "", 0, 0},
        {"geom=8192x8192x32", "", "8192x8192x32", "", 0, 0},
        {"geom=1024x768x64", "", "", "", 0, 0},
        {"tag=desk_1-a,cups=6310,esd=16001", "", "", "desk_1-a", 6310, 16001},
        {"tag=a`id`", "", "", "", 0, 0},
        {"", "", "", "", 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.opts);
        create_login_opts o = login_create_opts(c.opts);
        EXPECT_EQ(o.sess, c.sess);
        EXPECT_EQ(o.geom, c.geom);
        EXPECT_EQ(o.tag, c.tag);
        EXPECT_EQ(o.cups, c.cups);
        EXPECT_EQ(o.esd, c.esd);
    }
    EXPECT_EQ(login_create_opts(nullptr).sess, "");
    EXPECT_FALSE(valid_session_tag(std::string(120, 'a')));
    EXPECT_TRUE(valid_session_tag(std::string(119, 'a')));
}

TEST(FindDisplayUnit, SkipListFromTheLoginOptions) {
    const struct {
        const char *opts, *want;
    } cases[] = {
        {"nd=0+1", "0,1"},     {"kde,nodisplay=3-5+:7,geom=800x600", "3-5,:7"},
        {"nd=$(reboot)", ""},  {"nd=0`id`", ""},
        {"nd=1|2", ""},        {"nd=1>x", ""},
        {"geom=800x600", ""},
    };
    for (auto &c : cases) EXPECT_EQ(login_skip_display(c.opts), c.want) << c.opts;
}

TEST(FindDisplayUnit, CreateAndFindCommandLines) {
    setenv("FD_GEOM", "640x480", 1);
    setenv("FD_OPTS", "-dpi 96", 1);
    setenv("FD_PROG", "it's", 1);
    setenv("FD_EXTRA", "xsetroot -solid 'red'", 1);
    unsetenv("FD_TAG");
    unsetenv("CREATE_DISPLAY_OUTPUT");
    create_login_opts o;
    o.sess = "twm";
    std::string c = create_display_command("fred", "/tmp/f", "Xvfb", o);
    EXPECT_EQ(c,
              "env USER='fred' FD_GEOM='640x480' FD_SESS='twm' FD_OPTS='-dpi 96' FD_EXTRA='' FD_PROG='' FD_XSRV='' "
              "FD_CUPS='' FD_ESD='' FD_NAS='' FD_SMB='' FD_TAG='' FD_XDMCP_IF='' FD_TORVAK_RUN_AS_ROOT=''  "
              "/bin/sh /tmp/f Xvfb");
    // The settings are exported as given to the script.
    EXPECT_STREQ(getenv("FD_SESS"), "twm");
    EXPECT_STREQ(getenv("FD_PROG"), "");
    // A user name with a quote is no user; a long value is cut.
    setenv("FD_OPTS", std::string(300, 'o').c_str(), 1);
    c = create_display_command("a'b", "/tmp/f", "Xvfb,Xvnc", o);
    EXPECT_EQ(c, "/bin/sh /tmp/f Xvfb,Xvnc");
    EXPECT_EQ(std::string(getenv("FD_OPTS")).size(), 127u);
    for (const char *v : {"FD_GEOM", "FD_OPTS", "FD_PROG", "FD_EXTRA", "FD_SESS"}) unsetenv(v);

    unsetenv("FIND_DISPLAY_OUTPUT");
    EXPECT_EQ(find_display_command("0,1", "", "/tmp/f"), "env TAMREL_SKIP_DISPLAY='0,1'  /bin/sh /tmp/f");
    EXPECT_EQ(find_display_command("", "t1", "/tmp/f"), "env TAMREL_SKIP_DISPLAY='' FD_TAG='t1'  /bin/sh /tmp/f");
    EXPECT_EQ(find_display_command("x'y", "", "/tmp/f"), "env TAMREL_SKIP_DISPLAY=''  /bin/sh /tmp/f");
}

TEST(FindDisplayUnit, CertificateToUser) {
    const struct {
        const char *cert;
        bool cn;
        const char *want;
    } cases[] = {
        {"Certificate:\n  Subject: C=US, O=x, CN=fred/emailAddress=wilma@example.com\n", false, "wilma"},
        {"Subject: C=US, O=x, CN=fred/emailAddress=wilma@example.com\n", true, "fred"},
        {"Subject: CN=barney smith/Email=b.rubble@example.com", false, "b"},
        {"Subject: CN=barney smith", false, "barney"},
        {"Subject: CN=fr;ed", true, "fr"},
        {"Subject: CN=;fred", true, ""},
        {"Subject: O=nobody\nIssuer: CN=ca", false, ""},
        {"no subject CN=fred", false, ""},
    };
    for (auto &c : cases) EXPECT_EQ(sslpeer_user(c.cert, c.cn), c.want) << c.cert;
    EXPECT_EQ(sslpeer_user(nullptr, false), "");
    EXPECT_TRUE(sslpeer_allowed("sslpeer=", "fred"));
    EXPECT_TRUE(sslpeer_allowed("sslpeer=wilma,fred", "fred"));
    EXPECT_FALSE(sslpeer_allowed("sslpeer=wilma,freddy", "fred"));
    EXPECT_FALSE(sslpeer_allowed("sslpeer=", ""));
    EXPECT_FALSE(sslpeer_allowed("unixpw=", "fred"));
}

TEST(FindDisplayUnit, ScriptsAreShellAndRefuseBadInput) {
    for (const char *s : {find_display_script(), create_display_script()}) {
        ASSERT_GT(strlen(s), 100u);
        char tmpl[] = "/tmp/tamrel-fdtest-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, s, strlen(s)), (ssize_t)strlen(s));
        close(fd);
        EXPECT_EQ(system(("dash -n " + std::string(tmpl)).c_str()), 0);
        unlink(tmpl);
    }
    int st;
    // Skipping every display fails at once, with the two empty lines.
    EXPECT_EQ(run_script(find_display_script(), "TAMREL_SKIP_DISPLAY=all", &st), "\n\n");
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(run_script(find_display_script(), "TAMREL_SKIP_DISPLAY=all FINDDISPLAY_run=1", &st), "");
    // A user name that could be an option or a command.
    EXPECT_EQ(run_script(find_display_script(), "TAMREL_USER='-x;id'", &st), "\n\n");
    EXPECT_EQ(WEXITSTATUS(st), 1);
    // An authority file that cannot be read.
    EXPECT_EQ(run_script(find_display_script(), "X=1", &st, "-f /nonexistent"), "\n\n");
    EXPECT_EQ(WEXITSTATUS(st), 1);
    // No free display among the candidates: status 1 and the empty lines
    // of a failed reply.
    std::string out = run_script(create_display_script(),
                                 "TAMREL_CREATE_MAX_DISPLAYS=0 CREATE_DISPLAY_PERL_SETPGRP=1", &st);
    EXPECT_EQ(out, "\n\n");
    EXPECT_EQ(WEXITSTATUS(st), 1);
}

// Candidates come from the display fields of who and w only: the minutes of
// a login time ("06:37") are no display.
TEST(FindDisplayUnit, WhoAndWGiveOnlyTheirDisplayFields) {
    char tmpl[] = "/tmp/tamrel-fdwho-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    auto tool = [&](const std::string &name, const std::string &body) {
        std::ofstream(dir + "/" + name) << "#!/bin/sh\n" << body;
        chmod((dir + "/" + name).c_str(), 0755);
    };
    tool("who",
         "echo 'fred     pts/0        2026-12-27 06:37 (:0)'\n"
         "echo 'fred     :5           2026-12-27 06:12'\n"
         "echo 'wilma    pts/3        2026-12-27 06:41 (:9)'\n");
    tool("w", "echo 'fred     pts/1    :7.0             06:38    1:00   0.02s  0.01s -bash'\n");
    // Every probe fails; the probed displays are recorded.
    tool("xdpyinfo", "echo \"$2\" >> " + dir + "/probed\nexit 1\n");
    int st;
    run_script(find_display_script(),
               "PATH=" + dir + ":/usr/bin:/bin TAMREL_USER=fred TAMREL_FINDDISPLAY_SKIP_XAUTH=1 XAUTHORITY=/dev/null",
               &st);
    EXPECT_EQ(WEXITSTATUS(st), 1);
    std::ifstream in(dir + "/probed");
    std::set<std::string> probed;
    for (std::string d; std::getline(in, d);) probed.insert(d);
    EXPECT_EQ(probed, (std::set<std::string>{":0", ":5", ":7"}));
    system(("rm -rf " + dir).c_str());
}

// The create script's trace is made 0600 and never written through a link.
TEST(FindDisplayUnit, CreateTraceIsPrivateAndFollowsNoLink) {
    char tmpl[] = "/tmp/tamrel-fdtrace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, target = dir + "/target", link = dir + "/link", trace = dir + "/trace";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    int st;
    const std::string common = "TAMREL_CREATE_MAX_DISPLAYS=0 CREATE_DISPLAY_PERL_SETPGRP=1 CREATE_DISPLAY_OUTPUT=";
    run_script(create_display_script(), common + link, &st);
    struct stat sb;
    EXPECT_NE(lstat(target.c_str(), &sb), 0);  // nothing was created through the link
    mode_t old = umask(022);
    run_script(create_display_script(), common + trace, &st);
    umask(old);
    ASSERT_EQ(stat(trace.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_GT(sb.st_size, 0);
    system(("rm -rf " + dir).c_str());
}
