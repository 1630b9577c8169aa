// The critical-section lock: a recursive lock that spins, then sleeps. The
// contract is in windows.h; this file explains the how, and docs/design.md
// walks through the protocol with its reasons.
//
// The state (the low half of LockWord), four flags, two counts and the
// epoch:
//
//   bit    name      set by                              cleared by
//   -----  --------  ----------------------------------  ---------------------------
//   0      LOCKED    whoever takes the lock (CAS)        the last Leave
//   1      WAKING    a Leave that wakes a sleeper, or a  a thread back from a sleep:
//                    waiter that yields its place to     at once, but on a saturated
//                    one                                 lock only when it takes the
//                                                        lock or sleeps again
//   2      HANDOFF   a claimer: a woken thread that      the thread that takes the
//                    finds the lock owned, or a spinner  lock; a claimer giving up;
//                    while nobody sleeps ("the next one  anyone, once the claim is
//                    is mine")                           older than CLAIM_STALE_US
//   3      STREAK    a Leave of an owner that leaves     its Leave once its turn
//                    and re-enters at once, while two    (TURN_TICKS) is over, or
//                    or more sleep                       when it stops re-entering
//   4..5   spinners  a thread that starts to spin (+1,   that thread, when it takes
//                    at most MAX_SPINNERS)               the lock or sleeps (-1)
//   6..9   epoch     the first slow path in a process    never: every later change
//                    whose epoch the word does not       keeps it
//                    carry (adopted(): a forked child)
//   10..31 sleepers  a waiter about to sleep (+1)        that waiter, back (-1)
//
//   Enter, fast path:  free and unclaimed (LOCKED, HANDOFF clear) -> +LOCKED, one CAS.
//   Leave, fast path:  state exactly LOCKED (and the epoch) -> the epoch, one CAS.
//   Leave beside spinners only: LOCKED, this process's epoch and spinners
//                      -> LOCKED cleared, one CAS; nothing to decide
//                      (leave_beside_spinners()).
//   Leave, slow path:  one CAS clears LOCKED, sets or clears STREAK, and,
//                      when somebody sleeps while no woken thread is on its
//                      way, no claim stands and nobody spins, sets WAKING
//                      and moves the sequence on; it also revokes a stale
//                      claim, and wakes past spinners that may not be
//                      running (wake_past_spinners()); then, if it woke,
//                      one futex wake on the sequence.
//                      Nothing else of the lock is read or written after
//                      that CAS.
//
// How the lock behaves:
//   - Barging: a thread that finds the lock free takes it, whoever sleeps.
//     A lock with free gaps between its sections is used by whoever is
//     running, and a busy owner re-enters with its cache line to itself.
//   - Spinning: a thread that finds the lock owned polls it for a budget
//     learned from how long spinning has lately taken to succeed on this
//     lock (never more than the spin count), then sleeps. At most
//     MAX_SPINNERS spin at a time: each poll pulls the owner's cache line
//     away. A spinner that still finds the lock owned after a moment claims
//     it (below), so that a thread waiting for another to hand it work does
//     not wait for a poll to fall between two of the owner's sections; but
//     only while nobody sleeps on the lock, so that no running thread goes
//     ahead of the sleepers.
//   - One wake-up at a time (WAKING): a Leave wakes one sleeper, and no
//     further one until that thread is back (on a saturated lock: until it
//     has taken the lock or gone to sleep again); and none while a
//     spinner, which is running, will take the lock (but see
//     wake_past_spinners()). A woken thread that finds another's claim
//     standing waits it out and claims after it.
//   - Turns between running and sleeping waiters: a thread that has waited
//     over and over for about a millisecond beside sleepers sleeps on its
//     next wait, and wakes one of them in its place (spun_its_share()).
//   - Saturation (STREAK): an owner whose Leaves come at once after one
//     another (it does nothing between its sections) says so in its Leave.
//     Waiters then leave it alone: nobody spins, and the woken thread naps
//     until the owner's turn is over. A lock held all the time is then
//     about as cheap as one that a single thread has to itself; the
//     alternative, a waiter taking the lock in the moment between two
//     sections, only moves it and its cache line to another processor.
//   - Hand-off (HANDOFF): once the turn is over (or on a lock that is not
//     saturated), the woken thread that finds the lock owned claims it and
//     spins; the owner's next Leave releases it to that thread, which nobody
//     else may take meanwhile. That is what keeps a saturated lock fair: its
//     owner would otherwise win every race. The claim lasts at most about a
//     spin: the claimer gives up when the owner holds on for longer, never
//     yields or sleeps with it, and a claim older than CLAIM_STALE_US (its
//     claimer lost its processor) may be revoked by anybody.
//
// The word's high half is the wake sequence: the time, in microseconds, of
// the latest wake-up or claim, which every one of them changes in the same
// CAS that changes the state. Sleepers wait on it (a futex on those four
// bytes) rather than on the state, which keeps them asleep while the state
// changes many times a microsecond; since both halves change together, a
// sleeper's count and the sequence it sleeps on are one fact, and no
// wake-up decided after the count can miss it. The time also tells how old
// a claim or a wake-up is.
//
// Recursion and ownership live beside the word: only the owner writes them,
// so re-entry and the inner leaves of a recursive owner touch no shared state.

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <pthread.h>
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
static_assert(std::atomic_ref<uint64_t>::required_alignment <= alignof(CRITICAL_SECTION) &&
              offsetof(CRITICAL_SECTION, LockWord) % 8 == 0);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint16_t>::required_alignment <= alignof(uint16_t));

