#!/bin/bash
# The linker launcher of the Windows builds: links with lld instead of the
# GNU linker that Debian's mingw-w64 compiler has built in (it takes no
# -fuse-ld). GNU ld takes a minute for a test program and several for the
# server, lld under a second. The compiler driver is asked for the command
# it would give its linker (-###), and lld gets the same arguments, less
# the GCC plugin's, which only serve link-time optimisation (not used).
#   mingw-lld-link.sh COMPILER ARGS...
# Without lld, or with a command line this cannot take apart safely, the
# compiler links as it would.
set -euo pipefail
command -v ld.lld >/dev/null || exec "$@"
case "$1" in
  *i686-w64-mingw32-*) emulation=i386pe ;;
  *x86_64-w64-mingw32-*) emulation=i386pep ;;
  *) exec "$@" ;;
esac
line=$("$@" -### 2>&1 | grep -E '^ ?[^ ]*/collect2 ' | tail -1) || exec "$@"
# The driver quotes each argument in double quotes with \ and " escaped;
# eval reads that back unless a $ or ` would make it run something.
case "$line" in *'$'* | *'`'*) exec "$@" ;; esac
eval "args=($line)"
linker_args=()
for ((i = 1; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -plugin) i=$((i + 1)) ;;
    -plugin-opt=*) ;;
    *) linker_args+=("${args[i]}") ;;
  esac
done
# --allow-multiple-definition makes lld warn of each duplicate it allowed;
# the known one (see mingw64.cmake) is left out of the build's output, with
# what lld's reader of the 32-bit debug information says as it looks for
# the duplicate's line (it reads that information only for messages).
{ ld.lld -m "$emulation" "${linker_args[@]}" 2>&1 1>&3 3>&- | awk '
  /^warning: failed to compute relocation: IMAGE_REL_I386_/ { next }
  /warning: duplicate symbol: std::type_info::operator==/ { known = 1; next }
  known && /^>>> / { next }
  { known = 0; print }' >&2; } 3>&1
