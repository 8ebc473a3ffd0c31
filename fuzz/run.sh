#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for
# FUZZ_SECONDS (default 60). Inputs found go to build/fuzz/corpus/NAME (the
# seeds in fuzz/corpus/NAME stay as they are); a crash leaves its input in
# build/fuzz/artifacts. Prints, per target, the executions and the outcome.
set -u
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}
ONLY=${FUZZ_TARGETS:-}
cmake -S fuzz -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
cmake --build build/fuzz -j"$JOBS" || exit 1
mkdir -p build/fuzz/artifacts
# These parsers end the process on bad input; the guard that returns from
# that skips the destructors, so their leak reports would be the guard's.
noleak=",options,remote_request,option_values,securevnc_exchange,pipeinput,rawfb,"
status=0
summary=()
for src in fuzz/targets/*.cpp; do
    name=$(basename "$src" .cpp)
    [ -n "$ONLY" ] && [[ ",$ONLY," != *",$name,"* ]] && continue
    mkdir -p "build/fuzz/corpus/$name"
    log="build/fuzz/$name.log"
    asan="${ASAN_OPTIONS:-}"
    [[ $noleak == *",$name,"* ]] && asan="detect_leaks=0${asan:+:$asan}"
    ASAN_OPTIONS="$asan" build/fuzz/fuzz_"$name" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$name-" \
        "build/fuzz/corpus/$name" "fuzz/corpus/$name" >"$log" 2>&1
    rc=$?
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
    if [ $rc -eq 0 ]; then
        summary+=("$name: ${execs:-?} executions, nothing found")
    else
        status=1
        summary+=("$name: FOUND a failure after ${execs:-?} executions (exit $rc), see $log")
    fi
done
printf '%s\n' "${summary[@]}"
exit $status
