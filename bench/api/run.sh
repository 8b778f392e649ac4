#!/bin/bash
# The management API's benchmark. Builds the bench preset, fills a database
# of CERTS certificates with TASKS deployment tasks over PROJECTS projects,
# starts the server on loopback (plain HTTP, like the nginx beside it) and
# measures with curl, the median of ROUNDS requests each:
#   - the time and bytes of GET /api/v1/certificates (all, and ?project= of
#     one project), and of GET /api/v1/projects;
#   - the server's resident growth while it answers the full list (the peak
#     since the counter was reset, less the resident size before) to curl
#     reading as fast as it can and to curl reading at SLOW_RATE, and what
#     the server still holds after the fast answer, split into its own
#     memory and the database file's mapped pages; each on a freshly started
#     server, the median of RUNS starts;
#   - nginx serving the same bytes of the full list as a static file, in the
#     same run; the ratio is ours divided by nginx's time, so lower is better
#     for us.
# Prints "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines.
#
# Environment: BUILD_DIR (default build/bench), SOURCE_DIR (default the
# repository), CERTS (10000), TASKS (30000), PROJECTS (200), ROUNDS (20),
# RUNS (5), SLOW_RATE (20M, bytes a second). The server inherits the environment, so glibc's MALLOC_ARENA_MAX
# and the like reach it.
set -euo pipefail
source "$(dirname "$0")/../common.sh"
CERTS=${CERTS:-$(bench_size 10000 100)}
TASKS=${TASKS:-$(bench_size 30000 300)}
PROJECTS=${PROJECTS:-$(bench_size 200 5)}
ROUNDS=${ROUNDS:-$(bench_size 20 2)}
RUNS=${RUNS:-$(bench_size 5 1)}
TOKEN=bench-api-token

bench_require curl nginx

bench_build quorvane-server quorvane_api_bench_db
server_bin="$repo/$BUILD_DIR/cmd/quorvane-server/quorvane-server"
db_bin="$repo/$BUILD_DIR/bench/api/quorvane_api_bench_db"

bench_workdir
mkdir -p "$work/server"
main_port=$(free_port)
cat > "$work/server/config.yaml" <<CONF
server:
  http_addr: "127.0.0.1:$main_port"
  challenge_http_port: "$(free_port)"
  master_key: "bench-master-key"
  api_token: "$TOKEN"
  renew_interval: "24h"
auth:
  local_admin_password_hash: "\$argon2id\$v=19\$m=65536,t=2,p=4\$c2FsdHNhbHRzYWx0c2FsdA\$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g"
agent:
  listen_addr: "127.0.0.1:$(free_port)"
CONF
project=$("$db_bin" "$work/server/quorvane.db" "$CERTS" "$TASKS" "$PROJECTS")

# start_server: starts the server on the database and waits for it.
start_server() {
  (cd "$work/server" && exec env -u QUORVANE_API_TOKEN "$server_bin" -config config.yaml > server.out 2>&1) &
  server_pid=$!
  pids+=("$server_pid")
  bench_wait_health "$server_pid" "$main_port" "$work/server/server.out"
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}

# median VALUE...: the middle value (the upper one of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }

# timed URL [HEADER]: the median of ROUNDS request times in ms, and the body
# size of the last; the body is kept in $work/last.
timed() {
  local url=$1 t size=0 i times=()
  shift
  for i in $(seq "$ROUNDS"); do
    read -r t size < <(curl -sS --noproxy '*' -o "$work/last" -w '%{time_total} %{size_download}\n' "$@" "$url")
    times+=("$(awk -v t="$t" 'BEGIN { printf "%.3f", t * 1000 }')")
  done
  echo "$(median "${times[@]}") $size"
}
auth=(-H "Authorization: Bearer $TOKEN")

