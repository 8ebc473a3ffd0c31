/*
 * Turns the freshly parsed option variables into one consistent set before the server starts: it
 * rejects impossible combinations, lets some options switch others on or off, clamps numbers and
 * fills in defaults. State is shared through the global option variables and the argv_vnc word
 * list, which grows here as settings are turned into LibVNCServer arguments.
 * reconcile_options_early() handles the control panel and the port prompt, open_logfile() points
 * stderr at the log, and reconcile_options() runs the remaining steps in a fixed order, because
 * later steps read what earlier ones decided. print_settings() lists the resulting values from a
 * table of labels and getters. Unresolvable conflicts end the process with exit status 1.
 */
#include "reconcile.h"

#include <fcntl.h>
#include <rfb/rfb.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cleanup.h"
#include "cursor.h"
#include "gui.h"
#include "help.h"
#include "inet.h"
#include "keyboard.h"
#include "ncache_alloc.h"
#include "options.h"
#include "scan.h"
#include "screen.h"
#include "storepasswd.h"
#include "tamrel_defs.h"
#include "user.h"
#include "userinput.h"
#include "util.h"
#include "xrecord.h"

// Both are set while ncache is still negative, which means no explicit cache size was chosen. The
// advice flag stays 0 when an HTTP option or a subwindow rules the cache out.
int ncache_beta_tester = 0;
int ncache_advice = 0;
// Becomes 1 once -passwdfile has really put a -passwd pair into argv_vnc; no_password_given()
// relies on it rather than on the option merely being present.
int passwdfile_gave_passwd = 0;

