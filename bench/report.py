#!/usr/bin/env python3
"""Runs the lock benchmarks and the whole-run comparison with the floor
program, and writes the performance page (docs/performance.md) with its
plots (docs/*.png); the page is also printed on standard output.

The uncontended, recursive and long-held rows come from lock_bench (Google
Benchmark), its repetitions in random order so that a slow stretch of the
machine does not fall on one lock's repetitions only. Contended figures
come from contention_bench: every lock interleaved in each repetition,
ratios taken within a repetition, their median and range shown.
Instruction counts come from callgrind and repeat exactly from run to run;
wall times from hyperfine.

Everything a run measured (the machine, lock_bench's JSON, every line of
contention_bench, callgrind's and hyperfine's figures) goes to one JSON-lines
log (--log); --from-log rewrites the page from such a log without running
anything.
"""

import argparse
import datetime
import json
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LOCKS = ["Ours", "StdMutex", "AdaptiveMutex", "AbslMutex"]
PEERS = LOCKS[1:]
NAMES = {"Ours": "ours", "StdMutex": "std::mutex", "AdaptiveMutex": "glibc adaptive",
         "AbslMutex": "absl::Mutex", "StdRecursiveMutex": "std::recursive_mutex",
         "AtomicFloor": "atomic floor"}
LOCK_BENCH_PEERS = ["Ours", "StdMutex", "StdRecursiveMutex", "AdaptiveMutex"]
INSIDES = ["counter", "100ns", "1us", "10us"]
OUTSIDES = ["0", "0.5us", "2us", "10us", "50us"]
INSIDE_TEXT = {"counter": "counter", "100ns": "~100 ns", "1us": "~1 µs", "10us": "~10 µs"}
OUTSIDE_TEXT = {"0": "none", "0.5us": "~0.5 µs", "2us": "~2 µs", "10us": "~10 µs",
                "50us": "~50 µs"}
OUTSIDE_US = {"0": 0, "0.5us": 0.5, "2us": 2, "10us": 10, "50us": 50}
CONDITIONS = ["normal", "one_cpu", "busy", "idle_contender", "busy_idle"]
CONDITION_TEXT = {"normal": "machine as it is", "one_cpu": "one processor (taskset)",
                  "busy": "busy machine (a spinning process per processor)",
                  "idle_contender": "one SCHED_IDLE contender",
                  "busy_idle": "busy machine and one SCHED_IDLE contender"}
COLORS = {"Ours": "#d62728", "StdMutex": "#1f77b4", "AdaptiveMutex": "#2ca02c",
          "AbslMutex": "#9467bd"}
# A small fixed environment, the same for both programs.
FIXED_ENVIRONMENT = {"PATH": "/usr/bin:/bin", "LANG": "C"}


# --- Running ----------------------------------------------------------------

