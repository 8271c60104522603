#!/bin/sh
# Builds and runs the whole test suite:
#   sizes - no file over 350 lines, no function over 40, in source/
#   tsa  - clang's thread-safety analysis of the lock annotations
#   asan - native Debug with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan - native with ThreadSanitizer
#   arm  - the 32-bit ARM product build, every test under qemu-arm
#   release - native optimised build with the benchmarks compiled
#   packages - the Debian packages for amd64 and armhf, lintian, and the
#              install test on the unpacked amd64 packages
#   fuzz - clang, the fuzz target for a fixed number of inputs on its corpus
set -eu
cd "$(dirname "$0")/.."
JOBS=$(nproc)

run() {
  name=$1
  shift
  echo "=== $name"
  cmake -S . -B "build/$name" -G Ninja "$@" >/dev/null
  cmake --build "build/$name" -j "$JOBS"
  (cd "build/$name" && ctest --output-on-failure -j "$JOBS")
}

echo "=== sizes"
scripts/check-sizes.sh

# A compile-time check only (about 15 s on two cores): the library and
# pxloop carry the annotations; the tests, which reach into records without
# their locks on purpose, are not built, so ctest finds none to run.  Every
# other build runs them.
run tsa -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPXALARMS_THREAD_SAFETY=ON -DBUILD_TESTING=OFF
run asan -DCMAKE_BUILD_TYPE=Debug -DPXALARMS_SANITIZE=address,undefined
# Thread sanitizer's shadow memory needs the fixed address layout.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R sh -c "$(cat <<'INNER'
set -eu
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPXALARMS_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$(nproc)"
cd build/tsan && ctest --output-on-failure -j "$(nproc)"
INNER
)"
run arm -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
run release -DCMAKE_BUILD_TYPE=Release -DPXALARMS_BUILD_BENCH=ON
scripts/build-packages.sh
sh tests/installTest.sh build/packages .
run fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPXALARMS_FUZZ=ON
echo "=== all test builds passed"

# Informational only: non-blank lines and their bytes of test code per
# line and byte of library and tool code; each is kept at most 0.40.
nonBlank() {
  find "$@" -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -exec cat {} + |
    grep -v '^[[:space:]]*$' || true
}
testLines=$(nonBlank tests | wc -l)
codeLines=$(nonBlank source tools | wc -l)
testBytes=$(nonBlank tests | wc -c)
codeBytes=$(nonBlank source tools | wc -c)
awk -v t="$testLines" -v c="$codeLines" -v tb="$testBytes" -v cb="$codeBytes" 'BEGIN {
  printf "test/code ratio: lines %d/%d = %.2f, bytes %d/%d = %.2f\n", t, c, t / c, tb, cb, tb / cb }'
