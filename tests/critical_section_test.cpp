// The critical-section lock in-process: creation and its spin count,
// recursion, mutual exclusion under contention, and sleeping waiters.

#include <windows.h>

#include <gtest/gtest.h>

#include "support/processors.h"
#include "support/row_name.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

using test_support::confined_to_one_processor;

// A lock that is created for the test and deleted after it.
class CreatedLock : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(InitializeCriticalSectionAndSpinCount(&lock, 0x80000400), TRUE);
    }
    void TearDown() override { DeleteCriticalSection(&lock); }

    CRITICAL_SECTION lock{};
};

// ---------------------------------------------------------------------------
// Creation

struct SpinCase : test_support::NamedRow {
    DWORD requested;
    DWORD stored;
};

const SpinCase spin_cases[] = {
    {"program_value_with_preallocation_bit", 0x80000400u, 1024},
    {"plain_1024", 0x400u, 1024},
    {"zero", 0, 0},
    {"preallocation_bit_alone", 0x80000000u, 0},
    {"odd_value", 4000, 4000},
    {"all_bits", 0xFFFFFFFFu, 0x7FFFFFFFu},
};

class SpinCount : public testing::TestWithParam<SpinCase> {};

TEST_P(SpinCount, HighBitIsNeverPartOfTheCount)
{
    if (confined_to_one_processor())
        GTEST_SKIP() << "this process may run on one processor only, where the count is 0";
    CRITICAL_SECTION lock{};
    EXPECT_EQ(InitializeCriticalSectionAndSpinCount(&lock, GetParam().requested), TRUE);
    EXPECT_EQ(lock.SpinCount, GetParam().stored);
    DeleteCriticalSection(&lock);
}

INSTANTIATE_TEST_SUITE_P(Requests, SpinCount, testing::ValuesIn(spin_cases),
                         test_support::RowName());

TEST(SpinCountOnOneProcessor, IsZero)
{
    DWORD stored = 12345;
    BOOL created = FALSE;
    // Confine a thread of its own, so the test's other threads keep theirs.
    std::thread confined([&] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
        size_t first = 0;
        while (!CPU_ISSET(first, &allowed))
            ++first;
        CPU_ZERO(&allowed);
        CPU_SET(first, &allowed);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);

        CRITICAL_SECTION lock{};
        created = InitializeCriticalSectionAndSpinCount(&lock, 0x80000400);
        stored = lock.SpinCount;
        DeleteCriticalSection(&lock);
    });
    confined.join();
    EXPECT_EQ(created, TRUE);
    EXPECT_EQ(stored, 0u);
}

TEST(Lifecycle, DeletedLockCanBeCreatedAndUsedAgain)
{
    CRITICAL_SECTION lock{};
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(InitializeCriticalSectionAndSpinCount(&lock, 0x80000400), TRUE);
        EnterCriticalSection(&lock);
        EnterCriticalSection(&lock);
        LeaveCriticalSection(&lock);
        LeaveCriticalSection(&lock);
        DeleteCriticalSection(&lock);
    }
}

// Another thread that enters the lock as soon as it can, notes that it got
// in, and leaves again.
class Contender {
public:
    explicit Contender(CRITICAL_SECTION &lock)
        : thread_([this, &lock] {
              EnterCriticalSection(&lock);
              inside_ = true;
              LeaveCriticalSection(&lock);
          })
    {
    }
    bool got_in() const { return inside_; }
    void join() { thread_.join(); }

private:
    std::atomic<bool> inside_{false}; // before thread_, which uses it
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// Recursion: entered k times, the lock stays closed to others until the k-th
// leave.

class Recursion : public CreatedLock, public testing::WithParamInterface<int> {};

TEST_P(Recursion, OtherThreadGetsInOnlyAfterTheLastLeave)
{
    const int depth = GetParam();
    for (int i = 0; i < depth; ++i)
        EnterCriticalSection(&lock);

    Contender other(lock);

    for (int i = 1; i < depth; ++i) {
        LeaveCriticalSection(&lock);
        // Long enough for a wrongly released lock to be taken; a correct one
        // keeps the other thread out however long this waits.
        std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(other.got_in())
            << "another thread got in after " << i << " of " << depth << " leaves";
    }
    EXPECT_FALSE(other.got_in());
    LeaveCriticalSection(&lock);
    other.join();
    EXPECT_TRUE(other.got_in());
}

INSTANTIATE_TEST_SUITE_P(Depths, Recursion, testing::Values(1, 2, 3, 64));

TEST_F(CreatedLock, OwnerReentersWhileAnotherThreadWaits)
{
    EnterCriticalSection(&lock);
    Contender other(lock);
    std::this_thread::sleep_for(20ms); // let the other thread go to sleep on the lock
    EnterCriticalSection(&lock);       // must not wait for the sleeper
    LeaveCriticalSection(&lock);
    EXPECT_FALSE(other.got_in());
    LeaveCriticalSection(&lock);
    other.join();
    EXPECT_TRUE(other.got_in());
}

// ---------------------------------------------------------------------------
// Mutual exclusion: a read-modify-write that is not atomic loses updates as
// soon as two threads run it at once.

struct ExclusionCase : test_support::NamedRow {
    int threads;
    int iterations;
    int depth; // how many times each iteration enters
    DWORD spin_count;
};

const ExclusionCase exclusion_cases[] = {
    {"two_threads", 2, 200000, 1, 0x80000400u},
    {"eight_threads", 8, 50000, 1, 0x80000400u},
    {"eight_threads_recursive", 8, 50000, 3, 0x80000400u},
    {"eight_threads_no_spinning", 8, 50000, 1, 0},
    {"oversubscribed", 64, 5000, 1, 0x80000400u},
    {"oversubscribed_no_spinning", 64, 5000, 2, 0},
};

class MutualExclusion : public testing::TestWithParam<ExclusionCase> {};

TEST_P(MutualExclusion, NoUpdateIsLost)
{
    const ExclusionCase &c = GetParam();
    CRITICAL_SECTION lock{};
    ASSERT_EQ(InitializeCriticalSectionAndSpinCount(&lock, c.spin_count), TRUE);

    long counter = 0;
    std::latch start(c.threads);
    {
        std::vector<std::jthread> threads;
        threads.reserve(static_cast<size_t>(c.threads));
        for (int t = 0; t < c.threads; ++t)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < c.iterations; ++i) {
                    for (int d = 0; d < c.depth; ++d)
                        EnterCriticalSection(&lock);
                    const long seen = counter;
                    // Widen the window between the read and the write.
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                    counter = seen + 1;
                    for (int d = 0; d < c.depth; ++d)
                        LeaveCriticalSection(&lock);
                }
            });
    }
    EXPECT_EQ(counter, static_cast<long>(c.threads) * c.iterations);
    DeleteCriticalSection(&lock);
}

INSTANTIATE_TEST_SUITE_P(Cases, MutualExclusion, testing::ValuesIn(exclusion_cases),
                         test_support::RowName());

// ---------------------------------------------------------------------------
// A waiter on a lock that stays held sleeps rather than spins.

double cpu_seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double thread_cpu_seconds()
{
    return cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
}

// The times the calling thread has given up its processor of its own accord:
// each sleep of a waiter that then wakes is one.
long voluntary_switches()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Holds `lock` for `hold` while another thread waits to enter it, and returns
// how much `reading` (read by that thread just before its Enter and just
// after) grew over the wait.
template <typename Reading>
auto grown_over_wait(CRITICAL_SECTION &lock, std::chrono::nanoseconds hold, Reading reading)
{
    EnterCriticalSection(&lock);
    std::atomic<bool> waiting{false};
    decltype(reading()) grown{};
    std::thread waiter([&] {
        waiting = true;
        const auto before = reading();
        EnterCriticalSection(&lock);
        grown = reading() - before;
        LeaveCriticalSection(&lock);
    });
    while (!waiting)
        std::this_thread::yield();
    std::this_thread::sleep_for(hold);
    LeaveCriticalSection(&lock);
    waiter.join();
    return grown;
}

TEST_F(CreatedLock, WaiterSleepsWhileTheLockIsHeld)
{
    constexpr auto hold = 400ms;
    const double waiter_cpu = grown_over_wait(lock, hold, thread_cpu_seconds);

    // A waiter that kept polling would have used about the whole hold; one
    // that slept used a tiny part of it. A quarter separates the two widely
    // even on a slow or loaded machine.
    EXPECT_LT(waiter_cpu, std::chrono::duration<double>(hold).count() / 4)
        << "the waiter used " << waiter_cpu << " s of processor time";
}

// A waiter of one long hold, which only its Leave ends, sleeps through it:
// a sleep with a limit (the lock's look for a lost wake-up) must not turn
// into a wake-up every millisecond for as long as the hold lasts.
TEST_F(CreatedLock, WaiterOfALongHoldWakesOnlyAFewTimes)
{
    constexpr auto hold = 400ms;
    // Waking once a millisecond would be 400 switches; a waiter that sleeps
    // until the Leave wakes it makes one or two.
    constexpr long most_switches = 40;
    const long switches = grown_over_wait(lock, hold, voluntary_switches);

    EXPECT_LT(switches, most_switches) << "the waiter of one " << hold.count()
                                       << " ms hold slept and woke " << switches << " times";
}

// A Leave wakes nobody while a woken thread is on its way (WAKING): that
// thread is to take the lock. One that does not run after its wake-up (a
// low priority on a busy machine, a signal handler that blocks) would leave
// a thread that was asleep before it beside a free lock. The test stands
// for such a thread by setting WAKING in the lock's word once the waiter
// sleeps, as the wake-up's Leave would have; the waiter must find the lock
// free all the same, soon after the owner leaves.
TEST(WaitersSleep, NotForLongBesideAFreeLockLeftToAWokenThreadThatDoesNotRun)
{
    constexpr uint64_t waking = uint64_t{1} << 1; // the state's WAKING bit
    constexpr unsigned sleepers_shift = 10;       // the state's sleeper count
    constexpr uint64_t sleepers_mask = (uint64_t{1} << 22) - 1;
    // The waiter, asleep with nobody else counted, first looks after about
    // 250 ms; one that only a Leave could wake would wait for as long as the
    // test lets it.
    constexpr auto patience = 2s;

    CRITICAL_SECTION lock{};
    // No spinning: the waiter goes to sleep at once, beside nobody.
    ASSERT_EQ(InitializeCriticalSectionAndSpinCount(&lock, 0), TRUE);
    const std::atomic_ref<uint64_t> word(lock.LockWord);
    const auto sleepers = [&] { return (word.load() >> sleepers_shift) & sleepers_mask; };

    EnterCriticalSection(&lock);
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        EnterCriticalSection(&lock);
        entered = true;
        LeaveCriticalSection(&lock);
    });
    while (sleepers() == 0)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms); // in the kernel by now, or soon
    word.fetch_or(waking);
    LeaveCriticalSection(&lock);

    const auto left = std::chrono::steady_clock::now();
    while (!entered && std::chrono::steady_clock::now() - left < patience)
        std::this_thread::sleep_for(1ms);
    const bool in_time = entered;
    // The woken thread's part, had it run: it clears WAKING, and the next
    // Leave wakes the waiter.
    word.fetch_and(~waking);
    if (!in_time) {
        EnterCriticalSection(&lock);
        LeaveCriticalSection(&lock);
    }
    waiter.join();
    EXPECT_TRUE(in_time) << "the waiter was still asleep beside the free lock after "
                         << patience.count() << " s";
    DeleteCriticalSection(&lock);
}

// Waiters of a busy lock take turns: they are woken ahead of time, nap and
// ask for the lock. Once the lock is held for long instead, they must go
// back to sleep, not keep asking for as long as it is held.
TEST(WaitersSleep, WhenABusyLockIsThenHeldForLong)
{
    constexpr int threads = 8;
    constexpr auto hold = 400ms;
    CRITICAL_SECTION lock{};
    ASSERT_EQ(InitializeCriticalSectionAndSpinCount(&lock, 0x80000400), TRUE);

    std::atomic<bool> stop{false};
    std::latch start(threads + 1);
    double during_hold = 0;
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                start.arrive_and_wait();
                while (!stop.load(std::memory_order_relaxed)) {
                    EnterCriticalSection(&lock);
                    LeaveCriticalSection(&lock);
                }
            });
        start.arrive_and_wait();
        std::this_thread::sleep_for(100ms); // busy: sleepers, and woken threads on their way

        EnterCriticalSection(&lock);
        const double before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        std::this_thread::sleep_for(hold);
        during_hold = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - before;
        stop = true;
        LeaveCriticalSection(&lock);
    }
    // Woken threads that kept asking would use a good part of a processor
    // each; waiters that went back to sleep use a few milliseconds in all.
    EXPECT_LT(during_hold, std::chrono::duration<double>(hold).count() / 4)
        << threads << " waiters used " << during_hold << " s of processor time";
    DeleteCriticalSection(&lock);
}

// ---------------------------------------------------------------------------
// A forked child and the parent's spinners.
//
// A Leave that finds only spinners besides itself in the state has nothing
// to decide, and takes a short path. In a child forked while one of the
// parent's threads was counted as spinning, that count is of a thread that
// the child does not have: the child's first Leave must forget it, with
// every other count of the parent's, or no Leave of the child's would wake
// a sleeper while the ghost is counted. The test stands for the spinner by
// counting one in the lock's word while the forking thread owns the lock,
// as a thread that starts to spin does.
TEST(Forks, ChildForgetsTheParentsSpinnerAtItsFirstLeave)
{
    constexpr uint64_t spinner = uint64_t{1} << 4; // one in the state's spinner count
    constexpr uint64_t spinners = uint64_t{3} << 4;
    constexpr int forgotten = 0;
    constexpr int still_counted = 1;

    CRITICAL_SECTION lock{};
    ASSERT_EQ(InitializeCriticalSectionAndSpinCount(&lock, 0x80000400), TRUE);
    const std::atomic_ref<uint64_t> word(lock.LockWord);
    EnterCriticalSection(&lock);
    word.fetch_add(spinner);
    const pid_t child = ::fork();
    if (child == 0) {
        LeaveCriticalSection(&lock); // the child's copy of the owner
        const bool counted = (word.load() & spinners) != 0;
        EnterCriticalSection(&lock);
        LeaveCriticalSection(&lock);
        ::_exit(counted ? still_counted : forgotten);
    }
    const int fork_error = errno;
    word.fetch_sub(spinner); // the parent's spinner, had it been real, stops spinning
    LeaveCriticalSection(&lock);
    ASSERT_GT(child, 0) << "fork: " << std::strerror(fork_error);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not exit (status " << status << ")";
    EXPECT_EQ(WEXITSTATUS(status), forgotten)
        << "the child's lock still counted the parent's spinner after the child's first Leave";
    DeleteCriticalSection(&lock);
}

} // namespace
