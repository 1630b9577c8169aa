/*
 * Stand-in for the few Windows declarations that lock-lifecycle uses, so that
 * the program's own source builds unchanged where Windows is not at hand.
 * It declares nothing else.
 *
 * CRITICAL_SECTION
 * ----------------
 * A recursive lock for the threads of one process.
 *   - Recursive: the owning thread may enter again; it must leave once for
 *     every time it entered, and the lock is free after the last leave.
 *   - Spin, then sleep: a thread that finds the lock owned polls it, with
 *     pause instructions between its polls, for at most the lock's spin
 *     count of pauses (fewer when spinning has lately not paid on this
 *     lock, and now and then the full count, to find out whether it pays
 *     again), then sleeps in the kernel until it is woken. Up to three
 *     threads spin at a time (besides the one woken waiter on its way),
 *     and none while the owner of a saturated lock (below) has its turn.
 *     While a thread spins, a Leave wakes nobody, since the spinner will
 *     take the lock; LeaveCriticalSection below lists the exceptions.
 *   - Barging: a thread that finds the lock free takes it, whoever waits,
 *     so a lock with gaps between its sections is used by whichever
 *     threads are running.
 *   - Turns on a saturated lock: a lock whose owner leaves and re-enters it
 *     at once is saturated. While two or more waiters sleep on it, it is
 *     left to its owner for a turn of about 200 microseconds; then the one
 *     woken waiter claims it, and the owner's next Leave hands it over,
 *     whoever else tries. Sleepers are woken one at a time, about in the
 *     order in which they went to sleep (the kernel queues them oldest
 *     first), so every waiter of a saturated lock has it within a few turns
 *     per thread ahead of it. With fewer than two sleepers there are no
 *     turns: a lone waiter may be the thread that the owner waits for.
 *   - Where turns do not reach: when each section is longer than a spin and
 *     its owner re-enters at once, its Leaves are too far apart to count as
 *     "at once", so there are no turns, and a woken waiter's claim runs out
 *     before the next Leave. Such an owner may keep the lock from a waiter
 *     for as long as it keeps re-entering, as std::mutex's may.
 *   - Claims: a spinner that still finds the lock owned after about 63
 *     pauses (a microsecond or two) claims it, as a woken waiter does, but
 *     only while nobody sleeps on the lock, so that no running thread is
 *     put ahead of the sleepers. A claim lasts at most about a spin: its
 *     thread gives it up if the owner holds on for longer, and never yields
 *     or sleeps with it. The claimer renews its claim while it spins; a
 *     claim not renewed for 50 microseconds (its thread has lost its
 *     processor) may be revoked by any waiter that finds the lock free, or
 *     by the Leave that finds it.
 *   - Running and sleeping waiters rotate: a thread that has spun beside
 *     sleepers for about a millisecond without sleeping sleeps on its next
 *     wait and wakes one of them in its place, so no waiter sleeps for as
 *     long as others keep the lock busy.
 *   - Looks: a sleeping waiter uses no processor time but for a look at the
 *     lock now and then, and takes the lock if a look finds it free. Looks
 *     are there because a Leave wakes nobody while a spinner, a claimer or
 *     a woken waiter is there to take the lock, and that thread may not be
 *     running (stopped, in a signal handler, at a low priority on a busy
 *     machine). The first look comes 10 milliseconds into a sleep that
 *     began beside a spinner or a claim, 2 milliseconds into one that began
 *     while a woken waiter was on its way (it then comes back in that
 *     waiter's place if that one has not come), and 250 milliseconds into
 *     others. Each look that finds the lock owned doubles the wait for the
 *     next, three times at most; a look that finds that the lock has moved
 *     on (a wake-up or a claim since it slept) is the last of that wait.
 *     The one woken waiter on its way naps in slices of 50 microseconds
 *     while a saturated lock's owner has its turn, and between naps looks
 *     whether the lock has fallen idle.
 *   - Nothing after the release: the atomic operation that frees the lock is
 *     the last access a Leave makes to it (a futex wake on its address may
 *     follow), so the thread that enters and leaves it next may delete it
 *     and free its memory at once.
 *   - A Leave never waits for another thread: it is a few instructions, and
 *     at most one system call that wakes a sleeper.
 *   - Free of system calls when uncontended: taking a free lock, entering
 *     recursively and leaving without waiters are a few instructions.
 *   - Forks: in a child forked while the lock is owned and waited for (the
 *     state that pthread_atfork(lock, unlock, unlock) leaves), the child's
 *     copy of the owner may leave the lock and the child's threads may use
 *     it. The parent's sleepers, spinners, claims and wake-ups are copied
 *     into the child without their threads: the child forgets them the
 *     first time one of its threads takes the lock's slow path (an Enter
 *     that finds the lock owned or claimed, or a Leave that finds more
 *     than itself in the lock), and from then on the lock behaves, and
 *     costs, as in any process: alone, the child's pairs make no system
 *     call. (How the child tells the parent's counts from its own: the
 *     lock's word carries an epoch, 0 in a process that was started and
 *     one more, modulo 16, in each forked child. Because it wraps, a lock
 *     that passed sixteen nested forks without a slow path in any of them
 *     carries the current epoch again, and its stale counts would be
 *     trusted. So a process sixteen or more forks deep trusts no lock's
 *     counts: its Leaves wake a sleeper whenever sleepers are counted and
 *     no claim stands, whoever is counted as spinning, and never count a
 *     woken waiter as on its way, so that a wake-up meant for an ancestor's
 *     thread holds nobody up. Such a lock's Leaves make a futex call
 *     whenever sleepers are counted.)
 *   - Private to the process: it cannot be shared through shared memory.
 *   - Owned by threads: a thread that ends while it owns the lock leaves the
 *     lock in an undefined state, as on the platform.
 *
 * States and operations (anything marked "invalid" is undefined behaviour,
 * exactly as on the platform):
 *
 *   state          Initialize...  Enter          Leave              Delete
 *   -------------  -------------  -------------  -----------------  ---------
 *   never created  -> free        invalid        invalid            invalid
 *   free           invalid        -> owned       invalid            -> deleted
 *   owned by T     invalid        T: count + 1;  T: count - 1,      invalid
 *                                 others wait    free at 0;
 *                                                others: invalid
 *   deleted        -> free        invalid        invalid            invalid
 *
 * "Never created" is the zero-filled object: a CRITICAL_SECTION in static
 * storage needs no constructor, and none runs.
 *
 * Invalid calls: a build with COMPAT_LOCK_DIAGNOSTICS defined to 1 (the
 * default when NDEBUG is not defined) checks these and ends the process with
 * one line on standard error naming the operation and the problem:
 *   - Enter, Leave or Delete of a lock that was never created or is deleted;
 *   - Leave by a thread that does not own the lock (threads are told apart
 *     by serial numbers that are never reused, so a thread never passes for
 *     one that has ended);
 *   - Delete of an owned lock;
 *   - an Enter that would make the recursion count wrap past 2^32 - 1.
 * Creating a lock that is already created is not detected. A build without
 * the diagnostics assumes that invalid calls never happen and spends nothing
 * on checking.
 */
