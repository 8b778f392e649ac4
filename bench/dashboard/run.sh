#!/bin/bash
# The dashboard's benchmark. Builds the bench preset; measures GET / in
# process (statements, bytes, header status), then against the real
# quorvane-server on loopback over a database of 10,000 certificates,
# 20,000 deployment tasks and 1,000 agents: wrk on one and on eight
# connections (p50 and p99), the burst of BURST pages (default 50) that
# each fetch the page again after one event, and the server's peak resident
# memory. Prints "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines;
# a ratio is the figure divided by its goal, so below 1 meets it.
#
# Environment: BUILD_DIR (default build/bench), SOURCE_DIR (default the
# repository), SECONDS_WRK per wrk run (default 15), BURST (default 50).
set -euo pipefail
source "$(dirname "$0")/../common.sh"
SECONDS_WRK=${SECONDS_WRK:-$(bench_size 15 1)}
BURST=${BURST:-$(bench_size 50 3)}

bench_require curl wrk python3

bench_build quorvane-server quorvane_dashboard_bench
server_bin="$repo/$BUILD_DIR/cmd/quorvane-server/quorvane-server"
bench_bin="$repo/$BUILD_DIR/bench/dashboard/quorvane_dashboard_bench"

"$bench_bin" measure

bench_workdir
port=$(free_port)
mkdir -p "$work/data"
token=$("$bench_bin" fill "$work/data/quorvane.db" | sed -n 's/^token //p')
bench_server_config "$port" "$work" > "$work/config.yaml"
(cd "$work" && exec "$server_bin" -config config.yaml -no-tui > server.out 2>&1) &
server_pid=$!
pids+=("$server_pid")
cookie="Cookie: quorvane_session=$token; dorvik_lang=en"
for _ in $(seq 600); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H "$cookie" "http://127.0.0.1:$port/")" = 200 ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.out" >&2; exit 1; }
  sleep 0.1
done

bytes=$(curl -s -o /dev/null -w '%{size_download}' -H "$cookie" "http://127.0.0.1:$port/")
echo "figure dashboard_served_bytes: $bytes B"

# wrk's latency distribution in milliseconds: "p50 p99".
latency() {
  # wrk gives up on an answer after 2 s unless told otherwise.
  wrk -t"$1" -c"$1" -d"${SECONDS_WRK}s" --timeout 30s --latency -H "$cookie" "http://127.0.0.1:$port/" | python3 -c '
import re, sys
units = {"us": 0.001, "ms": 1.0, "s": 1000.0}
got = {}
for line in sys.stdin:
    m = re.match(r"\s+(50|99)(?:\.0+)?%\s+([\d.]+)(us|ms|s)\s*$", line)
    if m:
        got[m.group(1)] = float(m.group(2)) * units[m.group(3)]
print("%.1f %.1f" % (got["50"], got["99"]))'
}
for conns in 1 8; do
  read -r p50 p99 < <(latency "$conns")
  echo "figure dashboard_wrk_${conns}conn_p50: $p50 ms"
  echo "figure dashboard_wrk_${conns}conn_p99: $p99 ms"
  echo "ratio dashboard_wrk_${conns}conn_p50_vs_goal_300ms: $(python3 -c "print(f'{$p50 / 300:.2f}')")"
done

# One event, and every open page fetches the page again at once.
start=$(date +%s%N)
seq "$BURST" | xargs -P "$BURST" -I{} curl -s -o /dev/null -H "$cookie" "http://127.0.0.1:$port/"
burst_ms=$(( ($(date +%s%N) - start) / 1000000 ))
echo "figure dashboard_burst_${BURST}_pages: $burst_ms ms"
echo "ratio dashboard_burst_vs_goal_5s: $(python3 -c "print(f'{$burst_ms / 5000:.2f}')")"

peak_kb=$(sed -n 's/^VmHWM:\s*\([0-9]*\) kB/\1/p' "/proc/$server_pid/status")
echo "figure dashboard_server_peak_rss: $(( peak_kb / 1024 )) MiB"
