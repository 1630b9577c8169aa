/*
 * The critical section's lock-word protocol (compat/critical_section.cpp),
 * checked exhaustively by spin for N threads (2 and 3 in CI; up to 4).
 *
 * Each thread enters, enters again (recursion), leaves twice, ROUNDS times,
 * then ends. spin checks that
 *   - at most one thread is ever inside, and only the owner (mutual
 *     exclusion and recursion: the assertions in the critical section);
 *   - every thread ends: no run leaves a thread asleep on a lock that nobody
 *     will wake (no lost wake-up: an invalid end state otherwise). A sleeper
 *     that counted itself while WAKING was set sleeps with a limit, and may
 *     time out; one that counted itself with WAKING clear sleeps without
 *     one, so a wake-up lost there is a deadlock that spin reports;
 *   - a claimed lock (HANDOFF) is taken only by a claimer, which takes it
 *     once its owner has left, or by anybody once the claim is stale
 *     (take()); a claim is only made on an owned lock;
 *   - nothing after the release: once a Leave's releasing CAS is done, the
 *     thread touches nothing of the word, state or sequence (lock_access()): the
 *     sleepers that the Leave saw may be threads already on their way back,
 *     which can take the lock, leave it and free it before this thread's
 *     next instruction. Only the futex wake, on the address, may follow;
 *   - the sleeper count in the word is the number of threads counted in it
 *     (so never negative), and the spinner count the number of spinners,
 *     at most MAX_SPINNERS (the Monitor);
 *   - compiled with -DNP and run with -l -f: no run cycles for ever without
 *     passing the progress label (no livelock; since every thread enters a
 *     bounded number of times, every endless run would be such a cycle).
 *     These runs define FAIR_LEAVE: a Leave whose CAS failed makes its next
 *     attempt in one step. Without it, spin finds runs in which the owner's
 *     Leave loses every CAS to two woken threads that claim, give up and
 *     count themselves in and out in the nanoseconds between its load and
 *     its CAS, for ever; the safety runs keep every interleaving.
 * Each BUG_... macro plants one fault that the code must not have (a
 * newcomer that takes a claimed lock, a fast Leave that frees a word with
 * sleepers, a thread that sleeps on a free lock, a Leave that moves the
 * sequence on after its release, a Leave that moves it on in a step of its
 * own before a CAS of the state alone, the sequence read after the sleeper
 * counts itself, a woken thread that forgets the WAKING it owes, a nap on
 * the futex by a thread that owes nothing, which takes a sleeper's
 * wake-up, a spinner that stays counted as one while it sleeps, which a
 * Leave then trusts to take the lock, a waiter that yields its place, sets
 * WAKING and wakes nobody, and then sleeps as if nobody were on the way;
 * with the limit on its sleep alone that would only be a stall of the
 * limit's length, which the model cannot tell from a wait, but the fault
 * shows that three threads reach the yield); CI checks that spin finds
 * every one of them, so the check is shown to be able to fail.
 *
 * What the proctypes and inlines mirror:
 *   Thread            EnterCriticalSection / LeaveCriticalSection, ROUNDS
 *                     times, with a recursive Enter and Leave inside;
 *   enter()           Enter's fast path, then wait_for_lock() (with its
 *                     timed-out sleeper that sleeps again);
 *   try_take()        try_take() on the word as it is now;
 *   spin_for_lock()   spin_for_lock(): up to MAX_SPINNERS spinners poll,
 *                     and claim a lock that stays owned while nobody sleeps;
 *   sleep_until_woken(), sleep_on_sequence(), nap(), take_turn(),
 *   claim_in_turn(),
 *   claim_and_wait()  the functions of the same names (take_claimed() is
 *                     the claimer's take in claim_and_wait());
 *   leave(), decide(), Leave's fast path, then leave_contended() and its
 *   release()         decide_and_release() (release() is its CAS when it
 *                     succeeds); leave_beside_spinners() too, whose CAS is
 *                     what decide() makes of a state of spinners alone;
 *   change_sequence() next_sequence(), in the CAS of a wake-up or a claim;
 *   futex_wait (in sleep_on_sequence()),
 *   futex_wake_one()  the two futex operations;
 *   Clock             the passing of CLAIM_STALE_US (claim_is_stale());
 *   Monitor           the invariants of the counts and flags.
 *
 * What it abstracts:
 *   - a load followed by a compare-and-swap that succeeds is one atomic step
 *     (a CAS succeeds only on the value it was given, so nothing else can
 *     happen between the two); failed CAS attempts change nothing and are
 *     left out. leave_contended() keeps its load and its CAS as two steps,
 *     so that its CAS can fail (the state or the sequence moved), which
 *     the livelock runs need (FAIR_LEAVE);
 *   - time: spin budgets, the spin estimate, probes, the claim's spin, the
 *     second look of settled_word() and the clock only decide how long a
 *     thread waits before its next step, and every interleaving is covered
 *     anyway. A spinner (in spin_for_lock() or with a claim) may stop at any
 *     point: its budget ran out. Polling loops are a thread that waits for
 *     the word it needs (a blocked guard), not a cycle;
 *   - STREAK: whether a Leave is saturating (saturating_leave()) depends on
 *     the timing of the thread's own Leaves, so every slow Leave may say
 *     either; it sets STREAK only with STREAK_SLEEPERS sleepers counted, as
 *     the code does. STREAK_SLEEPERS=1 covers every run of the code's 2 and
 *     more (a Leave may always say it is not saturating), and brings the
 *     runs of a saturated lock with four threads within reach of three. A
 *     waiter may skip its spin whatever the word says (a displaced owner, a
 *     spin budget of 0), a spinner may claim whenever it finds the lock
 *     owned and unclaimed and nobody asleep (SPIN_CLAIM_AFTER), and a
 *     thread back from a sleep that owes WAKING (returned) and finds STREAK
 *     naps at most NAPS times (MAX_NAPS), then claims;
 *   - the spinners' trust: a Leave that finds sleepers and spinners wakes
 *     nobody, unless the spinners may not be running or the sleepers have
 *     waited long enough (wake_past_spinners(): a revoked claim,
 *     the sequence's age, this thread's clock); every such Leave may wake
 *     or not. The runs in
 *     which it never wakes show that a spinner alone brings the lock to
 *     the sleepers: it takes the lock, or counts itself asleep on an
 *     owned one, whose Leave then wakes;
 *   - the share of spinning: whether a thread has had it (spun_its_share())
 *     depends on its clock, so any thread that counts itself asleep beside
 *     another sleeper, with WAKING clear, may wake one in its place or not
 *     (must_yield_to());
 *   - the age of a claim: Clock may make the current claim stale at any time
 *     while it stands (the wake sequence is older than CLAIM_STALE_US), and
 *     every change of the sequence makes it young again, as in the code.
 *     Being a process, the clock cannot stop: a claim left on a free lock
 *     does grow stale (under -f, weak fairness);
 *   - the wake sequence: the code stores the time there, in the word's
 *     high half; all the protocol needs is that every wake-up and claim
 *     changes it in the CAS that changes the state, so the model keeps, per
 *     thread, only whether it still holds the value that thread has (a
 *     sleeper: the one in the word its count wrote; a Leave: the one in the
 *     word it loaded, which its CAS compares with the state);
 *   - the futex: wait blocks only if the sequence still holds the value
 *     read, atomically, and a wake unblocks any one blocked sleeper (the
 *     kernel's order is not relied on); naps are on the clock (nanosleep)
 *     and take no wake-up. A sleep with a limit may time out at any time; back
 *     from it, a thread that finds the sequence unchanged comes back in a
 *     wake-up's place if WAKING is set (it has waited out its limit), and
 *     otherwise sleeps again; one that finds it moved comes
 *     back if WAKING is clear, and otherwise waits on the new value, with a
 *     limit that may be over already. Spurious returns and signals are
 *     left out, and so is the code's look now and then from a sleep with no
 *     wake-up on its way (WATCH_FIRST_US: back to a free lock, it takes it):
 *     a thread that could come back by itself would hide a lost wake-up.
 *     The look is for threads that do not run, which the model has none
 *     of: its sleeper without a limit sleeps until a wake-up. Forks are left out too: a forked child
 *     forgets what its parent's threads left in the word before it uses
 *     it (adopted()), and then runs this protocol with its own threads;
 *   - spin_limit() is not zero (ONE_PROCESSOR checks a zero one: nobody
 *     spins and nobody claims);
 *   - memory ordering: steps are sequentially consistent. The orderings in
 *     the code are checked by ThreadSanitizer instead.
 */

