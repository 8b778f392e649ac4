#!/bin/bash
# The agent at rest beside curl. Builds the bench preset, then on loopback
# starts the server (agent port, enrolment token) and an agent enrolled on
# the agent port with poll_interval 2s, and for MINUTES minutes runs beside
# it a bash loop that sends the same heartbeat and task fetch once per tick
# with the same client certificate (one curl process per tick, one
# connection). Then one poll cycle on a kept connection, CYCLES times,
# against one `curl --next` doing both.
# Prints "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines, and the
# machine's load.
#
# Environment: BUILD_DIR (default build/bench), SOURCE_DIR, MINUTES
# (default 10), CYCLES (default 200). The smoke run (QV_BENCH_SMALL=1)
# samples after a few ticks instead of at minutes 1 and MINUTES.
set -euo pipefail
source "$(dirname "$0")/../common.sh"
MINUTES=${MINUTES:-10}
[ "$MINUTES" -ge 2 ] || { echo "run.sh: MINUTES must be 2 or more" >&2; exit 1; }
CYCLES=${CYCLES:-$(bench_size 200 3)}
TICK=2
# The two samples of the agent, in seconds from the start of the loop.
first_sample=$(bench_size 60 4)
last_sample=$(bench_size $(( MINUTES * 60 )) 10)

bench_require curl sqlite3 /usr/bin/time
bench_build quorvane-server quorvane-agent quorvane_agent_bench_tick
server_bin="$repo/$BUILD_DIR/cmd/quorvane-server/quorvane-server"
agent_bin="$repo/$BUILD_DIR/cmd/quorvane-agent/quorvane-agent"
tick_bin="$repo/$BUILD_DIR/bench/agent/quorvane_agent_bench_tick"

bench_workdir
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"

mkdir -p "$work/agent"
bench_agent_server "$work/server"

url="https://127.0.0.1:$agent_port"
cat > "$work/agent/agent.yaml" <<CONF
logging:
  level: "warn"
agent:
  server_url: "$url"
  enroll_token: "bench-enrol-token"
  server_ca_fingerprint: "$fingerprint"
  poll_interval: "${TICK}s"
CONF
(cd "$work/agent" && exec "$agent_bin" -config agent.yaml > agent.out 2>&1) &
agent_pid=$!
pids+=("$agent_pid")
data="$work/agent/agent-data"
# The agent writes its ID and its secret one after the other: wait for both.
for _ in $(seq 600); do [ -s "$data/agent-secret" ] && [ -s "$data/agent-id" ] && break; sleep 0.1; done
[ -s "$data/agent-secret" ] && [ -s "$data/agent-id" ] || { echo "run.sh: the agent did not enrol:" >&2; cat "$work/agent/agent.out" >&2; exit 1; }
id=$(cat "$data/agent-id")

# curl's request: the same bodies and the same certificate; the secret goes
# in a header file, never on the command line.
printf 'Authorization: Bearer %s\n' "$(cat "$data/agent-secret")" > "$work/auth.h"
chmod 600 "$work/auth.h"
body=$(printf '{"hostname":"%s","capabilities":["file","http01-webroot","scan","remove"],"version":"bench","platform":"linux-amd64","addresses":[],"os":"bench"}' "$(hostname)")
printf '%s' "$body" > "$work/body.json"
# The agent port's certificate names "localhost", not the loopback address.
curl_url="https://localhost:$agent_port"
curl_cycle() {
  curl -sf --noproxy '*' --resolve "localhost:$agent_port:127.0.0.1" --cacert "$data/agent-ca.pem" --cert "$data/agent-cert.pem" --key "$data/agent-key.pem" \
    -H @"$work/auth.h" -H 'Content-Type: application/json' --data-binary @"$work/body.json" -o /dev/null \
    "$curl_url/api/v1/agents/$id/heartbeat" \
    --next --noproxy '*' --resolve "localhost:$agent_port:127.0.0.1" --cacert "$data/agent-ca.pem" --cert "$data/agent-cert.pem" --key "$data/agent-key.pem" \
    -H @"$work/auth.h" -o /dev/null "$curl_url/api/v1/agents/$id/tasks"
}
curl_cycle || { echo "run.sh: curl's cycle fails" >&2; exit 1; }

