#!/usr/bin/env bash
# Launch to widget drawn, on a private virtual desktop (scripts/with-desktop: Xvfb, openbox, keyring), for
# three sides run in turns so that all meet the same load: the app with an empty upload queue, the app with a
# full one (100 recordings x 3 tracks x 1,800 parts), and the floor, a minimal Qt Widgets program showing one
# window like the app's first: titled "Widget", frameless and translucent, at the size the app's widget showed
# in the launch before the rounds. A launch lasts from the fork until a window of the process titled "Widget"
# is viewable and its program has drawn into it (qv_launch_waiter, on X events), whatever its size: the first
# window the signed-in app shows, as a person sees it. A mapped window shows nothing of its own until it is
# drawn; the time to viewable alone is printed too. The program is then ended with SIGTERM and waited for, so
# every launch of the app is a first instance.
#
# The app is signed in as a person who used it before: a session token that the local backend issued through
# its sign-in exchange is in the Secret Service where the app keeps it, the permission screen is marked as
# seen, and the app talks to the local backend. The full queue is a fresh copy of one database before each
# launch (a launch starts uploading it). One launch of each side before the rounds is not counted.
#
# Prints, to the window drawn and to it viewable, each side's median and p90, the ratios of the app's medians
# to the floor's (and the median of the per-round ratios), the load average, and whether the target holds (to
# the window drawn): under 0.5 s and within 2x of the floor.
# With --before=<another build's quorvia>, that program is a fourth side (empty queue, this build's bundle), so
# a change is measured beside the build before it under the same load.
# Each launch's app output is kept in the work folder (QV_LAUNCH_KEEP=1 keeps it) for a timing breakdown;
# QV_LAUNCH_PROFILE=1 adds where the time goes (loader statistics, the log up to the window, perf by object).
#
# Usage: bench/compare-launch.sh [--before=<quorvia>] [rounds] [build dir]   (default 10, build/default; builds
#        what it runs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. bench/signed-in-app.sh

if [ -z "${QV_LAUNCH_INSIDE:-}" ]; then
    before=
    case ${1:-} in
    --before=*) before=${1#--before=}; shift ;;
    esac
    [ -z "$before" ] || [ -x "$before" ] || { echo "compare-launch: $before is no program" >&2; exit 2; }
    rounds=${1:-10}
    build=$(cd "${2:-build/default}" 2>/dev/null && pwd || echo "$root/${2:-build/default}")
    [[ $rounds =~ ^[1-9][0-9]*$ ]] ||
        { echo "usage: bench/compare-launch.sh [--before=<quorvia>] [rounds] [build dir]" >&2; exit 2; }
    cmake --build "$build" --target quorvia quorvia-local-backend qv_launch_floor qv_launch_waiter \
        qv_launch_queue >/dev/null
    work=$(mktemp -d /tmp/qv-compare-launch-XXXXXX)
    if [ "${QV_LAUNCH_KEEP:-}" = 1 ]; then
        echo "compare-launch: keeping $work"
    else
        trap 'rm -rf "$work"' EXIT
    fi
    place_app "$build" "$work"
    if [ -n "$before" ]; then
        # The other build beside the same bundle, whose Info.json is set up once below for both.
        mkdir -p "$work/before"
        cp "$before" "$work/before/quorvia"
        ln -s ../app/bundle "$work/before/bundle"
    fi
    QV_LAUNCH_INSIDE=1 QV_LAUNCH_BEFORE=${before:+1} QV_LAUNCH_ROUNDS=$rounds QV_LAUNCH_BUILD=$build \
        QV_LAUNCH_WORK=$work scripts/with-desktop "$0"
    exit
fi

# ---- inside the private desktop ----
rounds=$QV_LAUNCH_ROUNDS build=$QV_LAUNCH_BUILD work=$QV_LAUNCH_WORK
app=$work/app

backend=
stop_backend() {
    [ -z "$backend" ] || { kill -TERM "$backend" 2>/dev/null || true; wait "$backend" 2>/dev/null || true; }
}
trap stop_backend EXIT
start_signed_in_backend "$build" "$work" launch-bench "launch benchmark"
mkdir -p "$XDG_CONFIG_HOME/Quorvia"
echo '{"permissionScreenWasShownToUser": true}' >"$XDG_CONFIG_HOME/Quorvia/$bundle_id.json"

# The two queues live in data folders of their own; the full one is written once and copied before a launch.
mkdir -p "$work/empty-data" "$work/before-data" "$work/full-data" "$work/logs"
full_db=$(XDG_DATA_HOME="$work/full-data" "$build/bench/qv_launch_queue" "$app/bundle/Info.json")
# Everything into the main file (nothing left in a log beside it), then the copy every full launch starts from.
parts=$(python3 - "$full_db" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
print(db.execute("SELECT COUNT(*) FROM upload_parts").fetchone()[0])
db.close()
EOF
)
echo "compare-launch: the full queue holds $parts parts"
cp "$full_db" "$work/full-library.sqlite"
rm -f "$full_db-wal" "$full_db-shm"

widget_size=
launch() { # launch <side> <log> [wrapper...]: prints the milliseconds
    local side=$1 log=$2
    shift 2
    case $side in
    app-empty)
        XDG_DATA_HOME="$work/empty-data" "$build/bench/qv_launch_waiter" --title Widget \
            --log "$log" -- "$@" "$app/quorvia" ;;
    app-full)
        cp "$work/full-library.sqlite" "$full_db"
        rm -f "$full_db-wal" "$full_db-shm"
        XDG_DATA_HOME="$work/full-data" "$build/bench/qv_launch_waiter" --title Widget \
            --log "$log" -- "$@" "$app/quorvia" ;;
    before-empty)
        XDG_DATA_HOME="$work/before-data" "$build/bench/qv_launch_waiter" --title Widget \
            --log "$log" -- "$@" "$work/before/quorvia" ;;
    floor)
        "$build/bench/qv_launch_waiter" --title Widget --size "$widget_size" --log "$log" -- "$@" \
            "$build/bench/qv_launch_floor" "$widget_size" ;;
    esac
}
# The size of the window a launch showed, as the waiter noted it in the log.
shown_size() { sed -n 's/.*qv_launch_waiter: window shown \([0-9]*x[0-9]*\)$/\1/p' "$1" | tail -n 1; }

