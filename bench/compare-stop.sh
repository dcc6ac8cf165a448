#!/usr/bin/env bash
# Stop -> share link handed to the browser, in process (the real stack with the local servers) and through the
# application process (the stop button clicked on its private desktop, until the stand-in browser gets the page),
# the sides in turns, after a 16-second and a 60-second take in every round: each round's figures, the program's
# steps from its log, the medians and the ratio to the 300 ms target, for each length. Run it on an otherwise
# idle machine and read the load averages it prints.
#
# Usage: bench/compare-stop.sh [build dir] [rounds] [seconds[,seconds...]] [qv_stop_bench flags...]
#        (defaults build/default, 3, 16,60; e.g. --before=<another build's quorvia> measures it beside this one,
#        --microphone-in-blocks takes the microphone whose sound comes in two-second blocks)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
rounds=${2:-3}
seconds=${3:-16,60}
shift $(($# < 3 ? $# : 3))
cmake --build "$build" --target qv_stop_bench >/dev/null
# The app driver finds the sources and the built program as the tests do.
export QV_SOURCE_DIR=$PWD QV_BINARY_DIR=$(cd "$build" && pwd)
QV_SKIP_SETUP=1 scripts/with-services "$build/bench/qv_stop_bench" --takes="$rounds" --seconds="$seconds" "$@"
