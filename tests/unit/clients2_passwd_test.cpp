#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        std::string text;
        std::vector<std::string> want;
        int begin_vo;
    } cases[] = {
        {"secret\n# note\nview __COMM__ a note\n", {"secret", "view "}, -1},
        {"one\ntwo\n__BEGIN_VIEWONLY__\n", {"one", "two"}, 2},
        {"full\n__BEGIN_VIEWONLY__\nv1\n__BEGIN_VIEWONLY__\nv2\n", {"full", "v1", "v2"}, 1},
        {"__EMPTY__\n", {""}, -1},
        {"crlf\r\n", {"crlf\r"}, -1},
        {"\n   \n\t\nx __SKIP__ y\n__COMM__ all of it\n  pad  \nlast", {"  pad  ", "last"}, -1},        // A comment longer than 1023 characters is one line: its tail is no password.
        {"#" + std::string(1100, 'c') + "tail\nreal\n", {"real"}, -1},
    };
    for (auto &c : cases) {
        int bvo = -7;
        EXPECT_EQ(parse(c.text, 1000, &bvo), c.want) << c.text;
        EXPECT_EQ(bvo, c.begin_vo) << c.text;
    }
}

// A read: file is read again after any change, also one in the same second
// as the last read, or a file moved in place with an older time.
TEST(PasswdFile, ReadFileChangesAreSeen) {
    char path[] = "/tmp/tamrel-pw-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    auto put = [&](const char *pw) {
        std::string tmp = std::string(path) + ".new";
        FILE *f = fopen(tmp.c_str(), "w");
        fprintf(f, "%s\n", pw);
        fclose(f);
        struct timespec old[2] = {{1000000, 0}, {1000000, 0}};  // an older time than any read
        utimensat(AT_FDCWD, tmp.c_str(), old, 0);
        rename(tmp.c_str(), path);
    };
    std::string source = std::string("read:") + path;
    put("first-1");
    ASSERT_EQ(read_passwds(source.data()), 1);
    ASSERT_TRUE(passwd_list && passwd_list[0]);
    EXPECT_STREQ(passwd_list[0], "first-1");
    put("second-2");
    ASSERT_EQ(read_passwds(source.data()), 1);
    EXPECT_STREQ(passwd_list[0], "second-2");
    unlink(path);
}

TEST(PasswdFile, LimitStopsReading) {
    int bvo = 0, hit = 0;
    std::vector<std::string> want = {"a", "b"};
    EXPECT_EQ(parse("a\nb\nc\nd\n", 2, &bvo, &hit), want);
    EXPECT_EQ(hit, 1);
}

}  // namespace
