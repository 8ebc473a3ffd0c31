/*
 * Checks the text handling behind the remote-control channels and the pointer handover between
 * screens. Raw reads become request lines, password requests are masked for the log, and a
 * comma-separated option string becomes the settings from which a list of pointer positions is
 * worked out. The handover tests compare parsed values, refusals and planned positions, so they
 * need no X display.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels.h"
#include "remote_helpers.h"

namespace {

TEST(PanelSocket, LinesSplitAcrossReadsAreJoined) {
    std::string pending;
    pending += "qry=cli";
    EXPECT_TRUE(take_panel_lines(pending).empty());
    EXPECT_EQ(pending, "qry=cli");
    // This chunk ends lines with CR LF, LF and a lone CR. The blank line yields no entry, and the
    // unterminated tail stays in pending for the next read.
    pending += "ents\r\ncmd=a\n\ncmd=b\rcmd=par";
    std::vector<std::string> want = {"qry=clients", "cmd=a", "cmd=b"};
    EXPECT_EQ(take_panel_lines(pending), want);
    EXPECT_EQ(pending, "cmd=par");
    pending += "tial\n";
    EXPECT_EQ(take_panel_lines(pending), std::vector<std::string>{"cmd=partial"});
    EXPECT_TRUE(pending.empty());
}

TEST(ChannelLog, PasswordRequestsAreMasked) {
    EXPECT_STREQ(masked_request("cmd=passwd:secret"), "*");
    EXPECT_STREQ(masked_request("cmd=viewpasswd:x"), "*");
    EXPECT_STREQ(masked_request("qry=passwdfile"), "qry=passwdfile");
    EXPECT_STREQ(masked_request("localhost:1"), "localhost:1");
}

TEST(Handover, Options) {
    bcx_opts o = parse_bcx_opts("right,M2S,dt=100,shift=7,final=5+6,extra_move=1+2,retry=-2,ifneeded");
    EXPECT_EQ(o.edge, 'r');
    EXPECT_EQ(o.m2s, 1);
    EXPECT_EQ(o.dt, 100);
    EXPECT_EQ(o.shift, 7);
    EXPECT_EQ(o.final_x, 5);
    EXPECT_EQ(o.final_y, 6);
    EXPECT_EQ(o.extra_x, 1);
    EXPECT_EQ(o.extra_y, 2);
    // A negative retry count is raised to 0; leaving the option out gives 3, as checked below.
    EXPECT_EQ(o.retry, 0);
    EXPECT_EQ(o.if_needed, 1);
    bcx_opts d = parse_bcx_opts("up,slave_to_master,nograbcheck");
    EXPECT_EQ(d.edge, 'u');
    EXPECT_EQ(d.m2s, 0);
    EXPECT_EQ(d.grab_check, 0);
    EXPECT_EQ(d.shift, 20);
    EXPECT_EQ(d.dt, 40);
    EXPECT_EQ(d.retry, 3);
    EXPECT_EQ(d.final_x, 30);
    EXPECT_EQ(d.extra_x, -1);
}

TEST(Handover, MissingEdgeOrModeIsRefusedWithoutMoving) {
    int pg = -1, kg = -1;
    char up[] = "up", m2s[] = "M2S";
    // The reply is heap memory that the caller must free.
    char *a = bcx_xattach(up, &pg, &kg);
    char *b = bcx_xattach(m2s, &pg, &kg);
    EXPECT_STREQ(a, "FAIL,NO_MODE_CHANGE_SPECIFIED");
    EXPECT_STREQ(b, "FAIL,NO_DIRECTION_SPECIFIED");
    free(a);
    free(b);
    char *r = bcx_xattach_retry(up);
    EXPECT_STREQ(r, "FAIL,NO_MODE_CHANGE_SPECIFIED");
    free(r);
}

TEST(Handover, Walks) {
    using W = std::vector<std::pair<int, int>>;
    const int w = 640, h = 480;
    // On a 640 pixel wide screen the right edge is x=639. The default shift of 20 sets y, and the
    // second point lies one pixel further along the edge.
    EXPECT_EQ(bcx_walk(parse_bcx_opts("right,M2S"), w, h), (W{{639, 20}, {639, 21}}));
    EXPECT_EQ(bcx_walk(parse_bcx_opts("up,M2S,shift=5"), w, h), (W{{5, 0}, {6, 0}}));
    EXPECT_EQ(bcx_walk(parse_bcx_opts("down,M2S"), w, h), (W{{20, 479}, {21, 479}}));
    EXPECT_EQ(bcx_walk(parse_bcx_opts("left,M2S"), w, h), (W{{0, 20}, {0, 21}}));
    // S2M approaches the edge from two pixels inside, then jumps to the opposite side, one pixel
    // short of its edge (638, not 639), and finally returns to x=1.
    EXPECT_EQ(bcx_walk(parse_bcx_opts("left,S2M"), w, h),
              (W{{2, 20}, {1, 20}, {0, 20}, {0, 21}, {638, 21}, {638, 20}, {1, 20}, {1, 21}}));
    EXPECT_EQ(bcx_walk(parse_bcx_opts("down,S2M"), w, h),
              (W{{20, 477}, {20, 478}, {20, 479}, {21, 479}, {21, 1}, {20, 1}, {20, 478}, {21, 478}}));
}

TEST(Handover, NoDisplayMeansUnknownGrabState) {
    int p = 0, k = 0;
    // Starting from 0 shows that the call itself writes -1.
    grab_state(&p, &k);
    EXPECT_EQ(p, -1);
    EXPECT_EQ(k, -1);
    EXPECT_EQ(get_xprop((char *)"X", 0), nullptr);
    EXPECT_EQ(set_xprop((char *)"X", 0, (char *)"v"), -1);
    EXPECT_EQ(wininfo(0, 0), nullptr);
}

}  // namespace
