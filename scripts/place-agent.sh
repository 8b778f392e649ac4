#!/bin/bash
# Lays one built agent program out as the server hands it out:
# DATA_DIR/agent-bin/PLATFORM/<program> with its ".version" file, the
# program stripped. The platform and version are the ones the program
# itself names in its -version line (run under its emulator), so a program
# never lands under another platform's key; its file name is
# "quorvane-agent" with the program suffix of its system (".exe" on Windows).
#
#   scripts/place-agent.sh DATA_DIR PLATFORM PROGRAM
#
# PLATFORM is one of linux-amd64, linux-arm64, linux-arm, linux-386,
# windows-amd64, windows-386, windows-arm64. The Windows programs run under
# wine through cmake/wine-run.sh (the wine session's prefix when
# QV_WINEPREFIX is set, else build/windows/wine). Nothing here runs an
# arm64 Windows program: for windows-arm64 the PE header's machine field
# must name ARM64, and the version is the one CMake embedded in the build
# tree the program comes from (PROGRAM's folder is cmd/quorvane-agent of
# that tree); it is stripped with the strip of scripts/windows-deps/arm64.sh
# (QV_WINDOWS_ARM64_PREFIX, else the prefix the script reports).
set -euo pipefail
cd "$(dirname "$0")/.."
data="${1:?usage: scripts/place-agent.sh DATA_DIR PLATFORM PROGRAM}"
platform="${2:?usage: scripts/place-agent.sh DATA_DIR PLATFORM PROGRAM}"
built="${3:?usage: scripts/place-agent.sh DATA_DIR PLATFORM PROGRAM}"
bin="$data/agent-bin"

die() { echo "place-agent: $platform: $*" >&2; exit 1; }
wine_run=(bash cmake/wine-run.sh "$PWD/build/windows/wine")
case "$platform" in
  linux-amd64) strip_prog=strip emulator=() ;;
  linux-arm64) strip_prog=aarch64-linux-gnu-strip emulator=(qemu-aarch64-static) ;;
  linux-arm) strip_prog=arm-linux-gnueabihf-strip emulator=(qemu-arm-static) ;;
  linux-386) strip_prog=i686-linux-gnu-strip emulator=(qemu-i386-static) ;;
  windows-amd64) strip_prog=x86_64-w64-mingw32-strip emulator=("${wine_run[@]}") ;;
  windows-386) strip_prog=i686-w64-mingw32-strip emulator=("${wine_run[@]}") ;;
  windows-arm64)
    arm64_prefix="${QV_WINDOWS_ARM64_PREFIX:-$(bash scripts/windows-deps/arm64.sh --print-prefix)}"
    strip_prog="$arm64_prefix/bin/aarch64-w64-mingw32-strip" emulator=() ;;
  *) die "not a platform this machine builds" ;;
esac
[ -s "$built" ] || die "$built is not built"

# Replaces dest whole: a server reading the folder meanwhile sees the old
# file or the new one.
place() {
  local src="$1" dest="$2" tmp
  tmp="$(mktemp "$(dirname "$dest")/.$(basename "$dest").XXXXXX")"
  cat "$src" >"$tmp"
  chmod 0600 "$tmp"
  sync "$tmp"
  mv -f "$tmp" "$dest"
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The machine a PE program is built for, as its COFF header names it.
pe_machine() {
  python3 - "$1" <<'PY'
import struct, sys
with open(sys.argv[1], "rb") as f:
    head = f.read(4096)
at = struct.unpack_from("<I", head, 0x3C)[0] if head[:2] == b"MZ" and len(head) >= 0x40 else -1
ok = 0 <= at <= len(head) - 6 and head[at:at + 4] == b"PE\0\0"
print("0x%04X" % struct.unpack_from("<H", head, at + 4)[0] if ok else "not-pe")
PY
}

if [ "$platform" = windows-arm64 ]; then
  machine="$(pe_machine "$built")"
  [ "$machine" = 0xAA64 ] || die "$built is not an ARM64 PE program (machine $machine)"
  values="$(dirname "$built")/../../internal/version/generated/version/build_values.h"
  version="$(sed -n 's/^#define QV_BUILD_VERSION "\(.*\)"$/\1/p' "$values" 2>/dev/null)"
  [ -n "$version" ] || die "no version in $values"
  named="$platform"
else
  # "quorvane-agent v1.2.3.4+abcdef1 (commit abcdef1, built ..., windows/386, ...)"
  line="$("${emulator[@]}" "$built" -version </dev/null | tr -d '\r' | head -1)"
  version="$(awk '{print $2}' <<<"$line")"
  named="$(grep -oE ', [a-z0-9]+/[a-z0-9]+, ' <<<"$line" | head -1 | tr -d ', ' | tr / -)"
  [ -n "$version" ] && [ -n "$named" ] || die "the program printed no version line: $line"
  [ "$named" = "$platform" ] || die "$built is built for $named"
fi
case "$named" in
  windows-*) name=quorvane-agent.exe ;;
  *) name=quorvane-agent ;;
esac
"$strip_prog" -o "$work/program" "$built"

install -d -m 0700 "$bin" "$bin/$platform"
place "$work/program" "$bin/$platform/$name"
printf '%s\n' "$version" >"$work/version"
place "$work/version" "$bin/$platform/$name.version"
echo "agents: $bin/$platform/$name ($version, $(stat -c %s "$bin/$platform/$name") bytes)"
