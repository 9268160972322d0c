#!/usr/bin/env bash
# Demo: generate a database, damage it, and show `zemdb verify` finding the damage.
set -euo pipefail
BUILD_DIR=${1:-build}
ZEMDB=$BUILD_DIR/console/managers/zemdb
DEMO=$(cd "$(dirname "$0")/.." && pwd)/demo
mkdir -p "$DEMO"
rm -f "$DEMO/clients.dat"
echo "== generating $DEMO/clients.dat (20000 records, 10% deleted)"
"$ZEMDB" gen "$DEMO/clients.dat" --records 20000 --delete-fraction 0.1 --seed 7
"$ZEMDB" info "$DEMO/clients.dat"
echo "== verify of the fresh file"
"$ZEMDB" verify "$DEMO/clients.dat"
echo "== damaging the root node"
"$ZEMDB" damage "$DEMO/clients.dat" --what corrupt-root
echo "== verify of the damaged file"
"$ZEMDB" verify "$DEMO/clients.dat" || echo "(verify exit code $?: damage found)"
