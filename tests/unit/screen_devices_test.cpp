// Console, framebuffer and video device sources, and the desktop helpers of
// the solid background: string forms, key bytes, masks and parsers, with the
// device nodes replaced by fakes.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "linuxfb.h"
#include "options.h"
#include "pointer.h"
#include "screen.h"
#include "solid.h"
#include "tamrel_defs.h"
#include "v4l.h"

namespace {

// Fake device nodes: a path's content, its framebuffer answer, and which
// requests it got.
struct FakeNode {
    // What f_read serves. A node made with the defaults can be opened but has no bytes and fails
    // the screen information request.
    std::vector<unsigned char> data;
    bool has_var = false;
    fb_var_screeninfo var{};
};
// fds maps an open descriptor to its path and pos to its read offset. Descriptors count up from
// 200 and are not reused, so a test can tell them from the low numbers the system normally hands
// out.
struct FakeDevs {
    std::map<std::string, FakeNode> nodes;
    std::map<int, std::string> fds;
    std::map<int, size_t> pos;
    std::vector<std::string> ioctls;
    std::vector<char> pushed;  // TIOCSTI bytes
    int next = 200;
};
// The hooks are plain functions with no context argument, so they reach the fake state through
// this pointer. It is valid only between SetUp and TearDown of the Devices fixture.
FakeDevs *fk = nullptr;

// Only paths present in nodes open; the flags are ignored, so reading and writing opens behave
// alike.
int f_open(const char *path, int) {
    if (!fk->nodes.count(path)) {
        errno = ENOENT;
        return -1;
    }
    fk->fds[fk->next] = path;
    fk->pos[fk->next] = 0;
    return fk->next++;
}
// Logs the path of each request, then answers it. Anything but FBIOGET_VSCREENINFO is taken as a
// pushed key, so arg must then point to a readable byte.
int f_ioctl(int fd, unsigned long req, void *arg) {
    const std::string &p = fk->fds[fd];
    fk->ioctls.push_back(p);
    if (req == FBIOGET_VSCREENINFO) {
        if (!fk->nodes[p].has_var) return -1;
        memcpy(arg, &fk->nodes[p].var, sizeof(fb_var_screeninfo));
        return 0;
    }
    fk->pushed.push_back(*(char *)arg);
    return 0;
}
ssize_t f_read(int fd, void *buf, size_t len) {
    const auto &d = fk->nodes[fk->fds[fd]].data;
    size_t &at = fk->pos[fd];
    // The end test comes first because the subtraction is unsigned and would wrap for an offset
    // past the end. With 16 bytes of data and an offset of 4, a large read returns 12 and the next
    // one 0.
    const size_t n = at >= d.size() ? 0 : std::min(len, d.size() - at);
    memcpy(buf, d.data() + at, n);
    at += n;
    return (ssize_t)n;
}
// The whence argument is ignored: each offset counts from the start of the node.
off_t f_lseek(int fd, off_t off, int) {
    fk->pos[fd] = (size_t)off;
    return off;
}
int f_close(int fd) {
    // The entry in pos stays behind, which does no harm because the number is not handed out
    // again.
    fk->fds.erase(fd);
    return 0;
}
int f_exists(const char *path) { return fk->nodes.count(path) ? 1 : 0; }

class Devices : public ::testing::Test {
protected:
    FakeDevs devs;
    char *saved_pipe = nullptr;
    void SetUp() override {
        fk = &devs;
        // Positional initialisation: the order must match the members of linuxfb_io.
        linuxfb_io = {f_open, f_ioctl, f_read, f_lseek, f_close, f_exists};
        saved_pipe = pipeinput_str;
        // A target already given: the guess sets up no input of its own.
        pipeinput_str = strdup("given");
    }
    void TearDown() override {
        linuxfb_io = linuxfb_io_system;
        // Frees the copy made in SetUp, so the value has to be on the heap whenever a test ends.
        free(pipeinput_str);
        pipeinput_str = saved_pipe;
        fk = nullptr;
    }
    // Turns a null result into "(null)" so that refusals fit in the same table as strings. The
    // returned string belongs to the caller and is freed here.
    std::string guess(const char *s) {
        char *r = console_guess((char *)s, nullptr);
        std::string out = r ? r : "(null)";
        free(r);
        return out;
    }
    // Builds a text console node: four header bytes for rows, columns, cursor x and cursor y, then
    // a character and an attribute byte for each cell. Calling it again replaces the content but
    // not the offset of an open descriptor, so the reader has to seek back to see the new header.
    void vcsa(const std::string &path, int rows, int cols, int x, int y, std::vector<unsigned char> cells = {}) {
        auto &d = devs.nodes[path].data;
        d = {(unsigned char)rows, (unsigned char)cols, (unsigned char)x, (unsigned char)y};
        d.insert(d.end(), cells.begin(), cells.end());
    }
    // The fields are offset and length for red, green and blue in turn: {11, 5, 5, 6, 0, 5} is the
    // 5-6-5 layout.
    void fb(const std::string &path, int w, int h, int bpp, std::vector<int> fields) {
        FakeNode &n = devs.nodes[path];
        n.has_var = true;
        n.var.xres = w;
        n.var.yres = h;
        n.var.bits_per_pixel = bpp;
        n.var.red = {(unsigned)fields[0], (unsigned)fields[1], 0};
        n.var.green = {(unsigned)fields[2], (unsigned)fields[3], 0};
        n.var.blue = {(unsigned)fields[4], (unsigned)fields[5], 0};
    }
};

TEST_F(Devices, ConsoleStringForms) {
    vcsa("/dev/vcsa2", 25, 80, 0, 0);
    vcsa("/dev/vcsa7", 0, 0, 0, 0);  // a zero-size header takes the default size
    fb("/dev/fb0", 1024, 768, 32, {16, 8, 8, 8, 0, 8});
    fb("/dev/fb1", 640, 480, 8, {0, 8, 0, 8, 0, 8});
    fb("/dev/fb2", 320, 200, 4, {0, 4, 0, 4, 0, 4});
    devs.nodes["/dev/fb3"];  // answers no screen information
    // Text consoles are measured in cells of 8x16 pixels, so 80 columns by 25 rows give 640x400
    // and the 80x30 default gives 640x480; a geometry in the request does not change that. For a
    // framebuffer the requested geometry is used as it stands and no masks are added. Without one,
    // the masks come from the reported fields at 32 bits, while the 8- and 4-bit devices get
    // 7/38/c0.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"vt2", "snap:/dev/vcsa2@640x400x16"},
        {"console_vt2@10x10x8", "snap:/dev/vcsa2@640x400x16"},
        {"vtx2", "snap:/dev/vcsa2@640x400x16"},
        {"vt9", "snap:/dev/vcsa9@640x480x16"},  // cannot be opened: 80x30
        {"vt7", "snap:/dev/vcsa7@640x480x16"},
        {"console", "map:/dev/fb0@1024x768x32:ff0000/ff00/ff"},
        {"consolex@1024x768x16", "map:/dev/fb0@1024x768x16"},
        {"fb1", "map:/dev/fb1@640x480x8:7/38/c0"},
        {"/dev/fb2", "map:/dev/fb2@320x200x4:7/38/c0"},
        {"console:fb0@64x48x32", "map:/dev/fb0@64x48x32"},
        {"fb3", "(null)"},
        {"console:/dev/fb9", "(null)"},
        {"tty5", "(null)"},
    };
    for (const Case &c : cases) EXPECT_EQ(guess(c.in), c.out) << c.in;
    EXPECT_STREQ(pipeinput_str, "given");
}