#ifndef N
#define N 2
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif
#ifndef NAPS
#define NAPS 8 /* MAX_NAPS */
#endif
#ifndef STREAK_SLEEPERS
#define STREAK_SLEEPERS 2
#endif
#ifndef ONE_PROCESSOR
#define MAY_NAP 1
#else
#define MAY_NAP 0 /* take_turn() claims at once, and claim_and_wait() returns */
#endif
#define NOBODY 255
#define me _pid

#define LOCKED   1
#define WAKING   2
#define HANDOFF  4
#define STREAK   8
#define SPINNING 16 /* one spinner, in a 2-bit count */
#define SPINNERS (3 * SPINNING)
#define SLEEPER  64 /* the code's epoch field below the count is left out with forks */
#define FLAGS    (SLEEPER - 1)
#define MAX_SPINNERS 3

#ifndef BUG_BARGE_PAST_CLAIM
#define UNAVAILABLE (LOCKED | HANDOFF)
#else
#define UNAVAILABLE LOCKED
#endif

#define has_sleepers(w) ((w) >= SLEEPER)
#define must_wake(w) (has_sleepers(w) && ((w) & (WAKING | HANDOFF | SPINNERS)) == 0)
/* wake_past_spinners(): sleepers, nobody on the way back nor claiming, and
 * spinners that the Leave may stop trusting */
