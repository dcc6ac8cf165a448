#!/usr/bin/env bash
# Verification of an update archive (length, SHA-256 and signature, streamed in 64 KiB blocks) beside
# sha256sum of the same file, the floor: each side run 7 times in turns over a warm page cache; prints the
# median seconds of each, the ratio (target: at most 1.5) and the peak resident memory of each side at 10 MiB and at
# 100 MiB (target: the verifier's does not grow with the archive).
#
# Usage: bench/compare-update.sh [build dir]   (default build/default; builds the benchmark there first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
cmake --build "$build" --target qv_update_verify_bench >/dev/null
work=$(mktemp -d /tmp/qv-compare-update-XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$build/bench/qv_update_verify_bench" "$work" <<'PY'
import os, statistics, subprocess, sys, time
bench, work = sys.argv[1], sys.argv[2]

def peak(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0

def run(argv):
    # Wall time of the whole program; peak resident memory read as VmHWM while it runs (ru_maxrss would carry
    # this Python process's own size across the exec).
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE)
    highest = 0
    while child.poll() is None:
        highest = max(highest, peak(child.pid))
        time.sleep(0.002)
    seconds = time.perf_counter() - start
    out = child.stdout.read().split()
    if child.returncode != 0:
        sys.exit(f"{argv} failed")
    if len(out) == 2 and argv[0] == bench:
        highest = int(out[1])  # the verifier's own exact figure
    return seconds, highest

sha = subprocess.check_output(["which", "sha256sum"], text=True).strip()
for mib in (10, 100):
    archive = os.path.join(work, f"archive-{mib}")
    with open(archive, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))
    item = archive + ".json"
    subprocess.check_call([bench, "sign", archive, item])
    ours, floor, ours_mem, floor_mem = [], [], 0, 0
    run([sha, archive])  # warm the page cache
    for _ in range(7):
        t, m = run([bench, "verify", archive, item]); ours.append(t); ours_mem = max(ours_mem, m)
        t, m = run([sha, archive]); floor.append(t); floor_mem = max(floor_mem, m)
    o, s = statistics.median(ours), statistics.median(floor)
    print(f"{mib:>4} MiB  verify {o:.3f} s  sha256sum {s:.3f} s  ratio {o / s:.2f}  "
          f"peak memory verify {ours_mem} KiB  sha256sum {floor_mem} KiB")
PY
