#!/usr/bin/env bash
# The uploads window's refresh beside its anchor (the three summaries by plain SQL through the sqlite3
# library, in the same hops) on the queue benchmarks' 540,000-row library: the median time of each side, the
# median of the per-round ratios refresh / anchor, the main thread's busy time per refresh and the database
# accesses made on the main thread (must be 0). The refresh should stay under 50 ms; a ratio that grows
# between two runs is a regression.
#
# Usage: bench/compare-uploads.sh [build dir]   (default build/default; builds the benchmark there first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

cmake --build "$build" --target qv_uploads_bench >/dev/null

work=$(mktemp -d /tmp/qv-compare-uploads-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/bench/qv_uploads_bench" --benchmark_format=json >"$work/uploads.json" 2>/dev/null

python3 - "$work/uploads.json" <<'PY'
import json, sys
runs = [r for r in json.load(open(sys.argv[1]))["benchmarks"] if r.get("aggregate_name") == "median"]
print(f"{'uploads poll (one tab)':<32} {'poll ms':>10} {'anchor ms':>10} {'ratio':>7}")
for run in runs:
    if run["name"].startswith("UploadsPoll"):
        print(f"{run.get('label', run['name']):<32} {run['poll_us'] / 1000:>10.2f} {run['anchor_us'] / 1000:>10.2f} "
              f"{run['poll_ratio']:>7.2f}")
run = [r for r in runs if r["name"].startswith("UploadsRefresh")][0]
refresh, anchor = run["refresh_us"] / 1000, run["anchor_us"] / 1000
print(f"{'uploads refresh at 540,000 rows':<32} {'refresh ms':>10} {'anchor ms':>10} {'ratio':>7} "
      f"{'main busy ms':>13} {'db on main':>11}")
print(f"{'loadAll (3 summaries)':<32} {refresh:>10.2f} {anchor:>10.2f} {run['refresh_ratio']:>7.2f} "
      f"{run['main_busy_us'] / 1000:>13.3f} {int(run['db_accesses_on_main']):>11}")
print("refresh under 50 ms:", "yes" if refresh < 50 else "NO")
PY
