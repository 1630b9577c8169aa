// Contended throughput, its cost and its fairness: our critical section
// against the strongest locks a C++ user could pick instead, interleaved in
// one run so that every lock meets the same machine.
//
// A row runs T threads for a fixed time, each entering and leaving one shared
// lock around a critical section as often as it can (optionally doing work of
// its own between pairs). It reports, as one JSON object per line:
//   pairs_per_s   enter/leave pairs completed per second, all threads
//   cpu_ns        processor time of all threads per pair
//   sleeps        voluntary context switches per 1000 pairs (a thread that
//                 blocks in the kernel, which is what a lock's sleep is)
//   jain          Jain's index of the pairs per thread (1: all equal; 1/T:
//                 one thread got everything)
//   wait_*_ns     (timed rows only) p50, p99 and max of the time from asking
//                 for the lock to holding it; timing every acquisition slows
//                 a lock down, so these rows are run apart from the others
//
// The machine rows ("kind": "machine") run the longer section's work with
// no lock at all, each thread on its own data: Jain's index there is how
// evenly the machine itself lets threads progress over a row, which bounds
// what any lock that shares out time can give.
//
// The spin-policy rows hold our lock for 2 to 20 us while one waiter arrives
// as the hold begins, and report how often the waiter slept and how long it
// waited.
//
// Usage: contention_bench [--repetitions N] [--duration-ms MS] [--quick]
//                         [--locks NAME,...] [--threads T,...]
// --locks and --threads narrow a run to some locks and thread counts, for
// looking at one row closely; the report runs everything.

#include <windows.h>

#include <absl/synchronization/mutex.h>
#include <oneapi/tbb/mutex.h>
#include <oneapi/tbb/queuing_mutex.h>
#include <oneapi/tbb/spin_mutex.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

