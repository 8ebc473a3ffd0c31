#!/bin/sh
# the next line restarts using wish \
exec wish "$0" "$@"

# tktamrel: the control panel of tamrel. It is a front end to the
# remote-control language: every setting it shows is a remote-control
# keyword, changed by running the program as a client (-R/-Q) or over a
# socket the server opens back to the panel.

catch {wm withdraw .}

# Tk before 8.0 lacks much of what the panel uses; before 8.4 there are no
# label frames (plain frames stand in).
if {$tk_version < 8.0} {
	puts stderr "tktamrel: warning: Tk $tk_version is older than 8.0; some of the panel will not work."
}
proc label_frame {w text} {
	global tk_version
	if {$tk_version >= 8.4} {
		labelframe $w -text $text
	} else {
		frame $w -bd 2 -relief groove
		label $w.title -text $text -anchor w
		pack $w.title -fill x
	}
	return $w
}

# ---------------------------------------------------------------------------
# The menu template: "Row:" lines name the menu buttons of a row; a line
# beginning with a letter names a menu and its indented lines are its items:
# [=FLAGS] name[:]   ("--" separator, "-- D" one shown in simple mode).

set template {
Row: Actions Clients Permissions Keyboard Pointer Help
Row: Displays Screen Tuning Debugging Misc

Actions
	=SA   start
	=RA   stop
	--
	=DSA  attach
	=DRA  detach
	--
	=RA   ping
	=RA   update-all
	=GAL  Settings::
	=GA   save-settings
	=SFA  load-settings:
	=SA   defaults-all
	=0SA  clear-all
	--
	=F    rc:
	      norc
	=GAL  LOFF
	-- D
	=DRA  stop+quit
	=DGA  Quit

Help
	=DGA  gui
	=DGA  all

Clients
	=DRQA current:
	=DF   connect:
	=DRQA disconnect:
	--
	      accept:
	      afteraccept:
	      gone:
	      vncconnect
	      zeroconf
	--
	      tightfilexfer
	      ultrafilexfer
	      proxy:
	=GAL  Chat::
	      chatwindow
	=DRA  chaton
	=DRA  chatoff
	=GAL  LOFF
	=GAL  Java-applet::
	=D    http
	      httpdir:
	      httpport:
	      https:
	      httpsredir:
	      enablehttpproxy
	=GAL  LOFF

Displays
	=D    display:
	=F    auth:
	=S    reflect:
	=D    desktop:
	=D    rfbport:
	=S    autoport:
	=0    gui:

Screen
	=DRA  refresh
	=RA   reset
	=RA   blacken
	--
	=D    scale:
	      scale_cursor:
	--
	=D    solid
	      solid_color:
	=GAL  OverlayVisuals::
	      overlay
	      overlay_nocursor
	      8to24
	      8to24_opts:
	=GAL  LOFF
	=GAL  8-Bit-Color::
	      flashcmap
	      shiftcmap:
	      notruecolor
	=GAL  LOFF
	=GAL  SubWindow::
	      id:
	      sid:
	=RA   id_cmd:
	=GAL  LOFF
	=GAL  ResizeRotate::
	      xrandr
	=-C:resize,newfbsize,exit xrandr_mode:
	      rotate:
	      padgeom:
	=GAL  LOFF
	=GAL  Clipping::
	=P    blackout:
	      xinerama
	      clip:
	=GAL  LOFF
	=GAL  Misc-Screen::
	      fixscreen:
	      visual:
	      rawfb:
	      pipeinput:
	      uinput_accel:
	      uinput_reset:
	      uinput_always:
	      24to32
	=GAL  LOFF

Keyboard
	=D    norepeat
	=D    add_keysyms
	      modtweak
	      xkb
	--
	      capslock
	      skip_lockkeys
	--
	      skip_keycodes:
	      skip_dups
	      sloppy_keys
	--
	=FP   remap:
	--
	      clear_mods
	      clear_keys
	      clear_all
	=RA   clear_locks

Pointer
	=D-C:none,arrow,X,some,most cursor:
	=-C:1,2,3,4,5,6 arrow:
	--
	      cursorpos
	=D    nocursorshape
	--
	      noxfixes
	      cursor_drag
	=GAL  AlphaBlending::
	      noalphablend
	      alphacut:
	      alphafrac:
	      alpharemove
	=GAL  LOFF
	--
	      buttonmap:
	--
	      xwarppointer
	      always_inject

Misc
	=GD-C:full,icon,tray WindowView:
	=GD   simple-gui
	--
	=GA   all-settings
	=RA   remote-cmd:
	=GAL  Selection::
	=D    nosel
	      noprimary
	      nosetprimary
	      noclipboard
	      nosetclipboard
	      seldir:
	=GAL  LOFF
	=GAL  X-ext::
	      xtrap
	      noxrecord
	=RQA  reset_record
	=GAL  LOFF
	=GAL  MacOSX::
	      macnosaver
	      macnowait
	      macwheel:
	      macnoswap
	      macnoresize
	      maciconanim:
	      macmenu
	=GAL  LOFF
	--
	      6
	      noipv6
	      noipv4
	--
	      nofb
	=D    nobell
	      nolookup
	      rfbversion:
	      bg
	=S    loop
	=S    loopbg
	=S    sleepin:
	=-C:ignore,exit sigpipe:
	=0    inetd

Debugging
	      debug_pointer
	      debug_keyboard
	=F    logfile:
	=GA   show-logfile
	=GA   tail-logfile
	      quiet
	--
	=GA   show-start-cmd
	=DG   debug_gui
	=GAL  Misc-Debug::
	      debug_xevents
	      debug_xdamage
	=-C:0,1,2,3 debug_wireframe:
	      debug_scroll
	      debug_tiles
	      debug_grabs
	      debug_sel
	      debug_ncache
	      dbg
	=GAL  LOFF

Permissions
	=DRQA lock
	=DRQA unlock
	=D    shared
	=D    forever
	--
	=DFP  allow:
	=D    localhost
	=RA   allowonce:
	      listen:
	--
	=D    viewonly
	      input:
	=GAL  Passwords::
	      passwd:
	      viewpasswd:
	=F    passwdfile:
	=F    rfbauth:
	      usepw
	--
	      unixpw
	      unixpw_list:
	      unixpw_nis
	      unixpw_nis_list:
	=GAL  LOFF
	=GAL  SSL::
	      ssl
	=F    ssl_pem:
	      stunnel
	=F    stunnel_pem:
	=F    ssldir:
	=F    sslverify:
	      ssltimeout:
	--
	      enc:
	=GAL  LOFF
	=GAL  Misc-Perms::
	      safer
	      unsafe
	=RA   noremote
	=SQA  deny_all
	      timeout:
	      grabkbd
	      grabptr
	      grabalways
	      grablocal:
	      forcedpms
	      clientdpms
	      noserverdpms
	      noultraext
	=GAL  LOFF
	=0    storepasswd
	=0S   alwaysshared
	=0S   nevershared
	=0S   dontdisconnect

Tuning
	=D-C:0,1,2,3,4 pointer_mode:
	      input_skip:
	      allinput
	=D    nodragging
	--
	      speeds:
	=D    wait:
	      defer:
	=D    nap
	      screen_blank:
	=GAL  WireFrame::
	      wireframe
	      wireframe_mode:
	=-C:never,top,always wirecopyrect:
	=GAL  LOFF
	=GAL  ScrollCopyRect::
	=-C:never,keys,mouse,always scrollcopyrect:
	      scr_area:
	      scr_skip:
	      scr_inc:
	      scr_keys:
	      scr_term:
	      scr_keyrepeat:
	      scr_parms:
	=GAL  LOFF
	=GAL  XDAMAGE::
	      xdamage
	      xd_area:
	      xd_mem:
	=GAL  LOFF
	=GAL  Ncache::
	      ncache
	      ncache_size:
	      ncache_cr
	      ncache_no_moveraise
	      ncache_no_dtchange
	      ncache_old_wm
	      ncache_no_rootpixmap
	      ncache_keep_anims
	      ncache_pad:
	=RA   ncache_reset_rootpixmap
	=GAL  LOFF
	--
	=GAL  SharedMemory::
	      noshm
	      flipbyteorder
	      onetile
	=GAL  LOFF
	=GAL  Misc-Tuning::
	      progressive:
	      fs:
	      gaps:
	      grow:
	      fuzz:
	      extra_fbur:
	      wait_ui:
	      setdefer:
	      nowait_bog
	      slow_fb:
	      xrefresh:
	      readtimeout:
	      snapfb
	      threads
	      wmdt:
	      rfbwait:
	      nodpms
	      nofbpm
	=GAL  LOFF
}

# ---------------------------------------------------------------------------
# Environment and arguments.

proc env_or {name {dflt ""}} {
	global env
	if {[info exists env($name)]} {return $env($name)}
	return $dflt
}

set prog [env_or TAMREL_PROG tamrel]
set cmdline [env_or TAMREL_CMDLINE]
set connect_file [env_or TAMREL_CONNECT_FILE]
set auth_file [env_or TAMREL_AUTH_FILE]
set gui_geom [env_or TAMREL_GUI_GEOM]
set gui_params [env_or TAMREL_GUI_PARAMS]
set started [expr {[env_or TAMREL_STARTED] == "1"}]
set simple_gui [expr {[env_or TAMREL_SIMPLE_GUI] == "1"}]
set client_file [env_or TAMREL_CLIENT_FILE]
set wishcmd [env_or TAMREL_WISHCMD wish]
set restart_depth [env_or TAMREL_RESTART_DEPTH 0]
set debug_gui 0

