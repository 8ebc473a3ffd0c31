// The usage text: every option documented, current settings shown, and the
// marker lines the control panel reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "help.h"
#include "options.h"
#include "reconcile.h"

namespace {

// Holds the usage text to the option table and to the line layout that other code reads, then
// checks two small startup helpers. The fixture resets the option globals around each usage test,
// since one of them writes those globals directly. The layout test splits the text into lines once
// and works on line positions from there on. The two reconcile tests call plain functions and need
// no fixture.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// Searching backwards from position 0 can only match at the start of the line, so this is a prefix
// test that never scans the rest.
bool has_line_starting(const std::vector<std::string> &lines, const std::string &prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
}

class ConfigUsage : public ::testing::Test {
protected:
    void SetUp() override { reset_options_for_tests(); }
    void TearDown() override { reset_options_for_tests(); }
};

TEST_F(ConfigUsage, DocumentsEveryOptionTheParserAccepts) {
    std::vector<std::string> words = usage_option_words();
    // The set serves both directions: each table word must be in it, and each of its words must be
    // found by the parser's own lookup.
    std::set<std::string> documented(words.begin(), words.end());
    for (size_t i = 0; i < options_table_len; i++) {
        const opt_row &row = options_table[i];
        EXPECT_TRUE(documented.count(row.word)) << "undocumented option " << row.word;
        for (const char *a : row.aliases) {
            // Unused alias slots are null and have to be skipped before the lookup builds a string
            // from them.
            if (a) {
                EXPECT_TRUE(documented.count(a)) << "undocumented alias " << a;
            }
        }
    }
    // And no entry names a word the parser does not know (the library's
    // own words are handed on to it).
    for (const std::string &w : documented) {
        EXPECT_TRUE(find_option(w.c_str()) != nullptr) << "documented but unknown: " << w;
    }
    EXPECT_TRUE(usage_unknown_markers().empty());
}

TEST_F(ConfigUsage, ShowsTheSettingsInEffect) {
    std::string before = usage_text();
    EXPECT_NE(before.find("All VNC clients can only watch (default off)."), std::string::npos);
    view_only = 1;
    shared = 1;
    use_threads = 1;
    waitms = 33;
    accept_remote_cmds = 0;
    // The text is built anew on each call, so globals changed since the first call must show up
    // here.
    std::string after = usage_text();
    EXPECT_NE(after.find("All VNC clients can only watch (default on)."), std::string::npos);
    EXPECT_NE(after.find("Default: on"), std::string::npos);
    EXPECT_NE(after.find("Default: -threads"), std::string::npos);
    EXPECT_NE(after.find("Default: 33"), std::string::npos);
    EXPECT_NE(after.find("Default: -noremote"), std::string::npos);
    EXPECT_EQ(after.find("{="), std::string::npos);
}

TEST_F(ConfigUsage, KeepsTheLayoutThePanelReads) {
    std::string text = usage_text();
    std::vector<std::string> lines = lines_of(text);
    EXPECT_TRUE(has_line_starting(lines, "Options:"));
    EXPECT_TRUE(has_line_starting(lines, "-avahi   "));
    EXPECT_TRUE(has_line_starting(lines, "-zeroconf"));
    // getline drops the newline that ends a line, so an empty last element means the text ends
    // with a blank line.
    EXPECT_EQ(lines.back(), "");
    EXPECT_TRUE(has_line_starting(lines, "These options are passed to LibVNCServer:"));

    const std::string indent(23, ' ');
    auto at = [&](const std::string &s) {
        // A line that is not there gives lines.size(), which is why the start of the list is
        // checked against that size before it is used as an index.
        return std::find(lines.begin(), lines.end(), indent + s) - lines.begin();
    };
    long list_start = at("The following -remote/-R commands are supported:");
    long list_end = at("The vncconnect(1) command from standard VNC");
    ASSERT_LT(list_start, (long)lines.size());
    ASSERT_LT(list_start, list_end);
    bool saw_stop = false, saw_timeout = false;
    for (long i = list_start + 1; i < list_end; i++) {
        if (lines[i].rfind(indent + "stop ", 0) == 0) saw_stop = true;
        if (lines[i].rfind(indent + "timeout:", 0) == 0) saw_timeout = true;
    }
    EXPECT_TRUE(saw_stop);
    EXPECT_TRUE(saw_timeout);

    long ans = -1, aro = -1;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind(indent + "ans=", 0) == 0) ans = (long)i;
        if (lines[i].rfind(indent + "aro=", 0) == 0) aro = (long)i;
    }
    ASSERT_GT(ans, 0);
    // Besides fixing the order, this stops the test while aro is still -1, before it is used to
    // index lines.
    ASSERT_GT(aro, ans);
    EXPECT_NE(lines[aro].find("display"), std::string::npos);

    // Every entry's text starts in column 24; nothing is wider than 79.
    for (const std::string &l : lines) {
        EXPECT_LE(l.size(), 79u) << l;
        if (l.empty() || l[0] != '-') continue;
        // A short option word is padded, so index 22 is a space and index 23 holds the first
        // letter of the text. A word that runs past that column has no padding there and is left
        // out of this check.
        if (l.size() > 23 && l[22] == ' ') {
            EXPECT_NE(l[23], ' ') << l;
        }
    }
}

TEST(ConfigReconcile, ExpandsTheLogfileName) {
    bool d = false, h = false;
    EXPECT_EQ(expand_logfile_name("/tmp/x-%VNCDISPLAY.log", "box", 5900, "/home/u", &d, &h),
              "/tmp/x-box:5900.log");
    EXPECT_TRUE(d);
    EXPECT_FALSE(h);
    EXPECT_EQ(expand_logfile_name("%HOME/l/%VNCDISPLAY-%VNCDISPLAY", "h", 5901, "/home/u", &d, &h),
              "/home/u/l/h:5901-h:5901");
    EXPECT_TRUE(d && h);
    EXPECT_EQ(expand_logfile_name("plain", "h", 5900, "/home/u", &d, &h), "plain");
    // Both flags were true after the call before, so this shows that each call clears them when
    // the name holds neither marker.
    EXPECT_FALSE(d || h);
}

TEST(ConfigReconcile, ThrowawayPasswordsAreRandomDigits) {
    std::string a = throwaway_password(), b = throwaway_password();
    EXPECT_GE(a.size(), 8u);
    EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
    // With at least eight digits, two evenly drawn passwords would match at most about once in a
    // hundred million runs.
    EXPECT_NE(a, b);
}

}  // namespace
