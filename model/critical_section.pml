/*
 * The critical section's lock-word protocol (compat/critical_section.cpp),
 * checked exhaustively by spin for N threads (N = 2 and 3 in CI).
 *
 * Each thread enters, enters again (recursion), leaves twice, ROUNDS times,
 * then ends. spin checks that
 *   - at most one thread is ever inside, and only the owner (mutual
 *     exclusion and recursion: the assertions in the critical section);
 *   - every thread ends: no run leaves a thread asleep on a lock that nobody
 *     will wake, or spinning for a hand-off that never comes (no lost
 *     wake-up: an invalid end state otherwise);
 *   - a thread that has asked for the lock (STARVING) is its next owner,
 *     whoever else tries: the hand-off (the check in took());
 *   - compiled with -DNP and run with -l -f: no run cycles for ever without
 *     passing the progress label (no livelock; since every thread enters a
 *     bounded number of times, every endless run would be such a cycle).
 * Each BUG_... macro plants one fault that the code must not have (a wake
 * sequence read after the sleeper is counted, newcomers that barge past a
 * thread that asked, a Leave that forgets the sleepers); CI checks that spin
 * finds every one of them, so the check is shown to be able to fail.
 *
 * What it abstracts:
 *   - a load followed by a compare-and-swap that succeeds is one atomic step
 *     (a CAS succeeds only on the value it was given, so nothing else can
 *     happen between the two); failed CAS attempts change nothing and are
 *     left out;
 *   - spin budgets, the spin estimate and probes: how long a thread spins,
 *     and how long a woken thread waits for its hand-off, are free choices,
 *     so every budget is covered;
 *   - the futex: wait blocks only if the sequence still holds the value
 *     read, atomically; wake unblocks any one blocked thread. Spurious
 *     wake-ups are left out, since a thread that could wake itself would
 *     hide a lost wake-up; the code treats them as an early wake.
 *   - memory ordering: steps are sequentially consistent. The orderings in
 *     the code are checked by ThreadSanitizer instead.
 */

#ifndef N
#define N 2
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif
#define NOBODY 255

#define LOCKED   1
#define WAKER    2
#define STARVING 4
#define SLEEPER  8
#ifndef BUG_BARGE_PAST_ASKER
#define UNAVAILABLE (LOCKED | STARVING)
#else
#define UNAVAILABLE LOCKED
#endif

byte word = 0;     /* LockWord */
byte seq = 0;      /* WakeSequence */
bool blocked[N];   /* in futex_wait */
byte owner = NOBODY;
byte depth = 0;    /* RecursionCount */
byte inside = 0;   /* threads in the critical section */
byte asker = NOBODY; /* ghost: the thread that set STARVING */

/* Every way of taking the lock goes through this check: a thread that has
 * asked for the lock (STARVING) is the next owner, nobody else. */
inline took() {
    assert(asker == NOBODY || asker == me);
    got = true
}

/* wake_one_sleeper's futex wake: any one blocked thread, or nobody. */
inline wake_one() {
    atomic {
        if
        :: blocked[0] -> blocked[0] = false
#if N > 1
        :: blocked[1] -> blocked[1] = false
#endif
#if N > 2
        :: blocked[2] -> blocked[2] = false
#endif
        :: else -> skip
        fi
    }
}

/* spin_for_lock(), for a thread that has just arrived: any number of
 * polls; one that sees the lock available and nobody asleep takes it
 * (barge()), one that sees a sleeper or STARVING stops. */
inline spin_for_lock() {
    do
    :: atomic { ((word & UNAVAILABLE) == 0 && word < SLEEPER) -> word = word | LOCKED; took() };
       break
    :: break /* the budget ran out, or a sleeper or STARVING seen */
    od
}

/* sleep_unless_free(role): read the sequence, then count in (or take an
 * available lock), dropping role; sleep while the sequence holds; count out. */
