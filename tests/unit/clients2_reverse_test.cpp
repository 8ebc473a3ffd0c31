/*
 * Checks how outgoing connections are described and opened. A list is split into items, each item
 * may carry a pre-string to send first, and what remains is split into host and port. The proxy
 * tests parse one hop of a chain, then compare the SOCKS requests byte by byte and judge HTTP
 * replies from fixed text, so no proxy has to run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "reverse.h"

namespace {

TEST(ReverseList, SplitsAtCommasAndWhiteSpace) {
    std::vector<std::string> want = {"host1", "host2", "host3", "h4"};
    EXPECT_EQ(split_reverse_list("host1,host2 host3,,\t\r\nh4\n"), want);
    EXPECT_TRUE(split_reverse_list(" , ").empty());
}

TEST(ReverseList, PortRule) {
    // Numbers from 0 to 19 are added to 5500, so 19 gives 5519, while 20 is already a port of its
    // own. A negative number loses its sign (-3 gives 3), and the last colon separates the port,
    // which keeps ::1 whole in "::1:5901".
    struct {
        const char *target, *host;
        int port;
    } cases[] = {
        {"host", "host", 5500},     {"host:3", "host", 5503},     {"host:19", "host", 5519},
        {"host:20", "host", 20},    {"host:5900", "host", 5900},  {"host:-3", "host", 3},
        {"::1:5901", "::1", 5901},  {"host:0", "host", 5500},
        // Beyond 65535 (also after negation) the port is refused, not truncated.
        {"host:70000", "host", -1}, {"host:-70000", "host", -1}, {"host:-2147483648", "host", -1},
        {"host:4294967296", "host", -1}, {"host:-99999999999999999999", "host", -1},
    };
    for (auto &c : cases) {
        std::string h;
        int p = 0;
        reverse_host_port(c.target, h, p);
        EXPECT_EQ(h, c.host) << c.target;
        EXPECT_EQ(p, c.port) << c.target;
    }
}

struct PreCase {
    const char *item;
    std::string pre;  // expected bytes; "-" for no pre-string
    const char *target;
};

TEST(ReverseList, PreStrings) {
    // A repeater ID is sent as a block of 250 bytes padded with NULs.
    std::string rep(250, '\0');
    memcpy(&rep[0], "ID:1234", 7);
    // The number in pre8 fixes the length: "ab\cc" decodes to the four characters "ab,c", and four
    // NULs fill it up to 8.
    std::string pre8 = std::string("ab,c") + std::string(4, '\0');
    std::string long_id(300, 'x');
    // The ID of 300 characters is cut to 249 so that the block still ends in a NUL.
    std::string rep_long = std::string(249, 'x') + std::string(1, '\0');
    std::string long_item = "repeater=" + long_id + "+h";
    // An unknown escape such as \q and a trailing backslash stay as typed. Lengths 0 and 16385
    // give no pre-string, yet the target is still the text after the last '+'. An item with no
    // known prefix, such as "host+foo", keeps its '+'.
    PreCase cases[] = {
        {"repeater=ID:1234+rephost:5501", rep, "rephost:5501"},
        {"repeater://rephost:5501+ID:1234", rep, "rephost:5501"},
        {"pre=xy\\r\\n+host", "xy\r\n", "host"},
        {"pre8=ab\\cc+host", pre8, "host"},
        {"pre=a\\qb\\+host", "a\\qb\\", "host"},
        {"pre0=x+host", "-", "host"},
        {"pre16385=x+host", "-", "host"},
        {"prefoo=x+a+host:2", "-", "host:2"},
        {"host+foo", "-", "host+foo"},
        {"repeater://host", "-", "repeater://host"},
        {long_item.c_str(), rep_long, "h"},
    };
    for (auto &c : cases) {
        std::string item = c.item;
        // Starting at -1 proves that the length is set to 0 when there is no pre-string.
        int len = -1;
        char *pre = get_repeater_string(&item[0], &len);
        EXPECT_EQ(item, c.item) << "item left unchanged";
        if (c.pre == "-") {
            EXPECT_EQ(pre, nullptr) << c.item;
            EXPECT_EQ(len, 0) << c.item;
        } else {
            ASSERT_NE(pre, nullptr) << c.item;
            // The length must be passed, because the bytes contain NULs that would end a C string
            // early.
            EXPECT_EQ(std::string(pre, (size_t)len), c.pre) << c.item;
        }
        free(pre);
        EXPECT_EQ(reverse_item_target(c.item), c.target) << c.item;
    }
}

// A bare host:port counts as an HTTP proxy, and a path after the port turns the hop into PXY_GET.
// Port 66616 is 65536 + 1080, so cutting it to 16 bits would silently give 1080; it has to be
// refused instead.
TEST(ProxyChain, Items) {
    struct {
        const char *item;
        int ok, kind;
        const char *host;
        int port;
        const char *path;
    } cases[] = {
        {"socks://p:1080", 1, PXY_SOCKS, "p", 1080, ""},
        {"socks4://p:1080", 1, PXY_SOCKS, "p", 1080, ""},
        {"socks5://p:1080", 1, PXY_SOCKS5, "p", 1080, ""},
        {"ssh://user@gw", 1, PXY_SSH, "user@gw", 1, ""},
        {"ssh://gw:2222", 1, PXY_SSH, "gw", 2222, ""},
        {"http://p:3128", 1, PXY_HTTP, "p", 3128, ""},
        {"https://p:3128", 1, PXY_HTTP, "p", 3128, ""},
        {"p:3128", 1, PXY_HTTP, "p", 3128, ""},
        {"http://p:80/cgi/x.cgi?a=1&", 1, PXY_GET, "p", 80, "/cgi/x.cgi?a=1&"},
        {"http://nocolon", 0, 0, "", 0, ""},
        {"socks5://p:0", 0, 0, "", 0, ""},
        {"p:-5", 0, 0, "", 0, ""},
        {"socks5://p:66616", 0, 0, "", 0, ""},
        // ssh would take these hosts for options.
        {"ssh://-oProxyCommand=touch /tmp/x", 0, 0, "", 0, ""},
        {"ssh://-oProxyCommand=x:22", 0, 0, "", 0, ""},
    };
    for (auto &c : cases) {
        proxy_hop hop;
        EXPECT_EQ(parse_proxy_item(c.item, hop), c.ok) << c.item;
        if (!c.ok) continue;
        EXPECT_EQ(hop.kind, c.kind) << c.item;
        EXPECT_EQ(hop.host, c.host) << c.item;
        EXPECT_EQ(hop.port, c.port) << c.item;
        EXPECT_EQ(hop.path, c.path) << c.item;
    }
}

TEST(ProxyChain, Socks4Requests) {
    int a = -1;
    // Port 5500 is 0x157c, high byte first. The length of 15 is 4 + 4 address bytes + "nobody"
    // with its NUL, given explicitly because the literal contains NULs.
    EXPECT_EQ(socks4_request("10.0.0.5", 5500, &a), std::string("\x04\x01\x15\x7c\x0a\x00\x00\x05nobody\0", 15));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(socks4_request("localhost", 1, &a), std::string("\x04\x01\x00\x01\x7f\x00\x00\x01nobody\0", 15));
    EXPECT_EQ(socks4_request("viewer.example", 5500, &a),
              std::string("\x04\x01\x15\x7c\x00\x00\x00\x03nobody\0viewer.example\0", 30));
    EXPECT_EQ(a, 1);
    EXPECT_TRUE(socks4_request(std::string(257, 'h').c_str(), 1, &a).empty());
}

TEST(ProxyChain, Socks5RequestRefusesNamesThatDoNotFitOneByte) {
    EXPECT_EQ(socks5_request("viewer", 5901), std::string("\x05\x01\x00\x03\x06viewer\x17\x0d", 13));
    std::string n255(255, 'a');
    // 255 is the longest name whose length fits the single length byte; one more character must
    // give an empty request, not a wrapped length.
    std::string r = socks5_request(n255.c_str(), 1);
    ASSERT_EQ(r.size(), 4u + 1 + 255 + 2);
    EXPECT_EQ((unsigned char)r[4], 255);
    EXPECT_TRUE(socks5_request(std::string(256, 'a').c_str(), 1).empty());
}

TEST(ProxyChain, HttpReplies) {
    EXPECT_TRUE(http_reply_ok("HTTP/1.0 200 Connection established\r\n\r\n"));
    EXPECT_TRUE(http_reply_ok("HTTP/1.1 200 OK\r\nX: y\r\n\r\n"));
    // The status must be exactly 200, not merely begin with those digits.
    EXPECT_FALSE(http_reply_ok("HTTP/1.1 2000 OK\r\n\r\n"));
    EXPECT_FALSE(http_reply_ok("HTTP/1.1 403 Forbidden\r\n\r\n"));
    EXPECT_FALSE(http_reply_ok("SSH-2.0 200 \r\n\r\n"));
}

}  // namespace
