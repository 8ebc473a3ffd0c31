// The built-in find and create scripts behind -display WAIT:cmd=FINDDISPLAY
// and FINDCREATEDISPLAY: the user's cookie-protected display is chosen over
// an open one, and a new Xvfb session is made with its own cookie when none
// is found. Every created X server and session program is stopped here:
// they outlive tamrel on purpose.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "login_accounts.h"
#include "tag_service.h"

using namespace e2e;

namespace {

const unsigned kRed = 0xc03020, kBlue = 0x2040c0;

std::string number_of(const Xvfb &x) { return x.display().substr(x.display().find(':') + 1); }

// The first of count display numbers in a row that nobody holds now (no
// lock file, no socket), from a start spread by the test's pid: other tests,
// and other copies of the suite, create displays of their own at the same
// time.
int free_displays(int count) {
    const std::string unix_sockets = slurp("/proc/net/unix");
    auto held = [&](int n) {
        const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
        return access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0 ||
               access(sock.c_str(), F_OK) == 0 || unix_sockets.find(sock + "\n") != std::string::npos;
    };
    int n = 1000 + (int)((getpid() * 37L) % 20000);
    for (int run = 0; run < count; n++) run = held(n) ? 0 : run + 1;
    return n - count;
}

// Whether pid has ended (gone, or a zombie not yet reaped).
bool ended(pid_t pid) {
    std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
    return st.empty() || st.find(") Z ") != std::string::npos;
}

// The viewer's TLS end: stunnel takes plain connections on 127.0.0.1:*port
// (a free port) to the TLS server at 127.0.0.1:server, presenting the
// certificate and key when given; false when it did not come up.
bool start_tls_client(Process &tunnel, const std::string &dir, int server, int *port, const std::string &cert = "",
                      const std::string &key = "") {
    *port = free_port();
    std::ofstream conf(dir + "/client.conf");
    conf << "foreground = yes\npid =\n[vnc]\nclient = yes\naccept = 127.0.0.1:" << *port
         << "\nconnect = 127.0.0.1:" << server << "\n";
    if (!cert.empty()) conf << "cert = " << cert << "\nkey = " << key << "\n";
    conf.close();
    return tunnel.start({"stunnel4", dir + "/client.conf"}) &&
           wait_until([&] { return tunnel.stderr_text().find("Configuration successful") != std::string::npos; },
                      10000);
}

// A scratch directory with a session program that records its process and
// display; the destructor stops those sessions and their X servers.
struct CreatedSessions {
    std::string dir;
    CreatedSessions() {
        char tmpl[] = "/tmp/tamrel-create-XXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
        std::ofstream(dir + "/sess.sh") << "env > " << dir << "/env\necho \"$$ $DISPLAY\" >> " << dir
                                        << "/pids\nexec sleep 600\n";
    }
    std::string session() const { return "/bin/sh " + dir + "/sess.sh"; }
    // The create script into create.sh, and bin/ for stand-ins of its tools.
    bool print_script() const {
        auto script = run_command({tamrel_binary(), "-display", "WAIT:cmd=FINDCREATEDISPLAY-print"});
        std::ofstream(dir + "/create.sh") << script.out;
        mkdir((dir + "/bin").c_str(), 0755);
        return script.status == 0;
    }
    // Runs the script in p for the server kinds, from display number base
    // on, with the stand-ins first on PATH and the user's authority file
    // in the directory.
    bool run(Process &p, const std::string &kinds, int base, int max, const std::string &geom,
             std::map<std::string, std::string> env = {}) const {
        env.insert({{"PATH", dir + "/bin:/usr/bin:/bin"},
                    {"TAMREL_CREATE_STARTING_DISPLAY_NUMBER", std::to_string(base)},
                    {"TAMREL_CREATE_MAX_DISPLAYS", std::to_string(max)},
                    {"CREATE_DISPLAY_PERL_SETPGRP", "1"},
                    {"FD_PROG", session()},
                    {"FD_GEOM", geom},
                    {"XAUTHORITY", dir + "/user-xauth"}});
        return p.start({"/bin/sh", dir + "/create.sh", kinds}, env);
    }
    // The displays of the sessions started so far.
    std::vector<std::string> displays() const {
        std::vector<std::string> out;
        std::istringstream in(slurp(dir + "/pids"));
        for (std::string pid, dpy; in >> pid >> dpy;) out.push_back(dpy);
        return out;
    }
    ~CreatedSessions() {
        std::istringstream in(slurp(dir + "/pids"));
        for (std::string pid, dpy; in >> pid >> dpy;) {
            kill(atoi(pid.c_str()), SIGTERM);
            std::string lock = "/tmp/.X" + dpy.substr(dpy.find(':') + 1) + "-lock";
            int xpid = atoi(slurp(lock).c_str());
            if (xpid <= 0) continue;
            // The server's authority file is kept for its resets: remove it too.
            std::string cmdline = slurp("/proc/" + std::to_string(xpid) + "/cmdline");
            for (char &c : cmdline) c = c ? c : ' ';
            size_t at = cmdline.find("-auth ");
            kill(xpid, SIGTERM);
            if (at != std::string::npos) {
                std::string auth = cmdline.substr(at + 6);
                auth = auth.substr(0, auth.find(' '));
                if (auth.rfind("/tmp/tamrel-xauth.", 0) == 0) unlink(auth.c_str());
            }
            wait_until([&] { return access(lock.c_str(), F_OK) != 0; }, 5000);
        }
        run_command({"rm", "-rf", dir});
    }
};

}  // namespace

