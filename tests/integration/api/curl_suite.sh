#!/bin/bash
# The management API of the real server through curl: the token check, the
# JSON 404, every certificate and project route with its statuses and
# texts, and the raw bodies (key order, omissions, [] against null, the
# final line end). Usage: curl_suite.sh SERVER_PROGRAM SEED_PROGRAM
set -euo pipefail
source "$(dirname "$0")/lib.sh"

TOKEN="suite-token-0123456789"
# Every certificate made here names a directory on loopback that nobody
# serves, so the renewals the scheduler starts never leave the machine.
CA="https://127.0.0.1:9/directory"
CERT_KEYS='["id","common_name","sans","status","key_type","challenge","ca_dir_url","account_email","renew_before_days","source","created_at","updated_at"]'
UNAUTHORIZED='{"error":"invalid or missing bearer token"}'

# --- No token configured: every route is switched off.
start_server "$work/off" ""
token=anything
for route in "GET /api/v1/certificates" "POST /api/v1/projects" "DELETE /api/v1/certificates/x"; do
  req ${route% *} "${route#* }"
  check "$route without a configured token" "$status $body" \
    '503 {"error":"management API is disabled: no api_token configured"}
'
done
stop_server

# --- The server under test, over a database seeded through the store.
mkdir -p "$work/on"
eval "$("$seed_bin" "$work/on/quorvane.db")"
start_server "$work/on" "$TOKEN"

# Token refusals, in the string shape on both kinds of route.
for route in "/api/v1/certificates" "/api/v1/projects"; do
  token=""
  req GET "$route"
  check "no header on $route" "$status $body" "401 $UNAUTHORIZED
"
  check "WWW-Authenticate on $route" "$(header WWW-Authenticate)" "Bearer"
  check "Content-Type of a refusal" "$(header Content-Type)" "application/json"
  for spelling in "bearer $TOKEN" "Bearer  $TOKEN" "Bearer " "Bearer" "Bearer ${TOKEN}x" "Bearer ${TOKEN%?}" \
    "Basic $TOKEN" "$TOKEN"; do
    req GET "$route" -H "Authorization: $spelling"
    check "Authorization [$spelling] on $route" "$status $body" "401 $UNAUTHORIZED
"
  done
done

# The JSON 404 of /api/ answers before any token check.
token=""
for route in "PATCH /api/v1/certificates" "GET /api/v1/nothing" "PUT /api/v1/certificates" "GET /api/v2/x"; do
  req ${route% *} "${route#* }"
  check "$route" "$status $body" "404 {\"error\":{\"code\":\"not_found\",\"message\":\"no such API endpoint: $route\"}}
"
done
token=$TOKEN

# --- Create.
req POST /api/v1/certificates -H 'Content-Type: application/json' \
  -d "{\"common_name\":\"api.example.test\",\"challenge\":\"HTTP\",\"account_email\":\"ops@example.test\",\"ca\":\"$CA\",\"eab_kid\":\"kid\",\"eab_hmac\":\"c2VjcmV0\",\"http_iface\":\"127.0.0.1\",\"http_port\":\"1\"}"
check "create status" "$status" 201
check "create Content-Type" "$(header Content-Type)" "application/json"
check "create ends with a line end" "${body: -2}" "}
"
check "create key order" "$(json keys_unsorted)" "$CERT_KEYS"
check "create values" "$(json '[.sans, .status, .source, .renew_before_days, .challenge, .ca_dir_url, has("not_after")]')" \
  "[[],\"pending\",\"acme\",30,\"http-01\",\"$CA\",false]"
check "create time has the clock's fraction" "$(json '.created_at | test("^[0-9-]+T[0-9:]+\\.[0-9]*[1-9]Z$")')" true
cert=$(jraw .id)

req GET "/api/v1/certificates/$cert"
check "read status" "$status" 200
check "read has sans null" "$(json .sans)" null
check "read time to the second" "$(json '.created_at | test("^[0-9-]+T[0-9:]+Z$")')" true
check "read never carries EAB data or listeners" "$(json '[keys[] | select(test("eab|iface|port|retry|msg"))]')" '[]'

