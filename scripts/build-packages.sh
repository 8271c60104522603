#!/bin/sh
# Builds the Debian packages (libpxalarms6, libpxalarms-dev, pxloop and their
# -dbgsym debug symbols) for amd64 and armhf with dpkg-buildpackage, into
# build/packages/, and checks every one with lintian: any error or warning
# fails.  The version is the project version of the top CMakeLists.txt.
# Usage: scripts/build-packages.sh [ARCH]...   (default: amd64 armhf)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/packages
arches=${*:-amd64 armhf}

version=$(sed -n 's/^project(pxalarms VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "no project version in $root/CMakeLists.txt" >&2; exit 1; }

# dpkg-buildpackage writes into the source tree and its parent, so it works
# on a copy; the test trees under build/ stay out of it.
rm -rf "$out"
src=$out/work/pxalarms-$version
mkdir -p "$src"
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -

# A version bump without a changelog entry still gets packages of that
# version, with an entry that says where it came from.
changelogVersion=$(cd "$src" && dpkg-parsechangelog -S Version)
if [ "$changelogVersion" != "$version" ]; then
  maintainer=$(cd "$src" && dpkg-parsechangelog -S Maintainer)
  { printf 'pxalarms (%s) unstable; urgency=medium\n\n' "$version"
    printf '  * Project version %s.\n\n -- %s  %s\n\n' "$version" "$maintainer" "$(date -R)"
    cat "$src/debian/changelog"; } >"$src/debian/changelog.new"
  mv "$src/debian/changelog.new" "$src/debian/changelog"
fi

jobs=$(nproc)
for arch in $arches; do
  echo "=== packages $arch"
  log=$out/build-$arch.log
  (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
    dpkg-buildpackage -b -us -uc --host-arch="$arch" >"$log" 2>&1) ||
    { tail -n 40 "$log"; echo "package build for $arch failed, log: $log" >&2; exit 1; }
done
mv "$out"/work/*.deb "$out"/work/*.changes "$out"/work/*.buildinfo "$out"/
rm -rf "$out/work"

lintian --fail-on error,warning "$out"/*.changes
for package in "$out"/*.deb; do
  printf '%9d %s\n' "$(stat -c %s "$package")" "${package##*/}"
done
