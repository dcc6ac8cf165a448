#!/usr/bin/env bash
# CPU time and peak memory of a display + camera + microphone + system sound take on the real stack beside the
# ffmpeg command line capturing and encoding the same display (x11grab) and the same tone (pulse: the
# microphone and the sink's monitor) at the same settings, on one private X server and one private sound
# server; prints both, the bit rates of the screen and camera, the screen frames each side encoded (ffmpeg's
# repeats and drops), the ratios and the targets (CPU <= 1.1x, peak RSS <= 1.5x ffmpeg's and under 300 MB).
# ffmpeg's video encoders get the writer's own threads, threading and look-ahead (printed), its scalers are
# the take's (points for the screen, bilinear for the camera), and it encodes every grabbed screen picture
# once, as the take encodes the frames its capture delivers. What differs: ffmpeg's camera is its own test
# picture (testsrc2) at the camera's recorded size, where the take encodes the synthetic camera's frames;
# ffmpeg uploads nothing, where the take's process also queues and uploads every segment to the local S3
# server. Rounds are measured one after the other, so a round's figures carry the machine's load of the
# moment; run several and give the range.
#
# Usage: bench/compare-take.sh [build dir] [rounds] [seconds]   (defaults build/default, 1, 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
rounds=${2:-1}
seconds=${3:-60}
command -v ffmpeg >/dev/null || { echo "compare-take: ffmpeg is missing (scripts/setup installs it)" >&2; exit 1; }
cmake --build "$build" --target qv_take_bench >/dev/null
"$build/bench/qv_take_bench" --rounds="$rounds" --seconds="$seconds"
