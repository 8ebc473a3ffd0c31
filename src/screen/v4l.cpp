/*
 * Turns a video device string into "snap:device@WxHxB" and keeps two tables of channel frequencies
 * in kHz. v4l_guess drives it: it splits the string, settles the device path, rebuilds both tables
 * and, when the string has no geometry, falls back to a report from the v4l-info command. Station
 * lists go through init_freqtab, which gathers a list and its includes before handing out station
 * numbers. The tables, last_freq and the two cap values are globals that v4l_guess resets on each
 * call, while F1 to F6 from a permitted client clear the caps and ask for a new framebuffer.
 */
#include "v4l.h"

#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "allowed_input_t.h"
#include "cleanup.h"
#include "connections.h"
#include "keyboard.h"
#include "options.h"
#include "screen.h"
#include "tamrel_defs.h"

// Indexed by station number, so init_freqtab drops stations above 499.
uint64_t custom_freq[500];
uint64_t ntsc_cable[500];
uint64_t last_freq = 0;
int v4l1_cap = -1, v4l2_cap = -1;

namespace {

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

const char *skip_blanks(const char *s) {
    while (*s == ' ' || *s == '\t') s++;
    return s;
}

bool starts(const char *s, const char *p) { return strncmp(s, p, strlen(p)) == 0; }

}  // namespace

// Channel numbers do not follow frequency order. In steps of 6000 kHz the upper bands run 95-99,
// 14-22, 7-13, 23-94, 100-125: channel 22 is 121250 + 8 * 6000 = 169250 and channel 7 follows at
// 175250. Index 0 and those above 125 stay zero.
void init_ntsc_cable(void) {
    memset(ntsc_cable, 0, sizeof ntsc_cable);
    for (int n = 1; n <= 125; n++) {
        uint64_t f;
        if (n == 1) f = 73250;
        else if (n <= 4) f = 55250 + 6000 * (uint64_t)(n - 2);
        else if (n <= 6) f = 77250 + 6000 * (uint64_t)(n - 5);
        else if (n <= 13) f = 175250 + 6000 * (uint64_t)(n - 7);
        else if (n <= 22) f = 121250 + 6000 * (uint64_t)(n - 14);
        else if (n <= 94) f = 217250 + 6000 * (uint64_t)(n - 23);
        else if (n <= 99) f = 91250 + 6000 * (uint64_t)(n - 95);
        else f = 649250 + 6000 * (uint64_t)(n - 100);
        ntsc_cable[n] = f;
    }
}

// Reads the number after the last colon, so colons earlier in the line do no harm. A null line, a
// missing colon and text that is not a number all give 0, which v4l_info_geometry treats as
// missing.
int colon_n(char *line) {
    const char *c = line ? strrchr(line, ':') : nullptr;
    if (!c) return 0;
    return atoi(skip_blanks(c + 1));
}

