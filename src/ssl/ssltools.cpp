#include "ssltools.h"

// The display-finding and display-creating scripts, POSIX sh run with
// /bin/sh from a private temporary file; "-print" shows them for adapting.

static const char find_display_text[] = R"SH(#!/bin/sh
# Find a user's X display: prints "DISPLAY=..." and the display's X
# authority data (or an "XAUTHORITY=" line), or empty lines and status 1.
#   /bin/sh thisfile [-n] [-f authfile] [user]

if [ "X$FIND_DISPLAY_OUTPUT" != "X" ] && [ "X$FIND_DISPLAY_EXEC" = "X" ]; then
	FIND_DISPLAY_EXEC=1; export FIND_DISPLAY_EXEC
	exec /bin/sh "$0" "$@" 2>>"$FIND_DISPLAY_OUTPUT"
fi
if [ "X$FIND_DISPLAY_DEBUG" != "X" ]; then
	set -x
fi

PATH="$PATH:/bin:/usr/bin:/usr/X11R6/bin:/usr/bin/X11:/usr/openwin/bin:/usr/sbin:/sbin"
export PATH

noxauth=""
authfile=""
user=""
while [ $# -gt 0 ]; do
	case "$1" in
	-n) noxauth=1 ;;
	-f) shift; authfile="$1" ;;
	*) user="$1" ;;
	esac
	shift
done
if [ "X$FIND_DISPLAY_NO_SHOW_XAUTH" != "X" ]; then
	noxauth=1
fi

fail() {
	[ "X$1" != "X" ] && echo "find_display: $1" 1>&2
	if [ "X$FINDDISPLAY_run" = "X" ]; then
		echo ""
		[ "X$noxauth" = "X" ] && echo ""
	fi
	exit 1
}

have() {
	command -v "$1" >/dev/null 2>&1
}

# Bounds a probe of a display that might not answer.
bounded() {
	if have timeout; then
		timeout 10 "$@"
	else
		"$@"
	fi
}

if [ "X$authfile" != "X" ]; then
	[ -r "$authfile" ] || fail "cannot read authority file: $authfile"
fi

me=`id -un 2>/dev/null`
[ "X$user" = "X" ] && user="$TAMREL_USER"
[ "X$user" = "X" ] && user="$USER"
[ "X$user" = "X" ] && user="$LOGNAME"
[ "X$user" = "X" ] && user="$me"
[ "X$user" = "X" ] && fail "no user"
case "$user" in
*[!A-Za-z0-9._@-]*|-*) fail "bad user name" ;;
esac

skip="$TAMREL_SKIP_DISPLAY"
[ "X$skip" = "Xall" ] && fail "skipping all displays"

# 0 (true) when display number $1 is to be ignored.
skipped() {
	hit=1
	for s in `echo "$skip" | tr ',' ' '`; do
		s=`echo "$s" | sed -e 's/^[^:]*://' -e 's/\..*$//'`
		case "$s" in
		*[!0-9-]*|"") ;;
		*-*)
			lo=`echo "$s" | cut -d- -f1`
			hi=`echo "$s" | cut -d- -f2`
			if [ "X$lo" != "X" ] && [ "X$hi" != "X" ] && [ "$1" -ge "$lo" ] && [ "$1" -le "$hi" ]; then
				hit=0
			fi ;;
		*) [ "$s" -eq "$1" ] && hit=0 ;;
		esac
	done
	if [ "X$TAMREL_SKIP_DISPLAY_NEGATE" != "X" ]; then
		[ $hit = 0 ] && return 1
		return 0
	fi
	return $hit
}

home=""
if have getent; then
	home=`getent passwd "$user" | cut -d: -f6`
fi
if [ "X$home" = "X" ]; then
	home=`awk -F: -v u="$user" '$1 == u {print $6}' /etc/passwd 2>/dev/null`
fi
if [ "X$home" = "X" ] && [ "X$user" = "X$me" ]; then
	home="$HOME"
fi

# Authority files to read, the first that names a display wins it.
authfiles=""
if [ "X$authfile" != "X" ]; then
	authfiles="$authfile"