TEST_F(Devices, ConsoleGuessStoresGeometryAndLeavesDeviceOpen) {
    fb("/dev/fb0", 800, 600, 16, {11, 5, 5, 6, 0, 5});
    int fd = -1;
    char *r = console_guess((char *)"console", &fd);
    ASSERT_TRUE(r);
    // Each mask is (2^length - 1) shifted by the offset: 31 << 11 is f800, 63 << 5 is 7e0 and 31
    // is 1f.
    EXPECT_STREQ(r, "map:/dev/fb0@800x600x16:f800/7e0/1f");
    free(r);
    // A number from f_open that is still in fds means the device was left open for the caller.
    EXPECT_GE(fd, 200);
    EXPECT_TRUE(devs.fds.count(fd));
    EXPECT_EQ(fb_x, 800);
    EXPECT_EQ(fb_y, 600);
    EXPECT_EQ(fb_b, 16);
}

TEST(ConsoleInput, TargetByName) {
    // A number in the name wins over uinput: console3 gives CONSOLE3 even with the flag set. Plain
    // console takes UINPUT when the flag is set and CONSOLE0 otherwise. An empty target means no
    // input, as for vt99 or a vt without a number.
    struct Case {
        const char *name;
        bool uinput;
        const char *target;
    } cases[] = {
        {"console", false, "CONSOLE0"}, {"console", true, "UINPUT"},     {"console3", true, "CONSOLE3"},
        {"console_vt5", true, "CONSOLE5"}, {"console_vtx5", false, ""}, {"consolex", true, ""},
        {"console_vt99", false, ""},    {"console_foo", true, "UINPUT"}, {"console_vt", true, ""},
    };
    for (const Case &c : cases) {
        int tty = -2;
        EXPECT_EQ(console_input_target(c.name, c.uinput, &tty), c.target) << c.name << " " << c.uinput;
    }
}

