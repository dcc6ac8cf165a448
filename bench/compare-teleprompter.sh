#!/usr/bin/env bash
# The teleprompter script beside its anchor: one keystroke (insert, whole restyle, layout) on 500-, 2,000- and
# 5,000-line scripts against the same insert into a plain QTextDocument of the same text, as the median time of
# each side and the median of the per-round ratios; and one playback step of a 10,000-word script. A keystroke
# should stay under 16 ms and a step well under 2 ms; a ratio that grows between two runs is a regression.
#
# Usage: bench/compare-teleprompter.sh [build dir]   (default build/default; builds the benchmark there first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

cmake --build "$build" --target qv_teleprompter_bench >/dev/null

work=$(mktemp -d /tmp/qv-compare-teleprompter-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/bench/qv_teleprompter_bench" --benchmark_format=json >"$work/teleprompter.json" 2>/dev/null

python3 - "$work/teleprompter.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
print(f"{'script':<18} {'keystroke ms':>13} {'anchor ms':>10} {'ratio':>7} {'under 16 ms':>12}")
for run in runs:
    if run["name"].startswith("BM_Keystroke"):
        keystroke = run["keystroke_us"] / 1000
        print(f"{int(run['lines']):>6} lines       {keystroke:>13.2f} {run['anchor_us'] / 1000:>10.2f} "
              f"{run['keystroke_ratio']:>7.1f} {'yes' if keystroke < 16 else 'NO':>12}")
for run in runs:
    if run["name"].startswith("BM_ScrollFrame"):
        step = run["real_time"] / 1000 if run["time_unit"] == "us" else run["real_time"]
        print(f"playback step, 10,000 words: {step:.3f} ms ({'under' if step < 2 else 'OVER'} 2 ms)")
PY
