/*
 * The critical section's lock-word protocol (compat/critical_section.cpp),
 * checked exhaustively by spin for N threads (N = 2 and 3 in CI), with at
 * most MAX_WOKEN woken threads on their way at once.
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
 *   - the count of woken threads never goes below 0 or above MAX_WOKEN:
 *     only a thread that holds a share gives one up;
 *   - compiled with -DNP and run with -l -f: no run cycles for ever without
 *     passing the progress label (no livelock; since every thread enters a
 *     bounded number of times, every endless run would be such a cycle).
 * Each BUG_... macro plants one fault that the code must not have
 * (newcomers that barge past a thread that asked, a Leave that forgets the
 * sleepers, a wake-up that keeps its share when it found nobody to wake, a
 * thread that takes an unwoken return from its wait for a wake-up, a woken
 * thread going back to sleep that leaves a free lock to the woken threads,
 * itself among them); CI
 * checks that spin finds every one of them, so the check is shown to be
 * able to fail.
 *
 * What it abstracts:
 *   - a load followed by a compare-and-swap that succeeds is one atomic step
 *     (a CAS succeeds only on the value it was given, so nothing else can
 *     happen between the two); failed CAS attempts change nothing and are
 *     left out;
 *   - time: spin budgets, the spin estimate, probes, turns, naps, polls of
 *     an idle lock and yields only decide how long a thread waits before its
 *     next step, and every interleaving is covered anyway. How often a woken
 *     thread asks while the owner holds on is ASK_ROUNDS; an ask that finds
 *     another thread asking is retried without counting, as in the code;
 *   - the wake sequence: the code stores the time there; all the protocol
 *     needs is that every wake-up changes it, so the model keeps, per
 *     thread, only whether it has changed since that thread read it;
 *   - the futex: wait blocks only if the sequence still holds the value
 *     read, atomically, and returns "woken" only to a thread that a wake
 *     unblocked; wake unblocks any one blocked thread and tells whether it
 *     did. Spurious wake-ups and signals are left out, since a thread that
 *     could wake itself would hide a lost wake-up; the code treats them as
 *     an unwoken return, which the model has when the sequence moved.
 *   - memory ordering: steps are sequentially consistent. The orderings in
 *     the code are checked by ThreadSanitizer instead.
 */

#ifndef N
#define N 2
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif
#ifndef MAX_WOKEN
#define MAX_WOKEN 2
#endif
#ifndef ASK_ROUNDS
#define ASK_ROUNDS 2
#endif
#define NOBODY 255

#define LOCKED     1
#define STARVING   2
#define WOKEN      4
#define WOKEN_MASK 28
#define SLEEPER    32
#ifndef BUG_BARGE_PAST_ASKER
#define UNAVAILABLE (LOCKED | STARVING)
#else
#define UNAVAILABLE LOCKED
#endif

#define woken_threads(w) (((w) & WOKEN_MASK) / WOKEN)
#define must_wake(w) ((w) >= SLEEPER && woken_threads(w) < MAX_WOKEN)

byte word = 0;     /* LockWord */
bool moved[N];     /* WakeSequence: changed since the thread last read it */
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

/* A thread gives up the woken share it holds. */
inline give_up_share() {
    assert(woken_threads(word) > 0);
    word = word - WOKEN
}

/* pass_share_to_sleeper(): change the sequence, then the futex wake: any
 * one blocked thread, or nobody; passed tells which. */
inline change_sequence() {
    atomic {
        moved[0] = true;
#if N > 1
        moved[1] = true;
#endif
#if N > 2
        moved[2] = true;
#endif
    }
}

inline pass_share() {
    change_sequence();
    atomic {
        if
        :: blocked[0] -> blocked[0] = false; passed = true
#if N > 1
        :: blocked[1] -> blocked[1] = false; passed = true
#endif
#if N > 2
        :: blocked[2] -> blocked[2] = false; passed = true
#endif
        :: else -> passed = false
        fi
    }
}

/* futex_wait(): block if the sequence has not changed since this thread
 * read it; woken only when a wake unblocked this thread. */
inline futex_wait() {
    atomic {
        if
        :: !moved[me] -> blocked[me] = true; woken = true
#ifndef BUG_UNWOKEN_COUNTS_AS_WOKEN
        :: else -> woken = false
#else
        :: else -> woken = true
#endif
        fi
    };
    (!blocked[me])
}

/* spin_for_lock(), for a thread that has just arrived: any number of
 * polls; one that sees the word empty takes the lock (barge()), one that
 * sees anything but LOCKED (a sleeper, a woken thread, STARVING) stops. */
inline spin_for_lock() {
    do
    :: atomic { word == 0 -> word = LOCKED; took() };
       break
    :: break /* the budget ran out, or another waiter seen */
    od
}

/* wake_or_give_up(), for a Leave that has added a share: pass it to a
 * sleeper; if nobody was asleep in the kernel, give it up, and try again
 * only if the lock is free with sleepers and no woken thread on its way. */
inline wake_or_give_up() {
    do
    :: pass_share();
       if
       :: passed -> break
       :: else
       fi;
#ifdef BUG_KEEP_SHARE_WHEN_NOBODY_WOKE
       break;
#endif
       atomic { give_up_share(); st = word };
       if
       :: (st & UNAVAILABLE) == 0 && must_wake(st) && woken_threads(st) == 0 ->
           atomic {
               if
               :: (word & UNAVAILABLE) == 0 && must_wake(word) && woken_threads(word) == 0 ->
                   word = word + WOKEN; retry = true
               :: else -> retry = false
               fi
           }
       :: else -> retry = false
       fi;
       if
       :: retry
       :: else -> break
       fi
    od
}