namespace {

// --- The locks, each behind `locked(body)` -----------------------------------

struct Ours {
    static constexpr const char *name = "Ours";
    CRITICAL_SECTION cs{};
    Ours() { InitializeCriticalSectionAndSpinCount(&cs, 0x80000400); }
    ~Ours() { DeleteCriticalSection(&cs); }
    Ours(const Ours &) = delete;
    Ours &operator=(const Ours &) = delete;
    template <class Body>
    void locked(Body &&body)
    {
        EnterCriticalSection(&cs);
        body();
        LeaveCriticalSection(&cs);
    }
};

template <class Mutex, const char *Name>
struct Guarded {
    static constexpr const char *name = Name;
    Mutex m;
    template <class Body>
    void locked(Body &&body)
    {
        std::lock_guard<Mutex> guard(m);
        body();
    }
};

constexpr char std_mutex_name[] = "StdMutex";
constexpr char std_recursive_name[] = "StdRecursiveMutex";
constexpr char tbb_spin_name[] = "TbbSpinMutex";
constexpr char tbb_mutex_name[] = "TbbMutex";
using StdMutex = Guarded<std::mutex, std_mutex_name>;
using StdRecursiveMutex = Guarded<std::recursive_mutex, std_recursive_name>;
using TbbSpinMutex = Guarded<tbb::spin_mutex, tbb_spin_name>;
using TbbMutex = Guarded<tbb::mutex, tbb_mutex_name>;

struct AdaptiveMutex {
    static constexpr const char *name = "AdaptiveMutex";
    pthread_mutex_t m = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    ~AdaptiveMutex() { pthread_mutex_destroy(&m); }
    template <class Body>
    void locked(Body &&body)
    {
        pthread_mutex_lock(&m);
        body();
        pthread_mutex_unlock(&m);
    }
};

struct AbslMutex {
    static constexpr const char *name = "AbslMutex";
    absl::Mutex m;
    template <class Body>
    void locked(Body &&body)
    {
        m.Lock();
        body();
        m.Unlock();
    }
};

// No lock: for the machine rows, where every thread works on its own data.
struct NoLock {
    static constexpr const char *name = "NoLock";
    template <class Body>
    void locked(Body &&body)
    {
        body();
    }
};

struct TbbQueuingMutex {
    static constexpr const char *name = "TbbQueuingMutex";
    tbb::queuing_mutex m;
    template <class Body>
    void locked(Body &&body)
    {
        tbb::queuing_mutex::scoped_lock guard(m);
        body();
    }
};

// --- Critical sections and the work between them -----------------------------

struct alignas(64) Shared {
    uint64_t values[8] = {};
} shared;

inline void clobber()
{
    asm volatile("" ::: "memory");
}

inline void tiny_section()
{
    ++shared.values[0];
    clobber();
}

// About a hundred nanoseconds of dependent work on one line: the shared one
// in the lock rows, the thread's own in the machine rows.
inline void longer_section(uint64_t &slot)
{
    uint64_t x = slot;
    for (int i = 0; i < 64; ++i)
        x = x * 6364136223846793005u + 1442695040888963407u;
    slot = x;
    clobber();
}

// A few hundred nanoseconds of work on the thread's own data.
inline void outside_work(uint64_t &local)
{
    for (int i = 0; i < 256; ++i)
        local = local * 6364136223846793005u + 1442695040888963407u;
    clobber();
}

enum class Section { tiny, longer, tiny_with_outside_work, longer_alone };

const char *section_name(Section s)
{
    switch (s) {
    case Section::tiny:
        return "tiny";
    case Section::longer:
        return "longer";
    case Section::tiny_with_outside_work:
        return "tiny_outside";
    case Section::longer_alone:
        return "longer_alone";
    }
    return "?";
}

// --- Measuring -------------------------------------------------------------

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

// Waits on a log scale: 8 buckets per doubling, so a percentile read from it
// is within 9% of the true one; the maximum is kept exactly.
class WaitHistogram {
public:
    void add(uint64_t ns)
    {
        ++buckets_[bucket(ns)];
        max_ = std::max(max_, ns);
    }
    void merge(const WaitHistogram &other)
    {
        for (size_t i = 0; i < buckets_.size(); ++i)
            buckets_[i] += other.buckets_[i];
        max_ = std::max(max_, other.max_);
    }
    double percentile(double p) const
    {
        uint64_t total = 0;
        for (uint64_t b : buckets_)
            total += b;
        const auto wanted = static_cast<uint64_t>(std::ceil(p * static_cast<double>(total)));
        uint64_t seen = 0;
        for (size_t i = 0; i < buckets_.size(); ++i) {
            seen += buckets_[i];
            if (seen >= wanted && buckets_[i] != 0)
                return std::pow(2.0, (static_cast<double>(i) + 0.5) / 8.0);
        }
        return static_cast<double>(max_);
    }
    uint64_t max() const { return max_; }

private:
    static size_t bucket(uint64_t ns)
    {
        if (ns < 1)
            return 0;
        const auto index = static_cast<size_t>(std::log2(static_cast<double>(ns)) * 8.0);
        return std::min(index, bucket_count - 1);
    }
    static constexpr size_t bucket_count = size_t{8} * 40;
    std::array<uint64_t, bucket_count> buckets_{};
    uint64_t max_ = 0;
};

struct alignas(64) PerThread {
    uint64_t own = 0; // the machine rows' data
    uint64_t pairs = 0;
    uint64_t cpu_ns = 0;
    long switches = 0;
    WaitHistogram waits;
};

struct RowResult {
    double pairs_per_s;
    double cpu_ns_per_pair;
    double sleeps_per_1000;
    double jain;
    double wait_p50_ns = 0, wait_p99_ns = 0, wait_max_ns = 0;
};

template <class Lock, Section S, bool Timed>
void worker(Lock &lock, PerThread &mine, const std::atomic<int> &phase)
{
    uint64_t local = reinterpret_cast<uintptr_t>(&mine);
    while (phase.load(std::memory_order_acquire) == 0)
        std::this_thread::yield();
    const uint64_t cpu_before = thread_cpu_ns();
    const long switches_before = thread_voluntary_switches();
    uint64_t pairs = 0;
    while (phase.load(std::memory_order_relaxed) == 1) {
        const uint64_t asked = Timed ? now_ns() : 0;
        lock.locked([&] {
            if constexpr (Timed)
                mine.waits.add(now_ns() - asked);
            if constexpr (S == Section::longer)
                longer_section(shared.values[0]);
            else if constexpr (S == Section::longer_alone)
                longer_section(mine.own);
            else
                tiny_section();
        });
        ++pairs;
        if constexpr (S == Section::tiny_with_outside_work)
            outside_work(local);
    }
    mine.cpu_ns = thread_cpu_ns() - cpu_before;
    mine.switches = thread_voluntary_switches() - switches_before;
    mine.pairs = pairs;
}

template <class Lock, Section S, bool Timed>
RowResult run_row(int threads, int duration_ms)
{
    auto lock = std::make_unique<Lock>();
    std::vector<PerThread> per_thread(static_cast<size_t>(threads));
    std::atomic<int> phase{0};
    std::vector<std::thread> pool;
    pool.reserve(per_thread.size());
    for (PerThread &mine : per_thread)
        pool.emplace_back([&lock, &mine, &phase] { worker<Lock, S, Timed>(*lock, mine, phase); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let every thread reach the gate
    const uint64_t start = now_ns();
    phase.store(1, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
    phase.store(2, std::memory_order_relaxed);
    for (std::thread &t : pool)
        t.join();
    const double seconds = static_cast<double>(now_ns() - start) * 1e-9;

    double pairs = 0, squares = 0, cpu = 0, switches = 0;
    WaitHistogram waits;
    for (const PerThread &mine : per_thread) {
        const auto p = static_cast<double>(mine.pairs);
        pairs += p;
        squares += p * p;
        cpu += static_cast<double>(mine.cpu_ns);
        switches += static_cast<double>(mine.switches);
        waits.merge(mine.waits);
    }
    RowResult r{};
    r.pairs_per_s = pairs / seconds;
    r.cpu_ns_per_pair = pairs > 0 ? cpu / pairs : 0;
    r.sleeps_per_1000 = pairs > 0 ? 1000.0 * switches / pairs : 0;
    r.jain = squares > 0 ? pairs * pairs / (threads * squares) : 0;
    if (Timed) {
        r.wait_p50_ns = waits.percentile(0.50);
        r.wait_p99_ns = waits.percentile(0.99);
        r.wait_max_ns = static_cast<double>(waits.max());
    }
    return r;
}

void print_row(int repetition, const char *lock, Section s, int threads, bool timed,
               const RowResult &r)
{
    std::printf("{\"kind\": \"%s\", \"repetition\": %d, \"lock\": \"%s\", \"section\": \"%s\", "
                "\"threads\": %d, \"pairs_per_s\": %.0f, \"cpu_ns\": %.1f, \"sleeps\": %.2f, "
                "\"jain\": %.4f, \"wait_p50_ns\": %.0f, \"wait_p99_ns\": %.0f, "
                "\"wait_max_ns\": %.0f}\n",
                timed                        ? "waits"
                : s == Section::longer_alone ? "machine"
                                             : "throughput",
                repetition, lock, section_name(s), threads, r.pairs_per_s, r.cpu_ns_per_pair,
                r.sleeps_per_1000, r.jain, r.wait_p50_ns, r.wait_p99_ns, r.wait_max_ns);
    (void)std::fflush(stdout);
}

// The locks a run measures: all of them unless --locks names some.
std::vector<std::string> chosen_locks;

bool chosen(const char *lock)
{
    return chosen_locks.empty() ||
           std::find(chosen_locks.begin(), chosen_locks.end(), lock) != chosen_locks.end();
}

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

template <class Lock, Section S, bool Timed>
void row(int repetition, int threads, int duration_ms)
{
    if (!chosen(Lock::name))
        return;
    print_row(repetition, Lock::name, S, threads, Timed,
              run_row<Lock, S, Timed>(threads, duration_ms));
}

template <Section S, bool Timed, class... Locks>
void every_lock(int repetition, int threads, int duration_ms)
{
    (row<Locks, S, Timed>(repetition, threads, duration_ms), ...);
}

#define ALL_LOCKS                                                                                  \
    Ours, StdMutex, StdRecursiveMutex, AdaptiveMutex, AbslMutex, TbbSpinMutex, TbbMutex,           \
        TbbQueuingMutex

// --- The spin policy ---------------------------------------------------------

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
            lock.locked([&] { waited += now_ns() - asked; });
            slept += thread_voluntary_switches() != before ? 1 : 0;
            done.store(trial, std::memory_order_release);
        }
    });
    for (int trial = 1; trial <= trials; ++trial) {
        lock.locked([&] {
            go.store(trial, std::memory_order_release);
            busy_for(static_cast<uint64_t>(hold_us) * 1000);
        });
        while (done.load(std::memory_order_acquire) != trial) {
        }
        busy_for(20000); // the lock sits idle between trials
    }
    waiter.join();
    std::printf("{\"kind\": \"spin_policy\", \"lock\": \"%s\", \"case\": \"%s\", \"hold_us\": %d, "
                "\"trials\": %d, \"slept_share\": %.3f, \"mean_wait_us\": %.1f}\n",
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

} // namespace

int main(int argc, char **argv)
{
    int repetitions = 3;
    int duration_ms = 200;
    bool quick = false;
    std::vector<int> only_threads;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repetitions") == 0 && i + 1 < argc)
            repetitions = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--duration-ms") == 0 && i + 1 < argc)
            duration_ms = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--locks") == 0 && i + 1 < argc)
            chosen_locks = split_list(argv[++i]);
        else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
            for (const std::string &t : split_list(argv[++i]))
                only_threads.push_back(std::atoi(t.c_str()));
        else {
            (void)std::fprintf(stderr,
                               "usage: %s [--repetitions N] [--duration-ms MS] [--quick] "
                               "[--locks NAME,...] [--threads T,...]\n",
                               argv[0]);
            return 2;
        }
    }
    // What an NDEBUG build of absl does; its debug default checks every
    // acquisition against a lock graph.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

