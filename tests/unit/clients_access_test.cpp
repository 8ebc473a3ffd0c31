/*
 * Checks who may connect and where the server listens. Addresses are matched against an allow list
 * given inline or in a file, with a one-time exception beside it; further tests cover address
 * literals, the gate for external commands and the Unix, IPv4 and IPv6 listeners. The settings are
 * process-wide globals, so tests that depend on them start from a reset. The listener tests bind
 * real sockets and pick ports that are free at that moment, and the file tests work in /tmp.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <rfb/rfb.h>

#include "connections.h"
#include "inet.h"
#include "options.h"

namespace {

// Frees the old string before copying the new one, so value must not point into var's current
// buffer. A null value clears the option.
void set_str(char *&var, const char *value) {
    free(var);
    var = value ? strdup(value) : nullptr;
}

// Resets the options on both sides of a test, so that a list or flag left by one test cannot
// decide the next. allow_once is freed here and set to null, which keeps a later free from hitting
// a dead pointer.
class Access : public ::testing::Test {
protected:
    void SetUp() override { reset_options_for_tests(); }
    void TearDown() override {
        free(allow_once);
        allow_once = nullptr;
        reset_options_for_tests();
    }
};

// One row of an access table. admitted is the exact return value, 1 or 0. A null allow means no
// list at all in the first table, while the allow-file test leaves it unused because its list is
// set once for all rows.
struct AccessCase {
    const char *allow;
    const char *addr;
    int admitted;
};

}  // namespace

TEST_F(Access, ListTable) {
    const AccessCase cases[] = {
        {nullptr, "10.1.2.3", 1},                 // no list: everybody
        {"192.168.1.", "192.168.1.77", 1},        // IPv4 prefix
        {"192.168.1.", "192.168.10.7", 0},
        {"192.168.1.7", "192.168.1.7", 1},        // a full IPv4 address is exact
        {"192.168.1.7", "192.168.1.70", 0},
        {"10.0.0.9, 192.168.1.7", "192.168.1.7", 1},
        {"127.0.0.1", "::1", 1},                  // ::1 is local for 127.0.0.1 ...
        {"::1", "::1", 1},                        // ... and for ::1
        {"::1", "127.0.0.1", 0},
        {"fe80::", "fe80::1234", 1},              // an entry ending in ':' is a prefix
        {"fe80::1", "fe80::12", 0},               // a full IPv6 address is not
        {"fe80::1", "fe80::1", 1},
        {"2001:db8::1", "2001:db8::1:5", 0},
        {"localhost", "127.0.0.1", 1},            // names resolve to IPv4
    };
    for (const AccessCase &c : cases) {
        set_str(allow_list, c.allow);
        // check_access takes a non-const pointer, so the literal is copied into writable storage
        // first.
        std::string addr = c.addr;
        EXPECT_EQ(check_access(addr.data()), c.admitted) << "allow=" << (c.allow ? c.allow : "(null)") << " addr=" << c.addr;
    }
}

TEST_F(Access, RefusesEmptyAddressAndDenyAll) {
    // No list is set here, which would normally admit everybody; an empty or null address is
    // refused all the same, and so is a real one once deny_all is on.
    char empty[] = "";
    EXPECT_EQ(check_access(empty), 0);
    EXPECT_EQ(check_access(nullptr), 0);
    deny_all = 1;
    char addr[] = "127.0.0.1";
    EXPECT_EQ(check_access(addr), 0);
}

TEST_F(Access, NoLookupSkipsNames) {
    // The same list and address are admitted in the table above, so the refusal comes from the
    // missing name lookup alone.
    host_lookup = 0;
    set_str(allow_list, "localhost");
    char addr[] = "127.0.0.1";
    EXPECT_EQ(check_access(addr), 0);
}

TEST_F(Access, AllowOnceCountsForTheNextCheckOnly) {
    // The list names neither tested address, so an admission can only come from allow_once.
    set_str(allow_list, "10.0.0.1");
    char other[] = "10.0.0.8", guest[] = "10.0.0.9";
    set_str(allow_once, "10.0.0.9");
    EXPECT_EQ(check_access(guest), 1);
    // The check that uses the exception also frees it and sets the pointer to null.
    EXPECT_EQ(allow_once, nullptr);
    EXPECT_EQ(check_access(guest), 0);

    set_str(allow_once, "10.0.0.9");
    EXPECT_EQ(check_access(other), 0);  // used up by a check for another address
    EXPECT_EQ(check_access(guest), 0);
}

TEST_F(Access, AllowFileIsReadAtEveryCheck) {
    // mkstemp writes the chosen name over the X characters, so this has to be an array and not a
    // pointer to a literal.
    char path[] = "/tmp/tamrel-allow-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    auto write_file = [&](const char *text) {
        FILE *f = fopen(path, "w");
        fputs(text, f);
        fclose(f);
    };
    set_str(allow_list, path);
    // With /16 only the first 16 bits count: fe80:abcd::1 still begins with fe80 and matches,
    // while fe81::1 differs in the last of those bits.
    write_file("10.0.0.1#office\n10.0.0.2 # home\nfe80::/16\n");
    const AccessCase cases[] = {
        {nullptr, "10.0.0.1", 1},  // a comment right after the entry
        {nullptr, "10.0.0.2", 1},  // the line after a comment is its own entry
        {nullptr, "10.0.0.3", 0},
        {nullptr, "fe80:abcd::1", 1},  // a real prefix length
        {nullptr, "fe81::1", 0},
    };
    for (const AccessCase &c : cases) {
        std::string addr = c.addr;
        EXPECT_EQ(check_access(addr.data()), c.admitted) << c.addr;
    }
    write_file("10.0.0.3\n");
    char now_ok[] = "10.0.0.3", now_not[] = "10.0.0.1";
    EXPECT_EQ(check_access(now_ok), 1);
    EXPECT_EQ(check_access(now_not), 0);
    unlink(path);
}

TEST_F(Access, MissingAllowFileEndsTheServer) {
    set_str(allow_list, "/nonexistent/tamrel-allow");
    char addr[] = "10.0.0.1";
    // The death test runs the check in a child process, so the exit ends only that child; its
    // error output must contain the quoted text.
    EXPECT_EXIT(check_access(addr), ::testing::ExitedWithCode(1), "failure stating file");
}

// A second argument of 1 lets dotted_ip accept an address that is cut short, such as "192.168".
// For IPv6, brackets and a %zone are accepted, and an embedded IPv4 tail needs all four numbers.
TEST(AddressForms, DottedAndIpv6Literals) {
    struct {
        const char *s;
        int dotted_full, dotted_partial, ipv6;
    } cases[] = {
        {"192.168.1.7", 1, 1, 0},  {"192.168.1.", 0, 1, 0},      {"192.168", 0, 1, 0},
        {"a.b.c.d", 0, 0, 0},      {"[fe80::1%eth0]", 0, 0, 1}, {"::ffff:10.1.2.3", 0, 0, 1},
        {"::ffff:10.1.2", 0, 0, 0}, {"FE80::1", 0, 0, 0},        {"::", 0, 0, 0},
        {"2001:db8::1", 0, 0, 1},  {"host:5901", 0, 0, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(dotted_ip(c.s, 0), c.dotted_full) << c.s;
        EXPECT_EQ(dotted_ip(c.s, 1), c.dotted_partial) << c.s;
        EXPECT_EQ(ipv6_ip(c.s), c.ipv6) << c.s;
    }
}

TEST(CommandGate, CmdOk) {
    reset_options_for_tests();
    EXPECT_EQ(cmd_ok("gone"), 1);
    EXPECT_EQ(cmd_ok(""), 0);
    EXPECT_EQ(cmd_ok(nullptr), 0);
    // Once a list is set, only whole names on it pass: "acc" is refused although "accept" begins
    // with it. no_external_cmds then overrides the list.
    allowed_external_cmds = strdup("accept,ssh");
    EXPECT_EQ(cmd_ok("accept"), 1);
    EXPECT_EQ(cmd_ok("ssh"), 1);
    EXPECT_EQ(cmd_ok("gone"), 0);
    EXPECT_EQ(cmd_ok("acc"), 0);
    no_external_cmds = 1;
    EXPECT_EQ(cmd_ok("accept"), 0);
    reset_options_for_tests();
}

TEST(UnixSocket, ReplacesOnlyAStaleSocket) {
    reset_options_for_tests();
    char dir[] = "/tmp/tamrel-usock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/s";

    FILE *f = fopen(path.c_str(), "w");
    fputs("keep me\n", f);
    fclose(f);
    EXPECT_EQ(listen_unix(path.c_str()), -1);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));  // a file that is no socket stays
    unlink(path.c_str());

    // Closing a Unix socket does not remove its name from the file system. The second call
    // therefore finds a path on which nobody listens and has to replace it, where a plain bind
    // would fail with the address in use.
    int fd1 = listen_unix(path.c_str());
    ASSERT_GE(fd1, 0);
    close(fd1);  // leaves a stale socket behind
    // With a umask of 0 the system takes no permission bits away, so mode 0600 can only come from
    // listen_unix. The umask belongs to the whole process and is restored at once.
    mode_t old = umask(0);
    int fd2 = listen_unix(path.c_str());
    umask(old);
    EXPECT_GE(fd2, 0);
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);  // whatever the umask
    // Close-on-exec keeps the listener from being inherited by programs the server starts.
    EXPECT_EQ(fcntl(fd2, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    if (fd2 >= 0) close(fd2);
    unlink(path.c_str());

    // A Unix socket address has room for only about a hundred path characters; a longer path must
    // fail and not be cut to another name.
    std::string too_long = std::string(dir) + "/" + std::string(200, 'x');
    EXPECT_EQ(listen_unix(too_long.c_str()), -1);
    rmdir(dir);
}

TEST(Ports, FindFreePortSkipsBusyPorts) {
    reset_options_for_tests();
    int p = find_free_port(20000, 20100);
    ASSERT_GT(p, 0);
    // Holding p makes it busy: a search starting there must go past it, and the range from p to p
    // has nothing left and gives 0.
    int fd = listen_tcp(p, htonl(INADDR_ANY), 0);
    ASSERT_GE(fd, 0);
    int q = find_free_port(p, p + 100);
    EXPECT_GT(q, p);
    EXPECT_EQ(find_free_port(p, p), 0);
    close(fd);
    EXPECT_EQ(listen_tcp(0, htonl(INADDR_ANY), 0), -1);
    EXPECT_EQ(listen6(70000), -1);
}

TEST(Ipv6Listener, FollowsTheIpv4ListenInterface) {
    struct {
        const char *listen;
        const char *listen6;
        int opened;
        bool loopback;
    } cases[] = {
        {nullptr, nullptr, 1, false},
        {"localhost", nullptr, 1, true},
        {"127.0.0.1", nullptr, 1, true},
        {"10.11.12.13", nullptr, 0, false},   // one IPv4 interface: no IPv6 on all interfaces
        {"10.11.12.13", "::1", 1, true},      // unless -listen6 asks for it
    };
    for (auto &c : cases) {
        reset_options_for_tests();
        int port = find_free_port6(21000, 21200);
        ASSERT_GT(port, 0);
        // The interface options are set after the port search, so the search itself runs with the
        // defaults.
        listen_str = c.listen ? strdup(c.listen) : nullptr;
        listen_str6 = c.listen6 ? strdup(c.listen6) : nullptr;
        int fd = listen6(port);
        EXPECT_EQ(fd >= 0, c.opened == 1) << (c.listen ? c.listen : "(none)");
        if (fd >= 0) {
            struct sockaddr_in6 sin;
            socklen_t len = sizeof(sin);
            // Asks the kernel which address was really bound, since an open descriptor alone does
            // not show whether the listener is limited to loopback.
            ASSERT_EQ(getsockname(fd, (struct sockaddr *)&sin, &len), 0);
            EXPECT_EQ(IN6_IS_ADDR_LOOPBACK(&sin.sin6_addr), c.loopback) << (c.listen ? c.listen : "(none)");
            close(fd);
        }
    }
    reset_options_for_tests();
}

TEST(Ipv6Handover, PublishedAddressBelongsToItsSocketOnly) {
    reset_options_for_tests();
    int port = 0, l6 = -1;
    for (int p = 22000; p < 22200 && l6 < 0; p++) {
        int probe = listen_tcp(p, htonl(INADDR_LOOPBACK), 0);  // nothing may answer on IPv4
        if (probe < 0) continue;
        close(probe);
        listen_str6 = strdup("::1");
        l6 = listen6(p);
        free(listen_str6);
        listen_str6 = nullptr;
        port = p;
    }
    ASSERT_GE(l6, 0);
    char host[] = "127.0.0.1";
    int s = connect_tcp(host, port);  // falls back to ::1
    ASSERT_GE(s, 0);
    // connect_tcp leaves the peer's IPv6 address in this global, to be picked up later for the
    // client that uses the socket.
    ASSERT_NE(ipv6_client_ip_str, nullptr);
    EXPECT_STREQ(ipv6_client_ip_str, "::1");

    // Zeroed records with only the socket set are enough here: the one holding the connected
    // socket gets the address, the other gets null.
    rfbClientRec owner, other;
    memset(&owner, 0, sizeof(owner));
    memset(&other, 0, sizeof(other));
    owner.sock = s;
    other.sock = l6;
    EXPECT_STREQ(owned_ipv6_client_ip(&owner), "::1");
    EXPECT_EQ(owned_ipv6_client_ip(&other), nullptr);

    // The socket goes away unused and its number comes back for an IPv4 peer.
    close(s);
    int l4 = listen_tcp(find_free_port(23000, 23200), htonl(INADDR_LOOPBACK), 0);
    ASSERT_GE(l4, 0);
    int reused = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    getsockname(l4, (struct sockaddr *)&sin, &len);
    ASSERT_EQ(connect(reused, (struct sockaddr *)&sin, sizeof(sin)), 0);
    owner.sock = reused;
    EXPECT_EQ(owned_ipv6_client_ip(&owner), nullptr);
    // The published address is dropped even though -1 is no socket's number.
    clear_ipv6_client_ip(-1);
    EXPECT_EQ(ipv6_client_ip_str, nullptr);
    close(reused);
    close(l4);
    close(l6);
}

// A list may hold IPv6 prefixes with '/': only a value that is a path names
// a file. A Unix-socket peer is checked against the list as given, without
// the loopback entry that -ssl adds for its helpers.
TEST_F(Access, PrefixListsFilesAndUnixPeers) {
    // /32 covers the first two groups, so 2001:db8::5 matches and 2001:db9::5 does not.
    const AccessCase cases[] = {
        {"127.0.0.1,2001:db8::/32", "2001:db8::5", 1},
        {"127.0.0.1,2001:db8::/32", "127.0.0.1", 1},
        {"127.0.0.1,2001:db8::/32", "2001:db9::5", 0},
        {"2001:db8::/32", "10.0.0.1", 0},
    };
    for (const AccessCase &c : cases) {
        set_str(allow_list, c.allow);
        std::string addr = c.addr;
        EXPECT_EQ(check_access(addr.data()), c.admitted) << c.allow << " " << c.addr;
    }
    EXPECT_FALSE(allow_names_file("127.0.0.1,2001:db8::/32"));
    EXPECT_TRUE(allow_names_file("/etc/tamrel.allow"));
    EXPECT_TRUE(allow_names_file("./allow"));
    EXPECT_FALSE(allow_names_file("10.0.0.1"));

    // The list does not name loopback, so the admission below is due to use_openssl alone.
    set_str(allow_list, "10.0.0.1");
    use_openssl = 1;
    char loop[] = "127.0.0.1";
    EXPECT_EQ(check_access(loop), 1);           // an SSL helper's connection
    EXPECT_EQ(check_access_as_given(loop), 0);  // a Unix-socket viewer
    use_openssl = 0;
}

// A line of an allow file longer than 1023 characters is one line: the tail
// of its comment is no entry.
TEST_F(Access, LongAllowFileLineIsOneLine) {
    char path[] = "/tmp/tamrel-allow-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = "10.0.0.1 #" + std::string(1100, 'x') + " 10.0.0.66\n10.0.0.2\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    set_str(allow_list, path);
    char tail[] = "10.0.0.66", next[] = "10.0.0.2";
    EXPECT_EQ(check_access(tail), 0);
    EXPECT_EQ(check_access(next), 1);
    unlink(path);
}
