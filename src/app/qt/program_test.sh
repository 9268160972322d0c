#!/usr/bin/env bash
# Runs the built zemrebuild as the operator would, under Xvfb: refused outside
# console/managers, one instance at a time, a start after a crash, Exit with
# exit code 0.
set -euo pipefail
PROGRAM=$1
WORK=$(mktemp -d /tmp/zem_program_test_XXXXXX)
export QT_QPA_PLATFORM=xcb
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Xvfb picks a free display and writes its number once it accepts clients.
# -noreset: by default the server resets when its last client leaves (the
# refused start below), and a program that connects during the reset fails.
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$WORK/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || fail "Xvfb did not start"
export DISPLAY=:$(head -1 "$WORK/display")

# Waits until a visible window titled $1 exists and prints its id.
wait_window() {
  for _ in $(seq 300); do
    if id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1) && [ -n "$id" ]; then
      echo "$id"; return 0
    fi
    sleep 0.1
  done
  return 1
}
window_count() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | wc -l; }

# 1. Outside console/managers: one stop box, nothing created, exit code non-zero.
mkdir -p "$WORK/elsewhere"
cp "$PROGRAM" "$WORK/elsewhere/zemrebuild"
"$WORK/elsewhere/zemrebuild" & refused=$!; pids+=($refused)
box=$(wait_window "Rebuild") || fail "no refusal box"
sleep 0.3
[ "$(window_count Rebuild)" = 1 ] || fail "more than one box"
[ "$(window_count 'Database Utilities')" = 0 ] || fail "main window shown outside console/managers"
xdotool windowfocus --sync "$box" key Return
rc=0; wait "$refused" || rc=$?
[ "$rc" != 0 ] || fail "refused start ended with exit code 0"
[ ! -e "$WORK/elsewhere/rebuild.ini" ] || fail "refused start created rebuild.ini"

# 2. In console/managers: the first instance runs, a second ends silently.
mkdir -p "$WORK/console/managers"
cp "$PROGRAM" "$WORK/console/managers/zemrebuild"
"$WORK/console/managers/zemrebuild" & first=$!; pids+=($first)
wait_window "Database Utilities" >/dev/null || fail "first instance shows no window"
[ -e "$WORK/console/managers/rebuild.ini" ] || fail "no rebuild.ini with the defaults"
timeout 30 "$WORK/console/managers/zemrebuild" || fail "second instance did not end at once"
[ "$(window_count 'Database Utilities')" = 1 ] || fail "second instance showed a window"
[ "$(window_count Rebuild)" = 0 ] || fail "second instance showed a box"
kill -0 "$first" || fail "first instance did not keep running"

# 3. After a crash of the first, a new start succeeds; Exit (Escape) ends it with 0.
kill -9 "$first"; wait "$first" 2>/dev/null || true
"$WORK/console/managers/zemrebuild" & third=$!; pids+=($third)
main=$(wait_window "Database Utilities") || fail "no start after a crash"
sleep 0.3
xdotool windowfocus --sync "$main" key Escape
rc=0; timeout 30 tail --pid="$third" -f /dev/null || fail "Exit did not end the program"
wait "$third" || rc=$?
[ "$rc" = 0 ] || fail "Exit ended with exit code $rc"
echo "PASS"
