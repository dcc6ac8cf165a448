#!/usr/bin/env bash
# 1080p30 display capture to NV12 for 20 s on a private Xvfb, side by side with `ffmpeg -f x11grab` at the same
# size and rate and with the same point-sampling scaler, its NV12 raw output discarded. Prints CPU time, peak
# memory and the frames each delivered, and the CPU ratio in all and per delivered frame.
#
# Usage: bench/compare-capture.sh [build dir] [seconds]   (default build/default, 20)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
seconds=${2:-20}
cmake --build "$build" --target qv_capture_bench >/dev/null
"$build/bench/qv_capture_bench" --seconds="$seconds"