TEST(FindDisplayE2E, FindChoosesTheProtectedDisplayOverAnOpenOne) {
    char tmpl[] = "/tmp/tamrel-find-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, cookie = dir + "/cookie", server_cookie = dir + "/server-cookie";
    const std::string key = "00112233445566778899aabbccddeeff";
    // The server reads its own file (again at each reset): it is never rewritten.
    ASSERT_EQ(run_command({"xauth", "-f", server_cookie, "add", ":0", ".", key}).status, 0);
    Xvfb open_x;
    Xvfb safe_x("640x480x24", {"-auth", server_cookie});
    ASSERT_TRUE(open_x.ok() && safe_x.ok());
    ASSERT_TRUE(x_fill_rect(open_x.display(), 0, 0, 640, 480, kBlue));
    // The open display comes first among the authority entries.
    ASSERT_EQ(run_command({"xauth", "-f", cookie, "add", open_x.display(), ".", key}).status, 0);
    ASSERT_EQ(run_command({"xauth", "-f", cookie, "add", safe_x.display(), ".", key}).status, 0);
    ASSERT_EQ(setenv("XAUTHORITY", cookie.c_str(), 1), 0);
    ASSERT_TRUE(x_fill_rect(safe_x.display(), 0, 0, 640, 480, kRed));
    unsetenv("XAUTHORITY");
    std::map<std::string, std::string> env = {
        {"XAUTHORITY", cookie},
        {"TAMREL_SKIP_DISPLAY", number_of(open_x) + "," + number_of(safe_x)},
        {"TAMREL_SKIP_DISPLAY_NEGATE", "1"},
    };
    {
        Server s;
        ASSERT_TRUE(s.start("", {"-display", "WAIT:cmd=FINDDISPLAY"}, env)) << s.log();
        Viewer v;
        ASSERT_TRUE(v.connect(s.port())) << s.log();
        EXPECT_TRUE(v.wait_pixel(600, 400, kRed, 20000)) << s.log();
    }
    // The report lists both; only the open one is marked so.
    auto r = run_command({tamrel_binary(), "-listdpy"}, env, 30000);
    EXPECT_NE(r.out.find("DISPLAY=" + safe_x.display() + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("DISPLAY=" + open_x.display() + ",NOXAUTH"), std::string::npos) << r.out << r.err;
    // With the protected one skipped, the open one is the fallback.
    env["TAMREL_SKIP_DISPLAY"] = number_of(open_x);
    r = run_command({tamrel_binary(), "-finddpy"}, env, 30000);
    EXPECT_NE(r.out.find("DISPLAY=" + open_x.display()), std::string::npos) << r.out << r.err;
    run_command({"rm", "-rf", dir});
}

TEST(FindDisplayE2E, CreateMakesAnXvfbSessionWithItsOwnCookie) {
    const char *checker = "read u; read p; [ \"$u:$p\" = \"root:$GOOD\" ] || exit 1; "
                          "[ -z \"$RFB_UNIXPW_CMD_RUN\" ] || sh -c \"$RFB_UNIXPW_CMD_RUN\"";
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string login;
        int w, h, depth;
        std::string log;
    } cases[] = {
        {"-create with FD_GEOM", {"-create"}, {{"FD_GEOM", "800x600"}}, "", 800, 600, 24, "wait_for_client: FINDCREATEDISPLAY cmd: /bin/sh "},
        {"missing server kind, bad geometry",
         {"-display", "WAIT:cmd=FINDCREATEDISPLAY-Torvak,Xvfb"},
         {{"FD_GEOM", "big"}, {"FD_TORVAK_RUN_AS_ROOT", "1"}},
         "",
         1280,
         1024,
         24,
         "Torvak could not be found in PATH and standard locations"},
        {"login options",
         {"-display", "WAIT:cmd=FINDCREATEDISPLAY-Xvfb", "-unixpw_cmd", checker},
         {{"UNIXPW_DISABLE_SSL", "1"}, {"GOOD", "Right-1"}},
         "root:geom=1024x768x16,nd=all",
         1024,
         768,
         16,
         "set create display geom: 1024x768x16"},
    };
    int base = free_displays(20);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        CreatedSessions made;
        std::map<std::string, std::string> env = c.env;
        env["TAMREL_CREATE_STARTING_DISPLAY_NUMBER"] = std::to_string(base);
        env["FD_PROG"] = made.session();
        env["XAUTHORITY"] = made.dir + "/user-xauth";
        if (c.login.empty()) env["TAMREL_SKIP_DISPLAY"] = "all";
        Server s;
        ASSERT_TRUE(s.start("", c.args, env)) << s.log();
        Viewer v;
        ASSERT_TRUE(v.connect(s.port())) << s.log();
        if (!c.login.empty()) {
            ASSERT_TRUE(wait_until([&] { return s.log().find("off hold") != std::string::npos; }, 10000)) << s.log();
            for (char ch : c.login) v.type_key((unsigned char)ch);
            v.type_key(XK_Return);
            for (char ch : std::string("Right-1")) v.type_key((unsigned char)ch);
            v.type_key(XK_Return);
        }
        EXPECT_TRUE(wait_until([&] { return v.width() == c.w && v.height() == c.h; }, 30000))
            << v.width() << "x" << v.height() << s.log();
        EXPECT_NE(s.log().find(c.log), std::string::npos) << s.log();
        ASSERT_TRUE(wait_until([&] { return !made.displays().empty(); }, 10000)) << s.log();
        std::string dpy = made.displays()[0];
        // The session's display answers with the cookie merged into the
        // user's authority file, and refuses a client without it.
        auto with = run_command({"xdpyinfo", "-display", dpy}, {{"XAUTHORITY", made.dir + "/user-xauth"}});
        EXPECT_EQ(with.status, 0) << with.err;
        EXPECT_NE(with.out.find("depth of root window:    " + std::to_string(c.depth) + " planes"), std::string::npos)
            << with.out;
        EXPECT_NE(run_command({"xdpyinfo", "-display", dpy}, {{"XAUTHORITY", "/dev/null"}}).status, 0);
        base += 3;
    }
}

