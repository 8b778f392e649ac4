#!/bin/bash
# The agent builds of every platform this machine builds: each program's
# size stripped, and its time from start to its first heartbeat recorded by
# the server, the native linux-amd64 build directly, linux-arm64, linux-arm
# and linux-386 under qemu-user, windows-amd64 and windows-386 under wine
# (one wine session for both, its start not counted). Each run is a fresh
# agent that enrols first (key, request, certificate) and then beats; the
# server is the bench build's, on loopback.
# Prints "figure agent_size_<platform>: N bytes", "figure
# agent_start_<platform>: N ms" (the median of RUNS; the platform's "-"
# written "_"), "ratio
# agent_start_arm64_vs_native: X" and the machine's load.
#
# Environment: BUILD_DIR (default build/bench), SOURCE_DIR, RUNS (default
# 5). The full run builds the cross and Windows programs first (the presets
# of make agents: optimised; BENCH_PREBUILT=1 builds nothing); the smoke run (QV_BENCH_SMALL=1, one run
# each) builds none of them and measures the ones make test built before it
# (build/agent-linux-*, the Debug builds build/windows and
# build/agent-windows-386), leaving out a platform that is not built.
set -euo pipefail
source "$(dirname "$0")/../common.sh"
RUNS=${RUNS:-$(bench_size 5 1)}

# platform, build folder below build/, program file, emulator (none: "-")
if bench_small; then
  targets=(
    "linux-arm64 agent-linux-arm64 quorvane-agent qemu-aarch64-static"
    "linux-arm agent-linux-arm quorvane-agent qemu-arm-static"
    "linux-386 agent-linux-386 quorvane-agent qemu-i386-static"
    "windows-amd64 windows quorvane-agent.exe wine"
    "windows-386 agent-windows-386 quorvane-agent.exe wine"
  )
else
  targets=(
    "linux-arm64 agent-linux-arm64 quorvane-agent qemu-aarch64-static"
    "linux-arm agent-linux-arm quorvane-agent qemu-arm-static"
    "linux-386 agent-linux-386 quorvane-agent qemu-i386-static"
    "windows-amd64 agents-windows-amd64 quorvane-agent.exe wine"
    "windows-386 agents-windows-386 quorvane-agent.exe wine"
  )
fi

# The Windows programs run inside one wine session (a prefix, a display and
# a wine server of their own): the whole benchmark is started again inside
# it when a Windows program is there to run.
if [ -z "${QV_WINEPREFIX:-}" ] && command -v wine >/dev/null; then
  if ! bench_small && [ "${BENCH_PREBUILT:-}" != 1 ]; then
    for t in "${targets[@]}"; do
      read -r platform folder _ _ <<<"$t"
      case "$platform" in
        windows-amd64) QV_WINDOWS_ARCH=x86_64 bash scripts/build-windows-deps.sh >/dev/null ;;
        windows-386) QV_WINDOWS_ARCH=i686 bash scripts/build-windows-deps.sh >/dev/null ;;
      esac
      cmake --preset "$folder" >/dev/null
      cmake --build "build/$folder" --target quorvane-agent >/dev/null
    done
  fi
  for t in "${targets[@]}"; do
    read -r platform folder file _ <<<"$t"
    if [[ $platform == windows-* ]] && [ -s "build/$folder/cmd/quorvane-agent/$file" ]; then
      exec bash scripts/wine-session.sh env BENCH_PREBUILT=1 QV_BENCH_SMALL="${QV_BENCH_SMALL:-}" RUNS="$RUNS" \
        bash "$0" "$@"
    fi
  done
fi

bench_require sqlite3 file
bench_build quorvane-server quorvane-agent
server_bin="$repo/$BUILD_DIR/cmd/quorvane-server/quorvane-server"
native_bin="$repo/$BUILD_DIR/cmd/quorvane-agent/quorvane-agent"

bench_workdir
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"

