// The critical-section lock: a recursive lock that spins, then sleeps, and
// keeps a busy lock on one processor at a time. The contract is in
// windows.h; this file explains the how.
//
// The lock word (LockWord), flags below and counts above:
//
//   bits   name      added by                           taken away by
//   -----  --------  ---------------------------------  ---------------------------
//   0      LOCKED    Enter (CAS)                        Leave (subtracting it)
//   1      STARVING  a woken thread: "mine next"        that thread, taking the lock
//                                                       or giving up
//   2..4   woken     a thread that wakes a sleeper      the woken thread, when it
//                    (+1 per woken thread, at most      owns the lock or sleeps again
//                    MAX_WOKEN)
//   5..31  sleepers  a waiter about to sleep (+1)       that waiter, awake (-1)
//
// How a busy lock behaves:
//   - A thread that finds the lock owned spins only while nobody else waits
//     for it. Once someone sleeps or is woken, the lock is busy and
//     newcomers wait in turn at once: the owner then re-enters with the
//     cache line to itself, instead of losing it to every poll of a crowd
//     of spinners.
//   - Turns: a busy lock changes hands about once per TURN_US, not on every
//     Leave. A hand-off costs system calls and a cold cache; a turn long
//     against both keeps a busy lock nearly as cheap as one that a single
//     thread has to itself, and short enough that every sleeper gets the
//     lock within a few milliseconds.
//   - Woken threads: a few sleepers (MAX_WOKEN) are woken ahead of their
//     turn, oldest first, so that the wake-up latency, which on a loaded or
//     virtual machine is often longer than a turn, overlaps the turns of
//     those ahead of them. A woken thread naps (a timed sleep that nobody
//     needs to end) until its turn, then asks for the lock.
//   - STARVING: a woken thread does not race for the lock, which it would
//     mostly lose to an owner that re-enters at once. It asks instead: while
//     STARVING is set nobody else may take the lock, so the next Leave,
//     which only clears LOCKED as always, in effect hands the lock over.
//   - Who wakes: the thread that a hand-off displaced, as it goes to sleep,
//     wakes the next sleeper: that is a thread with nothing better to do
//     (or, if nobody sleeps, it joins the woken threads itself). A Leave
//     wakes only when fewer than MAX_WOKEN woken threads are on their way,
//     which the displaced threads of a busy lock seldom leave to it, so its
//     owner seldom pays for the system call.
//
// Sleepers wait on a second word, WakeSequence, which every wake-up changes:
// it holds the time of the latest wake-up, which tells woken threads when
// their turns are. Waiting there rather than on LockWord keeps them asleep
// while LockWord changes many times a microsecond.
//
// Recursion and ownership live beside the word: only the owner writes them,
// so re-entry and the inner leaves of a recursive owner touch no shared state.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

#include <sched.h>
#include <time.h>

#include "futex.h"
#include "lock_misuse.h"

#ifndef COMPAT_LOCK_DIAGNOSTICS
#ifdef NDEBUG
#define COMPAT_LOCK_DIAGNOSTICS 0
#else
#define COMPAT_LOCK_DIAGNOSTICS 1
#endif
#endif

// A lock in static storage is zero-filled at load and must need nothing more:
// no constructor may run for it, and none may be needed at exit.
static_assert(std::is_trivial_v<CRITICAL_SECTION> && std::is_standard_layout_v<CRITICAL_SECTION>);
// Small enough to sit beside the data it guards (a glibc mutex is 40 bytes).
static_assert(sizeof(CRITICAL_SECTION) <= 24, "CRITICAL_SECTION grew past 24 bytes");
static_assert(std::atomic_ref<uint32_t>::required_alignment <= alignof(uint32_t));
static_assert(std::atomic_ref<uint16_t>::required_alignment <= alignof(uint16_t));

