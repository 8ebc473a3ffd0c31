/*
 * Picks the destination for viewers' input from pipeinput_str and keeps an external command's pipe
 * alive. initialize_pipeinput drops the former target, splits leading option words from the value,
 * then either records a built-in target as a number in pipeinput_int or starts a command whose
 * stream is pipeinput_fh. For a command pipeinput_int stays 0, so the open stream is what marks
 * that mode. check_pipeinput looks for write errors on the stream and, with the reopen option,
 * runs the whole setup again.
 */
#include "pipeinput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cleanup.h"
#include "connections.h"
#include "options.h"
#include "pointer.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "uinput.h"
#include "util.h"

// Heap copy of the option words, or null if none were recognised; initialize_pipeinput frees and
// rebuilds it.
char *pipeinput_opts = nullptr;

namespace {

// Compares whole words between commas, so "key" is not found in "keycodes". A null list holds no
// words.
bool has_word(const char *list, const char *word) {
    if (!list) return false;
    std::string s(list);
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t end = s.find(',', pos);
        if (end == std::string::npos) end = s.size();
        if (s.compare(pos, end - pos, word) == 0) return true;
        // After the last word this moves pos past the size and ends the loop. In "tee,reopen" pos
        // goes 0, 4, 11, and the size is 10.
        pos = end + 1;
    }
    return false;
}

// One recognised word is enough; unknown words beside it do not make the list fail.
bool known_words(const char *list) {
    for (const char *w : {"key", "keycodes", "reopen", "tee"}) {
        if (has_word(list, w)) return true;
    }
    return false;
}

void open_console(const char *target) {
    const char *num = target + strlen("CONSOLE");
    char dev[64];
    // "CONSOLE3" gives /dev/tty3, and a bare "CONSOLE" gives /dev/tty0.
    snprintf(dev, sizeof(dev), "/dev/tty%d", *num ? atoi(num) : 0);
    if (pipeinput_cons_fd >= 0) {
        close(pipeinput_cons_fd);
        pipeinput_cons_fd = -1;
    }
    const int fd = open(dev, O_WRONLY);
    if (fd >= 0) {
        rfbLog("pipeinput: using linux console: %s\n", dev);
        free(pipeinput_cons_dev);
        pipeinput_cons_dev = strdup(dev);
        pipeinput_cons_fd = fd;
        // Set only once the device is open. On failure the caller's 0 stays, so no console target
        // is recorded.
        pipeinput_int = 2;
    } else {
        rfbLog("pipeinput: could not open: %s\n", dev);
        rfbLogPerror("open");
        rfbLog("You may need to be root to open %s.\n", dev);
        rfbLog("\n");
    }
}

void start_command(const char *cmd) {
    set_child_info();
    if (!cmd_ok("pipeinput")) refuse_cmd_exit(cmd);
    rfbLog("pipeinput: starting: \"%s\"...\n", cmd);
    close_exec_fds();
    pipeinput_fh = popen(cmd, "w");
    if (!pipeinput_fh) {
        rfbLog("popen(\"%s\", \"w\") failed.\n", cmd);
        rfbLogPerror("popen");
        rfbLog("Disabling -pipeinput mode.\n");
        return;
    }
    // The format description goes out before any event, and the flush pushes it through stdio's
    // buffer so the command can read it at once.
    fputs(pipeinput_header(), pipeinput_fh);
    fflush(pipeinput_fh);
    if (raw_fb_str) sleep(1);
}

}  // namespace