// Feeds key events in order and checks the byte each one yields, with -1 for none. The modifier
// counts live with the caller, so a held Control or Alt affects the steps after it until its
// release.
TEST(ConsoleInput, KeyBytes) {
    struct Step {
        int down;
        unsigned keysym;
        int byte;
    };
    // Control keeps the low five bits: 'c' (0x63) becomes 3 and 'Z' (0x5a) becomes 26. Alt sets
    // the top bit: 'x' (0x78) becomes 0xf8, while a space stays as it is. Escape and Return give
    // nothing under Control, and 0x20ac does not fit in a byte.
    const std::vector<std::vector<Step>> seqs = {
        {{1, XK_Control_L, -1}, {1, 'c', 3}, {0, 'c', -1}, {0, XK_Control_L, -1}, {1, 'c', 'c'}},
        {{1, XK_Alt_L, -1}, {1, 'x', 0xf8}, {1, ' ', ' '}, {0, XK_Alt_L, -1}, {1, 'x', 'x'}},
        {{1, XK_Control_R, -1}, {1, XK_Escape, -1}, {1, XK_Return, -1}, {1, 'Z', 26}},
        {{0, XK_Control_L, -1}, {1, 'a', 'a'}},  // never below zero
        {{1, XK_Escape, 27}, {1, XK_F1, -1}, {1, XK_Tab, 9}, {1, XK_KP_Enter, 13}, {1, XK_BackSpace, 8}},
        {{1, XK_Home, 1}, {1, XK_KP_End, 5}, {1, XK_Up, 16}, {1, XK_KP_Down, 14}, {1, XK_Next, 6}, {1, XK_Prior, 2}},
        {{1, XK_KP_Multiply, '*'}, {1, XK_KP_Equal, '='}, {1, XK_KP_0, '0'}, {1, XK_eacute, 0xe9}, {1, 0x20ac, -1}},
    };
    for (size_t i = 0; i < seqs.size(); i++) {
        // Fresh counts, so a modifier left down in one sequence cannot reach the next.
        int ctrl = 0, alt = 0;
        for (const Step &s : seqs[i]) {
            EXPECT_EQ(console_key_byte(s.down, s.keysym, &ctrl, &alt), s.byte) << "sequence " << i << " " << s.keysym;
        }
    }
}

// A 16-bit snapshot image of w x h pixels.
struct Image {
    std::vector<uint16_t> px;
    XImage im{};
    // The 0x1234 fill marks pixels not yet drawn.
    Image(int w, int h) : px((size_t)w * h, 0x1234) {
        im.width = w;
        im.height = h;
        im.bits_per_pixel = 16;
        im.bytes_per_line = w * 2;
        im.depth = 16;
        // The XImage borrows the vector's storage: px must not be resized, and a copied Image
        // would still draw into the first one.
        im.data = (char *)px.data();
    }
    uint16_t at(int x, int y) const { return px[(size_t)y * im.width + x]; }
    // The distinct pixel values of one 8x16 cell.
    std::set<uint16_t> cell(int col, int row) const {
        // A blank cell yields one colour and a cell with a glyph yields two, so tests can check
        // colours without knowing the font's shapes.
        std::set<uint16_t> s;
        for (int y = row * 16; y < row * 16 + 16 && y < im.height; y++)
            for (int x = col * 8; x < col * 8 + 8 && x < im.width; x++) s.insert(at(x, y));
        return s;
    }
};

