#!/usr/bin/env python3
"""What a running process costs while it waits, read from /proc over a fixed time.

Usage: idle_meter.py PID SECONDS
Prints one JSON object: the seconds measured, the process's CPU (user + system) as a percentage of one core,
its wake-ups a second (voluntary and involuntary context switches of all its threads), the most threads it
had at a sample, and the wake-ups a second of each thread name (threads of one name summed). A thread that
starts during the time counts from zero; one that ends counts up to its last sample (samples every second).
"""
import json
import os
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def read_threads(pid):
    """{tid: (name, switches)} of every thread of pid now."""
    threads = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return threads
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(f"{base}/comm") as f:
                name = f.read().strip()
            switches = 0
            with open(f"{base}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
        threads[int(tid)] = (name, switches)
    return threads


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are the 14th and 15th fields; after the command name they are at 11 and 12.
    return int(fields[11]) + int(fields[12])


def main():
    pid, seconds = int(sys.argv[1]), float(sys.argv[2])
    first = read_threads(pid)
    last = dict(first)
    start_ticks = cpu_ticks(pid)
    start = time.monotonic()
    most = len(first)
    while (left := start + seconds - time.monotonic()) > 0:
        time.sleep(min(1.0, left))
        now = read_threads(pid)
        most = max(most, len(now))
        last.update(now)
    elapsed = time.monotonic() - start
    end_ticks = cpu_ticks(pid)
    by_name = {}
    total = 0
    for tid, (name, switches) in last.items():
        woke = switches - first.get(tid, (name, 0))[1]
        by_name[name] = by_name.get(name, 0) + woke
        total += woke
    print(json.dumps({
        "seconds": round(elapsed, 2),
        "cpu_percent": round(100.0 * (end_ticks - start_ticks) / TICKS / elapsed, 2),
        "wakeups_per_second": round(total / elapsed, 2),
        "threads": most,
        "threads_at_end": len(read_threads(pid)),
        "by_thread": {name: round(n / elapsed, 2) for name, n in sorted(by_name.items(), key=lambda kv: -kv[1])},
    }))


if __name__ == "__main__":
    main()