namespace {

// Keeps the ownership rule for text options: the variable always holds its own heap copy or NULL.
// The old text is freed before the new one is copied, so value must not point into the string var
// currently holds.
void set_str(char *&var, const char *value) {
    free(var);
    var = value ? strdup(value) : nullptr;
}

bool begins(const char *s, const char *prefix) {
    return s && strncmp(s, prefix, strlen(prefix)) == 0;
}

// Overwrites an option word and the value after it in place. A loc of -1 means the option was not
// given, and the argc2 bound covers an option that is the last word.
void blank_argv2_pair(int loc) {
    if (!argv2 || loc < 0) return;
    for (int i = loc; i <= loc + 1 && i < argc2; i++) strzero(argv2[i]);
}

// Viewers limited to this machine, as -localhost does (rule 31 adds the
// library words later).
void force_localhost(const char *msg) {
    // The message is printed only if the user had not asked for -localhost already. A NULL msg
    // makes the change silent.
    if (!got_localhost && msg) rfbLog("%s", msg);
    got_localhost = 1;
    // Replaces any list given with -allow. The flag set above is what later makes
    // reconcile_derived_defaults() add the -listen words.
    set_str(allow_list, "127.0.0.1");
}

// -ultrafilexfer, the -rfbport prompt and the control panel refusals.
void reconcile_gui_and_port(void) {
    // A process that only sends a remote command or query is a client of another server, so it
    // starts no panel and forgets the panel mode as well.
    if (launch_gui && (remote_cmd || query_cmd)) {
        launch_gui = 0;
        set_str(gui_str, nullptr);
    }
    // apply_safer() clears this flag too, but it runs in the later stage, after the port prompt
    // below has already had its chance to open a window.
    if (more_safe) launch_gui = 0;

    // Finds "-rfbport prompt" among the library words, ignoring case in "prompt". If it occurs
    // more than once, the last position is kept.
    int prompt_pos = -1;
    for (int i = 1; i + 1 < argc_vnc; i++) {
        if (argv_vnc[i] && argv_vnc[i + 1] && !strcmp(argv_vnc[i], "-rfbport") &&
            !strcasecmp(argv_vnc[i + 1], "prompt")) {
            prompt_pos = i + 1;
        }
    }
    if (prompt_pos > 0) {
        // The prompt is added to a panel mode already given: "tray" becomes "tray,portprompt".
        // Without a mode it stands alone.
        std::string mode = gui_str ? std::string(gui_str) + ",portprompt" : "portprompt";
        // -1 serves as the marker for no answer. It has to be stored before do_gui(), since
        // finding it unchanged afterwards is how a cancelled prompt is recognised.
        got_rfbport_val = -1;
        do_gui(mode.data(), 0);
        if (got_rfbport_val == -1) {
            rfbLog("Port prompt indicated cancel.\n");
            clean_up_exit(1);
        }
        if (!inetd) rfbLog("Port prompt selected: %d\n", got_rfbport_val);
        // The slot holds a heap copy, so the word "prompt" is freed and replaced by the chosen
        // number before LibVNCServer reads the list.
        free(argv_vnc[prompt_pos]);
        argv_vnc[prompt_pos] = strdup(std::to_string(got_rfbport_val).c_str());
    }
    // Set with or without a prompt; when no port was given the variable holds "-1".
    set_env("TAMREL_GOT_RFBPORT_VAL", std::to_string(got_rfbport_val).c_str());

    // Three words follow, so a start of at most 1021 keeps the count within argc_vnc_max: 1021 + 3
    // = 1024. With a fuller list none of them is added, which avoids a half-complete option.
    if (got_ultrafilexfer && argc_vnc <= 1021) {
        argv_vnc_add("-rfbversion");
        argv_vnc_add("3.6");
        argv_vnc_add("-permitfiletransfer");
    }
}

// -rfbauth, -passwd, -viewpasswd and -passwdfile against each other; gives
// LibVNCServer a password for a -passwdfile.
void reconcile_passwords(void) {
    // -rfbauth already names a password source for the library, so a second source would be
    // ambiguous. The same holds for -passwdfile below.
    if (got_rfbauth && (got_passwd || got_viewpasswd || got_passwdfile)) {
        fprintf(stderr, "option -rfbauth is incompatible with:\n");
        fprintf(stderr, "            -passwd, -viewpasswd, and -passwdfile\n");
        exit(1);
    }
    if (got_passwdfile && (got_passwd || got_viewpasswd)) {
        fprintf(stderr, "option -passwdfile is incompatible with:\n");
        fprintf(stderr, "            -passwd and -viewpasswd\n");
        exit(1);
    }

    // LibVNCServer has its own copy of the -passwd words by now, so the pair in argv2 can be
    // erased.
    if (got_passwd) {
        blank_argv2_pair(pw_loc);
    } else if (got_passwdfile && passwdfile) {
        if (begins(passwdfile, "cmd:") || begins(passwdfile, "custom:")) {
            // Passwords are checked by a command; LibVNCServer only needs
            // some password so that it asks every viewer for one.
            std::string pw = throwaway_password();
            argv_vnc_add("-passwd");
            argv_vnc_add(pw.c_str());
            // argv_vnc_add() has made its own copy, so the local one can be wiped at once.
            strzero(pw.data());
            passwdfile_gave_passwd = 1;
        } else if (read_passwds(passwdfile) && passwd_list && passwd_list[0]) {
            // Only the first password read goes to the library. When the file yields none, nothing
            // is added and passwdfile_gave_passwd stays 0, so the missing-password check still
            // fires.
            argv_vnc_add("-passwd");
            argv_vnc_add(passwd_list[0]);
            passwdfile_gave_passwd = 1;
        }
    }
    if (got_viewpasswd) {
        blank_argv2_pair(vpw_loc);
        // A view-only password makes sense only beside a full-access one, so it is refused on its
        // own.
        if (!got_passwd) {
            rfbLog("-passwd must be supplied when using -viewpasswd\n");
            exit(1);
        }
    }
}

// Draws and discards a varying number of random blocks to advance the library's generator. If
// rfac() returns 0.5, the count is 10 + 25 = 35.
void random_warmup(void) {
    unsigned char scratch[64];
    int n = 10 + (int)floor(50.0 * rfac());
    for (int i = 0; i < n; i++) rfbRandomBytes(scratch);
}

// Overrides whatever the individual options chose, so -safer wins over -unsafe or -yesremote
// wherever they stood on the command line. -quiet suppresses only the report, not the changes.
void apply_safer(void) {
    if (!more_safe) return;
    if (!quiet) {
        rfbLog("-safer mode:\n");
        rfbLog("   vnc_connect=0\n");
        rfbLog("   accept_remote_cmds=0\n");
        rfbLog("   safe_remote_only=1\n");
        rfbLog("   launch_gui=0\n");
    }
    vnc_connect = 0;
    accept_remote_cmds = 0;
    safe_remote_only = 1;
    launch_gui = 0;
}

// Appends to a NULL-terminated array that may not exist yet; realloc() of NULL then allocates the
// first one.
void add_user2group(const std::string &entry) {
    int n = 0;
    while (user2group && user2group[n]) n++;
    // n + 2 makes room for the new entry and the terminator. The result goes into a separate
    // variable so that a failed allocation leaves the existing list intact and still reachable.
    char **list = (char **)realloc(user2group, (n + 2) * sizeof(char *));
    if (!list) return;
    list[n] = strdup(entry.c_str());
    list[n + 1] = nullptr;
    user2group = list;
}

// "user.group" items of -users name the group to switch to; the list keeps
// only the user names.
void split_users_groups(void) {
    // Without a dot no item names a group, and the list is left exactly as given.
    if (!users_list || !strchr(users_list, '.')) return;
    fprintf(stderr, "users_list: %s\n", users_list);
    std::string out;
    std::string all = users_list;
    size_t start = 0;
    // The test is <= so that an empty item after a trailing comma is kept: "bin.sys," becomes
    // "bin,".
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t dot = item.find('.');
        if (dot != std::string::npos) {
            // Any "name=" part and then a leading "+" are dropped from the group entry but stay in
            // the user list. For "guest=+ftp.web" the entry is "ftp.web" and the remaining item is
            // "guest=+ftp".
            std::string ug = item;
            size_t eq = ug.find('=');
            if (eq != std::string::npos) ug = ug.substr(eq + 1);
            if (!ug.empty() && ug[0] == '+') ug = ug.substr(1);
            add_user2group(ug);
            fprintf(stderr, "u2g: %s\n", ug.c_str());
            item = item.substr(0, dot);
        }
        if (start > 0) out += ",";
        out += item;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    fprintf(stderr, "users_list: %s\n", out.c_str());
    set_str(users_list, out.c_str());
}

void check_ssl_only_options(void) {
    // got_tls counts SSL-only options and is pushed far below zero by -nossl and -stunnel, hence
    // the <= 0 test. This runs before reconcile_unixpw() can switch SSL on by itself, so these
    // options need an explicit -ssl even together with -unixpw.
    if (got_tls <= 0 || use_openssl) return;
    rfbLog("SSL: Error: you did not supply the '-ssl ...' option even\n");
    rfbLog("SSL: though you supplied one of these related options:\n");
    rfbLog("SSL:   -sslonly, -sslverify, -sslCRL, -vencrypt, -anontls,\n");
    rfbLog("SSL:   -dhparams, -https, -http_ssl, or -httpsredir.\n");
    rfbLog("SSL: Restart with, for example, '-ssl SAVE' on the cmd line.\n");
    rfbLog("SSL: See the '-ssl' tamrel -help description for more info.\n");
    if (!getenv("TAMREL_FORCE_NO_OPENSSL")) exit(1);
}

// -unixpw sends passwords: it needs SSL, stunnel, ssh or a local channel.
void reconcile_unixpw(void) {
    if (!unixpw) return;
    // Dropping stunnel here also keeps -unixpw with -inetd from reaching the exit for inetd plus
    // stunnel in reconcile_threads_and_bounds().
    if (inetd) use_stunnel = 0;
    if (!use_openssl && !(use_stunnel && !inetd)) {
        // Three outcomes, in this order: the environment waives the requirement, an SSH session is
        // taken as the encrypted channel, or SSL is switched on. The first two limit viewers to
        // this machine unless UNIXPW_DISABLE_LOCALHOST is set.
        if (getenv("UNIXPW_DISABLE_SSL")) {
            rfbLog("Skipping -ssl/-stunnel requirement due to\n");
            rfbLog("UNIXPW_DISABLE_SSL setting.\n");
            if (!getenv("UNIXPW_DISABLE_LOCALHOST")) force_localhost("Forcing -localhost mode.\n");
        } else if (have_ssh_env()) {
            const char *s = getenv("SSH_CONNECTION");
            if (!s) s = getenv("SSH_CLIENT");
            // Fallback text for the message when have_ssh_env() reported a session but neither
            // variable is set.
            if (!s) s = "SSH_CONNECTION";
            fprintf(stderr, "\n");
            rfbLog("Skipping -ssl/-stunnel constraint in -unixpw mode,\n");
            rfbLog("assuming your SSH encryption is:\n");
            rfbLog("   %s\n", s);
            if (!getenv("UNIXPW_DISABLE_LOCALHOST")) {
                force_localhost("Setting -localhost in SSH + -unixpw mode.\n");
            }
            rfbLog("If you *actually* want SSL, restart with -ssl on the cmdline\n");
            if (!nopw) usleep(2000 * 1000);
        } else {
            rfbLog("set -ssl in -unixpw mode.\n");
            use_openssl = 1;
        }
        rfbLog("\n");
    }
    // Done before reconcile_threads_and_bounds(), so threads dropped here do not cause -xrandr to
    // be enabled there.
    if (use_threads && !getenv("UNIXPW_THREADS")) {
        if (!quiet) {
            rfbLog("disabling -threads under -unixpw\n");
            rfbLog("\n");
        }
        use_threads = 0;
    }
}

void reconcile_ssl(void) {
    // The far end of the tunnel connects from this machine, so only local connections need to be
    // accepted. Either environment variable turns this off.
    if (use_stunnel && !got_localhost && !getenv("STUNNEL_DISABLE_LOCALHOST") &&
        !getenv("UNIXPW_DISABLE_LOCALHOST")) {
        force_localhost(quiet ? nullptr : "Setting -localhost in -stunnel mode.\n");
    }
    // These checks come after reconcile_unixpw(), so SSL that it switched on counts as supplied.
    if (ssl_verify && !use_openssl && !use_stunnel) {
        rfbLog("-sslverify must be used with -ssl or -stunnel\n");
        exit(1);
    }
    // -1 means off while 0 asks for a free port, so 0 has to count as a request for HTTPS.
    if (https_port_num >= 0 && !use_openssl) {
        rfbLog("-https must be used with -ssl\n");
        exit(1);
    }
}

void reconcile_threads_and_bounds(void) {
    // This comes before the -nofb test below, so xrandr stays enabled even if threads are then
    // dropped.
    if (use_threads && !got_noxrandr) {
        xrandr = 1;
        if (!quiet) rfbLog("enabling -xrandr in -threads mode.\n");
    }
    if (use_threads && nofb && cursor_pos_updates) {
        if (!quiet) rfbLog("disabling -threads under -nofb -cursorpos\n");
        use_threads = 0;
    }
    // The result lies between 1 and tile_x.
    if (tile_fuzz < 1) tile_fuzz = 1;
    // The edge strips lie inside one tile.
    if (tile_fuzz > tile_x) tile_fuzz = tile_x;
    if (waitms < 0) waitms = 0;
    if (alpha_threshold < 0) alpha_threshold = 0;
    if (alpha_threshold > 256) alpha_threshold = 256;
    if (alpha_frac < 0.0) alpha_frac = 0.0;
    if (alpha_frac > 1.0) alpha_frac = 1.0;
    // Blending takes precedence: -alpharemove survives this step only together with -noalphablend,
    // because alpha_blend defaults to 1.
    if (alpha_blend) alpha_remove = 0;

    if (cmap8to24 && overlay) {
        if (!quiet) rfbLog("disabling -overlay in -8to24 mode.\n");
        overlay = 0;
    }
    if (tightfilexfer && view_only) {
        if (!quiet) rfbLog("setting -notightfilexfer in -viewonly mode.\n");
        tightfilexfer = 0;
    }
    // Under inetd the process serves the single connection it was started for: no sharing, no
    // second client and no move to the background.
    if (inetd) {
        shared = 0;
        connect_once = 1;
        bg = 0;
        if (use_stunnel) exit(1);
    }
    // Copied only at this point, once the checks that can end the process have passed.
    http_try_it = try_http;
    // Only a warning; both settings are kept as given.
    if (flip_byte_order && using_shm && !quiet) {
        rfbLog("warning: -flipbyte order only works with -noshm\n");
    }
}

void reconcile_derived_defaults(void) {
    // NULL means the option was not given, so the built-in mode is put in place before the scroll
    // and wireframe settings are used.
    if (!wireframe_copyrect) set_wirecopyrect_mode(nullptr);
    if (!scroll_copyrect) set_scrollcopyrect_mode(nullptr);
    if (screen_fixup_str) parse_fixscreen();
    initialize_scroll_matches();
    initialize_scroll_keys();
    initialize_scroll_term();
    initialize_max_keyrepeat();

    // The value is in milliseconds: 7 days x 86400 s x 1000. An explicit -rfbwait is left alone.
    if (use_threads && !got_rfbwait) rfbMaxClientWait = 604800000;

    if (nofb) {
        set_nofb_params(0);
        // Must precede the -deferupdate words added below, which carry the final value to the
        // library. With plain defaults, -nofb makes that 4 instead of 20.
        if (!got_defer) defer_update = defer_update_nofb;
        if (!got_pointer_mode) pointer_mode = 2;
    }

    // -1 means not given and becomes 0; any other negative size is made positive, so -10 ends as
    // 10. HTTP options force 0 and give no advice. From here on ncache is never negative until
    // ncache_startup() is called.
    if (ncache < 0) {
        ncache_beta_tester = 1;
        if (try_http || got_httpdir) {
            ncache = 0;
        } else {
            ncache = (ncache == -1) ? 0 : -ncache;
            ncache_advice = 1;
        }
    }
    // Overrides even an explicit -ncache, and comes before ncache_startup() so that the start-up
    // sees the final size.
    if (subwin) {
        ncache = 0;
        ncache_advice = 0;
    }
    ncache_startup();

    if (raw_fb_str) set_raw_fb_params(0);

    // If the user gave -deferupdate, the word is already in argv_vnc and must not be added a
    // second time.
    if (!got_deferupdate) {
        argv_vnc_add("-deferupdate");
        argv_vnc_add(std::to_string(defer_update).c_str());
    }

    // Without a log file the debug output goes to the terminal, so running in the background or
    // quietly would defeat it.
    if ((debug_pointer || debug_keyboard) && !logfile && (bg || quiet)) {
        rfbLog("disabling -bg/-q under -debug_pointer/-debug_keyboard\n");
        bg = 0;
        quiet = 0;
    }

    add_keysym(0);

    // Left until the end because the stunnel and -unixpw steps can set got_localhost as well. Both
    // address families are bound to the local host, and the allow list is reset to match.
    if (got_localhost) {
        set_str(listen_str, "localhost");
        argv_vnc_add("-listen");
        argv_vnc_add("localhost");
        argv_vnc_add("-listenv6");
        argv_vnc_add("localhost");
        set_str(allow_list, "127.0.0.1");
    }
}

std::string onoff_num(int v) { return std::to_string(v); }

std::string fmt_hex(unsigned long v) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%lx", v);
    return buf;
}