# One launch of each side before the rounds, not counted; the app's first tells the floor its window's size.
sides=(app-empty app-full floor)
[ -z "${QV_LAUNCH_BEFORE:-}" ] || sides+=(before-empty)
for side in "${sides[@]}"; do
    launch "$side" "$work/logs/warm-$side.log" >/dev/null ||
        { echo "compare-launch: $side showed no widget; its output:" >&2; tail -n 40 "$work/logs/warm-$side.log" >&2; exit 1; }
    [ -n "$widget_size" ] || widget_size=$(shown_size "$work/logs/warm-$side.log")
done
echo "compare-launch: the app's first window, \"Widget\", showed at $widget_size (empty queue), $(shown_size "$work/logs/warm-app-full.log") (full queue); the floor's at $(shown_size "$work/logs/warm-floor.log")"
: >"$work/times"
for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < ${#sides[@]}; k++)); do
        side=${sides[(r + k) % ${#sides[@]}]}
        ms=$(launch "$side" "$work/logs/$r-$side.log") ||
            { echo "compare-launch: $side showed no widget in round $r" >&2; tail -n 40 "$work/logs/$r-$side.log" >&2; exit 1; }
        echo "$r $side $ms" >>"$work/times"
    done
done

if [ "${QV_LAUNCH_PROFILE:-}" = 1 ]; then
    # Where the time goes, from one more launch of the app with the empty queue, not counted above: the
    # dynamic loader's own statistics, and the CPU of the launch by shared object under perf.
    for side in app-empty floor; do
        launch "$side" "$work/logs/profile-loader-$side.log" env LD_DEBUG=statistics >/dev/null
        echo "--- the dynamic loader, one launch of $side:"
        grep -E "total startup time|time needed for relocation|number of relocations:|objects loaded" \
            "$work/logs/profile-loader-$side.log" | sed 's/^ *[0-9]*:[[:space:]]*/  /' | head -4
    done
    echo "--- the app's log between the start and the window, one launch (empty queue):"
    sed -n '/qv_launch_waiter: start/,/qv_launch_waiter: window drawn/p' "$work/logs/$((rounds - 1))-app-empty.log" |
        cut -c12-200
    if command -v perf >/dev/null; then
        launch app-empty "$work/logs/profile-perf.log" perf record -q -F 4000 -o "$work/perf.data" -- \
            >"$work/profile-ms" &&
            perf report -q -i "$work/perf.data" --sort dso,sym --stdio >"$work/perf-report" 2>/dev/null &&
            { echo "--- CPU by shared object and symbol, one launch under perf ($(cut -d' ' -f2 "$work/profile-ms") ms to the widget drawn, the run to its quit):"
              head -n 12 "$work/perf-report"; } ||
            echo "--- perf could not profile a launch" >&2
    fi
fi

python3 - "$work/times" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" <<'EOF'
import math, statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
shown, drawn = {}, {}
for r, side, shown_ms, drawn_ms in rows:
    shown.setdefault(side, {})[int(r)] = float(shown_ms)
    drawn.setdefault(side, {})[int(r)] = float(drawn_ms)
def quantile(values, q):  # nearest rank: the p90 of 10 launches is the 9th fastest
    values = sorted(values)
    return values[max(0, math.ceil(q * len(values)) - 1)]
sides = [("app-empty", "app, empty queue"), ("app-full", "app, 540,000 parts"),
         ("floor", "floor (Qt Widgets)"), ("before-empty", "before, empty queue")]
def table(times, what):
    floor = times["floor"]
    print(f"launch to widget {what}, {len(floor)} launches per side in turns (load average {sys.argv[2]}, {sys.argv[3]} cores)")
    print(f"{'side':<22} {'median ms':>10} {'p90 ms':>8} {'min ms':>8} {'ratio':>7} {'ratio/round':>12}")
    ratios = {}
    for side, label in sides:
        if side not in times:
            continue
        t = times[side]
        median, p90 = statistics.median(t.values()), quantile(t.values(), 0.9)
        ratios[side] = (median, median / statistics.median(floor.values()))
        per_round = statistics.median(t[r] / floor[r] for r in t)
        print(f"{label:<22} {median:>10.1f} {p90:>8.1f} {min(t.values()):>8.1f} {ratios[side][1]:>7.2f} {per_round:>12.2f}")
    return ratios
ratios = table(drawn, "drawn (as a person sees it)")
table(shown, "viewable (mapped, maybe not yet drawn)")
print("target (to the widget drawn: under 0.5 s and within 2x of the floor):")
for side, label in sides:
    if side.startswith("app-") and side in ratios:
        median, ratio = ratios[side]
        print(f"  {label}: {'met' if median < 500 and ratio <= 2 else 'NOT met'} "
              f"(median {median / 1000:.3f} s {'<' if median < 500 else '>='} 0.5 s, "
              f"{ratio:.2f}x the floor {'<=' if ratio <= 2 else '>'} 2x)")
EOF
