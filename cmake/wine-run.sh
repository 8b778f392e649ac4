#!/bin/bash
# Runs a Windows test program under wine: the CMake emulator of the Windows build.
#   wine-run.sh DEFAULT_PREFIX PROGRAM.exe ARGS...
# The wine prefix is QV_WINEPREFIX if set, else DEFAULT_PREFIX (the build
# folder's own): made once, under a lock, so parallel tests share it.
set -euo pipefail
prefix="${QV_WINEPREFIX:-$1}"
shift
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
# Nothing may ask to install Mono or Gecko, and a program that aborts (a
# death test) ends at once instead of waiting on wine's debugger.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
mkdir -p "$(dirname "$prefix")"
{
  flock 9
  if [ ! -e "$prefix/.quorvane-ready" ]; then
    rm -rf "$prefix"
    wineboot -i </dev/null >/dev/null 2>&1
    wineserver -w
    touch "$prefix/.quorvane-ready"
  fi
  # Tests one after another share a running server (it ends by itself a
  # minute after the last program). When this starts it, wine's own
  # processes are started here too, away from the test's output: else they
  # would hold the test runner's pipe open until the server ends. Neither
  # may inherit the lock: the server outlives this script by a minute, and
  # the next program would wait that minute for it.
  if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
} 9>"$prefix.lock"
exec wine "$@"