#define may_wake_past_spinners(w) \
    (has_sleepers(w) && ((w) & (WAKING | HANDOFF)) == 0 && ((w) & SPINNERS) != 0)
/* settle(): what a waiter gives back when it takes the lock or sleeps: the
 * WAKING it owes, and its place among the spinners */
#ifndef BUG_RETURNEE_KEEPS_WAKING
#define settled(w) (((w) & ~(returned -> WAKING : 0)) - (spinning[me] -> SPINNING : 0))
#else
#define settled(w) ((w) - (spinning[me] -> SPINNING : 0))
#endif
/* try_take()'s test: free, and unclaimed or claimed long enough ago */
#define takeable(w) (((w) & LOCKED) == 0 && (((w) & HANDOFF) == 0 || stale))

short word = 0;       /* LockWord's state (its low half) */
bool unchanged[N];    /* the sequence (LockWord's high half): still holds the value the thread has */
bool blocked[N];      /* in futex_wait */
bool stale = false;   /* the current claim is older than CLAIM_STALE_US */
bool spinning[N];     /* Waiter::spinning: counted in SPINNERS */
byte counted = 0;     /* ghost: threads counted as sleepers in the word */
byte owner = NOBODY;  /* OwningThread */
byte depth = 0;       /* RecursionCount */
byte inside = 0;      /* threads in the critical section */

/* Every step that reads or writes the word or the sequence. */
inline lock_access() {
    assert(!released)
}

/* A claim's age only matters while it stands. */
inline claim_gone() {
    stale = stale && (word & HANDOFF) != 0
}

/* Every way of taking the lock: a free lock, and a claim on it only for a
 * claimer or once it is stale. */
inline take(next) {
    assert((word & LOCKED) == 0);
    assert((word & HANDOFF) == 0 || stale || claiming);
    word = next;
    claim_gone();
    spinning[me] = false;
    got = true
}

/* change_sequence(): every thread's reading of it is out of date, and a
 * claim standing is young again. */
