#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR
# Makes the bundle and the .deb with cpack, unpacks the bundle into a
# temporary site folder and runs zemdb and zemrebuild from its
# console/managers tree; checks that no library comes from the build folder,
# that the manual pages render without warnings, that the desktop entry is
# valid, that the .deb holds the programs, the zemdb link, the desktop entry,
# the icon and both manual pages, and that lintian finds no error in it.
set -euo pipefail
build=$1
source=$2
fail() { echo "package_test: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack -G "TGZ;DEB" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G \"TGZ;DEB\" failed"; }
tarball=$(ls "$work"/out/*-bundle-*.tar.gz)
mkdir "$work/site"
tar -xzf "$tarball" -C "$work/site"

managers=$work/site/console/managers
listing=$(tar -tzf "$tarball" | sort)
for entry in console/managers/zemdb console/managers/zemrebuild console/managers/doc/README.md \
             console/managers/doc/man/zemdb.1 console/managers/doc/man/zemrebuild.1; do
  grep -qx "$entry" <<<"$listing" || fail "$entry is not in the bundle"
done
grep -v '^console/' <<<"$listing" && fail "the bundle holds files outside console/"

for program in zemdb zemrebuild; do
  libs=$(ldd "$managers/$program")
  grep -q 'not found' <<<"$libs" && fail "$program: a library is missing: $libs"
  grep -qF "$build" <<<"$libs" && fail "$program: a library comes from the build folder: $libs"
  readelf -d "$managers/$program" | grep -qE 'RPATH|RUNPATH' && fail "$program keeps a run path"
  version=$("$managers/$program" --version) || fail "$program --version failed"
  [[ $version =~ ^$program\ [0-9]+\.[0-9]+ ]] || fail "$program --version printed: $version"
  echo "$version"
done

"$managers/zemdb" gen "$work/site/shop.dat" --records 500 --seed 3 >/dev/null
out=$("$managers/zemdb" verify "$work/site/shop.dat") || fail "verify of a generated file: $out"
[[ $out == "$work/site/shop.dat: clean" ]] || fail "verify printed: $out"
"$managers/zemdb" damage "$work/site/shop.dat" --what internal-nodes >/dev/null
status=0
"$managers/zemdb" verify "$work/site/shop.dat" >/dev/null || status=$?
((status == 1)) || fail "verify of a damaged file exited $status, not 1"

for page in "$managers"/doc/man/*.1; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man -l $page: $warnings"
done
desktop-file-validate "$source/packaging/zemrebuild.desktop" || fail "desktop entry not valid"
echo "package_test: bundle ok"

deb=$(ls "$work"/out/*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for entry in /opt/zem/console/managers/zemdb /opt/zem/console/managers/zemrebuild /usr/bin/zemdb \
             /usr/share/applications/zemrebuild.desktop \
             /usr/share/icons/hicolor/scalable/apps/zemrebuild.svg \
             /usr/share/man/man1/zemdb.1.gz /usr/share/man/man1/zemrebuild.1.gz; do
  grep -qx "$entry" <<<"$contents" || fail "$entry is not in the .deb"
done
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' || fail ".deb does not depend on the Qt 6 widgets library"
# lintian exits non-zero when it finds an error; warnings are listed only.
# Its scratch files go into the work folder, which goes when the test ends.
TMPDIR=$work lintian --info "$deb" || fail "lintian found errors in $(basename "$deb")"
echo "package_test: .deb ok"