TEST_F(Devices, TextConsoleCellsCursorAndChanges) {
    // Native 5-6-5 pixels, which the expected values below are written in.
    raw_fb_native_red_max = 31;
    raw_fb_native_green_max = 63;
    raw_fb_native_blue_max = 31;
    raw_fb_native_red_shift = 11;
    raw_fb_native_green_shift = 5;
    raw_fb_native_blue_shift = 0;
    // Normal intensity is about two thirds of the maximum: 20 of 31 for red and blue, 42 of 63 for
    // green.
    const uint16_t black = 0, blue = 20, red = 20 << 11, white = 0xffff;
    const uint16_t grey = (20 << 11) | (42 << 5) | 20;  // colour 7
    // 2 rows x 3 columns: 'A' white on blue, ' ' grey on black, 'x' red on black.
    std::vector<unsigned char> cells = {'A', 0x1f, ' ', 0x07, 'x', 0x04, ' ', 0x07, ' ', 0x07, ' ', 0x07};
    // The low half of an attribute is the foreground and the high half the background: 0x1f is
    // bright white (15) on blue (1). The cursor is at column 1, row 1.
    vcsa("/dev/vcsa5", 2, 3, 1, 1, cells);
    // Exactly 3 columns of 8 pixels by 2 rows of 16.
    Image img(24, 32);
    XImage *saved_snap = snap;
    const int saved_fd = raw_fb_fd;
    snap = &img.im;
    raw_fb_fd = f_open("/dev/vcsa5", O_RDONLY);

    snap_vcsa_rawfb();
    EXPECT_EQ(img.cell(0, 0), (std::set<uint16_t>{blue, white}));
    EXPECT_EQ(img.cell(1, 0), (std::set<uint16_t>{black}));
    EXPECT_EQ(img.cell(2, 0), (std::set<uint16_t>{black, red}));
    // The cursor cell at column 1, row 1 is inverted: grey background.
    EXPECT_EQ(img.cell(1, 1), (std::set<uint16_t>{grey}));
    EXPECT_EQ(img.cell(0, 1), (std::set<uint16_t>{black}));

    // A changed cell and a moved cursor are redrawn; the old cursor cell too.
    cells[2 * 4] = 'B';
    // Cell 4 is row 1, column 1 (1 * 3 + 1), at two bytes a cell; 0x02 is green on black.
    cells[2 * 4 + 1] = 0x02;
    vcsa("/dev/vcsa5", 2, 3, 0, 0, cells);
    snap_vcsa_rawfb();
    EXPECT_EQ(img.cell(1, 1), (std::set<uint16_t>{black, (uint16_t)(42 << 5)}));
    EXPECT_EQ(img.cell(1, 0), (std::set<uint16_t>{black}));
    EXPECT_TRUE(img.cell(0, 0).count(white));  // inverted: blue on white

    // A truncated read leaves the rest blank and a zero header skips the
    // read; neither writes outside the image.
    vcsa("/dev/vcsa5", 2, 3, 0, 0, {'Q', 0x70});
    snap_vcsa_rawfb();
    // Only the first cell was delivered, so the red 'x' drawn here earlier has to be gone.
    EXPECT_EQ(img.cell(2, 0), (std::set<uint16_t>{black}));
    vcsa("/dev/vcsa5", 0, 0, 0, 0);
    snap_vcsa_rawfb();
    EXPECT_EQ(img.cell(2, 0), (std::set<uint16_t>{black}));

    // A snapshot smaller than the terminal is drawn clipped.
    Image small(20, 20);
    // At 20x20 the third column (pixels 16 to 23) and the second row (16 to 31) are both cut, and
    // the cursor sits in the cell where they meet.
    snap = &small.im;
    vcsa("/dev/vcsa5", 2, 3, 2, 1, cells);
    snap_vcsa_rawfb();
    EXPECT_NE(small.at(0, 0), 0x1234);

    f_close(raw_fb_fd);
    raw_fb_fd = saved_fd;
    // snap points at a local image until here, so it must be restored before the function returns.
    snap = saved_snap;
}