// FD_CUPS=DAEMON-port: the created session prints through a local port
// whose redirector (the program itself, started by the create script)
// relays to the port the viewer's side published; a bad value is ignored.
TEST(FindDisplayE2E, CreateStartsTheRelayDaemonOfTheSessionPorts) {
    CreatedSessions made;
    TagService cups("cups");
    const std::string xauth = made.dir + "/user-xauth";
    Server s;
    ASSERT_TRUE(s.start("", {"-create"},
                        {{"TAMREL_CREATE_STARTING_DISPLAY_NUMBER", std::to_string(free_displays(6))},
                         {"TAMREL_SKIP_DISPLAY", "all"},
                         {"FD_PROG", made.session()},
                         {"FD_GEOM", "800x600"},
                         {"XAUTHORITY", xauth},
                         {"FD_CUPS", "DAEMON-" + std::to_string(cups.port())},
                         {"FD_NAS", "DAEMON-0"},
                         {"TS_REDIR_LOGFILE", made.dir + "/tsd.log"}}))
        << s.log();
    Viewer v;
    ASSERT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(wait_until([&] { return !made.displays().empty(); }, 30000)) << s.log();
    const std::string dpy = made.displays()[0];
    ASSERT_TRUE(wait_until([&] { return slurp(made.dir + "/env").find("IPP_PORT=") != std::string::npos; }, 10000));
    const std::string env = slurp(made.dir + "/env");
    size_t at = env.find("\nIPP_PORT=");
    ASSERT_NE(at, std::string::npos) << env;
    const std::string lport = env.substr(at + 10, env.find('\n', at + 1) - at - 10);
    EXPECT_NE(env.find("\nCUPS_SERVER=localhost:" + lport + "\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("AUDIOSERVER="), std::string::npos) << env;
    EXPECT_NE(s.log().find("FD_NAS: bad value"), std::string::npos) << s.log();

    // The daemon waits 10 s for the session to settle, then publishes its list.
    const std::string list = "TS_CUPS_REDIR:" + lport + ":" + std::to_string(cups.port());
    std::map<std::string, std::string> xenv = {{"XAUTHORITY", xauth}};
    pid_t daemon = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            // The list is published first, the daemon's process id next.
            daemon = atoi(root_prop(dpy, "TS_REDIR_PID", xenv).c_str());
            return daemon > 0 && root_prop(dpy, "TS_REDIR_LIST", xenv) == list;
        },
        30000))
        << slurp(made.dir + "/tsd.log");
    std::string cmdline = slurp("/proc/" + std::to_string(daemon) + "/cmdline");
    for (char &c : cmdline) c = c ? c : ' ';
    EXPECT_NE(cmdline.find(" -sleepin 10 -auth /tmp/tamrel-xauth."), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find(" -tsd " + list), std::string::npos) << cmdline;
    EXPECT_TRUE(wait_until([&] { return fetch(atoi(lport.c_str())) == "cups"; }, 10000))
        << slurp(made.dir + "/tsd.log");
    kill(daemon, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return ended(daemon); }, 10000));
}

// cmd=HTTPONCE: one HTTP connection is served, then the server ends. It
// announces no RFB port and does not go into the background for it.
TEST(FindDisplayE2E, HttpOnceServesOneRequestAndEnds) {
    char tmpl[] = "/tmp/tamrel-httponce-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::ofstream(dir + "/plain.txt") << "plain\n";
    int hp = free_port();
    Process p;
    ASSERT_TRUE(p.start({tamrel_binary(), "-rfbport", std::to_string(free_port()), "-display", "WAIT:cmd=HTTPONCE",
                         "-httpdir", dir, "-httpport", std::to_string(hp)},
                        {{"HOME", "/tmp"}, {"WAITBG", "1"}}));
    ASSERT_TRUE(wait_until([&] { return p.stderr_text().find("handle_one_http_request: begin.") != std::string::npos; },
                           10000))
        << p.stderr_text();
    std::string url = "http://127.0.0.1:" + std::to_string(hp) + "/plain.txt";
    CommandResult r;
    ASSERT_TRUE(wait_until(
        [&] {
            r = run_command({"curl", "-s", "--max-time", "5", url}, {}, 10000);
            return r.status == 0;
        },
        10000))
        << p.stderr_text();
    EXPECT_EQ(r.out, "plain\n");
    EXPECT_EQ(p.wait_exit(10000), 0) << p.stderr_text();
    EXPECT_NE(p.stderr_text().find("handle_one_http_request: finished."), std::string::npos) << p.stderr_text();
    EXPECT_EQ(p.stdout_text().find("PORT="), std::string::npos) << p.stdout_text();

    // Under an inetd the connection itself is the one request. The HTTP
    // port of its own keeps it clear of servers of other tests on 5800.
    const int ip = free_port();
    Process inetd;
    ASSERT_TRUE(inetd.start({"systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(ip), "--inetd", "-a",
                             tamrel_binary(), "-inetd", "-display", "WAIT:cmd=HTTPONCE", "-httpdir", dir,
                             "-httpport", std::to_string(free_port())},
                            {{"HOME", "/tmp"}}));
    ASSERT_TRUE(wait_until([&] { return inetd.stderr_text().find("Listening on") != std::string::npos; }, 10000))
        << inetd.stderr_text();
    r = run_command({"curl", "-s", "--max-time", "20", "http://127.0.0.1:" + std::to_string(ip) + "/plain.txt"}, {},
                    30000);
    EXPECT_EQ(r.out, "plain\n") << inetd.stderr_text();
    const std::string log = inetd.stderr_text();
    size_t at = log.find(" pid: ");
    ASSERT_NE(at, std::string::npos) << log;
    const pid_t server = atoi(log.c_str() + at + 6);
    EXPECT_TRUE(wait_until([&] { return ended(server); }, 15000)) << inetd.stderr_text();
    EXPECT_TRUE(wait_until(
        [&] { return inetd.stderr_text().find("handle_one_http_request: finished.") != std::string::npos; }, 5000))
        << inetd.stderr_text();
    if (server > 0 && !ended(server)) kill(server, SIGKILL);
    inetd.stop();
    run_command({"rm", "-rf", dir});
}

namespace {

int connect_port(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr *)&a, sizeof a) == 0) return s;
    close(s);
    return -1;
}

// Reads n bytes within timeout_ms; fewer when the peer closes or is slow.
std::string read_some(int fd, size_t n, int timeout_ms) {
    std::string out;
    while (out.size() < n) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        char buf[256];
        ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.append(buf, (size_t)got);
    }
    return out;
}

}  // namespace

// -redirect with -ssl: the viewer's TLS tunnel (stunnel as the viewer's end)
// is relayed to the plain VNC server; what the viewer sends before the relay
// starts reaches that server, never comes back to the viewer.
TEST(FindDisplayE2E, RedirectUnderSslRelaysTheDecryptedConnection) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
    Server target;
    ASSERT_TRUE(target.start(x.display(), {"-forever"})) << target.log();
    char tmpl[] = "/tmp/tamrel-sslrelay-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "viewer" : "early version string");
        Server relay;
        ASSERT_TRUE(relay.start("", {"-ssl", "TMP", "-redirect", "127.0.0.1:" + std::to_string(target.port())}))
            << relay.log();
        int tp = 0;
        Process tunnel;
        ASSERT_TRUE(start_tls_client(tunnel, dir, relay.port(), &tp)) << tunnel.stderr_text();
        if (round == 0) {
            Viewer v;
            ASSERT_TRUE(v.connect(tp)) << relay.log();
            EXPECT_TRUE(v.wait_pixel(600, 400, kRed, 20000)) << relay.log();
            EXPECT_NE(relay.log().find("wait_for_client: switching control to VNC Server at 127.0.0.1:" +
                                       std::to_string(target.port())),
                      std::string::npos)
                << relay.log();
            // The check for a certificate-only first connection found a viewer.
            EXPECT_NE(relay.log().find("wait_for_client: vnc_redirect nfds: 0"), std::string::npos) << relay.log();
        } else {
            // A client that speaks first: its version reaches the server,
            // which answers with its security types after the greeting.
            int probe = connect_port(tp);
            ASSERT_GE(probe, 0);
            ASSERT_EQ(write(probe, "RFB 003.008\n", 12), 12);
            EXPECT_EQ(read_some(probe, 12, 20000), "RFB 003.008\n") << relay.log();
            EXPECT_FALSE(read_some(probe, 1, 10000).empty()) << relay.log() << target.log();
            close(probe);
        }
        tunnel.stop();
        relay.stop();
    }
    run_command({"rm", "-rf", dir});
}