inline change_sequence() {
    unchanged[0] = false;
#if N > 1
    unchanged[1] = false;
#endif
#if N > 2
    unchanged[2] = false;
#endif
#if N > 3
    unchanged[3] = false;
#endif
    stale = false
}

/* futex_wake_one(): any one thread blocked on the sequence, or nobody. It
 * touches nothing of the lock. */
inline futex_wake_one() {
    atomic {
        if
        :: blocked[0] -> blocked[0] = false
#if N > 1
        :: blocked[1] -> blocked[1] = false
#endif
#if N > 2
        :: blocked[2] -> blocked[2] = false
#endif
#if N > 3
        :: blocked[3] -> blocked[3] = false
#endif
        :: else
        fi
    }
}

/* try_take() on the word as it is: the CAS clears the claim and what the
 * thread owes. */
inline try_take() {
    atomic {
        lock_access();
        if
        :: takeable(word) -> take(settled((word | LOCKED) & ~HANDOFF))
        :: else
        fi
    }
}

/* spin_for_lock(): count in as a spinner unless STREAK is set or there
 * are MAX_SPINNERS (or skip the spin: a displaced owner); the spinner polls
 * until it takes the lock or its budget runs out, and claims a lock that
 * is still owned while nobody sleeps (claim_and_wait()), spinning on if
 * that gives up. It stays counted until it takes the lock or sleeps. */
inline spin_for_lock() {
    if
    :: atomic { (word & STREAK) == 0 && (word & SPINNERS) / SPINNING < MAX_SPINNERS ->
                lock_access(); word = word + SPINNING; spinning[me] = true }
    :: skip /* STREAK, or MAX_SPINNERS; or a displaced owner */
    fi;
#ifndef ONE_PROCESSOR
    if
    :: spinning[me] ->
        do
        :: atomic { takeable(word) -> lock_access();
                    take(settled((word | LOCKED) & ~HANDOFF)) };
           break
        :: (word & (LOCKED | HANDOFF)) == LOCKED && !has_sleepers(word) ->
           claim_and_wait(); /* still owned after a while, nobody asleep */
           if
           :: got -> break
           :: else
           fi
        :: break /* the budget ran out, or STREAK seen */
        od
    :: else
    fi
#endif
}

/* sleep_on_sequence(): sleep while the sequence holds the value read; back
 * when woken or when it had moved. After a timeout (only a sleep with a
 * limit has one): if the sequence moved meanwhile, back unless WAKING is
 * set, else wait on the new value; if it did not, back if WAKING is set
 * (the wake-up on its way is older than the limit), else asleep again
 * (without the code's look now and then, see the top). */
inline sleep_on_sequence() {
    do
    :: atomic {
           lock_access();
           if
           :: unchanged[me] -> blocked[me] = true
           :: else -> timed_out = false; break /* changed */
           fi
       };
       if
       :: atomic { !blocked[me] -> timed_out = false; break } /* woken */
       :: atomic { limited && blocked[me] -> blocked[me] = false; timed_out = true }
       fi;
       /* the word now: if the sequence moved, it is the one to wait on */
       atomic {
           lock_access();
           go = !unchanged[me];
           unchanged[me] = true;
           if
           :: go && (word & WAKING) == 0 -> break /* a wake-up may have counted on it */
           :: else -> limited = (word & WAKING) != 0
           fi
       };
       if
       :: limited && !go -> break /* asleep for its limit since the value */
       :: limited && go -> /* the new value may be that old already, or not */
           if
           :: break
           :: skip
           fi
       :: else
       fi;
       go = false
    od;
    go = false;
    unchanged[me] = false;
    limited = false
}

/* sleep_until_woken(): read the sequence, then count in (clearing what the
 * thread owes) on an owned lock, or take a free one; a free lock with a
 * young claim is waited out. Sleep, with a limit if WAKING was set at the
 * count. A thread that yields its place wakes a sleeper before its own
 * sleep. Count out: on a saturated lock (STREAK) the thread keeps WAKING,
 * which it then owes (returned); on any other it clears WAKING at once. */
