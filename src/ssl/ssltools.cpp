/*
 * Holds four sh programs as string constants, to be run by other code. genCA and genCert manage a
 * certificate directory and belong in that order, since genCert stops unless the directories and
 * CA certificate that genCA makes are present. The other two deal with X displays: one finds a
 * display a user already has, the other starts a new server and session. On success both print a
 * DISPLAY line on standard output, normally followed by raw authority data, so their messages go
 * to standard error to keep that answer readable.
 */
#include "ssltools.h"

// The certificate scripts run as "/bin/sh file" with their settings in the
// environment (see sslcmds.cpp); they speak POSIX sh only.

const char *genCA = R"SCRIPT(#!/bin/sh
# Creates the private certificate authority of the certificate directory.

DIR=$BASE_DIR
if [ "x$DIR" = "x" ]; then
	DIR="$HOME/dotjyq_vnc/certs"
	rm -rf "$DIR"
fi
case "$DIR" in
	/*) ;;
	*) DIR="`pwd`/$DIR" ;;
esac

PATH="/usr/bin:/bin:/usr/sbin:$PATH"; export PATH
if [ "x$OPENSSL" = "x" ]; then
	OPENSSL=openssl
fi
if ! command -v "$OPENSSL" >/dev/null 2>&1; then
	echo "could not find the openssl program: $OPENSSL"
	exit 1
fi

if [ -f "$DIR/CA/cacert.pem" ]; then
	echo "Files will be overwritten in $DIR/CA"
	printf "Continue? [y]/n "
	read x
	case "$x" in
		n*|N*) exit 1 ;;
	esac
fi

mkdir -p "$DIR" || exit 1
cd "$DIR" || exit 1
mkdir -p clients CA/certs CA/crl CA/newcerts CA/private tmp || exit 1
chmod go-rwx CA/private tmp
touch CA/index.txt || exit 1
if [ ! -f CA/serial ]; then
	echo "01" > CA/serial
fi

user=${USER:-${LOGNAME:-`id -un 2>/dev/null`}}
# the login name goes into sed's replacement text
user=`printf '%s' "$user" | sed -e 's/[\\/&]/\\\\&/g'`

# the name section both templates share
dn() {
	sed -e "s/%ORG/$1/" -e "s/%CN/$2/" -e "s/%MAIL/$3/" <<'END'
[ req_distinguished_name ]
countryName			= Country Name (2 letter code)
countryName_default		= AU
countryName_min			= 2
countryName_max			= 2
stateOrProvinceName		= State or Province Name (full name)
stateOrProvinceName_default	= mystate
localityName			= Locality Name (eg, city)
0.organizationName		= Organization Name (eg, company)
0.organizationName_default	= %ORG
organizationalUnitName		= Organizational Unit Name (eg, section)
commonName			= Common Name (eg, YOUR name)
commonName_default		= %CN
commonName_max			= 64
emailAddress			= Email Address
emailAddress_default		= %MAIL
emailAddress_max		= 64

END
}

{
cat <<'END'
#
# tamrel certificate authority configuration.
#

HOME			= .

[ ca ]
default_ca		= CA_default

[ CA_default ]
dir			= ./CA
certs			= $dir/certs
crl_dir			= $dir/crl
database		= $dir/index.txt
new_certs_dir		= $dir/newcerts
certificate		= $dir/cacert.pem
serial			= $dir/serial
crl			= $dir/crl.pem
private_key		= $dir/private/cakey.pem
RANDFILE		= $dir/private/.rand
x509_extensions		= usr_cert
default_days		= 730
default_crl_days	= 30
default_md		= sha256
preserve		= no
policy			= policy_match

[ policy_match ]
countryName		= match
stateOrProvinceName	= match
organizationName	= match
organizationalUnitName	= optional
commonName		= supplied
emailAddress		= optional

[ policy_anything ]
countryName		= optional
stateOrProvinceName	= optional
localityName		= optional
organizationName	= optional
organizationalUnitName	= optional
commonName		= supplied
emailAddress		= optional

[ req ]
default_bits		= 2048
default_keyfile		= privkey.pem
distinguished_name	= req_distinguished_name
attributes		= req_attributes
x509_extensions		= v3_ca
string_mask		= nombstr

END

dn 'tamrel server CA' '%USER tamrel server CA' 'tamrel.CA@server.nowhere'
cat <<'END'
[ req_attributes ]
challengePassword		= A challenge password
challengePassword_min		= 4
challengePassword_max		= 20

[ usr_cert ]
basicConstraints		= CA:FALSE
nsComment			= "OpenSSL Generated Certificate"
subjectKeyIdentifier		= hash
authorityKeyIdentifier		= keyid,issuer:always

[ v3_req ]
basicConstraints		= CA:FALSE
keyUsage			= nonRepudiation, digitalSignature, keyEncipherment

[ v3_ca ]
subjectKeyIdentifier		= hash
authorityKeyIdentifier		= keyid:always,issuer:always
basicConstraints		= CA:true

[ crl_ext ]
authorityKeyIdentifier		= keyid:always
END

} > CA/ssl.cnf.tmpl || exit 1

{
cat <<'END'
#
# tamrel self-signed certificate template.
#

[ req ]
default_bits		= 2048
encrypt_key		= yes
distinguished_name	= req_distinguished_name
x509_extensions		= cert_type

END
dn 'tamrel server self-signed' 'tamrel server self-signed %NAME' 'tamrel.server@server.nowhere'
cat <<'END'
[ cert_type ]
nsCertType			= server
END

} > CA/self.cnf.tmpl || exit 1

sed -e "s/%USER/$user/g" CA/ssl.cnf.tmpl > CA/ssl.cnf || exit 1
for t in server client; do
	sed -e 's/%USER *//g' -e "s/server CA/$t %NAME/g" -e "s/tamrel\.CA@/tamrel.$t@/g" \
		CA/ssl.cnf.tmpl > CA/ssl.cnf.$t || exit 1
