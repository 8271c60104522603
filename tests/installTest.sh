#!/bin/sh
# Installs the build into a temporary prefix, builds a consumer against it
# with find_package and with pkg-config and runs both, then builds the
# Debian packages and checks what each holds.
# A cross build only makes and checks its packages.
# Usage: installTest.sh BUILD_DIR SOURCE_DIR [ARCH]   (ARCH: amd64 or armhf)
set -eu
build=$1
source=$2
arch=${3:-amd64}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

consumers() {
  cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
  cmake -S "$source/tests/consumer" -B "$tmp/cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
  cmake --build "$tmp/cmake" >/dev/null
  "$tmp/cmake/consumer"

  pcdir=$(dirname "$(find "$tmp/prefix" -name pxalarms.pc)")
  libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir pxalarms)
  # shellcheck disable=SC2046 # the flags are words
  cc -o "$tmp/pkgconfig-consumer" "$source/tests/consumer/consumer.c" \
    $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs pxalarms) -Wl,-rpath,"$libdir"
  "$tmp/pkgconfig-consumer"
}

[ "$arch" != amd64 ] || consumers

cpack --config "$build/CPackConfig.cmake" -B "$tmp/deb" >/dev/null
expect() { # package, file that must be in it
  dpkg-deb -c "$tmp/deb/$1_"*"_$arch.deb" >"$tmp/contents"
  grep -q "$2" "$tmp/contents" || { echo "$1 lacks $2"; cat "$tmp/contents"; exit 1; }
}
expect libpxalarms6 'usr/lib/.*libpxalarms.so.6 -> libpxalarms.so.6.0.0'
expect libpxalarms-dev 'usr/include/pxalarms.h'
expect libpxalarms-dev 'usr/lib/.*cmake/pxalarms/pxalarmsConfig.cmake'
expect libpxalarms-dev 'usr/lib/.*pkgconfig/pxalarms.pc'
expect pxloop 'usr/bin/pxloop'
ls "$tmp/deb"/*.deb | sed 's|.*/||'
echo "install test passed"
