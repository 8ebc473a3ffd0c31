// The installed programs and the generated manual page.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "fixture.h"

using namespace e2e;

namespace {

// Option words of one listed entry: the first word and the aliases after ", ".
void entry_words(const std::string &entry, std::set<std::string> &out) {
    std::istringstream in(entry);
    std::string w;
    // Stops at the first word that does not follow "-word," (a placeholder
    // or the description).
    while (in >> w) {
        const bool comma = w.back() == ',';
        if (comma) w.pop_back();
        if (w.size() > 1 && w[0] == '-') out.insert(w);
        if (!comma) break;
    }
}

// Entries of -opts: columns parted by two or more blanks; LibVNCServer's
// lines that begin with an option.
std::set<std::string> opts_words(const std::string &text) {
    std::set<std::string> words;
    std::istringstream in(text);
    std::string line;
    bool library = false;
    while (std::getline(in, line)) {
        if (line.rfind("LibVNCServer options:", 0) == 0) library = true;
        if (library) {
            if (!line.empty() && line[0] == '-') entry_words(line.substr(0, line.find("  ")), words);
            continue;
        }
        if (line.rfind("  -", 0) != 0) continue;
        size_t pos = 0;
        while ((pos = line.find_first_not_of(' ', pos)) != std::string::npos) {
            size_t end = line.find("  ", pos);
            if (end == std::string::npos) end = line.size();
            entry_words(line.substr(pos, end - pos), words);
            pos = end;
        }
    }
    return words;
}

// Entry headings of the rendered page's two option sections.
std::set<std::string> man_words(const std::string &text) {
    std::set<std::string> words;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != ' ') inside = line == "OPTIONS" || line == "LIBVNCSERVER OPTIONS";
        // A short heading shares its line with the description, two blanks on.
        if (inside && line.rfind("       -", 0) == 0) entry_words(line.substr(0, line.find("  ", 7)), words);
    }
    return words;
}

std::string rendered_page(const std::string &path) {
    auto r = run_command({"man", "-l", path}, {{"MANWIDTH", "200"}, {"LANG", "C"}, {"LC_ALL", "C"}, {"MANPAGER", "cat"},
                                               {"PAGER", "cat"}}, 30000);
    return r.status == 0 ? r.out : "";
}

}  // namespace

TEST(ManPage, ListsExactlyTheOptionsOfOpts) {
    auto opts = run_command({tamrel_binary(), "-norc", "-opts"}, {}, 10000);
    ASSERT_EQ(opts.status, 1);  // the usage modes end with status 1
    const std::set<std::string> listed = opts_words(opts.out);
    ASSERT_GT(listed.size(), 300u);
    ASSERT_TRUE(listed.count("-rfbport") && listed.count("-help") && listed.count("-h") && listed.count("-noshared"));

    const std::string page = rendered_page(std::string(TAMREL_BUILD_DIR) + "/tamrel.1");
    ASSERT_FALSE(page.empty());
    const std::set<std::string> documented = man_words(page);
    for (const auto &w : listed) EXPECT_TRUE(documented.count(w)) << "missing from the man page: " << w;
    for (const auto &w : documented) EXPECT_TRUE(listed.count(w)) << "not in -opts: " << w;

    for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "REMOTE CONTROL", "FILES", "EXIT STATUS"}) {
        EXPECT_NE(page.find("\n" + std::string(section) + "\n"), std::string::npos) << section;
    }
    for (const char *text : {"~/.tamrelrc", "~/.vnc/passwd", "resend_clipboard", "X11 server display to connect to"}) {
        EXPECT_NE(page.find(text), std::string::npos) << text;
    }
    // groff sees nothing it has to warn about.
    auto lint = run_command({"groff", "-man", "-ww", "-z", std::string(TAMREL_BUILD_DIR) + "/tamrel.1"}, {}, 30000);
    EXPECT_EQ(lint.status, 0);
    EXPECT_EQ(lint.err, "");
}

TEST(ManPage, InstallPutsProgramsAndPageUnderThePrefix) {
    char tmpl[] = "/tmp/tamrel-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string prefix = tmpl;
    auto r = run_command({"cmake", "--install", TAMREL_BUILD_DIR, "--prefix", prefix}, {}, 60000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char *prog : {"/bin/tamrel", "/bin/tamrel-alt"}) {
        EXPECT_EQ(access((prefix + prog).c_str(), X_OK), 0) << prog;
    }
    const std::string page = prefix + "/share/man/man1/tamrel.1";
    struct stat st {};
    EXPECT_EQ(stat(page.c_str(), &st), 0);
    EXPECT_FALSE(rendered_page(page).empty());
    auto version = run_command({prefix + "/bin/tamrel", "-version"}, {{"ASAN_OPTIONS", "detect_leaks=0"}}, 10000);
    EXPECT_EQ(version.out.rfind("tamrel: ", 0), 0u) << version.out;
    run_command({"rm", "-rf", prefix});
}