inline sleep_unless_free(role) {
#ifndef BUG_LATE_SEQUENCE
    s = seq;
#endif
    atomic {
        if
        :: (word & UNAVAILABLE) == 0 -> word = (word | LOCKED) & ~role; took()
        :: else -> word = (word + SLEEPER) & ~role
        fi
    }
    if
    :: !got ->
#ifdef BUG_LATE_SEQUENCE
        s = seq;
#endif
        atomic { if :: seq == s -> blocked[me] = true :: else -> skip fi };
        (!blocked[me]);
        word = word - SLEEPER
    :: else
    fi
}

/* ask_for_lock(): take an available lock, or set STARVING if the lock is
 * owned and nobody has asked yet. */
inline ask_for_lock() {
    asked = false;
    atomic {
        if
        :: (word & UNAVAILABLE) == 0 -> word = (word | LOCKED) & ~WAKER; took()
        :: (word & LOCKED) != 0 && (word & STARVING) == 0 ->
            word = word | STARVING; asker = me; asked = true
        :: else -> skip
        fi
    }
}

/* wait_for_handoff(): spin until the owner's Leave clears LOCKED and take
 * the lock, or give up (clear STARVING) after a spin of any length. */
inline wait_for_handoff() {
    if
    :: atomic { (word & LOCKED) == 0 ->
                asker = NOBODY; word = (word | LOCKED) & ~(STARVING | WAKER); took() }
    :: atomic { (word & LOCKED) != 0 -> asker = NOBODY; word = word & ~STARVING }
    fi
}

/* EnterCriticalSection(), past the owner's re-entry check, then
 * wait_for_lock(). */
inline enter() {
    got = false;
    /* fast path: load, then CAS to LOCKED if available; wait_for_lock
     * begins by barging in the same way */
    atomic {
        st = word;
        if
        :: (word & UNAVAILABLE) == 0 -> word = word | LOCKED; took()
        :: else -> skip
        fi
    }
    if
    :: !got ->
        /* spin only while nobody sleeps */
        if
        :: st < SLEEPER -> spin_for_lock()
        :: else
        fi;
        role = 0;
        do
        :: got -> break
        :: else ->
            sleep_unless_free(role);
            if
            :: got -> break
            :: else
            fi;
            role = WAKER;
            ask_for_lock();
            if
            :: got -> break
            :: asked -> wait_for_handoff()
            :: else
            fi
        od
    :: else
    fi;
    owner = me;
    depth = 1
}

/* LeaveCriticalSection(), the last one: subtract LOCKED; then, in
 * leave_contended(), wake a sleeper if there is one and no woken thread is
 * on its way (WAKER). */
inline leave() {
    owner = NOBODY;
    depth = 0;
    atomic { st = word; word = word - LOCKED }
    wake = false;
#ifndef BUG_FAST_LEAVE_IGNORES_SLEEPERS
    if
    :: st >= SLEEPER && (st & WAKER) == 0 ->
        atomic {
            if
            :: word >= SLEEPER && (word & WAKER) == 0 -> word = word | WAKER; wake = true
            :: else -> skip
            fi
        }
    :: else
    fi;
#endif
    if
    :: wake -> seq = seq + 1; wake_one()
    :: else
    fi
}

proctype Thread(byte me) {
    byte round = 0;
    byte st, s, role;
    bool got, asked, wake;
    do
    :: round < ROUNDS ->
        enter();
progress:
        /* recursive re-entry: only the owner gets here, with no atomics */
        assert(owner == me && depth == 1);
        depth = depth + 1;
        inside = inside + 1;
        assert(inside == 1 && owner == me && (word & LOCKED) != 0);
        inside = inside - 1;
        depth = depth - 1;            /* the inner leave keeps the lock */
        assert(depth == 1 && owner == me && (word & LOCKED) != 0);
        leave();
        round = round + 1
    :: else -> break
    od
}

/* STARVING is set exactly while a thread waits for its hand-off. */
active proctype Monitor() {
endmonitor:
    do
    :: atomic { ((word & STARVING) != 0) != (asker != NOBODY) -> assert(false) }
    od
}

init {
    atomic {
        byte i = 0;
        do
        :: i < N -> run Thread(i); i++
        :: else -> break
        od
    }
}
