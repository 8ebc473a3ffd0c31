#ifndef TAMREL_CORE_OPTIONS_H
#define TAMREL_CORE_OPTIONS_H
// The option variables of the whole program, and the command-line /
// run-control parser that fills them.
//
// Conventions for the option variables:
//   - int    for flags, levels, counts and ports;
//   - double for times (seconds) and fractions;
//   - char * for text values.  NULL means "none" / unset.  A non-NULL value
//     is always a heap copy (strdup) owned by the variable: free() the old
//     value before storing a new strdup'ed one, never store a literal.  This
//     holds for the built-in defaults too, so the parser, remote control and
//     reset_options_for_tests() can replace any of them uniformly.
//   - subwin holds an X window id (Window is an unsigned long XID).
//
// Each variable is listed once below, with its default, in one of three
// lists (int, double, text).  The lists expand into the extern declarations
// here, the definitions in options.cpp and the default reset loop.

#include <cstddef>

// clang-format off
#define TAMREL_INT_OPTION_VARS(X) \
    /* run-control file and merged vector */ \
    X(rc_rcfile_default, 0)        /* 1 when ~/.tamrelrc was read */ \
    X(rc_norc, 0)                  /* -norc or -QD: no file read */ \
    X(got_norc, 0)                 /* -norc itself */ \
    /* start-up decisions carried from the parse to later steps */ \
    X(got_inetd, 0)                /* "-inetd" among the raw arguments */ \
    X(inetd, 0)                    /* -inetd */ \
    X(quiet, 0)                    /* -quiet, -q */ \
    X(verbose, 0)                  /* -verbose, -v */ \
    X(bg, 0)                       /* -bg, -background (main's flag) */ \
    X(opts_bg, 0)                  /* -bg as read by other subsystems */ \
    X(got_passwd, 0)               /* -passwd among the library words */ \
    X(pw_loc, -1)                  /* its position in argv2 */ \
    X(got_viewpasswd, 0)           /* -viewpasswd */ \
    X(vpw_loc, -1)                 /* its position in argv2 */ \
    X(got_passwdfile, 0)           /* -passwdfile */ \
    X(got_rfbauth, 0)              /* -rfbauth (library word) */ \
    X(got_rfbwait, 0)              /* -rfbwait (library word) */ \
    X(got_readtimeout, 0)          /* -readtimeout, or readtimeout: by remote control */ \
    X(got_deferupdate, 0)          /* -deferupdate (library word) */ \
    X(got_nevershared, 0)          /* -nevershared (library word) */ \
    X(got_alwaysshared, 0)         /* -alwaysshared (library word) */ \
    X(got_desktop, 0)              /* -desktop was given */ \
    X(got_rfbport, 0)              /* -rfbport */ \
    X(got_rfbport_val, -1)         /* its value */ \
    X(got_rfbport_pos, -1)         /* position of its value in argv_vnc */ \
    X(got_httpdir, 0)              /* -httpdir */ \
    X(got_ultrafilexfer, 0)        /* -ultrafilexfer */ \
    X(got_localhost, 0)            /* -localhost */ \
    X(got_tls, 0)                  /* count of SSL-only options (-1000 after -nossl, -stunnel) */ \
    X(got_noxrandr, 0)             /* -noxrandr */ \
    X(got_findauth, 0)             /* -findauth */ \
    X(got_waitms, 0)               /* -wait */ \
    X(nopw, 0)                     /* -nopw (also -rand) */ \
    X(usepw, 0)                    /* -usepw */ \
    X(orig_use_xdamage, 0)         /* use_xdamage as parsed */ \
    X(try_http, 0)                 /* -http, -http_ssl, -https */ \
    X(http_try_it, 0)              /* derived from try_http after the checks */ \
    X(http_oneport_msg, 0)         /* -http_oneport */ \
    /* remote-control client */ \
    X(remote_sync, 0)              /* -sync / -nosync */ \
    X(query_retries, 0)            /* -query_retries N */ \
    X(query_default, 0)            /* -QD */ \
    X(accept_remote_cmds, 1)       /* -noremote / -yesremote */ \
    X(safe_remote_only, 1)         /* -unsafe clears it */ \
    X(more_safe, 0)                /* -safer */ \
    X(priv_remote, 0)              /* -privremote */ \
    /* control panel */ \
    X(launch_gui, 0)               /* -gui */ \
    X(got_gui_pw, 0)               /* -gui mode containing "setp" */ \
    /* shutdown, signals, pumps */ \
    X(crash_debug, 0)              /* -dbg / -nodbg */ \
    X(logfile_append, 0)           /* -logappend, -oa */ \
    X(all_input, 0)                /* -allinput / -noallinput */ \
    X(handle_events_eagerly, 0)    /* -input_eagerly / -noinput_eagerly */ \
    X(use_threads, 0)              /* -threads / -nothreads */ \
    /* macOS console back end (stored only) */ \
    X(macosx_nodimming, 0)         /* -macnodim */ \
    X(macosx_nosleep, 0)           /* -macnosleep */ \
    X(macosx_noscreensaver, 0)     /* -macnosaver */ \
    X(macosx_wait_for_switch, 1)   /* -macnowait */ \
    X(macosx_mouse_wheel_speed, 5) /* -macwheel n */ \
    X(macosx_swap23, 1)            /* -macnoswap */ \
    X(macosx_resize, 1)            /* -macnoresize */ \
    X(macosx_icon_anim_time, 450)  /* -maciconanim n */ \
    X(macosx_ncache_macmenu, 0)    /* -macmenu */ \
    X(macosx_us_kbd, 0)            /* -macuskbd */ \
    X(macosx_no_opengl, 0)         /* -macnoopengl */ \
    X(macosx_no_rawfb, 0)          /* -macnorawfb */ \
    /* main loop */ \
    X(waitms, 20)                  /* -wait ms */ \
    X(wait_bog, 1)                 /* -nowait_bog */ \
    X(defer_update, 20)            /* -defer ms, -deferupdate ms */ \
    X(got_defer, 0)                /* -defer or -deferupdate */ \
    X(defer_update_nofb, 4)        /* defer_update under -nofb */ \
    X(set_defer, 1)                /* -setdefer n */ \
    X(extra_fbur, 1)               /* -extra_fbur n */ \
    X(show_dragging, 1)            /* -nodragging */ \
    X(freeze_when_obscured, 0)     /* -freeze_when_obscured */ \
    X(first_conn_timeout, 0)       /* -timeout n */ \
    /* RFB screen */ \
    X(auto_port, 0)                /* -autoport n */ \
    X(display_N, 0)                /* -N */ \
    X(shared, 0)                   /* -shared / -noshared */ \
    X(avahi, 0)                    /* -avahi, -mdns, -zeroconf */ \
    X(flash_cmap, 0)               /* -flashcmap */ \
    X(shift_cmap, 0)               /* -shiftcmap n */ \
    X(force_indexed_color, 0)      /* -notruecolor */ \
    /* X display framebuffer */ \
    X(rootshift, 0)                /* -sid */ \
    X(subwin_wait_mapped, 0)       /* -waitmapped */ \
    X(overlay, 0)                  /* -overlay */ \
    X(overlay_cursor, 1)           /* -overlay_nocursor / -overlay_yescursor */ \
    X(xform24to32, 0)              /* -24to32 */ \
    X(using_shm, 1)                /* -noshm */ \
    X(use_xcomposite, 1)           /* -xcomposite / -noxcomposite */ \
    X(use_snapfb, 0)               /* -snapfb */ \
    /* tile scan, polling, naps */ \
    X(gaps_fill, 4)                /* -gaps n */ \
    X(grow_fill, 3)                /* -grow n */ \
    X(tile_fuzz, 2)                /* -fuzz n */ \
    X(debug_tiles, 0)              /* -debug_tiles, -dbt (level) */ \
    X(single_copytile, 0)          /* -onetile */ \
    X(take_naps, 1)                /* -nap / -nonap */ \
    X(screen_blank, 60)            /* -sb secs */ \
    X(ping_interval, 0)            /* -ping secs */ \
    /* X call wrappers */ \
    X(xtrap_input, 0)              /* -xtrap */ \
    X(ungrab_both, 0)              /* -ungrabboth */ \
    /* XDAMAGE, Xinerama, XRANDR */ \
    X(use_xdamage, 1)              /* -xdamage (adds one) / -noxdamage */ \
    X(xdamage_max_area, 20000)     /* -xd_area A */ \
    X(debug_xdamage, 0)            /* -debug_xdamage (level) */ \
    X(xinerama, 1)                 /* -xinerama / -noxinerama */ \
    X(xrandr, 0)                   /* -xrandr / -noxrandr */ \
    X(xrandr_maybe, 1)             /* -noxrandr clears it */ \
    /* raw framebuffers, 8-to-24, solid background */ \
    X(nofb, 0)                     /* -nofb */ \
    X(flip_byte_order, 0)          /* -flipbyteorder */ \
    X(got_noviewonly, 0)           /* -noviewonly */ \
    X(cmap8to24, 0)                /* -8to24 */ \
    X(use_solid_bg, 0)             /* -solid */ \
    /* clients, access, accounts */ \
    X(connect_once, 1)             /* -once / -forever, -many */ \
    X(got_connect_once, 0)         /* -once */ \
    X(view_only, 0)                /* -viewonly / -noviewonly */ \
    X(grab_kbd, 0)                 /* -grabkbd */ \
    X(grab_ptr, 0)                 /* -grabptr */ \
    X(grab_always, 0)              /* -grabalways */ \
    X(advertise_truecolor, 0)      /* -advertise_truecolor */ \
    X(advertise_truecolor_reset, 0) /* -advertise_truecolor reset */ \
    X(tightfilexfer, 0)            /* -tightfilexfer / -notightfilexfer */ \
    X(deny_all, 0)                 /* -deny_all */ \
    X(no_external_cmds, 0)         /* -nocmds */ \
    X(ipv6_listen, 1)              /* -6 / -no6 */ \
    X(got_ipv6_listen, 0)          /* -6 */ \
    X(noipv6, 0)                   /* -noipv6 */ \
    X(noipv4, 0)                   /* -noipv4 */ \
    X(host_lookup, 1)              /* -nolookup */ \
    X(connect_or_exit, 0)          /* -connect_or_exit, -coe */ \
    X(vnc_connect, 1)              /* -vncconnect / -novncconnect */ \
    X(unixpw, 0)                   /* -unixpw and its forms */ \
    X(unixpw_nis, 0)               /* -unixpw_nis */ \
    X(unixpw_system_greeter, 0)    /* -unixpw_system_greeter */ \
    X(watch_dpms, 0)               /* -nodpms / -dpms */ \
    X(force_dpms, 0)               /* -forcedpms */ \
    X(client_dpms, 0)              /* -clientdpms */ \
    X(watch_fbpm, 0)               /* -nofbpm / -fbpm */ \
    /* keyboard */ \
    X(use_modifier_tweak, 1)       /* -modtweak / -nomodtweak */ \
    X(got_nomodtweak, 0)           /* -nomodtweak */ \
    X(use_iso_level3, 0)           /* -isolevel3 */ \
    X(watch_capslock, 0)           /* -capslock */ \
    X(add_keysyms, 1)              /* -add_keysyms / -noadd_keysyms */ \
    X(skip_lockkeys, 0)            /* -skip_lockkeys / -noskip_lockkeys */ \
    X(skip_duplicate_key_events, 0) /* -skip_dups / -noskip_dups */ \
    X(sloppy_keys, 0)              /* -sloppy_keys (level) */ \
    X(debug_keyboard, 0)           /* -debug_keyboard, -dk (level) */ \
    X(grab_local, 0)               /* -grablocal n */ \
    X(use_xkb_modtweak, 0)         /* -xkb / -noxkb */ \
    X(got_noxkb, 0)                /* -noxkb */ \
    X(xkbcompat, 0)                /* -xkbcompat */ \
    X(no_autorepeat, 1)            /* -norepeat / -repeat */ \
    X(no_repeat_countdown, 2)      /* -norepeat N */ \
    X(clear_mods, 0)               /* -clear_mods 1, -clear_keys 2, -clear_all 3 */ \
    /* pointer, bell, selections, events */ \
    X(use_xwarppointer, 0)         /* -xwarppointer / -noxwarppointer */ \
    X(got_noxwarppointer, 0)       /* -noxwarppointer */ \
    X(always_inject, 0)            /* -always_inject */ \
    X(debug_pointer, 0)            /* -debug_pointer, -dp (level) */ \
    X(use_multipointer, 0)         /* -multiptr */ \
    X(watch_bell, 1)               /* -nobell */ \
    X(sound_bell, 1)               /* -nobell */ \
    X(watch_selection, 1)          /* -nosel */ \
    X(watch_primary, 1)            /* -noprimary */ \
    X(watch_clipboard, 1)          /* -noclipboard */ \
    X(set_primary, 1)              /* -nosetprimary */ \
    X(set_clipboard, 1)            /* -nosetclipboard */ \
    X(debug_sel, 0)                /* -debug_sel */ \
    X(debug_xevents, 0)            /* -debug_xevents (level) */ \
    X(grab_buster, 0)              /* -grab_buster (adds one) / -nograb_buster */ \
    X(no_ultra_ext, 0)             /* -noultraext */ \
    X(no_ultra_dpms, 0)            /* -noserverdpms */ \
    X(chat_window, 0)              /* -chatwindow */ \
    /* cursor */ \
    X(alt_arrow, 1)                /* -arrow n */ \
    X(use_xfixes, 1)               /* -xfixes / -noxfixes */ \
    X(alpha_threshold, 240)        /* -alphacut n */ \
    X(alpha_remove, 0)             /* -alpharemove */ \
    X(alpha_blend, 1)              /* -noalphablend */ \
    X(show_cursor, 1)              /* -cursor / -nocursor */ \
    X(cursor_drag_changes, 0)      /* -cursor_drag / -nocursor_drag */ \
    X(cursor_shape_updates, 1)     /* -nocursorshape */ \
    X(cursor_pos_updates, 1)       /* -cursorpos / -nocursorpos */ \
    X(got_cursorpos, 0)            /* -cursorpos */ \
    /* copy-rectangle heuristics and pixel cache */ \
    X(pointer_mode, 2)             /* -pointer_mode, -pm n */ \
    X(pointer_mode_max, 4)         /* highest pointer mode */ \
    X(got_pointer_mode, 0)         /* a valid -pointer_mode was given */ \
    X(ui_skip, 10)                 /* -input_skip n, -pointer_mode n:skip */ \
    X(wireframe, 1)                /* -wireframe, -wf / -nowireframe, -nowf */ \
    X(wireframe_local, 1)          /* -nowireframelocal, -nowfl */ \
    X(got_wirecopyrect, 0)         /* -wirecopyrect, -wcr */ \
    X(debug_wireframe, 0)          /* -debug_wireframe, -dwf (level) */ \
    X(got_scrollcopyrect, 0)       /* -scrollcopyrect, -scr */ \
    X(scrollcopyrect_min_area, 60000) /* -scr_area n */ \
    X(debug_scroll, 0)             /* -debug_scroll, -ds (level) */ \
    X(debug_grabs, 0)              /* -debug_grabs */ \
    X(noxrecord, 0)                /* -noxrecord */ \
    X(ncache, -1)                  /* -ncache, -nc [n] / -noncache, -nonc; -1: not given */ \
    X(ncache_default, 10)          /* -ncache without a value */ \
    X(ncache_copyrect, 0)          /* -ncache_cr, -nc_cr */ \
    X(ncache_wf_raises, 1)         /* -ncache_no_moveraise */ \
    X(ncache_dt_change, 1)         /* -ncache_no_dtchange */ \
    X(ncache_xrootpmap, 1)         /* -ncache_no_rootpixmap */ \
    X(ncache_keep_anims, 0)        /* -ncache_keep_anims */ \
    X(ncache_old_wm, 0)            /* -ncache_old_wm */ \
    X(ncache_pad, 0)               /* -ncache_pad, -nc_pad p */ \
    X(ncdb, 0)                     /* -debug_ncache (level) */ \
    /* encryption */ \
    X(use_openssl, 0)              /* -ssl / -nossl */ \
    X(ssl_no_fail, 0)              /* -sslnofail */ \
    X(ssl_timeout_secs, -1)        /* -ssltimeout n */ \
    X(vencrypt_mode, 1)            /* -vencrypt: 0 never, 1 support, 2 only, 3 force */ \
    X(vencrypt_kx, 0)              /* -vencrypt nodh 1, nox509 2 */ \
    X(vencrypt_enable_plain_login, 0) /* -vencrypt plain / noplain */ \
    X(anontls_mode, 1)             /* -anontls */ \
    X(create_fresh_dhparams, 0)    /* -vencrypt / -anontls newdh */ \
    X(https_port_num, -1)          /* -https [port]; -1 off, 0 a free port */ \
    X(https_port_redir, 0)         /* -httpsredir [port]; -1 from the Host header */ \
    X(use_stunnel, 0)              /* -stunnel 1, -stunnel3 3 */ \
    X(http_ssl, 0)                 /* -http_ssl */