// Started by an inetd for each connection under -ssl: the TLS viewer is
// served the waited-for display, or relayed through the SSL helper's
// decrypted socket to another VNC server.
TEST(FindDisplayE2E, InetdUnderSslServesOrRelaysTheViewer) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
    Server target;
    ASSERT_TRUE(target.start(x.display(), {"-forever"})) << target.log();
    char tmpl[] = "/tmp/tamrel-inetdssl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const struct {
        std::vector<std::string> args;
        std::string log;
    } cases[] = {
        {{"-display", "WAIT:" + number_of(x)}, "wait_for_client: got client"},
        {{"-redirect", "127.0.0.1:" + std::to_string(target.port())},
         "wait_for_client: switching control to VNC Server at 127.0.0.1:" + std::to_string(target.port())},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.log);
        const int ip = free_port();
        std::vector<std::string> argv = {"systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(ip), "--inetd",
                                         "-a", tamrel_binary(), "-inetd", "-ssl", "TMP"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process inetd;
        ASSERT_TRUE(inetd.start(argv, {{"HOME", "/tmp"}}));
        ASSERT_TRUE(wait_until([&] { return inetd.stderr_text().find("Listening on") != std::string::npos; }, 10000))
            << inetd.stderr_text();
        int tp = 0;
        Process tunnel;
        ASSERT_TRUE(start_tls_client(tunnel, dir, ip, &tp)) << tunnel.stderr_text();
        {
            Viewer v;
            ASSERT_TRUE(v.connect(tp, "127.0.0.1", "", 20000)) << inetd.stderr_text();
            EXPECT_TRUE(v.wait_pixel(600, 400, kRed, 20000)) << inetd.stderr_text();
            EXPECT_NE(inetd.stderr_text().find(c.log), std::string::npos) << inetd.stderr_text();
            EXPECT_NE(inetd.stderr_text().find("SSL: (inetd) spawning helper process"), std::string::npos)
                << inetd.stderr_text();
        }
        tunnel.stop();
        // The server of that connection ends with it.
        const std::string log = inetd.stderr_text();
        size_t at = log.find(" pid: ");
        ASSERT_NE(at, std::string::npos) << log;
        const pid_t server = atoi(log.c_str() + at + 6);
        ASSERT_GT(server, 0);
        EXPECT_TRUE(wait_until([&] { return ended(server); }, 15000)) << inetd.stderr_text();
        if (!ended(server)) kill(server, SIGKILL);
        inetd.stop();
    }
    run_command({"rm", "-rf", dir});
}

namespace {

// The real user id of pid ("?" when it is gone).
std::string uid_of(pid_t pid) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream v(line.substr(4));
            std::string w;
            v >> w;
            return w;
        }
    }
    return "?";
}

}  // namespace

// A root server with -unixpw -users unixpw=: the login user has no display,
// so one is created for that user (session run as the user, the cookie in
// the user's own authority file) and the server then becomes the user.
TEST(FindDisplayE2E, RootCreatesTheLoginUsersSessionAndBecomesTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    TestAccounts a;
    ASSERT_TRUE(a.make());
    CreatedSessions made;
    chmod(made.dir.c_str(), 0777);
    int base = free_displays(6);
    Process p;
    int port = 0;
    ASSERT_TRUE(a.start(p, "", {"-unixpw", "-users", "unixpw=", "-display", "WAIT:cmd=FINDCREATEDISPLAY-Xvfb"},
                        {{"TAMREL_CREATE_STARTING_DISPLAY_NUMBER", std::to_string(base)},
                         {"FD_PROG", made.session()},
                         {"FD_GEOM", "800x600"}},
                        &port))
        << p.stderr_text();
    Viewer v;
    ASSERT_TRUE(v.connect(port)) << p.stderr_text();
    ASSERT_TRUE(wait_until([&] { return p.stderr_text().find("off hold") != std::string::npos; }, 10000))
        << p.stderr_text();
    for (char ch : a.user) v.type_key((unsigned char)ch);
    v.type_key(XK_Return);
    for (char ch : a.password) v.type_key((unsigned char)ch);
    v.type_key(XK_Return);
    EXPECT_TRUE(wait_until([&] { return v.width() == 800 && v.height() == 600; }, 30000))
        << v.width() << "x" << v.height() << p.stderr_text();
    EXPECT_TRUE(wait_until(
        [&] { return p.stderr_text().find("unixpw_accept switched to user: " + a.user) != std::string::npos; },
        10000))
        << p.stderr_text();
    EXPECT_EQ(uid_of(p.pid()), std::to_string(a.uid));
    ASSERT_TRUE(wait_until([&] { return !made.displays().empty(); }, 10000)) << p.stderr_text();
    std::istringstream in(slurp(made.dir + "/pids"));
    std::string session_pid;
    in >> session_pid;
    EXPECT_EQ(uid_of(atoi(session_pid.c_str())), std::to_string(a.uid));
    // The user's own authority file opens the new display.
    auto r = run_command({"xdpyinfo", "-display", made.displays()[0]}, {{"XAUTHORITY", a.home + "/.Xauthority"}});
    EXPECT_EQ(r.status, 0) << r.err;
    p.stop();
}

