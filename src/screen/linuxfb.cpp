/*
 * Serves a Linux framebuffer or text console as the raw screen source. console_guess turns a short
 * console name into a "map:" or "snap:" string with file and geometry, and may also select the
 * keyboard route through pipeinput_str. For a "snap:" text console, snap_vcsa_rawfb reads the
 * character cells and paints the changed ones into snap, keeping the last frame in vs for
 * comparison. console_key_command goes the other way, turning keysyms into bytes pushed into the
 * terminal on pipeinput_cons_fd. Device access passes through the linuxfb_io table.
 */
#include "linuxfb.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#ifndef TAMREL_ALT
#include <linux/fb.h>
#endif
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "allowed_input_t.h"
#include "bitmap_fonts.h"
#include "keyboard.h"
#include "options.h"
#include "pointer.h"
#include "rawfb.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "uinput.h"
#include "util.h"

namespace {

// open and ioctl are variadic, so these fixed-signature wrappers are what the function table can
// point to.
int sys_open(const char *path, int flags) { return open(path, flags); }
int sys_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }
ssize_t sys_read(int fd, void *buf, size_t len) { return read(fd, buf, len); }
off_t sys_lseek(int fd, off_t off, int whence) { return lseek(fd, off, whence); }
int sys_close(int fd) { return close(fd); }
// Turns stat's 0-on-success into 1 for present and 0 for absent.
int sys_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

}  // namespace

// The initialisers are positional, so their order must match the fields of linuxfb_layer.
const linuxfb_layer linuxfb_io_system = {sys_open, sys_ioctl, sys_read, sys_lseek, sys_close, sys_exists};
// A writable copy of the system table; replacing its entries redirects the device calls below.
linuxfb_layer linuxfb_io = linuxfb_io_system;

// Bits per pixel from the geometry console_guess last parsed, set together with fb_x and fb_y.
int fb_b = 0;

namespace {

bool begins(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

// Reads up to len bytes, retrying reads interrupted or refused for the
// moment; stops at end of file or another error.
size_t read_retry(int fd, unsigned char *buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        // A read may return less than asked, so each one continues where the last stopped. The
        // caller must compare the returned count with len to notice a short result.
        const ssize_t n = linuxfb_io.read(fd, buf + got, len - got);
        if (n > 0) {
            got += (size_t)n;
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            break;
        }
    }
    return got;
}

// The number that follows prefix at the start of name, or -1.
int number_after(const std::string &name, const char *prefix) {
    if (!begins(name, prefix)) return -1;
    const std::string rest = name.substr(strlen(prefix));
    // Digits must fill the whole remainder: "console3" after "console" gives 3, while
    // "console_vt3" and plain "console" give -1.
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) return -1;
    return atoi(rest.c_str());
}

#ifndef TAMREL_ALT
// The device's own geometry and masks, leaving it open in *fd.
std::string query_fb_device(const std::string &file, int *fd) {
    const int dev = linuxfb_io.open(file.c_str(), O_RDWR);
    if (dev < 0) {
        rfbLog("could not open: %s\n", file.c_str());
        rfbLogPerror("open");
        linux_dev_fb_msg((char *)file.c_str());
        return "";
    }
    struct fb_var_screeninfo var;
    memset(&var, 0, sizeof var);
    if (linuxfb_io.ioctl(dev, FBIOGET_VSCREENINFO, &var) != 0) {
        perror("ioctl");
        linuxfb_io.close(dev);
        return "";
    }
    // A field of length 5 at offset 11 gives ((1 << 5) - 1) << 11 = 0xf800.
    auto mask = [](const fb_bitfield &f) { return ((1UL << f.length) - 1) << f.offset; };
    unsigned long r = mask(var.red), g = mask(var.green), b = mask(var.blue);
    // Identical masks describe a palette index rather than separate colour fields, so the pixel is
    // treated as 3 bits red, 3 green and 2 blue, red lowest.
    if ((var.bits_per_pixel == 8 && r == 0xff && g == 0xff && b == 0xff) ||
        (var.bits_per_pixel == 4 && r == g && g == b)) {
        r = 0x07;
        g = 0x38;
        b = 0xc0;
    }
    char geom[128];
    snprintf(geom, sizeof geom, "%dx%dx%d:%lx/%lx/%lx", (int)var.xres, (int)var.yres, (int)var.bits_per_pixel, r, g,
             b);
    if (fd) *fd = dev;
    return geom;
}
#endif

}  // namespace