namespace {

constexpr uint32_t LOCKED = 1u << 0;
constexpr uint32_t STARVING = 1u << 1;
constexpr uint32_t WOKEN = 1u << 2; // one woken thread, in a 3-bit count
constexpr uint32_t WOKEN_MASK = 7u * WOKEN;
constexpr uint32_t SLEEPER = 1u << 5; // one sleeper in the count above the flags

// A lock in either state cannot be taken by a newcomer.
constexpr uint32_t UNAVAILABLE = LOCKED | STARVING;

constexpr bool has_sleepers(uint32_t word) noexcept
{
    return word >= SLEEPER;
}

constexpr uint32_t woken_threads(uint32_t word) noexcept
{
    return (word & WOKEN_MASK) / WOKEN;
}

// The high-order bit of a requested spin count asks for the wait event to be
// made at creation; it is never part of the count.
constexpr DWORD PREALLOCATE_EVENT = 0x80000000u;

// --- Spin policy -------------------------------------------------------------

// The most pauses a spinning thread makes between two reads of the word.
constexpr uint32_t MAX_SPIN_GAP = 64;
// ... and while it waits for a hand-off that the next Leave makes.
constexpr uint32_t HANDOFF_SPIN_GAP = 4;
// The pauses a waiter may spin on a lock whose spinning has never paid.
constexpr uint32_t MIN_SPIN = 32;
// The most pauses any spin makes, whatever the spin count: what the 16-bit
// estimate can ask for.
constexpr uint32_t MAX_SPIN = 2 * 0xFFFF + MIN_SPIN;
// A thread spins the full count, whatever the estimate says, on its
// PROBE_FIRST-th wait and then at intervals that double while probing fails,
// up to PROBE_MAX: a lock whose holds got shorter learns it again, and one
// held for long costs a full spin only rarely.
constexpr uint32_t PROBE_FIRST = 2;
constexpr uint32_t PROBE_MAX = 64;

// --- Turns -------------------------------------------------------------------

// How long an owner keeps a busy lock, at least, before a woken thread asks
// for it, in microseconds: long against the tens of microseconds that a
// hand-off costs in system calls and cold caches, and short enough that 30
// threads have all had their turns within about 6 ms.
constexpr uint32_t TURN_US = 200;
// How many sleepers may be awake and on their way at once (at most 7, what
// the count holds). A wake-up, or the end of a nap, takes 0.3-0.8 ms on a
// loaded virtual machine, with a tail of several: five on their way keep
// one of them ready for each 200 us turn.
constexpr uint32_t MAX_WOKEN = 5;
static_assert(MAX_WOKEN >= 2 && MAX_WOKEN <= 7, "room for two, see sleep_until_woken");
// How often a woken thread asks for the lock, a turn apart, while the owner
// holds it for longer than a spin, before it sleeps again.
constexpr uint32_t ASK_ROUNDS = 8;
// How many polls a woken thread makes of a free lock, to find out whether
// the lock is still in use (its owner between two sections) or idle.
constexpr uint32_t IDLE_POLLS = 64;
// How often, in pauses, a thread waiting for its hand-off yields the
// processor: the owner may be waiting for it on this very one.
constexpr uint32_t HANDOFF_YIELD_EVERY = 64;

std::atomic_ref<uint32_t> lock_word(LPCRITICAL_SECTION cs) noexcept
{
    return std::atomic_ref<uint32_t>(cs->LockWord);
}

std::atomic_ref<uint32_t> wake_sequence(LPCRITICAL_SECTION cs) noexcept
{
    return std::atomic_ref<uint32_t>(cs->WakeSequence);
}

// Non-owners read the owner field (to learn that they are not the owner)
// while the owner writes it, so every access is atomic; relaxed suffices
// because a thread only ever compares it with its own identity, and a thread
// always sees its own last write.
std::atomic_ref<uint32_t> owner(LPCRITICAL_SECTION cs) noexcept
{
    return std::atomic_ref<uint32_t>(cs->OwningThread);
}

// A thread's identity: a serial number handed out on its first Enter or
// Leave and never given to another thread (until 2^32 - 1 threads have had
// one), so that a thread cannot inherit the identity, and with it the lock,
// of a thread that has ended. 0 means "none yet" and is never handed out.
thread_local uint32_t this_thread_serial;
std::atomic<uint32_t> last_thread_serial{0};

[[gnu::noinline, gnu::cold]] uint32_t assign_thread_serial() noexcept
{
    uint32_t serial = last_thread_serial.fetch_add(1, std::memory_order_relaxed) + 1;
    if (serial == 0)
        serial = last_thread_serial.fetch_add(1, std::memory_order_relaxed) + 1;
    this_thread_serial = serial;
    return serial;
}

inline uint32_t this_thread() noexcept
{
    const uint32_t serial = this_thread_serial;
    return serial != 0 ? serial : assign_thread_serial();
}

// Tells the processor that this is a spin-wait loop: it saves power, yields
// the core to a sibling hyper-thread and avoids the memory-order flush that a
// tight loop suffers when the polled word finally changes.
inline void cpu_relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

bool may_run_on_one_processor() noexcept
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false; // more processors than the set can describe
    return CPU_COUNT(&allowed) == 1;
}