#ifndef LOCK_LIFECYCLE_COMPAT_WINDOWS_H
#define LOCK_LIFECYCLE_COMPAT_WINDOWS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The platform's integer types are 32 bits wide on every target; a plain
 * "unsigned long" would be 64 bits on Linux x86-64 and wrong. */
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef void *LPVOID;

#define TRUE 1
#define FALSE 0

/* The widths that code written for the platform relies on, on every target. */
#ifdef __cplusplus
static_assert(sizeof(DWORD) == 4 && sizeof(BOOL) == 4, "DWORD and BOOL are 32 bits wide");
static_assert(sizeof(LPVOID) == sizeof(uintptr_t), "LPVOID is pointer-sized");
#else
_Static_assert(sizeof(DWORD) == 4 && sizeof(BOOL) == 4, "DWORD and BOOL are 32 bits wide");
_Static_assert(sizeof(LPVOID) == sizeof(uintptr_t), "LPVOID is pointer-sized");
#endif

/* The platform's calling convention marker. Our stand-in has one calling
 * convention, so it expands to nothing. */
#define WINAPI

/* The fields are ours and may change; code outside the stand-in reads none of
 * them except in tests of the stand-in itself. All of them are zero in a lock
 * that was never created. */
typedef struct CRITICAL_SECTION {
    /* The low half: owned, a wake-up on its way, claimed, a saturating
     * owner; the spinners counted, the fork epoch, the sleepers counted.
     * The high half: the time of the latest wake-up or claim (changed by
     * every one), on which sleepers wait. One word, so that both change
     * together. */
    uint64_t LockWord __attribute__((aligned(8)));
    /* Serial number of the owning thread, 0 when free. */
    uint32_t OwningThread;
    /* How many times the owner has entered; touched only by the owner. */
    uint32_t RecursionCount;
    /* The most pauses a contending thread spins before it sleeps. */
    uint32_t SpinCount;
    /* How long spinning has recently taken to succeed on this lock, in pauses. */
    uint16_t SpinEstimate;
    /* Life-cycle marker for the diagnostics build; unused otherwise. */
    uint16_t DebugState;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

/* Makes a never-created or deleted lock free and ready to be entered. The low
 * 31 bits of dwSpinCount are the spin count (a waiter never spins more than
 * 131,102 pauses, a few milliseconds, whatever the count); the high-order bit
 * asks for the wait event to be allocated now, which this lock accepts and
 * needs no action for, since it waits on words of its own. Where the calling
 * thread may run on only one processor (its affinity, read here, once) the
 * spin count is 0, because polling cannot see the owner make progress
 * there. Always returns TRUE. */
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                  DWORD dwSpinCount);

/* Takes the lock for the calling thread, waiting while another thread owns
 * it; enters again when the calling thread already owns it. */
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

/* Undoes one Enter by the owning thread. The last one frees the lock (for
 * the waiter that has claimed it, if one has). It then wakes one sleeper if
 * there is one and nobody else is about to take the lock: no woken waiter
 * on its way, no claim, no spinner. It wakes one past the spinners all the
 * same when they may not be running:
 *   - in a process sixteen or more forks deep (there it also wakes one
 *     while a woken waiter is counted as on its way; see Forks above);
 *   - when it revokes a claim that has grown stale;
 *   - when the latest wake-up or claim is 100 microseconds old;
 * and, so that sleepers get the lock now and then beside spinners that
 * keep winning, about once every 200 microseconds from each thread that
 * leaves it (after a short hold, under about 0.8 microseconds from the
 * end of the wait that took the lock, a thread checks that timer on only
 * one in sixteen of its Leaves).
 * After the operation that frees the lock it touches none of the lock's
 * memory. */
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

/* Releases what a free lock holds (nothing, in this stand-in). The lock is
 * then deleted: it may be created again, and nothing else. */
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

#ifdef __cplusplus
}
#endif

#endif
