#!/usr/bin/env bash
# CPU time and memory of a display + camera + microphone + system sound take on the real stack beside the
# ffmpeg command line capturing and encoding the same display (x11grab, the pointer drawn as the take draws it),
# the same tone (pulse: the microphone and the sink's monitor) and the same camera picture at the same settings,
# on one private X server and one private sound server, the sides in turns (the one going first changes every
# round); then the same without the camera. ffmpeg runs as a person runs it: its own input queues, and the
# camera's picture (the test-pattern camera's bars and moving square, drawn by lavfi at the camera's captured
# size) paced to real time as a camera delivers it. Prints for each side its wall time, how late it ended, the
# screen frames it encoded (ffmpeg's repeats and drops), its CPU with and without the X server's for its grabs,
# its RSS plateau over the take (and peak) and the bit rates of the screen and camera; then, for the takes with
# the camera and those without, over the rounds where neither side ended more than 1 s late (one that did fell
# behind, and its memory holds the backlog), the ratios and the targets (CPU <= 1.1x, RSS <= 1.5x ffmpeg's,
# ours' peak under 300 MB). ffmpeg's video encoders get the writer's own threads, threading and look-ahead
# (printed), its scalers are the take's (points for the screen, bilinear for the camera), it converts the
# screen with the take's BT.709 coefficients into video range, and it encodes every grabbed screen picture
# once, as the take encodes the frames its capture delivers. What differs: ffmpeg uploads nothing, where the
# take's process also queues and uploads every segment to the local S3 server.
#
# Usage: bench/compare-take.sh [build dir] [rounds] [seconds] [qv_take_bench flags...]   (defaults
#        build/default, 2, 60; e.g. --camera=with or --camera=none for one kind of take only)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
rounds=${2:-2}
seconds=${3:-60}
shift $(($# < 3 ? $# : 3))
command -v ffmpeg >/dev/null || { echo "compare-take: ffmpeg is missing (scripts/setup installs it)" >&2; exit 1; }
cmake --build "$build" --target qv_take_bench >/dev/null
echo "load average before: $(cat /proc/loadavg)"
"$build/bench/qv_take_bench" --rounds="$rounds" --seconds="$seconds" "$@"
echo "load average after: $(cat /proc/loadavg)"
