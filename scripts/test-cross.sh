#!/bin/bash
# The cross builds' tests, the targets named at once (each under its own
# qemu-user, so they share the machine's cores), then each cross agent
# against this machine's server. Prints the log of a target that failed.
set -uo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
jobs="${CROSS_TEST_JOBS:-5}"
declare -A pids
for p in "${presets[@]}"; do
  ctest --preset "$p" -j "$jobs" >"build/$p/ctest.log" 2>&1 &
  pids[$p]=$!
done
status=0
for p in "${presets[@]}"; do
  if wait "${pids[$p]}"; then
    echo "test-cross: $p: $(grep -m1 'tests passed' "build/$p/ctest.log")"
  else
    status=1
    echo "test-cross: $p failed:"
    cat "build/$p/ctest.log"
  fi
done
# The ci tree's tests of a cross agent are named after its platform
# (agent-linux-arm64: ".../linux_arm64  # GetParam() = linux-arm64"): those
# of the presets built here, and at least one.
platforms=$(printf '%s\n' "${presets[@]}" | sed 's/^agent-//; s/-/_/g' | paste -sd '|')
ctest --test-dir build/ci -L cross -R "/($platforms)( |\$)" --no-tests=error --output-on-failure -j 3 || status=1
exit $status
