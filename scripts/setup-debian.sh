#!/bin/sh
# Installs everything the build, the tests, the benchmarks, the tools and
# the packages need on a fresh Debian 12 machine.  Safe to run again.
# (pkg-config: the install test; python3: the pxloop test; debhelper,
# dpkg-dev, fakeroot and crossbuild-essential-armhf: the Debian packages;
# the armhf C and C++ runtime packages: dpkg-shlibdeps reads their symbols
# files to compute the armhf packages' dependencies; lintian checks them;
# rt-tests and stress-ng: compare-cyclictest.sh and qualify.sh; clang and
# libFuzzer: the fuzz target.)
set -eu
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO dpkg --add-architecture armhf
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
  build-essential g++ cmake ninja-build binutils \
  googletest libgtest-dev libbenchmark-dev \
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf libc6-dev-armhf-cross \
  qemu-user \
  util-linux \
  pkg-config python3 \
  debhelper dpkg-dev fakeroot lintian crossbuild-essential-armhf \
  libc6:armhf libstdc++6:armhf libgcc-s1:armhf \
  rt-tests stress-ng \
  clang libfuzzer-14-dev libclang-rt-14-dev