inline sleep_until_woken() {
    atomic {
        lock_access();
        if
#ifndef BUG_SLEEP_ON_FREE_LOCK
        :: takeable(word) -> take(settled((word | LOCKED) & ~HANDOFF))
        :: (word & LOCKED) != 0 ->
#else
        :: true ->
#endif
#ifndef BUG_SPINNER_COUNTED_ASLEEP
            word = settled(word + SLEEPER);
            spinning[me] = false;
#else
            /* stays a spinner until it is back */
            word = (word + SLEEPER) & ~(returned -> WAKING : 0);
#endif
            counted++;
            /* a waiter that has had its share of running may wake a
             * sleeper in its place, in the same CAS (must_yield_to()):
             * another sleeps and nobody is on the way. It sets WAKING and
             * moves the sequence on, and sleeps on the new value. */
            if
            :: word / SLEEPER >= 2 && (word & WAKING) == 0 ->
                word = word | WAKING; change_sequence(); wake = true
            :: skip
            fi;
#ifndef BUG_YIELD_WITHOUT_WAKE
            limited = (word & WAKING) != 0;
#else
            /* sets WAKING but wakes nobody, and sleeps as if it had not */
            limited = (word & WAKING) != 0 && !wake;
            wake = false;
#endif
            returned = false
#ifndef BUG_SEQUENCE_READ_AFTER_COUNT
            ; unchanged[me] = true /* the sequence in the word it wrote */
#endif
        fi
    };
#ifdef BUG_SEQUENCE_READ_AFTER_COUNT
    /* the sequence read by a load of its own, after the count */
    if
    :: !got -> atomic { lock_access(); unchanged[me] = true }
    :: else
    fi;
#endif
    if
    :: got -> unchanged[me] = false
    :: else ->
        if
        :: wake -> futex_wake_one(); wake = false
        :: else
        fi;
        sleep_on_sequence();
        atomic {
            lock_access();
            assert(word >= SLEEPER);
#ifdef BUG_SPINNER_COUNTED_ASLEEP
            if
            :: spinning[me] -> word = word - SPINNING; spinning[me] = false
            :: else
            fi;
#endif
            if
            :: (word & STREAK) != 0 -> word = word - SLEEPER; returned = true
            :: else -> word = (word - SLEEPER) & ~WAKING; returned = false
            fi;
            counted--
        }
    fi
}

/* nap(): nanosleep for NAP_US, which touches nothing of the lock and
 * takes no wake-up. BUG_NAP_ON_FUTEX naps with a futex_wait on the
 * sequence instead (reading it and blocking in one step, which lets the
 * nap last from before any change it would have seen), where a Leave's
 * wake meant for a sleeper may end the nap instead; and, as before the
 * naps were on the clock, whoever finds STREAK naps, not only the thread
 * that owes WAKING. A napper that owes WAKING and takes a wake-up clears
 * WAKING when it takes the lock or sleeps again, and a Leave that wakes
 * follows, so the futex alone loses nothing within the checked bounds;
 * a napper that owes nothing leaves the sleeper it robbed asleep. */
#ifndef BUG_NAP_ON_FUTEX
#define napper returned
#else
#define napper true
#endif
inline nap() {
#ifndef BUG_NAP_ON_FUTEX
    skip
#else
    atomic { lock_access(); blocked[me] = true };
    blocked[me] = false /* woken, or timed out */
#endif
}

/* claim_and_wait(): take a free lock (try_take()); else, unless claimed
 * already, claim the owned lock, moving the sequence on in the same CAS;
 * spin until the owner's Leave frees it and take it, whatever became of
 * the claim (take_claimed()), or give the claim up. While it spins it may
 * renew a claim on the owned lock (renew_claim()), moving the sequence on
 * once, which makes the claim young again. */
