#!/bin/bash
# The management API's benchmark. Builds the bench preset, fills a database
# of CERTS certificates with TASKS deployment tasks over PROJECTS projects,
# starts the server on loopback (plain HTTP, like the nginx beside it) and
# measures with curl, best of ROUNDS requests each:
#   - the time and bytes of GET /api/v1/certificates (all, and ?project= of
#     one project), and of GET /api/v1/projects;
#   - the server's resident growth while it answers the full list (the peak
#     since the counter was reset, less the resident size before);
#   - nginx serving the same bytes of the full list as a static file, in the
#     same run; the ratio is ours divided by nginx's time, so lower is better
#     for us.
# Prints "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines.
#
# Environment: BUILD_DIR (default build/bench), SOURCE_DIR (default the
# repository), CERTS (10000), TASKS (30000), PROJECTS (200), ROUNDS (20).
set -euo pipefail
source "$(dirname "$0")/../common.sh"
CERTS=${CERTS:-$(bench_size 10000 100)}
TASKS=${TASKS:-$(bench_size 30000 300)}
PROJECTS=${PROJECTS:-$(bench_size 200 5)}
ROUNDS=${ROUNDS:-$(bench_size 20 2)}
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

(cd "$work/server" && exec env -u QUORVANE_API_TOKEN "$server_bin" -config config.yaml > server.out 2>&1) &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 20000); do
  curl -sf --noproxy '*' -o /dev/null "http://127.0.0.1:$main_port/health" && break
  kill -0 "$server_pid" 2>/dev/null || { echo "run.sh: the server ended:" >&2; cat "$work/server/server.out" >&2; exit 1; }
done

# best URL [HEADER]: the shortest of ROUNDS request times in ms, and the body
# size of the last; the body is kept in $work/last.
best() {
  local url=$1 t min="" size=0 i
  shift
  for i in $(seq "$ROUNDS"); do
    read -r t size < <(curl -sS --noproxy '*' -o "$work/last" -w '%{time_total} %{size_download}\n' "$@" "$url")
    t=$(awk -v t="$t" 'BEGIN { printf "%.3f", t * 1000 }')
    if [ -z "$min" ] || awk -v a="$t" -v b="$min" 'BEGIN { exit !(a < b) }'; then min=$t; fi
  done
  echo "$min $size"
}
auth=(-H "Authorization: Bearer $TOKEN")

# Resident growth of one full list, measured first, before the rounds below
# leave their buffers in the allocator.
rss_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$server_pid/status"; }
curl -sS --noproxy '*' -o /dev/null "${auth[@]}" "http://127.0.0.1:$main_port/api/v1/projects"
before=$(rss_kb VmRSS)
echo 5 > "/proc/$server_pid/clear_refs"
curl -sS --noproxy '*' -o "$work/list.json" "${auth[@]}" "http://127.0.0.1:$main_port/api/v1/certificates"
peak=$(rss_kb VmHWM)
list_bytes=$(stat -c %s "$work/list.json")
growth_kb=$(( peak > before ? peak - before : 0 ))
[ "$(head -c 1 "$work/list.json")" = "[" ] || { echo "run.sh: the list is no JSON array" >&2; exit 1; }

read -r all_ms all_bytes < <(best "http://127.0.0.1:$main_port/api/v1/certificates" "${auth[@]}")
read -r proj_ms proj_bytes < <(best "http://127.0.0.1:$main_port/api/v1/certificates?project=$project" "${auth[@]}")
read -r plist_ms plist_bytes < <(best "http://127.0.0.1:$main_port/api/v1/projects" "${auth[@]}")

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
read -r nginx_ms nginx_bytes < <(best "http://127.0.0.1:$nginx_port/certificates.json")
[ "$nginx_bytes" = "$list_bytes" ] || { echo "run.sh: nginx sent $nginx_bytes bytes, not $list_bytes" >&2; exit 1; }

echo "figure api_certificate_list_time: $all_ms ms"
echo "figure api_certificate_list_bytes: $all_bytes B"
echo "figure api_certificate_list_project_time: $proj_ms ms"
echo "figure api_certificate_list_project_bytes: $proj_bytes B"
echo "figure api_project_list_time: $plist_ms ms"
echo "figure api_project_list_bytes: $plist_bytes B"
echo "figure api_certificate_list_rss_growth: $growth_kb KiB"
echo "ratio api_certificate_list_rss_growth_vs_body: $(awk -v g="$growth_kb" -v b="$list_bytes" 'BEGIN { printf "%.2f", g * 1024 / b }')"
echo "figure api_nginx_static_list_time: $nginx_ms ms"
echo "ratio api_certificate_list_time_vs_nginx: $(awk -v a="$all_ms" -v b="$nginx_ms" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
