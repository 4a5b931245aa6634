#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: fuzz/run-fuzzers.sh BUILD_DIR
# Replays every target's regression inputs and seed corpus, then fuzzes each target
# for FUZZ_SECONDS (default 60; 0 replays only), all targets side by side.
# A crash, leak, sanitizer report or hang fails the run.
set -u
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 2
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
case $seconds in
'' | *[!0-9]*) echo "FUZZ_SECONDS must be a whole number of seconds" >&2; exit 2 ;;
esac
targets="config_fuzz client_line_fuzz tls_handshake_fuzz server_phase_fuzz proxy_header_fuzz cap_filter_fuzz handover_fuzz"

# Inputs longer than one line buffer (1023 bytes) must be reachable.
max_len() {
    case $1 in
    config_fuzz) echo 8192 ;;
    server_phase_fuzz) echo 20000 ;;
    handover_fuzz) echo 65536 ;;
    *) echo 4096 ;;
    esac
}

inputs_of() {
    for dir in "$root/fuzz/regressions/$1" "$root/fuzz/corpus/$1"; do
        [ -d "$dir" ] && find "$dir" -type f ! -name '.*'
    done
}

failed=""
for target in $targets; do
    binary="$build/fuzz/$target"
    [ -x "$binary" ] || { echo "missing $binary: build the fuzzers target first" >&2; exit 2; }
    files=$(inputs_of "$target")
    [ -n "$files" ] || continue
    # shellcheck disable=SC2086 # file names carry no spaces
    if ! "$binary" -timeout=10 $files >"$build/$target-replay.log" 2>&1; then
        echo "$target: a regression or seed input fails:" >&2
        tail -n 40 "$build/$target-replay.log" >&2
        failed="$failed $target"
    else
        echo "$target: $(echo "$files" | wc -l) regression and seed inputs pass"
    fi
done
[ -z "$failed" ] || exit 1
[ "$seconds" -gt 0 ] || exit 0

pids=""
for target in $targets; do
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts/$target"
    mkdir -p "$corpus" "$artifacts"
    seeds="$root/fuzz/corpus/$target"
    regressions="$root/fuzz/regressions/$target"
    [ -d "$regressions" ] || regressions=""
    # New inputs go to the first directory, the build's own corpus; the seeds stay as committed.
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -max_len="$(max_len "$target")" \
        -dict="$root/fuzz/$target.dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
        "$corpus" "$seeds" $regressions >"$build/$target.log" 2>&1 &
    pids="$pids $target:$!"
done

for entry in $pids; do
    target=${entry%%:*}
    if wait "${entry#*:}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log")
        echo "$target: ${seconds}s, ${runs:-?} runs, no failure"
    else
        echo "$target: FAILED, log $build/$target.log" >&2
        tail -n 60 "$build/$target.log" >&2
        echo "Keep the input as a regression case: cp $build/artifacts/$target/<file>" \
            "fuzz/regressions/$target/" >&2
        failed="$failed $target"
    fi
done
[ -z "$failed" ]