def machine_info():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        with open("/proc/loadavg") as f:
            load = [float(x) for x in f.read().split()[:3]]
    except OSError:
        load = []
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
    commit, dirty = None, None
    try:
        commit = subprocess.run(["git", "-C", source, "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True, check=True).stdout.strip()
        dirty = bool(subprocess.run(["git", "-C", source, "status", "--porcelain",
                                     "--untracked-files=no", "--", "compat", "bench", "src"],
                                    capture_output=True, text=True, check=True).stdout.strip())
    except (OSError, subprocess.CalledProcessError):
        pass
    return {"kind": "machine", "cpu_model": model, "processors": os.cpu_count(),
            "commit": commit, "dirty": dirty,
            "kernel": platform.release(), "load_average": load,
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}


def run_lock_bench(path, repetitions, min_time):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        json_path = out.name
    result = subprocess.run(
        [path, f"--benchmark_repetitions={repetitions}",
         "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true",
         f"--benchmark_min_time={min_time}",
         f"--benchmark_out={json_path}", "--benchmark_out_format=json"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    with open(json_path) as f:
        data = json.load(f)
    os.unlink(json_path)
    return data, "Library was built as DEBUG" in result.stderr + json.dumps(data["context"])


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
    return [{"median": r["median"], "mean": r["mean"], "stddev": r["stddev"]} for r in results]


# contention_bench's groups in the order it runs them ("waits" go with "matrix").
GROUPS = ["uncontended", "matrix", "conditions", "long_holds", "handoff", "queue", "pingpong",
          "ring", "occasional", "fifo", "spin"]


def run_contention_bench(path, extra_args, log):
    """Streams contention_bench's lines into the log; returns (rows, exit status).

    A row that fails (its proof of work, or threads stuck in the lock) stops
    contention_bench; the groups after the failing one then run in a new
    process, so that the page still has them."""
    rows, status, groups = [], 0, None
    while True:
        args = [path] + extra_args + (["--group", ",".join(groups)] if groups else [])
        process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        last_group, failed_group = None, None
        for line in process.stdout:
            if not line.startswith("{"):
                continue
            row = json.loads(line)
            rows.append(row)
            log.write(json.dumps(row) + "\n")
            log.flush()
            group = row.get("group")
            if group and group != last_group:
                print(f"  contention_bench: {group} ...", file=sys.stderr)
                last_group = group
            if row["kind"] == "error":
                failed_group = group
                print(f"  contention_bench error: {row.get('what')}", file=sys.stderr)
        code = process.wait()
        if code == 0:
            return rows, status
        status = status or code
        if failed_group not in GROUPS or GROUPS.index(failed_group) + 1 >= len(GROUPS):
            return rows, status
        groups = GROUPS[GROUPS.index(failed_group) + 1:]
        groups += ["waits"] if "matrix" in groups else []
        print(f"  contention_bench: going on with {', '.join(groups)}", file=sys.stderr)


# --- Figures ----------------------------------------------------------------

def median(values):
    values = list(values)
    return statistics.median(values) if values else None


def spread(values):
    """(median, low, high) of a list, or None."""
    values = [v for v in values if v is not None]
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def geomean(values):
    values = [v for v in values if v and v > 0]
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else None


def fmt_ratio(r, digits=2):
    if not r:
        return "–"
    if r[1] == r[2]:
        return f"{r[0]:.{digits}f}x"
    return f"{r[0]:.{digits}f}x ({r[1]:.{digits}f}–{r[2]:.{digits}f})"


def plural(n, word):
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def fmt_scaled(x, units, base):
    """x in the largest of the (factor, suffix) units that it reaches, largest
    first; below them all, as it is, with the base suffix."""
    if x is None:
        return "–"
    for factor, suffix in units:
        if x >= factor:
            return f"{x / factor:.3g}{suffix}"
    return f"{x:.3g}{base}"


def fmt_rate(x):
    return fmt_scaled(x, [(1e6, " M"), (1e3, " k")], "")


def fmt_ns(ns):
    return fmt_scaled(ns, [(1e6, " ms"), (1e3, " µs")], " ns")


def by_rep(rows):
    """{repetition: {lock: row}}"""
    table = {}
    for r in rows:
        table.setdefault(r["repetition"], {})[r["lock"]] = r
    return table


def rep_ratios(reps, value, against):
    """Ours / against(rep) within each repetition that has both."""
    out = []
    for locks in reps.values():
        if "Ours" not in locks:
            continue
        ref = against(locks)
        if ref:
            out.append(value(locks["Ours"]) / ref)
    return out


def lock_median(reps, lock, field):
    return median(locks[lock][field] for locks in reps.values() if lock in locks)


def lock_max(reps, lock, field):
    values = [locks[lock][field] for locks in reps.values() if lock in locks]
    return max(values) if values else None


class Analysis:
    """Every figure the page shows, from the log's records."""

    def __init__(self, records):
        self.records = records
        self.kind = {}
        for r in records:
            self.kind.setdefault(r["kind"], []).append(r)
        self.machine = (self.kind.get("machine") or [{}])[0]
        self.context = (self.kind.get("context") or [{}])[0]
        self.errors = self.kind.get("error", [])
        self.matrix = self._cells("cell")
        self.waits = self._cells("waits")
        self.cells = self._analyse_matrix()

    def _cells(self, kind):
        table = {}
        for r in self.kind.get(kind, []):
            table.setdefault((r["inside"], r["outside"], r["threads"]), []).append(r)
        return {key: by_rep(rows) for key, rows in table.items()}

    def _analyse_matrix(self):
        cells = {}
        for key, reps in self.matrix.items():
            medians = {lock: lock_median(reps, lock, "pairs_per_s") for lock in LOCKS}
            if medians["Ours"] is None:
                continue
            peers = [p for p in PEERS if medians[p]]
            if not peers:
                continue
            best = max(peers, key=lambda p: medians[p])
            c = {
                "medians": medians,
                "best": best,
                "ratio": spread(rep_ratios(
                    reps, lambda r: r["pairs_per_s"],
                    lambda locks: max((locks[p]["pairs_per_s"] for p in PEERS if p in locks),
                                      default=None))),
                "vs_absl": spread(rep_ratios(
                    reps, lambda r: r["pairs_per_s"],
                    lambda locks: locks["AbslMutex"]["pairs_per_s"] if "AbslMutex" in locks
                    else None)),
                "cpu": {lock: lock_median(reps, lock, "cpu_ns") for lock in LOCKS},
                "cpu_ratio": spread(rep_ratios(
                    reps, lambda r: r["cpu_ns"],
                    lambda locks: locks[best]["cpu_ns"] if best in locks else None)),
                "jain": {lock: lock_median(reps, lock, "jain") for lock in LOCKS},
                "sleeps": {lock: lock_median(reps, lock, "sleeps") for lock in LOCKS},
                "inside_ns": lock_median(reps, "Ours", "inside_ns"),
                "outside_ns": lock_median(reps, "Ours", "outside_ns"),
            }
            timed = self.waits.get(key)
            if timed:
                c["wait_max"] = {lock: lock_max(timed, lock, "wait_max_ns") for lock in LOCKS}
                c["wait_p99"] = {lock: lock_median(timed, lock, "wait_p99_ns") for lock in LOCKS}
                c["wait_p50"] = {lock: lock_median(timed, lock, "wait_p50_ns") for lock in LOCKS}
                c["wait_p999"] = {lock: lock_median(timed, lock, "wait_p999_ns")
                                  if all("wait_p999_ns" in locks.get(lock, {})
                                         for locks in timed.values()) else None
                                  for lock in LOCKS}
            cells[key] = c
        return cells

    def cell_keys(self, inside=None):
        keys = sorted(self.cells, key=lambda k: (INSIDES.index(k[0]), OUTSIDES.index(k[1]), k[2]))
        return [k for k in keys if inside is None or k[0] == inside]


# --- The page ---------------------------------------------------------------

def cell_name(key):
    inside, outside, threads = key
    return f"{inside}/{outside} × {threads}"


class Goals:
    def __init__(self):
        self.rows = []

    def add(self, goal, figure, met):
        self.rows.append((goal, figure, met))

    def table(self):
        lines = ["| goal | measured | |", "|---|---|---|"]
        for goal, figure, met in self.rows:
            verdict = "–" if met is None else ("met" if met else "**not met**")
            lines.append(f"| {goal} | {figure} | {verdict} |")
        return "\n".join(lines)


def matrix_goals(a, goals, below):
    cells = a.cells
    if not cells:
        goals.add("contended throughput ≥ 0.9x the best peer in every cell", "not measured", None)
        return
    ratios = {k: c["ratio"][0] for k, c in cells.items() if c["ratio"]}
    low = sorted((r, k) for k, r in ratios.items() if r < 0.9)
    worst = min(ratios.items(), key=lambda kv: kv[1])
    goals.add("throughput ≥ 0.9x the best of std::mutex, glibc adaptive and absl::Mutex, "
              "in every matrix cell (median of the within-repetition ratios)",
              f"{len(low)} of {len(ratios)} cells below 0.9x; lowest {worst[1]:.2f}x "
              f"({cell_name(worst[0])})", not low)
    for r, k in low:
        below.append(f"throughput {cell_name(k)}: {fmt_ratio(cells[k]['ratio'])} of "
                     f"{NAMES[cells[k]['best']]}")
    g = geomean(ratios.values())
    goals.add("throughput ≥ 1.0x the best peer by geometric mean over the cells",
              f"{g:.2f}x over {len(ratios)} cells", g >= 1.0)

    cpu = {k: c["cpu_ratio"][0] for k, c in cells.items() if c["cpu_ratio"]}
    high = sorted((r, k) for k, r in cpu.items() if r > 1.5)
    worst = max(cpu.items(), key=lambda kv: kv[1])
    goals.add("processor time per pair ≤ 1.5x that of the cell's best-throughput peer, "
              "in every cell", f"{len(high)} of {len(cpu)} cells above 1.5x; highest "
              f"{worst[1]:.2f}x ({cell_name(worst[0])})", not high)
    for r, k in high:
        below.append(f"CPU per pair {cell_name(k)}: {fmt_ratio(cells[k]['cpu_ratio'])} of "
                     f"{NAMES[cells[k]['best']]}'s")

    keys = [k for k in cells if k[0] in ("counter", "100ns") and k[1] == "0"
            and k[2] in (8, 15, 30) and cells[k]["vs_absl"]]
    if keys:
        low = [k for k in keys if cells[k]["vs_absl"][0] < 1.0]
        worst = min(keys, key=lambda k: cells[k]["vs_absl"][0])
        goals.add("no outside work, counter and ~100 ns sections at 8, 15 and 30 threads: "
                  "≥ absl::Mutex's throughput",
                  f"lowest {cells[worst]['vs_absl'][0]:.2f}x ({cell_name(worst)}); "
                  f"{len(low)} of {len(keys)} below 1.0x", not low)
        for k in low:
            below.append(f"vs absl::Mutex {cell_name(k)}: {fmt_ratio(cells[k]['vs_absl'])}")

    timed = [k for k in cells if "wait_max" in cells[k] and cells[k]["wait_max"]["Ours"]
             and cells[k]["wait_max"]["StdMutex"]]
    if timed:
        over = []
        worst_k, worst_margin = None, 0
        for k in timed:
            ours = cells[k]["wait_max"]["Ours"]
            bound = max(2 * cells[k]["wait_max"]["StdMutex"], 20e6)
            if ours / bound > worst_margin:
                worst_k, worst_margin = k, ours / bound
            if ours > bound:
                over.append(k)
        w = cells[worst_k]["wait_max"]
        goals.add("longest wait ≤ max(2x std::mutex's, 20 ms), in every timed cell "
                  "(longest over the repetitions)",
                  f"{len(over)} of {len(timed)} cells over; "
                  f"{'furthest past' if over else 'closest to'} its bound: {w['Ours'] / 1e6:.1f} ms "
                  f"against std::mutex's {w['StdMutex'] / 1e6:.1f} ms ({cell_name(worst_k)})",
                  not over)
        for k in over:
            w = cells[k]["wait_max"]
            below.append(f"longest wait {cell_name(k)}: {w['Ours'] / 1e6:.1f} ms, std::mutex "
                         f"{w['StdMutex'] / 1e6:.1f} ms")

    keys = [k for k in cells if k[2] in (15, 30) and OUTSIDE_US[k[1]] <= 2
            and cells[k]["jain"]["Ours"] is not None]
    if keys:
        low = [k for k in keys if cells[k]["jain"]["Ours"] < 0.9]
        worst = min(keys, key=lambda k: cells[k]["jain"]["Ours"])
        goals.add("Jain's index ≥ 0.9 at 15 and 30 threads where the outside work is ≤ 2 µs",
                  f"lowest {cells[worst]['jain']['Ours']:.3f} ({cell_name(worst)}); "
                  f"{len(low)} of {len(keys)} below", not low)
        for k in low:
            below.append(f"Jain {cell_name(k)}: {cells[k]['jain']['Ours']:.3f}")


def matrix_section(a, out):
    out.append("## The regime matrix\n")
    out.append(f"Each cell runs its threads for {a.context.get('duration_ms', '?')} ms, every "
               "lock in turn within each repetition (the order rotating between repetitions). "
               "**ours ÷ best** is the median over the repetitions of ours ÷ the best of "
               "std::mutex, glibc adaptive and absl::Mutex *in that repetition*, with the "
               "range; **best peer** is the peer with the highest median throughput in the "
               "cell, and **CPU ÷ best's** compares processor time per pair (all threads) "
               "with that peer's, within repetitions. Jain's index is of the pairs per thread. "
               "Waits come from separately timed cells (8 threads and more); their longest is "
               "the longest over the repetitions.\n")
    ratios = [c["ratio"][0] for c in a.cells.values() if c["ratio"]]
    if ratios:
        below = sum(1 for r in ratios if r < 0.9)
        out.append(f"Geometric mean of ours ÷ best over {len(ratios)} cells: "
                   f"**{geomean(ratios):.2f}x**; cells below 0.9x: **{below}**; "
                   f"range {min(ratios):.2f}x–{max(ratios):.2f}x.\n")
    jain_keys = [k for k in a.cell_keys() if k[2] in (15, 30) and OUTSIDE_US[k[1]] <= 2]
    if jain_keys:
        out.append("Jain's index at 15 and 30 threads where the outside work is ≤ 2 µs (ours, "
                   "then the best peer's and absl::Mutex's):\n")
        out.append("| inside | outside | 15 threads | 30 threads |")
        out.append("|---|---|---|---|")
        for inside in INSIDES:
            for outside in OUTSIDES:
                if OUTSIDE_US[outside] > 2:
                    continue
                row = []
                for t in (15, 30):
                    c = a.cells.get((inside, outside, t))
                    row.append("–" if c is None else
                               f"{c['jain']['Ours']:.3f} ({c['jain'][c['best']]:.3f}, "
                               f"{c['jain']['AbslMutex']:.3f})")
                if row != ["–", "–"]:
                    out.append(f"| {INSIDE_TEXT[inside]} | {OUTSIDE_TEXT[outside]} | "
                               + " | ".join(row) + " |")
        out.append("")
    for inside in INSIDES:
        keys = a.cell_keys(inside)
        if not keys:
            continue
        out.append(f"### Inside: {INSIDE_TEXT[inside]}\n")
        out.append("| outside | threads | ours, pairs/s | best peer | ours ÷ best | "
                   "vs absl::Mutex | CPU/pair ours | CPU ÷ best's | Jain ours (best peer) "
                   "| sleeps/1000 ours (best peer) | wait p99 (p99.9) ours, std::mutex "
                   "| longest wait ours, std::mutex |")
        out.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for k in keys:
            c = a.cells[k]
            b = c["best"]
            waits = "–"
            longest = "–"
            if "wait_max" in c:
                def tail(lock):
                    p999 = c["wait_p999"][lock]
                    return fmt_ns(c["wait_p99"][lock]) + (f" ({fmt_ns(p999)})" if p999 else "")
                waits = f"{tail('Ours')}, {tail('StdMutex')}"
                longest = (f"{fmt_ns(c['wait_max']['Ours'])}, "
                           f"{fmt_ns(c['wait_max']['StdMutex'])}")
            out.append(
                f"| {OUTSIDE_TEXT[k[1]]} | {k[2]} | {fmt_rate(c['medians']['Ours'])} "
                f"| {NAMES[b]} {fmt_rate(c['medians'][b])} | {fmt_ratio(c['ratio'])} "
                f"| {fmt_ratio(c['vs_absl'])} | {fmt_ns(c['cpu']['Ours'])} "
                f"| {fmt_ratio(c['cpu_ratio'])} "
                f"| {c['jain']['Ours']:.3f} ({c['jain'][b]:.3f}) "
                f"| {c['sleeps']['Ours']:.2f} ({c['sleeps'][b]:.2f}) | {waits} | {longest} |")
        out.append("")


def conditions_section(a, goals, below, out):
    rows = a.kind.get("condition", [])
    if not rows:
        return
    out.append("## Machine conditions\n")
    out.append("Three cells at 8 threads, each thread doing a fixed number of pairs (sized to "
               f"take about {a.context.get('duration_ms', '?')} ms on the machine as it is), "
               "under each condition: the process restricted to one processor before the lock "
               "is created (as `taskset -c 0` does; the lock then spins 0 times); a busy "
               "machine (one busy-looping process per processor beside the cell); one of the "
               "8 threads at SCHED_IDLE (it does what it can until the other seven are done, "
               "and the run time is theirs); and both of the last two. Run time is the median "
               "over the repetitions; **ours ÷ std::mutex** is throughput, within "
               "repetitions; **worst run** is the largest ours ÷ std::mutex run-time ratio of "
               "any repetition (a stall shows as more than 3x).\n")
    out.append("| cell | condition | run time: ours | std::mutex | glibc adaptive | absl::Mutex "
               "| ours ÷ std::mutex | worst run vs std::mutex |")
    out.append("|---|---|---|---|---|---|---|---|")
    table = {}
    for r in rows:
        table.setdefault((r["inside"], r["outside"], r["condition"]), []).append(r)
    low, stalls, total = [], [], 0
    for (inside, outside, condition), group in sorted(
            table.items(), key=lambda kv: (INSIDES.index(kv[0][0]), CONDITIONS.index(kv[0][2]))):
        reps = by_rep(group)
        run = {lock: lock_median(reps, lock, "run_ms") for lock in LOCKS}
        stopped = {lock: any(locks[lock]["stopped"] for locks in reps.values() if lock in locks)
                   for lock in LOCKS}
        ratio = spread(rep_ratios(reps, lambda r: r["pairs_per_s"],
                                  lambda locks: locks["StdMutex"]["pairs_per_s"]
                                  if "StdMutex" in locks else None))
        worst_run = max(rep_ratios(reps, lambda r: r["run_ms"],
                                   lambda locks: locks["StdMutex"]["run_ms"]
                                   if "StdMutex" in locks else None), default=None)
        name = f"{inside}/{outside}"
        cells = " | ".join(
            (f"{run[lock]:.0f} ms" if run[lock] is not None else "–") +
            (" (stopped)" if stopped[lock] else "") for lock in LOCKS)
        out.append(f"| {name} | {CONDITION_TEXT[condition]} | {cells} | {fmt_ratio(ratio)} "
                   f"| {worst_run:.2f}x |" if worst_run is not None else
                   f"| {name} | {CONDITION_TEXT[condition]} | {cells} | {fmt_ratio(ratio)} | – |")
        if ratio:
            total += 1
            if ratio[0] < 0.9:
                low.append(f"{name}, {condition}: {fmt_ratio(ratio)}")
            if (worst_run and worst_run > 3) or stopped["Ours"]:
                stalls.append(f"{name}, {condition}: a run {worst_run:.1f}x std::mutex's")
    out.append("")
    goals.add("machine conditions: throughput ≥ 0.9x std::mutex in every cell",
              f"{len(low)} of {total} below", not low)
    goals.add("machine conditions: no run takes more than 3x std::mutex's time",
              f"{len(stalls)} stalled" if stalls else "none", not stalls)
    below.extend(f"machine condition {x}" for x in low)
    below.extend(f"stall: {x}" for x in stalls)


def long_holds_section(a, goals, below, out):
    rows = a.kind.get("long_hold", [])
    if not rows:
        return
    out.append("## Long holds\n")
    out.append("Holds of 500 µs, 1 ms and 2 ms (the inside work, longer), ~50 µs outside, for "
               f"{2 * a.context.get('duration_ms', 0)} ms a cell. Processor time of all threads "
               "per acquisition, median over the repetitions; the hold itself is most of it, "
               "so what a waiter burns shows as the excess over the hold.\n")
    out.append("| hold | threads | ours | std::mutex | glibc adaptive | absl::Mutex "
               "| ours ÷ std::mutex |")
    out.append("|---|---|---|---|---|---|---|")
    table = {}
    for r in rows:
        table.setdefault((r["inside"], r["threads"]), []).append(r)
    worst, over = None, []
    for (hold, threads), group in sorted(table.items(), key=lambda kv: (kv[1][0]["inside_ns"],
                                                                        kv[0][1])):
        reps = by_rep(group)
        cpu = {lock: lock_median(reps, lock, "cpu_ns") for lock in LOCKS}
        ratio = spread(rep_ratios(reps, lambda r: r["cpu_ns"],
                                  lambda locks: locks["StdMutex"]["cpu_ns"]
                                  if "StdMutex" in locks else None))
        out.append(f"| {hold} | {threads} | " + " | ".join(fmt_ns(cpu[lock]) for lock in LOCKS) +
                   f" | {fmt_ratio(ratio, 3)} |")
        if ratio:
            if worst is None or ratio[0] > worst[0]:
                worst = (ratio[0], f"{hold} × {threads}")
            if ratio[0] > 1.2:
                over.append(f"long hold {hold} × {threads}: CPU {fmt_ratio(ratio, 3)} of "
                            "std::mutex's")
    out.append("")
    if worst:
        goals.add("long holds: processor time per acquisition ≤ 1.2x std::mutex's",
                  f"highest {worst[0]:.3f}x ({worst[1]})", not over)
    below.extend(over)


def handoff_section(a, goals, below, out):
    rows = a.kind.get("handoff", [])
    if rows:
        out.append("## Hand-off: a producer and four consumers\n")
        out.append("A producer pushes an item (its push time) every 20 µs into a queue guarded "
                   "by the lock; four consumers poll it through the same lock (lock, pop if "
                   "any, unlock) and after an empty poll pause 0.5 µs, doubling up to 8 µs, "
                   "until the next pop. Latency is the pop time minus the push time; medians "
                   "over the repetitions (the longest: over all of them); ratios within "
                   "repetitions.\n")
        out.append("| lock | items | p50 | p99 | longest | p50 ÷ std::mutex | p99 ÷ std::mutex |")
        out.append("|---|---|---|---|---|---|---|")
        reps = by_rep(rows)
        ratios = {}
        for lock in LOCKS:
            if lock_median(reps, lock, "items") is None:
                continue
            r50 = spread([locks[lock]["latency_p50_ns"] / locks["StdMutex"]["latency_p50_ns"]
                          for locks in reps.values() if lock in locks and "StdMutex" in locks])
            r99 = spread([locks[lock]["latency_p99_ns"] / locks["StdMutex"]["latency_p99_ns"]
                          for locks in reps.values() if lock in locks and "StdMutex" in locks])
            ratios[lock] = (r50, r99)
            out.append(f"| {NAMES[lock]} | {lock_median(reps, lock, 'items'):.0f} "
                       f"| {fmt_ns(lock_median(reps, lock, 'latency_p50_ns'))} "
                       f"| {fmt_ns(lock_median(reps, lock, 'latency_p99_ns'))} "
                       f"| {fmt_ns(lock_max(reps, lock, 'latency_max_ns'))} "
                       f"| {fmt_ratio(r50)} | {fmt_ratio(r99)} |")
        out.append("")
        if "Ours" in ratios and ratios["Ours"][0] and ratios["Ours"][1]:
            r50, r99 = ratios["Ours"]
            met = r50[0] <= 1.5 and r99[0] <= 1.5
            goals.add("producer/consumer item latency p50 and p99 ≤ 1.5x std::mutex's",
                      f"p50 {r50[0]:.2f}x, p99 {r99[0]:.2f}x", met)
            if not met:
                below.append(f"producer/consumer latency: p50 {fmt_ratio(r50)}, p99 "
                             f"{fmt_ratio(r99)} of std::mutex's")

    rows = a.kind.get("pingpong", [])
    if rows:
        out.append("## Hand-off: ping-pong\n")
        out.append("Two threads take turns through the lock: each polls it (lock; if the "
                   "shared `turn` is its own, hand it to the other; unlock) as fast as it can. "
                   "Time per turn, median over the repetitions; ours ÷ the best (fastest) peer "
                   "within repetitions.\n")
        out.append("| lock | time per turn | polls per turn | CPU per turn | sleeps/1000 turns |")
        out.append("|---|---|---|---|---|")
        reps = by_rep(rows)
        for lock in LOCKS:
            if lock_median(reps, lock, "ns_per_turn") is None:
                continue
            out.append(f"| {NAMES[lock]} | {fmt_ns(lock_median(reps, lock, 'ns_per_turn'))} "
                       f"| {lock_median(reps, lock, 'polls_per_turn'):.1f} "
                       f"| {fmt_ns(lock_median(reps, lock, 'cpu_ns_per_turn'))} "
                       f"| {lock_median(reps, lock, 'sleeps'):.2f} |")
        ratio = spread(rep_ratios(reps, lambda r: r["ns_per_turn"],
                                  lambda locks: min((locks[p]["ns_per_turn"] for p in PEERS
                                                     if p in locks), default=None)))
        out.append("")
        if ratio:
            out.append(f"Ours ÷ the fastest peer: {fmt_ratio(ratio)}.\n")
            goals.add("ping-pong: time per turn ≤ 1.5x the best peer's", fmt_ratio(ratio),
                      ratio[0] <= 1.5)
            if ratio[0] > 1.5:
                below.append(f"ping-pong: {fmt_ratio(ratio)} of the best peer's time per turn")


def queue_section(a, out):
    rows = a.kind.get("queue", [])
    if not rows:
        return
    first = rows[0]
    out.append("## Many producers and consumers on one queue\n")
    out.append(f"{first['producers']} producers push an item (the time they asked for the lock) "
               f"and then do about {fmt_ns(first['work_ns'])} of work of their own; "
               f"{first['consumers']} consumers poll the queue through the same lock and pause "
               "about 1 µs after an empty poll. The producers offer more than the lock passes, "
               "so it is busy all the time. Latency is the pop time minus the push time; "
               "medians over the repetitions (the longest: over all of them); ratios to "
               "std::mutex within repetitions. There is no goal for this pattern: it shows "
               "whether a lock lets the consumers in as items come.\n")
    out.append("| lock | items a second | CPU per item | p50 | p99 | longest "
               "| items ÷ std::mutex | p50 ÷ std::mutex | p99 ÷ std::mutex |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    reps = by_rep(rows)

    def against_std(lock, field):
        return spread([locks[lock][field] / locks["StdMutex"][field]
                       for locks in reps.values()
                       if lock in locks and "StdMutex" in locks and locks["StdMutex"][field]])

    for lock in LOCKS:
        if lock_median(reps, lock, "items_per_s") is None:
            continue
        cpu_per_item = median(1e6 * locks[lock]["cpu_ms"] / locks[lock]["items"]
                              for locks in reps.values() if lock in locks)
        out.append(f"| {NAMES[lock]} | {fmt_rate(lock_median(reps, lock, 'items_per_s'))} "
                   f"| {fmt_ns(cpu_per_item)} "
                   f"| {fmt_ns(lock_median(reps, lock, 'latency_p50_ns'))} "
                   f"| {fmt_ns(lock_median(reps, lock, 'latency_p99_ns'))} "
                   f"| {fmt_ns(lock_max(reps, lock, 'latency_max_ns'))} "
                   f"| {fmt_ratio(against_std(lock, 'items_per_s'))} "
                   f"| {fmt_ratio(against_std(lock, 'latency_p50_ns'))} "
                   f"| {fmt_ratio(against_std(lock, 'latency_p99_ns'))} |")
    out.append("")


def ring_section(a, out):
    rows = a.kind.get("ring", [])
    if not rows:
        return
    out.append("## Token rings\n")
    out.append("Threads poll a token under the lock (lock; if the shared `turn` is its own, "
               "pass it to the next thread; unlock), back to back or with about 200 ns of "
               "work after each poll. A pass's latency is the time from one pass to the next; "
               "the lock's pace is how soon it lets in the one thread that can make progress "
               "while the others poll in vain. Our spin count is set per row (0, or the "
               "program's 1024); the peers have none. Medians over the repetitions (the "
               "longest: over all of them); ours ÷ the fastest peer within repetitions. There "
               "is no goal for these rows: they show whether a lock's hand-overs reach the "
               "thread that waits for its turn.\n")
    out.append("| threads | spin count | work between polls | lock | passes a second "
               "| CPU per pass | sleeps/1000 passes | p50 | p99 | longest | ours ÷ fastest |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|")
    cells = {}
    for r in rows:
        cells.setdefault((r["threads"], r["spin_count"], r["outside"]), []).append(r)
    for (threads, spin, outside), cell_rows in cells.items():
        reps = by_rep(cell_rows)
        ratio = spread(rep_ratios(reps, lambda r: r["passes_per_s"],
                                  lambda locks: max((locks[p]["passes_per_s"] for p in PEERS
                                                     if p in locks), default=None)))
        for lock in LOCKS:
            if lock_median(reps, lock, "passes_per_s") is None:
                continue
            work = "none" if outside == "0" else outside.replace("us", " µs").replace(
                "ns", " ns")
            out.append(f"| {threads} | {spin} | {work} | {NAMES[lock]} "
                       f"| {fmt_rate(lock_median(reps, lock, 'passes_per_s'))} "
                       f"| {fmt_ns(lock_median(reps, lock, 'cpu_ns_per_pass'))} "
                       f"| {lock_median(reps, lock, 'sleeps'):.1f} "
                       f"| {fmt_ns(lock_median(reps, lock, 'pass_p50_ns'))} "
                       f"| {fmt_ns(lock_median(reps, lock, 'pass_p99_ns'))} "
                       f"| {fmt_ns(lock_max(reps, lock, 'pass_max_ns'))} "
                       f"| {fmt_ratio(ratio) if lock == 'Ours' else ''} |")
    out.append("")


def occasional_section(a, out):
    rows = a.kind.get("occasional", [])
    if not rows:
        return
    first = rows[0]
    out.append("## Occasional users beside saturating ones\n")
    out.append(f"{first['occasional']} threads sleep about {fmt_ns(first['sleep_us'] * 1000)}, take the lock "
               "once for about 100 ns, and sleep again, beside threads that take it back to "
               "back for the same section. The occasional threads' waits (asking to holding) "
               "are the figures; the saturating threads' pairs a second beside them. Medians "
               "over the repetitions (the longest: over all of them); ratios to std::mutex "
               "within repetitions. There is no goal for these rows: they show what a lock "
               "that keeps a saturated lock with its owner costs everyone else.\n")
    out.append("| saturating threads | lock | their pairs a second | CPU per section "
               "| occasional p50 | p99 | longest | p99 ÷ std::mutex |")
    out.append("|---|---|---|---|---|---|---|---|")
    cells = {}
    for r in rows:
        cells.setdefault(r["saturating"], []).append(r)
    for saturating, cell_rows in sorted(cells.items()):
        reps = by_rep(cell_rows)
        for lock in LOCKS:
            if lock_median(reps, lock, "pairs_per_s") is None:
                continue
            p99 = spread([locks[lock]["wait_p99_ns"] / locks["StdMutex"]["wait_p99_ns"]
                          for locks in reps.values()
                          if lock in locks and "StdMutex" in locks
                          and locks["StdMutex"]["wait_p99_ns"]])
            out.append(f"| {saturating} | {NAMES[lock]} "
                       f"| {fmt_rate(lock_median(reps, lock, 'pairs_per_s'))} "
                       f"| {fmt_ns(lock_median(reps, lock, 'cpu_ns'))} "
                       f"| {fmt_ns(lock_median(reps, lock, 'wait_p50_ns'))} "
                       f"| {fmt_ns(lock_median(reps, lock, 'wait_p99_ns'))} "
                       f"| {fmt_ns(lock_max(reps, lock, 'wait_max_ns'))} "
                       f"| {fmt_ratio(p99) if lock != 'StdMutex' else ''} |")
    out.append("")


def fifo_section(a, goals, below, out):
    skips = [r for r in a.kind.get("skip", []) if r.get("group") == "fifo"]
    rows = a.kind.get("fifo", [])
    if not rows and not skips:
        return
    out.append("## A SCHED_FIFO thread's Leave\n")
    if skips:
        out.append(f"Skipped: {skips[0]['reason']}.\n")
        goals.add("FIFO thread's longest Leave ≤ max(3x std::mutex's, 20 ms)",
                  "not measured: " + skips[0]["reason"], None)
        return
    out.append("One thread at SCHED_FIFO pinned to a processor, with three normal-priority "
               "contenders pinned to the same processor and one elsewhere, all taking the lock "
               "around ~1 µs of work (outside: ~2 µs for the normal threads; 5 µs and a 50 µs "
               "sleep for the FIFO thread, which otherwise would never let the normal threads "
               "on its processor run), about 1.5 s per lock over the repetitions. The time "
               "around the FIFO thread's Leave calls, and its waits in Enter; p50 and p99 are "
               "medians over the repetitions, the longest over all of them.\n")
    out.append("| lock | FIFO pairs | pairs of the others on its processor | Leave p50 | p99 "
               "| longest | Enter p99 | longest Enter |")
    out.append("|---|---|---|---|---|---|---|---|")
    reps = by_rep(rows)
    for lock in LOCKS:
        if lock_median(reps, lock, "fifo_pairs") is None:
            continue
        pairs = sum(locks[lock]["fifo_pairs"] for locks in reps.values() if lock in locks)
        others = sum(locks[lock]["same_cpu_pairs"] for locks in reps.values() if lock in locks)
        out.append(f"| {NAMES[lock]} | {pairs} | {others} "
                   f"| {fmt_ns(lock_median(reps, lock, 'leave_p50_ns'))} "
                   f"| {fmt_ns(lock_median(reps, lock, 'leave_p99_ns'))} "
                   f"| {fmt_ns(lock_max(reps, lock, 'leave_max_ns'))} "
                   f"| {fmt_ns(lock_median(reps, lock, 'enter_p99_ns'))} "
                   f"| {fmt_ns(lock_max(reps, lock, 'enter_max_ns'))} |")
    out.append("")
    ours = lock_max(reps, "Ours", "leave_max_ns")
    std = lock_max(reps, "StdMutex", "leave_max_ns")
    if ours is not None and std is not None:
        bound = max(3 * std, 20e6)
        goals.add("FIFO thread's longest Leave ≤ max(3x std::mutex's, 20 ms)",
                  f"{fmt_ns(ours)} (std::mutex {fmt_ns(std)})", ours <= bound)
        if ours > bound:
            below.append(f"FIFO thread's longest Leave: {fmt_ns(ours)}, std::mutex {fmt_ns(std)}")


def spin_section(a, goals, below, out):
    rows = a.kind.get("spin_policy", [])
    if not rows:
        return
    out.append("## Spin policy\n")
    out.append("The main thread holds the lock for 2 to 20 µs while one waiter arrives as the "
               "hold begins; the share of trials in which the waiter slept (made a voluntary "
               "context switch) and its mean wait. Ours is created with spin count "
               "0x80000400. \"after long holds\" is the same lock after ten 20 ms holds: it must "
               "find out that spinning pays again.\n")
    out.append("| lock | case | hold | trials | slept | mean wait |")
    out.append("|---|---|---|---|---|---|")
    for r in rows:
        out.append(f"| {NAMES[r['lock']]} | {r['case'].replace('_', ' ')} | {r['hold_us']} µs "
                   f"| {r['trials']} | {100 * r['slept_share']:.1f}% "
                   f"| {r['mean_wait_us']:.1f} µs |")
    out.append("")
    for hold in (5, 10):
        sel = [r for r in rows if r["lock"] == "Ours" and r["hold_us"] == hold
               and r["case"] in ("fresh_lock", "after_long_holds")]
        if sel:
            worst = max(r["slept_share"] for r in sel)
            goals.add(f"spin policy: a waiter on a {hold} µs hold sleeps in ≤ 10% of trials",
                      f"{100 * worst:.1f}%", worst <= 0.10)
            if worst > 0.10:
                below.append(f"spin policy {hold} µs: {100 * worst:.1f}% slept")


def lock_bench_section(a, goals, below, out):
    lb = (a.kind.get("lock_bench") or [None])[0]
    if lb is None:
        return
    data = lb["data"]
    table = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            table.setdefault(b["run_name"], {})[b["aggregate_name"]] = b
    reps = lb.get("repetitions", "?")

    def med(name, field="real_time"):
        return table[name]["median"][field]

    out.append("## Uncontended and recursive pairs, the long-held waiter (lock_bench)\n")
    out.append(f"Google Benchmark, {reps} repetitions in random order; medians, ns per "
               "enter/leave pair around one increment of shared data, on one thread.\n")
    out.append("| case | ours | std::mutex | std::recursive_mutex | glibc adaptive | atomic floor "
               "| ratio |")
    out.append("|---|---|---|---|---|---|---|")
    unc = {p: med(f"uncontended<{p}>") for p in LOCK_BENCH_PEERS + ["AtomicFloor"]}
    cells = " | ".join(f"{unc[p]:.2f}" for p in LOCK_BENCH_PEERS + ["AtomicFloor"])
    r_std = unc["Ours"] / unc["StdMutex"]
    r_floor = unc["Ours"] / unc["AtomicFloor"]
    out.append(f"| uncontended | {cells} | {r_std:.2f}x std::mutex, {r_floor:.2f}x floor |")
    rec_ours = med("recursive_reentry<Ours>")
    rec_std = med("recursive_reentry<StdRecursiveMutex>")
    r_rec = rec_ours / rec_std
    out.append(f"| recursive re-entry | {rec_ours:.2f} | | {rec_std:.2f} | | "
               f"| {r_rec:.2f}x std::recursive_mutex |")
    out.append("")
    goals.add(f"uncontended pair ≤ 0.75x std::mutex (median of {reps} interleaved repetitions)",
              f"{r_std:.2f}x ({unc['Ours']:.2f} ns against {unc['StdMutex']:.2f} ns)",
              r_std <= 0.75)
    goals.add("uncontended pair ≤ 2.5x the atomic floor", f"{r_floor:.2f}x", r_floor <= 2.5)
    goals.add("recursive re-entry ≤ 0.5x std::recursive_mutex", f"{r_rec:.2f}x", r_rec <= 0.5)
    if r_std > 0.75:
        below.append(f"uncontended pair: {r_std:.2f}x std::mutex")
    if r_floor > 2.5:
        below.append(f"uncontended pair: {r_floor:.2f}x the floor")
    if r_rec > 0.5:
        below.append(f"recursive re-entry: {r_rec:.2f}x std::recursive_mutex")

    unc_rows = a.kind.get("uncontended", [])
    if unc_rows:
        reps_u = by_rep(unc_rows)
        out.append("System calls in uncontended pairs (contention_bench: one thread, 20 million "
                   "pairs; a system call costs 50 ns or more, so one every hundred pairs would "
                   "show as 0.5 ns of system time per pair):\n")
        out.append("| lock | ns per pair | system time per pair | voluntary switches |")
        out.append("|---|---|---|---|")
        for lock in LOCKS:
            if lock_median(reps_u, lock, "ns_per_pair") is None:
                continue
            out.append(f"| {NAMES[lock]} | {lock_median(reps_u, lock, 'ns_per_pair'):.2f} "
                       f"| {lock_max(reps_u, lock, 'sys_ns_per_pair'):.4f} ns "
                       f"| {lock_max(reps_u, lock, 'voluntary_switches')} |")
        out.append("")
        sys_ns = lock_max(reps_u, "Ours", "sys_ns_per_pair")
        if sys_ns is not None:
            goals.add("no system call in an uncontended pair (system time per pair < 0.5 ns)",
                      f"{sys_ns:.4f} ns per pair", sys_ns < 0.5)

    name = "long_held_waiter<{}>/iterations:3/real_time"
    ours_cpu = table[name.format("Ours")]["median"]["waiter_cpu_us"]
    std_cpu = table[name.format("StdMutex")]["median"]["waiter_cpu_us"]
    r = ours_cpu / std_cpu
    out.append("A waiter on a lock held for 200 ms (processor time the waiter used, median): "
               f"ours {ours_cpu:.1f} µs, std::mutex {std_cpu:.1f} µs: {r:.2f}x.\n")
    goals.add("a waiter on a lock held for 200 ms uses ≤ 2x std::mutex's processor time",
              f"{r:.2f}x ({ours_cpu:.1f} µs against {std_cpu:.1f} µs)", r <= 2.0)
    if r > 2.0:
        below.append(f"200 ms waiter: {r:.2f}x std::mutex's processor time")

    context = data["context"]
    size = int(context.get("sizeof_CRITICAL_SECTION", 0))
    glibc = context.get("sizeof_pthread_mutex_t")
    out.append(f"sizeof(CRITICAL_SECTION) = {size} bytes; a glibc mutex is {glibc}.\n")
    goals.add("sizeof(CRITICAL_SECTION) ≤ 24 bytes", f"{size} bytes", 0 < size <= 24)


def whole_run_section(a, goals, below, out):
    cg = (a.kind.get("callgrind") or [None])[0]
    hf = (a.kind.get("hyperfine") or [None])[0]
    if cg is None and hf is None:
        return
    out.append("## The whole run against the floor program\n")
    out.append("The floor is a statically linked C program making the same three `wprintf` "
               "calls as `lock-lifecycle` and nothing else.\n")
    out.append("| measure | floor | lock-lifecycle | ratio |")
    out.append("|---|---|---|---|")
    if cg and cg.get("floor") and cg.get("program"):
        r = cg["program"] / cg["floor"]
        out.append(f"| instructions, whole process (callgrind) | {cg['floor']} | {cg['program']} "
                   f"| {r:.3f}x |")
        goals.add("whole run ≤ 1.15x the floor's instructions", f"{r:.3f}x", r <= 1.15)
        if r > 1.15:
            below.append(f"whole run: {r:.3f}x the floor's instructions")
    else:
        out.append("| instructions (callgrind) | not measured: valgrind is not installed | | |")
        goals.add("whole run ≤ 1.15x the floor's instructions", "not measured", None)
    if hf and hf.get("results"):
        f, o = hf["results"]
        out.append(f"| wall time, mean ± σ over {hf['runs']} runs (hyperfine) "
                   f"| {f['mean'] * 1e3:.3f} ± {f['stddev'] * 1e3:.3f} ms "
                   f"| {o['mean'] * 1e3:.3f} ± {o['stddev'] * 1e3:.3f} ms "
                   f"| {o['mean'] / f['mean']:.3f}x |")
    out.append("")


def calibration_section(a, out):
    rows, seen = [], set()
    for r in a.kind.get("calibration", []):  # a run that went on after an error has two sets
        if (r["side"], r["workload"]) not in seen:
            seen.add((r["side"], r["workload"]))
            rows.append(r)
    clock = (a.kind.get("clock") or [{}])[0]
    if not rows:
        return
    out.append("## Calibration\n")
    rate = rows[0]["iterations_per_ns"]
    out.append("contention_bench calibrates its work loop at start-up (a chain of dependent "
               f"multiply-adds over four cache lines: {rate:.3f} iterations per ns on one "
               "thread) and then measures each workload's one-thread time as the cells run it "
               "(outside work: the mean over amounts drawn uniformly in 0.5–1.5x). Waits are "
               f"timed with {clock.get('source', '?')} at {clock.get('ticks_per_ns', 0):.4f} "
               "ticks per ns.\n")
    out.append("| side | workload | aim | loop iterations | measured, one thread |")
    out.append("|---|---|---|---|---|")
    for r in rows:
        aim = "one increment" if r["workload"] == "counter" else (
            "none" if r["target_ns"] == 0 else fmt_ns(r["target_ns"]))
        out.append(f"| {r['side']} | {r['workload']} | {aim} | {r['iterations']} "
                   f"| {fmt_ns(r['ns']) if r['ns'] else '–'} |")
    out.append("")


# --- Plots ------------------------------------------------------------------

def make_plots(a, docs):
    """Writes the PNGs; returns their names, or a reason why not."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        return [], f"matplotlib is not available to {sys.executable} ({e})"
    written = []

    def save(fig, path, dpi):
        """A PNG with a palette of 128 colours: a third of the size, for the repository."""
        fig.savefig(path, dpi=dpi)
        try:
            from PIL import Image
            with Image.open(path) as image:
                small = image.convert("RGB").quantize(colors=128)
            small.save(path, optimize=True)
        except ImportError:
            pass

    regimes = [(i, o) for i in INSIDES for o in OUTSIDES
               if any(k[0] == i and k[1] == o for k in a.matrix)]
    if not regimes:
        return [], "no matrix cells"

    def grid(title):
        fig, axes = plt.subplots(len(INSIDES), len(OUTSIDES), figsize=(20, 15), squeeze=False)
        fig.suptitle(title, fontsize=14)
        return fig, axes

    def lines(ax, inside, outside, field, source):
        keys = sorted(k for k in source if k[0] == inside and k[1] == outside)
        if not keys:
            ax.set_visible(False)
            return
        threads = [k[2] for k in keys]
        for lock in LOCKS:
            ys = [lock_median(source[k], lock, field) for k in keys]
            if any(y is not None for y in ys):
                ax.plot(threads, ys, marker="o", color=COLORS[lock], label=NAMES[lock],
                        linewidth=2.2 if lock == "Ours" else 1.2)
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(threads)
        ax.set_xticklabels([str(t) for t in threads])
        ax.set_title(f"inside {INSIDE_TEXT[inside]}, outside {OUTSIDE_TEXT[outside]}",
                     fontsize=10)
        ax.grid(True, which="both", alpha=0.3)

    for name, field, title, ylabel in (
            ("throughput.png", "pairs_per_s", "Throughput against threads (pairs per second, "
             "median over repetitions)", "pairs/s"),
            ("cpu.png", "cpu_ns", "Processor time per pair, all threads (ns, median over "
             "repetitions)", "ns per pair")):
        fig, axes = grid(title)
        for r, inside in enumerate(INSIDES):
            for c, outside in enumerate(OUTSIDES):
                lines(axes[r][c], inside, outside, field, a.matrix)
                if c == 0:
                    axes[r][c].set_ylabel(ylabel)
                if r == len(INSIDES) - 1:
                    axes[r][c].set_xlabel("threads")
        handles, labels = axes[0][0].get_legend_handles_labels()
        fig.legend(handles, labels, loc="upper right", fontsize=12)
        fig.tight_layout(rect=(0, 0, 0.93, 0.96))
        save(fig, os.path.join(docs, name), 60)
        plt.close(fig)
        written.append(name)

    if a.waits:
        fig, axes = grid("Waits for the lock in the timed cells: p50 (dotted), p99 (dashed), "
                         "longest (solid); ns")
        for r, inside in enumerate(INSIDES):
            for c, outside in enumerate(OUTSIDES):
                ax = axes[r][c]
                keys = sorted(k for k in a.waits if k[0] == inside and k[1] == outside)
                if not keys:
                    ax.set_visible(False)
                    continue
                threads = [k[2] for k in keys]
                for lock in LOCKS:
                    for field, style, agg in (("wait_p50_ns", ":", lock_median),
                                              ("wait_p99_ns", "--", lock_median),
                                              ("wait_max_ns", "-", lock_max)):
                        ys = [agg(a.waits[k], lock, field) for k in keys]
                        ys = [max(y, 1) if y is not None else None for y in ys]
                        ax.plot(threads, ys, linestyle=style, marker=".", color=COLORS[lock],
                                label=NAMES[lock] if field == "wait_max_ns" else None)
                ax.set_xscale("log", base=2)
                ax.set_yscale("log")
                ax.set_xticks(threads)
                ax.set_xticklabels([str(t) for t in threads])
                ax.set_title(f"inside {INSIDE_TEXT[inside]}, outside {OUTSIDE_TEXT[outside]}",
                             fontsize=10)
                ax.grid(True, which="both", alpha=0.3)
        handles, labels = next((ax.get_legend_handles_labels() for row in axes for ax in row
                                if ax.get_visible()), ([], []))
        fig.legend(handles, labels, loc="upper right", fontsize=12)
        fig.tight_layout(rect=(0, 0, 0.93, 0.96))
        save(fig, os.path.join(docs, "waits.png"), 60)
        plt.close(fig)
        written.append("waits.png")

    # The summary: ours ÷ best peer per cell, a heat map.
    threads = sorted({k[2] for k in a.cells})
    rows = [(i, o) for i, o in regimes]
    values = [[a.cells[(i, o, t)]["ratio"][0] if (i, o, t) in a.cells and
               a.cells[(i, o, t)]["ratio"] else float("nan") for t in threads] for i, o in rows]
    fig, ax = plt.subplots(figsize=(1.1 * len(threads) + 4, 0.42 * len(rows) + 2))
    finite = [v for row in values for v in row if v == v]
    lo = min(min(finite), 0.5) if finite else 0.5
    hi = max(max(finite), 2.0) if finite else 2.0
    import numpy
    data = numpy.ma.masked_invalid(numpy.array(values, dtype=float))
    cmap = plt.get_cmap("RdYlGn").copy()
    cmap.set_bad("#eeeeee")
    # Centre the colours on 1.0: red below, green above, on a log scale.
    span = max(math.log(1 / lo), math.log(hi))
    image = ax.imshow(numpy.ma.log(data), cmap=cmap, vmin=-span, vmax=span, aspect="auto")
    for r, row in enumerate(values):
        for c, v in enumerate(row):
            if v == v:
                ax.text(c, r, f"{v:.2f}", ha="center", va="center", fontsize=8,
                        fontweight="bold" if v < 0.9 else "normal")
    ax.set_xticks(range(len(threads)))
    ax.set_xticklabels([str(t) for t in threads])
    ax.set_xlabel("threads")
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels([f"inside {INSIDE_TEXT[i]}, outside {OUTSIDE_TEXT[o]}" for i, o in rows])
    g = geomean(finite)
    ax.set_title("Throughput, ours ÷ the best of std::mutex, glibc adaptive and absl::Mutex\n"
                 "(median of the within-repetition ratios; bold: below 0.9x"
                 + (f"; geometric mean {g:.2f}x)" if g else ")"), fontsize=10)
    bar = fig.colorbar(image, ax=ax, fraction=0.04)
    ticks = [t for t in (0.1, 0.25, 0.5, 1, 2, 4, 10) if lo <= t <= hi]
    bar.set_ticks([math.log(t) for t in ticks])
    bar.set_ticklabels([f"{t:g}x" for t in ticks])
    fig.tight_layout()
    save(fig, os.path.join(docs, "summary.png"), 80)
    plt.close(fig)
    written.append("summary.png")
    return written, None


# --- Assembly ---------------------------------------------------------------

def page(records, docs):
    a = Analysis(records)
    goals, below, body = Goals(), [], []
    m = a.machine
    run = (a.kind.get("report_run") or [{}])[0]

    matrix_goals(a, goals, below)
    calibration_section(a, body)
    matrix_section(a, body)
    conditions_section(a, goals, below, body)
    long_holds_section(a, goals, below, body)
    handoff_section(a, goals, below, body)
    queue_section(a, body)
    ring_section(a, body)
    occasional_section(a, body)
    fifo_section(a, goals, below, body)
    spin_section(a, goals, below, body)
    lock_bench_section(a, goals, below, body)
    whole_run_section(a, goals, below, body)
    plots, why_not = make_plots(a, docs)

    out = ["<!-- Generated by bench/report.py from one run of `cmake --workflow --preset bench`."
           " Do not edit: re-run the preset, or rewrite it from that run's log with"
           " `bench/report.py --from-log build/bench/performance.jsonl`. -->", ""]
    out.append("# Performance\n")
    out.append("*This page is generated by `bench/report.py` (`cmake --workflow --preset "
               "bench`) and is not edited by hand; where the lock leads and trails, and why, "
               "is in [results.md](results.md). Figures "
               "are measurements, not tests.*\n")
    load = ", ".join(f"{x:.2f}" for x in m.get("load_average", []))
    out.append(f"Run on {m.get('date', '?')}: {m.get('cpu_model', '?')}, "
               f"{m.get('processors', '?')} processors, Linux {m.get('kernel', '?')}, load "
               f"average {load or '?'} at the start; "
               + (f"commit {m['commit']}" + (" with local changes to compat/, bench/ or src/"
                                             if m.get("dirty") else "")
                  if m.get("commit") else "commit unknown")
               + ". The run took "
               f"{run.get('elapsed_s', 0) / 60:.1f} minutes (lock_bench "
               f"{run.get('lock_bench_s', 0):.0f} s, contention_bench "
               f"{run.get('contention_bench_s', 0):.0f} s, callgrind and hyperfine "
               f"{run.get('callgrind_hyperfine_s', 0):.0f} s): contention_bench "
               f"{plural(a.context.get('repetitions', '?'), 'repetition')} of "
               f"{a.context.get('duration_ms', '?')} ms cells"
               f"{' (quick subset)' if a.context.get('quick') else ''}, lock_bench "
               f"{plural((a.kind.get('lock_bench') or [{}])[0].get('repetitions', '?'), 'repetition')}. "
               "Every benchmark is built Release. absl::Mutex runs with its deadlock detection "
               "off, as in an NDEBUG build of it.\n")
    if m.get("load_average") and m.get("processors") and \
            m["load_average"][0] > m["processors"] / 2:
        out.append(f"**The machine was busy when the run started** (load average "
                   f"{m['load_average'][0]:.1f} on {m['processors']} processors): other work "
                   "competed with every row, so these are not the figures of a quiet machine "
                   "(absolute figures suffer more than ratios taken within a repetition, and "
                   "contended rows most).\n")
    if (a.kind.get("lock_bench") or [{}])[0].get("library_debug"):
        out.append("Debian's Google Benchmark prints \"Library was built as DEBUG. Timings may "
                   "be affected.\": that is about the library's own build, not about the code "
                   "it times, which is ours, built Release.\n")
    if a.errors:
        out.append("## Errors\n")
        out.append("contention_bench stopped on these rows (a row that failed its proof of "
                   "work or lost an update, or whose threads were still in the lock 15 s after "
                   "its end); the rest of the row's group is missing, and the groups after it "
                   "ran in a new process:\n")
        for e in a.errors:
            out.append(f"- {e.get('what')}: " + ", ".join(
                f"{k} {e[k]}" for k in ("group", "lock", "inside", "outside", "threads")
                if k in e))
        out.append("")
    if "summary.png" in plots:
        out.append("![Ours ÷ the best peer in every cell of the matrix](summary.png)\n")
    out.append("## Summary\n")
    met = sum(1 for row in goals.rows if row[2] is True)
    judged = sum(1 for row in goals.rows if row[2] is not None)
    ratios = [c["ratio"][0] for c in a.cells.values() if c["ratio"]]
    if ratios:
        out.append(f"- Contended throughput, ours ÷ the best peer: geometric mean "
                   f"{geomean(ratios):.2f}x over {len(ratios)} cells, "
                   f"{sum(1 for r in ratios if r < 0.9)} cells below 0.9x "
                   f"(lowest {min(ratios):.2f}x, highest {max(ratios):.2f}x).")
    out.append(f"- Goals met: {met} of {judged}"
               + (f" ({len(goals.rows) - judged} not measured)." if judged < len(goals.rows)
                  else "."))
    out.append("")
    out.append("## Goals\n")
    out.append(goals.table())
    out.append("")
    out.append("## Below goal\n")
    if below:
        out.append("Listed automatically from the figures below:\n")
        out.extend(f"- {b}" for b in below)
    else:
        out.append("Nothing.")
    out.append("")
    out.extend(body)
    out.append("## Plots\n")
    if plots:
        for name, text in (("throughput.png", "Throughput against threads, every regime"),
                           ("cpu.png", "Processor time per pair, every regime"),
                           ("waits.png", "Wait-time tail per lock, every timed regime")):
            if name in plots:
                out.append(f"![{text}]({name})\n")
    else:
        out.append(f"No plots: {why_not}.\n")
    return "\n".join(out) + "\n"


def read_log(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.startswith("{")]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lock-bench")
    parser.add_argument("--contention-bench")
    parser.add_argument("--program")
    parser.add_argument("--floor")
    parser.add_argument("--docs", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       os.pardir, "docs"),
                        help="where the page and its plots go (default: the repository's docs/)")
    parser.add_argument("--log", help="write every measurement to this JSON-lines file")
    parser.add_argument("--from-log", help="write the page from this log; run nothing")
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--duration-ms", type=int, default=0,
                        help="contention_bench's cell time (0: its default)")
    parser.add_argument("--quick", action="store_true", help="contention_bench --quick")
    parser.add_argument("--lock-repetitions", type=int, default=9)
    parser.add_argument("--min-time", type=float, default=0.3)
    parser.add_argument("--runs", type=int, default=2000)
    args = parser.parse_args()
    docs = os.path.abspath(args.docs)
    os.makedirs(docs, exist_ok=True)

    if args.from_log:
        records = read_log(args.from_log)
        status = 1 if any(r["kind"] == "error" for r in records) else 0
    else:
        for need in ("lock_bench", "contention_bench", "program", "floor"):
            if getattr(args, need) is None:
                parser.error(f"--{need.replace('_', '-')} is needed unless --from-log is given")
        started = time.monotonic()
        log_path = args.log or os.path.join(tempfile.gettempdir(), "lock-lifecycle-bench.jsonl")
        records = [machine_info()]
        with open(log_path, "w") as log:
            log.write(json.dumps(records[0]) + "\n")
            phases = {}
            mark = time.monotonic()
            print("running lock_bench ...", file=sys.stderr)
            data, library_debug = run_lock_bench(args.lock_bench, args.lock_repetitions,
                                                 args.min_time)
            records.append({"kind": "lock_bench", "repetitions": args.lock_repetitions,
                            "library_debug": library_debug, "data": data})
            log.write(json.dumps(records[-1]) + "\n")
            phases["lock_bench_s"], mark = time.monotonic() - mark, time.monotonic()
            print("running contention_bench ...", file=sys.stderr)
            extra = ["--repetitions", str(args.repetitions)]
            if args.duration_ms:
                extra += ["--duration-ms", str(args.duration_ms)]
            if args.quick:
                extra.append("--quick")
            rows, status = run_contention_bench(args.contention_bench, extra, log)
            records.extend(rows)
            phases["contention_bench_s"], mark = time.monotonic() - mark, time.monotonic()
            print("running callgrind ...", file=sys.stderr)
            records.append({"kind": "callgrind", "floor": callgrind_instructions(args.floor),
                            "program": callgrind_instructions(args.program)})
            print("running hyperfine ...", file=sys.stderr)
            records.append({"kind": "hyperfine", "runs": args.runs,
                            "results": hyperfine_times(args.floor, args.program, args.runs)})
            phases["callgrind_hyperfine_s"] = time.monotonic() - mark
            records.append({"kind": "report_run", "elapsed_s": time.monotonic() - started,
                            **phases})
            for r in records[-3:]:
                log.write(json.dumps(r) + "\n")
        print(f"log: {log_path}", file=sys.stderr)

    text = page(records, docs)
    with open(os.path.join(docs, "performance.md"), "w") as f:
        f.write(text)
    sys.stdout.write(text)
    print(f"wrote {os.path.join(docs, 'performance.md')}", file=sys.stderr)
    if status != 0:
        print(f"contention_bench failed (status {status}); see the page's Errors", file=sys.stderr)
    return 1 if status != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
