# Sourced by the API suites after `set -euo pipefail`, with the server
# program and the seed tool as $1 and $2. Everything runs in one temporary
# folder on free loopback ports; every process started here is stopped by
# its pid on exit.

server_bin=$(realpath "$1")
seed_bin=$(realpath "$2")
for tool in curl jq openssl ss; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 77; }
done

# Without a network of its own the suite could still reach no one else: every
# URL is 127.0.0.1. Where it can, it runs in a namespace with loopback only,
# so a stray connection cannot leave the machine.
if [ -z "${QV_API_SUITE_NETNS:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null &&
  unshare -n true 2>/dev/null; then
  export QV_API_SUITE_NETNS=1
  exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
# check NAME GOT WANT: reports a difference and counts it as a failure.
check() {
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  got:  %q\n  want: %q\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}
# check_prefix NAME GOT PREFIX
check_prefix() {
  case $2 in
    "$3"*) ;;
    *) check "$1" "$2" "$3…" ;;
  esac
}
finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$0: $failures check(s) failed" >&2
    exit 1
  fi
  echo "$0: all checks passed"
}

# free_port: see scripts/ports.sh.
. "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/ports.sh"

# wait_listen PORT PID: until PID listens on the TCP port (20 s at most).
wait_listen() {
  local i
  for ((i = 0; i < 400; i++)); do
    ss -Htlnp "sport = :$1" | grep -q "pid=$2," && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# The web interface's certificate, for HTTPS on the main listener.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/web-key.pem" -out "$work/web-cert.pem" 2>/dev/null

# start_server DIR TOKEN [ENV...]: a server in DIR with that API token (none
# when empty) on a fresh port, its HTTP-01 listener on $CHALLENGE_PORT (else
# a free one); sets base and server_pid. Seeds, when wanted, must be in
# DIR/quorvane.db before.
start_server() {
  local dir=$1 token=$2
  shift 2
  local port
  port=$(free_port)
  mkdir -p "$dir"
  {
    echo "server:"
    echo "  http_addr: \"127.0.0.1:$port\""
    echo "  tls_cert: \"$work/web-cert.pem\""
    echo "  tls_key: \"$work/web-key.pem\""
    echo "  master_key: \"api-suite-master-key\""
    echo "  renew_interval: \"24h\""
    echo "  challenge_http_iface: \"127.0.0.1\""
    echo "  challenge_http_port: \"${CHALLENGE_PORT:-$(free_port)}\""
    [ -n "$token" ] && echo "  api_token: \"$token\""
    echo "auth:"
    echo "  local_admin_password_hash: \"\$argon2id\$v=19\$m=65536,t=2,p=4\$c2FsdHNhbHRzYWx0c2FsdA\$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g\""
    echo "agent:"
    echo "  listen_addr: \"127.0.0.1:$(free_port)\""
  } >"$dir/config.yaml"
  (cd "$dir" && exec env -u QUORVANE_API_TOKEN "$@" "$server_bin" -config config.yaml >server.out 2>&1 </dev/null) &
  server_pid=$!
  pids+=("$server_pid")
  base="https://127.0.0.1:$port"
  if ! wait_listen "$port" "$server_pid"; then
    echo "$0: the server did not start:" >&2
    cat "$dir/server.out" >&2
    exit 1
  fi
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

# req METHOD PATH [CURL ARGS...]: one request with the token in $token
# (none when empty); sets status, body (exactly as sent) and headers.
req() {
  local method=$1 path=$2
  shift 2
  local auth=()
  [ -n "${token:-}" ] && auth=(-H "Authorization: Bearer $token")
  status=$(curl -sS --noproxy '*' --path-as-is --cacert "$work/web-cert.pem" -X "$method" -o "$work/body" \
    -D "$work/headers" -w '%{http_code}' "${auth[@]}" "$@" "$base$path")
  body=$(cat "$work/body"; echo x)
  body=${body%x}
  headers=$(tr -d '\r' <"$work/headers")
}

# header NAME: the value of a header of the last answer.
header() { printf '%s\n' "$headers" | awk -v n="$(echo "$1" | tr 'A-Z' 'a-z')" -F': ' 'tolower($1) == n { print $2; exit }'; }

# json FILTER: jq over the last body, compact; jraw FILTER: a raw string.
json() { printf '%s' "$body" | jq -c "$1"; }
jraw() { printf '%s' "$body" | jq -r "$1"; }
