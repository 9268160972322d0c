#!/usr/bin/env bash
# Takes the screenshots in docs/: the configuration dialog, the main window
# during a job (with its title bar, which shows the job's progress), at its
# end, a refusal at OK, and a job on long paths in a window made larger, from
# the built zemrebuild under Xvfb with twm as the window manager.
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
# New windows are placed at once, with a title bar.
command -v twm >/dev/null || { echo "screenshots.sh needs twm (apt-get install twm)" >&2; exit 1; }
printf 'RandomPlacement\nUsePPosition "on"\nNoGrabServer\n' >"$WORK/twmrc"
for font in TitleFont ResizeFont MenuFont IconFont IconManagerFont; do
  echo "$font \"fixed\"" >>"$WORK/twmrc"  # the X server's own font: no font package needed
done
LANG=C twm -f "$WORK/twmrc" >/dev/null 2>&1 &
pids+=($!)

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
# Configure... with source and destination typed into their fields; leaves
# the dialog open in $dialog.
configure() {
  keys "$main" alt+o
  dialog=$(wait_window "Rebuild Configuration")
  sleep 0.3
  keys "$dialog" alt+u ctrl+a
  xdotool type --delay 2 "$1"
  keys "$dialog" alt+d ctrl+a
  xdotool type --delay 2 "$2"
}
# Waits until the job's result $1 is in place and its temporary file gone.
wait_result() {
  for _ in $(seq 1200); do
    [ -f "$1" ] && ! ls "$(dirname "$1")/"*'.$$$' >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 1.5
}

"$WORK/console/managers/zemrebuild" & pids+=($!)
main=$(wait_window "Database Utilities")
sleep 0.5
xdotool windowmove --sync "$main" 20 40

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

# The title bar during the transfer: the percentage and the time left cover
# the whole job, past the node stage's 45%.
for _ in $(seq 1200); do
  xdotool getwindowname "$main" | grep -Eq ' - (5|6|7)[0-9]%' && break
  sleep 0.05
done
import -frame -window "$main" "$ROOT/docs/main-window-transfer.png"

# The end of the job: its result block closes the log.
wait_result "$WORK/data/rebuilt.dat"
import -window "$main" "$ROOT/docs/main-window-result.png"

# A refusal at OK: the destination is the source itself.
configure "$WORK/data/clients.dat" "$WORK/data/clients.dat"
keys "$dialog" Return
# The refusal comes before any question about the existing destination.
box=$(wait_window "Invalid file name.*")
sleep 0.3
import -window "$box" "$ROOT/docs/refusal-at-ok.png"
keys "$box" Return
keys "$dialog" Escape

# A job on paths of over 300 characters in a window made larger: every name
# of the result block reads whole, continued on the next entries.
deep="$WORK/data/$(printf 'customer-archive-%.0s' 1 2 3)/$(printf 'year-2026-quarter-four-%.0s' 1 2 3)"
deep="$deep/$(printf 'branch-office-north-%.0s' 1 2 3 4)/$(printf 'ledger-%.0s' 1 2 3 4 5 6 7)"
mkdir -p "$deep"
"$BUILD/console/managers/zemdb" gen "$deep/clients.dat" --records 20000 --seed 7 >/dev/null
configure "$deep/clients.dat" "$deep/rebuilt.dat"
keys "$dialog" Return
sleep 0.5
xdotool windowsize --sync "$main" 1180 760
keys "$main" alt+g
wait_result "$deep/rebuilt.dat"
import -frame -window "$main" "$ROOT/docs/main-window-long-path.png"
echo "wrote docs/config-dialog.png, docs/main-window-job.png, docs/main-window-transfer.png," \
  "docs/main-window-result.png, docs/refusal-at-ok.png and docs/main-window-long-path.png"