// Constructing a std::string from a NULL pointer is undefined, so unset text options are shown as
// "null".
std::string str_or_null(const char *s) { return s ? s : "null"; }

std::string fmt_double(double d, int prec) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", prec, d);
    return buf;
}

// One line of the listing. The value is a function rather than stored text, so it is worked out at
// the moment of printing.
struct SettingRow {
    const char *label;
    std::function<std::string()> value;
};

// These two strings are private to this listing, which shows them when no override is given.
// Editing them changes the printed text, not how the heuristics work.
const char *const wireframe_default_parms = "0xff,2,0,32+8+8+8,all,0.15+0.30+5.0+0.125";
const char *const scroll_default_parms = "0+64+32+32,0.02+0.10+0.9,0.03+0.06+0.5+0.1+5.0";

// The lambdas capture nothing and read the global variable when called, so a table built early
// still reports current values.
#define INT_ROW(label, var) {label, [] { return onoff_num(var); }}
#define STR_ROW(label, var) {label, [] { return str_or_null(var); }}
#define DBL_ROW(label, var, prec) {label, [] { return fmt_double(var, prec); }}

const std::vector<SettingRow> &settings_rows(void) {
    // Built on the first call and reused afterwards; rows print in the order they stand here.
    static const std::vector<SettingRow> rows = {
        STR_ROW("display", use_dpy),
        STR_ROW("authfile", auth_file),
        {"subwin", [] { return fmt_hex(subwin); }},
        INT_ROW("-sid mode", rootshift),
        STR_ROW("clip", clip_str),
        INT_ROW("flashcmap", flash_cmap),
        INT_ROW("shiftcmap", shift_cmap),
        INT_ROW("force_idx", force_indexed_color),
        INT_ROW("cmap8to24", cmap8to24),
        STR_ROW("8to24_opts", cmap8to24_str),
        INT_ROW("24to32", xform24to32),
        STR_ROW("visual", visual_str),
        INT_ROW("overlay", overlay),
        INT_ROW("ovl_cursor", overlay_cursor),
        {"scaling", [] {
             return std::to_string(scaling) + " " + fmt_double(scale_fac_x, 4) + " " +
                    fmt_double(scale_fac_y, 4);
         }},
        INT_ROW("viewonly", view_only),
        INT_ROW("shared", shared),
        INT_ROW("conn_once", connect_once),
        INT_ROW("timeout", first_conn_timeout),
        INT_ROW("ping", ping_interval),
        INT_ROW("inetd", inetd),
        INT_ROW("tightfilexfer", tightfilexfer),
        INT_ROW("http", try_http),
        STR_ROW("connect", client_connect),
        STR_ROW("connectfile", client_connect_file),
        INT_ROW("vnc_conn", vnc_connect),
        STR_ROW("allow", allow_list),
        STR_ROW("input", allowed_input_str),
        STR_ROW("passfile", passwdfile),
        INT_ROW("unixpw", unixpw),
        STR_ROW("unixpw_lst", unixpw_list),
        STR_ROW("ssl", openssl_pem),
        STR_ROW("ssldir", ssl_certs_dir),
        INT_ROW("ssltimeout", ssl_timeout_secs),
        STR_ROW("sslverify", ssl_verify),
        INT_ROW("stunnel", use_stunnel),
        STR_ROW("accept", accept_cmd),
        STR_ROW("accept", afteraccept_cmd),
        STR_ROW("gone", gone_cmd),
        STR_ROW("users", users_list),
        INT_ROW("using_shm", using_shm),
        INT_ROW("flipbytes", flip_byte_order),
        INT_ROW("onetile", single_copytile),
        STR_ROW("solid", solid_str),
        STR_ROW("blackout", blackout_str),
        INT_ROW("xinerama", xinerama),
        INT_ROW("xtrap", xtrap_input),
        INT_ROW("xrandr", xrandr),
        STR_ROW("xrandrmode", xrandr_mode),
        STR_ROW("padgeom", pad_geometry),
        STR_ROW("logfile", logfile),
        INT_ROW("logappend", logfile_append),
        STR_ROW("flag", flagfile),
        STR_ROW("rm_flag", rm_flagfile),
        {"rc_file", [] { return "\"" + str_or_null(rc_rcfile) + "\""; }},
        INT_ROW("norc", rc_norc),
        INT_ROW("dbg", crash_debug),
        INT_ROW("bg", bg),
        INT_ROW("mod_tweak", use_modifier_tweak),
        INT_ROW("isolevel3", use_iso_level3),
        INT_ROW("xkb", use_xkb_modtweak),
        STR_ROW("skipkeys", skip_keycodes),
        INT_ROW("sloppykeys", sloppy_keys),
        INT_ROW("skip_dups", skip_duplicate_key_events),
        INT_ROW("addkeysyms", add_keysyms),
        INT_ROW("xkbcompat", xkbcompat),
        INT_ROW("clearmods", clear_mods),
        STR_ROW("remap", remap_file),
        INT_ROW("norepeat", no_autorepeat),
        INT_ROW("norepeatcnt", no_repeat_countdown),
        INT_ROW("nofb", nofb),
        INT_ROW("watchbell", watch_bell),
        INT_ROW("watchsel", watch_selection),
        INT_ROW("watchprim", watch_primary),
        STR_ROW("seldir", sel_direction),
        INT_ROW("cursor", show_cursor),
        INT_ROW("multicurs", show_multiple_cursors),
        STR_ROW("curs_mode", multiple_cursors_mode),
        INT_ROW("arrow", alt_arrow),
        INT_ROW("xfixes", use_xfixes),
        INT_ROW("alphacut", alpha_threshold),
        DBL_ROW("alphafrac", alpha_frac, 2),
        INT_ROW("alpharemove", alpha_remove),
        INT_ROW("alphablend", alpha_blend),
        INT_ROW("cursorshape", cursor_shape_updates),
        INT_ROW("cursorpos", cursor_pos_updates),
        INT_ROW("xwarpptr", use_xwarppointer),
        INT_ROW("alwaysinj", always_inject),
        STR_ROW("buttonmap", pointer_remap),
        INT_ROW("dragging", show_dragging),
        INT_ROW("ncache", ncache),
        {"wireframe", [] { return std::string(wireframe_str ? wireframe_str : wireframe_default_parms); }},
        {"wirecopy", [] {
             // Shows the mode in effect, falling back to the default when none is set.
             return str_or_null(wireframe_copyrect ? wireframe_copyrect : wireframe_copyrect_default);
         }},
        {"scrollcopy", [] {
             return str_or_null(scroll_copyrect ? scroll_copyrect : scroll_copyrect_default);
         }},
        INT_ROW("scr_area", scrollcopyrect_min_area),
        {"scr_skip", [] { return str_or_null(scroll_skip_str ? scroll_skip_str : scroll_skip_str0); }},
        {"scr_inc", [] { return str_or_null(scroll_good_str ? scroll_good_str : scroll_good_str0); }},
        STR_ROW("scr_keys", scroll_key_list_str),
        {"scr_term", [] { return str_or_null(scroll_term_str ? scroll_term_str : scroll_term_str0); }},
        {"scr_keyrep", [] { return str_or_null(max_keyrepeat_str ? max_keyrepeat_str : max_keyrepeat_str0); }},
        {"scr_parms", [] { return std::string(scroll_copyrect_str ? scroll_copyrect_str : scroll_default_parms); }},
        STR_ROW("fixscreen", screen_fixup_str),
        INT_ROW("noxrecord", noxrecord),
        INT_ROW("grabbuster", grab_buster),
        INT_ROW("ptr_mode", pointer_mode),
        INT_ROW("inputskip", ui_skip),
        STR_ROW("speeds", speeds_str),
        STR_ROW("wmdt", wmdt_str),
        INT_ROW("debug_ptr", debug_pointer),
        INT_ROW("debug_key", debug_keyboard),
        INT_ROW("defer", defer_update),
        INT_ROW("waitms", waitms),
        DBL_ROW("wait_ui", wait_ui, 2),
        {"nowait_bog", [] { return onoff_num(!wait_bog); }},
        DBL_ROW("slow_fb", slow_fb, 2),
        DBL_ROW("xrefresh", xrefresh, 2),
        {"readtimeout", [] { return onoff_num(rfbMaxClientWait / 1000); }},
        INT_ROW("take_naps", take_naps),
        INT_ROW("sb", screen_blank),
        INT_ROW("fbpm", watch_fbpm),
        INT_ROW("dpms", watch_dpms),
        INT_ROW("xdamage", use_xdamage),
        INT_ROW("xd_area", xdamage_max_area),
        DBL_ROW("xd_mem", xdamage_memory, 3),
        INT_ROW("xcomposite", use_xcomposite),
        INT_ROW("multiptr", use_multipointer),
        STR_ROW("sigpipe", sigpipe),
        INT_ROW("threads", use_threads),
        DBL_ROW("fs_frac", fs_frac, 2),
        INT_ROW("gaps_fill", gaps_fill),
        INT_ROW("grow_fill", grow_fill),
        INT_ROW("tile_fuzz", tile_fuzz),
        INT_ROW("snapfb", use_snapfb),
        STR_ROW("rawfb", raw_fb_str),
        STR_ROW("pipeinput", pipeinput_str),
        INT_ROW("gui", launch_gui),
        STR_ROW("gui_mode", gui_str),
        {"noremote", [] { return onoff_num(!accept_remote_cmds); }},
        {"unsafe", [] { return onoff_num(!safe_remote_only); }},
        INT_ROW("privremote", priv_remote),
        INT_ROW("safer", more_safe),
        INT_ROW("nocmds", no_external_cmds),
        INT_ROW("deny_all", deny_all),
        {"pid", [] { return onoff_num((int)getpid()); }},
    };
    return rows;
}

