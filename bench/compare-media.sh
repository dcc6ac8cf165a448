#!/usr/bin/env bash
# CPU and peak memory of 1080p30 screen-like video encoded to 2-second fragmented MP4, side by side: the
# segmenting asset writer (qv_media_bench) and the ffmpeg command line, on the same raw NV12 frames in /dev/shm
# with the same settings (libx264 veryfast, High, CABAC, no B-frames, 1.8 Mbit/s, key frames at the cuts).
# Runs alternate; the medians of user+system CPU and of peak RSS are compared.
#
# Usage: bench/compare-media.sh [build dir] [runs] [seconds of video]   (defaults build/default, 9, 20)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
runs=${2:-9}
seconds=${3:-20}

cmake --build "$build" --target qv_media_bench >/dev/null
command -v ffmpeg >/dev/null || { echo "compare-media: ffmpeg is missing (scripts/setup installs it)" >&2; exit 1; }

work=$(mktemp -d /dev/shm/qv-compare-media-XXXXXX)
trap 'rm -rf "$work"' EXIT
raw="$work/source.nv12"
"$build/bench/qv_media_bench" --write-raw "$raw" "$seconds"

measure() { # prints "user+sys seconds" and "max RSS KiB" of one command
    /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
    awk '{ printf "%.3f %d %.3f %.3f\n", $1 + $2, $3, $1, $2 }' "$work/time"
}

for i in $(seq "$runs"); do
    QV_MEDIA_BENCH_RAW="$raw" measure "$build/bench/qv_media_bench" >>"$work/writer"
    measure ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt nv12 -s 1920x1080 -framerate 30 \
        -i "$raw" -c:v libx264 -preset veryfast -profile:v high -coder cabac -bf 0 -g 60 -b:v 1800k -forced-idr 1 \
        -force_key_frames "expr:if(eq(n_forced,0),1,gte(t,2*n_forced+2))" -color_primaries bt709 -color_trc bt709 \
        -colorspace bt709 -color_range tv -f mp4 -movflags frag_keyframe+empty_moov+default_base_moof \
        "$work/cli.mp4" >>"$work/cli"
done

python3 - "$work/writer" "$work/cli" "$seconds" "$runs" <<'PY'
import statistics, sys
def load(path):
    rows = [line.split() for line in open(path)]
    return (statistics.median(float(r[0]) for r in rows), statistics.median(int(r[1]) for r in rows),
            statistics.median(float(r[2]) for r in rows), statistics.median(float(r[3]) for r in rows))
writer_cpu, writer_rss, writer_user, writer_sys = load(sys.argv[1])
cli_cpu, cli_rss, cli_user, cli_sys = load(sys.argv[2])
seconds, runs = float(sys.argv[3]), int(sys.argv[4])
print(f"1080p30 screen-like, {seconds:.0f} s of video, median of {runs} alternating runs")
print(f"{'':<24} {'CPU s':>8} {'(user':>7} {'sys)':>6} {'CPU s per s':>12} {'peak RSS MiB':>13}")
for name, cpu, user, system, rss in (("asset writer", writer_cpu, writer_user, writer_sys, writer_rss),
                                     ("ffmpeg command line", cli_cpu, cli_user, cli_sys, cli_rss)):
    print(f"{name:<24} {cpu:>8.2f} {user:>7.2f} {system:>6.2f} {cpu / seconds:>12.3f} {rss / 1024:>13.1f}")
print(f"ratio writer/CLI: CPU {writer_cpu / cli_cpu:.3f} (target <= 1.05), peak RSS {writer_rss / cli_rss:.3f} (target <= 1.2)")
PY
