#!/bin/sh
# Runs the fuzz target for DURATION (e.g. 90s, 30m, 1h; a bare number is
# seconds) on the committed corpus.  Inputs that add coverage are kept in
# build/fuzz/corpus-new; a crash is written to build/fuzz/fuzz-crash-* and
# belongs, once understood, in tests/fuzz/corpus.
set -eu
cd "$(dirname "$0")/.."
duration=${1:-90s}
case $duration in
*h) seconds=$((${duration%h} * 3600)) ;;
*m) seconds=$((${duration%m} * 60)) ;;
*s) seconds=${duration%s} ;;
*) seconds=$duration ;;
esac
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DPXALARMS_FUZZ=ON >/dev/null
cmake --build build/fuzz
mkdir -p build/fuzz/corpus-new
exec build/fuzz/tests/fuzz/pxalarms_fuzz -max_total_time="$seconds" -timeout=20 \
  -print_final_stats=1 -artifact_prefix=build/fuzz/fuzz-crash- \
  build/fuzz/corpus-new tests/fuzz/corpus
