#!/bin/bash
# One certificate through the management API end to end: created against
# pebble (HTTP-01 on the server's challenge listener, names resolved by
# pebble-challtestsrv), issued by the server's scheduler, read until it is
# active, then deleted. The server trusts pebble's HTTPS certificate through
# OpenSSL's SSL_CERT_FILE, set for the server alone.
# Usage: pebble_suite.sh SERVER_PROGRAM SEED_PROGRAM
set -euo pipefail
source "$(dirname "$0")/lib.sh"
for tool in pebble pebble-challtestsrv; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 77; }
done

# start_peer NAME CMD...: in the background in $work/NAME, output to its log.
start_peer() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  (cd "$work/$name" && exec "$@" >"$work/$name/$name.log" 2>&1 </dev/null) &
  peer_pid=$!
  pids+=("$peer_pid")
}
peer_failed() {
  echo "$0: $1 did not start:" >&2
  cat "$work/$1/$1.log" >&2
  exit 1
}

# Every name resolves to 127.0.0.1 (no AAAA); its own challenge servers stay off.
dns_port=$(free_port)
mgmt_port=$(free_port)
start_peer challtestsrv pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 "" -dns01 "127.0.0.1:$dns_port" \
  -management "127.0.0.1:$mgmt_port" -http01 "" -https01 "" -tlsalpn01 ""
wait_listen "$mgmt_port" "$peer_pid" || peer_failed challtestsrv

acme_port=$(free_port)
pebble_mgmt=$(free_port)
http01_port=$(free_port)
tls01_port=$(free_port)
pdir="$work/pebble"
mkdir -p "$pdir"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
openssl req -x509 $ec -subj "/CN=pebble test TLS CA" -keyout "$pdir/tls-ca.key" -out "$pdir/tls-ca.pem" 2>/dev/null
openssl req -x509 $ec -subj /CN=localhost -CA "$pdir/tls-ca.pem" -CAkey "$pdir/tls-ca.key" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -addext "basicConstraints=critical,CA:FALSE" \
  -addext "extendedKeyUsage=serverAuth" -keyout "$pdir/tls-key.pem" -out "$pdir/tls-cert.pem" 2>/dev/null
cat >"$pdir/pebble-config.json" <<JSON
{
  "pebble": {
    "listenAddress": "127.0.0.1:$acme_port",
    "managementListenAddress": "127.0.0.1:$pebble_mgmt",
    "certificate": "$pdir/tls-cert.pem",
    "privateKey": "$pdir/tls-key.pem",
    "httpPort": $http01_port,
    "tlsPort": $tls01_port,
    "ocspResponderURL": "",
    "externalAccountBindingRequired": false
  }
}
JSON
start_peer pebble env PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 pebble -config "$pdir/pebble-config.json" \
  -dnsserver "127.0.0.1:$dns_port"
wait_listen "$acme_port" "$peer_pid" || peer_failed pebble

TOKEN="pebble-suite-token"
token=$TOKEN
# The server answers HTTP-01 on its shared challenge listener, where pebble looks.
CHALLENGE_PORT=$http01_port start_server "$work/server" "$TOKEN" "SSL_CERT_FILE=$pdir/tls-ca.pem"

req POST /api/v1/certificates -H 'Content-Type: application/json' --data-binary \
  "{\"common_name\":\"issued.example.test\",\"sans\":[\"www.issued.example.test\"],\"challenge\":\"http\",\"account_email\":\"ops@example.test\",\"ca\":\"https://127.0.0.1:$acme_port/dir\",\"http_iface\":\"127.0.0.1\",\"http_port\":\"$http01_port\"}"
check "create" "$status $(json .status)" '201 "pending"'
cert=$(jraw .id)

# The scheduler was woken by the create; an order takes a few seconds.
state=""
for _ in $(seq 120); do
  req GET "/api/v1/certificates/$cert"
  state=$(json '[.status, has("not_after")]')
  case $state in
    '["active",true]' | '["error",'*) break ;;
  esac
  sleep 0.5
done
check "issued" "$state" '["active",true]'
check "no error stays behind" "$(json 'has("last_error")')" false
check "names as ordered" "$(json .sans)" '["www.issued.example.test"]'
check "the renewal time is set" "$(json 'has("last_renewed_at")')" true
if [ "$state" != '["active",true]' ]; then
  echo "--- last answer: $body" >&2
  tail -n 40 "$work/server/server.out" >&2
fi

req DELETE "/api/v1/certificates/$cert"
check "delete" "$status" 204
req GET "/api/v1/certificates/$cert"
check "gone" "$status" 404

stop_server
finish