# CPU (user + system, clock ticks) and resident size (KB) of the agent.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

# The curl loop, one cycle per tick, for the whole run; its children's CPU
# comes from `times`.
(
  end=$(( EPOCHSECONDS + last_sample ))
  n=0
  while [ "$EPOCHSECONDS" -lt "$end" ]; do curl_cycle; n=$((n + 1)); sleep "$TICK"; done
  echo "$n" > "$work/curl.count"
  times > "$work/curl.times"
) &
loop_pid=$!

sleep "$first_sample"
cpu1=$(cpu_ticks "$agent_pid"); rss1=$(rss_kb "$agent_pid")
sleep $(( last_sample - first_sample ))
cpu10=$(cpu_ticks "$agent_pid"); rss10=$(rss_kb "$agent_pid")
wait "$loop_pid"
ticks=$(( (last_sample - first_sample) / TICK ))
# The second line of `times`: the children's user and system time ("0m1.234s 0m0.567s").
curl_cpu_ms=$(sed -n 2p "$work/curl.times" | awk '{
  split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.3f", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000 }')
curl_n=$(cat "$work/curl.count")
curl_peak_kb=$( { /usr/bin/time -f '%M' bash -c "$(declare -f curl_cycle); work='$work' data='$data' curl_url='$curl_url' agent_port='$agent_port' id='$id' curl_cycle" ; } 2>&1 >/dev/null | tail -1)

agent_tick_ms=$(awk -v c="$(( cpu10 - cpu1 ))" -v hz="$hz" -v t="$ticks" 'BEGIN { printf "%.3f", c * 1000 / hz / t }')
curl_tick_ms=$(awk -v c="$curl_cpu_ms" -v n="$curl_n" 'BEGIN { printf "%.3f", c / n }')
echo "figure agent_idle_cpu_per_tick: $agent_tick_ms ms"
echo "figure curl_loop_cpu_per_tick: $curl_tick_ms ms"
echo "figure agent_rss: $(awk -v k="$rss10" 'BEGIN { printf "%.1f", k / 1024 }') MB"
echo "figure agent_rss_growth: $(( rss10 - rss1 )) KB"
echo "figure curl_peak_rss: $(awk -v k="$curl_peak_kb" 'BEGIN { printf "%.1f", k / 1024 }') MB"
echo "ratio agent_cpu_vs_curl_loop: $(awk -v a="$agent_tick_ms" -v c="$curl_tick_ms" 'BEGIN { printf "%.3f", a / c }')"
echo "ratio agent_rss_vs_curl: $(awk -v a="$rss10" -v c="$curl_peak_kb" 'BEGIN { printf "%.3f", a / c }')"

# One poll cycle on a kept connection, against one curl --next doing both.
# From the agent's folder, where its data folder is.
tick_out=$(cd "$work/agent" && "$tick_bin" agent.yaml "$CYCLES")
wall_ms=$(awk '$1 == "wall_median_ms" {print $2}' <<< "$tick_out")
cycle_cpu_ms=$(awk '$1 == "cpu_per_cycle_ms" {print $2}' <<< "$tick_out")
# `times` runs in this shell (no subshell), so it counts this shell's children.
times > "$work/t0"
for _ in $(seq "$CYCLES"); do curl_cycle; done
times > "$work/t1"
curl_start=$(sed -n 2p "$work/t0")
curl_one_ms=$(sed -n 2p "$work/t1" | awk -v before="$curl_start" -v n="$CYCLES" '
  function ms(x,  a) { split(x, a, /[ms]/); return (a[1] * 60 + a[2]) * 1000 }
  BEGIN { split(before, b, " ") } { printf "%.3f", (ms($1) + ms($2) - ms(b[1]) - ms(b[2])) / n }')
echo "figure agent_tick_wall: $wall_ms ms"
echo "figure agent_tick_cpu: $cycle_cpu_ms ms"
echo "figure curl_next_cpu: $curl_one_ms ms"
echo "ratio agent_tick_cpu_vs_curl: $(awk -v a="$cycle_cpu_ms" -v c="$curl_one_ms" 'BEGIN { printf "%.3f", a / c }')"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