// Picks the input string for a console name and stores the chosen terminal number in tty, or -1.
// "console_vt3" gives "CONSOLE3", "consolex" gives an empty string for no input, and "console"
// gives "UINPUT" if usable, else "CONSOLE0".
std::string console_input_target(const std::string &name, bool uinput_usable, int *tty) {
    *tty = -1;
    if (name.find("console_vt") != std::string::npos) uinput_usable = false;
    if (name == "consolex" || name.find("console_vtx") != std::string::npos) return "";
    if (name == "console") {
        *tty = uinput_usable ? -1 : 0;
    } else if (number_after(name, "console") >= 0) {
        *tty = number_after(name, "console");
        // An explicit number rules out UINPUT, so an out-of-range one such as "console64" ends
        // with no input instead of falling back.
        uinput_usable = false;
    } else if (number_after(name, "console_vt") >= 0) {
        *tty = number_after(name, "console_vt");
        uinput_usable = false;
    }
    // Terminal numbers are accepted from 0 to 63; the -1 for "no terminal" fails the same test.
    if (*tty >= 0 && *tty <= 63) return "CONSOLE" + std::to_string(*tty);
    return uinput_usable ? "UINPUT" : "";
}

// Returns a strdup'd string the caller must free, or null if the name is not recognised or no
// geometry is found. fd is written only when the geometry had to be asked of the device, which
// then stays open; otherwise it keeps the caller's value.
char *console_guess(char *in, int *fd) {
    std::string str = in ? in : "";
    // Short forms are widened first so one parser handles them: "fb1" becomes "console:/dev/fb1"
    // and "vt2" becomes "console_vt2".
    if (begins(str, "/dev/fb")) str = "console:" + str;
    else if (begins(str, "fb")) str = "console:/dev/" + str;
    else if (begins(str, "vt")) str = "console_" + str;
    if (!begins(str, "console")) {
        rfbLog("console_guess: unrecognized console/fb format: %s\n", in ? in : "");
        return nullptr;
    }

    std::string rest = str, geom, file;
    // The geometry must be cut off before looking for the file's colon, because it can hold a
    // colon of its own, as in "640x480x16:f800/7e0/1f".
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        geom = rest.substr(at + 1);
        rest.erase(at);
    }
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos) file = rest.substr(colon + 1);
    if (file.empty()) file = "/dev/fb";
    if (begins(file, "fb")) file = "/dev/" + file;
    if (file == "/dev/fb" && !linuxfb_io.exists(file.c_str())) file = "/dev/fb0";

    const std::string name = str.substr(0, str.find_first_of(":@"));
    const bool text = begins(name, "console_vt");
    int tty = -1;
    // An existing pipeinput_str wins, leaving the target empty. For text names the && also skips
    // check_uinput.
    const std::string target = pipeinput_str ? "" : console_input_target(name, !text && check_uinput(), &tty);
    if (text) {
        // "vtxN" names its text device by N too, with no input.
        int n = number_after(name, "console_vtx");
        if (n < 0) n = number_after(name, "console_vt");
        file = n >= 0 ? "/dev/vcsa" + std::to_string(n) : std::string("/dev/vcsa");
        int rows = 30, cols = 80;
        const int dev = linuxfb_io.open(file.c_str(), O_RDWR);
        if (dev >= 0) {
            unsigned char hdr[4] = {0, 0, 0, 0};
            // The device starts with four bytes: rows, columns, cursor column, cursor row. If it
            // can't be opened or the size is zero, the 80x30 default stands.
            if (read_retry(dev, hdr, 4) == 4 && hdr[0] && hdr[1]) {
                rows = hdr[0];
                cols = hdr[1];
            } else {
                rfbLog("console_guess: %s has no usable size; taking %dx%d.\n", file.c_str(), cols, rows);
            }
            linuxfb_io.close(dev);
        }
        rfbLog("%s %dx%d\n", file.c_str(), cols, rows);
        const char *e = getenv("RAWFB_VCSA_BPP");
        int b = e ? atoi(e) : 16;
        // atoi gives 0 for text that is not a number, so that case lands on 16 too.
        if (b < 1 || b > 32) b = 16;
        // Each cell is 8 by 16 pixels, so 80 columns by 25 rows at 16 bits becomes "640x400x16".
        // This replaces any geometry given after '@'.
        geom = std::to_string(cols * 8) + "x" + std::to_string(rows * 16) + "x" + std::to_string(b);
    }
    rfbLog("console_guess: file is %s\n", file.c_str());

#ifndef TAMREL_ALT
    if (geom.empty()) geom = query_fb_device(file, fd);
#else
    (void)fd;
