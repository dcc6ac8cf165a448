#!/usr/bin/env bash
# A display + microphone + camera take through the application process (the development build's test-pattern
# camera, uploads running) beside the ffmpeg command line capturing and encoding the same display and sound for
# as long, the sides in turns (the one going first changes every round): for each side its wall time, how late
# it ended, the screen frames it encoded, its CPU with and without the X server's for its grabs, and its RSS
# plateau over the take (and peak); the ratios and the targets (CPU <= 1.0x, RSS <= 1.5x) over the rounds where
# neither side ended more than 1 s late; and the stop click to the share link opening. Run it on an otherwise
# idle machine: a loaded one delays the take's start and leaves ffmpeg behind.
#
# The microphone hands its sound over in small fragments, as a sound card does; --microphone-in-blocks takes the
# sound server's sine source, whose two-second blocks the stop waits for.
#
# Usage: bench/compare-app-take.sh [build dir] [rounds] [seconds] [qv_app_take_bench flags...]   (defaults
#        build/default, 2, 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
rounds=${2:-2}
seconds=${3:-60}
shift $(($# < 3 ? $# : 3))
command -v ffmpeg >/dev/null || { echo "compare-app-take: ffmpeg is missing (scripts/setup installs it)" >&2; exit 1; }
cmake --build "$build" --target qv_app_take_bench >/dev/null
# The app driver finds the sources and the built program as the tests do.
export QV_SOURCE_DIR=$PWD QV_BINARY_DIR=$(cd "$build" && pwd)
QV_SKIP_SETUP=1 scripts/with-services "$build/bench/qv_app_take_bench" --rounds="$rounds" --seconds="$seconds" "$@"
