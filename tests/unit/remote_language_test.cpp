/*
 * Checks the remote control language by passing request strings to process_remote_cmd and
 * comparing the reply, the option globals and the connect file. A request is "cmd=" or "qry=" plus
 * a keyword, acknowledged with "ack=1" or answered with "ans=" or "aro=" text. The options are
 * process-wide, so the RemoteLanguage fixture resets them around each test, while inside a test
 * they carry over from one request to the next. Other tests look at the keyword table itself, at
 * the client side that writes requests into the connect file, and at the password list of a real
 * rfb screen.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <rfb/rfb.h>

#include "gui.h"
#include "options.h"
#include "remote.h"
#include "remote_keywords.h"
#include "remote_special.h"
#include "solid.h"
#include "tamrel_defs.h"
#include "user.h"

namespace {

// Runs one request with stringonly 1; "<none>" when no reply came back.
std::string rc(const std::string &req) {
    // The handler takes a writable char pointer, so it works on a copy and the caller's string
    // stays as it was.
    std::string copy = req;
    char *res = process_remote_cmd(copy.data(), 1);
    if (!res) return "<none>";
    std::string out = res;
    // The reply is a heap string that belongs to the caller, so it is copied into out before it is
    // freed.
    free(res);
    return out;
}

// The process id keeps test runs at the same time apart, and the tag keeps the files of one run
// apart.
std::string temp_path(const char *tag) {
    return std::string("/tmp/tamrel-remote-") + tag + "-" + std::to_string(getpid());
}

// A file that can't be opened reads as an empty string, so a missing reply shows up as a failed
// comparison.
std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Resets the options before and after each test, so a test starts from the defaults and leaves
// none of its settings behind. shut_down and subwin are cleared separately.
class RemoteLanguage : public ::testing::Test {
protected:
    void SetUp() override {
        reset_options_for_tests();
        shut_down = 0;
        subwin = 0;
    }
    void TearDown() override {
        reset_options_for_tests();
        shut_down = 0;
        subwin = 0;
    }
};

}  // namespace

TEST_F(RemoteLanguage, RepliesToRequestsOfEveryForm) {
    shared = 1;
    // "aro=" marks a value that can be read but not set, "ans=" one that can be set too. Empty
    // items in a query list are skipped, yet a query with no text at all still gets an answer. An
    // unknown command is acknowledged like a known one, so "ack=1" is no proof that something
    // changed.
    const struct {
        const char *req, *reply;
    } cases[] = {
        {"qry=shared,noshared", "ans=shared:1,ans=noshared:0"},
        {"qry=,", ""},
        {"qry=shared,,nosuchword", "ans=shared:1,ans=nosuchword:N/A"},
        {"qry=", "ans=:N/A"},
        {"cmd=", "ack=1"},
        {"CMD=stop", "ack=1"},
        {" cmd=stop", "ack=1"},
        {"qry=stop", "ans=stop:N/A"},
        {"qry=nosuchword", "ans=nosuchword:N/A"},
        {"qry=nosuch:word", "ans=nosuch:wordN/A"},
        {"cmd=nosuchword", "ack=1"},
        {"cmd=display", "ack=1"},
        {"qry=display", "aro=display:"},
        {"qry=clip", "ans=clip:"},
        {"qry=clip:xyz", "ans=clip:"},
        {"cmd=clip", "ack=1"},
        {"qry=help", "aro=help:0.9.16 lastmod: 2019-01-05"},
        {"qry=ping", "ans=ping:unknown"},
        {"cmd=ping:abc", "ans=ping:abc:unknown"},
        {"qry=idle", "ans=id:0x0"},
        {"qry=passwd", "aro=passwd:N/A"},
        {"qry=unsafe", "aro=unsafe:0"},
        {"qry=forever", "ans=forever:0"},
        {"qry=noforever", "ans=noforever:1"},
        {"qry=http", "ans=http:0"},
    };
    for (auto &c : cases) EXPECT_EQ(rc(c.req), c.reply) << c.req;
    // "CMD=stop" and " cmd=stop" got their acknowledgement without being run: the prefix has to be
    // lower case and stand at the very start.
    EXPECT_EQ(shut_down, 0);
    EXPECT_EQ(clip_str, nullptr);
}

TEST_F(RemoteLanguage, CommandsSetTheOptionVariables) {
    const struct {
        const char *req;
        int *var;
        int want;
    } cases[] = {
        {"cmd=timeout=30", &first_conn_timeout, 30},  // first "=" becomes ":"
        {"cmd=fuzz:5", &tile_fuzz, 5},
        {"cmd=gaps:-3", &gaps_fill, 0},
        {"cmd=ncache_no_moveraise", &ncache_wf_raises, 0},
        {"cmd=forever", &connect_once, 0},
        {"cmd=viewonly", &view_only, 1},
        {"cmd=shared", &shared, 1},
        {"cmd=lock", &deny_all, 1},
        {"cmd=nofbpm", &watch_fbpm, 1},
        {"cmd=pm:0", &pointer_mode, 2},  // out of range: unchanged
        {"cmd=pm:3", &pointer_mode, 3},
        {"cmd=wait:-5", &waitms, 0},
        {"cmd=readtimeout:30", &rfbMaxClientWait, 30000},  // seconds, as for the option
        {"cmd=debug_tiles:3", &debug_tiles, 3},
        {"cmd=timeout", &first_conn_timeout, 30},  // a value keyword without its value does nothing
    };
    // The order of the rows matters, because nothing is reset between them. "pm:0" has to find the
    // default 2 before "pm:3" changes it, and the bare "timeout" in the last row has to find the
    // 30 set by the first.
    for (auto &c : cases) {
        EXPECT_EQ(rc(c.req), "ack=1") << c.req;
        EXPECT_EQ(*c.var, c.want) << c.req;
    }
    EXPECT_EQ(grow_fill, 3);
    EXPECT_EQ(rc("qry=fuzz"), "ans=fuzz:5");
    // The variable holds 30000 milliseconds, and the query turns them back into the 30 seconds
    // that were sent.
    EXPECT_EQ(rc("qry=readtimeout"), "ans=readtimeout:30");
    // Zero and negative waits leave the factor at 1.0, whereas "wait:-5" above is raised to 0.
    for (const char *v : {"0", "-2"}) {
        EXPECT_EQ(rc(std::string("cmd=wait_ui:") + v), "ack=1");
        EXPECT_EQ(wait_ui, 1.0) << v;
    }
    EXPECT_EQ(rc("cmd=wait_ui:3"), "ack=1");
    EXPECT_EQ(wait_ui, 3.0);
    // "none" also stops the automatic handling, which would switch it back on.
    xrandr_maybe = 1;
    EXPECT_EQ(rc("cmd=xrandr_mode:none"), "ack=1");
    EXPECT_EQ(xrandr, 0);
    EXPECT_EQ(xrandr_maybe, 0);
    EXPECT_EQ(rc("qry=xrandr_mode"), "ans=xrandr_mode:default");
    // Text after the colon of a query is ignored, and the current value is returned.
    EXPECT_EQ(rc("qry=timeout:whatever"), "ans=timeout:30");

    // Each "sloppy_keys" raises the level by one, so two of them give 2. The "no" form then
    // answers 0, as it does for any level above zero.
    rc("cmd=sloppy_keys");
    rc("cmd=sloppy_keys");
    EXPECT_EQ(sloppy_keys, 2);
    EXPECT_EQ(rc("qry=nosloppy_keys"), "ans=nosloppy_keys:0");

    EXPECT_EQ(rc("cmd=idle"), "ack=1");
    EXPECT_EQ(subwin, 0ul);
    EXPECT_EQ(rc("cmd=desktop:My Desk"), "ack=1");
    EXPECT_STREQ(rfb_desktop_name, "My Desk");
    // The ping reply carries the desktop name, which is why it was "unknown" before one had been
    // set.
    EXPECT_EQ(rc("qry=ping"), "ans=ping:My Desk");
}

// Keywords whose effect needs more than a server without a display: what
// a command sets, a query reads back.
TEST_F(RemoteLanguage, CommandsReadBackAsSet) {
    // These rows also build on each other: "show_cursor" brings the mode back to "X" because the
    // row before it set "none".
    const struct {
        const char *cmd, *qry, *answer;
    } rows[] = {
        {"cmd=noclear_mods", "qry=clear_mods,noclear_mods", "ans=clear_mods:0,ans=noclear_mods:1"},
        {"cmd=sloppy_keys", "qry=sloppy_keys", "ans=sloppy_keys:1"},
        {"cmd=nomodtweak", "qry=modtweak,nomodtweak", "ans=modtweak:0,ans=nomodtweak:1"},
        {"cmd=modtweak", "qry=modtweak", "ans=modtweak:1"},
        {"cmd=pm:0", "qry=pointer_mode", "ans=pointer_mode:2"},  // out of range: unchanged
        {"cmd=alphacut:200", "qry=alphacut", "ans=alphacut:200"},
        {"cmd=cursor:none", "qry=cursor", "ans=cursor:none"},
        // turned on while the mode is "none": back to the default mode, which is "X"
        {"cmd=show_cursor", "qry=cursor,show_cursor", "ans=cursor:X,ans=show_cursor:1"},
        {"cmd=nocursor", "qry=show_cursor,noshow_cursor", "ans=show_cursor:0,ans=noshow_cursor:1"},
        {"cmd=idle", "qry=idle", "ans=id:0x0"},
        {"cmd=noxwarp", "qry=xwarppointer", "ans=xwarppointer:0"},
    };
    for (auto &r : rows) {
        EXPECT_EQ(rc(r.cmd), "ack=1") << r.cmd;
        EXPECT_EQ(rc(r.qry), r.answer) << r.cmd;
    }
}

TEST_F(RemoteLanguage, ListKeywordsAddDeleteAndRefuseFileLists) {
    // A leading "+" adds one item to the list and "-" takes one out. Adding an item that is
    // already there changes nothing.
    EXPECT_EQ(rc("cmd=allow:+10.0.0.5"), "ack=1");
    EXPECT_STREQ(allow_list, "10.0.0.5");
    rc("cmd=allow:+10.0.0.5");
    EXPECT_STREQ(allow_list, "10.0.0.5");
    rc("cmd=allow:+10.0.0.6");
    EXPECT_STREQ(allow_list, "10.0.0.5,10.0.0.6");
    rc("cmd=allow:-10.0.0.5");
    EXPECT_STREQ(allow_list, "10.0.0.6");

    free(allow_list);
    // A value that starts with a slash names a file instead of listing hosts, so "+x" must not be
    // appended to the path. It is a heap copy because the option is freed as one, as the line
    // above does.
    allow_list = strdup("/etc/allowfile");
    rc("cmd=allow:+x");
    EXPECT_STREQ(allow_list, "/etc/allowfile");

    // Both helpers also tidy the list. Adding "a" to "a,,b,a" drops the empty item and the second
    // "a" and gives "a,b", and deleting "a" removes both copies.
    const struct {
        const char *list, *item, *added, *deleted;
    } items[] = {
        {"", "a", "a", ""},
        {"a,,b,a", "a", "a,b", "b"},
        {"b,c", "a", "b,c,a", "b,c"},
    };
    for (auto &c : items) {
        // Each helper gets its own copy of the list, so nothing one of them does to its argument
        // can reach the other.
        std::string l1 = c.list, l2 = c.list;
        char *a = add_item(l1.data(), c.item), *d = delete_item(l2.data(), c.item);
        EXPECT_STREQ(a, c.added) << c.list;
        EXPECT_STREQ(d, c.deleted) << c.list;
        free(a);
        free(d);
    }
}

TEST_F(RemoteLanguage, UnsafeValuesAreRefusedUnlessUnsafe) {
    const struct {
        const char *req;
        char **var;
        const char *safe_value;  // what the variable holds with safe_remote_only
    } cases[] = {
        {"cmd=accept:xmessage hi", &accept_cmd, nullptr},
        {"cmd=accept:popup", &accept_cmd, "popup"},
        {"cmd=afteraccept:touch /tmp/x", &afteraccept_cmd, nullptr},
        {"cmd=gone:rm -rf /tmp/y", &gone_cmd, nullptr},
        {"cmd=proxy:ssh://gw", &connect_proxy, nullptr},
    };
    for (auto &c : cases) {
        // The end of the loop body turns safe_remote_only off and stores a value, so each row has
        // to start again from the defaults.
        reset_options_for_tests();
        EXPECT_EQ(rc(c.req), "ack=1");
        if (c.safe_value) {
            EXPECT_STREQ(*c.var, c.safe_value) << c.req;
        } else {
            EXPECT_EQ(*c.var, nullptr) << c.req;
        }
        safe_remote_only = 0;
        rc(c.req);
        EXPECT_STREQ(*c.var, strchr(c.req, ':') + 1) << c.req;
    }
    reset_options_for_tests();
    rc("cmd=id:pick");
    EXPECT_EQ(subwin, 0ul);
    // The refused setup ends the process with status 1. EXPECT_EXIT runs it in a child process, so
    // the test program goes on.
    EXPECT_EXIT(rc("cmd=rawfb:setup:/bin/true"), ::testing::ExitedWithCode(1), "unsafe rawfb setup");
}

TEST_F(RemoteLanguage, GatesRefuseWithoutReply) {
    // The command that closes the gate is still acknowledged. From the next request on there is
    // neither a reply nor an effect.
    EXPECT_EQ(rc("cmd=noremote"), "ack=1");
    EXPECT_EQ(accept_remote_cmds, 0);
    EXPECT_EQ(rc("qry=ping"), "<none>");
    EXPECT_EQ(rc("cmd=shared"), "<none>");
    EXPECT_EQ(shared, 0);

    // -privremote with a group-writable connect file refuses for good.
    reset_options_for_tests();
    std::string path = temp_path("priv");
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    // The mode is set with chmod because the umask may take the group write bit away when fopen
    // creates the file.
    chmod(path.c_str(), 0620);
    client_connect_file = strdup(path.c_str());
    priv_remote = 1;
    EXPECT_EQ(rc("qry=ping"), "<none>");
    // The refusal also clears accept_remote_cmds, so later requests are stopped even if the file's
    // mode is corrected.
    EXPECT_EQ(accept_remote_cmds, 0);
    unlink(path.c_str());
}

TEST_F(RemoteLanguage, PasswordsNeverReachTheLog) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rc("cmd=viewpasswd:s3cret1"), "ack=1");  // unknown outside icon mode
    EXPECT_EQ(rc("CMD=passwd:s3cret2"), "ack=1");      // malformed
    accept_remote_cmds = 0;
    EXPECT_EQ(rc("cmd=passwd:s3cret3"), "<none>");     // refused by the gate
    std::string err = ::testing::internal::GetCapturedStderr();
    // The three passwords share the prefix "s3cret", so one search covers all three paths. In the
    // gate's log line a "*" stands in place of the request.
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    EXPECT_NE(err.find("remote commands disabled: *"), std::string::npos) << err;
}

TEST_F(RemoteLanguage, ScriptsRunEveryPieceAndDeliverOnlyTheLast) {
    std::string path = temp_path("reply");
    client_connect_file = strdup(path.c_str());
    // Semicolons separate the pieces, empty pieces are skipped and blanks around a piece are
    // trimmed. A piece without a prefix runs as a command. The last reply goes to the connect
    // file, so the call itself returns nothing.
    EXPECT_EQ(rc("cmd=script:viewonly ; fuzz:7;;  qry=noviewonly  "), "<none>");
    EXPECT_EQ(view_only, 1);
    EXPECT_EQ(tile_fuzz, 7);
    EXPECT_EQ(read_file(path), "ans=noviewonly:0\n");

    std::string script = temp_path("script");
    {
        // The inner scope closes the stream, so the text is on disk before the script is run.
        std::ofstream s(script);
        s << "# a comment line\ngaps:9 # trailing comment\n;qry=gaps\n";
    }
    // A "#" drops the rest of its line only, so "gaps:9" before it still runs. The pieces are
    // split at the semicolon that opens the third line.
    EXPECT_EQ(rc("cmd=script:file=" + script), "<none>");
    EXPECT_EQ(gaps_fill, 9);
    EXPECT_EQ(read_file(path), "ans=gaps:9\n");
    EXPECT_EQ(rc("cmd=script:file=/nonexistent/tamrel-script"), "<none>");
    unlink(script.c_str());
    unlink(path.c_str());
}

TEST_F(RemoteLanguage, StopWithConnectFileLeavesOnlyTheReply) {
    std::string path = temp_path("stop");
    client_connect_file = strdup(path.c_str());
    std::string req = "cmd=stop";
    // With stringonly 0 the reply goes to the connect file and the return value is null.
    EXPECT_EQ(process_remote_cmd(req.data(), 0), nullptr);
    EXPECT_EQ(shut_down, 1);
    // The file holds the acknowledgement alone, without the request, so a waiting client reads
    // just its answer.
    EXPECT_EQ(read_file(path), "ack=1\n");
    unlink(path.c_str());
}

TEST_F(RemoteLanguage, CopyRectTestParsesItsRectangle) {
    const struct {
        const char *arg_text;
        bool parses;
    } cases[] = {
        {"100x100+0+0,10,10", true},
        {"100x100+0+0", false},
        {"100x100+0+0,10,10junk", false},
        {"640x480+0+0,0,0", true},
        {"100x100+600+0,0,0", true},  // clipped later, by the copy engine
        {"100x100+0+0,-1,0", true},
    };
    // The form is WxH+X+Y,DX,DY. Both offsets are required and may be negative, and text after the
    // last number is refused. Whether the rectangle fits the screen is not checked at this stage.
    for (auto &c : cases) {
        int w, h, x, y, dx, dy;
        EXPECT_EQ((bool)rc_parse_cr(c.arg_text, &w, &h, &x, &y, &dx, &dy), c.parses) << c.arg_text;
    }
}

TEST_F(RemoteLanguage, ClientWithoutServer) {
    // -QD answers from the built-in defaults.
    query_default = 1;
    ::testing::internal::CaptureStdout();
    std::string q = "shared";
    // The arguments are the command, the query, the sync flag and the defaults flag. With the last
    // one set, the answer is printed without asking a server.
    EXPECT_EQ(do_remote_query(nullptr, q.data(), 0, 1), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ans=shared:0\n");
    EXPECT_STREQ(query_result, "ans=shared:0");
    EXPECT_EQ(do_remote_query(q.data(), nullptr, 0, 1), 1);  // -QD needs a query

    // A zero sync timeout fails at once with the connection error.
    query_default = 0;
    std::string path = temp_path("client");
    client_connect_file = strdup(path.c_str());
    // The client reads its time limit from this variable. At 0 it gives up at once, so the test
    // does not have to wait.
    setenv("TAMREL_SYNC_TIMEOUT", "0", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(do_remote_query(nullptr, q.data(), 0, 0), 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("TAMREL_SYNC_TIMEOUT");
    EXPECT_NE(err.find("error: could not connect to an tamrel server at " + path), std::string::npos) << err;
    // No server took the request, so it is still in the file just as the client wrote it.
    EXPECT_EQ(read_file(path), "qry=shared\n");
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    // The mask 077 covers the group and other bits. A request can carry a password, so nobody but
    // the owner may have access.
    EXPECT_EQ(sb.st_mode & 077, 0u);
    unlink(path.c_str());
}

TEST(RemoteKeywords, MirroredRowsFindTheirOption) {
    // A row that names an option has its variable pointers filled in from that option. This is
    // done on a copy, so the table itself is not changed, and the copy must then pass the storage
    // check for its kind.
    for (std::size_t i = 0; i < rc_keywords_len; i++) {
        const rc_keyword &k = rc_keywords[i];
        if (!k.option) continue;
        const opt_row *o = find_option(k.option);
        ASSERT_NE(o, nullptr) << k.word;
        rc_keyword r = k;
        r.ivar = o->ivar;
        r.dvar = o->dvar;
        r.svar = o->svar;
        EXPECT_TRUE(rc_row_storage_ok(r)) << k.word << " -> " << k.option;
    }
}

TEST(RemoteKeywords, OrderSettlesOverlappingWords) {
    const struct {
        const char *body;
        bool query;
        const char *word;
        rc_kind kind;
    } cases[] = {
        {"idle", false, "id", rc_kind::custom},
        {"id_cmd:xset q", false, "id_cmd", rc_kind::action},
        {"allowonce:1.2.3.4", false, "allowonce", rc_kind::custom},
        {"cursorshape", false, "cursorshape", rc_kind::flag},
        {"cursor:most", false, "cursor", rc_kind::custom},
        {"noxwarppointer", false, "noxwarppointer", rc_kind::flag},
        {"input_skip:3", false, "input_skip", rc_kind::integer},
        {"input_eagerly", false, "input_eagerly", rc_kind::flag},
        {"deferupdate:5", false, "deferupdate", rc_kind::custom},
        {"wait_ui:1.5", false, "wait_ui", rc_kind::real},
        {"waitmapped", false, "waitmapped", rc_kind::flag},
        {"debug_xevents", false, "debug_xevents", rc_kind::flag},
        {"debug_xevents:2", false, "debug_xevents", rc_kind::integer},
        {"passwd:secret", false, nullptr, rc_kind::pending},  // not in icon mode
        {"passwd", true, "passwd", rc_kind::readonly},
        {"passwdfile", true, "passwdfile", rc_kind::readonly},
        {"display", false, nullptr, rc_kind::pending},        // read-only: queries only
        {"CR:10x10+0+0,1,1", false, "CR:", rc_kind::action},
        {"wireframe", false, "wireframe", rc_kind::flag},
        {"wireframe:0xff,2", false, "wireframe:", rc_kind::text},
        {"scr", false, nullptr, rc_kind::pending},  // only "scr:" mode and "noscr"
        {"zero", false, "zero", rc_kind::action},
    };
    // A row can match a body longer than its word, as "idle" finding "id" shows, so the order of
    // the rows decides between words that begin alike. The part after the word counts too:
    // "debug_xevents" finds a flag row, and "debug_xevents:2" an integer row with the same word.
    for (auto &c : cases) {
        const rc_keyword *k = rc_find_keyword(c.body, c.query);
        // A null word means that no row may match. The kind in such a case is a filler and is not
        // compared.
        if (!c.word) {
            EXPECT_EQ(k, nullptr) << c.body;
            continue;
        }
        ASSERT_NE(k, nullptr) << c.body;
        EXPECT_STREQ(k->word, c.word) << c.body;
        EXPECT_EQ(k->kind, c.kind) << c.body;
    }
}

// A flag query answers 1 only when the variable holds the value the keyword
// names; a "no" form answers the negation of its pair.
TEST_F(RemoteLanguage, FlagQueriesAnswerTheValueTheyName) {
    // The numbers are the expected answers to the five queries below, in column order. "clear_all"
    // is a value of its own: it answers 1 for itself and 0 for both single words, so both "no"
    // forms answer 1.
    const struct {
        const char *cmd;
        int mods, keys, all, nomods, nokeys;
    } cases[] = {
        {"cmd=clear_mods", 1, 0, 0, 0, 1},
        {"cmd=clear_keys", 0, 1, 0, 1, 0},
        {"cmd=clear_all", 0, 0, 1, 1, 1},
        {"cmd=noclear_keys", 0, 0, 0, 1, 1},
    };
    // Takes the last character of the reply as a digit, so "ans=clear_mods:1" gives 1. An empty
    // reply gives -1, which matches none of the expected values.
    auto ans = [](const char *w) {
        std::string r = rc(std::string("qry=") + w);
        return r.empty() ? -1 : r.back() - '0';
    };
    for (auto &c : cases) {
        rc(c.cmd);
        EXPECT_EQ(ans("clear_mods"), c.mods) << c.cmd;
        EXPECT_EQ(ans("clear_keys"), c.keys) << c.cmd;
        EXPECT_EQ(ans("clear_all"), c.all) << c.cmd;
        EXPECT_EQ(ans("noclear_mods"), c.nomods) << c.cmd;
        EXPECT_EQ(ans("noclear_keys"), c.nokeys) << c.cmd;
    }
    // Pairs and levels as before: on is any level, the "no" form its negation.
    rc("cmd=viewonly");
    EXPECT_EQ(rc("qry=viewonly"), "ans=viewonly:1");
    EXPECT_EQ(rc("qry=noviewonly"), "ans=noviewonly:0");
    // The stored level is 3, but a flag query answers only whether it is on.
    rc("cmd=debug_tiles:3");
    EXPECT_EQ(rc("qry=debug_tiles"), "ans=debug_tiles:1");
    EXPECT_EQ(rc("qry=nodebug_tiles"), "ans=nodebug_tiles:0");
    // The keyword sets its variable to 0, and the query still answers 1 because it compares with
    // the value the keyword stands for.
    rc("cmd=ncache_no_moveraise");
    EXPECT_EQ(rc("qry=ncache_no_moveraise"), "ans=ncache_no_moveraise:1");
    EXPECT_EQ(rc("qry=noncache_no_moveraise"), "ans=noncache_no_moveraise:0");
    rc("cmd=unlock");
    EXPECT_EQ(rc("qry=lock"), "ans=lock:0");
    EXPECT_EQ(rc("qry=unlock"), "ans=unlock:1");
}

// Values and answers of rows that differ from the generic ones.
TEST_F(RemoteLanguage, RowsWithTheirOwnValuesAndAnswers) {
    rc("cmd=xd_area:5000");
    rc("cmd=xd_area:-5");  // below 0: ignored
    EXPECT_EQ(xdamage_max_area, 5000);
    rc("cmd=xd_mem:0.5");
    rc("cmd=xd_mem:-1");
    // The -1 was ignored like the negative area above, and the answer is printed with three
    // decimals.
    EXPECT_EQ(rc("qry=xd_mem"), "ans=xd_mem:0.500");
    // "dbt" is a second word for the variable behind "debug_tiles".
    rc("cmd=dbt:3");
    EXPECT_EQ(debug_tiles, 3);
    opts_bg = 1;
    EXPECT_EQ(rc("qry=loop,loopbg,bg"), "aro=loop:0,aro=loopbg:0,aro=bg:1");
}

// Keywords whose change has a log line of its own print it.
TEST_F(RemoteLanguage, KeywordsPrintTheirOwnLogLines) {
    const struct {
        const char *cmd, *line;
    } cases[] = {
        {"cmd=quiet", "remote_cmd: turning on quiet mode."},
        {"cmd=noquiet", "remote_cmd: turning off quiet mode."},
        {"cmd=nolookup", "remote_cmd: disabling hostname lookup."},
        {"cmd=noxtrap", "remote_cmd: disable xtrap input mode.(if applicable)."},
        {"cmd=nonap", "remote_cmd: turning off nap mode."},
        {"cmd=onetile", "remote_cmd: enable -onetile mode."},
        {"cmd=fs:0.5", "remote_cmd: setting -fs frac to 0.500000"},
        {"cmd=slow_fb:2", "remote_cmd: setting slow_fb factor 0.00 -> 2.00"},
        {"cmd=wmdt:gnome", "remote_cmd: setting -wmdt to: gnome"},
        {"cmd=macwheel:7", "set macosx_mouse_wheel_speed to: 7"},
        {"cmd=maciconanim:300", "set macosx_icon_anim_time to: 300"},
        {"cmd=dbt:2", "set debug_tiles to: 2"},
        {"cmd=xd_area:100", "remote_cmd: setting xdamage_max_area 20000 -> 100."},
        {"cmd=noxdamage", "remote_cmd: disabling xdamage hints (but not supported on X display)"},
    };
    // Output is captured afresh for each row, so a line can't be credited to the wrong command.
    // Lines that show the old value, such as "0.00 -> 2.00", depend on the defaults restored by
    // SetUp.
    for (auto &c : cases) {
        testing::internal::CaptureStderr();
        rc(c.cmd);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.cmd << "\n" << log;
        // and not the generic "remote_cmd: setting WORD..." line
        const std::string word = std::string(c.cmd + 4).substr(0, std::string(c.cmd + 4).find(':'));
        // The pattern needs a number right after the keyword. For "fs:0.5" it would match "setting
        // fs: 0", but not the keyword's own "setting -fs frac to".
        EXPECT_FALSE(std::regex_search(log, std::regex("remote_cmd: setting " + word + ":? -?[0-9]"))) << c.cmd << "\n"
                                                                                                      << log;
    }
}

// show_cursor puts back the mode that cursor:none or noshow_cursor put aside.
TEST_F(RemoteLanguage, ShowCursorRestoresTheModeItReplaced) {
    rc("cmd=cursor:most");
    rc("cmd=cursor:none");
    EXPECT_EQ(rc("qry=cursor"), "ans=cursor:none");
    rc("cmd=show_cursor");
    EXPECT_EQ(rc("qry=cursor"), "ans=cursor:most");
    rc("cmd=cursor:X");
    rc("cmd=noshow_cursor");
    // The cursor is already off here. This second step must not replace the mode put aside, or
    // show_cursor would have "none" to go back to instead of "X".
    rc("cmd=cursor:none");
    rc("cmd=show_cursor");
    EXPECT_EQ(rc("qry=cursor"), "ans=cursor:X");
}

// Keeping the animations gives back those the cache turned off; no longer
// keeping them does not "restore" anything.
TEST_F(RemoteLanguage, KeepAnimsRestoresTheAnimations) {
    // Both variables are saved and put back by hand at the end, as they are set directly here.
    const int saved_state = kde_anim_state, saved_cmds = no_external_cmds;
    no_external_cmds = 1;  // the desktop's tools are not run here
    kde_anim_state = 0;    // as after the cache turned them off
    testing::internal::CaptureStderr();
    rc("cmd=noncache_keep_anims");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Restoring KDE kwinrc settings."), std::string::npos) << log;
    EXPECT_EQ(ncache_keep_anims, 0);
    testing::internal::CaptureStderr();
    rc("cmd=ncache_keep_anims");
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Restoring KDE kwinrc settings."), std::string::npos) << log;
    EXPECT_EQ(ncache_keep_anims, 1);
    // The state goes back to 1 although no outside tool was run, so the restore is not tried
    // again.
    EXPECT_EQ(kde_anim_state, 1);
    rc("cmd=noncache_keep_anims");
    kde_anim_state = saved_state;
    no_external_cmds = saved_cmds;
}

TEST_F(RemoteLanguage, IconModeSessionPasswords) {
    int argc = 1;
    char name[] = "tamrel-test";
    char *argv[] = {name, nullptr};
    // A 16 by 16 screen with 8 bits per sample, 3 samples and 4 bytes per pixel. It is never
    // started as a server; the test needs its password fields.
    rfbScreenInfoPtr s = rfbGetScreen(&argc, argv, 16, 16, 8, 3, 4);
    ASSERT_TRUE(s);
    screen = s;
    const rfbPasswordCheckProcPtr file_check = s->passwordCheck;  // the library's -rfbauth check
    // Joins the null-terminated password list with commas, or gives "<off>" when there is none.
    // Don't call it while authPasswdData holds a file name, as near the end of this test, because
    // the characters of the name would be read as pointers.
    auto list = [&]() {
        std::string out;
        if (!s->authPasswdData) return std::string("<off>");
        for (char **p = (char **)s->authPasswdData; *p; p++) out += std::string(out.empty() ? "" : ",") + *p;
        return out;
    };
    EXPECT_EQ(rc("cmd=passwd:full1"), "ack=1");  // not in icon mode: unknown, nothing set
    EXPECT_EQ(list(), "<off>");

    icon_mode = 1;
    rc("cmd=passwd:full1");
    EXPECT_EQ(list(), "full1");
    EXPECT_EQ(s->passwordCheck, check_passwd_list);
    rc("cmd=viewpasswd:view1");
    EXPECT_EQ(list(), "full1,view1");
    // The full-access password sits at index 0, so view-only access starts at index 1.
    EXPECT_EQ(s->authPasswdFirstViewOnly, 1);
    rc("cmd=viewpasswd:");
    EXPECT_EQ(list(), "full1");
    rc("cmd=passwd:");
    EXPECT_EQ(list(), "<off>");
    rc("cmd=viewpasswd:view2");  // no full-access password: a random one guards it
    std::string l = list();
    // 16 characters of random password, one comma and the 5 of "view2" make 22. The view-only part
    // therefore begins at offset 17.
    ASSERT_EQ(l.size(), 16u + 1 + 5) << l;
    EXPECT_EQ(l.substr(17), "view2");
    // The library compares 8 characters: they are whole random bytes, not
    // hex digits (the chance of 8 hex digits by luck is 2^-40).
    EXPECT_NE(l.substr(0, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << l;
    rc("cmd=viewpasswd:view3");  // the same stand-in guards the new one
    // Comparing the first 17 characters shows that the random password was kept and not drawn
    // again.
    EXPECT_EQ(list(), l.substr(0, 17) + "view3");
    EXPECT_EQ(rc("qry=passwd"), "aro=passwd:N/A");
    // Clearing the view-only password leaves no list of the stand-in alone.
    rc("cmd=viewpasswd:");
    EXPECT_EQ(list(), "<off>");
    rc("cmd=passwd:");
    // A password file guards the screen: clearing a view-only password it
    // never had leaves the file's guard in place.
    char file[] = "/nonexistent/passwd";
    s->passwordCheck = file_check;
    s->authPasswdData = (void *)file;
    rc("cmd=viewpasswd:");
    // Compares the pointer and not the text: the field must still be the same file name, with the
    // library's check beside it.
    EXPECT_EQ(s->authPasswdData, (void *)file);
    EXPECT_EQ(s->passwordCheck, file_check);
    // The field points at a local array, so it is cleared before the screen is cleaned up.
    s->authPasswdData = nullptr;

    icon_mode = 0;
    // The global is cleared before the screen is freed, so it never points at freed memory.
    screen = nullptr;
    rfbScreenCleanup(s);
}
