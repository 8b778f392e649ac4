#!/bin/bash
# The Windows test runner lets its prefix's lock go when the program ends,
# also when it started the wine server that stays behind for the next
# program: else every test discovery of a build waits for that server to end.
#   wine_run_lock_test.sh WINE_RUN PROGRAM.exe
set -euo pipefail
wine_run="$1" exe="$2"
[ -f "$exe" ] || { echo "$exe is not built: make test-windows builds it first"; exit 1; }
tmp="$(mktemp -d)"
trap 'WINEPREFIX="$tmp/prefix" wineserver -k 2>/dev/null || true; rm -rf "$tmp"' EXIT
# A prefix of its own, where no wine server runs yet.
unset QV_WINEPREFIX
bash "$wine_run" "$tmp/prefix" "$exe" >/dev/null 2>&1 || true
WINEPREFIX="$tmp/prefix" wineserver -p0 2>/dev/null && { echo "FAIL: no wine server stayed behind"; exit 1; }
if ! flock -n "$tmp/prefix.lock" true; then
  echo "FAIL: the prefix's lock is still held after the program ended"
  exit 1
fi
echo "ok: the lock is free while the wine server waits for the next program"
