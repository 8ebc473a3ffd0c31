/*
 * Checks the key remap list and the skip-keycodes option from their text to their effect.
 * initialize_remap() reads an inline value or a file into the keyremaps list, and apply_remap()
 * looks a keysym up there. keyboard_initialized decides what a bad value does: at 1 the call
 * returns -1 and the former setting stays, at 0 a bad remap value ends the process. The fixture
 * therefore sets it to 1 before it touches the list.
 */
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "keyboard.h"
#include "options.h"

namespace {

using Entry = std::pair<unsigned long, unsigned long>;  // before, after (+0x1000000 for a button)

// Walks the list from its head, so a comparison also checks the order. The added offset keeps
// Button2, stored as 2 with isbutton set, apart from a plain keysym of 2.
std::vector<Entry> entries() {
    std::vector<Entry> v;
    for (keyremap_t *r = keyremaps; r; r = r->next)
        v.push_back({r->before, r->after + (r->isbutton ? 0x1000000UL : 0)});
    return v;
}

class KeysRemap : public ::testing::Test {
protected:
    void SetUp() override {
        reset_options_for_tests();
        keyboard_initialized = 1;
        initialize_remap(nullptr);
    }
    void TearDown() override {
        initialize_remap(nullptr);
        keyboard_initialized = 0;
        reset_options_for_tests();
    }
    // remap_file has to hold heap memory because the next call frees it. The old text is already
    // gone from the variable when initialize_remap() runs, so a refusal must bring it back from a
    // copy kept elsewhere.
    int remap(const char *value) {
        free(remap_file);
        remap_file = strdup(value);
        return initialize_remap(remap_file);
    }
};

TEST_F(KeysRemap, InlineValues) {
    // A pair with an unknown name is left out without spoiling the others or the return code.
    // NoSymbol and none both map to 0. After DEAD= each letter picks one accent, and letters that
    // fit none give an empty list.
    struct {
        const char *value;
        std::vector<Entry> want;
    } cases[] = {
        {"a-b,c-d", {{XK_a, XK_b}, {XK_c, XK_d}}},
        {"DEAD=gd", {{XK_grave, XK_dead_grave}, {XK_diaeresis, XK_dead_diaeresis}}},
        {"Super_R-Button2", {{XK_Super_R, 0x1000000UL + 2}}},
        {"F1-Button13", {{XK_F1, 0x1000000UL + 13}}},
        {"0x61-0x62", {{XK_a, XK_b}}},
        {"a-NoSymbol,b-none", {{XK_a, 0}, {XK_b, 0}}},
        {"a-nosuchkeysym,c-d", {{XK_c, XK_d}}},
        {"DEAD=zq", {}},
    };
    for (auto &c : cases) {
        EXPECT_EQ(remap(c.value), 0) << c.value;
        EXPECT_EQ(entries(), c.want) << c.value;
    }
    remap("DEAD");
    EXPECT_EQ(entries().size(), 12u);
}

TEST_F(KeysRemap, FileSkipsCommentLinesAndKeepsOrder) {
    char path[] = "/tmp/tamrel-remap-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The blank line and the indented comment are passed over, and the line with a trailing
    // comment yields no entry either. Spaces and a dash both separate a pair, and DEAD= works
    // inside a file too.
    const char *text = "  # header\n\na b\nc d # trailing comment\n  Super_R Button2\nDEAD=e\nx-y\n";
    ASSERT_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text));
    close(fd);
    EXPECT_EQ(remap(path), 0);
    unlink(path);
    std::vector<Entry> want = {{XK_a, XK_b}, {XK_Super_R, 0x1000000UL + 2}, {XK_cedilla, XK_dead_cedilla}, {XK_x, XK_y}};
    EXPECT_EQ(entries(), want);
}

