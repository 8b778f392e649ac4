#!/bin/bash
# Runs the libFuzzer targets of the fuzz preset.
#   run.sh smoke NAME BINARY SEED_DIR WORK_DIR SECONDS
#     one short run from the seeds alone, in a fresh WORK_DIR (CTest's fuzz label);
#     FUZZ_SMOKE_SECONDS overrides SECONDS
#   run.sh all TARGETS_FILE SECONDS JOBS
#     every target for SECONDS, JOBS at once, each keeping its corpus in
#     build/fuzz/fuzz/corpus/NAME across runs; crashes go to .../artifacts/NAME
set -uo pipefail

run_one() {  # name binary seeds corpus artifacts seconds log
  local name=$1 bin=$2 seeds=$3 corpus=$4 artifacts=$5 seconds=$6 log=$7
  mkdir -p "$corpus" "$artifacts"
  local before
  before=$(find "$artifacts" -type f | wc -l)
  # A crash stops the target (unless FUZZ_FLAGS says otherwise, e.g.
  # "-fork=1 -ignore_crashes=1"); its input is in $artifacts. Leaks count as crashes.
  # shellcheck disable=SC2086
  ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)} \
    "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 ${FUZZ_FLAGS:-} \
    -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1
  local rc=$?
  local found=$(( $(find "$artifacts" -type f | wc -l) - before ))
  # With -ignore_crashes a run ends well after findings; they still fail it.
  [ $rc -eq 0 ] && [ $found -gt 0 ] && rc=1
  local stats
  stats=$(grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | tr '\n' ' ')
  if [ $rc -ne 0 ]; then
    echo "fuzz $name: FAILED (exit $rc, $found new inputs in $artifacts) $stats; log $log"
    grep -av -E '^#[0-9]+|^\s+#[0-9]+ 0x|^(INFO|MS|0x|\\x)' "$log" | tail -30 | cut -c1-400
    return 1
  fi
  echo "fuzz $name: ok after ${seconds}s, $stats"
}

case "${1:-}" in
  smoke)
    name=$2 bin=$3 seeds=$4 work=$5
    seconds=${FUZZ_SMOKE_SECONDS:-$6}
    rm -rf "$work"
    mkdir -p "$work"
    run_one "$name" "$bin" "$seeds" "$work/corpus" "$work/artifacts" "$seconds" "$work/log"
    ;;
  all)
    targets=$2 seconds=$3 jobs=$4
    root=$(dirname "$targets")
    mkdir -p "$root/logs"
    export -f run_one
    export root seconds
    # Each line: NAME BINARY SEED_DIR
    xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$1" "$2" "$root/corpus/$0" "$root/artifacts/$0" "$seconds" "$root/logs/$0.log"' \
      < "$targets"
    rc=$?
    if [ $rc -ne 0 ]; then
      echo "fuzz: some targets failed; their inputs are under $root/artifacts"
      exit 1
    fi
    echo "fuzz: every target ran ${seconds}s without a finding"
    ;;
  *)
    echo "usage: run.sh smoke NAME BINARY SEED_DIR WORK_DIR SECONDS | run.sh all TARGETS_FILE SECONDS JOBS" >&2
    exit 2
    ;;
esac