// -users sslpeer=: the account named by the viewer's client certificate
// (its e-mail address unless the CN is asked for) runs the display command
// and the server becomes that user; a user outside the list is refused.
TEST(FindDisplayE2E, CertificateUserRunsTheCommandAndTheServerSwitchesToIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    TestAccounts a;
    ASSERT_TRUE(a.make());
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
    const std::string d = a.dir;
    auto openssl = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv, {}, 30000).status == 0;
    };
    ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/viewer.key", "-out",
                         d + "/viewer.crt", "-days", "5", "-subj",
                         "/CN=nobody here/emailAddress=" + a.user + "@example.org"}));
    // The command records who ran it.
    spit(d + "/reply.sh", "id -un > " + d + "/ran-as\necho DISPLAY=" + x.display() + "\n");
    chmod(d.c_str(), 0777);
    const struct {
        std::string users;
        bool served;
        std::string log;
    } cases[] = {
        {"sslpeer=", true, "sslpeer switched to user: " + a.user},
        {"sslpeer=root," + a.user, true, "sslpeer switched to user: " + a.user},
        {"sslpeer=root", false, "sslpeer cannot determine user: " + a.user},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.users);
        unlink((d + "/ran-as").c_str());
        Process p;
        int port = 0;
        ASSERT_TRUE(a.start(p, "",
                            {"-ssl", "TMP", "-sslverify", d + "/viewer.crt", "-users", c.users, "-display",
                             "WAIT:cmd=/bin/sh " + d + "/reply.sh"},
                            {}, &port))
            << p.stderr_text();
        int tp = 0;
        Process tunnel;
        ASSERT_TRUE(start_tls_client(tunnel, d, port, &tp, d + "/viewer.crt", d + "/viewer.key")) << tunnel.stderr_text();
        Viewer v;
        if (c.served) {
            ASSERT_TRUE(v.connect(tp, "127.0.0.1", "", 20000)) << p.stderr_text() << tunnel.stderr_text();
            EXPECT_TRUE(v.wait_pixel(600, 400, kRed, 20000)) << p.stderr_text();
            EXPECT_TRUE(wait_until([&] { return p.stderr_text().find(c.log) != std::string::npos; }, 10000))
                << p.stderr_text();
            EXPECT_EQ(slurp(d + "/ran-as"), a.user + "\n");
            EXPECT_EQ(uid_of(p.pid()), std::to_string(a.uid));
        } else {
            v.connect(tp, "127.0.0.1", "", 20000);
            EXPECT_EQ(p.wait_exit(20000) > 0, true) << p.stderr_text();
            EXPECT_NE(p.stderr_text().find(c.log), std::string::npos) << p.stderr_text();
            EXPECT_EQ(slurp(d + "/ran-as"), "");
        }
        EXPECT_NE(p.stderr_text().find("sslpeer unix username extracted from x509 cert: " + a.user), std::string::npos)
            << p.stderr_text();
        v.disconnect();
        tunnel.stop();
        p.stop();
    }
}

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Whether a program is in one of the directories the create script adds to
// its PATH.
bool system_has(const std::string &prog) {
    for (const char *d : {"/bin", "/usr/bin", "/usr/local/bin", "/usr/X11R6/bin", "/usr/bin/X11", "/usr/openwin/bin",
                          "/usr/sbin", "/sbin"}) {
        if (access((std::string(d) + "/" + prog).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Stops every live process of process group pgid (its leader may be a
// zombie kept by its owner); a job forked while the signal went out is
// caught by the next round.
void stop_group(pid_t pgid) {
    auto live = [&] {
        bool any = false;
        DIR *d = opendir("/proc");
        while (dirent *e = d ? readdir(d) : nullptr) {
            const std::string st = slurp(std::string("/proc/") + e->d_name + "/stat");
            const size_t at = st.rfind(") ");
            char state = 0;
            int ppid = 0, pg = 0;
            if (at != std::string::npos && sscanf(st.c_str() + at + 2, "%c %d %d", &state, &ppid, &pg) == 3 &&
                pg == pgid && state != 'Z') {
                any = true;
            }
        }
        if (d) closedir(d);
        return any;
    };
    wait_until([&] {
        kill(-pgid, SIGTERM);
        return !live();
    }, 10000);
}

}  // namespace

// Another local user who sees the new authority file can plant a lock file
// and a socket for the display just chosen; the created X server then fails
// ("already active"). The script must notice the display is not its own and
// take the next one, with a cookie of its own there.
TEST(FindDisplayE2E, CreateStepsPastADisplayTakenAfterTheChoice) {
    CreatedSessions made;
    const std::string &dir = made.dir;
    ASSERT_TRUE(made.print_script());
    // The intruder acts between the script's choice and the server's start.
    std::ofstream(dir + "/bin/Xvfb") << "#!/bin/sh\n"
                                        "n=${1#:}\n"
                                        "case $1 in :*) ;; *) exec /usr/bin/Xvfb \"$@\" ;; esac\n"
                                        "if [ ! -e " << dir << "/planted ]; then\n"
                                        "  echo $n > " << dir << "/planted\n"
                                        "  sleep 120 </dev/null >/dev/null 2>&1 &\n"
                                        "  echo $! > " << dir << "/intruder\n"
                                        "  printf '%10d\\n' $! > /tmp/.X$n-lock\n"
                                        "  : > /tmp/.X11-unix/X$n\n"
                                        "fi\n"
                                        "exec /usr/bin/Xvfb \"$@\"\n";
    chmod((dir + "/bin/Xvfb").c_str(), 0755);
    int base = free_displays(6);
    Process p;
    ASSERT_TRUE(made.run(p, "Xvfb", base, 3, "320x240"));
    std::string got;
    bool replied = p.wait_line("DISPLAY=", got, 30000);
    const int taken = atoi(slurp(dir + "/planted").c_str());
    kill(atoi(slurp(dir + "/intruder").c_str()), SIGKILL);
    unlink(("/tmp/.X" + std::to_string(taken) + "-lock").c_str());
    unlink(("/tmp/.X11-unix/X" + std::to_string(taken)).c_str());
    ASSERT_TRUE(replied) << p.stderr_text();
    EXPECT_GE(taken, base);
    EXPECT_EQ(got, ":" + std::to_string(taken + 1)) << p.stderr_text();
    EXPECT_NE(p.stderr_text().find("was taken by another process"), std::string::npos) << p.stderr_text();
    // The new display is the script's own Xvfb, with the cookie merged for the user.
    ASSERT_TRUE(wait_until([&] { return !made.displays().empty(); }, 10000)) << p.stderr_text();
    auto with = run_command({"xdpyinfo", "-display", got}, {{"XAUTHORITY", dir + "/user-xauth"}});
    EXPECT_EQ(with.status, 0) << with.err;
    EXPECT_EQ(p.wait_exit(10000), 0);
    stop_group(p.pid());  // the script's background jobs
}

// Kind "X", a real X server: started through xinit, else startx, which
// start the session with it; with neither, the server alone and then the
// session. Stand-ins record how they were called; the "X server" is an
// Xvfb (which takes no -depth).
TEST(FindDisplayE2E, CreateStartsARealXServerThroughXinitOrStartx) {
    const struct {
        std::vector<std::string> launchers;  // stand-ins on PATH
        std::string used;                     // the one called, "" for none
    } cases[] = {{{"xinit", "startx"}, "xinit"}, {{"startx"}, "startx"}, {{}, ""}};
    const std::string me = getpwuid(getuid()) ? getpwuid(getuid())->pw_name : "root";
    for (auto &c : cases) {
        SCOPED_TRACE(c.used);
        if (system_has("xinit") && c.used != "xinit") continue;
        if (system_has("startx") && c.used.empty()) continue;
        CreatedSessions made;
        const std::string &dir = made.dir;
        ASSERT_TRUE(made.print_script());
        std::ofstream(dir + "/bin/X") << "#!/bin/sh\n"
                                         "printf '%s\\n' \"$@\" > " << dir << "/xargs\n"
                                         "d=$1; shift\n"
                                         "[ \"$1\" = -depth ] && shift 2\n"
                                         "exec /usr/bin/Xvfb \"$d\" -screen 0 320x240x24 \"$@\"\n";
        chmod((dir + "/bin/X").c_str(), 0755);
        // As xinit does: the server after "--", the client once the display
        // is up, and the server's end with the client's.
        for (const std::string &l : c.launchers) {
            std::ofstream(dir + "/bin/" + l) << "#!/bin/sh\n"
                                                "{ basename \"$0\"; echo \"XAUTHORITY=$XAUTHORITY\"; printf '%s\\n' \"$@\"; } > "
                                             << dir << "/launched\n"
                                                "n=$#; i=0\n"
                                                "for a; do i=$((i+1)); [ \"$a\" = -- ] && break; done\n"
                                                "eval \"d=\\${$((i+2))}\"\n"
                                                "( shift $i; exec \"$@\" ) &\n"
                                                "server=$!\n"
                                                "k=0\n"
                                                "while [ ! -e /tmp/.X11-unix/X${d#:} ] && [ $k -lt 100 ]; do sleep 0.1; k=$((k+1)); done\n"
                                                "j=0\n"
                                                "for a; do j=$((j+1)); [ $j -lt $i ] && set -- \"$@\" \"$a\"; done\n"
                                                "shift $n\n"
                                                "DISPLAY=$d \"$@\" &\n"
                                                "client=$!\n"
                                                "trap 'kill $client $server 2>/dev/null; exit 0' TERM\n"
                                                "wait $client\n"
                                                "kill $server\n";
            chmod((dir + "/bin/" + l).c_str(), 0755);
        }
        const int base = free_displays(12);
        Process p;
        ASSERT_TRUE(made.run(p, "X", base, 10, "800x600x16", {{"USER", me}}));
        std::string got;
        const bool replied = p.wait_line("DISPLAY=", got, 30000);
        const std::vector<std::string> xargs = lines_of(slurp(dir + "/xargs"));
        const std::vector<std::string> launched = lines_of(slurp(dir + "/launched"));
        const bool up = replied && wait_until([&] { return !made.displays().empty(); }, 10000);
        const std::string env = slurp(dir + "/env");
        auto with = run_command({"xdpyinfo", "-display", got}, {{"XAUTHORITY", dir + "/user-xauth"}});
        EXPECT_EQ(p.wait_exit(10000), 0);
        stop_group(p.pid());  // the script's background jobs, and so the server and session
        // The temporary files a killed background job would remove.
        for (const std::string &l : xargs) {
            if (l.rfind("/tmp/tamrel-xauth.", 0) == 0) unlink(l.c_str());
        }
        if (launched.size() > 2 && launched[2].rfind("/tmp/tamrel-xsess.", 0) == 0) unlink(launched[2].c_str());
        ASSERT_TRUE(replied) << p.stderr_text();
        ASSERT_TRUE(up) << p.stderr_text();
        // A display from the starting number on (another test may hold one).
        const std::string n = got;
        EXPECT_GE(atoi(got.c_str() + 1), base) << got;
        ASSERT_EQ(xargs.size(), 7u) << slurp(dir + "/xargs");
        EXPECT_EQ(std::vector<std::string>(xargs.begin(), xargs.begin() + 6),
                  (std::vector<std::string>{n, "-depth", "16", "-nolisten", "tcp", "-auth"}));
        EXPECT_EQ(xargs[6].rfind("/tmp/tamrel-xauth.", 0), 0u) << xargs[6];
        if (!c.used.empty()) {
            ASSERT_EQ(launched.size(), 12u) << slurp(dir + "/launched");
            EXPECT_EQ(launched[0], c.used);
            // startx is given the script's own file, whose cookie it passes on.
            EXPECT_EQ(launched[1], "XAUTHORITY=" + (c.used == "startx" ? xargs[6] : dir + "/user-xauth"));
            EXPECT_EQ(launched[2].rfind("/tmp/tamrel-xsess.", 0), 0u) << launched[2];
            EXPECT_EQ(std::vector<std::string>(launched.begin() + 3, launched.end()),
                      (std::vector<std::string>{"--", dir + "/bin/X", n, "-depth", "16", "-nolisten", "tcp", "-auth",
                                                xargs[6]}));
        } else {
            EXPECT_TRUE(launched.empty());
        }
        // The session runs on the display with the user's own authority file.
        EXPECT_EQ(made.displays(), std::vector<std::string>{n});
        EXPECT_NE(env.find("\nXAUTHORITY=" + dir + "/user-xauth\n"), std::string::npos) << env;
        EXPECT_EQ(with.status, 0) << with.err;
    }
}

namespace {

// An install tree whose program (a link to the one built) finds applet
// pages beside it for -http, plain and for SSL; a page names the RFB port.
struct InstallTree {
    TempDir d;
    std::string bin;
    InstallTree() {
        run_command({"mkdir", "-p", d.path + "/bin", d.path + "/share/tamrel/classes/ssl"});
        std::ofstream(d.path + "/share/tamrel/classes/index.vnc") << "page $PORT\n";
        std::ofstream(d.path + "/share/tamrel/classes/ssl/index.vnc") << "page $PORT\n";
        bin = d.path + "/bin/tamrel";
        if (symlink(tamrel_binary().c_str(), bin.c_str()) != 0) bin.clear();
    }
};

// The body at url, "<failed>" when nothing came; https is not verified.
std::string fetch(const std::string &url) {
    CommandResult r = run_command({"curl", "-s", "-k", "--max-time", "10", url}, {}, 15000);
    return r.status == 0 ? r.out : "<failed>";
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

// While the server waits for its viewer it serves the -http pages and has
// its -ssh tunnel up; the viewer that comes then gets the display, and the
// tunnel is not opened a second time.
TEST(FindDisplayE2E, WaitingServerServesHttpAndHasItsTunnel) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
    InstallTree t;
    ASSERT_FALSE(t.bin.empty());
    // Stands in for ssh: records its arguments and pid, prints what the
    // remote command prints first, and stays up like a tunnel.
    const std::string ssh = t.d.file("ssh"), args = t.d.file("args"), pids = t.d.file("pids");
    std::ofstream(ssh) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << args << "'\necho $$ >> '" << pids
                       << "'\nfor a; do last=$a; done\nsh -c \"${last%%;*}\"\nexec sleep 60\n";
    chmod(ssh.c_str(), 0755);
    const int port = free_port(), hp = free_port();
    Process p;
    ASSERT_TRUE(p.start({t.bin, "-display", "WAIT:" + number_of(x), "-rfbport", std::to_string(port), "-http",
                         "-httpport", std::to_string(hp), "-ssh", "me@far.example:1", "-forever"},
                        {{"HOME", "/tmp"}, {"SSH", ssh}}));
    std::string rest;
    ASSERT_TRUE(p.wait_line("PORT=", rest, 20000)) << p.stderr_text();
    EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(hp) + "/"), "page " + std::to_string(port) + "\n")
        << p.stderr_text();
    EXPECT_NE(read_file(args).find("-R 5901:localhost:" + std::to_string(port) + " me@far.example"),
              std::string::npos)
        << read_file(args);
    const pid_t tunnel = atoi(read_file(pids).c_str());
    ASSERT_GT(tunnel, 0);
    EXPECT_NE(p.stderr_text().find("ssh pid=" + std::to_string(tunnel)), std::string::npos) << p.stderr_text();
    EXPECT_EQ(p.stderr_text().find("wait_for_client: got client"), std::string::npos) << p.stderr_text();
    {
        const LogMark m = p.log_mark();
        Viewer v;
        ASSERT_TRUE(v.connect(port)) << p.stderr_text();
        EXPECT_TRUE(v.wait_pixel(600, 400, kRed, 20000)) << p.stderr_text();
        EXPECT_TRUE(p.wait_log("screen setup finished.", m, 20000)) << p.stderr_text();
    }
    EXPECT_EQ(count_of(read_file(args), "\n"), 1u) << read_file(args);
    EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(hp) + "/"), "page " + std::to_string(port) + "\n")
        << p.stderr_text();
    p.stop();
    // The tunnel ends with the server.
    EXPECT_TRUE(wait_until([&] { return ended(tunnel); }, 5000));
}

// Started by an inetd, a waiting server (no SSL) still announces its
// service on the network, under its desktop name, while it serves the
// connection it was started for.
TEST(FindDisplayE2E, InetdWaitAnnouncesTheService) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
    TempDir d;
    const std::string log = d.file("log");
    // The announcer tamrel-alt runs, found first on the PATH.
    std::ofstream(d.file("avahi-publish")) << "#!/bin/sh\necho \"$*\" >> '" << log
                                           << "'\ntrap 'echo TERM >> \"" << log << "\"; exit 0' TERM\nsleep 100 & wait\n";
    chmod(d.file("avahi-publish").c_str(), 0755);
    const int ip = free_port();
    Process inetd;
    ASSERT_TRUE(inetd.start({"systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(ip), "--inetd", "-a",
                             tamrel_binary(true), "-inetd", "-avahi", "-desktop", "deskname", "-display",
                             "WAIT:" + number_of(x)},
                            {{"HOME", "/tmp"}, {"PATH", d.path + ":/usr/bin:/bin"}}));
    ASSERT_TRUE(wait_until([&] { return inetd.stderr_text().find("Listening on") != std::string::npos; }, 10000))
        << inetd.stderr_text();
    {
        Viewer v;
        ASSERT_TRUE(v.connect(ip, "127.0.0.1", "", 20000)) << inetd.stderr_text();
        EXPECT_TRUE(v.wait_pixel(600, 400, kRed, 20000)) << inetd.stderr_text();
        EXPECT_TRUE(wait_until([&] { return read_file(log).rfind("-s deskname _rfb._tcp ", 0) == 0; }, 10000))
            << read_file(log) << inetd.stderr_text();
    }
    // The server of that connection ends with it, and its announcement too.
    EXPECT_TRUE(wait_until([&] { return read_file(log).find("TERM\n") != std::string::npos; }, 15000))
        << read_file(log) << inetd.stderr_text();
    inetd.stop();
}