#undef INT_ROW
#undef STR_ROW
#undef DBL_ROW

}  // namespace

// Appends a heap copy of word to the library's argument list, with NULL stored as an empty word.
// Slot 0 is reserved for the program name, so an empty list starts at 1.
void argv_vnc_add(const char *word) {
    if (argc_vnc < 1) argc_vnc = 1;
    // A full list silently drops the word. The last usable slot is 2046, because 2047 must stay
    // free for the terminating NULL.
    if (argc_vnc >= argv_vnc_slots - 1) return;
    argv_vnc[argc_vnc++] = strdup(word ? word : "");
    argv_vnc[argc_vnc] = nullptr;
}

// Returns 16 digits. The caller has to wipe the returned string once it has been copied.
std::string throwaway_password(void) {
    // Digits only, from the kernel's random source; bytes of 250 and above
    // are dropped so that every digit is equally likely.
    std::string pw;
    unsigned char buf[64];
    while (pw.size() < 16) {
        ssize_t n = getrandom(buf, sizeof buf, 0);
        // An interrupted call is simply repeated. Any other failure falls back to /dev/urandom,
        // and if that gives nothing either the process ends rather than use a predictable
        // password.
        if (n < 0) {
            if (errno == EINTR) continue;
            int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
            if (fd >= 0) close(fd);
            if (n <= 0) {
                rfbLog("no random source for a throw-away password.\n");
                exit(1);
            }
        }
        for (ssize_t i = 0; i < n && pw.size() < 16; i++) {
            // 250 is 25 x 10, so each digit comes from exactly 25 byte values: 137 gives '7'.
            // Keeping 250 to 255 would favour 0 to 5. When too many bytes are dropped, the outer
            // loop draws another block.
            if (buf[i] < 250) pw += (char)('0' + buf[i] % 10);
        }
    }
    memset(buf, 0, sizeof buf);
    return pw;
}

