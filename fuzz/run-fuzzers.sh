#!/usr/bin/env bash
# Builds the harnesses with clang and libFuzzer and runs each for a given CPU
# time (on a busy machine a run takes longer than that on the clock). New
# crashing inputs are kept in fuzz/regressions/<harness>/ so that the tests
# replay them from then on. The harnesses that take a part of a photo (a TIFF
# block, an XMP packet, a Photoshop block) are also seeded with those parts, cut
# from the photos by make-seeds.py.
#   fuzz/run-fuzzers.sh [CPU_SECONDS_PER_HARNESS] [HARNESS...]
# Environment: JOBS (build jobs, default 3), NO_BUILD=1 to use the last build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-600}
shift || true
build="$root/build-fuzz"
photos="$root/tests/corpus/files"

if [ -z "${NO_BUILD:-}" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLIMAP_FUZZ=ON \
        -DVELLIMAP_BUILD_APP=OFF -DVELLIMAP_BENCH=OFF >/dev/null
    cmake --build "$build" -j "${JOBS:-3}" >/dev/null
    python3 "$here/make-seeds.py" "$photos" "$build/seeds"
fi

# Undefined behaviour is a finding like a crash: stop at it so that the input is kept.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
    for f in "$here"/fuzz_*.cpp; do harnesses+=("$(basename "$f" .cpp)"); done
fi

for h in "${harnesses[@]}"; do
    work="$build/corpus/$h"
    crashes="$build/crashes/$h"
    mkdir -p "$work" "$crashes" "$here/regressions/$h" "$build/logs"
    # Whole files: the metadata sits in the first segments, so longer inputs only
    # slow the search down.
    seeds=("$photos")
    maxlen=131072
    case "$h" in
        fuzz_exif_block | fuzz_tiff_ifd) seeds+=("$build/seeds/tiff"); maxlen=65536 ;;
        fuzz_dictionary) seeds=("$build/seeds/xml"); maxlen=65536 ;;
        fuzz_iptc) seeds=("$build/seeds/iptc"); maxlen=65536 ;;
    esac
    echo "== $h for ${seconds} CPU seconds"
    log="$build/logs/$h.log"
    "$build/fuzz/$h" -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 \
        -max_len="$maxlen" -artifact_prefix="$crashes/" -print_final_stats=1 \
        "$work" "${seeds[@]}" "$here/regressions/$h" >"$log" 2>&1 &
    pid=$!
    # The fuzzer's own time limit counts the clock; this counts its CPU time.
    tick=$(getconf CLK_TCK)
    cpu=0
    while kill -0 "$pid" 2>/dev/null; do
        sleep 5
        stat=$(cat "/proc/$pid/stat" 2>/dev/null) || break
        read -r -a f <<<"${stat##*) }"
        [ "${f[0]}" != Z ] || break # ended (a finding) and not yet waited for
        cpu=$(((f[11] + f[12]) / tick))
        if [ "$cpu" -ge "$seconds" ]; then
            kill -INT "$pid" 2>/dev/null || true
            break
        fi
    done
    wait "$pid" || true
    echo "cpu seconds: $cpu" >>"$log"
    grep -E "INITED|^stat::|ERROR|SUMMARY|invariant" "$log" | head -n 12 || true
    grep -E "^#[0-9]+" "$log" | tail -n 1 || true
    echo "cpu seconds: $cpu"
    for c in "$crashes"/*; do
        [ -f "$c" ] || continue
        cp "$c" "$here/regressions/$h/" && echo "kept $(basename "$c")"
    done
done