namespace {

// A station line's number when its brackets hold digits only, else -1.
int numeric_station(const char *line) {
    const char *s = skip_blanks(line);
    if (*s != '[') return -1;
    const char *e = strchr(s, ']');
    // Empty brackets count as a named station, not as number 0.
    if (!e || e == s + 1) return -1;
    for (const char *p = s + 1; p < e; p++) {
        if (*p < '0' || *p > '9') return -1;
    }
    int n;
    return sscanf(s, "[%d]", &n) == 1 ? n : -1;
}

bool station_line(const char *line) { return *skip_blanks(line) == '['; }

// The kHz of a frequency line, or -1.
long long freq_value(const char *line) {
    const char *f = strstr(line, "freq");
    if (!f) return -1;
    const char *eq = strchr(f, '=');
    if (!eq) return -1;
    const char *p = skip_blanks(eq + 1);
    // A sign is refused along with other text, so a parsed value can never be mistaken for the -1
    // that means no frequency.
    if (*p < '0' || *p > '9') return -1;
    return strtoll(p, nullptr, 10);
}

// The file an include line names, or "".
std::string include_name(const char *line) {
    char name[1024];
    // The width leaves room for the terminator in name. %s stops at a blank, so an include name
    // containing spaces is cut there, quoted or not.
    if (sscanf(line, "#include %1023s", name) != 1) return "";
    std::string n = name;
    if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
    return n;
}

// Drops trailing newlines and carriage returns, so DOS line ends are accepted. A line longer than
// 4095 characters comes back as several entries.
std::vector<std::string> read_lines(FILE *f) {
    std::vector<std::string> out;
    char buf[4096];
    while (fgets(buf, sizeof buf, f)) {
        size_t n = strlen(buf);
        while (n && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
        out.push_back(buf);
    }
    return out;
}

// Set after the first load, so later loads fill the table without printing it again.
bool freqtab_listed = false;

}  // namespace

void init_freqtab(char *file) {
    if (!file) return;
    const bool list = !freqtab_listed && !quiet;
    FILE *f = fopen(file, "r");
    if (!f) {
        rfbLog("error opening freqtab: %s\n", file);
        clean_up_exit(1);
    }
    if (list) fprintf(stderr, "loading frequencies from: %s\n", file);
    std::vector<std::string> top = read_lines(f);
    fclose(f);
    std::string dir = file;
    const size_t slash = dir.rfind('/');
    // Includes are looked up beside the list itself: "/etc/tv/list" gives "/etc/tv/", and a bare
    // file name gives "./".
    dir = slash == std::string::npos ? "./" : dir.substr(0, slash + 1);

    // The station and frequency lines of the list and its includes, in order.
    std::vector<std::string> lines;
    size_t total = 0;
    std::vector<std::vector<std::string>> parts;
    for (const std::string &l : top) {
        const std::string inc = include_name(l.c_str());
        // Only the top list is searched for includes; an include line inside an included file is
        // not followed.
        if (inc.empty()) {
            total += l.size() + 1;
            parts.push_back({l});
            continue;
        }
        const std::string path = dir + inc;
        FILE *g = fopen(path.c_str(), "r");
        if (!g) {
            rfbLog("error opening freqtab include: %s %s\n", l.c_str(), path.c_str());
            clean_up_exit(1);
        }
        if (list) fprintf(stderr, "loading frequencies from: %s\n", path.c_str());
        parts.push_back(read_lines(g));
        fclose(g);
        for (const std::string &x : parts.back()) total += x.size() + 1;
    }
    const size_t cap = (4 * total + 40000) / 2;
    size_t used = 0;
    for (const auto &p : parts) {
        for (const std::string &l : p) {
            if (used > cap) break;
            if (!station_line(l.c_str()) && freq_value(l.c_str()) < 0) continue;
            lines.push_back(l);
            used += l.size() + 1;
        }
    }

    // The highest numeric station must be known before any named one gets a number, otherwise a
    // name could take a number used further down. With [3], [abc] and [12] in the list, [abc]
    // becomes 13; with names only, numbering starts at 0.
    int highest = -1;
    for (const std::string &l : lines) {
        const int n = numeric_station(l.c_str());
        if (n > highest) highest = n;
    }
    if (list) fprintf(stderr, "\nname\tstation\tfreq (KHz)\n");
    int station = 0, next_named = highest + 1;
    std::string station_text;
    for (const std::string &l : lines) {
        if (station_line(l.c_str())) {
            const int n = numeric_station(l.c_str());
            station = n >= 0 ? n : next_named++;
            station_text = l.substr(0, 100);
            continue;
        }
        const long long khz = freq_value(l.c_str());
        // The upper bound keeps the index inside custom_freq. Frequency lines ahead of any station
        // line go to station 0.
        if (khz < 0 || station < 0 || station > 499) continue;
        custom_freq[station] = (uint64_t)khz;
        // Fills last_freq only while it is zero; v4l_guess has already put channel 1's 73250 there
        // before it calls this.
        if (!last_freq) last_freq = (uint64_t)khz;
        if (list) fprintf(stderr, "%s\t%d\t%d\n", station_text.c_str(), station, (int)khz);
    }
    if (list) fprintf(stderr, "\n");
    freqtab_listed = true;
}

// Walks the report with the current section as its state: headings must start the line, while
// fields may be indented. The first value found for each field wins. Width and height come from
// the capture or window section, depth only from the picture section, so 640, 480 and 16 give
// "640x480x16". The pixel format is only logged.
std::string v4l_info_geometry(FILE *report) {
    enum { none, capture, picture, window_sec } section = none;
    int w = -1, h = -1, b = -1;
    bool have_fmt = false;
    std::string fmt;
    char line[4096];
    while (fgets(line, sizeof line, report)) {
        if (starts(line, "video capture")) section = capture;
        else if (starts(line, "picture")) section = picture;
        else if (starts(line, "window")) section = window_sec;
        const char *t = skip_blanks(line);
        if (section == capture) {
            if (starts(t, "fmt.pix.width ") && w < 0) w = colon_n(line);
            else if (starts(t, "fmt.pix.height ") && h < 0) h = colon_n(line);
            else if (starts(t, "fmt.pix.pixelformat ") && !have_fmt) {
                have_fmt = true;
                // Takes the text between the last '[' and its closing bracket, so a line ending in
                // "[YUYV]" gives YUYV.
                const char *o = strrchr(line, '[');
                const char *c = o ? strrchr(o, ']') : nullptr;
                if (o && c) fmt.assign(o + 1, c);
            } else if (starts(t, "pixelformat ")) {
                fputs(line, stderr);
            }
        } else if (section == picture) {
            if (starts(t, "depth ") && b < 0) b = colon_n(line);
            else if (starts(t, "palette ") && !have_fmt) {
                have_fmt = true;
                const char *c = strrchr(line, ':');
                if (c) {
                    const char *p = skip_blanks(c + 1);
                    fmt.assign(p, p + strcspn(p, " \t\n"));
                }
            }
        } else if (section == window_sec) {
            if (starts(t, "width ") && w < 0) w = colon_n(line);
            else if (starts(t, "height ") && h < 0) h = colon_n(line);
        }
    }
    if (w <= 0) {
        rfbLog("could not guess device width.\n");
        return "";
    }
    rfbLog("guessed device width:  %d\n", w);
    if (h <= 0) {
        rfbLog("could not guess device height.\n");
        return "";
    }
    rfbLog("guessed device height: %d\n", h);
    if (have_fmt && !fmt.empty()) rfbLog("guessed pixel fmt:     %s\n", fmt.c_str());
    if (b <= 0) {
        rfbLog("could not guess device bpp.\n");
        return "";
    }
    rfbLog("guessed device bpp:    %d\n", b);
    return std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(b);
}

namespace {

std::string guess_via_v4l_info(const std::string &dev) {
    if (no_external_cmds || !cmd_ok("v4l-info")) {
        rfbLog("guess_via_v4l_info: cannot run external command: v4l-info\n");
        return "";
    }
    // The name is placed in single quotes on a shell command line, where a quote inside it would
    // end the argument early.
    if (dev.find('\'') != std::string::npos) {
        rfbLog("guess_via_v4l_info: bad dev string: %s\n", dev.c_str());
        return "";
    }
    char tmp[] = "/tmp/tamrel-tmp.XXXXXX";
    const int fd = mkstemp(tmp);
    if (fd < 0) return "";
    rfbLog("guess_via_v4l_info running: v4l-info '%s'\n", dev.c_str());
    // mkstemp has created the file and the shell reopens it by name, so this descriptor is no
    // longer needed.
    close(fd);
    close_exec_fds();
    const std::string cmd = "v4l-info '" + dev + "' > " + tmp;
    const int rc = system(cmd.c_str());
    // A report is read only when the command exits with 0. The temporary file is removed on both
    // paths.
    FILE *report = rc == 0 ? fopen(tmp, "r") : nullptr;
    if (!report) {
        unlink(tmp);
        return "";
    }
    std::string g = v4l_info_geometry(report);
    fclose(report);
    unlink(tmp);
    return g;
}

}  // namespace

// Returns a malloc'd string the caller must free, or nullptr when no geometry was given or found.
// For example "video0:fn=/dev/video1@640x480x16" yields "snap:/dev/video1@640x480x16". No device
// is opened here, and *fd is set to -1.
char *v4l_guess(char *in, int *fd) {
    std::string str = in ? in : "", geom, dev;
    // The geometry is cut first, so it never ends up inside a setting's value.
    const size_t at = str.find('@');
    if (at != std::string::npos) {
        geom = str.substr(at + 1);
        str.erase(at);
    }
    const size_t colon = str.find(':');
    if (colon != std::string::npos && colon + 1 < str.size()) {
        const std::string settings = str.substr(colon + 1);
        size_t pos = 0;
        while (pos < settings.size()) {
            size_t end = settings.find(',', pos);
            if (end == std::string::npos) end = settings.size();
            const std::string item = settings.substr(pos, end - pos);
            // Other settings are skipped, and the last fn= wins if it is repeated.
            if (item.compare(0, 3, "fn=") == 0) dev = item.substr(3);
            pos = end + 1;
        }
        str.erase(colon);
    }
    if (!dev.empty()) {
        rfbLog("set video device to: '%s'\n", dev.c_str());
    } else {
        dev = str.compare(0, 5, "/dev/") == 0 ? str : "/dev/" + str;
        rfbLog("Checking existence of '%s'\n", dev.c_str());
        // "video" is tried as "/dev/video" and then as "/dev/video0". The second name is kept even
        // when it does not exist; only the log tells.
        if (!file_exists(dev)) {
            rfbLogPerror("stat");
            dev += "0";
            rfbLog("switching to '%s'\n", dev.c_str());
        }
        if (!file_exists(dev)) {
            rfbLogPerror("stat");
            rfbLog("You will need to specify the video device more explicity.\n");
        }
        rfbLog("set video device to: '%s'\n", dev.c_str());
    }
    memset(custom_freq, 0, sizeof custom_freq);
    // Must run before the next line, which reads channel 1 from the table.
    init_ntsc_cable();
    last_freq = ntsc_cable[1];
    if (freqtab) init_freqtab(freqtab);
    v4l1_cap = v4l2_cap = -1;
    if (fd) *fd = -1;
    if (geom.empty()) geom = guess_via_v4l_info(dev);
    if (geom.empty()) return nullptr;
    const std::string out = "snap:" + dev + "@" + geom;
    return strdup(out.c_str());
}

void v4l_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client) {
    if (!down || raw_fb_fd < 0 || view_only) return;
    allowed_input_t input;
    get_allowed_input(client, &input);
    if (!input.keystroke) return;
    // Relies on the F1 to F6 keysyms being consecutive.
    if (keysym >= XK_F1 && keysym <= XK_F6) {
        v4l1_cap = v4l2_cap = 0;
        do_new_fb(1);
    }
}

void v4l_pointer_command(int, int, int, rfbClientPtr) {}
