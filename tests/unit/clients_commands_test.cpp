/*
 * Checks the external commands run for viewers, the accept decision, the viewer list and the
 * one-time password of the chat helper. The command tests start real shell commands and look at
 * their status, output and environment; the accept tests turn such a status into yes, no or
 * view-only on a bare record. The list tests need a real screen, with socket pairs in place of
 * network viewers. Options are globals, so the tests that run commands reset them first.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include <rfb/rfb.h>

#include "connections.h"
#include "options.h"
#include "tamrel_defs.h"

namespace {

// Runs a command with its output sent to a temporary file, then rewinds and reads that file back;
// rc receives the status. A null input is passed on with length 0.
std::string run_capture(const char *cmd, const char *mode, const char *input, int *rc) {
    FILE *out = tmpfile();
    std::string c = cmd;
    *rc = run_user_command(c.data(), nullptr, mode, (char *)input, input ? (int)strlen(input) : 0, out);
    rewind(out);
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), out)) > 0) text.append(buf, n);
    fclose(out);
    return text;
}

// A fake viewer record for accept_client: no socket, a host.
rfbClientPtr fake_client(const char *host) {
    rfbClientPtr cl = (rfbClientPtr)calloc(1, sizeof(rfbClientRec));
    // calloc leaves 0 here, which is a valid descriptor, so the record is marked as having no
    // socket.
    cl->sock = -1;
    cl->host = strdup(host);
    return cl;
}

// Releases just what fake_client allocated. The record never belonged to a screen, so the
// library's own teardown must not be used on it.
void free_fake_client(rfbClientPtr cl) {
    free(cl->host);
    free(cl);
}

}  // namespace

TEST(UserCommands, StatusIsTheExitCodeOrTheSignal) {
    reset_options_for_tests();
    // The status comes back decoded: exit 3 gives 3, not the raw wait value 768. A shell that
    // kills itself with signal 9 gives 9, which cannot be told from exit 9.
    const struct {
        const char *cmd;
        int rc;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 9}};
    for (auto &c : cases) {
        std::string cmd = c.cmd;
        EXPECT_EQ(run_user_command(cmd.data(), nullptr, "accept", nullptr, 0, nullptr), c.rc) << c.cmd;
    }
}

TEST(UserCommands, InputAndOutputGoThroughPipes) {
    reset_options_for_tests();
    int rc = -1;
    // The input never touches a file: the command's standard input is a pipe.
    std::string out = run_capture("case `readlink /proc/$$/fd/0` in pipe:*) tr a-z A-Z ;; *) echo not a pipe ;; esac; exit 4",
                                  "cmd_verify", "secret\n", &rc);
    // The upper-case text proves the pipe, because the command runs tr only when its descriptor 0
    // is one.
    EXPECT_EQ(out, "SECRET\n");
    EXPECT_EQ(rc, 4);

    // A command that exits without reading its input does not hurt the server.
    out = run_capture("echo done", "read_passwds", "unread input\n", &rc);
    EXPECT_EQ(out, "done\n");
    EXPECT_EQ(rc, 0);
}

TEST(UserCommands, EnvironmentDescribesTheViewer) {
    reset_options_for_tests();
    int rc = -1;
    // No client is passed, so the viewer variables hold their placeholder values. The login time
    // changes from run to run; the shell pattern cuts it at the first digit, leaving only the
    // leading '>'.
    std::string out = run_capture("echo \"$RFB_MODE|$RFB_CLIENT_IP|$RFB_USERNAME|$RFB_LOGIN_VIEWONLY|${RFB_LOGIN_TIME%%[0-9]*}\"",
                                  "cmd_verify", nullptr, &rc);
    EXPECT_EQ(out, "cmd_verify|unknown-host|unknown-user|-1|>\n");

    // Removed first, so the value found afterwards must have been set by this call.
    unsetenv("RFB_MODE");
    char cmd[] = "false";
    EXPECT_EQ(run_user_command(cmd, nullptr, "env", nullptr, 0, nullptr), 1);
    ASSERT_NE(getenv("RFB_MODE"), nullptr);  // env mode only sets the variables
    EXPECT_STREQ(getenv("RFB_MODE"), "env");
}

TEST(UserCommands, RefusedClassEndsTheServer) {
    reset_options_for_tests();
    allowed_external_cmds = strdup("accept");
    char cmd[] = "true";
    EXPECT_EQ(run_user_command(cmd, nullptr, "accept", nullptr, 0, nullptr), 0);
    // The same command passes as "accept" just above, so it is the class and not the command text
    // that is refused. The exit happens in the death test's child process.
    EXPECT_EXIT(run_user_command(cmd, nullptr, "gone", nullptr, 0, nullptr), ::testing::ExitedWithCode(1),
                "cannot run external commands in -nocmds mode");
    reset_options_for_tests();
}

TEST(AcceptPrompt, CommandAndActionLines) {
    // Without an action line, exit status 0 accepts. With one, the status selects the action: 3
    // picks view and accepts the viewer as view-only, 0 picks yes, and 7 matches no number and
    // falls to the action marked '*'. If nothing matches and there is no '*', the viewer is
    // refused.
    const struct {
        const char *accept;
        int result;
        int view_only;
    } cases[] = {
        {"exit 0", 1, 0},
        {"exit 1", 0, 0},
        {"yes:0,no:*,view:3 exit 3", 1, 1},
        {"yes:0,no:*,view:3 exit 7", 0, 0},  // the default case says no
        {"yes:0,no:*,view:3 exit 0", 1, 0},
        {"yes:5,no:6 exit 9", 0, 0},         // no match and no default
        {"yes:*,no:2 exit 9", 1, 0},
    };
    for (auto &c : cases) {
        reset_options_for_tests();
        accept_cmd = strdup(c.accept);
        rfbClientPtr cl = fake_client("10.1.2.3");
        EXPECT_EQ(accept_client(cl), c.result) << c.accept;
        EXPECT_EQ(cl->viewOnly ? 1 : 0, c.view_only) << c.accept;
        free_fake_client(cl);
    }
    reset_options_for_tests();
}

TEST(AcceptPrompt, MalformedActionLineEndsTheServer) {
    reset_options_for_tests();
    // A negative status in an action is malformed; it ends the server instead of being skipped.
    accept_cmd = strdup("yes:0,view:-1 exit 0");
    rfbClientPtr cl = fake_client("10.1.2.3");
    EXPECT_EXIT(accept_client(cl), ::testing::ExitedWithCode(1), "invalid action line");
    free_fake_client(cl);
    reset_options_for_tests();
}

TEST(AcceptPrompt, UglyGeom) {
    const struct {
        const char *s;
        int x, y;
    } cases[] = {{"+10+20", 10, 20}, {"+10-20", 10, -20}, {"-10+20", -10, 20}, {"-10-20", -10, -20}, {"junk", 7, 8}};
    for (auto &c : cases) {
        // The starting values 7 and 8 must survive "junk": text that does not parse leaves both
        // results alone.
        int x = 7, y = 8;
        std::string s = c.s;
        ugly_geom(s.data(), &x, &y);
        EXPECT_EQ(x, c.x) << c.s;
        EXPECT_EQ(y, c.y) << c.s;
    }
}

// A real LibVNCServer screen with viewers on socket pairs and hand-made records.
class ClientList : public ::testing::Test {
protected:
    void SetUp() override {
        reset_options_for_tests();
        int argc = 1;
        char prog[] = "tamrel";
        char *argv[] = {prog, nullptr};
        screen = rfbGetScreen(&argc, argv, 16, 16, 8, 3, 4);
        // With both ports at 0 and no automatic choice, rfbInitServer opens no TCP listener.
        screen->port = 0;
        screen->ipv6port = 0;
        screen->autoPort = FALSE;
        rfbInitServer(screen);
        // add() raises this global, so the old value is kept and put back in TearDown.
        saved_count = client_count;
    }
    void TearDown() override {
        for (rfbClientPtr cl : clients) {
            // The order matters: our data hangs off the record, and rfbClientConnectionGone frees
            // the record itself, so cl must not be touched after it. The viewers go before the
            // screen they belong to.
            free_client_data(cl);
            rfbCloseClient(cl);
            rfbClientConnectionGone(cl);
        }
        for (int fd : peers) close(fd);
        rfbScreenCleanup(screen);
        screen = nullptr;
        client_count = saved_count;
        reset_options_for_tests();
    }
    // Makes a viewer whose ClientData is filled by hand. The strings are heap copies because
    // free_client_data releases them in TearDown.
    rfbClientPtr add(int uid, const char *user) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // rfbNewClient sends the protocol greeting at once, so the other end of the pair must be
        // open; it is kept in peers until TearDown.
        rfbClientPtr cl = rfbNewClient(screen, sv[0]);
        ClientData *cd = (ClientData *)calloc(1, sizeof(ClientData));
        cd->uid = uid;
        cd->client_port = 5901;
        cd->username = strdup(user);
        cd->unixname = strdup("");
        cd->hostname = strdup("host:name");
        strcpy(cd->input, "-");
        cd->login_viewonly = -1;
        cd->login_time = 1234;
        cl->clientData = cd;
        clients.push_back(cl);
        peers.push_back(sv[1]);
        client_count++;
        return cl;
    }
    std::vector<rfbClientPtr> clients;
    std::vector<int> peers;
    int saved_count = 0;
};

TEST_F(ClientList, FieldsAndSeparatorsInViewerText) {
    rfbClientPtr a = add(2, "bob");
    free(a->host);
    // An address full of colons is the hard case: it has to appear as ##1 to remain a single
    // field.
    a->host = strdup("::1");
    add(3, "UNIX:eve:x,y\x01z");
    char *list = list_clients();
    std::string s = list;
    free(list);
    // Each entry keeps nine ':' fields; viewer text cannot add any, nor a ','.
    EXPECT_NE(s.find("0x2:##1:5901:bob:none:host#name:-:-1:1234"), std::string::npos) << s;
    EXPECT_NE(s.find("0x3:"), std::string::npos) << s;
    // The UNIX: prefix, the colon, the comma and the control byte all vanish from the name, which
    // leaves evexyz.
    EXPECT_NE(s.find(":5901:evexyz:none:"), std::string::npos) << s;
    // Two viewers give exactly one comma, the one between their entries.
    EXPECT_EQ(std::count(s.begin(), s.end(), ','), 1) << s;
}

TEST_F(ClientList, SelectionByNumberSetsInput) {
    rfbClientPtr a = add(2, "bob");
    rfbClientPtr b = add(3, "eve");
    char sel[] = "0x2:kmz";
    set_client_input(sel);
    // The letters are stored in upper case after an underscore, and z is dropped. The viewer that
    // was not selected keeps its "-".
    EXPECT_STREQ(((ClientData *)a->clientData)->input, "_KM");
    EXPECT_STREQ(((ClientData *)b->clientData)->input, "-");

    char bad[] = "0xzz";
    // The result is a heap array ending in a null pointer. A number that does not parse gives an
    // empty array, not null. The caller frees the array but not the viewers in it.
    rfbClientPtr *m = client_match(bad);
    EXPECT_EQ(m[0], nullptr);
    free(m);
    char three[] = "0x3";
    m = client_match(three);
    EXPECT_EQ(m[0], b);
    EXPECT_EQ(m[1], nullptr);
    free(m);
}

TEST(ChatHelper, OneTimePassword) {
    rfbClientRec cl;
    memset(&cl, 0, sizeof(cl));
    char host[] = "127.0.0.1";
    cl.host = host;
    for (int i = 0; i < CHALLENGESIZE; i++) cl.authChallenge[i] = (uint8_t)(i * 7 + 1);
    // The global now points at a record on this function's stack, so it must be null again before
    // the test returns.
    chat_window_client = &cl;

    // Answers as a VNC viewer would, by encrypting the challenge in place with the password.
    auto response_for = [&](const char *pw) {
        std::string r((const char *)cl.authChallenge, CHALLENGESIZE);
        rfbEncryptBytes((unsigned char *)r.data(), (char *)pw);
        return r;
    };
    std::string pw = new_chat_helper_password();
    // VNC authentication uses no more than eight characters of a password.
    EXPECT_EQ(pw.size(), 8u);
    std::string fixed = response_for("zqj");
    EXPECT_FALSE(password_check_chat_helper(&cl, fixed.data(), CHALLENGESIZE));  // no fixed password

    pw = new_chat_helper_password();
    std::string right = response_for(pw.c_str());
    EXPECT_TRUE(password_check_chat_helper(&cl, right.data(), CHALLENGESIZE));
    EXPECT_FALSE(password_check_chat_helper(&cl, right.data(), CHALLENGESIZE));  // used up

    // A fresh password is needed here: the previous one is spent, so a refusal would say nothing
    // about the remote address.
    pw = new_chat_helper_password();
    right = response_for(pw.c_str());
    char remote[] = "10.0.0.5";
    cl.host = remote;
    EXPECT_FALSE(password_check_chat_helper(&cl, right.data(), CHALLENGESIZE));
    chat_window_client = nullptr;
}
