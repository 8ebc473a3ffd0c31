#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for
# FUZZ_SECONDS (default 60), FUZZ_PARALLEL (default 1) at a time. Inputs
# found go to build/fuzz/corpus/NAME (the seeds in fuzz/corpus/NAME stay as
# they are; FUZZ_MERGE=1 adds to them what widened the coverage); a crash
# leaves its input in build/fuzz/artifacts. Prints, per target, the
# executions and the outcome.
set -u
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}
PARALLEL=${FUZZ_PARALLEL:-1}
ONLY=${FUZZ_TARGETS:-}
cmake -S fuzz -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
cmake --build build/fuzz -j"$JOBS" || exit 1
mkdir -p build/fuzz/artifacts build/fuzz/result
noleak=",$(grep -v '^#' fuzz/noleak | tr '\n' ','),"

run_one() {
    local name=$1 log="build/fuzz/$1.log" asan="${ASAN_OPTIONS:-}"
    mkdir -p "build/fuzz/corpus/$name"
    [[ $noleak == *",$name,"* ]] && asan="detect_leaks=0${asan:+:$asan}"
    ASAN_OPTIONS="$asan" build/fuzz/fuzz_"$name" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$name-" \
        "build/fuzz/corpus/$name" "fuzz/corpus/$name" >"$log" 2>&1
    local rc=$?
    local execs
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
    if [ "${FUZZ_MERGE:-0}" = 1 ]; then
        ASAN_OPTIONS="$asan" build/fuzz/fuzz_"$name" -merge=1 -timeout=10 "fuzz/corpus/$name" \
            "build/fuzz/corpus/$name" >>"$log" 2>&1
    fi
    if [ $rc -eq 0 ]; then
        echo "$name: ${execs:-?} executions, nothing found" >"build/fuzz/result/$name"
    else
        echo "$name: FOUND a failure after ${execs:-?} executions (exit $rc), see $log" >"build/fuzz/result/$name"
    fi
}

# FUZZ_TARGETS=a,b,... runs those, in that order.
if [ -n "$ONLY" ]; then
    IFS=, read -r -a names <<<"$ONLY"
else
    names=()
    for src in fuzz/targets/*.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
for name in "${names[@]}"; do
    rm -f "build/fuzz/result/$name"
    while [ "$(jobs -rp | wc -l)" -ge "$PARALLEL" ]; do wait -n; done
    run_one "$name" &
done
wait
status=0
for name in "${names[@]}"; do
    cat "build/fuzz/result/$name"
    grep -q FOUND "build/fuzz/result/$name" && status=1
done
exit $status