/* sleep_until_woken(share): read the sequence, then count in (or take an
 * available lock, which a thread without a share leaves to the woken
 * threads on their way), giving up share; a thread without a share that finds
 * woken threads but no sleepers joins them (adds a share for itself and
 * changes the sequence, without sleeping); one that finds sleepers and room
 * for a woken thread adds a share and passes it to the oldest sleeper
 * first, keeping it if nobody was asleep in the kernel. Sleep while the
 * sequence holds; count out; an unwoken return counts in again. */
inline sleep_until_woken() {
    do
    ::  moved[me] = false;
        atomic {
            if
#ifdef BUG_WOKEN_THREAD_DEFERS
            :: (word & UNAVAILABLE) == 0 && woken_threads(word) == 0 ->
#else
            :: (word & UNAVAILABLE) == 0 && (share != 0 || woken_threads(word) == 0) ->
#endif
                if
                :: share != 0 -> give_up_share()
                :: else
                fi;
                word = word | LOCKED; took()
            :: else ->
                join = false;
                if
                :: share == 0 && word < SLEEPER && woken_threads(word) > 0 &&
                   woken_threads(word) < MAX_WOKEN ->
                    word = word + WOKEN; join = true; wake_oldest = false
                :: share == 0 && must_wake(word) ->
                    word = word + SLEEPER + WOKEN; wake_oldest = true
                :: else ->
                    if
                    :: share != 0 -> give_up_share()
                    :: else
                    fi;
                    word = word + SLEEPER; wake_oldest = false
                fi
            fi
        };
        if
        :: got -> break
        :: join -> change_sequence(); break
        :: else
        fi;
        share = 0;
        if
        :: wake_oldest ->
            pass_share();
            if
            :: passed -> moved[me] = false; futex_wait()
            :: else -> woken = true /* keeps the share it added */
            fi
        :: else -> futex_wait()
        fi;
        word = word - SLEEPER;
        if
        :: woken -> break
        :: else
        fi
    od
}

/* ask_for_lock(): take an available lock (giving up the share), or set
 * STARVING if the lock is owned and nobody has asked yet. */
inline ask_for_lock() {
    asked = false;
    lost = false;
    atomic {
        if
        :: (word & UNAVAILABLE) == 0 -> give_up_share(); word = word | LOCKED; took()
        :: else ->
            if
            :: (word & STARVING) != 0 -> lost = true
            :: else -> word = word | STARVING; asker = me; asked = true
            fi
        fi
    }
}

/* wait_for_handoff(): spin until the owner's Leave clears LOCKED and take
 * the lock (giving up the share), or give up STARVING after a spin of any
 * length. */
inline wait_for_handoff() {
    if
    :: atomic { (word & LOCKED) == 0 ->
                asker = NOBODY; give_up_share(); word = (word | LOCKED) - STARVING; took() }
    :: atomic { (word & LOCKED) != 0 -> asker = NOBODY; word = word - STARVING }
    fi
}

/* take_turn(): ask, a turn apart, until the lock is this thread's or the
 * owner has held on through ASK_ROUNDS asks; an ask that found another
 * asker is not counted. */
inline take_turn() {
    round = 0;
    do
    :: round < ASK_ROUNDS ->
        ask_for_lock();
        if
        :: got -> break
        :: lost
        :: asked ->
            wait_for_handoff();
            if
            :: got -> break
            :: else -> round = round + 1
            fi
        fi
    :: else -> break
    od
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
        /* spin only while nobody else waits */
        if
        :: (st & ~LOCKED) == 0 -> spin_for_lock()
        :: else
        fi;
        share = 0;
        do
        :: got -> break
        :: else ->
            sleep_until_woken();
            if
            :: got -> break
            :: else
            fi;
            share = WOKEN;
            take_turn()
            /* not got: sleep again, giving up the share */
        od
    :: else
    fi;
    owner = me;
    depth = 1
}

/* LeaveCriticalSection(), the last one: subtract LOCKED; then, in
 * leave_contended(), add a share and wake a sleeper if there is one and
 * room for another woken thread. */
inline leave() {
    owner = NOBODY;
    depth = 0;
    atomic { st = word; word = word - LOCKED }
    wake = false;
#ifndef BUG_FAST_LEAVE_IGNORES_SLEEPERS
    if
    :: must_wake(st) ->
        atomic {
            if
            :: must_wake(word) -> word = word + WOKEN; wake = true
            :: else -> skip
            fi
        }
    :: else
    fi;
#endif
    if
    :: wake -> wake_or_give_up()
    :: else
    fi
}

proctype Thread(byte me) {
    byte round, st, share, turns = 0;
    bool got, asked, lost, wake, woken, wake_oldest, passed, retry, join;
    do
    :: turns < ROUNDS ->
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
        turns = turns + 1
    :: else -> break
    od
}

/* STARVING is set exactly while a thread waits for its hand-off, and the
 * woken count stays within its bound. */
active proctype Monitor() {
endmonitor:
    do
    :: atomic { (((word & STARVING) != 0) != (asker != NOBODY) ||
                 woken_threads(word) > MAX_WOKEN) -> assert(false) }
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