else
	if [ "X$user" = "X$me" ] && [ "X$XAUTHORITY" != "X" ] && [ -r "$XAUTHORITY" ]; then
		authfiles="$XAUTHORITY"
	fi
	if [ "X$home" != "X" ] && [ -r "$home/.Xauthority" ]; then
		authfiles="$authfiles $home/.Xauthority"
	fi
fi

cands=""	# "number:authfile" words
add_cand() {
	n="$1"; a="$2"
	case "$n" in ""|*[!0-9]*) return ;; esac
	skipped "$n" && return
	case " $cands " in *" $n:"*) return ;; esac
	cands="$cands $n:$a"
}
first_auth=`echo $authfiles | awk '{print $1}'`

for d in `who 2>/dev/null | awk -v u="$user" '$1 == u' | grep -o ':[0-9][0-9]*' | tr -d ':'` \
         `w -h "$user" 2>/dev/null | grep -o ' :[0-9][0-9]*' | tr -d ': '`; do
	add_cand "$d" "$first_auth"
done
if [ "X$TAMREL_FINDDISPLAY_SKIP_XAUTH" = "X" ]; then
	for a in $authfiles; do
		for d in `xauth -f "$a" list 2>/dev/null | awk '{print $1}' | grep -o ':[0-9][0-9]*$' | tr -d ':'`; do
			add_cand "$d" "$a"
		done
	done
fi
if [ "X$FD_XDM" != "X" ] && [ "`id -u`" = "0" ]; then
	# A display manager's server: its -auth file names the display.
	xdmlist=`mktemp /tmp/tamrel-fd_xdm.XXXXXX` || fail "mktemp failed"
	ps -eo args 2>/dev/null | grep -E '(^|/)(X|Xorg)( |$)' | grep -- ' -auth ' > "$xdmlist"
	while read -r line; do
		d=`echo " $line " | grep -o ' :[0-9][0-9]* ' | tr -d ': '`
		a=`echo " $line " | sed -e 's/^.* -auth  *//' -e 's/ .*$//'`
		[ "X$d" = "X" ] && d=0
		[ -r "$a" ] && add_cand "$d" "$a"
	done < "$xdmlist"
	rm -f "$xdmlist"
fi

answers() {	# display, authority file
	if [ "X$2" = "X" ]; then
		return 1
	fi
	XAUTHORITY="$2" bounded xdpyinfo -display ":$1" >/dev/null 2>&1 && return 0
	(unset XAUTHLOCALHOSTNAME; XAUTHORITY="$2" bounded xdpyinfo -display ":$1" >/dev/null 2>&1) && return 0
	XAUTHLOCALHOSTNAME=localhost XAUTHORITY="$2" bounded xdpyinfo -display ":$1" >/dev/null 2>&1 && return 0
	return 1
}
answers_open() {
	XAUTHORITY=/dev/null bounded xdpyinfo -display ":$1" >/dev/null 2>&1
}
tag_ok() {	# display, authority file
	[ "X$FD_TAG" = "X" ] && return 0
	t=`XAUTHORITY="$2" bounded xprop -display ":$1" -root FD_TAG 2>/dev/null | sed -n 's/^FD_TAG([A-Z_0-9]*) = "\(.*\)"$/\1/p'`
	[ "X$t" = "X$FD_TAG" ]
}

# ",VT=n" of the display's X server, or ",XPID=p" when only its process is known.
vt_of() {
	[ "X$FIND_DISPLAY_NO_VT_FIND" != "X" ] && return
	[ "`uname`" = "Linux" ] || return
	pid=""
	if [ -r "/tmp/.X$1-lock" ]; then
		pid=`tr -cd '0-9' < "/tmp/.X$1-lock"`
	fi
	[ "X$pid" = "X" ] && return
	vt=`ps -o args= -p "$pid" 2>/dev/null | tr ' ' '\n' | sed -n 's/^\(vt\|tty\)\([0-9][0-9]*\)$/\2/p' | head -1`
	if [ "X$vt" = "X" ] && [ "X$FIND_DISPLAY_NO_LSOF" = "X" ] && have lsof; then
		vt=`lsof -p "$pid" 2>/dev/null | grep -o '/dev/tty[0-9][0-9]*' | tr -d '/devty' | head -1`
	fi
	if [ "X$vt" != "X" ] && [ "$vt" -ge 7 ]; then
		echo ",VT=$vt"
	else
		echo ",XPID=$pid"
	fi
}

