#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR
# Makes the bundle with cpack, unpacks it into a temporary site folder and
# runs zemdb and zemrebuild from its console/managers tree; checks that no
# library comes from the build folder, that the manual pages render without
# warnings and that the desktop entry is valid.
set -euo pipefail
build=$1
source=$2
fail() { echo "package_test: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack -G TGZ --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G TGZ failed"; }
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