TEST_F(Devices, ConsoleKeysPushedAndDeviceReopened) {
    // Indexing alone creates the node, which is enough for f_open to succeed.
    devs.nodes["/dev/tty5"];
    const int saved_fd = pipeinput_cons_fd;
    char *saved_dev = pipeinput_cons_dev;
    pipeinput_cons_dev = strdup("/dev/tty5");
    pipeinput_cons_fd = f_open("/dev/tty5", O_WRONLY);
    console_key_command(TRUE, XK_Control_L, nullptr);
    console_key_command(TRUE, 'c', nullptr);
    // The modifier state outlasts a single call; without this release the 'q' below would arrive
    // as a control byte.
    console_key_command(FALSE, XK_Control_L, nullptr);
    console_key_command(TRUE, XK_F1, nullptr);
    console_key_command(TRUE, 'q', nullptr);
    EXPECT_EQ(devs.pushed, (std::vector<char>{3, 'q'}));
    // In view-only mode a key must push nothing, so the count stays at two.
    view_only = 1;
    console_key_command(TRUE, 'z', nullptr);
    view_only = 0;
    EXPECT_EQ(devs.pushed.size(), 2u);
    free(pipeinput_cons_dev);
    pipeinput_cons_dev = saved_dev;
    pipeinput_cons_fd = saved_fd;
}

// A temporary file with the given text; removed with the object.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &text, const std::string &name = "") {
        char t[] = "/tmp/tamrel-devtest.XXXXXX";
        // mkstemp only reserves a unique name; the text is written through the fopen below, which
        // truncates the file.
        if (name.empty()) {
            const int fd = mkstemp(t);
            if (fd >= 0) close(fd);
            path = t;
        } else {
            // A fixed name lets another list refer to this file in an #include line.
            path = name;
        }
        FILE *f = fopen(path.c_str(), "w");
        if (f) {
            fputs(text.c_str(), f);
            fclose(f);
        }
    }
    ~TempFile() { unlink(path.c_str()); }
};

std::string report_geometry(const std::string &text) {
    // The stream reads the string in place, so it is closed before text can go away.
    FILE *f = fmemopen((void *)text.data(), text.size(), "r");
    std::string g = v4l_info_geometry(f);
    fclose(f);
    return g;
}

TEST(DesktopTweaks, KdeAnimationsRefuseAUserNameWithAQuote) {
    char marker[] = "/tmp/tamrel-kde-XXXXXX";
    int fd = mkstemp(marker);
    ASSERT_GE(fd, 0);
    close(fd);
    // Keeps the unique name but removes the file, so it can exist later only if the touch in USER
    // was run. That would happen if the name were pasted into a single-quoted shell string, as its
    // own quote ends the string.
    unlink(marker);
    const char *saved = getenv("USER");
    // Copied before setenv, which may invalidate the pointer; after that, saved only tells whether
    // USER was set.
    const std::string keep = saved ? saved : "";
    setenv("USER", (std::string("x'; touch ") + marker + "; echo '").c_str(), 1);
    // Apply is refused; neither it nor the restore after it runs anything.
    kde_no_animate(0);
    kde_no_animate(1);
    EXPECT_NE(access(marker, F_OK), 0);
    unlink(marker);
    if (saved) setenv("USER", keep.c_str(), 1);
    else unsetenv("USER");
}

