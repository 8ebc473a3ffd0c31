#!/bin/bash
# Benchmarks tamrel against TigerVNC's X0tigervnc on one 1920x1080x24 Xvfb:
# latency, update rate, bytes, CPU and first-frame time under set loads.
#
#   bench/run.sh [tamrel-bench options]      e.g. --only rect,solid --rounds 2
#
# TAMREL=path     the tamrel binary (default build/release/tamrel, built first)
# TAMREL_FAST=... options for the "tamrel-fast" column (default below)
# BENCH_BUILD=dir where the benchmark itself is built (default build/bench)
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
fast="${TAMREL_FAST--wait 100 -defer 0}"
if [ -z "$TAMREL" ]; then
    make -C "$root" build >/dev/null
    TAMREL="$root/build/release/tamrel"
fi
[ -x "$TAMREL" ] || { echo "bench: no tamrel binary at $TAMREL" >&2; exit 1; }
command -v X0tigervnc >/dev/null || { echo "bench: X0tigervnc missing: run scripts/setup.sh" >&2; exit 1; }
build="${BENCH_BUILD:-$root/build/bench}"
cmake -S "$root/bench" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
exec timeout -s INT 900 "$build/tamrel-bench" --tamrel "$TAMREL" --fast "$fast" "$@"