#define TAMREL_DOUBLE_OPTION_VARS(X) \
    X(query_delay, 0.5)            /* -query_retries N:D */ \
    X(wait_ui, 2.0)                /* -wait_ui factor */ \
    X(fs_frac, 0.75)               /* -fs f */ \
    X(slow_fb, 0.0)                /* -slow_fb t */ \
    X(xdamage_memory, 1.0)         /* -xd_mem f */ \
    X(alpha_frac, 0.33)            /* -alphafrac f */ \
    X(xrefresh, 0.0)               /* -xrefresh secs */

#define TAMREL_STRING_OPTION_VARS(X) \
    X(rc_rcfile, nullptr)          /* run-control file read ("" when none) */ \
    X(use_dpy, nullptr)            /* -display and the WAIT: rewrites */ \
    X(auth_file, nullptr)          /* -auth, -xauth */ \
    X(remote_cmd, nullptr)         /* -remote, -R, -r, -remote-control */ \
    X(query_cmd, nullptr)          /* -query, -Q, -QD */ \
    X(query_match, nullptr)        /* -query_retries .../match */ \
    X(remote_prefix, nullptr)      /* -remote_prefix text */ \
    X(gui_str, nullptr)            /* -gui mode */ \
    X(got_rfbport_str, nullptr)    /* -rfbport value */ \
    X(logfile, nullptr)            /* -logfile, -o, -logappend, -oa */ \
    X(sigpipe, nullptr)            /* -sigpipe, -sig */ \
    X(flagfile, nullptr)           /* -flag file */ \
    X(rm_flagfile, nullptr)        /* -rmflag file */ \
    X(ssh_str, nullptr)            /* -ssh */ \
    X(listen_str, nullptr)         /* -listen addr (library word) */ \
    X(rfb_desktop_name, nullptr)   /* -desktop name (library word) */ \
    X(http_dir, nullptr)           /* -httpdir dir */ \
    X(clip_str, nullptr)           /* -clip */ \
    X(visual_str, nullptr)         /* -visual */ \
    X(pad_geometry, nullptr)       /* -padgeom, -padgeometry */ \
    X(scale_str, nullptr)          /* -scale, -geometry */ \
    X(rotating_str, nullptr)       /* -rotate */ \
    X(speeds_str, nullptr)         /* -speeds */ \
    X(blackout_str, nullptr)       /* -blackout */ \
    X(xrandr_mode, nullptr)        /* -xrandr mode */ \
    X(raw_fb_str, nullptr)         /* -rawfb, -reflect, -rand */ \
    X(cmap8to24_str, nullptr)      /* -8to24 opts */ \
    X(freqtab, nullptr)            /* -freqtab file */ \
    X(solid_str, nullptr)          /* -solid color */ \
    X(solid_default, "cyan4")      /* default -solid colour */ \
    X(wmdt_str, nullptr)           /* -wmdt */ \
    X(client_connect, nullptr)     /* -connect hosts */ \
    X(client_connect_file, nullptr) /* -connect file */ \
    X(connect_proxy, nullptr)      /* -proxy */ \
    X(allow_list, nullptr)         /* -allow, -localhost */ \
    X(accept_cmd, nullptr)         /* -accept */ \
    X(afteraccept_cmd, nullptr)    /* -afteraccept */ \
    X(gone_cmd, nullptr)           /* -gone */ \
    X(allowed_external_cmds, nullptr) /* -allowedcmds */ \
    X(listen_str6, nullptr)        /* -listen6 */ \
    X(unix_sock, nullptr)          /* -unixsock path */ \
    X(users_list, nullptr)         /* -users */ \
    X(passwdfile, nullptr)         /* -passwdfile */ \
    X(viewonly_passwd, nullptr)    /* -viewpasswd */ \
    X(unixpw_list, nullptr)        /* -unixpw list */ \
    X(unixpw_cmd, nullptr)         /* -unixpw_cmd, -unixpw_cmd_unsafe */ \
    X(tsd_str, nullptr)            /* -tsd list */ \
    X(allowed_input_str, nullptr)  /* -input */ \
    X(skip_keycodes, nullptr)      /* -skip_keycodes */ \
    X(remap_file, nullptr)         /* -remap */ \
    X(pointer_remap, nullptr)      /* -buttonmap */ \
    X(pipeinput_str, nullptr)      /* -pipeinput */ \
    X(sel_direction, nullptr)      /* -seldir */ \
    X(scale_cursor_str, nullptr)   /* -scale_cursor */ \
    X(multiple_cursors_mode, nullptr) /* -cursor mode, -nocursor */ \
    X(wireframe_str, nullptr)      /* -wireframe, -wf str */ \
    X(wireframe_copyrect, nullptr) /* -wirecopyrect, -wcr mode */ \
    X(wireframe_copyrect_default, "always") \
    X(screen_fixup_str, nullptr)   /* -fixscreen */ \
    X(scroll_copyrect, nullptr)    /* -scrollcopyrect, -scr mode */ \
    X(scroll_copyrect_default, "always") \
    X(scroll_skip_str, nullptr)    /* -scr_skip */ \
    X(scroll_skip_str0, "##Soffice.bin,##StarOffice,##OpenOffice") \
    X(scroll_good_str, nullptr)    /* -scr_inc */ \
    X(scroll_good_str0, "##Nomatch") \
    X(scroll_key_list_str, nullptr) /* -scr_keys */ \
    X(scroll_term_str, nullptr)    /* -scr_term */ \
    X(scroll_term_str0, "term") \
    X(max_keyrepeat_str, nullptr)  /* -scr_keyrepeat */ \
    X(max_keyrepeat_str0, "4-20") \
    X(scroll_copyrect_str, nullptr) /* -scr_parms */ \
    X(openssl_pem, nullptr)        /* -ssl pem */ \
    X(enc_str, nullptr)            /* -enc, -http_oneport */ \
    X(ssl_verify, nullptr)         /* -sslverify */ \
    X(ssl_crl, nullptr)            /* -sslCRL */ \
    X(ssl_certs_dir, nullptr)      /* -ssldir */ \
    X(dhparams_file, nullptr)      /* -dhparams */ \
    X(stunnel_pem, nullptr)        /* -stunnel, -stunnel3 pem */