#if COMPAT_LOCK_DIAGNOSTICS

// Distinct from zero, so that a zero-filled lock reads as never created.
constexpr uint16_t STATE_CREATED = 0x4c4bu;
constexpr uint16_t STATE_DELETED = 0xdeadu;

void check_created(LPCRITICAL_SECTION cs, const char *operation) noexcept
{
    if (cs->DebugState == STATE_CREATED) [[likely]]
        return;
    compat::report_lock_misuse(operation, cs->DebugState == STATE_DELETED
                                              ? "the lock was already deleted"
                                              : "the lock was never created");
}

void check_owned_by_caller(LPCRITICAL_SECTION cs, const char *operation) noexcept
{
    check_created(cs, operation);
    if (owner(cs).load(std::memory_order_relaxed) != this_thread()) [[unlikely]]
        compat::report_lock_misuse(operation, "the calling thread does not own the lock");
}

void check_not_owned(LPCRITICAL_SECTION cs, const char *operation) noexcept
{
    check_created(cs, operation);
    if ((lock_word(cs).load(std::memory_order_relaxed) & LOCKED) != 0) [[unlikely]]
        compat::report_lock_misuse(operation, "the lock is owned by a thread");
}

void check_can_reenter(LPCRITICAL_SECTION cs) noexcept
{
    if (cs->RecursionCount == UINT32_MAX) [[unlikely]]
        compat::report_lock_misuse("EnterCriticalSection",
                                   "the owner entered 4294967295 times without leaving");
}

#endif

// Records a new spin estimate. Waiters race to do so without a
// read-modify-write, since a lost update only costs a slightly worse guess.
void learn_spin(LPCRITICAL_SECTION cs, uint32_t old_value, uint32_t new_value) noexcept
{
    if (new_value > 0xFFFF)
        new_value = 0xFFFF;
    if (new_value != old_value)
        std::atomic_ref<uint16_t>(cs->SpinEstimate)
            .store(static_cast<uint16_t>(new_value), std::memory_order_relaxed);
}

// How many pauses this wait may spin before it sleeps: no more than the
// lock's spin count, and normally no more than spinning has lately needed on
// this lock (twice the running estimate, plus a little so that a fresh lock
// tries at all). A lock held for long then costs its waiters a short spin
// each. A probe spins the full count instead.
struct ProbeSchedule {
    uint32_t waits = 0;
    uint32_t interval = PROBE_FIRST;
};
thread_local ProbeSchedule probe_schedule;

uint32_t spin_budget(LPCRITICAL_SECTION cs, uint32_t learned, bool probe) noexcept
{
    const uint32_t allowed = probe ? MAX_SPIN : 2 * learned + MIN_SPIN;
    return cs->SpinCount < allowed ? cs->SpinCount : allowed;
}