#endif

    int w, h, b;
    // Only the three leading numbers are read; a mask suffix is left for the returned string. If
    // they don't parse, the globals keep their values.
    if (sscanf(geom.c_str(), "%dx%dx%d", &w, &h, &b) == 3) {
        fb_x = w;
        fb_y = h;
        fb_b = b;
    }
    // Input is set up before the geometry check, so it takes effect even when this function then
    // returns null.
    if (!target.empty()) {
        free(pipeinput_str);
        pipeinput_str = strdup(target.c_str());
        rfbLog("console_guess: file pipeinput %s\n", pipeinput_str);
        initialize_pipeinput();
    }
    if (geom.empty()) {
        rfbLog("console_guess: could not get @ parameters.\n");
        return nullptr;
    }
    const std::string out = (text ? "snap:" : "map:") + file + "@" + geom;
    return strdup(out.c_str());
}

// ---------------------------------------------------------------------------
// Text terminal rendering.

namespace {

// Red, green, blue from 0 to 255, indexed by the text attribute's colour number, where 1 is blue
// and 4 is red.
const unsigned char console_cmap[16][3] = {
    {0, 0, 0},      {0, 0, 170},    {0, 170, 0},    {0, 170, 170},  {170, 0, 0},    {170, 0, 170},
    {170, 85, 0},   {170, 170, 170}, {85, 85, 85},  {85, 85, 170},  {85, 255, 85},  {85, 255, 255},
    {255, 85, 85},  {255, 85, 255}, {255, 255, 0},  {255, 255, 255},
};

// What one snap leaves for the next. cells and prev both hold rows * cols * 2 bytes; rows is -1
// until the first usable header, and cx, cy is where the cursor was last drawn.
struct vcsa_state {
    bool colours_made = false;
    unsigned long colours[16] = {};
    std::vector<unsigned char> cells, prev;
    int rows = -1, cols = -1;
    int cx = -1, cy = -1;
    bool warned_short = false;
};
vcsa_state vs;

void make_colours(int debug) {
    for (int i = 0; i < 16; i++) {
        // Scales 0..255 to the channel's range, rounding down: with a maximum of 31, 170 becomes
        // 31 * 170 / 255 = 20.
        const unsigned long r = (unsigned long)raw_fb_native_red_max * console_cmap[i][0] / 255;
        const unsigned long g = (unsigned long)raw_fb_native_green_max * console_cmap[i][1] / 255;
        const unsigned long b = (unsigned long)raw_fb_native_blue_max * console_cmap[i][2] / 255;
        vs.colours[i] = (r << raw_fb_native_red_shift) | (g << raw_fb_native_green_shift) |
                        (b << raw_fb_native_blue_shift);
        // Entry 0 stays black; with the variable set, the other fifteen all become full white.
        if (i && getenv("RAWFB_VCSA_BW")) {
            vs.colours[i] = raw_fb_native_red_mask | raw_fb_native_green_mask | raw_fb_native_blue_mask;
        }
        if (debug) {
            fprintf(stderr, "cmap[%02d] 0x%08x  %04d %04d %04d\n", i, (unsigned)vs.colours[i], (int)r, (int)g,
                    (int)b);
        }
    }
    vs.colours_made = true;
}

// Fills the cell's 8x16 pixels, clipped to the image.
void fill_cell(XImage *im, int x0, int y0, unsigned long pixel, int Bpp) {
    // A cell starting beyond the edge gets an end below its start, so the loops do nothing.
    const int x1 = x0 + 8 > im->width ? im->width : x0 + 8;
    const int y1 = y0 + 16 > im->height ? im->height : y0 + 16;
    for (int y = y0; y < y1; y++) {
        unsigned char *row = (unsigned char *)im->data + (size_t)y * im->bytes_per_line;
        for (int x = x0; x < x1; x++) {
            unsigned char *p = row + (size_t)x * Bpp;
            if (Bpp == 1) *p = (unsigned char)pixel;
            else if (Bpp == 2) *(uint16_t *)p = (uint16_t)pixel;
            else if (Bpp == 4) *(uint32_t *)p = (uint32_t)pixel;
            else
                for (int k = 0; k < Bpp; k++) p[k] = (unsigned char)(pixel >> (8 * k));
        }
    }
}

}  // namespace