TEST(Video, InfoReports) {
    // Width and height come from the video capture or window section and the depth from the
    // picture section. All three are needed, otherwise the geometry is empty.
    struct Case {
        const char *report, *geom;
    } cases[] = {
        {"video capture\n    fmt.pix.width           : 320\n    fmt.pix.height          : 240\n"
         "    fmt.pix.pixelformat     : 0x34424752 [RGB4]\npicture\n    depth                   : 32\n",
         "320x240x32"},
        {"window\n    width                   : 176\n    height                  : 144\n"
         "picture\n    depth                   : 24\n    palette                 : RGB24 (x)\n",
         "176x144x24"},
        // Later lines do not override the first value found.
        {"video capture\n    fmt.pix.width : 64\n    fmt.pix.width : 999\n    fmt.pix.height : 48\n"
         "window\n    width : 7\npicture\n    depth : 8\n    depth : 16\n",
         "64x48x8"},
        {"video capture\n    fmt.pix.width : 320\n    fmt.pix.height : 240\n", ""},  // no bpp
        {"picture\n    depth : 16\n", ""},                                             // no width
        {"garbage\n\x01\x02 ::: [ ] \nwidth : 5\n", ""},  // outside any section
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(report_geometry(c.report), c.geom) << c.report;
    char l1[] = "  fmt.pix.width :  320", l2[] = "no colon", l3[] = "a:1:2";
    EXPECT_EQ(colon_n(l1), 320);
    EXPECT_EQ(colon_n(l2), 0);
    // The number after the last colon counts, so "a:1:2" gives 2; a line without a colon gives 0.
    EXPECT_EQ(colon_n(l3), 2);
}

// The table is indexed by channel and holds kHz, with 0 where there is no channel. Channel order
// is not frequency order: 14 (121250) and 95 (91250) both lie below 13 (211250), so the checks sit
// around such jumps.
TEST(Video, CableTable) {
    init_ntsc_cable();
    EXPECT_EQ(ntsc_cable[0], 0u);
    EXPECT_EQ(ntsc_cable[1], 73250u);
    EXPECT_EQ(ntsc_cable[2], 55250u);
    EXPECT_EQ(ntsc_cable[6], 83250u);
    EXPECT_EQ(ntsc_cable[13], 211250u);
    EXPECT_EQ(ntsc_cable[14], 121250u);
    EXPECT_EQ(ntsc_cable[23], 217250u);
    EXPECT_EQ(ntsc_cable[95], 91250u);
    EXPECT_EQ(ntsc_cable[125], 799250u);
    EXPECT_EQ(ntsc_cable[126], 0u);
}

TEST(Video, StationList) {
    // The list names this file without a directory; both are in /tmp, so it is found beside the
    // list.
    TempFile inc("[E5]\nfreq = 175250\n", "/tmp/tamrel-devtest-inc.list");
    TempFile list(
        "# a comment\n  [2]\n\tfreq = 55250\n[SE20]\nfreq=  300000\n[600]\nfreq = 1\n[x]\nfreq = junk\n"
        "#include \"tamrel-devtest-inc.list\"\n[0]\nfreq = 44\n");
    // The table is global and keeps its stations between loads, so it is cleared before each one.
    memset(custom_freq, 0, sizeof custom_freq);
    last_freq = 0;
    init_freqtab((char *)list.path.c_str());
    EXPECT_EQ(custom_freq[2], 55250u);
    EXPECT_EQ(custom_freq[0], 44u);
    // Stays at station 2's frequency although station 0, with 44, comes later in the list.
    EXPECT_EQ(last_freq, 55250u);
    // Named stations number on from the highest numeric one (600): SE20 601 is
    // out of range, x 602 has no number, E5 603.
    for (int i = 3; i < 500; i++) EXPECT_EQ(custom_freq[i], 0u) << i;
    TempFile list2("[2]\nfreq = 10\n[SE20]\nfreq = 20\n");
    memset(custom_freq, 0, sizeof custom_freq);
    init_freqtab((char *)list2.path.c_str());
    // The highest numeric station is 2 here, so the named one is stored at 3.
    EXPECT_EQ(custom_freq[3], 20u);
}

TEST(Video, GuessForms) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"video1@320x240x24", "snap:/dev/video10@320x240x24"},
        {"/dev/video1@8x8x8", "snap:/dev/video10@8x8x8"},
        {"video:br=80,fn=/dev/qcam@320x240x24", "snap:/dev/qcam@320x240x24"},
        {"video:fn=/dev/qcam,br=3@16x16x16", "snap:/dev/qcam@16x16x16"},
    };
    char *saved = freqtab;
    // Lets the guess run without a station list.
    freqtab = nullptr;
    for (const Case &c : cases) {
        // Starts at 5 so that the -1 checked below must have been written by v4l_guess: these
        // forms return a string but no open device.
        int fd = 5;
        char *r = v4l_guess((char *)c.in, &fd);
        EXPECT_STREQ(r ? r : "(null)", c.out) << c.in;
        EXPECT_EQ(fd, -1);
        free(r);
    }
    // Without a geometry the v4l-info probe is asked, and refused here.
    no_external_cmds = 1;
    int fd = 5;
    EXPECT_EQ(v4l_guess((char *)"video", &fd), nullptr);
    char quoted[] = "video:fn=/dev/it's";
    no_external_cmds = 0;
    char *saved_allowed = allowed_external_cmds;
    // With external commands on again and v4l-info allowed, what remains to refuse is the quote in
    // the device name.
    allowed_external_cmds = (char *)"v4l-info";
    EXPECT_EQ(v4l_guess(quoted, &fd), nullptr);
    allowed_external_cmds = saved_allowed;
    freqtab = saved;
}