bool probe_due() noexcept
{
    ProbeSchedule &schedule = probe_schedule;
    if (++schedule.waits < schedule.interval)
        return false;
    schedule.waits = 0;
    return true;
}

void probe_finished(bool paid) noexcept
{
    ProbeSchedule &schedule = probe_schedule;
    if (paid)
        schedule.interval = PROBE_FIRST;
    else if (schedule.interval < PROBE_MAX)
        schedule.interval *= 2;
}

// Takes the lock if it is free and promised to nobody, whoever else waits:
// barging in is what keeps a busy lock on the processor that uses it.
bool barge(LPCRITICAL_SECTION cs, uint32_t state) noexcept
{
    const std::atomic_ref<uint32_t> word = lock_word(cs);
    while ((state & UNAVAILABLE) == 0) {
        if (word.compare_exchange_weak(state, state | LOCKED, std::memory_order_acquire,
                                       std::memory_order_relaxed))
            return true;
    }
    return false;
}

// Spins for the lock, as a thread that has just found it owned, and updates
// what the lock has learned about spinning. Between pauses the loop only
// reads the word, and less and less often: every read pulls the owner's
// cache line away from it, and the owner pays for that on its next write.
// It stops early once another thread sleeps on the lock or is woken, since
// from then on the lock is busy and newcomers wait in turn.
bool spin_for_lock(LPCRITICAL_SECTION cs) noexcept
{
    const std::atomic_ref<uint32_t> word = lock_word(cs);
    const std::atomic_ref<uint16_t> estimate(cs->SpinEstimate);
    const uint32_t learned = estimate.load(std::memory_order_relaxed);
    const bool probe = probe_due();
    uint32_t budget = spin_budget(cs, learned, probe);
    uint32_t spent = 0;
    bool got = false;
    for (uint32_t gap = 1; budget != 0; gap = gap < MAX_SPIN_GAP ? 2 * gap : gap) {
        const uint32_t pauses = gap < budget ? gap : budget;
        for (uint32_t i = 0; i < pauses; ++i)
            cpu_relax();
        budget -= pauses;
        spent += pauses;

        const uint32_t state = word.load(std::memory_order_relaxed);
        if ((state & ~LOCKED) != 0)
            break;
        if (barge(cs, state)) {
            got = true;
            break;
        }
    }
    if (probe)
        probe_finished(got);
    if (got) {
        // A probe that succeeded shows the whole need at once; otherwise
        // move an eighth of the way towards what this spin took.
        learn_spin(cs, learned,
                   probe ? (spent > learned ? spent : learned) : (7 * learned + spent + 7) / 8);
    } else {
        learn_spin(cs, learned, learned - learned / 4); // it did not pay: do less of it
    }
    return got;
}

// The monotonic clock in microseconds, wrapping every 71 minutes: turns are
// compared as differences, which wrap with it.
uint32_t now_us() noexcept
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000000u +
                                 static_cast<uint64_t>(t.tv_nsec) / 1000u);
}

// Whether a thread that found this in the word should wake a sleeper: there
// is one, and fewer than MAX_WOKEN woken threads are on their way.
constexpr bool must_wake(uint32_t state) noexcept
{
    return has_sleepers(state) && woken_threads(state) < MAX_WOKEN;
}

// Sets the wake sequence to the time, in microseconds, or to one more than
// its old value if the clock has not moved: it must differ from every value
// a sleeper may still hold, and a sleeper would have to stall for 71 minutes
// between reading it and sleeping to see the same time again.
void change_sequence(LPCRITICAL_SECTION cs) noexcept
{
    const std::atomic_ref<uint32_t> sequence = wake_sequence(cs);
    const uint32_t now = now_us();
    uint32_t old = sequence.load(std::memory_order_relaxed);
    while (!sequence.compare_exchange_weak(old, now != old ? now : old + 1,
                                           std::memory_order_release, std::memory_order_relaxed)) {
    }
}

// Hands the woken share that the calling thread has just added to the word
// to the oldest sleeper, by waking it; that thread then holds the share
// until it owns the lock or sleeps again. The sequence changes first, so
// that a counted thread that is not in the kernel yet returns from its wait
// at once instead of sleeping. Returns false if nobody was asleep in the
// kernel to take the share: the caller still holds it.
bool pass_share_to_sleeper(LPCRITICAL_SECTION cs) noexcept
{
    change_sequence(cs);
    return compat::futex_wake_one(&cs->WakeSequence);
}

// Wakes a sleeper for a Leave that has cleared LOCKED and added a woken
// share. If the sleepers counted are not asleep in the kernel yet, they
// return from their wait unwoken and count again, so the share is given up.
// Only a lock that is then free with sleepers needs this thread to try
// again, since nobody else would wake them: an owned lock's Leave does, a
// woken thread on its way takes a free lock, and a lock with no sleepers
// needs nothing.
void wake_or_give_up(LPCRITICAL_SECTION cs) noexcept
{
    const std::atomic_ref<uint32_t> word = lock_word(cs);
    while (!pass_share_to_sleeper(cs)) {
        uint32_t state = word.fetch_sub(WOKEN, std::memory_order_relaxed) - WOKEN;
        for (;;) {
            if ((state & UNAVAILABLE) != 0 || !has_sleepers(state) || woken_threads(state) != 0)
                return;
            if (word.compare_exchange_weak(state, state + WOKEN, std::memory_order_relaxed,
                                           std::memory_order_relaxed))
                break;
        }
        cpu_relax(); // the sleepers are on their way into the kernel
    }
}

// Puts this thread to sleep until it is woken, or takes the lock if it can.
// share is WOKEN for a woken thread going back to sleep, which gives its
// share up, and 0 otherwise. Returns true when it took the lock, false when
// it is awake as a woken thread, holding a share.
//
// A thread that arrives without a share leaves a free lock to the woken
// threads on their way, if there are any: they wait for their turns in
// order, and the free lock that such a thread sees is mostly an owner's
// moment between two sections. Taking it would give the thread a whole turn
// out of order, while the woken threads wait behind it; on a busy lock a
// few threads that happen to run at those moments would get twice the turns
// of the others. Only a woken thread going back to sleep takes a free lock
// regardless, since it may be the last one on its way.
//
// One of the shares counted may be a waker's that found nobody in the
// kernel: the thread it was meant for had counted itself but not slept
// yet, returns unwoken, and counts itself again. If that thread deferred to
// the waker's share and slept again, the waker's next try would find
// nobody again, and so on for ever. That is why MAX_WOKEN is at least 2:
// while the count is below MAX_WOKEN, a deferring thread joins the woken
// threads or wakes one itself instead of sleeping; and since a waker tries
// again only when the count is 0, a lock that nobody takes keeps at most
// one such share, so at MAX_WOKEN the others are woken threads', which
// take the free lock.
//
// A thread that finds the lock busy (woken threads on their way) but nobody
// asleep joins the woken threads at once, without sleeping: there is nobody
// it could pass, and a Leave would only have to wake it again.
//
// A thread that goes to sleep while others sleep with fewer than MAX_WOKEN
// on their way wakes the oldest of them first: that is what a Leave would
// otherwise do, on the owner's time, while the lock waits. Such a thread is
// typically the one that a hand-off just displaced, so a busy lock keeps
// its woken threads coming without its owner making the system call. A
// woken thread going back to sleep wakes nobody: a lock that is held for
// long would otherwise pass its sleepers round and round for nothing.
//
// The wake sequence is read before the count goes up: a thread that sees
// the count and wakes changes the sequence after this read, so the futex
// wait either sleeps before the change (and is woken) or sees it and
// returns at once, unwoken, to count itself again. (A wake-up that finds
// nobody gives its share up and tries again while the lock is free, so a
// later read would lose no wake-up either; reading first spares the waker
// those tries.)
bool sleep_until_woken(LPCRITICAL_SECTION cs, uint32_t share) noexcept
{
    const std::atomic_ref<uint32_t> word = lock_word(cs);
    for (;;) {
        uint32_t sequence = wake_sequence(cs).load(std::memory_order_acquire);
        uint32_t state = word.load(std::memory_order_relaxed);
        bool wake_oldest = false;
        bool join = false;
        for (;;) {
            // Free, and not left to the woken threads.
            const bool take =
                (state & UNAVAILABLE) == 0 && (share != 0 || woken_threads(state) == 0);
            join = !take && share == 0 && !has_sleepers(state) && woken_threads(state) != 0 &&
                   woken_threads(state) < MAX_WOKEN;
            wake_oldest = !take && share == 0 && must_wake(state);
            const uint32_t next = take          ? (state | LOCKED) - share
                                  : join        ? state + WOKEN
                                  : wake_oldest ? state + SLEEPER + WOKEN
                                                : state + SLEEPER - share;
            if (word.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
                if (take)
                    return true;
                break;
            }
        }
        if (join) {
            // Its turn is counted from now, as a woken thread's is from the
            // wake-up that woke it.
            change_sequence(cs);
            return false;
        }
        share = 0; // given up, if it was held

        bool woken = true;
        if (wake_oldest && pass_share_to_sleeper(cs)) {
            // This thread's own change made the sequence it read stale.
            // Sleeping on a later one is as safe: whoever wakes next finds
            // this thread counted, and wakes again if its wake-up finds
            // nobody in the kernel.
            sequence = wake_sequence(cs).load(std::memory_order_acquire);
            woken = compat::futex_wait(&cs->WakeSequence, sequence);
        } else if (!wake_oldest) {
            woken = compat::futex_wait(&cs->WakeSequence, sequence);
        }
        // else nobody was asleep in the kernel to take the share: this
        // thread keeps it, and is the woken thread without sleeping.
        word.fetch_sub(SLEEPER, std::memory_order_relaxed);
        if (woken)
            return false;
        // Not woken (the sequence changed before this thread slept, or a
        // signal came): it holds no share, so it counts itself again.
    }
}

