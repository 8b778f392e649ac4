#!/bin/bash
# The server program's benchmark. Builds the bench preset, then on loopback:
#   1. the time from exec to the first answer of GET /health, in a fresh
#      working folder (empty database) and over a database of 10,000
#      certificates, 1,000 agents and 200,000 audit entries;
#   2. TLS handshakes per second on the agent port, beside nginx presenting a
#      certificate of the same agent CA with the same key type (openssl
#      s_time, new sessions only, PARALLEL clients at once); the ratio is
#      ours divided by nginx's, so higher is better for us;
#   3. the time from SIGTERM to the exit with IDLE idle connections open;
#   4. the same with the process out of descriptors (open-file limit 64,
#      more connections held than it allows, new ones arriving meanwhile):
#      it must still exit 0 and close the database, leaving no -wal or -shm.
# Prints "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines.
#
# Environment: BUILD_DIR (default build/bench), SOURCE_DIR (default the
# repository), SECONDS_TLS per s_time run (default 10), PARALLEL (default 4),
# IDLE (default 1000), CERTS, AGENTS and AUDIT (the large database).
set -euo pipefail
source "$(dirname "$0")/../common.sh"
SECONDS_TLS=${SECONDS_TLS:-$(bench_size 10 1)}
PARALLEL=${PARALLEL:-$(bench_size 4 2)}
IDLE=${IDLE:-$(bench_size 1000 20)}
CERTS=${CERTS:-$(bench_size 10000 100)}
AGENTS=${AGENTS:-$(bench_size 1000 10)}
AUDIT=${AUDIT:-$(bench_size 200000 1000)}

bench_require curl nginx openssl prlimit python3

bench_build quorvane-server quorvane_server_bench_db
server_bin="$repo/$BUILD_DIR/cmd/quorvane-server/quorvane-server"
db_bin="$repo/$BUILD_DIR/bench/server/quorvane_server_bench_db"

bench_workdir

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# write_config DIR: a configuration on free loopback ports.
write_config() { bench_config "$1" 'master_key: "bench-master-key"'; }

# start_ms DIR: starts the server in DIR; leaves the milliseconds from exec
# to the first 200 of /health in started_ms and the pid in server_pid (not
# run in a subshell, so both stay set).
start_ms() {
  local dir=$1 t0 t1
  t0=$(now_ms)
  (cd "$dir" && exec ${LIMIT:+prlimit --nofile="$LIMIT:$LIMIT"} "$server_bin" -config config.yaml > server.out 2>&1) &
  server_pid=$!
  pids+=("$server_pid")
  bench_wait_health "$server_pid" "$main_port" "$dir/server.out"
  t1=$(now_ms)
  started_ms=$(( t1 - t0 ))
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || { echo "run.sh: the server did not exit cleanly" >&2; exit 1; }
}

# 1. Start-up.
write_config "$work/empty"
start_ms "$work/empty"
empty_ms=$started_ms
stop_server

write_config "$work/large"
"$db_bin" "$work/large/quorvane.db" "$CERTS" "$AGENTS" "$AUDIT"
start_ms "$work/large"
large_ms=$started_ms

# 2. Handshakes on the agent port, and on nginx with a certificate of the same CA.
ca_dir="$work/large/data/agent-ca"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
  -keyout "$work/nginx-key.pem" -out "$work/nginx.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$work/ext.cnf"
openssl x509 -req -in "$work/nginx.csr" -CA "$ca_dir/ca-cert.pem" -CAkey "$ca_dir/ca-key.pem" -CAcreateserial \
  -days 2 -extfile "$work/ext.cnf" -out "$work/nginx-leaf.pem" 2>/dev/null
cat "$work/nginx-leaf.pem" "$ca_dir/ca-cert.pem" > "$work/nginx-chain.pem"
cp "$ca_dir/ca-cert.pem" "$work/agent-ca.pem"
chmod 644 "$work"/nginx-*.pem "$work/agent-ca.pem"
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
chmod -R 755 "$work/nginx"
nginx_port=$(free_port)
workers=$(nproc)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    ssl_ecdh_curve $BENCH_TLS_GROUPS;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    server {
        listen 127.0.0.1:$nginx_port ssl;
        ssl_certificate $work/nginx-chain.pem;
        ssl_certificate_key $work/nginx-key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_cache off;
        ssl_session_tickets off;
        ssl_client_certificate $work/agent-ca.pem;
        ssl_verify_client optional;
        location / { return 200 "ok\n"; }
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 2000); do port_free "$nginx_port" || break; done

