#!/usr/bin/env bash
# Upload throughput to a local S3 server, side by side: the upload engine (qv_upload_bench: the whole road from the
# queue, the engine's POST-policy and presigned-PUT requests alone, and libcurl's multi interface) and the curl
# command-line tool doing the same PUTs of 200 segments of 1 MiB each with the same parallelism (4, the engine's
# connections per host).
#
# Usage: bench/compare-upload.sh [build dir]   (default build/default; builds qv_upload_bench there first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
segments=200
parallel=4
bucket=quorvia-test

cmake --build "$build" --target qv_upload_bench >/dev/null

work=$(mktemp -d /tmp/qv-compare-upload-XXXXXX)
s3pid=
cleanup() {
    [ -n "$s3pid" ] && kill "$s3pid" 2>/dev/null && wait "$s3pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The same segments as the benchmark: 1 MiB each.
mkdir -p "$work/segments" "$work/s3"
head -c $((segments * 1048576)) /dev/urandom > "$work/all.bin"
split -b 1048576 -d -a 3 "$work/all.bin" "$work/segments/screen-"
rm "$work/all.bin"

# s3rver on a free loopback port, as the benchmark's harness runs it.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
node tools/node_modules/.bin/s3rver -d "$work/s3" -a 127.0.0.1 -p "$port" --silent --configure-bucket "$bucket" \
    >"$work/s3rver.log" 2>&1 &
s3pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
done

# curl: every PUT signed with the server's built-in key, at most $parallel at once.
config="$work/curl.config"
: >"$config"
for file in "$work"/segments/*; do
    name=$(basename "$file")
    printf 'url = "http://127.0.0.1:%s/%s/curl/%s.m4s"\nupload-file = "%s"\noutput = "/dev/null"\n' \
        "$port" "$bucket" "$name" "$file" >>"$config"
done
start=$(date +%s.%N)
curl --silent --no-progress-meter --show-error --fail --parallel --parallel-max "$parallel" --aws-sigv4 "aws:amz:us-east-1:s3" \
    --user S3RVER:S3RVER -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -H "Content-Type: application/octet-stream" \
    --config "$config"
end=$(date +%s.%N)
curl_seconds=$(python3 -c "print($end - $start)")

json="$work/bench.json"
"$build/bench/qv_upload_bench" --benchmark_min_time=0.01 --benchmark_format=json >"$json" 2>/dev/null

python3 - "$json" "$curl_seconds" "$segments" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
curl_seconds, segments = float(sys.argv[2]), int(sys.argv[3])
mib = segments  # 1 MiB each
rows = [(r["name"].replace("/real_time", ""), r["real_time"] / 1000.0) for r in runs]
rows.append(("curl CLI --parallel-max 4 (PUT)", curl_seconds))
print(f"{'upload of %d x 1 MiB to s3rver' % segments:<40} {'seconds':>8} {'MiB/s':>8} {'segments/s':>11}")
for name, seconds in rows:
    print(f"{name:<40} {seconds:>8.2f} {mib / seconds:>8.1f} {segments / seconds:>11.1f}")
PY
