#!/bin/bash
# The HTTP framework's benchmark. Builds the bench preset, then on loopback:
#   1. requests per second of a small handler (14 bytes), ours beside nginx
#      serving a static file of the same size, over HTTP and over HTTPS with
#      keep-alive (wrk; the servers on one half of the cores, wrk on the other);
#   2. 10,000 long polls held open at once: our resident memory and threads;
#   3. one event published to 1,000 open event streams: time until all have it;
#   4. new-session TLS handshakes per second (openssl s_time, PARALLEL
#      clients at once), ours beside nginx's, with CPU time and thread
#      switches per handshake.
# Prints "figure NAME: VALUE UNIT" lines and "ratio NAME: VALUE" (ours
# divided by nginx's, so higher is better for us), and for the keep-alive
# runs and the handshakes the server's CPU time and thread switches per
# request or handshake, ours beside nginx's (every round together; the ratio
# nginx's divided by ours).
#
# Environment: BUILD_DIR (default build/bench), SOURCE_DIR (default the
# repository), DURATION seconds per wrk run (default 10), ROUNDS (default 3,
# the best round counts), CONNECTIONS (default 64), POLLS (default 10000),
# STREAMS (default 1000), PARALLEL (default 4), IO_THREADS and WORKERS of
# our server (default one I/O thread per server core and half as many
# workers), WORKERS_ONLY=1 (the small handler on a worker instead of the I/O
# thread).
set -euo pipefail
source "$(dirname "$0")/../common.sh"
DURATION=${DURATION:-$(bench_size 10 1)}
ROUNDS=${ROUNDS:-$(bench_size 3 1)}
CONNECTIONS=${CONNECTIONS:-$(bench_size 64 8)}
POLLS=${POLLS:-$(bench_size 10000 100)}
PARALLEL=${PARALLEL:-$(bench_size 4 2)}
STREAMS=${STREAMS:-$(bench_size 1000 20)}

bench_require wrk nginx openssl curl taskset

bench_build quorvane_http_bench_server quorvane_http_bench_client
server_bin="$BUILD_DIR/bench/http/quorvane_http_bench_server"
client_bin="$BUILD_DIR/bench/http/quorvane_http_bench_client"

bench_workdir

# Servers on the first half of the cores, the load on the second half.
cores=$(nproc)
half=$(( cores / 2 > 0 ? cores / 2 : 1 ))
server_cpus="0-$((half - 1))"
client_cpus="$half-$((cores - 1))"
[ "$cores" -ge 2 ] || client_cpus=0

