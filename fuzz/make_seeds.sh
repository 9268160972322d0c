#!/bin/sh
# Seed corpora of the fuzz targets that take database files, made with the
# tool: small generated files (several schemas, deletes, records of several
# chunks, a big-endian file) and one file per kind of damage. The files go to
# engine_read/, node_stage/ and salvage_report/; their nodes, one 1024-byte
# image each, to leaf_reinsert/.
#   make_seeds.sh ZEMDB OUTPUT_FOLDER
set -eu
zemdb=$1
out=$2
rm -rf "$out"
work=$out/work
mkdir -p "$work" "$out/engine_read" "$out/node_stage" "$out/salvage_report" "$out/leaf_reinsert"

gen() {  # name, then gen's options
  name=$1
  shift
  "$zemdb" gen "$work/$name.dat" "$@" >/dev/null
}

gen empty --records 0
gen one --records 1 --tables 1
gen few --records 5
gen some --records 30 --seed 2
gen deleted --records 24 --delete-fraction 0.4 --schema tresko
gen koltab --records 10 --schema koltab
gen varmend --records 8 --schema varmend --seed 3
gen memo --records 6 --tables 1 --memo-bytes 700
gen big --records 10 --byte-order big

for kind in flip-bytes zero-node internal-nodes corrupt-root scramble-leaf break-chain \
            chain-cycle truncate record-count next-record; do
  gen "damaged-$kind" --records 40 --seed 5
  # A kind the file's shape does not allow is no seed.
  "$zemdb" damage "$work/damaged-$kind.dat" --what "$kind" --seed 5 >/dev/null 2>&1 ||
    rm -f "$work/damaged-$kind.dat"
done

for f in "$work"/*.dat; do
  for target in engine_read node_stage salvage_report; do
    cp "$f" "$out/$target/"
  done
done

# Node images of a sound, a many-chunk and a damaged file.
for name in some memo damaged-scramble-leaf; do
  f=$work/$name.dat
  [ -f "$f" ] || continue
  nodes=$(( ($(wc -c <"$f") - 8192) / 1024 ))
  n=0
  while [ "$n" -lt "$nodes" ]; do
    dd if="$f" of="$out/leaf_reinsert/$name-node$n" bs=1024 skip=$((8 + n)) count=1 status=none
    n=$((n + 1))
  done
done
rm -rf "$work"
