// The critical-section lock's fairness: threads that barge in may pass a
// sleeper, but not forever. These run on their own (RUN_SERIAL): what they
// count depends on the threads having processors, which other tests running
// beside them would take.

#include <windows.h>

#include <gtest/gtest.h>

#include "support/processors.h"
#include "support/row_name.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using test_support::confined_to_one_processor;

// Busy work for about `length`.
void work_for(std::chrono::nanoseconds length)
{
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// One run of a fairness workload: its figure (lower is fairer), and whether
// the threads lost their processors meanwhile. Threads that wait for a
// processor make any lock look unfair: on this machine, with one
// busy-looping program per processor beside the workload, the lock's
// figures grew 7-10 times, and std::mutex's as much; in seconds when the
// host gave 1-3% of the machine's processor time to other machines, 2-3
// times.
struct Outcome {
    long figure = 0;
    bool disturbed = false;
};

// Adds up how long the threads of one run waited for a processor (each
// thread reads its own clock when it starts and when it stops), and how
// much processor time the host took from the machine meanwhile.
class ProcessorWaits {
public:
    static long long now() { return test_support::run_queue_wait_ns(); }
    void add_since(long long start) { total_ns_ += now() - start; }
    // More than a 200th of the threads' time spent waiting for a processor,
    // or of the machine's taken by the host. The threads wait for none while
    // other programs take up to four of this machine's fifteen processors,
    // and 1-4% of their time while eight are taken; the host took 0.1-0.3%
    // in quiet seconds.
    bool disturbed(int threads, std::chrono::nanoseconds length) const
    {
        const long long stolen = test_support::stolen_ns() - stolen_before_;
        const long long processors = std::max(1u, std::thread::hardware_concurrency());
        return total_ns_.load() * 200 > threads * length.count() ||
               stolen * 200 > processors * length.count();
    }

private:
    std::atomic<long long> total_ns_{0};
    long long stolen_before_ = test_support::stolen_ns();
};

// Runs `measure` up to five times, until one run comes in under `limit`,
// and returns every run.
template <typename Measure>
std::vector<Outcome> runs_until_under(long limit, Measure measure)
{
    std::vector<Outcome> runs;
    for (int run = 0; run < 5 && (runs.empty() || runs.back().figure >= limit); ++run)
        runs.push_back(measure());
    return runs;
}

// The best figure of the runs that tell something about the lock: a run
// under the limit, or any run that nobody disturbed. None when every run
// was disturbed and over the limit: the machine was too busy to tell. A
// lock that is at fault fails every undisturbed run.
std::optional<long> best_telling(const std::vector<Outcome> &runs, long limit)
{
    std::optional<long> best;
    for (const Outcome &run : runs)
        if (run.figure < limit || !run.disturbed)
            best = std::min(best.value_or(run.figure), run.figure);
    return best;
}

std::string describe(const std::vector<Outcome> &runs)
{
    std::string text;
    for (const Outcome &run : runs)
        text += (text.empty() ? "" : ", ") + std::to_string(run.figure) +
                (run.disturbed ? " (disturbed)" : "");
    return "{ " + text + " }";
}

} // namespace

TEST(Fairness, NoThreadStarvesOverASecondOfChurn)
{
    // More threads than the lock lets spin, so that most of them sleep and
    // only the lock's hand-offs and wake-ups bring them back.
    constexpr int threads = 12;
    CRITICAL_SECTION lock{};
    ASSERT_EQ(InitializeCriticalSectionAndSpinCount(&lock, 0x80000400), TRUE);

    std::atomic<bool> stop{false};
    std::vector<long> acquisitions(threads, 0);
    long shared = 0;
    std::latch start(threads + 1);
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                start.arrive_and_wait();
                while (!stop.load(std::memory_order_relaxed)) {
                    EnterCriticalSection(&lock);
                    ++shared;
                    ++acquisitions[static_cast<size_t>(t)];
                    LeaveCriticalSection(&lock);
                }
            });
        start.arrive_and_wait();
        std::this_thread::sleep_for(1s);
        stop = true;
    }
    long total = 0;
    for (int t = 0; t < threads; ++t) {
        // A lock without hand-offs lets a few running threads take nearly
        // everything; each thread must have had a real share, not one lucky
        // acquisition.
        EXPECT_GT(acquisitions[static_cast<size_t>(t)], 100) << "thread " << t << " starved";
        total += acquisitions[static_cast<size_t>(t)];
    }
    EXPECT_EQ(shared, total);
    DeleteCriticalSection(&lock);
}

