#!/usr/bin/env bash
# The upload queue side by side with its anchor (plain SQL on a schema of the benchmark's own, through the
# sqlite3 library, in the same thread hops; a counts-table read against the same read of the anchor's own
# counts table): qv_queue_bench at 540,000 rows, the sides run in turns so that both meet the same load,
# printed as the median time of each side and the median of the per-round ratios service / anchor, with the
# insert-latency percentiles and where that time goes; then qv_queue_scale_bench (processing pass, counter
# refresh and clean-up at 1k, 10k and 100k parts, in turns, as ratios to 10k). A ratio that grows between two
# runs is a regression (a lost index, a costlier statement or layer; for the scaling, work that grows with
# the backlog).
#
# Usage: bench/compare-queue.sh [build dir]   (default build/default; builds the benchmarks there first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

cmake --build "$build" --target qv_queue_bench qv_queue_scale_bench >/dev/null

work=$(mktemp -d /tmp/qv-compare-queue-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$build/bench/qv_queue_bench" --benchmark_format=json >"$work/queue.json" 2>/dev/null
"$build/bench/qv_queue_scale_bench" --benchmark_format=json >"$work/scale.json" 2>/dev/null

python3 - "$work/queue.json" "$work/scale.json" <<'PY'
import json, sys
queue = json.load(open(sys.argv[1]))["benchmarks"]
scale = json.load(open(sys.argv[2]))["benchmarks"]

def runs(benchmarks):
    found = {}
    for run in benchmarks:
        name = run["name"].split("/")[0]
        if run.get("aggregate_name", "median") == "median":
            found[name] = run
    return found

medians = runs(queue)
print(f"{'queue at 540,000 rows':<24} {'service ms':>11} {'anchor ms':>10} {'ratio':>7}   (sides in turns)")
for operation in ["AddUploadPart", "Refresh", "ReadyBatch", "InProgressSummaries", "FailedSummaries",
                  "RecentlyCompleted"]:
    run = medians.get(operation)
    if not run:
        continue
    anchor = run["anchor_us"] / 1000
    print(f"{operation:<24} {run['service_us'] / 1000:>11.3f} {anchor:>10.3f} {run['service_ratio']:>7.2f}")
    if "layer_us" in run:
        print(f"{'  record layer':<24} {run['layer_us'] / 1000:>11.3f} {anchor:>10.3f} {run['layer_ratio']:>7.2f}")
latency = medians.get("AddUploadPartLatency")
if latency:
    print(f"addUploadPart with the window polling: p50 {latency['p50_ms']:.2f} ms, p99 {latency['p99_ms']:.2f} ms, "
          f"max {latency['max_ms']:.2f} ms")
    steps = ["to_write", "write", "to_read", "read_to_notice", "to_caller"]
    print("  steps, p50/p99 ms: " + ", ".join(
        f"{step} {latency[step + '_p50_ms']:.2f}/{latency[step + '_p99_ms']:.2f}" for step in steps))
    print("  wake-up hops of every job, p50/p99 ms: " + ", ".join(
        f"{pool} {latency['hop_' + pool + '_p50_ms']:.2f}/{latency['hop_' + pool + '_p99_ms']:.2f}"
        for pool in ["work", "io", "main"]))
print()
print(f"{'scaling (sizes in turns)':<24} {'1k ms':>9} {'10k ms':>9} {'100k ms':>9} {'1k/10k':>7} {'100k/10k':>9}")
for name, run in runs(scale).items():
    print(f"{name:<24} {run['1k_us'] / 1000:>9.3f} {run['10k_us'] / 1000:>9.3f} {run['100k_us'] / 1000:>9.3f} "
          f"{run['1k_ratio']:>7.2f} {run['100k_ratio']:>9.2f}")
    extras = {"cpu_us": ("process cpu ms", 1000), "first_ms": ("first pass ms", 1),
              "max_write_hold_ms": ("max write hold ms", 1)}
    for extra, (label, scale) in extras.items():
        if "10k_" + extra in run and (extra != "cpu_us" or name == "Pass"):
            print(f"{'  ' + label:<24} " +
                  " ".join(f"{run[size + '_' + extra] / scale:>9.3f}" for size in ["1k", "10k", "100k"]))
PY