set icon_mode 0
set tray_mode 0
set tray_running 0
# The view the first panel of this server started in, kept across restarts.
if {[env_or TAMREL_ICON_MODE_AT_STARTUP] == ""} {set env(TAMREL_ICON_MODE_AT_STARTUP) [env_or TAMREL_ICON_MODE 0]}
set im [string tolower [env_or TAMREL_ICON_MODE]]
if {$im != "" && $im != "0"} {
	set icon_mode 1
	if {[string first "tray" $im] >= 0} {set tray_mode 1}
	if {[string first "running" $im] >= 0} {set tray_running 1}
}

set want_portprompt 0
set want_spit 0
set arg_display ""
foreach a $argv {
	if {$a == "-portprompt"} {
		set want_portprompt 1
	} elseif {$a == "-spit"} {
		set want_spit 1
	} elseif {[regexp {:[0-9]} $a]} {
		set arg_display $a
	}
}

set xdisplay [env_or TAMREL_XDISPLAY]
if {$xdisplay == ""} {set xdisplay $arg_display}
set attach_at_start [expr {[env_or TAMREL_CONNECT] == "1" || $xdisplay != ""}]
if {$xdisplay == ""} {set xdisplay [env_or DISPLAY :0]}

# ---------------------------------------------------------------------------
# -spit: the script as a C header defining gui_code.

proc spit {} {
	set f [open [info script] r]
	fconfigure $f -translation binary
	set text [read $f]
	close $f
	puts "#ifndef _TKTAMREL_H"
	puts "#define _TKTAMREL_H"
	puts "char gui_code\[\] = \"\""
	set lines [split $text "\n"]
	set n [llength $lines]
	set i 0
	foreach line $lines {
		incr i
		if {$i == $n && $line == ""} {break}
		set q [string map [list "\\" "\\\\" "\"" "\\\"" "\t" "\\t" "\r" "\\r"] $line]
		if {$i == $n} {
			puts "\"$q\""
		} else {
			puts "\"$q\\n\""
		}
	}
	puts ";"
	puts "#endif /* _TKTAMREL_H */"
}

if {$want_spit} {
	spit
	exit 0
}

# ---------------------------------------------------------------------------
# Fonts and sizes.

set font_bold [env_or TAMREL_FONT_BOLD]
set font_small [env_or TAMREL_FONT_BOLD_SMALL]
set font_reg_small [env_or TAMREL_FONT_REG_SMALL]
set font_fixed [env_or TAMREL_FONT_FIXED]
if {$font_bold == ""} {
	if {[lsearch -exact [font families] Helvetica] >= 0} {
		set font_bold {Helvetica -12 bold}
		set font_small {Helvetica -10 bold}
		set font_reg_small {Helvetica -10}
	} else {
		set font_bold TkDefaultFont
		set font_small TkDefaultFont
		set font_reg_small TkDefaultFont
	}
}
if {$font_fixed == ""} {set font_fixed TkFixedFont}
set text_height [env_or TAMREL_GUI_TEXT_HEIGHT 14]
set text_width [env_or TAMREL_GUI_TEXT_WIDTH 90]
set sh [winfo screenheight .]
if {$sh <= 360} {
	set text_height 8
} elseif {$sh < 500} {
	set text_height 10
} elseif {$sh < 700} {
	set text_height 12
}
if {$text_height > 40} {set text_height 40}
if {$text_width > 90} {set text_width 90}

# ---------------------------------------------------------------------------
# Small helpers.

