// Contended throughput, its cost, its fairness and its waits: our critical
// section against the locks a C++ user on Linux would pick instead, every
// lock interleaved within each repetition so that all of them meet the same
// machine.
//
// Peers: Ours (InitializeCriticalSectionAndSpinCount(&cs, 0x80000400)),
// StdMutex (std::mutex), AdaptiveMutex (glibc's
// PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP) and AbslMutex (absl::Mutex, with
// its deadlock detection off, as in an NDEBUG build of it).
//
// The work. Every piece of work, inside the lock and outside it, feeds a
// result that is printed ("check"), so the compiler cannot drop it.
//   inside   "counter": one increment of a shared counter (and the counter
//            must equal the pairs at the end: a lost update is an error);
//            "100ns", "1us", "10us": that much dependent work (a chain of
//            multiply-adds that loads and stores four shared cache lines).
//   outside  "0", "0.5us", "2us", "10us", "50us": the same dependent work
//            on the thread's own four cache lines, each pair's amount drawn
//            uniformly in 0.5-1.5x the mean from a per-thread generator, so
//            that threads do not march in step.
// The loops are calibrated at start-up (iterations per ns on one thread,
// the best of several runs), and each workload's one-thread time is then
// measured as it is run and printed ("calibration" lines, and inside_ns and
// outside_ns beside every cell's figures).
//
// Proof of work: a cell whose time per pair per thread (threads x wall /
// pairs) is under half the calibrated inside + outside time, or whose wall
// time per pair is under half the inside time (the sections run one at a
// time), did not do its work. It is printed as an "error" line and the
// program exits with status 3; its figures are not printed.
//
// Waits (the time from asking for the lock to holding it) are taken in
// separate timed cells ("waits"), run in the same repetition right after
// the untimed cells of the same parameters, all locks again. Timing every
// acquisition costs two reads of the time-stamp counter (one inside the
// lock) and a histogram update, about 20 ns a pair: in a trial it halved
// the counter cells' throughput, which would distort the cells that matter
// most.
// Timed cells run where threads >= 8. The clock is __rdtsc (constant and
// non-stop on the machines we run on), calibrated against CLOCK_MONOTONIC
// at start-up; without x86 it is clock_gettime. Reading it without a fence
// makes waits under about 50 ns inexact; the tail is what matters.
//
// Order: in each repetition, every cell runs every lock before the next
// cell starts; the order of the locks rotates by one from repetition to
// repetition, so that no lock always runs first or last.
//
// Groups (--group; all of them by default, in this order):
//   uncontended one thread, 20 million pairs of a lock nobody else uses: its
//               system time per pair (does a pair make a system call?)
//   matrix      the untimed cells: counter inside with every outside at 2, 4,
//               8, 15, 30, 60 and 120 threads; 100ns, 1us and 10us inside
//               with every outside at 2, 4, 8, 15, 30 and 60 threads
//   waits       the same cells timed, where threads >= 8
//   conditions  counter/0.5us, 1us/2us and 10us/10us at 8 threads, each
//               thread doing a fixed number of pairs (about the cell's time
//               on the machine as it is), under each machine condition:
//               "normal"; "one_cpu" (the process restricted to one
//               processor with sched_setaffinity, as `taskset -c` does,
//               before the lock is created, so that the lock sees one
//               processor; restored afterwards); "busy" (one busy-looping
//               child process per processor beside the cell, killed after
//               it); "idle_contender" (thread 0 at SCHED_IDLE among normal
//               ones; it does as many pairs as it can until the others are
//               done, and the run time is theirs); "busy_idle" (both)
//   long_holds  500us, 1ms and 2ms inside, 50us outside, 8 and 15 threads,
//               cells of twice the cell's time
//   handoff     a producer and four polling consumers (see
//               producer_consumer), cells of twice the cell's time
//   queue       half the processors producing, the others consuming, on
//               one queue (see many_producers), cells of twice the cell's
//               time
//   pingpong    two threads taking turns through the lock
//   ring        token rings (see token_ring): 3 threads back to back at our
//               spin count 0 and at the default one; 8 and 16 threads with
//               about 200 ns of work between polls
//   occasional  4 threads taking the lock once a millisecond beside 15 and
//               60 saturating ones (see occasional_users), cells of twice
//               the cell's time
//   fifo        a SCHED_FIFO thread's Leave (see fifo_leave), about 1.5 s
//               per lock over the repetitions; skipped where a thread may
//               not become SCHED_FIFO
//   spin        the spin-policy rows, Ours and StdMutex
//
// Output: one JSON object per line, with a "kind" field:
//   context      processors, sizeof_CRITICAL_SECTION, duration_ms (a
//                cell's time), repetitions, quick, groups (the groups run)
//   clock        source ("rdtsc" or "clock_gettime"), ticks_per_ns
//   calibration  side ("inside" or "outside"), workload (its name),
//                target_ns (what it aims at; 0 for the counter),
//                iterations (mean iterations of the work loop per pair),
//                iterations_per_ns (the loop's calibrated rate), ns (its
//                measured one-thread time per pair, no lock)
//   cell         one untimed matrix cell: group ("matrix"), repetition,
//                lock, inside, outside, threads, inside_ns, outside_ns (the
//                calibrated one-thread times), wall_ms, pairs, pairs_per_s,
//                thread_ns_per_pair (threads x wall / pairs), cpu_ns (all
//                threads' processor time per pair), sleeps (voluntary
//                context switches per 1000 pairs: a thread that blocks in
//                the kernel, which is what a lock's sleep is), jain (Jain's
//                index of the pairs per thread: 1 all equal, 1/threads one
//                thread got everything), check (the work's result)
//   uncontended  repetition, lock, pairs, ns_per_pair, user_ns_per_pair,
//                sys_ns_per_pair (the thread's user and system time),
//                voluntary_switches, involuntary_switches
//   waits        a timed cell: the fields of "cell", plus wait_p50_ns,
//                wait_p99_ns, wait_p999_ns and wait_max_ns (percentiles from
//                a histogram with 8 buckets per doubling, within 7%; the
//                maximum exact)
//   condition    the fields of "cell" (group "conditions"), plus condition,
//                pairs_per_thread, run_ms (start to the last normal thread's
//                last pair; the same as wall_ms), stopped (true if the run
//                hit its limit of 20 cells' time, at least 3 s, and was
//                stopped), idle_pairs (the SCHED_IDLE thread's pairs),
//                idle_set (whether it got SCHED_IDLE)
//   long_hold    the fields of "cell" (group "long_holds"); cpu_ns is the
//                processor time of all threads per acquisition
//   handoff      repetition, lock, consumers, period_ns (the producer's),
//                wall_ms, pushed, items (popped), dropped (pushes that
//                found the queue full), polls (the consumers' pairs),
//                cpu_ms (all five threads), latency_p50_ns, latency_p99_ns,
//                latency_max_ns (pop time minus push time)
//   queue        repetition, lock, producers, consumers, work_ns (the
//                producers' work between pushes, its one-thread time),
//                pause_ns (a consumer's after an empty poll), wall_ms,
//                pushed, items (popped), items_per_s, dropped, polls (the
//                consumers' pairs), cpu_ms (all threads), latency_p50_ns,
//                latency_p99_ns, latency_max_ns (pop time minus push
//                time), check (the producers' work's result)
//   pingpong     repetition, lock, wall_ms, turns, ns_per_turn (wall /
//                turns), polls_per_turn (pairs of both threads per turn),
//                cpu_ns_per_turn, sleeps (voluntary switches per 1000 turns)
//   ring         repetition, lock, threads, spin_count (ours; the peers
//                have none), outside, outside_ns, wall_ms, passes,
//                passes_per_s, polls_per_pass, cpu_ns_per_pass, sleeps
//                (voluntary switches per 1000 passes), pass_p50_ns,
//                pass_p99_ns, pass_max_ns (one pass to the next), check
//   occasional   repetition, lock, saturating, occasional (threads),
//                sleep_us (the occasional threads' sleep between visits),
//                inside, inside_ns, wall_ms, pairs and pairs_per_s (the
//                saturating threads'), cpu_ns (all threads' processor time
//                per section), visits (the occasional threads' sections),
//                wait_p50_ns, wait_p99_ns, wait_max_ns (the occasional
//                threads' waits), check
//   fifo         repetition, lock, fifo_cpu, other_cpu, fifo_set (whether
//                the thread got SCHED_FIFO), wall_ms, fifo_pairs,
//                same_cpu_pairs (of the three normal threads on its
//                processor), other_cpu_pairs, fifo_cpu_ms (its processor
//                time), leave_p50_ns, leave_p99_ns, leave_max_ns (the FIFO
//                thread's Leave calls), enter_p99_ns, enter_max_ns (its
//                waits for the lock)
//   skip         group, reason: a group that could not run here
//   spin_policy  lock, case ("fresh_lock", "long_holds",
//                "after_long_holds"), hold_us, trials, slept_share (share
//                of trials in which the waiter made a voluntary context
//                switch), mean_wait_us: one waiter arriving as a hold begins
//   error        what (the check that failed), and the row's fields; the
//                program then stops with exit status 3, or 4 if threads of
//                the row were still running 15 s after its end (a lock that
//                hangs: the program cannot go on beside them)
//   done         the run ended; calibration_sink (the calibration's result)
//
// Usage: contention_bench [--repetitions N] [--duration-ms MS] [--quick]
//                         [--locks NAME,...] [--threads T,...]
//                         [--group NAME,...] [--inside NAME,...]
//                         [--outside NAME,...]
// --duration-ms is a cell's time (150 ms by default, 100 with --quick).
// --locks, --threads, --inside and --outside narrow the matrix (and --locks
// every group), for looking at some cells closely. --quick runs a
// representative subset of every group (about a minute and a half); the
// report runs everything (about eight minutes).

#include <windows.h>

#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

// --- The locks, each with lock() and unlock() --------------------------------

struct Ours {
    static constexpr const char *name = "Ours";
    CRITICAL_SECTION cs{};
    static constexpr DWORD default_spin_count = 0x80000400;
    explicit Ours(DWORD spin_count = default_spin_count)
    {
        InitializeCriticalSectionAndSpinCount(&cs, spin_count);
    }
    ~Ours() { DeleteCriticalSection(&cs); }
    Ours(const Ours &) = delete;
    Ours &operator=(const Ours &) = delete;
    void lock() { EnterCriticalSection(&cs); }
    void unlock() { LeaveCriticalSection(&cs); }
};

