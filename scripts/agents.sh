#!/bin/bash
# Builds the agent program for every platform this machine builds it for,
# optimised and stripped, and lays the programs out as the server hands them
# out: DATA_DIR/agent-bin/<platform>/<program> with its ".version" file.
#
#   scripts/agents.sh DATA_DIR
#
# linux-amd64 comes from the release preset, linux-arm64, linux-arm and
# linux-386 from the cross presets (Debian's cross compilers, each program's
# version read by running it under qemu-user). JOBS bounds the build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
data="${1:?usage: scripts/agents.sh DATA_DIR}"
jobs="${JOBS:-$(nproc)}"
bin="$data/agent-bin"

# platform, preset, strip program, how to run it
targets=(
  "linux-amd64 release strip"
  "linux-arm64 agent-linux-arm64 aarch64-linux-gnu-strip qemu-aarch64-static"
  "linux-arm agent-linux-arm arm-linux-gnueabihf-strip qemu-arm-static"
  "linux-386 agent-linux-386 i686-linux-gnu-strip qemu-i386-static"
)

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

for t in "${targets[@]}"; do
  read -r platform preset strip_prog emulator <<<"$t"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$jobs" --target quorvane-agent
  built="build/$preset/cmd/quorvane-agent/quorvane-agent"
  work="$(mktemp -d)"
  "$strip_prog" -o "$work/quorvane-agent" "$built"
  version="$(${emulator:-} "$work/quorvane-agent" -version | awk '{print $2}')"
  [ -n "$version" ] || { echo "agents: $platform: the program printed no version" >&2; exit 1; }
  install -d -m 0700 "$bin" "$bin/$platform"
  place "$work/quorvane-agent" "$bin/$platform/quorvane-agent"
  printf '%s\n' "$version" >"$work/version"
  place "$work/version" "$bin/$platform/quorvane-agent.version"
  rm -rf "$work"
  echo "agents: $bin/$platform/quorvane-agent ($version, $(stat -c %s "$bin/$platform/quorvane-agent") bytes)"
done
