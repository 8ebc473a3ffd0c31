/*
 * Checks that a tamrel server announces its desktop over mDNS and withdraws the announcement
 * again. The built-in path runs a shell script under unshare: the script starts a bus,
 * avahi-daemon and tamrel, drives tamrel with remote requests and prints what avahi-browse sees
 * under headings, which the test then cuts apart and compares. The helper path instead fills PATH
 * directories with small scripts that record how they were called and whether they were told to
 * stop. A further test points the server at a bus that does not exist and expects it to keep
 * serving viewers. The tests share nothing but the fixture's display, and each run keeps its files
 * in its own temporary directory or server object.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// The temporary stream closes at the end of its statement, so the text is on disk before chmod
// runs. The mode is set by chmod rather than at creation, so the umask does not reduce it; the
// scripts need 0755 to be executable.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// A private system bus and avahi-daemon in their own network, mount and pid
// namespaces (only loopback, nothing leaves the machine; every process of
// the namespace ends with the script), then tamrel with the given extra
// arguments. The script prints avahi-browse's view while tamrel runs, after
// a "noavahi" and an "avahi" request, and after tamrel has ended.
const char *kAvahiScript = R"SH(
set -u
D=$1; shift
DPY=$1; shift
ip link set lo up && ip link set lo multicast on || exit 90
mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon || exit 91
cat > $D/bus.conf <<EOC
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$D/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/>
<allow send_type="method_call"/><allow send_type="signal"/><allow send_type="method_return"/><allow send_type="error"/>
<allow receive_type="method_call"/><allow receive_type="signal"/><allow receive_type="method_return"/><allow receive_type="error"/>
</policy></busconfig>
EOC
printf '[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n[publish]\npublish-hinfo=no\npublish-workstation=no\n' > $D/avahi.conf
dbus-daemon --config-file=$D/bus.conf --fork --nopidfile || exit 92
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$D/bus
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f $D/avahi.conf > $D/avahi.log 2>&1 &
i=0; until avahi-browse -at >/dev/null 2>&1; do i=$((i+1)); [ $i -gt 100 ] && exit 93; sleep 0.1; done
"$@" > $D/tamrel.out 2> $D/tamrel.log &
T=$!
seen() { i=0; until grep -q "$1" $D/tamrel.log; do i=$((i+1)); [ $i -gt 150 ] && return 1; sleep 0.1; done; }
list() { avahi-browse -rpt _rfb._tcp | grep '^=' | cut -d';' -f4,9; }
# Waits (bounded) until the service list is empty (want=0) or not, then shows it.
browse() { i=0; while :; do L=$(list); { [ "$2" = 0 ] && [ -z "$L" ]; } || { [ "$2" = 1 ] && [ -n "$L" ]; } && break
  i=$((i+1)); [ $i -gt 100 ] && break; sleep 0.1; done; echo "== $1"; [ -n "$L" ] && printf '%s\n' "$L"; }
seen "established" || { echo "no group"; cat $D/tamrel.log; kill $T; exit 94; }
browse running 1
# Requests made before the server watches the root window are not seen.
i=0; until "$1" -display "$DPY" -Q ping >/dev/null 2>&1; do i=$((i+1)); [ $i -gt 50 ] && break; done
"$1" -display "$DPY" -R noavahi >/dev/null 2>&1
seen "Avahi resetting group" || echo "no reset"
browse off 0
"$1" -display "$DPY" -R avahi >/dev/null 2>&1
i=0; until [ "$(grep -c established $D/tamrel.log)" -ge 2 ]; do i=$((i+1)); [ $i -gt 150 ] && break; sleep 0.1; done
browse again 1
kill $T; wait $T
browse ended 0
exit 0
)SH";

// Each test gets its own X server. A failed assertion in SetUp keeps the test body from running
// without a display.
class AnnounceE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x.ok()); }
    Xvfb x;
};

// Runs the announce script; returns its output (the browse sections).
CommandResult run_avahi(const TempDir &d, const std::string &display, const std::vector<std::string> &tamrel_args,
                        const std::map<std::string, std::string> &env = {}) {
    const std::string script = d.path + "/run.sh";
    write_file(script, kAvahiScript, 0755);
    // The order after the script path is fixed by its shifts: the first argument becomes D, the
    // second DPY, and what is left is the tamrel command line. The script therefore finds the
    // binary again as $1 when it sends its -R and -Q requests. With -p and -f the shell is process
    // 1 of the new pid namespace, and its exit makes the kernel kill the rest.
    std::vector<std::string> argv = {"unshare", "-mnpf", "--mount-proc", "sh", script, d.path, display,
                                     tamrel_binary(), "-display", display};
    argv.insert(argv.end(), tamrel_args.begin(), tamrel_args.end());
    // The script's own polling loops can sleep for about 95 seconds in total, so this limit must
    // stay well above that for the script to report its own failure.
    return run_command(argv, env, 150000);
}

// Returns the lines between one heading and the next, or up to the end. A heading that was never
// printed gives "<missing>", so a script that stopped early cannot pass for an empty service list.
std::string section(const std::string &out, const std::string &name) {
    size_t a = out.find("== " + name + "\n");
    if (a == std::string::npos) return "<missing>";
    // Skips "== ", the name and the newline. For "== off\n== again\n" and the name "off", a
    // becomes 7, the next heading is also found at 7, and the result is empty.
    a += name.size() + 4;
    size_t b = out.find("== ", a);
    return out.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

}  // namespace

TEST_F(AnnounceE2E, AvahiPublishesTheDesktopAndWithdrawsIt) {
    // Creating namespaces needs rights that a test machine may not grant, so the same unshare
    // options are tried first with a trivial command.
    if (run_command({"unshare", "-mnpf", "--mount-proc", "true"}).status != 0) GTEST_SKIP() << "no namespaces here";
    const struct {
        std::map<std::string, std::string> env;
        int rfbport;          // 0: a free one
        std::string name;     // expected service name ("" : the desktop name host:N)
        std::string port;     // expected published port ("" : the RFB port)
    } cases[] = {
        {{}, 0, "", ""},
        {{{"TAMREL_AVAHI_NAME", "my desk"}, {"TAMREL_AVAHI_PORT", "1"}}, 0, "my desk", "5901"},
    };
    for (auto &c : cases) {
        TempDir d;
        const int port = c.rfbport ? c.rfbport : free_port();
        auto r = run_avahi(d, x.display(), {"-avahi", "-forever", "-rfbport", std::to_string(port)}, c.env);
        const std::string log = read_file(d.path + "/tamrel.log");
        ASSERT_EQ(r.status, 0) << r.out << r.err << log;
        // unshare gets no option for a separate hostname, so the name read here is the one tamrel
        // sees inside the namespaces.
        char host[256] = "";
        gethostname(host, sizeof host);
        // The default name ends in the display number: port 5903 gives "host:3".
        const std::string name = !c.name.empty() ? c.name : std::string(host) + ":" + std::to_string(port - 5900);
        // This is the script's cut of fields 4 and 9, name and port. In the second case a
        // TAMREL_AVAHI_PORT of 1 is expected to be published as 5901.
        const std::string want = name + ";" + (c.port.empty() ? std::to_string(port) : c.port) + "\n";
        // avahi-browse -p writes a name's punctuation as \DDD.
        std::string escaped;
        // The code is decimal, not octal: the space in "my desk" has the value 32 and becomes
        // "my\032desk", and a colon becomes "\058".
        for (char ch : name) {
            if (isalnum((unsigned char)ch) || ch == '-') {
                escaped += ch;
            } else {
                char b[8];
                snprintf(b, sizeof b, "\\%03d", (unsigned char)ch);
                escaped += b;
            }
        }
        // Only the name is escaped; the rest, such as ";5901\n", is appended unchanged.
        escaped += want.substr(name.size());
        EXPECT_EQ(section(r.out, "running"), escaped) << r.out << log;
        // The script waits up to 100 rounds for the list to empty and then prints what is left, so
        // a service that was not withdrawn shows up here.
        EXPECT_EQ(section(r.out, "off"), "") << r.out;
        EXPECT_EQ(section(r.out, "again"), escaped) << r.out << log;
        EXPECT_EQ(section(r.out, "ended"), "") << r.out;
        EXPECT_NE(log.find("Avahi group " + name + " established."), std::string::npos) << log;
        EXPECT_NE(log.find("remote_cmd: disable -avahi mDNS mode."), std::string::npos) << log;
    }
}

TEST_F(AnnounceE2E, AvahiWithoutADaemonOnlyWarns) {
    Server s;
    // No socket exists at this address, so no Avahi client can be opened. The start must succeed
    // all the same, and a viewer must be able to connect afterwards.
    ASSERT_TRUE(s.start(x.display(), {"-avahi"}, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}))
        << s.log();
    EXPECT_TRUE(log_has(s, "warning: unable to open Avahi client:")) << s.log();
    Viewer v;
    EXPECT_TRUE(v.connect(s.port())) << s.log();
}

// tamrel-alt runs the first announcer found along PATH, keeps it while the
// announcement stands and stops it at exit.
TEST_F(AnnounceE2E, AltRunsTheFirstHelperOnThePath) {
    // PATH holds only the test's directories (/bin is /usr/bin here, where
    // the real avahi-publish is), so the stand-ins name their tools in full.
    const std::string stand_in =
        "#!/bin/sh\necho \"$(/usr/bin/basename $0) $*\" >> \"$LOG\"\n"
        "trap 'echo TERM >> \"$LOG\"; exit 0' TERM\n/usr/bin/sleep 100 & wait\n";
    // Records its call like stand_in but fails at once, which covers a helper that does not stay.
    // stand_in puts its sleep in the background and uses wait, because a shell runs a trap only
    // after a foreground command has ended, while wait is interrupted immediately.
    const std::string quitter = "#!/bin/sh\necho \"$(/usr/bin/basename $0) $*\" >> \"$LOG\"\nexit 1\n";
    const struct {
        std::vector<std::pair<std::string, std::string>> dir1, dir2;  // helpers in two PATH directories
        std::vector<std::string> args;
        // %N and %P stand for the service name and the port, which are filled in once the server
        // has its port.
        std::string expect_run;  // the recorded command line, "" for none
        bool stands;
        const char *logline;
    } cases[] = {
        {{{"dns-sd", stand_in}}, {{"avahi-publish", stand_in}}, {}, "dns-sd -R %N _rfb._tcp . %P", true,
         "helper pid is:"},
        {{{"mDNS", stand_in}, {"avahi-publish", stand_in}}, {}, {}, "avahi-publish -s %N _rfb._tcp %P", true,
         "helper pid is:"},
        {{{"avahi-publish", quitter}}, {}, {}, "avahi-publish -s %N _rfb._tcp %P", false,
         "avahi_advertise:  no Avahi support at buildtime."},
        {{{"avahi-publish", stand_in}}, {}, {"-nocmds"}, "", false,
         "avahi_advertise:  no Avahi support at buildtime."},
        {{}, {}, {}, "", false, "Could not find an external avahi/zeroconf helper program."},
    };
    for (auto &c : cases) {
        TempDir d;
        const std::string d1 = d.path + "/a", d2 = d.path + "/b", log = d.path + "/log";
        mkdir(d1.c_str(), 0700);
        mkdir(d2.c_str(), 0700);
        for (auto &[n, t] : c.dir1) write_file(d1 + "/" + n, t, 0755);
        for (auto &[n, t] : c.dir2) write_file(d2 + "/" + n, t, 0755);
        std::vector<std::string> args = {"-avahi", "-forever"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Server s;
        ASSERT_TRUE(s.start(x.display(), args,
                            {{"PATH", d1 + ":" + d2}, {"LOG", log},
                             {"TAMREL_AVAHI_NAME", "desk"}},
                            true))
            << s.log();
        EXPECT_TRUE(log_has(s, c.logline)) << s.log();
        std::string want = c.expect_run;
        if (!want.empty()) {
            want.replace(want.find("%N"), 2, "desk");
            want.replace(want.find("%P"), 2, std::to_string(s.port()));
            // The match must be at position 0, so the expected helper has to be the first one that
            // wrote to the log. The helper runs on its own, hence the polling.
            EXPECT_TRUE(wait_until([&] { return read_file(log).find(want + "\n") == 0; }, 5000)) << read_file(log);
        } else {
            // Nothing has created the log in these cases, so the comparison relies on read_file
            // giving empty text for a missing file.
            EXPECT_EQ(read_file(log), "");
        }
        // The running server must report the mode as on only while a helper stays alive; a helper
        // that quit counts as off.
        auto q = run_command({tamrel_binary(true), "-display", x.display(), "-Q", "avahi"}, {}, 15000);
        EXPECT_NE(q.out.find(c.stands ? "ans=avahi:1" : "ans=avahi:0"), std::string::npos) << q.out << s.log();
        s.stop();
        // The trap writes its line in the helper's own process, possibly after the server has
        // ended, so the log is polled.
        if (c.stands) {
            EXPECT_TRUE(wait_until([&] { return read_file(log).find("TERM\n") != std::string::npos; }, 5000))
                << read_file(log) << s.log();
            EXPECT_NE(s.log().find("kill_avahi_pid:"), std::string::npos) << s.log();
        }
    }
}