TEST_F(KeysRemap, ApplyUsesFirstMatch) {
    // The second pair for a can never take effect. A button result replaces the keysym with the
    // button number and raises isbutton; an unlisted key passes through unchanged.
    remap("a-b,a-c,F2-Button3");
    struct {
        rfbKeySym in, out;
        int isbutton;
    } cases[] = {{XK_a, XK_b, 0}, {XK_F2, 3, 1}, {XK_z, XK_z, 0}};
    for (auto &c : cases) {
        rfbKeySym ks = c.in;
        int isbutton = 0;
        apply_remap(&ks, &isbutton);
        EXPECT_EQ(ks, c.out);
        EXPECT_EQ(isbutton, c.isbutton);
    }
}

// A bad value arriving while the server runs is refused; the old list and
// the old option value stay.
TEST_F(KeysRemap, BadValueAtRunTimeIsRefused) {
    ASSERT_EQ(remap("a-b"), 0);
    // One value is a path that cannot be opened, the other a pair without a target. Each refusal
    // restores the state, so the second starts from a-b again.
    for (const char *bad : {"/no/such/remap/file", "lonely-"}) {
        EXPECT_EQ(remap(bad), -1) << bad;
        EXPECT_EQ(entries(), (std::vector<Entry>{{XK_a, XK_b}})) << bad;
        ASSERT_NE(remap_file, nullptr);
        EXPECT_STREQ(remap_file, "a-b");
    }
}

TEST(KeysRemapDeathTest, BadValueAtStartUpEnds) {
    // The threadsafe style starts the test program afresh for the child, and the exit happens
    // there, not in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    keyboard_initialized = 0;
    EXPECT_EXIT(initialize_remap(const_cast<char *>("/no/such/remap/file")), ::testing::ExitedWithCode(1),
                "remap: cannot open");
}

TEST(KeysSkipKeycodes, BadValueAtRunTimeIsRefused) {
    reset_options_for_tests();
    keyboard_initialized = 1;
    // A good value goes in first, so that the refusal has something to return to. One number above
    // 255 is enough to refuse the whole list, even though 12 is fine.
    skip_keycodes = strdup("10,11");
    EXPECT_EQ(apply_skip_keycodes(), 0);
    free(skip_keycodes);
    skip_keycodes = strdup("12,300");
    EXPECT_EQ(apply_skip_keycodes(), -1);
    ASSERT_NE(skip_keycodes, nullptr);
    EXPECT_STREQ(skip_keycodes, "10,11");
    keyboard_initialized = 0;
    reset_options_for_tests();
}

TEST(KeysSkipKeycodes, Parse) {
    // Commas, spaces and tabs separate items. An item counts by its leading digits, so 12abc is
    // 12, but x5 has none and is refused. The bad item is handed back as written.
    struct {
        const char *value;
        int rc;
        std::vector<int> marked;
        const char *bad;
    } cases[] = {
        {"10,20 30\t40", 0, {10, 20, 30, 40}, ""},
        {"12abc,255", 0, {12, 255}, ""},
        {"0", 0, {0}, ""},
        {"00012,000255x", 0, {12, 255}, ""},  // leading zeros count for nothing
        {"300", -1, {}, "300"},
        {"0256", -1, {}, "0256"},
        {"10,x5", -1, {}, "x5"},
        {"99999999999", -1, {}, "99999999999"},
    };
    for (auto &c : cases) {
        // skip is left unset on purpose of the check: the parser has to write all 256 entries
        // itself, or stray marks would show up in got.
        unsigned char skip[256];
        char bad[64] = "";
        EXPECT_EQ(parse_skip_keycodes(c.value, skip, bad, sizeof(bad)), c.rc) << c.value;
        if (c.rc == 0) {
            std::vector<int> got;
            for (int i = 0; i < 256; i++)
                if (skip[i]) got.push_back(i);
            EXPECT_EQ(got, c.marked) << c.value;
        } else {
            EXPECT_STREQ(bad, c.bad) << c.value;
        }
    }
}

}  // namespace