TEST(Solid, ColourStringForms) {
    // Only the first colon separates the desktop from the colour, so root:rgb:00/00/80 keeps the
    // colour rgb:00/00/80. An empty colour takes the default passed in, no prefix means
    // SOLID_GUESS, and an unknown prefix falls to SOLID_ROOT.
    struct Case {
        const char *in;
        solid_desktop d;
        const char *color;
    } cases[] = {
        {"darkblue", SOLID_GUESS, "darkblue"}, {"#102030", SOLID_GUESS, "#102030"},
        {"gnome:red", SOLID_GNOME, "red"},     {"kde:", SOLID_KDE, "cyan4"},
        {"cde:blue", SOLID_CDE, "blue"},       {"xfce:red", SOLID_XFCE, "red"},
        {"guess:green", SOLID_GUESS, "green"}, {"root:rgb:00/00/80", SOLID_ROOT, "rgb:00/00/80"},
        {"other:x", SOLID_ROOT, "x"},
    };
    for (const Case &c : cases) {
        std::string color;
        EXPECT_EQ(solid_parse(c.in, "cyan4", &color), c.d) << c.in;
        EXPECT_EQ(color, c.color) << c.in;
    }
}

TEST(Solid, DesktopNames) {
    // Window manager names map to their desktop, and a name that is not recognised, such as twm,
    // gives root.
    struct Case {
        const char *wmdt, *desktop;
    } cases[] = {{"Metacity", "gnome"}, {"GNOME", "gnome"}, {"xfce4", "xfce"}, {"KWin", "kde"},
                 {"kde", "kde"},        {"cde", "cde"},     {"twm", "root"}};
    for (const Case &c : cases) EXPECT_STREQ(wmdt_desktop(c.wmdt), c.desktop) << c.wmdt;
}

TEST(Solid, DcopSessions) {
    const std::string out =
        "garbage line\n.DCOPserver_otherhost__0\n.DCOPserver_myhost__1\n.DCOPserver_myhost__0\n"
        ".DCOPserver_myhost__10\n";
    // The screen suffix is dropped, so :0.0 looks for display 0. The match must be on the whole
    // number, as __10 also ends in 0, and on the host, as otherhost has a display 0 too.
    EXPECT_EQ(dcop_pick_session(out, ":0.0", "myhost"), "--session '.DCOPserver_myhost__0'");
    EXPECT_EQ(dcop_pick_session(out, "host:1", "myhost"), "--session '.DCOPserver_myhost__1'");
    // No exact display: the last line of this host.
    EXPECT_EQ(dcop_pick_session(out, ":7", "myhost"), "--session '.DCOPserver_myhost__10'");
    EXPECT_EQ(dcop_pick_session(out, ":0", "nohost"), "--all-sessions");
    // The session name is placed between single quotes in the result, so a line that contains one
    // is not used.
    EXPECT_EQ(dcop_pick_session(".DCOPserver_myhost_'_0\n", ":0", "myhost"), "--all-sessions");
    EXPECT_EQ(dcop_pick_session("", ":0", "myhost"), "--all-sessions");
}

}  // namespace
