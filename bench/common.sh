# Shared by the bench scripts: sourced after `set -euo pipefail`.
# Sets repo, BUILD_DIR and SOURCE_DIR and works from the repository.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
BUILD_DIR=${BUILD_DIR:-build/bench}
SOURCE_DIR=${SOURCE_DIR:-$repo}
# The key-exchange groups of our TLS contexts (internal/ossl/tls_groups.h),
# for the peers: nginx's ssl_ecdh_curve and the OpenSSL tools' configuration.
export BENCH_TLS_GROUPS=X25519:P-256:P-384
export OPENSSL_CONF=$repo/bench/openssl-groups.cnf

# bench_require TOOL...: stops with a clear message when one is missing.
bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
  done
}

# bench_build TARGET...: configures the bench preset and builds the targets;
# BENCH_PREBUILT=1 (the smoke run, which builds them all first) skips it.
bench_build() {
  [ "${BENCH_PREBUILT:-}" = 1 ] && return
  cmake --preset bench -S "$SOURCE_DIR" -B "$BUILD_DIR" >/dev/null
  cmake --build "$BUILD_DIR" --target "$@" >/dev/null
}

# bench_workdir: a temporary folder in $work that nginx workers (nobody) can
# enter; the processes listed in the array pids are killed on exit, also
# when the script is stopped by a signal.
bench_workdir() {
  work=$(mktemp -d)
  chmod 755 "$work"
  pids=()
  trap bench_cleanup EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
}
bench_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# port_free PORT: nothing listens there on loopback. free_port: a port no
# test or benchmark of this machine holds (scripts/ports.sh).
port_free() { ! (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }
. "$repo/scripts/ports.sh"

# nginx_private_main DIR, nginx_private_http DIR: the lines that keep
# an nginx instance's pid, logs and temporary files in DIR (which must hold
# logs/ and tmp/), for the main context and for the http block.
nginx_private_main() {
  printf 'pid %s/nginx.pid;\nerror_log %s/logs/error.log warn;\n' "$1" "$1"
}
nginx_private_http() {
  local t
  printf '    access_log off;\n'
  for t in client_body proxy fastcgi uwsgi scgi; do printf '    %s_temp_path %s/tmp/%s;\n' "$t" "$1" "${t%_body}"; done
}

# bench_server_config PORT DIR: the configuration of a server on
# 127.0.0.1:PORT over DIR/data/quorvane.db, its agent port and challenge
# listener on free ports, every outbound request sent to a dead proxy on
# loopback.
bench_server_config() {
  local port=$1 dir=$2
  cat <<CONF
server:
  http_addr: "127.0.0.1:$port"
  data_dir: "$dir/data"
  challenge_http_port: "$(free_port)"
  master_key: "bench-master-key"
database:
  dsn: "$dir/data/quorvane.db"
auth:
  local_admin_password_hash: "\$argon2id\$v=19\$m=65536,t=2,p=4\$c2FsdHNhbHRzYWx0c2FsdA\$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g"
agent:
  listen_addr: "127.0.0.1:$(free_port)"
proxy:
  url: "http://127.0.0.1:$(free_port)"
CONF
}

# bench_wait_health PID PORT LOG: waits until the server PID answers GET
# /health on 127.0.0.1:PORT; stops the script with LOG shown when the server
# ends first.
bench_wait_health() {
  local pid=$1 port=$2 log=$3
  for _ in $(seq 20000); do
    curl -sf --noproxy '*' -o /dev/null "http://127.0.0.1:$port/health" && return
    kill -0 "$pid" 2>/dev/null || { echo "run.sh: the server ended:" >&2; cat "$log" >&2; exit 1; }
  done
}

# bench_small: the smoke run (QV_BENCH_SMALL=1), which takes the smallest
# sizes. bench_size FULL SMALL: FULL, or SMALL in the smoke run.
bench_small() { [ -n "${QV_BENCH_SMALL:-}" ] && [ "$QV_BENCH_SMALL" != 0 ]; }
bench_size() { if bench_small; then echo "$2"; else echo "$1"; fi; }

# bench_agent_server DIR: the server $server_bin in DIR on loopback with its
# agent port and the enrolment token "bench-enrol-token", in the background
# (its PID in pids); sets agent_port and fingerprint (the agent CA's) once
# the agent port listens.
# bench_config DIR [SERVER_LINE] [AGENT_LINE]: a server configuration on free
# loopback ports (main_port, agent_port) in DIR/config.yaml; the optional
# lines go into the server and agent sections.
bench_config() {
  local dir=$1 server_line=${2:-} agent_line=${3:-}
  main_port=$(free_port)
  agent_port=$(free_port)
  mkdir -p "$dir"
  {
    echo "server:"
    echo "  http_addr: \"127.0.0.1:$main_port\""
    echo "  challenge_http_port: \"$(free_port)\""
    if [ -n "$server_line" ]; then echo "  $server_line"; fi
    echo "auth:"
    echo '  local_admin_password_hash: "$argon2id$v=19$m=65536,t=2,p=4$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g"'
    echo "agent:"
    echo "  listen_addr: \"127.0.0.1:$agent_port\""
    if [ -n "$agent_line" ]; then echo "  $agent_line"; fi
  } > "$dir/config.yaml"
}

bench_agent_server() {
  local dir=$1
  bench_config "$dir" "" 'enroll_token: "bench-enrol-token"'
  (cd "$dir" && exec "$server_bin" -config config.yaml -no-tui > server.out 2>&1) &
  pids+=("$!")
  for _ in $(seq 600); do grep -qs 'agent port listening' "$dir/server.out" && break; sleep 0.1; done
  fingerprint=$(grep -o 'ca_fingerprint=[^ ]*' "$dir/server.out" | head -1 | cut -d= -f2 | tr -d '"')
  [ -n "$fingerprint" ] || { echo "$0: the server did not start:" >&2; cat "$dir/server.out" >&2; exit 1; }
}