// A relay that waits for its viewer leaves the -http pages to a child, also
// for page fetches through the SSL port (each takes one of the tries), and
// stops that child once the viewer is there.
TEST(FindDisplayE2E, RedirectServesHttpFromAChildWhileItWaits) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x_fill_rect(x.display(), 0, 0, 640, 480, kRed));
    Server target;
    ASSERT_TRUE(target.start(x.display(), {"-forever"})) << target.log();
    InstallTree t;
    ASSERT_FALSE(t.bin.empty());
    for (bool ssl : {false, true}) {
        SCOPED_TRACE(ssl ? "ssl" : "plain");
        const int port = free_port(), hp = free_port();
        std::vector<std::string> args = {t.bin, "-rfbport", std::to_string(port), "-http", "-httpport",
                                         std::to_string(hp), "-redirect", "127.0.0.1:" + std::to_string(target.port())};
        if (ssl) args.insert(args.end(), {"-ssl", "TMP"});
        Process relay;
        ASSERT_TRUE(relay.start(args, {{"HOME", "/tmp"}}));
        std::string rest;
        ASSERT_TRUE(relay.wait_line("PORT=", rest, 30000)) << relay.stderr_text();
        const std::string url = ssl ? "https://127.0.0.1:" + std::to_string(port) + "/"
                                    : "http://127.0.0.1:" + std::to_string(hp) + "/";
        EXPECT_EQ(fetch(url).rfind("page ", 0), 0u) << relay.stderr_text();
        if (ssl) {
            EXPECT_TRUE(log_has(relay, "iter 0: vnc_redirect_sock: -1")) << relay.stderr_text();
        }
        {
            int tp = port;
            Process tunnel;
            if (ssl) {
                ASSERT_TRUE(start_tls_client(tunnel, t.d.path, port, &tp)) << tunnel.stderr_text();
            }
            Viewer v;
            ASSERT_TRUE(v.connect(tp, "127.0.0.1", "", 20000)) << relay.stderr_text();
            EXPECT_TRUE(v.wait_pixel(600, 400, kRed, 20000)) << relay.stderr_text();
            if (ssl) {
                EXPECT_TRUE(log_has(relay, "iter 1: vnc_redirect_sock: ")) << relay.stderr_text();
            }
            const std::string log = relay.stderr_text();
            const size_t at = log.find("wait_for_client: kill TERM: ");
            ASSERT_NE(at, std::string::npos) << log;
            const pid_t child = atoi(log.c_str() + at + 28);
            EXPECT_GT(child, 0);
            EXPECT_NE(child, relay.pid());
            EXPECT_TRUE(wait_until([&] { return ended(child); }, 5000));
            // The relay serves no HTTP of its own.
            EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(hp) + "/"), "<failed>");
        }
        relay.stop();
    }
}

