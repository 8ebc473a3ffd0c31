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
		if ! "$OPENSSL" rsa -in "$1" -des3 -out "$1"; then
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

const char *find_display_script(void) { return ""; }
const char *create_display_script(void) { return ""; }
