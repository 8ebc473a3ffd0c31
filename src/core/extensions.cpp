/*
 * Asks the X server behind dpy which extensions it offers and brings the program's global option
 * flags into line with the answers. probe_x_extensions runs the probes in turn: a probe queries
 * under the X lock, records the result in a present flag and, where the extension is missing,
 * usually switches off the option that depends on it. Order matters, because later steps read
 * earlier results: the cursor mode depends on the XFIXES probe and the scroll notice on the RECORD
 * probe. Missing XShm is the one result that can end the program. The file transfer set-up at the
 * end is separate and touches the VNC library, not the display.
 */
#include "extensions.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <rfb/rfb.h>
#ifdef TAMREL_ALT
#include <X11/extensions/Xcomposite.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cursor.h"
#include "keyboard.h"
#include "options.h"
#include "pm.h"
#include "tamrel_defs.h"
#include "xkb_bell.h"
#include "xrecord.h"
#include "xwrappers.h"

// Holds single_copytile as limit_shm_usage leaves it, so a forced switch to 1 counts as the
// original value too.
int single_copytile_orig = 0;

namespace {

// The notices are for an interactive start on a real display.
bool chatty(void) { return !quiet && !raw_fb_str; }

// Stops at the null pointer, so a table passed here must end with nullptr. The lines go through
// "%s", so a percent sign in a notice is printed as it stands.
void log_lines(const char *const *lines) {
    for (; *lines; lines++) rfbLog("%s", *lines);
}

// The common ending of the wireframe, scroll and ncache notices. It does not test chatty() itself;
// the callers have done so.
void repaint_hint(void) {
    static const char *const lines[] = {
        "  You can press 3 Alt_L's (Left \"Alt\" key) in a row to \n",
        "  repaint the screen, also see the -fixscreen option for\n",
        "  periodic repaints.\n",
        nullptr,
    };
    log_lines(lines);
    // A scale_str containing "nocr" suppresses the extra warning; a null scale_str means no
    // scaling was asked for.
    if (scale_str && !strstr(scale_str, "nocr")) {
        rfbLog("  Note: '-scale' is on and this can cause more problems.\n");
    }
}

// Asks for an extension whose query reports its event and error bases;
// the event base is 0 when the extension is missing.
bool query_extension(Bool (*query)(Display *, int *, int *), int *event_base) {
    int ev = 0, er = 0;
    // The lock spans the query alone. Callers log and change options after it is released.
    X_LOCK;
    Bool have = query(dpy, &ev, &er);
    X_UNLOCK;
    *event_base = have ? ev : 0;
    return have;
}

void probe_xfixes(void) {
    xfixes_present = query_extension(XFixesQueryExtension, &xfixes_base_event_type);
    if (!xfixes_present) {
        if (chatty()) rfbLog("Disabling XFIXES mode: display does not support it.\n");
        use_xfixes = 0;
    }
    // Applies even where XFIXES is present: xfixes_present keeps the true answer while use_xfixes
    // goes to 0, so code must test both, as choose_cursor_mode does.
    if (use_multipointer) {
        use_xfixes = 0;
        rfbLog("Disabled XFIXES while using multiple pointer support.\n");
        cursor_shape_updates = 0;
        rfbLog("Drawing cursors into framebuffer while using multiple pointer support.\n");
    }
}

void probe_xdamage(void) {
    xdamage_present = query_extension(XDamageQueryExtension, &xdamage_base_event_type);
    if (!xdamage_present) {
        if (chatty()) rfbLog("Disabling X DAMAGE mode: display does not support it.\n");
        use_xdamage = 0;
        return;
    }
    // From here on the extension exists; the notice is still skipped when the user has turned its
    // use off.
    if (use_xdamage && chatty()) {
        static const char *const lines[] = {
            "X DAMAGE available on display, using it for polling hints.\n",
            "  To disable this behavior use: '-noxdamage'\n",
            "\n",
            "  Most compositing window managers like 'compiz' or 'beryl'\n",
            "  cause X DAMAGE to fail, and so you may not see any screen\n",
            "  updates via VNC.  Either disable 'compiz' (recommended) or\n",
            "  supply the tamrel '-noxdamage' command line option.\n",
            nullptr,
        };
        log_lines(lines);
    }
}

void probe_xcomposite(void) {
#ifdef TAMREL_ALT
    int major = 0, minor = 2;
    X_LOCK;
    Status ok = XCompositeQueryVersion(dpy, &major, &minor);
    X_UNLOCK;
    // Version 0.2 is the lowest accepted: 0.1 is refused, 0.2 and 0.4 pass on the minor number,
    // and 1.0 passes on the major number alone.
    if (ok && (major > 0 || minor >= 2)) {
        xcomposite_present = 1;
    } else {
        xcomposite_present = 0;
        if (chatty()) rfbLog("Disabling X COMPOSITE mode: display does not support required version.\n");
        use_xcomposite = 0;
    }
    if (xcomposite_present && use_xcomposite && chatty()) {
        rfbLog("X COMPOSITE available on display, using it for window polling.\n");
        rfbLog("  To disable this behavior use: '-noxcomposite'\n");
    }
#else
    // Window reads through COMPOSITE pixmaps are not built into this program.
    xcomposite_present = 0;
    // Drops a request for the mode, so that later tests of use_xcomposite find it off in this
    // build.
    use_xcomposite = 0;
#endif
}

void wireframe_notice(void) {
    if (!wireframe || !chatty()) return;
    static const char *const lines[] = {
        "\n",
        "Wireframing: -wireframe mode is in effect for window moves.\n",
        "  If this yields undesired behavior (poor response, painting\n",
        "  errors, etc) it may be disabled:\n",
        "   - use '-nowf' to disable wireframing completely.\n",
        "   - use '-nowcr' to disable the Copy Rectangle after the\n",
        "     moved window is released in the new position.\n",
        "  Also see the -help entry for tuning parameters.\n",
        nullptr,
    };
    log_lines(lines);
    repaint_hint();
}

// Frees the old string before copying the new one, so multiple_cursors_mode must be null or come
// from malloc, and mode must not point into the old string.
void set_cursor_mode(const char *mode) {
    free(multiple_cursors_mode);
    multiple_cursors_mode = strdup(mode);
}

// Must run after probe_xfixes, whose results it reads. Only the mode "default" is upgraded to
// "most", and only with show_cursor on; a mode the user named, such as "arrow", is kept.
void choose_cursor_mode(void) {
    if (!multiple_cursors_mode) set_cursor_mode("default");
    bool xfixes_ok = xfixes_present && use_xfixes;
    if (show_cursor && !strcmp(multiple_cursors_mode, "default") && xfixes_ok) {
        set_cursor_mode("most");
        if (chatty()) {
            static const char *const lines[] = {
                "\n",
                "XFIXES available on display, resetting cursor mode\n",
                "  to: '-cursor most'.\n",
                "  to disable this behavior use: '-cursor arrow'\n",
                "  or '-noxfixes'.\n",
                nullptr,
            };
            log_lines(lines);
        }
    }
    // Tested separately from the upgrade above, so a "most" that was set beforehand also gets
    // here. Only an overlay_cursor of exactly 1 is cleared; other values stay.
    if (!strcmp(multiple_cursors_mode, "most") && xfixes_ok && overlay_cursor == 1) {
        if (chatty()) rfbLog("using XFIXES for cursor drawing.\n");
        overlay_cursor = 0;
    }
}

void probe_xtest_and_xtrap(void) {
    int ev = 0, er = 0, major = 0, minor = 0;
    X_LOCK;
    Bool have = XTestQueryExtension_wr(dpy, &ev, &er, &major, &minor);
    X_UNLOCK;
    if (!have) {
        if (chatty()) {
            static const char *const lines[] = {
                "\n",
                "WARNING: XTEST extension not available (either missing from\n",
                "  display or client library libXtst missing at build time).\n",
                "  MOST user input (pointer and keyboard) will be DISCARDED.\n",
                "  If display does have XTEST, be sure to build tamrel with\n",
                "  a working libXtst build environment (e.g. libxtst-dev,\n",
                "  or other packages).\n",
                "No XTEST extension, switching to -xwarppointer mode for\n",
                "  pointer motion input.\n",
                nullptr,
            };
            log_lines(lines);
        }
        xtest_present = 0;
        // Without XTEST, pointer motion falls back to warping the pointer, which needs no
        // extension.
        use_xwarppointer = 1;
    } else {
        // The event base is kept from version 2.3 on: 2.2 gives 0, while 2.3 and 3.0 give ev.
        xtest_present = 1;
        // Only newer XTEST versions report events of their own.
        xtest_base_event_type = (major > 2 || (major == 2 && minor > 2)) ? ev : 0;
    }

    int tev = 0, ter = 0, op = 0;
    X_LOCK;
    // Only success is written: on failure xtrap_present and its event base keep the values they
    // had.
    if (XETrapQueryExtension_wr(dpy, &tev, &ter, &op)) {
        xtrap_present = 1;
        xtrap_base_event_type = tev;
    }
    // Called with the X lock held, as in reopen_display, and after the XTEST and XTRAP queries.
    disable_grabserver(dpy, 0);
    X_UNLOCK;
}

void probe_xrecord(void) {
    int major = 0, minor = 0;
    X_LOCK;
    Bool have = XRecordQueryVersion_wr(dpy, &major, &minor);
    X_UNLOCK;
    if (!have) {
        xrecord_present = 0;
        if (!quiet) {
            static const char *const lines[] = {
                "\n",
                "The RECORD X extension was not found on the display.\n",
                "If your system has disabled it by default, you can\n",
                "enable it to get a nice tamrel performance speedup\n",
                "for scrolling by putting this into the \"Module\" section\n",
                "of /etc/X11/xorg.conf or /etc/X11/XF86Config:\n",
                "\n",
                "  Section \"Module\"\n",
                "  ...\n",
                "      Load    \"record\"\n",
                "  ...\n",
                "  EndSection\n",
                "\n",
                nullptr,
            };
            log_lines(lines);
        }
    } else {
        xrecord_present = 1;
    }
    // Runs whether or not RECORD was found, and after xrecord_present has been settled.
    initialize_xrecord();
}

void probe_xinput2(void) {
    int major = 2, minor = 0;
    X_LOCK;
    bool have = XInputQueryVersion_wr(dpy, &major, &minor) != 0;
    // An XInput2 request, so it is sent only once the version query has succeeded. The None window
    // stands for this client itself, whose client pointer becomes device 2.
    if (have) XISetClientPointer(dpy, None, 2);
    X_UNLOCK;
    if (have) {
        xinput2_present = 1;
        return;
    }
    xinput2_present = 0;
    if (!quiet) {
        rfbLog("\n");
        rfbLog("XInput2 support was not found on this display.\n");
        rfbLog("Multi pointer support will not be available.\n");
        rfbLog("\n");
    }
    // Besides turning the feature off, this keeps the exit clean-up from calling removeAllMDs,
    // which it does only while use_multipointer is set.
    use_multipointer = 0;
}

void scroll_notice(void) {
    // A null scroll_copyrect counts as "always". The test below is a substring match, so "never"
    // anywhere in the mode silences the notice.
    const char *mode = scroll_copyrect ? scroll_copyrect : "always";
    if (!xrecord_present || strstr(mode, "never") || !chatty()) return;
    static const char *const lines[] = {
        "\n",
        "Scroll Detection: -scrollcopyrect mode is in effect to\n",
        "  use RECORD extension to try to detect scrolling windows\n",
        "  (induced by either user keystroke or mouse input).\n",
        "  If this yields undesired behavior (poor response, painting\n",
        "  errors, etc) it may be disabled via: '-noscr'\n",
        "  Also see the -help entry for tuning parameters.\n",
        nullptr,
    };
    log_lines(lines);
    repaint_hint();
}

void ncache_notice(void) {
    if (!ncache) return;
    if (chatty()) {
        static const char *const lines[] = {
            "\n",
            "Client Side Caching: -ncache mode is in effect to provide\n",
            "  client-side pixel data caching.  This speeds up\n",
            "  iconifying/deiconifying windows, moving and raising\n",
            "  windows, and reposting menus.  In the simple CopyRect\n",
            "  encoding scheme used (no compression) a huge amount\n",
            "  of extra memory (20-100MB) is used on both the server and\n",
            "  client sides.  This mode works with any VNC viewer.\n",
            "  However, in most you can actually see the cached pixel\n",
            "  data by scrolling down, so you need to re-adjust its size.\n",
            "  If this mode yields undesired behavior it may be\n",
            "  disabled via: '-ncache 0'\n",
            nullptr,
        };
        log_lines(lines);
        repaint_hint();
    }
    // Outside the chatty() test: the variable takes effect in a quiet start too, but only while
    // ncache is nonzero.
    if (getenv("NCACHE_DEBUG")) ncdb = 1;
}

void limit_shm_usage(void) {
    if (using_shm && !single_copytile && !getenv("TAMREL_NO_LIMIT_SHM")) {
        // Matches the three-character releases 5.2 to 5.8. "5.9" fails the digit range, and "5.10"
        // fails the length test, so neither is limited.
        bool old_sunos = !strcmp(UT.sysname, "SunOS") && strlen(UT.release) == 3 &&
                         !strncmp(UT.release, "5.", 2) && UT.release[2] >= '2' && UT.release[2] <= '8';
        if (old_sunos || !strcmp(UT.sysname, "Darwin")) {
            single_copytile = 1;
            if (!quiet) {
                fprintf(stderr, "reducing shm usage on %s %s (adding -onetile)\n", UT.sysname, UT.release);
            }
        }
    }
    // Recorded on every path, also when no limit applied or TAMREL_NO_LIMIT_SHM prevented it.
    single_copytile_orig = single_copytile;
}

void probe_xshm(void) {
    int op = 0, ev = 0, er = 0;
    X_LOCK;
    Bool have = XShmQueryExtension_wr(dpy);
    // Xerror compares a failed request's major opcode with this one to recognise a refused shared
    // memory attach and print its advice. It takes only values above 0 as valid, so a failed
    // lookup must not store one.
    if (have && XQueryExtension(dpy, "MIT-SHM", &op, &ev, &er)) xshm_opcode = op;
    X_UNLOCK;
    if (have) {
        xshm_present = 1;
        return;
    }
    xshm_present = 0;
    // Missing XShm is fatal only when shared memory is in use; with -noshm the start goes on after
    // a short note.
    if (using_shm) {
        if (chatty()) {
            static const char *const lines[] = {
                "\n",
                "warning: XShm extension is not available.\n",
                "For best performance the X Display should be local. (i.e.\n",
                "the tamrel and X server processes should be running on\n",
                "the same machine.)\n",
                "Restart with -noshm to override this.\n",
                nullptr,
            };
            log_lines(lines);
        }
        exit(1);
    }
    if (chatty()) rfbLog("info: display does not support XShm.\n");
}

// initialize_xkb comes first because both branches below rely on xkb_present. The first withdraws
// a modtweak that cannot work; the second may switch to it, unless got_noxkb is set or modifier
// tweaking is off altogether.
void keyboard_and_bell(void) {
    initialize_xkb();
    initialize_watch_bell();
    if (!xkb_present && use_xkb_modtweak) {
        if (chatty()) rfbLog("warning: disabling xkb modtweak. XKEYBOARD ext. not present.\n");
        use_xkb_modtweak = 0;
    } else if (xkb_present && !use_xkb_modtweak && !got_noxkb && use_modifier_tweak) {
        switch_to_xkb_if_better();
    }
}

void probe_xrandr(void) {
    xrandr_present = query_extension(XRRQueryExtension, &xrandr_base_event_type);
    if (xrandr_present) return;
    if (xrandr && chatty()) rfbLog("Disabling -xrandr mode: display does not support X RANDR.\n");
    // Both are cleared, so neither the firm request nor the tentative one outlives a missing
    // extension; the message appears only for the first.
    xrandr = 0;
    xrandr_maybe = 0;
}

}  // namespace