// A woken thread asks for the lock: it sets STARVING if the lock is owned
// and nobody else has asked, or takes the lock if it is free (owns is then
// set, and the thread's share given up). Returns false when another thread
// has asked already.
bool ask_for_lock(LPCRITICAL_SECTION cs, bool &owns) noexcept
{
    const std::atomic_ref<uint32_t> word = lock_word(cs);
    uint32_t state = word.load(std::memory_order_relaxed);
    owns = false;
    for (;;) {
        if ((state & UNAVAILABLE) == 0) {
            if (word.compare_exchange_weak(state, (state | LOCKED) - WOKEN,
                                           std::memory_order_acquire, std::memory_order_relaxed)) {
                owns = true;
                return true;
            }
            continue;
        }
        if ((state & STARVING) != 0)
            return false;
        if (word.compare_exchange_weak(state, state | STARVING, std::memory_order_relaxed,
                                       std::memory_order_relaxed))
            return true;
    }
}

void sleep_for_us(uint32_t us) noexcept
{
    const timespec interval{static_cast<time_t>(us / 1000000u),
                            static_cast<long>(us % 1000000u) * 1000L};
    nanosleep(&interval, nullptr);
}

// Whether the lock is in use: owned now, or owned again within a few polls
// (an owner between two sections). A lock that stays free is idle, and a
// woken thread takes it at once instead of waiting for a turn.
bool in_use(LPCRITICAL_SECTION cs) noexcept
{
    const std::atomic_ref<uint32_t> word = lock_word(cs);
    for (uint32_t poll = 0; poll < IDLE_POLLS; ++poll) {
        if ((word.load(std::memory_order_relaxed) & LOCKED) != 0)
            return true;
        cpu_relax();
    }
    return false;
}

// Naps while the lock is in use, until the given time (in microseconds)
// has come. Returns false if it found the lock idle.
bool nap_until(LPCRITICAL_SECTION cs, uint32_t turn) noexcept
{
    while (in_use(cs)) {
        const uint32_t left = turn - now_us();
        if (static_cast<int32_t>(left) <= 0)
            return true;
        sleep_for_us(left);
    }
    return false;
}

