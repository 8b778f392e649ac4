#!/bin/bash
# Runs a command inside one wine session: a private wine prefix made once
# (one wineboot), a virtual display (Xvfb) for wine's windows and a wine
# server kept up for the whole run, so each test program starts at once.
# Both are stopped, by the PIDs kept here, when the command ends.
#   scripts/wine-session.sh COMMAND ARGS...
set -euo pipefail
session="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-wine-XXXXXX")"
xvfb_pid="" server_pid=""
stop() {
  if [ -n "$server_pid" ]; then
    WINEPREFIX="$session/prefix" wineserver -k >/dev/null 2>&1 || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  # Debian's wine keeps the server's socket folder below TMPDIR, under the
  # name the prefix's "wineserver" file holds.
  local own
  own="$(cat "$session/prefix/wineserver" 2>/dev/null || true)"
  if [[ $own =~ ^wine-[A-Za-z0-9]+$ ]]; then rm -rf "${TMPDIR:-/tmp}/$own"; fi
  rm -rf "$session"
}
trap stop EXIT

# The first free display number from 90 on.
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >"$session/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"

export QV_WINEPREFIX="$session/prefix" WINEPREFIX="$session/prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
wineboot -i >"$session/wineboot.log" 2>&1
wineserver -w
touch "$QV_WINEPREFIX/.quorvane-ready"
wineserver -f -p </dev/null >"$session/wineserver.log" 2>&1 &
server_pid=$!
# Programs connect once the server listens on its socket (named by the
# prefix's device and inode, under /tmp/.wine-UID upstream and under the
# folder the prefix's "wineserver" file names on Debian); until then wine
# would start a second server.
server_dir="server-$(printf '%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))"
sockets=("/tmp/.wine-$(id -u)/$server_dir/socket")
[ ! -f "$WINEPREFIX/wineserver" ] || sockets+=("${TMPDIR:-/tmp}/$(cat "$WINEPREFIX/wineserver")/$server_dir/socket")
listening() {
  local s
  for s in "${sockets[@]}"; do [ -S "$s" ] && return 0; done
  return 1
}
for _ in $(seq 200); do
  listening && break
  kill -0 "$server_pid" 2>/dev/null || { echo "wine-session: wineserver ended at start" >&2; exit 1; }
  sleep 0.05
done
listening || { echo "wine-session: wineserver did not start" >&2; exit 1; }
# Wine's own processes start now, away from any test's output (they would
# hold the test runner's pipe open).
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

"$@"
