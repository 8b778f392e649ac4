#!/bin/bash
# Builds the agent program for every platform this machine builds it for,
# optimised, and lays the programs out stripped as the server hands them
# out: DATA_DIR/agent-bin/<platform>/<program> with its ".version" file
# (scripts/place-agent.sh).
#
#   scripts/agents.sh DATA_DIR
#
# linux-amd64 comes from the release preset, linux-arm64, linux-arm and
# linux-386 from the cross presets (Debian's cross compilers, each program's
# version read by running it under qemu-user), windows-amd64 and
# windows-386 from the presets agents-windows-amd64 and agents-windows-386
# (mingw-w64 over the libraries of scripts/build-windows-deps.sh, built
# first when missing; the version read under wine), windows-arm64 from the
# preset agents-windows-arm64 (clang-19 over the toolchain and libraries of
# scripts/windows-deps/arm64.sh, built first when missing; nothing here runs
# it, so its version is the one its build tree embeds). JOBS bounds the
# build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
data="${1:?usage: scripts/agents.sh DATA_DIR}"
jobs="${JOBS:-$(nproc)}"

# platform, preset, the program's file in the build folder
targets=(
  "linux-amd64 release quorvane-agent"
  "linux-arm64 agent-linux-arm64 quorvane-agent"
  "linux-arm agent-linux-arm quorvane-agent"
  "linux-386 agent-linux-386 quorvane-agent"
  "windows-amd64 agents-windows-amd64 quorvane-agent.exe"
  "windows-386 agents-windows-386 quorvane-agent.exe"
  "windows-arm64 agents-windows-arm64 quorvane-agent.exe"
)

for t in "${targets[@]}"; do
  read -r platform preset file <<<"$t"
  case "$platform" in
    windows-amd64) QV_WINDOWS_ARCH=x86_64 bash scripts/build-windows-deps.sh >/dev/null ;;
    windows-386) QV_WINDOWS_ARCH=i686 bash scripts/build-windows-deps.sh >/dev/null ;;
    windows-arm64)
      QV_WINDOWS_ARM64_PREFIX="$(bash scripts/windows-deps/arm64.sh)"
      export QV_WINDOWS_ARM64_PREFIX
      ;;
  esac
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$jobs" --target quorvane-agent
  bash scripts/place-agent.sh "$data" "$platform" "build/$preset/cmd/quorvane-agent/$file"
done