namespace {

constexpr uint32_t LOCKED = 1u << 0;
constexpr uint32_t WAKING = 1u << 1;
constexpr uint32_t HANDOFF = 1u << 2;
constexpr uint32_t STREAK = 1u << 3;
constexpr uint32_t SPINNING = 1u << 4; // one spinner, in a 2-bit count
constexpr uint32_t SPINNERS = 3u * SPINNING;
// Which process of a line of forks last changed the counts (process_epoch),
// modulo 16, in a 4-bit field.
constexpr uint32_t EPOCH_ONE = 1u << 6;
constexpr uint32_t EPOCH = 15u * EPOCH_ONE;
// One sleeper in the count above the epoch: 22 bits, more than the threads
// that Linux lets a process have (at most 2^22 tasks in all).
constexpr uint32_t SLEEPER = 1u << 10;
// The most threads that spin at once (what the count holds).
constexpr uint32_t MAX_SPINNERS = 3;

// Either keeps a newcomer from taking the lock.
constexpr uint32_t UNAVAILABLE = LOCKED | HANDOFF;

constexpr bool has_sleepers(uint32_t word) noexcept
{
    return word >= SLEEPER;
}

constexpr uint32_t sleepers(uint32_t word) noexcept
{
    return word / SLEEPER;
}

// Whether a Leave that releases the lock in this state must wake a sleeper:
// somebody sleeps, nobody is on the way back, nobody has claimed the lock
// (a claimer is running, and will own it next), and nobody spins for it. A
// spinner is running too: it takes the lock within moments, or counts itself
// asleep on an owned lock, whose Leave then wakes. Waking a sleeper beside
// it would only add a thread to the crowd polling the lock, which sends one
// of them back to sleep: on a busy lock with free gaps, that turns every
// section into a wake-up and a sleep.
constexpr bool must_wake(uint32_t word) noexcept
{
    return has_sleepers(word) && (word & (WAKING | HANDOFF | SPINNERS)) == 0;
}

// Whether a waiter that has had its share of running, and counts itself
// asleep into this state (its own count included), wakes a sleeper in its
// place: another sleeps, and nobody is on the way back already.
constexpr bool must_yield_to(uint32_t word) noexcept
{
    return sleepers(word) >= 2 && (word & WAKING) == 0;
}

// The high-order bit of a requested spin count asks for the wait event to be
// made at creation; it is never part of the count.
constexpr DWORD PREALLOCATE_EVENT = 0x80000000u;

// --- Spin policy -------------------------------------------------------------

// Spins are counted in pauses, and a pause lasts as long as the processor
// makes it: the times below are for 13-29 ns (29 ns on the AMD EPYC that
// the benchmarks last ran on).

// The most pauses a spinning thread makes between two reads of the word.
constexpr uint32_t MAX_SPIN_GAP = 64;
// ... and while it has claimed the lock: it is released to this thread, and
// stays idle until this thread sees it.
constexpr uint32_t CLAIM_SPIN_GAP = 4;
// How long a spinner polls before it claims the lock, in pauses. It claims
// at its first poll at or past this many, which the doubling gaps between
// polls put at the 63rd pause (0.8-1.8 us, by the processor): long enough
// that an owner that re-enters at once keeps the lock for a good few
// sections before the hand-off, short enough that two threads that hand
// work to each other through the lock (each polling it) take turns within
// a microsecond or two.
constexpr uint32_t SPIN_CLAIM_AFTER = 32;
// The pauses a waiter may spin on a lock whose spinning has never paid.
constexpr uint32_t MIN_SPIN = 32;
// The most pauses any spin makes, whatever the spin count: what the 16-bit
// estimate can ask for (2-4 ms).
constexpr uint32_t MAX_SPIN = 2 * 0xFFFF + MIN_SPIN;
// How long a thread that finds a saturated lock free waits to see whether
// it stays free, in pauses (1-2 us): an owner that re-enters at once has it
// again long before.
constexpr uint32_t IDLE_PAUSES = 64;
// A thread spins the full count, whatever the estimate says, on its
// PROBE_FIRST-th wait and then at intervals that double while probing fails,
// up to PROBE_MAX: a lock whose holds got shorter learns it again, and one
// held for long costs a full spin only rarely.
constexpr uint32_t PROBE_FIRST = 2;
constexpr uint32_t PROBE_MAX = 64;

// --- Claims and wake-ups -----------------------------------------------------

// How old a claim may grow before anybody may revoke it, in microseconds: a
// claimer renews its claim every CLAIM_RENEW_TICKS while it spins, and
// gives it up when its spin is over, so an older claim belongs to a thread
// that has lost its processor (a low-priority one, on a busy machine), and
// must not keep a free lock from everyone else.
constexpr uint32_t CLAIM_STALE_US = 50;
// How often a claimer that spins for the Leave renews its claim, in ticks
// (about 13 us at 2.5 GHz; 8-33 us for counters of 1-4 GHz, under
// CLAIM_STALE_US): it moves the sequence on, which says that the claimer is
// still running, so that nobody revokes its claim while it waits out a long
// hold. Not more often: every move of the sequence also sends back a thread
// that is on its way into a sleep at that moment, as if it had been woken.
constexpr uint64_t CLAIM_RENEW_TICKS = uint64_t{1} << 15;
// How long a sleeper that went to sleep while a wake-up was on its way sleeps
// before it looks again, in microseconds. The thread that was woken is
// normally back within a fraction of this; one that is not is taken to be
// stuck (it has a low priority on a busy machine), and the sleeper takes its
// place.
constexpr uint32_t WAKE_STALE_US = 2000;
// How long a sleeper with no wake-up on its way sleeps before it looks
// whether the lock has been left free under it, in microseconds. A Leave
// wakes nobody while a spinner is counted, a claim stands or a woken thread
// is on its way: they are to take the lock. One that has lost its processor
// (stopped, in a signal handler, at a low priority on a busy machine) just
// as the other threads stop using the lock would leave the sleepers asleep
// beside a free lock until it runs again. A look costs a waiter about as
// much processor time as a whole sleep (a cold wake-up: 20-30 us here), so
// it comes late:
//   - beside a spinner or a claim, after 10 ms, long against a busy lock's
//     sleeps, so that a look seldom costs a thread its place in the
//     kernel's queue;
//   - beside nobody (the owner's Leave is then bound to wake this thread),
//     after 250 ms: only a spinner, claimer or woken thread that comes
//     later can leave it there, and a waiter on a lock held for 200 ms makes
//     no look.
// Each look that finds the lock owned doubles the next one's wait, up to
// WATCH_DOUBLINGS times (80 ms and 2 s), so that a long hold costs its
// waiters a few looks; one that finds the lock moving on (wake-ups, claims)
// is the last of its wait (see sleep_on_sequence()).
constexpr uint32_t SPINNERS_WATCH_US = 10000;
constexpr uint32_t QUIET_WATCH_US = 250000;
constexpr uint32_t WATCH_DOUBLINGS = 3;
// How long an owner keeps a saturated lock, in ticks of the time-stamp
// counter (about 200 us at 2.6 GHz), before its Leave stops saying so: long
// against the few microseconds that a hand-off costs (a wake-up's system
// call, a cold cache), short enough that 30 threads have all had their
// turns within about 10 ms.
constexpr uint64_t TURN_TICKS = uint64_t{1} << 19;
// How long a thread may go on spinning for locks that others sleep on, in
// ticks (about a millisecond), before it sleeps in its turn: long against a
// sleep's cost (a wake-up, a cold cache), short enough that 30 threads
// take turns among the running ones many times a second.
constexpr uint64_t SPIN_SHARE_TICKS = uint64_t{1} << 21;
// A wait that begins this long (about 25 us) after the end of the one
// before starts a new run of waiting: a thread that works that long between
// its waits takes the lock from nobody.
constexpr uint64_t STEADY_WAIT_TICKS = uint64_t{1} << 16;
// How many sleepers make turns worth keeping.
constexpr uint32_t STREAK_SLEEPERS = 2;
// Two Leaves of one lock by one thread this close together (about 400 ns)
// mean that the thread re-enters at once: it does nothing between its
// sections that a hand-off to another thread would be worth.
constexpr uint64_t AT_ONCE_TICKS = 1024;
// How long a woken thread naps at a time while it waits for its turn on a
// saturated lock, in microseconds: it looks again this often, so that a
// lock that falls idle meanwhile is not left free for longer.
constexpr uint32_t NAP_US = 50;
// The most naps a woken thread takes in a row: two turns' worth.
constexpr uint32_t MAX_NAPS = 8;
// How long sleepers trust the spinners to take the lock, in microseconds:
// a Leave that finds spinners does not wake a sleeper, unless the latest
// wake-up or claim is this old (see wake_past_spinners()). A spinner
// counted may have lost its processor (a busy machine). Short against what
// a lock left free would cost the sleepers, long against a wake-up's cost,
// which the spinners spare.
constexpr uint32_t SPINNERS_TRUSTED_US = 100;
// How often one thread's Leaves wake a sleeper past running spinners, in
// ticks (about 200 us): a sleeper beside threads that keep spinning and
// winning then waits a few of these, not for as long as they keep at it.
constexpr uint64_t WAKE_PAST_SPINNERS_TICKS = uint64_t{1} << 19;
// ... except after a short hold: a Leave that comes within SHORT_HOLD_TICKS
// (about 0.8 us) of the end of the wait that took the lock asks its timer
// on one in WAKE_PAST_SPINNERS_ASKS of such Leaves only.
constexpr uint64_t SHORT_HOLD_TICKS = uint64_t{1} << 11;
constexpr uint32_t WAKE_PAST_SPINNERS_ASKS = 16;

// The lock's word: its state in the low half, the wake sequence in the high
// half. Every change of either is one read-modify-write of the whole, so a
// thread that reads the word sees a state and a sequence that belong
// together, and a compare-and-swap that succeeds knows that neither moved.
using Word = uint64_t;

constexpr uint32_t state_of(Word word) noexcept
{
    return static_cast<uint32_t>(word);
}

constexpr uint32_t sequence_of(Word word) noexcept
{
    return static_cast<uint32_t>(word >> 32);
}

constexpr Word with_state(Word word, uint32_t state) noexcept
{
    return (word & ~Word{0xFFFFFFFFu}) | state;
}

constexpr Word with_sequence(Word word, uint32_t sequence) noexcept
{
    return (Word{sequence} << 32) | state_of(word);
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the sequence is the word's high half");

std::atomic_ref<Word> lock_word(LPCRITICAL_SECTION cs) noexcept
{
    return std::atomic_ref<Word>(cs->LockWord);
}

// Where sleepers wait: the word's high half, the sequence. The kernel reads
// those four bytes when it decides whether a waiter sleeps; the lock itself
// only ever accesses the whole word.
uint32_t *sequence_address(LPCRITICAL_SECTION cs) noexcept
{
    return reinterpret_cast<uint32_t *>(&cs->LockWord) + 1;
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

// Pauses `pauses` times (none for 0): the counted spins' one loop.
//
// It lives apart, at the start of a 64-byte line, so that no change
// elsewhere moves it. On the machine the lock is measured on (an AMD EPYC
// under a hypervisor), a pause loop whose backward branch ends in the last
// 16 bytes of a 64-byte line costs a lock-bound loop (15 threads, a counter
// inside, 0.5 us outside) 15-18% of its pairs, against the same loop
// anywhere else in the line: the spins' loops moved with every edit of the
// slow path, and so did the cells with short work outside, by up to a
// tenth. A call per spin gap costs a few cycles against the pauses' tens.
// Not unrolled: an unrolled copy puts its branch wherever its length says.
[[gnu::noinline, gnu::aligned(64)]] void pause_for(uint32_t pauses) noexcept
{
#pragma GCC unroll 1
    for (uint32_t i = 0; i < pauses; ++i)
        cpu_relax();
}

bool may_run_on_one_processor() noexcept
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false; // more processors than the set can describe
    return CPU_COUNT(&allowed) == 1;
}

// Which process of a line of forks this is, as the state's epoch field
// holds it: 0 in a process that was started (a zero-filled lock carries
// it), one more, modulo 16, in each child of a fork. A word that carries
// another epoch was last changed by the slow path of another process: the
// parent, before the fork. Its counts and flags speak of the parent's
// threads, which the child does not have: a sleeper counted there never
// comes back to take itself out, a woken thread never clears WAKING, a
// spinner never takes the lock or gives up its claim.
std::atomic<uint32_t> process_epoch{0};
// Set once the epoch has come round to 0 again: sixteen or more forks lie
// between this process and one that was started, so a word that carries
// this process's epoch may have been last changed by an ancestor (see
// adopted()).
std::atomic<bool> epoch_wrapped{false};

// Runs in the child, while it has only the forking thread: no other thread
// can look at the epoch before it is set, and those started later see it.
void note_fork_in_child() noexcept
{
    const uint32_t epoch = (process_epoch.load(std::memory_order_relaxed) + EPOCH_ONE) & EPOCH;
    process_epoch.store(epoch, std::memory_order_relaxed);
    if (epoch == 0)
        epoch_wrapped.store(true, std::memory_order_relaxed);
}

// The fork handler is registered as the program is loaded, before any of
// its threads can use a lock, so that every fork is counted; and not on a
// lock's first use: a function's static would guard that registration with
// a lock of the C++ runtime, and a fork that caught another thread holding
// it (pthread_atfork waits for a fork in progress) would leave it held for
// good in the child, whose first user then waits for it forever.
[[maybe_unused]] const bool fork_watched =
    pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;

// The word as this process may trust it: one that carries another process's
// epoch is adopted, in one CAS that keeps LOCKED (the forking thread may own
// the lock, and its copy in the child does too) and forgets every count and
// flag of the other process's threads. Counts change only on the slow
// paths, each of which adopts the word first, so the counts forgotten are
// all the parent's; every change after that keeps the epoch. Called first
// on both slow paths; the fast paths keep whatever epoch the word carries.
//
// Sixteen nested forks, none of whose processes took the lock's slow path,
// bring a word back to an epoch that it carries: there the child trusts the
// ancestor's counts. A claim of the ancestor's goes stale and is revoked,
// as any claim whose claimer lost its processor; but a spinner that is not
// there would keep every Leave from waking the sleepers for good (one that
// has only lost its processor runs again some time, and takes the lock or
// sleeps), and a sleeper that is not there would keep the count up, so that
// Leaves wake it and set WAKING, and the real sleepers then wait out
// WAKE_STALE_US each time. So a process that deep (epoch_wrapped) trusts
// none of the counts, as every forked child did before the epoch: its
// Leaves wake past the spinners counted, wake whenever sleepers are
// counted, and never set WAKING (they clear what is there). The flag is the
// process's, so its other locks, whose counts are right, are treated so
// too: more wake-ups than a lock needs, but none that anybody waits for. A
// lock with ghosts counted makes a futex call on every Leave.
Word adopted(LPCRITICAL_SECTION cs, Word word) noexcept
{
    const uint32_t epoch = process_epoch.load(std::memory_order_relaxed);
    const std::atomic_ref<Word> lock = lock_word(cs);
    while ((state_of(word) & EPOCH) != epoch) {
        const Word fresh = with_state(word, (state_of(word) & LOCKED) | epoch);
        if (lock.compare_exchange_weak(word, fresh, std::memory_order_relaxed,
                                       std::memory_order_relaxed))
            return fresh;
    }
    return word;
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
    if ((state_of(lock_word(cs).load(std::memory_order_relaxed)) & LOCKED) != 0) [[unlikely]]
        compat::report_lock_misuse(operation, "the lock is owned by a thread");
}

void check_can_reenter(LPCRITICAL_SECTION cs) noexcept
{
    if (cs->RecursionCount == UINT32_MAX) [[unlikely]]
        compat::report_lock_misuse("EnterCriticalSection",
                                   "the owner entered 4294967295 times without leaving");
}

#endif

// --- Time and the wake sequence ----------------------------------------------

// How far the sequence may run ahead of the clock and still count as "at
// the clock", in microseconds: far more than any burst of changes.
constexpr uint32_t SEQUENCE_AHEAD_US = 1000000;

// The monotonic clock in microseconds, wrapping every 71 minutes: times are
// compared as differences, which wrap with it.
uint32_t now_us() noexcept
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000000u +
                                 static_cast<uint64_t>(t.tv_nsec) / 1000u);
}