void snap_vcsa_rawfb(void) {
    static const int debug = getenv("TAMREL_DEBUG_VCSA") ? atoi(getenv("TAMREL_DEBUG_VCSA")) : 0;
    XImage *im = snap;
    if (!im || !im->data || raw_fb_fd < 0) return;
    const int Bpp = im->bits_per_pixel / 8;
    if (Bpp <= 0) return;
    if (!vs.colours_made) make_colours(debug);

    // The descriptor stays open between snaps, so each one must rewind; the cells follow the
    // header directly and need no second seek.
    linuxfb_io.lseek(raw_fb_fd, 0, SEEK_SET);
    unsigned char hdr[4] = {0, 0, 0, 0};
    read_retry(raw_fb_fd, hdr, 4);
    const int rows = hdr[0], cols = hdr[1], xpos = hdr[2], ypos = hdr[3];
    if (debug) fprintf(stderr, "rows=%d cols=%d xpos=%d ypos=%d Bpp=%d\n", rows, cols, xpos, ypos, Bpp);
    // hdr starts zeroed, so a failed header read ends here as well. The pause keeps a caller that
    // polls in a loop from spinning.
    if (rows == 0 || cols == 0) {
        usleep(100 * 1000);
        return;
    }
    bool all = false;
    const size_t n = (size_t)rows * cols * 2;
    if (vs.cells.empty() || rows != vs.rows || cols != vs.cols) {
        const bool first = vs.rows < 0;
        vs.cells.assign(n, 0);
        vs.prev.assign(n, 0);
        // The new size is stored before do_new_fb runs, so a snap made from within that call would
        // see no size change and not ask for another framebuffer.
        vs.rows = rows;
        vs.cols = cols;
        all = true;
        if (!first) {
            // The new terminal size needs a framebuffer of its own.
            do_new_fb(1);
            // do_new_fb may replace the image, so the pointer taken at the top can't be relied on.
            im = snap;
            if (!im || !im->data) return;
        }
    }
    // Clearing first makes cells missed by a short read blank instead of repeating the previous
    // frame.
    std::fill(vs.cells.begin(), vs.cells.end(), 0);
    const size_t got = read_retry(raw_fb_fd, vs.cells.data(), n);
    if (got < n && !vs.warned_short) {
        rfbLog("snap_vcsa_rawfb: read %d of %d cell bytes; the rest shows blank.\n", (int)got, (int)n);
        vs.warned_short = true;
    }

    // A temporary screen record over snap's pixels, which lets rfbDrawChar draw into the image
    // rather than into the served screen.
    rfbScreenInfo scr_rec;
    memset(&scr_rec, 0, sizeof scr_rec);
    scr_rec.frameBuffer = im->data;
    scr_rec.paddedWidthInBytes = im->bytes_per_line;
    scr_rec.width = im->width;
    scr_rec.height = im->height;
    scr_rec.serverFormat.bitsPerPixel = (uint8_t)im->bits_per_pixel;
    scr_rec.depth = im->depth;

    const uint16_t probe = 1;
    // A cell is a 16-bit value in host byte order with the attribute in the high byte, so the
    // character comes first only on little-endian machines.
    const bool little = *(const unsigned char *)&probe == 1;
    for (size_t i = 0; i < (size_t)rows * cols; i++) {
        const int col = (int)(i % (size_t)cols), row = (int)(i / (size_t)cols);
        const bool at_cursor = col == xpos && row == ypos;
        const bool at_old_cursor = col == vs.cx && row == vs.cy;
        const unsigned char c0 = vs.cells[2 * i], c1 = vs.cells[2 * i + 1];
        // The cell the cursor left must be redrawn even if its bytes are the same, or its swapped
        // colours would remain on screen.
        if (!at_cursor && !at_old_cursor && !all && c0 == vs.prev[2 * i] && c1 == vs.prev[2 * i + 1]) continue;
        const unsigned char ch = little ? c0 : c1, attr = little ? c1 : c0;
        // Attribute 0x1f gives foreground 15 on background 1. The top bit is dropped, so 0x9f
        // looks the same.
        int fg = attr & 0x0f, bg = (attr >> 4) & 0x07;
        if (at_cursor) std::swap(fg, bg);
        const int x = col * 8, y = row * 16;
        if (x >= im->width || y >= im->height) continue;
        fill_cell(im, x, y, vs.colours[bg], Bpp);
        // The baseline that puts the glyph's box exactly on the cell, so no
        // glyph leaves pixels in a neighbour that is not redrawn.
        const int *meta = tamrel_font_8x16.metaData + ch * 5;
        // rfbDrawChar raises the glyph by its height and vertical offset, less one; adding that
        // back puts its top row at y. With height 16 and offset -2 the baseline passed is y + 13.
        rfbDrawChar(&scr_rec, &tamrel_font_8x16, x, y + meta[2] - 1 + meta[4], ch, (rfbPixel)vs.colours[fg]);
    }
    vs.prev = vs.cells;
    vs.cx = xpos;
    vs.cy = ypos;
}

// ---------------------------------------------------------------------------
// Keys.

