#!/usr/bin/env bash
# CPU, peak memory, quality and bit rate of 1080p30 screen-like video encoded to 2-second fragmented MP4, side by
# side: the segmenting asset writer (qv_media_bench) and the ffmpeg command line, on the same raw NV12 frames in
# /dev/shm with the same settings (libx264 veryfast, High, CABAC, no B-frames, 1.8 Mbit/s, key frames at the
# cuts) and the same encoder setting: frame or slice threads, how many, and the pictures the rate control looks
# ahead. Every setting runs on both sides; the runs alternate between the sides and the settings. The medians
# of user+system CPU and of peak RSS are compared; SSIM against the source (dB of the Y, U and V average) and
# the bit rate are read from each side's last output.
#
# Usage: bench/compare-media.sh [build dir] [runs] [seconds of video] [setting...]
#   defaults build/default, 9, 20; a setting is THREADING:THREADS:LOOKAHEAD (frames or slices). Without
#   settings: the writer's own, then as many frame threads as cores (at most four) with the preset's look-ahead
#   of ten (the writer's earlier setting), as many slice threads with ten and with five, and two with ten.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
runs=${2:-9}
seconds=${3:-20}
shift $(($# < 3 ? $# : 3))

cmake --build "$build" --target qv_media_bench >/dev/null
command -v ffmpeg >/dev/null || { echo "compare-media: ffmpeg is missing (scripts/setup installs it)" >&2; exit 1; }
bench="$build/bench/qv_media_bench"

own=$("$bench" --default-setting)
cores=$(($(nproc) < 4 ? $(nproc) : 4))
settings=("$own")
for setting in "${@:-frames:$cores:10 slices:$cores:10 slices:$cores:5 slices:2:10}"; do
    for one in $setting; do
        [[ " ${settings[*]} " == *" $one "* ]] || settings+=("$one")
    done
done

work=$(mktemp -d /dev/shm/qv-compare-media-XXXXXX)
trap 'rm -rf "$work"' EXIT
raw="$work/source.nv12"
"$bench" --write-raw "$raw" "$seconds"

measure() { # appends "user+sys seconds, max RSS KiB, user, sys" of one command to the file $1
    local into=$1
    shift
    /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
    awk '{ printf "%.3f %d %.3f %.3f\n", $1 + $2, $3, $1, $2 }' "$work/time" >>"$into"
}

cli_arguments() { # cli_arguments SETTING OUTPUT: the ffmpeg command line into the array "cli"
    local threading threads lookahead
    IFS=: read -r threading threads lookahead <<<"$1"
    cli=(ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt nv12 -s 1920x1080 -framerate 30
        -i "$raw" -c:v libx264 -preset veryfast -profile:v high -coder cabac -bf 0 -g 60 -b:v 1800k -forced-idr 1
        -force_key_frames "expr:if(eq(n_forced,0),1,gte(t,2*n_forced+2))"
        -threads "$threads" -thread_type "${threading%s}" -rc-lookahead "$lookahead"
        -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv
        -f mp4 -movflags frag_keyframe+empty_moov+default_base_moof "$2")
}

quality() { # prints "SSIM-dB kbit/s frames" of an encoded file
    local ssim frames
    ssim=$(ffmpeg -nostdin -hide_banner -nostats -i "$1" -f rawvideo -pix_fmt nv12 -s 1920x1080 -framerate 30 \
        -i "$raw" -lavfi "[0:v][1:v]ssim" -f null - 2>&1 | sed -n 's/.*All:[0-9.]* (\([0-9.inf]*\)).*/\1/p')
    frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
        -of csv=p=0 "$1")
    echo "${ssim:-nan} $(($(stat -c %s "$1") * 8 / seconds / 1000)) $frames"
}

for i in $(seq "$runs"); do
    for n in "${!settings[@]}"; do
        QV_MEDIA_BENCH_RAW="$raw" measure "$work/writer-$n" \
            "$bench" --setting="${settings[n]}" --output="$work/writer-$n.mp4"
        cli_arguments "${settings[n]}" "$work/cli-$n.mp4"
        measure "$work/cli-$n" "${cli[@]}"
    done
done
for n in "${!settings[@]}"; do
    echo "${settings[n]} $(quality "$work/writer-$n.mp4") $(quality "$work/cli-$n.mp4")" >>"$work/quality"
done

python3 - "$work" "$seconds" "$runs" <<'PY'
import statistics, sys
work, seconds, runs = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
def load(path):
    rows = [line.split() for line in open(path)]
    return {"cpu": statistics.median(float(r[0]) for r in rows), "rss": statistics.median(int(r[1]) for r in rows) / 1024,
            "user": statistics.median(float(r[2]) for r in rows), "sys": statistics.median(float(r[3]) for r in rows)}
def name(setting):
    threading, threads, lookahead = setting.split(":")
    return f"{threads} {threading[:-1]} threads, look-ahead {lookahead}"
rows = [line.split() for line in open(f"{work}/quality")]
print(f"1080p30 screen-like, {seconds:.0f} s of video at 1.8 Mbit/s, median of {runs} alternating runs; "
      f"each setting is given to both sides (ffmpeg: -threads, -thread_type, -rc-lookahead)")
print(f"{'setting':<46} {'side':<8} {'CPU s':>7} {'(user':>7} {'sys)':>6} {'peak RSS MiB':>13} "
      f"{'SSIM dB':>8} {'kbit/s':>7} {'frames':>7}")
for n, row in enumerate(rows):
    setting = row[0]
    sides = (("writer", load(f"{work}/writer-{n}"), row[1:4]), ("ffmpeg", load(f"{work}/cli-{n}"), row[4:7]))
    for side, usage, (ssim, kbps, frames) in sides:
        label = name(setting) + (" (the writer's)" if n == 0 else "") if side == "writer" else ""
        print(f"{label:<46} {side:<8} {usage['cpu']:>7.2f} {usage['user']:>7.2f} {usage['sys']:>6.2f} "
              f"{usage['rss']:>13.1f} {float(ssim):>8.3f} {kbps:>7} {frames:>7}")
    writer, cli = sides[0][1], sides[1][1]
    cpu, rss = writer["cpu"] / cli["cpu"], writer["rss"] / cli["rss"]
    targets = f" (targets <= 1.05 and <= 1.2: {'met' if cpu <= 1.05 and rss <= 1.2 else 'NOT met'})" if n == 0 else ""
    print(f"{'':<46} {'ratio':<8} CPU {cpu:.3f}, peak RSS {rss:.3f}{targets}")
PY