# Refusals of create: the decoder first, then the checks in their order.
post() { req POST /api/v1/certificates -H 'Content-Type: application/json' --data-binary "$1"; }
post '{"common_name":"a.example","domain":"x"}'
check_prefix "unknown key" "$status $(json .error)" '400 "invalid JSON body: '
post '{"common_name":'
check_prefix "malformed JSON" "$status $(json .error)" '400 "invalid JSON body: '
post "$(printf '[%.0s' $(seq 100000))"
check_prefix "100,000 brackets" "$status $(json .error)" '400 "invalid JSON body: '
post '{"renew_before_days":123456789012345678901234567890}'
check_prefix "a number beyond 64 bits" "$status $(json .error)" '400 "invalid JSON body: '
printf '{"common_name":"\xff"}' >"$work/bad-utf8.json"
req POST /api/v1/certificates --data-binary "@$work/bad-utf8.json"
check_prefix "invalid UTF-8" "$status $(json .error)" '400 "invalid JSON body: '
# Exactly 1 MiB is read whole; one byte more and the value ends after the limit.
{ printf '{"common_name":"a.example"'; head -c $((1048576 - 27)) /dev/zero | tr '\0' ' '; printf '}'; } >"$work/1mib.json"
check "the 1 MiB body's size" "$(stat -c %s "$work/1mib.json")" 1048576
req POST /api/v1/certificates --data-binary "@$work/1mib.json"
check "a body of exactly 1 MiB" "$status $body" '400 {"error":"account_email is required"}
'
{ printf '{"common_name":"a.example"'; head -c $((1048576 - 26)) /dev/zero | tr '\0' ' '; printf '}'; } >"$work/1mib1.json"
req POST /api/v1/certificates --data-binary "@$work/1mib1.json"
check_prefix "a body of 1 MiB and one byte" "$status $(json .error)" '400 "invalid JSON body: '

# A repeated member, a lead that renews after the expiry or beyond any life, a comma inside a name.
post "{\"common_name\":\"first.example.test\",\"common_name\":\"second.example.test\",\"account_email\":\"ops@example.test\",\"challenge\":\"http\",\"ca\":\"$CA\"}"
check "a member given twice" "$status $body" '400 {"error":"invalid JSON body: json: member \"common_name\" given twice"}
'
for lead in -5 3651; do
  post "{\"common_name\":\"a.example.test\",\"renew_before_days\":$lead,\"account_email\":\"ops@example.test\",\"challenge\":\"http\",\"ca\":\"$CA\"}"
  check "renewal lead $lead" "$status $body" '400 {"error":"renew_before_days must be between 0 and 3650 days"}
'
done
post "{\"common_name\":\"a.example.test\",\"sans\":[\"b.example.test,WWW.example.test,b.example.test\"],\"account_email\":\"ops@example.test\",\"challenge\":\"http\",\"ca\":\"$CA\"}"
check "a comma inside a name" "$status $body" '400 {"error":"the name b.example.test,WWW.example.test,b.example.test contains a comma: give each name on its own"}
'

post "{\"common_name\":\"  \",\"account_email\":\"ops@example.test\",\"challenge\":\"http\",\"ca\":\"$CA\"}"
check "no common name" "$status $body" '400 {"error":"common_name is required"}
'
post "{\"common_name\":\"a.example\",\"account_email\":\"ops@example.test\",\"key_type\":\"rsa1024\",\"challenge\":\"http\",\"ca\":\"$CA\"}"
check "wrong key type" "$status $body" '400 {"error":"unknown key_type rsa1024: use ec256, ec384, rsa2048 or rsa4096"}
'
post "{\"common_name\":\"a.example\",\"account_email\":\"ops@example.test\",\"challenge\":\"http\",\"http_webroot\":\"/srv\\u0000x\",\"ca\":\"$CA\"}"
check "NUL in the web root" "$status" 400
post "{\"common_name\":\"a.example\",\"account_email\":\"ops@example.test\",\"challenge\":\"http\",\"project_id\":\"gone\",\"ca\":\"$CA\"}"
check "a project that is gone" "$status $body" '400 {"error":"the chosen project does not exist any more"}
'