wait_port() {
  for _ in $(seq 100); do port_free "$1" || return 0; sleep 0.1; done
  echo "run.sh: nothing listens on port $1" >&2; exit 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 644 "$work/key.pem" "$work/cert.pem"

# nginx with a static file as long as our handler's answer.
mkdir -p "$work/nginx/logs" "$work/nginx/tmp" "$work/nginx/www"
chmod -R 755 "$work/nginx"
printf 'hello, world!\n' > "$work/nginx/www/hello"
chmod 644 "$work/nginx/www/hello"
nginx_http=$(free_port)
nginx_https=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $half;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    ssl_ecdh_curve $BENCH_TLS_GROUPS;
    keepalive_requests 100000000;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    default_type text/plain;
    server {
        listen 127.0.0.1:$nginx_http;
        location / { root $work/nginx/www; }
    }
    server {
        listen 127.0.0.1:$nginx_https ssl;
        ssl_certificate $work/cert.pem;
        ssl_certificate_key $work/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        location / { root $work/nginx/www; }
    }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$nginx_http"
wait_port "$nginx_https"

io_threads=${IO_THREADS:-$half}
workers=${WORKERS:-$(( half / 2 > 0 ? half / 2 : 1 ))}
taskset -c "$server_cpus" "$server_bin" --io-threads "$io_threads" --workers "$workers" \
  --cert "$work/cert.pem" --key "$work/key.pem" ${WORKERS_ONLY:+--workers-only} > "$work/server.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 100); do grep -q '^ready' "$work/server.out" && break; sleep 0.1; done
read -r our_http our_https < <(sed -n 's/^ready http=\([0-9]*\) https=\([0-9]*\)$/\1 \2/p' "$work/server.out")
[ -n "${our_http:-}" ] || { echo "run.sh: the bench server did not start:" >&2; cat "$work/server.out" >&2; exit 1; }

for url in "http://127.0.0.1:$our_http/hello" "http://127.0.0.1:$nginx_http/hello"; do
  [ "$(curl -s --noproxy '*' "$url")" = "hello, world!" ] || { echo "run.sh: $url does not answer" >&2; exit 1; }
done

# usage PID...: "CPU-ticks thread-switches" of the processes and their
# children (nginx's workers), every thread counted.
usage() {
  local p all=() ticks=0 switches=0
  for p in "$@"; do all+=("$p"); all+=($(pgrep -P "$p" || true)); done
  for p in "${all[@]}"; do
    ticks=$(( ticks + $(awk '{ print $14 + $15 }' "/proc/$p/stat") ))
    switches=$(( switches + $(cat /proc/"$p"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }') ))
  done
  echo "$ticks $switches"
}
# rps URL PID NAME: one wrk run; sets last_rps to its requests per second
# and adds its requests, and PID's CPU ticks and thread switches meanwhile,
# to the totals of NAME.
rps() {
  local before after out requests
  read -r -a before < <(usage "$2")
  out=$(taskset -c "$client_cpus" wrk -t "$half" -c "$CONNECTIONS" -d "${DURATION}s" "$1")
  read -r -a after < <(usage "$2")
  requests=$(echo "$out" | sed -n 's/^ *\([0-9]*\) requests in .*/\1/p')
  totals[$3-requests]=$(( ${totals[$3-requests]:-0} + requests ))
  totals[$3-ticks]=$(( ${totals[$3-ticks]:-0} + after[0] - before[0] ))
  totals[$3-switches]=$(( ${totals[$3-switches]:-0} + after[1] - before[1] ))
  last_rps=$(echo "$out" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p')
}
best() { printf '%s\n' "$@" | sort -g | tail -1; }
declare -A totals
ticks_per_second=$(getconf CLK_TCK)
nginx_pid=${pids[0]}

declare -A results
for scheme in http https; do
  ours_port=$our_http; theirs_port=$nginx_http
  [ "$scheme" = https ] && { ours_port=$our_https; theirs_port=$nginx_https; }
  ours_runs=(); theirs_runs=()
  # Warm both up, then alternate so that both see the same neighbours.
  rps "$scheme://127.0.0.1:$ours_port/hello" "$server_pid" warm
  rps "$scheme://127.0.0.1:$theirs_port/hello" "$nginx_pid" warm
  for _ in $(seq "$ROUNDS"); do
    rps "$scheme://127.0.0.1:$ours_port/hello" "$server_pid" "$scheme-ours"
    ours_runs+=("$last_rps")
    rps "$scheme://127.0.0.1:$theirs_port/hello" "$nginx_pid" "$scheme-nginx"
    theirs_runs+=("$last_rps")
  done
  results[$scheme-ours]=$(best "${ours_runs[@]}")
  results[$scheme-nginx]=$(best "${theirs_runs[@]}")
done

# handshakes PORT PID NAME: new-session handshakes per second of PARALLEL
# s_time clients (as the agents' first connections make them); adds them,
# and PID's CPU ticks and thread switches meanwhile, to the totals of NAME.
handshakes() {
  local i before after total=0 count=0 clients=()
  read -r -a before < <(usage "$2")
  for i in $(seq "$PARALLEL"); do
    taskset -c "$client_cpus" openssl s_time -connect "127.0.0.1:$1" -new -time "$DURATION" > "$work/stime.$i" 2>&1 &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  read -r -a after < <(usage "$2")
  for i in $(seq "$PARALLEL"); do
    read -r n secs < <(sed -n 's/^\([0-9]*\) connections in \([0-9]*\) real seconds.*/\1 \2/p' "$work/stime.$i")
    count=$(( count + ${n:-0} ))
    total=$(awk -v a="$total" -v n="${n:-0}" -v s="${secs:-0}" 'BEGIN { printf "%.1f", a + (s > 0 ? n / s : 0) }')
  done
  totals[$3-requests]=$(( ${totals[$3-requests]:-0} + count ))
  totals[$3-ticks]=$(( ${totals[$3-ticks]:-0} + after[0] - before[0] ))
  totals[$3-switches]=$(( ${totals[$3-switches]:-0} + after[1] - before[1] ))
  last_rps=$total
}
ours_runs=(); theirs_runs=()
for _ in $(seq "$ROUNDS"); do
  handshakes "$our_https" "$server_pid" tls-ours
  ours_runs+=("$last_rps")
  handshakes "$nginx_https" "$nginx_pid" tls-nginx
  theirs_runs+=("$last_rps")
done
results[tls-ours]=$(best "${ours_runs[@]}")
results[tls-nginx]=$(best "${theirs_runs[@]}")

stats() { curl -s --noproxy '*' "http://127.0.0.1:$our_http/stats"; }
field() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }
rest=$(stats)
rest_threads=$(echo "$rest" | field threads)
rest_rss=$(echo "$rest" | field rss_kb)
hold=$("$client_bin" hold "$our_http" "$POLLS")
held=$(echo "$hold" | sed -n 's/.*held=\([0-9]*\).*/\1/p')
held_rss=$(echo "$hold" | sed -n 's/.*rss_kb=\([0-9]*\).*/\1/p')
held_threads=$(echo "$hold" | sed -n 's/.*threads=\([0-9]*\).*/\1/p')
sleep 1
fanout=$("$client_bin" sse "$our_http" "$STREAMS")
fanout_ms=$(echo "$fanout" | sed -n 's/.*fanout_ms=\([0-9.]*\).*/\1/p')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "figure http_rps_ours: ${results[http-ours]} req/s"
echo "figure http_rps_nginx: ${results[http-nginx]} req/s"
echo "ratio http_rps_ours_per_nginx: $(ratio "${results[http-ours]}" "${results[http-nginx]}")"
echo "figure https_rps_ours: ${results[https-ours]} req/s"
echo "figure https_rps_nginx: ${results[https-nginx]} req/s"
echo "ratio https_rps_ours_per_nginx: $(ratio "${results[https-ours]}" "${results[https-nginx]}")"
per_request() {  # NAME -> "CPU-µs switches" per request (or handshake) of its rounds
  awk -v t="${totals[$1-ticks]}" -v s="${totals[$1-switches]}" -v r="${totals[$1-requests]}" -v hz="$ticks_per_second" \
    'BEGIN { if (r > 0) printf "%.2f %.4f\n", t / hz * 1e6 / r, s / r; else print "0 0" }'
}
echo "figure tls_handshakes_ours: ${results[tls-ours]} handshakes/s"
echo "figure tls_handshakes_nginx: ${results[tls-nginx]} handshakes/s"
echo "ratio tls_handshakes_ours_per_nginx: $(ratio "${results[tls-ours]}" "${results[tls-nginx]}")"
for scheme in http https tls; do
  read -r ours_cpu ours_switches < <(per_request "$scheme-ours")
  read -r theirs_cpu theirs_switches < <(per_request "$scheme-nginx")
  per=request
  [ "$scheme" = tls ] && per=handshake
  echo "figure ${scheme}_cpu_per_${per}_ours: $ours_cpu us"
  echo "figure ${scheme}_cpu_per_${per}_nginx: $theirs_cpu us"
  echo "ratio ${scheme}_cpu_per_${per}_nginx_per_ours: $(ratio "$theirs_cpu" "$ours_cpu")"
  echo "figure ${scheme}_switches_per_${per}_ours: $ours_switches switches"
  echo "figure ${scheme}_switches_per_${per}_nginx: $theirs_switches switches"
done
echo "figure threads_at_rest: $rest_threads threads"
echo "figure rss_at_rest: $(awk -v k="$rest_rss" 'BEGIN { printf "%.1f", k / 1024 }') MB"
echo "figure long_polls_held: $held connections"
echo "figure long_polls_threads: $held_threads threads"
echo "figure long_polls_rss: $(awk -v k="$held_rss" 'BEGIN { printf "%.1f", k / 1024 }') MB"
echo "figure sse_fanout_${STREAMS}_streams: $fanout_ms ms"
