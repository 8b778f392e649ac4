#!/bin/bash
# Seeds for the certificate harness: a certificate as PEM and DER, PKCS#12
# files (current and legacy algorithms) and JKS keystores from keytool, all
# with the password the harness tries.
#   discover_keystore_seeds.sh OUT_DIR
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout leaf.key -out leaf.pem \
  -subj "/O=Fixture/CN=leaf.example.test" -days 3650 -addext subjectAltName=DNS:leaf.example.test
q openssl x509 -in leaf.pem -outform DER -out "$out/leaf.der"
cp leaf.pem "$out/leaf.pem"
q openssl pkcs12 -export -in leaf.pem -inkey leaf.key -passout pass:changeit -out "$out/modern.p12"
q openssl pkcs12 -export -legacy -in leaf.pem -inkey leaf.key -passout pass:changeit -out "$out/legacy.p12"
if command -v keytool >/dev/null; then
  q keytool -importkeystore -noprompt -srckeystore "$out/modern.p12" -srcstoretype PKCS12 -srcstorepass changeit \
    -destkeystore "$out/store.jks" -deststoretype JKS -deststorepass changeit
  q keytool -importcert -noprompt -alias root -file leaf.pem -keystore "$out/trusted.jks" -storetype JKS \
    -storepass changeit
fi
