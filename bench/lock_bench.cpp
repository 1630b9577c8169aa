// Our critical section against the locks a user would pick instead, and
// against the floor (a bare atomic acquire/release pair on one word).
//
// Each row is one enter/leave pair around a tiny critical section (one
// increment of shared data) on one thread, or a waiter on a lock held for
// long. Contended pairs are measured by contention_bench, against more
// peers and with their cost and fairness.

#include <windows.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <time.h>

namespace {

// --- The locks, behind one interface ---------------------------------------

struct Ours {
    CRITICAL_SECTION cs{};
    Ours() { InitializeCriticalSectionAndSpinCount(&cs, 0x80000400); }
    ~Ours() { DeleteCriticalSection(&cs); }
    Ours(const Ours &) = delete;
    Ours &operator=(const Ours &) = delete;
    void lock() { EnterCriticalSection(&cs); }
    void unlock() { LeaveCriticalSection(&cs); }
};

struct StdMutex {
    std::mutex m;
    void lock() { m.lock(); }
    void unlock() { m.unlock(); }
};

struct StdRecursiveMutex {
    std::recursive_mutex m;
    void lock() { m.lock(); }
    void unlock() { m.unlock(); }
};

// glibc's spin-then-sleep mutex, the closest relative of ours.
struct AdaptiveMutex {
    pthread_mutex_t m = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    ~AdaptiveMutex() { pthread_mutex_destroy(&m); }
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }
};

// Not a lock anyone should use (it never sleeps and is not recursive), but
// what every lock's uncontended pair has to do at the least.
struct AtomicFloor {
    std::atomic<uint32_t> word{0};
    void lock()
    {
        while (word.exchange(1, std::memory_order_acquire) != 0) {
        }
    }
    void unlock() { word.store(0, std::memory_order_release); }
};

// --- Critical sections ----------------------------------------------------

// Shared data that the critical sections touch; one cache line, apart from
// the locks' own.
struct alignas(64) Shared {
    uint64_t values[8] = {};
} shared;

inline void tiny_section()
{
    ++shared.values[0];
    benchmark::ClobberMemory();
}

// --- Uncontended and recursive pairs ----------------------------------------

template <class Lock>
void uncontended(benchmark::State &state)
{
    Lock lock;
    for (auto _ : state) {
        lock.lock();
        tiny_section();
        lock.unlock();
    }
}

// The owner entering again and leaving again, as recursive code does.
template <class Lock>
void recursive_reentry(benchmark::State &state)
{
    Lock lock;
    lock.lock();
    for (auto _ : state) {
        lock.lock();
        tiny_section();
        lock.unlock();
    }
    lock.unlock();
}

// --- A waiter on a lock held for a long time ----------------------------------

double thread_cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Holds the lock for 200 ms while one other thread waits for it, and reports
// the processor time that the waiter used meanwhile.
template <class Lock>
void long_held_waiter(benchmark::State &state)
{
    double waiter_cpu = 0;
    for (auto _ : state) {
        Lock lock;
        lock.lock();
        std::atomic<bool> started{false};
        std::thread waiter([&] {
            started = true;
            const double before = thread_cpu_seconds();
            lock.lock();
            waiter_cpu += thread_cpu_seconds() - before;
            lock.unlock();
        });
        while (!started)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lock.unlock();
        waiter.join();
    }
    state.counters["waiter_cpu_us"] =
        benchmark::Counter(waiter_cpu * 1e6, benchmark::Counter::kAvgIterations);
}

// --- Registration -------------------------------------------------------

#define LOCK_BENCH_PEERS(macro)                                                                    \
    macro(Ours) macro(StdMutex) macro(StdRecursiveMutex) macro(AdaptiveMutex)

#define LOCK_BENCH_UNCONTENDED(Lock) BENCHMARK(uncontended<Lock>);
LOCK_BENCH_PEERS(LOCK_BENCH_UNCONTENDED)
BENCHMARK(uncontended<AtomicFloor>);

BENCHMARK(recursive_reentry<Ours>);
BENCHMARK(recursive_reentry<StdRecursiveMutex>);

BENCHMARK(long_held_waiter<Ours>)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(long_held_waiter<StdMutex>)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::AddCustomContext("sizeof_CRITICAL_SECTION",
                                std::to_string(sizeof(CRITICAL_SECTION)));
    benchmark::AddCustomContext("sizeof_pthread_mutex_t", std::to_string(sizeof(pthread_mutex_t)));
    benchmark::AddCustomContext("processors", std::to_string(std::thread::hardware_concurrency()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