struct StdMutex {
    static constexpr const char *name = "StdMutex";
    std::mutex m;
    void lock() { m.lock(); }
    void unlock() { m.unlock(); }
};

// glibc's spin-then-sleep mutex, the closest relative of ours.
struct AdaptiveMutex {
    static constexpr const char *name = "AdaptiveMutex";
    pthread_mutex_t m = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    AdaptiveMutex() = default;
    ~AdaptiveMutex() { pthread_mutex_destroy(&m); }
    AdaptiveMutex(const AdaptiveMutex &) = delete;
    AdaptiveMutex &operator=(const AdaptiveMutex &) = delete;
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }
};

struct AbslMutex {
    static constexpr const char *name = "AbslMutex";
    absl::Mutex m;
    void lock() { m.Lock(); }
    void unlock() { m.Unlock(); }
};

constexpr int lock_count = 4;
constexpr std::array<const char *, lock_count> lock_names = {Ours::name, StdMutex::name,
                                                             AdaptiveMutex::name, AbslMutex::name};

// The locks a run measures: all of them unless --locks names some.
std::vector<std::string> chosen_locks;

bool chosen(const char *lock)
{
    return chosen_locks.empty() ||
           std::find(chosen_locks.begin(), chosen_locks.end(), lock) != chosen_locks.end();
}

// Calls f.template operator()<Lock>() for every chosen lock, starting with
// the lock at `rotation` (mod 4), so that the order changes between
// repetitions.
template <class F>
void for_each_lock(int rotation, F &&f)
{
    for (int k = 0; k < lock_count; ++k) {
        const int which = (k + rotation) % lock_count;
        if (!chosen(lock_names[static_cast<size_t>(which)]))
            continue;
        switch (which) {
        case 0:
            f.template operator()<Ours>();
            break;
        case 1:
            f.template operator()<StdMutex>();
            break;
        case 2:
            f.template operator()<AdaptiveMutex>();
            break;
        default:
            f.template operator()<AbslMutex>();
            break;
        }
    }
}

// A lock for a row that sets our spin count; the peers have none to set.
template <class Lock>
std::unique_ptr<Lock> make_lock(DWORD ours_spin_count)
{
    if constexpr (std::is_same_v<Lock, Ours>)
        return std::make_unique<Ours>(ours_spin_count);
    else
        return std::make_unique<Lock>();
}

// --- Clocks -------------------------------------------------------------------

uint64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t thread_cpu_ns()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

long thread_voluntary_switches()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

#if defined(__x86_64__) || defined(__i386__)
constexpr const char *tick_source = "rdtsc";
inline uint64_t ticks()
{
    return __rdtsc();
}
#else
constexpr const char *tick_source = "clock_gettime";
inline uint64_t ticks()
{
    return now_ns();
}
#endif

double ticks_per_ns = 1.0;

void calibrate_ticks()
{
    const uint64_t t0 = now_ns();
    const uint64_t k0 = ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t t1 = now_ns();
    const uint64_t k1 = ticks();
    ticks_per_ns = static_cast<double>(k1 - k0) / static_cast<double>(t1 - t0);
}

// --- The work -----------------------------------------------------------------

constexpr size_t work_words = 32; // four cache lines
constexpr uint64_t lcg_multiplier = 6364136223846793005u;

// `iterations` multiply-adds, each depending on the one before, loading and
// storing the four cache lines at `data` in turn. Returns the chain's end.
//
// One copy of the loop, at one alignment, for every lock and for the
// calibration: inlined into each lock's worker, the loop sat at a different
// offset in each, and its speed with it. A change elsewhere in the binary
// that moved the workers by 32 bytes moved one lock's ratio to another by
// 10% in the cells with 10 us inside. The call costs a nanosecond or two
// against work of 100 ns or more.
[[gnu::noinline, gnu::aligned(64)]] uint64_t dependent_work(uint64_t *data, uint64_t iterations)
{
    uint64_t x = data[0] | 1;
    for (uint64_t i = 0; i < iterations; ++i) {
        const size_t j = i & (work_words - 1);
        x = x * lcg_multiplier + data[j];
        data[j] = x;
    }
    return x;
}

struct alignas(64) SharedData {
    uint64_t counter = 0;
    alignas(64) uint64_t words[work_words] = {};
};
SharedData shared;

// A small, fast generator for each thread's amounts of outside work.
struct Xorshift {
    uint64_t state;
    uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Uniform in [0.5, 1.5) x mean, rounded down.
    uint64_t around(uint64_t mean)
    {
        const double u = static_cast<double>(next() >> 11) * 0x1p-53;
        return static_cast<uint64_t>(static_cast<double>(mean) * (0.5 + u));
    }
};

struct Workload {
    const char *name;
    double target_ns; // 0: the counter, or no work
    uint64_t iterations = 0;
    double ns = 0; // measured one-thread time per pair
};

std::array<Workload, 4> insides = {
    {{"counter", 0}, {"100ns", 100}, {"1us", 1000}, {"10us", 10000}}};
std::array<Workload, 5> outsides = {
    {{"0", 0}, {"0.5us", 500}, {"2us", 2000}, {"10us", 10000}, {"50us", 50000}}};

// The long holds' sections: the same work as the inside ones, longer.
std::array<Workload, 3> long_holds = {{{"500us", 500000}, {"1ms", 1000000}, {"2ms", 2000000}}};

// The token rings' work between polls: short enough that the pace of the
// ring is the pace of its hand-overs.
Workload ring_work{"200ns", 200};

bool is_counter(const Workload &w)
{
    return std::strcmp(w.name, "counter") == 0;
}

double iterations_per_ns = 1.0;

// One pair's inside work, with the lock held.
inline uint64_t inside_work(const Workload &inside)
{
    if (inside.iterations == 0) {
        ++shared.counter;
        asm volatile("" ::: "memory");
        return 0;
    }
    return dependent_work(shared.words, inside.iterations);
}

// One pair's outside work, on the thread's own data.
inline uint64_t outside_work(const Workload &outside, uint64_t *own, Xorshift &rng)
{
    if (outside.iterations == 0)
        return 0;
    return dependent_work(own, rng.around(outside.iterations));
}

uint64_t calibration_sink = 0;

