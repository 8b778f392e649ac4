# Sourced by the pebble suites after lib.sh: start_pebble starts
# pebble-challtestsrv (every name resolves to 127.0.0.1) and pebble on free
# loopback ports, with a TLS CA of their own; sets acme_port, http01_port
# and pdir (pebble's folder, its CA in $pdir/tls-ca.pem).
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

start_pebble() {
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
}
