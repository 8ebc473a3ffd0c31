/*
 * Turns a rawfb string into pixels the rest of the program can serve in place of an X display.
 * initialize_raw_fb rewrites the string step by step (shorthand, generated picture, setup command,
 * device guess), peels off its geometry, then maps, attaches or opens the source and builds an
 * XImage over a buffer in the served format. The raw_fb_ globals describe the source, and
 * last_kind with last_file let a reset reopen it without building the image again.
 * set_raw_fb_params and set_nofb_params switch settings that don't fit these modes and can put
 * them back, and nofb_hook allocates a framebuffer on demand.
 */
#include "rawfb.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "cleanup.h"
#include "connections.h"
#include "cursor.h"
#include "linuxfb.h"
#include "options.h"
#include "pointer.h"
#include "rates.h"
#include "reflect.h"
#include "remote.h"
#include "tamrel_defs.h"
#include "userinput.h"
#include "util.h"
#include "v4l.h"
#include "xevents.h"
#include "xrecord.h"
#include "xwrappers.h"

// Heap copy of the string after all rewriting but before its suffixes are cut off; error messages
// and the text console test use it.
char *raw_fb_full_str = nullptr;
// Name of the display, kept so that set_raw_fb_params can reopen it after it was closed here.
char *raw_fb_orig_dpy = nullptr;
int rawfb_dev_video = 0;