void probe_x_extensions(void) {
    // With no display, all the flags keep the values they came in with.
    if (!dpy) return;
    probe_xfixes();
    probe_xdamage();
    probe_xcomposite();
    wireframe_notice();
    overlay_present = 0;  // no overlay visuals on this platform
    // Done before choose_cursor_mode: an overlay request leaves overlay_cursor at 0, so the XFIXES
    // step there finds nothing to clear.
    if (overlay) {
        overlay = 0;
        overlay_cursor = 0;
    }
    choose_cursor_mode();
    initialize_cursors_mode();
    probe_xtest_and_xtrap();
    probe_xrecord();
    probe_xinput2();
    scroll_notice();
    ncache_notice();
    limit_shm_usage();
    probe_xshm();
    keyboard_and_bell();
    probe_xrandr();
    check_pm();
    if (chatty()) {
        rfbLog("--------------------------------------------------------\n");
        rfbLog("\n");
    }
}

// Brings the VNC library into line with the current tightfilexfer, registering or unregistering
// the extension. Without TAMREL_ALT it does nothing, whatever the option says.
void setup_tightfilexfer(void) {
#ifdef TAMREL_ALT
    if (tightfilexfer) {
        rfbLog("rfbRegisterTightVNCFileTransferExtension: 6\n");
        rfbRegisterTightVNCFileTransferExtension();
    } else {
        rfbUnregisterTightVNCFileTransferExtension();
    }
#endif
}
