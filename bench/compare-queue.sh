#!/usr/bin/env bash
# The upload queue side by side with its anchor (plain SQL on a schema of the benchmark's own, through the
# sqlite3 library): qv_queue_bench at 540,000 rows, printed as service time / anchor time per operation, with
# the insert-latency percentiles; then qv_queue_scale_bench (processing pass, counter refresh and clean-up at
# 1k, 10k and 100k parts). A ratio that grows between two runs is a regression (a lost index, a costlier
# statement or layer).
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

def ms(run):
    factor = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
    return run["real_time"] * factor

medians = {}
for run in queue:
    name = run["name"].split("/min_time")[0].split("/iterations")[0]
    if run.get("aggregate_name", "median") == "median":
        medians[name] = run
print(f"{'queue at 540,000 rows':<24} {'service ms':>11} {'anchor ms':>10} {'ratio':>7}")
for operation in ["AddUploadPart", "Refresh", "ReadyBatch", "InProgressSummaries", "FailedSummaries",
                  "RecentlyCompleted"]:
    service, anchor = medians.get(operation + "/service"), medians.get(operation + "/sqlite3")
    if service and anchor:
        print(f"{operation:<24} {ms(service):>11.3f} {ms(anchor):>10.3f} {ms(service) / ms(anchor):>7.2f}")
latency = medians.get("AddUploadPartLatency/service")
if latency:
    print(f"addUploadPart with the window polling: p50 {latency['p50_ms']:.2f} ms, p99 {latency['p99_ms']:.2f} ms, "
          f"max {latency['max_ms']:.2f} ms")
print()
print(f"{'scaling':<24} {'ms':>9} {'extra':>24}")
for run in scale:
    extra = {k: v for k, v in run.items() if k in ("process_cpu_ms", "max_write_hold_ms")}
    extra = " ".join(f"{k}={v:.2f}" for k, v in extra.items())
    print(f"{run['name'].split('/min_time')[0]:<24} {ms(run):>9.3f} {extra:>24}")
PY
