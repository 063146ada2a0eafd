#!/usr/bin/env bash
# Builds the harnesses with clang and libFuzzer and runs each for a given time.
# New crashing inputs are kept in fuzz/regressions/<harness>/ so that the tests
# replay them from then on.
#   fuzz/run-fuzzers.sh [SECONDS_PER_HARNESS] [HARNESS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-600}
shift || true
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLIMAP_FUZZ=ON \
    -DVELLIMAP_BUILD_APP=OFF -DVELLIMAP_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
    for f in "$here"/fuzz_*.cpp; do harnesses+=("$(basename "$f" .cpp)"); done
fi

for h in "${harnesses[@]}"; do
    work="$build/corpus/$h"
    crashes="$build/crashes/$h"
    mkdir -p "$work" "$crashes" "$here/regressions/$h"
    echo "== $h for ${seconds}s"
    "$build/fuzz/$h" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=1048576 \
        -artifact_prefix="$crashes/" -print_final_stats=1 \
        "$work" "$root/../shared/corpus/files" "$here/regressions/$h" 2>&1 | tail -n 25 || true
    for c in "$crashes"/*; do
        [ -f "$c" ] || continue
        cp "$c" "$here/regressions/$h/" && echo "kept $(basename "$c")"
    done
done