found=""
fallback=""
listed=""
for c in $cands; do
	n=`echo "$c" | cut -d: -f1`
	a=`echo "$c" | cut -d: -f2-`
	if answers_open "$n"; then
		tag_ok "$n" "" || continue
		[ "X$fallback" = "X" ] && fallback="$n"
		if [ "X$FIND_DISPLAY_ALL" != "X" ]; then
			echo "DISPLAY=:$n,NOXAUTH"; listed=1
		fi
		continue
	fi
	if answers "$n" "$a" && tag_ok "$n" "$a"; then
		if [ "X$FIND_DISPLAY_ALL" != "X" ]; then
			echo "DISPLAY=:$n"; listed=1
			continue
		fi
		found="$n"; fauth="$a"
		break
	fi
done
if [ "X$FIND_DISPLAY_ALL" != "X" ]; then
	[ "X$listed" = "X" ] && exit 1
	exit 0
fi
if [ "X$found" = "X" ]; then
	[ "X$fallback" = "X" ] && fail "no display found for $user"
	found="$fallback"; fauth=""
fi

if [ "X$FIND_DISPLAY_NO_SHOW_DISPLAY" = "X" ]; then
	echo "DISPLAY=:$found`vt_of $found`"
fi
if [ "X$FIND_DISPLAY_XAUTHORITY_PATH" != "X" ] && [ "X$fauth" != "X" ]; then
	echo "XAUTHORITY=$fauth"
fi
if [ "X$noxauth" = "X" ] && [ "X$fauth" != "X" ] && [ "X$FIND_DISPLAY_XAUTHORITY_PATH" = "X" ]; then
	xauth -f "$fauth" extract - ":$found" 2>/dev/null
fi
exit 0
)SH";

static const char create_display_text[] = R"SH(#!/bin/sh
# Create an X session for a user: prints "DISPLAY=:N" and the new display's
# X authority data, status 0; status 1 when no server could be started.
#   /bin/sh thisfile [server list]   (kinds: Xvfb Torvak Xvnc Xsrv X, each
#   optionally with "+xdmcp"; default "Xvfb,Torvak")

if [ "X$CREATE_DISPLAY_OUTPUT" != "X" ] && [ "X$CREATE_DISPLAY_EXEC" = "X" ]; then
	CREATE_DISPLAY_EXEC=1; export CREATE_DISPLAY_EXEC
	exec /bin/sh -x "$0" "$@" 2>>"$CREATE_DISPLAY_OUTPUT"
fi
# A process group of its own, so the session outlives the caller's signals.
if [ "X$CREATE_DISPLAY_PERL_SETPGRP" = "X" ] && command -v perl >/dev/null 2>&1; then
	CREATE_DISPLAY_PERL_SETPGRP=1; export CREATE_DISPLAY_PERL_SETPGRP
	exec perl -e 'setpgrp(0, 0); exec @ARGV' /bin/sh "$0" "$@"
fi

LC_ALL_save="$LC_ALL"
LC_ALL=C; export LC_ALL
PATH="$PATH:/bin:/usr/bin:/usr/local/bin:/usr/X11R6/bin:/usr/bin/X11:/usr/openwin/bin:/usr/sbin:/sbin"
export PATH

say() {
	echo "create_display: $*" 1>&2
}
have() {
	command -v "$1" >/dev/null 2>&1
}
missing() {
	say "$1 could not be found in PATH and standard locations."
	say "Install a package that provides $1 to use this kind of server."
}
is_num() {
	case "$1" in ""|*[!0-9]*) return 1 ;; esac
	return 0
}

list="$1"
[ "X$list" = "X" ] && list="Xvfb,Torvak"