namespace {
// Held-key counts shared by all clients, since there is one terminal to type into.
int cons_ctrl = 0, cons_alt = 0;
}

// Maps a key event to the byte a terminal would receive, or -1 for nothing to send. Modifiers only
// change the counts, and other keys act on press alone.
int console_key_byte(int down, rfbKeySym keysym, int *ctrl, int *alt) {
    auto count = [down](int *c) {
        if (down) (*c)++;
        else if (*c > 0) (*c)--;
    };
    if (keysym == XK_Control_L || keysym == XK_Control_R) {
        count(ctrl);
        return -1;
    }
    if (keysym == XK_Alt_L || keysym == XK_Alt_R) {
        count(alt);
        return -1;
    }
    if (!down) return -1;
    if (keysym == XK_Escape) return *ctrl ? -1 : 27;
    if (*ctrl) {
        // Control with a letter gives 1 to 26 in either case, so both 'c' and 'C' give 3.
        if (keysym >= 'a' && keysym <= 'z') return (int)(keysym - 'a' + 1);
        if (keysym >= 'A' && keysym <= 'Z') return (int)(keysym - 'A' + 1);
        return -1;
    }
    // Alt sets the high bit: 'a' is 97 and becomes 225. Space and the special keys ignore Alt.
    if (*alt && keysym >= 0x21 && keysym <= 0x7e) return (int)keysym + 128;
    switch (keysym) {
        case XK_Tab: return 9;
        case XK_Return:
        case XK_KP_Enter: return 13;
        case XK_BackSpace: return 8;
        // Navigation keys become line-editing control characters, such as Ctrl-A for Home and
        // Ctrl-P for Up. Page Up and Page Down share the bytes of Left and Right.
        case XK_Home:
        case XK_KP_Home: return 1;
        case XK_End:
        case XK_KP_End: return 5;
        case XK_Up:
        case XK_KP_Up: return 16;
        case XK_Down:
        case XK_KP_Down: return 14;
        case XK_Right:
        case XK_KP_Right:
        case XK_Next:
        case XK_KP_Next: return 6;
        case XK_Left:
        case XK_KP_Left:
        case XK_Prior:
        case XK_KP_Prior: return 2;
        default: break;
    }
    // Keypad keysyms in this range sit 0xff80 above their ASCII characters: 0xffb5, keypad 5,
    // gives 0x35, the character '5'.
    if (keysym >= 0xffaa && keysym <= 0xffbd) return (int)(keysym - 0xff80);
    if (keysym <= 255) return (int)keysym;
    return -1;
}

void console_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client) {
    if (debug_keyboard) fprintf(stderr, "console_key_command: %d %s\n", (int)keysym, down ? "down" : "up");
    if (pipeinput_cons_fd < 0 || view_only) return;
    allowed_input_t input;
    get_allowed_input(client, &input);
    if (!input.keystroke) return;
    const bool modifier =
        keysym == XK_Control_L || keysym == XK_Control_R || keysym == XK_Alt_L || keysym == XK_Alt_R;
    const int byte = console_key_byte(down, keysym, &cons_ctrl, &cons_alt);
    if (debug_keyboard && down && !modifier) fprintf(stderr, "keysym now: %d\n", byte < 0 ? 65535 : (int)keysym);
    if (byte < 0) return;
    char c = (char)byte;
    // TIOCSTI places the byte in the terminal's input queue as if typed there.
    if (linuxfb_io.ioctl(pipeinput_cons_fd, TIOCSTI, &c) == 0) return;
    perror("ioctl");
    linuxfb_io.close(pipeinput_cons_fd);
    // Cleared before any early return, so a closed descriptor is never used again; later keys stop
    // at the check at the top.
    pipeinput_cons_fd = -1;
    if (!pipeinput_cons_dev) return;
    const int fd = linuxfb_io.open(pipeinput_cons_dev, O_WRONLY);
    if (fd < 0) {
        rfbLog("pipeinput: could not reopen %s\n", pipeinput_cons_dev);
        perror("open");
        return;
    }
    pipeinput_cons_fd = fd;
    // The same byte is tried once more on the fresh descriptor; a second failure turns console
    // input off.
    if (linuxfb_io.ioctl(fd, TIOCSTI, &c) != 0) {
        perror("ioctl");
        linuxfb_io.close(fd);
        pipeinput_cons_fd = -1;
        rfbLog("pipeinput: could not reopen %s\n", pipeinput_cons_dev);
    }
}

// Ignores pointer events; this console input consists of key bytes only.
void console_pointer_command(int, int, int, rfbClientPtr) {}
