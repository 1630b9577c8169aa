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
 *   - a hand-off never frees the lock (the monitor).
 * With -DPROGRESS it checks instead that no run cycles forever without
 * some thread entering (a non-progress cycle, under weak fairness).
 *
 * What it abstracts:
 *   - a load followed by a compare-and-swap that succeeds is one atomic step
 *     (a CAS succeeds only on the value it was given, so nothing else can
 *     happen between the two); failed CAS attempts change nothing and are
 *     left out;
 *   - spin budgets, the spin estimate, probes and the clock: how long a
 *     thread spins, and whether a woken thread has slept long enough to
 *     ask for a hand-off, are free choices, so every budget is covered;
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
#define SPINNER  2
#define WAKER    4
#define STARVING 8
#define HANDOFF  16
#define SLEEPER  32

byte word = 0;     /* LockWord */
byte seq = 0;      /* WakeSequence */
bool blocked[N];   /* in futex_wait */
byte owner = NOBODY;
byte depth = 0;    /* RecursionCount */
byte inside = 0;   /* threads in the critical section */

/* futex_wake_one: any one blocked thread, or nobody. */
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

/* spin_for_lock: any number of polls; a poll that sees the lock free takes
 * it and drops role; one that sees STARVING or HANDOFF stops. */
inline spin_for_lock(role) {
    do
    :: atomic { ((word & LOCKED) == 0 && (word & (STARVING | HANDOFF)) == 0) ->
                word = (word | LOCKED) & ~role; got = true }; break
    :: break /* the budget ran out, or STARVING/HANDOFF seen */
    od
}

/* sleep_unless_free: read the sequence, then count in (or take a free
 * lock), dropping role; sleep while the sequence holds; count out. */
inline sleep_unless_free(role) {
    s = seq;
    atomic {
        if
        :: (word & LOCKED) == 0 -> word = (word | LOCKED) & ~role; got = true
        :: else -> word = (word + SLEEPER) & ~role
        fi
    }
    if
    :: !got ->
        atomic { if :: seq == s -> blocked[me] = true :: else -> skip fi };
        (!blocked[me]);
        word = word - SLEEPER
    :: else
    fi
}

/* wait_for_handoff: spin until HANDOFF, or give up (clear STARVING). */
inline wait_for_handoff() {
    if
    :: atomic { (word & HANDOFF) != 0 -> word = word & ~(HANDOFF | WAKER); got = true }
    :: atomic { (word & HANDOFF) == 0 -> word = word & ~STARVING }
    fi
}

/* EnterCriticalSection, past the owner's re-entry check. */
inline enter() {
    got = false;
    /* fast path: CAS 0 -> LOCKED; else barge, as wait_for_lock begins */
    atomic {
        st = word;
        if
        :: (word & (LOCKED | STARVING | HANDOFF)) == 0 -> word = word | LOCKED; got = true
        :: else -> skip
        fi
    }
    if
    :: !got ->
        role = 0;
        if
        :: st < SLEEPER -> spin_for_lock(0)
        :: else ->
            atomic { if :: (word & SPINNER) == 0 -> word = word | SPINNER; role = SPINNER
                        :: else -> skip fi };
            if :: role == SPINNER -> spin_for_lock(SPINNER) :: else fi
        fi;
        do
        :: got -> break
        :: else ->
            sleep_unless_free(role);
            if
            :: got -> break
            :: else
            fi;
            role = WAKER;
            starving = false;
            if
            :: true -> /* slept long: become_starving */
                atomic {
                    if
                    :: (word & LOCKED) == 0 -> word = (word | LOCKED) & ~WAKER; got = true
                    :: (word & LOCKED) != 0 && (word & (STARVING | HANDOFF)) == 0 ->
                        word = word | STARVING; starving = true
                    :: else -> skip
                    fi
                }
            :: true -> skip
            fi;
            if
            :: got -> break
            :: starving -> wait_for_handoff()
            :: else -> spin_for_lock(WAKER)
            fi
        od
    :: else
    fi;
    owner = me;
    depth = 1
}

/* LeaveCriticalSection, the last one. */
inline leave() {
    owner = NOBODY;
    depth = 0;
    atomic {
        if
        :: word == LOCKED -> word = 0; wake = false; released = true
        :: else -> released = false
        fi
    }
    if
    :: !released ->
        atomic {
            if
            :: (word & STARVING) != 0 -> word = (word & ~STARVING) | HANDOFF; wake = false
            :: else ->
                wake = (word >= SLEEPER && (word & WAKER) == 0);
                word = (word & ~LOCKED) | (wake -> WAKER : 0)
            fi
        }
        if
        :: wake -> seq = seq + 1; wake_one()
        :: else
        fi
    :: else
    fi
}

proctype Thread(byte me) {
    byte round = 0;
    byte st, s, role;
    bool got, starving, wake, released;
    do
    :: round < ROUNDS ->
        enter();
#ifdef PROGRESS
progress:
#endif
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

/* A hand-off keeps the lock owned until the waiting thread takes it. */
active proctype Monitor() {
endmonitor:
    do
    :: atomic { (word & HANDOFF) != 0 && (word & LOCKED) == 0 -> assert(false) }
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
