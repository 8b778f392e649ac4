#!/bin/sh
# Makes the release-signing hierarchy of the feed-test server in $1: a root
# (its certificate becomes the program's built-in trust, as a C++ header), a
# code-signing certificate it issued with that key, and a current revocation
# list of number 1. The tests sign their feeds with signer.key and trust
# root.pem where they check a feed in their own process.
set -eu
out=$1
work=$out/work
rm -rf "$work"
mkdir -p "$work"
cd "$work"

openssl genpkey -algorithm ed25519 -out root.key 2>/dev/null
openssl req -x509 -new -key root.key -subj "/CN=feed test release root" -days 3650 \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:1" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -out root.pem

openssl genpkey -algorithm ed25519 -out signer.key 2>/dev/null
openssl req -new -key signer.key -subj "/CN=feed test release signer" -out signer.csr
printf 'keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
openssl x509 -req -in signer.csr -CA root.pem -CAkey root.key -set_serial 0x5eed -days 3650 \
  -extfile signer.ext -outform DER -out signer.der 2>/dev/null

: >index.txt
echo 01 >crlnumber
cat >ca.cnf <<CNF
[ca]
default_ca = feedtest
[feedtest]
database = index.txt
crlnumber = crlnumber
default_md = default
default_crl_days = 3650
CNF
openssl ca -config ca.cnf -gencrl -keyfile root.key -cert root.pem -out crl.pem 2>/dev/null
openssl crl -in crl.pem -outform DER -out crl.der

{
  echo '#pragma once'
  echo '// Made at build time; only the feed-test server includes it.'
  printf 'inline constexpr const char* kFeedTestRootPEM = R"PEM(%s\n)PEM";\n' "$(cat root.pem)"
} >feedtest_root.h.tmp

mv root.pem signer.key signer.der crl.der "$out/"
mv feedtest_root.h.tmp "$out/feedtest_root.h"
cd "$out"
rm -rf "$work"
