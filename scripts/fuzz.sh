#!/usr/bin/env bash
# Runs every fuzz target of a ZEM_FUZZ build for SECONDS each under ASan and
# UBSan and prints one line per target: executions, coverage (cov and ft of
# libFuzzer's final stats) and corpus size. The corpus grows in
# BUILD/fuzz/corpus/<target>, started from the seeds and the kept
# regressions. A crash, leak, timeout or out-of-memory input is left in
# fuzz/crashes/<target>/ and makes the run exit 1, after the other targets.
#   scripts/fuzz.sh BUILD SECONDS
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=$2

targets=(leaf_reinsert engine_read node_stage site_profile record_decode salvage_report)
declare -A max_len=([leaf_reinsert]=1025 [engine_read]=65536 [node_stage]=65536
                    [site_profile]=4096 [record_decode]=4096 [salvage_report]=65536)
scratch_parent=/tmp
[[ -w /dev/shm ]] && scratch_parent=/dev/shm

failed=()
for t in "${targets[@]}"; do
  corpus=$build/fuzz/corpus/$t
  crashes=$root/fuzz/crashes/$t
  log=$build/fuzz/$t.log
  mkdir -p "$corpus" "$crashes"
  inputs=()
  for d in "$build/fuzz/seeds/$t" "$root/fuzz/seeds/$t" "$root/fuzz/regressions/$t"; do
    [[ -d $d ]] && inputs+=("$d")
  done
  # The target's files live here; removed even when the target dies.
  scratch=$(mktemp -d "$scratch_parent/zem-fuzz-$t.XXXXXX")
  TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -max_len="${max_len[$t]}" \
    -artifact_prefix="$crashes/" "$corpus" "${inputs[@]}" >"$log" 2>&1
  rc=$?
  rm -rf "$scratch"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  status=$(grep -E '(DONE|INITED|NEW|REDUCE|pulse).*cov: ' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$status")
  result=ok
  if ((rc != 0)); then
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    result="FAILED (exit $rc): ${artifact:-see $log}"
    failed+=("$t")
  fi
  printf '%-15s %10s execs  cov %6s  ft %6s  corpus %-12s %s\n' "$t" "${execs:-?}" "${cov:-?}" \
    "${ft:-?}" "${corp:-?}" "$result"
  if ((rc != 0)); then
    grep -E 'FUZZ FAULT|^  [^ ]|ERROR:|SUMMARY|runtime error' "$log" | head -12 | sed 's/^/    /'
  fi
done
# Crash folders that stayed empty are not worth keeping.
find "$root/fuzz/crashes" -mindepth 1 -type d -empty -delete 2>/dev/null
rmdir "$root/fuzz/crashes" 2>/dev/null
if ((${#failed[@]})); then
  echo "fuzz: faults found in ${failed[*]}; inputs in fuzz/crashes/" >&2
  exit 1
fi
