#!/bin/bash
# A certificate created through the management API against pebble (HTTP-01
# on pebble's httpPort, where the server's challenge listener answers) gets
# a name added through the web interface's edit form, signed in as an
# operator with the form's CSRF token. The form offers the custom directory
# as its choice, the save keeps it and the listener port the API set, and
# the certificate turns active again with the new name.
# Usage: edit_pebble_suite.sh SERVER_PROGRAM SEED_PROGRAM SESSION_TOOL
set -euo pipefail
session_bin=$(realpath "$3")
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/pebble_lib.sh"
start_pebble

TOKEN="edit-pebble-suite-token"
token=$TOKEN
CHALLENGE_PORT=$http01_port start_server "$work/server" "$TOKEN" "SSL_CERT_FILE=$pdir/tls-ca.pem"
db="$work/server/quorvane.db"
dir_url="https://127.0.0.1:$acme_port/dir"

# wait_issued ID NAMES: until the certificate is active with an expiry and
# these alternative names (compact JSON), or in error; 60 s at most. Sets
# state, and body to the last answer.
wait_issued() {
  state=""
  for _ in $(seq 120); do
    req GET "/api/v1/certificates/$1"
    state=$(json '[.status, has("not_after"), .sans]')
    case $state in
      "[\"active\",true,$2]" | '["error",'*) break ;;
    esac
    sleep 0.5
  done
}

req POST /api/v1/certificates -H 'Content-Type: application/json' --data-binary \
  "{\"common_name\":\"edit.example.test\",\"sans\":[\"www.edit.example.test\"],\"challenge\":\"http\",\"account_email\":\"ops@example.test\",\"ca\":\"$dir_url\",\"http_iface\":\"127.0.0.1\",\"http_port\":\"$http01_port\"}"
check "create" "$status" 201
cert=$(jraw .id)
wait_issued "$cert" '["www.edit.example.test"]'
check "first issuance" "$state" '["active",true,["www.edit.example.test"]]'
# The certificate itself, since two issuances by pebble can fall within the
# same second of the stored renewal time.
issued_pem() { sqlite3 -readonly "$db" "SELECT certificate_pem FROM certificates WHERE id = '$cert'"; }
first_pem=$(issued_pem)

# A signed-in operator, as the browser would be after the sign-in.
session=$("$session_bin" "$db" otto operator)
cookie="__Host-quorvane_session=$(printf '%s\n' "$session" | awk '$1 == "token" { print $2 }')"
csrf=$(printf '%s\n' "$session" | awk '$1 == "csrf" { print $2 }')
token=""

req GET "/certificates/$cert/edit" -H "Cookie: $cookie" -H 'Accept-Language: en'
check "edit page" "$status" 200
prefill=$(printf '%s' "$body" | python3 -c '
import re, sys, json
m = re.search(r"<script[^>]*id=\"quorvane-cert-prefill\"[^>]*>(.*?)</script>", sys.stdin.read(), re.S)
v = json.loads(m.group(1)) if m else {}
print(json.dumps([v.get("ca"), v.get("sans"), v.get("challenge")]))')
check "the form shows the custom directory" "$prefill" "[\"$dir_url\", \"www.edit.example.test\", \"http-01\"]"

req POST "/certificates/$cert/edit" -H "Cookie: $cookie" -H 'Accept-Language: en' \
  --data-urlencode "csrf_token=$csrf" --data-urlencode "common_name=edit.example.test" \
  --data-urlencode "sans=www.edit.example.test, new.edit.example.test" --data-urlencode "challenge=http-01" \
  --data-urlencode "ca=$dir_url" --data-urlencode "account_email=ops@example.test" --data-urlencode "key_type=ec256"
check "save" "$status $(header Location)" "303 /certificates/$cert"

stored=$(sqlite3 -readonly "$db" "SELECT ca_dir_url || ' ' || http_iface || ' ' || http_port FROM certificates WHERE id = '$cert'")
check "directory and listener kept" "$stored" "$dir_url 127.0.0.1 $http01_port"

token=$TOKEN
wait_issued "$cert" '["www.edit.example.test","new.edit.example.test"]'
check "issued again with the new name" "$state" '["active",true,["www.edit.example.test","new.edit.example.test"]]'
check "a new issuance" "$( [ -n "$first_pem" ] && [ "$(issued_pem)" != "$first_pem" ] && echo yes)" yes
# The stored certificate itself names the new name.
sqlite3 -readonly "$db" "SELECT certificate_pem FROM certificates WHERE id = '$cert'" >"$work/issued.pem"
check "in the certificate" "$(openssl x509 -in "$work/issued.pem" -noout -ext subjectAltName 2>/dev/null | grep -c 'DNS:new.edit.example.test')" 1
if [ "$state" != '["active",true,["www.edit.example.test","new.edit.example.test"]]' ]; then
  echo "--- last answer: $body" >&2
  tail -n 40 "$work/server/server.out" >&2
fi
audit=$(sqlite3 -readonly "$db" "SELECT actor || ' ' || action || ' ' || detail FROM audit_log WHERE action = 'certificate_update'")
check "audited" "$audit" "otto certificate_update $cert"

stop_server
finish
