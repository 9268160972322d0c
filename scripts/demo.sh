#!/usr/bin/env bash
# The demo behind `./dev.sh run`: a folder of damaged databases (made once and
# kept between runs), then the desktop program started from
# build/console/managers with its browse folders pointing there. Without a
# display it says so and runs the headless Rebuild of the demo database.
#   scripts/demo.sh [build-dir]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
PROGRAMS=$BUILD/console/managers
ZEMDB=$PROGRAMS/zemdb
DEMO=$ROOT/demo

if [ ! -f "$DEMO/.made" ]; then
  echo "== preparing the demo folder $DEMO"
  rm -rf "$DEMO"
  mkdir -p "$DEMO"
  # clients.dat: every internal node destroyed, the leaves intact (Rebuild recovers all).
  "$ZEMDB" gen "$DEMO/clients.dat" --records 100000 --delete-fraction 0.1 --seed 7
  "$ZEMDB" damage "$DEMO/clients.dat" --what internal-nodes
  # orders.dat: a damaged leaf as well (Rebuild reports the bad node).
  "$ZEMDB" gen "$DEMO/orders.dat" --records 30000 --seed 8
  "$ZEMDB" damage "$DEMO/orders.dat" --what flip-bytes --node 5
  # stock.dat: sound, but 30% of its records deleted (Compact packs it).
  "$ZEMDB" gen "$DEMO/stock.dat" --records 50000 --delete-fraction 0.3 --seed 9
  touch "$DEMO/.made"
fi

# First start: the browse folders point at the demo folder.
INI=$PROGRAMS/rebuild.ini
if [ ! -f "$INI" ]; then
  cat > "$INI" <<INI
[RebuildActions]
Action = Rebuild
Replace = 0
LogIt = 1
RebuildNodes = 1
TransferSchema = 1
TransferRecords = 1

[RebuildDirectories]
SourceDir = $DEMO
DestinationDir = $DEMO
INI
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "== starting $PROGRAMS/zemrebuild (Configure..., pick a file in $DEMO, OK, Go!)"
  cd "$DEMO"
  exec "$PROGRAMS/zemrebuild"
fi

echo "== no display: running the headless Rebuild of the demo database instead"
rm -f "$DEMO/clients.rebuilt.dat"
"$ZEMDB" verify "$DEMO/clients.dat" | tail -1 || true
set +e
"$ZEMDB" rebuild "$DEMO/clients.dat" "$DEMO/clients.rebuilt.dat"
code=$?
set -e
echo "== zemdb rebuild exit code $code"
"$ZEMDB" verify "$DEMO/clients.rebuilt.dat"