// Under -ssl a relay's wait without -timeout still ends: after its one try,
// or its 16 with page fetches, connections that bring no viewer end it.
TEST(FindDisplayE2E, SslRedirectWaitEndsAfterItsTries) {
    InstallTree t;
    ASSERT_FALSE(t.bin.empty());
    for (bool http : {false, true}) {
        SCOPED_TRACE(http ? "with http" : "without");
        const int port = free_port();
        std::vector<std::string> args = {t.bin, "-rfbport", std::to_string(port), "-ssl", "TMP", "-redirect",
                                         "127.0.0.1:" + std::to_string(free_port())};
        if (http) args.insert(args.end(), {"-http", "-httpport", std::to_string(free_port())});
        Process relay;
        ASSERT_TRUE(relay.start(args, {{"HOME", "/tmp"}}));
        std::string rest;
        ASSERT_TRUE(relay.wait_line("PORT=", rest, 30000)) << relay.stderr_text();
        const int tries = http ? 16 : 1;
        for (int i = 0; i < tries; i++) {
            ASSERT_TRUE(relay.running()) << i << relay.stderr_text();
            const LogMark m = relay.log_mark();
            int fd = connect_port(port);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "junk\r\n\r\n", 8), 8);
            close(fd);
            if (http) {
                EXPECT_TRUE(relay.wait_log("iter " + std::to_string(i) + ": vnc_redirect_sock: -1", m, 20000))
                    << relay.stderr_text();
            }
        }
        EXPECT_EQ(relay.wait_exit(20000), 1) << relay.stderr_text();
        EXPECT_NE(relay.stderr_text().find("wait_for_client: vnc_redirect failed."), std::string::npos)
            << relay.stderr_text();
    }
}