namespace {

// How the source is read, which decides what a reset has to do. A reflected VNC source stays at
// none, so a reset runs the whole setup again.
enum class raw_kind { none, mapped, seek, shm };
raw_kind last_kind = raw_kind::none;
std::string last_file;
// Static storage handed out by address: a later full setup overwrites the image that callers
// already hold, and it must not be freed.
XImage raw_fb_image;

// For 0xff0000 this is 16. An empty mask yields 100, a shift no real mask can have, and also keeps
// the loop from running forever.
int lowest_set_bit(unsigned long m) {
    if (!m) return 100;
    int s = 0;
    while (!(m & 1)) {
        m >>= 1;
        s++;
    }
    return s;
}

int count_bits(unsigned long m) { return __builtin_popcountl(m); }

// The abort keeps the noreturn promise should clean_up_exit ever come back.
[[noreturn]] void fail_exit() { clean_up_exit(1); abort(); }

// Logging is switched on first so that the reason shows even in a quiet run. The format may use at
// most one %s.
[[noreturn]] void fail(const char *fmt, const char *arg) {
    log_enable(1);
    rfbLog(fmt, arg);
    fail_exit();
}

// Goes by the flags of the previous setup, so it must run before initialize_raw_fb clears them. A
// reflected VNC buffer was not mapped here and is therefore not unmapped, although raw_fb_mmap
// holds its size.
void release_source() {
    if (raw_fb_shm && raw_fb_addr) shmdt(raw_fb_addr);
    else if (raw_fb_mmap && raw_fb_addr && !rawfb_vnc_reflect) munmap(raw_fb_addr, (size_t)raw_fb_mmap);
    if (raw_fb_fd >= 0) close(raw_fb_fd);
    raw_fb_fd = -1;
    raw_fb_addr = nullptr;
    raw_fb_mmap = 0;
    raw_fb_seek = 0;
    raw_fb_shm = 0;
}

// Swaps the descriptor, and for a mapped source the mapping, while the size and the image stay as
// they were. The mapping may land at a new address, so no one may keep an old raw_fb_addr. Failure
// ends the program, so the result is always 0.
int reopen_file() {
    if (last_kind == raw_kind::mapped && raw_fb_addr) munmap(raw_fb_addr, (size_t)raw_fb_mmap);
    if (raw_fb_fd >= 0) close(raw_fb_fd);
    raw_fb_fd = -1;
    if (rawfb_dev_video) raw_fb_fd = open(last_file.c_str(), O_RDWR);
    if (raw_fb_fd < 0) raw_fb_fd = open(last_file.c_str(), O_RDONLY);
    if (raw_fb_fd < 0) {
        log_enable(1);
        rfbLog("failed to rawfb file: %s\n", last_file.c_str());
        rfbLogPerror("open");
        fail_exit();
    }
    if (last_kind == raw_kind::mapped) {
        void *p = mmap(nullptr, (size_t)raw_fb_mmap, PROT_READ, MAP_SHARED, raw_fb_fd, 0);
        if (p == MAP_FAILED) {
            log_enable(1);
            rfbLog("failed to mmap file: %s\n", last_file.c_str());
            rfbLog("   raw_fb_addr: %p\n", (void *)raw_fb_addr);
            rfbLogPerror("mmap");
            fail_exit();
        }
        raw_fb_addr = (char *)p;
    }
    return 0;
}

// A 1024x768x32 picture in a temporary file; empty on failure.
std::string write_picture(const char *tmpl, unsigned int solid, bool swirl) {
    char name[64];
    // mkstemp writes the chosen name into its argument, which needs a writable copy of the
    // template.
    snprintf(name, sizeof name, "%s", tmpl);
    int fd = mkstemp(name);
    if (fd < 0) return "";
    std::vector<uint32_t> row(1024);
    for (int y = 0; y < 768; y++) {
        for (int x = 0; x < 1024; x++) {
            // Each channel stays within 255 over the whole picture, so none spills into the next.
            // At x 100, y 40 the parts are 10, 12 and 13, giving 0x0a0c0d.
            row[x] = swirl ? (uint32_t)(((x + y) / 14) * 65536 + (x / 8) * 256 + y / 3) : solid;
        }
        // A short write, as on a full disk, counts as failure too; a truncated picture would be
        // too small to map.
        if (write(fd, row.data(), row.size() * 4) != (ssize_t)(row.size() * 4)) {
            close(fd);
            unlink(name);
            return "";
        }
    }
    close(fd);
    return name;
}

unsigned int solid_pixel(const char *value) {
    unsigned int v = 0;
    if (strstr(value, "0x") && sscanf(value, "0x%x", &v) == 1 && v) return v;
    if (dpy) {
        XColor c;
        X_LOCK;
        const Status ok = XParseColor(dpy, DefaultColormap(dpy, scr), value, &c);
        X_UNLOCK;
        // X colour components have 16 bits, so the upper byte of each is kept: 0xffff becomes
        // 0xff.
        if (ok) v = ((c.red >> 8) << 16) | ((c.green >> 8) << 8) | (c.blue >> 8);
    }
    return v ? v : 0xff00ff;
}

// Only the first line of output is used, and it replaces the rawfb string. A command that prints
// nothing ends the program, as there is no source to fall back on.
std::string run_setup_command(const char *cmd) {
    if (!cmd_ok("rawfb-setup")) refuse_cmd_exit(cmd);
    rfbLog("running command to setup rawfb: %s\n", cmd);
    // Has to come before popen, because the child inherits the environment as it stands at that
    // moment.
    set_child_info();
    close_exec_fds();
    FILE *p = popen(cmd, "r");
    if (!p) {
        log_enable(1);
        rfbLog("popen of setup command failed.\n");
        rfbLogPerror("popen");
        fail_exit();
    }
    char line[1024];
    line[0] = '\0';
    if (!fgets(line, sizeof line, p)) line[0] = '\0';
    pclose(p);
    // Without a newline strcspn gives the full length, and the write just repeats the terminator.
    line[strcspn(line, "\n")] = '\0';
    if (!line[0]) fail("read of setup command failed.\n", "");
    rfbLog("setup command returned: %s\n", line);
    return line;
}

bool starts_with_str(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

// Fills in the usual masks for the depth when none were given. Given masks are taken as written
// unless flip_byte_order is set, in which case they are swapped to match the swapped pixels.
void set_default_masks(raw_fb_geometry &g) {
    const int b = g.bits;
    if (!g.have_masks) {
        if (b == 24 || b == 32) {
            g.red = flip_byte_order ? 0xff : 0xff0000;
            g.green = 0xff00;
            g.blue = flip_byte_order ? 0xff0000 : 0xff;
        } else if (b == 16) {
            g.red = flip_byte_order ? 0x00f8 : 0xf800;
            g.green = flip_byte_order ? 0xe007 : 0x07e0;
            g.blue = flip_byte_order ? 0x1f00 : 0x001f;
        } else if (b == 8) {
            g.red = 0x07;
            g.green = 0x38;
            g.blue = 0xc0;
        }
        return;
    }
    if (!flip_byte_order) return;
    // Swaps the two bytes of a mask, so 0xf800 becomes 0x00f8 and 0x07e0 becomes 0xe007, the same
    // values as the flipped defaults above.
    auto swap16 = [](unsigned long m) { return ((m & 0xff) << 8) | ((m >> 8) & 0xff); };
    if (b == 24 || b == 32) std::swap(g.red, g.blue);
    else if (b == 16) {
        g.red = swap16(g.red);
        g.green = swap16(g.green);
        g.blue = swap16(g.blue);
    }
}

// Records the source's own format as shift and maximum per channel. A green mask of 0x07e0 gives
// shift 5 and, with six bits set, maximum 63.
void set_native_format(const raw_fb_geometry &g) {
    raw_fb_native_bpp = g.bits;
    raw_fb_native_red_mask = g.red;
    raw_fb_native_green_mask = g.green;
    raw_fb_native_blue_mask = g.blue;
    raw_fb_native_red_shift = (unsigned short)lowest_set_bit(g.red);
    raw_fb_native_green_shift = (unsigned short)lowest_set_bit(g.green);
    raw_fb_native_blue_shift = (unsigned short)lowest_set_bit(g.blue);
    raw_fb_native_red_max = (unsigned short)((1UL << count_bits(g.red)) - 1);
    raw_fb_native_green_max = (unsigned short)((1UL << count_bits(g.green)) - 1);
    raw_fb_native_blue_max = (unsigned short)((1UL << count_bits(g.blue)) - 1);
}

void close_display_for_rawfb(bool keep_open) {
    // A display kept open for input watches the root window unless one is set.
    if (keep_open) {
        if (dpy && !raw_fb_orig_dpy) raw_fb_orig_dpy = strdup(DisplayString(dpy));
        if (dpy && !window) window = rootwin;
        return;
    }
    if (!dpy) return;
    // With -noviewonly the X display still receives the input, so it has to stay open.
    if (got_noviewonly && !view_only) {
        rfbLog("not closing X DISPLAY under -noviewonly option.\n");
        if (!window) window = rootwin;
        return;
    }
    // DisplayString points into the display's own data, so the name must be copied before the
    // close.
    if (!raw_fb_orig_dpy) raw_fb_orig_dpy = strdup(DisplayString(dpy));
    rfbLog("closing X DISPLAY: %s in rawfb mode.\n", raw_fb_orig_dpy);
    X_LOCK;
    XCloseDisplay_wr(dpy);
    dpy = nullptr;
    X_UNLOCK;
}

}  // namespace

// The whole string has to match, in either case; anything else comes back unchanged.
std::string expand_raw_fb_shorthand(const std::string &s) {
    struct row {
        const char *word, *value;
    };
    static const row rows[] = {
        {"NULL", "map:/dev/zero@640x480x32"},          {"ZERO", "map:/dev/zero@640x480x32"},
        {"NONE", "map:/dev/zero@640x480x32"},          {"NULLBIG", "map:/dev/zero@1024x768x32"},
        {"NONEBIG", "map:/dev/zero@1024x768x32"},      {"RAND", "file:/dev/urandom@128x128x16"},
        {"RANDBIG", "file:/dev/urandom@640x480x16"},   {"RANDHUGE", "file:/dev/urandom@1024x768x16"},
    };
    for (const row &r : rows) {
        if (!strcasecmp(s.c_str(), r.word)) return r.value;
    }
    return s;
}

// Peels the suffixes from the right: offset, masks, row length, then geometry.
// "map:/dev/fb0@1024x768x16-2048:f800/7e0/1f+4096" yields offset 4096, the three masks, row length
// 2048 and 1024x768 at 16 bits, and leaves s as "map:/dev/fb0". Returns 0 when the geometry is
// missing or malformed; s may already be shortened by then.
int parse_raw_fb_suffixes(std::string &s, raw_fb_geometry &g) {
    size_t plus = s.rfind('+');
    size_t at = s.rfind('@');
    // A plus sign before the "@" belongs to the file name.
    if (plus != std::string::npos && (at == std::string::npos || plus > at)) {
        // Only "+" and its number go: masks written after the offset stay.
        const size_t digits = strspn(s.c_str() + plus + 1, "0123456789");
        // Nine digits at most keep the number within an int.
        if (digits > 0 && digits < 10) {
            g.offset = atoi(s.c_str() + plus + 1);
            s.erase(plus, digits + 1);
        }
    }
    size_t colon = s.rfind(':');
    at = s.rfind('@');
    if (colon != std::string::npos && at != std::string::npos && colon > at) {
        const char *m = s.c_str() + colon;
        unsigned long r = 0, gr = 0, b = 0;
        if (sscanf(m, ":0x%lx/0x%lx/0x%lx", &r, &gr, &b) == 3 || sscanf(m, ":%lx/%lx/%lx", &r, &gr, &b) == 3 ||
            sscanf(m, ":%lu/%lu/%lu", &r, &gr, &b) == 3) {
            // No pixel carries more than 32 bits.
            if ((r | gr | b) > 0xffffffffUL) return 0;
            g.have_masks = true;
            g.red = r;
            g.green = gr;
            g.blue = b;
            s.erase(colon);
        }
    }
    at = s.rfind('@');
    if (at == std::string::npos) return 0;
    std::string geom = s.substr(at);
    size_t dash = geom.find('-');
    if (dash != std::string::npos) {
        int len = 0;
        // A row length of zero or less is ignored, which leaves the rows packed.
        if (sscanf(geom.c_str() + dash, "-%d", &len) == 1 && len > 0) g.row_length = len;
        geom.erase(dash);
    }
    int w = 0, h = 0, b = 0;
    char extra = 0;
    // The extra %c catches trailing text: "@640x480x32z" converts four items instead of three and
    // is refused.
    if (sscanf(geom.c_str(), "@%dx%dx%d%c", &w, &h, &b, &extra) != 3 || w <= 0 || h <= 0 || b <= 0 || b > 32) {
        return 0;
    }
    g.width = w;
    g.height = h;
    g.bits = b;
    s.erase(at);
    return 1;
}

// Bytes from one source row to the next. Packed rows round up to whole bytes, so 10 pixels at 1
// bit take 2 bytes.
long raw_fb_source_row(const raw_fb_geometry &g, bool packed24) {
    if (g.row_length > 0) return g.row_length;
    if (packed24) return (long)g.width * 3;
    return ((long)g.width * g.bits + 7) / 8;
}

// Returns the new image, or null when there is no rawfb string or when a reset kept the existing
// image; null is therefore not a failure, since failures end the program. The order of the steps
// matters, as each one rewrites str for those after it.
XImage *initialize_raw_fb(int reset) {
    if (reset && (last_kind == raw_kind::mapped || last_kind == raw_kind::seek) && !last_file.empty()) {
        reopen_file();
        return nullptr;
    }
    // An attached segment stays valid and shows new contents by itself, so there is nothing to
    // reopen.
    if (reset && last_kind == raw_kind::shm) return nullptr;

    release_source();
    if (!raw_fb_str) return nullptr;

    std::string str = raw_fb_str;
    bool keep_display = false;
    // A leading "+" asks to keep the X display open, and must go before the string is compared
    // with anything.
    if (str[0] == '+') {
        keep_display = true;
        str.erase(0, 1);
    }
    str = expand_raw_fb_shorthand(str);

    std::string tmpfile;
    if (!strncasecmp(str.c_str(), "solid=", 6) || !strcasecmp(str.c_str(), "swirl")) {
        const bool swirl = !strcasecmp(str.c_str(), "swirl");
        tmpfile = swirl ? write_picture("/tmp/rawfb_swirl.XXXXXX", 0, true)
                        : write_picture("/tmp/rawfb_solid.XXXXXX", solid_pixel(str.c_str() + 6), false);
        if (tmpfile.empty()) fail("could not write a temporary picture for: %s\n", str.c_str());
        // The generated picture becomes an ordinary mapped file, so no later step needs to know
        // about it.
        str = "map:" + tmpfile + "@1024x768x32";
    }
    // The command's output joins here, too late for a leading "+", a shorthand word or a generated
    // picture to be understood in it.
    if (starts_with_str(str, "setup:")) str = run_setup_command(str.c_str() + 6);

    raw_fb_offset = 0;
    raw_fb_bytes_per_line = 0;
    rawfb_vnc_reflect = 0;
    last_kind = raw_kind::none;
    last_file.clear();

    // The capital letter additionally routes input through pipeinput as "VID"; lowering it then
    // lets the string take the normal video branch.
    if (starts_with_str(str, "Video")) {
        free(pipeinput_str);
        pipeinput_str = strdup("VID");
        initialize_pipeinput();
        str[0] = 'v';
    }
    bool video = false;
    if (starts_with_str(str, "video") || starts_with_str(str, "/dev/video")) {
        // The guess hands back a heap string that is freed here once copied, and may store an open
        // descriptor in raw_fb_fd.
        char *s = v4l_guess(str.data(), &raw_fb_fd);
        if (!s) fail("v4l_guess failed for: %s\n", str.c_str());
        str = s;
        free(s);
        rfbLog("v4l_guess returned: %s\n", str.c_str());
        rawfb_dev_video = 1;
        video = true;
    } else if (starts_with_str(str, "console") || starts_with_str(str, "fb") || starts_with_str(str, "/dev/fb") ||
               starts_with_str(str, "vt")) {
        char *s = console_guess(str.data(), &raw_fb_fd);
        if (!s) fail("console_guess failed for: %s\n", str.c_str());
        str = s;
        free(s);
        rfbLog("console_guess returned: %s\n", str.c_str());
    }
    if (str.find("dev/video") != std::string::npos) rawfb_dev_video = 1;
    char *reflect_addr = nullptr;
    if (starts_with_str(str, "vnc:")) {
        // Besides the new string this yields the address of the pixels, which takes the place of a
        // mapping further down.
        str = vnc_reflect_guess(str.c_str(), &reflect_addr);
        rawfb_vnc_reflect = 1;
        rfbLog("vnc_reflector set rawfb str to: %s\n", str.c_str());
        if (!pipeinput_str) {
            pipeinput_str = strdup("VNC");
            initialize_pipeinput();
        }
    }

    // Closing has to wait until here because solid= may need the display to look up a colour name.
    close_display_for_rawfb(keep_display);

    free(raw_fb_full_str);
    raw_fb_full_str = strdup(str.c_str());

    raw_fb_geometry g;
    if (!parse_raw_fb_suffixes(str, g)) fail("invalid rawfb str: %s\n", raw_fb_full_str);
    set_default_masks(g);
    // Must see the source's masks before the branch below replaces them with the served ones.
    set_native_format(g);

    int served_bits = g.bits;
    raw_fb_expand_bytes = 0;
    if (g.bits < 8) {
        rfbLog("raw_fb_native_bpp: %d 0x%02lx 0x%02lx 0x%02lx %d/%d/%d %d/%d/%d\n", g.bits, g.red, g.green, g.blue,
               raw_fb_native_red_max, raw_fb_native_green_max, raw_fb_native_blue_max, raw_fb_native_red_shift,
               raw_fb_native_green_shift, raw_fb_native_blue_shift);
        // Pixels under 8 bits are served one byte each, with three bits of red, three of green and
        // two of blue.
        served_bits = 8;
        g.red = 0x07;
        g.green = 0x38;
        g.blue = 0xc0;
        raw_fb_expand_bytes = 1;
    }
    off_x = off_y = 0;
    wdpy_x = dpy_x = g.width;
    wdpy_y = dpy_y = g.height;

    // Every video source, also one named inside a map: or file: string.
    if (video || rawfb_dev_video) {
        if (g.bits == 24) {
            if (!xform24to32) rfbLog("enabling -24to32 for 24bpp video\n");
            xform24to32 = 1;
        } else if (xform24to32) {
            rfbLog("disabling -24to32 for 24bpp video\n");
            xform24to32 = 0;
        }
    } else if (xform24to32 && g.bits != 24) {
        rfbLog("warning: -24to32 mode and bpp=%d\n", g.bits);
    }
    // Three-byte pixels are widened to four, so the source row and the served row differ in length
    // from here on.
    const bool packed24 = xform24to32 && g.bits == 24;
    if (packed24) served_bits = 32;
    else if (xform24to32 && g.bits != 24) xform24to32 = 0;

    if (starts_with_str(str, "snap:")) {
        // A snapshot source is read by seeking and never mapped, hence the change to "file:".
        use_snapfb = 1;
        str = "file:" + str.substr(5);
    }
    if (!starts_with_str(str, "shm:") && !starts_with_str(str, "mmap:") && !starts_with_str(str, "map:") &&
        !starts_with_str(str, "file:")) {
        struct stat st;
        if (stat(str.c_str(), &st) == 0) {
            rfbLog("no type prefix: %s\n", raw_fb_full_str);
            rfbLog("  but file exists, so assuming: map:%s\n", raw_fb_full_str);
            str = "map:" + str;
        }
    }

    // The source row, given or packed, decides how much memory the pixels
    // span; reads are kept inside that.
    const long row = raw_fb_source_row(g, packed24);
    const long minimum_row = packed24 ? (long)g.width * 3 : ((long)g.width * g.bits + 7) / 8;
    // A shorter row would make neighbouring rows overlap: 1024 pixels at 32 bits need 4096 bytes,
    // so a given 2048 is refused.
    if (row < minimum_row) fail("rawfb: row length shorter than the width: %s\n", raw_fb_full_str);
    const long long size = (long long)g.offset + (long long)row * g.height;
    // The sum is done in 64 bits because the size is later stored in int variables, which a larger
    // value would overflow.
    if (size > 0x7fffffffLL) fail("rawfb: framebuffer too large: %s\n", raw_fb_full_str);
    raw_fb_offset = g.offset;
    raw_fb_bytes_per_line = (int)row;

    if (starts_with_str(str, "shm:")) {
        int id = -1;
        if (sscanf(str.c_str(), "shm:%d", &id) != 1) fail("invalid rawfb str: %s\n", raw_fb_full_str);
        void *p = shmat(id, nullptr, SHM_RDONLY);
        if (p == (void *)-1) {
            log_enable(1);
            rfbLog("failed to attach to shm: %d, %s\n", id, strerror(errno));
            rfbLogPerror("shmat");
            fail_exit();
        }
        struct shmid_ds ds;
        // Reading past the end of the segment would fault, so one that is too small is detached
        // and refused.
        if (shmctl(id, IPC_STAT, &ds) == 0 && (long long)ds.shm_segsz < size) {
            shmdt(p);
            fail("rawfb: shared memory segment smaller than the framebuffer: %s\n", raw_fb_full_str);
        }
        raw_fb_addr = (char *)p;
        raw_fb_shm = 1;
        last_kind = raw_kind::shm;
        rfbLog("rawfb: shm: %d W: %d H: %d B: %d addr: %p\n", id, g.width, g.height, g.bits, (void *)raw_fb_addr);
    } else if (starts_with_str(str, "map:") || starts_with_str(str, "mmap:") || starts_with_str(str, "file:")) {
        const bool seek_only = starts_with_str(str, "file:");
        std::string file = str.substr(str.find(':') + 1);
        if (starts_with_str(file, "macosx:")) fail("rawfb: the macOS console is not available here: %s\n", file.c_str());
        if (rawfb_dev_video) raw_fb_fd = open(file.c_str(), O_RDWR);
        // A descriptor already opened by console_guess is kept; otherwise, or if read-write
        // failed, the file is opened read-only.
        if (raw_fb_fd < 0) raw_fb_fd = open(file.c_str(), O_RDONLY);
        if (raw_fb_fd < 0) {
            log_enable(1);
            rfbLog("failed to open file: %s, %s\n", file.c_str(), strerror(errno));
            rfbLogPerror("open");
            linux_dev_fb_msg(file.data());
            fail_exit();
        }
        struct stat st;
        const bool regular = fstat(raw_fb_fd, &st) == 0 && S_ISREG(st.st_mode);
        if (!regular) rfbLog("raw fb is non-regular file: %s\n", file.c_str());
        if (rawfb_vnc_reflect) {
            raw_fb_addr = reflect_addr;
            raw_fb_mmap = (int)size;
            rfbLog("rawfb: vnc fb: %s\n", file.c_str());
            rfbLog("   w: %d h: %d b: %d addr: %p sz: %d\n", g.width, g.height, g.bits, (void *)raw_fb_addr, (int)size);
        } else {
            // A text console is drawn from its cells, not read as pixels; but
            // a mapping read past the end of its file faults, whatever the name.
            const bool vcsa = strstr(raw_fb_full_str, "/dev/vcsa") != nullptr;
            if (regular && (!vcsa || !seek_only) && (long long)st.st_size < size) {
                log_enable(1);
                rfbLog("rawfb: file %s has %lld bytes, the framebuffer needs %lld.\n", file.c_str(),
                       (long long)st.st_size, size);
                fail_exit();
            }
            void *p = MAP_FAILED;
            if (!seek_only) {
                // The mapping starts at 0 and includes the offset, since mmap accepts only
                // page-aligned offsets; readers add raw_fb_offset themselves.
                p = mmap(nullptr, (size_t)size, PROT_READ, MAP_SHARED, raw_fb_fd, 0);
                if (p == MAP_FAILED) {
                    rfbLog("failed to mmap file: %s, %s\n", file.c_str(), strerror(errno));
                    rfbLog("   raw_fb_addr: %p\n", (void *)raw_fb_addr);
                    rfbLogPerror("mmap");
                    rfbLog("mmap(2) failed, trying slower lseek(2)\n");
                }
            }
            // A failed mapping is not fatal: the source is then read with lseek, the same way as
            // "file:".
            if (p != MAP_FAILED) {
                raw_fb_addr = (char *)p;
                raw_fb_mmap = (int)size;
                last_kind = raw_kind::mapped;
                rfbLog("rawfb: mmap file: %s\n", file.c_str());
                rfbLog("   w: %d h: %d b: %d addr: %p sz: %d\n", g.width, g.height, g.bits, (void *)raw_fb_addr,
                       (int)size);
            } else {
                raw_fb_seek = (int)size;
                last_kind = raw_kind::seek;
                rfbLog("rawfb: seek file: %s\n", file.c_str());
                rfbLog("   W: %d H: %d B: %d sz: %d\n", g.width, g.height, g.bits, (int)size);
            }
            last_file = file;
        }
    } else {
        fail("invalid rawfb str: %s\n", raw_fb_full_str);
    }
    if (!tmpfile.empty()) unlink(tmpfile.c_str());

    initialize_clipshift();
    // Served rows carry no padding, so 1366 pixels at 32 bits take 5464 bytes whatever the source
    // row is.
    const int image_bpl = dpy_x * served_bits / 8;
    raw_fb = (char *)calloc((size_t)image_bpl * dpy_y, 1);
    if (!raw_fb) fail("rawfb: out of memory for: %s\n", raw_fb_full_str);

    memset(&raw_fb_image, 0, sizeof raw_fb_image);
    XImage &im = raw_fb_image;
    im.width = dpy_x;
    im.height = dpy_y;
    im.format = ZPixmap;
    im.data = raw_fb;
    im.byte_order = LSBFirst;
    im.bitmap_bit_order = LSBFirst;
    im.bitmap_unit = 32;
    im.bitmap_pad = 32;
    im.bits_per_pixel = served_bits;
    im.bytes_per_line = image_bpl;
    im.red_mask = g.red;
    im.green_mask = g.green;
    im.blue_mask = g.blue;

    // Snapshots apply only to sources read through a file; shared memory and a reflected VNC
    // buffer go without.
    if (use_snapfb && (last_kind == raw_kind::mapped || last_kind == raw_kind::seek)) {
        // A record of its own that the chain frees like a hand-made image.
        XImage *s = (XImage *)calloc(1, sizeof(XImage));
        snap_fb = (char *)calloc((size_t)image_bpl * dpy_y, 1);
        if (s && snap_fb) {
            *s = im;
            s->data = snap_fb;
            s->bitmap_unit = -1;
            // The snapshot holds pixels as the source has them, three bytes each. Its buffer was
            // sized for four, so they fit.
            if (packed24) {
                s->bits_per_pixel = 24;
                s->bytes_per_line = dpy_x * 3;
            }
            snap = s;
        } else {
            free(s);
        }
    }

    // Depth is the number of colour bits, so 8-8-8 masks give 24 even at 32 bits per pixel. A
    // 15-bit picture keeps 15 in the image, while the global depth becomes 16.
    int d = count_bits(g.red) + count_bits(g.green) + count_bits(g.blue);
    if (raw_fb_expand_bytes) d = 8;
    if (!d) d = served_bits == 32 ? 24 : served_bits;
    im.depth = d;
    depth = d == 15 ? 16 : d;

    // A plain copy works only when the source is in memory and its bytes already have the served
    // layout. Otherwise the buffer starts out as 0xff bytes instead of source pixels.
    const bool fill_later = clipshift || raw_fb_expand_bytes || !raw_fb_addr || xform24to32;
    if (fill_later) {
        memset(raw_fb, 0xff, (size_t)image_bpl * dpy_y);
    } else {
        for (int y = 0; y < dpy_y; y++) {
            // Copied row by row because source rows may be longer: row y starts at the offset plus
            // y times the source row length.
            raw_fb_mem_copy(raw_fb + (size_t)y * image_bpl, raw_fb_offset + (size_t)y * raw_fb_bytes_per_line,
                            (size_t)image_bpl);
        }
    }
    if (verbose) {
        rfbLog("rawfb:  raw_fb  %p\n", (void *)raw_fb);
        rfbLog("        format  %d\n", im.format);
        rfbLog("        width   %d\n", im.width);
        rfbLog("        height  %d\n", im.height);
        rfbLog("        bpp     %d\n", im.bits_per_pixel);
        rfbLog("        depth   %d\n", im.depth);
        rfbLog("        bpl     %d\n", im.bytes_per_line);
        if (snap_fb) rfbLog("        snap_fb %p\n", (void *)snap_fb);
    }
    return &raw_fb_image;
}

namespace {

struct saved_int {
    int *var;
    int value;
};

// Set at the first change and never cleared, so a repeated call cannot save values that were
// already modified.
int raw_saved = 0;
int raw_view_only, raw_watch_selection, raw_watch_primary, raw_watch_clipboard, raw_watch_bell;
int raw_no_autorepeat, raw_use_solid_bg, raw_use_snapfb, raw_using_shm, raw_take_naps;
int raw_xrandr, raw_xrandr_maybe, raw_noxrecord;
char *raw_multiple_cursors_mode = nullptr;

// The string is checked as well, because the flag is set only while initialize_raw_fb runs and the
// settings may be wanted earlier.
bool raw_source_is_vnc() {
    return rawfb_vnc_reflect || (raw_fb_str && (strstr(raw_fb_str, "vnc:") == raw_fb_str ||
                                                strstr(raw_fb_str, "+vnc:") == raw_fb_str));
}

void turn_off(int *var, const char *what) {
    if (*var && verbose) rfbLog("  rawfb: turning off %s\n", what);
    *var = 0;
}

}  // namespace

// Without restore, saves the settings once and turns off those that rely on an X display; with it,
// puts them back and tries to reopen the display that was closed. Restoring before anything was
// saved does nothing.
void set_raw_fb_params(int restore) {
    if (restore) {
        if (!raw_saved) return;
        view_only = raw_view_only;
        watch_selection = raw_watch_selection;
        watch_primary = raw_watch_primary;
        watch_clipboard = raw_watch_clipboard;
        watch_bell = raw_watch_bell;
        no_autorepeat = raw_no_autorepeat;
        use_solid_bg = raw_use_solid_bg;
        use_snapfb = raw_use_snapfb;
        using_shm = raw_using_shm;
        take_naps = raw_take_naps;
        xrandr = raw_xrandr;
        xrandr_maybe = raw_xrandr_maybe;
        noxrecord = raw_noxrecord;
        if (raw_multiple_cursors_mode) {
            free(multiple_cursors_mode);
            // A fresh copy is handed over so that the saved one survives for another restore.
            multiple_cursors_mode = strdup(raw_multiple_cursors_mode);
        }
        if (!dpy && raw_fb_orig_dpy) {
            dpy = XOpenDisplay_wr(raw_fb_orig_dpy);
            if (dpy) {
                if (!quiet) rfbLog("reopened DISPLAY: %s\n", raw_fb_orig_dpy);
                // The screen and root window belonged to the closed connection and must be read
                // again from the new one.
                scr = DefaultScreen(dpy);
                rootwin = RootWindow(dpy, scr);
                check_xevents(1);
            } else if (!quiet) {
                rfbLog("WARNING: failed to reopen DISPLAY: %s\n", raw_fb_orig_dpy);
            }
        }
        return;
    }
    if (!raw_saved) {
        raw_saved = 1;
        raw_view_only = view_only;
        raw_watch_selection = watch_selection;
        raw_watch_primary = watch_primary;
        raw_watch_clipboard = watch_clipboard;
        raw_watch_bell = watch_bell;
        raw_no_autorepeat = no_autorepeat;
        raw_use_solid_bg = use_solid_bg;
        raw_use_snapfb = use_snapfb;
        raw_using_shm = using_shm;
        raw_take_naps = take_naps;
        raw_xrandr = xrandr;
        raw_xrandr_maybe = xrandr_maybe;
        raw_noxrecord = noxrecord;
        if (multiple_cursors_mode) raw_multiple_cursors_mode = strdup(multiple_cursors_mode);
    }
    if (verbose) rfbLog("set_raw_fb_params: modifying settings for -rawfb mode.\n");
    // Input still goes to the X display in this mode, so the selection, bell and cursor settings
    // are left alone.
    if (got_noviewonly) {
        if (verbose) {
            rfbLog("rawfb: -noviewonly mode: still sending mouse and\n");
            rfbLog("rawfb:   keyboard input to the X DISPLAY!!\n");
        }
    } else {
        const bool vnc = raw_source_is_vnc();
        // A VNC source can pass on selections and its own cursor, so those two settings stay as
        // they are for it.
        if (!vnc) turn_off(&watch_selection, "watch_selection");
        turn_off(&watch_primary, "watch_primary");
        turn_off(&watch_clipboard, "watch_clipboard");
        turn_off(&watch_bell, "watch_bell");
        turn_off(&no_autorepeat, "no_autorepeat");
        turn_off(&use_solid_bg, "use_solid_bg");
        if (!vnc) {
            free(multiple_cursors_mode);
            multiple_cursors_mode = strdup("arrow");
        }
    }
    turn_off(&using_shm, "using_shm");
    turn_off(&take_naps, "take_naps");
    turn_off(&xrandr, "xrandr");
    turn_off(&xrandr_maybe, "xrandr_maybe");
    if (!noxrecord && verbose) rfbLog("  rawfb: turning off xrecord\n");
    // This flag works the other way round, so 1 is what turns the feature off.
    noxrecord = 1;
}

namespace {
int nofb_saved = 0;
std::vector<saved_int> nofb_ints;
char *nofb_scroll_copyrect = nullptr;
int nofb_show_multiple_cursors = 0;
}  // namespace

// Same save-once scheme as set_raw_fb_params, but driven by a table: each saved entry pairs a
// variable's address with its value, so adding a setting to vars covers saving, clearing and
// restoring.
void set_nofb_params(int restore) {
    int *vars[] = {&use_xfixes,     &use_xdamage,     &use_xrecord,        &wireframe,   &use_solid_bg,
                   &overlay,        &overlay_cursor,  &using_shm,          &single_copytile, &take_naps,
                   &measure_speeds, &grab_buster,     &show_cursor,        &cursor_shape_updates,
                   &cursor_pos_updates, &ncache};
    if (restore) {
        if (!nofb_saved) return;
        for (const saved_int &s : nofb_ints) *s.var = s.value;
        free(scroll_copyrect);
        scroll_copyrect = nofb_scroll_copyrect ? strdup(nofb_scroll_copyrect) : nullptr;
        show_multiple_cursors = nofb_show_multiple_cursors;
        // Comes after the loop above, as it tests the value just put back.
        if (screen && cursor_shape_updates) restore_cursor_shape_updates(screen);
        initialize_cursors_mode();
        return;
    }
    if (!nofb_saved) {
        nofb_saved = 1;
        for (int *v : vars) nofb_ints.push_back({v, *v});
        nofb_scroll_copyrect = scroll_copyrect ? strdup(scroll_copyrect) : nullptr;
        nofb_show_multiple_cursors = show_multiple_cursors;
    }
    for (int *v : vars) {
        // The one setting that goes to 1 instead of 0; cursor position updates survive if they
        // were asked for explicitly.
        if (v == &single_copytile) *v = 1;
        else if (v == &cursor_pos_updates && got_cursorpos) continue;
        else *v = 0;
    }
    free(scroll_copyrect);
    scroll_copyrect = strdup("never");
    show_multiple_cursors = 0;
    if (!quiet) {
        rfbLog("disabling: xfixes, xdamage, solid, overlay, shm,\n");
        rfbLog("  wireframe, scrollcopyrect, ncache,\n");
        rfbLog("  noonetile, nap, cursor, %scursorshape\n", got_cursorpos ? "" : "cursorpos, ");
        rfbLog("  in -nofb mode.\n");
    }
}

// Runs as the display hook and removes itself once the buffer is in place, so it allocates only
// once. At 1024x768 and 32 bits that is 3145728 bytes. If memory runs out the hook stays and the
// next update tries again.
void nofb_hook(rfbClientPtr cl) {
    rfbLog("framebuffer requested in -nofb mode by client %s\n", cl && cl->host ? cl->host : "unknown");
    // The whole advertised size, so that every update the viewer asks for
    // stays inside the buffer.
    const int pixel_bits = bpp > 0 ? bpp : 32;
    const size_t size = (size_t)dpy_x * dpy_y * pixel_bits / 8;
    char *fb = (char *)calloc(size ? size : 1, 1);
    if (!fb) {
        rfbLog("nofb_hook: out of memory for %zu bytes\n", size);
        return;
    }
    main_fb = fb;
    rfb_fb = fb;
    if (screen) {
        screen->frameBuffer = fb;
        screen->displayHook = nullptr;
    }
}

// Prints advice after a failed open, but only for /dev/fb paths on Linux; for a null or different
// path it does nothing.
void linux_dev_fb_msg(char *path) {
    if (!path || !strstr(path, "/dev/fb")) return;
    struct utsname u;
    if (uname(&u) != 0 || !strstr(u.sysname, "Linux")) return;
    static const char *const lines[] = {
        "\n",
        "On Linux you may need to load a kernel module to enable\n",
        "the framebuffer device /dev/fb*; e.g.:\n",
        "   vga=0x303 (and others) kernel boot parameter\n",
        "   modprobe uvesafb\n",
        "   modprobe radeonfb (card specific)\n",
        "   modprobe nvidiafb (card specific, others)\n",
        "   modprobe vesafb (?)\n",
        "   modprobe vga16fb\n",
        "\n",
        "You may also need root permission to open /dev/fb*\n",
        "and/or /dev/tty*.\n",
        "\n",
    };
    for (const char *l : lines) rfbLog("%s", l);
}