// A lock that its running waiters keep busy: sections of 10 us, and 2 or
// 10 us of work between them, more threads than spin. Each Leave then finds
// a spinner, so no Leave wakes a sleeper, and the thread that is woken
// finds the lock taken by the running ones again and again: the running
// waiters have to make room for the sleeping ones themselves, and must not
// go ahead of the woken one, or the sleepers wait for as long as the others
// keep at it. Counted in the lock's own hand-overs (how many times others
// took it while a thread waited), not in time.
struct BusyLock : test_support::NamedRow {
    std::chrono::nanoseconds outside;
};

const BusyLock busy_locks[] = {
    {"2us_between_sections", 2us},
    {"10us_between_sections", 10us},
};

class RunningWaitersMakeRoom : public testing::TestWithParam<BusyLock> {};

TEST_P(RunningWaitersMakeRoom, ForSleepers)
{
    constexpr int threads = 15;
    // 25 rounds of all the threads: a thread that waits through that many
    // hand-overs has been left out, not unlucky. A lock that lets the
    // running waiters keep the lock, or lets a spinner claim it ahead of
    // the woken thread, gives 1,000 to 2,200 (natively, under
    // ThreadSanitizer and under qemu alike); this one 100 to 300.
    constexpr long most_overtaken = 400;
    const std::chrono::nanoseconds outside = GetParam().outside;
    CRITICAL_SECTION lock{};
    ASSERT_EQ(InitializeCriticalSectionAndSpinCount(&lock, 0x80000400), TRUE);

    // The most times that others took the lock while one thread waited,
    // over a second of this workload.
    const auto worst_wait = [&] {
        constexpr auto length = 1s;
        ProcessorWaits waits;
        std::atomic<bool> stop{false};
        std::atomic<long> taken{0}; // changed under the lock only
        std::vector<long> overtaken(threads, 0);
        std::latch start(threads + 1);
        {
            std::vector<std::jthread> pool;
            pool.reserve(threads);
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([&, t] {
                    long &mine = overtaken[static_cast<size_t>(t)];
                    start.arrive_and_wait();
                    const long long waited_before = ProcessorWaits::now();
                    while (!stop.load(std::memory_order_relaxed)) {
                        const long asked = taken.load(std::memory_order_relaxed);
                        EnterCriticalSection(&lock);
                        const long now = taken.load(std::memory_order_relaxed);
                        mine = std::max(mine, now - asked);
                        taken.store(now + 1, std::memory_order_relaxed);
                        work_for(10us);
                        LeaveCriticalSection(&lock);
                        work_for(outside);
                    }
                    waits.add_since(waited_before);
                });
            start.arrive_and_wait();
            std::this_thread::sleep_for(length);
            stop = true;
        }
        return Outcome{*std::max_element(overtaken.begin(), overtaken.end()),
                       waits.disturbed(threads, length)};
    };
    // The best of up to five runs, of those that tell: threads that lose
    // their processors to other programs wait longer in any lock. A lock
    // whose running waiters make no room fails every run.
    const std::vector<Outcome> runs = runs_until_under(most_overtaken, worst_wait);
    const std::optional<long> best = best_telling(runs, most_overtaken);
    if (!best)
        GTEST_SKIP() << "other programs took the processors in every run: " << describe(runs);
    EXPECT_LT(*best, most_overtaken)
        << "in each of the runs a thread waited while others took the lock as many as "
        << describe(runs) << " times";
    DeleteCriticalSection(&lock);
}

INSTANTIATE_TEST_SUITE_P(Fairness, RunningWaitersMakeRoom, testing::ValuesIn(busy_locks),
                         test_support::RowName());

