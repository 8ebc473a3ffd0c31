# Sources the panel script without starting it and runs table checks of its
# procedures; prints "ok NAME" or "FAIL NAME: got ..., want ..." per case and
# exits 0 only when every case passed.
set tktamrel_no_main 1
set argv {}
source [lindex $::harness_args 0]
set failed 0
proc check {name got want} {
	global failed
	if {$got eq $want} {
		puts "ok $name"
	} else {
		puts "FAIL $name: got {$got}, want {$want}"
		set failed 1
	}
}

# The port prompt's answer line.
foreach {in ssl lh ft want} {
	" :1" 0 0 none "5901:ssl0:localhost0:ft_none"
	"5901" 1 0 none "5901:ssl1:localhost0:ft_none"
	"6000" 0 1 ultra "6000:ssl0:localhost1:ft_ultra"
	"" 0 0 none ""
	"abc" 0 0 none ""
	"70000" 0 0 none ""
} {
	check "port_prompt_answer {$in}" [port_prompt_answer $in $ssl $lh $ft] $want
}

# A boolean item cleared sends its "no" pair.
check cleared_noxfixes [cleared_name noxfixes] xfixes
check cleared_shared [cleared_name shared] noshared

# Properties: only what changed, in order.
set base {accept 0 viewonly 0 shared 0 zeroconf 0 http 0 solid 0 passwd {} viewpasswd {} connections 0}
proc with {base args} {
	array set a $base
	array set a $args
	return [array get a]
}
check props_only_shared [props_requests $base [with $base shared 1]] {shared}
set both [with $base passwd a viewpasswd b]
check props_empty_full_first_view [props_requests $both [with $both passwd {}]] {viewpasswd: passwd:}
check props_both_new [props_requests $base $both] {passwd:a viewpasswd:b}
check props_order [props_requests $base [with $base accept 1 solid 1 connections 1]] {accept:popup solid unlock}

# Apply is OK only when the server's answers hold every change.
rename run_remote_cmd real_run_remote_cmd
proc run_remote_cmd {reqs} {return "ack=1"}
rename query_all real_query_all
proc query_all {} {
	global menu_var
	set menu_var(shared) $::server_shared
	set menu_var(lock) 1
}
foreach {server_shared want} {1 1 0 0} {
	array set props_applied $base
	array set props [with $base shared 1]
	check "props_apply_ok server_shared=$server_shared" [props_apply] $want
}
rename run_remote_cmd {}
rename real_run_remote_cmd run_remote_cmd
rename query_all {}
rename real_query_all query_all
array unset menu_var

# Outside text loses its shell metacharacters.
check strip_meta [strip_meta {host;rm -rf /`x`$(y)}] {hostrm-rf/xy}
check client_entries [apply {{} {set ::clients_text {0x1:1.2.3.4:5900:u:u:h.example:KMB:0:1,X;Y:1,0x2:;ls:x}; client_entries}}] {0x1:1.2.3.4:5900:u:u:h.example:KMB:0:1 0x2:ls:x}

# The usage text: no "Options:" line, no option help.
array unset helptext
parse_help_text "-forever   runs on\n-shared    shares\n"
check no_options_line [array size helptext] 0
parse_help_text "junk\nOptions:\n-forever   runs on\n           more\n-noshared  x\n-shared    shares\n"
check option_help [string trim $helptext(forever)] "-forever   runs on\n           more"
check option_help_pair [string trim $helptext(noshared)] "-noshared  x\n-shared    shares"
check option_help_pair_shared $helptext(shared) $helptext(noshared)
check option_help_no_form [string trim $helptext(noforever)] [string trim $helptext(forever)]