# Geometry and depth.
W=1280; H=1024; D=24
geom="$FD_GEOM"
[ "X$geom" = "X" ] && geom="$TAMREL_CREATE_GEOM"
case "$geom" in
NONE|"") ;;
*)
	gw=`echo "$geom" | cut -dx -f1`
	gh=`echo "$geom" | cut -dx -f2 -s`
	gd=`echo "$geom" | cut -dx -f3 -s`
	gx=`echo "$geom" | cut -dx -f4 -s`
	[ "X$gd" = "X" ] && gd=24
	if is_num "$gw" && is_num "$gh" && is_num "$gd" && [ "X$gx" = "X" ] &&
	   [ "$gw" -ge 1 ] && [ "$gh" -ge 1 ] && [ "$gw" -le 32768 ] && [ "$gh" -le 32768 ]; then
		case "$gd" in
		8|15|16|24|30|32) W=$gw; H=$gh; D=$gd ;;
		*) say "bad depth in '$geom', using ${W}x${H}x${D}" ;;
		esac
	else
		say "bad geometry '$geom', using ${W}x${H}x${D}"
	fi ;;
esac

nolisten="$FD_NOLISTEN"
[ "X$nolisten" = "X" ] && nolisten="-nolisten tcp"

start=$TAMREL_CREATE_STARTING_DISPLAY_NUMBER
is_num "$start" || start=20
max=$TAMREL_CREATE_MAX_DISPLAYS
is_num "$max" || max=79

# The first display number with neither a live lock file nor a socket.
live_pid() {
	is_num "$1" || return 1
	[ "$1" -gt 0 ] || return 1
	if [ -d /proc/1 ]; then
		[ -d "/proc/$1" ]
	else
		ps -p "$1" >/dev/null 2>&1
	fi
}
N=""
i=0
while [ $i -lt $max ]; do
	n=`expr $start + $i`
	i=`expr $i + 1`
	lock="/tmp/.X$n-lock"
	if [ -f "$lock" ]; then
		pid=`tr -cd '0-9' < "$lock" 2>/dev/null`
		live_pid "$pid" && continue
		rm -f "$lock" 2>/dev/null
		[ -f "$lock" ] && continue
	fi
	[ -e "/tmp/.X11-unix/X$n" ] && continue
	if [ -r /proc/net/unix ] && grep -q "/tmp/.X11-unix/X$n\$" /proc/net/unix; then
		continue
	fi
	N=$n
	break
done
if [ "X$N" = "X" ]; then
	say "no free display from :$start on"
	exit 1
fi

user="$USER"
[ "X$user" = "X" ] && user=`id -un`
me=`id -un`
uid=`id -u`
as_other=""
if [ "$uid" = "0" ] && [ "X$user" != "X$me" ]; then
	case "$user" in
	*[!A-Za-z0-9._@-]*|-*) say "bad user name"; exit 1 ;;
	esac
	as_other=1
fi
home=`getent passwd "$user" 2>/dev/null | cut -d: -f6`
[ "X$home" = "X" ] && [ "X$user" = "X$me" ] && home="$HOME"

# A private authority file with a fresh cookie for the new display.
umask 077
auth=`mktemp /tmp/tamrel-xauth.XXXXXX` || { say "mktemp failed"; exit 1; }
if have mcookie; then
	cookie=`mcookie`
else
	cookie=`od -An -N16 -tx1 /dev/urandom | tr -d ' \n'`
fi
host=`uname -n`
xauth -q -f "$auth" add ":$N" . "$cookie" 2>/dev/null
xauth -q -f "$auth" add "$host/unix:$N" . "$cookie" 2>/dev/null
if [ "X$as_other" != "X" ]; then
	xauth -f "$auth" extract - ":$N" | su - "$user" -c "xauth merge -" >/dev/null 2>&1
else
	xauth -f "$auth" extract - ":$N" | xauth merge - >/dev/null 2>&1
fi