// clang-format on

#define TAMREL_DECLARE_INT_OPTION(name, dflt) extern int name;
#define TAMREL_DECLARE_DOUBLE_OPTION(name, dflt) extern double name;
#define TAMREL_DECLARE_STRING_OPTION(name, dflt) extern char *name;
TAMREL_INT_OPTION_VARS(TAMREL_DECLARE_INT_OPTION)
TAMREL_DOUBLE_OPTION_VARS(TAMREL_DECLARE_DOUBLE_OPTION)
TAMREL_STRING_OPTION_VARS(TAMREL_DECLARE_STRING_OPTION)
#undef TAMREL_DECLARE_INT_OPTION
#undef TAMREL_DECLARE_DOUBLE_OPTION
#undef TAMREL_DECLARE_STRING_OPTION

// -id / -sid window (0: the whole root window).
extern unsigned long subwin;

// The merged option vector: program name, run-control words, command line.
constexpr int argv2_slots = 1024;
extern char **argv2;
extern int argc2;

// The words handed to LibVNCServer; slot 0 is the program name.
constexpr int argv_vnc_slots = 2048;
constexpr int argc_vnc_max = 1024;
extern char *argv_vnc[argv_vnc_slots];
extern int argc_vnc;

// ---- The option table ----
// One row per option word (with its aliases), in matching order: exact words
// first, the prefix words (which match any word that begins with them) last.
// The parser walks it; the usage listing and remote control read the same
// rows.
enum class opt_arg : unsigned char {
    none,      // a flag
    value,     // takes the next word, whatever it looks like
    optional,  // takes the next word when it exists and does not begin with "-"
    custom,    // the action looks at the following words itself
};

