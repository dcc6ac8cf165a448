#!/usr/bin/env bash
# Upload throughput to a local S3 server (s3rver), 200 segments of 1 MiB, side by side (qv_upload_bench): the
# upload engine's POST-policy uploads (what the product sends) beside the curl command-line tool sending the
# same multipart POSTs, and the engine's presigned PUTs beside libcurl's multi interface and the curl tool
# sending the same PUTs; all at the engine's parallelism (4 connections), the sides in turns, 5 rounds after
# one uncounted run of each. Prints each side's median time and MiB/s and the median of its per-round ratios
# to the curl tool; then the backlog's drain from the queue to storage at the product's pacing (a pass every
# 3 s, at most 10 uploads per pass: about 3.3 MiB/s) beside the curl tool's time for the same 200 MiB of POSTs.
#
# Usage: bench/compare-upload.sh [build dir]   (default build/default; builds qv_upload_bench there first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

cmake --build "$build" --target qv_upload_bench >/dev/null

work=$(mktemp -d /tmp/qv-compare-upload-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/bench/qv_upload_bench" --benchmark_format=json >"$work/bench.json"

python3 - "$work/bench.json" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
runs = {r["name"].split("/iterations")[0]: r for r in report["benchmarks"]}
segments, mib = 200, 200  # 1 MiB each
load = ", ".join(f"{x:.2f}" for x in report["context"].get("load_avg", []))
print(f"upload of {segments} x 1 MiB to s3rver; sides in turns, median of 5 rounds after one warm-up run each "
      f"(load average {load})")
print(f"{'':<54} {'seconds':>8} {'MiB/s':>8} {'ratio to curl tool':>19}")
def rows(run, sides):
    for side, label in sides:
        seconds = run[side + "_us"] / 1e6
        ratio = f"{run[side + '_ratio']:.2f}" if side + "_ratio" in run else "1.00"
        print(f"  {label:<52} {seconds:>8.2f} {mib / seconds:>8.1f} {ratio:>19}")
post = runs["PolicyUploads"]
print("POST-policy uploads (multipart POST, what the product sends)")
rows(post, [("engine", "engine (uploadWithPolicy, 10 dispatched, 4 conns)"),
            ("curl_tool", "curl tool (same POSTs, --parallel-max 4)")])
print("presigned PUTs")
rows(runs["PresignedPuts"], [("engine", "engine (uploadToPresignedURL, 4 at once)"),
                             ("libcurl", "libcurl multi (same PUTs, 4 in flight)"),
                             ("curl_tool", "curl tool (same PUTs, --parallel-max 4)")])
drain = runs["Engine/QueueToStorage"]["real_time"] / 1000
floor = post["curl_tool_us"] / 1e6
print("backlog drain, queue to storage at the product's pacing (a pass every 3 s, at most 10 uploads per pass)")
print(f"  {'drain of the queued 200 MiB':<52} {drain:>8.2f} {mib / drain:>8.1f} {drain / floor:>19.2f}")
print(f"  {'curl tool floor (the same 200 MiB of POSTs)':<52} {floor:>8.2f} {mib / floor:>8.1f} {1:>19.2f}")
PY
