#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "user.h"

namespace {

std::vector<std::string> parse(const std::string &text, int limit, int *bvo, int *hit = nullptr) {
    FILE *f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    int h = 0;
    std::vector<std::string> v = parse_passwd_lines(f, limit, bvo, &h);
    fclose(f);
    if (hit) *hit = h;
    return v;
}

TEST(PasswdFile, Format) {
    struct {
        const char *text;
        std::vector<std::string> want;
        int begin_vo;
    } cases[] = {
        {"secret\n# note\nview __COMM__ a note\n", {"secret", "view "}, -1},
        {"one\ntwo\n__BEGIN_VIEWONLY__\n", {"one", "two"}, 2},
        {"full\n__BEGIN_VIEWONLY__\nv1\n__BEGIN_VIEWONLY__\nv2\n", {"full", "v1", "v2"}, 1},
        {"__EMPTY__\n", {""}, -1},
        {"crlf\r\n", {"crlf\r"}, -1},
        {"\n   \n\t\nx __SKIP__ y\n__COMM__ all of it\n  pad  \nlast", {"  pad  ", "last"}, -1},
    };
    for (auto &c : cases) {
        int bvo = -7;
        EXPECT_EQ(parse(c.text, 1000, &bvo), c.want) << c.text;
        EXPECT_EQ(bvo, c.begin_vo) << c.text;
    }
}

TEST(PasswdFile, LimitStopsReading) {
    int bvo = 0, hit = 0;
    std::vector<std::string> want = {"a", "b"};
    EXPECT_EQ(parse("a\nb\nc\nd\n", 2, &bvo, &hit), want);
    EXPECT_EQ(hit, 1);
}

}  // namespace
