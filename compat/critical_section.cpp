// The critical-section lock: a recursive futex lock that spins before it
// sleeps. The contract is in windows.h; this file explains the how.
//
// The lock word moves between three states:
//
//   FREE       nobody owns the lock
//   LOCKED     owned, and no thread has gone to sleep on it since it was taken
//   CONTENDED  owned, and a thread may be asleep waiting for it
//
//   FREE      -> LOCKED     Enter, fast path: one compare-and-swap
//   LOCKED    -> CONTENDED  Enter, slow path: a waiter about to sleep says so
//   any       -> FREE       Leave: one swap; only if CONTENDED is left behind
//                           does the leaver ask the kernel to wake a sleeper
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
static_assert(std::atomic_ref<uintptr_t>::required_alignment <= alignof(uintptr_t));
static_assert(std::atomic_ref<uint16_t>::required_alignment <= alignof(uint16_t));

namespace {

constexpr uint32_t FREE = 0;
constexpr uint32_t LOCKED = 1;
constexpr uint32_t CONTENDED = 2;

// The high-order bit of a requested spin count asks for the wait event to be
// made at creation; it is never part of the count.
constexpr DWORD PREALLOCATE_EVENT = 0x80000000u;

// The most pauses a spinning thread makes between two reads of the word.
constexpr uint32_t MAX_SPIN_GAP = 128;

// The pauses a waiter may spin on a lock whose spinning has never paid.
constexpr uint32_t MIN_SPIN = 32;

std::atomic_ref<uint32_t> lock_word(LPCRITICAL_SECTION cs) noexcept
{
    return std::atomic_ref<uint32_t>(cs->LockWord);
}

// Non-owners read the owner field (to learn that they are not the owner)
// while the owner writes it, so every access is atomic; relaxed suffices
// because a thread only ever compares it with its own identity, and a thread
// always sees its own last write.
std::atomic_ref<uintptr_t> owner(LPCRITICAL_SECTION cs) noexcept
{
    return std::atomic_ref<uintptr_t>(cs->OwningThread);
}

// A thread's identity is the address of a thread-local byte: distinct for
// every live thread, nonzero, and one instruction to compute, where asking
// the kernel for the thread id would cost a system call on every Enter.
thread_local char this_thread_marker;

uintptr_t this_thread() noexcept
{
    return reinterpret_cast<uintptr_t>(&this_thread_marker);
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
    if (lock_word(cs).load(std::memory_order_relaxed) != FREE) [[unlikely]]
        compat::report_lock_misuse(operation, "the lock is owned by a thread");
}

#endif

// Records a new spin estimate. Waiters race to do so without a
// read-modify-write, since a lost update only costs a slightly worse guess.
void learn_spin(const std::atomic_ref<uint16_t> &estimate, uint32_t old_value,
                uint32_t new_value) noexcept
{
    if (new_value > 0xFFFF)
        new_value = 0xFFFF;
    if (new_value != old_value)
        estimate.store(static_cast<uint16_t>(new_value), std::memory_order_relaxed);
}

// The slow path of Enter: returns once the calling thread owns the word.
void wait_for_lock(LPCRITICAL_SECTION cs) noexcept
{
    const std::atomic_ref<uint32_t> word = lock_word(cs);

    // Spin first: a short critical section usually ends sooner than a trip
    // through the kernel would.
    //
    // How long: up to the lock's spin count, in pauses, but no longer than
    // spinning has lately needed to succeed on this lock (twice the running
    // estimate, plus a little so that a fresh lock tries at all). A lock that
    // is held for long then costs its waiters only a short spin each, and a
    // lock that changes hands quickly earns spins as long as it needs.
    //
    // How: between pauses the loop only reads the word, and less and less
    // often. Every read pulls the owner's cache line away from it, and the
    // owner pays for that on its next write; a short hold is still seen to
    // end within a few pauses, and a long one is not hammered.
    const std::atomic_ref<uint16_t> estimate(cs->SpinEstimate);
    const uint32_t learned = estimate.load(std::memory_order_relaxed);
    const uint32_t allowed = 2 * learned + MIN_SPIN;
    uint32_t budget = cs->SpinCount < allowed ? cs->SpinCount : allowed;
    uint32_t spent = 0;
    for (uint32_t gap = 1; budget != 0; gap = gap < MAX_SPIN_GAP ? 2 * gap : gap) {
        const uint32_t pauses = gap < budget ? gap : budget;
        for (uint32_t i = 0; i < pauses; ++i)
            cpu_relax();
        budget -= pauses;
        spent += pauses;

        uint32_t state = word.load(std::memory_order_relaxed);
        if (state == CONTENDED)
            break; // a thread already sleeps: this hold outlasts a spin
        if (state == FREE && word.compare_exchange_weak(state, LOCKED, std::memory_order_acquire,
                                                        std::memory_order_relaxed)) {
            // Move an eighth of the way towards what this spin took.
            learn_spin(estimate, learned, (7 * learned + spent + 7) / 8);
            return;
        }
    }
    learn_spin(estimate, learned, learned / 2); // spinning did not pay: do less of it

    // Then sleep. Swapping in CONTENDED both announces this thread to the
    // owner's Leave and, when the swap finds the word FREE, takes the lock.
    // A thread that takes the lock this way leaves CONTENDED behind although
    // it may have been the last sleeper: it cannot know, and one needless wake
    // call is cheaper than a sleeper that nobody wakes.
    while (word.exchange(CONTENDED, std::memory_order_acquire) != FREE)
        compat::futex_wait(&cs->LockWord, CONTENDED);
}

void become_owner(LPCRITICAL_SECTION cs, uintptr_t self) noexcept
{
    owner(cs).store(self, std::memory_order_relaxed);
    cs->RecursionCount = 1;
}

[[gnu::noinline, gnu::cold]] void enter_contended(LPCRITICAL_SECTION cs, uintptr_t self) noexcept
{
    wait_for_lock(cs);
    become_owner(cs, self);
}

} // namespace

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount)
{
    // Polling can only see the owner finish when the owner runs at the same
    // time, which needs a second processor.
    const DWORD spin_count = may_run_on_one_processor() ? 0 : dwSpinCount & ~PREALLOCATE_EVENT;

#if COMPAT_LOCK_DIAGNOSTICS
    *cs = CRITICAL_SECTION{FREE, 0, 0, spin_count, 0, STATE_CREATED};
#else
    *cs = CRITICAL_SECTION{FREE, 0, 0, spin_count, 0, 0};
#endif
    return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs)
{
#if COMPAT_LOCK_DIAGNOSTICS
    check_created(cs, "EnterCriticalSection");
#endif
    const uintptr_t self = this_thread();
    if (owner(cs).load(std::memory_order_relaxed) == self) {
        ++cs->RecursionCount;
        return;
    }

    uint32_t expected = FREE;
    if (!lock_word(cs).compare_exchange_strong(expected, LOCKED, std::memory_order_acquire,
                                               std::memory_order_relaxed)) [[unlikely]] {
        enter_contended(cs, self); // a tail call: the fast path saves no registers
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
    // One sleeper is enough to wake: it takes the lock as CONTENDED, so its
    // own leave wakes the next one and no sleeper is forgotten.
    if (lock_word(cs).exchange(FREE, std::memory_order_release) == CONTENDED) [[unlikely]]
        compat::futex_wake_one(&cs->LockWord);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs)
{
#if COMPAT_LOCK_DIAGNOSTICS
    check_not_owned(cs, "DeleteCriticalSection");
#endif
    // Nothing is allocated for a lock, so there is nothing to free. Clearing
    // it leaves a deleted lock in one known state, whatever its users left.
#if COMPAT_LOCK_DIAGNOSTICS
    *cs = CRITICAL_SECTION{FREE, 0, 0, 0, 0, STATE_DELETED};
#else
    *cs = CRITICAL_SECTION{};
#endif
}
