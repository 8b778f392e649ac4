#!/bin/bash
# The whole suite of `make test`, one make target per phase, stopping at the
# first phase that fails; at the end, also after a failure, a table of each
# phase's wall and CPU time (user + system, of every process it started)
# and the machine's core count; QV_SETUP_SECONDS (from .ci/run) adds the
# setup's wall time as a first row, and the last rows show the background
# builds (prebuild-*, below), whose wall time overlaps the phases'.
#   scripts/test-all.sh          (MAKE names the make to call)
set -uo pipefail
cd "$(dirname "$0")/.."
make_cmd=${MAKE:-make}
# test-windows last: its builds take longest, and the phases before it leave
# gaps (peers, qemu, benchmarks waiting) that those builds fill.
phases=(ci-build ci-tests test-cross ci-bench-smoke test-windows)

times_file=$(mktemp "${TMPDIR:-/tmp}/test-all.XXXXXX")
declare -A wall=() cpu=() result=()
started=$(date +%s)

table() {
  local p total_cpu=0
  echo
  printf '%-16s %-8s %8s %8s\n' phase result wall cpu
  [ -z "${QV_SETUP_SECONDS:-}" ] || printf '%-16s %-8s %7ss\n' setup ok "$QV_SETUP_SECONDS"
  for p in "${phases[@]}" prebuild-windows prebuild-cross; do
    [[ $p != prebuild-* ]] || [ -n "${result[$p]:-}" ] || continue
    if [ -n "${result[$p]:-}" ]; then
      printf '%-16s %-8s %7ss %7ss\n' "$p" "${result[$p]}" "${wall[$p]}" "${cpu[$p]}"
      total_cpu=$((total_cpu + ${cpu[$p]}))
    else
      printf '%-16s %-8s\n' "$p" "not run"
    fi
  done
  printf '%-16s %-8s %7ss %7ss\n' total "" "$(($(date +%s) - started + ${QV_SETUP_SECONDS:-0}))" "$total_cpu"
  echo "cores: $(nproc)"
  "$make_cmd" --no-print-directory -s cross-left-out windows-left-out
}

# The Windows and the cross builds (make prebuild-windows and
# prebuild-cross) run beside the first phases at idle priority: they take
# only the cores the sanitized build and tests leave free (most of them
# while the tests wait on their peers), and test-windows and test-cross
# each wait for their own builds only. A build that failed here is simply
# built again, with its errors, in its phase.
declare -A bg_pid=()
start_prebuild() {
  local name=$1
  mkdir -p build
  # In a session of its own, so a failed phase can end it as a whole. With
  # the kernel's autogroups each session shares the CPU equally with the
  # others whatever its processes' priorities, so the session's group is
  # given the lowest weight too.
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null
    TIMEFORMAT="%R %U %S"; { time chrt --idle 0 ionice -c 3 "$1" --no-print-directory "$2" >"build/$2.log" 2>&1; } 2>"$3"' \
    prebuild "$make_cmd" "$name" "$times_file.$name" </dev/null &
  bg_pid[$name]=$!
}
wait_prebuild() {
  local name=$1 rc=0
  [ -n "${bg_pid[$name]:-}" ] || return 0
  wait "${bg_pid[$name]}" || rc=$?
  unset "bg_pid[$name]"
  read -r wall[$name] cpu[$name] < <(tail -1 "$times_file.$name" | awk '{ printf "%.0f %.0f\n", $1, $2 + $3 }')
  if [ "$rc" = 0 ]; then result[$name]=ok; else result[$name]=FAILED; echo "test-all: $name failed (see build/$name.log); its phase builds again"; fi
}
stop_prebuilds() {
  local name
  for name in "${!bg_pid[@]}"; do kill -- -"${bg_pid[$name]}" 2>/dev/null || true; done
  for name in "${!bg_pid[@]}"; do wait "${bg_pid[$name]}" 2>/dev/null || true; done
}
trap 'stop_prebuilds; rm -f "$times_file" "$times_file".prebuild-*' EXIT

status=0
start_prebuild prebuild-windows
start_prebuild prebuild-cross
for p in "${phases[@]}"; do
  case "$p" in test-windows|test-cross) wait_prebuild "prebuild-${p#test-}" ;; esac
  echo "test-all: $p"
  # The phase's own errors go where they would; only time's report is caught.
  TIMEFORMAT='%R %U %S'
  { time "$make_cmd" --no-print-directory "$p" 2>&3; } 3>&2 2>"$times_file"
  rc=$?
  read -r wall[$p] cpu[$p] < <(tail -1 "$times_file" | awk '{ printf "%.0f %.0f\n", $1, $2 + $3 }')
  if [ "$rc" = 0 ]; then
    result[$p]=ok
  else
    result[$p]=FAILED
    status=1
    break
  fi
done
table
exit $status
