/*
 * Checks how text from outside is made fit for a single log line: escape_log_text() writes control
 * bytes as visible escapes, and format_log_line() applies this to the arguments but not to the
 * format.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "util.h"

namespace {

std::string line(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string s = format_log_line(format, ap);
    va_end(ap);
    return s;
}

}  // namespace

TEST(LogEscape, OutsideTextKeepsPrintablesAndEscapesControls) {
    // keep_final spares only a newline at the very end. The last case gives its length, since the
    // literal would otherwise stop at the zero byte.
    const struct {
        std::string in;
        bool keep_final;
        std::string want;
    } cases[] = {
        {"plain text: 1,2 = ok", false, "plain text: 1,2 = ok"},
        {"bad\x01\x1b[2Jword\nforged: line", false, "bad\\x01\\x1b[2Jword\\nforged: line"},
        {"tab\there\rcr\x7f", false, "tab\\there\\rcr\\x7f"},
        {"caf\xc3\xa9", false, "caf\xc3\xa9"},
        {"ends the line\n", true, "ends the line\n"},
        {"ends the line\n", false, "ends the line\\n"},
        {"two\nlines\n", true, "two\\nlines\n"},
        {std::string("nul\0byte", 8), false, "nul\\x00byte"},
    };
    for (auto &c : cases) EXPECT_EQ(escape_log_text(c.in.data(), c.in.size(), c.keep_final), c.want) << c.in;
}

TEST(LogEscape, FormatEscapesOnlyTheArguments) {
    EXPECT_EQ(line("read TAMREL_REMOTE: %s\n", "cmd=x\x1b\nforged: line"),
              "read TAMREL_REMOTE: cmd=x\\x1b\\nforged: line\n");
    // The precision counts bytes before escaping: six bytes, newline included, are cut first and
    // then grow to seven characters.
    EXPECT_EQ(line("%.6s ...\n", "ab\ncdefgh"), "ab\\ncde ...\n");
    // A final newline survives when the argument itself ends the line.
    EXPECT_EQ(line("%s", "a message of our own\n"), "a message of our own\n");
    EXPECT_EQ(line("setting to:\n\t'%s'\n", "v"), "setting to:\n\t'v'\n");
    EXPECT_EQ(line("%d %ld %lld %u %x %5.2f %p %c%c %%\n", -3, 40L, 5LL, 7u, 255u, 1.5, (void *)nullptr, 'k', 1),
              "-3 40 5 7 ff  1.50 (nil) k\\x01 %\n");
    // Each star takes its own int from the arguments, ahead of the value.
    EXPECT_EQ(line("[%*d|%-*s|%.*s]", 4, 7, 3, "a", 2, "xyz"), "[   7|a  |xy]");
    EXPECT_EQ(line("%zu %s", (size_t)9, (const char *)nullptr), "9 (null)");
}
