#!/usr/bin/env bash
# Stop -> share link handed to the URL opener, on the real stack with the local servers: p50 and p99 over 20
# takes against the 500 ms target for p99.
#
# Usage: bench/compare-stop.sh [build dir] [takes]   (default build/default, 20)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
takes=${2:-20}
cmake --build "$build" --target qv_stop_bench >/dev/null
"$build/bench/qv_stop_bench" --takes="$takes"
