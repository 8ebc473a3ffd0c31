/*
 * End-to-end checks of which TCP addresses the server listens on for RFB and HTTP, and of what it
 * answers there over IPv4 and IPv6. A test starts a server on a private X display, then compares
 * the kernel's socket list from ss with an expected set, fetches pages with curl or raw sockets,
 * and connects viewers. Run-time changes go through the remote-control client, so a test first
 * waits for remote_ready, then sends commands and reads the log, a query or the listener set to
 * see the effect. Steps inside a test build on the state left by the steps before them, so their
 * order matters.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

using namespace e2e;

namespace {

// Runs one command and waits for its acknowledgement.
void command(const std::string &display, const std::string &cmd) {
    // The client must exit with 0 and print exactly one acknowledgement line. A failed ASSERT
    // returns from this helper only: the test is marked failed, but the caller carries on with its
    // next statement.
    CommandResult r = tamrel_client(display, {"-R", cmd, "-sync"});
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.err;
    ASSERT_EQ(r.out, "ack=1\n") << cmd;
}

// Runs one command and waits for text among the lines logged after it.
bool command_logs(const Server &s, const std::string &display, const std::string &cmd, const std::string &text) {
    // The mark has to be taken before the command is sent. Taken afterwards, it could lie behind
    // the very line being waited for, and with no mark an equal line from an earlier command would
    // count.
    const LogMark mark = s.log_mark();
    command(display, cmd);
    return s.wait_log(text, mark);
}

std::string query(const std::string &display, const std::string &what) {
    // The exit status is not looked at: callers compare the whole output, so a client that fails
    // shows up as a text mismatch.
    return tamrel_client(display, {"-Q", what}).out;
}

bool remote_ready(const std::string &display) {
    // A ping that exits with 0 means the server answers remote control. Tests call this before
    // their first command or query, because a started server may not be reading them yet.
    return wait_until([&] { return tamrel_client(display, {"-Q", "ping"}).status == 0; }, 15000);
}

// The TCP addresses pid listens on, as ss prints them ("127.0.0.1:5900", "[::]:5900").
std::set<std::string> listeners(pid_t pid) {
    std::set<std::string> out;
    // The flags ask for listening TCP sockets, numeric addresses, the owning processes and no
    // header line, so the lines can be parsed without skipping anything.
    CommandResult r = run_command({"ss", "-ltnpH"});
    std::istringstream in(r.out);
    std::string line;
    // The trailing comma ends the number: without it, pid 123 would also match a line that holds
    // pid=1234.
    const std::string tag = "pid=" + std::to_string(pid) + ",";
    while (std::getline(in, line)) {
        if (line.find(tag) == std::string::npos) continue;
        std::istringstream f(line);
        std::string state, recvq, sendq, local;
        // The local address is the fourth column of ss. A line with fewer fields is dropped, and
        // the set folds duplicate addresses into one.
        if (f >> state >> recvq >> sendq >> local) out.insert(local);
    }
    return out;
}

bool listens_on(pid_t pid, const std::string &addr) { return listeners(pid).count(addr) > 0; }

// Bodies fetched with curl; "<failed>" when nothing could be fetched.
std::string fetch(const std::string &host, int port, const std::string &path = "/") {
    std::string url = "http://" + host + ":" + std::to_string(port) + path;
    // With -g curl takes the brackets of [::1] literally instead of as a pattern, and --path-as-is
    // keeps it from folding "/../" away. There is no -f, so an HTTP error reply still counts as
    // fetched and its body is returned.
    CommandResult r = run_command({"curl", "-s", "-g", "--path-as-is", "--max-time", "5", url}, {}, 10000);
    return r.status == 0 ? r.out : "<failed>";
}

// The loopback (or any) address of family with port, in ss; its length.
socklen_t tcp_address(int family, int port, bool loopback, struct sockaddr_storage &ss) {
    if (family == AF_INET6) {
        // Only family, port and address are filled in, so the caller must pass zeroed storage or
        // the flow and scope fields would hold garbage.
        auto *a = (struct sockaddr_in6 *)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        // The in6addr constants are already in network byte order, unlike the INADDR ones below,
        // which need htonl.
        a->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
        return sizeof *a;
    }
    auto *a = (struct sockaddr_in *)&ss;
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    return sizeof *a;
}

// The status line of the reply to raw request bytes sent over loopback,
// IPv4 or IPv6, after a pause of pause_ms once connected.
std::string raw_status(int port, const std::string &request, bool v6 = false, int pause_ms = 0) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    struct sockaddr_storage ss {};
    socklen_t len = tcp_address(v6 ? AF_INET6 : AF_INET, port, true, ss);
    struct timeval tv = {5, 0};
    // Bounds a read to five seconds. A server that keeps the connection open without sending makes
    // read return -1, which ends the loop with whatever has arrived.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    bool connected = connect(fd, (struct sockaddr *)&ss, len) == 0;
    // The pause falls between connect and the first byte, so the server has accepted a connection
    // on which there is nothing to read yet.
    if (connected && pause_ms) usleep(pause_ms * 1000);
    if (connected && write(fd, request.data(), request.size()) == (ssize_t)request.size()) {
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, n);
    }
    close(fd);
    // Without a line end, find gives npos and substr returns the whole reply. An empty result can
    // mean a hang-up, a timeout or a failed connect, so tests that expect "" should also show that
    // the service still answers.
    return reply.substr(0, reply.find("\r\n"));
}

// An applet directory: index.vnc with the page substitution and a plain file.
struct AppletDir {
    explicit AppletDir(const std::string &text = "plain") {
        char tmpl[] = "/tmp/tamrel-applet-XXXXXX";
        // mkdtemp writes the final name into tmpl itself. An empty path marks failure and keeps
        // the destructor from running rm.
        path = mkdtemp(tmpl) ? tmpl : "";
        // $PORT is written literally; replacing it is the server's work. The temporary stream
        // closes at the end of the statement, so the text is on disk before a server starts.
        std::ofstream(path + "/index.vnc") << "<applet port=$PORT>\n";
        std::ofstream(path + "/plain.txt") << text << "\n";
    }
    ~AppletDir() {
        if (!path.empty()) run_command({"rm", "-rf", path});
    }
    std::string path;
};

// These tests listen on both families: the fixture's ports are free on both.
int free_port2() { return free_port(); }

bool start2(Server &s, const std::string &display, std::vector<std::string> args,
            const std::map<std::string, std::string> &env = {}) {
    return s.start(display, args, env);
}

// start2 with an HTTP port of free_port() in *hp, chosen again when another
// test took it before the server bound it.
bool start2_http(Server &s, const std::string &display, int *hp, const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env = {}) {
    // The lambda runs once per attempt and picks both ports anew. *hp therefore holds the port of
    // the last attempt and may be read only after this returns. The arguments are copied inside,
    // so ports from a failed attempt do not pile up.
    return start_retrying(s, [&] {
        *hp = free_port();
        std::vector<std::string> a = args;
        a.insert(a.end(), {"-rfbport", std::to_string(free_port()), "-httpport", std::to_string(*hp)});
        return s.start(display, a, env);
    });
}

// GoogleTest builds a new fixture object for each test, so no two tests share a display. If the
// display is not up, the ASSERT in SetUp keeps the test body from running.
class ListenersE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x.ok()); }
    Xvfb x;
};

}  // namespace

TEST_F(ListenersE2E, ServesTheAppletDirectoryOverIPv4AndIPv6) {
    AppletDir dir;
    int hp = free_port2();
    Server s;
    ASSERT_TRUE(start2(s, x.display(), {"-httpdir", dir.path, "-httpport", std::to_string(hp), "-forever"})) << s.log();
    // The number put in for $PORT is the RFB port, where the applet has to connect, not the HTTP
    // port that the page came from.
    const std::string page = "<applet port=" + std::to_string(s.port()) + ">\n";
    // Repeating the fetches over both families shows that the listeners are still served after a
    // request has been answered and closed.
    for (int round = 0; round < 3; round++) {
        for (const char *host : {"127.0.0.1", "[::1]"}) {
            EXPECT_EQ(fetch(host, hp), page) << host << "\n" << s.log();
            EXPECT_EQ(fetch(host, hp, "/plain.txt"), "plain\n") << host;
        }
    }
    // Well-formed GET lines with an unusable path get a 404. raw_status sends the bytes unchanged,
    // so the "/../" really reaches the server.
    EXPECT_EQ(raw_status(hp, "GET /missing.txt HTTP/1.0\r\n\r\n"), "HTTP/1.0 404 Not found");
    EXPECT_EQ(raw_status(hp, "GET /../etc/passwd HTTP/1.0\r\n\r\n"), "HTTP/1.0 404 Not found");
    EXPECT_EQ(raw_status(hp, "GET nonsense HTTP/1.0\r\n\r\n"), "HTTP/1.0 404 Not found");
    EXPECT_EQ(raw_status(hp, "NONSENSE\r\n\r\n"), "");  // the library just hangs up
    EXPECT_EQ(raw_status(hp, "POST / HTTP/1.0\r\n\r\n"), "");
    // Tells a hang-up from a dead service: the two empty replies above would look the same if the
    // HTTP listener had gone away.
    EXPECT_EQ(fetch("[::1]", hp, "/plain.txt"), "plain\n");
    EXPECT_TRUE(listens_on(s.proc().pid(), "0.0.0.0:" + std::to_string(hp)));
    EXPECT_TRUE(listens_on(s.proc().pid(), "[::]:" + std::to_string(hp)));

    Viewer v;
    EXPECT_TRUE(v.connect(s.port())) << s.log();
    ASSERT_TRUE(s.proc().running());
    ASSERT_TRUE(remote_ready(x.display())) << s.log();
    CommandResult r = tamrel_client(x.display(), {"-Q", "http,httpport,http_url"});
    // The host part of the URL depends on the machine, so the output is compared exactly only up
    // to "http_url:". The next check then looks for the port at the end of a line.
    EXPECT_EQ(r.out.substr(0, r.out.find("http_url:")), "ans=http:1,ans=httpport:" + std::to_string(hp) + ",aro=");
    EXPECT_NE(r.out.find(":" + std::to_string(hp) + "\n"), std::string::npos) << r.out;
}

// With -threads the library's threads accept RFB viewers only: the main
// loop serves the HTTP service and IPv6 viewers, with nobody connected too.
TEST_F(ListenersE2E, ThreadsServeHttpAndIPv6ViewersWithNobodyConnected) {
    AppletDir dir;
    int hp = free_port2();
    Server s;
    ASSERT_TRUE(start2(s, x.display(), {"-threads", "-httpdir", dir.path, "-httpport", std::to_string(hp), "-forever"}))
        << s.log();
    for (const char *host : {"127.0.0.1", "[::1]"}) {
        EXPECT_EQ(fetch(host, hp, "/plain.txt"), "plain\n") << host << "\n" << s.log();
    }
    {
        // The inner scope ends this viewer before the IPv4 one connects, so HTTP is tried with
        // nobody connected, with an IPv6 viewer and with an IPv4 viewer.
        Viewer v6;
        EXPECT_TRUE(v6.connect(s.port(), "::1")) << s.log();
        EXPECT_EQ(fetch("[::1]", hp, "/plain.txt"), "plain\n") << s.log();
    }
    Viewer v4;
    EXPECT_TRUE(v4.connect(s.port())) << s.log();
    EXPECT_EQ(fetch("127.0.0.1", hp, "/plain.txt"), "plain\n") << s.log();
}

TEST_F(ListenersE2E, RemoteControlSwitchesAndMovesTheService) {
    // The two directories differ in the text of plain.txt, so a fetched body tells which one is
    // being served.
    AppletDir dir("first"), other("second");
    int hp = free_port2();
    Server s;
    ASSERT_TRUE(start2(s, x.display(), {"-httpdir", dir.path, "-httpport", std::to_string(hp), "-forever"})) << s.log();
    ASSERT_TRUE(remote_ready(x.display())) << s.log();
    const pid_t pid = s.proc().pid();

    command(x.display(), "nohttp");
    EXPECT_EQ(query(x.display(), "http,http_url"), "ans=http:0,aro=http_url:http_not_active\n");
    EXPECT_EQ(fetch("127.0.0.1", hp, "/plain.txt"), "<failed>");
    // Looks at the socket itself: the IPv6 listener must be closed as well, not merely left
    // unanswered.
    EXPECT_TRUE(listeners(pid).count("[::]:" + std::to_string(hp)) == 0);

    // a port change while the service is off does nothing
    int hp2 = free_port2();
    command(x.display(), "httpport:" + std::to_string(hp2));
    EXPECT_EQ(query(x.display(), "httpport"), "ans=httpport:" + std::to_string(hp) + "\n");
    // Searches the whole log since start, so this check must stay ahead of the successful move
    // below, which does log reset_httpport.
    EXPECT_EQ(s.log().find("reset_httpport"), std::string::npos);

    command(x.display(), "http");
    // The service comes back on the old port, which confirms that the change sent while it was off
    // was not stored for later.
    EXPECT_EQ(fetch("127.0.0.1", hp, "/plain.txt"), "first\n");
    EXPECT_TRUE(command_logs(s, x.display(), "http", "already listening for http connections.")) << s.log();

    EXPECT_TRUE(command_logs(s, x.display(), "httpport:" + std::to_string(hp2),
                             "reset_httpport: setting httpport " + std::to_string(hp) + " -> " + std::to_string(hp2)))
        << s.log();
    // Both halves of the move are checked: the old port must refuse connections, and the new one
    // must serve the same directory on both families.
    EXPECT_EQ(fetch("127.0.0.1", hp, "/plain.txt"), "<failed>");
    EXPECT_EQ(fetch("127.0.0.1", hp2, "/plain.txt"), "first\n");
    EXPECT_EQ(fetch("[::1]", hp2, "/plain.txt"), "first\n");

    // values that are no port numbers are refused, never truncated
    for (const char *bad : {"abc", "-1", "70000", "65536", "5800x"}) {
        EXPECT_TRUE(command_logs(s, x.display(), std::string("httpport:") + bad,
                                 std::string("reset_httpport: invalid httpport: ") + bad))
            << bad;
        // After each refusal the port must read as before. 65536 is the first value past the
        // range, and 5800x starts with a usable number, so a parser that stops at the first bad
        // character would let it through.
        EXPECT_EQ(query(x.display(), "httpport"), "ans=httpport:" + std::to_string(hp2) + "\n") << bad;
    }
    EXPECT_EQ(fetch("127.0.0.1", hp2, "/plain.txt"), "first\n");

    EXPECT_TRUE(command_logs(s, x.display(), "httpdir:" + dir.path, "no change in httpdir: " + dir.path));
    // The directory changes while the listeners stay up, so the fetches below use the same port
    // and expect the other text.
    command(x.display(), "httpdir:" + other.path);
    EXPECT_EQ(query(x.display(), "httpdir"), "ans=httpdir:" + other.path + "\n");
    EXPECT_EQ(fetch("127.0.0.1", hp2, "/plain.txt"), "second\n");
    EXPECT_EQ(fetch("[::1]", hp2, "/plain.txt"), "second\n");

    // port 0 closes the listeners and opens none the system would pick
    command(x.display(), "httpport:0");
    for (auto &a : listeners(pid)) {
        EXPECT_EQ(a.find(":" + std::to_string(hp2)), std::string::npos) << a;
    }
    // Binding to port 0 would normally get a free port from the kernel, with a number the test
    // cannot know. Only the count can show that no such listener exists.
    EXPECT_EQ(listeners(pid).size(), 2u);  // the RFB port on both families only
    ASSERT_TRUE(s.proc().running());
}

TEST_F(ListenersE2E, IPv6OnlyServiceReadsARequestThatComesLate) {
    AppletDir dir;
    // Two ways to end up without IPv4, an option and an environment variable; both must lead to
    // the same log line and the same listeners.
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    } cases[] = {{{"-noipv4"}, {}}, {{}, {{"IPV4_FAILS", "1"}}}};
    for (auto &c : cases) {
        int hp = free_port2();
        std::vector<std::string> args = {"-httpdir", dir.path, "-httpport", std::to_string(hp), "-forever"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Declared inside the loop, so the first case's server is gone before the second one
        // starts on the same display.
        Server s;
        ASSERT_TRUE(start2(s, x.display(), args, c.env)) << s.log();
        EXPECT_TRUE(log_has(s, "http_connections: trying IPv6 only mode."));
        // a viewer that connects, then takes its time to ask
        EXPECT_EQ(raw_status(hp, "GET /plain.txt HTTP/1.0\r\n\r\n", true, 700), "HTTP/1.0 200 OK") << s.log();
        EXPECT_EQ(fetch("[::1]", hp, "/plain.txt"), "plain\n");
        EXPECT_EQ(fetch("127.0.0.1", hp, "/plain.txt"), "<failed>");
        // The exact set shows that the RFB port has lost its IPv4 listener too, not just the HTTP
        // port.
        EXPECT_EQ(listeners(s.proc().pid()),
                  (std::set<std::string>{"[::]:" + std::to_string(hp), "[::]:" + std::to_string(s.port())}));
    }
}

TEST_F(ListenersE2E, HttpdirTurnsTheServiceOnAtRunTime) {
    AppletDir dir;
    int hp = free_port2();
    Server s;
    // A port without a directory is not enough to turn the service on, as the first query shows.
    ASSERT_TRUE(start2(s, x.display(), {"-httpport", std::to_string(hp), "-forever"})) << s.log();
    ASSERT_TRUE(remote_ready(x.display())) << s.log();
    EXPECT_EQ(query(x.display(), "http,http_url"), "ans=http:0,aro=http_url:http_not_active\n");
    // nothing to serve: a guess that finds nothing
    EXPECT_TRUE(command_logs(s, x.display(), "http", "check_httpdir: *HTTP disabled*  Use -httpdir path"));
    EXPECT_EQ(query(x.display(), "http"), "ans=http:0\n");

    // Setting a directory starts the service by itself, with no further "http" command, on the
    // port given at start-up.
    command(x.display(), "httpdir:" + dir.path);
    EXPECT_EQ(fetch("127.0.0.1", hp, "/plain.txt"), "plain\n") << s.log();
    EXPECT_EQ(fetch("[::1]", hp, "/plain.txt"), "plain\n");
    EXPECT_EQ(query(x.display(), "http"), "ans=http:1\n");
}

TEST_F(ListenersE2E, HttpGuessesTheDirectoryBesideTheProgram) {
    char tmpl[] = "/tmp/tamrel-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    run_command({"mkdir", "-p", root + "/bin", root + "/share/tamrel/classes"});
    std::ofstream(root + "/share/tamrel/classes/index.vnc") << "guessed $PORT\n";
    // The program is started through this link, so the guess has to use the path of the link. The
    // real binary sits in the build tree, which has nothing to serve.
    ASSERT_EQ(symlink(tamrel_binary().c_str(), (root + "/bin/tamrel").c_str()), 0);

    int port = free_port2(), hp = free_port2();
    {
        Process p;
        ASSERT_TRUE(p.start({root + "/bin/tamrel", "-display", x.display(), "-rfbport", std::to_string(port), "-http",
                             "-httpport", std::to_string(hp)},
                            {{"HOME", "/tmp"}}));
        std::string rest;
        // Waiting for the PORT= line keeps the fetch from running before start-up is done.
        ASSERT_TRUE(p.wait_line("PORT=", rest, 20000)) << p.stderr_text();
        EXPECT_EQ(fetch("127.0.0.1", hp), "guessed " + std::to_string(port) + "\n") << p.stderr_text();
        EXPECT_NE(p.stderr_text().find("check_httpdir: guessed directory:"), std::string::npos);
        // Stopped before its directory is removed, and before hp is used again by the second
        // server below.
        p.stop();
    }
    run_command({"rm", "-rf", root});

    // the build tree has no applet directory: HTTP is off, RFB is served
    Server s;
    ASSERT_TRUE(start2(s, x.display(), {"-http", "-httpport", std::to_string(hp)})) << s.log();
    EXPECT_TRUE(log_has(s, "check_httpdir: *HTTP disabled*  Use -httpdir path"));
    EXPECT_EQ(fetch("127.0.0.1", hp), "<failed>");
    Viewer v;
    EXPECT_TRUE(v.connect(s.port())) << s.log();
}

TEST_F(ListenersE2E, LocalhostOnlyHttpKeepsTheRfbAddress) {
    AppletDir dir;
    // Holds a real port only after start2_http has succeeded, which is why the strings below are
    // built after the start.
    int hp = -1;
    Server s;
    ASSERT_TRUE(start2_http(s, x.display(), &hp, {"-httpdir", dir.path}, {{"TAMREL_HTTP_LISTEN_LOCALHOST", "1"}}))
        << s.log();
    const std::string h = std::to_string(hp), p = std::to_string(s.port());
    // Comparing the full set checks both directions: HTTP sits on the loopback addresses only,
    // while RFB still listens on all addresses.
    EXPECT_EQ(listeners(s.proc().pid()),
              (std::set<std::string>{"127.0.0.1:" + h, "[::1]:" + h, "0.0.0.0:" + p, "[::]:" + p}));
    EXPECT_EQ(fetch("127.0.0.1", hp, "/plain.txt"), "plain\n");
    EXPECT_EQ(fetch("[::1]", hp, "/plain.txt"), "plain\n");
}

TEST_F(ListenersE2E, PortsThatCannotBeUsedEndStartUp) {
    AppletDir dir;
    int held;
    // The port stays taken for as long as the held descriptor is open, so it is closed only after
    // both start-up attempts have ended.
    int hp = hold_port(&held);
    ASSERT_GT(hp, 0);
    // IPv4 taken and no IPv6: ends at once
    {
        Process p;
        ASSERT_TRUE(p.start({tamrel_binary(), "-display", x.display(), "-rfbport", std::to_string(free_port2()),
                             "-httpdir", dir.path, "-httpport", std::to_string(hp), "-no6"},
                            {{"HOME", "/tmp"}}));
        // -no6 matters here: without it the server could fall back to serving HTTP over IPv6 alone
        // and would not exit.
        EXPECT_EQ(p.wait_exit(20000), 1);
        EXPECT_NE(p.stderr_text().find("http_connections: failed to listen on http port: " + std::to_string(hp)),
                  std::string::npos)
            << p.stderr_text();
    }
    // both families taken
    int held6 = socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    // Has to be set before bind. A dual-stack socket on [::] would also claim the IPv4 side of the
    // port, which is already held, and the bind would fail.
    setsockopt(held6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    struct sockaddr_storage a6 {};
    socklen_t len6 = tcp_address(AF_INET6, hp, false, a6);
    ASSERT_EQ(bind(held6, (struct sockaddr *)&a6, len6), 0);
    ASSERT_EQ(listen(held6, 1), 0);
    {
        Process p;
        ASSERT_TRUE(p.start({tamrel_binary(), "-display", x.display(), "-rfbport", std::to_string(free_port2()),
                             "-httpdir", dir.path, "-httpport", std::to_string(hp)},
                            {{"HOME", "/tmp"}}));
        EXPECT_EQ(p.wait_exit(20000), 1) << p.stderr_text();
    }
    close(held6);
    close(held);

    // the option's value must be a port number
    for (const char *bad : {"70000", "-5", "58x"}) {
        // Covers a value above the range, a negative one and one with trailing text. The message
        // must quote the value as it was given.
        CommandResult r = run_command({tamrel_binary(), "-display", x.display(), "-httpport", bad}, {{"HOME", "/tmp"}});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find(std::string("Invalid -httpport value: '") + bad + "'"), std::string::npos) << r.err;
    }
    // an RFB port above 65535 is refused, never truncated to 16 bits (70000 would be 4464)
    CommandResult r = run_command({tamrel_binary(), "-display", x.display(), "-rfbport", "70000"}, {{"HOME", "/tmp"}},
                                  30000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Invalid -rfbport value: '70000'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: could not obtain listening port."), std::string::npos) << r.err;
    // PORT= announces a usable server, so a refused start must not print it.
    EXPECT_EQ(r.out.find("PORT="), std::string::npos) << r.out;
}

// Runs the same test body twice; the bool parameter decides whether -threads is added.
class RfbportMove : public ListenersE2E, public ::testing::WithParamInterface<bool> {};

// With -threads the library's own listener thread must follow the move too.
INSTANTIATE_TEST_SUITE_P(Modes, RfbportMove, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "threads" : "main_loop"); });

TEST_P(RfbportMove, MovesBothListenersWhileAViewerStays) {
    std::vector<std::string> args = {"-forever", "-shared"};
    if (GetParam()) args.push_back("-threads");
    // the viewers stay until the server has stopped: under -threads the
    // client code reads the client list unlocked while a leaving viewer's
    // thread frees its record
    Viewer stays, v4, v6, late;
    // Declared after the viewers because locals are destroyed in reverse order, so the server
    // stops first.
    Server s;
    ASSERT_TRUE(start2(s, x.display(), args)) << s.log();
    const pid_t pid = s.proc().pid();
    const int old_port = s.port();
    ASSERT_TRUE(stays.connect(old_port)) << s.log();
    ASSERT_TRUE(remote_ready(x.display())) << s.log();

    const int np = free_port2();
    const std::string n = std::to_string(np);
    EXPECT_TRUE(command_logs(s, x.display(), "rfbport:" + n,
                             "reset_rfbport: setting rfbport " + std::to_string(old_port) + " -> " + n + "."));
    // An exact set rather than two lookups, so a listener left behind on the old port fails the
    // test.
    EXPECT_EQ(listeners(pid), (std::set<std::string>{"0.0.0.0:" + n, "[::]:" + n}));
    EXPECT_EQ(query(x.display(), "rfbport"), "ans=rfbport:" + n + "\n");
    EXPECT_TRUE(v4.connect(np)) << s.log();
    EXPECT_TRUE(v6.connect(np, "::1")) << s.log();
    // The point (20,20) lies inside the 40x40 square drawn from (10,10). The viewer came in
    // through the old port, so seeing the colour proves that its connection outlived the listener.
    ASSERT_TRUE(x_fill_rect(x.display(), 10, 10, 40, 40, 0x3366cc));
    EXPECT_TRUE(stays.wait_pixel(20, 20, 0x3366cc, 10000));

    EXPECT_TRUE(command_logs(s, x.display(), "rfbport:" + n, "reset_rfbport: unchanged rfbport: " + n));
    // The last value has the letter O in place of a zero, so it begins with digits but is no
    // number.
    for (const char *bad : {"abc", "-1", "65536", "70000", "59O1"}) {
        EXPECT_TRUE(command_logs(s, x.display(), std::string("rfbport:") + bad,
                                 std::string("reset_rfbport: invalid rfbport: ") + bad))
            << bad;
        EXPECT_EQ(query(x.display(), "rfbport"), "ans=rfbport:" + n + "\n") << bad;
    }
    EXPECT_EQ(listeners(pid), (std::set<std::string>{"0.0.0.0:" + n, "[::]:" + n}));

    // port 0: no TCP listener at all, as with -rfbport 0
    command(x.display(), "rfbport:0");
    EXPECT_TRUE(listeners(pid).empty()) << *listeners(pid).begin();
    // A colour different from the first one, since the viewer's picture still holds the old square
    // and would satisfy the wait at once.
    ASSERT_TRUE(x_fill_rect(x.display(), 10, 10, 40, 40, 0xcc6633));
    EXPECT_TRUE(stays.wait_pixel(20, 20, 0xcc6633, 10000));
    EXPECT_TRUE(stays.connected());

    // and from none to a port again
    const std::string again = std::to_string(free_port2());
    // The log names 0 as the old port, so the closed state was stored as the current value and not
    // just acted on.
    EXPECT_TRUE(command_logs(s, x.display(), "rfbport:" + again, "reset_rfbport: setting rfbport 0 -> " + again + "."));
    EXPECT_EQ(listeners(pid), (std::set<std::string>{"0.0.0.0:" + again, "[::]:" + again}));
    EXPECT_TRUE(late.connect(atoi(again.c_str()), "::1")) << s.log();
}

TEST_F(ListenersE2E, LocalhostNo6And6ReopenTheListeners) {
    AppletDir dir;
    int hp = free_port2();
    Server s;
    // -shared lets viewers stay side by side, and -forever keeps the server running when one
    // leaves.
    ASSERT_TRUE(start2(s, x.display(), {"-forever", "-shared", "-httpdir", dir.path, "-httpport", std::to_string(hp)}))
        << s.log();
    const pid_t pid = s.proc().pid();
    const std::string p = std::to_string(s.port()), h = std::to_string(hp);
    Viewer stays;
    ASSERT_TRUE(stays.connect(s.port())) << s.log();
    ASSERT_TRUE(remote_ready(x.display())) << s.log();

    // Each step starts from the state the one before it left, so the order is part of the test.
    // For example, "6" brings back [::1] and not [::], because "localhost" is still in force.
    const struct {
        const char *cmd;
        std::set<std::string> want;
    } steps[] = {
        {"localhost", {"127.0.0.1:" + p, "[::1]:" + p, "127.0.0.1:" + h, "[::1]:" + h}},
        {"no6", {"127.0.0.1:" + p, "127.0.0.1:" + h}},
        {"6", {"127.0.0.1:" + p, "[::1]:" + p, "127.0.0.1:" + h, "[::1]:" + h}},
        {"nolocalhost", {"0.0.0.0:" + p, "[::]:" + p, "0.0.0.0:" + h, "[::]:" + h}},
        {"listen:127.0.0.1", {"127.0.0.1:" + p, "[::1]:" + p, "127.0.0.1:" + h, "[::1]:" + h}},
        {"listen:0.0.0.0", {"0.0.0.0:" + p, "[::]:" + p, "0.0.0.0:" + h, "[::]:" + h}},
    };
    for (auto &st : steps) {
        command(x.display(), st.cmd);
        EXPECT_EQ(listeners(pid), st.want) << st.cmd << "\n" << s.log();
    }
    EXPECT_EQ(query(x.display(), "localhost,allow"), "ans=localhost:0,ans=allow:\n");

    EXPECT_TRUE(
        command_logs(s, x.display(), "listen:no-such-host.invalid", "invalid listen string: no-such-host.invalid"));
    // A name that does not resolve must leave both the stored value and the four open listeners as
    // the last good step set them.
    EXPECT_EQ(query(x.display(), "listen"), "ans=listen:0.0.0.0\n");
    EXPECT_EQ(listeners(pid).size(), 4u);

    // The viewer connected before the first step, so receiving this square shows that it survived
    // all the reopening above.
    ASSERT_TRUE(x_fill_rect(x.display(), 10, 10, 40, 40, 0x22aa44));
    EXPECT_TRUE(stays.wait_pixel(20, 20, 0x22aa44, 10000));
    EXPECT_EQ(fetch("[::1]", hp, "/plain.txt"), "plain\n");
}
