#!/bin/bash
# Seeds for the certificate-import harness, made with the openssl tool the
# way the package's tests make their fixtures: a root, an intermediate and
# EC, RSA and Ed25519 leaves, as PEM, DER, SEC1, encrypted keys and
# PKCS#12. Each seed is a password line and files joined by "\n--8<--\n".
#   certimport_seeds.sh OUT_DIR
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
q() { openssl "$@" >/dev/null 2>&1; }
cat > ext.cnf <<'CNF'
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[leaf]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
subjectAltName=DNS:www.example.test,DNS:example.test,IP:192.0.2.1,IP:2001:db8::1
CNF
q req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-384 -keyout root.key -out root.pem \
  -subj "/O=Fixture/CN=Fixture Root" -days 3650 -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign
signed() {  # name subject ca section key-options...
  local name=$1 subj=$2 ca=$3 section=$4
  shift 4
  q req -new -nodes -keyout "$name.key" -out "$name.csr" -subj "$subj" "$@"
  q x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -days 30 -extfile ext.cnf \
    -extensions "$section" -out "$name.pem"
}
signed inter "/O=Fixture/CN=Fixture Intermediate" root ca -newkey ec -pkeyopt ec_paramgen_curve:P-256
signed leaf "/CN=www.example.test" inter leaf -newkey ec -pkeyopt ec_paramgen_curve:P-256
signed rsaleaf "/CN=rsa.example.test" inter leaf -newkey rsa:2048
signed edleaf "/CN=ed.example.test" inter leaf -newkey ed25519
q x509 -in leaf.pem -outform DER -out leaf.der
q ec -in leaf.key -out leaf.sec1.key
q ec -in leaf.key -aes256 -passout pass:keypass -out leaf.dek.key
q pkcs8 -topk8 -in leaf.key -v2 aes256 -passout pass:keypass -out leaf.p8enc.key
cat inter.pem root.pem > chain.pem
q pkcs12 -export -inkey leaf.key -in leaf.pem -certfile chain.pem -passout pass:pfxpass -out modern.pfx
q pkcs12 -export -legacy -inkey leaf.key -in leaf.pem -certfile chain.pem -passout pass:pfxpass -out legacy.pfx
q pkcs12 -export -nokeys -in chain.pem -passout pass:pfxpass -out cas.pfx

mkdir -p "$out"
seed() {  # name password files...
  local name=$1 password=$2
  shift 2
  {
    printf '%s\n' "$password"
    local first=1
    for f in "$@"; do
      [ $first -eq 1 ] || printf '\n--8<--\n'
      first=0
      cat "$f"
    done
  } > "$out/$name"
}
seed pem-bundle "" leaf.pem leaf.key chain.pem
seed one-file "" <(cat leaf.pem leaf.key inter.pem)
seed der-sec1 "" leaf.der leaf.sec1.key inter.pem
seed rsa "" rsaleaf.pem rsaleaf.key
seed ed25519 "" edleaf.pem edleaf.key chain.pem
seed encrypted-key keypass leaf.pem leaf.dek.key
seed pkcs8-encrypted keypass leaf.pem leaf.p8enc.key
seed pfx pfxpass modern.pfx
seed pfx-legacy pfxpass legacy.pfx
seed pfx-cas pfxpass cas.pfx leaf.pem
seed many "" leaf.pem leaf.key rsaleaf.pem rsaleaf.key edleaf.pem edleaf.key chain.pem
