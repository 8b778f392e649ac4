#!/bin/bash
# Assembles the installer a user runs: quorvane-setup.exe of the windows
# preset with its payload of the real quorvane-server.exe (preset
# server-windows, stripped), the agent builds scripts/agents.sh lays out, LICENSE and
# the texts of scripts/payload-texts.py; prints the installer's path.
#
#   scripts/windows-setup.sh OUT_DIR
#
# OUT_DIR/files is the payload as installed, OUT_DIR/quorvane-setup.exe the
# installer. The Windows programs must be built (make windows-build
# windows-server-build); the agents are built here. Programs run under wine
# through cmake/wine-run.sh (the wine session's prefix when QV_WINEPREFIX is
# set, else build/windows/wine). JOBS bounds the builds' jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:?usage: scripts/windows-setup.sh OUT_DIR}"
jobs="${JOBS:-$(nproc)}"
setup=build/windows/cmd/quorvane-setup/quorvane-setup.exe
server=build/server-windows/cmd/quorvane-server/quorvane-server.exe
die() { echo "windows-setup: $*" >&2; exit 1; }
for f in "$setup" "$server"; do [ -s "$f" ] || die "$f is not built (make windows-build windows-server-build)"; done
wine_run=(bash cmake/wine-run.sh "$PWD/build/windows/wine")

# A fresh payload folder: nothing of an earlier run rides along.
files="$out/files"
rm -rf "$files"
mkdir -p "$files/data"
JOBS="$jobs" bash scripts/agents.sh "$files/data"
x86_64-w64-mingw32-strip -o "$files/quorvane-server.exe" "$server"
cp LICENSE "$files/LICENSE"
"${wine_run[@]}" "$server" reference </dev/null | tr -d '\r' >"$out/reference.json"
python3 scripts/payload-texts.py "$files" "$out/reference.json" \
  --programs build/server-windows:cmd/quorvane-server/quorvane-server.exe \
  build/agents-windows-amd64:cmd/quorvane-agent/quorvane-agent.exe \
  build/agents-windows-386:cmd/quorvane-agent/quorvane-agent.exe \
  build/agents-windows-arm64:cmd/quorvane-agent/quorvane-agent.exe \
  --setup build/windows:cmd/quorvane-setup/quorvane-setup.exe

# The payload carries the installer's own version (scripts/agents.sh has
# configured the release tree, whose quorvane-setup-build appends it).
version="$("${wine_run[@]}" "$setup" -version </dev/null | tr -d '\r' | awk '{print $2}')"
[ -n "$version" ] || die "$setup printed no version"
# Each agent's version file holds the payload's version: a tree that
# changed while the agents were built would ship mismatched programs.
for v in "$files"/data/agent-bin/*/*.version; do
  [ "$(cat "$v")" = "$version" ] || die "${v#"$files/"} holds $(cat "$v"), the installer $version: the tree changed during the build, run it again"
done
cmake --build build/release -j "$jobs" --target quorvane-setup-build >/dev/null
build/release/cmd/quorvane-setup-build/quorvane-setup-build -installer "$setup" -version "$version" \
  -files "$files" -out "$out/quorvane-setup.exe"
echo "$(cd "$out" && pwd)/quorvane-setup.exe"
