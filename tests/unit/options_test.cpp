// The run-control reader, the merged vector and the option loop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "options.h"

namespace {

// Lets the checks compare option strings by text. A null pointer becomes "(null)", since a
// std::string can't be built from one, so an unset option stays distinct from an empty one.
std::string str(const char *s) { return s ? s : "(null)"; }

// Starts past the program name at index 0. The words of the run-control file come first, and the
// command line's own words, -rc and its path among them, follow.
std::vector<std::string> argv2_words() { return {argv2 + 1, argv2 + argc2}; }
std::vector<std::string> vnc_words() { return {argv_vnc + 1, argv_vnc + argc_vnc}; }

// Option values live in globals, so the fixture resets them around each test and points HOME at a
// fresh directory. Tests go through parse() or parse_rc() and then read the globals.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it can't be a string literal.
        char tmpl[] = "/tmp/options_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("HOME", dir_.c_str(), 1);  // no ~/.tamrelrc of the user
        clear();
    }
    void TearDown() override {
        clear();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Puts the options and both vectors back to their start-up state.
    static void clear() {
        reset_parse_for_tests();
    }

    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before a parser opens it. Each call overwrites the same file, so a test has one
    // run-control text at a time.
    std::string write_rc(const std::string &text) {
        std::string path = dir_ + "/rc";
        std::ofstream(path) << text;
        return path;
    }

    // Runs the three parse steps over "tamrel" followed by args.  args_ keeps
    // the (writable) strings the parser saw, so tests can look at them.
    void parse(std::vector<std::string> args) {
        args_ = std::move(args);
        // The program name goes in before any pointer is taken: a later insert would move the
        // strings and leave argv dangling.
        args_.insert(args_.begin(), "tamrel");
        std::vector<char *> argv;
        for (std::string &a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        read_rcfile_and_merge((int)args_.size(), argv.data());
        parse_first_pass();
        parse_options();
    }
    // Puts -rc and the path ahead of args, so a test can give file text and command line words
    // together.
    void parse_rc(const std::string &rc, std::vector<std::string> args = {}) {
        std::vector<std::string> all = {"-rc", write_rc(rc)};
        all.insert(all.end(), args.begin(), args.end());
        parse(all);
    }

    std::string dir_;
    std::vector<std::string> args_;
};

// Covers a missing leading dash, comments, blank lines, an escaped # and a line continued with a
// backslash. Only the first blank splits a line, so everything after "allow" is one value.
TEST_F(OptionsTest, RcFileLinesBecomeWords) {
    parse_rc(
        "# a comment line\n"
        "   forever    # trailing comment\n"
        "\n"
        "passwd abc\\#def\n"
        "allow 10.0.0.1, \\\n"
        "      10.0.0.2\n"
        "-wait 100\n"
        "   \n");
    std::vector<std::string> want = {"-forever", "-passwd", "abc#def", "-allow",
                                     "10.0.0.1,  10.0.0.2", "-wait", "100"};
    std::vector<std::string> got = argv2_words();
    // Drops the trailing -rc and path, which also sit in the merged vector. Were there too few
    // words, resize would pad with empty ones and the comparison would fail cleanly.
    got.resize(want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(connect_once, 0);
    EXPECT_EQ(waitms, 100);
    EXPECT_EQ(str(allow_list), "10.0.0.1,  10.0.0.2");
    EXPECT_EQ(str(rc_rcfile), dir_ + "/rc");
    // The file was named with -rc, so it doesn't count as the default one.
    EXPECT_EQ(rc_rcfile_default, 0);
    // the file's -passwd reaches the library
    EXPECT_EQ(vnc_words(), (std::vector<std::string>{"-passwd", "abc#def"}));
}

// Both words are parsed, the file's 100 first and then 7, so the later one from the command line
// wins.
TEST_F(OptionsTest, CommandLineFollowsRcFile) {
    parse_rc("wait 100\n", {"-wait", "7"});
    EXPECT_EQ(waitms, 7);
    EXPECT_EQ(rc_norc, 0);
}

TEST_F(OptionsTest, DefaultRcFileIsReadAndNorcSkipsIt) {
    std::ofstream(dir_ + "/.tamrelrc") << "shared\n";
    parse({});
    EXPECT_EQ(shared, 1);
    EXPECT_EQ(rc_rcfile_default, 1);
    // Without this reset, shared would still be 1 from the first parse and the check after -norc
    // would prove nothing.
    clear();
    parse({"-norc"});
    EXPECT_EQ(shared, 0);
    EXPECT_EQ(got_norc, 1);
    EXPECT_EQ(rc_norc, 1);
    // Empty rather than "(null)": with -norc the name is set to an empty string, not left null.
    EXPECT_EQ(str(rc_rcfile), "");
}

TEST_F(OptionsTest, WordLimits) {
    // the first word of a line: 399 characters pass, 400 do not
    parse_rc("-" + std::string(398, 'x') + "\n");
    // One dash and 398 letters make 399, so the dash counts towards the limit.
    EXPECT_EQ(argv2_words()[0].size(), 399u);
    clear();
    std::string rc400 = write_rc("-" + std::string(399, 'x') + "\n");
    // EXPECT_EXIT runs the parse in a child process, so the parser's exit ends only the child, and
    // its stderr is matched against the text.
    EXPECT_EXIT(parse({"-rc", rc400}), ::testing::ExitedWithCode(1), "invalid rcfile line");

    // 1023 words in the merged vector pass (program name, -rc, path, 1020 more)
    std::string ok;
    // Each line adds one word, so 1020 lines and the three from the command line reach 1023; one
    // more line is refused below.
    for (int i = 0; i < 1020; i++) ok += "-forever\n";
    parse_rc(ok);
    EXPECT_EQ(argc2, 1023);
    clear();
    std::string too_many = write_rc(ok + "-forever\n");
    EXPECT_EXIT(parse({"-rc", too_many}), ::testing::ExitedWithCode(1), "too many rcfile options");
}

TEST_F(OptionsTest, PasswordsAreHiddenFromTheProcessArguments) {
    parse({"-passwd", "secret", "-enc", "arc4:pw=xyz", "-viewpasswd", "peek", "-forever"});
    // The parser blanks the characters in place, which leaves the std::string's length unchanged.
    // Reading through c_str() stops at the first NUL, so a wiped word compares as empty.
    EXPECT_EQ(args_[1].c_str(), std::string(""));
    EXPECT_EQ(args_[2].c_str(), std::string(""));
    // Only the part after the colon is wiped; the cipher name stays readable.
    EXPECT_EQ(args_[4].c_str(), std::string("arc4:"));
    EXPECT_EQ(args_[5].c_str(), std::string(""));
    EXPECT_EQ(args_[6].c_str(), std::string(""));
    EXPECT_EQ(args_[7], "-forever");
    // the merged vector keeps the values, the library gets the password
    EXPECT_EQ(argv2_words()[1], "secret");
    EXPECT_EQ(vnc_words(), (std::vector<std::string>{"-passwd", "secret"}));
    EXPECT_EQ(str(viewonly_passwd), "peek");
    EXPECT_EQ(got_passwd, 1);
    EXPECT_EQ(pw_loc, 1);

    // the one-shot check's password and -storepasswd's password too
    std::vector<std::string> args = {"tamrel", "-unixpw", "%fred:pw", "-storepasswd", "pw", "f"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    clear();
    // Only the merge step runs here, so these words are already wiped before the option loop sees
    // them.
    read_rcfile_and_merge((int)argv.size(), argv.data());
    EXPECT_EQ(std::string(argv[2]), "%fred:");
    EXPECT_EQ(std::string(argv[4]), "");
    // The file name after the password is left alone.
    EXPECT_EQ(std::string(argv[5]), "f");
}

// One command line and the checks on the globals it leaves. The checks must run before the next
// case resets those globals.
struct ParseCase {
    std::vector<std::string> args;
    std::function<void()> check;
};

// Many rows end in a further option to show whether an optional value was wrongly taken from it.
// Values may also be adjusted: -ncache alone gives 10, and -nc 7 is rounded up to the even 8.
TEST_F(OptionsTest, OptionTable) {
    const ParseCase cases[] = {
        {{"--forever"}, [] { EXPECT_EQ(connect_once, 0); }},
        {{"-norepeat", "-1"},
         [] {
             EXPECT_EQ(no_autorepeat, 1);
             EXPECT_EQ(no_repeat_countdown, -1);
             // A count of 1 is the program name alone, so neither -norepeat nor its -1 went on to
             // the library.
             EXPECT_EQ(argc_vnc, 1);
         }},
        {{"-repeat", "-norepeat", "-shared"},
         [] {
             EXPECT_EQ(no_autorepeat, 1);
             // The next word is an option, not a number, so the countdown is 2 and -shared is
             // still parsed.
             EXPECT_EQ(no_repeat_countdown, 2);
             EXPECT_EQ(shared, 1);
         }},
        {{"-ncache"}, [] { EXPECT_EQ(ncache, 10); }},
        {{"-nc", "7"}, [] { EXPECT_EQ(ncache, 8); }},
        {{"-ncache", "-nonc_bogus"}, [] { EXPECT_EQ(ncache, 10); }},
        {{"-ssl"}, [] { EXPECT_EQ(str(openssl_pem), "SAVE"); }},
        {{"-ssl", "ADH"}, [] { EXPECT_EQ(str(openssl_pem), "ANON"); }},
        {{"-ssl", "TMP"},
         [] {
             EXPECT_EQ(use_openssl, 1);
             EXPECT_EQ(openssl_pem, nullptr);
         }},
        {{"-sslverify", "/v", "-stunnel3", "TMP"},
         [] {
             EXPECT_EQ(use_stunnel, 3);
             EXPECT_EQ(stunnel_pem, nullptr);
             EXPECT_EQ(got_tls, -1000);
         }},
        {{"-vencrypt", "only:nodh:plain", "-anontls", "never:newdh"},
         [] {
             // The value is split at colons: "only" gives mode 2, "nodh" gives key exchange 1 and
             // "plain" turns on the plain login.
             EXPECT_EQ(vencrypt_mode, 2);
             EXPECT_EQ(vencrypt_kx, 1);
             EXPECT_EQ(vencrypt_enable_plain_login, 1);
             EXPECT_EQ(anontls_mode, 0);
             EXPECT_EQ(create_fresh_dhparams, 1);
             EXPECT_EQ(got_tls, 2);
         }},
        {{"-https"},
         [] {
             EXPECT_EQ(https_port_num, 0);
             EXPECT_EQ(try_http, 1);
         }},
        {{"-httpsredir", "-forever"},
         [] {
             // With no port given the value is -1, and -forever is not mistaken for one.
             EXPECT_EQ(https_port_redir, -1);
             EXPECT_EQ(connect_once, 0);
         }},
        {{"-gui", "tray,setpass"},
         [] {
             EXPECT_EQ(launch_gui, 1);
             EXPECT_EQ(got_gui_pw, 1);
         }},
        {{"-unixpw", "fred,bob"},
         [] {
             EXPECT_EQ(unixpw, 1);
             EXPECT_EQ(str(unixpw_list), "fred,bob");
         }},
        {{"-unixpw_nis"},
         [] {
             EXPECT_EQ(unixpw_nis, 1);
             EXPECT_EQ(unixpw_list, nullptr);
         }},
        {{"-unixpw_cmd", "/bin/check", "-nounixpw"},
         [] {
             EXPECT_EQ(unixpw, 0);
             // -nounixpw undoes the earlier option completely, command included.
             EXPECT_EQ(unixpw_cmd, nullptr);
         }},
        {{"-unixpw_cmd", "%x"},
         [] {
             EXPECT_EQ(unixpw, 1);
             EXPECT_EQ(str(unixpw_cmd), "%x");
         }},
        {{"-freeze_when_obscured"}, [] { EXPECT_EQ(freeze_when_obscured, 1); }},
        {{"-loopbg100,2", "-appshare_x"}, [] { EXPECT_EQ(argc_vnc, 1); }},
        {{"-display", "-q"},
         [] {
             EXPECT_EQ(str(use_dpy), "-q");
             // -display takes whatever word follows, even one that looks like an option, so -q
             // never makes the parser quiet.
             EXPECT_EQ(quiet, 0);
         }},
        {{"-redirect", "host:1"}, [] { EXPECT_EQ(str(use_dpy), "WAIT:cmd=FINDDISPLAY-vnc_redirect=host 1"); }},
        {{"-svc"},
         [] {
             // One word sets several options at once: the display search, the password login, the
             // user list and SSL.
             EXPECT_EQ(str(use_dpy), "WAIT:cmd=FINDCREATEDISPLAY-Xvfb");
             EXPECT_EQ(unixpw, 1);
             EXPECT_EQ(str(users_list), "unixpw=");
             EXPECT_EQ(str(openssl_pem), "SAVE");
         }},
        {{"-R", "-ping"},
         [] {
             // The leading dash is dropped and "ping" is filed as a query, not as a remote
             // command.
             EXPECT_EQ(str(query_cmd), "ping");
             EXPECT_EQ(remote_cmd, nullptr);
             EXPECT_EQ(quiet, 1);
         }},
        {{"-xkbcompat", "-remote", "scale", "2/3", "-shared"},
         [] {
             // The two words after -remote are joined with a colon, while -shared starts a new
             // option.
             EXPECT_EQ(str(remote_cmd), "scale:2/3");
             EXPECT_EQ(xkbcompat, 0);
             EXPECT_EQ(shared, 1);
         }},
        {{"-QD", "ncache"},
         [] {
             EXPECT_EQ(query_default, 1);
             EXPECT_EQ(rc_norc, 1);
             EXPECT_EQ(quiet, 0);
         }},
        {{"-query_retries", "3:0.25/ok"},
         [] {
             // Reads as count, then delay after the colon, then the text to match after the slash.
             EXPECT_EQ(query_retries, 3);
             EXPECT_DOUBLE_EQ(query_delay, 0.25);
             EXPECT_EQ(str(query_match), "ok");
         }},
        {{"-pm", "3:0"},
         [] {
             EXPECT_EQ(pointer_mode, 3);
             // The 0 after the colon ends up as 1.
             EXPECT_EQ(ui_skip, 1);
             EXPECT_EQ(got_pointer_mode, 1);
         }},
        {{"-pointer_mode", "9"}, [] { EXPECT_EQ(pointer_mode, 2); }},
        {{"-id", "0x2a"},
         [] {
             // Hexadecimal is accepted: 0x2a is 42. -id and -sid share subwin and differ in
             // rootshift.
             EXPECT_EQ(subwin, 42ul);
             EXPECT_EQ(rootshift, 0);
         }},
        {{"-sid", "17"},
         [] {
             EXPECT_EQ(subwin, 17ul);
             EXPECT_EQ(rootshift, 1);
         }},
        {{"-xrandr", "newfbsize", "-xrandr", "-shared"},
         [] {
             EXPECT_EQ(xrandr, 1);
             // The second -xrandr has no mode of its own and leaves the earlier one in place.
             EXPECT_EQ(str(xrandr_mode), "newfbsize");
             EXPECT_EQ(shared, 1);
         }},
        {{"-cursor", "most"},
         [] {
             EXPECT_EQ(show_cursor, 1);
             EXPECT_EQ(str(multiple_cursors_mode), "most");
         }},
        {{"-cursor", "-nocursorshape"},
         [] {
             EXPECT_EQ(multiple_cursors_mode, nullptr);
             EXPECT_EQ(cursor_shape_updates, 0);
         }},
        {{"-clear_all", "-nosel", "-nobell", "-xkb"},
         [] {
             EXPECT_EQ(clear_mods, 3);
             EXPECT_EQ(watch_primary + watch_clipboard + watch_selection, 0);
             EXPECT_EQ(watch_bell + sound_bell, 0);
             EXPECT_EQ(use_xkb_modtweak, 1);
         }},
        {{"-debug_pointer", "-dp", "-xdamage"},
         [] {
             // -dp is an alias of -debug_pointer and each use counts, so the two add up to 2.
             EXPECT_EQ(debug_pointer, 2);
             EXPECT_EQ(use_xdamage, 2);
         }},
        {{"-xd_mem", "-1", "-fs", "0.5", "-wait_ui", "3"},
         [] {
             EXPECT_DOUBLE_EQ(xdamage_memory, 1.0);
             EXPECT_DOUBLE_EQ(fs_frac, 0.5);
             EXPECT_DOUBLE_EQ(wait_ui, 3.0);
         }},
        {{"-reflect", "host:1"},
         [] {
             EXPECT_EQ(str(raw_fb_str), "vnc:host:1");
             EXPECT_EQ(shared, 1);
         }},
        {{"-solid"}, [] { EXPECT_EQ(str(solid_str), "cyan4"); }},
        {{"-connect", "/tmp/cf", "-coe", "host"},
         [] {
             // A value with a path goes to the file option, a plain host name to client_connect.
             EXPECT_EQ(str(client_connect_file), "/tmp/cf");
             EXPECT_EQ(str(client_connect), "host");
             EXPECT_EQ(connect_or_exit, 1);
         }},
        // library words
        {{"-rfbport", "abc"},
         [] {
             EXPECT_EQ(vnc_words(), (std::vector<std::string>{"-rfbport", "-1"}));
             EXPECT_EQ(got_rfbport_val, -1);
             // Index of the port value, counting the program name as 0.
             EXPECT_EQ(got_rfbport_pos, 2);
         }},
        {{"-rfbport", "", "-httpport", "5800"},
         [] { EXPECT_EQ(vnc_words(), (std::vector<std::string>{"-rfbport", "-1", "-httpport", "5800"})); }},
        {{"-shared", "-rfbport", "PROMPT"},
         [] {
             EXPECT_EQ(vnc_words(), (std::vector<std::string>{"-rfbport", "PROMPT"}));
             EXPECT_EQ(str(got_rfbport_str), "PROMPT");
         }},
        {{"-rfbport", "5905", "-desktop", "d", "-listen", "any"},
         [] {
             EXPECT_EQ(got_rfbport_val, 5905);
             EXPECT_EQ(str(rfb_desktop_name), "d");
             EXPECT_EQ(str(listen_str), "any");
             EXPECT_EQ(vnc_words().size(), 6u);
         }},
        {{"-passwd", "-q"},
         [] {
             EXPECT_EQ(vnc_words(), (std::vector<std::string>{"-passwd", "-q"}));
             EXPECT_EQ(quiet, 0);
         }},
        {{"-chatwindow", "--", "-dontdisconnect"},
         [] {
             EXPECT_EQ(chat_window, 1);
             // -chatwindow adds the -rfbversion pair itself. A double dash loses one dash, so "--"
             // arrives as "-", and words the table doesn't know are passed on.
             EXPECT_EQ(vnc_words(),
                       (std::vector<std::string>{"-rfbversion", "3.6", "-", "-dontdisconnect"}));
         }},
        {{"-httpdir", "/h", "-ultrafilexfer", "-env", "OPT_TEST_X=a=b"},
         [] {
             EXPECT_EQ(argc_vnc, 1);
             EXPECT_EQ(str(http_dir), "/h");
             EXPECT_EQ(got_ultrafilexfer, 1);
             // Split at the first equals sign only, so the value may contain more of them.
             EXPECT_EQ(str(getenv("OPT_TEST_X")), "a=b");
         }},
    };
    for (const ParseCase &c : cases) {
        std::string name;
        for (const std::string &a : c.args) name += a + " ";
        // Names the command line in a failure, as the checks themselves don't show which row they
        // belong to.
        SCOPED_TRACE(name);
        clear();
        parse(c.args);
        c.check();
    }
}

TEST_F(OptionsTest, RefusedValues) {
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"-forever", "-display"}, "not enough arguments for: -display"},
        {{"-env"}, "not enough arguments for: -env"},
        {{"-env", "NOEQUALS"}, "no -env '=' found: NOEQUALS"},
        {{"-rc"}, "-rc option requires a filename"},
        {{"-rc", "/nonexistent/rc"}, "could not open rcfile: /nonexistent/rc"},
        {{"-id", "zz"}, "invalid -id arg: zz"},
        {{"-vencrypt", "sometimes"}, "invalid -vencrypt arg: sometimes"},
        {{"-sigpipe", "maybe"}, "invalid -sigpipe arg: maybe, must be \"ignore\" or \"exit\""},
        {{"-sslGenCert", "peer"}, "or        tamrel -sslGenCert client"},
    };
    for (const auto &[args, message] : cases) {
        SCOPED_TRACE(message);
        clear();
        // HasSubstr compares literally; a bare string would be read as a regular expression.
        EXPECT_EXIT(parse(args), ::testing::ExitedWithCode(1), ::testing::HasSubstr(message));
    }
}

TEST_F(OptionsTest, EveryRowIsFoundByItsWords) {
    for (size_t i = 0; i < options_table_len; i++) {
        // Must be a reference: the lookup is compared by address, so a copy would never match. A
        // word listed in two rows fails for at least one of them.
        const opt_row &r = options_table[i];
        EXPECT_EQ(find_option(r.word), &r) << r.word;
        for (const char *alias : r.aliases) {
            // Unused alias slots are null and are skipped.
            if (alias) {
                EXPECT_EQ(find_option(alias), &r) << alias;
            }
        }
    }
    // Prefix rows accept a longer word, and this one must reach -unixpw_cmd rather than the
    // shorter -unixpw.
    EXPECT_EQ(find_option("-unixpw_cmd_unsafe"), find_option("-unixpw_cmd"));
    EXPECT_TRUE(find_option("-unixpw_unsafe")->prefix);
    // Null marks a word that isn't in the table, even though the library is given it for
    // -chatwindow.
    EXPECT_EQ(find_option("-rfbversion"), nullptr);
}

}  // namespace
