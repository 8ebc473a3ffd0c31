/*
 * Checks how a viewer's input rights follow from the letters K, M, B, C and F. short_kmbcf()
 * tidies a string of letters, initialize_allowed_input() turns the input option into defaults, and
 * get_allowed_input() chooses between those defaults and the client's own letters. A changed
 * option needs a new call of initialize_allowed_input(), which set_input() makes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "connections.h"
#include "keyboard.h"
#include "options.h"

namespace {

std::string kmbcf(const char *in) {
    // The result is heap memory that the caller frees.
    char *s = short_kmbcf(const_cast<char *>(in));
    std::string r = s ? s : "(null)";
    free(s);
    return r;
}

std::string rights(const allowed_input_t &in) {
    std::string r;
    if (in.keystroke) r += 'K';
    if (in.motion) r += 'M';
    if (in.button) r += 'B';
    if (in.clipboard) r += 'C';
    if (in.files) r += 'F';
    return r;
}

// cl.clientData points at the cd of the same object, so a Viewer must not be copied or moved.
struct Viewer {
    rfbClientRec cl{};
    ClientData cd{};
    Viewer(const char *input, bool viewonly) {
        snprintf(cd.input, sizeof(cd.input), "%s", input);
        cl.clientData = &cd;
        cl.viewOnly = viewonly ? TRUE : FALSE;
    }
    std::string rights_now() {
        allowed_input_t in;
        get_allowed_input(&cl, &in);
        return rights(in);
    }
};

class KeysRights : public ::testing::Test {
protected:
    void SetUp() override { reset_options_for_tests(); }
    void TearDown() override {
        reset_options_for_tests();
        initialize_allowed_input();
    }
    void set_input(const char *v) {
        free(allowed_input_str);
        allowed_input_str = v ? strdup(v) : nullptr;
        initialize_allowed_input();
    }
};

TEST_F(KeysRights, ShortKmbcfNormalises) {
    struct {
        // The first of each letter stays in its place, in upper case; repeats and other characters
        // go.
        const char *in, *out;
    } cases[] = {
        {"kmbcfkk", "KMBCF"}, {"FCBMK", "FCBMK"}, {"xKyMz", "KM"}, {"", ""}, {"kKkK", "K"}, {"b-m,c", "BMC"},
    };
    for (auto &c : cases) EXPECT_EQ(kmbcf(c.in), c.out) << c.in;
}

TEST_F(KeysRights, NoClientHasEveryRightAndNoRecordHasNone) {
    allowed_input_t in;
    get_allowed_input(nullptr, &in);
    EXPECT_EQ(rights(in), "KMBCF");

    rfbClientRec bare{};
    get_allowed_input(&bare, &in);
    EXPECT_EQ(rights(in), "");
}

TEST_F(KeysRights, DefaultsFromInputOption) {
    struct {
        const char *opt;
        const char *normal, *viewonly;
    } cases[] = {
        {nullptr, "KMBCF", ""},
        {"KMB,M", "KMB", "M"},
        {"kmbcfkk", "KMBCF", ""},
        {"M", "M", ""},
    };
    for (auto &c : cases) {
        set_input(c.opt);
        // An input of "-" means the defaults. In "KMB,M" the part after the comma is for view-only
        // viewers, who get nothing when it is absent.
        Viewer normal("-", false), watcher("-", true);
        EXPECT_EQ(normal.rights_now(), c.normal) << (c.opt ? c.opt : "none");
        EXPECT_EQ(watcher.rights_now(), c.viewonly) << (c.opt ? c.opt : "none");
    }
}

TEST_F(KeysRights, OwnLettersWinAndLowerCaseIsIgnored) {
    set_input("KMB,M");
    // Own letters can grant more than the defaults, as C does here. Lower-case letters grant
    // nothing and do not fall back to the defaults.
    Viewer own("_KC", false), fixed("=MF", false), lower("kmb", false);
    EXPECT_EQ(own.rights_now(), "KC");
    EXPECT_EQ(fixed.rights_now(), "MF");
    EXPECT_EQ(lower.rights_now(), "");
}

}  // namespace