inline claim_and_wait() {
#ifndef ONE_PROCESSOR
    atomic {
        lock_access();
        if
        :: (word & LOCKED) == 0 ->
            if
            :: takeable(word) -> take(settled((word | LOCKED) & ~HANDOFF))
            :: else
            fi
        :: (word & LOCKED) != 0 && (word & HANDOFF) != 0
        :: else -> word = word | HANDOFF; change_sequence(); claiming = true
        fi
    };
    if
    :: claiming ->
        if
        :: atomic { (word & (LOCKED | HANDOFF)) == (LOCKED | HANDOFF) -> lock_access();
                    change_sequence() }
        :: skip
        fi;
        if
        :: atomic { (word & LOCKED) == 0 -> lock_access();
                    take(settled((word | LOCKED) & ~HANDOFF)) }
        :: atomic {
               lock_access();
               /* gives up: clears the claim on the owned lock; a free
                * one is this thread's (take_claimed()) */
               if
               :: (word & HANDOFF) == 0
               :: (word & LOCKED) != 0 -> word = word & ~HANDOFF; claim_gone()
               :: else -> take(settled((word | LOCKED) & ~HANDOFF))
               fi
           }
        fi;
        claiming = false
    :: else
    fi
#else
    skip /* spin_limit() is 0: the owner cannot run while this spins */
#endif
}

/* claim_in_turn(): claim; if another claim stood, wait it out (a blocked
 * guard: the claim is gone) and claim after it, once (the code's loop is
 * bounded by the spin count in all, and may stop at any point). */
inline claim_in_turn() {
    claim_and_wait();
    if
    :: !got && (word & HANDOFF) != 0 ->
        if
        :: (word & HANDOFF) == 0 -> claim_and_wait()
        :: skip /* its pauses ran out */
        fi
    :: else
    fi
}

/* take_turn(): take a free lock; else, if this thread owes WAKING
 * (returned) and the owner's turn is on (STREAK), nap, at most NAPS times;
 * else claim (claim_in_turn()). */
inline take_turn() {
    do
    :: atomic {
           lock_access();
           if
           :: takeable(word) -> take(settled((word | LOCKED) & ~HANDOFF))
           :: else -> go = (word & STREAK) != 0 && napper && naps < NAPS && MAY_NAP
           fi
       };
       if
       :: got -> break
       :: go -> go = false; nap(); naps++
       :: else -> claim_in_turn(); break
       fi
    od;
    naps = 0
}

/* EnterCriticalSection(), past the owner's re-entry check: the fast path,
 * then wait_for_lock(). */
inline enter() {
    atomic {
        lock_access();
        if
        :: (word & UNAVAILABLE) == 0 -> take(word | LOCKED)
        :: else
        fi
    };
    if
    :: !got ->
        try_take();
        if
        :: !got -> spin_for_lock()
        :: else
        fi;
        do
        :: got -> break
        :: else ->
            sleep_until_woken();
            if
            :: !got ->
                /* back on its own to an owned lock that nobody is being
                 * woken for: asleep again, since the Leave will wake */
                atomic {
                    lock_access();
                    go = timed_out && (word & (LOCKED | WAKING)) == LOCKED;
                    timed_out = false
                };
                if
                :: go -> go = false
                :: else -> take_turn()
                fi
            :: else
            fi
        od
    :: else
    fi;
    atomic { got = false; returned = false; owner = me; depth = 1 }
}

/* leave_contended()'s decision for the word `st` it read: clear LOCKED,
 * set STREAK or not, revoke a stale claim, and wake if must_wake() (or, with
 * spinners counted, if they may be overdue: the code's clock decides, so
 * the model lets every such Leave go either way): set WAKING, and move the
 * sequence on (in the CAS, release()). */
inline decide() {
    nx = (st & ~(LOCKED | STREAK)) |
         ((saturating && st / SLEEPER >= STREAK_SLEEPERS) -> STREAK : 0);
    if
    :: (nx & HANDOFF) != 0 && stale -> nx = nx & ~HANDOFF
    :: else
    fi;
    wake = must_wake(nx);
    if
    :: may_wake_past_spinners(nx) -> wake = true /* wake_past_spinners() */
    :: true
    fi;
    if
    :: wake -> nx = nx | WAKING
    :: else
    fi
}

