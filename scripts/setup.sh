#!/bin/bash
# Installs every Debian package that building, running and testing tamrel needs.
# Idempotent: does nothing when all of them are present.
set -e
PKGS="build-essential cmake pkg-config make
libvncserver-dev libssl-dev openssl zlib1g-dev libjpeg-dev
libx11-dev libx11-xcb-dev libxcb-shm0-dev libxtst-dev libxext-dev libxfixes-dev libxdamage-dev libxrandr-dev
libxinerama-dev libxi-dev libxcomposite-dev libxcursor-dev libcairo2-dev
libavahi-client-dev libcrypt-dev
libgtest-dev libgmock-dev libbenchmark-dev
xvfb xauth x11-utils x11-xserver-utils x11-apps xterm xdotool xsel gdb procps
tigervnc-scraping-server
clang libfuzzer-14-dev curl strace lsof net-tools man-db netpbm perl python3 util-linux
xfonts-base xfonts-utils fonts-dejavu-core twm tk stunnel4 systemd
tigervnc-viewer tigervnc-standalone-server gvncviewer vncsnapshot novnc chromium
avahi-daemon avahi-utils dbus-daemon"
missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
    echo "setup: installing:$missing"
    # One installer at a time: parallel builds on one machine share the lock.
    exec 9>/tmp/tamrel-setup.lock
    flock 9
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi
