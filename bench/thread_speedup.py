"""Speed-up of gmmsig's threads against one thread of the same build.

Runs bench/thread_bench (built by the bench preset) and prints a Markdown table: the median real
time of each benchmark at 1, 2, 4, 8 and all threads, the speed-up of 2 threads over 1, the ratio
of 8 threads to 1, and the targets of those where there are any. On a machine with fewer than 8
idle cores (its core count minus the one-minute load average when the run starts) the targets are
shown but not judged.

Usage: /usr/bin/python3 bench/thread_speedup.py [build/bench/bench/thread_bench] [filter]
"""
import json
import os
import re
import subprocess
import sys
import time

# Ratio of 8 threads to 1 that each benchmark must reach.
TARGETS = {
    "em_pass/100000x8x10 full": 0.18,
    "estimate_from_10/100000x8x10 full": 0.22,
    "em_pass/1000000x4x8 full": 0.25,
    "em_pass/20000x32x5 full": 0.25,
    "em_pass/20000x200x4 full": 0.25,
}

# Speed-up of 2 threads over 1 (one-thread time / two-thread time) that a benchmark must reach.
TWO_THREAD_TARGETS = {
    "expectation_step/100000x8x10 full": 1.8,
}


def main(argv):
    binary = argv[1] if len(argv) > 1 else "build/bench/bench/thread_bench"
    pattern = argv[2] if len(argv) > 2 else "."
    cores = len(os.sched_getaffinity(0))
    load = os.getloadavg()[0]
    idle = max(0.0, cores - load)
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    run = subprocess.run(
        [binary, "--benchmark_format=json", f"--benchmark_filter={pattern}",
         "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
         "--benchmark_min_time=0.3"],
        check=True, capture_output=True, text=True)
    report = json.loads(run.stdout)
    load_after = os.getloadavg()[0]

    times = {}  # (name, threads) -> median seconds
    for b in report["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        m = re.match(r"(.*)/threads:(\d+)", b["run_name"])
        if not m:
            continue
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        times[(m.group(1), int(m.group(2)))] = b["real_time"] * unit

    counts = sorted({t for _, t in times})
    names = []
    for name, _ in times:
        if name not in names:
            names.append(name)
    model = "unknown processor"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    judged = idle >= 8
    print(f"Machine: {model}, {cores} cores in the affinity mask; load average "
          f"{load:.1f} at the start and {load_after:.1f} at the end, so about {idle:.0f} idle cores"
          f" ({'targets judged' if judged else 'fewer than 8: targets not judged'}). {started}.")
    print(f"Command: /usr/bin/python3 bench/thread_speedup.py {binary} '{pattern}'")
    print()
    header = "| benchmark | " + " | ".join(f"{t} thr (ms)" for t in counts)
    print(header + " | 1 / 2 | 8 / 1 | target |")
    print("|---" * (len(counts) + 4) + "|")
    for name in names:
        row = [f"{times[(name, t)] * 1e3:.4g}" if (name, t) in times else "-" for t in counts]
        speedup = ""
        if (name, 1) in times and (name, 2) in times:
            speedup = f"{times[(name, 1)] / times[(name, 2)]:.2f}"
        ratio = ""
        if (name, 1) in times and (name, 8) in times:
            ratio = f"{times[(name, 8)] / times[(name, 1)]:.3f}"
        targets = []
        if name in TWO_THREAD_TARGETS and speedup:
            verdict = ""
            if judged:
                verdict = " met" if float(speedup) >= TWO_THREAD_TARGETS[name] else " missed"
            targets.append(f"1 / 2 >= {TWO_THREAD_TARGETS[name]}{verdict}")
        if name in TARGETS:
            verdict = ""
            if judged and ratio:
                verdict = " met" if float(ratio) <= TARGETS[name] else " missed"
            targets.append(f"8 / 1 <= {TARGETS[name]}{verdict}")
        print(f"| {name} | " + " | ".join(row) + f" | {speedup} | {ratio} | {'; '.join(targets)} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