# --- List, read, delete, renew.
req GET /api/v1/certificates
check "list status" "$status" 200
check "list ends with a line end" "${body: -2}" "]
"
check "list holds the seeds and the new one" "$(json 'map(.common_name) | sort')" \
  '["Local Root","api.example.test","bad��name.example","imported.example","leaf.example"]'
check "a stored name of invalid UTF-8 is replaced, not a 500" \
  "$(json '[.[] | select(.id == "'"$BAD_UTF8"'") | .common_name]')" '["bad��name.example"]'
check "list keys of a seeded CA" "$(json '.[] | select(.id == "'"$LOCAL_CA"'") | keys_unsorted')" \
  '["id","common_name","sans","status","key_type","challenge","ca_dir_url","account_email","renew_before_days","source","is_ca","not_after","created_at","updated_at"]'

for id in "nope" "a%2Fb" "$(head -c 10240 /dev/zero | tr '\0' a)" "x%00y"; do
  req GET "/api/v1/certificates/$id"
  check "read unknown ID ${id:0:12}" "$status $body" '404 {"error":"certificate not found"}
'
done
req GET "/api/v1/certificates/a/b"
check "an ID with a slash is another path" "$(json .error.code)" '"not_found"'
# The router cleans the path first; where it leads answers the JSON 404.
req GET "/api/v1/certificates/.."
check "an ID of dots is cleaned away" "$status $(header Location)" "301 /api/v1"
req GET "/api/v1/certificates/.." -L
check "the cleaned path" "$status $(json .error.code)" '404 "not_found"'

req POST "/api/v1/certificates/$IMPORTED/renew"
check "renew imported" "$status $body" '409 {"error":"this certificate is not renewed by Quorvane (imported, or a CA of the local CA)"}
'
req POST "/api/v1/certificates/$LOCAL_CA/renew"
check "renew a CA of the local CA" "$status" 409
req POST "/api/v1/certificates/$LOCAL_LEAF/renew" -d 'ignored'
check "renew a leaf of the local CA" "$status $(json '[.status, has("not_after")]')" '202 ["pending",false]'
req POST /api/v1/certificates/nope/renew
check "renew unknown" "$status $body" '404 {"error":"certificate not found"}
'

# --- Projects.
perr() { json '[.error.code, .error.message]'; }
req GET /api/v1/projects
check "no projects" "$status $body" '200 []
'
preq() { req "$1" "$2" -H 'Content-Type: application/json' --data-binary "$3"; }
preq POST /api/v1/projects '{"name":" Web ","ca":" ZeroSSL ","account_email":"ops@example.test"}'
check "project create" "$status $(json keys_unsorted) $(json '[.name, .ca, .certificates]')" \
  '201 ["id","name","ca","account_email","certificates","created_at"] ["Web","zerossl",0]'
project=$(jraw .id)
check "project create time has the clock's fraction" "$(json '.created_at | test("^[0-9-]+T[0-9:]+\\.[0-9]*[1-9]Z$")')" true
preq POST /api/v1/projects '{"name":"web","colour":"red"}'
check_prefix "project unknown key" "$status $(perr)" '400 ["invalid_json","invalid JSON body: '
preq POST /api/v1/projects '{"name":"  "}'
check "project name of blanks" "$status $(perr)" '400 ["invalid_request","name is required"]'
preq POST /api/v1/projects '{"name":"a","ca":"letsencrypt"}'
check "project unknown CA" "$status $(perr)" \
  '400 ["invalid_request","ca must be one of staging, production, zerossl, google"]'
