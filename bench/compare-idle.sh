#!/usr/bin/env bash
# What the app costs while it waits, beside a bare Qt window, on a private virtual desktop
# (scripts/with-desktop: Xvfb, openbox, keyring, PulseAudio with a sine microphone). Sides, run in turns so
# that all meet the same load:
#   app-none    the app signed in, widget shown, camera "none" (the microphone is the desktop's default)
#   app-still   the same with the microphone "none" too: nothing on screen changes, so nothing need wake
#   app-camera  the same with the test-pattern camera previewing in the widget
#   floor       a bare Qt Widgets window like the widget (bench/LaunchFloor.cpp)
# Each turn starts the program, waits until its window titled "Widget" is viewable, lets it settle, then
# reads /proc for a fixed time (bench/idle_meter.py): wake-ups a second (voluntary and involuntary context
# switches of all threads), CPU as a percentage of one core, the most threads seen and the threads left at the
# end (workers started by the launch's burst end after a few idle seconds); then ends the program.
#
# Prints per side the medians over the rounds, the wake-ups a second by thread name, and the app's ratios to
# the floor.
#
# With --before=<another build's quorvia>, that program runs as two more sides (before-none, before-camera) with
# this build's bundle, so a change is measured beside the build before it under the same load.
#
# Usage: bench/compare-idle.sh [--before=<quorvia>] [rounds] [seconds per turn] [build dir]
#        (default 2, 20, build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. bench/signed-in-app.sh

if [ -z "${QV_IDLE_INSIDE:-}" ]; then
    before=
    case ${1:-} in
    --before=*) before=$(realpath "${1#--before=}"); shift ;;
    esac
    [ -z "$before" ] || [ -x "$before" ] || { echo "compare-idle: $before is no program" >&2; exit 2; }
    rounds=${1:-2}
    seconds=${2:-20}
    build=$(cd "${3:-build/default}" 2>/dev/null && pwd || echo "$root/${3:-build/default}")
    [[ $rounds =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ ]] ||
        { echo "usage: bench/compare-idle.sh [--before=<quorvia>] [rounds] [seconds per turn] [build dir]" >&2
          exit 2; }
    # QV_IDLE_SKIP_BUILD=1 measures a build as it is (another checkout's, for a before-and-after).
    [ "${QV_IDLE_SKIP_BUILD:-}" = 1 ] ||
        cmake --build "$build" --target quorvia quorvia-local-backend qv_launch_floor >/dev/null
    work=$(mktemp -d /tmp/qv-compare-idle-XXXXXX)
    if [ "${QV_IDLE_KEEP:-}" = 1 ]; then
        echo "compare-idle: keeping $work"
    else
        trap 'rm -rf "$work"' EXIT
    fi
    place_app "$build" "$work"
    if [ -n "$before" ]; then
        mkdir -p "$work/before"
        cp "$before" "$work/before/quorvia"
        ln -s ../app/bundle "$work/before/bundle"
    fi
    QV_IDLE_INSIDE=1 QV_IDLE_BEFORE=${before:+1} QV_IDLE_ROUNDS=$rounds QV_IDLE_SECONDS=$seconds QV_IDLE_BUILD=$build QV_IDLE_WORK=$work \
        scripts/with-desktop "$0"
    exit
fi

# ---- inside the private desktop ----
rounds=$QV_IDLE_ROUNDS seconds=$QV_IDLE_SECONDS build=$QV_IDLE_BUILD work=$QV_IDLE_WORK
app=$work/app
settle=${QV_IDLE_SETTLE:-5}

backend=
running=
stop_all() {
    [ -z "$running" ] || { kill -TERM "$running" 2>/dev/null || true; wait "$running" 2>/dev/null || true; }
    [ -z "$backend" ] || { kill -TERM "$backend" 2>/dev/null || true; wait "$backend" 2>/dev/null || true; }
}
trap stop_all EXIT
start_signed_in_backend "$build" "$work" idle-bench "idle benchmark"
settings=$XDG_CONFIG_HOME/Quorvia/$bundle_id.json
mkdir -p "$XDG_CONFIG_HOME/Quorvia" "$work/logs"
# The camera (and microphone) each app side has chosen before, as the widget's menus store them; no microphone
# given: the desktop's default.
camera_settings() { # camera_settings <camera id> [<microphone id>]
    python3 - "$settings" "$1" "${2:-}" <<'EOF'
import json, os, sys
path, camera, microphone = sys.argv[1:]
settings = json.load(open(path)) if os.path.exists(path) else {}
settings.update(permissionScreenWasShownToUser=True, preferredCameraID=camera)
settings.pop("preferredMicrophoneID", None)
if microphone:
    settings["preferredMicrophoneID"] = microphone
json.dump(settings, open(path, "w"), indent=4)
EOF
}

