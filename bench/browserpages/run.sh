#!/bin/bash
# The pages in a browser: the built quorvane-server on a database filled by
# quorvane_browserpages_seed (the found-certificates fixture: 10,000
# certificates not due, 1,000 agents with reports of 100 KB, 3,000 open
# findings; an administrator's session), and beside it nginx on loopback,
# which answers each measured path with the saved bytes of our answer and
# passes every other request to our server. Chromium (playwright-core)
# loads /agents and /certificates/found from both, alternating, and the
# figures are the medians of the load event and their ratio ours / nginx;
# then the time from an "agents" event to the settled swap of the list.
# Then the certificate list's load event on servers over 30, 300 and 1,000
# certificates (seeded alone), the last also as a ratio to its 500 ms goal,
# and for the 1,000 the time until a click sent at the load event is
# answered and the longest main-thread task after the load (goals 1 s and
# 200 ms). Last, the agent list's load event over 500 agents (seeded alone)
# against its 500 ms goal.
# Prints "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines.
#
# Environment: BUILD_DIR (default build/bench), SOURCE_DIR (default the
# repository), RUNS (loads of each page from each, default 5),
# CHROMIUM_PATH (default /usr/bin/chromium), ONLY=certificates (the
# certificate and agent lists alone: no fixture of 10,000, no nginx, no
# event), ONLY=agents (the agent list over 500 alone).
set -euo pipefail
source "$(dirname "$0")/../common.sh"
RUNS=${RUNS:-$(bench_size 5 1)}
ONLY=${ONLY:-}
case "$ONLY" in '' | certificates | agents) ;; *) echo "$0: ONLY is empty, certificates or agents, not $ONLY" >&2; exit 2 ;; esac

bench_require curl nginx node "${CHROMIUM_PATH:-/usr/bin/chromium}"

bench_build quorvane-server quorvane_browserpages_seed
server_bin="$repo/$BUILD_DIR/cmd/quorvane-server/quorvane-server"
seed_bin="$repo/$BUILD_DIR/bench/browserpages/quorvane_browserpages_seed"

bench_workdir

# seed DIR ARG...: the seeder's database in DIR/data; the session's token
# and CSRF token stay in files (DIR/secrets, DIR/cookie), so that no command
# line holds them. Prints the seeder's other lines.
seed() {
  local dir=$1
  shift
  mkdir -p "$dir/data"
  ( umask 077
    "$seed_bin" "$dir/data/quorvane.db" "$@" > "$dir/seeded"
    grep -E '^(token|csrf) ' "$dir/seeded" > "$dir/secrets"
    printf 'Cookie: quorvane_session=%s; dorvik_lang=en\n' "$(sed -n 's/^token //p' "$dir/seeded")" > "$dir/cookie" )
  grep -vE '^(token|csrf) ' "$dir/seeded" || true
  rm -f "$dir/seeded"
}

# start_server DIR PORT PATH: our server over DIR's database on PORT, waited
# for until PATH answers DIR's session; its pid in server_pid.
start_server() {
  local dir=$1 at=$2 path=$3
  bench_server_config "$at" "$dir" > "$dir/config.yaml"
  (cd "$dir" && exec "$server_bin" -config config.yaml -no-tui > server.out 2>&1) &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 600); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -H @"$dir/cookie" "http://127.0.0.1:$at$path")" = 200 ] && return
    kill -0 "$server_pid" 2>/dev/null || { cat "$dir/server.out" >&2; exit 1; }
    sleep 0.1
  done
  echo "the server over $dir did not answer $path" >&2
  exit 1
}

# compare_pages: /agents and /certificates/found from both, and the event.
compare_pages() {
  port=$(free_port)
  mkdir -p "$work/saved" "$work/nginx/logs" "$work/nginx/tmp"
  agent=$(seed "$work" | sed -n 's/^agent //p')
  start_server "$work" "$port" /agents

  # Our answers, saved for nginx to give back byte for byte.
  pages=(/agents /certificates/found)
  locations=""
  for path in "${pages[@]}"; do
    file="$work/saved/$(echo "${path#/}" | tr '/' '_').html"
    status=$(curl -s -o "$file" -w '%{http_code}' -H @"$work/cookie" "http://127.0.0.1:$port$path")
    [ "$status" = 200 ] || { echo "$path answered $status" >&2; exit 1; }
    echo "figure browserpages_$(echo "${path#/}" | tr -c 'A-Za-z0-9\n' '_')_bytes: $(stat -c %s "$file") B"
    locations+="    location = $path { default_type \"text/html; charset=utf-8\"; alias $file; }"$'\n'
  done
  chmod -R a+rX "$work/saved"

  nginx_port=$(free_port)
  cat > "$work/nginx/nginx.conf" <<CONF
$(nginx_private_main "$work/nginx")
worker_processes 1;
events { worker_connections 256; }
http {
$(nginx_private_http "$work/nginx")
    server {
        listen 127.0.0.1:$nginx_port;
$locations
        location = /events {
            proxy_pass http://127.0.0.1:$port;
            proxy_http_version 1.1;
            proxy_buffering off;
        }
        location / {
            proxy_pass http://127.0.0.1:$port;
            proxy_http_version 1.1;
        }
    }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2> "$work/nginx/logs/stderr" &
  pids+=("$!")
  for _ in $(seq 100); do port_free "$nginx_port" || break; sleep 0.1; done

  echo "figure browserpages_load_average: $(cut -d" " -f1 /proc/loadavg) (one minute)"
  node "$repo/bench/browserpages/loads.mjs" compare "http://127.0.0.1:$port" \
    "http://127.0.0.1:$nginx_port" "$work/secrets" "$agent" "$RUNS" "${pages[@]}"
}
if [ -z "$ONLY" ]; then
  compare_pages
else
  echo "figure browserpages_load_average: $(cut -d" " -f1 /proc/loadavg) (one minute)"
fi

lists=(30 300 1000)
[ "$ONLY" = agents ] && lists=()
for n in "${lists[@]}"; do
  dir="$work/list-$n"
  seed "$dir" certificates "$(bench_size "$n" 3)" > /dev/null
  list_port=$(free_port)
  start_server "$dir" "$list_port" /certificates
  goal=""
  [ "$n" = 1000 ] && goal=500
  node "$repo/bench/browserpages/loads.mjs" only "http://127.0.0.1:$list_port" "$dir/secrets" \
    "browserpages_certificates_${n}_load" "$RUNS" /certificates $goal
  if [ "$n" = 1000 ]; then
    node "$repo/bench/browserpages/loads.mjs" answer "http://127.0.0.1:$list_port" "$dir/secrets" \
      "browserpages_certificates_${n}" "$RUNS" /certificates
  fi
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
done

# The agent list over 500 agents, seeded alone, against its 500 ms goal.
dir="$work/agents-500"
seed "$dir" agents "$(bench_size 500 3)" > /dev/null
list_port=$(free_port)
start_server "$dir" "$list_port" /agents
node "$repo/bench/browserpages/loads.mjs" only "http://127.0.0.1:$list_port" "$dir/secrets" \
  browserpages_agents_500_load "$RUNS" /agents 500
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