namespace {

// A loopback listener on a free port, standing in for the VNC server a
// relay hands its viewer to; -1 when none.
int listen_loopback(int *port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, (struct sockaddr *)&a, &len) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

}  // namespace

// SIGTERM ends a relay and a one-request HTTP server at once through their
// own clean-up, wherever they block: waiting for the viewer (plain or
// through the SSL helper, also while a helper negotiates), relaying it, or
// serving the page.
TEST(FindDisplayE2E, SigtermEndsRelaysAndOneRequestServersAtOnce) {
    InstallTree t;
    ASSERT_FALSE(t.bin.empty());
    enum Stage { Waiting, Negotiating, Relaying, HttpOnce };
    const struct {
        const char *name;
        bool ssl;
        Stage stage;
    } cases[] = {{"plain, waiting", false, Waiting},    {"ssl, waiting", true, Waiting},
                 {"ssl, helper negotiating", true, Negotiating}, {"plain, relaying", false, Relaying},
                 {"ssl, relaying", true, Relaying},     {"one HTTP request", false, HttpOnce}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int tport = 0;
        const int target = listen_loopback(&tport);
        ASSERT_GE(target, 0);
        const int port = free_port();
        std::vector<std::string> args = {t.bin, "-rfbport", std::to_string(port)};
        if (c.stage == HttpOnce) {
            args.insert(args.end(), {"-httpport", std::to_string(free_port()), "-display", "WAIT:cmd=HTTPONCE"});
        } else {
            args.insert(args.end(), {"-redirect", "127.0.0.1:" + std::to_string(tport)});
        }
        if (c.ssl) args.insert(args.end(), {"-ssl", "TMP"});
        Process p;
        ASSERT_TRUE(p.start(args, {{"HOME", "/tmp"}}));
        std::string rest;
        if (c.stage == HttpOnce) {
            ASSERT_TRUE(p.wait_log("http_connections: turning on http service.", 0, 30000)) << p.stderr_text();
        } else {
            ASSERT_TRUE(p.wait_line("PORT=", rest, 30000)) << p.stderr_text();
        }
        int viewer = -1, relayed = -1;
        Process tunnel;
        if (c.stage == Negotiating) {
            // Connected, but no TLS from this side: the helper waits on it.
            const LogMark m = p.log_mark();
            viewer = connect_port(port);
            ASSERT_GE(viewer, 0);
            ASSERT_TRUE(p.wait_log("SSL: helper for peerport", m, 20000)) << p.stderr_text();
        } else if (c.stage == Relaying) {
            const LogMark m = p.log_mark();
            int vp = port;
            if (c.ssl) {
                ASSERT_TRUE(start_tls_client(tunnel, t.d.path, port, &vp)) << tunnel.stderr_text();
            }
            viewer = connect_port(vp);
            ASSERT_GE(viewer, 0);
            struct pollfd pf = {target, POLLIN, 0};
            ASSERT_EQ(poll(&pf, 1, 30000), 1) << p.stderr_text();
            relayed = accept(target, nullptr, nullptr);
            ASSERT_GE(relayed, 0);
            ASSERT_TRUE(p.wait_log("wait_for_client: switching control to VNC Server", m, 20000)) << p.stderr_text();
        }
        const LogMark m = p.log_mark();
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.wait_exit(20000), 2) << p.stderr_text();
        EXPECT_TRUE(p.wait_log("caught signal: 15", m, 1000)) << p.stderr_text();
        EXPECT_EQ(p.stderr_text().find("the clean-up did not end in time"), std::string::npos) << p.stderr_text();
        for (int fd : {viewer, relayed, target})
            if (fd >= 0) close(fd);
    }
}
