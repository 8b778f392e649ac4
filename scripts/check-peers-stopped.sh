#!/bin/bash
# Fails when a daemon that the tests started still runs. Every peer lives in a
# temporary folder named quorvane-peer-*, so its working folder or its command
# line names that folder, even after the folder is gone.
set -u
left=0
for proc in /proc/[0-9]*; do
  pid=${proc#/proc/}
  [[ $pid == "$$" ]] && continue
  cwd=$(readlink "$proc/cwd" 2>/dev/null) || continue
  cmd=$(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null) || continue
  if [[ $cwd == */quorvane-peer-* || $cmd == */quorvane-peer-* ]]; then
    echo "still running after the tests: pid $pid: $cmd(in $cwd)" >&2
    left=$((left + 1))
  fi
done
if ((left > 0)); then
  echo "$left process(es) started by the tests outlived them" >&2
  exit 1
fi
echo "no daemon of the tests is left running"