/* leave_contended()'s CAS, when it succeeds: the state decided, and the
 * sequence moved on if it wakes. Nothing of the lock is touched after. */
inline release() {
    word = nx;
#if !defined(BUG_WRITE_AFTER_RELEASE) && !defined(BUG_SEQUENCE_APART)
    if
    :: wake -> change_sequence()
    :: else
    fi;
#endif
    claim_gone();
    unchanged[me] = false;
    released = true
}

/* The CAS compares the whole word, state and sequence; BUG_SEQUENCE_APART
 * compares the state alone, as a CAS of a state apart from the sequence. */
#ifndef BUG_SEQUENCE_APART
#define unmoved(w) ((w) == st && unchanged[me])
#else
#define unmoved(w) ((w) == st)
#endif

#ifndef BUG_FAST_LEAVE_IGNORES_SLEEPERS
#define fast_leave(w) ((w) == LOCKED)
#else
#define fast_leave(w) (((w) & FLAGS) == LOCKED)
#endif

/* LeaveCriticalSection(), the last one: the fast path (exactly LOCKED),
 * else leave_contended(): load and decide, then CAS (which fails if the
 * state or the sequence moved, and decides again on the word it found);
 * then only the futex wake. */
inline leave() {
    atomic { assert(depth == 1 && owner == me); owner = NOBODY; depth = 0 };
    atomic {
        lock_access();
        if
        :: fast_leave(word) -> word = word & ~LOCKED; released = true
        :: else ->
            /* saturating_leave(): this thread's own timing */
            if
            :: saturating = true
            :: saturating = false
            fi;
            st = word; unchanged[me] = true; decide()
        fi
    };
    do
    :: released -> break
    :: else ->
#ifdef BUG_SEQUENCE_APART
        /* the sequence moved on by a step of its own, before the CAS */
        if
        :: wake -> atomic { lock_access(); change_sequence() }
        :: else
        fi;
#endif
        atomic {
            lock_access();
            if
            :: unmoved(word) -> release()
            :: else -> st = word; unchanged[me] = true; decide()
#ifdef FAIR_LEAVE
                ; release()
#endif
            fi
        }
    od;
#ifdef BUG_WRITE_AFTER_RELEASE
    /* the sequence changed once, after the CAS that succeeded */
    if
    :: wake -> atomic { lock_access(); change_sequence() }
    :: else
    fi;
#endif
    if
    :: wake -> futex_wake_one()
    :: else
    fi;
    atomic { released = false; wake = false; saturating = false; st = 0; nx = 0 }
}

active [N] proctype Thread() {
    byte turns = 0, naps = 0;
    short st = 0, nx = 0;
    bool got = false, returned = false, claiming = false, limited = false, timed_out = false;
    bool go = false, wake = false, released = false, saturating = false;
    do
    :: turns < ROUNDS ->
        enter();
progress:
        /* recursive re-entry: only the owner gets here, with no atomics */
        atomic { assert(owner == me && depth == 1); depth++; inside++ };
        atomic {
            assert(inside == 1 && owner == me && depth == 2 && (word & LOCKED) != 0);
            inside--;
            depth-- /* the inner leave keeps the lock */
        };
        leave();
        turns++
    :: else -> break
    od
}

/* The sleeper count is the number of threads counted in, and the spinner
 * count the number of spinners. */
#if N == 2
#define spinners (spinning[0] + spinning[1])
#elif N == 3
#define spinners (spinning[0] + spinning[1] + spinning[2])
#else
#define spinners (spinning[0] + spinning[1] + spinning[2] + spinning[3])
#endif
active proctype Monitor() {
endmonitor:
    do
    :: atomic { (word / SLEEPER != counted || (word & SPINNERS) / SPINNING != spinners) ->
                assert(false) }
    od
}

/* Time passes: a claim that stands grows older than CLAIM_STALE_US. */
active proctype Clock() {
endclock:
    do
    :: atomic { (word & HANDOFF) != 0 && !stale -> stale = true }
    od
}
