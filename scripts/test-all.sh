#!/bin/bash
# The whole suite of `make test`, one make target per phase, stopping at the
# first phase that fails; at the end, also after a failure, a table of each
# phase's wall and CPU time (user + system, of every process it started)
# and the machine's core count; QV_SETUP_SECONDS (from .ci/run) adds the
# setup's wall time as a first row.
#   scripts/test-all.sh          (MAKE names the make to call)
set -uo pipefail
cd "$(dirname "$0")/.."
make_cmd=${MAKE:-make}
phases=(ci-build ci-tests test-windows test-cross ci-bench-smoke)

times_file=$(mktemp "${TMPDIR:-/tmp}/test-all.XXXXXX")
trap 'rm -f "$times_file"' EXIT
declare -A wall=() cpu=() result=()
started=$(date +%s)

table() {
  local p total_cpu=0
  echo
  printf '%-16s %-8s %8s %8s\n' phase result wall cpu
  [ -z "${QV_SETUP_SECONDS:-}" ] || printf '%-16s %-8s %7ss\n' setup ok "$QV_SETUP_SECONDS"
  for p in "${phases[@]}"; do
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

status=0
for p in "${phases[@]}"; do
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
