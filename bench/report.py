#!/usr/bin/env python3
"""Runs the lock benchmarks and the whole-run comparison with the floor
program, and prints one Markdown report: each case, each peer, and ours as a
ratio to the reference, against its goal.

The uncontended, recursive and long-held rows come from lock_bench, its
repetitions in random order so that a slow stretch of the machine does not
fall on one lock's repetitions only. Contended figures come from
contention_bench: every lock interleaved in each repetition, ratios taken
within a repetition, median and range shown.
Instruction counts come from callgrind and repeat exactly from run to run;
wall times from hyperfine.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

PEERS = ["Ours", "StdMutex", "StdRecursiveMutex", "AdaptiveMutex"]  # lock_bench's rows
# A small fixed environment, the same for both programs.
FIXED_ENVIRONMENT = {"PATH": "/usr/bin:/bin", "LANG": "C"}


def run_lock_bench(path, repetitions, min_time):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        json_path = out.name
    subprocess.run(
        [path, f"--benchmark_repetitions={repetitions}",
         "--benchmark_enable_random_interleaving=true",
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


CONTENTION_PEERS = ["StdMutex", "StdRecursiveMutex", "AdaptiveMutex", "AbslMutex",
                    "TbbSpinMutex", "TbbMutex", "TbbQueuingMutex"]
NAMES = {"Ours": "ours", "StdMutex": "std::mutex", "StdRecursiveMutex": "std::recursive_mutex",
         "AdaptiveMutex": "glibc adaptive", "AbslMutex": "absl::Mutex",
         "TbbSpinMutex": "tbb::spin_mutex", "TbbMutex": "tbb::mutex",
         "TbbQueuingMutex": "tbb::queuing_mutex"}
SECTIONS = {"tiny": "tiny", "longer": "longer", "tiny_outside": "tiny + work outside"}


def run_contention_bench(path, repetitions):
    out = subprocess.run([path, "--repetitions", str(repetitions)], check=True,
                         capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def ratios(rows, kind, section, threads, peer, field, invert=False):
    """Ours / peer within each repetition: (median, low, high)."""
    by_rep = {}
    for r in rows:
        if r["kind"] == kind and r["section"] == section and r["threads"] == threads:
            by_rep.setdefault(r["repetition"], {})[r["lock"]] = r[field]
    values = [(v["Ours"] / v[peer]) for v in by_rep.values()
              if "Ours" in v and v.get(peer)]
    if invert:
        values = [1 / x for x in values]
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def row_median(rows, kind, section, threads, lock, field):
    values = [r[field] for r in rows if r["kind"] == kind and r["section"] == section
              and r["threads"] == threads and r["lock"] == lock]
    return statistics.median(values) if values else None


def fmt_ratio(r):
    return f"{r[0]:.2f}x ({r[1]:.2f}–{r[2]:.2f})" if r else "–"


def print_contention(rows, repetitions):
    context = next(r for r in rows if r["kind"] == "context")
    processors = context["processors"]
    thread_counts = sorted({r["threads"] for r in rows if r["kind"] == "throughput"})
    print(f"\n## Contended ({repetitions} interleaved repetitions of {context['duration_ms']} ms "
          "a row; ratio = ours ÷ peer within each repetition, median (range))\n")
    print("absl::Mutex runs with deadlock detection off, as in an NDEBUG build of it.\n")
    print("| section | threads | ours, M pairs/s | vs absl::Mutex | vs std::mutex "
          "| strongest peer | vs strongest | vs better of tbb spin/mutex "
          "| CPU/pair ours, absl (ns) | CPU vs absl | sleeps/1000 ours, absl "
          "| Jain ours, absl |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for section in SECTIONS:
        for threads in thread_counts:
            ours = row_median(rows, "throughput", section, threads, "Ours", "pairs_per_s")
            if ours is None:
                continue
            medians = {p: row_median(rows, "throughput", section, threads, p, "pairs_per_s")
                       for p in CONTENTION_PEERS}
            strongest = max(medians, key=lambda p: medians[p] or 0)
            tbb = max(["TbbSpinMutex", "TbbMutex"], key=lambda p: medians[p] or 0)
            cpu = [row_median(rows, "throughput", section, threads, lock, "cpu_ns")
                   for lock in ("Ours", "AbslMutex")]
            sleeps = [row_median(rows, "throughput", section, threads, lock, "sleeps")
                      for lock in ("Ours", "AbslMutex")]
            jain = [row_median(rows, "throughput", section, threads, lock, "jain")
                    for lock in ("Ours", "AbslMutex")]
            label = f"{threads} (oversubscribed)" if threads > processors else str(threads)
            print(f"| {SECTIONS[section]} | {label} | {ours / 1e6:.1f} "
                  f"| {fmt_ratio(ratios(rows, 'throughput', section, threads, 'AbslMutex', 'pairs_per_s'))} "
                  f"| {fmt_ratio(ratios(rows, 'throughput', section, threads, 'StdMutex', 'pairs_per_s'))} "
                  f"| {NAMES[strongest]} "
                  f"| {fmt_ratio(ratios(rows, 'throughput', section, threads, strongest, 'pairs_per_s'))} "
                  f"| {fmt_ratio(ratios(rows, 'throughput', section, threads, tbb, 'pairs_per_s'))} "
                  f"| {cpu[0]:.0f}, {cpu[1]:.0f} "
                  f"| {fmt_ratio(ratios(rows, 'throughput', section, threads, 'AbslMutex', 'cpu_ns'))} "
                  f"| {sleeps[0]:.2f}, {sleeps[1]:.2f} | {jain[0]:.3f}, {jain[1]:.3f} |")

    machine = [r for r in rows if r["kind"] == "machine"]
    if machine:
        print("\n## The machine's own fairness (the longer section's work, no lock, each "
              "thread on its own data)\n")
        print("| threads | Jain, median (range) |")
        print("|---|---|")
        for threads in sorted({r["threads"] for r in machine}):
            values = [r["jain"] for r in machine if r["threads"] == threads]
            print(f"| {threads} | {statistics.median(values):.3f} "
                  f"({min(values):.3f}–{max(values):.3f}) |")

    print("\n## Waits for the lock (timed rows, run apart; median over repetitions)\n")
    print("| section | threads | lock | p50 | p99 | max (median) | max (worst) | Jain |")
    print("|---|---|---|---|---|---|---|---|")
    wait_threads = sorted({r["threads"] for r in rows if r["kind"] == "waits"})
    for section in ("tiny", "longer"):
        for threads in wait_threads:
            for lock in ("Ours", "AbslMutex", "StdMutex", "TbbMutex"):
                sel = [r for r in rows if r["kind"] == "waits" and r["section"] == section
                       and r["threads"] == threads and r["lock"] == lock]
                if not sel:
                    continue
                med = lambda f: statistics.median(r[f] for r in sel)
                print(f"| {SECTIONS[section]} | {threads} | {NAMES[lock]} "
                      f"| {med('wait_p50_ns') / 1e3:.2f} µs | {med('wait_p99_ns') / 1e3:.1f} µs "
                      f"| {med('wait_max_ns') / 1e6:.1f} ms "
                      f"| {max(r['wait_max_ns'] for r in sel) / 1e6:.1f} ms | {med('jain'):.3f} |")

    print("\n## Spin policy (one waiter arriving as a hold begins; spin count 0x80000400)\n")
    print("| lock | case | hold | trials | slept | mean wait |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        if r["kind"] == "spin_policy":
            print(f"| {NAMES[r['lock']]} | {r['case'].replace('_', ' ')} | {r['hold_us']} µs "
                  f"| {r['trials']} | {100 * r['slept_share']:.0f}% | {r['mean_wait_us']:.1f} µs |")


def verdict(ratio, goal, at_most):
    met = ratio <= goal if at_most else ratio >= goal
    sign = "≤" if at_most else "≥"
    return f"{sign} {goal:g}x", "met" if met else "**missed**"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--lock-bench", required=True)
    parser.add_argument("--contention-bench", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--lock-repetitions", type=int, default=9)
    parser.add_argument("--min-time", type=float, default=0.3)
    parser.add_argument("--runs", type=int, default=2000)
    args = parser.parse_args()

    print("running the lock benchmarks ...", file=sys.stderr)
    data = run_lock_bench(args.lock_bench, args.lock_repetitions, args.min_time)
    table = aggregates(data)
    context = data["context"]
    processors = int(context.get("processors", context.get("num_cpus", 0)))

    def median(name, field="real_time"):
        return table[name]["median"][field]

    print("running the contention benchmark ...", file=sys.stderr)
    contention = run_contention_bench(args.contention_bench, args.repetitions)
    print("running callgrind ...", file=sys.stderr)
    floor_ir = callgrind_instructions(args.floor)
    ours_ir = callgrind_instructions(args.program)
    print("running hyperfine ...", file=sys.stderr)
    times = hyperfine_times(args.floor, args.program, args.runs)
    sys.stderr.flush()

    print(f"# Performance report\n")
    print(f"Machine: {processors} processors ({context.get('num_cpus')} online), "
          f"{context.get('mhz_per_cpu')} MHz; {args.lock_repetitions} repetitions of the "
          f"uncontended, recursive and long-held rows, {args.repetitions} of the contended "
          f"ones; medians shown.\n")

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

    print_contention(contention, args.repetitions)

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
