// Cut text between the viewers' two encodings: Latin-1 and UTF-8.

#include <gtest/gtest.h>

#include <string>

#include "selection.h"

TEST(Selection, Utf8AsLatin1) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xc3\xa9 \xc3\xbf", "caf\xe9 \xff"},              // two-byte forms inside Latin-1
        {"snow \xe2\x98\x83 and \xf0\x9f\x98\x80!", "snow ? and ?!"},  // beyond Latin-1: one '?' each
        {"stray \xe9 byte", "stray \xe9 byte"},                 // already Latin-1: kept
        {"cut \xc3", "cut \xc3"},                               // truncated sequence at the end
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto &c : cases) EXPECT_EQ(utf8_to_latin1(c.in.data(), (int)c.in.size()), c.want) << c.in;
}

TEST(Selection, Latin1RoundTripsThroughUtf8) {
    std::string all;
    for (int c = 1; c < 256; c++) all += (char)c;
    const std::string u = latin1_to_utf8(all.data(), (int)all.size());
    EXPECT_EQ(utf8_to_latin1(u.data(), (int)u.size()), all);
}

TEST(Selection, ExtendedClipboardLineEnds) {
    const struct {
        std::string viewer, x;
    } cases[] = {
        {std::string("two\r\nlines\0", 11), "two\nlines"},  // NUL-terminated, CRLF
        {std::string("cut\0after", 9), "cut"},
        {"lone\rcr\n", "lone\rcr\n"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(extended_text_to_x(c.viewer.data(), (int)c.viewer.size()), c.x) << c.x;
    EXPECT_EQ(x_text_to_extended("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
}