bool older_than(uint32_t then, uint32_t now, uint32_t limit_us) noexcept
{
    return static_cast<int32_t>(now - then) >= static_cast<int32_t>(limit_us);
}

// The sequence that follows `old`: the time, or one past the old value if
// that is at or a little ahead of the clock (several changes within one
// microsecond). Every change gives a value that no sleeper can hold (short
// of one stalled for an hour between reading it and sleeping), and the
// value stays the time of the change, give or take those microseconds. A
// sequence far from the clock (a fresh lock holds 0, and one left alone for
// over half an hour looks as if it were ahead) takes the time at once: the
// ages measured from it must be right.
uint32_t next_sequence(uint32_t old) noexcept
{
    const uint32_t now = now_us();
    return old - now < SEQUENCE_AHEAD_US ? old + 1 : now;
}

// Whether the claim in this word may be revoked: older than CLAIM_STALE_US
// (the claimer moved the sequence on in the CAS that made the claim).
bool claim_is_stale(Word word) noexcept
{
    return older_than(sequence_of(word), now_us(), CLAIM_STALE_US);
}

// --- Spinning ----------------------------------------------------------------

// A cheap clock for telling "at once" from "a while later": the time-stamp
// counter where there is one, ticking at a few GHz.
inline uint64_t ticks() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#elif defined(__aarch64__)
    uint64_t value = 0;
    asm volatile("mrs %0, cntvct_el0" : "=r"(value));
    return value << 6; // tens of MHz: scaled to be a few GHz
