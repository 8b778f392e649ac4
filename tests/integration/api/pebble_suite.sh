#!/bin/bash
# One certificate through the management API end to end: created against
# pebble (HTTP-01 on the server's challenge listener, names resolved by
# pebble-challtestsrv), issued by the server's scheduler, read until it is
# active, then deleted. The server trusts pebble's HTTPS certificate through
# OpenSSL's SSL_CERT_FILE, set for the server alone.
# Usage: pebble_suite.sh SERVER_PROGRAM SEED_PROGRAM
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/pebble_lib.sh"
start_pebble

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
