#!/usr/bin/env bash
# Takes the screenshots in docs/: the configuration dialog and the main window
# during a job, from the built zemrebuild under Xvfb (no window manager, so
# the windows have no title bar).
#   scripts/screenshots.sh [build-dir]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
WORK=$(mktemp -d /tmp/zem_screenshots_XXXXXX)
pids=()
cleanup() {
  # The program first, then the X server.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -9 "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/console/managers" "$WORK/data" "$WORK/runtime"
chmod 700 "$WORK/runtime"
cp "$BUILD/console/managers/zemrebuild" "$WORK/console/managers/"
# A database large enough for the job to be caught at work.
"$BUILD/console/managers/zemdb" gen "$WORK/data/clients.dat" --records 1000000 --seed 7 >/dev/null

Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$WORK/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -1 "$WORK/display") QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$WORK/runtime

wait_window() {
  for _ in $(seq 300); do
    if id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1) && [ -n "$id" ]; then
      echo "$id"; return 0
    fi
    sleep 0.1
  done
  echo "no window '$1'" >&2; return 1
}
keys() { xdotool windowfocus --sync "$1" key --delay 50 "${@:2}"; }

"$WORK/console/managers/zemrebuild" & pids+=($!)
main=$(wait_window "Database Utilities")
sleep 0.5

# Configure...: source and destination typed through the labels' mnemonics.
keys "$main" alt+o
dialog=$(wait_window "Rebuild Configuration")
sleep 0.3
keys "$dialog" alt+u
xdotool type --delay 5 "$WORK/data/clients.dat"
keys "$dialog" alt+d
xdotool type --delay 5 "$WORK/data/rebuilt.dat"
keys "$dialog" alt+l
sleep 0.3
import -window "$dialog" "$ROOT/docs/config-dialog.png"
keys "$dialog" Return

# Go! and a picture while the job runs.
sleep 0.5
keys "$main" alt+g
sleep 0.7
import -window "$main" "$ROOT/docs/main-window-job.png"

# The end of the job: its result block closes the log.
for _ in $(seq 1200); do
  [ -f "$WORK/data/rebuilt.dat" ] && ! ls "$WORK/data/"*'.$$$' >/dev/null 2>&1 && break
  sleep 0.1
done
sleep 1.5
import -window "$main" "$ROOT/docs/main-window-result.png"

# A refusal at OK: the destination is the source itself.
keys "$main" alt+o
dialog=$(wait_window "Rebuild Configuration")
sleep 0.3
keys "$dialog" alt+u ctrl+a
xdotool type --delay 5 "$WORK/data/clients.dat"
keys "$dialog" alt+d ctrl+a
xdotool type --delay 5 "$WORK/data/clients.dat"
keys "$dialog" Return
# First the question whether to replace the existing destination (Yes),
# then the refusal.
box=$(wait_window "Invalid file name.*")
sleep 0.3
keys "$box" alt+y
sleep 0.5
box=$(wait_window "Invalid file name.*")
sleep 0.3
import -window "$box" "$ROOT/docs/refusal-at-ok.png"
echo "wrote docs/config-dialog.png, docs/main-window-job.png, docs/main-window-result.png and" \
  "docs/refusal-at-ok.png"