    const int processors = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> thread_counts;
    for (int t : {2, 4, 8})
        if (t < processors)
            thread_counts.push_back(t);
    thread_counts.push_back(processors);
    thread_counts.push_back(2 * processors);
    if (!only_threads.empty())
        thread_counts = only_threads;
    const auto wanted = [&only_threads](int threads) {
        return only_threads.empty() ||
               std::find(only_threads.begin(), only_threads.end(), threads) != only_threads.end();
    };
    std::printf("{\"kind\": \"context\", \"processors\": %d, \"sizeof_CRITICAL_SECTION\": %zu, "
                "\"duration_ms\": %d, \"repetitions\": %d}\n",
                processors, sizeof(CRITICAL_SECTION), duration_ms, repetitions);

    for (int rep = 0; rep < repetitions; ++rep) {
        for (int threads : thread_counts) {
            every_lock<Section::tiny, false, ALL_LOCKS>(rep, threads, duration_ms);
            every_lock<Section::longer, false, ALL_LOCKS>(rep, threads, duration_ms);
            every_lock<Section::tiny_with_outside_work, false, ALL_LOCKS>(rep, threads,
                                                                          duration_ms);
        }
        for (int threads : {processors, 2 * processors})
            if (wanted(threads))
                row<NoLock, Section::longer_alone, false>(rep, threads, duration_ms);
        for (int threads : {8, processors, 2 * processors}) {
            if ((quick && threads != processors) || !wanted(threads))
                continue;
            every_lock<Section::tiny, true, ALL_LOCKS>(rep, threads, duration_ms);
            every_lock<Section::longer, true, ALL_LOCKS>(rep, threads, duration_ms);
        }
    }
    if (chosen(Ours::name))
        spin_policy<Ours>(quick ? 50 : 200);
    if (chosen(StdMutex::name))
        spin_policy<StdMutex>(quick ? 50 : 200);
    return 0;
}