bench_agent_server "$work/server"
db="$work/server/quorvane.db"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# start_ms NAME PROGRAM [EMULATOR...]: one fresh agent started in its own
# folder; prints the milliseconds until the server has recorded its first
# heartbeat, then stops it.
start_ms() {
  local name=$1 dir pid t0 id="" seen="" i
  shift
  dir="$work/agents/$name"
  mkdir -p "$dir"
  cat > "$dir/agent.yaml" <<CONF
logging:
  level: "warn"
agent:
  server_url: "https://127.0.0.1:$agent_port"
  enroll_token: "bench-enrol-token"
  server_ca_fingerprint: "$fingerprint"
  poll_interval: "60s"
CONF
  t0=$(now_ms)
  (cd "$dir" && exec "$@" -config agent.yaml > agent.out 2>&1 < /dev/null) &
  pid=$!
  pids+=("$pid")
  for i in $(seq 3000); do
    [ -n "$id" ] || id=$(cat "$dir/agent-data/agent-id" 2>/dev/null || true)
    if [ -n "$id" ]; then
      seen=$(sqlite3 -readonly "$db" "SELECT 1 FROM agents WHERE id = '$id' AND last_seen_at IS NOT NULL" 2>/dev/null || true)
      [ "$seen" = 1 ] && break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  local t1
  t1=$(now_ms)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ "$seen" != 1 ]; then
    echo "run.sh: $name: no heartbeat:" >&2
    cat "$dir/agent.out" >&2
    return 1
  fi
  echo $(( t1 - t0 ))
}

# median_ms PLATFORM PROGRAM [EMULATOR...]: the median of RUNS starts.
median_ms() {
  local platform=$1 n times=()
  shift
  for n in $(seq "$RUNS"); do times+=("$(start_ms "$platform-$n" "$@")"); done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# size_of STRIP PROGRAM: the program's size without its symbols and
# debugging sections.
size_of() {
  "$1" -o "$work/stripped" "$2"
  stat -c %s "$work/stripped"
}

wine_run=(bash "$repo/cmake/wine-run.sh" "$repo/build/windows/wine")
native_ms=$(median_ms linux-amd64 "$native_bin")
echo "figure agent_size_linux_amd64: $(size_of strip "$native_bin") bytes"
echo "figure agent_start_linux_amd64: $native_ms ms"
arm64_ms=""
for t in "${targets[@]}"; do
  read -r platform folder file emulator <<<"$t"
  program="$repo/build/$folder/cmd/quorvane-agent/$file"
  if [ ! -s "$program" ]; then
    echo "not built: $platform ($program)"
    continue
  fi
  case "$platform" in
    linux-arm64) strip_prog=aarch64-linux-gnu-strip run=("$emulator") ;;
    linux-arm) strip_prog=arm-linux-gnueabihf-strip run=("$emulator") ;;
    linux-386) strip_prog=i686-linux-gnu-strip run=("$emulator") ;;
    windows-amd64) strip_prog=x86_64-w64-mingw32-strip run=("${wine_run[@]}") ;;
    windows-386) strip_prog=i686-w64-mingw32-strip run=("${wine_run[@]}") ;;
  esac
  if [ "$emulator" = wine ] && [ -z "${QV_WINEPREFIX:-}" ]; then
    echo "not measured: $platform (wine is not installed)"
    continue
  fi
  echo "program $platform: $(file -b "$program" | cut -d, -f1-2)"
  echo "figure agent_size_${platform//-/_}: $(size_of "$strip_prog" "$program") bytes"
  ms=$(median_ms "$platform" "${run[@]}" "$program")
  echo "figure agent_start_${platform//-/_}: $ms ms"
  [ "$platform" != linux-arm64 ] || arm64_ms=$ms
done
if [ -n "$arm64_ms" ]; then
  echo "ratio agent_start_arm64_vs_native: $(awk -v a="$arm64_ms" -v n="$native_ms" 'BEGIN { printf "%.2f", a / n }')"
fi
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