// Each line starts with '#', so a reader that skips comments needs no special case, and END_OF_TOP
// tells others where the events begin. The text is a literal and must not be freed.
const char *pipeinput_header(void) {
    return "# \n"
           "# Format of the -pipeinput stream:\n"
           "# --------------------------------\n"
           "#\n"
           "# Lines like these beginning with '#' are comments and should be skipped.\n"
           "#\n"
           "# Pointer events:\n"
           "#   Pointer <client#> <x> <y> <mask> <hint>\n"
           "#\n"
           "#   <client#> is the viewer's number; it is negative when that viewer\n"
           "#   may not move or click (view-only), and 0 for an internal event.\n"
           "#   <x> <y> are screen coordinates (after any scaling and rotation).\n"
           "#   <mask> is the RFB button mask as a decimal: bit 0 is button 1,\n"
           "#   bit 1 button 2, and so on (buttons 4 and 5 are the wheel).\n"
           "#   <hint> is None when no button changed, else a comma separated list\n"
           "#   such as ButtonPress-1 or ButtonRelease-3 for each change.\n"
           "#\n"
           "# Keysym events:\n"
           "#   Keysym <client#> <down> <keysym#> <keysym-name> <hint>\n"
           "#\n"
           "#   <client#> as above (negative when the viewer may not type).\n"
           "#   <down> is 1 for a press and 0 for a release.\n"
           "#   <keysym#> is the X keysym as an unsigned decimal.\n"
           "#   <keysym-name> is its name: the keysym macro name without the XK_\n"
           "#   prefix (for example Return or a), or null when it has none.\n"
           "#   <hint> is KeyPress or KeyRelease.\n"
           "#\n"
           "# To parse, split each line at blanks; the first word names the kind.\n"
           "#\n"
           "# END_OF_TOP\n";
}

// May be called again at run time: it first undoes the earlier setup, then reads pipeinput_str
// afresh. A null or empty value stops after the reset, leaving no target chosen.
void initialize_pipeinput(void) {
    if (pipeinput_fh) {
        rfbLog("closing pipeinput stream: %p\n", (void *)pipeinput_fh);
        // pclose waits for the command to exit, so a command that ignores end of input holds up
        // this call.
        pclose(pipeinput_fh);
        pipeinput_fh = nullptr;
    }
    pipeinput_tee = 0;
    free(pipeinput_opts);
    pipeinput_opts = nullptr;
    // A new value replaces whatever target an earlier one chose.
    if (pipeinput_int == 3) shutdown_uinput();
    // Cleared only after the test above, because the value 3 is what tells that uinput has to be
    // shut down.
    pipeinput_int = 0;
    if (!pipeinput_str || !*pipeinput_str) return;

    std::string value(pipeinput_str);
    std::string target = value;
    // A value starting with UINPUT has its own colon syntax and is kept whole. "tee,reopen:VID"
    // splits into the options "tee,reopen" and the target "VID", which sets pipeinput_tee and then
    // mode 1.
    if (value.compare(0, 6, "UINPUT")) {
        const size_t colon = value.find(':');
        if (colon != std::string::npos) {
            const std::string opts = value.substr(0, colon);
            target = value.substr(colon + 1);
            if (known_words(opts.c_str())) {
                pipeinput_opts = strdup(opts.c_str());
                if (has_word(pipeinput_opts, "tee")) pipeinput_tee = 1;
            }
        }
    }

    // VID must match exactly; the other built-in names match as prefixes, so text may follow them.
    // Whatever matches none is run as a command.
    if (target == "VID") {
        pipeinput_int = 1;
    } else if (!target.compare(0, 7, "CONSOLE")) {
        open_console(target.c_str());
    } else if (!target.compare(0, 6, "UINPUT")) {
        const size_t colon = target.find(':');
        // The temporary string dies when this statement ends, so parse_uinput_str must copy
        // anything it keeps. Its settings are read before initialize_uinput runs.
        if (colon != std::string::npos) parse_uinput_str((char *)target.substr(colon + 1).c_str());
        pipeinput_int = 3;
        initialize_uinput();
    } else if (!target.compare(0, 6, "MACOSX")) {
        pipeinput_int = 4;
    } else if (!target.compare(0, 3, "VNC")) {
        pipeinput_int = 5;
    } else {
        start_command(target.c_str());
    }
}

// Returns 1 if there is no pipe to check or it shows no error, and 0 once the stream is lost. The
// error flag of a stdio stream stays set after a failed write, so an earlier failure is still seen
// here.
int check_pipeinput(void) {
    if (!pipeinput_fh || !ferror(pipeinput_fh)) return 1;
    rfbLog("pipeinput pipe has ferror. %p\n", (void *)pipeinput_fh);
    if (has_word(pipeinput_opts, "reopen")) {
        rfbLog("restarting -pipeinput pipe...\n");
        // This also closes the broken stream and rebuilds the options from pipeinput_str, so
        // reopen still applies to the next failure.
        initialize_pipeinput();
        return pipeinput_fh ? 1 : 0;
    }
    rfbLog("closing -pipeinput pipe...\n");
    pclose(pipeinput_fh);
    pipeinput_fh = nullptr;
    return 0;
}