// A woken thread's turn: its place among the woken threads, a turn apart
// from the latest wake-up (which woke it, or a later one), and at least a
// turn after the latest wake-up, which came when the owner got the lock.
// The first keeps the woken threads in the order they were woken; the
// second gives every owner its turn, whoever is late. An idle lock ends the
// wait at once: polling it again would only find it idle again.
void wait_for_turn(LPCRITICAL_SECTION cs, uint32_t place) noexcept
{
    if (nap_until(cs, place))
        nap_until(cs, wake_sequence(cs).load(std::memory_order_acquire) + TURN_US);
}

// The thread that set STARVING waits for the owner's Leave, spinning, and
// takes the lock, which nobody else may take meanwhile. Gives up (and clears
// STARVING) if the owner holds on for longer than the lock's spin count;
// returns true once it owns the lock.
bool wait_for_handoff(LPCRITICAL_SECTION cs) noexcept
{
    const std::atomic_ref<uint32_t> word = lock_word(cs);
    const uint32_t limit = cs->SpinCount < MAX_SPIN ? cs->SpinCount : MAX_SPIN;
    uint32_t spent = 0;
    // Short gaps: the lock stays idle from the Leave until this sees it.
    for (uint32_t gap = 1;; gap = gap < HANDOFF_SPIN_GAP ? 2 * gap : gap) {
        uint32_t state = word.load(std::memory_order_relaxed);
        const bool give_up = spent >= limit;
        while ((state & LOCKED) == 0 || give_up) {
            const bool take = (state & LOCKED) == 0;
            const uint32_t next = take ? (state | LOCKED) - STARVING - WOKEN : state - STARVING;
            if (word.compare_exchange_weak(state, next, std::memory_order_acquire,
                                           std::memory_order_relaxed))
                return take;
        }
        for (uint32_t i = 0; i < gap; ++i)
            cpu_relax();
        // A woken thread often lands on the processor of the owner that it
        // waits for, which then cannot run to leave: let it.
        if (spent / HANDOFF_YIELD_EVERY != (spent + gap) / HANDOFF_YIELD_EVERY)
            sched_yield();
        spent += gap;
    }
}

// A woken thread, until it owns the lock (true) or sleeps again (false):
// takes an idle lock at once; otherwise waits for its turn and asks.
bool take_turn(LPCRITICAL_SECTION cs) noexcept
{
    // The thread's place: behind the other woken threads counted now.
    const uint32_t ahead = woken_threads(lock_word(cs).load(std::memory_order_relaxed));
    uint32_t place = wake_sequence(cs).load(std::memory_order_acquire) + ahead * TURN_US;
    for (uint32_t round = 0; round < ASK_ROUNDS;) {
        wait_for_turn(cs, place);
        bool owns = false;
        if (!ask_for_lock(cs, owns)) {
            // Another woken thread asked first, and has its hand-off
            // within a spin: a short nap, then this one's turn.
            sleep_for_us(TURN_US / 4);
            continue;
        }
        if (owns || wait_for_handoff(cs))
            return true;
        // The owner held on for longer than a spin: ask again a turn later.
        place = now_us() + TURN_US;
        ++round;
    }
    return false;
}

// The slow path of Enter: returns once the calling thread owns the word.
// state is what the fast path found in it.
void wait_for_lock(LPCRITICAL_SECTION cs, uint32_t state) noexcept
{
    if (barge(cs, state))
        return;
    // Spin only while nobody else waits: with sleepers or woken threads the
    // lock is busy, and one more spinner would only slow its owner down.
    if ((state & ~LOCKED) == 0 && spin_for_lock(cs))
        return;

    uint32_t share = 0;
    for (;;) {
        if (sleep_until_woken(cs, share))
            return;
        share = WOKEN;
        if (take_turn(cs))
            return;
        // The owner has held on for ASK_ROUNDS turns: the lock is not busy
        // but held, and its next Leave wakes a sleeper. Sleep again.
    }
}

