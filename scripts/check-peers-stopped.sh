#!/bin/bash
# Fails when a daemon that the tests started still runs. Every peer lives in a
# temporary folder named quorvane-peer-*, so its working folder or its command
# line names that folder, even after the folder is gone; daemons of the
# discovery test host run chrooted into a folder named qv-hostroot-*.
# Those folders are made in TMPDIR: only this run's count, so the suites of
# two checkouts with TMPDIRs of their own can run on one machine at once.
set -u
tmp=${TMPDIR:-/tmp}
tmp=${tmp%/}
started_by_tests() {
  [[ $1 == "$tmp"/quorvane-peer-* || $2 == *"$tmp"/quorvane-peer-* || $1 == "$tmp"/qv-hostroot-* ||
     $3 == "$tmp"/qv-hostroot-* ]]
}
# A daemon that its peer has just signalled may need a moment to go: look
# again for up to ten seconds before counting what is left.
survivors() {
  local n=0
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [[ $pid == "$$" ]] && continue
    cwd=$(readlink "$proc/cwd" 2>/dev/null) || continue
    cmd=$(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null) || continue
    root=$(readlink "$proc/root" 2>/dev/null)
    started_by_tests "$cwd" "$cmd" "$root" && n=$((n + 1))
  done
  echo "$n"
}
for _ in $(seq 1 20); do
  [[ $(survivors) == 0 ]] && break
  sleep 0.5
done
left=0
for proc in /proc/[0-9]*; do
  pid=${proc#/proc/}
  [[ $pid == "$$" ]] && continue
  cwd=$(readlink "$proc/cwd" 2>/dev/null) || continue
  cmd=$(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null) || continue
  root=$(readlink "$proc/root" 2>/dev/null)
  if started_by_tests "$cwd" "$cmd" "$root"; then
    echo "still running after the tests: pid $pid: $cmd(in $cwd)" >&2
    left=$((left + 1))
  fi
done
if ((left > 0)); then
  echo "$left process(es) started by the tests outlived them" >&2
  exit 1
fi
echo "no daemon of the tests is left running"