preq POST /api/v1/projects '{"name":"a","account_email":"ops"}'
check "project e-mail" "$(perr)" '["invalid_request","account_email is not an e-mail address"]'
preq POST /api/v1/projects '{"name":"a","dns_credential_id":"c"}'
check "credential without provider" "$(perr)" '["invalid_request","dns_credential_id needs dns_provider"]'
preq POST /api/v1/projects '{"name":"a","dns_provider":"hetzner","dns_credential_id":"c1"}'
check "unknown credential" "$(perr)" '["invalid_request","DNS credential \"c1\" does not exist"]'

req GET "/api/v1/projects/$project"
check "project read" "$status $(json '[.name, .certificates]')" '200 ["Web",0]'
check "project read to the second" "$(json '.created_at | test("^[0-9-]+T[0-9:]+Z$")')" true
req GET /api/v1/projects/nope
check "project read unknown" "$status $body" '404 {"error":{"code":"not_found","message":"project not found"}}
'
preq PUT /api/v1/projects/nope '{"name":""}'
check "update check before 404" "$status $(perr)" '400 ["invalid_request","name is required"]'
preq PUT /api/v1/projects/nope '{"name":"x"}'
check "update unknown" "$status $(perr)" '404 ["not_found","project not found"]'

# A certificate joins the project; counts and the filter follow.
preq PUT "/api/v1/certificates/$cert/project" "{\"project_id\":\"$project\",\"dns_from_project\":false}"
check "assign" "$status $(json .project_id)" "200 \"$project\""
preq PUT "/api/v1/certificates/$cert/project" "{\"project_id\":\"$project\",\"dns_from_project\":true}"
check "follow for http-01" "$status $(perr)" '400 ["invalid_request","dns_from_project applies to dns-01 certificates only"]'
preq PUT "/api/v1/certificates/$cert/project" '{"project_id":"","dns_from_project":true}'
check "follow without project" "$(perr)" '["invalid_request","dns_from_project needs project_id"]'
preq PUT "/api/v1/certificates/$cert/project" '{"project_id":"nope"}'
check "assign unknown project" "$(perr)" '["invalid_request","project \"nope\" does not exist"]'
preq PUT /api/v1/certificates/nope/project '{"project_id":""}'
check "assign unknown certificate" "$status $(perr)" '404 ["not_found","certificate not found"]'
preq PUT "/api/v1/certificates/$cert/project" '{"project":""}'
check_prefix "assign unknown key" "$status $(perr)" '400 ["invalid_json","invalid JSON body: '

req GET "/api/v1/projects/$project"
check "project counts its certificate" "$(json .certificates)" 1
req GET /api/v1/projects
check "list counts" "$(json 'map(.certificates)')" '[1]'
req GET "/api/v1/certificates?project=$project"
check "filter by project" "$(json 'map(.id)')" "[\"$cert\"]"
req GET "/api/v1/certificates?project="
check "empty filter: those without a project" "$(json 'map(.id) | index("'"$cert"'")') $(json length)" "null 4"
req GET "/api/v1/certificates"
check "no filter: all" "$(json length)" 5
preq POST /api/v1/projects '{"name":"empty"}'
empty=$(jraw .id)
req GET "/api/v1/certificates?project=$empty"
check "an empty project's list" "$status $body" '200 []
'

# A full replacement: keys left out are cleared.
preq PUT "/api/v1/projects/$project" '{"name":"Web 2"}'
check "replace" "$status $(json keys_unsorted) $(json '[.name, .certificates]')" \
  '200 ["id","name","certificates","created_at"] ["Web 2",1]'

req DELETE "/api/v1/projects/$project"
check "project delete" "$status $body" "204 "
req DELETE "/api/v1/projects/$project"
check "project delete again" "$status $(perr)" '404 ["not_found","project not found"]'
req GET "/api/v1/certificates/$cert"
check "a released certificate has no project" "$(json 'has("project_id")')" false

# --- Delete.
req DELETE "/api/v1/certificates/$cert"
check "delete" "$status $body" "204 "
req DELETE "/api/v1/certificates/$cert"
check "delete again" "$status $body" '404 {"error":"certificate not found"}
'

stop_server
finish