# Shell metacharacters never reach a command line from outside text.
proc strip_meta {s} {
	regsub -all {[][;&|`$<>(){}'"\\!*?#~ \t\n]} $s "" s
	return $s
}

proc msg {text} {
	global text_widget icon_mode
	if {[info exists text_widget] && [winfo exists $text_widget]} {
		$text_widget configure -state normal
		$text_widget delete 1.0 end
		$text_widget insert end $text
		$text_widget configure -state disabled
	} else {
		puts stderr $text
	}
}

proc append_msg {text} {
	global text_widget
	if {[info exists text_widget] && [winfo exists $text_widget]} {
		$text_widget configure -state normal
		$text_widget insert end $text
		$text_widget see end
		$text_widget configure -state disabled
	}
}

proc gui_time {what} {
	global env
	if {[info exists env(TAMREL_GUI_TIME)]} {puts stderr "[clock clicks -milliseconds] $what"}
}

# ---------------------------------------------------------------------------
# The client file of icon mode: read with "tail -f" and deleted at once; the
# reader ends with the panel.

set client_tail ""
set client_tail_pid ""
proc open_client_file {} {
	global client_file client_tail client_tail_pid
	if {$client_file == ""} {return}
	if {![file exists $client_file] || ![file isfile $client_file] || ![file readable $client_file] || ![file owned $client_file]} {
		return
	}
	if {[catch {set client_tail [open [list | tail -f $client_file] r]}]} {
		set client_tail ""
		return
	}
	set client_tail_pid [pid $client_tail]
	fconfigure $client_tail -blocking 0 -buffering line
	fileevent $client_tail readable [list read_client_info $client_tail]
	after 500 [list catch [list file delete -- $client_file]]
}

proc end_client_tail {} {
	global client_tail client_tail_pid
	if {$client_tail_pid != ""} {
		foreach p $client_tail_pid {catch {exec kill -TERM $p}}
		set client_tail_pid ""
	}
	if {$client_tail != ""} {
		catch {close $client_tail}
		set client_tail ""
	}
}

rename exit tk_exit
proc exit {{code 0}} {
	end_client_tail
	tk_exit $code
}

# ---------------------------------------------------------------------------
# The port prompt (for -rfbport PROMPT): prints the answer line and exits.

proc free_port_from {start end} {
	for {set p $start} {$p <= $end} {incr p} {
		if {![catch {set s [socket -server {apply {{c a p} {close $c}}} -myaddr 127.0.0.1 $p]}]} {
			close $s
			return $p
		}
	}
	return $start
}

proc port_prompt_answer {port ssl localhost ft} {
	set port [string trim $port]
	regsub {^:} $port "" port
	set port [string trim $port]
	if {![regexp {^[0-9]+$} $port]} {return ""}
	set port [expr {[scan $port %d]}]
	if {$port < 200} {set port [expr {$port + 5900}]}
	if {$port < 1 || $port > 65535} {return ""}
	return "$port:ssl$ssl:localhost$localhost:ft_$ft"
}

proc do_port_prompt {} {
	global pp_port pp_ssl pp_localhost pp_ft font_bold
	set pp_port [free_port_from 5900 5949]
	set pp_ssl [expr {[env_or TAMREL_SSL_ENABLED] == "1"}]
	set pp_localhost [expr {[env_or TAMREL_LOCALHOST_ENABLED] == "1"}]
	set ft [env_or TAMREL_FILETRANSFER_ENABLED]
	set pp_ft [expr {$ft == "ultra" || $ft == "tight" ? $ft : "none"}]
	wm title . "Select tamrel port"
	wm protocol . WM_DELETE_WINDOW {exit 0}
	frame .pp
	label .pp.l -text "Port: " -font $font_bold
	entry .pp.e -textvariable pp_port -width 8
	pack .pp.l .pp.e -side left
	checkbutton .ssl -text "Enable SSL" -variable pp_ssl -anchor w
	checkbutton .lh -text "Listen on localhost" -variable pp_localhost -anchor w
	frame .ft
	label .ft.l -text "File Transfer: "
	radiobutton .ft.n -text None -variable pp_ft -value none
	radiobutton .ft.u -text UltraVNC -variable pp_ft -value ultra
	radiobutton .ft.t -text TightVNC -variable pp_ft -value tight
	pack .ft.l .ft.n .ft.u .ft.t -side left
	frame .b
	button .b.ok -text OK -command port_prompt_ok
	button .b.cancel -text Cancel -command {exit 0}
	pack .b.ok .b.cancel -side left -expand 1 -fill x
	pack .pp .ssl .lh .ft .b -side top -fill x
	bind . <Return> port_prompt_ok
	wm deiconify .
	focus .pp.e
}

proc port_prompt_ok {} {
	global pp_port pp_ssl pp_localhost pp_ft
	set a [port_prompt_answer $pp_port $pp_ssl $pp_localhost $pp_ft]
	if {$a != ""} {puts $a}
	flush stdout
	exit 0
}

if {$want_portprompt} {
	do_port_prompt
	return
}

# ---------------------------------------------------------------------------
# Reading the usage text.

array set helptext {}
array set helpremote {}
set query_names {}
set query_ro_names {}

proc no_pair {name} {
	if {[string range $name 0 1] == "no"} {return [string range $name 2 end]}
	return "no$name"
}

proc parse_help_text {text} {
	global helptext
	set started 0
	set cur ""
	foreach line [split $text "\n"] {
		if {!$started} {
			if {[string match "Options:*" $line]} {set started 1}
			continue
		}
		if {[string match "These options*" $line]} {continue}
		if {[string match "-zeroconf*" $line]} {
			set line "-zero_conf[string range $line 9 end]"
		} elseif {[string match "-avahi   *" $line]} {
			set line "-zeroconf[string range $line 6 end]"
		}
		if {[regexp {^-([A-Za-z0-9_]+)} $line -> name]} {
			if {$cur != "" && $name == [no_pair $cur]} {
				append helptext($cur) "$line\n"
				continue
			}
			set cur $name
			set helptext($cur) "$line\n"
		} elseif {$cur != ""} {
			append helptext($cur) "$line\n"
		}
	}
	give_pairs_entries helptext
}

# A name without an entry takes its "no" pair's (the usage text lists the
# pair under one entry).
proc give_pairs_entries {arr} {
	upvar #0 $arr a
	foreach name [array names a] {
		set other [no_pair $name]
		if {![info exists a($other)]} {set a($other) $a($name)}
	}
}

proc parse_remote_help {} {
	global helptext helpremote remote_names
	set remote_names {}
	if {![info exists helptext(remote)]} {return}
	set on 0
	set cur ""
	foreach line [split $helptext(remote) "\n"] {
		set l [string range $line 23 end]
		if {!$on} {
			if {[string match "The following -remote/-R commands*" [string trimleft $line]]} {set on 1}
			continue
		}
		if {[string match "The vncconnect*" [string trimleft $line]]} {break}
		if {[regexp {^([A-Za-z0-9_:]+)} $l -> word]} {
			set name [lindex [split $word ":"] 0]
			set cur $name
			lappend remote_names $word
			set helpremote($cur) "$l\n"
		} elseif {$cur != ""} {
			append helpremote($cur) "$l\n"
		}
	}
	give_pairs_entries helpremote
}

proc parse_query_help {} {
	global helptext query_names query_ro_names
	if {![info exists helptext(query)]} {return}
	set mode 0
	foreach line [split $helptext(query) "\n"] {
		set t [string trim $line]
		if {$mode == 0 && [string match "ans=*" $t]} {
			set mode 1
			set t [string range $t 4 end]
		}
		if {$mode == 1 && [string match "aro=*" $t]} {
			set mode 2
			set t [string range $t 4 end]
		}
		if {$mode == 2 && $t == ""} {break}
		if {$mode == 1} {
			foreach w $t {lappend query_names $w}
		} elseif {$mode == 2} {
			foreach w $t {lappend query_ro_names $w}
		}
	}
}

proc read_usage {} {
	global prog helptext helpremote
	if {[catch {set f [open [list | $prog -help 2>/dev/null] r]}]} {
		puts stderr "tktamrel: cannot run \"$prog -help\""
		exit 1
	}
	set text [read $f]
	catch {close $f}
	parse_help_text $text
	parse_remote_help
	parse_query_help
	foreach {dst src} {lock deny unlock deny} {
		if {[info exists helpremote($src)]} {set helpremote($dst) $helpremote($src)}
	}
	foreach {dst src} {quiet q logfile o xwarppointer xwarp screen_blank sb} {
		if {[info exists helptext($src)] && ![info exists helptext($dst)]} {set helptext($dst) $helptext($src)}
	}
	if {[info exists helpremote(q)]} {set helpremote(quiet) $helpremote(q)}
	set_internal_help
}

# The panel's own items and cascades have help texts of their own.
proc set_internal_help {} {
	global helptext
	foreach {name text} {
		start "Start a new server with the settings chosen in the menus (those that differ from the defaults); it runs in an xterm and the panel attaches to it."
		stop "Stop the server the panel is attached to, and detach."
		attach "Attach to a running server on the X display (or through the connect file), to read and change its settings."
		detach "Forget the server: the panel no longer reads or changes its settings; the server keeps running."
		save-settings "Save the current settings as a run-control file (by default ~/.tamrelrc); an existing file is kept with a ~ appended."
		load-settings "Load settings from a run-control file into the menus."
		WindowView "Show the panel as the full window, a small icon, or an icon docked in the system tray."
		Properties "The most used settings of the running server in one dialog: accepting viewers, confirmation, view-only, sharing, passwords."
		Tray "The icon docked in the desktop's system tray; leaving the tray restarts the panel."
		NewClient "Ask the server to connect out to a viewer listening on a host (a reverse connection)."
		Settings "Saving and loading settings, the defaults, and the run-control file."
		Chat "Text chat with the viewers that support it."
		Java-applet "The Java viewer applet served over HTTP."
		OverlayVisuals "Overlay visuals and 8-bit windows shown in full colour."
		8-Bit-Color "Colormap handling for 8-bit displays."
		SubWindow "Serving one window instead of the whole screen."
		ResizeRotate "Following screen size changes, rotation, and padding."
		Clipping "Blacking out, Xinerama screens, and serving part of the screen."
		Misc-Screen "Other screen sources and conversions."
		AlphaBlending "How cursors with alpha channels are drawn."
		Selection "Copy and paste between the display and the viewers."
		X-ext "X extensions used for input and for watching the display."
		MacOSX "Settings of the macOS console back end."
		Misc-Debug "Debugging output of the subsystems."
		Passwords "Passwords and logins for the viewers."
		SSL "Encrypted connections."
		Misc-Perms "Other permissions and safety settings."
		WireFrame "Wireframes for window moves and resizes."
		ScrollCopyRect "Detecting scrolls and sending them as copies."
		XDAMAGE "Using the X DAMAGE extension for hints of what changed."
		Ncache "The client-side pixel cache."
		SharedMemory "Reading the screen through shared memory."
		Misc-Tuning "Other tuning settings."
	} {
		if {![info exists helptext($name)]} {set helptext($name) "$name: $text\n"}
	}
}

# ---------------------------------------------------------------------------
# The items.

array set item_flags {}
array set item_menu {}
array set item_bool {}
array set item_cascade {}
array set menu_var {}
array set default_var {}
set all_items {}
set menu_rows {}

proc parse_template {} {
	global template item_flags item_menu item_bool item_cascade all_items menu_rows menu_items
	set menu ""
	foreach line [split $template "\n"] {
		if {[string trim $line] == ""} {continue}
		if {[regexp {^Row:(.*)$} $line -> names]} {
			lappend menu_rows $names
			continue
		}
		if {[regexp {^[A-Za-z]} $line]} {
			set menu [string trim $line]
			set menu_items($menu) {}
			continue
		}
		set l [string trim $line]
		if {[string match "--*" $l]} {
			lappend menu_items($menu) $l
			continue
		}
		set flags ""
		if {[string index $l 0] == "="} {
			set flags [string range [lindex $l 0] 1 end]
			set l [string trim [string range $l [string length [lindex $l 0]] end]]
		}
		if {[regexp {^([^-]*)-C:(.*)$} $flags -> f vals]} {
			set flags $f
			set item_cascade([string trimright $l :]) [split $vals ,]
		}
		if {[string first 0 $flags] >= 0} {continue}
		set name $l
		set bool 1
		if {[string index $name end] == ":"} {
			set bool 0
			set name [string trimright $name :]
		}
		set item_flags($name) $flags
		set item_menu($name) $menu
		set item_bool($name) $bool
		lappend all_items $name
		lappend menu_items($menu) $name
	}
}

proc has_flag {name f} {
	global item_flags
	return [expr {[info exists item_flags($name)] && [string first $f $item_flags($name)] >= 0}]
}

proc is_action {name} {return [has_flag $name A]}
proc is_gui_item {name} {return [has_flag $name G]}

proc active_attached {name} {
	global helpremote icon_mode
	if {[has_flag $name G] || [has_flag $name R]} {return 1}
	if {$icon_mode && ($name == "passwd" || $name == "viewpasswd")} {return 1}
	if {![has_flag $name S] && ![has_flag $name A] && [info exists helpremote($name)]} {return 1}
	return 0
}

proc active_starting {name} {
	global helptext simple_gui
	if {$simple_gui} {
		return [expr {[has_flag $name G] || $name == "display" || $name == "attach" || $name == "debug_gui"}]
	}
	if {[has_flag $name G] || [has_flag $name S]} {return 1}
	if {![has_flag $name R] && ![has_flag $name A] && [info exists helptext($name)]} {return 1}
	return 0
}

# ---------------------------------------------------------------------------
# Talking to a server.

set attached 0
set client_sock ""
set last_query_all 0

proc remote_args {} {
	global connect_file xdisplay auth_file
	if {$connect_file != ""} {return [list -connect $connect_file]}
	set a [list -display $xdisplay]
	if {$auth_file != ""} {lappend a -auth $auth_file}
	return $a
}

# Runs requests: a list of {-R value} / {-Q value} pairs; answers joined by
# newlines, "fail" when nothing answered.
proc run_remote_cmd {reqs} {
	global client_sock prog
	if {$client_sock != ""} {
		set answers {}
		foreach {kind val} $reqs {
			set line [expr {$kind == "-R" ? "cmd=$val" : "qry=$val"}]
			if {[catch {puts $client_sock $line; flush $client_sock}]} {
				set client_sock ""
				break
			}
			set ans [sock_read_line]
			if {$ans == "" && $client_sock == ""} {break}
			if {[string match "clients:*" $ans] && ![string match "*clients*" $val]} {
				update_clients [string range $ans 8 end]
				set ans [sock_read_line]
			}
			lappend answers $ans
		}
		if {$client_sock != ""} {return [join $answers "\n"]}
	}
	set cmd [concat [list $prog] [remote_args] -sync $reqs]
	catch {. configure -cursor watch}
	set out ""
	if {[catch {set out [exec {*}$cmd 2>/dev/null]}]} {
		catch {. configure -cursor {}}
		if {$out == ""} {return "fail"}
	}
	catch {. configure -cursor {}}
	return [string trim $out]
}

# One answer line from the socket channel. The server's own lines that
# come in between ("none", "skip", "quit") are handled here; the end of the
# channel is the end of the server.
proc sock_read_line {} {
	global client_sock
	fconfigure $client_sock -blocking 1
	while {1} {
		if {[catch {gets $client_sock line} n] || $n < 0} {
			catch {close $client_sock}
			set client_sock ""
			after idle server_gone
			return ""
		}
		set line [string trim $line]
		if {$line == "" || $line == "none" || $line == "skip"} {continue}
		if {$line == "quit"} {
			after idle server_gone
			continue
		}
		break
	}
	fconfigure $client_sock -blocking 0
	return $line
}

# Passwords go only over the socket channel or a connect file, never on a
# command line.
proc password_channel_ok {} {
	global client_sock connect_file
	return [expr {$client_sock != "" || $connect_file != ""}]
}

proc send_password {name value} {
	global client_sock connect_file
	if {$client_sock != ""} {
		return [run_remote_cmd [list -R "$name:$value"]]
	}
	if {$connect_file != ""} {
		if {[catch {
			set f [open $connect_file {WRONLY CREAT TRUNC} 0600]
			puts $f "cmd=$name:$value"
			close $f
		}]} {return "fail"}
		return "ack=1"
	}
	msg "Cannot set the password: no private channel to the server (socket or connect file)."
	return "fail"
}

proc split_answer {ans} {
	set out {}
	# A value may be a comma list: only a comma before the next answer item
	# ends one.
	regsub -all {,(?=(ans|aro|ack)=)} [string map {"\n" "\x01"} $ans] "\x01" ans
	foreach item [split $ans "\x01"] {
		if {[regexp {^(ans|aro|ack)=([^:]*):?(.*)$} $item -> kind name value]} {
			lappend out $name $value
		}
	}
	return $out
}

proc apply_answer {ans} {
	global menu_var item_bool
	foreach {name value} [split_answer $ans] {
		if {![info exists item_bool($name)]} {continue}
		if {$item_bool($name)} {
			set menu_var($name) [expr {$value == "1"}]
		} else {
			set menu_var($name) $value
		}
	}
}

proc query_all {} {
	global query_names query_ro_names last_query_all
	set names [concat $query_names $query_ro_names]
	if {$names == {}} {return}
	set ans [run_remote_cmd [list -Q [join $names ,]]]
	if {$ans != "fail"} {apply_answer $ans}
	set last_query_all [clock seconds]
}

# While attached, an opened menu shows fresh values: everything is queried
# again when the last refresh is over 120 s old (240 s with only the client
# file as channel).
proc stale_refresh {} {
	global attached last_query_all client_sock
	if {!$attached} {return}
	set limit [expr {$client_sock == "" ? 240 : 120}]
	if {[clock seconds] - $last_query_all > $limit} {query_all}
}

proc try_connect {{tries 2}} {
	global attached xdisplay
	for {set i 0} {$i < $tries} {incr i} {
		set ans [run_remote_cmd [list -Q ping]]
		if {[string match "ans=ping:*" $ans]} {
			set attached 1
			set d [string range $ans 9 end]
			msg "Connected to $d"
			setup_client_channel
			set a [run_remote_cmd [list -Q display,vncdisplay,http_url]]
			foreach {name value} [split_answer $a] {
				if {$name == "display"} {set ::label_display $value}
				if {$name == "vncdisplay"} {set ::label_vncdisplay $value}
				if {$name == "http_url" && $value != "http_not_active"} {set ::label_http_url $value}
			}
			query_all
			update_menus
			return 1
		}
		after 500
	}
	msg "No reply from $xdisplay"
	return 0
}

proc detach {} {
	global attached client_sock
	set attached 0
	if {$client_sock != ""} {catch {close $client_sock}; set client_sock ""}
	msg "Detached."
	update_menus
}

# The value a boolean item sends when cleared.
proc cleared_name {name} {
	if {[string range $name 0 1] == "no"} {return [string range $name 2 end]}
	return "no$name"
}

proc push_new_value {name {query 1}} {
	global menu_var item_bool attached
	if {$name == "noremote"} {
		set r [tk_messageBox -type okcancel -icon warning -message "noremote locks this panel out of all remote control. Go on?"]
		if {$r != "ok"} {return}
	}
	if {$name == "passwd" || $name == "viewpasswd"} {
		set ans [send_password $name $menu_var($name)]
		see_if_ok $ans $name
		return
	}
	if {[is_action $name] && $item_bool($name)} {
		# An action has no value of its own: it sends its name.
		set req $name
	} elseif {$item_bool($name)} {
		set req [expr {$menu_var($name) ? $name : [cleared_name $name]}]
	} else {
		if {($name == "id" || $name == "sid") && ![string match "0x*" $menu_var($name)]} {set query 0}
		set req "$name:$menu_var($name)"
	}
	if {$name == "noremote" || ([is_action $name] && ![has_flag $name Q])} {set query 0}
	set reqs [list -R $req]
	if {$query} {
		global query_names query_ro_names
		lappend reqs -Q [join [concat $query_names $query_ro_names] ,]
	}
	set ans [run_remote_cmd $reqs]
	if {$query} {apply_answer $ans}
	see_if_ok $ans $name $req
}

# Numbers that differ by less than 0.00001 are the same value.
proc values_match {a b} {
	if {$a eq $b} {return 1}
	if {[string is double -strict $a] && [string is double -strict $b] && abs($a - $b) < 0.00001} {return 1}
	return 0
}

# Whether the answer to a set confirms it: {1 item} or {0 item}, item being
# the answer's entry for the name ("" when it has none). A boolean is
# checked against the value it now holds, a string against the value sent;
# some values are taken as sent, the server's answer not being comparable.
proc answer_confirms {ans name req is_bool value} {
	if {$ans == "fail" || [string trim $ans] == ""} {return [list 0 ""]}
	set item ""
	set got ""
	set have 0
	foreach {n v} [split_answer $ans] {
		if {$n == $name} {set have 1; set got $v; set item "$n:$v"}
	}
	set sent [expr {[string first : $req] >= 0 ? [string range $req [expr {[string first : $req] + 1}] end] : ""}]
	set as_sent [expr {$name in {connect disconnect client client_input passwd viewpasswd}
		|| [is_action $name] || (!$is_bool && [regexp {^[-+]} $sent] && [has_flag $name P])
		|| (!$is_bool && [string first . $sent] >= 0)}]
	if {$as_sent || !$have} {
		# Nothing to compare with: the request's acknowledgement is enough.
		return [list [expr {[string first "ack=" $ans] >= 0 || $have}] $item]
	}
	# Only a 0 or 1 answers a boolean ("N/A": the server does not know it).
	if {$is_bool} {return [list [expr {$got in {0 1} && ($got == "1") == ($value ? 1 : 0)}] $item]}
	return [list [values_match $got $sent] $item]
}

proc see_if_ok {ans name {req ""}} {
	global item_bool menu_var
	set is_bool [expr {[info exists item_bool($name)] && $item_bool($name)}]
	set value [expr {[info exists menu_var($name)] ? $menu_var($name) : ""}]
	if {$req == ""} {set req "$name:$value"}
	# What was asked for, not what the answer may have put in menu_var since.
	if {$is_bool} {set value [expr {$req == $name}]}
	lassign [answer_confirms $ans $name $req $is_bool $value] ok item
	set secret [expr {$name in {passwd viewpasswd}}]
	if {$ok} {
		append_msg "\nSet OK[expr {$item != "" && !$secret ? "  $item" : ""}]"
		return 1
	}
	append_msg "\n$name: *FAILED*[expr {$secret ? "" : "  [string map {"\n" ,} $ans]"}]"
	if {$ans != "fail" && [string trim $ans] != ""} {
		query_all
	} elseif {$name ni {ping attach}} {
		set p [run_remote_cmd [list -Q ping]]
		if {![string match "ans=ping:*" $p]} {detach}
	}
	return 0
}

# ---------------------------------------------------------------------------
# The clients list: nine fields per client separated by ":".

set clients_text none
proc update_clients {text} {
	global clients_text
	set clients_text $text
	rebuild_clients_menu
	update_icon_colour
}

proc client_entries {} {
	global clients_text
	set out {}
	if {$clients_text == "none" || $clients_text == ""} {return $out}
	foreach c [split $clients_text ,] {
		set c [strip_meta $c]
		if {![regexp {^[a-z0-9]+:} $c]} {continue}
		lappend out $c
	}
	return $out
}

proc rebuild_clients_menu {} {
	foreach m {.mb.clients.m.current .icon_menu.disc} {
		if {![winfo exists $m]} {continue}
		$m delete 0 end
		if {$m == ".icon_menu.disc"} {
			$m add command -label "Disconnect client:" -state disabled
			$m add command -label "All Clients" -command {run_remote_cmd [list -R disconnect:all]}
		}
		foreach c [client_entries] {
			set f [split $c :]
			set id [lindex $f 0]
			set host [lindex [split [lindex $f 5] .] 0]
			if {$m == ".icon_menu.disc"} {
				$m add command -label "$host $id" -command [list run_remote_cmd [list -R disconnect:$id]]
			} else {
				$m add command -label "$host $id" -command [list show_client $c]
			}
		}
	}
}

proc show_client {c} {
	set f [split $c :]
	set id [lindex $f 0]
	set w .client_$id
	catch {destroy $w}
	toplevel $w
	wm title $w "Client $id"
	set labels {id ip port user unix host input viewonly login}
	set i 0
	foreach l $labels {
		label $w.l$i -text "$l: [lindex $f $i]" -anchor w
		pack $w.l$i -fill x
		incr i
	}
	set ::client_input_$id [lindex $f 6]
	entry $w.e -textvariable ::client_input_$id
	button $w.set -text "Set input (KMBCF)" -command [list set_client_input $id]
	button $w.disc -text "Disconnect" -command [list disconnect_client $id $w]
	button $w.close -text Close -command [list destroy $w]
	pack $w.e $w.set $w.disc $w.close -fill x
}

proc set_client_input {id} {
	upvar #0 client_input_$id v
	regsub -all {[^KMBCF]} $v "" v
	run_remote_cmd [list -R client_input:$id:$v]
}

proc disconnect_client {id w} {
	if {[tk_messageBox -type okcancel -message "Disconnect client $id?"] == "ok"} {
		run_remote_cmd [list -R disconnect:$id]
		destroy $w
	}
}

# ---------------------------------------------------------------------------
# The client-information channel: the server connects back with a cookie.

proc make_cookie {} {
	set c "[clock clicks][expr {rand()}][winfo id .]"
	set t [clock clicks]
	set out ""
	set k 0
	foreach ch [split $c ""] {
		if {$ch == "." || $ch == "x"} {
			set ch [string index $t [expr {$k % [string length $t]}]]
			incr k
		}
		append out $ch
	}
	regsub -all {[^0-9A-Za-z]} $out 9 out
	return $out
}

set sock_cookie ""
set sock_pending ""
proc sock_accept {chan addr port} {
	global sock_listener
	catch {close $sock_listener}
	set sock_listener ""
	# The cookie line is read as it comes: a peer that sends nothing must not
	# hold up the panel, and gets 5 s.
	fconfigure $chan -buffering line -blocking 0
	fileevent $chan readable [list sock_cookie_line $chan]
	after 5000 [list sock_cookie_timeout $chan]
}

proc sock_cookie_line {chan} {
	global sock_cookie client_sock sock_pending
	if {[catch {gets $chan line} n] || ($n < 0 && [eof $chan])} {
		sock_cookie_timeout $chan
		return
	}
	if {$n < 0} {return}
	after cancel [list sock_cookie_timeout $chan]
	if {$line != "COOKIE:$sock_cookie"} {
		catch {close $chan}
		set sock_pending fail
		return
	}
	set client_sock $chan
	fileevent $chan readable [list read_client_info $chan]
	set sock_pending ok
}

proc sock_cookie_timeout {chan} {
	global client_sock sock_pending
	if {$chan == $client_sock} {return}
	after cancel [list sock_cookie_timeout $chan]
	catch {close $chan}
	if {$sock_pending == ""} {set sock_pending fail}
}

proc try_client_info_sock {} {
	global sock_cookie sock_listener started xdisplay sock_pending client_sock
	set host localhost
	set short [lindex [split [info hostname] .] 0]
	set local [expr {$started || [string index $xdisplay 0] == ":" || [string match "localhost*" $xdisplay]
		|| ($short != "" && [string first "$short:" $xdisplay] == 0)}]
	set addr [expr {$local ? "127.0.0.1" : [info hostname]}]
	set sock_listener ""
	for {set p 13037} {$p <= 13137} {incr p} {
		if {![catch {set sock_listener [socket -server sock_accept -myaddr $addr $p]}]} {break}
	}
	if {$sock_listener == ""} {return 0}
	if {!$started} {
		catch {exec $::prog {*}[remote_args] -R noop 2>/dev/null &}
		after 250
	}
	set sock_cookie [make_cookie]
	set sock_pending ""
	catch {exec $::prog {*}[remote_args] -R client_info_sock:$addr:$p:$sock_cookie 2>/dev/null &}
	for {set i 0} {$i < 210 && $sock_pending == ""} {incr i} {
		after 50
		update
	}
	catch {close $sock_listener}
	set sock_listener ""
	if {$client_sock == ""} {
		puts stderr "try_client_info_sock failed: no callback"
		return 0
	}
	return 1
}

proc setup_client_channel {} {
	global client_tail
	if {[try_client_info_sock]} {return}
	after 500
	if {[try_client_info_sock]} {return}
	if {$client_tail == ""} {
		# Not modal: the panel must stay responsive to its server.
		catch {destroy .nochannel}
		toplevel .nochannel
		wm title .nochannel "tamrel: warning"
		label .nochannel.l -text "No client information channel: the client list and icon colour will not be accurate."
		button .nochannel.ok -text OK -command {destroy .nochannel}
		pack .nochannel.l .nochannel.ok
		update_icon_colour
	}
}

set first_clients 1
proc read_client_info {chan} {
	global client_sock first_clients
	if {[catch {gets $chan line} n] || ($n < 0 && [eof $chan])} {
		catch {close $chan}
		if {$chan == $client_sock} {set client_sock ""}
		server_gone
		return
	}
	if {$n < 0} {return}
	set line [string trim $line]
	if {$line == "quit"} {
		server_gone
	} elseif {$line == "skip" || $line == ""} {
		return
	} elseif {[string match "clients:*" $line]} {
		update_clients [string range $line 8 end]
		if {$first_clients} {
			set first_clients 0
			after idle query_all
		}
	}
}

# The server said "quit" or its channel ended: ask it to stop (without
# waiting for an answer that may never come) and end.
proc server_gone {} {
	global client_sock prog
	if {$client_sock != ""} {
		catch {puts $client_sock "cmd=stop"; flush $client_sock}
	} else {
		catch {exec $prog {*}[remote_args] -R stop >/dev/null 2>/dev/null &}
	}
	exit 0
}

# ---------------------------------------------------------------------------
# Starting a server in an xterm.

array set opt_name {screen_blank sb xrandr_mode xrandr unixpw_list unixpw unixpw_nis_list unixpw_nis stunnel_pem stunnel ssl_pem ssl wireframe_mode wireframe solid_color solid}

proc start_items_differing {} {
	global all_items menu_var default_var item_bool
	set out {}
	foreach name [lsort $all_items] {
		if {[is_action $name] || $name == "debug_gui" || $name == "WindowView"} {continue}
		if {![active_starting $name]} {continue}
		if {![info exists menu_var($name)]} {continue}
		set v $menu_var($name)
		set d [expr {[info exists default_var($name)] ? $default_var($name) : ($item_bool($name) ? 0 : "")}]
		if {$v == $d} {continue}
		if {!$item_bool($name) && $v == "(unset)"} {continue}
		if {($name == "id" || $name == "sid") && ($v == "0x0" || $v == "root")} {continue}
		if {$name == "sid" && [info exists menu_var(id)] && $menu_var(id) != "" && $menu_var(id) != "(unset)"} {continue}
		if {($name == "httpport" || $name == "progressive") && $v == "0"} {continue}
		if {($name == "dontdisconnect" || $name == "alwaysshared") && $v == "-1"} {continue}
		lappend out $name $v
	}
	return $out
}

proc start_command {} {
	global prog item_bool opt_name
	set cmd [list xterm -iconic -geometry 80x35 -title tamrel-console -e $prog -gui none]
	set pwfile ""
	foreach {name v} [start_items_differing] {
		if {$name == "passwd" || $name == "viewpasswd"} {
			# Kept off the command line: a private file the server removes.
			if {$pwfile == ""} {set pwfile [private_file tamrel-pw]}
			continue
		}
		set o [expr {[info exists opt_name($name)] ? $opt_name($name) : $name}]
		if {$item_bool($name)} {
			# Differing from the default: a cleared one is the "no" form.
			lappend cmd [expr {$v ? "-$o" : "-[cleared_name $o]"}]
		} else {
			if {[lsearch -exact {auth rc accept connect allow passwdfile o logfile remap httpdir} $name] >= 0 && [string index $v 0] == "~"} {
				set v "[env_or HOME]/[string range $v 1 end]"
				regsub {//} $v / v
			}
			lappend cmd "-$o" $v
		}
	}
	if {$pwfile != ""} {
		global menu_var
		set f [open $pwfile {WRONLY CREAT TRUNC} 0600]
		set full [expr {[info exists menu_var(passwd)] ? $menu_var(passwd) : ""}]
		set view [expr {[info exists menu_var(viewpasswd)] ? $menu_var(viewpasswd) : ""}]
		puts $f $full
		if {$view != ""} {puts $f "__BEGIN_VIEWONLY__"; puts $f $view}
		close $f
		lappend cmd -passwdfile "rm:$pwfile"
	}
	return $cmd
}

proc private_file {tag} {
	for {set i 0} {$i < 100} {incr i} {
		set p "/tmp/$tag.[pid].[expr {int(rand()*1e9)}]"
		if {![catch {set f [open $p {WRONLY CREAT EXCL} 0600]}]} {
			close $f
			return $p
		}
	}
	error "no private file"
}

proc start_tamrel {} {
	global attached
	if {$attached} {
		tk_messageBox -type ok -icon warning -message "Stop or detach from the running server first."
		return
	}
	set cmd [start_command]
	if {[tk_messageBox -type okcancel -message "Run:\n[join $cmd { }]"] != "ok"} {return}
	if {[catch {exec {*}$cmd 2>/dev/null &} err]} {
		msg "Could not start: $err"
		return
	}
	after 500
	try_connect 3
}

# ---------------------------------------------------------------------------
# Settings files.

proc settings_text {} {
	global all_items menu_var default_var item_bool opt_name gui_params
	set t "#\n# tamrel settings written by the control panel.\n#\n"
	append t "# Use it as ~/.tamrelrc, or with -rc FILE.  Lines starting \"#d\" hold the\n"
	append t "# default, \"#?\" ones are worth a look; remove the mark to use them.\n"
	append t "# Write \\# for a literal \"#\"; a \\ at the end of a line joins the next.\n#\n"
	foreach name [lsort $all_items] {
		if {[is_action $name] || [lsearch -exact {debug_gui WindowView rc norc loop loopbg} $name] >= 0} {continue}
		if {![info exists menu_var($name)]} {continue}
		set v $menu_var($name)
		if {$name == "gui"} {set v $gui_params}
		set d [expr {[info exists default_var($name)] ? $default_var($name) : ($item_bool($name) ? 0 : "")}]
		set o [expr {[info exists opt_name($name)] ? $opt_name($name) : $name}]
		set mark ""
		if {[lsearch -exact {display desktop dontdisconnect alwaysshared nevershared gui} $name] >= 0} {
			set mark "#? "
		} elseif {!$item_bool($name) && ($v == "" || $v == "(unset)") && $d != ""} {
			set mark "#? "
		} elseif {$v == $d} {
			set mark "#d "
		}
		if {$item_bool($name)} {
			# Cleared where the default is on: only the "no" form says so.
			set line [expr {!$v && $v != $d ? "$mark-[cleared_name $o]" : "$mark-$o"}]
			append t $line [tabs_to $line] "# default: " [expr {$d ? "on" : "off"}] "\n"
		} else {
			if {$v == "(unset)"} {set v ""}
			set shown [expr {$v == "" ? "\"\"" : [string map {"#" "\\#"} $v]}]
			set line "$mark-$o $shown"
			if {$v != $d} {
				append t $line [tabs_to $line] "# default:  $d\n"
			} else {
				append t $line "\n"
			}
		}
	}
	return $t
}

proc tabs_to {line} {
	set n [expr {4 - [string length $line] / 8}]
	if {$n < 1} {set n 1}
	return [string repeat "\t" $n]
}

# The user edits the settings file's name before it is saved.
proc ask_settings_file {} {
	global env
	set ::settings_file [expr {[info exists env(HOME)] ? [file join $env(HOME) .tamrelrc] : [file join [pwd] .tamrelrc]}]
	set w .savesettings
	catch {destroy $w}
	toplevel $w
	wm title $w "Save Settings"
	label $w.l -text "Save the settings to the file:"
	entry $w.e -textvariable ::settings_file -width 50
	frame $w.b
	button $w.b.ok -text OK -command {destroy .savesettings; save_settings $::settings_file}
	button $w.b.cancel -text Cancel -command {destroy .savesettings}
	pack $w.b.ok $w.b.cancel -side left -expand 1 -fill x
	pack $w.l $w.e $w.b -side top -fill x
	bind $w.e <Return> {.savesettings.b.ok invoke}
	focus $w.e
}

proc save_settings {{file ""}} {
	global menu_var
	if {$file == ""} {
		set file [file join [env_or HOME .] .tamrelrc]
	}
	if {[file exists $file]} {
		if {[catch {file copy -force -- $file "$file~"}]} {
			append_msg "\nCould not back up $file"
		} else {
			append_msg "\nBacked up to $file~"
		}
	}
	set secret [expr {([info exists menu_var(passwd)] && $menu_var(passwd) ni {"" "(unset)"}) || ([info exists menu_var(viewpasswd)] && $menu_var(viewpasswd) ni {"" "(unset)"})}]
	if {[catch {
		set f [open $file {WRONLY CREAT TRUNC} [expr {$secret ? 0600 : 0644}]]
		if {$secret} {catch {file attributes $file -permissions 0600}}
		puts -nonewline $f [settings_text]
		close $f
	} err]} {
		append_msg "\nSaving $file failed: $err"
		return 0
	}
	append_msg "\nSaved settings to $file\nDone."
	return 1
}

proc load_settings {file} {
	global menu_var item_bool
	if {[catch {set f [open $file r]}]} {return 0}
	set text [read $f]
	close $f
	regsub -all {\\\n} $text "" text
	set n 0
	set loaded {}
	foreach line [split $text "\n"] {
		set line [string map {"\\#" "\x01"} $line]
		regsub {#.*$} $line "" line
		set line [string trim [string map {"\x01" "#"} $line]]
		if {$line == ""} {continue}
		regsub {^-+} $line "" line
		set name [lindex [split $line " \t"] 0]
		set value [string trim [string range $line [string length $name] end]]
		set on 1
		if {![info exists item_bool($name)] && [info exists item_bool([cleared_name $name])]
			&& $item_bool([cleared_name $name])} {
			# The "no" form of a boolean item clears it.
			set name [cleared_name $name]
			set on 0
		}
		if {$name == "gui" || ![info exists item_bool($name)]} {continue}
		if {$item_bool($name)} {
			set menu_var($name) $on
		} elseif {$value != ""} {
			set menu_var($name) $value
		} else {
			continue
		}
		incr n
		lappend loaded $name
	}
	append_msg "\nLoaded $n settings from $file: $loaded"
	return $n
}

# Items set on the server's own command line ("-name {{value}}" words).
proc read_cmdline {cmdline} {
	global menu_var item_bool
	set words [regexp -all -inline {\{\{.*?\}\}|\S+} $cmdline]
	set i 0
	while {$i < [llength $words]} {
		set w [lindex $words $i]
		if {[string index $w 0] != "-"} {break}
		regsub {^-+} $w "" name
		set next [lindex $words [expr {$i + 1}]]
		if {[string match "\{\{*\}\}" $next]} {
			if {[info exists item_bool($name)] && !$item_bool($name)} {
				set menu_var($name) [string range $next 2 end-2]
			}
			incr i 2
		} else {
			if {[info exists item_bool($name)] && $item_bool($name)} {set menu_var($name) 1}
			incr i
		}
	}
}

# ---------------------------------------------------------------------------
# The full window.

set label_display ""
set label_vncdisplay ""
set label_http_url ""

proc item_command {name} {
	switch -- $name {
		start {start_tamrel}
		stop {run_remote_cmd [list -R stop]; detach}
		attach {try_connect 2}
		detach {detach}
		ping {set a [run_remote_cmd [list -Q ping]]; msg $a}
		update-all {query_all}
		save-settings {ask_settings_file}
		load-settings {
			set f [tk_getOpenFile]
			if {$f != ""} {load_settings $f}
		}
		defaults-all {reset_defaults}
		stop+quit {catch {run_remote_cmd [list -R stop]}; exit 0}
		Quit {exit 0}
		gui {msg "tktamrel: the tamrel control panel. Every item is a remote-control keyword; see Help > all."}
		all {show_all_help}
		show-start-cmd {msg [join [start_command] " "]}
		all-settings {msg [settings_text]}
		show-logfile {show_logfile}
		tail-logfile {tail_logfile}
		WindowView {global menu_var; change_view $menu_var(WindowView)}
		remote-cmd {
			global menu_var
			set v $menu_var(remote-cmd)
			if {[string match "Q:*" $v]} {
				msg [run_remote_cmd [list -Q [string range $v 2 end]]]
			} else {
				msg [run_remote_cmd [list -R $v]]
			}
		}
		default {
			global attached
			# The panel's own items never reach a server.
			if {$attached && ![is_gui_item $name]} {push_new_value $name}
		}
	}
}

proc reset_defaults {} {
	global menu_var default_var
	foreach n [array names default_var] {set menu_var($n) $default_var($n)}
}

proc show_all_help {} {
	global helptext
	set t ""
	foreach n [lsort [array names helptext]] {append t $helptext($n)}
	msg $t
}

proc show_logfile {} {
	global menu_var
	if {![info exists menu_var(logfile)] || $menu_var(logfile) in {"" "(unset)"}} {
		msg "No logfile set."
		return
	}
	if {[catch {set f [open $menu_var(logfile) r]; set t [read $f]; close $f}]} {
		msg "Cannot read $menu_var(logfile)"
		return
	}
	msg $t
}

proc tail_logfile {} {
	global menu_var
	if {![info exists menu_var(logfile)] || $menu_var(logfile) in {"" "(unset)"}} {return}
	catch {exec xterm -sb -fn fixed -geometry 80x45 -title tamrel-logfile -e tail -n 3000 -f $menu_var(logfile) &}
}

proc show_help {name} {
	global helptext helpremote
	set t ""
	if {[info exists helptext($name)]} {append t $helptext($name)}
	if {[info exists helpremote($name)]} {append t "\nRemote control:\n" $helpremote($name)}
	msg $t
}

proc ask_value {name} {
	global menu_var
	set w .ask
	catch {destroy $w}
	toplevel $w
	wm title $w $name
	label $w.l -text "$name:"
	entry $w.e -textvariable menu_var($name) -width 40
	if {$name == "passwd" || $name == "viewpasswd"} {$w.e configure -show *}
	button $w.ok -text OK -command "destroy $w; item_command [list $name]"
	button $w.c -text Cancel -command [list destroy $w]
	pack $w.l $w.e $w.ok $w.c -fill x
	focus $w.e
	bind $w.e <Return> "$w.ok invoke"
}

proc build_menus {} {
	global menu_rows menu_items item_bool item_cascade menu_var simple_gui
	frame .mb
	set r 0
	foreach row $menu_rows {
		frame .mb.row$r
		foreach m $row {
			set mw .mb.[string tolower $m]
			menubutton $mw -text $m -menu $mw.m -relief raised
			menu $mw.m -tearoff 0 -postcommand stale_refresh
			pack $mw -in .mb.row$r -side left -fill x -expand 1
			set cur $mw.m
			foreach it $menu_items($m) {
				if {[string match "--*" $it]} {
					if {!$simple_gui || $it == "-- D"} {$cur add separator}
					continue
				}
				if {$simple_gui && ![has_flag $it D]} {continue}
				if {[has_flag $it L]} {
					if {$it == "LOFF"} {
						set cur $mw.m
					} else {
						set sub [string tolower [string map {- _ : ""} $it]]
						menu $cur.$sub -tearoff 0
						$cur add cascade -label [string trimright $it :] -menu $cur.$sub
						set cur $cur.$sub
					}
					continue
				}
				if {$it == "current"} {
					menu $cur.current -tearoff 0
					$cur add cascade -label current: -menu $cur.current
					continue
				}
				if {[info exists item_cascade($it)]} {
					set sub $cur.c_[string map {- _} $it]
					menu $sub -tearoff 0
					foreach v $item_cascade($it) {
						$sub add radiobutton -label $v -variable menu_var($it) -value $v -command [list item_command $it]
					}
					$cur add cascade -label $it: -menu $sub
				} elseif {$item_bool($it) && ![is_action $it]} {
					if {![info exists menu_var($it)]} {set menu_var($it) 0}
					$cur add checkbutton -label $it -variable menu_var($it) -command [list item_command $it]
				} elseif {!$item_bool($it)} {
					if {![info exists menu_var($it)]} {set menu_var($it) "(unset)"}
					$cur add command -label "$it:" -command [list ask_value $it]
				} else {
					$cur add command -label $it -command [list item_command $it]
				}
				if {$m != "Help"} {
					$cur add command -label "   (?)" -command [list show_help $it]
				}
			}
		}
		pack .mb.row$r -side top -fill x
		incr r
	}
	pack .mb -side top -fill x
}

proc update_menus {} {
	# The icon and tray views have no menu bar.
	if {![winfo exists .mb]} {return}
	foreach m [winfo children .mb] {
		if {[winfo class $m] != "Menubutton"} {continue}
		update_menu_entries $m.m
	}
}

# Enables the entries of menu by the item rules; a cascade of an item
# follows its item, any other cascade is enabled while one of its entries
# is. Returns whether any entry is enabled.
proc update_menu_entries {menu} {
	global attached
	set any 0
	set last [$menu index end]
	if {$last == "none"} {return 0}
	for {set i 0} {$i <= $last} {incr i} {
		if {[catch {set label [$menu entrycget $i -label]}]} {continue}
		set name [string trimright $label :]
		set on -1
		if {[$menu type $i] == "cascade"} {
			set sub_on [update_menu_entries [$menu entrycget $i -menu]]
			if {![has_flag_known $name]} {set on $sub_on}
		}
		if {$on < 0} {
			if {![has_flag_known $name]} {continue}
			set on [expr {$attached ? [active_attached $name] : [active_starting $name]}]
		}
		if {$on} {set any 1}
		catch {$menu entryconfigure $i -state [expr {$on ? "normal" : "disabled"}]}
	}
	return $any
}

proc has_flag_known {name} {
	global item_flags
	return [info exists item_flags($name)]
}

proc make_gui {mode} {
	global text_height text_width font_fixed text_widget gui_geom
	wm title . "tamrel"
	build_menus
	set text_widget .text
	text $text_widget -height $text_height -width $text_width -font $font_fixed -state disabled
	pack $text_widget -side top -fill both -expand 1
	if {$gui_geom != ""} {catch {wm geometry . $gui_geom}}
	bind . <Control-p> {try_connect 2}
	bind . <Control-a> {try_connect 2}
	bind . <Control-u> query_all
	bind . <Control-r> query_all
	bind . <Control-d> detach
	wm protocol . WM_DELETE_WINDOW {exit 0}
	wm deiconify .
	update_menus
}

# ---------------------------------------------------------------------------
# The icon and tray views.

proc icon_label_text {} {
	global label_vncdisplay
	if {[env_or TAMREL_ICON_MINIMAL] == "1"} {
		if {[regexp {:([0-9]+)} $label_vncdisplay -> n]} {return ":$n"}
		return "-"
	}
	return "tam\nrel"
}

proc update_icon_colour {} {
	global client_sock client_tail
	if {![winfo exists .icon]} {return}
	if {$client_sock == "" && $client_tail == ""} {
		.icon configure -fg red
		return
	}
	if {[llength [client_entries]] > 0} {
		.icon configure -fg white -bg black
	} else {
		.icon configure -fg black -bg white
	}
}

proc balloon {} {
	global attached
	set t ""
	if {!$attached} {append t "(not attached)\n"}
	set e [client_entries]
	if {$e == {}} {append t "no clients"}
	foreach c $e {
		set f [split $c :]
		append t "[lindex $f 0] [lindex $f 5] [lindex $f 6]\n"
	}
	catch {destroy .balloon}
	toplevel .balloon
	wm overrideredirect .balloon 1
	label .balloon.l -text [string trimright $t] -justify left -bg lightyellow
	pack .balloon.l
	wm geometry .balloon +[winfo pointerx .]+[expr {[winfo pointery .] + 20}]
	after 4000 {catch {destroy .balloon}}
}

proc custom_entries {} {
	set f [env_or TAMREL_CUSTOM_GUI [file join [env_or HOME .] .tamrel.gui]]
	set out {}
	if {[catch {set h [open $f r]}]} {return $out}
	foreach line [split [read $h] "\n"] {
		set line [string trim $line]
		if {$line == "" || [string index $line 0] == "#"} {continue}
		lappend out $line
	}
	close $h
	return $out
}

proc make_icon {} {
	global font_small gui_geom tray_mode icon_mode_font
	set font $font_small
	if {[env_or TAMREL_ICON_FONT] != ""} {set font [env_or TAMREL_ICON_FONT]}
	set minimal [expr {[env_or TAMREL_ICON_MINIMAL] == "1"}]
	label .icon -text [icon_label_text] -font $font -bd [expr {$minimal ? 1 : 5}] -relief raised -fg black -bg white
	pack .icon -fill both -expand 1
	wm title . tamrel
	if {$gui_geom != ""} {catch {wm geometry . $gui_geom}}
	wm minsize . 24 24
	menu .icon_menu -tearoff 0
	.icon_menu add command -label Properties -command do_props
	.icon_menu add command -label Help -command {tk_messageBox -message "tamrel icon: button 1 or 3 for this menu, button 2 for the client list."}
	.icon_menu add command -label Logfile -command show_logfile
	.icon_menu add separator
	.icon_menu add command -label "New Client" -command new_client
	menu .icon_menu.disc -tearoff 0
	.icon_menu add cascade -label "Disconnect:" -menu .icon_menu.disc
	.icon_menu add separator
	menu .icon_menu.view -tearoff 0
	foreach v {full icon tray} {
		.icon_menu.view add radiobutton -label $v -variable ::window_view -value $v -command [list change_view $v]
	}
	.icon_menu add cascade -label "Window View:" -menu .icon_menu.view
	.icon_menu add command -label Dismiss -command {.icon_menu unpost}
	.icon_menu add command -label "Stop tamrel" -command server_gone
	set custom [custom_entries]
	if {$custom != {}} {
		menu .icon_menu.custom -tearoff 0
		foreach e $custom {
			if {$e == "sep" || $e == "separator"} {
				.icon_menu.custom add separator
			} elseif {[string match "action:*" $e]} {
				.icon_menu.custom add command -label $e -command [list item_command [string range $e 7 end]]
			} else {
				.icon_menu.custom add command -label $e -command [list run_remote_cmd [list -R $e]]
			}
		}
		.icon_menu add cascade -label "Custom:" -menu .icon_menu.custom
	}
	rebuild_clients_menu
	bind .icon <Button-1> {tk_popup .icon_menu %X %Y}
	bind .icon <Button-3> {tk_popup .icon_menu %X %Y}
	bind .icon <Button-2> balloon
	bind .icon <Shift-Button-1> balloon
	bind .icon <Enter> {set ::balloon_job [after 500 balloon]}
	bind .icon <Leave> {catch {after cancel $::balloon_job}}
	bind . <Control-c> {exit 0}
	wm protocol . WM_DELETE_WINDOW {exit 0}
	set ::window_view [expr {$tray_mode ? "tray" : "icon"}]
	wm deiconify .
	update idletasks
	if {$tray_mode} {
		run_remote_cmd [list -R trayembed:[winfo id .]]
	}
	update_icon_colour
}

proc new_client {} {
	set w .newclient
	catch {destroy $w}
	toplevel $w
	wm title $w "New Client"
	set ::new_client_host ""
	label $w.l -text "Host to connect to:"
	entry $w.e -textvariable ::new_client_host
	button $w.ok -text OK -command {
		set h [strip_meta $::new_client_host]
		if {$h != ""} {run_remote_cmd [list -R connect:$h]}
		destroy .newclient
	}
	pack $w.l $w.e $w.ok -fill x
	bind $w.e <Return> "$w.ok invoke"
}

# Only leaving the tray needs a new process (a docked window cannot be
# undocked); the other views change in place.
proc change_view {mode} {
	global tray_mode
	if {$tray_mode} {
		if {$mode != "tray"} {restart_everything $mode}
		return
	}
	if {$mode == "tray"} {
		restart_everything tray
		return
	}
	if {$mode == "full" && [winfo exists .icon]} {
		destroy .icon .icon_menu
		make_gui full
	} elseif {$mode == "icon" && [winfo exists .mb]} {
		destroy .mb .text
		make_icon
	}
}

proc restart_everything {mode} {
	global prog wishcmd restart_depth env
	set code ""
	catch {set code [exec $prog -printgui]}
	if {[string length $code] < 20000} {
		puts stderr "failure in restart_everything."
		exit 1
	}
	set f [private_file tktamrel]
	set h [open $f w]
	puts -nonewline $h $code
	close $h
	file attributes $f -permissions 0400
	# The server runs: the new panel attaches to it.
	set env(TAMREL_ICON_MODE) [dict get {full 0 icon RUNNING tray TRAY,RUNNING} $mode]
	set env(TAMREL_RESTART_DEPTH) [expr {$restart_depth + 1}]
	set env(TAMREL_ICON_SETPASS) ""
	exec $wishcmd $f &
	puts stderr "tktamrel: restarting gui to leave tray mode."
	puts stderr "  the new panel runs in a new process;"
	puts stderr "  use its Window View menu to change view again."
	after 2000
	catch {file delete -force -- $f}
	exit 0
}

# ---------------------------------------------------------------------------
# The Properties dialog and its password step.

array set props {}
array set props_applied {}

proc props_read {{setpass 0}} {
	global menu_var props
	set props(accept) [expr {[info exists menu_var(accept)] && $menu_var(accept) ni {"" "(unset)"}}]
	set props(viewonly) [expr {[info exists menu_var(viewonly)] && $menu_var(viewonly) == 1}]
	set props(shared) [expr {[info exists menu_var(shared)] && $menu_var(shared) == 1}]
	set props(zeroconf) [expr {[info exists menu_var(zeroconf)] && $menu_var(zeroconf) == 1}]
	set props(http) [expr {[info exists menu_var(http)] && $menu_var(http) == 1}]
	set props(solid) [expr {[info exists menu_var(solid)] && $menu_var(solid) == 1}]
	# The server's own answer when it gave one ("lock" is its deny flag);
	# the password step's server was started refusing every viewer.
	if {[info exists menu_var(lock)] && $menu_var(lock) in {0 1}} {
		set props(lock) $menu_var(lock)
	} else {
		set props(lock) $setpass
	}
	set props(connections) [expr {!$props(lock)}]
	foreach p {passwd viewpasswd} {
		if {![info exists props($p)]} {set props($p) ""}
	}
}

# The requests Properties sends for the changes, in order.
proc props_requests {old new} {
	array set o $old
	array set n $new
	set reqs {}
	if {$o(accept) != $n(accept)} {lappend reqs "accept:[expr {$n(accept) ? {popup} : {}}]"}
	foreach {k on off} {viewonly viewonly noviewonly shared shared noshared zeroconf zeroconf nozeroconf http http nohttp solid solid nosolid} {
		if {$o($k) != $n($k)} {lappend reqs [expr {$n($k) ? $on : $off}]}
	}
	set pc [expr {$o(passwd) != $n(passwd)}]
	set vc [expr {$o(viewpasswd) != $n(viewpasswd)}]
	if {$pc && !$vc} {
		if {$n(passwd) == "" && $n(viewpasswd) != ""} {
			lappend reqs "viewpasswd:" "passwd:"
		} else {
			lappend reqs "passwd:$n(passwd)"
		}
	} elseif {$vc && !$pc} {
		lappend reqs "viewpasswd:$n(viewpasswd)"
	} elseif {$pc && $vc} {
		if {$n(passwd) != "" && $n(viewpasswd) != ""} {
			lappend reqs "passwd:$n(passwd)" "viewpasswd:$n(viewpasswd)"
		} else {
			lappend reqs "viewpasswd:$n(viewpasswd)" "passwd:$n(passwd)"
		}
	}
	if {$o(connections) != $n(connections)} {lappend reqs [expr {$n(connections) ? "unlock" : "lock"}]}
	return $reqs
}

proc props_apply {} {
	global props props_applied client_sock
	set ok 1
	set gap [expr {$client_sock != "" ? 150 : 500}]
	foreach req [props_requests [array get props_applied] [array get props]] {
		if {[string match "passwd:*" $req] || [string match "viewpasswd:*" $req]} {
			set i [string first : $req]
			set ans [send_password [string range $req 0 [expr {$i - 1}]] [string range $req [expr {$i + 1}] end]]
		} else {
			set ans [run_remote_cmd [list -R $req]]
		}
		if {$ans == "fail"} {set ok 0}
		after $gap
	}
	query_all
	# OK only when the server now holds every setting asked for.
	global menu_var
	foreach k {viewonly shared zeroconf http solid} {
		if {[info exists menu_var($k)] && $menu_var($k) in {0 1} && $menu_var($k) != $props($k)} {set ok 0}
	}
	if {[info exists menu_var(lock)] && $menu_var(lock) in {0 1} && $menu_var(lock) == $props(connections)} {set ok 0}
	if {$ok} {array set props_applied [array get props]}
	return $ok
}

proc do_props {{setpass 0}} {
	global props props_applied font_bold
	props_read $setpass
	if {[array size props_applied] == 0} {array set props_applied [array get props]}
	set w .props
	catch {destroy $w}
	toplevel $w
	wm title $w "tamrel Properties"
	if {$setpass} {
		set t "Set a Password for this run of the server (it may be empty and is not saved), and a ViewOnly Password if you like.\nThen check \"Accept Connections\" and press Apply: no viewer can connect before that."
		if {[string first "-ssl" [env_or TAMREL_CMDLINE]] >= 0 || [env_or TAMREL_GOT_SSL] == "1"} {
			append t "\nSSL is on: the server's certificate is in ~/.vnc/certs."
		}
		if {[env_or TAMREL_SETPASS_FAIL] == "1"} {
			set t "The server failed to start: port [env_or TAMREL_GOT_RFBPORT_VAL 5900] may be taken by another server."
		}
		message $w.msg -text $t -width 400
		pack $w.msg -fill x
	}
	foreach {k label} {connections "Accept Connections" accept "Ask for Confirmation" viewonly "All Clients ViewOnly" shared "Shared" zeroconf "Advertise Service (Zeroconf)" http "Serve Java Viewer Applet" solid "Solid Background Color"} {
		checkbutton $w.$k -text $label -variable props($k) -anchor w
		pack $w.$k -fill x
	}
	label_frame $w.pw "Passwords for this run"
	pack $w.pw -fill x
	foreach {k label} {passwd "Password" viewpasswd "ViewOnly Password"} {
		frame $w.f$k
		label $w.f$k.l -text "$label: " -width 20 -anchor w
		entry $w.f$k.e -textvariable props($k) -show *
		pack $w.f$k.l $w.f$k.e -side left -fill x -in $w.f$k
		pack $w.f$k -fill x -in $w.pw
	}
	frame $w.b
	button $w.b.ok -text OK -command {if {[props_apply]} {destroy .props}}
	button $w.b.cancel -text Cancel -command {destroy .props}
	button $w.b.apply -text Apply -command props_apply
	pack $w.b.ok $w.b.cancel $w.b.apply -side left
	if {[env_or TAMREL_ICON_NOADVANCED] != "1"} {
		button $w.b.adv -text " Advanced ... " -command advanced_window
		pack $w.b.adv -side left
	}
	button $w.b.help -text "  Help  " -command {tk_messageBox -message "Properties of the running server. Apply sends only what you changed."}
	pack $w.b.help -side left
	pack $w.b -fill x
}

# The full window beside the icon: a second panel process in the full view,
# attached to the same server.
proc advanced_window {} {
	global prog wishcmd env
	set code ""
	catch {set code [exec $prog -printgui]}
	if {[string length $code] < 20000} {
		msg "Cannot start the full panel: no script from $prog -printgui"
		return
	}
	set f [private_file tktamrel]
	set h [open $f w]
	puts -nonewline $h $code
	close $h
	set saved [array get env TAMREL_*]
	set env(TAMREL_ICON_MODE) 0
	set env(TAMREL_CLIENT_FILE) ""
	set env(TAMREL_ICON_SETPASS) ""
	set env(TAMREL_CONNECT) 1
	catch {exec $wishcmd $f &}
	array unset env TAMREL_*
	array set env $saved
	after 2000 [list catch [list file delete -force -- $f]]
}

# ---------------------------------------------------------------------------
# Start-up.

proc main {} {
	global icon_mode attach_at_start cmdline menu_var default_var all_items item_bool
	gui_time start
	open_client_file
	read_usage
	parse_template
	# The built-in defaults, up to 51 names a run.
	set names {}
	foreach n $all_items {
		if {![is_action $n] && ![is_gui_item $n]} {lappend names $n}
	}
	for {set i 0} {$i < [llength $names]} {incr i 51} {
		set chunk [lrange $names $i [expr {$i + 50}]]
		if {[catch {set out [exec $::prog -QD [join $chunk ,] 2>/dev/null]}]} {continue}
		foreach {name value} [split_answer $out] {
			if {![info exists item_bool($name)]} {continue}
			set default_var($name) [expr {$item_bool($name) ? ($value == "1") : $value}]
			set menu_var($name) $default_var($name)
		}
	}
	if {[env_or TKTAMREL_PRINT_ALL_QD] != ""} {
		foreach n [lsort [array names default_var]] {puts stderr "QD: $n=$default_var($n)"}
	}
	if {[env_or TKTAMREL_PRINT_ALL_VARS] != ""} {
		foreach n [lsort $all_items] {
			puts stderr "VAR: $n [expr {[info exists menu_var($n)] ? $menu_var($n) : {(none)}}]"
		}
	}
	if {$icon_mode} {
		make_icon
		if {[env_or TAMREL_ICON_SETPASS] == "1"} {do_props 1}
		catch {update_clients [lindex [split_answer [run_remote_cmd [list -Q clients]]] 1]}
	} else {
		make_gui full
	}
	if {$attach_at_start} {
		try_connect 2
	} else {
		set rc ""
		set words [regexp -all -inline {\S+} $cmdline]
		set i [lsearch -exact $words -rc]
		if {$i >= 0} {
			set rc [string map {"{{" "" "}}" ""} [lindex $words [expr {$i + 1}]]]
		} elseif {[lsearch -exact $words -norc] < 0} {
			set rc [file join [env_or HOME .] .tamrelrc]
		}
		if {$rc != "" && [file exists $rc]} {load_settings $rc}
		read_cmdline $cmdline
	}
	gui_time ready
}

if {![info exists tktamrel_no_main]} {main}
