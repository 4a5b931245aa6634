#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the load generator against every relay and draws the latency chart.
# usage: bench/run.sh <build dir>
set -eu
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
out="$build/bench-results"
# Into the build folder: the docs' copy is refreshed on purpose (make bench-docs).
png="$build/bench-latency.png"
mkdir -p "$out"
# Fresh test certificates for the TLS workloads; without them those rows fail, the
# rest of the run goes on.
if ! "$here/make-test-certs.sh" "$out/tls"; then
    echo "The test certificates were not made (see $out/tls/openssl.log)." >&2
fi
"$build/bench/qel-loadgen" "$build/qel" "$build/bench/qel-echo" "$build/bench/qel-refrelay" \
    "$out" "$png"
if [ -f "$out/latency-cdf.gp" ]; then
    gnuplot "$out/latency-cdf.gp" && echo "Chart: $png (make bench-docs copies it to docs/)"
fi
echo "Table: $out/results.md"
