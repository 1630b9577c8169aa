#!/usr/bin/env python3
"""Runs the lock benchmarks and the whole-run comparison with the floor
program, and prints one Markdown report: each case, each peer, and ours as a
ratio to the reference, against its goal.

Contended figures are the median of several repetitions; the spread is the
coefficient of variation across them. Instruction counts come from
callgrind and repeat exactly from run to run; wall times from hyperfine.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

PEERS = ["Ours", "StdMutex", "StdRecursiveMutex", "AdaptiveMutex"]
# A small fixed environment, the same for both programs.
FIXED_ENVIRONMENT = {"PATH": "/usr/bin:/bin", "LANG": "C"}


def run_lock_bench(path, repetitions, min_time):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        json_path = out.name
    subprocess.run(
        [path, f"--benchmark_repetitions={repetitions}",
         "--benchmark_report_aggregates_only=true",
         f"--benchmark_min_time={min_time}",
         f"--benchmark_out={json_path}", "--benchmark_out_format=json"],
        check=True, stdout=subprocess.DEVNULL)
    with open(json_path) as f:
        data = json.load(f)
    os.unlink(json_path)
    return data


def aggregates(data):
    """{run_name: {aggregate_name: benchmark entry}}"""
    table = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            table.setdefault(b["run_name"], {})[b["aggregate_name"]] = b
    return table


def callgrind_instructions(path):
    if shutil.which("valgrind") is None:
        return None
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", path],
        env=FIXED_ENVIRONMENT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        text=True, check=True)
    match = re.search(r"Collected : (\d+)", result.stderr)
    return int(match.group(1)) if match else None


def hyperfine_times(floor, program, runs):
    if shutil.which("hyperfine") is None:
        return None
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        json_path = out.name
    subprocess.run(
        ["hyperfine", "-N", "--warmup", "100", "--runs", str(runs),
         "--export-json", json_path, floor, program],
        env={**os.environ, **FIXED_ENVIRONMENT}, check=True,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(json_path) as f:
        results = json.load(f)["results"]
    os.unlink(json_path)
    return [(r["median"], r["mean"], r["stddev"]) for r in results]


def verdict(ratio, goal, at_most):
    met = ratio <= goal if at_most else ratio >= goal
    sign = "≤" if at_most else "≥"
    return f"{sign} {goal:g}x", "met" if met else "**missed**"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--lock-bench", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--min-time", type=float, default=0.3)
    parser.add_argument("--runs", type=int, default=2000)
    args = parser.parse_args()

    print("running the lock benchmarks ...", file=sys.stderr)
    data = run_lock_bench(args.lock_bench, args.repetitions, args.min_time)
    table = aggregates(data)
    context = data["context"]
    processors = int(context.get("processors", context.get("num_cpus", 0)))

    def median(name, field="real_time"):
        return table[name]["median"][field]

    def spread(name, field="real_time"):
        entry = table[name]
        mean = entry["mean"][field]
        return 100.0 * entry["stddev"][field] / mean if mean else 0.0

    print("running callgrind ...", file=sys.stderr)
    floor_ir = callgrind_instructions(args.floor)
    ours_ir = callgrind_instructions(args.program)
    print("running hyperfine ...", file=sys.stderr)
    times = hyperfine_times(args.floor, args.program, args.runs)
    sys.stderr.flush()

    print(f"# Performance report\n")
    print(f"Machine: {processors} processors ({context.get('num_cpus')} online), "
          f"{context.get('mhz_per_cpu')} MHz; {args.repetitions} repetitions, "
          f"median shown, spread = coefficient of variation.\n")

    print("## Uncontended and recursive pairs (ns per enter/leave pair)\n")
    print("| case | ours | std::mutex | std::recursive_mutex | glibc adaptive | atomic floor "
          "| ratio | goal | |")
    print("|---|---|---|---|---|---|---|---|---|")
    unc = {p: median(f"uncontended<{p}>") for p in PEERS + ["AtomicFloor"]}
    cells = " | ".join(f"{unc[p]:.2f}" for p in PEERS + ["AtomicFloor"])
    r = unc["Ours"] / unc["StdMutex"]
    print(f"| uncontended | {cells} | {r:.2f}x std::mutex | {' | '.join(verdict(r, 0.75, True))} |")
    r = unc["Ours"] / unc["AtomicFloor"]
    print(f"| uncontended | {cells} | {r:.2f}x floor | {' | '.join(verdict(r, 2.5, True))} |")
    rec_ours = median("recursive_reentry<Ours>")
    rec_std = median("recursive_reentry<StdRecursiveMutex>")
    r = rec_ours / rec_std
    print(f"| recursive re-entry | {rec_ours:.2f} | | {rec_std:.2f} | | | "
          f"{r:.2f}x std::recursive_mutex | {' | '.join(verdict(r, 0.5, True))} |")

    print("\n## Contended (million pairs per second, all threads together)\n")
    print("| section | threads | ours | std::mutex | std::recursive_mutex | glibc adaptive "
          "| spread ours / std::mutex | ratio to std::mutex | goal | |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    thread_counts = sorted({int(m.group(1)) for name in table
                            for m in [re.search(r"threads:(\d+)$", name)] if m})
    for section in ["tiny", "longer"]:
        for threads in thread_counts:
            names = {p: f"contended<{p}, {section}_section>/real_time/threads:{threads}"
                     for p in PEERS}
            if any(n not in table for n in names.values()):
                continue
            rate = {p: median(names[p], "items_per_second") / 1e6 for p in PEERS}
            r = rate["Ours"] / rate["StdMutex"]
            oversubscribed = threads > processors
            goal = 0.8 if oversubscribed else 1.0
            label = f"{threads} (oversubscribed)" if oversubscribed else str(threads)
            cells = " | ".join(f"{rate[p]:.1f}" for p in PEERS)
            spreads = (f"{spread(names['Ours'], 'items_per_second'):.0f}% / "
                       f"{spread(names['StdMutex'], 'items_per_second'):.0f}%")
            print(f"| {section} | {label} | {cells} | {spreads} | {r:.2f}x | "
                  f"{' | '.join(verdict(r, goal, False))} |")

    print("\n## A waiter on a lock held for 200 ms (processor time the waiter used)\n")
    ours_cpu = table["long_held_waiter<Ours>/iterations:3/real_time"]["median"]["waiter_cpu_us"]
    std_cpu = table["long_held_waiter<StdMutex>/iterations:3/real_time"]["median"]["waiter_cpu_us"]
    r = ours_cpu / std_cpu
    print("| ours | std::mutex | ratio | goal | |\n|---|---|---|---|---|")
    print(f"| {ours_cpu:.1f} µs | {std_cpu:.1f} µs | {r:.2f}x | {' | '.join(verdict(r, 2.0, True))} |")

    size = int(context.get("sizeof_CRITICAL_SECTION", 0))
    glibc = context.get("sizeof_pthread_mutex_t")
    print(f"\nsizeof(CRITICAL_SECTION) = {size} bytes (goal ≤ 24: "
          f"{'met' if 0 < size <= 24 else '**missed**'}); a glibc mutex is {glibc}.\n")

    print("## The whole run against the floor program\n")
    print("| measure | floor | lock-lifecycle | ratio | goal | |\n|---|---|---|---|---|---|")
    if floor_ir and ours_ir:
        r = ours_ir / floor_ir
        print(f"| instructions, whole process (callgrind) | {floor_ir} | {ours_ir} | {r:.3f}x | "
              f"{' | '.join(verdict(r, 1.15, True))} |")
    else:
        print("| instructions (callgrind) | not measured: valgrind is not installed | | | | |")
    if times:
        (f_med, f_mean, f_sd), (o_med, o_mean, o_sd) = times
        r = o_mean / f_mean
        print(f"| wall time, mean ± σ over {args.runs} runs (hyperfine) | "
              f"{f_mean * 1e3:.3f} ± {f_sd * 1e3:.3f} ms | {o_mean * 1e3:.3f} ± {o_sd * 1e3:.3f} ms | "
              f"{r:.3f}x | {' | '.join(verdict(r, 1.1, True))} |")
    else:
        print("| wall time (hyperfine) | not measured: `apt-get install hyperfine` | | | | |")


if __name__ == "__main__":
    main()
