#!/bin/bash
# The ACME client's benchmark. Builds the bench preset, then on loopback
# against pebble (names resolved by pebble-challtestsrv to 127.0.0.1):
#   1. ORDERS certificates (default 100) for distinct names ordered at once
#      through HTTP-01: wall time, orders per second, peak threads and
#      resident memory of our process; the same orders by lego and certbot
#      (PEER_PARALLEL processes at a time, default all of them); all three
#      answer through one web root served by nginx on pebble's HTTP-01 port;
#      ours also through the shared listener;
#   2. the same batch of ours in a new process (cold, as the peers start);
#   3. the CPU seconds of each client and of pebble over each batch (/proc);
#   4. one order as a whole process, for each client (median of three);
#   5. each client's batch once more with pebble's validation delay on,
#      against the floor that delay sets.
# Prints "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines; what each
# ratio favours is in bench/README.md.
#
# Environment: BUILD_DIR (default build/bench), SOURCE_DIR (default the
# repository), ORDERS, PEER_PARALLEL, ACME_BENCH_SLEEP (pebble's longest
# validation delay in the paced runs, default 5 s), ACME_BENCH_OURS_ONLY.
set -euo pipefail
source "$(dirname "$0")/../common.sh"
ORDERS=${ORDERS:-$(bench_size 100 3)}
PEER_PARALLEL=${PEER_PARALLEL:-$ORDERS}

bench_require pebble pebble-challtestsrv nginx lego certbot openssl
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

bench_build quorvane_acme_bench
exec "$BUILD_DIR/bench/acme/quorvane_acme_bench" "$ORDERS" "$PEER_PARALLEL"
