#!/bin/bash
# Serves $DISPLAY; with no DISPLAY, starts a small virtual desktop under Xvfb
# and serves that on localhost.
BIN="$(dirname "$0")/../build/release/tamrel"
if [ -n "$DISPLAY" ]; then
    exec "$BIN" -display "$DISPLAY" "$@"
fi
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$tmp"' EXIT
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/dpy" &
for _ in $(seq 50); do [ -s "$tmp/dpy" ] && break; sleep 0.1; done
[ -s "$tmp/dpy" ] || { echo "run: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$tmp/dpy")"
echo "run: virtual desktop on $DISPLAY" >&2
xsetroot -solid steelblue 2>/dev/null
xterm -geometry 80x24+40+40 &
xclock -geometry 200x200+700+60 &
xeyes -geometry 200x150+700+320 &
"$BIN" -display "$DISPLAY" -localhost -forever -shared "$@"