done
cp CA/self.cnf.tmpl CA/self.cnf.server || exit 1
sed -e 's/ server/ client/g' CA/self.cnf.tmpl > CA/self.cnf.client || exit 1
rm -f CA/ssl.cnf.tmpl CA/self.cnf.tmpl

echo ""
echo "Generating your tamrel CA (certificate authority) key and certificate:"
echo ""
echo "Please supply a passphrase and any other information you care to."
echo ""

args=$REQ_ARGS
case "$args" in
	*days*) ;;
	*) args="$args -days 730" ;;
esac
# REQ_ARGS are words for openssl, never file name patterns
set -f
"$OPENSSL" req -config CA/ssl.cnf -new -x509 $args \
	-keyout CA/private/cakey.pem -out CA/cacert.pem
rc=$?
set +f
if [ $rc -ne 0 ] || [ ! -s CA/cacert.pem ]; then
	echo "openssl failed."
	exit 1
fi
chmod go-rwx CA/private/cakey.pem

echo ""
echo "Your public CA certificate is:"
echo ""
echo "    $DIR/CA/cacert.pem"
echo ""
echo "It may be copied to other machines to verify the certificates it signs."
echo ""
echo "Your private CA key is:"
echo ""
echo "    $DIR/CA/private/cakey.pem"
echo ""
echo "Keep it safe: whoever holds it (and its passphrase) can sign certificates."
echo ""
printf "Press Enter to print the cacert.pem certificate to the screen: "
read x
echo ""
cat CA/cacert.pem
exit 0
)SCRIPT";

// The settings are tested in a fixed order and the first match ends the run: HASHON, HASHOFF,
// INFO_ONLY, DELETE_ONLY, ENCRYPT_ONLY, and only then the creation of a certificate. The two hash
// modes come before the type check; the other three come after it, so even a run that only shows,
// deletes or encrypts a file needs TYPE or the first argument to be server or client, or it exits
// with status 1.
const char *genCert = R"SCRIPT(#!/bin/sh
# Creates, signs, encrypts, describes and deletes server and client
# certificates of the certificate directory.

DIR=$BASE_DIR
if [ "x$DIR" = "x" ]; then
	DIR="$HOME/dotjyq_vnc/certs"
fi
case "$DIR" in
	/*) ;;
	*) DIR="`pwd`/$DIR" ;;
esac

PATH="/usr/bin:/bin:/usr/sbin:$PATH"; export PATH
if [ "x$OPENSSL" = "x" ]; then
	OPENSSL=openssl
fi

if [ "x$HASHON" != "x" ]; then
	cd "$DIR" || exit 1
	for d in . clients; do
		rm -rf "$d/HASH"
		mkdir -p "$d/HASH" || exit 1
		for f in "$d"/*.crt; do
			[ -f "$f" ] || continue
			h=`"$OPENSSL" x509 -hash -noout -in "$f"` || continue
			i=0
			while [ $i -le 9 ]; do
				if [ ! -e "$d/HASH/$h.$i" ] && [ ! -h "$d/HASH/$h.$i" ]; then
					break
				fi
				i=`expr $i + 1`
			done
			[ $i -le 9 ] || continue
			b=`basename "$f"`
			echo "creating: $d/HASH/$h.$i -> ../$b"
			ln -s "../$b" "$d/HASH/$h.$i" || exit 1
		done
	done
	exit 0
fi
if [ "x$HASHOFF" != "x" ]; then
	cd "$DIR" || exit 1
	for d in HASH clients/HASH; do
		[ -d "$d" ] || continue
		for f in "$d"/*; do
			[ -e "$f" ] || [ -h "$f" ] || continue
			echo "deleting: $f"
			rm -f "$f"
		done
		rmdir "$d"
	done
	exit 0
fi

if ! command -v "$OPENSSL" >/dev/null 2>&1; then
	echo "could not find the openssl program: $OPENSSL"
	exit 1
fi

self=""
if [ "x$SELF" != "x" ]; then
	self=1
fi
if [ "x$1" = "x-self" ]; then
	self=1
	shift
fi
type=$TYPE
if [ "x$type" = "x" ]; then
	type=$1
fi
name=$NAME
if [ "x$name" = "x" ]; then
	name=$2
fi
name0=$name
req=""
case "$name" in
	self:*) self=1; name=${name#self:} ;;
	req:*) req=1; name=${name#req:} ;;
esac

case "$type" in
	server)
		dest=server
		case "$name" in
			""|-*) ;;
			*) dest="server-$name" ;;
		esac
		;;
	client)
		if [ "x$name" = "x" ]; then
			name=nobody
		fi
		dest="clients/$name"
		;;
	*)
		echo "invalid certificate type: '$type', must be server or client."
		exit 1
		;;
esac

# ask_rm FILE: remove FILE when the user says so (answers are read one line
# at a time, so a list of answers on standard input reaches each question)
ask_rm() {
	printf "remove '%s'? y/[n] " "$1"
	a=""
	read a
	case "$a" in
		y*|Y*) rm -f "$1" && echo "removed $1" ;;
		*) echo "kept $1" ;;
	esac
}

# remove_hash_links FILE: the links in the HASH directory beside FILE that
# point at it, asking each time
remove_hash_links() {
	hd="`dirname "$1"`/HASH"
	hb=`basename "$1"`
	[ -d "$hd" ] || return 0
	for l in "$hd"/*; do
		if [ -h "$l" ] && [ "x`readlink "$l"`" = "x../$hb" ]; then
			ask_rm "$l"
		fi
	done
}

add_hash_link() {
	hd="`dirname "$1"`/HASH"
	[ -d "$hd" ] || return 0
	h=`"$OPENSSL" x509 -hash -noout -in "$1"` || return 0
	i=0
	while [ $i -le 9 ]; do
		if [ ! -e "$hd/$h.$i" ] && [ ! -h "$hd/$h.$i" ]; then
			echo "creating: $hd/$h.$i -> ../`basename "$1"`"
			ln -s "../`basename "$1"`" "$hd/$h.$i"
			return 0
		fi
		i=`expr $i + 1`
	done
}

# delete_files BASE: the .crt, .pem, .key and .req files of BASE, asking each time
delete_files() {
	for e in crt pem key req; do
		f="$1.$e"
		[ -f "$f" ] || continue
		remove_hash_links "$f"
		ask_rm "$f"
	done
}

# encrypt_key FILE: offer to protect the private key in FILE with a pass phrase
encrypt_key() {
	if [ "x$GENCERT_NOPROMPT" != "x" ]; then
		echo "NOT protecting private key with passphrase."
		return 0
	fi
	echo ""
	echo "It is up to you whether to protect the private key with a passphrase."
	echo "With one, the key is safe if the file is stolen, but the passphrase"
	echo "must be typed in each time the server starts with this certificate."
	echo ""
	tries=0
	ans=""
	while [ $tries -lt 3 ]; do
		printf "Protect key with a passphrase?  y/n "
		ans=""
		read ans
		ans=`echo "$ans" | tr 'A-Z' 'a-z' | tr -d ' \t'`
		case "$ans" in
			y|n) break ;;
		esac
		echo "Please reply with y or n."
		tries=`expr $tries + 1`
	done
	if [ "x$ans" != "xy" ] && [ "x$ans" != "xn" ]; then
		echo "No valid answer: assuming n, NOT protecting private key with passphrase."
		ans=n
	fi
	if [ "x$ans" = "xy" ]; then
		# Into a private file beside the key, moved over it only when
		# openssl succeeded: a mistyped pass phrase must not lose the key.
		tmpkey=`umask 077; mktemp "$1.XXXXXX"` || { echo "mktemp failed"; return 1; }
		if ! "$OPENSSL" rsa -in "$1" -des3 -out "$tmpkey" || ! mv -f "$tmpkey" "$1"; then
			rm -f "$tmpkey"
			echo "openssl 'rsa' command failed"
			return 1
		fi
	fi
	return 0
}

if [ "x$INFO_ONLY" != "x" ]; then
	echo ""
	echo "VNC Certificate file:"
	echo "    $INFO_ONLY"
	echo ""
	"$OPENSSL" x509 -text -in "$INFO_ONLY"
	exit $?
fi
if [ "x$DELETE_ONLY" != "x" ]; then
	base=`printf '%s\n' "$DELETE_ONLY" | sed -e 's/\.[^./][^./][^./]$//'`
	delete_files "$base"
	case "$base" in
		*CA/cacert) delete_files "${base%cacert}private/cakey" ;;
	esac
	exit 0
fi
if [ "x$ENCRYPT_ONLY" != "x" ]; then
	echo ""
	echo "Key PEM file:"
	echo "    $ENCRYPT_ONLY"
	encrypt_key "$ENCRYPT_ONLY" || exit 1
	exit 0
fi

cd "$DIR" 2>/dev/null
missing=""
for p in "$DIR/tmp" "$DIR/`dirname "$dest"`" "$DIR/CA/cacert.pem"; do
	if [ ! -e "$p" ]; then
		missing=$p
		break
	fi
done
if [ "x$missing" != "x" ]; then
	echo ""
	echo "You need first to run:"
	echo ""
	if [ "x$DIR" = "x$HOME/.vnc/certs" ]; then
		echo "    tamrel -sslGenCA"
	else
		echo "    tamrel -sslGenCA '$DIR'"
	fi
	echo ""
	echo "to create the CA cert file and other needed config files and directories."
	echo ""
	echo "Then you can run: tamrel -sslGenCert $type $name0"
	echo ""
	echo "(missing: $missing)"
	exit 1
fi

echo ""
echo "Creating new tamrel certificate and key for name: $type $name0"
echo ""

if [ "x$self" != "x" ]; then
	template="CA/self.cnf.$type"
else
	template="CA/ssl.cnf.$type"
fi
cnf=`mktemp "$DIR/tmp/cnf.XXXXXX"` || exit 1
trap 'rm -f "$cnf"' 0
ename=`printf '%s' "$name" | sed -e 's/[\\/&]/\\\\&/g'`
sed -e "s/%NAME/$ename/g" "$template" > "$cnf" || exit 1

failed() {
	echo "$1"
	rm -f "$dest.key" "$dest.crt" "$dest.req"
	exit 1
}

rm -f "$dest.key" "$dest.crt" "$dest.req"
args=$REQ_ARGS
case "$args" in
	*days*) ;;
	*) args="$args -days 730" ;;
esac
# REQ_ARGS are words for openssl, never file name patterns
set -f
if [ "x$self" != "x" ]; then
	"$OPENSSL" req -config "$cnf" -nodes -new -newkey rsa:2048 $args \
		-x509 -keyout "$dest.key" -out "$dest.crt"
else
	"$OPENSSL" req -config "$cnf" -nodes -new -newkey rsa:2048 $args \
		-keyout "$dest.key" -out "$dest.req"
fi
rc=$?
set +f
chmod go-rwx "$dest.key" 2>/dev/null
if [ $rc -ne 0 ] || [ ! -s "$dest.key" ]; then
	failed "openssl 'req' command failed"
fi

encrypt_key "$dest.key" || failed "openssl 'rsa' command failed"

if [ "x$req" != "x" ]; then
	echo ""
	echo "Your certificate request is in:  $DIR/$dest.req"
	echo "and its private key is in:       $DIR/$dest.key"
	echo ""
	echo "Once an outside CA has signed the request, put the key and the signed"
	echo "certificate together into $DIR/$dest.pem (key first)."
	echo ""
	if [ "x$GENCERT_NOPROMPT" = "x" ]; then
		printf "Press Enter to print the $dest.req cert request to the screen: "
		read x
	fi
	cat "$dest.req"
	exit 0
fi

if [ "x$self" = "x" ]; then
	echo ""
	echo "Now signing the new certificate with the tamrel CA key; you will be"
	echo "asked for the CA key passphrase."
	echo ""
	"$OPENSSL" ca -config "$cnf" -policy policy_anything -notext \
		-in "$dest.req" -out "$dest.crt"
	if [ $? -ne 0 ] || [ ! -s "$dest.crt" ]; then
		echo "hint: if it complains of a duplicate entry (TXT_DB error), remove the"
		echo "line for this certificate from $DIR/CA/index.txt and try again."
		failed "openssl 'ca' command failed"
	fi
fi

(umask 077; cat "$dest.key" "$dest.crt" > "$dest.pem") || failed "could not write $dest.pem"
chmod go-rwx "$dest.pem"
add_hash_link "$dest.crt"
rm -f "$dest.key" "$dest.req"

if grep ENCRYPTED "$dest.pem" >/dev/null 2>&1; then
	state=encrypted
else
	state=unencrypted
fi
echo ""
echo "Your public certificate is in:"
echo ""
echo "    $DIR/$dest.crt"
echo ""
echo "Your private key ($state) and certificate are in:"
echo ""
echo "    $DIR/$dest.pem"
echo ""
if [ "x$GENCERT_NOPROMPT" = "x" ]; then
	printf "Press Enter to print the $dest.crt certificate to the screen: "
	read x
	echo ""
fi
cat "$dest.crt"
exit 0
)SCRIPT";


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

# Only the display fields: who's line and "(host)" comment, w's TTY and FROM
# columns; a login time such as "06:37" is no display.
for d in `who 2>/dev/null | awk -v u="$user" '$1 == u {
		if ($2 ~ /^:[0-9]+(\.[0-9]+)?$/) print $2
		if (NF > 2 && $NF ~ /^\(:[0-9]+(\.[0-9]+)?\)$/) print $NF }' | tr -d '()' | sed -e 's/^://' -e 's/\..*$//'` \
         `w -h "$user" 2>/dev/null | awk '{
		if ($2 ~ /^:[0-9]+(\.[0-9]+)?$/) print $2
		if ($3 ~ /^:[0-9]+(\.[0-9]+)?$/) print $3 }' | sed -e 's/^://' -e 's/\..*$//'`; do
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

// Standard output is the answer, so each background job sends its own output elsewhere; one that
// kept the stream open would leave a caller reading to end of file waiting for as long as the
// session runs. The script may start itself again, once for tracing and once through perl for a
// new process group. Each step exports a flag first, which stops the next run from repeating it;
// setting such a flag beforehand skips that step.
static const char create_display_text[] = R"SH(#!/bin/sh
# Create an X session for a user: prints "DISPLAY=:N" and the new display's
# X authority data, status 0; status 1 when no server could be started.
#   /bin/sh thisfile [server list]   (kinds: Xvfb Torvak Xvnc Xsrv X, each
#   optionally with "+xdmcp"; default "Xvfb,Torvak")

if [ "X$CREATE_DISPLAY_OUTPUT" != "X" ] && [ "X$CREATE_DISPLAY_EXEC" = "X" ]; then
	CREATE_DISPLAY_EXEC=1; export CREATE_DISPLAY_EXEC
	# The trace is private (0600), and never written through a link or into
	# somebody else's file: the script may run as root in /tmp.
	umask 077
	f="$CREATE_DISPLAY_OUTPUT"
	if [ -L "$f" ] || { [ -e "$f" ] && { [ ! -f "$f" ] || [ ! -O "$f" ]; }; }; then
		echo "create_display: not tracing into $f: a link or not our own file" 1>&2
	else
		exec /bin/sh -x "$0" "$@" 2>>"$f"
	fi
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
# The temporary files, none yet (never a name from the environment).
auth=""
xsess=""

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
		[ -d "/proc/$1" ] || return 1
		# a zombie is no server
		[ "`sed -e 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1`" != Z ]
	else
		ps -p "$1" >/dev/null 2>&1
	fi
}
# Sets N to the first free display from number $1 on; status 1 when none.
i=0
pick_display() {
	N=""
	[ $i -lt `expr $1 - $start` ] && i=`expr $1 - $start`
	while [ $i -lt $max ]; do
		n=`expr $start + $i`
		i=`expr $i + 1`
		lock="/tmp/.X$n-lock"
		if [ -f "$lock" ] || [ -L "$lock" ]; then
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
		return 0
	done
	return 1
}
# Prints an empty line for the display and one for the authority data.
no_display() {
	say "$1"
	rm -f $auth $xsess
	echo ""
	echo ""
	exit 1
}
pick_display $start || no_display "no free display from :$start on"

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
auth=`mktemp /tmp/tamrel-xauth.XXXXXX` || no_display "mktemp failed"
# The cookie for display :N, in the private file and the user's own.
add_cookie() {
	# (kept out of a trace: the trace file may be read by others later)
	case "$-" in *x*) set +x; traced=1 ;; *) traced="" ;; esac
	if have mcookie; then
		cookie=`mcookie`
	else
		cookie=`od -An -N16 -tx1 /dev/urandom | tr -d ' \n'`
	fi
	host=`uname -n`
	xauth -q -f "$auth" add ":$N" . "$cookie" 2>/dev/null
	xauth -q -f "$auth" add "$host/unix:$N" . "$cookie" 2>/dev/null
	cookie=""
	if [ "X$as_other" != "X" ]; then
		xauth -f "$auth" extract - ":$N" | su - "$user" -c "xauth merge -" >/dev/null 2>&1
	else
		xauth -f "$auth" extract - ":$N" | xauth merge - >/dev/null 2>&1
	fi
	[ "X$traced" != "X" ] && set -x
	return 0
}
add_cookie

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
# 0 when TCP port $1 of this machine is taken (listening or in a connection).
port_busy() {
	hex=`printf '%04X' "$1"`
	seen=""
	for f in /proc/net/tcp /proc/net/tcp6; do
		[ -r "$f" ] || continue
		seen=1
		awk -v h=":$hex" 'substr($2, length($2) - 4) == h { f = 1 } END { exit !f }' "$f" && return 0
	done
	[ "X$seen" != "X" ] && return 1
	netstat -an 2>/dev/null | grep -q "[:.]$1[^0-9]"
}
# A local port for relay number $1 of display :N: tied to the display, so
# that sessions created at the same time never pick the same one, and below
# the ports the system hands out to outgoing connections.
relay_port() {
	rp=`expr 16000 + \( $N % 1000 \) \* 4 + $1`
	t=0
	while [ $t -lt 3 ]; do
		port_busy $rp || { echo $rp; return 0; }
		rp=`expr $rp - 4000`
		t=`expr $t + 1`
	done
	return 1
}
senv=""
esd_hp=""
tsd_list=""
r=0
for v in FD_CUPS FD_ESD FD_SMB FD_NAS; do
	eval "val=\$$v"
	case "$val" in
	"") continue ;;
	*[!A-Za-z0-9.:_-]*) say "$v: bad value"; continue ;;
	esac
	case "$val" in
	DAEMON-*)
		# The service is reached through a local port whose redirector
		# relays to the port the viewer's desktop publishes.
		dport=`echo "$val" | sed 's/^DAEMON-//'`
		if ! is_num "$dport" || [ "$dport" -lt 1 ] || [ "$dport" -gt 65534 ]; then
			say "$v: bad value"
			continue
		fi
		if ! lport=`relay_port $r`; then
			say "$v: no free local port"
			continue
		fi
		r=`expr $r + 1`
		tag=`echo "$v" | sed 's/^FD_/TS_/'`_REDIR
		tsd_list="$tsd_list${tsd_list:+,}$tag:$lport:$dport"
		hp="localhost:$lport" ;;
	*)
		hp=`hostport "$val"` ;;
	esac
	port=`echo "$hp" | sed 's/^.*://'`
	h=`echo "$hp" | sed 's/:[^:]*$//'`
	case $v in
	FD_CUPS) senv="$senv CUPS_SERVER=$hp IPP_PORT=$port" ;;
	FD_ESD) senv="$senv ESPEAKER=$hp"; esd_hp="$hp" ;;
	FD_SMB) senv="$senv SMB_SERVER=$hp SMB_HOST=$h SMB_PORT=$port" ;;
	FD_NAS) senv="$senv AUDIOSERVER=tcp/$hp" ;;
	esac
done
if [ "X$esd_hp" != "X" ] && [ "X$session" != "X" ] && have esddsp; then
	session="esddsp -s $esd_hp $session"
fi

# The redirector daemon of the local relay ports, once the server is up.
start_relays() {
	[ "X$tsd_list" = "X" ] && return
	tprog="$TAMREL_PROG"
	[ "X$tprog" = "X" ] && tprog=tamrel
	if ! have "$tprog"; then
		missing "$tprog"
		return
	fi
	tlog="$TS_REDIR_LOGFILE"
	[ "X$tlog" = "X" ] && tlog=/dev/null
	( DISPLAY=":$N"; export DISPLAY; exec "$tprog" -sleepin 10 -auth "$auth" -tsd "$tsd_list" ) \
		</dev/null >>"$tlog" 2>&1 &
}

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

# The parent process id of process $1.
ppid_of() {
	if [ -r "/proc/$1/stat" ]; then
		sed -e 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f2
	else
		ps -o ppid= -p "$1" 2>/dev/null | tr -d ' '
	fi
}
# 0 when process $1 is $2, or through a launcher was started by it (xinit
# starts the server as its child, startx through xinit); any other child
# of a server is not the server.
started_by() {
	[ "X$1" = "X$2" ] && return 0
	[ "X$launcher" = "X" ] && return 1
	sb_p=$1; sb_k=0
	while [ $sb_k -lt 3 ]; do
		sb_p=`ppid_of "$sb_p"`
		is_num "$sb_p" && [ "$sb_p" -gt 1 ] || return 1
		[ "X$sb_p" = "X$2" ] && return 0
		sb_k=`expr $sb_k + 1`
	done
	return 1
}
# 0 when the X server of :N is process $1 (or its launcher's): the lock file names
# it, and every socket bound to the display's name (path and abstract) is
# one of that server's own. Anybody can create a lock file or bind a socket
# for :N first.
server_is() {
	lp=`tr -cd '0-9' < "/tmp/.X$N-lock" 2>/dev/null`
	is_num "$lp" && started_by "$lp" "$1" || return 1
	[ -r /proc/net/unix ] && [ -d "/proc/$lp/fd" ] || return 0
	mine=`ls -l "/proc/$lp/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p' | tr '\n' ' '`
	for ino in `awk -v p="/tmp/.X11-unix/X$N" '$4 == "00010000" && ($8 == p || $8 == "@" p) { print $7 }' /proc/net/unix`; do
		case " $mine " in *" $ino "*) ;; *) return 1 ;; esac
	done
	return 0
}
# 0 once the server on :N is up (within 5 s) as process $1; 1 when it ended
# or never came up; 2 when :N turned out to belong to another process.
server_up() {
	k=0
	while [ $k -lt 50 ]; do
		if ! live_pid "$1"; then
			# It lost the race for :N ("already active") or failed.
			lp=`tr -cd '0-9' < "/tmp/.X$N-lock" 2>/dev/null`
			if live_pid "$lp" || [ -e "/tmp/.X11-unix/X$N" ]; then
				return 2
			fi
			return 1
		fi
		if [ -e "/tmp/.X11-unix/X$N" ] && [ -f "/tmp/.X$N-lock" ]; then
			server_is "$1" && return 0
			return 2
		fi
		sleep 0.1 2>/dev/null || sleep 1
		k=`expr $k + 1`
	done
	return 1
}

# The session of a real X server, run by xinit or startx as their client
# (a program path with no arguments: startx splits them at blanks); what it
# runs comes in its environment.
write_xsess() {
	[ "X$xsess" != "X" ] && return 0
	xsess=`mktemp /tmp/tamrel-xsess.XXXXXX` || { xsess=""; return 1; }
	cat > "$xsess" <<'EOS'
#!/bin/sh
if [ "X$fd_as" != "X" ]; then
	exec /bin/su - "$fd_as" -c "$fd_cmd"
fi
if [ "X$fd_xa_set" = "X1" ]; then XAUTHORITY="$fd_xa"; export XAUTHORITY; else unset XAUTHORITY; fi
c="$fd_cmd"
unset fd_as fd_cmd fd_xa fd_xa_set
eval "exec $c"
EOS
	chmod 700 "$xsess"
}
# Starts this kind's server on :N; spid is the process to watch. A real X
# server with a session starts through xinit or startx, which start the
# session with it (with_session); other servers start alone.
start_server() {
	with_session=""
	launcher=""
	if [ "$base" = "X" ] && [ "X$xdmcp" = "X" ] && [ "X$session" != "X" ]; then
		if have xinit; then launcher=xinit; elif have startx; then launcher=startx; fi
		[ "X$launcher" != "X" ] && ! write_xsess && launcher=""
	fi
	if [ "X$launcher" = "X" ]; then
		# shellcheck disable=SC2086
		$prog ":$N" $gargs $nolisten -auth "$auth" $sargs $FD_OPTS </dev/null >/dev/null 2>&1 &
		spid=$!
		return
	fi
	with_session=1
	xprog=`command -v "$prog"`
	(
		fd_xa_set=""; [ "X${XAUTHORITY+set}" = "Xset" ] && fd_xa_set=1
		fd_xa="$XAUTHORITY"
		if [ "X$as_other" != "X" ]; then
			fd_as="$user"
			fd_cmd="env DISPLAY=:$N $slc $senv $session"
		else
			fd_as=""
			fd_cmd="env $senv $session"
			if [ "X$TAMREL_CREATE_LC_ALL_C_OK" = "X" ]; then
				if [ "X$LC_ALL_save" = "X" ]; then unset LC_ALL; else LC_ALL="$LC_ALL_save"; fi
			fi
		fi
		export fd_as fd_cmd fd_xa fd_xa_set
		# startx gives the server a cookie of its own, and the one the client
		# file already holds for :N: that file is ours.
		if [ "$launcher" = "startx" ]; then XAUTHORITY="$auth"; export XAUTHORITY; fi
		# shellcheck disable=SC2086
		exec $launcher "$xsess" -- "$xprog" ":$N" $gargs $nolisten -auth "$auth" $FD_OPTS
	) </dev/null >/dev/null 2>&1 &
	spid=$!
}

xdmhost="$FD_XDMCP_IF"
if [ "X$xdmhost" = "X" ]; then
	xdmhost=localhost
	# The local address field ends in the port as four hex digits (177).
	xdmcp_on() {
		awk '$2 ~ /:00B1$/ { f = 1 } END { exit !f }' "$1"
	}
	if [ -r /proc/net/udp ] && [ -r /proc/net/udp6 ] && ! xdmcp_on /proc/net/udp && xdmcp_on /proc/net/udp6; then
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
		# A real X server takes its size from the monitor.
		prog=X
		gargs="-depth $D" ;;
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
	up=2
	while [ $up = 2 ]; do
		start_server
		server_up "$spid"
		up=$?
		[ $up = 0 ] && break
		kill "$spid" 2>/dev/null
		[ $up = 1 ] && break
		say ":$N was taken by another process; trying the next display"
		pick_display `expr $N + 1` || no_display "no free display from :$start on"
		add_cookie
	done
	if [ $up != 0 ]; then
		say "$kind did not start on :$N"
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
	[ "X$xdmcp" = "X" ] && [ "X$with_session" = "X" ] && start_session
	start_relays
	echo "DISPLAY=:$N"
	xauth -f "$auth" extract - ":$N" 2>/dev/null
	if [ "X$FD_EXTRA" != "X" ]; then
		( sleep 2; DISPLAY=":$N"; XAUTHORITY="$auth"; export DISPLAY XAUTHORITY; eval "$FD_EXTRA" ) \
			</dev/null >/dev/null 2>&1 &
	fi
	# The server has read it; it goes once the session had time to start.
	( sleep 150; rm -f "$auth" $xsess ) </dev/null >/dev/null 2>&1 &
	exit 0
done
rm -f "$auth" $xsess
no_display "no X server could be started"
)SH";

// The script collects display numbers from who and w, then from the authority files, then, for
// root with FD_XDM set, from running X servers; the first entry for a number is kept. Each is
// first probed without authority data. A display that answers then is only a fallback, and the
// first one that needs and accepts the user's authority file wins: with :0 open and :5 protected,
// :5 is reported. For the fallback no authority data is printed. The returned text is static and
// must not be freed.
const char *find_display_script(void) { return find_display_text; }
// Returns static text that must not be freed or changed; a caller has to write it to a file before
// running it, because the script starts itself again by way of $0, which would not work if it were
// fed to sh on standard input.
const char *create_display_script(void) { return create_display_text; }