# The server's resident growth for one full list, on a fresh server each
# run, before any other request leaves its buffers in the allocator: the
# peak less the size before, and what is left once the answer is out, of
# the server's own memory (RssAnon) and of the database file's mapped
# pages (RssFile).
# The same for a client that reads at SLOW_RATE (curl's --limit-rate), for
# which an answer the server makes faster than it goes out waits in memory.
# The first start on a new database does one-time work (every renewal time
# worked out and kept) and is not measured.
kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$server_pid/status"; }
SLOW_RATE=${SLOW_RATE:-20M}
start_server
sleep 2
stop_server
peaks=() slow_peaks=() anons=() files=()
for run in $(seq "$RUNS"); do
  for rate in "" "$SLOW_RATE"; do
    start_server
    curl -sS --noproxy '*' -o /dev/null "${auth[@]}" "http://127.0.0.1:$main_port/api/v1/projects"
    before=$(kb VmRSS) anon_before=$(kb RssAnon) file_before=$(kb RssFile)
    echo 5 > "/proc/$server_pid/clear_refs"
    curl -sS --noproxy '*' ${rate:+--limit-rate "$rate"} -o "$work/list.json" "${auth[@]}" \
      "http://127.0.0.1:$main_port/api/v1/certificates"
    peak=$(kb VmHWM) anon_after=$(kb RssAnon) file_after=$(kb RssFile)
    if [ -n "$rate" ]; then
      slow_peaks+=($(( peak > before ? peak - before : 0 )))
    else
      peaks+=($(( peak > before ? peak - before : 0 )))
      anons+=($(( anon_after - anon_before )))
      files+=($(( file_after - file_before )))
    fi
    [ "$run" = "$RUNS" ] && [ -n "$rate" ] || stop_server
  done
done
list_bytes=$(stat -c %s "$work/list.json")
growth_kb=$(median "${peaks[@]}")
slow_growth_kb=$(median "${slow_peaks[@]}")
[ "$(head -c 1 "$work/list.json")" = "[" ] || { echo "run.sh: the list is no JSON array" >&2; exit 1; }

read -r all_ms all_bytes < <(timed "http://127.0.0.1:$main_port/api/v1/certificates" "${auth[@]}")
read -r proj_ms proj_bytes < <(timed "http://127.0.0.1:$main_port/api/v1/certificates?project=$project" "${auth[@]}")
read -r plist_ms plist_bytes < <(timed "http://127.0.0.1:$main_port/api/v1/projects" "${auth[@]}")

# nginx with the same bytes as a static file.
mkdir -p "$work/nginx/logs" "$work/nginx/tmp" "$work/nginx/html"
cp "$work/list.json" "$work/nginx/html/certificates.json"
chmod -R 755 "$work/nginx"
nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
$(nginx_private_main "$work/nginx")
events { worker_connections 256; }
http {
$(nginx_private_http "$work/nginx")
    default_type application/json;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/nginx/html;
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 2000); do port_free "$nginx_port" || break; done
read -r nginx_ms nginx_bytes < <(timed "http://127.0.0.1:$nginx_port/certificates.json")
[ "$nginx_bytes" = "$list_bytes" ] || { echo "run.sh: nginx sent $nginx_bytes bytes, not $list_bytes" >&2; exit 1; }

echo "figure api_certificate_list_time: $all_ms ms"
echo "figure api_certificate_list_bytes: $all_bytes B"
echo "figure api_certificate_list_project_time: $proj_ms ms"
echo "figure api_certificate_list_project_bytes: $proj_bytes B"
echo "figure api_project_list_time: $plist_ms ms"
echo "figure api_project_list_bytes: $plist_bytes B"
echo "figure api_certificate_list_rss_growth: $growth_kb KiB"
echo "ratio api_certificate_list_rss_growth_vs_body: $(awk -v g="$growth_kb" -v b="$list_bytes" 'BEGIN { printf "%.2f", g * 1024 / b }')"
echo "figure api_certificate_list_rss_growth_runs: ${peaks[*]} KiB"
echo "figure api_certificate_list_slow_client_rss_growth: $slow_growth_kb KiB"
echo "ratio api_certificate_list_slow_client_rss_growth_vs_body: $(awk -v g="$slow_growth_kb" -v b="$list_bytes" 'BEGIN { printf "%.2f", g * 1024 / b }')"
echo "figure api_certificate_list_slow_client_rss_growth_runs: ${slow_peaks[*]} KiB"
echo "figure api_certificate_list_retained_anon: $(median "${anons[@]}") KiB"
echo "figure api_certificate_list_retained_file: $(median "${files[@]}") KiB"
echo "figure api_nginx_static_list_time: $nginx_ms ms"
echo "ratio api_certificate_list_time_vs_nginx: $(awk -v a="$all_ms" -v b="$nginx_ms" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
