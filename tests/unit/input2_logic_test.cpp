/*
 * Checks helpers that turn arguments into text or a verdict, without opening an X display: ticker
 * lines and the table built from them, the selection direction filter, Latin-1 conversion, the
 * pipe header and the chat command. Results are compared with fixed values. The grab table and
 * sel_direction are process-wide, so their tests clear or restore them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "grabbuster.h"
#include "options.h"
#include "pipeinput.h"
#include "rfbext.h"
#include "selection.h"
#include "xevents.h"

namespace {

TEST(Ticker, TextFormat) {
    EXPECT_EQ(ticker_text(1234, 0, 1, 0.0), "1234/00000000/1/0.000000");
    EXPECT_EQ(ticker_text(7, 123, 4000000000UL, -2.5), "7/00000123/4000000000/-2.500000");
}

TEST(GrabBuster, TableTracksChangesAndQuit) {
    // The table outlives a test, so it is zeroed first; that is why pid 100 lands in entry 0 and
    // pid 200 in entry 1.
    memset(grab_pids, 0, sizeof(grab_pids));
    EXPECT_EQ(grab_buster_update("100/00000001/500/0.1", 100, 10, 0), 0);
    EXPECT_EQ(grab_pids[0].pid, 100);
    EXPECT_EQ(grab_pids[0].changed, 10);
    // Same text later: the change time stays; a new sequence moves it.
    grab_buster_update("100/00000001/500/0.1", 100, 20, 0);
    EXPECT_EQ(grab_pids[0].changed, 10);
    grab_buster_update("100/00000002/500/0.1", 100, 30, 0);
    EXPECT_EQ(grab_pids[0].changed, 30);
    // Another server takes the next free entry.
    grab_buster_update("200/00000005/9/0.1", 100, 40, 0);
    EXPECT_EQ(grab_pids[1].pid, 200);
    EXPECT_EQ(grab_buster_update("garbage", 100, 50, 0), -1);
    EXPECT_EQ(grab_buster_update("100/00000003/500/QUIT", 100, 50, 0), 1);
    EXPECT_EQ(grab_buster_update("200/00000003/500/QUIT", 100, 50, 0), 0);  // not ours
}

TEST(GrabBuster, AllowedSilence) {
    // The wanted values rest on a delay of 20: three delays make 60, a pid other than the second
    // argument doubles that, and so does a second used entry, giving 240 for both.
    ASSERT_EQ(sync_tod_delay, 20);
    struct Case {
        int pid, used, want;
    } cases[] = {{1, 1, 60}, {2, 1, 120}, {1, 2, 120}, {2, 2, 240}, {1, 9, 240}};
    for (const auto &c : cases) EXPECT_EQ(grab_buster_allowed(c.pid, 1, c.used), c.want) << c.pid << "/" << c.used;
}

TEST(Selection, DirectionFilter) {
    struct Case {
        const char *seldir, *dir;
        int want;
    } cases[] = {{nullptr, "send", 1}, {nullptr, "recv", 1}, {"send", "send", 1}, {"send", "recv", 0},
                 {"recv", "send", 0},  {"debug", "recv", 1}, {"send,recv", "recv", 1}, {"recv,debug", "send", 0}};
    char *saved = sel_direction;
    for (const auto &c : cases) {
        sel_direction = (char *)c.seldir;
        EXPECT_EQ(check_sel_direction(c.dir, "test", "text", 4), c.want) << (c.seldir ? c.seldir : "-") << " " << c.dir;
    }
    sel_direction = saved;
}

TEST(Selection, Latin1AsUtf8) {
    EXPECT_EQ(latin1_to_utf8("abc", 3), "abc");
    // 0xE9 becomes two bytes: 0xC0 | (0xE9 >> 6) is 0xC3, and 0x80 | (0xE9 & 0x3F) is 0xA9.
    EXPECT_EQ(latin1_to_utf8("caf\xe9", 4), "caf\xc3\xa9");
}

TEST(Pipeinput, HeaderFramesTheStream) {
    const std::string h = pipeinput_header();
    EXPECT_EQ(h.rfind("# \n# Format of the -pipeinput stream:\n# --------------------------------\n", 0), 0u);
    EXPECT_NE(h.find("# END_OF_TOP\n"), std::string::npos);
    EXPECT_EQ(h.size(), h.find("# END_OF_TOP\n") + strlen("# END_OF_TOP\n"));
    size_t pos = 0;
    while (pos < h.size()) {
        EXPECT_EQ(h[pos], '#');
        // The header's closing newline makes the last step equal h.size(), which ends the loop.
        pos = h.find('\n', pos) + 1;
    }
}

TEST(TextChat, WindowCommand) { EXPECT_EQ(chat_window_command(7305), "pomfer -cmd VNC://localhost:7305 -chatonly"); }

}  // namespace
