#!/bin/bash
# Seeds of the payload archive target: small installers made by the real
# build program, one with gzip members and one without a payload.
set -euo pipefail
builder=$1
seeds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/files/data/agent-bin/linux-amd64"
printf 'MZ server' >"$work/files/quorvane-server.exe"
printf 'licence\n' >"$work/files/LICENSE"
printf 'ELF agent' >"$work/files/data/agent-bin/linux-amd64/quorvane-agent"
printf 'v1.0.15.195+c74531c\n' >"$work/files/data/agent-bin/linux-amd64/quorvane-agent.version"
printf 'MZ setup' >"$work/setup.exe"
"$builder" -installer "$work/setup.exe" -version v1.0.15.195+c74531c -files "$work/files" -out "$seeds/setup-full.exe"
cp "$work/setup.exe" "$seeds/setup-bare.exe"
