#!/bin/bash
# The CMake emulator of the Windows builds: runs a test program under wine
# through wine-run.sh (same arguments). Now and then, under load, wine does
# not start the program at all: its start.exe says "ShellExecuteEx failed"
# and no test ran. Such a start is made once more, saying so; a program that
# started, whatever it did then, is never run again.
#   wine-test-run.sh DEFAULT_PREFIX PROGRAM.exe ARGS...
set -uo pipefail
here="$(dirname "$0")"
# Wine names the files of the Unix side in the locale's character set: in
# any but UTF-8 a file named beyond ASCII cannot be made, and the tests of
# such names would fail by where they run.
export LC_ALL=C.UTF-8
log="$(mktemp "${TMPDIR:-/tmp}/wine-test-run.XXXXXX")"
trap 'rm -f "$log" "$log.err"' EXIT
for attempt in 1 2; do
  # Both streams pass through as they come, and are kept to be looked at.
  { bash "$here/wine-run.sh" "$@" 2>&1 1>&3 3>&- | tee "$log.err" >&2; exit "${PIPESTATUS[0]}"; } 3>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  cat "$log.err" >>"$log" 2>/dev/null
  rm -f "$log.err"
  [ "$rc" != 0 ] && [ "$attempt" = 1 ] || exit "$rc"
  grep -q 'ShellExecuteEx failed' "$log" && ! grep -q -e '^Note: Google Test filter' -e '^\[==========\]' "$log" || exit "$rc"
  echo "wine-test-run: wine did not start $2; starting it once more" >&2
done