# A window titled "Widget" of this process, viewable.
widget_shown() { # widget_shown <pid>
    xdotool search --onlyvisible --pid "$1" --name '^Widget$' >/dev/null 2>&1
}

measure() { # measure <side> <log>: prints the meter's JSON
    local side=$1 log=$2
    case $side in
    app-none) camera_settings none; "$app/quorvia" >"$log" 2>&1 & ;;
    app-still) camera_settings none none; "$app/quorvia" >"$log" 2>&1 & ;;
    before-still) camera_settings none none; "$work/before/quorvia" >"$log" 2>&1 & ;;
    app-camera) camera_settings build.tarsel.quorvia.test-pattern-camera; "$app/quorvia" >"$log" 2>&1 & ;;
    before-none) camera_settings none; "$work/before/quorvia" >"$log" 2>&1 & ;;
    before-camera)
        camera_settings build.tarsel.quorvia.test-pattern-camera; "$work/before/quorvia" >"$log" 2>&1 & ;;
    floor) "$build/bench/qv_launch_floor" 240x383 >"$log" 2>&1 & ;;
    esac
    running=$!
    local tries=600
    until widget_shown "$running"; do
        kill -0 "$running" 2>/dev/null && ((tries-- > 0)) ||
            { echo "compare-idle: $side showed no widget; its output:" >&2; tail -n 40 "$log" >&2; return 1; }
        sleep 0.1
    done
    sleep "$settle"
    python3 "$root/bench/idle_meter.py" "$running" "$seconds"
    kill -TERM "$running" 2>/dev/null || true
    wait "$running" 2>/dev/null || true
    running=
}

sides=(app-none app-still app-camera floor)
[ -z "${QV_IDLE_BEFORE:-}" ] || sides+=(before-none before-still before-camera)
: >"$work/results"
for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < ${#sides[@]}; k++)); do
        side=${sides[(r + k) % ${#sides[@]}]}
        result=$(measure "$side" "$work/logs/$r-$side.log")
        echo "$r $side $result" >>"$work/results"
    done
done

python3 - "$work/results" "$seconds" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" <<'EOF'
import json, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    r, side, result = line.split(" ", 2)
    runs.setdefault(side, []).append(json.loads(result))
def median(side, key):
    return statistics.median(run[key] for run in runs[side])
print(f"idle cost, {len(runs['floor'])} turns of {sys.argv[2]} s per side in turns "
      f"(load average {sys.argv[3]}, {sys.argv[4]} cores); medians")
print(f"{'side':<14} {'wake-ups/s':>11} {'CPU % core':>11} {'threads':>8} {'at end':>7} {'ratio wake':>11} "
      f"{'ratio CPU':>10}")
floor_wake, floor_cpu = median("floor", "wakeups_per_second"), median("floor", "cpu_percent")
sides = [side for side in ["app-none", "before-none", "app-still", "before-still", "app-camera", "before-camera",
                          "floor"] if side in runs]
for side in sides:
    wake, cpu, threads = median(side, "wakeups_per_second"), median(side, "cpu_percent"), median(side, "threads")
    at_end = median(side, "threads_at_end")
    ratio_wake = f"{wake / floor_wake:.1f}" if floor_wake else "-"
    ratio_cpu = f"{cpu / floor_cpu:.1f}" if floor_cpu else "-"
    print(f"{side:<14} {wake:>11.1f} {cpu:>11.2f} {threads:>8.0f} {at_end:>7.0f} {ratio_wake:>11} {ratio_cpu:>10}")
print("wake-ups a second by thread (median over the turns; threads of one name summed):")
for side in sides:
    names = sorted({n for run in runs[side] for n in run["by_thread"]},
                   key=lambda n: -statistics.median(run["by_thread"].get(n, 0) for run in runs[side]))
    parts = []
    for n in names:
        v = statistics.median(run["by_thread"].get(n, 0) for run in runs[side])
        if v >= 0.05:
            parts.append(f"{n} {v:.1f}")
    print(f"  {side}: " + (", ".join(parts) if parts else "none"))
EOF