void calibrate_work()
{
    std::array<uint64_t, work_words> own{};
    double best = 1e300;
    constexpr uint64_t loop = 2000000;
    for (int run = 0; run < 7; ++run) {
        const uint64_t t0 = now_ns();
        calibration_sink += dependent_work(own.data(), loop);
        best = std::min(best, static_cast<double>(now_ns() - t0));
    }
    iterations_per_ns = static_cast<double>(loop) / best;
    for (Workload *w :
         {&insides[1], &insides[2], &insides[3], &long_holds[0], &long_holds[1], &long_holds[2],
          &outsides[1], &outsides[2], &outsides[3], &outsides[4], &ring_work})
        w->iterations = static_cast<uint64_t>(std::llround(w->target_ns * iterations_per_ns));

    // Each workload's one-thread time, as the cells run it: the best of five
    // runs of enough pairs for about 20 ms.
    const auto measure_inside = [](Workload &w) {
        const uint64_t n = w.iterations == 0 ? 4000000 : 20000000 / (w.iterations + 1) + 1;
        double ns = 1e300;
        for (int run = 0; run < 5; ++run) {
            const uint64_t t0 = now_ns();
            for (uint64_t i = 0; i < n; ++i)
                calibration_sink += inside_work(w);
            ns = std::min(ns, static_cast<double>(now_ns() - t0) / static_cast<double>(n));
        }
        w.ns = ns;
    };
    for (Workload &w : insides)
        measure_inside(w);
    for (Workload &w : long_holds)
        measure_inside(w);
    shared.counter = 0;
    Xorshift rng{0x9e3779b97f4a7c15u};
    const auto measure_outside = [&own, &rng](Workload &w) {
        const uint64_t n = w.iterations == 0 ? 1 : 20000000 / (w.iterations + 1) + 1;
        double ns = 1e300;
        for (int run = 0; run < 5 && w.iterations != 0; ++run) {
            const uint64_t t0 = now_ns();
            for (uint64_t i = 0; i < n; ++i)
                calibration_sink += outside_work(w, own.data(), rng);
            ns = std::min(ns, static_cast<double>(now_ns() - t0) / static_cast<double>(n));
        }
        w.ns = w.iterations == 0 ? 0 : ns;
    };
    for (Workload &w : outsides)
        measure_outside(w);
    measure_outside(ring_work);
    const auto print = [](const char *side, const Workload &w) {
        std::printf("{\"kind\": \"calibration\", \"side\": \"%s\", \"workload\": \"%s\", "
                    "\"target_ns\": %.0f, \"iterations\": %llu, \"iterations_per_ns\": %.4f, "
                    "\"ns\": %.2f}\n",
                    side, w.name, w.target_ns, static_cast<unsigned long long>(w.iterations),
                    iterations_per_ns, w.ns);
    };
    for (const Workload &w : insides)
        print("inside", w);
    for (const Workload &w : long_holds)
        print("inside", w);
    for (const Workload &w : outsides)
        print("outside", w);
    print("outside", ring_work);
    (void)std::fflush(stdout);
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// --- Measuring ----------------------------------------------------------------

// Waits in ticks on a log scale: values under 8 exactly, then 8 buckets per
// doubling, so that a percentile read from it (a bucket's middle) is within
// 7% of the true one; the maximum is kept exactly.
class WaitHistogram {
public:
    void add(uint64_t t)
    {
        ++buckets_[bucket(t)];
        max_ = std::max(max_, t);
    }
    void merge(const WaitHistogram &other)
    {
        for (size_t i = 0; i < buckets_.size(); ++i)
            buckets_[i] += other.buckets_[i];
        max_ = std::max(max_, other.max_);
    }
    uint64_t count() const
    {
        uint64_t total = 0;
        for (uint64_t b : buckets_)
            total += b;
        return total;
    }
    // In ticks.
    double percentile(double p) const
    {
        const uint64_t total = count();
        if (total == 0)
            return 0;
        auto wanted = static_cast<uint64_t>(p * static_cast<double>(total));
        wanted = std::clamp<uint64_t>(wanted, 1, total);
        uint64_t seen = 0;
        for (size_t i = 0; i < buckets_.size(); ++i) {
            seen += buckets_[i];
            if (seen >= wanted)
                return std::min(middle(i), static_cast<double>(max_));
        }
        return static_cast<double>(max_);
    }
    uint64_t max() const { return max_; }

private:
    static size_t bucket(uint64_t t)
    {
        if (t < 8)
            return static_cast<size_t>(t);
        const int msb = 63 - __builtin_clzll(t);
        return static_cast<size_t>(msb - 2) * 8 + static_cast<size_t>((t >> (msb - 3)) & 7);
    }
    static double middle(size_t i)
    {
        if (i < 8)
            return static_cast<double>(i);
        const size_t shift = i / 8 - 1;
        const double low = static_cast<double>((8 + i % 8) << shift);
        return low + static_cast<double>(uint64_t{1} << shift) / 2.0;
    }
    static constexpr size_t bucket_count = size_t{62} * 8;
    std::array<uint64_t, bucket_count> buckets_{};
    uint64_t max_ = 0;
};

struct alignas(64) PerThread {
    uint64_t own[work_words] = {};
    uint64_t pairs = 0;
    uint64_t cpu_ns = 0;
    long switches = 0;
    uint64_t sink = 0;
    uint64_t check = 0; // the outside work's result, where `sink` counts something else
    uint64_t finished_ns = 0;
    bool idle_set = false;
    WaitHistogram waits;
};

// Threads check in and wait for the start; the main thread starts them
// when all have checked in, and stops them after the cell's time.
struct Gate {
    std::atomic<int> ready{0};
    std::atomic<int> phase{0}; // 0 waiting, 1 running, 2 stopping

    void arrive_and_wait()
    {
        ready.fetch_add(1, std::memory_order_acq_rel);
        while (phase.load(std::memory_order_acquire) == 0)
            std::this_thread::yield();
    }
    bool running() const { return phase.load(std::memory_order_relaxed) == 1; }
    void open_when_ready(int threads)
    {
        while (ready.load(std::memory_order_acquire) < threads)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        phase.store(1, std::memory_order_release);
    }
    void stop() { phase.store(2, std::memory_order_relaxed); }
};

// How the machine is set up around a cell (the machine-condition rows).
enum class Condition {
    normal,         // as it is
    one_cpu,        // the process on one processor, before the lock is created
    busy,           // one busy-looping child process per processor beside the cell
    idle_contender, // thread 0 at SCHED_IDLE among normal ones
    busy_idle,      // both of the last two
};

const char *condition_name(Condition c)
{
    switch (c) {
    case Condition::normal:
        return "normal";
    case Condition::one_cpu:
        return "one_cpu";
    case Condition::busy:
        return "busy";
    case Condition::idle_contender:
        return "idle_contender";
    case Condition::busy_idle:
        return "busy_idle";
    }
    return "?";
}

bool has_idle_contender(Condition c)
{
    return c == Condition::idle_contender || c == Condition::busy_idle;
}

bool has_busy_machine(Condition c)
{
    return c == Condition::busy || c == Condition::busy_idle;
}

// The threads of a row. join() waits for them for at most 15 s after the
// row's end; threads still running then are stuck (in the lock, as a rule:
// a lock that hangs), and since the program cannot go on beside them, it
// prints an "error" line and exits with status 4.
class Pool {
public:
    explicit Pool(size_t threads) { threads_.reserve(threads); }
    template <class F>
    void spawn(F f)
    {
        threads_.emplace_back([this, f]() mutable {
            f();
            exited_.fetch_add(1, std::memory_order_acq_rel);
        });
    }
    // `row` is the row's fields, as JSON members without the braces.
    void join(const std::string &row)
    {
        const uint64_t deadline = now_ns() + uint64_t{15000000000};
        while (exited_.load(std::memory_order_acquire) < threads_.size() && now_ns() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const size_t stuck = threads_.size() - exited_.load(std::memory_order_acquire);
        if (stuck != 0) {
            std::printf("{\"kind\": \"error\", \"what\": \"%zu of %zu threads still running 15 s "
                        "after the row's end: stuck, in the lock as a rule\", %s}\n",
                        stuck, threads_.size(), row.c_str());
            (void)std::fflush(stdout);
            (void)std::fprintf(stderr,
                               "contention_bench: %zu threads stuck 15 s after the end of "
                               "{%s}\n",
                               stuck, row.c_str());
            std::_Exit(4);
        }
        for (std::thread &t : threads_)
            t.join();
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;
    ~Pool() = default;

private:
    std::vector<std::thread> threads_;
    std::atomic<size_t> exited_{0};
};

struct CellPlan {
    const Workload *inside;
    const Workload *outside;
    int threads;
    // 0: run for the cell's time; otherwise each thread does this many pairs
    // (but an idle contender does as many as it can until the others are
    // done), and the run time is the time until they all are.
    uint64_t pairs_per_thread = 0;
    Condition condition = Condition::normal;
};

struct CellResult {
    double wall_ns = 0;
    uint64_t pairs = 0;
    double cpu_ns = 0;
    double switches = 0;
    double jain = 0;
    uint64_t check = 0;
    uint64_t counter = 0;
    uint64_t idle_pairs = 0; // the SCHED_IDLE contender's
    bool idle_set = false;   // whether it got SCHED_IDLE
    bool stopped = false;    // a fixed-work run that hit its time limit
    WaitHistogram waits;
};

template <class Lock, bool Timed>
void cell_worker(Lock &lock, PerThread &mine, const CellPlan &plan, Gate &gate, bool idle,
                 std::atomic<int> &finished)
{
    if (idle) {
        const sched_param param{};
        mine.idle_set = pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0;
    }
    Xorshift rng{reinterpret_cast<uintptr_t>(&mine) * 0x9e3779b97f4a7c15u | 1};
    const Workload &inside = *plan.inside;
    const Workload &outside = *plan.outside;
    const uint64_t limit = plan.pairs_per_thread == 0 || idle ? UINT64_MAX : plan.pairs_per_thread;
    gate.arrive_and_wait();
    const uint64_t cpu_before = thread_cpu_ns();
    const long switches_before = thread_voluntary_switches();
    uint64_t pairs = 0;
    uint64_t sink = 0;
    while (pairs < limit && gate.running()) {
        const uint64_t asked = Timed ? ticks() : 0;
        lock.lock();
        const uint64_t held = Timed ? ticks() : 0;
        sink += inside_work(inside);
        lock.unlock();
        if constexpr (Timed)
            mine.waits.add(held - asked);
        ++pairs;
        sink += outside_work(outside, mine.own, rng);
    }
    mine.finished_ns = now_ns();
    if (pairs == limit)
        finished.fetch_add(1, std::memory_order_acq_rel);
    mine.cpu_ns = thread_cpu_ns() - cpu_before;
    mine.switches = thread_voluntary_switches() - switches_before;
    mine.pairs = pairs;
    mine.sink = sink;
}

// Sets up a machine condition and undoes it.
class MachineCondition {
public:
    MachineCondition(Condition c, int processors)
    {
        if (c == Condition::one_cpu) {
            // Like `taskset -c N`: the process (its only thread, now) on its
            // first allowed processor, so that the lock created next, and
            // the threads started next, see one processor.
            sched_getaffinity(0, sizeof saved_, &saved_);
            cpu_set_t one;
            CPU_ZERO(&one);
            for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &saved_)) {
                    CPU_SET(cpu, &one);
                    break;
                }
            restricted_ = sched_setaffinity(0, sizeof one, &one) == 0;
        }
        if (has_busy_machine(c)) {
            for (int i = 0; i < processors; ++i) {
                const pid_t child = fork();
                if (child == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    for (;;)
                        asm volatile("");
                }
                if (child > 0)
                    hogs_.push_back(child);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~MachineCondition()
    {
        for (pid_t child : hogs_)
            kill(child, SIGKILL);
        for (pid_t child : hogs_)
            waitpid(child, nullptr, 0);
        if (restricted_)
            sched_setaffinity(0, sizeof saved_, &saved_);
    }
    MachineCondition(const MachineCondition &) = delete;
    MachineCondition &operator=(const MachineCondition &) = delete;

private:
    cpu_set_t saved_{};
    bool restricted_ = false;
    std::vector<pid_t> hogs_;
};

int processors = 1;

const char *group_of(const CellPlan &plan)
{
    if (plan.pairs_per_thread != 0)
        return "conditions";
    return plan.inside->target_ns >= 100000 ? "long_holds" : "matrix";
}

template <class Lock, bool Timed>
CellResult run_cell(const CellPlan &plan, int duration_ms)
{
    const MachineCondition condition(plan.condition, processors);
    shared.counter = 0;
    auto lock = std::make_unique<Lock>();
    std::vector<PerThread> per_thread(static_cast<size_t>(plan.threads));
    Gate gate;
    std::atomic<int> finished{0};
    const bool idle = has_idle_contender(plan.condition);
    Pool pool(per_thread.size());
    for (size_t i = 0; i < per_thread.size(); ++i)
        pool.spawn([&lock, &per_thread, i, &plan, &gate, idle, &finished] {
            cell_worker<Lock, Timed>(*lock, per_thread[i], plan, gate, idle && i == 0, finished);
        });
    gate.open_when_ready(plan.threads);
    const uint64_t start = now_ns();
    CellResult r;
    if (plan.pairs_per_thread == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
    } else {
        // Fixed work: wait for the threads (but the idle contender) to be
        // done, for at most 20 times the cell's time (and at least 3 s).
        const int wanted = plan.threads - (idle ? 1 : 0);
        const uint64_t limit =
            std::max<uint64_t>(uint64_t{20} * static_cast<uint64_t>(duration_ms), 3000) * 1000000;
        while (finished.load(std::memory_order_acquire) < wanted && now_ns() - start < limit)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        r.stopped = finished.load(std::memory_order_acquire) < wanted;
    }
    gate.stop();
    pool.join(std::string("\"group\": \"") + group_of(plan) + "\", \"lock\": \"" + Lock::name +
              "\", \"inside\": \"" + plan.inside->name + "\", \"outside\": \"" +
              plan.outside->name + "\", \"threads\": " + std::to_string(plan.threads));
    uint64_t end = now_ns();
    if (plan.pairs_per_thread != 0) {
        end = start;
        for (size_t i = idle ? 1 : 0; i < per_thread.size(); ++i)
            end = std::max(end, per_thread[i].finished_ns);
    }
    r.wall_ns = static_cast<double>(end - start);
    double squares = 0;
    for (const PerThread &mine : per_thread) {
        const auto p = static_cast<double>(mine.pairs);
        r.pairs += mine.pairs;
        squares += p * p;
        r.cpu_ns += static_cast<double>(mine.cpu_ns);
        r.switches += static_cast<double>(mine.switches);
        r.check = r.check * lcg_multiplier + mine.sink;
        if constexpr (Timed)
            r.waits.merge(mine.waits);
    }
    if (idle) {
        r.idle_pairs = per_thread[0].pairs;
        r.idle_set = per_thread[0].idle_set;
    }
    for (uint64_t w : shared.words)
        r.check ^= w;
    r.counter = shared.counter;
    r.check ^= r.counter;
    const auto pairs = static_cast<double>(r.pairs);
    r.jain = squares > 0 ? pairs * pairs / (plan.threads * squares) : 0;
    return r;
}

bool failed = false;

// Prints a cell, or an error line when it did not do its work. `extra` is
// more fields, each starting with ", ".
void print_cell(const char *kind, const char *group, int repetition, const char *lock,
                const CellPlan &plan, const CellResult &r, bool timed,
                const std::string &extra = {})
{
    const double pairs = static_cast<double>(r.pairs);
    // Time per pair per thread; a fixed-work run's idle contender did not
    // run for the whole time, so it is left out.
    const bool idle = has_idle_contender(plan.condition);
    const double counted_pairs =
        idle && plan.pairs_per_thread != 0 ? static_cast<double>(r.pairs - r.idle_pairs) : pairs;
    const int counted_threads =
        idle && plan.pairs_per_thread != 0 ? plan.threads - 1 : plan.threads;
    const double thread_ns_per_pair =
        counted_pairs > 0 ? counted_threads * r.wall_ns / counted_pairs : 0;
    const double expected = plan.inside->ns + plan.outside->ns;
    const char *error = nullptr;
    if (r.pairs == 0)
        error = "no pairs";
    else if (thread_ns_per_pair < 0.5 * expected)
        error = "threads x wall / pairs is under half the calibrated inside + outside time";
    else if (r.wall_ns / pairs < 0.5 * plan.inside->ns)
        error = "wall / pairs is under half the calibrated inside time";
    else if (is_counter(*plan.inside) && r.counter != r.pairs)
        error = "the shared counter does not equal the pairs: an update was lost";
    const char *line_kind = error != nullptr ? "error" : kind;
    std::printf("{\"kind\": \"%s\", ", line_kind);
    if (error != nullptr)
        std::printf("\"what\": \"%s\", \"cell_kind\": \"%s\", \"counter\": %llu, ", error, kind,
                    static_cast<unsigned long long>(r.counter));
    std::printf("\"group\": \"%s\", \"repetition\": %d, \"lock\": \"%s\", \"inside\": \"%s\", "
                "\"outside\": \"%s\", \"threads\": %d, \"inside_ns\": %.1f, \"outside_ns\": %.1f, "
                "\"wall_ms\": %.2f, \"pairs\": %llu, \"pairs_per_s\": %.0f, "
                "\"thread_ns_per_pair\": %.1f, \"cpu_ns\": %.1f, \"sleeps\": %.3f, "
                "\"jain\": %.4f, \"check\": %llu",
                group, repetition, lock, plan.inside->name, plan.outside->name, plan.threads,
                plan.inside->ns, plan.outside->ns, r.wall_ns * 1e-6,
                static_cast<unsigned long long>(r.pairs), pairs / (r.wall_ns * 1e-9),
                thread_ns_per_pair, pairs > 0 ? r.cpu_ns / pairs : 0,
                pairs > 0 ? 1000.0 * r.switches / pairs : 0, r.jain,
                static_cast<unsigned long long>(r.check));
    if (timed)
        std::printf(", \"wait_p50_ns\": %.0f, \"wait_p99_ns\": %.0f, \"wait_p999_ns\": %.0f, "
                    "\"wait_max_ns\": %.0f",
                    r.waits.percentile(0.50) / ticks_per_ns,
                    r.waits.percentile(0.99) / ticks_per_ns,
                    r.waits.percentile(0.999) / ticks_per_ns,
                    static_cast<double>(r.waits.max()) / ticks_per_ns);
    std::printf("%s}\n", extra.c_str());
    (void)std::fflush(stdout);
    if (error != nullptr) {
        (void)std::fprintf(stderr, "contention_bench: %s (%s, %s, %s/%s, %d threads)\n", error,
                           group, lock, plan.inside->name, plan.outside->name, plan.threads);
        failed = true;
    }
}

// --- The spin policy ----------------------------------------------------------

void busy_for(uint64_t ns)
{
    const uint64_t until = now_ns() + ns;
    while (now_ns() < until) {
    }
}

// One lock, many trials: the main thread takes the lock and holds it for
// hold_us while a waiter that was released at the start of the hold asks
// for it. Reports the share of trials in which the waiter slept, and its
// mean wait.
template <class Lock>
void spin_policy_trials(Lock &lock, const char *label, int hold_us, int trials)
{
    std::atomic<int> go{0};
    std::atomic<int> done{0};
    int slept = 0;
    uint64_t waited = 0;
    std::thread waiter([&] {
        for (int trial = 1; trial <= trials; ++trial) {
            while (go.load(std::memory_order_acquire) != trial) {
            }
            const long before = thread_voluntary_switches();
            const uint64_t asked = now_ns();
            lock.lock();
            waited += now_ns() - asked;
            lock.unlock();
            slept += thread_voluntary_switches() != before ? 1 : 0;
            done.store(trial, std::memory_order_release);
        }
    });
    for (int trial = 1; trial <= trials; ++trial) {
        lock.lock();
        go.store(trial, std::memory_order_release);
        busy_for(static_cast<uint64_t>(hold_us) * 1000);
        lock.unlock();
        while (done.load(std::memory_order_acquire) != trial) {
        }
        busy_for(20000); // the lock sits idle between trials
    }
    waiter.join();
    std::printf("{\"kind\": \"spin_policy\", \"lock\": \"%s\", \"case\": \"%s\", \"hold_us\": %d, "
                "\"trials\": %d, \"slept_share\": %.3f, \"mean_wait_us\": %.2f}\n",
                Lock::name, label, hold_us, trials, static_cast<double>(slept) / trials,
                static_cast<double>(waited) / trials / 1000.0);
    (void)std::fflush(stdout);
}

template <class Lock>
void spin_policy(int trials)
{
    for (int hold_us : {2, 5, 10, 20}) {
        Lock lock;
        spin_policy_trials(lock, "fresh_lock", hold_us, trials);
    }
    // A lock whose holds were long for a while, then got short: it must
    // find out that spinning pays again.
    Lock lock;
    spin_policy_trials(lock, "long_holds", 20000, 10);
    spin_policy_trials(lock, "after_long_holds", 5, trials);
}

// --- The run --------------------------------------------------------------------

std::vector<std::string> split_list(const char *list)
{
    std::vector<std::string> items;
    std::string item;
    for (const char *c = list;; ++c) {
        if (*c == ',' || *c == '\0') {
            if (!item.empty())
                items.push_back(item);
            item.clear();
            if (*c == '\0')
                return items;
        } else {
            item += *c;
        }
    }
}

bool listed(const std::vector<std::string> &list, const char *name)
{
    return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
}

struct Options {
    int repetitions = 3;
    int duration_ms = 0; // 0: the default, 150 ms (100 with --quick)
    bool quick = false;
    std::vector<int> threads;
    std::vector<std::string> groups;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
};

constexpr std::array<const char *, 12> all_groups = {
    "uncontended", "matrix",   "waits", "conditions", "long_holds", "handoff",
    "queue",       "pingpong", "ring",  "occasional", "fifo",       "spin"};

bool wanted_group(const Options &o, const char *group)
{
    return listed(o.groups, group);
}

// The matrix's cells, in the order they run.
std::vector<CellPlan> matrix_cells(const Options &o)
{
    std::vector<CellPlan> cells;
    const auto add = [&](const Workload &in, const Workload &out, std::initializer_list<int> ts) {
        if (!listed(o.inside, in.name) || !listed(o.outside, out.name))
            return;
        for (int t : ts)
            if (o.threads.empty() ||
                std::find(o.threads.begin(), o.threads.end(), t) != o.threads.end())
                cells.push_back({&in, &out, t});
    };
    if (o.quick) {
        using Outs = std::initializer_list<size_t>;
        for (size_t out : Outs{0, 1, 3})
            add(insides[0], outsides[out], {2, 8, 15, 30});
        for (size_t out : Outs{0, 2})
            add(insides[1], outsides[out], {8, 15, 30});
        for (size_t out : Outs{0, 2})
            add(insides[2], outsides[out], {8, 30});
        for (size_t out : Outs{0, 3})
            add(insides[3], outsides[out], {8, 30});
        return cells;
    }
    for (const Workload &out : outsides)
        add(insides[0], out, {2, 4, 8, 15, 30, 60, 120});
    for (size_t in = 1; in < insides.size(); ++in)
        for (const Workload &out : outsides)
            add(insides[in], out, {2, 4, 8, 15, 30, 60});
    return cells;
}

void run_matrix(const Options &o, int duration_ms)
{
    const std::vector<CellPlan> cells = matrix_cells(o);
    const bool untimed = wanted_group(o, "matrix");
    const bool timed = wanted_group(o, "waits");
    for (int rep = 0; rep < o.repetitions && !failed; ++rep) {
        for (const CellPlan &plan : cells) {
            if (untimed)
                for_each_lock(rep, [&]<class Lock>() {
                    print_cell("cell", "matrix", rep, Lock::name, plan,
                               run_cell<Lock, false>(plan, duration_ms), false);
                });
            if (timed && plan.threads >= 8)
                for_each_lock(rep, [&]<class Lock>() {
                    print_cell("waits", "matrix", rep, Lock::name, plan,
                               run_cell<Lock, true>(plan, duration_ms), true);
                });
            if (failed)
                return;
        }
    }
}

// --- Machine conditions -----------------------------------------------------------

// A few representative cells at 8 threads, each thread doing a fixed number
// of pairs, on the machine as it is and under each condition. The pairs are
// chosen so that a run takes about the cell's time: from a 50 ms pilot run
// of std::mutex on the machine as it is (once per case, before the first
// repetition), scaled for the condition (the threads' share of the
// processors with one busy process per processor beside them; on one
// processor, the work of all threads one after another).
void run_conditions(const Options &o, int duration_ms)
{
    struct Case {
        const Workload *inside;
        const Workload *outside;
        double pilot_pairs_per_s = 0;
    };
    std::vector<Case> cases = {
        {&insides[0], &outsides[1]}, {&insides[2], &outsides[2]}, {&insides[3], &outsides[3]}};
    if (o.quick)
        cases.erase(cases.begin() + 1);
    const std::array<Condition, 5> conditions = {Condition::normal, Condition::one_cpu,
                                                 Condition::busy, Condition::idle_contender,
                                                 Condition::busy_idle};
    constexpr int threads = 8;
    const double cell_s = duration_ms * 1e-3;
    for (Case &c : cases) {
        const CellResult pilot = run_cell<StdMutex, false>({c.inside, c.outside, threads}, 50);
        c.pilot_pairs_per_s = static_cast<double>(pilot.pairs) / (pilot.wall_ns * 1e-9);
    }
    for (int rep = 0; rep < o.repetitions && !failed; ++rep)
        for (const Case &c : cases)
            for (Condition condition : conditions) {
                double pairs = c.pilot_pairs_per_s * cell_s / threads;
                if (condition == Condition::one_cpu)
                    pairs = cell_s * 1e9 / (threads * (c.inside->ns + c.outside->ns));
                else if (has_busy_machine(condition))
                    pairs = pairs * processors / (processors + threads);
                const CellPlan plan{c.inside, c.outside, threads,
                                    std::max<uint64_t>(1, static_cast<uint64_t>(pairs)), condition};
                for_each_lock(rep, [&]<class Lock>() {
                    const CellResult r = run_cell<Lock, false>(plan, duration_ms);
                    char extra[256];
                    (void)std::snprintf(
                        extra, sizeof extra,
                        ", \"condition\": \"%s\", \"pairs_per_thread\": %llu, \"run_ms\": %.2f, "
                        "\"stopped\": %s, \"idle_pairs\": %llu, \"idle_set\": %s",
                        condition_name(condition),
                        static_cast<unsigned long long>(plan.pairs_per_thread), r.wall_ns * 1e-6,
                        r.stopped ? "true" : "false", static_cast<unsigned long long>(r.idle_pairs),
                        r.idle_set ? "true" : "false");
                    print_cell("condition", "conditions", rep, Lock::name, plan, r, false, extra);
                });
                if (failed)
                    return;
            }
}

// --- Long holds -------------------------------------------------------------------

void run_long_holds(const Options &o, int duration_ms)
{
    std::vector<const Workload *> holds = {&long_holds[0], &long_holds[1], &long_holds[2]};
    std::vector<int> thread_counts = {8, 15};
    if (o.quick) {
        holds.erase(holds.begin() + 1);
        thread_counts.pop_back();
    }
    for (int rep = 0; rep < o.repetitions && !failed; ++rep)
        for (const Workload *hold : holds)
            for (int threads : thread_counts) {
                const CellPlan plan{hold, &outsides[4], threads};
                for_each_lock(rep, [&]<class Lock>() {
                    print_cell("long_hold", "long_holds", rep, Lock::name, plan,
                               run_cell<Lock, false>(plan, 2 * duration_ms), false);
                });
                if (failed)
                    return;
            }
}

// --- Hand-off: producer and consumers, ping-pong -------------------------------------

inline void pause_until(uint64_t tick)
{
    while (ticks() < tick)
        cpu_relax();
}

constexpr int consumers = 4;
constexpr double produce_every_ns = 20000;

// The queue of the hand-off rows: the push times of its items, in a ring;
// a push to a full queue is counted and dropped. Guarded by the lock under
// test.
struct ItemQueue {
    std::array<uint64_t, 4096> items{};
    uint64_t head = 0, tail = 0, dropped = 0;
};

// A producer's push, under the lock: `item` is the time it asked for it.
template <class Lock>
void push_item(Lock &lock, ItemQueue &queue, uint64_t item)
{
    lock.lock();
    if (queue.tail - queue.head < queue.items.size())
        queue.items[queue.tail++ % queue.items.size()] = item;
    else
        ++queue.dropped;
    lock.unlock();
}

// A consumer's poll: lock, pop if any, unlock. A popped item's latency (its
// pop, inside the lock, minus its push) goes into the thread's waits, and
// the item into its count (`sink`). Returns whether it popped.
template <class Lock>
bool poll_item(Lock &lock, ItemQueue &queue, PerThread &mine)
{
    uint64_t item = 0;
    uint64_t popped_at = 0;
    lock.lock();
    const bool got = queue.head != queue.tail;
    if (got) {
        item = queue.items[queue.head++ % queue.items.size()];
        popped_at = ticks();
    }
    lock.unlock();
    ++mine.pairs;
    if (got) {
        // Popped within nanoseconds of its push, an item may read as popped
        // first, by a counter a little behind on this processor: it waited
        // for nothing.
        mine.waits.add(popped_at > item ? popped_at - item : 0);
        ++mine.sink;
    }
    return got;
}

// A producer pushes an item (the time at which it asked for the lock to
// push it) every 20 us into a queue guarded by the lock; four consumers
// poll it through the same lock (lock, pop if any, unlock) and, after an
// empty poll, pause before the next: 0.5 us, doubling with every empty poll
// up to 8 us, back to 0.5 us after a pop. An item's latency is the time of
// its pop (inside the lock) minus its push time.
template <class Lock>
void producer_consumer(int rep, int duration_ms)
{
    auto lock = std::make_unique<Lock>();
    auto queue = std::make_unique<ItemQueue>();
    std::vector<PerThread> per_thread(consumers + 1);
    Gate gate;
    const auto period = static_cast<uint64_t>(produce_every_ns * ticks_per_ns);
    const auto min_backoff = static_cast<uint64_t>(500 * ticks_per_ns);
    const auto max_backoff = static_cast<uint64_t>(8000 * ticks_per_ns);
    Pool pool(consumers + 1);
    pool.spawn([&] {
        PerThread &mine = per_thread[0];
        gate.arrive_and_wait();
        const uint64_t cpu_before = thread_cpu_ns();
        const long switches_before = thread_voluntary_switches();
        uint64_t next = ticks();
        while (gate.running()) {
            pause_until(next);
            const uint64_t now = ticks();
            next = now > next + 10 * period ? now + period : next + period;
            push_item(*lock, *queue, now);
            ++mine.pairs;
        }
        mine.cpu_ns = thread_cpu_ns() - cpu_before;
        mine.switches = thread_voluntary_switches() - switches_before;
    });
    for (int c = 1; c <= consumers; ++c)
        pool.spawn([&, c] {
            PerThread &mine = per_thread[static_cast<size_t>(c)];
            gate.arrive_and_wait();
            const uint64_t cpu_before = thread_cpu_ns();
            const long switches_before = thread_voluntary_switches();
            uint64_t backoff = min_backoff;
            while (gate.running()) {
                if (poll_item(*lock, *queue, mine)) {
                    backoff = min_backoff;
                } else {
                    pause_until(ticks() + backoff);
                    backoff = std::min(2 * backoff, max_backoff);
                }
            }
            mine.cpu_ns = thread_cpu_ns() - cpu_before;
            mine.switches = thread_voluntary_switches() - switches_before;
        });
    gate.open_when_ready(consumers + 1);
    const uint64_t start = now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
    gate.stop();
    pool.join(std::string("\"group\": \"handoff\", \"lock\": \"") + Lock::name + "\"");
    const double wall_ns = static_cast<double>(now_ns() - start);
    WaitHistogram latency;
    uint64_t items = 0, polls = 0;
    double cpu = 0;
    for (size_t i = 1; i < per_thread.size(); ++i) {
        latency.merge(per_thread[i].waits);
        items += per_thread[i].sink;
        polls += per_thread[i].pairs;
    }
    for (const PerThread &mine : per_thread)
        cpu += static_cast<double>(mine.cpu_ns);
    const double wanted = wall_ns / produce_every_ns;
    const bool error = static_cast<double>(items) < 0.5 * wanted;
    std::printf(
        "{\"kind\": \"%s\", %s\"group\": \"handoff\", \"repetition\": %d, \"lock\": \"%s\", "
        "\"consumers\": %d, \"period_ns\": %.0f, \"wall_ms\": %.2f, \"pushed\": %llu, "
        "\"items\": %llu, \"dropped\": %llu, \"polls\": %llu, \"cpu_ms\": %.2f, "
        "\"latency_p50_ns\": %.0f, \"latency_p99_ns\": %.0f, \"latency_max_ns\": %.0f}\n",
        error ? "error" : "handoff",
        error ? "\"what\": \"fewer than half the items were handed over\", " : "", rep, Lock::name,
        consumers, produce_every_ns, wall_ns * 1e-6,
        static_cast<unsigned long long>(per_thread[0].pairs),
        static_cast<unsigned long long>(items), static_cast<unsigned long long>(queue->dropped),
        static_cast<unsigned long long>(polls), cpu * 1e-6, latency.percentile(0.50) / ticks_per_ns,
        latency.percentile(0.99) / ticks_per_ns, static_cast<double>(latency.max()) / ticks_per_ns);
    (void)std::fflush(stdout);
    failed = failed || error;
}

// Many producers and many consumers on one queue, as a pool of workers
// that hand each other work does: half the processors produce (push an
// item, the time at which it asked for the lock to push it, then about 2 us
// of work of their own, the "2us" outside workload), the others consume
// (lock, pop if any, unlock; after an empty poll, a pause of about 1 us).
// The producers offer more than the lock can pass, so the lock is busy all
// the time, and a consumer that pops item after item leaves and re-enters
// at once. Items a second say how much the lock passes; an item's latency
// (pop minus push) says whether it lets the consumers in as items come.
template <class Lock>
void many_producers(int rep, int duration_ms)
{
    const int producers = std::max(1, processors / 2);
    const int pollers = std::max(1, processors - producers);
    const Workload &work = outsides[2];
    auto lock = std::make_unique<Lock>();
    auto queue = std::make_unique<ItemQueue>();
    std::vector<PerThread> per_thread(static_cast<size_t>(producers + pollers));
    Gate gate;
    const auto pause = static_cast<uint64_t>(1000 * ticks_per_ns);
    Pool pool(per_thread.size());
    for (int p = 0; p < producers; ++p)
        pool.spawn([&, p] {
            PerThread &mine = per_thread[static_cast<size_t>(p)];
            Xorshift rng{0x2545f4914f6cdd1du * static_cast<uint64_t>(p + 1)};
            gate.arrive_and_wait();
            const uint64_t cpu_before = thread_cpu_ns();
            while (gate.running()) {
                push_item(*lock, *queue, ticks());
                ++mine.pairs;
                mine.sink += outside_work(work, mine.own, rng);
            }
            mine.cpu_ns = thread_cpu_ns() - cpu_before;
        });
    for (int c = producers; c < producers + pollers; ++c)
        pool.spawn([&, c] {
            PerThread &mine = per_thread[static_cast<size_t>(c)];
            gate.arrive_and_wait();
            const uint64_t cpu_before = thread_cpu_ns();
            while (gate.running())
                if (!poll_item(*lock, *queue, mine))
                    pause_until(ticks() + pause);
            mine.cpu_ns = thread_cpu_ns() - cpu_before;
        });
    gate.open_when_ready(producers + pollers);
    const uint64_t start = now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
    gate.stop();
    pool.join(std::string("\"group\": \"queue\", \"lock\": \"") + Lock::name + "\"");
    const double wall_ns = static_cast<double>(now_ns() - start);
    WaitHistogram latency;
    uint64_t pushed = 0, items = 0, polls = 0, check = 0;
    double cpu = 0;
    for (size_t i = 0; i < per_thread.size(); ++i) {
        const PerThread &mine = per_thread[i];
        cpu += static_cast<double>(mine.cpu_ns);
        if (i < static_cast<size_t>(producers)) {
            pushed += mine.pairs;
            check += mine.sink;
        } else {
            latency.merge(mine.waits);
            items += mine.sink;
            polls += mine.pairs;
        }
    }
    // The producers' work is real: they cannot have pushed more often than
    // its one-thread time allows (with room for a clock that is a little
    // off), and the lock must have passed a good many items.
    const double most_pushes = 1.5 * producers * wall_ns / work.ns;
    const char *what = static_cast<double>(pushed) > most_pushes
                           ? "the producers pushed faster than their work allows"
                       : items < 1000 ? "fewer than 1000 items were handed over"
                                      : nullptr;
    std::printf(
        "{\"kind\": \"%s\", %s%s%s\"group\": \"queue\", \"repetition\": %d, \"lock\": \"%s\", "
        "\"producers\": %d, \"consumers\": %d, \"work_ns\": %.0f, \"pause_ns\": 1000, "
        "\"wall_ms\": %.2f, \"pushed\": %llu, \"items\": %llu, \"items_per_s\": %.0f, "
        "\"dropped\": %llu, \"polls\": %llu, \"cpu_ms\": %.2f, \"latency_p50_ns\": %.0f, "
        "\"latency_p99_ns\": %.0f, \"latency_max_ns\": %.0f, \"check\": %llu}\n",
        what ? "error" : "queue", what ? "\"what\": \"" : "", what ? what : "", what ? "\", " : "",
        rep, Lock::name, producers, pollers, work.ns, wall_ns * 1e-6,
        static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(items),
        static_cast<double>(items) * 1e9 / wall_ns, static_cast<unsigned long long>(queue->dropped),
        static_cast<unsigned long long>(polls), cpu * 1e-6, latency.percentile(0.50) / ticks_per_ns,
        latency.percentile(0.99) / ticks_per_ns, static_cast<double>(latency.max()) / ticks_per_ns,
        static_cast<unsigned long long>(check));
    (void)std::fflush(stdout);
    failed = failed || what != nullptr;
}

// Threads pass a token round under the lock: each polls it (lock; if the
// shared `turn` is its own, pass it to the next thread; unlock), then does
// `outside` work, until the cell's time is up. Each thread's passes go to
// its `sink`, its polls to `pairs`, and with Timed the time from one pass
// to the next (both inside the lock) to its `waits`. Returns the wall time.
template <class Lock, bool Timed>
double pass_token(Lock &lock, std::vector<PerThread> &per_thread, const Workload &outside,
                  int duration_ms, const std::string &row)
{
    const int threads = static_cast<int>(per_thread.size());
    Gate gate;
    int turn = 0;           // changed under the lock
    uint64_t passed_at = 0; // the last pass's time, under the lock (Timed)
    Pool pool(per_thread.size());
    for (int k = 0; k < threads; ++k)
        pool.spawn([&, k] {
            PerThread &mine = per_thread[static_cast<size_t>(k)];
            Xorshift rng{0x9e3779b97f4a7c15u * static_cast<uint64_t>(k + 1) | 1};
            gate.arrive_and_wait();
            const uint64_t cpu_before = thread_cpu_ns();
            const long switches_before = thread_voluntary_switches();
            while (gate.running()) {
                lock.lock();
                if (turn == k) {
                    if constexpr (Timed) {
                        const uint64_t now = ticks();
                        if (passed_at != 0)
                            mine.waits.add(now > passed_at ? now - passed_at : 0);
                        passed_at = now;
                    }
                    turn = (k + 1) % threads;
                    ++mine.sink;
                }
                lock.unlock();
                ++mine.pairs;
                mine.check += outside_work(outside, mine.own, rng);
            }
            mine.cpu_ns = thread_cpu_ns() - cpu_before;
            mine.switches = thread_voluntary_switches() - switches_before;
        });
    gate.open_when_ready(threads);
    const uint64_t start = now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
    gate.stop();
    pool.join(row);
    return static_cast<double>(now_ns() - start);
}

// Two threads taking turns through the lock, polling for their turn as fast
// as they can (pass_token(), untimed: a pass is only a few hundred ns).
template <class Lock>
void ping_pong(int rep, int duration_ms)
{
    auto lock = std::make_unique<Lock>();
    std::vector<PerThread> per_thread(2);
    const double wall_ns = pass_token<Lock, false>(
        *lock, per_thread, outsides[0], duration_ms,
        std::string("\"group\": \"pingpong\", \"lock\": \"") + Lock::name + "\"");
    const auto turns = static_cast<double>(per_thread[0].sink + per_thread[1].sink);
    const auto polls = static_cast<double>(per_thread[0].pairs + per_thread[1].pairs);
    const double cpu = static_cast<double>(per_thread[0].cpu_ns + per_thread[1].cpu_ns);
    const double switches = static_cast<double>(per_thread[0].switches + per_thread[1].switches);
    const bool error = turns < 2;
    std::printf(
        "{\"kind\": \"%s\", %s\"group\": \"pingpong\", \"repetition\": %d, \"lock\": \"%s\", "
        "\"wall_ms\": %.2f, \"turns\": %.0f, \"ns_per_turn\": %.1f, "
        "\"polls_per_turn\": %.2f, \"cpu_ns_per_turn\": %.1f, \"sleeps\": %.3f}\n",
        error ? "error" : "pingpong", error ? "\"what\": \"the threads did not take turns\", " : "",
        rep, Lock::name, wall_ns * 1e-6, turns, turns > 0 ? wall_ns / turns : 0,
        turns > 0 ? polls / turns : 0, turns > 0 ? cpu / turns : 0,
        turns > 0 ? 1000.0 * switches / turns : 0);
    (void)std::fflush(stdout);
    failed = failed || error;
}

// --- Hand-off: token rings, occasional users -------------------------------------

// A token ring: `threads` threads poll the lock back to back (lock; if the
// shared `turn` is its own, pass it to the next thread; unlock), each doing
// `outside` work after every poll. A pass's latency is the time from one
// pass to the next, both inside the lock: how soon the lock lets in the one
// thread that can make progress, while the others poll in vain. A lock that
// parks a waiter behind the wrong thread, or makes a refused sleep into a
// full sleep, shows here first.
struct RingPlan {
    int threads;
    DWORD spin_count; // ours; the peers have none
    const Workload *outside;
};

template <class Lock>
void token_ring(int rep, const RingPlan &plan, int duration_ms)
{
    auto lock = make_lock<Lock>(plan.spin_count);
    std::vector<PerThread> per_thread(static_cast<size_t>(plan.threads));
    const double wall_ns =
        pass_token<Lock, true>(*lock, per_thread, *plan.outside, duration_ms,
                               std::string("\"group\": \"ring\", \"lock\": \"") + Lock::name +
                                   "\", \"threads\": " + std::to_string(plan.threads));
    WaitHistogram latency;
    uint64_t passes = 0, polls = 0, check = 0, most_polls = 0;
    double cpu = 0, switches = 0;
    for (const PerThread &mine : per_thread) {
        latency.merge(mine.waits);
        passes += mine.sink;
        polls += mine.pairs;
        most_polls = std::max(most_polls, mine.pairs);
        check = check * lcg_multiplier + mine.check;
        cpu += static_cast<double>(mine.cpu_ns);
        switches += static_cast<double>(mine.switches);
    }
    // Every pass but the first took its latency; a lock that let two
    // threads in at once could break that count. And no thread can have
    // polled more often than its outside work allows.
    const char *what = passes < 2 ? "the threads did not pass the token"
                       : latency.count() + 1 != passes
                           ? "the passes do not match their latencies: the lock let two in"
                       : static_cast<double>(most_polls) * plan.outside->ns > 1.5 * wall_ns
                           ? "a thread polled faster than its outside work allows"
                           : nullptr;
    const auto p = static_cast<double>(passes);
    std::printf(
        "{\"kind\": \"%s\", %s%s%s\"group\": \"ring\", \"repetition\": %d, \"lock\": \"%s\", "
        "\"threads\": %d, \"spin_count\": %lu, \"outside\": \"%s\", \"outside_ns\": %.1f, "
        "\"wall_ms\": %.2f, \"passes\": %llu, \"passes_per_s\": %.0f, \"polls_per_pass\": %.2f, "
        "\"cpu_ns_per_pass\": %.1f, \"sleeps\": %.3f, \"pass_p50_ns\": %.0f, "
        "\"pass_p99_ns\": %.0f, \"pass_max_ns\": %.0f, \"check\": %llu}\n",
        what ? "error" : "ring", what ? "\"what\": \"" : "", what ? what : "", what ? "\", " : "",
        rep, Lock::name, plan.threads, static_cast<unsigned long>(plan.spin_count & 0xffffff),
        plan.outside->name, plan.outside->ns, wall_ns * 1e-6,
        static_cast<unsigned long long>(passes), p * 1e9 / wall_ns,
        p > 0 ? static_cast<double>(polls) / p : 0, p > 0 ? cpu / p : 0,
        p > 0 ? 1000.0 * switches / p : 0, latency.percentile(0.50) / ticks_per_ns,
        latency.percentile(0.99) / ticks_per_ns, static_cast<double>(latency.max()) / ticks_per_ns,
        static_cast<unsigned long long>(check));
    (void)std::fflush(stdout);
    failed = failed || what != nullptr;
}

// Occasional users beside saturating ones: `saturating` threads take the
// lock back to back with about 100 ns inside, while `occasional` threads
// each sleep about 1 ms, take the lock once for the same section, and go
// back to sleep, as a timer thread or a monitor does. An occasional
// thread's wait (asking to holding) is the figure: on a saturated lock it
// is where a lock that keeps its owner for long turns, or sends a woken
// thread to the back of the line, makes everyone else wait.
constexpr int occasional_threads = 4;
constexpr int occasional_sleep_us = 1000;

template <class Lock>
void occasional_users(int rep, int saturating, int duration_ms)
{
    shared.counter = 0;
    auto lock = std::make_unique<Lock>();
    const int threads = saturating + occasional_threads;
    std::vector<PerThread> per_thread(static_cast<size_t>(threads));
    Gate gate;
    const Workload &inside = insides[1];
    Pool pool(per_thread.size());
    for (int k = 0; k < threads; ++k)
        pool.spawn([&, k] {
            PerThread &mine = per_thread[static_cast<size_t>(k)];
            const bool now_and_then = k >= saturating;
            gate.arrive_and_wait();
            const uint64_t cpu_before = thread_cpu_ns();
            while (gate.running()) {
                if (now_and_then)
                    std::this_thread::sleep_for(std::chrono::microseconds(occasional_sleep_us));
                const uint64_t asked = ticks();
                lock->lock();
                const uint64_t held = ticks();
                mine.sink += inside_work(inside);
                lock->unlock();
                if (now_and_then)
                    mine.waits.add(held > asked ? held - asked : 0);
                ++mine.pairs;
            }
            mine.cpu_ns = thread_cpu_ns() - cpu_before;
        });
    gate.open_when_ready(threads);
    const uint64_t start = now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
    gate.stop();
    pool.join(std::string("\"group\": \"occasional\", \"lock\": \"") + Lock::name +
              "\", \"saturating\": " + std::to_string(saturating));
    const double wall_ns = static_cast<double>(now_ns() - start);
    WaitHistogram waits;
    uint64_t pairs = 0, visits = 0, check = 0;
    double cpu = 0;
    for (int k = 0; k < threads; ++k) {
        const PerThread &mine = per_thread[static_cast<size_t>(k)];
        (k < saturating ? pairs : visits) += mine.pairs;
        waits.merge(mine.waits);
        check = check * lcg_multiplier + mine.sink;
        cpu += static_cast<double>(mine.cpu_ns);
    }
    for (uint64_t w : shared.words)
        check ^= w;
    // The sections run one at a time, so the lock cannot have passed more
    // than the wall time over the section's one-thread time; and every
    // occasional thread must have had a few turns for its waits to mean
    // anything.
    const auto all = static_cast<double>(pairs + visits);
    const char *what = all * inside.ns > 2.0 * wall_ns ? "more sections than the wall time allows"
                       : visits < uint64_t{10} * occasional_threads
                           ? "the occasional threads hardly ran"
                           : nullptr;
    std::printf("{\"kind\": \"%s\", %s%s%s\"group\": \"occasional\", \"repetition\": %d, "
                "\"lock\": \"%s\", \"saturating\": %d, \"occasional\": %d, \"sleep_us\": %d, "
                "\"inside\": \"%s\", \"inside_ns\": %.1f, \"wall_ms\": %.2f, \"pairs\": %llu, "
                "\"pairs_per_s\": %.0f, \"cpu_ns\": %.1f, \"visits\": %llu, \"wait_p50_ns\": %.0f, "
                "\"wait_p99_ns\": %.0f, \"wait_max_ns\": %.0f, \"check\": %llu}\n",
                what ? "error" : "occasional", what ? "\"what\": \"" : "", what ? what : "",
                what ? "\", " : "", rep, Lock::name, saturating, occasional_threads,
                occasional_sleep_us, inside.name, inside.ns, wall_ns * 1e-6,
                static_cast<unsigned long long>(pairs), static_cast<double>(pairs) * 1e9 / wall_ns,
                all > 0 ? cpu / all : 0, static_cast<unsigned long long>(visits),
                waits.percentile(0.50) / ticks_per_ns, waits.percentile(0.99) / ticks_per_ns,
                static_cast<double>(waits.max()) / ticks_per_ns,
                static_cast<unsigned long long>(check));
    (void)std::fflush(stdout);
    failed = failed || what != nullptr;
}

void run_ring(const Options &o, int duration_ms)
{
    std::vector<RingPlan> plans = {{3, 0, &outsides[0]},
                                   {3, Ours::default_spin_count, &outsides[0]},
                                   {8, Ours::default_spin_count, &ring_work},
                                   {16, Ours::default_spin_count, &ring_work}};
    if (o.quick)
        plans.erase(plans.begin() + 1, plans.begin() + 3);
    for (int rep = 0; rep < o.repetitions && !failed; ++rep)
        for (const RingPlan &plan : plans)
            for_each_lock(rep, [&]<class Lock>() { token_ring<Lock>(rep, plan, duration_ms); });
}

void run_occasional(const Options &o, int duration_ms)
{
    std::vector<int> saturating = {15, 60};
    if (o.quick)
        saturating.pop_back();
    for (int rep = 0; rep < o.repetitions && !failed; ++rep)
        for (int s : saturating)
            for_each_lock(rep,
                          [&]<class Lock>() { occasional_users<Lock>(rep, s, 2 * duration_ms); });
}

void run_handoff(const Options &o, int duration_ms)
{
    for (int rep = 0; rep < o.repetitions && !failed; ++rep)
        for_each_lock(rep, [&]<class Lock>() { producer_consumer<Lock>(rep, 2 * duration_ms); });
}

void run_queue(const Options &o, int duration_ms)
{
    for (int rep = 0; rep < o.repetitions && !failed; ++rep)
        for_each_lock(rep, [&]<class Lock>() { many_producers<Lock>(rep, 2 * duration_ms); });
}

void run_pingpong(const Options &o, int duration_ms)
{
    for (int rep = 0; rep < o.repetitions && !failed; ++rep)
        for_each_lock(rep, [&]<class Lock>() { ping_pong<Lock>(rep, duration_ms); });
}

// --- A SCHED_FIFO thread's Leave ---------------------------------------------------

bool pin_to(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(cpu), &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// The processors this process may use.
std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(static_cast<size_t>(cpu), &set))
            cpus.push_back(cpu);
    return cpus;
}

int become_fifo()
{
    sched_param param{};
    param.sched_priority = 1;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Whether a thread may become SCHED_FIFO here; "" if so, else why not.
std::string fifo_unavailable()
{
    int error = 0;
    std::thread probe([&error] { error = become_fifo(); });
    probe.join();
    if (error != 0) {
        std::array<char, 128> text{};
        return std::string("pthread_setschedparam(SCHED_FIFO): ") +
               strerror_r(error, text.data(), text.size()); // the GNU one: returns the text
    }
    if (allowed_cpus().size() < 2)
        return "fewer than two processors";
    return {};
}

constexpr int fifo_same_cpu_contenders = 3;

// One SCHED_FIFO thread pinned to a processor with three normal ones pinned
// to the same processor and one more elsewhere, all contending for the lock
// (1 us inside; outside, 2 us of work for the normal threads, and 5 us of
// work then a 50 us sleep for the FIFO thread, which otherwise would never
// let the normal threads on its processor run). Reports how long the FIFO
// thread's Leave calls took (time around the call), and its Enter waits.
template <class Lock>
void fifo_leave(int rep, int duration_ms)
{
    const std::vector<int> cpus = allowed_cpus();
    const int fifo_cpu = cpus.back();
    const int other_cpu = cpus.front();
    auto lock = std::make_unique<Lock>();
    const int threads = fifo_same_cpu_contenders + 2;
    std::vector<PerThread> per_thread(static_cast<size_t>(threads));
    WaitHistogram leaves;
    Gate gate;
    std::atomic<bool> fifo_set{false};
    Pool pool(static_cast<size_t>(threads));
    const Workload &inside = insides[2];
    const Workload &outside = outsides[2];
    Workload fifo_outside{"5us", 5000, static_cast<uint64_t>(5000 * iterations_per_ns)};
    pool.spawn([&] {
        PerThread &mine = per_thread[0];
        pin_to(fifo_cpu);
        Xorshift rng{0x2545f4914f6cdd1du};
        gate.arrive_and_wait();
        // Only now: a FIFO thread yielding at the gate would keep the normal
        // threads on its processor from ever arriving.
        fifo_set = become_fifo() == 0;
        const uint64_t cpu_before = thread_cpu_ns();
        while (gate.running()) {
            const uint64_t asked = ticks();
            lock->lock();
            const uint64_t held = ticks();
            mine.sink += inside_work(inside);
            const uint64_t leaving = ticks();
            lock->unlock();
            const uint64_t left = ticks();
            mine.waits.add(held - asked);
            leaves.add(left - leaving);
            ++mine.pairs;
            mine.sink += outside_work(fifo_outside, mine.own, rng);
            const timespec nap{0, 50000};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &nap, nullptr);
        }
        mine.cpu_ns = thread_cpu_ns() - cpu_before;
    });
    for (int i = 1; i < threads; ++i)
        pool.spawn([&, i] {
            PerThread &mine = per_thread[static_cast<size_t>(i)];
            pin_to(i <= fifo_same_cpu_contenders ? fifo_cpu : other_cpu);
            Xorshift rng{0x9e3779b97f4a7c15u * static_cast<uint64_t>(i + 1)};
            gate.arrive_and_wait();
            while (gate.running()) {
                lock->lock();
                mine.sink += inside_work(inside);
                lock->unlock();
                ++mine.pairs;
                mine.sink += outside_work(outside, mine.own, rng);
            }
        });
    gate.open_when_ready(threads);
    const uint64_t start = now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
    gate.stop();
    pool.join(std::string("\"group\": \"fifo\", \"lock\": \"") + Lock::name + "\"");
    const double wall_ns = static_cast<double>(now_ns() - start);
    uint64_t same_cpu_pairs = 0;
    for (int i = 1; i <= fifo_same_cpu_contenders; ++i)
        same_cpu_pairs += per_thread[static_cast<size_t>(i)].pairs;
    const bool error = per_thread[0].pairs == 0;
    std::printf(
        "{\"kind\": \"%s\", %s\"group\": \"fifo\", \"repetition\": %d, \"lock\": \"%s\", "
        "\"fifo_cpu\": %d, \"other_cpu\": %d, \"fifo_set\": %s, \"wall_ms\": %.2f, "
        "\"fifo_pairs\": %llu, \"same_cpu_pairs\": %llu, \"other_cpu_pairs\": %llu, "
        "\"fifo_cpu_ms\": %.2f, \"leave_p50_ns\": %.0f, \"leave_p99_ns\": %.0f, "
        "\"leave_max_ns\": %.0f, \"enter_p99_ns\": %.0f, \"enter_max_ns\": %.0f}\n",
        error ? "error" : "fifo", error ? "\"what\": \"the FIFO thread made no pair\", " : "", rep,
        Lock::name, fifo_cpu, other_cpu, fifo_set ? "true" : "false", wall_ns * 1e-6,
        static_cast<unsigned long long>(per_thread[0].pairs),
        static_cast<unsigned long long>(same_cpu_pairs),
        static_cast<unsigned long long>(per_thread.back().pairs),
        static_cast<double>(per_thread[0].cpu_ns) * 1e-6, leaves.percentile(0.50) / ticks_per_ns,
        leaves.percentile(0.99) / ticks_per_ns, static_cast<double>(leaves.max()) / ticks_per_ns,
        per_thread[0].waits.percentile(0.99) / ticks_per_ns,
        static_cast<double>(per_thread[0].waits.max()) / ticks_per_ns);
    (void)std::fflush(stdout);
    failed = failed || error;
}

void run_fifo(const Options &o)
{
    const std::string why_not = fifo_unavailable();
    if (!why_not.empty()) {
        std::printf("{\"kind\": \"skip\", \"group\": \"fifo\", \"reason\": \"%s\"}\n",
                    why_not.c_str());
        (void)std::fflush(stdout);
        return;
    }
    // About 1.5 s per lock in all (1 s with --quick), over the repetitions.
    const int each_ms = std::max(100, (o.quick ? 1000 : 1500) / std::max(1, o.repetitions));
    for (int rep = 0; rep < o.repetitions && !failed; ++rep)
        for_each_lock(rep, [&]<class Lock>() { fifo_leave<Lock>(rep, each_ms); });
}

// --- Uncontended pairs: do they make system calls? ------------------------------

// One thread entering and leaving a lock nobody else uses, 20 million times:
// its system time per pair says whether a pair enters the kernel (a system
// call costs 50 ns or more; the scheduler's tick alone adds a few
// hundredths of a nanosecond per pair).
template <class Lock>
void uncontended_pairs(int rep)
{
    constexpr uint64_t pairs = 20000000;
    auto lock = std::make_unique<Lock>();
    shared.counter = 0;
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    const uint64_t start = now_ns();
    for (uint64_t i = 0; i < pairs; ++i) {
        lock->lock();
        ++shared.counter;
        asm volatile("" ::: "memory");
        lock->unlock();
    }
    const double wall_ns = static_cast<double>(now_ns() - start);
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    const auto ns = [](const timeval &a, const timeval &b) {
        return (static_cast<double>(b.tv_sec - a.tv_sec) * 1e6 +
                static_cast<double>(b.tv_usec - a.tv_usec)) *
               1e3;
    };
    const bool error = shared.counter != pairs;
    std::printf("{\"kind\": \"%s\", %s\"group\": \"uncontended\", \"repetition\": %d, "
                "\"lock\": \"%s\", \"pairs\": %llu, \"ns_per_pair\": %.3f, "
                "\"user_ns_per_pair\": %.3f, \"sys_ns_per_pair\": %.4f, "
                "\"voluntary_switches\": %ld, \"involuntary_switches\": %ld}\n",
                error ? "error" : "uncontended",
                error ? "\"what\": \"the counter does not equal the pairs\", " : "", rep,
                Lock::name, static_cast<unsigned long long>(pairs),
                wall_ns / static_cast<double>(pairs),
                ns(before.ru_utime, after.ru_utime) / static_cast<double>(pairs),
                ns(before.ru_stime, after.ru_stime) / static_cast<double>(pairs),
                after.ru_nvcsw - before.ru_nvcsw, after.ru_nivcsw - before.ru_nivcsw);
    (void)std::fflush(stdout);
    failed = failed || error;
}

void run_uncontended(const Options &o)
{
    for (int rep = 0; rep < o.repetitions && !failed; ++rep)
        for_each_lock(rep, [&]<class Lock>() { uncontended_pairs<Lock>(rep); });
}

int usage(const char *program)
{
    (void)std::fprintf(
        stderr,
        "usage: %s [--repetitions N] [--duration-ms MS] [--quick] "
        "[--locks NAME,...] [--threads T,...] [--group NAME,...] "
        "[--inside NAME,...] [--outside NAME,...]\n"
        "groups: uncontended, matrix, waits, conditions, long_holds, handoff, queue, "
        "pingpong, ring, occasional, fifo, spin\n",
        program);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--repetitions") == 0 && has_value)
            o.repetitions = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--duration-ms") == 0 && has_value)
            o.duration_ms = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--quick") == 0)
            o.quick = true;
        else if (std::strcmp(argv[i], "--locks") == 0 && has_value)
            chosen_locks = split_list(argv[++i]);
        else if (std::strcmp(argv[i], "--threads") == 0 && has_value)
            for (const std::string &t : split_list(argv[++i]))
                o.threads.push_back(std::atoi(t.c_str()));
        else if (std::strcmp(argv[i], "--group") == 0 && has_value)
            o.groups = split_list(argv[++i]);
        else if (std::strcmp(argv[i], "--inside") == 0 && has_value)
            o.inside = split_list(argv[++i]);
        else if (std::strcmp(argv[i], "--outside") == 0 && has_value)
            o.outside = split_list(argv[++i]);
        else
            return usage(argv[0]);
    }
    for (const std::string &g : o.groups)
        if (std::find_if(all_groups.begin(), all_groups.end(),
                         [&g](const char *known) { return g == known; }) == all_groups.end())
            return usage(argv[0]);
    const int duration_ms = o.duration_ms > 0 ? o.duration_ms : o.quick ? 100 : 150;

    // What an NDEBUG build of absl does; its debug default checks every
    // acquisition against a lock graph.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

    processors = static_cast<int>(std::thread::hardware_concurrency());
    std::string groups;
    for (const char *g : all_groups)
        if (wanted_group(o, g))
            groups += std::string(groups.empty() ? "\"" : ", \"") + g + "\"";
    std::printf("{\"kind\": \"context\", \"processors\": %d, \"sizeof_CRITICAL_SECTION\": %zu, "
                "\"duration_ms\": %d, \"repetitions\": %d, \"quick\": %s, \"groups\": [%s]}\n",
                processors, sizeof(CRITICAL_SECTION), duration_ms, o.repetitions,
                o.quick ? "true" : "false", groups.c_str());
    calibrate_ticks();
    std::printf("{\"kind\": \"clock\", \"source\": \"%s\", \"ticks_per_ns\": %.4f}\n", tick_source,
                ticks_per_ns);
    calibrate_work();

    if (wanted_group(o, "uncontended"))
        run_uncontended(o);
    if (!failed && (wanted_group(o, "matrix") || wanted_group(o, "waits")))
        run_matrix(o, duration_ms);
    if (!failed && wanted_group(o, "conditions"))
        run_conditions(o, duration_ms);
    if (!failed && wanted_group(o, "long_holds"))
        run_long_holds(o, duration_ms);
    if (!failed && wanted_group(o, "handoff"))
        run_handoff(o, duration_ms);
    if (!failed && wanted_group(o, "queue"))
        run_queue(o, duration_ms);
    if (!failed && wanted_group(o, "pingpong"))
        run_pingpong(o, duration_ms);
    if (!failed && wanted_group(o, "ring"))
        run_ring(o, duration_ms);
    if (!failed && wanted_group(o, "occasional"))
        run_occasional(o, duration_ms);
    if (!failed && wanted_group(o, "fifo"))
        run_fifo(o);
    if (failed)
        return 3;
    if (wanted_group(o, "spin")) {
        if (chosen(Ours::name))
            spin_policy<Ours>(o.quick ? 50 : 200);
        if (chosen(StdMutex::name))
            spin_policy<StdMutex>(o.quick ? 50 : 200);
    }
    std::printf("{\"kind\": \"done\", \"calibration_sink\": %llu}\n",
                static_cast<unsigned long long>(calibration_sink));
    return 0;
}
