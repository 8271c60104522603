#!/bin/sh
# Builds the optimised tree with the benchmarks and runs every one of them.
# Not part of scripts/run-tests.sh: the figures need a quiet machine and
# real-time scheduling (root, CAP_SYS_NICE or an rtprio limit).
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPXALARMS_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j "$(nproc)"
for bench in build/release/bench/pxalarms_*_bench; do
  echo "=== $bench"
  "$bench" --benchmark_counters_tabular=true "$@"
done
