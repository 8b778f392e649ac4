#!/bin/bash
# The console's benchmark: builds the bench preset and runs the in-process
# figures (View of the Domains tab, the bytes of an idle tick, Overview
# against bare counts). Prints "figure" and "ratio" lines.
#
# Environment: BUILD_DIR (default build/bench), SOURCE_DIR (default the repository).
set -euo pipefail
source "$(dirname "$0")/../common.sh"
bench_build quorvane_console_bench
"$repo/$BUILD_DIR/bench/console/quorvane_console_bench"