# handshakes PORT: new-session handshakes per second of PARALLEL s_time clients.
handshakes() {
  local port=$1 i total=0 n clients=()
  for i in $(seq "$PARALLEL"); do
    openssl s_time -connect "127.0.0.1:$port" -new -time "$SECONDS_TLS" > "$work/stime.$i" 2>&1 &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  for i in $(seq "$PARALLEL"); do
    n=$(sed -n 's/^\([0-9]*\) connections in \([0-9]*\) real seconds.*/\1 \2/p' "$work/stime.$i" |
        awk '{ if ($2 > 0) printf "%.1f", $1 / $2; else print 0 }')
    total=$(awk -v a="$total" -v b="${n:-0}" 'BEGIN { printf "%.1f", a + b }')
  done
  echo "$total"
}
# Warm both: the agent port issues its certificate at the first handshake.
curl -s --noproxy '*' --cacert "$work/agent-ca.pem" -o /dev/null "https://localhost:$agent_port/health"
curl -s --noproxy '*' --cacert "$work/agent-ca.pem" -o /dev/null "https://localhost:$nginx_port/"
ours_hs=$(handshakes "$agent_port")
nginx_hs=$(handshakes "$nginx_port")

# Python for the exit timings: term_ms(pid) sends SIGTERM and returns the
# milliseconds until the server has ended: a zombie, or gone once bash has
# reaped its child on its own (between the open and the read of its stat
# too).
read -r -d '' py_term_ms <<'PY' || true
import os, time
def term_ms(pid):
    t0 = time.monotonic()
    os.kill(pid, 15)
    def ended():
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except (FileNotFoundError, ProcessLookupError):
            return True
    while not ended():
        time.sleep(0.001)
    return int((time.monotonic() - t0) * 1000)
PY

# 3. Exit after SIGTERM with idle connections open.
exit_ms=$(python3 -c "$py_term_ms"$'\n'"$(cat <<'PY'
import os, socket, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    conns.append(s)
# One request through, so the connections above are all accepted.
probe = socket.create_connection(("127.0.0.1", port))
probe.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
while probe.recv(4096):
    pass
print(term_ms(pid))
PY
)" "$main_port" "$IDLE" "$server_pid")
wait "$server_pid" || { echo "run.sh: the server did not exit cleanly after SIGTERM" >&2; cat "$work/large/server.out" >&2; exit 1; }
grep -q "quorvane-server stopped" "$work/large/server.out" || { echo "run.sh: no stop line" >&2; exit 1; }

# 4. SIGTERM while out of descriptors. UndefinedBehaviorSanitizer's type
# check reads a vtable through a pipe it opens for that (GCC 12's runtime):
# with no descriptor left it takes every object it has not seen yet for one
# with an invalid vptr and stops the program. A sanitized tree leaves this
# case out and says so; the optimised tree runs it.
starved_ms=""
if grep -q '^QV_SANITIZE:BOOL=ON' "$repo/$BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
  echo "run.sh: left out in this sanitized tree: SIGTERM while out of descriptors (make bench-smoke runs it)"
else
write_config "$work/starved"
LIMIT=64 start_ms "$work/starved"
starved_ms=$(python3 -c "$py_term_ms"$'\n'"$(cat <<'PY'
import os, socket, sys, threading, time
main, agent, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
held = [socket.create_connection(("127.0.0.1", main if i % 2 else agent)) for i in range(200)]
# Descriptors run out while this keeps connecting and asking.
stop = False
def knock():
    while not stop:
        try:
            s = socket.create_connection(("127.0.0.1", main), timeout=1)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            held.append(s)
        except OSError:
            time.sleep(0.005)
knocker = threading.Thread(target=knock)
knocker.start()
def fds():
    return len(os.listdir(f"/proc/{pid}/fd"))
deadline = time.monotonic() + 10
while fds() < 64 and time.monotonic() < deadline:
    time.sleep(0.01)
print(term_ms(pid))
stop = True
knocker.join()
for s in held:
    s.close()
PY
)" "$main_port" "$agent_port" "$server_pid")
wait "$server_pid" || { echo "run.sh: out of descriptors, the server did not exit cleanly after SIGTERM" >&2; cat "$work/starved/server.out" >&2; exit 1; }
grep -q "Too many open files" "$work/starved/server.out" || { echo "run.sh: the server never ran out of descriptors" >&2; exit 1; }
for f in "$work/starved/quorvane.db-wal" "$work/starved/quorvane.db-shm"; do
  [ ! -e "$f" ] || { echo "run.sh: out of descriptors, SIGTERM left $(basename "$f") beside the database" >&2; exit 1; }
done
python3 -c 'import sqlite3, sys; r = sqlite3.connect(sys.argv[1]).execute("PRAGMA integrity_check").fetchone()[0]; sys.exit(r != "ok")' \
  "$work/starved/quorvane.db" || { echo "run.sh: the database is damaged after SIGTERM out of descriptors" >&2; exit 1; }
fi

echo "figure server_start_empty_db: $empty_ms ms"
echo "figure server_start_large_db: $large_ms ms"
echo "figure server_agent_port_handshakes: $ours_hs 1/s"
echo "figure server_nginx_handshakes: $nginx_hs 1/s"
echo "ratio server_agent_port_handshakes_vs_nginx: $(awk -v a="$ours_hs" -v b="$nginx_hs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
echo "figure server_exit_after_sigterm_idle_${IDLE}: $exit_ms ms"
[ -z "$starved_ms" ] || echo "figure server_exit_after_sigterm_out_of_descriptors: $starved_ms ms"