parse_template
# The answer of a set: a boolean against what was asked for, a string
# against the value sent (numbers within 0.00001), some values as sent.
foreach {ans name req is_bool value want} {
	"ack=1,ans=xdamage:0" xdamage noxdamage 1 0 1
	"ack=1,ans=xdamage:1" xdamage noxdamage 1 0 0
	"ack=1,ans=xdamage:1" xdamage xdamage 1 1 1
	"ack=1,ans=fuzz:2" fuzz fuzz:2 0 2 1
	"ack=1,ans=fuzz:3" fuzz fuzz:2 0 2 0
	"ack=1,ans=alphafrac:0.3333330" alphafrac alphafrac:0.333333 0 0.333333 1
	"ack=1,ans=scale:0.75" scale scale:3/4 0 3/4 0
	"ack=1,ans=scale:3/4" scale scale:3/4 0 3/4 1
	"ack=1,ans=blackout:a,b" blackout blackout:+b 0 +b 1
	"ack=1,ans=allow:hosta,hostb,ans=fuzz:2" allow allow:hosta,hostb 0 hosta,hostb 1
	"ack=1,ans=allow:hosta,hostb" allow allow:hosta 0 hosta 0
	"ack=1,ans=xdamage:N/A" xdamage noxdamage 1 0 0
	"ack=1,ans=refresh:N/A" refresh refresh 1 1 1
	"ack=1" connect connect:h 0 h 1
	"fail" xdamage xdamage 1 1 0
	"" fuzz fuzz:2 0 2 0
} {
	check "answer_confirms {$ans} $req" [lindex [answer_confirms $ans $name $req $is_bool $value] 0] $want
}
check answer_item [lindex [answer_confirms "ack=1,ans=fuzz:2" fuzz fuzz:2 0 2] 1] fuzz:2
# A list value keeps its commas; only a new answer item starts a new entry.
check split_answer_list [split_answer "ack=1,ans=allow:a,b\naro=pid:5"] {1 {} allow a,b pid 5}

# A boolean cleared where its default is on: saved and started as "no".
set default_var(xdamage) 1
set menu_var(xdamage) 0
set item_flags(xdamage) ""
set helptext(xdamage) "-xdamage x"
check start_no_form [expr {[lsearch -exact [start_command] -noxdamage] >= 0}] 1
check save_no_form [regexp -line {^-noxdamage\t} [settings_text]] 1
set tmp /tmp/tamrel-panel-rc-no-[pid]
set f [open $tmp w]; puts $f "-noxdamage"; close $f
set menu_var(xdamage) 1
load_settings $tmp
check load_no_form $menu_var(xdamage) 0
file delete $tmp
unset default_var(xdamage)

# The panel's own items and cascades have help of their own.
set_internal_help
foreach n {start save-settings WindowView Properties Tray NewClient Settings Ncache Misc-Perms} {
	check "internal_help $n" [info exists helptext($n)] 1
}

# Starting a server keeps passwords off the command line.
set menu_var(passwd) secret
set item_flags(passwd) ""
set helptext(passwd) "-passwd x"
set cmd [start_command]
check no_password_on_command_line [expr {[string first secret $cmd] < 0}] 1
set i [lsearch -exact $cmd -passwdfile]
set pwfile [string range [lindex $cmd [expr {$i + 1}]] 3 end]
check passwdfile_form [string range [lindex $cmd [expr {$i + 1}]] 0 2] rm:
check passwdfile_mode [file attributes $pwfile -permissions] 00600
set f [open $pwfile]; check passwdfile_text [gets $f] secret; close $f
file delete $pwfile

# A settings file holding a password is private.
set tmp /tmp/tamrel-panel-rc-[pid]
set text_widget ""
save_settings $tmp
check settings_mode [file attributes $tmp -permissions] 00600
array unset menu_var passwd
set n [load_settings $tmp]
check settings_load_reads_back [expr {$n > 0}] 1
file delete $tmp "$tmp~"

# The channel's listener: a local peer that connects and sends nothing is
# dropped after its time, without holding up the panel; the cookie line
# makes the channel.
proc listen_once {} {
	set ::sock_listener [socket -server sock_accept -myaddr 127.0.0.1 0]
	return [lindex [fconfigure $::sock_listener -sockname] 2]
}
set sock_cookie c00k1e
set sock_pending ""
set peer [socket 127.0.0.1 [listen_once]]
set t0 [clock milliseconds]
set guard [after 9000 {set sock_pending hung}]
vwait sock_pending
after cancel $guard
check silent_peer_dropped $sock_pending fail
check silent_peer_in_time [expr {[clock milliseconds] - $t0 < 8000}] 1
close $peer
set sock_pending ""
set peer [socket 127.0.0.1 [listen_once]]
puts $peer "COOKIE:c00k1e"
flush $peer
set guard [after 9000 {set sock_pending hung}]
vwait sock_pending
after cancel $guard
check cookie_makes_channel $sock_pending ok
catch {close $client_sock}
set client_sock ""
close $peer

exit $failed