void become_owner(LPCRITICAL_SECTION cs, uint32_t self) noexcept
{
    owner(cs).store(self, std::memory_order_relaxed);
    cs->RecursionCount = 1;
}

[[gnu::noinline, gnu::cold]] void enter_contended(LPCRITICAL_SECTION cs, uint32_t self,
                                                  uint32_t state) noexcept
{
    wait_for_lock(cs, state);
    become_owner(cs, self);
}

// The slow path of the last Leave, after LOCKED is cleared: wake a sleeper,
// unless enough woken threads are on their way, or nobody sleeps any more.
// A woken thread finds the lock free, or owned by a thread whose Leave
// wakes again if need be.
[[gnu::noinline, gnu::cold]] void leave_contended(LPCRITICAL_SECTION cs, uint32_t state) noexcept
{
    const std::atomic_ref<uint32_t> word = lock_word(cs);
    state &= ~LOCKED;
    while (must_wake(state)) {
        if (word.compare_exchange_weak(state, state + WOKEN, std::memory_order_relaxed,
                                       std::memory_order_relaxed)) {
            wake_or_give_up(cs);
            return;
        }
    }
}

} // namespace

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount)
{
    // Polling can only see the owner finish when the owner runs at the same
    // time, which needs a second processor.
    const DWORD spin_count = may_run_on_one_processor() ? 0 : dwSpinCount & ~PREALLOCATE_EVENT;

    *cs = CRITICAL_SECTION{};
    cs->SpinCount = spin_count;
#if COMPAT_LOCK_DIAGNOSTICS
    cs->DebugState = STATE_CREATED;
#endif
    return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs)
{
#if COMPAT_LOCK_DIAGNOSTICS
    check_created(cs, "EnterCriticalSection");
#endif
    const uint32_t self = this_thread();
    if (owner(cs).load(std::memory_order_relaxed) == self) {
#if COMPAT_LOCK_DIAGNOSTICS
        check_can_reenter(cs);
#endif
        ++cs->RecursionCount;
        return;
    }

    // Free with sleepers is still free: a busy lock's owner re-enters here
    // with one load and one compare-and-swap, like an uncontended one.
    const std::atomic_ref<uint32_t> word = lock_word(cs);
    uint32_t state = word.load(std::memory_order_relaxed);
    if ((state & UNAVAILABLE) != 0 ||
        !word.compare_exchange_strong(state, state | LOCKED, std::memory_order_acquire,
                                      std::memory_order_relaxed)) [[unlikely]] {
        enter_contended(cs, self, state); // a tail call: the fast path saves no registers
        return;
    }
    become_owner(cs, self);
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs)
{
#if COMPAT_LOCK_DIAGNOSTICS
    check_owned_by_caller(cs, "LeaveCriticalSection");
#endif
    if (--cs->RecursionCount != 0)
        return;

    // Cleared before the release below, so no later owner's identity can be
    // overwritten by it.
    owner(cs).store(0, std::memory_order_relaxed);
    // One atomic subtraction clears LOCKED (the owner holds it, so it is
    // set), whatever else the word holds. If a woken thread has asked for
    // the lock, that is the hand-off: nobody else may take it.
    const uint32_t state = lock_word(cs).fetch_sub(LOCKED, std::memory_order_release);
    if (must_wake(state)) [[unlikely]]
        leave_contended(cs, state);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs)
{
#if COMPAT_LOCK_DIAGNOSTICS
    check_not_owned(cs, "DeleteCriticalSection");
#endif
    // Nothing is allocated for a lock, so there is nothing to free. Clearing
    // it leaves a deleted lock in one known state, whatever its users left.
    *cs = CRITICAL_SECTION{};
#if COMPAT_LOCK_DIAGNOSTICS
    cs->DebugState = STATE_DELETED;
#endif
}