// A waiter that has slept gets the lock at the next Leave once it is back,
// however quickly the owner re-enters: a lock where the owner always wins
// the race against a thread that is still waking up starves that thread for
// as long as the owner keeps going.
TEST(Fairness, WokenWaiterGetsTheLockAheadOfAnOwnerThatReenters)
{
    // Long enough a spin count that the woken waiter waits out a whole hold
    // for its hand-off instead of going back to sleep.
    CRITICAL_SECTION lock{};
    ASSERT_EQ(InitializeCriticalSectionAndSpinCount(&lock, 0x10000), TRUE);
    if (confined_to_one_processor())
        GTEST_SKIP() << "one processor: the waiter cannot spin while the owner holds the lock";

    EnterCriticalSection(&lock);
    std::atomic<bool> waiter_got_in{false};
    std::thread waiter([&] {
        EnterCriticalSection(&lock);
        waiter_got_in = true;
        LeaveCriticalSection(&lock);
    });
    std::this_thread::sleep_for(20ms); // the waiter is asleep by now

    constexpr int holds = 200;
    int owner_holds = 0;
    for (; owner_holds < holds && !waiter_got_in; ++owner_holds) {
        // Hold for half a millisecond, then leave and re-enter at once.
        const auto until = std::chrono::steady_clock::now() + 500us;
        while (std::chrono::steady_clock::now() < until) {
        }
        LeaveCriticalSection(&lock);
        EnterCriticalSection(&lock);
    }
    LeaveCriticalSection(&lock);
    waiter.join();
    EXPECT_LT(owner_holds, holds) << "the owner re-entered " << holds
                                  << " times while the waiter never got in";
    DeleteCriticalSection(&lock);
}

// A thread that spins for a lock whose owner leaves and re-enters it at once
// gets it within a few of the owner's sections, though it never sees it
// free: with nobody asleep on the lock, it claims it and the owner's next
// Leave hands it over. A lock whose spinners only take a free lock leaves
// such a waiter to spin out its whole spin (a large one here) while the
// owner goes on, and then to sleep until a Leave wakes it. Counted in the
// owner's sections during each wait, not in time.
TEST(Fairness, SpinnerGetsTheLockFromAnOwnerThatReentersAtOnce)
{
    // A claim is handed over at the owner's next Leave; a spinner that
    // never claims lets thousands through (up to 17,000 measured with this
    // spin count), one that claims 10 to 120.
    constexpr long most_overtaken = 2000;
    constexpr int waits = 100;
    CRITICAL_SECTION lock{};
    ASSERT_EQ(InitializeCriticalSectionAndSpinCount(&lock, 100000), TRUE);
    if (confined_to_one_processor())
        GTEST_SKIP() << "one processor: the waiter cannot spin while the owner holds the lock";

    // The most sections the owner went through while the waiter waited,
    // over `waits` waits a millisecond apart.
    const auto worst_wait = [&] {
        ProcessorWaits processor_waits;
        const auto began = std::chrono::steady_clock::now();
        const long long waited_before = ProcessorWaits::now();
        std::atomic<bool> stop{false};
        std::atomic<long> sections{0}; // changed under the lock only
        long worst = 0;
        std::jthread owner([&] {
            const long long owner_waited_before = ProcessorWaits::now();
            while (!stop.load(std::memory_order_relaxed)) {
                EnterCriticalSection(&lock);
                sections.store(sections.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
                work_for(100ns);
                LeaveCriticalSection(&lock);
            }
            processor_waits.add_since(owner_waited_before);
        });
        for (int w = 0; w < waits; ++w) {
            std::this_thread::sleep_for(1ms);
            const long asked = sections.load(std::memory_order_relaxed);
            EnterCriticalSection(&lock);
            worst = std::max(worst, sections.load(std::memory_order_relaxed) - asked);
            LeaveCriticalSection(&lock);
        }
        stop = true;
        owner.join();
        processor_waits.add_since(waited_before);
        return Outcome{worst,
                       processor_waits.disturbed(2, std::chrono::steady_clock::now() - began)};
    };
    // The best of up to five runs, of those that tell: a waiter that loses
    // its processor while it holds its claim has the claim revoked, and
    // waits longer in any lock.
    const std::vector<Outcome> runs = runs_until_under(most_overtaken, worst_wait);
    const std::optional<long> best = best_telling(runs, most_overtaken);
    if (!best)
        GTEST_SKIP() << "other programs took the processors in every run: " << describe(runs);
    EXPECT_LT(*best, most_overtaken) << "in each of the runs the owner went through as many as "
                                     << describe(runs) << " sections while the waiter waited";
    DeleteCriticalSection(&lock);
}