# The session program.
sess_cmd() {
	case "$1" in
	gnome) echo gnome-session ;;
	kde) if have startplasma-x11; then echo startplasma-x11; else echo startkde; fi ;;
	lxde) echo startlxde ;;
	twm|fvwm|mwm|dtwm|wmaker) echo "$1" ;;
	xfce) echo startxfce4 ;;
	enlightenment) echo enlightenment_start ;;
	Xsession) echo /etc/X11/Xsession ;;
	cde) echo /usr/dt/bin/Xsession ;;
	failsafe|xterm) echo xterm ;;
	esac
}
session=""
if [ "X$FD_PROG" != "X" ]; then
	session="$FD_PROG"
fi
if [ "X$session" = "X" ] && [ "X$FD_SESS" != "X" ]; then
	c=`sess_cmd "$FD_SESS"`
	if [ "X$c" != "X" ] && have "$c"; then
		session="$c"
	else
		say "session '$FD_SESS' is not installed"
	fi
fi
if [ "X$session" = "X" ] && [ "X$home" != "X" ] && [ -r "$home/.dmrc" ]; then
	s=`sed -n 's/^Session=\([A-Za-z0-9_-]*\).*$/\1/p' "$home/.dmrc" | head -1`
	c=`sess_cmd "$s"`
	[ "X$c" = "X" ] && c="$s"
	if [ "X$c" != "X" ] && have "$c"; then
		session="$c"
	fi
fi
if [ "X$session" = "X" ] && [ "X$home" != "X" ]; then
	if [ -f "$home/.xsession" ]; then
		session="/bin/sh $home/.xsession"
	elif [ -f "$home/.xinitrc" ]; then
		session="/bin/sh $home/.xinitrc"
	fi
fi
if [ "X$session" = "X" ]; then
	for t in x-terminal-emulator xterm; do
		if have $t; then session=$t; break; fi
	done
fi

# Printing, sound and file-sharing endpoints for the session.
hostport() {
	case "$1" in
	*:*) echo "$1" ;;
	*) echo "localhost:$1" ;;
	esac
}
senv=""
for v in FD_CUPS FD_ESD FD_SMB FD_NAS; do
	eval "val=\$$v"
	case "$val" in
	"") continue ;;
	DAEMON-*) say "$v: local relays are not started by this script"; continue ;;
	*[!A-Za-z0-9.:_-]*) say "$v: bad value"; continue ;;
	esac
	hp=`hostport "$val"`
	port=`echo "$hp" | sed 's/^.*://'`
	h=`echo "$hp" | sed 's/:[^:]*$//'`
	case $v in
	FD_CUPS) senv="$senv CUPS_SERVER=$hp IPP_PORT=$port" ;;
	FD_ESD) senv="$senv ESPEAKER=$hp" ;;
	FD_SMB) senv="$senv SMB_SERVER=$hp SMB_HOST=$h SMB_PORT=$port" ;;
	FD_NAS) senv="$senv AUDIOSERVER=tcp/$hp" ;;
	esac
done
if [ "X$FD_ESD" != "X" ] && [ "X$session" != "X" ] && have esddsp; then
	session="esddsp -s $FD_ESD $session"
fi

if [ "X$TAMREL_CREATE_LC_ALL_C_OK" = "X" ]; then
	slc="LC_ALL=$LC_ALL_save"
	[ "X$LC_ALL_save" = "X" ] && slc=""
else
	slc="LC_ALL=C"
fi

# Starts the session on :N, as the user when root creates it for another.
start_session() {
	[ "X$session" = "X" ] && return
	if [ "X$as_other" != "X" ]; then
		/bin/su - "$user" -c "env DISPLAY=:$N $slc $senv $session" </dev/null >/dev/null 2>&1 &
	else
		if [ "X$TAMREL_CREATE_LC_ALL_C_OK" = "X" ]; then
			if [ "X$LC_ALL_save" = "X" ]; then unset LC_ALL; else LC_ALL="$LC_ALL_save"; fi
		fi
		( DISPLAY=":$N"; export DISPLAY; eval "env $senv $session" ) </dev/null >/dev/null 2>&1 &
		LC_ALL=C
	fi
}

