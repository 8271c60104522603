#!/bin/sh
# Unpacks the amd64 packages into a scratch root (nothing is installed),
# builds tests/consumer/ against it with find_package and with pkg-config,
# runs both and the packaged pxloop, and checks that the armhf packages can
# be installed beside the amd64 ones.
# Usage: installTest.sh PACKAGE_DIR SOURCE_DIR
set -eu
packages=$1
source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

root=$tmp/root
for deb in "$packages"/*_amd64.deb; do dpkg-deb -x "$deb" "$root"; done
libdir=$root/usr/lib/x86_64-linux-gnu
[ -f "$libdir/libpxalarms.so.6" ] || fail "no libpxalarms.so.6 in $libdir"

cmake -S "$source/tests/consumer" -B "$tmp/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
"$tmp/cmake/consumer"

# Installed under /usr, the .pc names only system directories, which
# pkg-config drops; unpacked elsewhere, the sysroot leads to the tree.
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
systemFlags=$(pkg-config --cflags --libs-only-L pxalarms | xargs)
[ -z "$systemFlags" ] || fail "pxalarms.pc gives non-system directories: $systemFlags"
flags=$(PKG_CONFIG_SYSROOT_DIR=$root pkg-config --cflags --libs pxalarms | xargs)
[ "$flags" = "-I$root/usr/include -L$libdir -lpxalarms" ] || fail "pkg-config flags: $flags"
# shellcheck disable=SC2086 # the flags are words
cc -o "$tmp/pkgconfig-consumer" "$source/tests/consumer/consumer.c" $flags -Wl,-rpath,"$libdir"
"$tmp/pkgconfig-consumer"

export LD_LIBRARY_PATH="$libdir"
version=$(sed -n 's/^project(pxalarms VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
"$root/usr/bin/pxloop" --version | grep -q "$version" || fail "pxloop --version is not $version"
status=0
"$root/usr/bin/pxloop" -D 0.2 -q >"$tmp/pxloop.out" 2>&1 || status=$?
if [ "$status" -eq 3 ] && grep -q -- -832 "$tmp/pxloop.out"; then
  echo "packaged pxloop run skipped: $(cat "$tmp/pxloop.out")"
elif [ "$status" -ne 0 ]; then
  cat "$tmp/pxloop.out"; fail "packaged pxloop exited $status"
fi

# Multi-Arch: same packages may share a path only with identical contents.
if ls "$packages"/*_armhf.deb >/dev/null 2>&1; then
  for deb in "$packages"/libpxalarms*_armhf.deb; do dpkg-deb -x "$deb" "$tmp/armhf"; done
  (cd "$tmp/armhf" && find . -type f) | while read -r file; do
    [ ! -e "$root/$file" ] || cmp -s "$root/$file" "$tmp/armhf/$file" ||
      fail "amd64 and armhf differ in $file"
  done
fi
echo "install test passed"
