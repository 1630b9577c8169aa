// The critical-section lock: a recursive lock that spins, then sleeps, and
// keeps a busy lock on one processor at a time. The contract is in
// windows.h; this file explains the how.
//
// The lock word (LockWord), one bit per role and the sleepers counted above:
//
//   bit    name      set by                             cleared by
//   -----  --------  ---------------------------------  ---------------------------
//   0      LOCKED    Enter (CAS)                        Leave (subtracting it)
//   1      WAKER     a Leave that wakes a sleeper       the woken thread, when it
//                                                       owns the lock or sleeps again
//   2      STARVING  the woken thread: "mine next"      that thread, taking the lock
//                                                       or giving up
//   3..31  sleepers  a waiter about to sleep (+1)       that waiter, awake (-1)
//
// How a busy lock behaves:
//   - A thread that finds the lock owned spins only while nobody sleeps on
//     it. Once someone does, the lock is busy and newcomers sleep at once:
//     the owner then re-enters with the cache line to itself, instead of
//     losing it to every poll of a crowd of spinners.
//   - WAKER: a Leave wakes a sleeper only when no woken thread is on its way
//     back, so a lock that changes hands quickly pays a wake-up at most once
//     per trip of a woken thread, not on every Leave.
//   - STARVING: a woken thread does not race for the lock, which it would
//     mostly lose to an owner that re-enters at once, and which would send
//     it back to sleep for nothing. It asks for the lock instead: while
//     STARVING is set nobody else may take it, so the next Leave, which only
//     clears LOCKED as always, in effect hands the lock over.
//     The kernel wakes sleepers oldest first, so the lock passes through all
//     of them in turn: no waiter starves, and each wake-up moves the lock to
//     a thread that has waited instead of to one that just left it.
//
// Sleepers wait on a second word, WakeSequence, which every wake-up bumps.
// Waiting there rather than on LockWord keeps them asleep while LockWord
// changes many times a microsecond.
//
// Recursion and ownership live beside the word: only the owner writes them,
// so re-entry and the inner leaves of a recursive owner touch no shared state.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

#include <sched.h>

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
constexpr uint32_t WAKER = 1u << 1;
constexpr uint32_t STARVING = 1u << 2;
constexpr uint32_t SLEEPER = 1u << 3; // one sleeper in the count above the flags

// A lock in either state cannot be taken by a newcomer.
constexpr uint32_t UNAVAILABLE = LOCKED | STARVING;

constexpr bool has_sleepers(uint32_t word) noexcept
{
    return word >= SLEEPER;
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
// It stops early once a thread sleeps on the lock, since from then on the
// lock is busy and newcomers sleep.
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
        if (has_sleepers(state) || (state & STARVING) != 0)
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

// Puts this thread to sleep until a Leave wakes it, or takes the lock if it
// can. role is WAKER for a woken thread, which gives that part up by going
// back to sleep, and 0 otherwise. Returns true when it took the lock instead.
//
// The wake sequence is read before the count goes up: a Leave that sees the
// count then bumps the sequence after this read, so the futex wait either
// sleeps before the bump (and is woken) or sees the sequence changed and
// returns at once. No wake-up is lost in between.
bool sleep_unless_free(LPCRITICAL_SECTION cs, uint32_t role) noexcept
{
    const std::atomic_ref<uint32_t> word = lock_word(cs);
    const uint32_t sequence = wake_sequence(cs).load(std::memory_order_acquire);
    uint32_t state = word.load(std::memory_order_relaxed);
    for (;;) {
        const bool free = (state & UNAVAILABLE) == 0;
        const uint32_t next = (free ? state | LOCKED : state + SLEEPER) & ~role;
        if (word.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
            if (free)
                return true;
            break;
        }
    }
    compat::futex_wait(&cs->WakeSequence, sequence);
    // Awake, and no longer counted. WAKER stays set: this thread is the one
    // on its way back (or, woken early, takes that part for the one that is).
    word.fetch_sub(SLEEPER, std::memory_order_relaxed);
    return false;
}

// A woken thread asks for the lock: it sets STARVING if the lock is owned
// and nobody else has asked, or takes the lock if it is free (owns is then
// set). Returns false when another thread has asked already.
bool ask_for_lock(LPCRITICAL_SECTION cs, bool &owns) noexcept
{
    const std::atomic_ref<uint32_t> word = lock_word(cs);
    uint32_t state = word.load(std::memory_order_relaxed);
    owns = false;
    for (;;) {
        if ((state & UNAVAILABLE) == 0) {
            if (word.compare_exchange_weak(state, (state | LOCKED) & ~WAKER,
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
            const uint32_t next = take ? (state | LOCKED) & ~(STARVING | WAKER) : state & ~STARVING;
            if (word.compare_exchange_weak(state, next, std::memory_order_acquire,
                                           std::memory_order_relaxed))
                return take;
        }
        for (uint32_t i = 0; i < gap; ++i)
            cpu_relax();
        spent += gap;
    }
}

// The slow path of Enter: returns once the calling thread owns the word.
// state is what the fast path found in it.
void wait_for_lock(LPCRITICAL_SECTION cs, uint32_t state) noexcept
{
    if (barge(cs, state))
        return;
    // Spin only while nobody sleeps: past that the lock is busy, and one
    // more spinner would only slow its owner down.
    if (!has_sleepers(state) && spin_for_lock(cs))
        return;

    uint32_t role = 0;
    for (;;) {
        if (sleep_unless_free(cs, role))
            return;
        role = WAKER; // awake: the woken thread on its way back

        bool owns = false;
        if (ask_for_lock(cs, owns) && (owns || wait_for_handoff(cs)))
            return;
        // Another woken thread asked first, or the owner held on for longer
        // than a spin: sleep again.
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

void wake_one_sleeper(LPCRITICAL_SECTION cs) noexcept
{
    wake_sequence(cs).fetch_add(1, std::memory_order_release);
    compat::futex_wake_one(&cs->WakeSequence);
}

// Whether a Leave that found this in the word, and has cleared LOCKED, must
// also wake a sleeper: there is one, and no woken thread is on its way.
constexpr bool leave_must_wake(uint32_t state) noexcept
{
    return has_sleepers(state) && (state & WAKER) == 0;
}

// The slow path of the last Leave, after LOCKED is cleared: wake a sleeper,
// unless another Leave has done so meanwhile (WAKER), or nobody sleeps any
// more. A woken thread finds the lock free, or owned by a thread whose
// Leave wakes again if need be.
[[gnu::noinline, gnu::cold]] void leave_contended(LPCRITICAL_SECTION cs, uint32_t state) noexcept
{
    const std::atomic_ref<uint32_t> word = lock_word(cs);
    state &= ~LOCKED;
    while (leave_must_wake(state)) {
        if (word.compare_exchange_weak(state, state | WAKER, std::memory_order_relaxed,
                                       std::memory_order_relaxed)) {
            wake_one_sleeper(cs);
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
    if (leave_must_wake(state)) [[unlikely]]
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