# 0 once the server on :N is up (within 5 s), its process $1 still alive.
server_up() {
	k=0
	while [ $k -lt 50 ]; do
		live_pid "$1" || return 1
		if [ -e "/tmp/.X11-unix/X$N" ]; then
			return 0
		fi
		sleep 0.1 2>/dev/null || sleep 1
		k=`expr $k + 1`
	done
	return 1
}

xdmhost="$FD_XDMCP_IF"
if [ "X$xdmhost" = "X" ]; then
	xdmhost=localhost
	if [ -r /proc/net/udp ] && [ -r /proc/net/udp6 ] &&
	   ! grep -q ':0B1[[:space:]]' /proc/net/udp && grep -q ':0B1[[:space:]]' /proc/net/udp6; then
		xdmhost="::1"
	fi
fi

for kind in `echo "$list" | tr ',' ' '`; do
	xdmcp=""
	case "$kind" in
	*[-+.]xdmcp*) xdmcp=1 ;;
	esac
	base=`echo "$kind" | sed -e 's/[-+.]xdmcp//' -e 's/[-+.]redirect//'`
	if [ "X$TAMREL_XDM_ONLY" = "X1" ] && [ "X$xdmcp" = "X" ]; then
		say "skipping $kind: only xdmcp kinds are tried"
		continue
	fi
	case "$base" in
	Xvfb)
		prog=Xvfb
		gargs="-screen 0 ${W}x${H}x${D}"
		if have Xvfb && Xvfb -help 2>&1 | grep -q '+kb'; then gargs="$gargs +kb"; fi
		[ "$D" -ge 16 ] && gargs="$gargs -cc 4" ;;
	Torvak)
		prog=Torvak
		if [ "$uid" = "0" ] && [ "X$FD_TORVAK_RUN_AS_ROOT" = "X" ]; then
			say "not running Torvak as root without FD_TORVAK_RUN_AS_ROOT"
			continue
		fi
		gargs="-geometry ${W}x${H} -depth $D" ;;
	Xvnc)
		prog=Xvnc
		gargs="-geometry ${W}x${H} -depth $D" ;;
	Xsrv)
		prog="$FD_XSRV"
		if [ "X$prog" = "X" ]; then say "Xsrv needs FD_XSRV"; continue; fi
		gargs="-geometry ${W}x${H} -depth $D" ;;
	X)
		prog=X
		gargs="" ;;
	*)
		say "unknown kind of server: $kind"
		continue ;;
	esac
	if ! have "$prog"; then
		missing "$prog"
		continue
	fi
	if [ "X$xdmcp" != "X" ]; then
		sargs="-once -query $xdmhost"
	else
		sargs=""
	fi
	# shellcheck disable=SC2086
	$prog ":$N" $gargs $nolisten -auth "$auth" $sargs $FD_OPTS </dev/null >/dev/null 2>&1 &
	spid=$!
	if ! server_up "$spid"; then
		say "$kind did not start on :$N"
		kill "$spid" 2>/dev/null
		continue
	fi
	if [ "$base" = "Torvak" ] && have xprop; then
		XAUTHORITY="$auth" xprop -display ":$N" -root -f TAMREL_TRAP_XRANDR 8s \
			-set TAMREL_TRAP_XRANDR 1 >/dev/null 2>&1
	fi
	if [ "$base" = "Xvfb" ] && have xmodmap; then
		( sleep 3; XAUTHORITY="$auth" xmodmap -display ":$N" \
			-e 'add mod1 = Alt_L Alt_R' -e 'add mod4 = Super_L Super_R' ) </dev/null >/dev/null 2>&1 &
	fi
	[ "X$xdmcp" = "X" ] && start_session
	echo "DISPLAY=:$N"
	xauth -f "$auth" extract - ":$N" 2>/dev/null
	if [ "X$FD_EXTRA" != "X" ]; then
		( sleep 2; DISPLAY=":$N"; XAUTHORITY="$auth"; export DISPLAY XAUTHORITY; eval "$FD_EXTRA" ) \
			</dev/null >/dev/null 2>&1 &
	fi
	exit 0
done
rm -f "$auth"
say "no X server could be started"
exit 1
)SH";

const char *find_display_script(void) { return find_display_text; }
const char *create_display_script(void) { return create_display_text; }
