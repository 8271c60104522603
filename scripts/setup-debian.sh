#!/bin/sh
# Installs everything the build, the tests, the benchmarks, the tools and
# the packages need on a fresh Debian 12 machine.  Safe to run again.
# (pkg-config: the install test; python3: the pxloop test; clang and
# libFuzzer: the fuzz target; the .deb files
# are checked with dpkg-deb, part of every Debian system.)
set -eu
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
  build-essential g++ cmake ninja-build binutils \
  googletest libgtest-dev libbenchmark-dev \
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf libc6-dev-armhf-cross \
  qemu-user \
  util-linux \
  pkg-config python3 \
  clang libfuzzer-14-dev libclang-rt-14-dev