// Replaces every %VNCDISPLAY with host:port and every %HOME with the home directory; a NULL host
// or home skips that pattern. With host "box" and port 5901, "x-%VNCDISPLAY.log" becomes
// "x-box:5901.log". Both flags are reset on each call, so they describe that call alone.
std::string expand_logfile_name(const std::string &name, const char *host, int port,
                                const char *home, bool *changed_display, bool *changed_home) {
    auto replace_all = [](std::string s, const std::string &from, const std::string &to, bool *changed) {
        size_t pos = 0;
        *changed = false;
        while ((pos = s.find(from, pos)) != std::string::npos) {
            s.replace(pos, from.size(), to);
            // Moves past the inserted text, so a replacement that itself contains the pattern is
            // not expanded again without end.
            pos += to.size();
            *changed = true;
        }
        return s;
    };
    std::string out = name;
    *changed_display = *changed_home = false;
    if (host) out = replace_all(out, "%VNCDISPLAY", std::string(host) + ":" + std::to_string(port), changed_display);
    if (home) out = replace_all(out, "%HOME", home, changed_home);
    return out;
}

// Has to run before open_logfile() if a port chosen at the prompt is to appear in the log file's
// name.
void reconcile_options_early(void) {
    reconcile_gui_and_port();
}

// Expands the name, opens the file and makes it the process's stderr. Failure to open it is fatal,
// and without -logfile nothing happens.
void open_logfile(void) {
    if (!logfile) return;
    bool want_log = !quiet && !inetd;
    if (strstr(logfile, "%VNCDISPLAY") || strstr(logfile, "%HOME")) {
        // An explicit port wins, then -autoport; if the result is below 1, the usual VNC port 5900
        // is used for the name.
        int port = got_rfbport_val >= 0 ? got_rfbport_val : auto_port;
        if (port < 1) port = 5900;
        char *host = this_host();
        char *home = get_home_dir();
        bool cd = false, ch = false;
        // One kind at a time, each reported as it is done.
        std::string name = expand_logfile_name(logfile, host ? host : "", port, nullptr, &cd, &ch);
        if (want_log && cd) rfbLog("Expanded logfile to '%s'\n", name.c_str());
        name = expand_logfile_name(name, nullptr, port, home ? home : "", &cd, &ch);
        if (want_log && ch) rfbLog("Expanded logfile to '%s'\n", name.c_str());
        free(host);
        free(home);
        set_str(logfile, name.c_str());
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (logfile_append ? O_APPEND : O_TRUNC);
    int fd = open(logfile, flags, 0666);
    if (fd < 0) {
        fprintf(stderr, "error opening logfile: %s\n", logfile);
        perror("open");
        exit(1);
    }
    // Everything written to stderr goes to the file from here on. The copy made by dup2() lacks
    // the close-on-exec flag, so child commands log there too.
    if (dup2(fd, 2) < 0) {
        fprintf(stderr, "dup2 failed\n");
        perror("dup2");
        exit(1);
    }
    // If stderr was closed at start-up, open() may have returned 2 or lower; closing that would
    // shut a standard stream, possibly the log itself.
    if (fd > 2) close(fd);
}

void reconcile_options(void) {
    apply_usepw();
    reconcile_passwords();
    random_warmup();
    // Needs the result of reconcile_passwords(), which decides whether a password file counts. It
    // also comes before the steps that may force -localhost, so the warning sees only the user's
    // own choice.
    if (no_password_given()) nopassword_warning_msg(got_localhost);
    apply_safer();
    split_users_groups();
    check_ssl_only_options();
    // Must precede reconcile_ssl(), because it may switch SSL on or stunnel off, and the
    // requirements there are tested against the outcome.
    reconcile_unixpw();
    reconcile_ssl();
    reconcile_threads_and_bounds();
    reconcile_derived_defaults();
}

// Returns 1 only when nothing excuses a missing password: no password source, no other check on
// viewers, no remote-control client role and no -nopw. A -passwdfile that produced no password
// does not count.
int no_password_given(void) {
    if (got_passwd || got_rfbauth || passwdfile_gave_passwd) return 0;
    if (remote_cmd || query_cmd || got_gui_pw) return 0;
    if (unixpw || ssl_verify || inetd || tsd_str || nopw) return 0;
    return 1;
}

void print_settings(void) {
    fprintf(stderr, "Settings:\n");
    for (const SettingRow &row : settings_rows()) {
        std::string line = std::string(" ") + row.label + ": ";
        // Values line up at column 15. A longer label such as "tightfilexfer", 16 characters with
        // its space and colon, is printed unpadded rather than cut.
        if (line.size() < 15) line.resize(15, ' ');
        fprintf(stderr, "%s%s\n", line.c_str(), row.value().c_str());
    }
}