#else
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
#endif
}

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

uint32_t spin_limit(LPCRITICAL_SECTION cs) noexcept
{
    return cs->SpinCount < MAX_SPIN ? cs->SpinCount : MAX_SPIN;
}

uint32_t spin_budget(LPCRITICAL_SECTION cs, uint32_t learned, bool probe) noexcept
{
    const uint32_t allowed = probe ? MAX_SPIN : 2 * learned + MIN_SPIN;
    const uint32_t limit = spin_limit(cs);
    return limit < allowed ? limit : allowed;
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

// What a waiting thread carries between its attempts.
struct Waiter {
    // Counted among the spinners.
    bool spinning = false;
    // Back from a sleep: it may be the thread that a wake-up counted on, so
    // it clears WAKING when it takes the lock or sleeps again, which lets
    // the next Leave wake somebody.
    bool returned = false;
    // Came back from its last sleep on its own (its limit ran out), not
    // woken.
    bool timed_out = false;
    // Still looks at the lock now and then while it sleeps (watch_us()),
    // and how many looks it has made in this wait.
    bool watching = true;
    uint32_t looks = 0;
    // Has had its share of the running waiters' time (spun_its_share()):
    // its sleep wakes a sleeper to run in its place.
    bool yielding = false;
};

// When this thread last came back from a sleep on a lock, or began to wait
// over and over (each wait beginning within STEADY_WAIT_TICKS of the end of
// the one before): the start of its time among the running waiters. And
// when its latest wait ended.
thread_local uint64_t active_since = 0;
thread_local uint64_t last_wait_end = 0;

// What a waiter takes out of the state when it takes the lock or sleeps:
// WAKING, if it owes that, and its place among the spinners.
uint32_t settle(const Waiter &self, uint32_t next) noexcept
{
    return (next & ~(self.returned ? WAKING : 0)) - (self.spinning ? SPINNING : 0);
}

// Takes the lock if it is free and unclaimed, or claimed by a claim old
// enough to revoke. Returns true once the calling thread owns the word.
bool try_take(LPCRITICAL_SECTION cs, Word word, const Waiter &self) noexcept
{
    const std::atomic_ref<Word> lock = lock_word(cs);
    while ((state_of(word) & LOCKED) == 0) {
        if ((state_of(word) & HANDOFF) != 0 && !claim_is_stale(word))
            return false;
        const uint32_t next = settle(self, (state_of(word) | LOCKED) & ~HANDOFF);
        if (lock.compare_exchange_weak(word, with_state(word, next), std::memory_order_acquire,
                                       std::memory_order_acquire))
            return true;
    }
    return false;
}

// Reads the word for a thread that has not been spinning. A saturated lock
// (STREAK) that looks free is mostly in the moment between two of its
// owner's sections, which taking would only cut short, moving the lock to
// another processor: the word is read again a little later, and a lock that
// is still free then has fallen idle.
Word settled_word(LPCRITICAL_SECTION cs) noexcept
{
    const std::atomic_ref<Word> lock = lock_word(cs);
    const Word word = lock.load(std::memory_order_acquire);
    if ((state_of(word) & (STREAK | LOCKED)) != STREAK)
        return word;
    pause_for(IDLE_PAUSES);
    return lock.load(std::memory_order_acquire);
}

bool claim_and_wait(LPCRITICAL_SECTION cs, const Waiter &self, uint32_t most,
                    uint32_t &spent) noexcept;

// Spins for the lock, as a thread that has found it owned, and updates what
// the lock has learned about spinning. Returns true once the thread owns the
// word. Between pauses the loop only reads the word, and less and less
// often: every read pulls the owner's cache line away from it, and the
// owner pays for that on its next write.
//
// It does not spin on a saturated lock (STREAK: its owner re-enters at
// once), where a spinner could only take the lock in the moment between
// two of the owner's sections, and move it and its cache line to another
// processor for nothing. It spins only if fewer than MAX_SPINNERS do.
// Called once in a wait, before any sleep (a woken thread claims instead:
// take_turn()).
//
// A spinner claims the lock only while nobody sleeps on it. A claim beside
// sleepers would put a running thread ahead of them every time: the thread
// woken for them would find the claim standing and wait it out, and a busy
// lock would pass from spinner to spinner while they sleep on (10 us
// sections with 10 us between them, 15 to 30 threads: their longest waits
// 18-47 ms with such claims, 1.1-2.4 ms without). Without sleepers the
// claim keeps a waiter from waiting out its whole spin beside an owner
// that re-enters at once (and then a sleep and a wake-up): one waiter
// beside an owner holding 100 ns, spin count 1024, waited 33 us at the
// 99th percentile with no claims at all, 4 us with them.
bool spin_for_lock(LPCRITICAL_SECTION cs, Waiter &self) noexcept
{
    const std::atomic_ref<Word> lock = lock_word(cs);
    // A few spinners at a time: a crowd of them would slow the owner down
    // more than their quick take of a free lock gains. The others sleep.
    Word found = lock.load(std::memory_order_relaxed);
    do {
        const uint32_t state = state_of(found);
        if ((state & STREAK) != 0 || (state & SPINNERS) / SPINNING >= MAX_SPINNERS)
            return false;
    } while (!lock.compare_exchange_weak(found, with_state(found, state_of(found) + SPINNING),
                                         std::memory_order_relaxed, std::memory_order_relaxed));
    self.spinning = true;
    const std::atomic_ref<uint16_t> estimate(cs->SpinEstimate);
    const uint32_t learned = estimate.load(std::memory_order_relaxed);
    const bool probe = probe_due();
    uint32_t budget = spin_budget(cs, learned, probe);
    uint32_t spent = 0;
    bool got = false;
    for (uint32_t gap = 1; budget != 0; gap = gap < MAX_SPIN_GAP ? 2 * gap : gap) {
        const uint32_t pauses = gap < budget ? gap : budget;
        pause_for(pauses);
        budget -= pauses;
        spent += pauses;
        const Word word = lock.load(std::memory_order_acquire);
        if ((state_of(word) & STREAK) != 0)
            break;
        if (try_take(cs, word, self)) {
            got = true;
            break;
        }
        // Still owned after a moment's spin, and nobody asleep: claim it,
        // so that the owner's next Leave hands it over. An owner that
        // re-enters at once would otherwise keep it until a poll happens to
        // fall between two of its sections. Its pauses count towards what
        // the spin took, so that the lock learns how long its holds are.
        if (spent >= SPIN_CLAIM_AFTER && (state_of(word) & (LOCKED | HANDOFF)) == LOCKED &&
            !has_sleepers(state_of(word))) {
            uint32_t claimed = 0;
            got = claim_and_wait(cs, self, budget, claimed);
            spent += claimed;
            budget -= claimed < budget ? claimed : budget;
            if (got)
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

// Takes a free lock for the thread that claimed it, whatever became of its
// claim: if it was revoked and another thread claimed the lock since, that
// one finds it owned and carries on as a waiter.
bool take_claimed(LPCRITICAL_SECTION cs, Word word, const Waiter &self) noexcept
{
    const std::atomic_ref<Word> lock = lock_word(cs);
    while ((state_of(word) & LOCKED) == 0) {
        const uint32_t next = settle(self, (state_of(word) | LOCKED) & ~HANDOFF);
        if (lock.compare_exchange_weak(word, with_state(word, next), std::memory_order_acquire,
                                       std::memory_order_acquire))
            return true;
    }
    return false;
}

// Moves the sequence of a claimed, owned lock on: its claimer is running.
// A claim that was revoked meanwhile (this thread was off its processor for
// that long) is left alone; one that another thread has made since is
// renewed with it, which only delays its revocation, since this thread
// takes the lock when it falls free whichever claim stands. A CAS that
// fails leaves it for the next time.
void renew_claim(LPCRITICAL_SECTION cs, Word word) noexcept
{
    if ((state_of(word) & (LOCKED | HANDOFF)) != (LOCKED | HANDOFF))
        return;
    const Word renewed = with_sequence(word, next_sequence(sequence_of(word)));
    lock_word(cs).compare_exchange_strong(word, renewed, std::memory_order_relaxed,
                                          std::memory_order_relaxed);
}

// A woken thread that finds the lock owned, and the owner's turn over, or a
// spinner that still finds it owned after a moment while nobody sleeps,
// claims it: sets HANDOFF, so that nobody else may take it, and spins until
// the owner's Leave releases it. Gives the claim up after the spin count or
// `most` pauses, whichever is less (a spinner's claim lasts no longer than
// what is left of its spin): the owner is holding on for longer than the
// lock's spin count asks a waiter to wait, and the thread is better asleep.
// Returns true once the thread owns the word; false when it did not claim
// (somebody else has) or gave up. Says in `spent` how many pauses it spun.
bool claim_and_wait(LPCRITICAL_SECTION cs, const Waiter &self, uint32_t most,
                    uint32_t &spent) noexcept
{
    const std::atomic_ref<Word> lock = lock_word(cs);
    const uint32_t limit = spin_limit(cs) < most ? spin_limit(cs) : most;
    if (limit == 0)
        return false; // one processor: the owner cannot run while this spins

    // The claim moves the sequence on to its time in the same CAS, so that
    // whoever sees HANDOFF also sees how old it is.
    Word word = lock.load(std::memory_order_relaxed);
    for (;;) {
        if ((state_of(word) & LOCKED) == 0)
            return try_take(cs, word, self);
        if ((state_of(word) & HANDOFF) != 0)
            return false;
        const Word claimed = with_sequence(with_state(word, state_of(word) | HANDOFF),
                                           next_sequence(sequence_of(word)));
        if (lock.compare_exchange_weak(word, claimed, std::memory_order_relaxed,
                                       std::memory_order_relaxed))
            break;
    }

    // Short gaps: the lock stays idle from the Leave until this thread sees
    // it. No yielding: the claim must not outlive this thread's turn on its
    // processor.
    spent = 0;
    uint64_t renewed = ticks();
    for (uint32_t gap = 1;; gap = gap < CLAIM_SPIN_GAP ? 2 * gap : gap) {
        word = lock.load(std::memory_order_acquire);
        if ((state_of(word) & LOCKED) == 0)
            return take_claimed(cs, word, self);
        if (spent >= limit)
            break;
        if (const uint64_t now = ticks(); now - renewed >= CLAIM_RENEW_TICKS) {
            renew_claim(cs, word);
            renewed = now;
        }
        pause_for(gap);
        spent += gap;
    }
    // Give up the claim (if it is still there: it may have been revoked).
    // The Leave may come meanwhile: a free lock is then this thread's.
    while ((state_of(word) & HANDOFF) != 0) {
        if ((state_of(word) & LOCKED) == 0)
            return take_claimed(cs, word, self);
        if (lock.compare_exchange_weak(word, with_state(word, state_of(word) & ~HANDOFF),
                                       std::memory_order_acquire, std::memory_order_acquire))
            break;
    }
    return false;
}

// How long a sleeper that finds `state` (no wake-up on its way) trusts the
// others to wake it: 0, no limit, once it has seen the lock move on.
uint32_t watch_us(uint32_t state, const Waiter &self) noexcept
{
    if (!self.watching)
        return 0;
    const uint32_t first = (state & (SPINNERS | HANDOFF)) != 0 ? SPINNERS_WATCH_US : QUIET_WATCH_US;
    return first << (self.looks < WATCH_DOUBLINGS ? self.looks : WATCH_DOUBLINGS);
}

// Sleeps on the sequence, which held `sequence` in the word that counted
// this thread (with `state`), until something moves it on, which is what
// every wake-up and claim does. A return without a change (a timeout, a
// signal, a spurious wake-up) sends the thread back to sleep, except:
//   - when the lock is free: nobody sleeps on a free lock;
//   - when a wake-up has been on its way for longer than WAKE_STALE_US: its
//     thread is taken to be lost (or starved of processor time), and this
//     one comes back in its place.
// A sleep with no wake-up on its way has a limit too (watch_us()): the
// Leave that should wake this thread may have left the lock to a thread
// that does not run. But a look takes the thread out of the kernel's queue,
// and it sleeps again at the back: once a look finds that the sequence has
// moved on (wake-ups and claims: the lock's Leaves wake its sleepers, and
// this thread is on its way to the front), it makes no more looks in this
// wait. Looking on would send it to the back of a long queue again and
// again (120 threads, 1 ms holds: waits of up to 3.5 s against 1.2 s).
// Returns true when the sequence moved on under the wait, false when the
// thread came back on its own.
bool sleep_on_sequence(LPCRITICAL_SECTION cs, uint32_t sequence, uint32_t state,
                       Waiter &self) noexcept
{
    const std::atomic_ref<Word> lock = lock_word(cs);
    uint32_t limit_us = (state & WAKING) != 0 ? WAKE_STALE_US : watch_us(state, self);
    for (;;) {
        const compat::WaitResult result =
            compat::futex_wait(sequence_address(cs), sequence, limit_us);
        if (result == compat::WaitResult::woken || result == compat::WaitResult::changed)
            return true;
        const Word word = lock.load(std::memory_order_acquire);
        state = state_of(word);
        if (sequence_of(word) != sequence) {
            self.watching = false;
            // It moved on while this thread was out of the kernel: a
            // wake-up may have counted on it. Unless another woken thread
            // is on its way, it comes back; if one is, it waits for the next
            // change, with a limit, so that if that wake-up did count on
            // this thread and found nobody, it is found lost as any other.
            if ((state & WAKING) == 0)
                return false;
            sequence = sequence_of(word);
        }
        if ((state & LOCKED) == 0)
            return false;
        if ((state & WAKING) != 0) {
            if (older_than(sequence, now_us(), WAKE_STALE_US))
                return false;
            limit_us = WAKE_STALE_US;
        } else {
            // Owned, and nobody on the way: the owner's Leave wakes a
            // sleeper. A long hold costs a few looks, further apart each time.
            if (result == compat::WaitResult::timed_out)
                ++self.looks;
            limit_us = watch_us(state, self);
        }
    }
}

// Puts this thread to sleep until it is woken, or takes the lock if it can.
// Returns true when it took the lock, false when it is back from a sleep.
//
// The CAS that counts the thread in also fixes the sequence it sleeps on:
// state and sequence are one word, and every wake-up moves the sequence on
// in the same CAS that it decides in. A wake-up after the count therefore
// changes the sequence that this thread waits on (it is woken, or its wait
// returns at once), and one before it was decided without this thread.
//
// A thread that yields its place among the running waiters wakes a sleeper
// in the same CAS, as a Leave would: it sets WAKING and moves the sequence
// on, and then sleeps on the new value, so that its own wake-up can only
// find an older sleeper. No Leave would: a lock whose running waiters keep
// it busy is spun for all the time, and a Leave wakes nobody then (but for
// wake_past_spinners()).
bool sleep_until_woken(LPCRITICAL_SECTION cs, Waiter &self) noexcept
{
    const std::atomic_ref<Word> lock = lock_word(cs);
    Word word = settled_word(cs);
    Word counted = 0;
    uint32_t next = 0;
    bool wake = false;
    for (;;) {
        if ((state_of(word) & LOCKED) == 0) {
            // Free: never sleep on a free lock. Take it, or wait out the
            // claim on it, which its claimer takes within moments (or which
            // grows old enough to revoke).
            if (try_take(cs, word, self))
                return true;
            cpu_relax();
            word = lock.load(std::memory_order_acquire);
            continue;
        }
        next = settle(self, state_of(word) + SLEEPER);
        // Not sixteen or more forks deep, where the sleepers counted may be
        // an ancestor's: WAKING would wait for a thread that never comes.
        wake =
            self.yielding && must_yield_to(next) && !epoch_wrapped.load(std::memory_order_relaxed);
        counted = with_state(word, next);
        if (wake)
            counted =
                with_sequence(with_state(word, next | WAKING), next_sequence(sequence_of(word)));
        if (lock.compare_exchange_weak(word, counted, std::memory_order_acquire,
                                       std::memory_order_acquire))
            break;
    }
    if (wake)
        compat::futex_wake_one(sequence_address(cs));
    self.returned = false; // what it owed went with the CAS
    self.spinning = false;
    self.yielding = false;
    self.timed_out = !sleep_on_sequence(cs, sequence_of(counted), state_of(counted), self);
    active_since = ticks();
    // Back. On a saturated lock this thread stays the one woken waiter on
    // its way (it keeps WAKING, and naps until the owner's turn is over).
    // On any other lock it lets the next Leave wake another sleeper at
    // once: this thread is running, and takes the lock or sleeps again on
    // an owned one, whose Leave is then bound to wake.
    word = lock.load(std::memory_order_relaxed);
    do {
        next = state_of(word) - SLEEPER;
        if ((state_of(word) & STREAK) == 0)
            next &= ~WAKING;
    } while (!lock.compare_exchange_weak(word, with_state(word, next), std::memory_order_relaxed,
                                         std::memory_order_relaxed));
    self.returned = (state_of(word) & STREAK) != 0;
    return false;
}

// Naps for NAP_US. Not on the futex: a nap must not take a wake-up that a
// Leave meant for a sleeper.
void nap() noexcept
{
    const timespec interval{0, static_cast<long>(NAP_US) * 1000L};
    nanosleep(&interval, nullptr);
}

// Claims the lock for a thread back from a sleep, within the lock's spin
// count in all. Another thread's claim may stand already (that thread is
// next): this one waits it out and claims after it, rather than sleep again
// at the back of the kernel's queue of sleepers, behind every thread that
// went to sleep since; a sleeper of a busy lock would otherwise wait for as
// many wake-ups as it takes to find the lock unclaimed.
bool claim_in_turn(LPCRITICAL_SECTION cs, const Waiter &self) noexcept
{
    const std::atomic_ref<Word> lock = lock_word(cs);
    uint32_t left = spin_limit(cs);
    for (;;) {
        uint32_t spent = 0;
        if (claim_and_wait(cs, self, left, spent))
            return true;
        left -= spent < left ? spent : left;
        // Gave up (the owner holds on), or found another claim standing.
        Word word = lock.load(std::memory_order_relaxed);
        if (left == 0 || spin_limit(cs) == 0 || (state_of(word) & HANDOFF) == 0)
            return false;
        while ((state_of(word) & HANDOFF) != 0 && left != 0) {
            cpu_relax();
            --left;
            word = lock.load(std::memory_order_relaxed);
        }
    }
}

// A thread back from a sleep, until it owns the lock (true) or should sleep
// again (false):
//   - a free lock it takes;
//   - on a saturated lock (STREAK) it naps until the owner's turn is over,
//     looking every NAP_US, so that a lock that falls idle is not left
//     free for longer; only the woken thread on its way does that (it
//     holds WAKING, so that no Leave wakes another meanwhile);
//   - then it claims the lock, which the owner's next Leave hands over, or
//     sleeps again if the owner holds on for longer than a spin.
bool take_turn(LPCRITICAL_SECTION cs, Waiter &self) noexcept
{
    for (uint32_t naps = 0;; ++naps) {
        const Word word = settled_word(cs);
        if (try_take(cs, word, self))
            return true;
        // STREAK that outlasts two turns is an owner that has stopped
        // leaving (it holds the lock for long now): no Leave has come to
        // clear it. The claim finds that out within a spin.
        if ((state_of(word) & STREAK) == 0 || !self.returned || naps == MAX_NAPS ||
            spin_limit(cs) == 0)
            return claim_in_turn(cs, self);
        nap();
    }
}

// The lock this thread last left on the slow path (only compared, never
// followed: it may have been freed since), when, and since when it has been
// leaving and re-entering it at once.
struct Streak {
    const CRITICAL_SECTION *lock = nullptr;
    uint64_t last_leave = 0; // at the latest sample
    uint64_t start = 0;
    uint32_t leaves = 0;     // in this turn
    uint32_t sampled_at = 0; // the Leave of the latest sample
    bool saturating = false;
};
constexpr uint32_t SAMPLE_LEAVES = 16;
thread_local Streak streak;

// Whether this Leave is one of a thread that leaves and re-enters the lock
// at once, within its turn. The clock is read on a few Leaves only (reading
// it costs as much as a whole uncontended pair): on the 2nd, 4th and 8th of
// a turn, so that a new owner's streak shows at once, then on every
// SAMPLE_LEAVES-th. A streak is a run of samples each at most AT_ONCE_TICKS
// per Leave after the last.
bool saturating_leave(LPCRITICAL_SECTION cs) noexcept
{
    Streak &mine = streak;
    if (mine.lock != cs) {
        const uint64_t now = ticks();
        mine = Streak{cs, now, now, 1, 1, false};
        return false;
    }
    const uint32_t leaves = ++mine.leaves;
    if (leaves < SAMPLE_LEAVES ? (leaves & (leaves - 1)) != 0 : leaves % SAMPLE_LEAVES != 0)
        return mine.saturating;
    const uint64_t now = ticks();
    if (now - mine.last_leave >= (leaves - mine.sampled_at) * AT_ONCE_TICKS)
        mine.start = now; // a gap: a new streak begins
    mine.last_leave = now;
    mine.sampled_at = leaves;
    mine.saturating = now != mine.start && now - mine.start < TURN_TICKS;
    return mine.saturating;
}

// Whether this thread has had its share of spinning: others sleep on the
// lock, and this thread has been waiting over and over, without sleeping,
// for SPIN_SHARE_TICKS. Spinners win the lock over sleepers (no Leave wakes
// a sleeper while one spins), and a thread that spins and wins would
// otherwise keep winning while the sleepers sleep on: instead it now and
// then sleeps in its turn and wakes a sleeper in its place (see
// sleep_until_woken()), and the running threads and the sleeping ones take
// turns. One read of the time-stamp counter, on the slow path only; the
// end of each wait is read in enter_contended().
bool spun_its_share(LPCRITICAL_SECTION cs) noexcept
{
    const uint64_t now = ticks();
    if (now - last_wait_end >= STEADY_WAIT_TICKS)
        active_since = now; // it has not been waiting over and over
    if (!has_sleepers(state_of(lock_word(cs).load(std::memory_order_relaxed))))
        return false;
    return now - active_since >= SPIN_SHARE_TICKS;
}

// The slow path of Enter: returns once the calling thread owns the word.
void wait_for_lock(LPCRITICAL_SECTION cs) noexcept
{
    Waiter self;
    const Word found = settled_word(cs);
    if (try_take(cs, found, self))
        return;
    // Found taken right after this thread's own Leave: it was the owner of
    // a saturated lock, and its turn has been handed over. It sleeps rather
    // than spin for the lock back, so that the lock has the two sleepers
    // that turns need, but only if somebody else waits (spins or sleeps)
    // besides the thread that took the lock. Alone with that thread, its
    // sleep could make one sleeper only, so no turns: it would cost a
    // wake-up and a sleep on every hand-over, and the two threads would
    // trade the lock through the kernel (two threads back to back with a
    // counter inside made 18-20 M pairs a second so, and 46-47 M spinning,
    // with the short Leave beside spinners below).
    const bool displaced = streak.lock == cs && streak.saturating &&
                           ((state_of(found) & SPINNERS) != 0 || has_sleepers(state_of(found)));
    if (!displaced) {
        self.yielding = spun_its_share(cs);
        if (!self.yielding && spin_for_lock(cs, self))
            return;
    }
    for (;;) {
        if (sleep_until_woken(cs, self))
            return;
        // Back on its own, to an owned lock that nobody is being woken for:
        // the owner's Leave will wake a sleeper, so this one sleeps again
        // (with no wake-up on its way: a look now and then) rather than
        // claim a lock that is held on.
        if (self.timed_out &&
            (state_of(lock_word(cs).load(std::memory_order_relaxed)) & (LOCKED | WAKING)) == LOCKED)
            continue;
        if (take_turn(cs, self))
            return;
    }
}

void become_owner(LPCRITICAL_SECTION cs, uint32_t self) noexcept
{
    owner(cs).store(self, std::memory_order_relaxed);
    cs->RecursionCount = 1;
}

// `word` is what the fast path last read: no second read of a line that
// other threads are writing.
[[gnu::noinline, gnu::cold]] void enter_contended(LPCRITICAL_SECTION cs, uint32_t self,
                                                  Word word) noexcept
{
    adopted(cs, word);
    wait_for_lock(cs);
    last_wait_end = ticks();
    streak.lock = nullptr; // a new turn: its streak starts at its first Leave
    become_owner(cs, self);
}

// When this thread's Leave last woke a sleeper past the spinners, and how
// many of its Leaves after a short hold have found sleepers beside them.
thread_local uint64_t last_wake_past_spinners = 0;
thread_local uint32_t short_leaves_past_spinners = 0;

// Whether a Leave that finds sleepers, and spinners to take the lock, wakes
// a sleeper anyway (must_wake() says it need not). It does when the
// spinners counted may not be running:
//   - in a process sixteen or more forks deep, where they may be an
//     ancestor's threads (`untrusted`; see adopted());
//   - when this Leave revokes a stale claim, whose claimer has lost its
//     processor;
//   - when the latest wake-up or claim is SPINNERS_TRUSTED_US old;
// and when the sleepers may have waited long enough: running spinners
// keep winning the lock, while the woken threads' claims and wake-ups keep
// the sequence young; so each thread's Leave also wakes a sleeper past
// them once every WAKE_PAST_SPINNERS_TICKS of its own.
//
// Those timers wake more often the more threads keep the lock busy, and
// each wake-up puts one more thread among those that contend for a lock
// they already keep busy: its claim and hand-off are long against a
// section of tens of nanoseconds. So a Leave after a short hold asks its
// timer on one in WAKE_PAST_SPINNERS_ASKS of its turns here. A hold is
// timed from the end of the wait that took the lock; one taken on the
// fast path reads no clock, so it is timed from an older wait and counts
// as long (counting it as the thread's latest timed hold instead cost
// mixed and back-to-back sections 5-7% of their pairs). With a
// counter inside and 0.5 us outside, 15-120 threads made 0.68-0.78x the
// best peer's pairs with the timer asked every time, and 0.80-0.83x so,
// at a quarter to a third less processor time a pair. What it costs is
// the sleepers' tail beside short holds: 1.3-2.2 times as long at the
// 99th percentile (1.1-1.7 ms with 60-120 threads, about std::mutex's),
// the longest wait of 240 threads 16 ms instead of 8. Longer holds keep
// the timer on every Leave: asked that seldom beside sections of 1-20 us,
// the sleepers waited two to five times as long, and sections of 2-5 us
// back to back lost a sixth of their pairs.
bool wake_past_spinners(uint32_t state, Word word, bool revoked, bool untrusted) noexcept
{
    if (!has_sleepers(state) || (state & (WAKING | HANDOFF)) != 0 || (state & SPINNERS) == 0)
        return false;
    if (revoked || untrusted || older_than(sequence_of(word), now_us(), SPINNERS_TRUSTED_US))
        return true;
    const uint64_t now = ticks();
    if (now - last_wait_end < SHORT_HOLD_TICKS &&
        ++short_leaves_past_spinners % WAKE_PAST_SPINNERS_ASKS != 0)
        return false;
    return now - last_wake_past_spinners >= WAKE_PAST_SPINNERS_TICKS;
}

// The slow path of the last Leave (leave_contended()), with `saturating`
// from saturating_leave(): the state holds more than LOCKED. One CAS clears
// LOCKED and decides the wake-up: when it must wake, it sets WAKING
// and moves the sequence on in the same CAS. A claimed lock is released to
// its claimer without a wake-up (the claimer is running), unless the claim
// has grown stale, which this Leave revokes. After the CAS the lock may be
// another thread's, or freed: only the futex wake on its address follows.
//
// It also says whether the lock is saturated: STREAK is set while this
// thread leaves and re-enters the lock at once, for a turn of TURN_TICKS.
// Waiters then leave the owner alone (they do not spin), and the woken one
// naps until the turn is over.
void decide_and_release(LPCRITICAL_SECTION cs, Word word, bool saturating) noexcept
{
    word = adopted(cs, word);
    // Sixteen or more forks deep, the counts may be an ancestor's (see
    // adopted()): wake whenever sleepers are counted, and never set WAKING.
    const bool untrusted = epoch_wrapped.load(std::memory_order_relaxed);
    const std::atomic_ref<Word> lock = lock_word(cs);
    for (;;) {
        const uint32_t state = state_of(word);
        // With one waiter or none, there are no turns to keep: that waiter
        // may be the very thread the owner waits for (two threads handing
        // work to each other through the lock, each polling it), and it
        // spins for the lock as it comes.
        const bool keep_turn = saturating && sleepers(state) >= STREAK_SLEEPERS;
        uint32_t next = (state & ~(LOCKED | STREAK)) | (keep_turn ? STREAK : 0);
        const bool revoked = (next & HANDOFF) != 0 && claim_is_stale(word);
        if (revoked)
            next &= ~HANDOFF;
        if (untrusted)
            next &= ~WAKING;
        const bool past_spinners =
            !must_wake(next) && wake_past_spinners(next, word, revoked, untrusted);
        const bool wake = must_wake(next) || past_spinners;
        const Word released =
            wake ? with_sequence(with_state(word, untrusted ? next : next | WAKING),
                                 next_sequence(sequence_of(word)))
                 : with_state(word, next);
        if (lock.compare_exchange_weak(word, released, std::memory_order_release,
                                       std::memory_order_relaxed)) {
            if (past_spinners)
                last_wake_past_spinners = ticks(); // this thread's, not the lock's
            if (wake)
                compat::futex_wake_one(sequence_address(cs));
            return;
        }
    }
}

[[gnu::noinline, gnu::cold]] void leave_contended(LPCRITICAL_SECTION cs, Word word) noexcept
{
    decide_and_release(cs, word, saturating_leave(cs));
}

// The last Leave of a lock whose state holds only spinners besides LOCKED,
// in this process's epoch: there is nothing to decide. Nobody sleeps, so
// nobody is woken and there are no turns; no claim stands; and the
// spinners take the lock as it falls free. The CAS only clears LOCKED,
// which is what decide_and_release() would do with this state, without
// its other questions. Two threads back to back take this path on nearly
// every Leave (the one that waits spins), and made about 1.7 times the
// pairs a second through it as through decide_and_release() (a counter
// inside, 6 runs each, in a build that counted its paths). The saturation
// sample is still taken: whether a waiter sleeps as displaced depends on
// it. A word of another epoch (a forked child's first Leave, with the
// parent's spinners counted) goes to decide_and_release(), which forgets
// them.
void leave_beside_spinners(LPCRITICAL_SECTION cs, Word word) noexcept
{
    const bool saturating = saturating_leave(cs);
    const uint32_t trusted = LOCKED | process_epoch.load(std::memory_order_relaxed);
    const std::atomic_ref<Word> lock = lock_word(cs);
    while ((state_of(word) & ~SPINNERS) == trusted)
        if (lock.compare_exchange_weak(word, word & ~Word{LOCKED}, std::memory_order_release,
                                       std::memory_order_relaxed))
            return;
    decide_and_release(cs, word, saturating);
}

// Where a Leave goes when the state holds more than LOCKED: out of line, so
// that the fast path saves no registers and stays as short as it is.
[[gnu::noinline]] void leave_slowly(LPCRITICAL_SECTION cs, Word word) noexcept
{
    if ((state_of(word) & ~(EPOCH | SPINNERS)) == LOCKED)
        leave_beside_spinners(cs, word);
    else
        leave_contended(cs, word);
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
    const std::atomic_ref<Word> lock = lock_word(cs);
    Word word = lock.load(std::memory_order_relaxed);
    if ((state_of(word) & UNAVAILABLE) != 0 ||
        !lock.compare_exchange_strong(word, word | LOCKED, std::memory_order_acquire,
                                      std::memory_order_relaxed)) [[unlikely]] {
        enter_contended(cs, self, word); // a tail call: the fast path saves no registers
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
    // Nobody else in the state: one CAS frees the lock, and nothing of it is
    // touched after. With only spinners besides, there is nothing to decide
    // either (leave_beside_spinners()); otherwise the slow path decides the
    // wake-up in its CAS.
    // The word is read first (a plain load, on a line this thread owns), so
    // that a Leave with waiters makes one atomic operation, not two.
    const std::atomic_ref<Word> lock = lock_word(cs);
    Word word = lock.load(std::memory_order_relaxed);
    if ((state_of(word) & ~EPOCH) != LOCKED ||
        !lock.compare_exchange_strong(word, word & ~Word{LOCKED}, std::memory_order_release,
                                      std::memory_order_relaxed)) [[unlikely]]
        leave_slowly(cs, word);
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