enum class opt_kind : unsigned char {
    set,      // *ivar = ival
    add,      // *ivar += 1 (levels)
    integer,  // *ivar = the value as a decimal number
    real,     // *dvar = the value as a decimal fraction
    text,     // *svar = a copy of the value
    action,   // only the action
    library,  // noted by the action, then handed on to LibVNCServer
};

// What an action sees of the word being parsed.
struct opt_ctx {
    int i;              // index of the option word in argv2
    const char *word;   // the option word, a leading "--" turned into "-"
    const char *value;  // the value taken (arg value/optional), else NULL
    int used;           // words consumed, the option word included
};

using opt_action = void (*)(opt_ctx &);

struct opt_row {
    const char *word;
    const char *aliases[3];  // other words with the same effect (NULL: unused)
    opt_arg arg;
    opt_kind kind;
    bool prefix;             // matches every word that begins with word
    int *ivar;
    double *dvar;
    char **svar;
    int ival;                // the value a set row stores
    opt_action action;       // runs after the store (alone for action rows)
};

extern const opt_row options_table[];
extern const std::size_t options_table_len;

// 1 when the row is the one for word (its word, an alias, or a prefix match).
bool opt_row_matches(const opt_row &row, const char *word);
// The first row that matches word, or NULL (a word for LibVNCServer).
const opt_row *find_option(const char *word);

// Puts every option variable back to its built-in default (tests).
void reset_options_for_tests(void);
// The same, and both word vectors emptied, as before any parse (tests).
void reset_parse_for_tests(void);

// The parser, in the order start-up calls it.
void read_rcfile_and_merge(int argc, char **argv);
// Blanks the password values in the process's own arguments (ps shows them).
void hide_passwords(int argc, char **argv);
void parse_first_pass(void);
void parse_options(void);

#endif
